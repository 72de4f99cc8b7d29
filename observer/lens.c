// The lens (FORK_OBSERVER_LOCKS=1): every lock each thread holds, so that the child of a fork can
// tell, from its own copy of the parent's memory, which threads the parent had and which locks
// they held at the instant of the copy; then what the child does with each of those locks.
//
// Each thread keeps its own record in initial-exec TLS: no system call, global lock or
// allocation on the path of a lock call, and only the owning thread writes its record but for its
// name, which a thread that names it writes too (under the record's own name lock). A record
// lies within one page (aligned to 2048, smaller than that), because fork copies the memory page
// by page while other threads run on: a page is copied whole at one instant. While a thread
// changes its record its sequence is odd, and a child that finds it odd reports that thread as
// uncertain rather than guess at its locks. The registry of records, the tables and each
// thread's stack of held locks are bounded; what does not fit is counted and reported.
//
// Other threads at the fork exist in the child only as their records. The atfork child handlers
// run inside the fork call, before it returns: the forking thread's first lock call there, seen
// by its new pid, makes the report before anything else happens; otherwise it is made when fork
// returns 0. vfork and posix_spawn are exec paths, told as such (exec.c).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include "observer.h"

enum {
    HELD_MAX = 64,      // locks one thread holds at once
    THREADS_MAX = 4096, // threads alive at once
    COPIED_MAX = 1024,  // locks held at a fork, followed in the child
    OBJECTS_MAX = 1024, // loaded objects, to name a call's site by
    NAME_MAX_BYTES = 16 // a thread's name, with its NUL, as the kernel keeps it
};

// glibc's bits of a mutex's __data.__kind (nptl/pthreadP.h), which the headers do not export.
enum { KIND_MASK = 3, KIND_ROBUST = 16, KIND_PRIO_INHERIT = 32, KIND_PRIO_PROTECT = 64 };

enum lock_type { LOCK_MUTEX, LOCK_RWLOCK, LOCK_SEMAPHORE };
enum lock_mode { HOLD_WRITE, HOLD_READ };
enum lock_op { OP_TAKE, OP_TRY, OP_RELEASE, OP_INIT, OP_DESTROY };
enum record_state { RECORD_NEW, RECORD_REGISTERED, RECORD_ENDED };

struct held {
    const void* lock;
    const void* site; // the return address of the call that took it
    unsigned char type;
    unsigned char mode;
};

struct thread_record {
    atomic_uint sequence; // odd while the owner changes the record
    int tid;
    int depth;
    unsigned overflow; // takings that found the stack full, less releases of them
    int slot;          // in the registry, or -1
    int state;
    int named;                    // its name was set through a call we saw; else /proc tells it
    atomic_uintptr_t name_writer; // the record of the thread writing the name, or 0
    atomic_int name_unknown;      // a write given up (a signal handler's, over its own thread's)
    pthread_t handle;             // for a pthread_setname_np of another thread to find the record by
    int in_fork;
    pid_t fork_pid; // getpid() at the fork, to know the child by
    int reported;
    char name[NAME_MAX_BYTES];
    struct held held[HELD_MAX];
};

_Static_assert(sizeof(struct thread_record) <= 2048, "a record lies within one page");

static __thread struct thread_record self __attribute__((tls_model("initial-exec"), aligned(2048)));

// A lock held at the fork, in the child.
struct copied {
    const void* lock;
    const void* site;
    int holder;
    unsigned char type;
};

struct object {
    uintptr_t begin;
    uintptr_t end;
    uintptr_t base;
    const char* name;
};

static struct {
    int on;
    _Atomic(struct thread_record*) registry[THREADS_MAX];
    atomic_uint next_slot;
    atomic_uint registry_overflow;
    pthread_key_t key;
    char exe[PATH_MAX];
    struct object objects[OBJECTS_MAX];
    int object_count;
    atomic_int objects_busy;
    struct copied copied[COPIED_MAX];
    int copied_count;
    unsigned copied_overflow;
} lens;

// Nonzero while some thread of this process is inside fork, or while the child has copied locks
// to follow: only then do lock calls take the slow path.
static atomic_int lens_slow;

struct lock_call {
    const void* lock;
    const char* name;
    const void* site;
    unsigned char type;
    unsigned char mode;
    unsigned char op;
};

