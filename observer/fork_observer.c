// Preloaded into a probe to record what it does with its static mutex, fork, wait, sleep and exit.
//
// One line per event goes to the descriptor named by FORK_OBSERVER_FD, never to the probe's
// own stdout or stderr:   <monotonic ns> <pid> <event> [key=value ...]
// Without FORK_OBSERVER_FD every call passes through unrecorded. FORK_OBSERVER_SLEEP_MS=N
// makes sleep() last N milliseconds instead. FORK_OBSERVER_FAIL injects one failure, as the
// system would fail: "mutex_init=EAGAIN" (or =ENOMEM) refuses the creation of the probe's
// mutex, "new" makes the first operator new after main entry throw std::bad_alloc. Nothing else
// about the probe changes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { MAX_SEGMENTS = 16 };

struct segment {
    uintptr_t begin;
    uintptr_t end;
};

static struct {
    int ready;
    int fd;
    long sleep_ms; // < 0: sleep as asked
    struct segment exe[MAX_SEGMENTS];
    int exe_count;
    pthread_mutex_t* probe_mutex; // the last mutex created in the executable's static storage
    int fail_mutex_init;          // the error to answer the probe's mutex creation with, once
    int fail_new;                 // whether the first operator new in main is to fail
    int in_main;
} obs = {0, -1, -1, {{0, 0}}, 0, NULL, 0, 0, 0};

// The next definition of a library function, looked up once per call site: some wrappers
// (operator new) run often. The argument is a bare function name, stringified as well.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define REAL(name)                                                                                           \
    (__extension__({                                                                                         \
        static __typeof__(&name) real_;                                                                      \
        if (real_ == NULL) {                                                                                 \
            real_ = (__typeof__(&name))real_symbol(#name);                                                   \
        }                                                                                                    \
        real_;                                                                                               \
    }))
// NOLINTEND(bugprone-macro-parentheses)

typedef void (*any_function)(void);

// dlsym answers with an object pointer; POSIX, unlike ISO C, lets it stand for a function.
static any_function real_symbol(const char* name) {
    union {
        void* object;
        any_function function;
    } sym;
    sym.object = dlsym(RTLD_NEXT, name);
    if (sym.object == NULL) {
        abort(); // a preload that cannot reach libc cannot pass anything through
    }
    return sym.function;
}

static int record_main_program(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    for (int i = 0; i < info->dlpi_phnum && obs.exe_count < MAX_SEGMENTS; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type == PT_LOAD) {
            uintptr_t begin = info->dlpi_addr + ph->p_vaddr;
            obs.exe[obs.exe_count].begin = begin;
            obs.exe[obs.exe_count].end = begin + ph->p_memsz;
            ++obs.exe_count;
        }
    }
    return 1; // the main program is always listed first
}

static long env_number(const char* name, long fallback) {
    const char* text = getenv(name);
    if (text == NULL || *text == '\0') {
        return fallback;
    }
    char* end = NULL;
    long value = strtol(text, &end, 10);
    return (*end == '\0' && value >= 0) ? value : fallback;
}

// Lazy, because libraries initialised before ours may already create mutexes.
static void setup(void) {
    if (obs.ready) {
        return;
    }
    obs.ready = 1;
    obs.fd = (int)env_number("FORK_OBSERVER_FD", -1);
    obs.sleep_ms = env_number("FORK_OBSERVER_SLEEP_MS", -1);
    const char* fail = getenv("FORK_OBSERVER_FAIL");
    if (fail != NULL) {
        obs.fail_new = strcmp(fail, "new") == 0;
        obs.fail_mutex_init = strcmp(fail, "mutex_init=EAGAIN") == 0   ? EAGAIN
                              : strcmp(fail, "mutex_init=ENOMEM") == 0 ? ENOMEM
                                                                       : 0;
    }
    dl_iterate_phdr(record_main_program, NULL);
}

static int in_executable(const void* p) {
    uintptr_t a = (uintptr_t)p;
    for (int i = 0; i < obs.exe_count; ++i) {
        if (a >= obs.exe[i].begin && a < obs.exe[i].end) {
            return 1;
        }
    }
    return 0;
}

