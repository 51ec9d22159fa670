// The key codes of sound packs, turned into this program's codes (Linux
// input event codes, the X keycode minus 8).
#pragma once

#include <string_view>

constexpr int NO_CODE = -1;

// A numbered code of the older pack formats: a scan code, with 0x0E00 or
// 0xE000 on top for extended keys, or the numbering of packs made on
// Windows for the navigation block (*windows_made set then). NO_CODE for a
// number that names no key.
int pack_code(long number, bool *windows_made);
// A key name of the newer format (KeyboardEvent.code, or a mouse button:
// MOUSE_CODE). NO_CODE for a name that names no key. *mouse_rank orders the
// mouse buttons, which share one code: the lowest rank is kept.
int named_code(std::string_view name, int *mouse_rank);
// Every code a pack can name, in ascending order, ending with NO_CODE: the
// keys that a pack's default sounds go to.
const int *known_codes();
