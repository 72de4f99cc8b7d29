// A preload that passes every lock call the lens records straight on, doing nothing else: the
// floor under any recorder that interposes on them. Each real function is looked up once, as
// the library loads, and a failed lookup is named.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static struct {
    int (*mutex_lock)(pthread_mutex_t*);
    int (*mutex_unlock)(pthread_mutex_t*);
    int (*rwlock_rdlock)(pthread_rwlock_t*);
    int (*rwlock_wrlock)(pthread_rwlock_t*);
    int (*rwlock_unlock)(pthread_rwlock_t*);
    int (*sem_wait)(sem_t*);
    int (*sem_post)(sem_t*);
} real;

static void say(const char* text) {
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

static void* next(const char* name) {
    void* function = dlsym(RTLD_NEXT, name);
    if (function == NULL) {
        say("passthrough: no definition of ");
        say(name);
        say("\n");
        abort();
    }
    return function;
}

// dlsym answers with an object pointer; POSIX, unlike ISO C, lets it stand for a function.
#define LOOK_UP(field, name) (*(void**)& real.field = next(#name))

__attribute__((constructor)) static void look_up(void) {
    LOOK_UP(mutex_lock, pthread_mutex_lock);
    LOOK_UP(mutex_unlock, pthread_mutex_unlock);
    LOOK_UP(rwlock_rdlock, pthread_rwlock_rdlock);
    LOOK_UP(rwlock_wrlock, pthread_rwlock_wrlock);
    LOOK_UP(rwlock_unlock, pthread_rwlock_unlock);
    LOOK_UP(sem_wait, sem_wait);
    LOOK_UP(sem_post, sem_post);
}

int pthread_mutex_lock(pthread_mutex_t* m) {
    return real.mutex_lock(m);
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
    return real.mutex_unlock(m);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    return real.rwlock_rdlock(l);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    return real.rwlock_wrlock(l);
}

int pthread_rwlock_unlock(pthread_rwlock_t* l) {
    return real.rwlock_unlock(l);
}

int sem_wait(sem_t* s) {
    return real.sem_wait(s);
}

int sem_post(sem_t* s) {
    return real.sem_post(s);
}
