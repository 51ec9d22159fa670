#include "import/pack.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

constexpr char CONFIG_NAME[] = "config.json";

// Names a file as the user knows the pack, by the path given and not the resolved one. With base
// "Pack/", "a.ogg" is shown as "my.zip:Pack/a.ogg" in an archive and "my/Pack/a.ogg" in a folder.
std::string pack_file_label(const Pack &pack, const std::string &name)
{
    if (pack.folder.empty())
        return pack.label + ":" + pack.base + name;
    std::string label = pack.label;
    if (label.empty() || label.back() != '/')
        label += '/';
    return label + pack.base + name;
}

// An empty field gives no prefix at all, so that a message without one has no stray colon.
static std::string located(const std::string &field)
{
    return field.empty() ? "" : field + ": ";
}

// Splits a name into its parts, dropping empty and "." parts. Packs made on
// Windows may separate with backslashes. False for a name that is absolute
// or climbs out with "..", which no pack needs.
static bool name_parts(const std::string &name, std::vector<std::string> *parts)
{
    // A NUL byte is refused because C calls would stop at it and open a shorter name than the one
    // checked here.
    if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find('\0') != std::string::npos)
        return false;
    // Any second character ":" is refused, so "C:a.wav" is caught as well as a drive with a slash.
    if (name.size() > 1 && name[1] == ':') // a Windows drive
        return false;
    parts->clear();
    std::string part;
    // Runs one step past the end with a pretended "/", so that the last part is stored by the same
    // branch as the others. "sounds/./a.wav" gives "sounds" and "a.wav".
    for (size_t i = 0; i <= name.size(); i++) {
        char c = i < name.size() ? name[i] : '/';
        if (c != '/' && c != '\\') {
            part += c;
            continue;
        }
        // Compares the whole part: "..a" is an ordinary name, while "a/../b" is refused although
        // it would stay inside.
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts->push_back(part);
        part.clear();
    }
    // A name such as "./." leaves nothing and is refused. On success there is at least one part,
    // which archive_scan relies on for parts[0] and parts.back().
    return !parts->empty();
}

// Gives the one spelling used as key for archive entries and for looking them up, so names that
// differ only in kind or number of slashes meet.
static std::string joined(const std::vector<std::string> &parts)
{
    std::string path;
    for (const std::string &part : parts)
        path += (path.empty() ? "" : "/") + part;
    return path;
}

// Unix archivers keep the file mode in the upper 16 bits of the external attributes. Entries from
// other systems, or whose attributes cannot be read, count as no link.
static bool entry_is_link(zip_t *archive, zip_uint64_t index)
{
    zip_uint8_t system;
    zip_uint32_t attributes;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return false;
    return system == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
}

// Users unzip a pack into a folder of its name and get Pack/Pack/config.json:
// a pack holds config.json at its top, or else in the one folder below it
// that has one. pack->base names that folder when it is the only one.
static bool config_found(Pack *pack, bool top_config, int configs, std::string *error)
{
    // A config.json at the top wins over those in folders, so base, which archive_scan may have
    // set from a folder, is cleared again. With a single folder, archive_scan has base set already
    // and folder_scan sets it after this returns.
    if (top_config || configs == 1) {
        if (top_config)
            pack->base = "";
        return true;
    }
    pack->base = "";
    *error = pack->label + (configs ? ": holds several packs (config.json in several folders)"
                                    : ": no config.json at the top or in a top-level folder");
    return false;
}

