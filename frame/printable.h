// Text from outside (a pack's names and fields, a device's name, a clip
// set's about file) as a message may print it.
#pragma once

#include <string>

// The text with its control characters (C0, DEL and, in UTF-8, C1) written
// as \n, \t or \xNN: it must neither break a message's one line nor reach
// the terminal as escape sequences. Named for the packs, the first text
// from outside that the messages quoted.
std::string pack_printable(const std::string &text);
