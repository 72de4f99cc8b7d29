// names_a_pid WHICH: writes a fork line naming a process that is not its child, then sleeps as
// the probe does. WHICH is "parent" (the watcher), "minus-one" (4294967295, -1 as a pid_t),
// "unrelated" (the pid in $UNRELATED_PID) or a number.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// A number as written, or 0; a fixture's own argument, so no more checking than that.
static long long number(const char* text) {
    return text != NULL ? strtoll(text, NULL, 10) : 0;
}

int main(int argc, char** argv) {
    const char* which = argc > 1 ? argv[1] : "";
    const char* trace = getenv("FORK_OBSERVER_FD");
    const char* unrelated = getenv("UNRELATED_PID");
    long long pid = strcmp(which, "parent") == 0      ? (long long)getppid()
                    : strcmp(which, "minus-one") == 0 ? 4294967295LL
                    : strcmp(which, "unrelated") == 0 ? number(unrelated)
                                                      : number(which);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[128];
    int n = snprintf(line, sizeof line, "%lld %d fork rc=%lld mutex_count=1 call_ns=1\n",
                     (long long)now.tv_sec * 1000000000LL + now.tv_nsec, (int)getpid(), pid);
    if (trace == NULL || write((int)number(trace), line, (size_t)n) != n) {
        return 2;
    }
    sleep(100);
    return 0;
}
