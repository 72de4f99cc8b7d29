// reuses_trace_fd reuse|close-all|reuse-exec path|no-path: runs itself as a child that loses the
// trace's descriptor (closes it and opens a file of its own under the number, or closes every
// descriptor above stderr first with close_range, then opens its file), and forks, which the
// observer records; with reuse-exec the child execs itself first and the new image, given that
// file under the number, forks. With "path" the child's environment names the trace by a path
// (this process's own descriptor, which stays open); with "no-path" that setting is empty.
// Exits 0 if the child's own file stayed empty, 1 if not, 2 on a failed step.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int loses_the_trace(const char* how, char* self) {
    const char* trace = getenv("FORK_OBSERVER_FD");
    int fd = trace != NULL && trace[0] != '\0' ? (int)strtol(trace, NULL, 10) : 3;
    if (strcmp(how, "forks") != 0) {
        if (strcmp(how, "close-all") == 0 ? close_range(3, ~0U, 0) != 0 : close(fd) != 0) {
            return 2;
        }
        if (memfd_create("mine", 0) != fd) {
            return 2;
        }
        if (strcmp(how, "reuse-exec") == 0) {
            char* again[] = {self, "forks", "run", NULL};
            execv("/proc/self/exe", again);
            return 2;
        }
    }
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, NULL, 0);
    struct stat info;
    return fstat(fd, &info) == 0 && info.st_size == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    if (strcmp(argv[2], "run") == 0) {
        return loses_the_trace(argv[1], argv[0]);
    }
    char path[64] = "";
    const char* trace = getenv("FORK_OBSERVER_FD");
    if (strcmp(argv[2], "path") == 0 && trace != NULL) {
        snprintf(path, sizeof path, "/proc/%d/fd/%s", (int)getpid(), trace);
    }
    if (setenv("FORK_OBSERVER_PATH", path, 1) != 0) {
        return 2;
    }
    pid_t child = fork();
    if (child == 0) {
        char* run[] = {argv[0], argv[1], "run", NULL};
        execv("/proc/self/exe", run);
        _exit(2);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
