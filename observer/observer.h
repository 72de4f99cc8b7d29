// What the observer's files share: the settings, the trace's lines, the next definition of a
// library function. Internal to the library: nothing here is exported but the functions the
// observer defines that the C library declares nowhere, ahead of the hidden part.
#ifndef FORK_OBSERVER_OBSERVER_H
#define FORK_OBSERVER_OBSERVER_H

#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <threads.h>

#include "trace_format.h"

typedef int (*main_function)(int, char**, char**);

// Defined by the observer with no declaration of the C library's to take their types from: operator
// new(std::size_t) and std::__throw_bad_alloc() by their mangled names, the program's entry, and
// glibc's older names of its mutex and rwlock calls, which it exports for old binaries only.
void* _Znwm(size_t size);
void _ZSt17__throw_bad_allocv(void);
int __libc_start_main(main_function main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end);
int __pthread_mutex_lock(pthread_mutex_t* m);
int __pthread_mutex_trylock(pthread_mutex_t* m);
int __pthread_mutex_unlock(pthread_mutex_t* m);
int __pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* attr);
int __pthread_mutex_destroy(pthread_mutex_t* m);
int __pthread_rwlock_rdlock(pthread_rwlock_t* l);
int __pthread_rwlock_tryrdlock(pthread_rwlock_t* l);
int __pthread_rwlock_wrlock(pthread_rwlock_t* l);
int __pthread_rwlock_trywrlock(pthread_rwlock_t* l);
int __pthread_rwlock_unlock(pthread_rwlock_t* l);
int __pthread_rwlock_init(pthread_rwlock_t* l, const pthread_rwlockattr_t* attr);
int __pthread_rwlock_destroy(pthread_rwlock_t* l);

#pragma GCC visibility push(hidden)

typedef void (*any_function)(void);

// Every function the observer defines, and the one its wrapper passes the call to: X(name) passes
// to the next definition of that name, LATE(name) likewise for one of the C++ runtime, which may
// be loaded after the observer or never, ALIAS(name, target) to the next definition of another
// name; USED(name) is the C++ runtime's, called and not defined.
// clang-format off
#define OBSERVER_FUNCTIONS(X, LATE, USED, ALIAS)                                                             \
    /* real.c */                                                                                             \
    X(dlsym) X(dlvsym)                                                                                       \
    /* fork_observer.c */                                                                                    \
    X(fork) X(_Fork) X(waitpid) X(wait) X(wait4) X(waitid) X(sleep) X(exit) X(__libc_start_main)             \
    X(pthread_mutex_init) X(pthread_mutex_destroy) LATE(_Znwm) USED(_ZSt17__throw_bad_allocv)               \
    /* exec.c */                                                                                             \
    X(execve) X(execv) X(execvp) X(execvpe) X(fexecve) X(execveat) X(execl) X(execlp) X(execle)              \
    X(posix_spawn) X(posix_spawnp)                                                                           \
    /* lens.c */                                                                                             \
    X(pthread_create) X(pthread_setname_np) X(prctl)                                                         \
    X(pthread_mutex_lock) X(pthread_mutex_trylock) X(pthread_mutex_timedlock) X(pthread_mutex_clocklock)     \
    X(pthread_mutex_unlock)                                                                                  \
    X(pthread_rwlock_rdlock) X(pthread_rwlock_tryrdlock) X(pthread_rwlock_timedrdlock)                       \
    X(pthread_rwlock_clockrdlock) X(pthread_rwlock_wrlock) X(pthread_rwlock_trywrlock)                       \
    X(pthread_rwlock_timedwrlock) X(pthread_rwlock_clockwrlock) X(pthread_rwlock_unlock)                     \
    X(pthread_rwlock_init) X(pthread_rwlock_destroy)                                                         \
    X(sem_wait) X(sem_trywait) X(sem_timedwait) X(sem_clockwait) X(sem_post) X(sem_init) X(sem_destroy)     \
    X(pthread_cond_wait) X(pthread_cond_timedwait) X(pthread_cond_clockwait)                                 \
    X(mtx_init) X(mtx_lock) X(mtx_trylock) X(mtx_timedlock) X(mtx_unlock) X(mtx_destroy)                     \
    X(cnd_wait) X(cnd_timedwait)                                                                             \
    ALIAS(__pthread_mutex_lock, pthread_mutex_lock) ALIAS(__pthread_mutex_trylock, pthread_mutex_trylock)   \
    ALIAS(__pthread_mutex_unlock, pthread_mutex_unlock) ALIAS(__pthread_mutex_init, pthread_mutex_init)     \
    ALIAS(__pthread_mutex_destroy, pthread_mutex_destroy)                                                    \
    ALIAS(__pthread_rwlock_rdlock, pthread_rwlock_rdlock) ALIAS(__pthread_rwlock_tryrdlock, pthread_rwlock_tryrdlock) \
    ALIAS(__pthread_rwlock_wrlock, pthread_rwlock_wrlock) ALIAS(__pthread_rwlock_trywrlock, pthread_rwlock_trywrlock) \
    ALIAS(__pthread_rwlock_unlock, pthread_rwlock_unlock) ALIAS(__pthread_rwlock_init, pthread_rwlock_init)  \
    ALIAS(__pthread_rwlock_destroy, pthread_rwlock_destroy)
