// The parent ends at once; its child goes on for 30 seconds, past the watcher's patience.
#include <time.h>
#include <unistd.h>

int main(void) {
    if (fork() == 0) {
        const struct timespec long_time = {30, 0}; // nanosleep, which the observer leaves alone
        nanosleep(&long_time, NULL);
        return 0;
    }
    return 0;
}
