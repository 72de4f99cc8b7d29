/* A thread walks the loaded objects (dl_iterate_phdr, as a profiler or a backtrace does) and,
 * inside its callback, where the loader's lock is held, waits for the main thread to say it has
 * forked. Without a lens fork does not take that lock; an observer that did would keep the fork
 * from returning until the walker gave up after 10 s. Prints which of the two happened. */
#define _GNU_SOURCE
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int walking;
static int forked;

static int wait_for_the_fork(struct dl_phdr_info* info, size_t size, void* data) {
    (void)info;
    (void)size;
    int* released = data;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&mutex);
    walking = 1;
    pthread_cond_broadcast(&changed);
    int rc = 0;
    while (!forked && rc != ETIMEDOUT) {
        rc = pthread_cond_timedwait(&changed, &mutex, &deadline);
    }
    *released = forked;
    pthread_mutex_unlock(&mutex);
    return 1; /* one object is enough */
}

static void* walk(void* arg) {
    dl_iterate_phdr(wait_for_the_fork, arg);
    return NULL;
}

int main(void) {
    int released = 0;
    pthread_t walker;
    int rc = pthread_create(&walker, NULL, walk, &released);
    if (rc != 0) {
        fprintf(stderr, "pthread_create: %s\n", strerror(rc));
        return 2;
    }
    pthread_mutex_lock(&mutex);
    while (!walking) {
        pthread_cond_wait(&changed, &mutex);
    }
    pthread_mutex_unlock(&mutex);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        _exit(0);
    }
    pthread_mutex_lock(&mutex);
    forked = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
    pthread_join(walker, NULL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        perror("waitpid");
        return 2;
    }
    printf("walker: %s\n", released ? "released by the forking thread" : "gave up after 10 s");
    return released && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
