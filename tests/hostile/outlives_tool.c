// outlives_tool DIR TOOL [ARGS...]: runs TOOL ARGS... (which end with "outlives_tool DIR program",
// this program as the tool's program). The program starts a descendant that closes the trace's
// descriptor and says it is ready; then TOOL is killed with SIGKILL and reaped. The descendant,
// handed here as to a subreaper, then tries the trace's path itself and forks, which the observer
// would record by that path, and ends with 42. Prints "open: <errno name>" (or "open: done" when
// the path took a writer) and "exited <N>", the descendant's own status; exits 2 on a failed step.
// Bounded by an alarm of 20 seconds.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static void name(char* path, const char* dir, const char* file) {
    snprintf(path, PATH_MAX, "%s/%s", dir, file);
}

// After the tool is gone: its trace by path, then a fork the observer would tell through it.
static int descendant(const char* dir) {
    const char* number = getenv("FORK_OBSERVER_FD");
    if (number == NULL || close((int)strtol(number, NULL, 10)) != 0) {
        return 2;
    }
    char ready[PATH_MAX];
    char go[PATH_MAX];
    char said[PATH_MAX];
    name(ready, dir, "ready");
    name(go, dir, "go");
    name(said, dir, "said");
    int fd = open(ready, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || dprintf(fd, "%d\n", (int)getpid()) < 0 || close(fd) != 0) {
        return 2;
    }
    fd = open(go, O_RDONLY | O_CLOEXEC); // the driver opens it once the tool is reaped
    char end;
    if (fd < 0 || read(fd, &end, 1) != 0 || close(fd) != 0) {
        return 2;
    }
    const char* trace = getenv("FORK_OBSERVER_PATH");
    int trace_fd = trace != NULL ? open(trace, O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    const char* found = trace_fd >= 0 ? "done" : strerrorname_np(errno);
    fd = open(said, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dprintf(fd, "open: %s\n", found) < 0 || close(fd) != 0) {
        return 2;
    }
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    if (child < 0 || waitpid(child, NULL, 0) != child) {
        return 2;
    }
    return 42;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[2], "program") == 0) {
        if (fork() == 0) {
            _exit(descendant(argv[1]));
        }
        pause(); // until the tool's death takes this process with it
        return 2;
    }
    if (argc < 3) {
        return 2;
    }
    alarm(20);
    const char* dir = argv[1];
    char ready[PATH_MAX];
    char go[PATH_MAX];
    char said[PATH_MAX];
    name(ready, dir, "ready");
    name(go, dir, "go");
    name(said, dir, "said");
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 || mkfifo(ready, 0600) != 0 || mkfifo(go, 0600) != 0) {
        return 2;
    }
    pid_t tool = fork();
    if (tool == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int fd = open(ready, O_RDONLY | O_CLOEXEC); // until the descendant opens it
    char text[32] = "";
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (tool < 0 || n <= 0) {
        return 2;
    }
    close(fd);
    pid_t outliving = (pid_t)strtol(text, NULL, 10);
    int status = 0;
    if (kill(tool, SIGKILL) != 0 || waitpid(tool, &status, 0) != tool) {
        return 2;
    }
    fd = open(go, O_WRONLY | O_CLOEXEC); // its end lets the descendant go on
    if (fd < 0 || close(fd) != 0) {
        return 2;
    }
    pid_t reaped;
    do {
        reaped = waitpid(-1, &status, 0); // the program too, ended by the tool's death
    } while (reaped > 0 && reaped != outliving);
    if (reaped != outliving) {
        return 2;
    }
    fd = open(said, O_RDONLY | O_CLOEXEC);
    n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (n <= 0) {
        return 2;
    }
    text[n] = '\0';
    printf("%sexited %d\n", text, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