static const char* error_name(int err) {
    if (err == 0) {
        return "0";
    }
    const char* name = strerrorname_np(err);
    return name != NULL ? name : "unknown";
}

static long long clock_ns(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// One write() per line: the probe's two processes share the descriptor.
__attribute__((format(printf, 1, 2))) static void emit(const char* format, ...) {
    setup();
    if (obs.fd < 0) {
        return;
    }
    int saved_errno = errno;
    char line[512];
    int n = snprintf(line, sizeof line, "%lld %d ", clock_ns(CLOCK_MONOTONIC), (int)getpid());
    va_list args;
    va_start(args, format);
    n += vsnprintf(line + n, sizeof line - (size_t)n - 1, format, args);
    va_end(args);
    if (n > (int)sizeof line - 2) {
        n = (int)sizeof line - 2;
    }
    line[n++] = '\n';
    ssize_t ignored = write(obs.fd, line, (size_t)n);
    (void)ignored;
    errno = saved_errno;
}

static int is_probe_mutex(const pthread_mutex_t* m) {
    setup();
    return m != NULL && m == obs.probe_mutex;
}

static const char* kind_name(int kind) {
    switch (kind) {
    case PTHREAD_MUTEX_NORMAL:
        return "normal";
    case PTHREAD_MUTEX_RECURSIVE:
        return "recursive";
    case PTHREAD_MUTEX_ERRORCHECK:
        return "errorcheck";
    default:
        return "other";
    }
}

// glibc keeps the recursion count and owning thread in the mutex itself.
static void emit_mutex_event(const char* event, const pthread_mutex_t* m, int rc) {
    emit("%s addr=%p rc=%s count=%u owner=%d", event, (const void*)m, error_name(rc), m->__data.__count,
         m->__data.__owner);
}

// call_ns: when fork was called, the same in both processes.
static void emit_fork_event(pid_t rc, int err, long long call_ns) {
    unsigned count = obs.probe_mutex != NULL ? obs.probe_mutex->__data.__count : 0;
    if (rc < 0) {
        emit("fork rc=-1 errno=%s mutex_count=%u call_ns=%lld", error_name(err), count, call_ns);
    } else {
        emit("fork rc=%d mutex_count=%u call_ns=%lld", (int)rc, count, call_ns);
    }
}

__attribute__((constructor)) static void observer_start(void) {
    emit("start ppid=%d", (int)getppid());
}

// Runs in _dl_fini, after the at-exit teardown of the program's statics; with the CPU time
// the process has used, all but the last few instructions of its life.
__attribute__((destructor)) static void observer_end(void) {
    emit("end cpu_ns=%lld", clock_ns(CLOCK_PROCESS_CPUTIME_ID));
}

int pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* attr) {
    setup();
    int injected = obs.fail_mutex_init != 0 && in_executable(m);
    int rc = injected ? obs.fail_mutex_init : REAL(pthread_mutex_init)(m, attr);
    if (in_executable(m)) {
        int kind = PTHREAD_MUTEX_DEFAULT;
        if (attr != NULL) {
            pthread_mutexattr_gettype(attr, &kind);
        }
        if (rc == 0) {
            obs.probe_mutex = m;
        }
        obs.fail_mutex_init = 0;
        emit("mutex_init addr=%p rc=%s kind=%s%s", (void*)m, error_name(rc), kind_name(kind),
             injected ? " injected=1" : "");
    }
    return rc;
}

// operator new(std::size_t), by its mangled name.
void* _Znwm(size_t size);

void* _Znwm(size_t size) {
    setup();
    if (obs.fail_new && obs.in_main) {
        obs.fail_new = 0;
        emit("new size=%zu rc=ENOMEM injected=1", size);
        real_symbol("_ZSt17__throw_bad_allocv")(); // std::__throw_bad_alloc(): never returns
        abort();
    }
    return REAL(_Znwm)(size);
}

