// A program that forks while a lock is held, for fork-locks to see through.
//
//   fork_with_lock TYPE HOLDER ACTION
//     TYPE    mutex-normal mutex-recursive mutex-errorcheck mutex-robust rwlock-read rwlock-write
//             semaphore
//     HOLDER  forker (the thread that forks) or thread (another thread, named "holder")
//     ACTION  what the child does with its copy: exit, lock, trylock, timedlock (a 100 ms
//             deadline), unlock, exec (this program again, as "exec-ed"), reinit (init again in an
//             atfork child handler, then lock and unlock), failed-exec (an exec that fails, then
//             lock: the copy is still the child's)
//   fork_with_lock nested      a child that forks again while it holds a second lock
//   fork_with_lock closes-fds  a child that closes every descriptor above stderr, then locks
//   fork_with_lock daemon      a grandchild in a session of its own, outliving the program, that
//                              closes every descriptor, then forks holding a lock
//   fork_with_lock raw-futex   a child that waits on a futex word of the program's own, forever
//   fork_with_lock many        16 threads holding 8 mutexes each at the fork
//   and waits that are no hangs, each one or two seconds long: shared-wait (a child waits on a process-shared
//   semaphore the parent posts), long-timedwait (a child's timed wait runs out), joins-sleeper
//   (the child joins a thread that sleeps)
//
// The child prints each call's answer ("child: pthread_mutex_lock EPERM"); the parent waits for
// it, prints how it ended and exits 0.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum type {
    MUTEX_NORMAL,
    MUTEX_RECURSIVE,
    MUTEX_ERRORCHECK,
    MUTEX_ROBUST,
    RWLOCK_READ,
    RWLOCK_WRITE,
    SEMAPHORE
};
static const char* const type_names[] = {"mutex-normal", "mutex-recursive", "mutex-errorcheck",
                                         "mutex-robust", "rwlock-read",     "rwlock-write",
                                         "semaphore"};

static enum type lock_type;
static pthread_mutex_t mutex;
static pthread_rwlock_t rwlock;
static sem_t semaphore;
static int reinit_rc = -1; // the atfork child handler's answer

// A futex word of the program's own, outside any libc lock.
int own_futex;

static const char* error_name(int rc) {
    static char other[16];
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

// Semaphores answer -1 and errno; the pthread calls answer the error.
static int sem_rc(int rc) {
    return rc == 0 ? 0 : errno;
}

static int init_lock(void) {
    int rc = 0;
    if (lock_type <= MUTEX_ROBUST) {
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
    } else if (lock_type <= RWLOCK_WRITE) {
        rc = pthread_rwlock_init(&rwlock, NULL);
    } else {
        rc = sem_rc(sem_init(&semaphore, 0, 1));
    }
    return rc;
}

static const char* init_call(void) {
    return lock_type <= MUTEX_ROBUST   ? "pthread_mutex_init"
           : lock_type <= RWLOCK_WRITE ? "pthread_rwlock_init"
                                       : "sem_init";
}

static const char* lock_call(void) {
    static const char* const calls[] = {"pthread_mutex_lock",
                                        "pthread_mutex_lock",
                                        "pthread_mutex_lock",
                                        "pthread_mutex_lock",
                                        "pthread_rwlock_rdlock",
                                        "pthread_rwlock_wrlock",
                                        "sem_wait"};
    return calls[lock_type];
}

static int take(void) {
    switch (lock_type) {
    case RWLOCK_READ:
        return pthread_rwlock_rdlock(&rwlock);
    case RWLOCK_WRITE:
        return pthread_rwlock_wrlock(&rwlock);
    case SEMAPHORE:
        return sem_rc(sem_wait(&semaphore));
    default:
        return pthread_mutex_lock(&mutex);
    }
}

static const char* try_call(void) {
    static const char* const calls[] = {"pthread_mutex_trylock",
                                        "pthread_mutex_trylock",
                                        "pthread_mutex_trylock",
                                        "pthread_mutex_trylock",
                                        "pthread_rwlock_tryrdlock",
                                        "pthread_rwlock_trywrlock",
                                        "sem_trywait"};
    return calls[lock_type];
}

static int take_try(void) {
    switch (lock_type) {
    case RWLOCK_READ:
        return pthread_rwlock_tryrdlock(&rwlock);
    case RWLOCK_WRITE:
        return pthread_rwlock_trywrlock(&rwlock);
    case SEMAPHORE:
        return sem_rc(sem_trywait(&semaphore));
    default:
        return pthread_mutex_trylock(&mutex);
    }
}

static const char* timed_call(void) {
    static const char* const calls[] = {"pthread_mutex_timedlock",
                                        "pthread_mutex_timedlock",
                                        "pthread_mutex_timedlock",
                                        "pthread_mutex_timedlock",
                                        "pthread_rwlock_timedrdlock",
                                        "pthread_rwlock_timedwrlock",
                                        "sem_timedwait"};
    return calls[lock_type];
}

static int take_timed(void) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 100L * 1000 * 1000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    switch (lock_type) {
    case RWLOCK_READ:
        return pthread_rwlock_timedrdlock(&rwlock, &deadline);
    case RWLOCK_WRITE:
        return pthread_rwlock_timedwrlock(&rwlock, &deadline);
    case SEMAPHORE:
        return sem_rc(sem_timedwait(&semaphore, &deadline));
    default:
        return pthread_mutex_timedlock(&mutex, &deadline);
    }
}

