#ifndef FORK_PROBE_TRACE_FORMAT_H
#define FORK_PROBE_TRACE_FORMAT_H

/* The trace: what the observer (C, inside the probe), the benchmark's launcher and the watcher
 * (C++, outside) agree on. One line per event, written whole by one write():
 *
 *     <monotonic ns> <pid> <event> [<field>=<value> ...]\n
 *
 * Times are CLOCK_MONOTONIC nanoseconds; values are printable ASCII without spaces; a line,
 * newline included, is at most TRACE_LINE_MAX bytes. The observer cuts a longer one after whole
 * fields, or within its last text value between whole encoded bytes, and ends it with
 * truncated=N: the bytes it left out. */

#define TRACE_LINE_MAX 512

/* The observer's settings, from the probe's environment, each named with this prefix. */
#define TRACE_ENV_PREFIX "FORK_OBSERVER_"
#define TRACE_ENV_FD "FORK_OBSERVER_FD"             /* the descriptor to write the trace to */
#define TRACE_ENV_SLEEP_MS "FORK_OBSERVER_SLEEP_MS" /* shorten sleep() to this many ms */
#define TRACE_ENV_FAIL "FORK_OBSERVER_FAIL"         /* a failure to inject, see the observer */
#define TRACE_ENV_PATH                                                                                       \
    "FORK_OBSERVER_PATH" /* the trace again by path, for a process that closed the descriptor */
#define TRACE_ENV_LOCKS "FORK_OBSERVER_LOCKS" /* "1": record every lock of the program, for fork-locks */

/* Exported by the observer, so that a tool can tell it from any other library. */
#define TRACE_OBSERVER_MARKER "fork_observer_trace_format"

/* Events the observer records in the probe. Of fork: thread is the calling thread's id in the
 * process that writes the line; call=_Fork for glibc's fork without atfork handlers. */
#define EVENT_START "start"                 /* ppid */
#define EVENT_MUTEX_INIT "mutex_init"       /* addr rc kind [injected] */
#define EVENT_NEW "new"                     /* size rc injected */
#define EVENT_MAIN "main"                   /* argc */
#define EVENT_LOCK "lock"                   /* addr rc count owner */
#define EVENT_TRYLOCK "trylock"             /* addr rc count owner */
#define EVENT_TIMEDLOCK "timedlock"         /* addr rc count owner call: timedlock or clocklock */
#define EVENT_UNLOCK "unlock"               /* addr rc count owner */
#define EVENT_FORK "fork"                   /* rc [errno] mutex_count call_ns thread [call] */
#define EVENT_WAIT "wait"                   /* call rc [errno|status] */
#define EVENT_SLEEP "sleep"                 /* seconds [shortened_ms] */
#define EVENT_EXIT "exit"                   /* status via */
#define EVENT_MUTEX_DESTROY "mutex_destroy" /* addr rc count owner */
#define EVENT_END "end"                     /* cpu_ns maxrss_kb voluntary_switches: the last moment */

/* Events of any program, for fork-locks and for a probe that a wrapper execs. Of spawn: rc is the
 * new pid, or -1 with errno the error the call answered. */
#define EVENT_EXECVE "execve"           /* path: about to exec (told again by the new image's start) */
#define EVENT_EXEC_FAILED "exec_failed" /* path errno: the exec returned */
#define EVENT_SPAWN "spawn"             /* call rc [errno] path: posix_spawn and the like, an exec path */

/* The lens: what a fork copied, written by the child from its own copy of the parent's memory,
 * before any atfork child handler or code of the child runs on. One fork_thread per thread the
 * parent had, one fork_held per lock held then, and fork_done last. */
#define EVENT_FORK_THREAD                                                                                    \
    "fork_thread" /* tid state name: state is ok, or uncertain when the                                      \
                    thread was caught updating its own record */
#define EVENT_FORK_HELD                                                                                      \
    "fork_held" /* lock type kind mode owner count [followed] site_offset site_object [site_sp site_fp] */
