// launch OBSERVER PROGRAM [ARGS...]: preloads OBSERVER into PROGRAM alone, records the moment of
// exec in the observer's trace format on the descriptor named by FORK_OBSERVER_FD, then becomes
// PROGRAM, keeping its pid. The exec line holds the CPU time used until then (cpu_ns), which
// whatever started this process also counted, so that the program's own can be told apart.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "trace_format.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: launch OBSERVER PROGRAM [ARGS...]\n");
        return 2;
    }
    if (setenv("LD_PRELOAD", argv[1], 1) != 0) {
        perror("setenv");
        return 2;
    }
    const char* fd = getenv(TRACE_ENV_FD);
    if (fd != NULL) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        struct timespec cpu;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
        dprintf((int)strtol(fd, NULL, 10), "%lld %d " EVENT_EXEC " " FIELD_CPU_NS "=%lld\n",
                (long long)now.tv_sec * 1000000000LL + now.tv_nsec, (int)getpid(),
                (long long)cpu.tv_sec * 1000000000LL + cpu.tv_nsec);
    }
    execv(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
}
