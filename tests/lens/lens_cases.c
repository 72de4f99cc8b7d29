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
//   entry-points  a thread takes a lock through each entry point of the table below, main
//              forks; the child tries each through its entry point, re-creates or destroys some;
//              the thread gives each back through its entry point, main forks again
//   dlopen-fork LIBRARY  a thread dlopen()s the library (slow_constructor.c), whose constructor
//              runs until told; main forks while it runs, waits for the child, prints whether the
//              constructor had finished by then (constructor_done=0|1), then lets it finish
//   dlsym-local PLUGIN  loads the plugin (local_plugin.c) with RTLD_LOCAL and prints whether it
//              finds its own dependency's function by dlsym (found=0|1)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <threads.h>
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

// The C library's first version, under which glibc keeps the older names of its lock calls.
#if defined(__aarch64__)
#define GLIBC_FIRST "GLIBC_2.17"
#else
#define GLIBC_FIRST "GLIBC_2.2.5"
#endif

// Those older names, as a binary linked before glibc 2.34 reaches them.
int old_mutex_lock(pthread_mutex_t* m);
int old_mutex_trylock(pthread_mutex_t* m);
int old_mutex_unlock(pthread_mutex_t* m);
int old_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* attr);
int old_mutex_destroy(pthread_mutex_t* m);
int old_rwlock_rdlock(pthread_rwlock_t* l);
int old_rwlock_wrlock(pthread_rwlock_t* l);
int old_rwlock_tryrdlock(pthread_rwlock_t* l);
int old_rwlock_trywrlock(pthread_rwlock_t* l);
int old_rwlock_unlock(pthread_rwlock_t* l);
__asm__(".symver old_mutex_lock, __pthread_mutex_lock@" GLIBC_FIRST);
__asm__(".symver old_mutex_trylock, __pthread_mutex_trylock@" GLIBC_FIRST);
__asm__(".symver old_mutex_unlock, __pthread_mutex_unlock@" GLIBC_FIRST);
__asm__(".symver old_mutex_init, __pthread_mutex_init@" GLIBC_FIRST);
__asm__(".symver old_mutex_destroy, __pthread_mutex_destroy@" GLIBC_FIRST);
__asm__(".symver old_rwlock_rdlock, __pthread_rwlock_rdlock@" GLIBC_FIRST);
__asm__(".symver old_rwlock_wrlock, __pthread_rwlock_wrlock@" GLIBC_FIRST);
__asm__(".symver old_rwlock_tryrdlock, __pthread_rwlock_tryrdlock@" GLIBC_FIRST);
__asm__(".symver old_rwlock_trywrlock, __pthread_rwlock_trywrlock@" GLIBC_FIRST);
__asm__(".symver old_rwlock_unlock, __pthread_rwlock_unlock@" GLIBC_FIRST);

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

// The entry points: a lock of each, taken by a thread, tried by the child, given back.
static mtx_t c11_plain;
static mtx_t c11_timed;
static pthread_mutex_t by_old_name = PTHREAD_MUTEX_INITIALIZER;
static pthread_rwlock_t written_by_old_name = PTHREAD_RWLOCK_INITIALIZER;
static pthread_rwlock_t read_by_old_name = PTHREAD_RWLOCK_INITIALIZER;
static pthread_mutex_t by_dlsym = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t by_dlvsym = PTHREAD_MUTEX_INITIALIZER;

typedef int (*mutex_call)(pthread_mutex_t*);
static mutex_call dlsym_lock, dlsym_trylock, dlsym_unlock, dlvsym_lock, dlvsym_trylock, dlvsym_unlock;

// The C library's definitions by name, as a program fetches them past its own linking.
static int fetch_mutex_calls(void) {
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (libc == NULL) {
        return 0;
    }
    *(void**)&dlsym_lock = dlsym(libc, "pthread_mutex_lock");
    *(void**)&dlsym_trylock = dlsym(libc, "pthread_mutex_trylock");
    *(void**)&dlsym_unlock = dlsym(libc, "pthread_mutex_unlock");
    *(void**)&dlvsym_lock = dlvsym(RTLD_DEFAULT, "pthread_mutex_lock", GLIBC_FIRST);
    *(void**)&dlvsym_trylock = dlvsym(RTLD_DEFAULT, "pthread_mutex_trylock", GLIBC_FIRST);
    *(void**)&dlvsym_unlock = dlvsym(RTLD_DEFAULT, "pthread_mutex_unlock", GLIBC_FIRST);
    return dlsym_lock != NULL && dlsym_trylock != NULL && dlsym_unlock != NULL && dlvsym_lock != NULL &&
           dlvsym_trylock != NULL && dlvsym_unlock != NULL;
}

