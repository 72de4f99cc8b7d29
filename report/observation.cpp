/*
 * Keeps a run's events in one bounded, time-ordered list and answers questions about them: when a
 * process began and ended, with what status, and which events belong to one image. record() puts
 * events in; the queries take the run, or one process's events picked out by events_of(). Those
 * that look for a first event or cut out an image rely on the time order that record() keeps.
 * Counting goes on after storing stops, so count_of() can exceed what named() finds.
 */
#include "observation.hpp"

#include <algorithm>
#include <climits>
#include <set>

namespace forkprobe {

void record(Observation& run, Event event) {
    // The key copies the name here because the event itself is moved into the list further down.
    auto key = std::pair{static_cast<pid_t>(event.pid), event.name};
    auto counted = run.counts.find(key);
    // The table of counts is bounded too: once it holds kKeptEvents pairs, an event of a new pair
    // is neither stored nor counted by name, only added to dropped_events, and count_of() answers
    // 0 for it.
    if (counted == run.counts.end() && run.counts.size() < kKeptEvents) {
        counted = run.counts.emplace(key, 0).first;
    }
    // The old count decides, so counts 0 to 999 are kept and the 1001st event, which sees 1000, is
    // dropped. A pair without a counter gets the limit itself and so is dropped as well.
    long long seen = counted != run.counts.end() ? counted->second++ : kKeptPerKind;
    if (seen < kKeptPerKind && run.events.size() < kKeptEvents) {
        // The watcher stamps its own events as it sees them; the trace may arrive later.
        auto later = std::upper_bound(run.events.begin(), run.events.end(), event.time_ns,
                                      [](long long t, const Event& e) { return t < e.time_ns; });
        run.events.insert(later, std::move(event));
    } else {
        ++run.dropped_events;
    }
}

long long count_of(const Observation& run, pid_t pid, const std::string& name) {
    auto counted = run.counts.find({pid, name});
    return counted != run.counts.end() ? counted->second : 0;
}

// The pointers lead into the caller's vector, so they hold only while it lives and is not changed.
std::vector<const Event*> named(const std::vector<Event>& events, const std::string& name) {
    std::vector<const Event*> found;
    for (const Event& event : events) {
        if (event.name == name) {
            found.push_back(&event);
        }
    }
    return found;
}

const Event* first(const std::vector<Event>& events, const std::string& name) {
    for (const Event& event : events) {
        if (event.name == name) {
            return &event;
        }
    }
    return nullptr;
}

// Needs time order. With starts at 10 and 50, time 30 gives the events from the start at 10 up to,
// not including, the one at 50; time 5 gives those before the start at 10.
std::vector<Event> image_at(const std::vector<Event>& events, long long time_ns) {
    auto begin = events.begin();
    auto end = events.end();
    for (auto it = events.begin(); it != events.end(); ++it) {
        if (it->name != EVENT_START) {
            continue;
        }
        if (it->time_ns <= time_ns) {
            begin = it;
        } else {
            end = it;
            break;
        }
    }
    return {begin, end};
}

std::vector<Event> last_image(const std::vector<Event>& events) {
    return image_at(events, LLONG_MAX);
}

bool seen_from_outside(const Event& event) {
    static const std::set<std::string> outside{
        EVENT_ASLEEP, EVENT_ZOMBIE, EVENT_OUTLIVED,    EVENT_KILLED,  EVENT_KILL_FAILED,
        EVENT_ENDED,  EVENT_REAPED, EVENT_INTERRUPTED, EVENT_STOPPED, EVENT_HUNG};
    return outside.count(event.name) > 0;
}

bool takes_the_lock(const Event& event) {
    return (event.name == EVENT_LOCK || event.name == EVENT_TRYLOCK || event.name == EVENT_TIMEDLOCK) &&
           event.field(FIELD_RC) == "0";
}

namespace {

const Event* end_of(const std::vector<Event>& events) {
    for (const Event& event : events) {
        if (event.name == EVENT_ZOMBIE || event.name == EVENT_ENDED) {
            return &event;
        }
    }
    return nullptr;
}

} // namespace

std::optional<int> status_of(const std::vector<Event>& events) {
    const Event* end = end_of(events);
    return end != nullptr ? std::optional<int>(static_cast<int>(end->number(FIELD_STATUS))) : std::nullopt;
}

std::optional<double> lifetime_ms(const Observation& run, pid_t pid) {
    auto events = events_of(run.events, pid);
    const Event* end = end_of(events);
    if (end == nullptr) {
        return std::nullopt;
    }
    // Except for the parent, the end of teardown counts rather than the later sighting of the
    // zombie. Without a zombie or ended event there is no lifetime, even if teardown was seen.
    const Event* teardown_done = first(events, EVENT_END);
    long long end_ns = pid == run.parent || teardown_done == nullptr ? end->time_ns : teardown_done->time_ns;
    return static_cast<double>(end_ns - began_ns(run, pid)) / 1e6;
}

pid_t first_process(const Observation& run) {
    return run.wrappers.empty() ? run.parent : run.wrappers.front();
}

long long began_ns(const Observation& run, pid_t pid) {
    auto events = events_of(run.events, pid);
    // Tested before the child and the general case, so time before the first process's first event
    // counts as part of its life.
    if (pid == first_process(run) || events.empty()) {
        return run.start_ns;
    }
    if (run.child && pid == *run.child) {
        const Event* fork = first(events, EVENT_FORK);
        return fork != nullptr ? fork->time_ns : run.start_ns;
    }
    return events.front().time_ns;
}

bool observed(const Observation& run) {
    return first(events_of(run.events, run.parent), EVENT_START) != nullptr;
}

} // namespace forkprobe
