// Owners of the C libraries' handles that the importer opens: each closes
// its handle once, whichever way the function that opened it returns.
#pragma once

#include <cerrno>
#include <dirent.h>
#include <sndfile.h>
#include <unistd.h>
#include <utility>
#include <zip.h>

template <typename Handle, auto close_handle, Handle none>
struct Owner {
    Handle handle = none;

    Owner() = default;
    explicit Owner(Handle opened) : handle(opened) {}
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;
    Owner(Owner &&other) noexcept : handle(std::exchange(other.handle, none)) {}
    Owner &operator=(Owner &&other) noexcept
    {
        reset(std::exchange(other.handle, none));
        return *this;
    }
    ~Owner() { reset(none); }

    explicit operator bool() const { return handle != none; }
    Handle get() const { return handle; }
    // Closes on the way out of a failure too, so errno is left as the
    // failure set it.
    void reset(Handle opened)
    {
        if (handle != none) {
            int cause = errno;
            close_handle(handle);
            errno = cause;
        }
        handle = opened;
    }
    // Gives the handle up, for a close whose result the caller checks.
    Handle release() { return std::exchange(handle, none); }
};

using FdOwner = Owner<int, ::close, -1>;
using DirOwner = Owner<DIR *, ::closedir, nullptr>;
using SoundOwner = Owner<SNDFILE *, ::sf_close, nullptr>;
using ZipOwner = Owner<zip_t *, ::zip_discard, nullptr>;
using ZipFileOwner = Owner<zip_file_t *, ::zip_fclose, nullptr>;
