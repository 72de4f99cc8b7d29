// The fates as Chrome trace-event JSON, for Perfetto or chrome://tracing: processes and threads
// as lanes, each held copy as a span on a lane of its own in its child, each fork as a flow to
// its child.

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "fates.hpp"
#include "trace_event_time.hpp"

namespace forkprobe {

namespace {

using Json = nlohmann::ordered_json;

// A held copy's lane: a tid above any Linux gives (PID_MAX_LIMIT), so never a thread's; each copy
// has one of its own, so that no span of the child's is drawn nested in another it never held.
constexpr long long kFirstLockLane = 4194304;

Json number_or_null(const std::optional<long long>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json text_or_null(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

struct LensSpan {
    int pid;
    long long tid;
    long long start_ns;
    long long end_ns;
    std::string name;
    std::string cat;
    Json args;
};

// The command a process runs: as its main thread's name in a fork's list of its own (it forked),
// else the image it exec'd, else the name its forking thread gave it; "" when nothing told it.
std::string command_of(const Fates& fates, int pid) {
    std::string inherited;
    std::string exec;
    for (const Fork& fork : fates.forks()) {
        for (const ForkThread& thread : fork.threads) {
            if (fork.parent == pid && thread.tid == pid && !thread.name.empty()) {
                return thread.name;
            }
            if (fork.child == pid && thread.tid && thread.tid == fork.thread) {
                inherited = thread.name;
            }
        }
        if (fork.child == pid && fork.exec_made) {
            exec = base_name(fork.exec_path);
        }
    }
    return exec.empty() ? inherited : exec;
}

// "python3.11: child 25558 of 25556", "make: pid 4239".
std::string process_title(const Fates& fates, const ForkedProcess& process) {
    std::string title = "pid " + std::to_string(process.pid);
    for (const Fork& fork : fates.forks()) {
        if (fork.child == process.pid && fork.parent != 0) {
            title = "child " + std::to_string(process.pid) + " of " + std::to_string(fork.parent);
        }
    }
    std::string command = command_of(fates, process.pid);
    return command.empty() ? title : escaped(command) + ": " + title;
}

// The hazard the child met in the copy, if one.
const Hazard* hazard_of(const Fates& fates, const Fork& fork, const HeldLock& lock) {
    for (const Hazard& hazard : fates.hazards()) {
        if (hazard.pid == fork.child && !hazard.lock.empty() && hazard.lock == lock.lock) {
            return &hazard;
        }
    }
    return nullptr;
}

// "semaphore 0x323ba190 held: hazard hung": a held copy's span, and its lane.
std::string held_name(const Fates& fates, const Fork& fork, const HeldLock& lock) {
    const Hazard* hazard = hazard_of(fates, fork, lock);
    return escaped(lock.type.empty() ? "lock" : lock.type) + " " + escaped(lock.lock) + " held" +
           (hazard != nullptr ? ": hazard " + hazard->code : "");
}

// Each copy the child got held, on a lane of its own, from the fork to its release or the child's
// end: the lock as the JSON tells it, and its hazard.
void add_held_spans(const Fates& fates, const Fork& fork, long long end, long long& lane,
                    std::vector<LensSpan>& spans) {
    for (const HeldLock& lock : fork.held) {
        long long released = lock.released_ns != 0 ? std::min(lock.released_ns, end) : end;
        const Hazard* hazard = hazard_of(fates, fork, lock);
        Json args{{"lock", lock.lock},
                  {"type", lock.type},
                  {"kind", lock.kind},
                  {"mode", text_or_null(lock.mode)},
                  {"owner", number_or_null(lock.owner)},
                  {"owner_name", text_or_null(lock.owner_name)},
                  {"count", number_or_null(lock.count)},
                  {"site", site_text(lock.site, lock.named)},
                  {"fate_code", fate_code(lock.fate_code)},
                  {"fate", lock.fate},
                  {"hazard", hazard != nullptr ? Json(hazard->code) : Json(nullptr)},
                  {"hazard_what", hazard != nullptr ? Json(hazard->what) : Json(nullptr)}};
        spans.push_back({fork.child, kFirstLockLane + lane++, fork.child_ns,
                         std::max(released, fork.child_ns), held_name(fates, fork, lock), "held", args});
    }
}

// Each process's life on its main thread's lane, each fork call on its thread's, each held copy
// on its own lane in its child: longer spans first where they start together, so that they nest.
std::vector<LensSpan> spans_of(const Fates& fates) {
    std::vector<LensSpan> spans;
    long long lane = 0; // of the held copies, in the order add_lanes names them
    auto life_end = [&fates](int pid) {
        auto it = fates.processes().find(pid);
        if (it == fates.processes().end()) {
            return 0LL;
        }
        return it->second.end_ns != 0 ? it->second.end_ns : it->second.last_ns;
    };
    for (const auto& [pid, process] : fates.processes()) {
        spans.push_back({pid, pid, process.first_ns, life_end(pid), "life", "life", Json::object()});
    }
    for (const Fork& fork : fates.forks()) {
        if (fork.parent != 0 && fork.parent_ns != 0 && fork.thread) {
            long long start =
                fork.call_ns > 0 && fork.call_ns <= fork.parent_ns ? fork.call_ns : fork.parent_ns;
            spans.push_back({fork.parent, *fork.thread, start, fork.parent_ns,
                             "fork: child " + std::to_string(fork.child), "fork", Json::object()});
        }
        if (fork.child_ns == 0) {
            continue;
        }
        add_held_spans(fates, fork, life_end(fork.child), lane, spans);
    }
    std::stable_sort(spans.begin(), spans.end(), [](const LensSpan& a, const LensSpan& b) {
        return a.start_ns != b.start_ns ? a.start_ns < b.start_ns : a.end_ns > b.end_ns;
    });
    return spans;
}

Json metadata(const char* name, int pid, long long tid, Json args) {
    return {{"name", name}, {"cat", "__metadata"}, {"ph", "M"},
            {"pid", pid},   {"tid", tid},          {"args", std::move(args)}};
}

// The lanes: each process by its command and pid, each thread of a fork's list in its parent (the
// child's one thread is the forking thread's copy), and each held copy in its child, after the
// child's own.
void add_lanes(const Fates& fates, Json& events) {
    for (const auto& [pid, process] : fates.processes()) {
        events.push_back(metadata("process_name", pid, pid, {{"name", process_title(fates, process)}}));
    }
    std::set<std::pair<int, long long>> named; // a parent's threads, once for all its forks
    auto name_thread = [&](int pid, long long tid, const std::string& name) {
        if (named.insert({pid, tid}).second) {
            events.push_back(metadata("thread_name", pid, tid, {{"name", escaped(name)}}));
        }
    };
    long long lane = 0;
    for (const Fork& fork : fates.forks()) {
        for (const ForkThread& thread : fork.threads) {
            if (fork.parent != 0 && thread.tid) {
                name_thread(fork.parent, *thread.tid, thread.name);
            }
            if (thread.tid && thread.tid == fork.thread) {
                name_thread(fork.child, fork.child, thread.name);
            }
        }
        if (fork.child_ns == 0) {
            continue; // its copies are drawn nowhere
        }
        for (const HeldLock& lock : fork.held) {
            long long tid = kFirstLockLane + lane++;
            events.push_back(
                metadata("thread_name", fork.child, tid, {{"name", held_name(fates, fork, lock)}}));
            events.push_back(metadata("thread_sort_index", fork.child, tid, {{"sort_index", lane}}));
        }
    }
}

// Each fork as a flow from the forking thread's call to the child's first line.
void add_flows(const Fates& fates, Json& events) {
    long long id = 0;
    for (const Fork& fork : fates.forks()) {
        if (fork.parent == 0 || fork.parent_ns == 0 || fork.child_ns == 0 || !fork.thread) {
            continue; // a flow needs both ends
        }
        ++id;
        long long from = fork.call_ns > 0 && fork.call_ns <= fork.parent_ns ? fork.call_ns : fork.parent_ns;
        std::string name = "fork: child " + std::to_string(fork.child);
        events.push_back({{"name", name},
                          {"cat", "fork"},
                          {"ph", "s"},
                          {"id", id},
                          {"ts", trace_event_us(from - fates.start_ns())},
                          {"pid", fork.parent},
                          {"tid", *fork.thread}});
        events.push_back({{"name", name},
                          {"cat", "fork"},
                          {"ph", "f"},
                          {"bp", "e"},
                          {"id", id},
                          {"ts", trace_event_us(fork.child_ns - fates.start_ns())},
                          {"pid", fork.child},
                          {"tid", fork.child}});
    }
}

// Each fate, hazard, note and could-hang finding at its moment, on its child's lane.
void add_instants(const Fates& fates, Json& events) {
    auto instant = [&](const std::string& name, const char* cat, long long time_ns, int pid, Json args) {
        events.push_back({{"name", name},
                          {"cat", cat},
                          {"ph", "i"},
                          {"s", "t"},
                          {"ts", trace_event_us(time_ns - fates.start_ns())},
                          {"pid", pid},
                          {"tid", pid},
                          {"args", std::move(args)}});
    };
    for (const Fork& fork : fates.forks()) {
        for (const HeldLock& lock : fork.held) {
            for (const FateStep& step : lock.history) {
                instant(fate_code(step.fate_code), "fate", step.time_ns, fork.child,
                        {{"lock", lock.lock}, {"fate", step.text}});
            }
        }
    }
    for (const auto& [cat, told] :
         {std::pair{"hazard", &fates.hazards()}, std::pair{"note", &fates.notes()}}) {
        for (const Hazard& hazard : *told) {
            instant(std::string(cat) + " " + hazard.code, cat, hazard.time_ns, hazard.pid,
                    {{"code", hazard.code}, {"lock", hazard.lock}, {"what", hazard.what}});
        }
    }
    for (const Prediction& prediction : fates.predictions()) {
        instant(prediction.code, "prediction", prediction.time_ns, prediction.pid,
                {{"code", prediction.code},
                 {"lock", prediction.lock},
                 {"what", prediction.what},
                 {"safe", fates.safe_words(prediction)}});
    }
}

} // namespace

std::string fates_trace_event(const Fates& fates) {
    Json events = Json::array();
    add_lanes(fates, events);
    for (const LensSpan& span : spans_of(fates)) {
        double ts = trace_event_us(span.start_ns - fates.start_ns());
        events.push_back({{"name", span.name},
                          {"cat", span.cat},
                          {"ph", "X"},
                          {"ts", ts},
                          {"dur", trace_event_dur(ts, trace_event_us(span.end_ns - fates.start_ns()))},
                          {"pid", span.pid},
                          {"tid", span.tid},
                          {"args", span.args}});
    }
    add_flows(fates, events);
    add_instants(fates, events);
    Json doc{{"traceEvents", events}, {"displayTimeUnit", "ms"}};
    return doc.dump(1, ' ', false, Json::error_handler_t::replace);
}

} // namespace forkprobe
