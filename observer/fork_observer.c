// Preloaded into a probe to record what it does with its static mutex, fork, wait, sleep and exit.
//
// One line per event (trace_format.h) goes to the descriptor named by FORK_OBSERVER_FD, never to
// the probe's own stdout or stderr. Should the program close that descriptor or open a file of
// its own under the number, the trace is opened again by FORK_OBSERVER_PATH when that is set,
// under a high number; without it, or once the reader has gone away, recording stops. Without
// FORK_OBSERVER_FD every call passes through unrecorded. FORK_OBSERVER_SLEEP_MS=N makes sleep() last N
// milliseconds instead. FORK_OBSERVER_FAIL injects one failure, as the system would fail:
// "mutex_init=EAGAIN" (or =ENOMEM) refuses the creation of the probe's mutex, "new" makes the
// first operator new after main entry throw std::bad_alloc. Nothing else about the program changes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "observer.h"

enum { MAX_SEGMENTS = 16, HIGH_FD = 900 };

struct segment {
    uintptr_t begin;
    uintptr_t end;
};

static struct {
    int ready;
    int fd;              // -1: not recording
    char path[PATH_MAX]; // the trace again by path; "" when not to be reopened
    dev_t fd_device;     // what the descriptor was at the start, to know it is still ours
    ino_t fd_inode;      //
    int fd_may_break;    // a pipe or socket, whose reader may go away
    int fd_known;        // whether fd_device and fd_inode are the trace's
    int given_fd;        // the number FORK_OBSERVER_FD named, or -1
    long sleep_ms;       // < 0: sleep as asked
    struct segment exe[MAX_SEGMENTS];
    int exe_count;
    int fail_mutex_init; // the error to answer the probe's mutex creation with, once
    int fail_new;        // whether the first operator new in main is to fail
    int in_main;
} obs = {0, -1, "", 0, 0, 0, 0, -1, -1, {{0, 0}}, 0, 0, 0, 0};

pthread_mutex_t* probe_mutex;

// Tells tools that this library is the observer (TRACE_OBSERVER_MARKER).
extern const char fork_observer_trace_format[];
const char fork_observer_trace_format[] = "1";

static int record_main_program(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    for (int i = 0; i < info->dlpi_phnum && obs.exe_count < MAX_SEGMENTS; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type == PT_LOAD) {
            uintptr_t begin = info->dlpi_addr + ph->p_vaddr;
            obs.exe[obs.exe_count].begin = begin;
            obs.exe[obs.exe_count].end = begin + ph->p_memsz;
            ++obs.exe_count;
        }
    }
    return 1; // the main program is always listed first
}

// A setting of 0 to INT_MAX written in plain digits, or -1 when it is absent or anything else.
static long env_number(const char* name) {
    const char* text = getenv(name);
    if (text == NULL || *text < '0' || *text > '9') {
        return -1;
    }
    char* end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    return (*end == '\0' && errno == 0 && value <= INT_MAX) ? value : -1;
}

static void open_trace(int fd) {
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        return;
    }
    obs.fd = fd;
    obs.fd_known = 1;
    obs.fd_device = info.st_dev;
    obs.fd_inode = info.st_ino;
    obs.fd_may_break = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
}

static int is_the_trace(int fd) {
    struct stat info;
    return obs.fd_known && fstat(fd, &info) == 0 && info.st_dev == obs.fd_device &&
           info.st_ino == obs.fd_inode;
}

// Whether the descriptor still is the trace the observer was given.
static int trace_still_ours(void) {
    return is_the_trace(obs.fd);
}

int trace_number_lost(void) {
    setup();
    return obs.given_fd >= 0 && !is_the_trace(obs.given_fd);
}

