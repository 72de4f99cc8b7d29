// A program that forks while a lock is held, for fork-locks to see through.
//
//   fork_with_lock TYPE HOLDER ACTION
//     TYPE    mutex-normal mutex-recursive mutex-errorcheck mutex-robust rwlock-read rwlock-write
//             semaphore; mtx-timed mtx-recursive (C11); mutex-alias rwlock-alias-read
//             rwlock-alias-write (glibc's older __pthread_ names); mutex-dlsym mutex-dlvsym (a
//             normal mutex's calls fetched by name)
//     HOLDER  forker (the thread that forks) or thread (another thread, named "holder")
//     ACTION  what the child does with its copy: exit, lock, trylock, timedlock (a 100 ms
//             deadline), unlock, destroy, exec (this program again, as "exec-ed"), reinit (init
//             again in an atfork child handler, then lock and unlock), failed-exec (an exec that
//             fails, then lock: the copy is still the child's)
//   fork_with_lock nested      a child that forks again while it holds a second lock
//   fork_with_lock closes-fds  a child that closes every descriptor above stderr, then locks
//   fork_with_lock daemon      a grandchild in a session of its own, outliving the program, that
//                              closes every descriptor, then forks holding a lock
//   fork_with_lock raw-futex   a child that waits on a futex word of the program's own, forever
//   fork_with_lock many        16 threads holding 60 mutexes each at 5 forks, one after another,
//                              each child ending at once (its list far longer than a pipe's read)
//   fork_with_lock untracked   a thread takes each of 10,000 mutexes 3 times in a row and ends,
//                              then the forking thread does the same, and forks; the child ends
//   fork_with_lock guarded     200 forks, a mutex, a semaphore and a rwlock guarded by atfork
//                              handlers (prepare takes them, both after-fork handlers give them
//                              back) while a worker thread takes and gives back each in a loop
//   fork_with_lock inherited   a thread named "holder" holds a mutex at a fork; the child forks
//                              again, and the grandchild times out on it
//   fork_with_lock thousands   2,000 threads each holding a mutex of its own at the fork; the
//                              child unlocks the last one's (its address printed first, "last=")
//   fork_with_lock spins WHAT  a child that runs on with no system call until the test ends it:
//                              spinlock (a thread named "holder" holds a mutex, a spinlock and an
//                              atomic flag lock at the fork; the child takes the spinlock, for
//                              ever), flag (as spinlock, the child spinning on the flag until
//                              SIGUSR1), alone (no lock held; the child computes until SIGUSR1),
//                              own (the forking thread holds a mutex; the child computes until
//                              SIGUSR1). Stopped, the child sleeps a moment, says so and exits 0.
//   fork_with_lock shared ACTION  a mutex that a worker thread named "user" takes and gives back
//                              before the fork, the child's copy free: ACTION take (the child
//                              takes it), untouched (it does not), joined (the worker ended before
//                              the fork), guarded (atfork handlers take it and give it back), reinit
//                              (the child makes it anew, then takes it), own (only the forking thread
//                              takes it, the worker alive), exec (the child takes it, then execs)
//   and waits that are no hangs, each one or two seconds long: shared-wait (a child waits on a process-shared
//   semaphore the parent posts), long-timedwait (a child's timed wait runs out), joins-sleeper
//   (the child joins a thread that sleeps)
//
// The child prints each call's answer ("child: pthread_mutex_lock EPERM"); the parent waits for
// it, prints how it ended and exits 0.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <threads.h>
#include <time.h>
#include <unistd.h>

enum type {
    MUTEX_NORMAL,
    MUTEX_RECURSIVE,
    MUTEX_ERRORCHECK,
    MUTEX_ROBUST,
    RWLOCK_READ,
    RWLOCK_WRITE,
    SEMAPHORE,
    MTX_TIMED,
    MTX_RECURSIVE,
    MUTEX_ALIAS,
    RWLOCK_ALIAS_READ,
    RWLOCK_ALIAS_WRITE,
    MUTEX_DLSYM,
    MUTEX_DLVSYM,
    TYPES
};
static const char* const type_names[] = {
    "mutex-normal",      "mutex-recursive",    "mutex-errorcheck", "mutex-robust",  "rwlock-read",
    "rwlock-write",      "semaphore",          "mtx-timed",        "mtx-recursive", "mutex-alias",
    "rwlock-alias-read", "rwlock-alias-write", "mutex-dlsym",      "mutex-dlvsym"};
_Static_assert(sizeof type_names / sizeof *type_names == TYPES, "a name for each type");

static enum type lock_type;
static pthread_mutex_t mutex;
static pthread_rwlock_t rwlock;
static sem_t semaphore;
static mtx_t c11_mutex;
static int reinit_rc = -1; // the atfork child handler's answer

// A futex word of the program's own, outside any libc lock.
int own_futex;

