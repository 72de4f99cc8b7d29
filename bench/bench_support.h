// What the benchmark's C programs share: one clock reading and one peak-memory reader.
#ifndef FORK_PROBE_BENCH_SUPPORT_H
#define FORK_PROBE_BENCH_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static inline long long now_ns(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// VmHWM: this image's own peak, as the observer reports it for the others; -1 when unknown.
static inline long peak_memory_kb(void) {
    char status[4096];
    FILE* file = fopen("/proc/self/status", "r");
    size_t n = file != NULL ? fread(status, 1, sizeof status - 1, file) : 0;
    if (file != NULL) {
        fclose(file);
    }
    status[n] = '\0';
    const char* line = strstr(status, "VmHWM:");
    return line != NULL ? strtol(line + 6, NULL, 10) : -1;
}

#endif
