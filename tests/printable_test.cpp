// Text from outside, escaped for a message: nothing in it may reach the
// terminal as a control character.
#include "frame/printable.h"

#include <gtest/gtest.h>

TEST(Printable, ControlCharactersAreWrittenAsEscapesAndTheRestStays)
{
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"Cherry MX Blue", "Cherry MX Blue"},
        {"Clavier é ü 日本", "Clavier é ü 日本"}, // UTF-8 beyond C1 stays
        {"two\nlines\tand a tab", "two\\nlines\\tand a tab"},
        {"\x1b]0;owned\x07\x1b[2J\x1b]52;c;aGk=\x07", "\\x1b]0;owned\\x07\\x1b[2J\\x1b]52;c;aGk=\\x07"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b" "2J", "csi \\xc2\\x9b2J"},          // U+009B, the 8-bit CSI
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},                   // U+00A0 is printable
        {"cut \xc2", "cut \xc2"},                           // a lone lead byte at the end
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pack_printable(c.text), c.shown) << c.shown;
}
