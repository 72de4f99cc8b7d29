/* Blocks for good in one of a few ways, for the examiner to name from outside; each mode prints
 * the addresses of the words its threads wait on, then "ready". Ends itself after 60 s.
 *   futex   the main thread and two others in FUTEX_WAIT on words of its own
 *   mutex   one thread holds a mutex and blocks in read(); another waits for the mutex
 *   spin    as mutex, with one thread more that spins: never hung
 *   libc    as mutex, on the lock of stdout inside the C library */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int hung_futex_word;
static struct {
    int first;
    int second; /* a word inside a symbol: named as hung_pair+0x4 */
} hung_pair;
static pthread_mutex_t hung_mutex = PTHREAD_MUTEX_INITIALIZER;
static int held[2];  /* the holder writes once it holds the lock */
static int never[2]; /* nobody writes: the holder's read() blocks for good */
static const char* mode;

static void die(const char* call) {
    perror(call);
    exit(2);
}

static void futex_wait_forever(int* word) {
    for (;;) { /* again on EINTR or a spurious wake */
        syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, 0, NULL, NULL, 0);
    }
}

static void* waits_on_pair(void* unused) {
    (void)unused;
    futex_wait_forever(&hung_pair.second);
    return NULL;
}

static void* holds(void* unused) {
    (void)unused;
    pthread_setname_np(pthread_self(), "holder");
    if (strcmp(mode, "libc") == 0) {
        flockfile(stdout);
    } else if ((errno = pthread_mutex_lock(&hung_mutex)) != 0) {
        die("pthread_mutex_lock");
    }
    if (write(held[1], "h", 1) != 1) {
        die("write");
    }
    char byte;
    for (;;) {
        if (read(never[0], &byte, 1) >= 0) {
            die("read: an end of file nobody could write");
        }
    }
    return NULL;
}

static void* waits(void* unused) {
    (void)unused;
    pthread_setname_np(pthread_self(), "waiter");
    char byte;
    if (read(held[0], &byte, 1) != 1) {
        die("read");
    }
    if (strcmp(mode, "libc") == 0) {
        flockfile(stdout);
    } else {
        pthread_mutex_lock(&hung_mutex);
    }
    return NULL;
}

static void* spins(void* unused) {
    (void)unused;
    for (volatile unsigned long n = 0;; n = n + 1) {
    }
    return NULL;
}

static void start(void* (*body)(void*)) {
    pthread_t thread;
    if ((errno = pthread_create(&thread, NULL, body, NULL)) != 0) {
        die("pthread_create");
    }
}

int main(int argc, char** argv) {
    alarm(60);
    mode = argc > 1 ? argv[1] : "futex";
    if (strcmp(mode, "futex") == 0) {
        printf("hung_futex_word %p\nhung_pair.second %p\nready\n", (void*)&hung_futex_word,
               (void*)&hung_pair.second);
        fflush(stdout);
        start(waits_on_pair);
        start(waits_on_pair);
        futex_wait_forever(&hung_futex_word);
    }
    if (pipe(held) != 0 || pipe(never) != 0) {
        die("pipe");
    }
    /* glibc's _IO_lock_t starts with its futex word. */
    printf("hung_mutex %p\nstdout_lock %p\nready\n", (void*)&hung_mutex, (void*)stdout->_lock);
    fflush(stdout);
    pthread_t waiter;
    start(holds);
    if ((errno = pthread_create(&waiter, NULL, waits, NULL)) != 0) {
        die("pthread_create");
    }
    if (strcmp(mode, "spin") == 0) {
        start(spins);
    }
    pthread_join(waiter, NULL);
    return 1;
}
