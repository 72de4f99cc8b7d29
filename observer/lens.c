// The lens (FORK_OBSERVER_LOCKS=1): every lock each thread holds, so that the child of a fork can
// tell, from its own copy of the parent's memory, which threads the parent had and which locks
// they held at the instant of the copy; then what the child does with each of those locks.
//
// Each thread keeps its own record in initial-exec TLS: no system call, global lock or
// allocation on the path of a lock call, and only the owning thread writes its record (its name
// aside, which another thread may set). A record lies within one page (aligned to 4096, no larger
// than that). fork copies the memory page by page while other threads run on, but a thread whose
// write no longer reaches the child's copy is held in the kernel until the copy is done: the
// child sees of each thread a prefix of its writes, in order. So every change to a record is one
// store that leaves it whole: an entry is written before the depth that takes it in, and given
// back by lowering the depth or, below the top, by clearing its lock (a gap, gone with the
// entries above it). A lock call is marked in flight before the real call and settled after it:
// a child that finds a call in flight reads what it did from its own copy of the lock (the owner
// glibc records in a mutex or a write-locked rwlock; a rwlock's readers and a semaphore by
// count), so that it sees each lock as before the call or after it, never both. Only closing the
// gaps of a full stack takes more than one store: the record's sequence is odd meanwhile, and a
// child that finds it odd reports that thread as uncertain rather than guess at its locks. The
// registry of records, the tables and each thread's stack of held locks are bounded; what does
// not fit is counted and reported.
//
// Other threads at the fork exist in the child only as their records. The atfork child handlers
// run inside the fork call, before it returns: the forking thread's first lock call there, seen
// by its new pid, makes the report before anything else happens; otherwise it is made when fork
// returns 0. The locks listed then are the child's copies to follow, held by threads it does not
// have (its own thread's too: they were the parent's thread's); at the child's own forks they are
// listed again with that holder. vfork and posix_spawn are exec paths, told as such (exec.c).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <linux/futex.h>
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
#include <threads.h>
#include <time.h>
#include <unistd.h>

#include "copy_index.h"
#include "observer.h"

enum {
    HELD_MAX = 64,               // locks one thread holds at once
    THREADS_MAX = 4096,          // threads alive at once
    COPIED_MAX = COPY_INDEX_MAX, // locks held at a fork, followed in the child
    NAME_MAX_BYTES = 16          // a thread's name, with its NUL, as the kernel keeps it
};

// glibc's bits of a mutex's __data.__kind and __lock, of a rwlock's __readers (nptl/pthreadP.h,
// pthread_rwlock_common.c), which the headers do not export.
enum { KIND_MASK = 3, KIND_ROBUST = 16, KIND_PRIO_INHERIT = 32, KIND_PRIO_PROTECT = 64 };
#define PRIO_CEILING_MASK 0xfff80000U
enum { RWLOCK_WRPHASE = 1, RWLOCK_WRLOCKED = 2, RWLOCK_READER_SHIFT = 3 };

enum lock_type { LOCK_MUTEX, LOCK_RWLOCK, LOCK_SEMAPHORE };
enum lock_mode { HOLD_WRITE, HOLD_READ };
enum lock_op { OP_TAKE, OP_TRY, OP_WAIT, OP_RELEASE, OP_INIT, OP_DESTROY };
enum record_state { RECORD_NEW, RECORD_REGISTERED, RECORD_ENDED };
// A lock call in flight: a taking, a release of an entry, a condition wait on an entry's mutex.
enum flight { FLIGHT_NONE, FLIGHT_TAKE, FLIGHT_RELEASE, FLIGHT_WAIT };

// A C11 call's thrd_error, which says no more.
enum { RC_THRD_ERROR = -1 };

// No entry: the call marks nothing in flight.
enum { NO_MARK = -1 };

struct held {
    _Atomic(const void*) lock; // NULL: given back below the top
    const void* site;          // the return address of the call that took it
    const void* sp;            // the caller's stack and frame pointers there, for the tool to
    const void* fp;            // unwind the holder's stack from in the child's copy of it
    unsigned char type;
    unsigned char mode;
};

// A call in flight: its flight and, shifted past it, the taking's depth or the entry it is about;
// 0 when none. One store marks it, one clears it. A taking writes its entry before the mark, at
// the depth it goes at, and raises the depth after the real call; past a full stack, it gives
// its lock here instead.
enum { FLIGHT_BITS = 2, FLIGHT_MASK = 3 };

struct in_flight {
    atomic_int mark;
    const void* lock; // a taking past a full stack
    unsigned char type;
    unsigned char mode;
};

// Of name_state: bit 0 picks the current of the two names; NAMED, when set through a call the
// lens saw (else the kernel's word on the name stands, and the record's is the one at the start).
enum { NAME_SLOT = 1, NAMED = 2 };

struct thread_record {
    atomic_uint sequence; // odd while the stack's gaps are closed
    int tid;
    _Atomic int depth;
    unsigned overflow; // takings that found the stack full, less releases of them
    int slot;          // in the registry, or -1
    int state;
    int ends; // times the destructor at its end has run
    int in_fork;
    pid_t fork_pid; // getpid() at the fork, to know the child by
    int reported;
    pthread_t handle;
    struct in_flight call;
    const void* no_room;          // the last lock the table of takers had no room for
    unsigned long long untracked; // this thread's takes of such locks
    atomic_int name_state;
    atomic_flag naming; // between the thread and another naming it
    char names[2][NAME_MAX_BYTES];
    struct held held[HELD_MAX];
};

_Static_assert(sizeof(struct thread_record) <= 4096, "a record lies within one page");

static __thread struct thread_record self __attribute__((tls_model("initial-exec"), aligned(4096)));

// A lock held at the fork, followed in the child, and listed again at the child's forks.
struct copied {
    _Atomic(const void*) lock; // NULL once given back or made anew in the child
    const void* site;
    int holder;
    long long count;
    unsigned char type;
    unsigned char mode;
};

// What a child's report writes lies together, before the tables: on one page with the registry's
// first slot, which the child writes too.
static struct {
    int on;
    atomic_uint next_slot;
    atomic_uint registry_overflow;
    pthread_key_t key;
    int copied_count;       // entries made, some given back since
    atomic_int copied_live; // entries still followed
    int indexed;            // whether copied_index holds any
    long long unfollowed;   // locks this process got held by threads it does not have, not followed
    _Atomic(struct thread_record*) registry[THREADS_MAX];
    char exe[PATH_MAX];
    struct copied copied[COPIED_MAX];
} lens;

// The copied locks' index, built at the child's report.
static struct copy_index copied_index;

// Nonzero while some thread of this process is inside fork (the count of them, below
// COPIES_FOLLOWED), or while the child has copied locks to follow (COPIES_FOLLOWED): only then do
// lock calls take the slow path, and with copies alone only those on a lock the index may hold.
static atomic_int lens_slow;
enum { COPIES_FOLLOWED = 1 << 16 };

struct lock_call {
    const void* lock;
    const char* name;
    const void* site;
    unsigned char type;
    unsigned char mode;
    unsigned char op;
    const void* sp; // the caller's, as they are at its return address
    const void* fp;
};

// The caller's stack pointer once the call returns is the wrapper's call frame address; its
// frame pointer register is the word the wrapper's own frame pointer points at (asking for the
// frame address gives the wrapper one at any optimisation level, where a register read would
// find whatever the compiler keeps there). Only a taking's are kept: the other wrappers, their
// operation a constant, keep no frame pointer of their own.
#define LOCK_CALL(lock, type, mode, op)                                                                      \
    {                                                                                                        \
        (lock), __func__, __builtin_return_address(0), (type), (mode), (op),                                 \
            (op) <= OP_WAIT ? __builtin_dwarf_cfa() : NULL,                                                  \
            (op) <= OP_WAIT ? *(const void* const*)__builtin_frame_address(0) : NULL                         \
    }