// clang-format on

// NOLINTBEGIN(bugprone-macro-parentheses)
#define REAL_INDEX(name) REAL_##name,
#define REAL_NO_INDEX(name, target)
enum real_index { OBSERVER_FUNCTIONS(REAL_INDEX, REAL_INDEX, REAL_INDEX, REAL_NO_INDEX) REAL_COUNT };
#undef REAL_INDEX
#undef REAL_NO_INDEX

// The next definitions, found once at load, before the program has threads: from then on no
// wrapper looks anything up (a lookup takes the loader's lock, which a thread inside dlopen()
// holds for as long as the constructors it runs). Entries stay NULL where none was found.
extern any_function real_functions[REAL_COUNT];

// A definition missing from the table: found now if it has been loaded since (a C++ runtime a
// plugin brought in), else named and the program aborted, having nothing to pass the call to.
any_function real_missing(enum real_index i);

// The next definition of a function the observer defines, as a pointer of the type given; REAL
// types it as the name is. The name is a bare one.
#define REAL_AS(type, name)                                                                                  \
    ((type)(__builtin_expect(real_functions[REAL_##name] != NULL, 1) ? real_functions[REAL_##name]           \
                                                                     : real_missing(REAL_##name)))
#define REAL(name) REAL_AS(__typeof__(&name), name)
// NOLINTEND(bugprone-macro-parentheses)

// Reads the settings once; every wrapper calls it first.
void setup(void);

enum { LINE_FIELDS_MAX = 32 };

// One trace line being put together; too long a line is cut, never split, and says so.
struct line {
    char text[TRACE_LINE_MAX];
    size_t length;
    size_t left_out; // bytes of fields that did not fit
    int fields;      // where each field written begins and, for an encoded one, its value
    unsigned short field_at[LINE_FIELDS_MAX];
    unsigned short value_at[LINE_FIELDS_MAX]; // 0: not a value to cut within
    int saved_errno;                          // the program's, given back once the line is out
};

// Whether a line for the event is to be made: only while the trace is there to take it. errno
// stays the program's, whatever the answer.
int line_start(struct line* l, const char* event);
// Writes the line and gives errno back.
void line_end(struct line* l);
void field_text(struct line* l, const char* key, const char* value);
void field_number(struct line* l, const char* key, long long value);
void field_address(struct line* l, const char* key, const void* value);
void field_hex(struct line* l, const char* key, uintptr_t value); // 0x and lowercase digits
// Any bytes, percent-encoded (trace_format.h); cut only between whole encoded bytes. Fields are
// written in order; put a value that may be long last.
void field_encoded(struct line* l, const char* key, const char* value);
const char* error_name(int err);

// Several whole lines written at once, each write() at most PIPE_BUF bytes and so never
// interleaved with another process's: for the many lines of a fork's report. Its lines are made
// with none of the program's code between them: the trace is checked, and the pid read, at its
// first line alone.
struct batch {
    char text[PIPE_BUF];
    size_t length;
    int started;
    pid_t pid;
};
// line_start for a line of the batch.
int batch_line_start(struct batch* b, struct line* l, const char* event);
void batch_add(struct batch* b, struct line* l); // takes the line made by batch_line_start
void batch_flush(struct batch* b);

// The observer's settings as the process got them, to put back into an environment that an
// exec would otherwise lose them from; NULL-terminated "NAME=value" entries, never changed.
extern char* const* observer_settings;
// Whether the number FORK_OBSERVER_FD named no longer holds the trace (the program closed it or
// opened a file of its own under it): a new image must not be told to write there.
int trace_number_lost(void);
// The observer's own file, as the loader named it (for LD_PRELOAD); "" if unknown.
extern const char* observer_object;

// The lens (lens.c): around each fork, and around the calls on mutexes defined elsewhere.
void lens_fork_enter(void);
void lens_fork_leave(pid_t rc);
void lens_mutex_init_before(const void* m);
void lens_mutex_init_after(const void* m, int rc);
void lens_mutex_destroy_before(const void* m);
void lens_mutex_destroy_after(const void* m, int rc);

// glibc's mutex kinds (the low bits of its __kind) by name.
const char* mutex_kind_name(int kind);

// The probe's own mutex: the last one created in the executable's static storage, or NULL.
extern pthread_mutex_t* probe_mutex;

// Its event, recorded as before the lens; call, when not NULL, names the function.
void probe_mutex_event(const char* event, const pthread_mutex_t* m, int rc, const char* call);

// The lock wrappers' test, inline: they run often.
static inline void probe_mutex_told(const char* event, const pthread_mutex_t* m, int rc, const char* call) {
    if (m == probe_mutex && m != NULL) {
        probe_mutex_event(event, m, rc, call);
    }
}

#pragma GCC visibility pop

#endif
