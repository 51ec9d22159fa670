/*
 * Translates the key numbers and key names found in sound packs into Linux input event codes.
 * Numbers go through pack_code, which tries the plain scan codes, then F13 to F15, then the table
 * of extended keys; names go through named_code, which searches the keyboard names and then the
 * mouse buttons. Both return NO_CODE when nothing matches. known_codes runs pack_code over a whole
 * range of numbers once and merges the result with the keyboard layout into a sorted list kept for
 * the life of the program.
 */
#include "import/codes.h"

#include "engine/clip_names.h"
#include "engine/layout.h"

// Several rows may share a code: Home is 102 both as 3655 and as 60999, and windows_made is what
// tells a caller which numbering was used.
struct NumberedKey {
    int number;
    int code;
    bool windows_made;
};

// Extended keys, and the third numbering used by packs made on Windows.
constexpr NumberedKey extended_keys[] = {
    {3612, 96, false},   // KP Enter
    {3613, 97, false},   // Right Ctrl
    {3637, 98, false},   // KP /
    {3639, 99, false},   // Print Screen
    {3640, 100, false},  // Right Alt
    {3597, 117, false},  // KP =
    {3653, 119, false},  // Pause
    {3655, 102, false},  // Home
    {57416, 103, false}, // Up
    {3657, 104, false},  // Page Up
    {57419, 105, false}, // Left
    {57421, 106, false}, // Right
    {3663, 107, false},  // End
    {57424, 108, false}, // Down
    {3665, 109, false},  // Page Down
    {3666, 110, false},  // Insert
    {3667, 111, false},  // Delete
    {3675, 125, false},  // Left Meta
    {3676, 126, false},  // Right Meta
    {3677, 127, false},  // Menu
    {60999, 102, true},  // Home
    {61000, 103, true},  // Up
    {61001, 104, true},  // Page Up
    {61003, 105, true},  // Left
    {61005, 106, true},  // Right
    {61007, 107, true},  // End
    {61008, 108, true},  // Down
    {61009, 109, true},  // Page Down
    {61010, 110, true},  // Insert
    {61011, 111, true},  // Delete
};

constexpr int KEY_F13 = 183;

int pack_code(long number, bool *windows_made)
{
    *windows_made = false;
    // The main block's scan codes are the Linux codes themselves, up to
    // F12; F13 to F15 follow F12 in the scan codes, not in Linux.
    if ((number >= 1 && number <= 83) || (number >= 86 && number <= 88))
        return (int)number;
    // These three move to where Linux has F13 to F15: 92 gives 183 + (92 - 91) = 184, which is
    // F14.
    if (number >= 91 && number <= 93)
        return KEY_F13 + (int)(number - 91);
    for (const NumberedKey &key : extended_keys) {
        if (key.number == number) {
            *windows_made = key.windows_made;
            return key.code;
        }
    }
    // Gaps in the ranges end here too: 84, 85, 89 and 90 are in neither range and in no row of the
    // table.
    return NO_CODE;
}

struct NamedKey {
    const char *name;
    int code;
};