// The trace by its path, under a high number that the program's own low ones will not meet. A
// FIFO is opened without waiting for a reader (none left: ENXIO, recording stops), then made
// blocking again; a file is appended to, never overwritten. Once it fails, it is not tried again.
static void reopen_trace(void) {
    obs.fd = -1;
    if (obs.path[0] == '\0') {
        return;
    }
    int fd = open(obs.path, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    struct rlimit limit;
    int floor = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 2UL * HIGH_FD
                    ? (int)limit.rlim_cur / 2
                    : HIGH_FD;
    int high = fd >= 0 && fd < floor ? fcntl(fd, F_DUPFD_CLOEXEC, floor) : fd;
    if (high != fd && fd >= 0) {
        close(fd);
    }
    if (high < 0 || fcntl(high, F_SETFL, O_APPEND) != 0) {
        obs.path[0] = '\0';
        if (high >= 0) {
            close(high);
        }
        return;
    }
    open_trace(high);
}

// The setting, and its whole "NAME=value" entry kept for an exec that drops it.
static const char* keep_setting(const char* name) {
    enum { MAX_SETTINGS = 5 };
    static char entries[MAX_SETTINGS][PATH_MAX + 32];
    static char* kept[MAX_SETTINGS + 1];
    static int count;
    const char* value = getenv(name);
    if (value != NULL && count < MAX_SETTINGS) {
        int n = snprintf(entries[count], sizeof entries[count], "%s=%s", name, value);
        if (n > 0 && (size_t)n < sizeof entries[count]) {
            kept[count] = entries[count];
            ++count;
        }
    }
    observer_settings = kept;
    return value;
}

char* const* observer_settings;
const char* observer_object = "";

// Lazy, because libraries initialised before ours may already create mutexes.
void setup(void) {
    if (obs.ready) {
        return;
    }
    obs.ready = 1;
    int saved_errno = errno;
    keep_setting(TRACE_ENV_FD);
    keep_setting(TRACE_ENV_SLEEP_MS);
    keep_setting(TRACE_ENV_LOCKS);
    const char* path = keep_setting(TRACE_ENV_PATH);
    const char* fail = keep_setting(TRACE_ENV_FAIL);
    Dl_info self;
    if (dladdr(fork_observer_trace_format, &self) != 0 && self.dli_fname != NULL) {
        observer_object = self.dli_fname;
    }
    obs.given_fd = (int)env_number(TRACE_ENV_FD);
    open_trace(obs.given_fd);
    if (path != NULL && strlen(path) < sizeof obs.path) {
        memcpy(obs.path, path, strlen(path) + 1);
        // An exec'd image cannot tell a descriptor its parent lost from the trace but by the path.
        struct stat info;
        if (obs.path[0] != '\0' && stat(obs.path, &info) == 0 &&
            (obs.fd < 0 || info.st_dev != obs.fd_device || info.st_ino != obs.fd_inode)) {
            reopen_trace();
        }
    }
    obs.sleep_ms = env_number(TRACE_ENV_SLEEP_MS);
    if (fail != NULL) {
        obs.fail_new = strcmp(fail, "new") == 0;
        obs.fail_mutex_init = strcmp(fail, "mutex_init=EAGAIN") == 0   ? EAGAIN
                              : strcmp(fail, "mutex_init=ENOMEM") == 0 ? ENOMEM
                                                                       : 0;
    }
    dl_iterate_phdr(record_main_program, NULL);
    errno = saved_errno;
}

static int in_executable(const void* p) {
    uintptr_t a = (uintptr_t)p;
    for (int i = 0; i < obs.exe_count; ++i) {
        if (a >= obs.exe[i].begin && a < obs.exe[i].end) {
            return 1;
        }
    }
    return 0;
}

const char* error_name(int err) {
    if (err == 0) {
        return "0";
    }
    const char* name = strerrorname_np(err);
    return name != NULL ? name : "unknown";
}

static long long clock_ns(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// The room a line has for its fields: all of TRACE_LINE_MAX but its newline.
static size_t line_room(const struct line* l) {
    return sizeof l->text - 1 - l->length;
}

// " key=value", written whole, or, once one did not fit, left out and counted: the line is cut
// there. Put together by hand, not by printf: a fork's report makes thousands of them.
static void field_put(struct line* l, int encoded, const char* key, const char* value, size_t value_length) {
    size_t key_length = strlen(key);
    size_t n = 2 + key_length + value_length;
    if (l->left_out > 0 || n > line_room(l)) {
        l->left_out += n;
        return;
    }
    if (l->fields < LINE_FIELDS_MAX) {
        l->field_at[l->fields] = (unsigned short)l->length;
        l->value_at[l->fields] = encoded ? (unsigned short)(l->length + n) : 0;
        ++l->fields;
    }
    char* at = l->text + l->length; // a line is counted, never NUL-terminated
    *at++ = ' ';
    memcpy(at, key, key_length); // NOLINT(bugprone-not-null-terminated-result)
    at += key_length;
    *at++ = '=';
    memcpy(at, value, value_length);
    l->length += n;
}

// The digits of a value, as printf's %lld and %lx write them, ending at end; returns their start.
static char* decimal(char* end, long long value) {
    unsigned long long magnitude = value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
    do {
        *--end = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        *--end = '-';
    }
    return end;
}

static char* hexadecimal(char* end, uintptr_t value) {
    static const char digits[] = "0123456789abcdef";
    do {
        *--end = digits[value & 15];
        value >>= 4;
    } while (value != 0);
    return end;
}

static void line_begin(struct line* l, const char* event, long long ns, pid_t pid) {
    char number[24];
    char* end = number + sizeof number;
    l->left_out = 0;
    l->fields = 0;
    char* digits = decimal(end, ns);
    size_t length = (size_t)(end - digits);
    memcpy(l->text, digits, length);
    l->text[length++] = ' ';
    digits = decimal(end, pid);
    memcpy(l->text + length, digits, (size_t)(end - digits));
    length += (size_t)(end - digits);
    l->text[length++] = ' ';
    size_t event_length = strnlen(event, sizeof l->text / 2);
    memcpy(l->text + length, event, event_length);
    l->length = length + event_length;
}

void field_text(struct line* l, const char* key, const char* value) {
    field_put(l, 0, key, value, strlen(value));
}

void field_number(struct line* l, const char* key, long long value) {
    char number[24];
    char* end = number + sizeof number;
    char* digits = decimal(end, value);
    field_put(l, 0, key, digits, (size_t)(end - digits));
}

void field_hex(struct line* l, const char* key, uintptr_t value) {
    char number[24];
    char* end = number + sizeof number;
    char* digits = hexadecimal(end, value);
    *--digits = 'x';
    *--digits = '0';
    field_put(l, 0, key, digits, (size_t)(end - digits));
}

// As %p writes it: "(nil)" for NULL.
void field_address(struct line* l, const char* key, const void* value) {
    if (value == NULL) {
        field_put(l, 0, key, "(nil)", 5);
        return;
    }
    field_hex(l, key, (uintptr_t)value);
}

void field_encoded(struct line* l, const char* key, const char* value) {
    field_put(l, 1, key, "", 0);
    int written = l->left_out == 0;
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char* p = (const unsigned char*)value; *p != '\0';) {
        // A run of bytes that stand for themselves, copied at once (a path, most often whole).
        size_t run = 0;
        while (p[run] > ' ' && p[run] < 0x7f && p[run] != '%') {
            ++run;
        }
        if (run > 0) {
            if (written && l->left_out == 0 && run <= line_room(l)) {
                memcpy(l->text + l->length, p, run);
                l->length += run;
            } else {
                size_t room = written && l->left_out == 0 ? line_room(l) : 0;
                memcpy(l->text + l->length, p, room);
                l->length += room;
                l->left_out += run - room; // cut between whole bytes
            }
            p += run;
            continue;
        }
        if (!written || l->left_out > 0 || 3 > line_room(l)) {
            l->left_out += 3;
        } else {
            l->text[l->length++] = '%';
            l->text[l->length++] = hex[*p >> 4];
            l->text[l->length++] = hex[*p & 15];
        }
        ++p;
    }
}

// A cut line ends with how many bytes it left out (FIELD_TRUNCATED), after whole fields or whole
// encoded bytes of its last value, as many taken off as that field needs; then its newline.
static void line_finish(struct line* l) {
    if (l->left_out > 0) {
        char told[48];
        size_t room = sizeof l->text - 1;
        int n = snprintf(told, sizeof told, " %s=%zu", FIELD_TRUNCATED, l->left_out + l->length);
        size_t end = room - (size_t)n; // the field's room, its number at the most it can be
        while (l->length > end && l->fields > 0) {
            int f = l->fields - 1;
            size_t at = l->field_at[f];
            if (l->value_at[f] != 0 && l->value_at[f] <= end) {
                at = end; // within the value, never inside a %HH
                if (at > l->value_at[f] && l->text[at - 1] == '%') {
                    at -= 1;
                } else if (at > l->value_at[f] + 1U && l->text[at - 2] == '%') {
                    at -= 2;
                }
            }
            l->left_out += l->length - at;
            l->length = at;
            if (at == l->field_at[f]) {
                --l->fields;
            }
        }
        n = snprintf(told, sizeof told, " %s=%zu", FIELD_TRUNCATED, l->left_out);
        memcpy(l->text + l->length, told, (size_t)n);
        l->length += (size_t)n;
    }
    l->text[l->length++] = '\n';
}

// One write() for the bytes: the probe's processes share the descriptor. A reader that went away
// ends the recording, never the program: the SIGPIPE it would get is held back and discarded.
static void trace_write(const char* bytes, size_t length) {
    sigset_t pipe_signal;
    sigset_t old_mask;
    sigset_t pending;
    int held = 0;
    if (obs.fd_may_break) {
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
        held = sigpending(&pending) == 0 && !sigismember(&pending, SIGPIPE);
    }
    ssize_t n;
    do {
        n = write(obs.fd, bytes, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE) {
        obs.fd = -1;
        obs.path[0] = '\0';
        if (held) {
            const struct timespec no_wait = {0, 0};
            sigtimedwait(&pipe_signal, NULL, &no_wait);
        }
    }
    if (obs.fd_may_break) {
        pthread_sigmask(SIG_SETMASK, &old_mask, NULL);
    }
}

// Whether the trace is there to take a line, found again if the program's own use of the
// descriptor took it away.
static int trace_ready(void) {
    setup();
    if (obs.fd >= 0 && !trace_still_ours()) {
        reopen_trace();
    }
    return obs.fd >= 0;
}

int line_start(struct line* l, const char* event) {
    l->saved_errno = errno;
    if (!trace_ready()) {
        errno = l->saved_errno;
        return 0;
    }
    line_begin(l, event, clock_ns(CLOCK_MONOTONIC), getpid());
    return 1;
}

int batch_line_start(struct batch* b, struct line* l, const char* event) {
    l->saved_errno = errno;
    if (!b->started) {
        if (!trace_ready()) {
            errno = l->saved_errno;
            return 0;
        }
        b->started = 1;
        b->pid = getpid();
    } else if (obs.fd < 0) { // its reader went away meanwhile
        errno = l->saved_errno;
        return 0;
    }
    line_begin(l, event, clock_ns(CLOCK_MONOTONIC), b->pid);
    return 1;
}

void line_end(struct line* l) {
    line_finish(l);
    trace_write(l->text, l->length);
    errno = l->saved_errno;
}

void batch_add(struct batch* b, struct line* l) {
    line_finish(l);
    if (b->length + l->length > sizeof b->text) {
        batch_flush(b);
    }
    memcpy(b->text + b->length, l->text, l->length);
    b->length += l->length;
    errno = l->saved_errno;
}

void batch_flush(struct batch* b) {
    if (b->length > 0 && obs.fd >= 0) {
        int saved_errno = errno;
        trace_write(b->text, b->length);
        errno = saved_errno;
    }
    b->length = 0;
}

static int is_probe_mutex(const pthread_mutex_t* m) {
    setup();
    return m != NULL && m == probe_mutex;
}

const char* mutex_kind_name(int kind) {
    switch (kind) {
    case PTHREAD_MUTEX_NORMAL:
        return "normal";
    case PTHREAD_MUTEX_RECURSIVE:
        return "recursive";
    case PTHREAD_MUTEX_ERRORCHECK:
        return "errorcheck";
    case PTHREAD_MUTEX_ADAPTIVE_NP:
        return "adaptive";
    default:
        return "other";
    }
}

// glibc keeps the recursion count and owning thread in the mutex itself.
static void emit_mutex_event(const char* event, const void* m, int rc, unsigned count, int owner,
                             const char* call) {
    struct line l;
    if (line_start(&l, event)) {
        field_address(&l, FIELD_ADDR, m);
        field_text(&l, FIELD_RC, error_name(rc));
        field_number(&l, FIELD_COUNT, count);
        field_number(&l, FIELD_OWNER, owner);
        if (call != NULL) {
            field_text(&l, FIELD_CALL, call);
        }
        line_end(&l);
    }
}

void probe_mutex_event(const char* event, const pthread_mutex_t* m, int rc, const char* call) {
    emit_mutex_event(event, m, rc, m->__data.__count, m->__data.__owner, call);
}

__attribute__((constructor)) static void observer_start(void) {
    struct line l;
    if (line_start(&l, EVENT_START)) {
        field_number(&l, FIELD_PPID, getppid());
        line_end(&l);
    }
}

// The peak resident memory of this program's own image (VmHWM): getrusage's maximum would also
// hold the programs this process was before its exec. -1 when /proc cannot tell.
static long peak_memory_kb(void) {
    char status[4096];
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, status, sizeof status - 1) : -1;
    if (fd >= 0) {
        close(fd);
    }
    if (n <= 0) {
        return -1;
    }
    status[n] = '\0';
    const char* line = strstr(status, "VmHWM:");
    return line != NULL ? strtol(line + 6, NULL, 10) : -1;
}

// Runs in _dl_fini, after the at-exit teardown of the program's statics; with what the process
// has used, all but the last few instructions of its life.
__attribute__((destructor)) static void observer_end(void) {
    struct line l;
    if (line_start(&l, EVENT_END)) {
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        field_number(&l, FIELD_CPU_NS, clock_ns(CLOCK_PROCESS_CPUTIME_ID));
        field_number(&l, FIELD_MAXRSS_KB, peak_memory_kb());
        field_number(&l, FIELD_VOLUNTARY_SWITCHES, usage.ru_nvcsw);
        line_end(&l);
    }
}

int pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* attr) {
    setup();
    int injected = obs.fail_mutex_init != 0 && in_executable(m);
    lens_mutex_init_before(m);
    int rc = injected ? obs.fail_mutex_init : REAL(pthread_mutex_init)(m, attr);
    lens_mutex_init_after(m, rc);
    if (in_executable(m)) {
        int kind = PTHREAD_MUTEX_DEFAULT;
        if (attr != NULL) {
            pthread_mutexattr_gettype(attr, &kind);
        }
        if (rc == 0) {
            probe_mutex = m;
        }
        obs.fail_mutex_init = 0;
        struct line l;
        if (line_start(&l, EVENT_MUTEX_INIT)) {
            field_address(&l, FIELD_ADDR, m);
            field_text(&l, FIELD_RC, error_name(rc));
            field_text(&l, FIELD_KIND, mutex_kind_name(kind));
            if (injected) {
                field_number(&l, FIELD_INJECTED, 1);
            }
            line_end(&l);
        }
    }
    return rc;
}

