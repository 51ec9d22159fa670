/*
 * Copies the text byte by byte into a new string, looking one byte ahead to catch the two-byte C1
 * controls.
 */
#include "frame/printable.h"

#include <cstdio>

std::string pack_printable(const std::string &text)
{
    std::string shown;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        // 0 past the end, so a lone 0xc2 that ends the text is copied unchanged.
        unsigned char next = i + 1 < text.size() ? (unsigned char)text[i + 1] : 0;
        char escaped[16];
        if (c == '\n' || c == '\t') {
            shown += c == '\n' ? "\\n" : "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) { // U+0080 to U+009F
            snprintf(escaped, sizeof escaped, "\\xc2\\x%02x", next);
            shown += escaped;
            // The second byte is already written; without this step 0x9b of the pair 0xc2 0x9b
            // would follow its own escape raw.
            i++;
        } else {
            shown += (char)c;
        }
    }
    return shown;
}
