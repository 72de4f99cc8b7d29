/*
 * Turns the recorded events of a watched fork probe into readable text, as one timeline line per
 * event or as a short summary of the whole run. A timeline line is a time and pid prefix followed
 * by the wording that describe finds in a table keyed by event name. The summary draws on the same
 * events, grouped by pid, and adds what the run recorded about dropped events, ignored trace lines
 * and captured output. Nothing here changes the observation. Result codes and durations pass
 * through rc_of and ms_text, so they read alike in both views.
 */
#include "timeline.hpp"

#include <cstdio>
#include <functional>
#include <map>

#include "wait_status.hpp"

namespace forkprobe {

namespace {

using Describer = std::function<std::string(const Observation&, const Event&)>;

// Whether main had already run is worked out from the other events of the same pid, narrowed by
// image_at to the time of this one. This is why describers take the whole observation, which the
// other entries of the table ignore.
std::string mutex_init_text(const Observation& run, const Event& e) {
    bool after_main = false;
    for (const Event& other : image_at(events_of(run.events, e.pid), e.time_ns)) {
        // The comparison is strict, so a main event with the same timestamp as the creation still
        // reads as "before main".
        after_main = after_main || (other.name == EVENT_MAIN && other.time_ns < e.time_ns);
    }
    std::string rc = rc_of(e);
    return (rc == "0" ? "mutex created: " + e.field(FIELD_KIND) + ", free"
                      : "mutex creation failed (" + e.field(FIELD_KIND) + "): " + rc) +
           (after_main ? ", after main" : ", before main");
}

// The result is added only when it is not a plain "0". A count of 1 with result 0 gives "lock
// taken: count 1"; an injected zero is still shown, because rc_of appends its mark to the text
// compared here.
std::string lock_text(const std::string& what, const Event& e) {
    std::string rc = rc_of(e);
    return what + ": count " + e.field(FIELD_COUNT) + (rc == "0" ? "" : ", " + rc);
}

// A trylock or timedlock: a taking when it succeeded, a try otherwise.
std::string try_text(const std::string& how, const Event& e) {
    return lock_text((takes_the_lock(e) ? "lock taken (" : "lock tried (") + how + ")", e);
}

// A text value of the trace, decoded and made safe to show.
std::string shown(const Event& e, const char* key) {
    return escaped(e.text(key));
}

std::string killed_text(const Event& e) {
    static const std::map<std::string, std::string> reasons{
        {REASON_OUTLIVED, "still running when its parent ended"},
        {REASON_INTERRUPTED, "the watch was interrupted"},
        {REASON_LEFT_OVER, "still running at the end of the watch"},
        {REASON_HUNG, "blocked with no progress"},
        {REASON_WATCH_FAILED, "the watch could not go on"},
    };
    // Three outcomes: a known reason gets its phrase after a colon, an empty one adds nothing, and
    // an unknown one is shown raw in parentheses, so a new reason in the trace is not lost before
    // the map learns it.
    auto reason = reasons.find(e.field(FIELD_REASON));
    return "ended by fork-probe-watch with " + e.field(FIELD_SIGNAL) +
           (reason != reasons.end()         ? ": " + reason->second
            : e.field(FIELD_REASON).empty() ? ""
                                            : " (" + e.field(FIELD_REASON) + ")");
}

// A stop seen only in /proc, with no wait status to say why, has neither field.
std::string stopped_text(const Event& e) {
    // The signal is looked at first, so when both fields are present only the signal is named.
    std::string by = e.field(FIELD_BY);
    return !e.field(FIELD_SIGNAL).empty() ? "stopped by " + e.field(FIELD_SIGNAL)
           : by == BY_TRACER              ? std::string("stopped by a tracer")
           : by.empty()                   ? std::string("stopped, seen in /proc: by what is not known")
                                          : "stopped by " + by;
}

// The sign of the result picks the side that is speaking: positive is the parent with the child's
// pid, zero is the child itself, negative is a failure explained by errno.
std::string fork_text(const Event& e) {
    long long pid = e.number(FIELD_RC);
    if (pid > 0) {
        return "fork with the lock count at " + e.field(FIELD_MUTEX_COUNT) + ": child " + std::to_string(pid);
    }
    // Only the thread that called fork exists in the child, yet the mutex memory is copied as it
    // stood. A lock held by another thread at that moment therefore has no owner left in the child
    // to release it.
    if (pid == 0) {
        return "fork returned 0: the child's copy of the lock is held (count " + e.field(FIELD_MUTEX_COUNT) +
               ") by a thread it does not have";
    }
    return "fork failed: " + e.field(FIELD_ERRNO) + "; no child";
}

// The field holds a raw wait status, not an exit code, so it goes through describe_status before
// being shown.
std::string status_text(const Event& e) {
    return describe_status(static_cast<int>(e.number(FIELD_STATUS)));
}

std::string reaped_text(const Event& e) {
    std::string by = e.field(FIELD_BY);
    return by == BY_PARENT    ? "reaped by its parent"
           : by == BY_UNKNOWN ? "gone, collected by no wait the watcher saw"
                              : "reaped by " + by;
}

// The words for each event; an event not listed is shown as its trace line.
const std::map<std::string, Describer>& describers() {
    // Built once, on the first call, and kept for the rest of the program, so the reference
    // returned and iterators into it stay valid. To word a new event, add an entry here; the key
    // must equal the event's name exactly.
    static const std::map<std::string, Describer> table{
        {EVENT_START,
         [](const Observation&, const Event& e) {
             return "started under the observer (its parent: " + e.field(FIELD_PPID) + ")";
         }},
        {EVENT_MUTEX_INIT, mutex_init_text},
        {EVENT_NEW,
         [](const Observation&, const Event& e) {
             return "operator new(" + e.field(FIELD_SIZE) + ") failed: " + rc_of(e);
         }},
        {EVENT_MAIN, [](const Observation&,
                        const Event& e) { return "main entered (argc " + e.field(FIELD_ARGC) + ")"; }},
        {EVENT_LOCK, [](const Observation&, const Event& e) { return lock_text("lock taken", e); }},
        {EVENT_TRYLOCK,
         [](const Observation&, const Event& e) {
             // Success names the call, as in "lock taken (trylock): count 1"; failure reads "lock
             // tried" with the count and the result. The timed variant below names its call in
             // both cases.
             return takes_the_lock(e) ? try_text("trylock", e) : lock_text("lock tried", e);
         }},
        {EVENT_TIMEDLOCK,
         [](const Observation&, const Event& e) {
             // The recorded call is preferred, and the event name stands in when the trace gives
             // none.
             return try_text(e.field(FIELD_CALL).empty() ? std::string(EVENT_TIMEDLOCK) : e.field(FIELD_CALL),
                             e);
         }},
        {EVENT_EXECVE, [](const Observation&, const Event& e) { return "exec'd " + shown(e, FIELD_PATH); }},
        {EVENT_EXEC_FAILED,
         [](const Observation&, const Event& e) {
             return "exec of " + shown(e, FIELD_PATH) + " failed: " + e.field(FIELD_ERRNO);
         }},
        {EVENT_SPAWN,
         [](const Observation&, const Event& e) {
             // A positive result is the child's pid; anything else is told as a failure with its
             // errno.
             return e.number(FIELD_RC) > 0
                        ? e.field(FIELD_CALL) + " of " + shown(e, FIELD_PATH) + ": child " + e.field(FIELD_RC)
                        : e.field(FIELD_CALL) + " of " + shown(e, FIELD_PATH) +
                              " failed: " + e.field(FIELD_ERRNO);
         }},
        {EVENT_STOPPED, [](const Observation&, const Event& e) { return stopped_text(e); }},
        {EVENT_KILL_FAILED,
         [](const Observation&, const Event& e) {
             return "fork-probe-watch could not end it with " + e.field(FIELD_SIGNAL) + ": " +
                    e.field(FIELD_ERRNO);
         }},
        {EVENT_UNLOCK, [](const Observation&, const Event& e) { return lock_text("lock released", e); }},
        {EVENT_FORK, [](const Observation&, const Event& e) { return fork_text(e); }},
        {EVENT_WAIT,
         [](const Observation&, const Event& e) {
             return "waited for a child (" + e.field(FIELD_CALL) + "): " + e.field(FIELD_RC);
         }},
        {EVENT_SLEEP,
         [](const Observation&, const Event& e) {
             std::string shortened = e.field(FIELD_SHORTENED_MS);
             return "sleep(" + e.field(FIELD_SECONDS) + ") requested" +
                    (shortened.empty() ? "" : ", shortened to " + shortened + " ms");
         }},
        {EVENT_ASLEEP,
         [](const Observation&, const Event& e) {
             return "asleep: " + e.field(FIELD_THREADS) +
                    (e.integer(FIELD_THREADS) == 1 ? " thread" : " threads") + ", for " +
                    ms_text(static_cast<double>(e.number(FIELD_REQUEST_MS)));
         }},
        {EVENT_EXIT,
         [](const Observation&, const Event& e) {
             return e.field(FIELD_VIA) == VIA_RETURN ? "main returned " + e.field(FIELD_STATUS)
                                                     : "exit(" + e.field(FIELD_STATUS) + ") called";
         }},
        {EVENT_MUTEX_DESTROY,
         [](const Observation&, const Event& e) {
             return (e.integer(FIELD_COUNT) != 0
                         ? "teardown destroyed the mutex while held (count " + e.field(FIELD_COUNT) +
                               ", owner " + e.field(FIELD_OWNER) + ")"
                         : std::string("teardown destroyed the free mutex")) +
                    ": " + rc_of(e);
         }},
        {EVENT_END, [](const Observation&, const Event&) { return std::string("teardown done"); }},
        {EVENT_ZOMBIE,
         [](const Observation&, const Event& e) {
             // The status is known although the process is still unreaped, so this text gives both
             // the end and the fact that its parent has not collected it.
             return status_text(e) + "; left unreaped while its parent lives (zombie)";
         }},
        {EVENT_OUTLIVED,
         [](const Observation&, const Event&) { return std::string("still running when its parent ended"); }},
        {EVENT_KILLED, [](const Observation&, const Event& e) { return killed_text(e); }},
        {EVENT_ENDED, [](const Observation&, const Event& e) { return status_text(e); }},
        {EVENT_REAPED, [](const Observation&, const Event& e) { return reaped_text(e); }},
        {EVENT_INTERRUPTED,
         [](const Observation&, const Event& e) {
             return "interrupted by " + e.field(FIELD_SIGNAL) + ": ending the probe and its child";
         }},
    };
    return table;
}

std::string output_line(const char* name, const Output& output) {
    // With no newline, find returns npos, which is larger than 160, so the minimum also caps a
    // long single line. A head of "ok\nmore" gives "ok"; 300 characters without a newline give the
    // first 160.
    std::string first_line = output.head.substr(0, std::min(output.head.find('\n'), std::size_t{160}));
    return "the probe wrote " + std::to_string(output.total) + " bytes to " + name +
           (output.total > static_cast<long long>(output.head.size())
                ? " (the first " + std::to_string(output.head.size()) + " kept)"
                : "") +
           ", first: \"" + escaped(first_line) + "\"";
}

// Gives the tail of a process line in summary, starting with its own separator so that it can be
// appended as is. Having outlived the parent outranks any reaping, since a later reaping by
// another process would hide the more telling fact.
std::string child_fate(const std::vector<Event>& events) {
    const Event* reaped = first(events, EVENT_REAPED);
    if (first(events, EVENT_OUTLIVED) != nullptr) {
        return first(events, EVENT_KILLED) != nullptr ? "; still running when its parent ended, so ended here"
                                                      : "; still running when its parent ended";
    }
    // Without a reaping event nothing is claimed, and the process line simply ends earlier.
    if (reaped == nullptr) {
        return "";
    }
    std::string by = reaped->field(FIELD_BY);
    return by == BY_PARENT    ? "; reaped by its parent"
           : by == BY_UNKNOWN ? "; collected by no wait the watcher saw"
                              : "; unreaped until its parent ended";
}

} // namespace

// Callers compare this text with "0" to recognise success, so a change to its format also changes
// what they treat as a success.
std::string rc_of(const Event& event) {
    return event.field(FIELD_RC) + (event.integer(FIELD_INJECTED) == 1 ? " (injected)" : "");
}

std::string ms_text(double ms) {
    char text[32];
    // From 1000 ms up the value is shown in seconds: 1500 becomes "1.5 s", while 250 stays "250.0
    // ms".
    std::snprintf(text, sizeof text, ms >= 1000 ? "%.1f s" : "%.1f ms", ms >= 1000 ? ms / 1000 : ms);
    return text;
}

std::string describe(const Observation& run, const Event& event) {
    auto it = describers().find(event.name);
    return it != describers().end() ? it->second(run, event) : event.line();
}

std::string timeline_line(const Observation& run, const Event& event) {
    char head[64];
    // Times are counted from the start of the run and turned from nanoseconds into milliseconds:
    // an event 12,500,000 ns after the start shows 12.5 ms. The fixed widths keep the descriptions
    // in one column.
    std::snprintf(head, sizeof head, "%10.1f ms  pid %-7d ",
                  static_cast<double>(event.time_ns - run.start_ns) / 1e6, event.pid);
    return head + describe(run, event);
}

std::vector<std::string> summary(const Observation& run) {
    std::vector<std::string> lines;
    // Shared by every role below so that they read alike. Status and lifetime may each be absent:
    // a missing status is said outright, a missing lifetime is left out.
    auto process_line = [&](const std::string& role, pid_t pid) {
        auto events = events_of(run.events, pid);
        auto status = status_of(events);
        auto lifetime = lifetime_ms(run, pid);
        lines.push_back(role + " " + std::to_string(pid) + ": " +
                        (status ? describe_status(*status) : "end not seen") +
                        (lifetime ? ", lived " + ms_text(*lifetime) : "") + child_fate(events));
    };
    if (run.interrupted_by) {
        lines.push_back("interrupted: what was seen until then");
    }
    // This adds a warning but does not return, because the lines below can still report what was
    // learned without the observer.
    if (!observed(run)) {
        lines.push_back(
            "no events from the observer: the probe did not load it (a static or non-glibc program?)");
    }
    process_line("parent", run.parent);
    if (run.child) {
        process_line("child", *run.child);
    } else {
        lines.push_back("child: none");
    }
    for (pid_t pid : run.wrappers) {
        process_line("wrapper pid", pid);
    }
    for (pid_t pid : run.probes_again) {
        process_line("probe again pid", pid);
    }
    if (run.dropped_events > 0) {
        // The events kept and those dropped add up to what the trace held: 500 kept and 20 dropped
        // are reported as 520.
        lines.push_back("the trace held " + std::to_string(run.events.size() + run.dropped_events) +
                        " events; " + std::to_string(run.events.size()) + " kept, at most " +
                        std::to_string(kKeptPerKind) + " of a kind");
    }
    // The first ignored line is read without a further check, so ignored_lines must hold at least
    // one entry whenever this count is above zero.
    if (run.ignored_count > 0) {
        lines.push_back(
            "ignored " + std::to_string(run.ignored_count) +
            " trace lines that are not the probe's (another pid, an impossible time, or what only the "
            "watcher tells), first: \"" +
            escaped(run.ignored_lines.front()) + "\"");
    }
    // The pairs hold pointers, so the captured output is not copied; a stream with nothing written
    // gets no line.
    for (const auto& [name, output] : {std::pair{"stdout", &run.out}, std::pair{"stderr", &run.err}}) {
        if (output->total > 0) {
            lines.push_back(output_line(name, *output));
        }
    }
    return lines;
}

} // namespace forkprobe