// The C library's first version, under which glibc keeps the older names of its lock calls,
// and those names as a binary linked before glibc 2.34 reaches them.
#if defined(__aarch64__)
#define GLIBC_FIRST "GLIBC_2.17"
#else
#define GLIBC_FIRST "GLIBC_2.2.5"
#endif
int old_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* attr);
int old_mutex_lock(pthread_mutex_t* m);
int old_mutex_trylock(pthread_mutex_t* m);
int old_mutex_unlock(pthread_mutex_t* m);
int old_mutex_destroy(pthread_mutex_t* m);
int old_rwlock_init(pthread_rwlock_t* l, const pthread_rwlockattr_t* attr);
int old_rwlock_rdlock(pthread_rwlock_t* l);
int old_rwlock_wrlock(pthread_rwlock_t* l);
int old_rwlock_tryrdlock(pthread_rwlock_t* l);
int old_rwlock_trywrlock(pthread_rwlock_t* l);
int old_rwlock_unlock(pthread_rwlock_t* l);
int old_rwlock_destroy(pthread_rwlock_t* l);
__asm__(".symver old_mutex_init, __pthread_mutex_init@" GLIBC_FIRST);
__asm__(".symver old_mutex_lock, __pthread_mutex_lock@" GLIBC_FIRST);
__asm__(".symver old_mutex_trylock, __pthread_mutex_trylock@" GLIBC_FIRST);
__asm__(".symver old_mutex_unlock, __pthread_mutex_unlock@" GLIBC_FIRST);
__asm__(".symver old_mutex_destroy, __pthread_mutex_destroy@" GLIBC_FIRST);
__asm__(".symver old_rwlock_init, __pthread_rwlock_init@" GLIBC_FIRST);
__asm__(".symver old_rwlock_rdlock, __pthread_rwlock_rdlock@" GLIBC_FIRST);
__asm__(".symver old_rwlock_wrlock, __pthread_rwlock_wrlock@" GLIBC_FIRST);
__asm__(".symver old_rwlock_tryrdlock, __pthread_rwlock_tryrdlock@" GLIBC_FIRST);
__asm__(".symver old_rwlock_trywrlock, __pthread_rwlock_trywrlock@" GLIBC_FIRST);
__asm__(".symver old_rwlock_unlock, __pthread_rwlock_unlock@" GLIBC_FIRST);
__asm__(".symver old_rwlock_destroy, __pthread_rwlock_destroy@" GLIBC_FIRST);

// The mutex calls fetched by name, for mutex-dlsym from the C library's own handle and for
// mutex-dlvsym by version, as a program reaches them past its own linking.
static struct {
    int (*init)(pthread_mutex_t*, const pthread_mutexattr_t*);
    int (*lock)(pthread_mutex_t*);
    int (*trylock)(pthread_mutex_t*);
    int (*timedlock)(pthread_mutex_t*, const struct timespec*);
    int (*unlock)(pthread_mutex_t*);
    int (*destroy)(pthread_mutex_t*);
} fetched;

static void* fetch(void* libc, const char* name) {
    void* function = lock_type == MUTEX_DLSYM ? dlsym(libc, name) : dlvsym(RTLD_DEFAULT, name, GLIBC_FIRST);
    if (function == NULL) {
        fprintf(stderr, "fork_with_lock: %s not found\n", name);
        exit(2);
    }
    return function;
}

static void fetch_mutex_calls(void) {
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    *(void**)&fetched.init = fetch(libc, "pthread_mutex_init");
    *(void**)&fetched.lock = fetch(libc, "pthread_mutex_lock");
    *(void**)&fetched.trylock = fetch(libc, "pthread_mutex_trylock");
    *(void**)&fetched.timedlock = fetch(libc, "pthread_mutex_timedlock");
    *(void**)&fetched.unlock = fetch(libc, "pthread_mutex_unlock");
    *(void**)&fetched.destroy = fetch(libc, "pthread_mutex_destroy");
}

static int is_c11(void) {
    return lock_type == MTX_TIMED || lock_type == MTX_RECURSIVE;
}

static int is_mutex(void) {
    return lock_type <= MUTEX_ROBUST || lock_type == MUTEX_ALIAS || lock_type == MUTEX_DLSYM ||
           lock_type == MUTEX_DLVSYM;
}

static int is_rwlock(void) {
    return lock_type == RWLOCK_READ || lock_type == RWLOCK_WRITE || lock_type == RWLOCK_ALIAS_READ ||
           lock_type == RWLOCK_ALIAS_WRITE;
}

static int reads(void) {
    return lock_type == RWLOCK_READ || lock_type == RWLOCK_ALIAS_READ;
}

static const char* error_name(int rc) {
    static char other[16];
    if (is_c11()) {
        return rc == thrd_success    ? "0"
               : rc == thrd_busy     ? "thrd_busy"
               : rc == thrd_timedout ? "thrd_timedout"
                                     : "thrd_error";
    }
    switch (rc) {
    case 0:
        return "0";
    case EPERM:
        return "EPERM";
    case ETIMEDOUT:
        return "ETIMEDOUT";
    case EBUSY:
        return "EBUSY";
    case EDEADLK:
        return "EDEADLK";
    case EAGAIN:
        return "EAGAIN";
    case EINVAL:
        return "EINVAL";
    case EOWNERDEAD:
        return "EOWNERDEAD";
    case ENOTRECOVERABLE:
        return "ENOTRECOVERABLE";
    default:
        snprintf(other, sizeof other, "%d", rc);
        return other;
    }
}

static void die(const char* call, int err) {
    fprintf(stderr, "fork_with_lock: %s: %s\n", call, strerror(err));
    exit(2);
}

static void answer(const char* call, int rc) {
    printf("child: %s %s\n", call, error_name(rc));
    fflush(stdout);
}

// Semaphores answer -1 and errno; the pthread calls answer the error, C11's a thrd_ code.
static int sem_rc(int rc) {
    return rc == 0 ? 0 : errno;
}

