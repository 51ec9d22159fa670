// A sound pack's files: a folder, or a ZIP archive of one. Every name that
// the pack's config gives is checked to stay inside the pack, and every file
// is read into memory with a bound on its size.
#pragma once

#include "import/owners.h"

#include <cstddef>
#include <map>
#include <string>

constexpr size_t CONFIG_SIZE_LIMIT = 1 << 20;     // no real config.json comes near
constexpr size_t PACK_FILE_SIZE_LIMIT = 256 << 20; // one audio file as stored
constexpr size_t PACK_READ_LIMIT = size_t(1) << 30; // everything read from one pack
// A name that config.json gives: no pack needs a longer or a deeper one.
constexpr size_t PACK_NAME_LIMIT = 1024; // bytes
constexpr size_t PACK_NAME_DEPTH_LIMIT = 32; // parts
// What a message quotes of a name or a field: the start of it.
constexpr size_t QUOTE_LIMIT = 200; // bytes

// The names of one folder, or of the whole archive, by their case-folded
// form; "" for a form that several names share.
using FoldedNames = std::map<std::string, std::string>;

struct Pack {
    std::string label;  // the pack as the user named it, for messages
    std::string folder; // a folder pack: the real path of the folder holding config.json
    ZipOwner archive;   // an archive pack, until pack_close
    std::string base;   // the folder holding config.json below the top, "" or "name/"
    std::map<std::string, long> entries; // in an archive: index by name, "/" between parts
    // Listed on the first name not found as written, once each: by folder
    // path, or "" for the archive.
    std::map<std::string, FoldedNames> folded;
    size_t bytes_read = 0;
};

// Opens a folder or a .zip file; a pack holds config.json at its top, or in
// the one top-level folder that has one. False with a message on failure.
bool pack_open(Pack *pack, const std::string &path, std::string *error);
// The same for an archive held in memory, which must outlive the pack.
bool pack_open_buffer(Pack *pack, const void *data, size_t size, const std::string &label,
                      std::string *error);
void pack_close(Pack *pack);

// How a file of the pack is named in messages: "PACK/name", or
// "PACK.zip:folder/name" inside an archive, open or closed.
std::string pack_file_label(const Pack &pack, const std::string &name);
// Reads the named file (a name relative to the pack's top, as config.json
// gives it) into *bytes. Packs made on Windows may name their files in
// another case than they are stored in: a name found in no other way may
// match one file whatever its case. Refuses names that leave the pack,
// links that lead out of it, names longer or deeper than the limits above,
// and files larger than limit. The message names the file and, when field
// is not empty, the field of config.json that named it.
bool pack_read(Pack *pack, const std::string &name, const std::string &field, size_t limit,
               std::string *bytes, std::string *error);
// The text as a message quotes it: whole up to QUOTE_LIMIT bytes, else its
// start (never half a UTF-8 character) and "...".
std::string pack_excerpt(const std::string &text);
// The longest start of text of at most limit bytes that ends no UTF-8
// character halfway.
std::string utf8_start(const std::string &text, size_t limit);
