// Names for the listing commands: installed clip sets (catalogue.cpp, which
// needs no OpenAL) and OpenAL devices (devices.cpp).
#pragma once

// A heap array of heap strings, ending with a null entry; the caller owns it.
char **clip_sets_list();
char **audio_devices_list();
void string_list_free(char **list);

// The directory of the installed set of that name, in a new heap string; null
// when the name is empty or holds a "/", or without memory.
char *clip_set_path(const char *name);