#define LOCK_CALL(lock, type, mode, op)                                                                      \
    { (lock), __func__, __builtin_return_address(0), (type), (mode), (op) }

static inline void begin_update(struct thread_record* r) {
    unsigned s = atomic_load_explicit(&r->sequence, memory_order_relaxed);
    atomic_store_explicit(&r->sequence, s + 1, memory_order_relaxed);
    atomic_thread_fence(memory_order_release);
}

static inline void end_update(struct thread_record* r) {
    unsigned s = atomic_load_explicit(&r->sequence, memory_order_relaxed);
    atomic_store_explicit(&r->sequence, s + 1, memory_order_release);
}

static void ended(void* record) {
    struct thread_record* r = record;
    if (r->slot >= 0) {
        atomic_store_explicit(&lens.registry[r->slot], NULL, memory_order_release);
    }
    r->state = RECORD_ENDED; // a lock call in a later destructor is not recorded
}

// The name's writers take turns. One that finds itself at work (a signal handler's call over
// its own thread's) cannot wait for itself: it leaves the name to /proc at the fork.
static int name_take(struct thread_record* r) {
    uintptr_t me = (uintptr_t)&self;
    uintptr_t writer = 0;
    while (!atomic_compare_exchange_weak_explicit(&r->name_writer, &writer, me, memory_order_acquire,
                                                  memory_order_relaxed)) {
        if (writer == me) {
            atomic_store_explicit(&r->name_unknown, 1, memory_order_relaxed);
            return 0;
        }
        if (writer != 0) {
            sched_yield();
        }
        writer = 0;
    }
    return 1;
}

static void name_give(struct thread_record* r) {
    atomic_store_explicit(&r->name_writer, 0, memory_order_release);
}

// Once per thread, at its start or its first lock call; 0 when it cannot be recorded.
static int register_self(void) {
    struct thread_record* r = &self;
    if (r->state != RECORD_NEW) {
        return r->state == RECORD_REGISTERED;
    }
    r->tid = gettid();
    r->handle = pthread_self();
    r->slot = -1;
    unsigned start = atomic_fetch_add_explicit(&lens.next_slot, 1, memory_order_relaxed);
    for (unsigned i = 0; i < THREADS_MAX && r->slot < 0; ++i) {
        unsigned slot = (start + i) % THREADS_MAX;
        struct thread_record* expected = NULL;
        if (atomic_compare_exchange_strong(&lens.registry[slot], &expected, r)) {
            r->slot = (int)slot;
        }
    }
    if (r->slot < 0) {
        atomic_fetch_add_explicit(&lens.registry_overflow, 1, memory_order_relaxed);
    }
    // Read once the record can be found: a thread that names this one either finds it and
    // writes the name, or named it in the kernel before this read.
    if (name_take(r)) {
        if (!r->named) {
            REAL(prctl)(PR_GET_NAME, r->name);
        }
        name_give(r);
    }
    r->state = RECORD_REGISTERED;
    pthread_setspecific(lens.key, r); // for the destructor at the thread's end
    return 1;
}

// Inlined into each wrapper with its constant type, mode and operation: the hot path.
#define HOT static inline __attribute__((always_inline))

HOT void push(const struct lock_call* c) {
    struct thread_record* r = &self;
    if (__builtin_expect(r->state != RECORD_REGISTERED, 0) && !register_self()) {
        return;
    }
    int d = r->depth;
    if (d >= HELD_MAX) {
        ++r->overflow;
        return;
    }
    begin_update(r);
    r->held[d].lock = c->lock;
    r->held[d].site = c->site;
    r->held[d].type = c->type;
    r->held[d].mode = c->mode;
    r->depth = d + 1;
    end_update(r);
}

// Takes the thread's latest entry of the lock off its stack: into *out when given. 0 if none.
HOT int pop(const void* lock, struct held* out) {
    struct thread_record* r = &self;
    for (int i = r->depth - 1; i >= 0; --i) {
        if (r->held[i].lock == lock) {
            if (out != NULL) {
                *out = r->held[i];
            }
            begin_update(r);
            if (i < r->depth - 1) { // most often the latest: nothing to move
                memmove(&r->held[i], &r->held[i + 1], (size_t)(r->depth - 1 - i) * sizeof r->held[0]);
            }
            r->depth -= 1;
            end_update(r);
            return 1;
        }
    }
    return 0;
}

