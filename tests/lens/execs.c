// execs CASE: becomes itself as "execs image" (which only returns 0) by the exec function or
// spawn the case names, as a program would; exits with the new image's status, or 0 when a
// failed exec left errno as the call set it. Each case bounds itself: one exec, one child (three
// failed ones for execv-long-missing, of paths longer than a trace line).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static char self[PATH_MAX];
static char directory[PATH_MAX];
static char base[PATH_MAX];

// The spawned child's status; err is the spawning call's answer, taken before pid is read (an
// argument order of the compiler's own would read pid before the call had set it).
static int spawned(int err, const pid_t* pid) {
    int status = 0;
    if (err != 0 || waitpid(*pid, &status, 0) != *pid) {
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    if (strcmp(argv[1], "image") == 0) {
        return 0;
    }
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return 2;
    }
    self[n] = '\0';
    snprintf(directory, sizeof directory, "%s", self);
    snprintf(base, sizeof base, "%s", basename(self));
    if (setenv("PATH", dirname(directory), 1) != 0) {
        return 2;
    }
    char* image[] = {self, "image", NULL};
    char* empty[] = {NULL};
    const char* c = argv[1];
    pid_t pid = 0;
    if (strcmp(c, "execve") == 0) {
        execve(self, image, environ);
    } else if (strcmp(c, "execv") == 0) {
        execv(self, image);
    } else if (strcmp(c, "execvp") == 0) {
        execvp(base, image);
    } else if (strcmp(c, "execvpe") == 0) {
        execvpe(base, image, environ);
    } else if (strcmp(c, "execl") == 0) {
        execl(self, self, "image", (char*)NULL);
    } else if (strcmp(c, "execlp") == 0) {
        execlp(base, base, "image", (char*)NULL);
    } else if (strcmp(c, "execle") == 0) {
        execle(self, self, "image", (char*)NULL, environ);
    } else if (strcmp(c, "fexecve") == 0) {
        fexecve(open(self, O_RDONLY | O_CLOEXEC), image, environ);
    } else if (strcmp(c, "execveat") == 0) {
        execveat(AT_FDCWD, self, image, environ, 0);
    } else if (strcmp(c, "execveat-empty-path") == 0) {
        execveat(open(self, O_RDONLY | O_CLOEXEC), "", image, environ, AT_EMPTY_PATH);
    } else if (strcmp(c, "execve-env-i") == 0) {
        execve(self, image, empty);
    } else if (strcmp(c, "execle-env-i") == 0) {
        execle(self, self, "image", (char*)NULL, empty);
    } else if (strcmp(c, "vfork-execv") == 0) {
        pid = vfork(); // NOLINT(clang-analyzer-security.insecureAPI.vfork): the case itself
        if (pid == 0) {
            execv(self, image);
            _exit(127);
        }
        return spawned(pid < 0, &pid);
    } else if (strcmp(c, "posix_spawn") == 0) {
        return spawned(posix_spawn(&pid, self, NULL, NULL, image, environ), &pid);
    } else if (strcmp(c, "posix_spawnp") == 0) {
        return spawned(posix_spawnp(&pid, base, NULL, NULL, image, environ), &pid);
    } else if (strcmp(c, "posix_spawn-env-i") == 0) {
        return spawned(posix_spawn(&pid, self, NULL, NULL, image, empty), &pid);
    } else if (strcmp(c, "posix_spawn-missing") == 0) {
        return posix_spawn(&pid, "/nonexistent", NULL, NULL, image, environ) == ENOENT ? 0 : 1;
    } else if (strcmp(c, "execv-missing") == 0) {
        errno = 0;
        execv("/nonexistent dir/\xff", image);
        return errno == ENOENT ? 0 : 1;
    } else if (strcmp(c, "execv-long-missing") == 0) {
        // Paths far longer than a trace line, their spaces encoded in three bytes each, at three
        // offsets: wherever the line's end falls, it falls on each part of an encoded byte once.
        for (int shift = 0; shift < 3; ++shift) {
            char path[2048];
            int length = snprintf(path, sizeof path, "/nonexistent%.*s", shift, "xx");
            while (length > 0 && (size_t)length + 64 < sizeof path) {
                length += snprintf(path + length, sizeof path - (size_t)length, "/%s",
                                   "a b c d e f g h i j k l m n o p");
            }
            errno = 0;
            execv(path, image);
            if (errno != ENOENT) {
                return 1;
            }
        }
        return 0;
    }
    return 2;
}