void* _Znwm(size_t size) {
    setup();
    if (obs.fail_new && obs.in_main) {
        obs.fail_new = 0;
        struct line l;
        if (line_start(&l, EVENT_NEW)) {
            field_number(&l, FIELD_SIZE, (long long)size);
            field_text(&l, FIELD_RC, "ENOMEM");
            field_number(&l, FIELD_INJECTED, 1);
            line_end(&l);
        }
        REAL(_ZSt17__throw_bad_allocv)(); // never returns
        abort();
    }
    return REAL(_Znwm)(size);
}

int pthread_mutex_destroy(pthread_mutex_t* m) {
    unsigned count = m->__data.__count;
    int owner = m->__data.__owner;
    lens_mutex_destroy_before(m);
    int rc = REAL(pthread_mutex_destroy)(m);
    lens_mutex_destroy_after(m, rc);
    if (is_probe_mutex(m)) {
        emit_mutex_event(EVENT_MUTEX_DESTROY, m, rc, count, owner, NULL);
    }
    return rc;
}

// Both processes write their line, with the thread that called (its id in that process);
// call_ns: when fork was called, the same in both. call names a fork other than fork() itself.
static pid_t observed_fork(pid_t (*real)(void), const char* call) {
    long long call_ns = clock_ns(CLOCK_MONOTONIC);
    lens_fork_enter();
    pid_t rc = real();
    lens_fork_leave(rc);
    struct line l;
    if (line_start(&l, EVENT_FORK)) {
        field_number(&l, FIELD_RC, rc);
        if (rc < 0) {
            field_text(&l, FIELD_ERRNO, error_name(l.saved_errno));
        }
        field_number(&l, FIELD_MUTEX_COUNT, probe_mutex != NULL ? probe_mutex->__data.__count : 0);
        field_number(&l, FIELD_CALL_NS, call_ns);
        field_number(&l, FIELD_THREAD, gettid());
        if (call != NULL) {
            field_text(&l, FIELD_CALL, call);
        }
        line_end(&l);
    }
    return rc;
}