static inline void begin_update(struct thread_record* r) {
    unsigned s = atomic_load_explicit(&r->sequence, memory_order_relaxed);
    atomic_store_explicit(&r->sequence, s + 1, memory_order_relaxed);
    atomic_thread_fence(memory_order_release);
}

static inline void end_update(struct thread_record* r) {
    unsigned s = atomic_load_explicit(&r->sequence, memory_order_relaxed);
    atomic_store_explicit(&r->sequence, s + 1, memory_order_release);
}

// A pointer the lens keeps const, for a C library call that takes it writable and reads it only.
static void* as_argument(const void* kept) {
    void* passed = NULL;
    memcpy(&passed, &kept, sizeof passed);
    return passed;
}

static const char* rc_name(int rc) {
    return rc == RC_THRD_ERROR ? TRACE_THRD_ERROR : error_name(rc);
}

static void history_ended(struct thread_record* r);

// At the thread's end: it stays registered through the later rounds of destructors, whose lock
// calls are recorded too, and leaves the registry in the last one glibc runs.
static void ended(void* record) {
    struct thread_record* r = record;
    if (++r->ends < PTHREAD_DESTRUCTOR_ITERATIONS) {
        pthread_setspecific(lens.key, r);
        return;
    }
    if (r->slot >= 0) {
        atomic_store_explicit(&lens.registry[r->slot], NULL, memory_order_release);
    }
    history_ended(r);
    r->state = RECORD_ENDED; // a lock call after the last destructor is not recorded
}

// Once per thread, at its start or its first lock call; 0 when it cannot be recorded.
// The end of the slots ever given out: a thread's first try is the next slot in turn, and one
// past it is taken only once the turns have gone round. Scans stop there, so that a fork's child
// touches no page of the registry that no thread used (each would be a fault in every child).
static int registry_end(void) {
    unsigned given = atomic_load_explicit(&lens.next_slot, memory_order_relaxed);
    return given >= THREADS_MAX ? THREADS_MAX : (int)given;
}

static int register_self(void) {
    struct thread_record* r = &self;
    if (r->state != RECORD_NEW) {
        return r->state == RECORD_REGISTERED;
    }
    r->tid = gettid();
    r->slot = -1;
    r->handle = pthread_self();
    REAL(prctl)(PR_GET_NAME, r->names[0]);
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
    r->state = RECORD_REGISTERED;
    pthread_setspecific(lens.key, r); // for the destructor at the thread's end
    return 1;
}

// Inlined into each wrapper with its constant type, mode and operation: the hot path.
#define HOT static inline __attribute__((always_inline))

// A full stack without its gaps; the new depth (HELD_MAX when it has none).
static int close_gaps(struct thread_record* r) {
    int n = 0;
    begin_update(r);
    for (int i = 0; i < HELD_MAX; ++i) {
        const void* lock = atomic_load_explicit(&r->held[i].lock, memory_order_relaxed);
        if (lock != NULL) {
            r->held[n].site = r->held[i].site;
            r->held[n].sp = r->held[i].sp;
            r->held[n].fp = r->held[i].fp;
            r->held[n].type = r->held[i].type;
            r->held[n].mode = r->held[i].mode;
            atomic_store_explicit(&r->held[n].lock, lock, memory_order_relaxed);
            ++n;
        }
    }
    atomic_store_explicit(&r->depth, n, memory_order_relaxed);
    end_update(r);
    return n;
}

HOT void mark(struct thread_record* r, enum flight op, int at) {
    atomic_store_explicit(&r->call.mark, at << FLIGHT_BITS | (int)op, memory_order_release);
}

HOT void unmark(struct thread_record* r) {
    atomic_store_explicit(&r->call.mark, 0, memory_order_release);
}

// The thread's latest entry of the lock, or NO_MARK.
HOT int entry_of(const struct thread_record* r, const void* lock) {
    for (int i = atomic_load_explicit(&r->depth, memory_order_relaxed) - 1; i >= 0; --i) {
        if (atomic_load_explicit(&r->held[i].lock, memory_order_relaxed) == lock) {
            return i;
        }
    }
    return NO_MARK;
}

// Each lock's takers, for a child to tell which of the locks it takes other threads of its parent
// used (child_shared): a fork at another instant would have copied those held. Open addressing by
// the lock's address, never emptied: a lock made anew (init, destroy) starts its history again.
// A thread taking again a lock it took first only reads its entry. The fields are each stored
// whole: a child that finds an entry half written may name no site or another taker's, never a
// thread that did not take the lock.
enum {
    HISTORY_BITS = 12,
    HISTORY_SIZE = 1 << HISTORY_BITS, // locks
    HISTORY_PROBES = 16,              // slots a lock may lie past its own
    OTHERS_MAX = 1000                 // takes by others counted, at most: past it, only read
};

struct taker_history {
    _Atomic(const void*) lock;
    _Atomic int first; // tid; 0 until written, or since the lock was made anew
    _Atomic int other; // the last taker other than the first; 0: none
    _Atomic(const void*) first_site;
    _Atomic(const void*) other_site;
    atomic_uint others; // takes by threads other than the first, up to OTHERS_MAX
    _Atomic pid_t told; // the process that told the lock's history, or 0
};

static struct {
    struct taker_history entries[HISTORY_SIZE];
    atomic_ullong untracked; // takes of locks the table had no room for, by threads that ended
    pid_t child;             // in a fork's child: its pid, for its first use of each lock
    int forking;             // and its thread's tid in the parent
} history;

static __attribute__((noinline)) void note_use_slow(int tid, struct lock_call call);

static inline unsigned history_slot(const void* lock) {
    return (unsigned)(((uintptr_t)lock >> 3) * 0x9e3779b97f4a7c15ULL >> (64 - HISTORY_BITS));
}

// On every call but a release: the first taker again is a load and a compare (two, where another
// lock took its slot first); the last other one again, from the same site, once its takes are
// counted to the bound, a few more loads; a lock the table had no room for, again, a compare and
// a count (no slot is ever freed).
HOT void note_use(struct thread_record* r, const struct lock_call* c) {
    if (c->op == OP_RELEASE) {
        return;
    }
    int tid = r->tid;
    // The lock's slot is its own or, taken by another lock first, most often the next one.
    unsigned home = history_slot(c->lock);
    const struct taker_history* h = &history.entries[home];
    if (atomic_load_explicit(&h->lock, memory_order_relaxed) != c->lock) {
        h = &history.entries[(home + 1) % HISTORY_SIZE];
    }
    if (__builtin_expect(c->op != OP_INIT && c->op != OP_DESTROY &&
                             atomic_load_explicit(&h->lock, memory_order_relaxed) == c->lock,
                         1)) {
        if (__builtin_expect(atomic_load_explicit(&h->first, memory_order_relaxed) == tid, 1) ||
            (atomic_load_explicit(&h->other, memory_order_relaxed) == tid &&
             atomic_load_explicit(&h->other_site, memory_order_relaxed) == c->site &&
             atomic_load_explicit(&h->others, memory_order_relaxed) >= OTHERS_MAX)) {
            return;
        }
    } else if (c->lock == r->no_room && c->op != OP_INIT && c->op != OP_DESTROY) {
        ++r->untracked;
        return;
    }
    note_use_slow(tid, *c);
}

