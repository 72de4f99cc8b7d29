// fork_loop FORKS [held]: forks and reaps FORKS times, each child ending at once, and nothing
// else; with "held", a worker holds a mutex all along, so that each child gets a copy held.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_barrier_t held, done;

static void* hold(void* unused) {
    (void)unused;
    pthread_mutex_lock(&mutex);
    pthread_barrier_wait(&held);
    pthread_barrier_wait(&done);
    pthread_mutex_unlock(&mutex);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 2 || (argc == 3 && strcmp(argv[2], "held") != 0) || argc > 3) {
        fprintf(stderr, "usage: fork_loop FORKS [held]\n");
        return 2;
    }
    long forks = strtol(argv[1], NULL, 10);
    int holding = argc == 3;
    pthread_t holder;
    if (holding) {
        pthread_barrier_init(&held, NULL, 2);
        pthread_barrier_init(&done, NULL, 2);
        if (pthread_create(&holder, NULL, hold, NULL) != 0) {
            return 1;
        }
        pthread_barrier_wait(&held);
    }
    for (long i = 0; i < forks; ++i) {
        pid_t child = fork();
        if (child < 0) {
            perror("fork");
            return 1;
        }
        if (child == 0) {
            _exit(0);
        }
        waitpid(child, NULL, 0);
    }
    if (holding) {
        pthread_barrier_wait(&done);
        pthread_join(holder, NULL);
    }
    return 0;
}