// Puts back an entry taken off by pop, as it was.
static void restore(const struct held* h) {
    struct lock_call c = {h->lock, NULL, h->site, h->type, h->mode, OP_TAKE};
    push(&c);
}

HOT void record(const struct lock_call* c, int rc) {
    switch (c->op) {
    case OP_TAKE:
    case OP_TRY:
        if (rc == 0 || (c->type == LOCK_MUTEX && rc == EOWNERDEAD)) {
            push(c);
        }
        break;
    case OP_RELEASE:
        if (rc == 0 && !pop(c->lock, NULL) && self.overflow > 0) {
            --self.overflow; // the release of a taking the full stack could not hold
        }
        break;
    default:
        break;
    }
}

// Where a call site lies: its object's path and its offset from the object's base.
static const struct object* object_of(const void* site, uintptr_t* offset) {
    uintptr_t a = (uintptr_t)site;
    for (int i = 0; i < lens.object_count; ++i) {
        if (a >= lens.objects[i].begin && a < lens.objects[i].end) {
            *offset = a - lens.objects[i].base;
            return &lens.objects[i];
        }
    }
    *offset = a;
    return NULL;
}

static void field_site(struct line* l, const void* site) {
    uintptr_t offset = 0;
    const struct object* object = object_of(site, &offset);
    field_encoded(l, FIELD_SITE_OBJECT, object != NULL ? object->name : "?");
    char hex[32];
    snprintf(hex, sizeof hex, "0x%lx", (unsigned long)offset);
    field_text(l, FIELD_SITE_OFFSET, hex);
}

static int note_object(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    if (lens.object_count >= OBJECTS_MAX) {
        return 1;
    }
    uintptr_t begin = UINTPTR_MAX;
    uintptr_t end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type == PT_LOAD) {
            uintptr_t b = info->dlpi_addr + ph->p_vaddr;
            begin = b < begin ? b : begin;
            end = b + ph->p_memsz > end ? b + ph->p_memsz : end;
        }
    }
    if (begin < end) {
        struct object* o = &lens.objects[lens.object_count++];
        o->begin = begin;
        o->end = end;
        // Offsets count from the object's first mapped page, as its symbols are looked up: for
        // a shared object or PIE that is the load bias, for a fixed-address executable it is not.
        o->base = begin & ~((uintptr_t)sysconf(_SC_PAGESIZE) - 1);
        o->name = info->dlpi_name != NULL && info->dlpi_name[0] != '\0' ? info->dlpi_name : lens.exe;
    }
    return 0;
}

// Threads inside dl_iterate_phdr, which holds the loader's lock across its callbacks (a
// profiler or a backtrace walking the objects): a fork must not wait for them, as it would not
// without the lens, so the objects noted at an earlier fork stand then.
static atomic_int iterating;
static __thread int iterating_here __attribute__((tls_model("initial-exec")));

int dl_iterate_phdr(int (*callback)(struct dl_phdr_info*, size_t, void*), void* data) {
    atomic_fetch_add(&iterating, 1);
    ++iterating_here;
    int rc = REAL(dl_iterate_phdr)(callback, data);
    --iterating_here;
    atomic_fetch_sub(&iterating, 1);
    return rc;
}

// The loaded objects, noted in the parent before each fork: the child names sites from this
// copy, since the loader's own lock may be held in it by a thread it does not have.
static void note_objects(void) {
    if (atomic_load(&iterating) > iterating_here) {
        return;
    }
    if (atomic_exchange(&lens.objects_busy, 1) == 0) {
        lens.object_count = 0;
        dl_iterate_phdr(note_object, NULL);
        atomic_store(&lens.objects_busy, 0);
    }
}

static const char* mutex_kind(const pthread_mutex_t* m, char* buffer, size_t size) {
    int kind = m->__data.__kind;
    snprintf(buffer, size, "%s%s%s%s", (kind & KIND_ROBUST) ? "robust_" : "",
             (kind & KIND_PRIO_INHERIT) ? "pi_" : "", (kind & KIND_PRIO_PROTECT) ? "pp_" : "",
             mutex_kind_name(kind & KIND_MASK));
    return buffer;
}

