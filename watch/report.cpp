/*
 * Turns an Observation into timeline lines, a summary, JSON and a list of deviations from the
 * expected run. Small lookups pick events by name out of one process's list, and describe puts a
 * single event into words for both timeline_line and to_json. summary condenses each process to
 * one line, while deviations hands one list to check_parent and then check_child, which append to
 * it. Nothing is kept between calls. Events may be missing: the lookups then give nullptr or an
 * empty optional, which has to be tested before use.
 */
#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "probe_process.hpp"

namespace forkprobe {

namespace {

// check_parent compares both the sleep argument and the parent's lifetime with this. Its messages
// spell out 100 themselves, so they have to change together with it.
constexpr long kProbeSleepSeconds = 100;

int number(const Event& event, const char* key) {
    return static_cast<int>(event.number(key));
}

// Subtracts as integers and converts only the difference, so large clock values lose no precision:
// 12,300,000 ns apart gives 12.3.
double ms_between(long long from_ns, long long to_ns) {
    return static_cast<double>(to_ns - from_ns) / 1e6;
}

// Switches unit at one second: 999 gives "999.0 ms", 1500 gives "1.5 s". Format and value hang on
// the same test and must stay paired.
std::string ms_text(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, ms >= 1000 ? "%.1f s" : "%.1f ms", ms >= 1000 ? ms / 1000 : ms);
    return text;
}

// Returns pointers into `events`, in its order, valid only while that vector lives unchanged.
// Callers that read the events found therefore keep the result of events_of in a local.
std::vector<const Event*> named(const std::vector<Event>& events, const std::string& name) {
    std::vector<const Event*> found;
    for (const Event& event : events) {
        if (event.name == name) {
            found.push_back(&event);
        }
    }
    return found;
}

// Gives nullptr when no event has the name. The pointer goes into `events`, not into the temporary
// list built here, so it outlives this call.
const Event* first(const std::vector<Event>& events, const std::string& name) {
    auto found = named(events, name);
    return found.empty() ? nullptr : found.front();
}

// False when either event is missing, so callers can ask about order without first proving that
// both exist. Equal times do not count as before.
bool before(const Event* a, const Event* b) {
    return a != nullptr && b != nullptr && a->time_ns < b->time_ns;
}

// The first event that gives the process's wait status: its zombie state or its end.
const Event* end_of(const std::vector<Event>& events) {
    // List order decides: a zombie event listed ahead of an ended one supplies both the time and
    // the status.
    for (const Event& event : events) {
        if (event.name == "zombie" || event.name == "ended") {
            return &event;
        }
    }
    return nullptr;
}

// The raw wait status, still to be taken apart with WIFEXITED and its kin: on Linux, exit(1) is
// held as 256. Empty when no end was seen.
std::optional<int> status_of(const std::vector<Event>& events) {
    const Event* end = end_of(events);
    return end != nullptr ? std::optional<int>(number(*end, "status")) : std::nullopt;
}

// From its start (the parent) or its fork (the child) to its end.
std::optional<double> lifetime_ms(const Observation& run, pid_t pid) {
    auto events = events_of(run.events, pid);
    const Event* end = end_of(events);
    if (end == nullptr) {
        return std::nullopt;
    }
    // The child's end is taken from its teardown event where there is one, since the zombie event
    // carries the time at which the watcher looked, which can be later.
    const Event* teardown_done = first(events, "end");
    long long end_ns = pid == run.parent || teardown_done == nullptr ? end->time_ns : teardown_done->time_ns;
    const Event* fork = first(events, "fork");
    // A child's own fork event marks its birth; without one the run's start stands in. Fork at
    // 2,000,000 ns and teardown at 5,500,000 ns make 3.5 ms.
    long long start_ns = pid == run.parent || fork == nullptr ? run.start_ns : fork->time_ns;
    return ms_between(start_ns, end_ns);
}

// Whether the observer reported from inside the probe at all.
bool observed(const Observation& run) {
    // An "ended" event would not do as evidence: the watcher adds that one itself, whether or not
    // the observer was loaded.
    return first(events_of(run.events, run.parent), "start") != nullptr;
}

// `run` is needed only for mutex_init, which has to look at the same process's other events; the
// remaining branches use this event alone.
std::string describe(const Observation& run, const Event& event) {
    const std::string& e = event.name;
    // The mark is joined to the code, so an injected result does not compare equal to "0" in the
    // branches below and is shown with its code.
    std::string rc = event.field("rc") + (event.field("injected") == "1" ? " (injected)" : "");
    std::ostringstream text;
    if (e == "start") {
        text << "started under the observer (its parent: " << event.field("ppid") << ")";
    } else if (e == "mutex_init") {
        // Stays false when the process has no main event at all, so the creation is then worded as
        // before main.
        bool after_main = false;
        for (const Event& other : events_of(run.events, event.pid)) {
            after_main = after_main || (other.name == "main" && other.time_ns < event.time_ns);
        }
        text << (rc == "0" ? "mutex created: " + event.field("kind") + ", free"
                           : "mutex creation failed (" + event.field("kind") + "): " + rc)
             << (after_main ? ", after main" : ", before main");
    } else if (e == "new") {
        text << "operator new(" << event.field("size") << ") failed: " << rc;
    } else if (e == "main") {
        text << "main entered (argc " << event.field("argc") << ")";
    } else if (e == "lock" || e == "trylock" || e == "unlock") {
        text << (e == "unlock" ? "lock released"
                 : e == "lock" ? "lock taken"
                               : "lock tried")
             << ": count " << event.field("count") << (rc == "0" ? "" : ", " + rc);
    } else if (e == "fork") {
        // A positive rc is the parent's line and names the child, 0 is the child's own line, and a
        // negative one means no process was made.
        int pid = number(event, "rc");
        if (pid > 0) {
            text << "fork with the lock count at " << event.field("mutex_count") << ": child " << pid;
        } else if (pid == 0) {
            text << "fork returned 0: the child's copy of the lock is held (count "
                 << event.field("mutex_count") << ") by a thread it does not have";
        } else {
            text << "fork failed: " << event.field("errno") << "; no child";
        }
    } else if (e == "wait") {
        text << "waited for a child (" << event.field("call") << "): " << event.field("rc");
    } else if (e == "sleep") {
        text << "sleep(" << event.field("seconds") << ") requested";
        if (!event.field("shortened_ms").empty()) {
            text << ", shortened to " << event.field("shortened_ms") << " ms";
        }
    } else if (e == "asleep") {
        text << "asleep: " << event.field("threads")
             << (event.field("threads") == "1" ? " thread" : " threads") << ", for "
             << ms_text(number(event, "request_ms"));
    } else if (e == "exit") {
        if (event.field("via") == "return") {
            text << "main returned " << event.field("status");
        } else {
            text << "exit(" << event.field("status") << ") called";
        }
    } else if (e == "mutex_destroy") {
        bool held = event.field("count") != "0";
        text << (held ? "teardown destroyed the mutex while held (count " + event.field("count") +
                            ", owner " + event.field("owner") + ")"
                      : std::string("teardown destroyed the free mutex"))
             << ": " << rc;
    } else if (e == "end") {
        text << "teardown done";
    } else if (e == "zombie") {
        text << describe_status(number(event, "status")) << "; left unreaped while its parent lives (zombie)";
    } else if (e == "ended") {
        text << describe_status(number(event, "status"));
    } else if (e == "reaped") {
        text << "reaped by " << (event.field("by") == "parent" ? "its parent" : event.field("by"));
    } else if (e == "interrupted") {
        text << "interrupted: ending the probe and its child";
    } else {
        // A name with no wording of its own is shown as its raw trace line, so the event still
        // appears.
        text << event.line;
    }
    return text.str();
}

// Appends a line for each departure from the expected course: a recursive mutex made before main,
// locked once, held across fork, released before the sleep, then a return of 0 and a free mutex
// destroyed. The groups are independent, so one run can collect several lines; within an else-if
// chain only the first match is told.
void check_parent(const Observation& run, std::vector<std::string>& out) {
    auto events = events_of(run.events, run.parent);
    const Event* init = first(events, "mutex_init");
    const Event* main = first(events, "main");
    // before is also false when main is missing, so a run without a main event is reported here as
    // well.
    if (init == nullptr || !before(init, main)) {
        out.push_back("no mutex created before main");
    } else if (init->field("rc") != "0") {
        out.push_back("mutex creation failed: " + init->field("rc") + ", expected success");
    } else if (init->field("kind") != "recursive") {
        out.push_back("mutex created " + init->field("kind") + ", expected recursive");
    }

    auto locks = named(events, "lock");
    const Event* fork = first(events, "fork");
    const Event* unlock = first(events, "unlock");
    const Event* sleep = first(events, "sleep");
    if (locks.empty()) {
        out.push_back("parent never took the lock");
    } else if (locks.size() > 1) {
        out.push_back("parent took the lock " + std::to_string(locks.size()) + " times, expected once");
    } else if (locks.front()->field("count") != "1") {
        out.push_back("lock count " + locks.front()->field("count") + " after the parent's lock, expected 1");
    }
    if (fork == nullptr) {
        out.push_back("parent never called fork");
    } else if (fork->field("mutex_count") != "1") {
        out.push_back("fork called with the lock count at " + fork->field("mutex_count") +
                      ", expected 1 (held)");
    }
    if (unlock == nullptr) {
        out.push_back("parent never released the lock");
    } else {
        // Order is judged only where both events exist. A missing fork or sleep makes before false
        // and gets a line of its own elsewhere in this function.
        if (before(unlock, fork)) {
            out.push_back("parent released the lock before fork, expected after");
        }
        if (before(sleep, unlock)) {
            out.push_back("parent released the lock after its sleep, expected before");
        }
        if (unlock->field("count") != "0") {
            out.push_back("lock count " + unlock->field("count") + " after the parent's unlock, expected 0");
        }
    }
    if (sleep == nullptr) {
        out.push_back("parent never slept");
    } else if (number(*sleep, "seconds") != kProbeSleepSeconds) {
        out.push_back("sleep(" + sleep->field("seconds") + ") requested, expected sleep(100)");
    }
    // A missing asleep event is no deviation: it comes from the watcher's looks at /proc, which
    // stop after a bounded number of tries, not from the probe.
    if (const Event* asleep = first(events, "asleep"); asleep != nullptr && asleep->field("threads") != "1") {
        out.push_back("parent had " + asleep->field("threads") + " threads while asleep, expected 1");
    }
    for (const Event* wait : named(events, "wait")) {
        out.push_back("parent waited for its child (" + wait->field("call") + "), expected it never to");
    }
    const Event* exit = first(events, "exit");
    const Event* destroy = first(events, "mutex_destroy");
    if (exit == nullptr || exit->field("via") != "return" || exit->field("status") != "0") {
        out.push_back("parent did not return 0 from main");
    }
    if (destroy == nullptr) {
        out.push_back("parent's teardown never destroyed the mutex");
    } else if (destroy->field("count") != "0" || destroy->field("rc") != "0") {
        out.push_back("parent's teardown destroyed the mutex with count " + destroy->field("count") + " (" +
                      destroy->field("rc") + "), expected it free");
    }
    // WEXITSTATUS has meaning only once WIFEXITED holds, so both are tested in that order; a death
    // by signal fails the first and is reported too.
    auto status = status_of(events);
    if (!status) {
        out.push_back("parent's end was not seen");
    } else if (!(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
        out.push_back("parent " + describe_status(*status) + ", expected status 0");
    }
    auto lifetime = lifetime_ms(run, run.parent);
    // Fast runs are exempt. Otherwise the floor is 100 * 1000.0 ms, so a life of 99,000 ms is told
    // as "99.0 s".
    if (!run.fast && lifetime && *lifetime < kProbeSleepSeconds * 1000.0) {
        out.push_back("parent lived " + ms_text(*lifetime) + ", expected at least 100 s");
    }
    // deviations skips check_child when no child was recorded, so a fork that did return a pid has
    // to be followed up here.
    if (!run.child && fork != nullptr && number(*fork, "rc") > 0) {
        out.push_back("fork made child " + fork->field("rc") + ", but nothing of it was seen");
    }
}

// Needs run.child to be set, which deviations tests first. The child is expected to call exit(0)
// without touching the lock, and to stay unreaped while its parent lives.
void check_child(const Observation& run, std::vector<std::string>& out) {
    auto events = events_of(run.events, *run.child);
    // The mere presence of an event counts, a failed trylock included. Each name adds at most one
    // line, however often it was called.
    for (const char* touch : {"lock", "trylock", "unlock"}) {
        if (first(events, touch) != nullptr) {
            out.push_back(std::string("child called ") + touch + ", expected it never to touch the lock");
        }
    }
    const Event* exit = first(events, "exit");
    if (exit == nullptr || exit->field("via") != "exit") {
        out.push_back("child never called exit");
    } else if (exit->field("status") != "0") {
        out.push_back("child called exit(" + exit->field("status") + "), expected exit(0)");
    }
    // The reverse of the parent's check: a count of 0 is the deviation, because fork copied the
    // mutex while it was held. The result of the destroy call is not judged.
    const Event* destroy = first(events, "mutex_destroy");
    if (destroy == nullptr) {
        out.push_back("child's teardown never destroyed the mutex");
    } else if (destroy->field("count") == "0") {
        out.push_back("child's copy of the mutex was free at its teardown, expected held");
    }
    auto status = status_of(events);
    if (!status) {
        out.push_back("child's end was not seen");
    } else if (!(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
        out.push_back("child " + describe_status(*status) + ", expected status 0");
    }
    // One chain, so a child collected by its parent is not also told as never seen unreaped. If
    // someone else collected it, a zombie event is still required.
    const Event* reaped = first(events, "reaped");
    if (reaped != nullptr && reaped->field("by") == "parent") {
        out.push_back("child reaped by its parent, expected it left unreaped");
    } else if (first(events, "zombie") == nullptr) {
        out.push_back("child was not seen unreaped while its parent lived");
    }
}

// Every key is first laid down as null, so the object has the same keys in the same order whatever
// was seen; known values then replace the nulls.
nlohmann::ordered_json process_json(const Observation& run, pid_t pid) {
    auto events = events_of(run.events, pid);
    nlohmann::ordered_json process{{"pid", pid},
                                   {"status", nullptr},
                                   {"exit_code", nullptr},
                                   {"signal", nullptr},
                                   {"lifetime_ms", nullptr}};
    if (auto status = status_of(events)) {
        process["status"] = describe_status(*status);
        // At most one of exit_code and signal is filled, since a process either exited or was
        // killed.
        if (WIFEXITED(*status)) {
            process["exit_code"] = WEXITSTATUS(*status);
        } else if (WIFSIGNALED(*status)) {
            // sigabbrev_np, from glibc, leaves out the prefix: 9 gives "KILL", hence "SIGKILL". It
            // returns null for a signal it has no name for, and the number is used instead, as in
            // "SIG40".
            const char* name = sigabbrev_np(WTERMSIG(*status));
            process["signal"] =
                "SIG" + std::string(name != nullptr ? name : std::to_string(WTERMSIG(*status)));
        }
    }
    if (auto lifetime = lifetime_ms(run, pid)) {
        process["lifetime_ms"] = *lifetime;
    }
    return process;
}

} // namespace

// Times count from run.start_ns, the same zero as t_ms in the JSON. An index past the last event
// makes `at` throw std::out_of_range.
std::string timeline_line(const Observation& run, std::size_t index) {
    const Event& event = run.events.at(index);
    char head[64];
    std::snprintf(head, sizeof head, "%10.1f ms  pid %-7d ", ms_between(run.start_ns, event.time_ns),
                  event.pid);
    return head + describe(run, event);
}

// Tells what was seen without judging it, which is left to deviations. Notes about an interruption
// or a silent observer come first, as they qualify the lines after them.
std::vector<std::string> summary(const Observation& run) {
    std::vector<std::string> lines;
    auto process_line = [&](const char* role, pid_t pid) {
        auto events = events_of(run.events, pid);
        auto status = status_of(events);
        auto lifetime = lifetime_ms(run, pid);
        std::string line = std::string(role) + " " + std::to_string(pid) + ": " +
                           (status ? describe_status(*status) : "end not seen") +
                           (lifetime ? ", lived " + ms_text(*lifetime) : "");
        if (const Event* reaped = first(events, "reaped")) {
            line += reaped->field("by") == "parent" ? "; reaped by its parent"
                                                    : "; unreaped until its parent ended";
        }
        lines.push_back(line);
    };
    if (run.interrupted) {
        lines.push_back("interrupted: what was seen until then");
    }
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
    for (const auto& [name, text] : {std::pair{"stdout", &run.out}, std::pair{"stderr", &run.err}}) {
        if (!text->empty()) {
            // Cuts at the first newline or at 160 bytes, whichever is less. Without a newline,
            // find returns npos, the largest size_t, so 160 wins. The byte count in the message is
            // still that of the whole text.
            std::string first_line = text->substr(0, std::min(text->find('\n'), std::size_t{160}));
            lines.push_back(std::string("the probe wrote ") + std::to_string(text->size()) + " bytes to " +
                            name + ", first: \"" + first_line + "\"");
        }
    }
    return lines;
}

// An empty result means that no check found a difference.
std::vector<std::string> deviations(const Observation& run) {
    std::vector<std::string> out;
    // Without the observer's events the checks would only list consequences of that one cause, so
    // a single line replaces them.
    if (!observed(run)) {
        out.push_back("no events from the observer, expected the probe's whole sequence");
        return out;
    }
    check_parent(run, out);
    if (run.child) {
        check_child(run, out);
    }
    for (const auto& [name, text] : {std::pair{"stdout", &run.out}, std::pair{"stderr", &run.err}}) {
        if (!text->empty()) {
            out.push_back(std::string("probe wrote ") + std::to_string(text->size()) + " bytes to " + name +
                          ", expected nothing");
        }
    }
    return out;
}

// With a null `check` the "check" key is left out, which differs from an empty list: that one
// gives ok as true.
std::string to_json(const Observation& run, const std::vector<std::string>* check) {
    // ordered_json keeps insertion order, so the keys are written in the order assigned here, not
    // sorted.
    nlohmann::ordered_json doc;
    doc["probe"] = run.probe;
    doc["fast"] = run.fast;
    doc["interrupted"] = run.interrupted;
    // Made an array up front, so a run without events gives [] instead of null.
    doc["events"] = nlohmann::ordered_json::array();
    for (const Event& event : run.events) {
        nlohmann::ordered_json fields(event.fields);
        doc["events"].push_back({{"t_ms", ms_between(run.start_ns, event.time_ns)},
                                 {"pid", event.pid},
                                 {"event", event.name},
                                 {"fields", fields},
                                 {"text", describe(run, event)}});
    }
    doc["parent"] = process_json(run, run.parent);
    // The key stays present without a child, holding null, so readers need not test for it.
    doc["child"] = run.child ? process_json(run, *run.child) : nlohmann::ordered_json(nullptr);
    doc["stdout"] = run.out;
    doc["stderr"] = run.err;
    if (check != nullptr) {
        doc["check"] = {{"ok", check->empty()}, {"deviations", *check}};
    }
    // The probe's output may be any bytes; JSON text must be UTF-8.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace forkprobe
