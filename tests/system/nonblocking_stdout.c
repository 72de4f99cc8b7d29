/* Runs a program with its stdout non-blocking and the pipe behind it as small as it goes, as
 * Node.js and some CI runners leave a child's stdout: usage: nonblocking_stdout PROGRAM [ARGS...] */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: nonblocking_stdout PROGRAM [ARGS...]\n");
        return 2;
    }
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0 || fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) {
        fprintf(stderr, "nonblocking_stdout: fcntl(O_NONBLOCK): %s\n", strerror(errno));
        return 2;
    }
    /* One page: every write of more than that meets a full pipe. */
    if (fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096) < 0) {
        fprintf(stderr, "nonblocking_stdout: fcntl(F_SETPIPE_SZ): %s\n", strerror(errno));
        return 2;
    }
    execv(argv[1], argv + 1);
    fprintf(stderr, "nonblocking_stdout: execv %s: %s\n", argv[1], strerror(errno));
    return 2;
}