static const char* lock_kind(const struct held* h, char* buffer, size_t size) {
    switch (h->type) {
    case LOCK_MUTEX:
        return mutex_kind(h->lock, buffer, size);
    case LOCK_RWLOCK:
        switch (((const pthread_rwlock_t*)h->lock)->__data.__flags) {
        case PTHREAD_RWLOCK_PREFER_READER_NP:
            return "prefer_reader";
        case PTHREAD_RWLOCK_PREFER_WRITER_NP:
            return "prefer_writer";
        case PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP:
            return "prefer_writer_nonrecursive";
        default:
            return "other";
        }
    default:
        return "counting";
    }
}

static const char* const type_names[] = {TYPE_MUTEX, TYPE_RWLOCK, TYPE_SEMAPHORE};

// The thread's name at the fork: as it was set through a call we saw, else as the kernel has it
// (a name set in a way we do not see, or caught being written), else as it was when the thread
// began. The parent's thread may have ended by now: a name we saw set is never asked of /proc.
static const char* thread_name(const struct thread_record* r, pid_t parent, char* buffer, size_t size) {
    if (!r->named || atomic_load(&r->name_writer) != 0 || atomic_load(&r->name_unknown)) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/task/%d/comm", (int)parent, r->tid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, buffer, size - 1) : -1;
        if (fd >= 0) {
            close(fd);
        }
        if (n > 0) {
            buffer[n - (buffer[n - 1] == '\n')] = '\0';
            return buffer;
        }
    }
    return r->name;
}

static void report_held(struct batch* b, const struct thread_record* r, int i, unsigned* held) {
    const struct held* h = &r->held[i];
    for (int j = 0; j < i; ++j) {
        if (r->held[j].lock == h->lock) {
            return; // merged into the first entry of the lock
        }
    }
    long long entries = 0;
    for (int j = i; j < r->depth; ++j) {
        entries += r->held[j].lock == h->lock;
    }
    long long count = entries;
    if (h->type == LOCK_MUTEX) {
        const pthread_mutex_t* m = h->lock;
        if ((m->__data.__kind & KIND_MASK) == PTHREAD_MUTEX_RECURSIVE && m->__data.__owner == r->tid) {
            count = m->__data.__count; // the lock's own count is the truth, past any overflow
        }
    }
    struct line l;
    if (line_start(&l, EVENT_FORK_HELD)) {
        char kind[48];
        field_address(&l, FIELD_LOCK, h->lock);
        field_text(&l, FIELD_TYPE, type_names[h->type]);
        field_text(&l, FIELD_KIND, lock_kind(h, kind, sizeof kind));
        field_text(&l, FIELD_MODE, h->mode == HOLD_READ ? MODE_READ : MODE_WRITE);
        field_number(&l, FIELD_OWNER, r->tid);
        field_number(&l, FIELD_COUNT, count);
        field_site(&l, h->site);
        batch_add(b, &l);
    }
    ++*held;
    if (lens.copied_count < COPIED_MAX) {
        struct copied* c = &lens.copied[lens.copied_count++];
        c->lock = h->lock;
        c->site = h->site;
        c->holder = r->tid;
        c->type = h->type;
    } else {
        ++lens.copied_overflow;
    }
}

// In the child, from its copy of the parent's memory: the threads, the locks they held, then
// the child's own registry of one thread and the table of copied locks to follow.
static void report(void) {
    struct thread_record* me = &self;
    me->reported = 1;
    struct batch b = {.length = 0};
    unsigned threads = 0;
    unsigned held = 0;
    unsigned long long overflow = atomic_load(&lens.registry_overflow);
    lens.copied_count = 0;
    lens.copied_overflow = 0;
    for (int slot = 0; slot < THREADS_MAX; ++slot) {
        struct thread_record* r = atomic_load_explicit(&lens.registry[slot], memory_order_acquire);
        if (r == NULL) {
            continue;
        }
        int uncertain = atomic_load_explicit(&r->sequence, memory_order_acquire) & 1;
        struct line l;
        if (line_start(&l, EVENT_FORK_THREAD)) {
            char name[NAME_MAX_BYTES + 1];
            field_number(&l, FIELD_TID, r->tid);
            field_encoded(&l, FIELD_NAME, thread_name(r, me->fork_pid, name, sizeof name));
            field_text(&l, FIELD_STATE, uncertain ? STATE_UNCERTAIN : STATE_OK);
            batch_add(&b, &l);
        }
        ++threads;
        overflow += r->overflow;
        for (int i = 0; !uncertain && i < r->depth; ++i) {
            report_held(&b, r, i, &held);
        }
    }
    overflow += lens.copied_overflow;
    struct line l;
    if (line_start(&l, EVENT_FORK_DONE)) {
        field_number(&l, FIELD_THREAD, me->tid);
        field_number(&l, FIELD_THREADS, threads);
        field_number(&l, FIELD_HELD, held);
        field_number(&l, FIELD_OVERFLOW, (long long)overflow);
        batch_add(&b, &l);
    }
    batch_flush(&b);

    for (int slot = 0; slot < THREADS_MAX; ++slot) {
        atomic_store_explicit(&lens.registry[slot], NULL, memory_order_relaxed);
    }
    atomic_store(&lens.registry_overflow, 0);
    me->tid = gettid();
    me->slot = 0;
    atomic_store(&me->name_writer, 0); // a writer of the parent's, caught at work, is not in the child
    atomic_store(&lens.registry[0], me);
    // This thread is still inside fork; the copied locks keep the slow path on after it.
    atomic_store(&lens_slow, 1 + (lens.copied_count > 0));
}

