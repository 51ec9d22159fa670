/* LD_PRELOAD shim for the latency harness: a stream that fopen opens on a
 * FIFO is made unbuffered, so that OpenAL Soft's wave writer hands every
 * mixed period to the reader at once instead of in 4 KiB lumps. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <sys/stat.h>

typedef FILE *(*fopen_fn)(const char *, const char *);

static FILE *unbuffer_fifo(FILE *stream)
{
    struct stat st;
    if (stream && fstat(fileno(stream), &st) == 0 && S_ISFIFO(st.st_mode))
        setvbuf(stream, NULL, _IONBF, 0);
    return stream;
}

FILE *fopen(const char *path, const char *mode)
{
    static fopen_fn real;
    if (!real)
        real = (fopen_fn)dlsym(RTLD_NEXT, "fopen");
    return unbuffer_fifo(real(path, mode));
}

FILE *fopen64(const char *path, const char *mode)
{
    static fopen_fn real;
    if (!real)
        real = (fopen_fn)dlsym(RTLD_NEXT, "fopen64");
    return unbuffer_fifo(real(path, mode));
}
