// fork_report [FORKS [CHILD_MS [LOCKS]]]: 64 threads holding LOCKS mutexes (default 1,000) between
// them, the main thread its share too (more threads past 4,096 locks: 64 locks a thread at most),
// then FORKS forks (default 20) from the main thread while they hold them, one at
// a time, each child ending at once (or after CHILD_MS ms, for a tool to read its copy). Prints a line per
// fork, "<child pid> <parent ns> <child ns>": how long after the call fork returned in the parent, and in the
// child (what the lens's report adds is there), then "peak <kB>", the process's peak resident memory.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"

enum { THREADS_LEAST = 64, HELD_MOST = 64 };

static long lock_count, thread_count;
static pthread_mutex_t* locks;
static pthread_barrier_t all_held;
static pthread_barrier_t released;

static void fail(const char* call, int err) {
    fprintf(stderr, "fork_report: %s: %s\n", call, strerror(err));
    exit(1);
}

static void check(int rc, const char* call) {
    if (rc != 0) {
        fail(call, rc);
    }
}

static void barrier(pthread_barrier_t* b) {
    int rc = pthread_barrier_wait(b);
    check(rc == PTHREAD_BARRIER_SERIAL_THREAD ? 0 : rc, "pthread_barrier_wait");
}

// Thread n's share: locks n, n + thread_count, ...
static void lock_share(long n) {
    for (long i = n; i < lock_count; i += thread_count) {
        check(pthread_mutex_lock(&locks[i]), "pthread_mutex_lock");
    }
}

static void unlock_share(long n) {
    for (long i = n; i < lock_count; i += thread_count) {
        check(pthread_mutex_unlock(&locks[i]), "pthread_mutex_unlock");
    }
}

// Holds its share from the first barrier, when all are held, to the second, after the forks.
static void* holder(void* share) {
    long n = *(const long*)share;
    lock_share(n);
    barrier(&all_held);
    barrier(&released);
    unlock_share(n);
    return NULL;
}

static void forks(long count, long child_ms) {
    // The child's clock reading comes back through memory both processes share.
    long long* child_back =
        mmap(NULL, sizeof *child_back, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (child_back == MAP_FAILED) {
        fail("mmap", errno);
    }
    for (long i = 0; i < count; ++i) {
        long long called = now_ns(CLOCK_MONOTONIC);
        pid_t child = fork();
        long long back = now_ns(CLOCK_MONOTONIC);
        if (child == 0) {
            *child_back = back;
            struct timespec pause = {child_ms / 1000, (child_ms % 1000) * 1000000};
            while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
            _exit(0);
        }
        if (child < 0) {
            fail("fork", errno);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) {
                fail("waitpid", errno);
            }
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "fork_report: child %d ended with status %d\n", (int)child, status);
            exit(1);
        }
        printf("%d %lld %lld\n", (int)child, back - called, *child_back - called);
    }
}

static int usage(void) {
    fprintf(stderr, "usage: fork_report [FORKS [CHILD_MS [LOCKS]]]\n");
    return 2;
}

int main(int argc, char** argv) {
    long numbers[3] = {20, 0, 1000}; // FORKS, CHILD_MS, LOCKS
    if (argc > 4) {
        return usage();
    }
    for (int i = 1; i < argc; ++i) {
        char* end = NULL;
        numbers[i - 1] = strtol(argv[i], &end, 10);
        if (*end != '\0' || *argv[i] < '0' || *argv[i] > '9') {
            return usage();
        }
    }
    long count = numbers[0];
    lock_count = numbers[2];
    if (count < 1 || lock_count < 1) {
        return usage();
    }
    thread_count = (lock_count + HELD_MOST - 1) / HELD_MOST;
    thread_count = thread_count < THREADS_LEAST ? THREADS_LEAST : thread_count;
    locks = calloc((size_t)lock_count, sizeof(pthread_mutex_t));
    pthread_t* threads = calloc((size_t)thread_count, sizeof *threads);
    long* shares = calloc((size_t)thread_count, sizeof *shares);
    if (locks == NULL || threads == NULL || shares == NULL) {
        fail("calloc", ENOMEM);
    }
    for (long i = 0; i < lock_count; ++i) {
        check(pthread_mutex_init(&locks[i], NULL), "pthread_mutex_init");
    }
    check(pthread_barrier_init(&all_held, NULL, (unsigned)thread_count), "pthread_barrier_init");
    check(pthread_barrier_init(&released, NULL, (unsigned)thread_count), "pthread_barrier_init");
    for (long n = 1; n < thread_count; ++n) {
        shares[n] = n;
        check(pthread_create(&threads[n], NULL, holder, &shares[n]), "pthread_create");
    }
    lock_share(0);
    barrier(&all_held);
    forks(count, numbers[1]);
    barrier(&released);
    unlock_share(0);
    for (long n = 1; n < thread_count; ++n) {
        check(pthread_join(threads[n], NULL), "pthread_join");
    }
    printf("peak %ld\n", peak_memory_kb());
    free(shares);
    free(threads);
    free(locks);
    return 0;
}