/* Of fork_held: owner is the holder's tid; count, a recursive mutex's recursion (else how many
 * times the holder took it); kind, of a mutex: normal, recursive, errorcheck or adaptive, after
 * robust_, pi_ or pp_ as it is made; of a rwlock: prefer_reader, prefer_writer or
 * prefer_writer_nonrecursive; of a semaphore: counting. The site (of child_wait too) is the return
 * address of the call that took the lock (that waits): the path of the object it lies in (? when
 * none) and its offset from the object's first mapped page, 0x hex, for the tool to symbolize;
 * then, as the observer read them at the call, the caller's stack pointer once the call returned
 * (site_sp) and its frame pointer register (site_fp), 0x hex, for the tool to unwind the
 * holder's stack from in the child's copy of it.
 * An owner none of the fork_thread lines names held the lock at the parent's own fork, in the
 * parent's parent: the parent got its copy held, and so does the child. followed=0: the child does not follow
 * the lock, its table of copies being full; its calls on it are not told. Of fork_done: overflow counts the
 * threads and locks that did not fit the observer's tables, and so are not listed; untracked, the takes of
 * locks its table of each lock's takers had no room for (see child_shared); thread, the forking tid. */
#define EVENT_FORK_DONE "fork_done" /* thread threads held overflow [untracked] */

/* What the child then does with a lock that was held at the fork. */
#define EVENT_CHILD_WAIT                                                                                     \
    "child_wait" /* lock call op site_object site_offset [site_sp site_fp]: told before it blocks */
#define EVENT_CHILD_OP "child_op" /* lock call op rc phase: the call's answer (phase atfork or after) */
/* Of child_op: rc is 0 or an error's name; a C11 call's thrd_busy, thrd_timedout and thrd_nomem
 * are told as EBUSY, ETIMEDOUT and ENOMEM, its thrd_error as TRACE_THRD_ERROR. */
#define TRACE_THRD_ERROR "thrd_error"

/* A lock the child takes (op take or wait) or re-creates (init) that was not held at the fork but
 * that other threads of the parent used: told once per lock and child, the first time the child
 * calls on it, from the child's copy of the observer's table of each lock's takers. first is the
 * tid of the lock's first taker in the parent, other (0: none) the last taker other than the
 * first, others how many takes the threads other than the first made (counted up to 1000, at most);
 * either may be the forking thread, which the child is. The sites (first_object/first_offset,
 * other_object/other_offset) are as site_object and site_offset, which are the child's call's. */
#define EVENT_CHILD_SHARED                                                                                   \
    "child_shared" /* lock call op phase first other others site_object site_offset first_object             \
                      first_offset [other_object other_offset] */

/* Written by the benchmark's launcher just before it becomes the program. */
#define EVENT_EXEC "exec" /* cpu_ns: the CPU time its process had used until then */

/* Events the watcher adds from outside, seen through /proc and wait(): never read from a trace,
 * where a line naming one is not the program's (trace_event_is_tools in trace.hpp). */
#define EVENT_ASLEEP "asleep"           /* threads request_ms: the parent seen blocked in its sleep */
#define EVENT_ZOMBIE "zombie"           /* status ppid: the child ended, unreaped while its parent lives */
#define EVENT_OUTLIVED "outlived"       /* the child still running when its parent ended */
#define EVENT_KILLED "killed"           /* signal reason: the watcher ended the process */
#define EVENT_KILL_FAILED "kill_failed" /* signal errno: the watcher could not end the process */
#define EVENT_ENDED "ended"             /* [status]: a process's end, with its wait status if reaped */
#define EVENT_REAPED "reaped"           /* by: who collected the child's status */
#define EVENT_INTERRUPTED "interrupted" /* signal: the watcher was told to stop */
#define EVENT_STOPPED "stopped"         /* signal|by: the process stopped (a terminal signal, a tracer) */
#define EVENT_HUNG                                                                                           \
    "hung" /* futex lock object [offset] symbol stack: blocked with no progress, seen from /proc; offset is  \
              the word's in the object's own address space, where it lies in the object; stack, its          \
              threads' stacks, a line each thread and frame */