constexpr NamedKey named_keys[] = {
    {"Escape", 1}, {"Digit1", 2}, {"Digit2", 3}, {"Digit3", 4}, {"Digit4", 5}, {"Digit5", 6},
    {"Digit6", 7}, {"Digit7", 8}, {"Digit8", 9}, {"Digit9", 10}, {"Digit0", 11}, {"Minus", 12},
    {"Equal", 13}, {"Backspace", 14}, {"Tab", 15}, {"KeyQ", 16}, {"KeyW", 17}, {"KeyE", 18},
    {"KeyR", 19}, {"KeyT", 20}, {"KeyY", 21}, {"KeyU", 22}, {"KeyI", 23}, {"KeyO", 24},
    {"KeyP", 25}, {"BracketLeft", 26}, {"BracketRight", 27}, {"Enter", 28},
    {"ControlLeft", 29}, {"KeyA", 30}, {"KeyS", 31}, {"KeyD", 32}, {"KeyF", 33}, {"KeyG", 34},
    {"KeyH", 35}, {"KeyJ", 36}, {"KeyK", 37}, {"KeyL", 38}, {"Semicolon", 39}, {"Quote", 40},
    {"Backquote", 41}, {"ShiftLeft", 42}, {"Backslash", 43}, {"KeyZ", 44}, {"KeyX", 45},
    {"KeyC", 46}, {"KeyV", 47}, {"KeyB", 48}, {"KeyN", 49}, {"KeyM", 50}, {"Comma", 51},
    {"Period", 52}, {"Slash", 53}, {"ShiftRight", 54}, {"NumpadMultiply", 55}, {"AltLeft", 56},
    {"Space", 57}, {"CapsLock", 58}, {"F1", 59}, {"F2", 60}, {"F3", 61}, {"F4", 62},
    {"F5", 63}, {"F6", 64}, {"F7", 65}, {"F8", 66}, {"F9", 67}, {"F10", 68}, {"NumLock", 69},
    {"ScrollLock", 70}, {"Numpad7", 71}, {"Numpad8", 72}, {"Numpad9", 73},
    {"NumpadSubtract", 74}, {"Numpad4", 75}, {"Numpad5", 76}, {"Numpad6", 77},
    {"NumpadAdd", 78}, {"Numpad1", 79}, {"Numpad2", 80}, {"Numpad3", 81}, {"Numpad0", 82},
    {"NumpadDecimal", 83}, {"IntlBackslash", 86}, {"F11", 87}, {"F12", 88},
    {"NumpadEnter", 96}, {"ControlRight", 97}, {"NumpadDivide", 98}, {"PrintScreen", 99},
    {"AltRight", 100}, {"Home", 102}, {"ArrowUp", 103}, {"PageUp", 104}, {"ArrowLeft", 105},
    {"ArrowRight", 106}, {"End", 107}, {"ArrowDown", 108}, {"PageDown", 109}, {"Insert", 110},
    {"Delete", 111}, {"AudioVolumeMute", 113}, {"AudioVolumeDown", 114},
    {"AudioVolumeUp", 115}, {"NumpadEqual", 117}, {"Pause", 119}, {"MetaLeft", 125},
    {"MetaRight", 126}, {"ContextMenu", 127}, {"MediaTrackNext", 163},
    {"MediaPlayPause", 164}, {"MediaTrackPrevious", 165}, {"MediaStop", 166}, {"F13", 183},
    {"F14", 184}, {"F15", 185}, {"F16", 186}, {"F17", 187}, {"F18", 188}, {"F19", 189},
    {"F20", 190}, {"F21", 191}, {"F22", 192}, {"F23", 193}, {"F24", 194},
};

// Every button plays the one mouse code; the left one, the most used, is
// preferred when a pack gives several.
constexpr const char *mouse_buttons[] = {
    "MouseLeft", "MouseRight", "MouseMiddle", "Mouse4", "Mouse5", "Mouse6", "Mouse7",
    "Mouse8", "MouseWheelUp", "MouseWheelDown",
};

int named_code(std::string_view name, int *mouse_rank)
{
    *mouse_rank = -1;
    // The comparison is exact, case included, so "keya" does not match "KeyA".
    for (const NamedKey &key : named_keys)
        if (name == key.name)
            return key.code;
    // The rank is the position in mouse_buttons, so reordering that array changes which button's
    // sound is preferred.
    for (int rank = 0; rank < (int)(sizeof mouse_buttons / sizeof *mouse_buttons); rank++) {
        if (name == mouse_buttons[rank]) {
            *mouse_rank = rank;
            return MOUSE_CODE;
        }
    }
    return NO_CODE;
}

struct KnownCodes {
    // One place more than there are codes, so that the closing NO_CODE fits even if every code is
    // known.
    int codes[CODE_LIMIT + 1];
};

static KnownCodes build_known_codes()
{
    // Marking codes first and listing them afterwards removes duplicates (102 is reached by two
    // numbers) and gives ascending order without a sort.
    bool known[CODE_LIMIT] = {};
    for (int code = 0; code < CODE_LIMIT; code++)
        known[code] = key_in_layout(code);
    bool windows_made;
    // The bound must stay above the largest number in extended_keys, now 61011, or the keys past
    // it would be missed.
    for (long number = 0; number < 0x10000; number++) {
        int code = pack_code(number, &windows_made);
        if (code != NO_CODE)
            known[code] = true;
    }
    KnownCodes table = {};
    int count = 0;
    for (int code = 0; code < CODE_LIMIT; code++)
        if (known[code])
            table.codes[count++] = code;
    table.codes[count] = NO_CODE;
    return table;
}

const int *known_codes()
{
    // Built on the first call and never changed after it, so the returned pointer stays valid and
    // callers need not free it.
    static const KnownCodes table = build_known_codes(); // trivially destructible
    return table.codes;
}
