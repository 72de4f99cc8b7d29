// spawns_unseen [PROGRAM ARGS...]: makes descendants the observer cannot tell of: one by
// posix_spawn (of PROGRAM), and a grandchild that closes every descriptor above stderr. Prints
// "spawned PID" and "closer PID", then sleeps as the probe does; its child ends at once. Each
// descendant lives 30 seconds at most.
#define _GNU_SOURCE
#include <linux/close_range.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    pid_t spawned = 0;
    if (argc > 1 && posix_spawn(&spawned, argv[1], NULL, NULL, argv + 1, environ) != 0) {
        return 2;
    }
    printf("spawned %d\n", (int)spawned);
    fflush(stdout);
    if (fork() == 0) {
        pid_t closer = fork();
        if (closer == 0) {
            syscall(SYS_close_range, 3U, ~0U, 0U);
            const struct timespec long_time = {30, 0};
            nanosleep(&long_time, NULL);
            _exit(0);
        }
        printf("closer %d\n", (int)closer);
        fflush(stdout);
        _exit(0);
    }
    sleep(100);
    return 0;
}