// Every entry must stay inside the archive's tree and none may be a link;
// config.json sits at the top or in the one folder below it.
static bool archive_scan(Pack *pack, std::string *error)
{
    zip_t *archive = pack->archive.get();
    zip_int64_t count = zip_get_num_entries(archive, 0);
    int configs = 0;
    bool top_config = false;
    std::vector<std::string> parts;
    for (zip_int64_t index = 0; index < count; index++) {
        const char *name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
        if (!name) {
            *error = pack->label + ": entry " + std::to_string(index) + " has no name";
            return false;
        }
        std::string entry = name;
        // Noted before the name is split, since name_parts drops the closing "/" that marks a
        // folder.
        bool directory = !entry.empty() && entry.back() == '/';
        // One bad entry refuses the whole archive, even if config.json never mentions it.
        if (!name_parts(entry, &parts)) {
            *error = pack->label + ": archive entry \"" + pack_excerpt(entry) +
                     "\" leaves the pack";
            return false;
        }
        if (entry_is_link(archive, index)) {
            *error = pack->label + ": archive entry \"" + pack_excerpt(entry) +
                     "\" is a symbolic link";
            return false;
        }
        // Folders are not listed, so a name that points at one is later reported as no such file.
        if (!directory)
            pack->entries.emplace(joined(parts), (long)index);
        // __MACOSX is the folder that macOS adds for its own metadata; counting a config.json in
        // there would make a good pack look like several.
        if (directory || parts.back() != CONFIG_NAME || parts[0] == "__MACOSX")
            continue;
        if (parts.size() == 1)
            top_config = true;
        else if (parts.size() == 2) {
            // base follows the latest folder found. That is enough, because config_found keeps it
            // only when the count is 1.
            configs++;
            pack->base = parts[0] + "/";
        }
    }
    return config_found(pack, top_config, configs, error);
}

// Takes over source: an opened archive owns it, and after a failed open it is freed here. The
// caller must not free it in either case.
static bool archive_opened(Pack *pack, zip_source_t *source, std::string *error)
{
    zip_error_t zip_error;
    zip_error_init(&zip_error);
    pack->archive.reset(zip_open_from_source(source, ZIP_RDONLY, &zip_error));
    if (!pack->archive) {
        *error = pack->label + ": not a readable ZIP archive (" +
                 zip_error_strerror(&zip_error) + ")";
        zip_error_fini(&zip_error);
        zip_source_free(source);
        return false;
    }
    zip_error_fini(&zip_error);
    if (archive_scan(pack, error))
        return true;
    // The archive is closed when the scan refuses it, so a failed open leaves no handle behind.
    pack_close(pack);
    return false;
}

// Case as strcasecmp ignores it in the C locale, which the importer keeps:
// ASCII letters only.
static std::string folded(const std::string &name)
{
    std::string lower = name;
    // Bytes outside A to Z stay as they are, so UTF-8 names are not damaged: "Kick.WAV" becomes
    // "kick.wav".
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return lower;
}

static void index_name(FoldedNames *names, const std::string &name)
{
    // With "A.wav" and "a.wav" in one folder, the second finds the key "a.wav" taken and empties
    // its value. The key stays, so a third spelling cannot pass for the only one, and any_case
    // reads the empty value as no match.
    auto [at, fresh] = names->emplace(folded(name), name);
    if (!fresh)
        at->second.clear(); // two names of that form: neither is meant
}

// The names of dir by their folded form, listed on first use and kept: a
// pack made on Windows may name hundreds of files in the wrong case, in a
// folder that may hold tens of thousands.
static const FoldedNames &folder_names(Pack *pack, const std::string &dir)
{
    // try_emplace both looks up and reserves the place. A folder that cannot be opened keeps an
    // empty list, and names in it are then used as written.
    auto [at, fresh] = pack->folded.try_emplace(dir);
    if (fresh) {
        DirOwner stream(opendir(dir.c_str()));
        while (struct dirent *entry = stream ? readdir(stream.get()) : nullptr)
            index_name(&at->second, entry->d_name);
    }
    return at->second;
}

// The one name among names that matches name whatever its case; name itself
// when there is none or several.
static std::string any_case(const FoldedNames &names, const std::string &name)
{
    // Returning the name unchanged lets the caller's own lookup fail, with the error that belongs
    // to the name as the pack wrote it.
    auto found = names.find(folded(name));
    return found == names.end() || found->second.empty() ? name : found->second;
}