static int init_lock(void) {
    if (is_c11()) {
        return mtx_init(&c11_mutex, lock_type == MTX_RECURSIVE ? mtx_timed | mtx_recursive : mtx_timed);
    }
    if (lock_type == MUTEX_ALIAS) {
        return old_mutex_init(&mutex, NULL);
    }
    if (lock_type == MUTEX_DLSYM || lock_type == MUTEX_DLVSYM) {
        return fetched.init(&mutex, NULL);
    }
    if (lock_type == RWLOCK_ALIAS_READ || lock_type == RWLOCK_ALIAS_WRITE) {
        return old_rwlock_init(&rwlock, NULL);
    }
    int rc = 0;
    if (is_mutex()) {
        static const int kinds[] = {PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ERRORCHECK,
                                    PTHREAD_MUTEX_NORMAL};
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, kinds[lock_type]);
        if (lock_type == MUTEX_ROBUST) {
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        }
        rc = pthread_mutex_init(&mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    } else if (is_rwlock()) {
        rc = pthread_rwlock_init(&rwlock, NULL);
    } else {
        rc = sem_rc(sem_init(&semaphore, 0, 1));
    }
    return rc;
}

// Each call's name by type, as the child prints it: init, take, try, timed take, release, destroy.
enum call { INIT, TAKE, TRY, TIMED, RELEASE, DESTROY };
static const char* const call_names[][6] = {
    {"pthread_mutex_init", "pthread_mutex_lock", "pthread_mutex_trylock", "pthread_mutex_timedlock",
     "pthread_mutex_unlock", "pthread_mutex_destroy"},
    {"pthread_rwlock_init", "pthread_rwlock_rdlock", "pthread_rwlock_tryrdlock", "pthread_rwlock_timedrdlock",
     "pthread_rwlock_unlock", "pthread_rwlock_destroy"},
    {"pthread_rwlock_init", "pthread_rwlock_wrlock", "pthread_rwlock_trywrlock", "pthread_rwlock_timedwrlock",
     "pthread_rwlock_unlock", "pthread_rwlock_destroy"},
    {"sem_init", "sem_wait", "sem_trywait", "sem_timedwait", "sem_post", "sem_destroy"},
    {"mtx_init", "mtx_lock", "mtx_trylock", "mtx_timedlock", "mtx_unlock", "mtx_destroy"},
    {"__pthread_mutex_init", "__pthread_mutex_lock", "__pthread_mutex_trylock", "pthread_mutex_timedlock",
     "__pthread_mutex_unlock", "__pthread_mutex_destroy"},
    {"__pthread_rwlock_init", "__pthread_rwlock_rdlock", "__pthread_rwlock_tryrdlock",
     "pthread_rwlock_timedrdlock", "__pthread_rwlock_unlock", "__pthread_rwlock_destroy"},
    {"__pthread_rwlock_init", "__pthread_rwlock_wrlock", "__pthread_rwlock_trywrlock",
     "pthread_rwlock_timedwrlock", "__pthread_rwlock_unlock", "__pthread_rwlock_destroy"},
};

static const char* call_name(enum call call) {
    static const int family[] = {0, 0, 0, 0, 1, 2, 3, 4, 4, 5, 6, 7, 0, 0};
    _Static_assert(sizeof family / sizeof *family == TYPES, "a family for each type");
    return call_names[family[lock_type]][call];
}

static int take(void) {
    switch (lock_type) {
    case RWLOCK_READ:
        return pthread_rwlock_rdlock(&rwlock);
    case RWLOCK_WRITE:
        return pthread_rwlock_wrlock(&rwlock);
    case RWLOCK_ALIAS_READ:
        return old_rwlock_rdlock(&rwlock);
    case RWLOCK_ALIAS_WRITE:
        return old_rwlock_wrlock(&rwlock);
    case SEMAPHORE:
        return sem_rc(sem_wait(&semaphore));
    case MTX_TIMED:
    case MTX_RECURSIVE:
        return mtx_lock(&c11_mutex);
    case MUTEX_ALIAS:
        return old_mutex_lock(&mutex);
    case MUTEX_DLSYM:
    case MUTEX_DLVSYM:
        return fetched.lock(&mutex);
    default:
        return pthread_mutex_lock(&mutex);
    }
}

static int take_try(void) {
    switch (lock_type) {
    case RWLOCK_READ:
        return pthread_rwlock_tryrdlock(&rwlock);
    case RWLOCK_WRITE:
        return pthread_rwlock_trywrlock(&rwlock);
    case RWLOCK_ALIAS_READ:
        return old_rwlock_tryrdlock(&rwlock);
    case RWLOCK_ALIAS_WRITE:
        return old_rwlock_trywrlock(&rwlock);
    case SEMAPHORE:
        return sem_rc(sem_trywait(&semaphore));
    case MTX_TIMED:
    case MTX_RECURSIVE:
        return mtx_trylock(&c11_mutex);
    case MUTEX_ALIAS:
        return old_mutex_trylock(&mutex);
    case MUTEX_DLSYM:
    case MUTEX_DLVSYM:
        return fetched.trylock(&mutex);
    default:
        return pthread_mutex_trylock(&mutex);
    }
}

// glibc has no older name of the timed calls: the aliases' rows take the public ones.
static int take_timed(void) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 100L * 1000 * 1000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    if (is_rwlock()) {
        return reads() ? pthread_rwlock_timedrdlock(&rwlock, &deadline)
                       : pthread_rwlock_timedwrlock(&rwlock, &deadline);
    }
    switch (lock_type) {
    case SEMAPHORE:
        return sem_rc(sem_timedwait(&semaphore, &deadline));
    case MTX_TIMED:
    case MTX_RECURSIVE:
        return mtx_timedlock(&c11_mutex, &deadline);
    case MUTEX_DLSYM:
    case MUTEX_DLVSYM:
        return fetched.timedlock(&mutex, &deadline);
    default:
        return pthread_mutex_timedlock(&mutex, &deadline);
    }
}

