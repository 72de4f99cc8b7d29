// lens_cases CASE: forks while locks are held, as programs do, for the observer's lens. Prints
// what the test needs to know ("name=value" words on one line: thread ids, lock addresses as
// %p, the offset of the function that took a lock), waits for its children and exits 0; 2 on a
// failed step.
//
//   held       a thread named "holder" holds a recursive mutex twice, an errorcheck mutex, a
//              rwlock for reading and a semaphore; another, named by prctl, holds nothing; a third
//              has taken and released a lock and ended before the fork
//   overflow   the forking thread holds 70 mutexes, more than the lens keeps per thread
//   cond-wait  a thread waits on a condition with its mutex (fork 1), then holds it again (fork 2)
//   atfork     prepare handlers take two mutexes; the child's handlers unlock one and initialise
//              the other again; the child then unlocks a recursive mutex the parent held
//   child-waits  a thread holds two mutexes; the child times out on one and blocks on the other
//              until its parent kills it
//   _Fork      a thread holds two mutexes while main forks by _Fork, which runs no atfork handlers
//   timedlock  the program's own static recursive mutex taken by timedlock, then clocklock
//   threads    8 threads that take no lock start and block; prints how many mappings their
//              start added to the process, then forks
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t recursive;
static pthread_mutex_t errorcheck;
static pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t other = PTHREAD_MUTEX_INITIALIZER;
static pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static sem_t semaphore;
static int ready[2];   // a thread tells main it is where the case needs it
static int release[2]; // main tells the threads to give everything back
static int woken;

static void tell(int fd) {
    if (write(fd, "x", 1) != 1) {
        _exit(2);
    }
}

static void await(int fd) {
    char c;
    if (read(fd, &c, 1) != 1) {
        _exit(2);
    }
}

static struct timespec in_ms(clockid_t clock, long ms) {
    struct timespec t;
    clock_gettime(clock, &t);
    t.tv_nsec += ms * 1000000L;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

// The offset of a function in this program, as the observer tells a call site's.
static unsigned long offset_of(void* function) {
    Dl_info info;
    return dladdr(function, &info) != 0 ? (unsigned long)((char*)function - (char*)info.dli_fbase) : 0;
}

// Waits for the child; one that should block for good is killed after a while (a bound, not a
// measure: the test looks only at what it told before).
static int reaped(pid_t child, int kill_after_ms) {
    if (child < 0) {
        return 2;
    }
    if (child == 0) {
        _exit(0);
    }
    if (kill_after_ms > 0) {
        usleep(kill_after_ms * 1000);
        kill(child, SIGKILL);
    }
    return waitpid(child, NULL, 0) == child ? 0 : 2;
}

static void* holder(void* unused) {
    (void)unused;
    pthread_setname_np(pthread_self(), "holder");
    pthread_mutex_lock(&recursive);
    pthread_mutex_lock(&recursive);
    pthread_mutex_lock(&errorcheck);
    pthread_rwlock_rdlock(&rwlock);
    sem_wait(&semaphore);
    printf("holder=%d ", gettid());
    tell(ready[1]);
    await(release[0]);
    sem_post(&semaphore);
    pthread_rwlock_unlock(&rwlock);
    pthread_mutex_unlock(&errorcheck);
    pthread_mutex_unlock(&recursive);
    pthread_mutex_unlock(&recursive);
    return NULL;
}

static void* ends_at_once(void* unused) {
    (void)unused;
    pthread_mutex_lock(&other);
    pthread_mutex_unlock(&other);
    return NULL;
}

static void* named_by_prctl(void* unused) {
    (void)unused;
    prctl(PR_SET_NAME, "by-prctl");
    tell(ready[1]);
    await(release[0]);
    return NULL;
}

static void* blocks(void* unused) {
    (void)unused;
    tell(ready[1]);
    await(release[0]);
    return NULL;
}

// The lines of /proc/self/maps, read without the heap; -1 if it cannot be read.
static int mappings(void) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int lines = 0;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            lines += buffer[i] == '\n';
        }
    }
    close(fd);
    return n == 0 ? lines : -1;
}

static void* waiter(void* unused) {
    (void)unused;
    pthread_mutex_lock(&plain);
    tell(ready[1]);
    while (!woken) {
        pthread_cond_wait(&cond, &plain);
    }
    printf("waiter=%d ", gettid());
    tell(ready[1]);
    await(release[0]);
    pthread_mutex_unlock(&plain);
    return NULL;
}

static void* holds_two(void* unused) {
    (void)unused;
    pthread_mutex_lock(&plain);
    pthread_mutex_lock(&other);
    printf("holder=%d ", gettid());
    tell(ready[1]);
    await(release[0]);
    pthread_mutex_unlock(&other);
    pthread_mutex_unlock(&plain);
    return NULL;
}

static void prepare(void) {
    pthread_mutex_lock(&plain);
    pthread_mutex_lock(&other);
}

static void in_parent(void) {
    pthread_mutex_unlock(&other);
    pthread_mutex_unlock(&plain);
}