int pthread_mutex_destroy(pthread_mutex_t* m) {
    int probe = is_probe_mutex(m);
    unsigned count = m->__data.__count;
    int owner = m->__data.__owner;
    int rc = REAL(pthread_mutex_destroy)(m);
    if (probe) {
        emit("mutex_destroy addr=%p rc=%s count=%u owner=%d", (void*)m, error_name(rc), count, owner);
    }
    return rc;
}

int pthread_mutex_lock(pthread_mutex_t* m) {
    int rc = REAL(pthread_mutex_lock)(m);
    if (is_probe_mutex(m)) {
        emit_mutex_event("lock", m, rc);
    }
    return rc;
}

int pthread_mutex_trylock(pthread_mutex_t* m) {
    int rc = REAL(pthread_mutex_trylock)(m);
    if (is_probe_mutex(m)) {
        emit_mutex_event("trylock", m, rc);
    }
    return rc;
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
    int rc = REAL(pthread_mutex_unlock)(m);
    if (is_probe_mutex(m)) {
        emit_mutex_event("unlock", m, rc);
    }
    return rc;
}

pid_t fork(void) {
    long long call_ns = clock_ns(CLOCK_MONOTONIC);
    pid_t rc = REAL(fork)();
    int err = errno;
    emit_fork_event(rc, err, call_ns);
    errno = err;
    return rc;
}

// A probe must never collect its child; record any attempt.
static void emit_wait_event(const char* call, pid_t rc, int err, int status) {
    if (rc < 0) {
        emit("wait call=%s rc=-1 errno=%s", call, error_name(err));
    } else {
        emit("wait call=%s rc=%d status=%d", call, (int)rc, status);
    }
}

pid_t waitpid(pid_t pid, int* status, int options) {
    int local = 0;
    pid_t rc = REAL(waitpid)(pid, status != NULL ? status : &local, options);
    int err = errno;
    emit_wait_event("waitpid", rc, err, status != NULL ? *status : local);
    errno = err;
    return rc;
}

pid_t wait(int* status) {
    int local = 0;
    pid_t rc = REAL(wait)(status != NULL ? status : &local);
    int err = errno;
    emit_wait_event("wait", rc, err, status != NULL ? *status : local);
    errno = err;
    return rc;
}

pid_t wait4(pid_t pid, int* status, int options, struct rusage* usage) {
    int local = 0;
    pid_t rc = REAL(wait4)(pid, status != NULL ? status : &local, options, usage);
    int err = errno;
    emit_wait_event("wait4", rc, err, status != NULL ? *status : local);
    errno = err;
    return rc;
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    int rc = REAL(waitid)(type, id, info, options);
    int err = errno;
    emit_wait_event("waitid", rc == 0 && info != NULL ? info->si_pid : rc, err,
                    rc == 0 && info != NULL ? info->si_status : 0);
    errno = err;
    return rc;
}

unsigned int sleep(unsigned int seconds) {
    setup();
    if (obs.sleep_ms < 0) {
        emit("sleep seconds=%u", seconds);
        return REAL(sleep)(seconds);
    }
    emit("sleep seconds=%u shortened_ms=%ld", seconds, obs.sleep_ms);
    struct timespec shortened = {obs.sleep_ms / 1000, (obs.sleep_ms % 1000) * 1000000L};
    nanosleep(&shortened, NULL);
    return 0;
}

void exit(int status) {
    emit("exit status=%d via=exit", status);
    typedef void (*exit_function)(int); // exit's own type carries noreturn, which a cast may not add
    ((exit_function)real_symbol("exit"))(status);
    __builtin_unreachable();
}

typedef int (*main_function)(int, char**, char**);
static main_function probe_main;

static int observed_main(int argc, char** argv, char** envp) {
    emit("main argc=%d", argc);
    obs.in_main = 1;
    int status = probe_main(argc, argv, envp);
    emit("exit status=%d via=return", status);
    return status;
}

// The only portable hook between the program's static initialisation and its main().
int __libc_start_main(main_function main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
    probe_main = main;
    return REAL(__libc_start_main)(observed_main, argc, argv, init, fini, rtld_fini, stack_end);
}