pid_t fork(void) {
    return observed_fork(REAL(fork), NULL);
}

// glibc's fork without its atfork handlers.
pid_t _Fork(void) {
    return observed_fork(REAL(_Fork), "_Fork");
}

// A probe must never collect its child; record any attempt.
static void emit_wait_event(const char* call, pid_t rc, int status) {
    struct line l;
    if (line_start(&l, EVENT_WAIT)) {
        field_text(&l, FIELD_CALL, call);
        field_number(&l, FIELD_RC, rc);
        if (rc < 0) {
            field_text(&l, FIELD_ERRNO, error_name(l.saved_errno));
        } else {
            field_number(&l, FIELD_STATUS, status);
        }
        line_end(&l);
    }
}

pid_t waitpid(pid_t pid, int* status, int options) {
    int local = 0;
    pid_t rc = REAL(waitpid)(pid, status != NULL ? status : &local, options);
    emit_wait_event("waitpid", rc, status != NULL ? *status : local);
    return rc;
}

pid_t wait(int* status) {
    int local = 0;
    pid_t rc = REAL(wait)(status != NULL ? status : &local);
    emit_wait_event("wait", rc, status != NULL ? *status : local);
    return rc;
}

pid_t wait4(pid_t pid, int* status, int options, struct rusage* usage) {
    int local = 0;
    pid_t rc = REAL(wait4)(pid, status != NULL ? status : &local, options, usage);
    emit_wait_event("wait4", rc, status != NULL ? *status : local);
    return rc;
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    int rc = REAL(waitid)(type, id, info, options);
    emit_wait_event("waitid", rc == 0 && info != NULL ? info->si_pid : rc,
                    rc == 0 && info != NULL ? info->si_status : 0);
    return rc;
}