// Whether dir holds config.json, in any case as pack_read finds it.
static bool holds_config(Pack *pack, const std::string &dir)
{
    struct stat info;
    std::string path = dir + "/" + CONFIG_NAME;
    // The folder is listed only when the exact spelling is missing.
    if (lstat(path.c_str(), &info) != 0)
        path = dir + "/" + any_case(folder_names(pack, dir), CONFIG_NAME);
    // lstat sees a link itself, so a config.json that is a link counts as present here;
    // folder_read decides later whether it leads out of the pack.
    return lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// The folder's config.json, at its top or in a folder below it; links are
// not followed to find it, as an archive holds none.
static bool folder_scan(Pack *pack, std::string *error)
{
    bool top_config = holds_config(pack, pack->folder);
    int configs = 0;
    std::string below;
    // With a config.json at the top the folder is not listed at all, and the null stream is then
    // no error.
    DirOwner stream(top_config ? nullptr : opendir(pack->folder.c_str()));
    if (!top_config && !stream) {
        *error = pack->label + ": " + strerror(errno);
        return false;
    }
    if (stream) {
        while (struct dirent *entry = readdir(stream.get())) {
            std::string name = entry->d_name;
            std::string path = pack->folder + "/" + name;
            struct stat info;
            // The order matters: lstat must fill info before its mode is tested, and holds_config,
            // which may list a whole folder, comes last. A link to a folder is not a directory to
            // lstat and is passed over.
            if (name == "." || name == ".." || name == "__MACOSX" ||
                lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
                !holds_config(pack, path))
                continue;
            configs++;
            below = name;
        }
    }
    if (!config_found(pack, top_config, configs, error))
        return false;
    if (!top_config) {
        // folder moves down to where files are read, while base serves only the labels here.
        // Adding base to a path read from folder would name the subfolder twice.
        pack->base = below + "/";
        pack->folder += "/" + below;
    }
    return true;
}

// The 0 passed to libzip leaves data with the caller and uncopied, so it must stay valid until the
// pack is closed.
bool pack_open_buffer(Pack *pack, const void *data, size_t size, const std::string &label,
                      std::string *error)
{
    *pack = Pack{};
    pack->label = label;
    zip_error_t zip_error;
    zip_error_init(&zip_error);
    zip_source_t *source = zip_source_buffer_create(data, size, 0, &zip_error);
    zip_error_fini(&zip_error);
    if (!source) {
        *error = label + ": out of memory";
        return false;
    }
    return archive_opened(pack, source, error);
}

bool pack_open(Pack *pack, const std::string &path, std::string *error)
{
    *pack = Pack{};
    pack->label = path;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        // folder_read compares resolved paths against folder, so folder must be free of links
        // itself. The label keeps the path as given.
        char *real = realpath(path.c_str(), nullptr);
        if (!real) {
            *error = path + ": " + strerror(errno);
            return false;
        }
        pack->folder = real;
        free(real);
        return folder_scan(pack, error);
    }
    // Keeps devices and pipes away from libzip, which needs a file it can seek in.
    if (!S_ISREG(info.st_mode)) {
        *error = path + ": neither a pack folder nor a .zip file";
        return false;
    }
    zip_error_t zip_error;
    zip_error_init(&zip_error);
    zip_source_t *source = zip_source_file_create(path.c_str(), 0, -1, &zip_error);
    zip_error_fini(&zip_error);
    if (!source) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    return archive_opened(pack, source, error);
}

// Drops the archive without writing to it. A folder pack holds no handle, so nothing happens for
// one.
void pack_close(Pack *pack)
{
    pack->archive.reset(nullptr);
}