static const char* unlock_call(void) {
    return lock_type <= MUTEX_ROBUST   ? "pthread_mutex_unlock"
           : lock_type <= RWLOCK_WRITE ? "pthread_rwlock_unlock"
                                       : "sem_post";
}

static int release(void) {
    if (lock_type <= MUTEX_ROBUST) {
        return pthread_mutex_unlock(&mutex);
    }
    if (lock_type <= RWLOCK_WRITE) {
        return pthread_rwlock_unlock(&rwlock);
    }
    return sem_rc(sem_post(&semaphore));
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
        die(lock_call(), rc);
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
        answer(lock_call(), take()); // blocks where the copy is held for good
    } else if (strcmp(action, "trylock") == 0) {
        answer(try_call(), take_try());
    } else if (strcmp(action, "timedlock") == 0) {
        answer(timed_call(), take_timed());
    } else if (strcmp(action, "unlock") == 0) {
        answer(unlock_call(), release());
    } else if (strcmp(action, "exec") == 0) {
        execl(self, self, "exec-ed", (char*)NULL);
        die("execl", errno);
    } else if (strcmp(action, "failed-exec") == 0) {
        execl("/nonexistent/fork_with_lock", "fork_with_lock", (char*)NULL);
        answer(lock_call(), take());
    } else if (strcmp(action, "reinit") == 0) {
        printf("child: atfork %s %s\n", init_call(), error_name(reinit_rc));
        answer(lock_call(), take());
        answer(unlock_call(), release());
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
    int rc = init_lock();
    if (rc != 0) {
        die(init_call(), rc);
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
        die(lock_call(), rc);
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

enum { MANY_THREADS = 16, LOCKS_EACH = 8 };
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
    pid_t child = xfork();
    if (child == 0) {
        _exit(0);
    }
    pthread_barrier_wait(&forked);
    wait_and_tell(child, "parent");
    for (int t = 0; t < MANY_THREADS; ++t) {
        pthread_join(threads[t], NULL);
    }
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

int main(int argc, char** argv) {
    if (argc == 4) {
        return fork_with_lock(argv[1], argv[2], argv[3], argv[0]);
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
    if (argc == 2 && strcmp(argv[1], "shared-wait") == 0) {
        return shared_wait();
    }
    if (argc == 2 && strcmp(argv[1], "long-timedwait") == 0) {
        return long_timedwait();
    }
    if (argc == 2 && strcmp(argv[1], "joins-sleeper") == 0) {
        return joins_sleeper();
    }
    fprintf(stderr,
            "usage: fork_with_lock TYPE HOLDER ACTION | nested | closes-fds | daemon | raw-futex | many | "
            "shared-wait | long-timedwait | joins-sleeper\n");
    return 2;
}