unsigned int sleep(unsigned int seconds) {
    setup();
    struct line l;
    if (line_start(&l, EVENT_SLEEP)) {
        field_number(&l, FIELD_SECONDS, seconds);
        if (obs.sleep_ms >= 0) {
            field_number(&l, FIELD_SHORTENED_MS, obs.sleep_ms);
        }
        line_end(&l);
    }
    if (obs.sleep_ms < 0) {
        return REAL(sleep)(seconds);
    }
    struct timespec shortened = {obs.sleep_ms / 1000, (obs.sleep_ms % 1000) * 1000000L};
    nanosleep(&shortened, NULL);
    return 0;
}

static void emit_exit(int status, const char* via) {
    struct line l;
    if (line_start(&l, EVENT_EXIT)) {
        field_number(&l, FIELD_STATUS, status);
        field_text(&l, FIELD_VIA, via);
        line_end(&l);
    }
}

void exit(int status) {
    emit_exit(status, VIA_EXIT);
    typedef void (*exit_function)(int); // exit's own type carries noreturn, which a cast may not add
    REAL_AS(exit_function, exit)(status);
    __builtin_unreachable();
}

static main_function probe_main;

static int observed_main(int argc, char** argv, char** envp) {
    struct line l;
    if (line_start(&l, EVENT_MAIN)) {
        field_number(&l, FIELD_ARGC, argc);
        line_end(&l);
    }
    obs.in_main = 1;
    int status = probe_main(argc, argv, envp);
    emit_exit(status, VIA_RETURN);
    return status;
}

// The only portable hook between the program's static initialisation and its main().
int __libc_start_main(main_function main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
    probe_main = main;
    return REAL(__libc_start_main)(observed_main, argc, argv, init, fini, rtld_fini, stack_end);
}
