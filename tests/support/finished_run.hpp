#ifndef FORK_PROBE_TESTS_FINISHED_RUN_HPP
#define FORK_PROBE_TESTS_FINISHED_RUN_HPP

// Runs of the built probe under the observer, waited for to their end, and what to expect of them.

#include <gtest/gtest.h>

#include "built.hpp"
#include "observation.hpp"
#include "proc.hpp"
#include "program_faults.hpp"
#include "wait_status.hpp"

namespace forkprobe {

using Names = std::vector<std::string>;

inline const Names kParentEvents{"start",  "mutex_init", "main", "lock",          "fork",
                                 "unlock", "sleep",      "exit", "mutex_destroy", "end"};
inline const Names kChildEvents{"fork", "exit", "mutex_destroy", "end"};

// The observed probe with its sleep shortened.
inline ProbeOptions fast(std::vector<std::string> args = {}) {
    ProbeOptions options = observed_probe();
    options.args = std::move(args);
    options.sleep_ms = kFastSleepMs;
    return options;
}

// The one event of that name, or a failed expectation and an empty event.
inline Event only(const std::vector<Event>& events, const std::string& name) {
    std::vector<Event> found;
    for (const Event& event : events) {
        if (event.name == name) {
            found.push_back(event);
        }
    }
    EXPECT_EQ(found.size(), 1U) << "events named " << name;
    return found.empty() ? Event{} : found.front();
}

// A probe run to its end, with its child reaped too.
struct FinishedRun {
    explicit FinishedRun(const ProbeOptions& options) : probe(options) {
        using namespace std::chrono_literals;
        parent_status = probe.wait_exit(30s);
        child = child_of(probe);
        if (child) {
            child_status = reap(*child, 10s);
        }
        events = probe.trace();
    }
    std::vector<Event> parent_events() const { return events_of(events, probe.pid()); }
    std::vector<Event> child_events() const {
        return child ? events_of(events, *child) : std::vector<Event>{};
    }

    ProbeProcess probe;
    std::optional<int> parent_status;
    std::optional<pid_t> child;
    std::optional<int> child_status;
    std::vector<Event> events;
};

inline void expect_silent(ProbeProcess& probe) {
    EXPECT_EQ(probe.out(), "") << describe(probe);
    EXPECT_EQ(probe.err(), "") << describe(probe);
}

// What the probe is during its sleep: the parent blocked in a 100-second request, with one
// thread; its child ended with status 0 and left unreaped. The child, once seen as a zombie.
inline std::optional<pid_t> expect_asleep_beside_its_zombie(ProbeProcess& probe) {
    using namespace std::chrono_literals;
    pid_t parent = probe.pid();
    auto request = wait_for_sleep_request(parent, 5s);
    EXPECT_TRUE(request) << "the parent is not asleep: " << describe(probe);
    if (request) {
        EXPECT_EQ(request->tv_sec, 100);
        EXPECT_EQ(request->tv_nsec, 0);
    }
    auto stat = read_stat(parent);
    EXPECT_TRUE(stat && stat->state == 'S' && stat->threads == 1) << describe(probe);
    auto child = child_of(probe);
    if (!child || !wait_for_state(*child, 'Z', 5s)) {
        ADD_FAILURE() << "no zombie child: " << describe(probe);
        return std::nullopt;
    }
    auto child_stat = read_stat(*child);
    EXPECT_TRUE(child_stat && child_stat->ppid == parent) << "the child must stay the parent's, unreaped";
    EXPECT_TRUE(child_stat && child_stat->exit_code == 0) << describe(probe);
    return child;
}

// True once no process of the group is left, not even a zombie.
inline bool group_gone(pid_t group) {
    return kill(-group, 0) == -1 && errno == ESRCH;
}

} // namespace forkprobe

#endif
