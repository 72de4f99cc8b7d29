#include "observation.hpp"

namespace forkprobe {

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