static void* holds_by_each_entry(void* unused) {
    (void)unused;
    struct timespec later = in_ms(CLOCK_REALTIME, 10000);
    if (mtx_lock(&c11_plain) != thrd_success || mtx_timedlock(&c11_timed, &later) != thrd_success ||
        old_mutex_lock(&by_old_name) != 0 || old_rwlock_wrlock(&written_by_old_name) != 0 ||
        old_rwlock_rdlock(&read_by_old_name) != 0 || dlsym_lock(&by_dlsym) != 0 ||
        dlvsym_lock(&by_dlvsym) != 0) {
        _exit(2);
    }
    printf("holder=%d ", gettid());
    tell(ready[1]);
    await(release[0]);
    if (mtx_unlock(&c11_plain) != thrd_success || mtx_unlock(&c11_timed) != thrd_success ||
        old_mutex_unlock(&by_old_name) != 0 || old_rwlock_unlock(&written_by_old_name) != 0 ||
        old_rwlock_unlock(&read_by_old_name) != 0 || dlsym_unlock(&by_dlsym) != 0 ||
        dlvsym_unlock(&by_dlvsym) != 0) {
        _exit(2);
    }
    tell(ready[1]);
    return NULL;
}

// What the child does with each copy, through the entry point it was taken by.
static void tries_each_entry(void) {
    struct timespec soon = in_ms(CLOCK_REALTIME, 10);
    int busy = mtx_trylock(&c11_plain) == thrd_busy && mtx_init(&c11_plain, mtx_plain) == thrd_success &&
               mtx_timedlock(&c11_timed, &soon) == thrd_timedout &&
               old_mutex_trylock(&by_old_name) == EBUSY && old_mutex_init(&by_old_name, NULL) == 0 &&
               old_rwlock_trywrlock(&written_by_old_name) == EBUSY &&
               old_rwlock_tryrdlock(&read_by_old_name) == 0 && dlsym_trylock(&by_dlsym) == EBUSY &&
               old_mutex_destroy(&by_dlsym) == EBUSY && dlvsym_trylock(&by_dlvsym) == EBUSY;
    mtx_destroy(&c11_timed); // refused: it is held
    _exit(busy ? 0 : 1);
}

static int entry_points(void) {
    if (mtx_init(&c11_plain, mtx_plain) != thrd_success || mtx_init(&c11_timed, mtx_timed) != thrd_success ||
        !fetch_mutex_calls()) {
        return 2;
    }
    printf("mtx_lock=%p mtx_timedlock=%p __pthread_mutex_lock=%p __pthread_rwlock_wrlock=%p "
           "__pthread_rwlock_rdlock=%p dlsym=%p dlvsym=%p ",
           (void*)&c11_plain, (void*)&c11_timed, (void*)&by_old_name, (void*)&written_by_old_name,
           (void*)&read_by_old_name, (void*)&by_dlsym, (void*)&by_dlvsym);
    pthread_t thread;
    if (!start(&thread, holds_by_each_entry)) {
        return 2;
    }
    pid_t child = fork();
    if (child == 0) {
        tries_each_entry();
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) {
        return 2;
    }
    tell(release[1]);
    await(ready[0]);
    return reaped(fork(), 0) | (pthread_join(thread, NULL) != 0 ? 2 : 0);
}

static int constructor_fds[2][2]; // begun, done
static int go[2];
static const char* library;

static void* loads_library(void* unused) {
    (void)unused;
    return dlopen(library, RTLD_NOW);
}

// The child is waited for while the library's constructor runs: whether it had finished by
// then tells whether the fork waited for it.
static int fork_inside_dlopen(void) {
    char names[64];
    if (pipe(constructor_fds[0]) != 0 || pipe2(constructor_fds[1], O_NONBLOCK) != 0 || pipe(go) != 0) {
        return 2;
    }
    snprintf(names, sizeof names, "%d %d %d", constructor_fds[0][1], go[0], constructor_fds[1][1]);
    setenv("SLOW_CONSTRUCTOR_FDS", names, 1);
    pthread_t thread;
    if (pthread_create(&thread, NULL, loads_library, NULL) != 0) {
        return 2;
    }
    await(constructor_fds[0][0]);
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int reaped_child = child > 0 && waitpid(child, NULL, 0) == child;
    char c;
    int done = read(constructor_fds[1][0], &c, 1) == 1;
    printf("constructor_done=%d ", done);
    tell(go[1]);
    void* loaded = NULL;
    pthread_join(thread, &loaded);
    return reaped_child && loaded != NULL ? 0 : 2;
}

static int dlsym_local(const char* plugin) {
    void* handle = dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
    int (*finds)(void) = NULL;
    *(void**)&finds = handle != NULL ? dlsym(handle, "local_plugin_finds_its_dependency") : NULL;
    if (finds == NULL) {
        return 2;
    }
    printf("found=%d ", finds());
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
    if (argc < 2 || argc > 3 || pipe(ready) != 0 || pipe(release) != 0) {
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
    if (strcmp(c, "entry-points") == 0) {
        return entry_points();
    }
    if (strcmp(c, "dlopen-fork") == 0 && argc == 3) {
        library = argv[2];
        return fork_inside_dlopen();
    }
    if (strcmp(c, "dlsym-local") == 0 && argc == 3) {
        return dlsym_local(argv[2]);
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
