// The probe's sequence in plain C on a raw recursive pthread mutex, for the benchmark to compare
// with: created before main, locked, fork, the child exit(0), the parent unlock, sleep, return 0.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

static pthread_mutex_t mutex;

__attribute__((constructor)) static void create_mutex(void) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

__attribute__((destructor)) static void destroy_mutex(void) {
    pthread_mutex_destroy(&mutex);
}

int main(void) {
    pthread_mutex_lock(&mutex);
    if (fork() == 0) {
        exit(0);
    }
    pthread_mutex_unlock(&mutex);
    sleep(100);
    return 0;
}
