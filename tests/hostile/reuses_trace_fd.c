// Closes the descriptor the observer was given and opens a file of its own under that number,
// then forks (which the observer records). Exits 0 if its own file stayed empty, 1 if not.
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
    const char* trace = getenv("FORK_OBSERVER_FD");
    int fd = trace != NULL ? (int)strtol(trace, NULL, 10) : 3;
    close(fd);
    if (memfd_create("mine", 0) != fd) {
        return 2;
    }
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, NULL, 0);
    struct stat info;
    return fstat(fd, &info) == 0 && info.st_size == 0 ? 0 : 1;
}
