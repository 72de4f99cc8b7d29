// exec and posix_spawn: told before the new image replaces the process, with the path; a failed
// exec told with its error. The new image's own observer then writes its start.
//
// glibc's execl*, execv and execvp reach its execve and execvpe internally, never through our
// definitions, so each is defined here; all of them come to one core. An environment that lost
// the observer's settings (env -i, subprocess with env={}) gets them back, appended after the
// caller's entries, so that the descendant stays traced: a setting the caller still names, even
// with another value, is the caller's and stays. LD_PRELOAD keeps the caller's entries, with
// ours added when they lack it. Once this process lost the trace's number (closed it, or opened a
// file of its own under it), the new image is given no number: it finds the trace by its path. vfork cannot
// be wrapped (a wrapper's return would leave the child on a stack frame the parent then reuses); the exec
// that follows it is told as any other.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "observer.h"

static const char preload_name[] = "LD_PRELOAD=";

// Whether the environment has an entry for the setting's name (the part before '=').
static const char* entry_named(char* const* envp, const char* setting) {
    size_t name_length = (size_t)(strchr(setting, '=') - setting) + 1;
    for (char* const* e = envp; e != NULL && *e != NULL; ++e) {
        if (strncmp(*e, setting, name_length) == 0) {
            return *e;
        }
    }
    return NULL;
}

// Whether the loader, reading this LD_PRELOAD entry, loads the observer.
static int preloads_observer(const char* entry) {
    size_t length = strlen(observer_object);
    for (const char* p = entry + sizeof preload_name - 1; *p != '\0'; p += strcspn(p, ": ")) {
        p += strspn(p, ": ");
        if (strncmp(p, observer_object, length) == 0 &&
            (p[length] == '\0' || strchr(": ", p[length]) != NULL)) {
            return 1;
        }
    }
    return 0;
}

// An environment made for one exec, in memory of its own: no allocator may be called between a
// vfork and its exec. Unmapped once the call returns; after a vfork's successful exec it stays
// in the parent (a page or two, only for an environment that lost the settings).
struct environment {
    char* const* envp;
    void* memory;
    size_t size;
};

// The trace's number as a new image is to be given it once this process lost it: none.
static char lost_fd_entry[] = TRACE_ENV_FD "=";

// What an environment lacks of the observer's settings.
struct lacks {
    const char* preload; // the caller's LD_PRELOAD entry, or NULL
    int preload_lacks_us;
    size_t missing;        // settings it has no entry for
    const char* ours_fd;   // our FORK_OBSERVER_FD entry, or NULL
    const char* theirs_fd; // its entry, or NULL
    int lost;              // the number ours names no longer holds the trace
    int replace_fd;        // its entry is ours, and so names a lost number
};

static struct lacks lacks_of(char* const* envp) {
    struct lacks l = {entry_named(envp, preload_name), 0, 0, NULL, entry_named(envp, lost_fd_entry), 0, 0};
    l.preload_lacks_us = observer_object[0] != '\0' && (l.preload == NULL || !preloads_observer(l.preload));
    for (char* const* s = observer_settings; s != NULL && *s != NULL; ++s) {
        l.missing += entry_named(envp, *s) == NULL;
        l.ours_fd = strncmp(*s, lost_fd_entry, sizeof lost_fd_entry - 1) == 0 ? *s : l.ours_fd;
    }
    l.lost = l.ours_fd != NULL && trace_number_lost();
    l.replace_fd = l.lost && l.theirs_fd != NULL && strcmp(l.theirs_fd, l.ours_fd) == 0;
    return l;
}

