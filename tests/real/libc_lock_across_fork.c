/* A lock inside the C library that no call of the program shows: a thread calls localtime(),
 * which takes glibc's time-zone lock and, with TZ naming a FIFO nobody writes, blocks in open()
 * while holding it. The main thread forks; the child calls localtime() too and waits for that
 * lock for good. The parent reports how its child ended, then opens the FIFO for writing, which
 * lets the thread go. Usage: libc_lock_across_fork FIFO [at-exit] (TZ is set here); at-exit: the
 * child's call is made by an exit handler, as it calls exit(). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static _Atomic pid_t reader_tid;

static void tell_the_time(void) {
    time_t now = time(NULL);
    struct tm parts;
    localtime_r(&now, &parts);
}

__attribute__((noinline)) static void end_by_exit(void) {
    atexit(tell_the_time);
    exit(1); /* its handlers wait */
}

static void* read_zone(void* arg) {
    (void)arg;
    reader_tid = gettid();
    time_t now = time(NULL);
    struct tm parts;
    localtime_r(&now, &parts); /* blocks in open(FIFO) under the lock */
    return NULL;
}

/* Waits until the thread is blocked in openat(2) (syscall 257 on x86-64), as /proc tells: its
 * open of the FIFO is what holds the lock. */
static void wait_for_open(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", (int)tid);
    for (;;) {
        char text[32] = "";
        FILE* f = fopen(path, "re");
        if (f == NULL) {
            perror(path);
            exit(2);
        }
        int got = fgets(text, sizeof text, f) != NULL;
        fclose(f);
        if (got && strncmp(text, "257 ", 4) == 0) {
            return;
        }
        usleep(1000);
    }
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "at-exit") != 0)) {
        fprintf(stderr, "usage: libc_lock_across_fork FIFO [at-exit]\n");
        return 2;
    }
    char zone[4200];
    snprintf(zone, sizeof zone, ":%s", argv[1]);
    if (setenv("TZ", zone, 1) != 0) {
        perror("setenv");
        return 2;
    }
    alarm(60);
    pthread_t reader;
    int rc = pthread_create(&reader, NULL, read_zone, NULL);
    if (rc != 0) {
        fprintf(stderr, "pthread_create: %s\n", strerror(rc));
        return 2;
    }
    while (reader_tid == 0) {
        usleep(1000);
    }
    wait_for_open(reader_tid);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        alarm(60);
        if (argc == 3) {
            end_by_exit();
        }
        tell_the_time();
        _exit(1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        perror("waitpid");
        return 2;
    }
    if (WIFSIGNALED(status)) {
        printf("parent: child killed by signal %d\n", WTERMSIG(status));
    } else {
        printf("parent: child exited %d\n", WEXITSTATUS(status));
    }
    int writer = open(argv[1], O_WRONLY | O_CLOEXEC); /* the thread's open returns */
    if (writer < 0) {
        perror("open");
        return 2;
    }
    close(writer);
    pthread_join(reader, NULL);
    return 0;
}
