// lock_loops LOOP PAIRS [THREADS]: PAIRS lock/unlock pairs of one kind, timed inside the program
// so that whatever starts it (a preload, a sanitizer's runtime, valgrind) is not counted. Prints
// "<ns per pair> <peak kB>". LOOP is one of:
//   mutex       one thread, one uncontended default mutex
//   rwlock-read one thread, read-lock and unlock of one rwlock
//   semaphore   one thread, sem_wait and sem_post of one semaphore at 1
//   shared      THREADS threads (default 4) sharing one mutex, PAIRS among them, timed from
//               their common start to the last one's end
//   child       in the child of a fork while HELD mutexes (the third argument, default 0) were
//               held by other threads, 64 each (one thread holding none for 0): one thread, one
//               uncontended mutex of its own
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench_support.h"

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
static sem_t semaphore;
static pthread_barrier_t start;

enum { MAX_THREADS = 64, HELD_EACH = 64, MAX_HELD = 100000 };

// A failed call ends the run: a loop that stopped locking would time nothing.
static void check(int rc, const char* call) {
    if (rc != 0) {
        fprintf(stderr, "lock_loops: %s: %s\n", call, strerror(rc));
        exit(1);
    }
}

static void mutex_pairs(long pairs) {
    for (long i = 0; i < pairs; ++i) {
        check(pthread_mutex_lock(&mutex), "pthread_mutex_lock");
        check(pthread_mutex_unlock(&mutex), "pthread_mutex_unlock");
    }
}

static void rwlock_read_pairs(long pairs) {
    for (long i = 0; i < pairs; ++i) {
        check(pthread_rwlock_rdlock(&rwlock), "pthread_rwlock_rdlock");
        check(pthread_rwlock_unlock(&rwlock), "pthread_rwlock_unlock");
    }
}

static void semaphore_pairs(long pairs) {
    for (long i = 0; i < pairs; ++i) {
        check(sem_wait(&semaphore) == 0 ? 0 : errno, "sem_wait");
        check(sem_post(&semaphore) == 0 ? 0 : errno, "sem_post");
    }
}

static void* shared_pairs(void* pairs) {
    int rc = pthread_barrier_wait(&start);
    check(rc == PTHREAD_BARRIER_SERIAL_THREAD ? 0 : rc, "pthread_barrier_wait");
    mutex_pairs(*(const long*)pairs);
    return NULL;
}

// All THREADS threads, this one too, run their share from one barrier; the time is the whole.
static long long time_shared(long pairs, int threads) {
    pthread_t others[MAX_THREADS];
    long share = pairs / threads;
    check(pthread_barrier_init(&start, NULL, (unsigned)threads), "pthread_barrier_init");
    for (int i = 1; i < threads; ++i) {
        check(pthread_create(&others[i], NULL, shared_pairs, &share), "pthread_create");
    }
    int rc = pthread_barrier_wait(&start);
    check(rc == PTHREAD_BARRIER_SERIAL_THREAD ? 0 : rc, "pthread_barrier_wait");
    long long begin = now_ns(CLOCK_MONOTONIC);
    mutex_pairs(share);
    for (int i = 1; i < threads; ++i) {
        check(pthread_join(others[i], NULL), "pthread_join");
    }
    return now_ns(CLOCK_MONOTONIC) - begin;
}

static pthread_barrier_t all_held;
static pthread_barrier_t child_done;

struct held_share {
    pthread_mutex_t* locks;
    long count;
};

static void* hold_share(void* share) {
    const struct held_share* s = share;
    for (long i = 0; i < s->count; ++i) {
        check(pthread_mutex_lock(&s->locks[i]), "pthread_mutex_lock");
    }
    pthread_barrier_wait(&all_held);
    pthread_barrier_wait(&child_done);
    for (long i = s->count - 1; i >= 0; --i) {
        check(pthread_mutex_unlock(&s->locks[i]), "pthread_mutex_unlock");
    }
    return NULL;
}