// Before the real call: the call marked in flight; the taking's depth or the released entry, or
// NO_MARK when there is nothing to mark.
HOT int mark_call(const struct lock_call* c) {
    struct thread_record* r = &self;
    if (__builtin_expect(r->state != RECORD_REGISTERED, 0) && !register_self()) {
        return NO_MARK;
    }
    note_use(r, c);
    if (c->op == OP_TAKE || c->op == OP_TRY || c->op == OP_WAIT) {
        int d = atomic_load_explicit(&r->depth, memory_order_relaxed);
        if (__builtin_expect(d >= HELD_MAX, 0)) {
            d = close_gaps(r);
        }
        if (__builtin_expect(d < HELD_MAX, 1)) {
            r->held[d].site = c->site;
            r->held[d].sp = c->sp;
            r->held[d].fp = c->fp;
            r->held[d].type = c->type;
            r->held[d].mode = c->mode;
            atomic_store_explicit(&r->held[d].lock, c->lock, memory_order_relaxed);
        } else {
            r->call.lock = c->lock;
            r->call.type = c->type;
            r->call.mode = c->mode;
        }
        mark(r, FLIGHT_TAKE, d);
        return d;
    }
    if (c->op == OP_RELEASE) {
        int i = entry_of(r, c->lock);
        if (i != NO_MARK) {
            mark(r, FLIGHT_RELEASE, i);
        }
        return i;
    }
    return NO_MARK;
}

// Entry i given back: the depth lowered past it and any gaps below, or a gap left.
HOT void give_back_entry(struct thread_record* r, int i) {
    int d = atomic_load_explicit(&r->depth, memory_order_relaxed);
    if (i == d - 1) {
        while (i > 0 && atomic_load_explicit(&r->held[i - 1].lock, memory_order_relaxed) == NULL) {
            --i;
        }
        atomic_store_explicit(&r->depth, i, memory_order_release);
    } else {
        atomic_store_explicit(&r->held[i].lock, NULL, memory_order_release);
    }
}

// After the real call: the record as the call left it, and the call no longer in flight.
HOT void settle_call(const struct lock_call* c, int at, int rc) {
    struct thread_record* r = &self;
    switch (c->op) {
    case OP_TAKE:
    case OP_TRY:
    case OP_WAIT:
        if (at == NO_MARK) {
            return;
        }
        if (rc == 0 || (c->type == LOCK_MUTEX && rc == EOWNERDEAD)) {
            if (at < HELD_MAX) {
                atomic_store_explicit(&r->depth, at + 1, memory_order_release); // its entry is written
            } else {
                ++r->overflow;
            }
        }
        unmark(r);
        break;
    case OP_RELEASE:
        if (at != NO_MARK) {
            if (rc == 0) {
                give_back_entry(r, at);
            }
            unmark(r);
        } else if (rc == 0 && r->overflow > 0) {
            --r->overflow; // the release of a taking the full stack could not hold
        }
        break;
    default:
        break;
    }
}

static void field_site_as(struct line* l, const char* offset_key, const char* object_key, const void* site) {
    struct dl_find_object found;
    uintptr_t offset = (uintptr_t)site;
    const char* object = "?";
    // Lock-free in glibc, and reading the child's own copy: the loader's lock may be held in it
    // by a thread it does not have. Offsets count from the object's first mapped page, as its
    // symbols are looked up: for a shared object or PIE that is the load bias, for a
    // fixed-address executable it is not.
    if (site != NULL && _dl_find_object(as_argument(site), &found) == 0) {
        offset -= (uintptr_t)found.dlfo_map_start;
        object = found.dlfo_link_map->l_name[0] != '\0' ? found.dlfo_link_map->l_name : lens.exe;
    }
    field_hex(l, offset_key, offset);
    field_encoded(l, object_key, object);
}

// A held lock's site, with the caller's stack and frame pointers there for the tool to unwind.
static void field_site(struct line* l, const void* site, const void* sp, const void* fp) {
    field_site_as(l, FIELD_SITE_OFFSET, FIELD_SITE_OBJECT, site);
    if (sp != NULL) {
        field_address(l, FIELD_SITE_SP, sp);
    }
    if (fp != NULL) { // a caller's frame pointer register holds 0 at a stack's outermost frame
        field_address(l, FIELD_SITE_FP, fp);
    }
}

static const char* mutex_kind(const pthread_mutex_t* m, char* buffer, size_t size) {
    int kind = m->__data.__kind;
    if (!(kind & (KIND_ROBUST | KIND_PRIO_INHERIT | KIND_PRIO_PROTECT))) {
        return mutex_kind_name(kind & KIND_MASK);
    }
    snprintf(buffer, size, "%s%s%s%s", (kind & KIND_ROBUST) ? "robust_" : "",
             (kind & KIND_PRIO_INHERIT) ? "pi_" : "", (kind & KIND_PRIO_PROTECT) ? "pp_" : "",
             mutex_kind_name(kind & KIND_MASK));
    return buffer;
}

