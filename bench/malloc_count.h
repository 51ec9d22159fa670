/* Heap allocations made so far (malloc, calloc, realloc and the aligned
 * forms) by the calling thread, and by the whole process. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
unsigned long malloc_count_thread(void);
unsigned long malloc_count_process(void);
#ifdef __cplusplus
}
#endif
