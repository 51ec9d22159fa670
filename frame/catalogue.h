// Names for the listing commands: clip sets (catalogue.cpp, which needs no
// OpenAL) and OpenAL devices (devices.cpp).
//
// Clip sets live in two roots: the installed ones in CLIPS_ROOT, and a
// user's own in $XDG_DATA_HOME/clatterquill/clips (~/.local/share/... when
// XDG_DATA_HOME is unset). A user's set of the same name as an installed one
// wins, as XDG data directories do.
#pragma once

#include <cstddef>

// A heap array of heap strings, ending with a null entry; the caller owns it.
// A set is a directory of either root, or a link to one in the user's.
char **clip_sets_list();
// Why the user's clip root, which is there, cannot be listed (a line such
// as "ROOT: Permission denied; your own clip sets cannot be listed" in a
// new heap string), or null when it can be or is not there at all.
char *user_clips_unreadable();
char **audio_devices_list();
void string_list_free(char **list);

// The directory of the set of that name, in a new heap string: the user's
// when that is a directory or a link to one, else the installed one (which need not exist);
// null when the name is empty or holds a "/", or without memory.
char *clip_set_path(const char *name);
// The user's clip root in a new heap string; null when the environment
// gives no absolute XDG_DATA_HOME nor HOME, or without memory.
char *user_clips_root();
// The set name that dir names below either root: a pointer into dir past
// the root and its slash, or null for a directory elsewhere. Allocates
// nothing.
const char *clip_set_name_in(const char *dir);
// Whether dir lies below the user's clip root (false for null).
bool in_user_clips_root(const char *dir);

// A set may say what it is in a small key file of its own, which the clip
// store never reads: its Name (a pack keeps the name its maker gave it), a
// one-line Description, and the PitchVariation that each of its plays
// gets, in the group CLIP_SET_ABOUT_GROUP.
constexpr char CLIP_SET_ABOUT_FILE[] = "about.ini";
constexpr char CLIP_SET_ABOUT_GROUP[] = "Clip set";
constexpr char CLIP_SET_PITCH_KEY[] = "PitchVariation";
// A whole number of percent: each play's pitch factor is drawn from within
// 1 +- PitchVariation/100. Beyond 20 %, some three semitones, a key no
// longer sounds like itself, so a larger value, like one that is no number,
// is ignored.
constexpr int PITCH_VARIATION_LIMIT = 20;
// Enough for a name and a line of description; the rest is not read.
constexpr size_t CLIP_SET_ABOUT_SIZE_LIMIT = 4096;
struct ClipSetAbout {
    char *name;          // heap string, or null when the set gives none
    char *description;   // likewise
    int pitch_variation; // percent, 0 when the set asks for none
    char *pitch_refused; // heap string: a PitchVariation that was ignored, or null
    bool pitch_unread;   // the file runs past the limit with no PitchVariation before it
};
// What the set of that name (the one clip_set_path chooses) says of itself;
// nothing when it has no about file.
ClipSetAbout clip_set_about(const char *set_name);
// What the set in the directory says of itself (dir may be null).
ClipSetAbout clip_dir_about(const char *dir);
void clip_set_about_free(ClipSetAbout *about);