static int release(void) {
    switch (lock_type) {
    case RWLOCK_READ:
    case RWLOCK_WRITE:
        return pthread_rwlock_unlock(&rwlock);
    case RWLOCK_ALIAS_READ:
    case RWLOCK_ALIAS_WRITE:
        return old_rwlock_unlock(&rwlock);
    case SEMAPHORE:
        return sem_rc(sem_post(&semaphore));
    case MTX_TIMED:
    case MTX_RECURSIVE:
        return mtx_unlock(&c11_mutex);
    case MUTEX_ALIAS:
        return old_mutex_unlock(&mutex);
    case MUTEX_DLSYM:
    case MUTEX_DLVSYM:
        return fetched.unlock(&mutex);
    default:
        return pthread_mutex_unlock(&mutex);
    }
}

// The answer of the destroy call, or -1 for mtx_destroy, which answers nothing.
static int destroy(void) {
    switch (lock_type) {
    case RWLOCK_READ:
    case RWLOCK_WRITE:
        return pthread_rwlock_destroy(&rwlock);
    case RWLOCK_ALIAS_READ:
    case RWLOCK_ALIAS_WRITE:
        return old_rwlock_destroy(&rwlock);
    case SEMAPHORE:
        return sem_rc(sem_destroy(&semaphore));
    case MTX_TIMED:
    case MTX_RECURSIVE:
        mtx_destroy(&c11_mutex);
        return -1;
    case MUTEX_ALIAS:
        return old_mutex_destroy(&mutex);
    case MUTEX_DLSYM:
    case MUTEX_DLVSYM:
        return fetched.destroy(&mutex);
    default:
        return pthread_mutex_destroy(&mutex);
    }
}

// The fix for a lock copied held: a fresh one in the child, before any of its code runs.
static void reinit_in_child(void) {
    reinit_rc = init_lock();
}

// The holder thread: takes the lock, says so, and keeps it until the parent is done.
static int held_pipe[2];
static int release_pipe[2];

static void* hold(void* unused) {
    (void)unused;
    char byte = 0;
    int rc = take();
    if (rc != 0) {
        die(call_name(TAKE), rc);
    }
    if (write(held_pipe[1], &byte, 1) != 1 || read(release_pipe[0], &byte, 1) != 1) {
        die("pipe", errno);
    }
    release();
    return NULL;
}

static void wait_and_tell(pid_t child, const char* who) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        die("waitpid", errno);
    }
    if (WIFEXITED(status)) {
        printf("%s: child exited %d\n", who, WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        printf("%s: child killed by %s\n", who, sigabbrev_np(WTERMSIG(status)));
    }
    fflush(stdout);
}

static pid_t xfork(void) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        die("fork", errno);
    }
    return pid;
}

static void child_acts(const char* action, const char* self) {
    if (strcmp(action, "exit") == 0) {
        _exit(0);
    }
    if (strcmp(action, "lock") == 0) {
        answer(call_name(TAKE), take()); // blocks where the copy is held for good
    } else if (strcmp(action, "trylock") == 0) {
        answer(call_name(TRY), take_try());
    } else if (strcmp(action, "timedlock") == 0) {
        answer(call_name(TIMED), take_timed());
    } else if (strcmp(action, "unlock") == 0) {
        answer(call_name(RELEASE), release());
    } else if (strcmp(action, "destroy") == 0) {
        int rc = destroy();
        if (rc < 0) {
            printf("child: %s\n", call_name(DESTROY));
            fflush(stdout);
        } else {
            answer(call_name(DESTROY), rc);
        }
    } else if (strcmp(action, "exec") == 0) {
        execl(self, self, "exec-ed", (char*)NULL);
        die("execl", errno);
    } else if (strcmp(action, "failed-exec") == 0) {
        execl("/nonexistent/fork_with_lock", "fork_with_lock", (char*)NULL);
        answer(call_name(TAKE), take());
    } else if (strcmp(action, "reinit") == 0) {
        printf("child: atfork %s %s\n", call_name(INIT), error_name(reinit_rc));
        answer(call_name(TAKE), take());
        answer(call_name(RELEASE), release());
    }
    _exit(0);
}

static int fork_with_lock(const char* type, const char* holder, const char* action, const char* self) {
    lock_type = (enum type) - 1;
    for (size_t i = 0; i < sizeof type_names / sizeof *type_names; ++i) {
        if (strcmp(type, type_names[i]) == 0) {
            lock_type = (enum type)i;
        }
    }
    if ((int)lock_type < 0) {
        fprintf(stderr, "fork_with_lock: unknown lock type %s\n", type);
        return 2;
    }
    if (lock_type == MUTEX_DLSYM || lock_type == MUTEX_DLVSYM) {
        fetch_mutex_calls();
    }
    int rc = init_lock();
    if (rc != 0) {
        die(call_name(INIT), rc);
    }
    if (strcmp(action, "reinit") == 0) {
        pthread_atfork(NULL, NULL, reinit_in_child);
    }
    pthread_t thread;
    int by_thread = strcmp(holder, "thread") == 0;
    if (by_thread) {
        char byte = 0;
        if (pipe(held_pipe) != 0 || pipe(release_pipe) != 0) {
            die("pipe", errno);
        }
        rc = pthread_create(&thread, NULL, hold, NULL);
        if (rc != 0) {
            die("pthread_create", rc);
        }
        pthread_setname_np(thread, "holder");
        if (read(held_pipe[0], &byte, 1) != 1) {
            die("read", errno);
        }
    } else if ((rc = take()) != 0) {
        die(call_name(TAKE), rc);
    }
    pid_t child = xfork();
    if (child == 0) {
        child_acts(action, self);
    }
    wait_and_tell(child, "parent");
    if (by_thread) {
        char byte = 0;
        if (write(release_pipe[1], &byte, 1) != 1) {
            die("write", errno);
        }
        pthread_join(thread, NULL);
    } else {
        release();
    }
    return 0;
}

