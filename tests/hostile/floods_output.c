// floods_output BYTES: writes BYTES bytes of "y\n" to stdout and as many to stderr, then sleeps as
// the probe does (the watcher's --fast shortens it), so that a flood can be watched and measured.
#include <stdlib.h>
#include <unistd.h>

static void flood(int fd, long long bytes) {
    char chunk[65536];
    for (size_t i = 0; i < sizeof chunk; ++i) {
        chunk[i] = i % 2 == 0 ? 'y' : '\n';
    }
    while (bytes > 0) {
        ssize_t n = write(fd, chunk, bytes < (long long)sizeof chunk ? (size_t)bytes : sizeof chunk);
        if (n <= 0) {
            return;
        }
        bytes -= n;
    }
}

int main(int argc, char** argv) {
    long long bytes = argc > 1 ? strtoll(argv[1], NULL, 10) : 0;
    flood(STDOUT_FILENO, bytes);
    flood(STDERR_FILENO, bytes);
    sleep(100);
    return 0;
}
