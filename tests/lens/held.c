// A lock of the program's own held at a fork, taken in a function of its own; the child then
// waits for its copy, for good (fork-locks ends it as hung), and the parent tells how it ended.
//
//   held thread     a thread named "holder" takes the lock in take_the_lock and waits there,
//                   inside it, while the main thread forks
//   held returned   the main thread takes it in take_and_return, which returns before the fork
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int ready[2];
static int release[2];

__attribute__((noinline)) static void take_the_lock(void) {
    pthread_mutex_lock(&lock); // site: take_the_lock
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) {
        _exit(3);
    }
    pthread_mutex_unlock(&lock);
}

static void* holder(void* arg) {
    prctl(PR_SET_NAME, "holder");
    take_the_lock();
    return arg;
}

__attribute__((noinline)) static void take_and_return(void) {
    pthread_mutex_lock(&lock);         // site: take_and_return
    __asm__ volatile("" ::: "memory"); // not a tail call: the site is here, not in main
}

static void wait_in_child(void) {
    pthread_mutex_lock(&lock); // child: waits for its copy
    _exit(0);
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    pthread_t thread = 0;
    char byte = 0;
    if (pipe(ready) != 0 || pipe(release) != 0) {
        return 2;
    }
    if (strcmp(mode, "thread") == 0) {
        if (pthread_create(&thread, NULL, holder, NULL) != 0 || read(ready[0], &byte, 1) != 1) {
            return 2;
        }
    } else if (strcmp(mode, "returned") == 0) {
        take_and_return();
    } else {
        fprintf(stderr, "usage: held thread|returned\n");
        return 2;
    }
    pid_t child = fork();
    if (child == 0) {
        wait_in_child();
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return 2;
    }
    printf("child: %s\n", WIFSIGNALED(status) ? "killed" : "exited");
    if (strcmp(mode, "thread") == 0) {
        if (write(release[1], &byte, 1) != 1 || pthread_join(thread, NULL) != 0) {
            return 2;
        }
    } else {
        pthread_mutex_unlock(&lock);
    }
    return 0;
}