// The caller's entries, then the settings they lack; out has room for count + missing + 1.
static void fill_environment(char** out, char* text, size_t text_size, char* const* envp, size_t count,
                             const struct lacks* l) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!l->preload_lacks_us || envp[i] != l->preload) {
            out[n++] = l->replace_fd && envp[i] == l->theirs_fd ? lost_fd_entry : envp[i];
        }
    }
    for (char* const* s = observer_settings; s != NULL && *s != NULL; ++s) {
        if (entry_named(envp, *s) == NULL) {
            out[n++] = l->lost && *s == l->ours_fd ? lost_fd_entry : *s;
        }
    }
    if (l->preload_lacks_us) {
        const char* theirs = l->preload != NULL ? l->preload + sizeof preload_name - 1 : "";
        snprintf(text, text_size, "%s%s%s%s", preload_name, theirs, theirs[0] != '\0' ? ":" : "",
                 observer_object);
        out[n++] = text;
    }
    out[n] = NULL;
}

static struct environment traced_environment(char* const* envp) {
    struct environment made = {envp, NULL, 0};
    setup();
    struct lacks l = lacks_of(envp);
    if (!l.preload_lacks_us && l.missing == 0 && !l.replace_fd) {
        return made;
    }
    size_t count = 0;
    for (char* const* e = envp; e != NULL && *e != NULL; ++e) {
        ++count;
    }
    size_t text_size =
        sizeof preload_name + (l.preload != NULL ? strlen(l.preload) : 0) + strlen(observer_object) + 1;
    size_t pointers = count + l.missing + 2;
    made.size = pointers * sizeof(char*) + text_size;
    made.memory = mmap(NULL, made.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (made.memory == MAP_FAILED) {
        made.memory = NULL;
        return made; // the exec goes on with the caller's environment, as it would without us
    }
    fill_environment(made.memory, (char*)made.memory + pointers * sizeof(char*), text_size, envp, count, &l);
    made.envp = made.memory;
    return made;
}

static void environment_done(struct environment* made) {
    if (made->memory != NULL) {
        munmap(made->memory, made->size);
    }
}

// err: 0 for none to tell.
static void emit_path(const char* event, const char* path, int err) {
    struct line l;
    if (line_start(&l, event)) {
        if (err != 0) {
            field_text(&l, FIELD_ERRNO, error_name(err));
        }
        field_encoded(&l, FIELD_PATH, path); // last: a long one is cut
        line_end(&l);
    }
}

// The file a descriptor names, for fexecve and execveat with AT_EMPTY_PATH.
static const char* descriptor_path(int fd, char* buffer, size_t size) {
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buffer, size - 1);
    if (n < 0) {
        snprintf(buffer, size, "%s", link);
    } else {
        buffer[n] = '\0';
    }
    return buffer;
}

enum exec_kind { EXEC_PATH, EXEC_SEARCH, EXEC_FD, EXEC_AT };

struct exec_call {
    enum exec_kind kind;
    const char* path; // the path or file, as given
    int fd;           // EXEC_FD, EXEC_AT
    int flags;        // EXEC_AT
    char* const* argv;
    char* const* envp;
};

// The core of every exec: tell it, make sure the new image is traced, tell a failure; errno is
// the failed call's.
static int observed_exec(const struct exec_call* call) {
    char buffer[PATH_MAX];
    int by_descriptor = call->kind == EXEC_FD ||
                        (call->kind == EXEC_AT && call->path[0] == '\0' && (call->flags & AT_EMPTY_PATH));
    const char* told = by_descriptor ? descriptor_path(call->fd, buffer, sizeof buffer) : call->path;
    emit_path(EVENT_EXECVE, told, 0);
    struct environment made = traced_environment(call->envp);
    int rc = -1;
    switch (call->kind) {
    case EXEC_PATH:
        rc = REAL(execve)(call->path, call->argv, made.envp);
        break;
    case EXEC_SEARCH:
        rc = REAL(execvpe)(call->path, call->argv, made.envp);
        break;
    case EXEC_FD:
        rc = REAL(fexecve)(call->fd, call->argv, made.envp);
        break;
    case EXEC_AT:
        rc = REAL(execveat)(call->fd, call->path, call->argv, made.envp, call->flags);
        break;
    }
    int err = errno;
    environment_done(&made);
    emit_path(EVENT_EXEC_FAILED, told, err);
    errno = err;
    return rc;
}

