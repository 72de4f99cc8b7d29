/*
 * Turns a run into what the pictures draw: a lane for the parent and, if there was one, the child,
 * with spans for stretches of time and markers for single moments. picture_of() picks out each
 * process's events and hands them to parent_spans() or child_spans() and to add_markers(), which
 * append to the same Picture. Only then does it work out the end of the picture and sort the
 * spans. Missing events don't stop it: a span falls back on another event or on the run's start,
 * or is left out.
 */
#include "spans.hpp"

#include <algorithm>
#include <sys/wait.h>

#include "wait_status.hpp"

namespace forkprobe {

namespace {

long long time_of(const Event* event, long long otherwise) {
    return event != nullptr ? event->time_ns : otherwise;
}

// The last moment the process was seen: its reaping, else its end, else its last event.
long long last_seen(const std::vector<Event>& events, long long otherwise) {
    // Takes the last element, so the events must be in time order.
    return events.empty() ? otherwise : events.back().time_ns;
}

bool ended_by_signal(const std::vector<Event>& events) {
    auto status = status_of(events);
    // A process whose end was not seen has no status and counts as not ended by a signal, so its
    // lane and life are not marked as deviating.
    return status && WIFSIGNALED(*status);
}

std::string lane_title(const char* role, pid_t pid, const std::vector<Event>& events) {
    auto status = status_of(events);
    return std::string(role) + " " + std::to_string(pid) + ": " +
           (status ? describe_status(*status) : "end not seen");
}

// Only the events named here get a marker; others, such as a lock or a sleep, are skipped. A wait
// or a kill always deviates. An ended event is marked only if a signal ended the process, with the
// signal's name as its label.
void add_markers(Picture& picture, const std::vector<Event>& events, pid_t pid) {
    for (const Event& e : events) {
        std::string label;
        bool deviates = false;
        if (e.name == EVENT_FORK) {
            label = "fork";
        } else if (e.name == EVENT_EXIT) {
            label = e.field(FIELD_VIA) == VIA_RETURN ? "return " + e.field(FIELD_STATUS)
                                                     : "exit(" + e.field(FIELD_STATUS) + ")";
        } else if (e.name == EVENT_MUTEX_DESTROY) {
            label = "teardown: " + e.field(FIELD_RC);
        } else if (e.name == EVENT_END) {
            label = "end";
        } else if (e.name == EVENT_EXECVE) {
            label = "exec";
        } else if (e.name == EVENT_EXEC_FAILED) {
            label = "exec failed";
        } else if (e.name == EVENT_REAPED) {
            label = "reaped";
        } else if (e.name == EVENT_WAIT) {
            label = e.field(FIELD_CALL);
            deviates = true;
        } else if (e.name == EVENT_KILLED) {
            label = "killed";
            deviates = true;
        } else if (e.name == EVENT_ENDED && WIFSIGNALED(static_cast<int>(e.number(FIELD_STATUS)))) {
            label = signal_name(WTERMSIG(static_cast<int>(e.number(FIELD_STATUS))));
            deviates = true;
        } else {
            continue;
        }
        picture.markers.push_back({pid, e.time_ns, label, deviates});
    }
}

void parent_spans(Picture& picture, const Observation& run, const std::vector<Event>& events) {
    long long end = last_seen(events, run.start_ns);
    // Lock, sleep and exit are looked up in the last image only, so that a wrapper's own calls are
    // not taken for the probe's. The life span below still covers the events of every image.
    std::vector<Event> probe = last_image(events); // past any wrapper that exec'd the probe
    auto taking = std::find_if(probe.begin(), probe.end(), takes_the_lock);
    // The search starts at the lock, so an earlier unlock is not paired with it. If no lock was
    // taken the range is empty and there is no release either.
    auto release = std::find_if(taking, probe.end(), [](const Event& e) { return e.name == EVENT_UNLOCK; });
    const Event* lock = taking != probe.end() ? &*taking : nullptr;
    const Event* unlock = release != probe.end() ? &*release : nullptr;
    const Event* sleep = first(probe, EVENT_SLEEP);
    const Event* returned = first(probe, EVENT_EXIT);
    picture.spans.push_back(
        {run.parent, SpanKind::life, began_ns(run, run.parent), end, "life", ended_by_signal(events)});
    if (lock != nullptr) {
        // An unreleased lock is drawn to the parent's last event: taken at 5 with the last event
        // at 90 and no unlock, it spans 5 to 90 and deviates.
        bool released = unlock != nullptr && unlock->time_ns >= lock->time_ns;
        picture.spans.push_back({run.parent, SpanKind::lock_held, lock->time_ns,
                                 released ? unlock->time_ns : end,
                                 released ? "lock held" : "lock never released", !released});
    }
    if (sleep != nullptr) {
        // The sleep is drawn up to the probe's first exit event, or to the parent's last event if
        // no exit follows it, as when the process is killed while asleep.
        picture.spans.push_back(
            {run.parent, SpanKind::sleep, sleep->time_ns,
             returned != nullptr && returned->time_ns >= sleep->time_ns ? returned->time_ns : end, "sleep"});
    }
}

void child_spans(Picture& picture, pid_t child, const std::vector<Event>& events, long long otherwise) {
    long long born = time_of(first(events, EVENT_FORK), otherwise);
    const Event* teardown_done = first(events, EVENT_END);
    const Event* zombie = first(events, EVENT_ZOMBIE);
    const Event* ended = first(events, EVENT_ENDED);
    // The child's life ends with its teardown if that was seen, else when it was found a zombie,
    // else at its ended event, else at its last event. Without any events, life and held copy both
    // have no length and sit at the run's start.
    long long end = teardown_done != nullptr
                        ? teardown_done->time_ns
                        : time_of(zombie != nullptr ? zombie : ended, last_seen(events, born));
    picture.spans.push_back({child, SpanKind::life, born, end, "life", ended_by_signal(events)});
    const Event* destroy = first(events, EVENT_MUTEX_DESTROY);
    // The copy counts as held until the child tries to destroy the mutex, whatever the result, or
    // else to the end of its life.
    picture.spans.push_back(
        {child, SpanKind::held_copy, born, time_of(destroy, end), "held copy of the lock"});
    if (zombie != nullptr || ended != nullptr) {
        // The zombie span starts where life ends, so the two meet without a gap: with teardown
        // done at 100, zombie seen at 130 and reaped at 400, it covers 100 to 400. The maximum
        // keeps it from ending before it starts.
        long long reaped = time_of(first(events, EVENT_REAPED), last_seen(events, end));
        picture.spans.push_back({child, SpanKind::zombie, end, std::max(end, reaped), "unreaped (zombie)"});
    }
}

} // namespace

// These are the names of kinds, used for the legend; a single span's label can differ, as "lock
// never released" does.
std::string span_name(SpanKind kind) {
    switch (kind) {
    case SpanKind::life:
        return "life";
    case SpanKind::lock_held:
        return "lock held";
    case SpanKind::sleep:
        return "sleep";
    case SpanKind::held_copy:
        return "held copy of the lock";
    case SpanKind::zombie:
        return "unreaped (zombie)";
    }
    return "";
}

Picture picture_of(const Observation& run) {
    Picture picture;
    picture.start_ns = run.start_ns;
    auto parent = events_of(run.events, run.parent);
    picture.lanes.push_back(
        {run.parent, "parent", lane_title("parent", run.parent, parent), ended_by_signal(parent)});
    parent_spans(picture, run, parent);
    add_markers(picture, parent, run.parent);
    if (run.child) {
        auto child = events_of(run.events, *run.child);
        picture.lanes.push_back(
            {*run.child, "child", lane_title("child", *run.child, child), ended_by_signal(child)});
        child_spans(picture, *run.child, child, run.start_ns);
        add_markers(picture, child, *run.child);
    }
    // Starting from the run's start keeps the end from falling before it. Markers count as well as
    // spans, since an event can come after the last span.
    picture.end_ns = run.start_ns;
    for (const Span& span : picture.spans) {
        picture.end_ns = std::max(picture.end_ns, span.end_ns);
    }
    for (const Marker& marker : picture.markers) {
        picture.end_ns = std::max(picture.end_ns, marker.time_ns);
    }
    // Stable, so spans with the same start stay in the order they were added, such as the child's
    // life before its held copy. The markers stay unsorted between processes, the parent's first,
    // so code that needs them by time must sort them itself.
    std::stable_sort(picture.spans.begin(), picture.spans.end(),
                     [](const Span& a, const Span& b) { return a.start_ns < b.start_ns; });
    return picture;
}

} // namespace forkprobe