static struct copied* copied_entry(const void* lock) {
    for (int i = 0; i < lens.copied_count; ++i) {
        if (lens.copied[i].lock == lock) {
            return &lens.copied[i];
        }
    }
    return NULL;
}

static void forget_copied(struct copied* c) {
    *c = lens.copied[--lens.copied_count];
    if (lens.copied_count == 0) {
        atomic_fetch_sub(&lens_slow, 1);
    }
}

// The table of copied locks is the child's, but threads it starts later may share it: its few
// readers and writers (on the slow path only) take turns.
static atomic_flag copied_busy = ATOMIC_FLAG_INIT;

static void copied_take(void) {
    while (atomic_flag_test_and_set_explicit(&copied_busy, memory_order_acquire)) {
        sched_yield();
    }
}

static void copied_give(void) {
    atomic_flag_clear_explicit(&copied_busy, memory_order_release);
}

// The slow paths take the call by value: were its address to escape from the wrappers, each would
// build it in memory and read its constant fields back after the real call.
static __attribute__((noinline)) void slow_before(struct lock_call call) {
    const struct lock_call* c = &call;
    struct thread_record* me = &self;
    if (me->in_fork && !me->reported && getpid() != me->fork_pid) {
        report(); // an atfork child handler's call: the state before it
    }
    if (c->op != OP_TAKE || lens.copied_count == 0) {
        return;
    }
    copied_take();
    int copied = copied_entry(c->lock) != NULL;
    copied_give();
    struct line l;
    if (copied && line_start(&l, EVENT_CHILD_WAIT)) {
        field_address(&l, FIELD_LOCK, c->lock);
        field_text(&l, FIELD_CALL, c->name);
        field_site(&l, c->site);
        line_end(&l);
    }
}

static __attribute__((noinline)) void slow_after(struct lock_call call, int rc) {
    const struct lock_call* c = &call;
    if (lens.copied_count == 0) {
        return;
    }
    copied_take();
    struct copied* copied = copied_entry(c->lock);
    int found = copied != NULL;
    if (found && rc == 0 && c->op == OP_RELEASE) {
        forget_copied(copied); // one holder's hold given back
    } else if (found && rc == 0 && (c->op == OP_INIT || c->op == OP_DESTROY)) {
        while ((copied = copied_entry(c->lock)) != NULL) {
            forget_copied(copied);
        }
    }
    copied_give();
    struct line l;
    if (found && line_start(&l, EVENT_CHILD_OP)) {
        field_address(&l, FIELD_LOCK, c->lock);
        field_text(&l, FIELD_CALL, c->name);
        field_text(&l, FIELD_RC, error_name(rc));
        field_text(&l, FIELD_PHASE, self.in_fork ? PHASE_ATFORK : PHASE_AFTER);
        line_end(&l);
    }
}

HOT void lens_before(const struct lock_call* c) {
    if (__builtin_expect(atomic_load_explicit(&lens_slow, memory_order_relaxed) != 0, 0)) {
        slow_before(*c);
    }
}

