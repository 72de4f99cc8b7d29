#include "observation.hpp"

namespace forkprobe {

void record(Observation& run, Event event) {
    auto key = std::pair{static_cast<pid_t>(event.pid), event.name};
    auto counted = run.counts.find(key);
    if (counted == run.counts.end() && run.counts.size() < kKeptEvents) {
        counted = run.counts.emplace(key, 0).first;
    }
    long long seen = counted != run.counts.end() ? counted->second++ : kKeptPerKind;
    if (seen < kKeptPerKind && run.events.size() < kKeptEvents) {
        run.events.push_back(std::move(event));
    } else {
        ++run.dropped_events;
    }
}

long long count_of(const Observation& run, pid_t pid, const std::string& name) {
    auto counted = run.counts.find({pid, name});
    return counted != run.counts.end() ? counted->second : 0;
}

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
    const Event* teardown_done = first(events, EVENT_END);
    long long end_ns = pid == run.parent || teardown_done == nullptr ? end->time_ns : teardown_done->time_ns;
    const Event* fork = first(events, EVENT_FORK);
    long long start_ns = pid == run.parent || fork == nullptr ? run.start_ns : fork->time_ns;
    return static_cast<double>(end_ns - start_ns) / 1e6;
}

bool observed(const Observation& run) {
    return first(events_of(run.events, run.parent), EVENT_START) != nullptr;
}

} // namespace forkprobe