// A parent holding A forks a child that takes B and forks again; the grandchild times out on B.
static int nested(void) {
    lock_type = MUTEX_NORMAL;
    init_lock();
    pthread_mutex_t second = PTHREAD_MUTEX_INITIALIZER;
    take();
    pid_t child = xfork();
    if (child == 0) {
        pthread_mutex_lock(&second);
        pid_t grandchild = xfork();
        if (grandchild == 0) {
            struct timespec deadline;
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_sec += 1;
            deadline.tv_nsec = 0;
            answer("pthread_mutex_timedlock", pthread_mutex_timedlock(&second, &deadline));
            _exit(0);
        }
        wait_and_tell(grandchild, "child");
        pthread_mutex_unlock(&second);
        _exit(0);
    }
    wait_and_tell(child, "parent");
    release();
    return 0;
}

// As Python's subprocess does with close_fds: nothing above stderr survives, the trace included.
static int closes_fds(void) {
    lock_type = MUTEX_NORMAL;
    init_lock();
    take();
    pid_t child = xfork();
    if (child == 0) {
        if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
            die("close_range", errno);
        }
        answer("pthread_mutex_timedlock", take_timed());
        _exit(0);
    }
    wait_and_tell(child, "parent");
    release();
    return 0;
}

// As a daemon starts: a session of its own, its parent gone, no descriptor kept. Its child
// then times out on the lock the daemon held when it forked.
static int daemon_forks(void) {
    pid_t child = xfork();
    if (child == 0) {
        if (setsid() < 0) {
            die("setsid", errno);
        }
        if (xfork() != 0) {
            _exit(0);
        }
        const struct timespec after_the_program = {0, 50000000};
        nanosleep(&after_the_program, NULL);
        if (syscall(SYS_close_range, 0U, ~0U, 0U) != 0 || open("/dev/null", O_RDWR) != 0 || dup(0) != 1 ||
            dup(0) != 2) {
            _exit(2);
        }
        lock_type = MUTEX_NORMAL;
        init_lock();
        take();
        pid_t grandchild = fork();
        if (grandchild == 0) {
            _exit(take_timed() == ETIMEDOUT ? 0 : 1);
        }
        int status = 0;
        waitpid(grandchild, &status, 0);
        _exit(0);
    }
    wait_and_tell(child, "parent");
    return 0;
}

// The parent takes the word; the child waits for it to change, which never comes.
static int raw_futex(void) {
    __atomic_store_n(&own_futex, 1, __ATOMIC_SEQ_CST);
    pid_t child = xfork();
    if (child == 0) {
        syscall(SYS_futex, &own_futex, FUTEX_WAIT_PRIVATE, 1, NULL, NULL, 0);
        _exit(0);
    }
    wait_and_tell(child, "parent");
    return 0;
}

enum { MANY_THREADS = 16, LOCKS_EACH = 60, MANY_FORKS = 5 };
static pthread_mutex_t many_locks[MANY_THREADS][LOCKS_EACH];
static pthread_barrier_t all_held;
static pthread_barrier_t forked;

static void* hold_many(void* row) {
    pthread_mutex_t* locks = row;
    for (int i = 0; i < LOCKS_EACH; ++i) {
        pthread_mutex_lock(&locks[i]);
    }
    pthread_barrier_wait(&all_held);
    pthread_barrier_wait(&forked);
    for (int i = LOCKS_EACH - 1; i >= 0; --i) {
        pthread_mutex_unlock(&locks[i]);
    }
    return NULL;
}

static int many(void) {
    pthread_t threads[MANY_THREADS];
    pthread_barrier_init(&all_held, NULL, MANY_THREADS + 1);
    pthread_barrier_init(&forked, NULL, MANY_THREADS + 1);
    for (int t = 0; t < MANY_THREADS; ++t) {
        for (int i = 0; i < LOCKS_EACH; ++i) {
            pthread_mutex_init(&many_locks[t][i], NULL);
        }
        int rc = pthread_create(&threads[t], NULL, hold_many, many_locks[t]);
        if (rc != 0) {
            die("pthread_create", rc);
        }
        char name[16];
        snprintf(name, sizeof name, "holder-%d", t);
        pthread_setname_np(threads[t], name);
    }
    pthread_barrier_wait(&all_held);
    for (int f = 0; f < MANY_FORKS; ++f) {
        pid_t child = xfork();
        if (child == 0) {
            _exit(0);
        }
        wait_and_tell(child, "parent");
    }
    pthread_barrier_wait(&forked);
    for (int t = 0; t < MANY_THREADS; ++t) {
        pthread_join(threads[t], NULL);
    }
    return 0;
}

enum { UNTRACKED_LOCKS = 10000, UNTRACKED_TAKES = 3 };
static pthread_mutex_t untracked_locks[UNTRACKED_LOCKS];