// Returns rc, for the wrapper to hand on.
HOT int lens_after(const struct lock_call* c, int rc) {
    if (__builtin_expect(atomic_load_explicit(&lens_slow, memory_order_relaxed) != 0, 0)) {
        slow_after(*c, rc);
    }
    if (lens.on) {
        record(c, rc);
    }
    return rc;
}

void lens_mutex_init_before(const void* m) {
    struct lock_call c = {m, "pthread_mutex_init", NULL, LOCK_MUTEX, HOLD_WRITE, OP_INIT};
    lens_before(&c);
}

void lens_mutex_init_after(const void* m, int rc) {
    struct lock_call c = {m, "pthread_mutex_init", NULL, LOCK_MUTEX, HOLD_WRITE, OP_INIT};
    lens_after(&c, rc);
}

void lens_mutex_destroy_before(const void* m) {
    struct lock_call c = {m, "pthread_mutex_destroy", NULL, LOCK_MUTEX, HOLD_WRITE, OP_DESTROY};
    lens_before(&c);
}

void lens_mutex_destroy_after(const void* m, int rc) {
    struct lock_call c = {m, "pthread_mutex_destroy", NULL, LOCK_MUTEX, HOLD_WRITE, OP_DESTROY};
    lens_after(&c, rc);
}

void lens_fork_enter(void) {
    if (!lens.on) {
        return;
    }
    struct thread_record* me = &self;
    register_self();
    me->in_fork = 1;
    me->reported = 0;
    me->fork_pid = getpid();
    note_objects();
    atomic_fetch_add(&lens_slow, 1);
}

void lens_fork_leave(pid_t rc) {
    if (!lens.on) {
        return;
    }
    struct thread_record* me = &self;
    if (rc == 0 && !me->reported) {
        report();
    }
    me->in_fork = 0;
    atomic_fetch_sub(&lens_slow, 1);
}

__attribute__((constructor)) static void lens_start(void) {
    setup();
    const char* on = getenv(TRACE_ENV_LOCKS);
    if (on == NULL || strcmp(on, "1") != 0 || pthread_key_create(&lens.key, ended) != 0) {
        return;
    }
    ssize_t n = readlink("/proc/self/exe", lens.exe, sizeof lens.exe - 1);
    lens.exe[n > 0 ? n : 0] = '\0';
    register_self();
    lens.on = 1;
}

// Threads are registered as they start, so that the child knows every one the parent had, even
// one that has taken no lock. The routine and its argument reach the new thread in a start block
// of static storage, never the heap: the program allocates as it would without us (a block freed
// in the new thread would have glibc give that thread a malloc arena of its own, two mappings
// more a thread for every fork to copy). A block is claimed by its creator and given back by the
// new thread before the program's routine runs, so only threads created and not yet running hold
// one. With every block held the call passes straight through, and that thread registers at its
// first lock call: no lock of it goes unrecorded, though one that takes none is not told. A child
// forked meanwhile keeps the block of a thread it does not have: at most those still starting.
enum { STARTS_MAX = 1024 };

struct thread_start {
    atomic_flag held; // from its claim by the creator until the new thread has read it
    void* (*routine)(void*);
    void* arg;
};

static struct thread_start starts[STARTS_MAX];
static atomic_uint next_start;

static struct thread_start* claim_start(void* (*routine)(void*), void* arg) {
    unsigned first = atomic_fetch_add_explicit(&next_start, 1, memory_order_relaxed);
    for (unsigned i = 0; i < STARTS_MAX; ++i) {
        struct thread_start* s = &starts[(first + i) % STARTS_MAX];
        if (!atomic_flag_test_and_set_explicit(&s->held, memory_order_acquire)) {
            s->routine = routine;
            s->arg = arg;
            return s;
        }
    }
    return NULL;
}

static void give_back(struct thread_start* s) {
    atomic_flag_clear_explicit(&s->held, memory_order_release);
}

static void* registered_start(void* data) {
    struct thread_start* start = data;
    void* (*routine)(void*) = start->routine;
    void* arg = start->arg;
    give_back(start);
    register_self();
    return routine(arg);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    struct thread_start* start = lens.on ? claim_start(routine, arg) : NULL;
    if (start == NULL) {
        return REAL(pthread_create)(thread, attr, routine, arg);
    }
    int rc = REAL(pthread_create)(thread, attr, registered_start, start);
    // cppcheck-suppress knownConditionTrueFalse ; it takes the call through REAL for this one
    if (rc != 0) {
        give_back(start);
    }
    return rc;
}