static void in_child(void) {
    pthread_mutex_unlock(&plain);
    pthread_mutex_init(&other, NULL);
}

static int start(pthread_t* thread, void* (*routine)(void*)) {
    if (pthread_create(thread, NULL, routine, NULL) != 0) {
        return 0;
    }
    await(ready[0]);
    return 1;
}

static int finish(pthread_t* threads, int count) {
    for (int i = 0; i < count; ++i) {
        tell(release[1]);
    }
    for (int i = 0; i < count; ++i) {
        pthread_join(threads[i], NULL);
    }
    return 0;
}

int main(int argc, char** argv) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&errorcheck, &attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&recursive, &attr); // the last in static storage: the observer's probe mutex
    sem_init(&semaphore, 0, 1);
    if (argc != 2 || pipe(ready) != 0 || pipe(release) != 0) {
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    printf("main=%d ", gettid());
    const char* c = argv[1];
    pthread_t threads[2];
    if (strcmp(c, "held") == 0) {
        printf("recursive=%p errorcheck=%p rwlock=%p semaphore=%p holder_offset=0x%lx ", (void*)&recursive,
               (void*)&errorcheck, (void*)&rwlock, (void*)&semaphore, offset_of((void*)holder));
        pthread_t ended;
        if (pthread_create(&ended, NULL, ends_at_once, NULL) != 0 || pthread_join(ended, NULL) != 0 ||
            !start(&threads[0], holder) || !start(&threads[1], named_by_prctl)) {
            return 2;
        }
        return reaped(fork(), 0) | finish(threads, 2);
    }
    if (strcmp(c, "cond-wait") == 0) {
        printf("plain=%p ", (void*)&plain);
        if (!start(&threads[0], waiter)) {
            return 2;
        }
        pthread_mutex_lock(&plain); // taken only once the waiter has given it back to wait
        pthread_mutex_unlock(&plain);
        int first = reaped(fork(), 0);
        pthread_mutex_lock(&plain);
        woken = 1;
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(&plain);
        await(ready[0]);
        return first | reaped(fork(), 0) | finish(threads, 1);
    }
    if (strcmp(c, "atfork") == 0) {
        printf("plain=%p other=%p recursive=%p ", (void*)&plain, (void*)&other, (void*)&recursive);
        pthread_atfork(prepare, in_parent, in_child);
        pthread_mutex_lock(&recursive);
        pid_t child = fork();
        if (child == 0) {
            int rc = pthread_mutex_unlock(&recursive);
            pthread_mutex_lock(&plain); // no longer a copied lock: untold
            _exit(rc == EPERM ? 0 : 1);
        }
        pthread_mutex_unlock(&recursive);
        return reaped(child, 0);
    }
    if (strcmp(c, "child-waits") == 0) {
        printf("plain=%p other=%p ", (void*)&plain, (void*)&other);
        if (!start(&threads[0], holds_two)) {
            return 2;
        }
        pid_t child = fork();
        if (child == 0) {
            struct timespec deadline = in_ms(CLOCK_REALTIME, 100);
            int rc = pthread_mutex_timedlock(&other, &deadline);
            pthread_mutex_lock(&plain); // never returns: its holder is not in this process
            _exit(rc == ETIMEDOUT ? 0 : 1);
        }
        return reaped(child, 500) | finish(threads, 1);
    }
    if (strcmp(c, "_Fork") == 0) {
        printf("plain=%p other=%p ", (void*)&plain, (void*)&other);
        if (!start(&threads[0], holds_two)) {
            return 2;
        }
        return reaped(_Fork(), 0) | finish(threads, 1);
    }
    if (strcmp(c, "overflow") == 0) {
        static pthread_mutex_t many[70];
        for (int i = 0; i < 70; ++i) {
            pthread_mutex_init(&many[i], NULL);
            pthread_mutex_lock(&many[i]);
        }
        return reaped(fork(), 0);
    }
    if (strcmp(c, "threads") == 0) {
        enum { BLOCKED = 8 };
        pthread_t blocked[BLOCKED];
        int before = mappings();
        for (int i = 0; i < BLOCKED; ++i) {
            if (!start(&blocked[i], blocks)) {
                return 2;
            }
        }
        int after = mappings();
        if (before < 0 || after < 0) {
            return 2;
        }
        printf("mappings_added=%d ", after - before);
        return reaped(fork(), 0) | finish(blocked, BLOCKED);
    }
    if (strcmp(c, "timedlock") == 0) {
        printf("recursive=%p ", (void*)&recursive);
        struct timespec deadline = in_ms(CLOCK_REALTIME, 100);
        struct timespec clock_deadline = in_ms(CLOCK_MONOTONIC, 100);
        if (pthread_mutex_timedlock(&recursive, &deadline) != 0 ||
            pthread_mutex_clocklock(&recursive, CLOCK_MONOTONIC, &clock_deadline) != 0) {
            return 2;
        }
        pthread_mutex_unlock(&recursive);
        pthread_mutex_unlock(&recursive);
        return 0;
    }
    return 2;
}