// The child's own pairs after a fork that copied HELD locks held by threads it does not have.
static long long time_child(long pairs, long held) {
    // One holder at least, so that the child's parent had threads whatever it held: glibc's
    // locks take a shorter path in a process that never had any.
    long threads = held > 0 ? (held + HELD_EACH - 1) / HELD_EACH : 1;
    pthread_mutex_t* locks = calloc((size_t)held + 1, sizeof(pthread_mutex_t));
    pthread_t* holders = calloc((size_t)threads + 1, sizeof *holders);
    struct held_share* shares = calloc((size_t)threads + 1, sizeof *shares);
    int back[2];
    if (locks == NULL || holders == NULL || shares == NULL || pipe(back) != 0) {
        check(ENOMEM, "calloc");
    }
    pthread_attr_t attr;
    check(pthread_attr_init(&attr), "pthread_attr_init");
    check(pthread_attr_setstacksize(&attr, (size_t)64 * 1024), "pthread_attr_setstacksize");
    check(pthread_barrier_init(&all_held, NULL, (unsigned)threads + 1), "pthread_barrier_init");
    check(pthread_barrier_init(&child_done, NULL, (unsigned)threads + 1), "pthread_barrier_init");
    for (long t = 0; t < threads; ++t) {
        shares[t].locks = &locks[t * HELD_EACH];
        shares[t].count = t == threads - 1 ? held - t * HELD_EACH : HELD_EACH;
        check(pthread_create(&holders[t], &attr, hold_share, &shares[t]), "pthread_create");
    }
    pthread_barrier_wait(&all_held);
    pid_t child = fork();
    if (child == 0) {
        long long begin = now_ns(CLOCK_MONOTONIC);
        mutex_pairs(pairs);
        long long elapsed = now_ns(CLOCK_MONOTONIC) - begin;
        _exit(write(back[1], &elapsed, sizeof elapsed) == (ssize_t)sizeof elapsed ? 0 : 1);
    }
    long long elapsed = -1;
    int status = 0;
    if (child < 0 || read(back[0], &elapsed, sizeof elapsed) != (ssize_t)sizeof elapsed ||
        waitpid(child, &status, 0) != child || status != 0) {
        check(ECHILD, "fork");
    }
    pthread_barrier_wait(&child_done);
    for (long t = 0; t < threads; ++t) {
        check(pthread_join(holders[t], NULL), "pthread_join");
    }
    free(shares);
    free(holders);
    free(locks);
    return elapsed;
}

// A count in plain digits, or -1.
static long number(const char* text) {
    char* end = NULL;
    long value = strtol(text, &end, 10);
    return *text >= '0' && *text <= '9' && *end == '\0' ? value : -1;
}

static int usage(void) {
    fprintf(stderr, "usage: lock_loops mutex|rwlock-read|semaphore|shared|child PAIRS [THREADS|HELD]\n");
    return 2;
}

static int child_loop(long pairs, long held) {
    if (pairs <= 0 || held < 0 || held > MAX_HELD) {
        return usage();
    }
    long long elapsed = time_child(pairs, held);
    printf("%.2f %ld\n", (double)elapsed / (double)pairs, peak_memory_kb());
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        return usage();
    }
    const char* loop = argv[1];
    long pairs = number(argv[2]);
    long long elapsed = 0;
    if (strcmp(loop, "child") == 0) {
        return child_loop(pairs, argc == 4 ? number(argv[3]) : 0);
    }
    long threads = argc == 4 ? number(argv[3]) : 4;
    if (pairs <= 0 || threads < 1 || threads > MAX_THREADS || pairs < threads) {
        return usage();
    }
    if (strcmp(loop, "shared") == 0) {
        elapsed = time_shared(pairs, (int)threads);
        pairs = pairs / threads * threads;
    } else {
        void (*pairs_of)(long) = strcmp(loop, "mutex") == 0         ? mutex_pairs
                                 : strcmp(loop, "rwlock-read") == 0 ? rwlock_read_pairs
                                 : strcmp(loop, "semaphore") == 0   ? semaphore_pairs
                                                                    : NULL;
        if (pairs_of == NULL) {
            return usage();
        }
        check(sem_init(&semaphore, 0, 1) == 0 ? 0 : errno, "sem_init");
        long long begin = now_ns(CLOCK_MONOTONIC);
        pairs_of(pairs);
        elapsed = now_ns(CLOCK_MONOTONIC) - begin;
    }
    printf("%.2f %ld\n", (double)elapsed / (double)pairs, peak_memory_kb());
    return 0;
}
