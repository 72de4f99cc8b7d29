#ifndef FORK_PROBE_SPANS_HPP
#define FORK_PROBE_SPANS_HPP

// The run as spans and markers on each process's lane: what the pictures draw.

#include <string>
#include <vector>

#include "observation.hpp"

namespace forkprobe {

enum class SpanKind { life, lock_held, sleep, held_copy, zombie };

struct Span {
    pid_t pid;
    SpanKind kind;
    long long start_ns;
    long long end_ns;
    std::string label;
    bool deviates = false; // a lock never released, a life ended by a signal
};

struct Marker {
    pid_t pid;
    long long time_ns;
    std::string label; // "fork", "exit(0)", "teardown: EBUSY", ...
    bool deviates = false;
};

struct Lane {
    pid_t pid;
    std::string role;  // "parent" or "child"
    std::string title; // "parent 4242: exited 0"
    bool deviates = false;
};

struct Picture {
    std::vector<Lane> lanes; // the parent's, then the child's
    std::vector<Span> spans; // in the order of their start
    std::vector<Marker> markers;
    long long start_ns = 0;
    long long end_ns = 0;
};

// What each kind of span is called, for legends and viewers.
std::string span_name(SpanKind kind);

Picture picture_of(const Observation& run);

} // namespace forkprobe

#endif
