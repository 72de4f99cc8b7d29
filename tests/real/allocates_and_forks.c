/* Four threads allocate and free without pause while the main thread forks 20 children, each of
 * which allocates, frees and exits 0. Run with an allocator preloaded (jemalloc), whose atfork
 * handlers lock every mutex of its own before the fork and re-initialize them in the child.
 * Prints whether the preloaded allocator is the one in use and each child's status. Ends in
 * seconds: the threads stop once the last child is reaped. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kThreads = 4, kForks = 20 };

static atomic_int stop;
static atomic_int started;

static void* allocate(void* arg) {
    (void)arg;
    size_t size = 16;
    for (int first = 1; !atomic_load(&stop); first = 0) {
        void* block = malloc(size);
        if (block == NULL) {
            abort();
        }
        memset(block, 1, size);
        free(block);
        size = size >= 65536 ? 16 : size * 2;
        if (first) {
            atomic_fetch_add(&started, 1);
        }
    }
    return NULL;
}

int main(void) {
    /* jemalloc's own entry point is there only when it is the allocator in use. */
    printf("allocator: %s\n", dlsym(RTLD_DEFAULT, "mallctl") != NULL ? "jemalloc" : "glibc");
    pthread_t threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        int rc = pthread_create(&threads[i], NULL, allocate, NULL);
        if (rc != 0) {
            fprintf(stderr, "pthread_create: %s\n", strerror(rc));
            return 2;
        }
    }
    while (atomic_load(&started) < kThreads) { /* every thread in the allocator before the first fork */
        usleep(1000);
    }
    int failed = 0;
    for (int i = 0; i < kForks; ++i) {
        usleep(2000); /* the threads deep in the allocator when the fork comes */
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 2;
        }
        if (pid == 0) {
            alarm(10); /* a child hung in the allocator ends itself */
            for (size_t size = 16; size <= 65536; size *= 2) {
                free(malloc(size));
            }
            _exit(0);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) {
            perror("waitpid");
            return 2;
        }
        printf("child %d: %s %d\n", i, WIFEXITED(status) ? "status" : "signal",
               WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    atomic_store(&stop, 1);
    for (int i = 0; i < kThreads; ++i) {
        pthread_join(threads[i], NULL);
    }
    return failed == 0 ? 0 : 1;
}
