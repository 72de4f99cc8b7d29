// What the observer's files share: the settings, the trace's lines, the next definition of a
// library function. Internal to the library: nothing here is exported.
#ifndef FORK_OBSERVER_OBSERVER_H
#define FORK_OBSERVER_OBSERVER_H

#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>

#include "trace_format.h"

#pragma GCC visibility push(hidden)

typedef void (*any_function)(void);

// The next definition of a library function after ours; a failed lookup is named and aborts.
any_function real_symbol(const char* name);

// The next definition, looked up once per call site: some wrappers (operator new) run often.
// The argument is a bare function name, stringified as well.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define REAL(name)                                                                                           \
    (__extension__({                                                                                         \
        static __typeof__(&name) real_;                                                                      \
        if (real_ == NULL) {                                                                                 \
            real_ = (__typeof__(&name))real_symbol(#name);                                                   \
        }                                                                                                    \
        real_;                                                                                               \
    }))
// NOLINTEND(bugprone-macro-parentheses)

// Reads the settings once; every wrapper calls it first.
void setup(void);

// One trace line being put together; too long a line is cut, never split.
struct line {
    char text[TRACE_LINE_MAX];
    size_t length;
    int saved_errno; // the program's, given back once the line is out
};

// Whether a line for the event is to be made: only while the trace is there to take it. errno
// stays the program's, whatever the answer.
int line_start(struct line* l, const char* event);
// Writes the line and gives errno back.
void line_end(struct line* l);
void field_text(struct line* l, const char* key, const char* value);
void field_number(struct line* l, const char* key, long long value);
void field_address(struct line* l, const char* key, const void* value);
// Any bytes, percent-encoded (trace_format.h); cut only between whole encoded bytes.
void field_encoded(struct line* l, const char* key, const char* value);
const char* error_name(int err);

// Several whole lines written at once, each write() at most PIPE_BUF bytes and so never
// interleaved with another process's: for the many lines of a fork's report.
struct batch {
    char text[PIPE_BUF];
    size_t length;
};
void batch_add(struct batch* b, struct line* l); // takes the line made by line_start
void batch_flush(struct batch* b);

// The observer's settings as the process got them, to put back into an environment that an
// exec would otherwise lose them from; NULL-terminated "NAME=value" entries, never changed.
extern char* const* observer_settings;
// Whether the number FORK_OBSERVER_FD named no longer holds the trace (the program closed it or
// opened a file of its own under it): a new image must not be told to write there.
int trace_number_lost(void);
// The observer's own file, as the loader named it (for LD_PRELOAD); "" if unknown.
extern const char* observer_object;

// The lens (lens.c): around each fork, and around the calls on mutexes defined elsewhere.
void lens_fork_enter(void);
void lens_fork_leave(pid_t rc);
void lens_mutex_init_before(const void* m);
void lens_mutex_init_after(const void* m, int rc);
void lens_mutex_destroy_before(const void* m);
void lens_mutex_destroy_after(const void* m, int rc);

// glibc's mutex kinds (the low bits of its __kind) by name.
const char* mutex_kind_name(int kind);

// The probe's own mutex: the last one created in the executable's static storage, or NULL.
extern pthread_mutex_t* probe_mutex;

// Its event, recorded as before the lens; call, when not NULL, names the function.
void probe_mutex_event(const char* event, const pthread_mutex_t* m, int rc, const char* call);

// The lock wrappers' test, inline: they run often.
static inline void probe_mutex_told(const char* event, const pthread_mutex_t* m, int rc, const char* call) {
    if (m == probe_mutex && m != NULL) {
        probe_mutex_event(event, m, rc, call);
    }
}

#pragma GCC visibility pop

#endif
