// Waits that look like hangs from outside but end by themselves, and one that does not, for
// fork-locks to tell apart. Each mode forks a child that waits; the parent waits for it and
// prints how it ended.
//   waits clone-vm     the child's main thread waits on a private futex word that a helper
//                      process, made by clone(CLONE_VM) and so sharing its memory, wakes later
//   waits alarm        the child waits on a semaphore its SIGALRM handler posts (alarm(2))
//   waits timer        the same, with a POSIX timer (timer_create) that sends SIGUSR1
//   waits futex-waitv  the child waits in futex_waitv(2) on a word nobody wakes: a hang (ended
//                      by its alarm after 60 s at the latest)
//   waits aborts       the child aborts: its end is known to its parent's wait alone
#define _GNU_SOURCE
#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const struct timespec kLater = {2, 0}; // well past the tests' --hang-after
static atomic_int word;
static sem_t posted;
static char helper_stack[64 * 1024];

static void die(const char* call) {
    perror(call);
    exit(2);
}

static void futex_wait_untimed(atomic_int* at) {
    while (atomic_load(at) == 0) {
        syscall(SYS_futex, at, FUTEX_WAIT_PRIVATE, 0, NULL, NULL, 0);
    }
}

static int wake_later(void* unused) {
    (void)unused;
    nanosleep(&kLater, NULL);
    atomic_store(&word, 1);
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
    return 0;
}

static void clone_vm(void) {
    pid_t helper = clone(wake_later, helper_stack + sizeof helper_stack, CLONE_VM | SIGCHLD, NULL);
    if (helper < 0) {
        die("clone");
    }
    futex_wait_untimed(&word);
    waitpid(helper, NULL, 0);
}

static void post(int signal) {
    (void)signal;
    sem_post(&posted);
}

static void wait_posted(void) {
    while (sem_wait(&posted) != 0 && errno == EINTR) {
    }
}

static void on_signal(int signal) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = post;
    if (sigaction(signal, &action, NULL) != 0) {
        die("sigaction");
    }
}

static void by_alarm(void) {
    on_signal(SIGALRM);
    alarm((unsigned)kLater.tv_sec);
    wait_posted();
}

static void by_timer(void) {
    on_signal(SIGUSR1);
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR1;
    timer_t timer;
    struct itimerspec when = {{0, 0}, kLater};
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 || timer_settime(timer, 0, &when, NULL) != 0) {
        die("timer_create");
    }
    wait_posted();
}

static void aborts(void) {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none); // no core file left behind
    abort();
}

static void waitv_forever(void) {
    alarm(60); // left at its default, an alarm ends the process rather than its wait: no way out
    struct futex_waitv waiter;
    memset(&waiter, 0, sizeof waiter);
    waiter.uaddr = (uintptr_t)&word;
    waiter.flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
    for (;;) {
        syscall(SYS_futex_waitv, &waiter, 1, 0, NULL, 0);
    }
}

int main(int argc, char** argv) {
    const char* mode = argc == 2 ? argv[1] : "";
    void (*wait_for)(void) = strcmp(mode, "clone-vm") == 0      ? clone_vm
                             : strcmp(mode, "alarm") == 0       ? by_alarm
                             : strcmp(mode, "timer") == 0       ? by_timer
                             : strcmp(mode, "futex-waitv") == 0 ? waitv_forever
                             : strcmp(mode, "aborts") == 0      ? aborts
                                                                : NULL;
    if (wait_for == NULL) {
        fprintf(stderr, "usage: waits clone-vm | alarm | timer | futex-waitv | aborts\n");
        return 2;
    }
    sem_init(&posted, 0, 0);
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        die("fork");
    }
    if (child == 0) {
        wait_for();
        printf("child: woken\n");
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) < 0) {
        die("waitpid");
    }
    if (WIFEXITED(status)) {
        printf("parent: child exited %d\n", WEXITSTATUS(status));
    } else {
        printf("parent: child killed by %s\n", sigabbrev_np(WTERMSIG(status)));
    }
    return 0;
}
