// The probe's sequence at the physical limit, for the benchmark: a statically linked C program
// that writes its own trace lines (the observer cannot load into it). Built twice: on a libc
// recursive mutex, and with RAW_SYSCALLS on a plain flag with every call a raw system call.
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "bench_support.h"
#include "trace_format.h"

static int trace_fd = -1;

// One line in the observer's format; the fields are already formatted.
static void emit(const char* event, const char* fields) {
    if (trace_fd < 0) {
        return;
    }
    char line[TRACE_LINE_MAX];
    int n = snprintf(line, sizeof line, "%lld %ld %s%s%s\n", now_ns(CLOCK_MONOTONIC),
                     (long)syscall(SYS_getpid), event, *fields != '\0' ? " " : "", fields);
    if (n > 0 && n < (int)sizeof line) {
        syscall(SYS_write, trace_fd, line, (size_t)n);
    }
}

#ifdef RAW_SYSCALLS
static volatile int lock_held;
static void lock(void) {
    lock_held = 1;
}
static void unlock(void) {
    lock_held = 0;
}
static long make_child(void) {
#ifdef SYS_fork
    return syscall(SYS_fork);
#else // fork as the C library makes it where the machine has no fork call
    return syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
#endif
}
static void end_child(void) {
    syscall(SYS_exit_group, 0);
}
#else
static pthread_mutex_t mutex;
static void lock(void) {
    pthread_mutex_lock(&mutex);
}
static void unlock(void) {
    pthread_mutex_unlock(&mutex);
}
static long make_child(void) {
    return fork();
}
static void end_child(void) {
    exit(0);
}
#endif

int main(void) {
    const char* fd = getenv(TRACE_ENV_FD);
    const char* sleep_ms = getenv(TRACE_ENV_SLEEP_MS);
    trace_fd = fd != NULL ? (int)strtol(fd, NULL, 10) : -1;
    long ms = sleep_ms != NULL ? strtol(sleep_ms, NULL, 10) : 100000;
#ifndef RAW_SYSCALLS
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
#endif
    char fields[64];
    lock();
    emit(EVENT_LOCK, "");
    long long called = now_ns(CLOCK_MONOTONIC);
    long pid = make_child();
    snprintf(fields, sizeof fields, FIELD_RC "=%ld " FIELD_CALL_NS "=%lld", pid, called);
    emit(EVENT_FORK, fields);
    if (pid == 0) {
        emit(EVENT_END, "");
        end_child();
    }
    unlock();
    emit(EVENT_UNLOCK, "");
    emit(EVENT_SLEEP, "");
    struct timespec length = {ms / 1000, (ms % 1000) * 1000000L};
    syscall(SYS_nanosleep, &length, NULL);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    snprintf(fields, sizeof fields,
             FIELD_CPU_NS "=%lld " FIELD_MAXRSS_KB "=%ld " FIELD_VOLUNTARY_SWITCHES "=%ld",
             now_ns(CLOCK_PROCESS_CPUTIME_ID), peak_memory_kb(), usage.ru_nvcsw);
    emit(EVENT_END, fields);
    return 0;
}
