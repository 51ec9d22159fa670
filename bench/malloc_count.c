/* Counts heap allocations of the benchmark process, per thread and in all,
 * by interposing the allocator entry points and forwarding to glibc's own. */
#include "malloc_count.h"

#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void *block);

/* Counts requests, not successes: the counter is raised before glibc is called, so a failed
   allocation counts too. It is atomic because any thread may allocate. */
static atomic_ulong process_allocations;
static _Thread_local unsigned long thread_allocations;

static void counted(void)
{
    /* This counter belongs to the calling thread alone, so a plain increment will do. The shared
       one needs atomicity but no ordering, since no other data is published through it. */
    thread_allocations++;
    atomic_fetch_add_explicit(&process_allocations, 1, memory_order_relaxed);
}

void *malloc(size_t size)
{
    counted();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    counted();
    return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size)
{
    /* A resize counts as one allocation, even if the block shrinks or stays in place. */
    counted();
    return __libc_realloc(block, size);
}

void *memalign(size_t alignment, size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    /* Both tests must pass: 4 is no multiple of an 8-byte pointer, and 24 is one but 24 & 23
       leaves 16, so it is no power of two. A refused call is not counted. */
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    counted();
    void *block = __libc_memalign(alignment, size);
    if (!block)
        return ENOMEM;
    *out = block;
    return 0;
}

void free(void *block)
{
    __libc_free(block);
}

unsigned long malloc_count_thread(void)
{
    return thread_allocations;
}

unsigned long malloc_count_process(void)
{
    return atomic_load_explicit(&process_allocations, memory_order_relaxed);
}
