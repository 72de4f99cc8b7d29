// stops_itself HOW: stops in a way nothing outside will end: "ttin" (SIGTTIN, as a background
// read of the terminal does) or "traceme" (asks its parent to trace it, then stops for it).
// Bounded: ends by itself after 30 seconds should it ever be continued.
#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* how = argc > 1 ? argv[1] : "";
    if (strcmp(how, "traceme") == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) {
            return 2;
        }
        raise(SIGUSR1); // a signal-delivery stop, for the tracer to see
    } else {
        raise(SIGTTIN);
    }
    const struct timespec long_time = {30, 0};
    nanosleep(&long_time, NULL);
    return 0;
}