// Reads at most limit + 1 bytes, so that a file that grows or an entry that
// expands beyond what it declares is caught all the same. The room for the
// size it declares is taken at once, so that a large file is held once and
// not, for a moment, twice.
static bool read_bounded(int fd, zip_file_t *entry, size_t declared, size_t limit,
                         std::string *bytes)
{
    // fd picks the source: 0 or above reads the descriptor, and -1 reads entry.
    char chunk[65536];
    bytes->clear();
    // The declared size is capped by limit, so a false one cannot claim more memory than that. The
    // extra chunk is room for the last append, which may run past the limit.
    bytes->reserve(std::min(declared, limit) + sizeof chunk);
    for (;;) {
        long got = fd >= 0 ? (long)read(fd, chunk, sizeof chunk)
                           : (long)zip_fread(entry, chunk, sizeof chunk);
        // A read cut short by a signal is tried again; this applies to descriptors only, as errno
        // is not how zip_fread reports its errors.
        if (got < 0 && fd >= 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        bytes->append(chunk, (size_t)got);
        // Passing the limit also returns true, so the caller has to compare the size with its
        // limit afterwards, as folder_read and archive_read both do.
        if (bytes->size() > limit)
            return true;
    }
}

static std::string folder_path(Pack *pack, const std::vector<std::string> &parts)
{
    std::string path = pack->folder;
    // Each part is settled before the next, because any folder on the way may be written in
    // another case. A part that is not found stays as written, and realpath in folder_read then
    // fails on it.
    for (const std::string &part : parts) {
        struct stat info;
        std::string next = path + "/" + part;
        path = lstat(next.c_str(), &info) == 0
                   ? next
                   : path + "/" + any_case(folder_names(pack, path), part);
    }
    return path;
}

static bool folder_read(Pack *pack, const std::vector<std::string> &parts,
                        const std::string &label, size_t limit, std::string *bytes,
                        std::string *error)
{
    std::string path = folder_path(pack, parts);
    char *real = realpath(path.c_str(), nullptr);
    if (!real) {
        *error = label + strerror(errno);
        return false;
    }
    std::string resolved = real;
    free(real);
    // The "/" belongs to the comparison: without it, "/packs/ab/x" would pass as lying inside
    // "/packs/a".
    if (resolved.compare(0, pack->folder.size() + 1, pack->folder + "/") != 0) {
        *error = label + "a link that leads out of the pack";
        return false;
    }
    // The path is already resolved, so a link at its end means it changed since, and O_NOFOLLOW
    // refuses it. O_NONBLOCK keeps the open from waiting on a pipe with no writer; the mode check
    // then turns it away.
    FdOwner fd(open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info;
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = label + (!fd ? strerror(errno) : "not a regular file");
        return false;
    }
    // A file already over the limit is not read at all, so ok is false for two reasons, which the
    // tests below tell apart.
    bool ok = (size_t)info.st_size <= limit &&
              read_bounded(fd.get(), nullptr, (size_t)info.st_size, limit, bytes);
    // Kept at once, since building the message may change errno.
    int read_errno = errno;
    if (!ok && (size_t)info.st_size <= limit) {
        *error = label + strerror(read_errno);
        return false;
    }
    // Catches both a file too large from the start and one that grew while it was read. The shift
    // gives KiB: 1048576 becomes 1024.
    if (!ok || bytes->size() > limit) {
        *error = label + "larger than " + std::to_string(limit >> 10) + " KiB";
        return false;
    }
    return true;
}

// The archive's entries by their folded names, listed on first use.
static const FoldedNames &archive_names(Pack *pack)
{
    // An archive has one list under the key "", holding whole paths, so the case of folders and
    // files is matched in one step.
    auto [at, fresh] = pack->folded.try_emplace("");
    if (fresh)
        for (const auto &entry : pack->entries)
            index_name(&at->second, entry.first);
    return at->second;
}

static bool archive_read(Pack *pack, const std::string &relative, const std::string &label,
                         size_t limit, std::string *bytes, std::string *error)
{
    // Puts back the folder that archive_scan found, giving the form of its keys: "Pack/" and
    // "a.ogg" look up "Pack/a.ogg".
    std::string name = pack->base + relative;
    auto found = pack->entries.find(name);
    if (found == pack->entries.end())
        found = pack->entries.find(any_case(archive_names(pack), name));
    if (found == pack->entries.end()) {
        *error = label + "no such file in the archive";
        return false;
    }
    zip_t *archive = pack->archive.get();
    zip_int64_t index = found->second;
    zip_stat_t info;
    // The size counts only when libzip marks it valid. Otherwise 0 is declared to read_bounded,
    // which still stops once the limit is passed.
    bool sized = zip_stat_index(archive, index, 0, &info) == 0 && (info.valid & ZIP_STAT_SIZE);
    if (sized && info.size > limit) {
        *error = label + "expands to more than " + std::to_string(limit >> 10) + " KiB";
        return false;
    }
    ZipFileOwner entry(zip_fopen_index(archive, index, 0));
    if (!entry) {
        *error = label + zip_strerror(archive);
        return false;
    }
    bool ok = read_bounded(-1, entry.get(), sized ? (size_t)info.size : 0, limit, bytes);
    std::string reason = ok ? "" : zip_file_strerror(entry.get());
    if (!ok) {
        *error = label + "cannot be read from the archive (" + reason + ")";
        return false;
    }
    // The declared size is only a claim, so what was really unpacked is measured too.
    if (bytes->size() > limit) {
        *error = label + "expands to more than " + std::to_string(limit >> 10) + " KiB";
        return false;
    }
    return true;
}

bool pack_read(Pack *pack, const std::string &name, const std::string &field, size_t limit,
               std::string *bytes, std::string *error)
{
    // Errors in the name itself point at config.json and the field that holds it; later ones use
    // label, which points at the file named.
    std::string config = pack_file_label(*pack, "") + CONFIG_NAME + ": " + located(field) +
                         "\"" + pack_excerpt(name) + "\" ";
    if (name.size() > PACK_NAME_LIMIT) {
        *error = config + "is longer than " + std::to_string(PACK_NAME_LIMIT) + " bytes";
        return false;
    }
    std::vector<std::string> parts;
    if (!name_parts(name, &parts)) {
        *error = config + "leaves the pack";
        return false;
    }
    if (parts.size() > PACK_NAME_DEPTH_LIMIT) {
        *error = config + "is more than " + std::to_string(PACK_NAME_DEPTH_LIMIT) +
                 " folders deep";
        return false;
    }
    std::string relative = joined(parts);
    std::string label = pack_file_label(*pack, relative) + ": " + located(field);
    // Must come before the subtraction below, which would wrap round if bytes_read were larger
    // than the limit.
    if (pack->bytes_read >= PACK_READ_LIMIT) {
        *error = label + "the pack's files add up to more than 1 GiB";
        return false;
    }
    // What is left of the total also bounds this file: after 1000 of 1024 MiB, a limit of 256 MiB
    // shrinks to 24.
    limit = std::min(limit, PACK_READ_LIMIT - pack->bytes_read);
    bool ok = pack->folder.empty() ? archive_read(pack, relative, label, limit, bytes, error)
                            : folder_read(pack, parts, label, limit, bytes, error);
    // Only successful reads count, and a file read twice counts twice.
    if (ok)
        pack->bytes_read += bytes->size();
    return ok;
}

std::string utf8_start(const std::string &text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t cut = limit;
    // text[cut] is the first byte left out. If it continues a character, the cut moves back to
    // where that character starts: "a" and a two-byte letter, limited to 2, give "a".
    while (cut > 0 && ((unsigned char)text[cut] & 0xc0) == 0x80)
        cut--; // text[cut], a continuation byte, would be left behind
    return text.substr(0, cut);
}

std::string pack_excerpt(const std::string &text)
{
    // The dots come on top of QUOTE_LIMIT, so a shortened text may be up to three bytes longer
    // than it.
    return text.size() <= QUOTE_LIMIT ? text : utf8_start(text, QUOTE_LIMIT) + "...";
}