int execve(const char* path, char* const argv[], char* const envp[]) {
    struct exec_call call = {EXEC_PATH, path, -1, 0, argv, envp};
    return observed_exec(&call);
}

int execv(const char* path, char* const argv[]) {
    struct exec_call call = {EXEC_PATH, path, -1, 0, argv, environ};
    return observed_exec(&call);
}

int execvp(const char* file, char* const argv[]) {
    struct exec_call call = {EXEC_SEARCH, file, -1, 0, argv, environ};
    return observed_exec(&call);
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
    struct exec_call call = {EXEC_SEARCH, file, -1, 0, argv, envp};
    return observed_exec(&call);
}

int fexecve(int fd, char* const argv[], char* const envp[]) {
    struct exec_call call = {EXEC_FD, "", fd, 0, argv, envp};
    return observed_exec(&call);
}

int execveat(int dirfd, const char* path, char* const argv[], char* const envp[], int flags) {
    struct exec_call call = {EXEC_AT, path, dirfd, flags, argv, envp};
    return observed_exec(&call);
}

// The execl family's arguments after the first, up to their NULL, as glibc counts them.
static size_t listed_count(va_list* args) {
    va_list copy;
    va_copy(copy, *args);
    size_t count = 1;
    while (va_arg(copy, const char*) != NULL) {
        ++count;
    }
    va_end(copy);
    return count;
}

// argv[0 .. count], the NULL included; args is left after the NULL, at execle's envp.
static void listed_arguments(const char* first, va_list* args, char** argv, size_t count) {
    memcpy(&argv[0], &first, sizeof first); // exec only reads it
    for (size_t i = 1; i <= count; ++i) {
        argv[i] = va_arg(*args, char*);
    }
}

// On the stack, for the same reason as the environment's memory.
int execl(const char* path, const char* arg, ...) {
    va_list args;
    va_start(args, arg);
    size_t count = listed_count(&args);
    char* argv[count + 1];
    listed_arguments(arg, &args, argv, count);
    va_end(args);
    struct exec_call call = {EXEC_PATH, path, -1, 0, argv, environ};
    return observed_exec(&call);
}

int execlp(const char* file, const char* arg, ...) {
    va_list args;
    va_start(args, arg);
    size_t count = listed_count(&args);
    char* argv[count + 1];
    listed_arguments(arg, &args, argv, count);
    va_end(args);
    struct exec_call call = {EXEC_SEARCH, file, -1, 0, argv, environ};
    return observed_exec(&call);
}

int execle(const char* path, const char* arg, ...) {
    va_list args;
    va_start(args, arg);
    size_t count = listed_count(&args);
    char* argv[count + 1];
    listed_arguments(arg, &args, argv, count);
    char* const* envp = va_arg(args, char* const*);
    va_end(args);
    struct exec_call call = {EXEC_PATH, path, -1, 0, argv, envp};
    return observed_exec(&call);
}

// rc: the new process's pid, or -1 with the error the call answered.
static void emit_spawn(const char* call, int err, const pid_t* pid, const char* path) {
    struct line l;
    if (line_start(&l, EVENT_SPAWN)) {
        field_text(&l, FIELD_CALL, call);
        field_number(&l, FIELD_RC, err != 0 ? -1 : pid != NULL ? *pid : 0);
        if (err != 0) {
            field_text(&l, FIELD_ERRNO, error_name(err));
        }
        field_encoded(&l, FIELD_PATH, path);
        line_end(&l);
    }
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    struct environment made = traced_environment(envp);
    int err = REAL(posix_spawn)(pid, path, actions, attr, argv, made.envp);
    environment_done(&made);
    emit_spawn("posix_spawn", err, pid, path);
    return err;
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    struct environment made = traced_environment(envp);
    int err = REAL(posix_spawnp)(pid, file, actions, attr, argv, made.envp);
    environment_done(&made);
    emit_spawn("posix_spawnp", err, pid, file);
    return err;
}