// At most the kernel's 15 bytes of the name, which need not end within them.
static void set_name(struct thread_record* r, const char* name) {
    if (name_take(r)) {
        size_t length = strnlen(name, sizeof r->name - 1);
        memcpy(r->name, name, length);
        r->name[length] = '\0';
        r->named = 1;
        name_give(r);
    }
}

static void set_own_name(const char* name) {
    if (lens.on && register_self()) {
        set_name(&self, name);
    }
}

// Another thread's name, kept in its record now: at the fork that thread may have ended, and
// /proc would no longer tell it. One not registered yet reads the kernel's name as it registers.
static void set_name_of(pthread_t thread, const char* name) {
    for (int slot = 0; lens.on && slot < THREADS_MAX; ++slot) {
        struct thread_record* r = atomic_load_explicit(&lens.registry[slot], memory_order_acquire);
        if (r != NULL && pthread_equal(r->handle, thread)) {
            set_name(r, name);
            return;
        }
    }
}

int pthread_setname_np(pthread_t thread, const char* name) {
    int rc = REAL(pthread_setname_np)(thread, name);
    if (rc == 0 && pthread_equal(thread, pthread_self())) {
        set_own_name(name);
    } else if (rc == 0) {
        set_name_of(thread, name);
    }
    return rc;
}

// prctl's arguments past the option are as many as the option takes; glibc reads four.
int prctl(int option, ...) {
    va_list args;
    va_start(args, option);
    unsigned long a[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = va_arg(args, unsigned long);
    }
    va_end(args);
    int rc = REAL(prctl)(option, a[0], a[1], a[2], a[3]);
    if (rc == 0 && option == PR_SET_NAME) {
        set_own_name((const char*)a[0]); // NOLINT(performance-no-int-to-ptr): the kernel takes it so
    }
    return rc;
}

// Each wrapper first asks whether there is anything to record: with the lens off (and, for a
// mutex, not the probe's own) nothing is, and the call goes straight on as a tail call (the slow
// path is never on with the lens off: only the lens's forks turn it on). The code is laid out
// for the lens on, the path with the work to do.

// The mutexes: the probe's own is also recorded as before the lens; call, NULL or c.name, is
// what its event names.
#define MUTEX_CALL(name, op, event, call, ...)                                                               \
    __typeof__(&name) real = REAL(name);                                                                     \
    if (__builtin_expect(!lens.on, 0) && m != probe_mutex) {                                                 \
        return real(__VA_ARGS__);                                                                            \
    }                                                                                                        \
    struct lock_call c = LOCK_CALL(m, LOCK_MUTEX, HOLD_WRITE, op);                                           \
    lens_before(&c);                                                                                         \
    int rc = lens_after(&c, real(__VA_ARGS__));                                                              \
    probe_mutex_told(event, m, rc, call);                                                                    \
    return rc

int pthread_mutex_lock(pthread_mutex_t* m) {
    MUTEX_CALL(pthread_mutex_lock, OP_TAKE, EVENT_LOCK, NULL, m);
}

int pthread_mutex_trylock(pthread_mutex_t* m) {
    MUTEX_CALL(pthread_mutex_trylock, OP_TRY, EVENT_TRYLOCK, NULL, m);
}

int pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* deadline) {
    MUTEX_CALL(pthread_mutex_timedlock, OP_TAKE, EVENT_TIMEDLOCK, c.name, m, deadline);
}

int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const struct timespec* deadline) {
    MUTEX_CALL(pthread_mutex_clocklock, OP_TAKE, EVENT_TIMEDLOCK, c.name, m, clock, deadline);
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
    MUTEX_CALL(pthread_mutex_unlock, OP_RELEASE, EVENT_UNLOCK, NULL, m);
}

// The read-write locks.
#define RWLOCK_CALL(name, mode, op, ...)                                                                     \
    __typeof__(&name) real = REAL(name);                                                                     \
    if (__builtin_expect(!lens.on, 0)) {                                                                     \
        return real(__VA_ARGS__);                                                                            \
    }                                                                                                        \
    struct lock_call c = LOCK_CALL(l, LOCK_RWLOCK, mode, op);                                                \
    lens_before(&c);                                                                                         \
    return lens_after(&c, real(__VA_ARGS__))