static const char* lock_kind(const void* lock, unsigned char type, char* buffer, size_t size) {
    switch (type) {
    case LOCK_MUTEX:
        return mutex_kind(lock, buffer, size);
    case LOCK_RWLOCK:
        switch (((const pthread_rwlock_t*)lock)->__data.__flags) {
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
static const char* const op_names[] = {
    [OP_TAKE] = LOCK_OP_TAKE,       [OP_TRY] = LOCK_OP_TRY,   [OP_WAIT] = LOCK_OP_WAIT,
    [OP_RELEASE] = LOCK_OP_RELEASE, [OP_INIT] = LOCK_OP_INIT, [OP_DESTROY] = LOCK_OP_DESTROY};

// The thread's name at the fork: as it was set through a call we saw, else as the kernel has it
// (a name set in a way we do not see), else as it was when the thread began.
static const char* thread_name(const struct thread_record* r, pid_t parent, char* buffer, size_t size) {
    int state = atomic_load_explicit(&r->name_state, memory_order_acquire);
    if (!(state & NAMED) && r == &self && size > NAME_MAX_BYTES) {
        // The forking thread's: the child's own name is the one it had at the fork.
        if (REAL(prctl)(PR_GET_NAME, buffer) == 0) {
            return buffer;
        }
    }
    if (!(state & NAMED)) {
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
    return r->names[state & NAME_SLOT];
}

// In the child: the calls caught in flight, the lock each is about, and whether its thread holds
// the lock after it as the child's copy of the lock says (a taking done, a release not yet done,
// a waiter back).
struct caught {
    const struct thread_record* r;
    enum flight op;
    int at;
    const void* lock;
    unsigned char type;
    unsigned char mode;
    int holds; // -1 until settled
};

static struct caught caught[THREADS_MAX];
static int caught_count;

// Whether the record's sequence says it was caught closing its gaps.
static int uncertain(const struct thread_record* r) {
    return atomic_load_explicit(&r->sequence, memory_order_acquire) & 1;
}

// The record's call in flight, if the record is not yet done with it: a taking not yet in the
// depth, a release or a wait whose entry is still there.
static int caught_call(const struct thread_record* r, struct caught* c) {
    int marked = atomic_load_explicit(&r->call.mark, memory_order_acquire);
    int depth = atomic_load_explicit(&r->depth, memory_order_acquire);
    c->r = r;
    c->op = (enum flight)(marked & FLIGHT_MASK);
    c->at = marked >> FLIGHT_BITS;
    c->holds = -1;
    if (c->op == FLIGHT_TAKE && c->at == depth && depth == HELD_MAX) {
        c->lock = r->call.lock;
        c->type = r->call.type;
        c->mode = r->call.mode;
        return 1;
    }
    if (c->op == FLIGHT_NONE || c->at > depth || (c->op == FLIGHT_TAKE) != (c->at == depth) ||
        c->at >= HELD_MAX) {
        return 0;
    }
    c->lock = atomic_load_explicit(&r->held[c->at].lock, memory_order_acquire);
    c->type = r->held[c->at].type;
    c->mode = r->held[c->at].mode;
    return c->lock != NULL;
}

// The record's call caught in flight, or NULL.
static const struct caught* caught_of(const struct thread_record* r) {
    for (int i = 0; i < caught_count; ++i) {
        if (caught[i].r == r) {
            return &caught[i];
        }
    }
    return NULL;
}

// The entries of the lock in the record, the one in flight among them; a taking's is not yet.
static long long entries_of(const struct thread_record* r, const void* lock, int only_read) {
    long long n = 0;
    int depth = atomic_load_explicit(&r->depth, memory_order_acquire);
    for (int i = 0; i < depth; ++i) {
        if (atomic_load_explicit(&r->held[i].lock, memory_order_acquire) == lock &&
            (!only_read || r->held[i].mode == HOLD_READ)) {
            ++n;
        }
    }
    return n;
}

// Who holds a mutex by the child's copy: a tid, 0 for none, -1 for taken with no owner recorded
// yet (or any more): glibc stores the owner after taking the lock word and clears it before
// giving it back. A robust or priority-inheriting mutex has its owner in the word itself.
static int mutex_holder(const pthread_mutex_t* m) {
    int kind = m->__data.__kind;
    unsigned word = (unsigned)m->__data.__lock;
    if (kind & (KIND_ROBUST | KIND_PRIO_INHERIT)) {
        return (int)(word & FUTEX_TID_MASK);
    }
    if (m->__data.__owner != 0) {
        return m->__data.__owner;
    }
    if (kind & KIND_PRIO_PROTECT) {
        word &= ~PRIO_CEILING_MASK;
    }
    return word != 0 ? -1 : 0;
}

// Likewise of a rwlock's writer: it holds the lock in a write phase with the writer bit set.
static int writer_of(const pthread_rwlock_t* l) {
    unsigned readers = l->__data.__readers;
    if (l->__data.__cur_writer != 0) {
        return l->__data.__cur_writer;
    }
    return (readers & RWLOCK_WRPHASE) && (readers & RWLOCK_WRLOCKED) ? -1 : 0;
}

// Whether two caught calls are of one group: the same lock, and for a rwlock the same mode.
static int same_group(const struct caught* a, const struct caught* b) {
    return a->lock == b->lock && a->type == b->type && (a->type != LOCK_RWLOCK || a->mode == b->mode);
}

// One holder at a time, known by its tid: a recursive mutex's count tells a taking or a release
// of the owner's done; taken with no owner recorded, the thread giving it back holds it still
// (the state before), else the one taking it does.
static void settle_exclusive(int first) {
    const struct caught* a = &caught[first];
    int holder = a->type == LOCK_MUTEX ? mutex_holder(a->lock) : writer_of(a->lock);
    int recursive = a->type == LOCK_MUTEX &&
                    (((const pthread_mutex_t*)a->lock)->__data.__kind & KIND_MASK) == PTHREAD_MUTEX_RECURSIVE;
    int chosen = -1;
    for (int j = first; j < caught_count; ++j) {
        struct caught* c = &caught[j];
        if (!same_group(a, c)) {
            continue;
        }
        c->holds = 0;
        if (holder > 0 && holder == c->r->tid) {
            long long held = recursive ? ((const pthread_mutex_t*)c->lock)->__data.__count : 1;
            long long entries = entries_of(c->r, c->lock, 0);
            c->holds = c->op == FLIGHT_TAKE ? held > entries : c->op == FLIGHT_RELEASE ? held >= entries : 1;
        } else if (holder < 0 && (chosen < 0 || (caught[chosen].op == FLIGHT_TAKE && c->op != FLIGHT_TAKE))) {
            chosen = j;
        }
    }
    if (chosen >= 0) {
        caught[chosen].holds = 1;
    }
}

// Holders by count alone: a rwlock's readers (none in a write phase), a semaphore taken as a
// lock (held while at 0, free at 1). The holders the count has more than the records settle the
// calls in flight, releases first (the state before); where the count cannot say (a semaphore
// counting past 1, a count the records contradict), each call is taken as not yet done.
static void settle_counted(int first) {
    const struct caught* a = &caught[first];
    long long holders = -1;
    int only_read = a->type == LOCK_RWLOCK;
    if (only_read) {
        unsigned readers = ((const pthread_rwlock_t*)a->lock)->__data.__readers;
        holders = (readers & RWLOCK_WRPHASE) ? 0 : readers >> RWLOCK_READER_SHIFT;
    } else {
        int value = -1;
        sem_getvalue(as_argument(a->lock), &value);
        holders = value == 0 || value == 1 ? 1 - value : -1;
    }
    long long recorded = 0;
    long long in_group = 0;
    for (int slot = 0, end = registry_end(); slot < end; ++slot) {
        const struct thread_record* r = atomic_load_explicit(&lens.registry[slot], memory_order_acquire);
        if (r != NULL && !uncertain(r)) {
            recorded += entries_of(r, a->lock, only_read);
        }
    }
    for (int j = first; j < caught_count; ++j) {
        if (same_group(a, &caught[j])) {
            ++in_group;
            recorded -= caught[j].op != FLIGHT_TAKE; // its entry is the one in flight
        }
    }
    long long more = holders - recorded;
    int known = holders >= 0 && more >= 0 && more <= in_group;
    for (int pass = 0; pass < 2; ++pass) { // releases, then takings
        for (int j = first; j < caught_count; ++j) {
            struct caught* c = &caught[j];
            int taking = c->op == FLIGHT_TAKE;
            if (!same_group(a, c) || taking != pass) {
                continue;
            }
            c->holds = known ? more > 0 : !taking;
            more -= c->holds;
        }
    }
}

static void settle_caught(void) {
    // Written only where a call was caught: each page written is a fault in every child.
    int count = 0;
    for (int slot = 0, end = registry_end(); slot < end; ++slot) {
        const struct thread_record* r = atomic_load_explicit(&lens.registry[slot], memory_order_acquire);
        struct caught found;
        if (r != NULL && !uncertain(r) && caught_call(r, &found)) {
            caught[count++] = found;
        }
    }
    // cppcheck-suppress duplicateConditionalAssign ; the store alone would write the page
    if (caught_count != count) {
        caught_count = count;
    }
    for (int i = 0; i < caught_count; ++i) {
        const struct caught* c = &caught[i];
        if (c->holds < 0) {
            if (c->type == LOCK_MUTEX || (c->type == LOCK_RWLOCK && c->mode == HOLD_WRITE)) {
                settle_exclusive(i);
            } else {
                settle_counted(i);
            }
        }
    }
}

// A held lock as the child lists it.
struct listed {
    const void* lock;
    const void* site;
    const void* sp; // NULL: no stack of a thread the process has
    const void* fp;
    unsigned char type;
    unsigned char mode;
};

// The record's locks at the fork, its call in flight settled; a taking done past a full stack is
// counted in *overflow.
static int held_at_fork(const struct thread_record* r, struct listed* out, unsigned long long* overflow) {
    int n = 0;
    const struct caught* c = caught_of(r);
    int depth = atomic_load_explicit(&r->depth, memory_order_acquire);
    for (int i = 0; i < depth; ++i) {
        const void* lock = atomic_load_explicit(&r->held[i].lock, memory_order_acquire);
        if (lock != NULL && (c == NULL || c->op == FLIGHT_TAKE || c->at != i || c->holds)) {
            const struct held* h = &r->held[i];
            out[n++] = (struct listed){lock, h->site, h->sp, h->fp, h->type, h->mode};
        }
    }
    if (c != NULL && c->op == FLIGHT_TAKE && c->holds) {
        if (c->at < HELD_MAX) {
            const struct held* h = &r->held[c->at];
            out[n++] = (struct listed){c->lock, h->site, h->sp, h->fp, c->type, c->mode};
        } else {
            ++*overflow;
        }
    }
    return n;
}

// Lines for held locks, and the child's table of copies to follow.
struct report {
    struct batch batch;
    unsigned held;
    long long unfollowed; // past the table: listed, not followed
};

static void report_lock(struct report* rep, const struct listed* h, int holder, long long count, int follow) {
    struct line l;
    if (batch_line_start(&rep->batch, &l, EVENT_FORK_HELD)) {
        char kind[48];
        field_address(&l, FIELD_LOCK, h->lock);
        field_text(&l, FIELD_TYPE, type_names[h->type]);
        field_text(&l, FIELD_KIND, lock_kind(h->lock, h->type, kind, sizeof kind));
        field_text(&l, FIELD_MODE, h->mode == HOLD_READ ? MODE_READ : MODE_WRITE);
        field_number(&l, FIELD_OWNER, holder);
        field_number(&l, FIELD_COUNT, count);
        if (!follow) {
            field_number(&l, FIELD_FOLLOWED, 0);
        }
        field_site(&l, h->site, h->sp, h->fp);
        batch_add(&rep->batch, &l);
    }
    ++rep->held;
}

// Entry i of a thread's list: merged into the first entry of its lock, with the takings counted
// (a recursive mutex's own count is the truth, past any overflow); then followed in the child
// if the table has room.
static void report_entry(struct report* rep, const struct listed* list, int n, int i, int holder) {
    const struct listed* h = &list[i];
    for (int j = 0; j < i; ++j) {
        if (list[j].lock == h->lock) {
            return;
        }
    }
    long long count = 0;
    for (int j = i; j < n; ++j) {
        count += list[j].lock == h->lock;
    }
    if (h->type == LOCK_MUTEX) {
        const pthread_mutex_t* m = h->lock;
        if ((m->__data.__kind & KIND_MASK) == PTHREAD_MUTEX_RECURSIVE && m->__data.__owner == holder) {
            count = m->__data.__count;
        }
    }
    int follow = lens.copied_count < COPIED_MAX;
    report_lock(rep, h, holder, count, follow);
    if (follow) {
        struct copied* c = &lens.copied[lens.copied_count++];
        atomic_store_explicit(&c->lock, h->lock, memory_order_relaxed);
        c->site = h->site;
        c->holder = holder;
        c->count = count;
        c->type = h->type;
        c->mode = h->mode;
    } else {
        ++rep->unfollowed;
    }
}

static void history_forked(struct line* done, int forking, unsigned long long untracked);

// The child's table of copies indexed anew; without copies, the index's pages stay untouched.
static void index_copies(void) {
    if (lens.copied_count == 0 && !lens.indexed) {
        return;
    }
    copy_index_clear(&copied_index);
    for (int i = 0; i < lens.copied_count; ++i) {
        copy_index_add(&copied_index, atomic_load_explicit(&lens.copied[i].lock, memory_order_relaxed), i);
    }
    lens.indexed = lens.copied_count > 0;
}

// In the child, from its copy of the parent's memory: the threads, the locks they held, those the
// parent itself followed, still held; then the child's own registry of one thread and the table
// of copied locks to follow.
static void report(void) {
    struct thread_record* me = &self;
    me->reported = 1;
    settle_caught();
    struct report rep = {.batch = {.length = 0}, .held = 0, .unfollowed = lens.unfollowed};
    unsigned threads = 0;
    unsigned long long overflow = atomic_load(&lens.registry_overflow) + (unsigned long long)lens.unfollowed;
    unsigned long long untracked = atomic_load_explicit(&history.untracked, memory_order_relaxed);
    // The parent's own copies still followed, first in the child's table.
    int inherited = 0;
    for (int i = 0; i < lens.copied_count; ++i) {
        const struct copied* from = &lens.copied[i];
        const void* lock = atomic_load_explicit(&from->lock, memory_order_relaxed);
        if (lock != NULL) {
            struct copied* to = &lens.copied[inherited++];
            to->site = from->site;
            to->holder = from->holder;
            to->count = from->count;
            to->type = from->type;
            to->mode = from->mode;
            atomic_store_explicit(&to->lock, lock, memory_order_relaxed);
        }
    }
    lens.copied_count = inherited;
    for (int slot = 0, end = registry_end(); slot < end; ++slot) {
        struct thread_record* r = atomic_load_explicit(&lens.registry[slot], memory_order_acquire);
        if (r == NULL) {
            continue;
        }
        int caught_updating = uncertain(r);
        struct line l;
        if (batch_line_start(&rep.batch, &l, EVENT_FORK_THREAD)) {
            char name[NAME_MAX_BYTES + 1];
            field_number(&l, FIELD_TID, r->tid);
            field_text(&l, FIELD_STATE, caught_updating ? STATE_UNCERTAIN : STATE_OK);
            field_encoded(&l, FIELD_NAME, thread_name(r, me->fork_pid, name, sizeof name));
            batch_add(&rep.batch, &l);
        }
        ++threads;
        untracked += r->untracked;
        overflow += r->overflow;
        rep.unfollowed += r->overflow;
        if (!caught_updating) {
            struct listed list[HELD_MAX + 1];
            unsigned long long past = 0;
            int n = held_at_fork(r, list, &past);
            overflow += past;
            rep.unfollowed += (long long)past;
            for (int i = 0; i < n; ++i) {
                report_entry(&rep, list, n, i, r->tid);
            }
        }
    }
    for (int i = 0; i < inherited; ++i) {
        const struct copied* c = &lens.copied[i];
        struct listed h = {
            atomic_load_explicit(&c->lock, memory_order_relaxed), c->site, NULL, NULL, c->type, c->mode};
        report_lock(&rep, &h, c->holder, c->count, 1);
    }
    struct line l;
    if (batch_line_start(&rep.batch, &l, EVENT_FORK_DONE)) {
        field_number(&l, FIELD_THREAD, me->tid);
        field_number(&l, FIELD_THREADS, threads);
        field_number(&l, FIELD_HELD, rep.held);
        field_number(&l, FIELD_OVERFLOW, (long long)overflow);
        history_forked(&l, me->tid, untracked);
        batch_add(&rep.batch, &l);
    }
    batch_flush(&rep.batch);

    lens.unfollowed = rep.unfollowed;
    index_copies();
    atomic_store(&lens.copied_live, lens.copied_count);
    for (int slot = 0, end = registry_end(); slot < end; ++slot) {
        if (atomic_load_explicit(&lens.registry[slot], memory_order_relaxed) != NULL) {
            atomic_store_explicit(&lens.registry[slot], NULL,
                                  memory_order_relaxed); // no page written in vain
        }
    }
    atomic_store(&lens.registry_overflow, 0);
    atomic_store_explicit(&lens.next_slot, 1, memory_order_relaxed);
    // This thread's locks were its parent's thread's: the table follows them now.
    atomic_store(&me->depth, 0);
    me->overflow = 0;
    me->tid = gettid();
    me->slot = 0;
    atomic_store(&lens.registry[0], me);
    // This thread is still inside fork; the copied locks keep the slow path on after it.
    atomic_store(&lens_slow, 1 + (lens.copied_count > 0 ? COPIES_FOLLOWED : 0));
}

// The lock's first copy still followed, or NULL.
static struct copied* copied_entry(const void* lock) {
    unsigned cursor = 0;
    for (int i; (i = copy_index_next(&copied_index, lock, &cursor)) >= 0;) {
        if (atomic_load_explicit(&lens.copied[i].lock, memory_order_relaxed) == lock) {
            return &lens.copied[i];
        }
    }
    return NULL;
}

// The table of copied locks is the child's, but threads it starts later may share it: an entry
// is given back by the one thread that clears it.
static void forget_copied(struct copied* c, const void* lock) {
    const void* expected = lock;
    if (atomic_compare_exchange_strong(&c->lock, &expected, NULL) &&
        atomic_fetch_sub(&lens.copied_live, 1) == 1) {
        atomic_fetch_sub(&lens_slow, COPIES_FOLLOWED); // every copy met its fate: the path as before any fork
    }
}

// In a fork's child, at its report: each lock's history is the parent's, to tell at the child's
// first use of the lock; fork_done tells the takes the table could not hold, all its threads',
// which are the child's count from here on.
static void history_forked(struct line* done, int forking, unsigned long long untracked) {
    if (untracked > 0) {
        field_number(done, FIELD_UNTRACKED, (long long)untracked);
    }
    atomic_store_explicit(&history.untracked, untracked, memory_order_relaxed);
    self.untracked = 0;
    history.child = getpid();
    history.forking = forking;
}

static void history_ended(struct thread_record* r) {
    atomic_fetch_add_explicit(&history.untracked, r->untracked, memory_order_relaxed);
    r->untracked = 0;
}

// The lock's entry; with claim, a free slot made its own when it has none. NULL: none, or no room.
static struct taker_history* history_entry(const void* lock, int claim) {
    unsigned home = history_slot(lock);
    for (unsigned i = 0; i < HISTORY_PROBES; ++i) {
        struct taker_history* h = &history.entries[(home + i) % HISTORY_SIZE];
        const void* in = atomic_load_explicit(&h->lock, memory_order_relaxed);
        if (in == NULL && claim) {
            atomic_compare_exchange_strong(&h->lock, &in, lock); // else in is who took the slot
            in = atomic_load_explicit(&h->lock, memory_order_relaxed);
        }
        if (in == lock) {
            return h;
        }
        if (in == NULL) {
            return NULL;
        }
    }
    if (claim) {
        self.no_room = lock;
        ++self.untracked;
    }
    return NULL;
}

// The lock's history begun again, by its new first taker (0: the next one).
static void history_restart(struct taker_history* h, int tid, const void* site) {
    atomic_store_explicit(&h->other, 0, memory_order_relaxed);
    atomic_store_explicit(&h->others, 0, memory_order_relaxed);
    atomic_store_explicit(&h->first_site, site, memory_order_relaxed);
    atomic_store_explicit(&h->first, tid, memory_order_relaxed);
}

// The child's first take or re-creation of a lock the parent's other threads used, unless the
// child got it held (its copy is followed as such): one line. A try never waits, and is not told.
static void tell_shared(const struct taker_history* h, const struct lock_call* c) {
    int first = atomic_load_explicit(&h->first, memory_order_relaxed);
    int other = atomic_load_explicit(&h->other, memory_order_relaxed);
    int shared = (first != 0 && first != history.forking) || (other != 0 && other != history.forking);
    struct line l;
    if (!shared || (atomic_load(&lens.copied_live) > 0 && copied_entry(c->lock) != NULL) ||
        !line_start(&l, EVENT_CHILD_SHARED)) {
        return;
    }
    field_address(&l, FIELD_LOCK, c->lock);
    field_text(&l, FIELD_CALL, c->name);
    field_text(&l, FIELD_OP, op_names[c->op]);
    field_text(&l, FIELD_PHASE, self.in_fork ? PHASE_ATFORK : PHASE_AFTER);
    field_number(&l, FIELD_FIRST, first);
    field_number(&l, FIELD_OTHER, other);
    field_number(&l, FIELD_OTHERS, atomic_load_explicit(&h->others, memory_order_relaxed));
    field_site_as(&l, FIELD_SITE_OFFSET, FIELD_SITE_OBJECT, c->site);
    field_site_as(&l, FIELD_FIRST_OFFSET, FIELD_FIRST_OBJECT,
                  atomic_load_explicit(&h->first_site, memory_order_relaxed));
    if (other != 0) {
        field_site_as(&l, FIELD_OTHER_OFFSET, FIELD_OTHER_OBJECT,
                      atomic_load_explicit(&h->other_site, memory_order_relaxed));
    }
    line_end(&l);
}

static __attribute__((noinline)) void note_use_slow(int tid, struct lock_call call) {
    const struct lock_call* c = &call;
    int remade = c->op == OP_INIT || c->op == OP_DESTROY;
    struct taker_history* h = history_entry(c->lock, !remade);
    if (h == NULL) {
        return;
    }
    if (history.child != 0 && c->op != OP_TRY &&
        atomic_load_explicit(&h->told, memory_order_relaxed) != history.child) {
        // The child's first call on it: told, then the lock's history is the child's own.
        atomic_store_explicit(&h->told, history.child, memory_order_relaxed);
        if (c->op != OP_DESTROY) {
            tell_shared(h, c);
        }
        history_restart(h, remade ? 0 : tid, remade ? NULL : c->site);
        return;
    }
    if (remade) {
        history_restart(h, 0, NULL);
        return;
    }
    int first = 0;
    if (atomic_compare_exchange_strong_explicit(&h->first, &first, tid, memory_order_relaxed,
                                                memory_order_relaxed)) {
        atomic_store_explicit(&h->first_site, c->site, memory_order_relaxed);
        return;
    }
    if (first == tid) {
        return; // past its own slot
    }
    // The last other taker is stored only when it changes; the count, until its bound.
    if (atomic_load_explicit(&h->other, memory_order_relaxed) != tid ||
        atomic_load_explicit(&h->other_site, memory_order_relaxed) != c->site) {
        atomic_store_explicit(&h->other_site, c->site, memory_order_relaxed);
        atomic_store_explicit(&h->other, tid, memory_order_relaxed);
    }
    unsigned others = atomic_load_explicit(&h->others, memory_order_relaxed);
    if (others < OTHERS_MAX) {
        atomic_store_explicit(&h->others, others + 1, memory_order_relaxed);
    }
}

// The slow paths take the call by value: were its address to escape from the wrappers, each would
// build it in memory and read its constant fields back after the real call.
static __attribute__((noinline)) void slow_before(struct lock_call call) {
    const struct lock_call* c = &call;
    struct thread_record* me = &self;
    if (me->in_fork && !me->reported && getpid() != me->fork_pid) {
        report(); // an atfork child handler's call: the state before it
    }
    struct line l;
    if ((c->op == OP_TAKE || c->op == OP_WAIT) && atomic_load(&lens.copied_live) > 0 &&
        copied_entry(c->lock) != NULL && line_start(&l, EVENT_CHILD_WAIT)) {
        field_address(&l, FIELD_LOCK, c->lock);
        field_text(&l, FIELD_CALL, c->name);
        field_text(&l, FIELD_OP, op_names[c->op]);
        field_site(&l, c->site, c->sp, c->fp);
        line_end(&l);
    }
}

static __attribute__((noinline)) void slow_after(struct lock_call call, int rc) {
    const struct lock_call* c = &call;
    if (atomic_load(&lens.copied_live) == 0) {
        return;
    }
    struct copied* copied = copied_entry(c->lock);
    int found = copied != NULL;
    if (found && rc == 0 && c->op == OP_RELEASE) {
        forget_copied(copied, c->lock); // one holder's hold given back
    } else if (found && rc == 0 && (c->op == OP_INIT || c->op == OP_DESTROY)) {
        while ((copied = copied_entry(c->lock)) != NULL) {
            forget_copied(copied, c->lock);
        }
    }
    struct line l;
    if (found && line_start(&l, EVENT_CHILD_OP)) {
        field_address(&l, FIELD_LOCK, c->lock);
        field_text(&l, FIELD_CALL, c->name);
        field_text(&l, FIELD_OP, op_names[c->op]);
        field_text(&l, FIELD_RC, rc_name(rc));
        field_text(&l, FIELD_PHASE, self.in_fork ? PHASE_ATFORK : PHASE_AFTER);
        line_end(&l);
    }
}

// Whether the call takes the slow path: inside a fork, or on a lock that may be a copy.
HOT int slow_call(const struct lock_call* c) {
    int slow = atomic_load_explicit(&lens_slow, memory_order_relaxed);
    return __builtin_expect(slow != 0, 0) &&
           (slow != COPIES_FOLLOWED || copy_index_may_hold(&copied_index, c->lock));
}

// Returns what the call marked, for lens_after.
HOT int lens_before(const struct lock_call* c) {
    if (slow_call(c)) {
        slow_before(*c);
    }
    return lens.on ? mark_call(c) : NO_MARK;
}

// Returns rc, for the wrapper to hand on.
HOT int lens_after(const struct lock_call* c, int at, int rc) {
    if (slow_call(c)) {
        slow_after(*c, rc);
    }
    if (lens.on) {
        settle_call(c, at, rc);
    }
    return rc;
}

void lens_mutex_init_before(const void* m) {
    struct lock_call c = {m, "pthread_mutex_init", NULL, LOCK_MUTEX, HOLD_WRITE, OP_INIT, NULL, NULL};
    lens_before(&c);
}

void lens_mutex_init_after(const void* m, int rc) {
    struct lock_call c = {m, "pthread_mutex_init", NULL, LOCK_MUTEX, HOLD_WRITE, OP_INIT, NULL, NULL};
    lens_after(&c, NO_MARK, rc);
}

void lens_mutex_destroy_before(const void* m) {
    struct lock_call c = {m, "pthread_mutex_destroy", NULL, LOCK_MUTEX, HOLD_WRITE, OP_DESTROY, NULL, NULL};
    lens_before(&c);
}

void lens_mutex_destroy_after(const void* m, int rc) {
    struct lock_call c = {m, "pthread_mutex_destroy", NULL, LOCK_MUTEX, HOLD_WRITE, OP_DESTROY, NULL, NULL};
    lens_after(&c, NO_MARK, rc);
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

// At most the kernel's 15 bytes of the name, which need not end within them: written into the
// record's other name, which then becomes the current one in one store.
static void set_name(struct thread_record* r, const char* name) {
    size_t length = strnlen(name, NAME_MAX_BYTES - 1);
    while (atomic_flag_test_and_set_explicit(&r->naming, memory_order_acquire)) {
        sched_yield();
    }
    int next = (atomic_load_explicit(&r->name_state, memory_order_relaxed) & NAME_SLOT) ^ 1;
    memcpy(r->names[next], name, length);
    r->names[next][length] = '\0';
    atomic_store_explicit(&r->name_state, next | NAMED, memory_order_release);
    atomic_flag_clear_explicit(&r->naming, memory_order_release);
}

// Another thread's record, found by its handle; NULL if it has none.
static struct thread_record* record_of(pthread_t thread) {
    for (int slot = 0, end = registry_end(); slot < end; ++slot) {
        struct thread_record* r = atomic_load_explicit(&lens.registry[slot], memory_order_acquire);
        if (r != NULL && pthread_equal(r->handle, thread)) {
            return r;
        }
    }
    return NULL;
}

int pthread_setname_np(pthread_t thread, const char* name) {
    int rc = REAL(pthread_setname_np)(thread, name);
    if (rc == 0 && lens.on) {
        struct thread_record* r =
            pthread_equal(thread, pthread_self()) ? (register_self() ? &self : NULL) : record_of(thread);
        if (r != NULL) {
            set_name(r, name);
        }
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
    if (rc == 0 && option == PR_SET_NAME && lens.on && register_self()) {
        set_name(&self, (const char*)a[0]); // NOLINT(performance-no-int-to-ptr): the kernel takes it so
    }
    return rc;
}

// Each wrapper first asks whether there is anything to record: with the lens off (and, for a
// mutex, not the probe's own) nothing is, and the call goes straight on as a tail call (the slow
// path is never on with the lens off: only the lens's forks turn it on). The code is laid out
// for the lens on, the path with the work to do.

// The mutexes: the probe's own is also recorded as before the lens; call, NULL or c.name, is
// what its event names. real is the definition passed to, name the function called.
#define MUTEX_CALL(real_name, op, event, call, ...)                                                          \
    __typeof__(&real_name) real = REAL(real_name);                                                           \
    if (__builtin_expect(!lens.on, 0) && m != probe_mutex) {                                                 \
        return real(__VA_ARGS__);                                                                            \
    }                                                                                                        \
    struct lock_call c = LOCK_CALL(m, LOCK_MUTEX, HOLD_WRITE, op);                                           \
    int at = lens_before(&c);                                                                                \
    int rc = lens_after(&c, at, real(__VA_ARGS__));                                                          \
    probe_mutex_told(event, m, rc, call);                                                                    \
    return rc

int pthread_mutex_lock(pthread_mutex_t* m) {
    MUTEX_CALL(pthread_mutex_lock, OP_TAKE, EVENT_LOCK, NULL, m);
}

int pthread_mutex_trylock(pthread_mutex_t* m) {
    MUTEX_CALL(pthread_mutex_trylock, OP_TRY, EVENT_TRYLOCK, NULL, m);
}

int pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* deadline) {
    MUTEX_CALL(pthread_mutex_timedlock, OP_WAIT, EVENT_TIMEDLOCK, c.name, m, deadline);
}

int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const struct timespec* deadline) {
    MUTEX_CALL(pthread_mutex_clocklock, OP_WAIT, EVENT_TIMEDLOCK, c.name, m, clock, deadline);
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
    MUTEX_CALL(pthread_mutex_unlock, OP_RELEASE, EVENT_UNLOCK, NULL, m);
}

// glibc's older names, exported for binaries linked before 2.34 and reached through dlvsym: the
// same functions as the newer names.
int __pthread_mutex_lock(pthread_mutex_t* m) {
    MUTEX_CALL(pthread_mutex_lock, OP_TAKE, EVENT_LOCK, NULL, m);
}

int __pthread_mutex_trylock(pthread_mutex_t* m) {
    MUTEX_CALL(pthread_mutex_trylock, OP_TRY, EVENT_TRYLOCK, NULL, m);
}

int __pthread_mutex_unlock(pthread_mutex_t* m) {
    MUTEX_CALL(pthread_mutex_unlock, OP_RELEASE, EVENT_UNLOCK, NULL, m);
}

int __pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* attr) {
    struct lock_call c = LOCK_CALL(m, LOCK_MUTEX, HOLD_WRITE, OP_INIT);
    lens_before(&c);
    return lens_after(&c, NO_MARK, REAL(pthread_mutex_init)(m, attr));
}

int __pthread_mutex_destroy(pthread_mutex_t* m) {
    struct lock_call c = LOCK_CALL(m, LOCK_MUTEX, HOLD_WRITE, OP_DESTROY);
    lens_before(&c);
    return lens_after(&c, NO_MARK, REAL(pthread_mutex_destroy)(m));
}

// The read-write locks.
#define RWLOCK_CALL(real_name, mode, op, ...)                                                                \
    __typeof__(&real_name) real = REAL(real_name);                                                           \
    if (__builtin_expect(!lens.on, 0)) {                                                                     \
        return real(__VA_ARGS__);                                                                            \
    }                                                                                                        \
    struct lock_call c = LOCK_CALL(l, LOCK_RWLOCK, mode, op);                                                \
    int at = lens_before(&c);                                                                                \
    return lens_after(&c, at, real(__VA_ARGS__))

int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_rdlock, HOLD_READ, OP_TAKE, l);
}

int pthread_rwlock_tryrdlock(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_tryrdlock, HOLD_READ, OP_TRY, l);
}