static void* take_each_thrice(void* unused) {
    (void)unused;
    for (int i = 0; i < UNTRACKED_LOCKS; ++i) {
        for (int t = 0; t < UNTRACKED_TAKES; ++t) {
            pthread_mutex_lock(&untracked_locks[i]);
            pthread_mutex_unlock(&untracked_locks[i]);
        }
    }
    return NULL;
}

static int untracked(void) {
    for (int i = 0; i < UNTRACKED_LOCKS; ++i) {
        pthread_mutex_init(&untracked_locks[i], NULL);
    }
    pthread_t taker;
    int rc = pthread_create(&taker, NULL, take_each_thrice, NULL);
    if (rc != 0 || (rc = pthread_join(taker, NULL)) != 0) {
        die("pthread_create", rc);
    }
    take_each_thrice(NULL);
    pid_t child = xfork();
    if (child == 0) {
        _exit(0);
    }
    wait_and_tell(child, "parent");
    return 0;
}

static const struct timespec kLongWait = {1, 500000000};

// The parent posts, in memory both share, after a while: the child's wait ends then.
static int shared_wait(void) {
    sem_t* shared = mmap(NULL, sizeof *shared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED || sem_init(shared, 1, 0) != 0) {
        die("mmap", errno);
    }
    pid_t child = xfork();
    if (child == 0) {
        answer("sem_wait", sem_rc(sem_wait(shared)));
        _exit(0);
    }
    nanosleep(&kLongWait, NULL);
    sem_post(shared);
    wait_and_tell(child, "parent");
    return 0;
}

static int long_timedwait(void) {
    lock_type = SEMAPHORE;
    sem_init(&semaphore, 0, 0);
    pid_t child = xfork();
    if (child == 0) {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += kLongWait.tv_sec + 1;
        answer("sem_timedwait", sem_rc(sem_timedwait(&semaphore, &deadline)));
        _exit(0);
    }
    wait_and_tell(child, "parent");
    return 0;
}

static void* sleep_long(void* unused) {
    (void)unused;
    nanosleep(&kLongWait, NULL);
    return NULL;
}

static int joins_sleeper(void) {
    pid_t child = xfork();
    if (child == 0) {
        pthread_t thread;
        int rc = pthread_create(&thread, NULL, sleep_long, NULL);
        answer("pthread_join", rc != 0 ? rc : pthread_join(thread, NULL));
        _exit(0);
    }
    wait_and_tell(child, "parent");
    return 0;
}

// The guard: a fork never copies its locks held but by the forking thread, whose child gives
// them back. The worker takes the rwlock for reading, as the guard takes it for writing.
static pthread_mutex_t guarded_mutex = PTHREAD_MUTEX_INITIALIZER;
static sem_t guarded_semaphore;
static pthread_rwlock_t guarded_rwlock = PTHREAD_RWLOCK_INITIALIZER;
static atomic_int working = 1;

static void guard_prepare(void) {
    pthread_mutex_lock(&guarded_mutex);
    sem_wait(&guarded_semaphore);
    pthread_rwlock_wrlock(&guarded_rwlock);
}

static void guard_release(void) {
    pthread_rwlock_unlock(&guarded_rwlock);
    sem_post(&guarded_semaphore);
    pthread_mutex_unlock(&guarded_mutex);
}

static void* works_under_the_guard(void* unused) {
    (void)unused;
    while (atomic_load(&working)) {
        pthread_mutex_lock(&guarded_mutex);
        pthread_mutex_unlock(&guarded_mutex);
        sem_wait(&guarded_semaphore);
        sem_post(&guarded_semaphore);
        pthread_rwlock_rdlock(&guarded_rwlock);
        pthread_rwlock_unlock(&guarded_rwlock);
    }
    return NULL;
}

// Both threads on one CPU: there the worker is most often preempted just after its unlock, by the
// forking thread the unlock woke, which then forks.
static int guarded(void) {
    enum { FORKS = 200 };
    cpu_set_t allowed;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; sched_getaffinity(0, sizeof allowed, &allowed) == 0 && cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            break;
        }
    }
    sem_init(&guarded_semaphore, 0, 1);
    pthread_atfork(guard_prepare, guard_release, guard_release);
    pthread_t worker;
    int rc = pthread_create(&worker, NULL, works_under_the_guard, NULL);
    if (rc != 0) {
        die("pthread_create", rc);
    }
    int exited = 0;
    for (int i = 0; i < FORKS; ++i) {
        pid_t child = xfork();
        if (child == 0) {
            _exit(0);
        }
        int status = 0;
        exited += waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    atomic_store(&working, 0);
    pthread_join(worker, NULL);
    printf("parent: %d children exited 0\n", exited);
    return 0;
}

// FORKS forks alike: a worker holds a mutex all along, each child ends at once.
static pthread_mutex_t alike_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_barrier_t alike_held;
static pthread_barrier_t alike_done;

static void* holds_alike(void* unused) {
    (void)unused;
    pthread_mutex_lock(&alike_mutex);
    pthread_barrier_wait(&alike_held);
    pthread_barrier_wait(&alike_done);
    pthread_mutex_unlock(&alike_mutex);
    return NULL;
}