int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_rdlock, HOLD_READ, OP_TAKE, l);
}

int pthread_rwlock_tryrdlock(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_tryrdlock, HOLD_READ, OP_TRY, l);
}

int pthread_rwlock_timedrdlock(pthread_rwlock_t* l, const struct timespec* deadline) {
    RWLOCK_CALL(pthread_rwlock_timedrdlock, HOLD_READ, OP_TAKE, l, deadline);
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* l, clockid_t clock, const struct timespec* deadline) {
    RWLOCK_CALL(pthread_rwlock_clockrdlock, HOLD_READ, OP_TAKE, l, clock, deadline);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_wrlock, HOLD_WRITE, OP_TAKE, l);
}

int pthread_rwlock_trywrlock(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_trywrlock, HOLD_WRITE, OP_TRY, l);
}

int pthread_rwlock_timedwrlock(pthread_rwlock_t* l, const struct timespec* deadline) {
    RWLOCK_CALL(pthread_rwlock_timedwrlock, HOLD_WRITE, OP_TAKE, l, deadline);
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* l, clockid_t clock, const struct timespec* deadline) {
    RWLOCK_CALL(pthread_rwlock_clockwrlock, HOLD_WRITE, OP_TAKE, l, clock, deadline);
}

int pthread_rwlock_unlock(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_unlock, HOLD_WRITE, OP_RELEASE, l);
}

int pthread_rwlock_init(pthread_rwlock_t* l, const pthread_rwlockattr_t* attr) {
    RWLOCK_CALL(pthread_rwlock_init, HOLD_WRITE, OP_INIT, l, attr);
}

int pthread_rwlock_destroy(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_destroy, HOLD_WRITE, OP_DESTROY, l);
}

// Semaphores used as locks: a thread that took one and has not posted it holds it. They answer
// -1 and errno; the lens sees the error number.
#define SEMAPHORE_CALL(name, op, ...)                                                                        \
    __typeof__(&name) real = REAL(name);                                                                     \
    if (__builtin_expect(!lens.on, 0)) {                                                                     \
        return real(__VA_ARGS__);                                                                            \
    }                                                                                                        \
    struct lock_call c = LOCK_CALL(s, LOCK_SEMAPHORE, HOLD_WRITE, op);                                       \
    lens_before(&c);                                                                                         \
    int rc = real(__VA_ARGS__);                                                                              \
    lens_after(&c, rc == 0 ? 0 : errno);                                                                     \
    return rc

int sem_wait(sem_t* s) {
    SEMAPHORE_CALL(sem_wait, OP_TAKE, s);
}

int sem_trywait(sem_t* s) {
    SEMAPHORE_CALL(sem_trywait, OP_TRY, s);
}

int sem_timedwait(sem_t* s, const struct timespec* deadline) {
    SEMAPHORE_CALL(sem_timedwait, OP_TAKE, s, deadline);
}

int sem_clockwait(sem_t* s, clockid_t clock, const struct timespec* deadline) {
    SEMAPHORE_CALL(sem_clockwait, OP_TAKE, s, clock, deadline);
}

int sem_post(sem_t* s) {
    SEMAPHORE_CALL(sem_post, OP_RELEASE, s);
}

int sem_init(sem_t* s, int shared, unsigned value) {
    SEMAPHORE_CALL(sem_init, OP_INIT, s, shared, value);
}

int sem_destroy(sem_t* s) {
    SEMAPHORE_CALL(sem_destroy, OP_DESTROY, s);
}

// A condition wait gives its mutex back while it waits and takes it again before it returns,
// inside the C library: the thread does not hold it meanwhile.
#define COND_WAIT(name, ...)                                                                                 \
    struct held taken;                                                                                       \
    int had = lens.on && pop(m, &taken);                                                                     \
    int rc = REAL(name)(__VA_ARGS__);                                                                        \
    if (had) {                                                                                               \
        restore(&taken);                                                                                     \
    }                                                                                                        \
    return rc

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* m) {
    COND_WAIT(pthread_cond_wait, cond, m);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* m, const struct timespec* deadline) {
    COND_WAIT(pthread_cond_timedwait, cond, m, deadline);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* m, clockid_t clock,
                           const struct timespec* deadline) {
    COND_WAIT(pthread_cond_clockwait, cond, m, clock, deadline);
}