#define EVENT_STALLED                                                                                        \
    "stalled" /* futex lock object [offset] symbol why: as hung, but something may yet end                   \
                 the wait (why, in words): not ended */
#define EVENT_SPINNING                                                                                       \
    "spinning" /* cpu_ns: ran for hang_after, CPU time used (cpu_ns), with no sleep, system call seen or     \
                  line of its trace, while it had a copy held at its fork by a thread it does not have */
#define EVENT_MOVED_ON "moved_on"     /* a process told stalled, spinning or hung made progress after all */
#define EVENT_UNFOLLOWED "unfollowed" /* why [ppid]: a process of the run the observer does not follow */

#define FIELD_ADDR "addr"
#define FIELD_ARGC "argc"
#define FIELD_BY "by"
#define FIELD_CALL "call"
#define FIELD_CALL_NS "call_ns"
#define FIELD_COUNT "count"
#define FIELD_CPU_NS "cpu_ns"
#define FIELD_ERRNO "errno"
#define FIELD_OFFSET "offset"
#define FIELD_WHY "why"
#define FIELD_STACK "stack"
#define FIELD_INJECTED "injected"
#define FIELD_KIND "kind"
#define FIELD_MAXRSS_KB "maxrss_kb"
#define FIELD_MUTEX_COUNT "mutex_count"
#define FIELD_OWNER "owner"
#define FIELD_PPID "ppid"
#define FIELD_RC "rc"
#define FIELD_REQUEST_MS "request_ms"
#define FIELD_SECONDS "seconds"
#define FIELD_SHORTENED_MS "shortened_ms"
#define FIELD_SIGNAL "signal"
#define FIELD_SIZE "size"
#define FIELD_STATUS "status"
#define FIELD_THREADS "threads"
#define FIELD_VIA "via"
#define FIELD_VOLUNTARY_SWITCHES "voluntary_switches"
#define FIELD_PATH "path"
#define FIELD_REASON "reason"
#define FIELD_TID "tid"
#define FIELD_NAME "name"
#define FIELD_STATE "state"
#define FIELD_LOCK "lock"
#define FIELD_TYPE "type"
#define FIELD_MODE "mode"
#define FIELD_SITE_OBJECT "site_object"
#define FIELD_SITE_OFFSET "site_offset"
#define FIELD_SITE_SP "site_sp"
#define FIELD_SITE_FP "site_fp"
#define FIELD_THREAD "thread"
#define FIELD_HELD "held"
#define FIELD_OVERFLOW "overflow"
#define FIELD_PHASE "phase"
#define FIELD_FUTEX "futex"
#define FIELD_OBJECT "object"
#define FIELD_SYMBOL "symbol"
#define FIELD_OP "op"
#define FIELD_FOLLOWED "followed"
#define FIELD_TRUNCATED "truncated"
#define FIELD_FIRST "first"
#define FIELD_FIRST_OBJECT "first_object"
#define FIELD_FIRST_OFFSET "first_offset"
#define FIELD_OTHER "other"
#define FIELD_OTHER_OBJECT "other_object"
#define FIELD_OTHER_OFFSET "other_offset"
#define FIELD_OTHERS "others"
#define FIELD_UNTRACKED "untracked"

/* The kinds of value a field holds. */
enum trace_kind {
    TRACE_NATURAL, /* a whole number in decimal digits, 0 or more: a count, an id, a time */
    TRACE_INTEGER, /* a whole number in decimal digits, after a '-' when below 0 */
    TRACE_ADDRESS, /* 0x and 1 to 16 hex digits: an address, or an offset into an object */
    TRACE_TEXT,    /* any bytes, percent-encoded (below); may be empty */
    TRACE_WORD,    /* a name: letters, digits, '_', '-', '.' and '+' (SIGRTMIN+2) */
    TRACE_ERROR    /* an error's name (EBUSY), 0 for none, or for one without a name unknown or its number;
                      TRACE_THRD_ERROR for a C11 call's thrd_error */
};

