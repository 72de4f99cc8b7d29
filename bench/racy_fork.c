// racy_fork PATTERN: one fork while other threads use a mutex, whose child then takes it. The
// child hangs only when the fork lands inside another thread's critical section; bench/could_hang
// runs each pattern many times under fork-locks and counts the hangs and the could-hang findings.
// The racy patterns, whose child hangs only sometimes:
//   worker   a thread takes the mutex in a loop, a short critical section
//   logger   a logging thread formats a line under the log's mutex, then sleeps a little
//   pool     four threads share a queue's mutex, pushing and popping
// The safe ones, whose child never hangs and must draw no finding:
//   guarded  the worker, with atfork handlers that take the mutex and give it back
//   joined   the worker ends (joined) before the fork
//   reinit   the worker; the child makes the mutex anew before it takes it
//   own      the worker uses a mutex of its own; only the forking thread takes this one
// Prints "child hung" or "child exited N" from the parent's wait.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { POOL = 4, QUEUE = 64, WARM_UP = 1000 };

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t other_mutex = PTHREAD_MUTEX_INITIALIZER;
static atomic_int running = 1;
static atomic_long rounds; // the threads' rounds so far: the fork waits until they are busy
static int queue[QUEUE];
static int queued;
static volatile unsigned sink; // what the work makes, so that it is done

// A few hundred ns of work, the same inside a critical section and out.
static void work(int n) {
    for (int i = 0; i < n; ++i) {
        sink += (unsigned)i * 2654435761U;
    }
}

static void* worker(void* lock) {
    while (atomic_load_explicit(&running, memory_order_relaxed)) {
        pthread_mutex_lock(lock);
        work(200);
        pthread_mutex_unlock(lock);
        work(200);
        atomic_fetch_add_explicit(&rounds, 1, memory_order_relaxed);
    }
    return NULL;
}

static void log_line(const char* what) {
    char line[128];
    pthread_mutex_lock(&mutex);
    snprintf(line, sizeof line, "%ld %s\n", (long)time(NULL), what);
    work(100);
    pthread_mutex_unlock(&mutex);
}

static void* logger(void* unused) {
    (void)unused;
    const struct timespec pause = {0, 20000};
    while (atomic_load_explicit(&running, memory_order_relaxed)) {
        log_line("tick");
        nanosleep(&pause, NULL);
        atomic_fetch_add_explicit(&rounds, 1, memory_order_relaxed);
    }
    return NULL;
}

static void push_pop(int value) {
    pthread_mutex_lock(&mutex);
    if (queued < QUEUE) {
        queue[queued++] = value;
    }
    work(50);
    if (queued > 0) {
        --queued;
    }
    pthread_mutex_unlock(&mutex);
}

static void* pooled(void* unused) {
    (void)unused;
    for (int i = 0; atomic_load_explicit(&running, memory_order_relaxed); ++i) {
        push_pop(i);
        work(100);
        atomic_fetch_add_explicit(&rounds, 1, memory_order_relaxed);
    }
    return NULL;
}

static void take(void) {
    pthread_mutex_lock(&mutex);
}

static void give(void) {
    pthread_mutex_unlock(&mutex);
}

static int is(const char* pattern, const char* name) {
    return strcmp(pattern, name) == 0;
}

static int known(const char* pattern) {
    static const char* const patterns[] = {"worker", "logger", "pool", "guarded", "joined", "reinit", "own"};
    for (size_t i = 0; i < sizeof patterns / sizeof *patterns; ++i) {
        if (is(pattern, patterns[i])) {
            return 1;
        }
    }
    return 0;
}

// The child's take of the mutex, as its pattern's threads take it.
static void child_takes(const char* pattern) {
    if (is(pattern, "reinit")) {
        pthread_mutex_init(&mutex, NULL);
    }
    if (is(pattern, "logger")) {
        log_line("child");
    } else if (is(pattern, "pool")) {
        push_pop(-1);
    } else {
        take();
        give();
    }
}

int main(int argc, char** argv) {
    const char* pattern = argc == 2 ? argv[1] : "";
    void* (*routine)(void*) = is(pattern, "logger") ? logger : is(pattern, "pool") ? pooled : worker;
    int threads = is(pattern, "pool") ? POOL : 1;
    if (!known(pattern)) {
        fprintf(stderr, "usage: racy_fork worker|logger|pool|guarded|joined|reinit|own\n");
        return 2;
    }
    if (is(pattern, "guarded")) {
        pthread_atfork(take, give, give);
    }
    pthread_t thread[POOL];
    for (int t = 0; t < threads; ++t) {
        if (pthread_create(&thread[t], NULL, routine, is(pattern, "own") ? &other_mutex : &mutex) != 0) {
            perror("pthread_create");
            return 1;
        }
    }
    if (is(pattern, "own")) {
        take();
        give();
    }
    while (atomic_load(&rounds) < WARM_UP) {
        sched_yield();
    }
    if (is(pattern, "joined")) {
        atomic_store(&running, 0);
        pthread_join(thread[0], NULL);
        threads = 0;
    }
    pid_t child = fork();
    if (child == 0) {
        child_takes(pattern);
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        perror("fork");
        return 1;
    }
    atomic_store(&running, 0);
    for (int t = 0; t < threads; ++t) {
        pthread_join(thread[t], NULL);
    }
    if (WIFEXITED(status)) {
        printf("child exited %d\n", WEXITSTATUS(status));
    } else {
        printf("child hung\n");
    }
    return 0;
}