static int alike(const char* count) {
    long forks = strtol(count, NULL, 10);
    pthread_barrier_init(&alike_held, NULL, 2);
    pthread_barrier_init(&alike_done, NULL, 2);
    pthread_t holder;
    int rc = pthread_create(&holder, NULL, holds_alike, NULL);
    if (rc != 0) {
        die("pthread_create", rc);
    }
    pthread_barrier_wait(&alike_held);
    long exited = 0;
    for (long i = 0; i < forks; ++i) {
        pid_t child = xfork();
        if (child == 0) {
            _exit(0);
        }
        int status = 0;
        exited += waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    pthread_barrier_wait(&alike_done);
    pthread_join(holder, NULL);
    printf("parent: %ld children exited 0\n", exited);
    return 0;
}

// The grandchild's copy of the lock was its parent's copy of it: held by a thread neither has.
static int inherited(void) {
    lock_type = MUTEX_NORMAL;
    init_lock();
    char byte = 0;
    if (pipe(held_pipe) != 0 || pipe(release_pipe) != 0) {
        die("pipe", errno);
    }
    pthread_t thread;
    int rc = pthread_create(&thread, NULL, hold, NULL);
    if (rc != 0) {
        die("pthread_create", rc);
    }
    pthread_setname_np(thread, "holder");
    if (read(held_pipe[0], &byte, 1) != 1) {
        die("read", errno);
    }
    pid_t child = xfork();
    if (child == 0) {
        pid_t grandchild = xfork();
        if (grandchild == 0) {
            answer(call_name(TIMED), take_timed());
            _exit(0);
        }
        wait_and_tell(grandchild, "child");
        _exit(0);
    }
    wait_and_tell(child, "parent");
    if (write(release_pipe[1], &byte, 1) != 1) {
        die("write", errno);
    }
    pthread_join(thread, NULL);
    return 0;
}

// More holders than the observer follows copies of; small stacks, so that they fit anywhere.
enum { THOUSANDS = 2000 };
static pthread_mutex_t own_mutexes[THOUSANDS];
static pthread_barrier_t thousands_held;
static pthread_barrier_t thousands_forked;

static void* holds_its_own(void* lock) {
    pthread_mutex_lock(lock);
    pthread_barrier_wait(&thousands_held);
    pthread_barrier_wait(&thousands_forked);
    pthread_mutex_unlock(lock);
    return NULL;
}

static int thousands(void) {
    static pthread_t threads[THOUSANDS];
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, (size_t)64 * 1024);
    pthread_barrier_init(&thousands_held, NULL, THOUSANDS + 1);
    pthread_barrier_init(&thousands_forked, NULL, THOUSANDS + 1);
    printf("last=%p\n", (void*)&own_mutexes[THOUSANDS - 1]);
    for (int t = 0; t < THOUSANDS; ++t) {
        pthread_mutex_init(&own_mutexes[t], NULL);
        int rc = pthread_create(&threads[t], &attr, holds_its_own, &own_mutexes[t]);
        if (rc != 0) {
            die("pthread_create", rc);
        }
    }
    pthread_barrier_wait(&thousands_held);
    pid_t child = xfork();
    if (child == 0) {
        answer("pthread_mutex_unlock", pthread_mutex_unlock(&own_mutexes[THOUSANDS - 1]));
        _exit(0);
    }
    wait_and_tell(child, "parent");
    pthread_barrier_wait(&thousands_forked);
    for (int t = 0; t < THOUSANDS; ++t) {
        pthread_join(threads[t], NULL);
    }
    return 0;
}

static pthread_spinlock_t spinlock;
static atomic_flag flag_lock = ATOMIC_FLAG_INIT;
static volatile sig_atomic_t stop_spinning;

static void stop(int signal) {
    (void)signal;
    stop_spinning = 1;
}

static void* hold_spun(void* unused) {
    (void)unused;
    char byte = 0;
    take();
    pthread_spin_lock(&spinlock);
    while (atomic_flag_test_and_set_explicit(&flag_lock, memory_order_acquire)) {
    }
    if (write(held_pipe[1], &byte, 1) != 1 || read(release_pipe[0], &byte, 1) != 1) {
        die("pipe", errno);
    }
    atomic_flag_clear_explicit(&flag_lock, memory_order_release);
    pthread_spin_unlock(&spinlock);
    release();
    return NULL;
}

static int spins(const char* what) {
    int on_spinlock = strcmp(what, "spinlock") == 0;
    int on_flag = strcmp(what, "flag") == 0;
    int own = strcmp(what, "own") == 0;
    if (!on_spinlock && !on_flag && !own && strcmp(what, "alone") != 0) {
        fprintf(stderr, "fork_with_lock: spins spinlock|flag|alone|own\n");
        return 2;
    }
    lock_type = MUTEX_NORMAL;
    init_lock();
    pthread_spin_init(&spinlock, PTHREAD_PROCESS_PRIVATE);
    struct sigaction on_usr1 = {.sa_handler = stop};
    sigaction(SIGUSR1, &on_usr1, NULL);
    pthread_t thread;
    char byte = 0;
    if (on_spinlock || on_flag) {
        if (pipe(held_pipe) != 0 || pipe(release_pipe) != 0) {
            die("pipe", errno);
        }
        int rc = pthread_create(&thread, NULL, hold_spun, NULL);
        if (rc != 0) {
            die("pthread_create", rc);
        }
        pthread_setname_np(thread, "holder");
        if (read(held_pipe[0], &byte, 1) != 1) {
            die("read", errno);
        }
    } else if (own) {
        take();
    }
    pid_t child = xfork();
    if (child == 0) {
        if (on_spinlock) {
            pthread_spin_lock(&spinlock); // its holder is not in this process: for ever
        } else if (on_flag) {
            while (atomic_flag_test_and_set_explicit(&flag_lock, memory_order_acquire) && !stop_spinning) {
            }
        } else {
            for (volatile unsigned long sum = 0; !stop_spinning; sum = sum + 1) {
            }
        }
        const struct timespec moment = {0, 500000000};
        nanosleep(&moment, NULL);
        printf("child: stopped spinning\n");
        fflush(stdout);
        _exit(0);
    }
    wait_and_tell(child, "parent");
    if (on_spinlock || on_flag) {
        if (write(release_pipe[1], &byte, 1) != 1) {
            die("write", errno);
        }
        pthread_join(thread, NULL);
    } else if (own) {
        release();
    }
    return 0;
}