int pthread_rwlock_timedrdlock(pthread_rwlock_t* l, const struct timespec* deadline) {
    RWLOCK_CALL(pthread_rwlock_timedrdlock, HOLD_READ, OP_WAIT, l, deadline);
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* l, clockid_t clock, const struct timespec* deadline) {
    RWLOCK_CALL(pthread_rwlock_clockrdlock, HOLD_READ, OP_WAIT, l, clock, deadline);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_wrlock, HOLD_WRITE, OP_TAKE, l);
}

int pthread_rwlock_trywrlock(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_trywrlock, HOLD_WRITE, OP_TRY, l);
}

int pthread_rwlock_timedwrlock(pthread_rwlock_t* l, const struct timespec* deadline) {
    RWLOCK_CALL(pthread_rwlock_timedwrlock, HOLD_WRITE, OP_WAIT, l, deadline);
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* l, clockid_t clock, const struct timespec* deadline) {
    RWLOCK_CALL(pthread_rwlock_clockwrlock, HOLD_WRITE, OP_WAIT, l, clock, deadline);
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

int __pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_rdlock, HOLD_READ, OP_TAKE, l);
}

int __pthread_rwlock_tryrdlock(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_tryrdlock, HOLD_READ, OP_TRY, l);
}

int __pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_wrlock, HOLD_WRITE, OP_TAKE, l);
}

