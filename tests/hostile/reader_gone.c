// reader_gone OBSERVER PROGRAM [ARGS...]: becomes PROGRAM with OBSERVER preloaded and its trace
// going into a pipe whose reader has already gone.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int fds[2];
    if (argc < 3 || pipe(fds) != 0) {
        return 2;
    }
    close(fds[0]);
    char number[16];
    snprintf(number, sizeof number, "%d", fds[1]);
    if (setenv("FORK_OBSERVER_FD", number, 1) != 0 || setenv("LD_PRELOAD", argv[1], 1) != 0) {
        return 2;
    }
    execv(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
}
