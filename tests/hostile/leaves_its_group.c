// A grandchild in a session of its own, outside the probe's process group: it prints its pid
// and sleeps 30 seconds, unless something ends it first.
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(void) {
    pid_t child = fork();
    if (child == 0) {
        setsid();
        pid_t grandchild = fork();
        if (grandchild == 0) {
            const struct timespec long_time = {30, 0};
            nanosleep(&long_time, NULL);
            return 0;
        }
        printf("%d\n", (int)grandchild);
        return 0;
    }
    sleep(100);
    return 0;
}