/* Each field's kind. A reader checks every value against it once, as it reads the line: a value
 * not of its kind, or a field not named here, makes the line malformed. */
#define TRACE_FIELD_KINDS(X)                                                                                 \
    X(FIELD_ADDR, TRACE_ADDRESS)                                                                             \
    X(FIELD_ARGC, TRACE_NATURAL)                                                                             \
    X(FIELD_BY, TRACE_WORD)                                                                                  \
    X(FIELD_CALL, TRACE_WORD)                                                                                \
    X(FIELD_CALL_NS, TRACE_NATURAL)                                                                          \
    X(FIELD_COUNT, TRACE_NATURAL)                                                                            \
    X(FIELD_CPU_NS, TRACE_NATURAL)                                                                           \
    X(FIELD_ERRNO, TRACE_ERROR)                                                                              \
    X(FIELD_INJECTED, TRACE_NATURAL)                                                                         \
    X(FIELD_KIND, TRACE_WORD)                                                                                \
    X(FIELD_MAXRSS_KB, TRACE_INTEGER) /* -1: not known */                                                    \
    X(FIELD_MUTEX_COUNT, TRACE_NATURAL)                                                                      \
    X(FIELD_OWNER, TRACE_NATURAL)                                                                            \
    X(FIELD_PPID, TRACE_NATURAL)                                                                             \
    X(FIELD_RC, TRACE_ERROR) /* but see TRACE_EVENT_FIELD_KINDS */                                           \
    X(FIELD_REQUEST_MS, TRACE_NATURAL)                                                                       \
    X(FIELD_SECONDS, TRACE_NATURAL)                                                                          \
    X(FIELD_SHORTENED_MS, TRACE_NATURAL)                                                                     \
    X(FIELD_SIGNAL, TRACE_WORD)                                                                              \
    X(FIELD_SIZE, TRACE_NATURAL)                                                                             \
    X(FIELD_STATUS, TRACE_INTEGER) /* what exit() was given, or a wait status */                             \
    X(FIELD_THREADS, TRACE_NATURAL)                                                                          \
    X(FIELD_VIA, TRACE_WORD)                                                                                 \
    X(FIELD_VOLUNTARY_SWITCHES, TRACE_NATURAL)                                                               \
    X(FIELD_PATH, TRACE_TEXT)                                                                                \
    X(FIELD_REASON, TRACE_WORD)                                                                              \
    X(FIELD_TID, TRACE_NATURAL)                                                                              \
    X(FIELD_NAME, TRACE_TEXT)                                                                                \
    X(FIELD_STATE, TRACE_WORD)                                                                               \
    X(FIELD_LOCK, TRACE_ADDRESS)                                                                             \
    X(FIELD_TYPE, TRACE_WORD)                                                                                \
    X(FIELD_MODE, TRACE_WORD)                                                                                \
    X(FIELD_SITE_OBJECT, TRACE_TEXT)                                                                         \
    X(FIELD_SITE_OFFSET, TRACE_ADDRESS)                                                                      \
    X(FIELD_SITE_SP, TRACE_ADDRESS)                                                                          \
    X(FIELD_SITE_FP, TRACE_ADDRESS)                                                                          \
    X(FIELD_THREAD, TRACE_NATURAL)                                                                           \
    X(FIELD_HELD, TRACE_NATURAL)                                                                             \
    X(FIELD_OVERFLOW, TRACE_NATURAL)                                                                         \
    X(FIELD_PHASE, TRACE_WORD)                                                                               \
    X(FIELD_FUTEX, TRACE_ADDRESS)                                                                            \
    X(FIELD_OBJECT, TRACE_TEXT)                                                                              \
    X(FIELD_SYMBOL, TRACE_TEXT)                                                                              \
    X(FIELD_OP, TRACE_WORD)                                                                                  \
    X(FIELD_FOLLOWED, TRACE_NATURAL)                                                                         \
    X(FIELD_TRUNCATED, TRACE_NATURAL)                                                                        \
    X(FIELD_OFFSET, TRACE_ADDRESS)                                                                           \
    X(FIELD_WHY, TRACE_TEXT)                                                                                 \
    X(FIELD_STACK, TRACE_TEXT)                                                                               \
    X(FIELD_FIRST, TRACE_NATURAL)                                                                            \
    X(FIELD_FIRST_OBJECT, TRACE_TEXT)                                                                        \
    X(FIELD_FIRST_OFFSET, TRACE_ADDRESS)                                                                     \
    X(FIELD_OTHER, TRACE_NATURAL)                                                                            \
    X(FIELD_OTHER_OBJECT, TRACE_TEXT)                                                                        \
    X(FIELD_OTHER_OFFSET, TRACE_ADDRESS)                                                                     \
    X(FIELD_OTHERS, TRACE_NATURAL)                                                                           \
    X(FIELD_UNTRACKED, TRACE_NATURAL)

