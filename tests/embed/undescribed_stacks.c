/* Preloaded into a process so that its thread library describes no thread's stack, as glibc's
 * pthread_getattr_np does not where a sandbox denies sched_getaffinity or memory has run out. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>

int pthread_getattr_np(pthread_t thread, pthread_attr_t *attributes) {
    (void)thread;
    (void)attributes;
    return ENOMEM;
}
