// Installed setuid root by the test: takes root as its real user too, so that the user who
// started it may no longer signal it, then sleeps 30 seconds.
#define _GNU_SOURCE
#include <time.h>
#include <unistd.h>

int main(void) {
    if (setresuid(0, 0, 0) != 0) {
        return 2;
    }
    const struct timespec long_time = {30, 0};
    nanosleep(&long_time, NULL);
    return 0;
}