/* Where an event's field is of another kind than its table's: the rc of fork, wait and spawn is
 * the pid they answer (0 in a fork's child, -1 for a failure), of every other call its error. */
#define TRACE_EVENT_FIELD_KINDS(X)                                                                           \
    X(EVENT_FORK, FIELD_RC, TRACE_INTEGER)                                                                   \
    X(EVENT_WAIT, FIELD_RC, TRACE_INTEGER)                                                                   \
    X(EVENT_SPAWN, FIELD_RC, TRACE_INTEGER)

/* Text values that may hold any byte (paths, thread names) are percent-encoded: every byte
 * outside printable ASCII, and space and '%' themselves, as %HH. */

/* Values with a fixed meaning. */
#define TYPE_MUTEX "mutex"
#define TYPE_RWLOCK "rwlock"
#define TYPE_SEMAPHORE "semaphore"
#define MODE_READ "read"
#define MODE_WRITE "write"
/* op: what a call on a lock does, whatever its library names it (pthread_rwlock_tryrdlock: try). */
#define LOCK_OP_TAKE "take"       /* waits as long as it takes: lock, rdlock, wrlock, sem_wait */
#define LOCK_OP_TRY "try"         /* never waits: trylock, sem_trywait */
#define LOCK_OP_WAIT "wait"       /* waits until a deadline: timedlock, clocklock, sem_timedwait */
#define LOCK_OP_RELEASE "release" /* unlock, sem_post */
#define LOCK_OP_INIT "init"
#define LOCK_OP_DESTROY "destroy"
#define PHASE_ATFORK "atfork"              /* inside the fork call: an atfork child handler */
#define PHASE_AFTER "after"                /* once fork has returned in the child */
#define REASON_OUTLIVED "outlived"         /* still running when its parent ended */
#define REASON_INTERRUPTED "interrupted"   /* the watcher was told to stop */
#define REASON_LEFT_OVER "left_over"       /* a descendant still running at the end */
#define REASON_HUNG "hung"                 /* blocked with no progress */
#define REASON_WATCH_FAILED "watch_failed" /* the watch could not go on: its error says why */
#define STATE_OK "ok"
#define STATE_UNCERTAIN "uncertain"
#define VIA_EXIT "exit"     /* exit() called */
#define VIA_RETURN "return" /* main returned */
#define BY_WATCHER "fork-probe-watch"
#define BY_PARENT "parent"
#define BY_UNKNOWN "unknown" /* gone without a wait the watcher saw */
#define BY_TRACER "tracer"   /* stopped: a tracer stopped the process, not a signal */

#endif