int __pthread_rwlock_trywrlock(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_trywrlock, HOLD_WRITE, OP_TRY, l);
}

int __pthread_rwlock_unlock(pthread_rwlock_t* l) {
    RWLOCK_CALL(pthread_rwlock_unlock, HOLD_WRITE, OP_RELEASE, l);
}

int __pthread_rwlock_init(pthread_rwlock_t* l, const pthread_rwlockattr_t* attr) {
    RWLOCK_CALL(pthread_rwlock_init, HOLD_WRITE, OP_INIT, l, attr);
}

int __pthread_rwlock_destroy(pthread_rwlock_t* l) {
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
    int at = lens_before(&c);                                                                                \
    int rc = real(__VA_ARGS__);                                                                              \
    lens_after(&c, at, rc == 0 ? 0 : errno);                                                                 \
    return rc

int sem_wait(sem_t* s) {
    SEMAPHORE_CALL(sem_wait, OP_TAKE, s);
}

int sem_trywait(sem_t* s) {
    SEMAPHORE_CALL(sem_trywait, OP_TRY, s);
}

int sem_timedwait(sem_t* s, const struct timespec* deadline) {
    SEMAPHORE_CALL(sem_timedwait, OP_WAIT, s, deadline);
}

int sem_clockwait(sem_t* s, clockid_t clock, const struct timespec* deadline) {
    SEMAPHORE_CALL(sem_clockwait, OP_WAIT, s, clock, deadline);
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

// C11's mutexes are glibc's, and answer thrd_ codes, told as the error they stand for.
static int c11_error(int rc) {
    switch (rc) {
    case thrd_success:
        return 0;
    case thrd_busy:
        return EBUSY;
    case thrd_timedout:
        return ETIMEDOUT;
    case thrd_nomem:
        return ENOMEM;
    default:
        return RC_THRD_ERROR;
    }
}

#define C11_CALL(name, op, ...)                                                                              \
    __typeof__(&name) real = REAL(name);                                                                     \
    if (__builtin_expect(!lens.on, 0)) {                                                                     \
        return real(__VA_ARGS__);                                                                            \
    }                                                                                                        \
    struct lock_call c = LOCK_CALL(m, LOCK_MUTEX, HOLD_WRITE, op);                                           \
    int at = lens_before(&c);                                                                                \
    int rc = real(__VA_ARGS__);                                                                              \
    lens_after(&c, at, c11_error(rc));                                                                       \
    return rc

int mtx_init(mtx_t* m, int type) {
    C11_CALL(mtx_init, OP_INIT, m, type);
}

int mtx_lock(mtx_t* m) {
    C11_CALL(mtx_lock, OP_TAKE, m);
}

int mtx_trylock(mtx_t* m) {
    C11_CALL(mtx_trylock, OP_TRY, m);
}

int mtx_timedlock(mtx_t* restrict m, const struct timespec* restrict deadline) {
    C11_CALL(mtx_timedlock, OP_WAIT, m, deadline);
}

int mtx_unlock(mtx_t* m) {
    C11_CALL(mtx_unlock, OP_RELEASE, m);
}

// It answers nothing; glibc marks a mutex it destroyed with a __kind of -1, and leaves one it
// refused (EBUSY, still in use) as it was.
void mtx_destroy(mtx_t* m) {
    __typeof__(&mtx_destroy) real = REAL(mtx_destroy);
    if (__builtin_expect(!lens.on, 0)) {
        real(m);
        return;
    }
    struct lock_call c = LOCK_CALL(m, LOCK_MUTEX, HOLD_WRITE, OP_DESTROY);
    lens_before(&c);
    real(m);
    lens_after(&c, NO_MARK, ((const pthread_mutex_t*)(void*)m)->__data.__kind == -1 ? 0 : EBUSY);
}

// A condition wait gives its mutex back while it waits and takes it again before it returns,
// inside the C library: the entry stays, its mutex's owner tells a child whether it is held.
#define COND_WAIT(name, mutex, ...)                                                                          \
    struct thread_record* r = &self;                                                                         \
    int at = lens.on ? entry_of(r, (mutex)) : NO_MARK;                                                       \
    if (at != NO_MARK) {                                                                                     \
        mark(r, FLIGHT_WAIT, at);                                                                            \
    }                                                                                                        \
    int rc = REAL(name)(__VA_ARGS__);                                                                        \
    if (at != NO_MARK) {                                                                                     \
        unmark(r);                                                                                           \
    }                                                                                                        \
    return rc

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* m) {
    COND_WAIT(pthread_cond_wait, m, cond, m);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* m, const struct timespec* deadline) {
    COND_WAIT(pthread_cond_timedwait, m, cond, m, deadline);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* m, clockid_t clock,
                           const struct timespec* deadline) {
    COND_WAIT(pthread_cond_clockwait, m, cond, m, clock, deadline);
}

int cnd_wait(cnd_t* cond, mtx_t* m) {
    COND_WAIT(cnd_wait, (const void*)m, cond, m);
}

int cnd_timedwait(cnd_t* restrict cond, mtx_t* restrict m, const struct timespec* restrict deadline) {
    COND_WAIT(cnd_timedwait, (const void*)m, cond, m, deadline);
}