// A lock another thread used, free at the fork: the child takes it without waiting, where a fork
// inside the worker's critical section would have copied it held.
static pthread_mutex_t shared_mutex = PTHREAD_MUTEX_INITIALIZER;
static int used_pipe[2];
static int go_on_pipe[2];

// Not inlined, so that the sites the tests look for are these functions in every build type.
static __attribute__((noinline)) void take_shared(void) {
    pthread_mutex_lock(&shared_mutex);
    pthread_mutex_unlock(&shared_mutex);
}

static void take_shared_begin(void) {
    pthread_mutex_lock(&shared_mutex);
}

static void take_shared_end(void) {
    pthread_mutex_unlock(&shared_mutex);
}

static void* uses_shared(void* takes) {
    for (int i = 0; i < *(const int*)takes; ++i) {
        take_shared();
    }
    char byte = 0;
    if (write(used_pipe[1], &byte, 1) != 1 || read(go_on_pipe[0], &byte, 1) != 1) {
        die("pipe", errno);
    }
    return NULL;
}

static __attribute__((noinline)) int fork_amid_user(const char* action, const char* self) {
    static int takes = 3;
    static int none = 0;
    int own = strcmp(action, "own") == 0;
    if (pipe(used_pipe) != 0 || pipe(go_on_pipe) != 0) {
        die("pipe", errno);
    }
    if (strcmp(action, "guarded") == 0) {
        pthread_atfork(take_shared_begin, take_shared_end, take_shared_end);
    }
    pthread_t worker;
    int rc = pthread_create(&worker, NULL, uses_shared, own ? &none : &takes);
    if (rc != 0) {
        die("pthread_create", rc);
    }
    pthread_setname_np(worker, "user");
    char byte = 0;
    if (read(used_pipe[0], &byte, 1) != 1) {
        die("read", errno);
    }
    if (own) {
        take_shared();
    }
    int joined = strcmp(action, "joined") == 0;
    if (joined && (write(go_on_pipe[1], &byte, 1) != 1 || pthread_join(worker, NULL) != 0)) {
        die("join", errno);
    }
    pid_t child = xfork();
    if (child == 0) {
        if (strcmp(action, "reinit") == 0) {
            answer("pthread_mutex_init", pthread_mutex_init(&shared_mutex, NULL));
        }
        if (strcmp(action, "untouched") != 0) {
            answer("pthread_mutex_lock", pthread_mutex_lock(&shared_mutex));
            answer("pthread_mutex_unlock", pthread_mutex_unlock(&shared_mutex));
        }
        if (strcmp(action, "exec") == 0) {
            execl(self, self, "exec-ed", (char*)NULL);
            die("execl", errno);
        }
        _exit(0);
    }
    wait_and_tell(child, "parent");
    if (!joined && (write(go_on_pipe[1], &byte, 1) != 1 || pthread_join(worker, NULL) != 0)) {
        die("join", errno);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4) {
        return fork_with_lock(argv[1], argv[2], argv[3], argv[0]);
    }
    if (argc == 3 && strcmp(argv[1], "alike") == 0) {
        return alike(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "shared") == 0) {
        return fork_amid_user(argv[2], argv[0]);
    }
    if (argc == 2 && strcmp(argv[1], "exec-ed") == 0) {
        printf("exec-ed: started afresh\n");
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "nested") == 0) {
        return nested();
    }
    if (argc == 2 && strcmp(argv[1], "closes-fds") == 0) {
        return closes_fds();
    }
    if (argc == 2 && strcmp(argv[1], "daemon") == 0) {
        return daemon_forks();
    }
    if (argc == 2 && strcmp(argv[1], "raw-futex") == 0) {
        return raw_futex();
    }
    if (argc == 2 && strcmp(argv[1], "many") == 0) {
        return many();
    }
    if (argc == 2 && strcmp(argv[1], "untracked") == 0) {
        return untracked();
    }
    if (argc == 2 && strcmp(argv[1], "guarded") == 0) {
        return guarded();
    }
    if (argc == 2 && strcmp(argv[1], "inherited") == 0) {
        return inherited();
    }
    if (argc == 2 && strcmp(argv[1], "thousands") == 0) {
        return thousands();
    }
    if (argc == 2 && strcmp(argv[1], "shared-wait") == 0) {
        return shared_wait();
    }
    if (argc == 2 && strcmp(argv[1], "long-timedwait") == 0) {
        return long_timedwait();
    }
    if (argc == 2 && strcmp(argv[1], "joins-sleeper") == 0) {
        return joins_sleeper();
    }
    if (argc == 3 && strcmp(argv[1], "spins") == 0) {
        return spins(argv[2]);
    }
    fprintf(stderr,
            "usage: fork_with_lock TYPE HOLDER ACTION | nested | closes-fds | daemon | raw-futex | many | "
            "untracked | guarded | inherited | thousands | shared-wait | long-timedwait | joins-sleeper | "
            "alike FORKS | "
            "spins WHAT | shared ACTION\n");
    return 2;
}
