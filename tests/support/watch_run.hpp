#ifndef FORK_PROBE_TESTS_WATCH_RUN_HPP
#define FORK_PROBE_TESTS_WATCH_RUN_HPP

// fork-probe-watch run as a user would, and what it wrote, in lines.

#include <gtest/gtest.h>

#include "built.hpp"
#include "proc.hpp"
#include "test_files.hpp"
#include "wait_status.hpp"

namespace forkprobe {

using namespace std::chrono_literals;

// The watcher's exit status and what it wrote.
struct WatchResult {
    std::optional<int> status;
    std::string out;
    std::string err;
    std::string described; // for failure messages
};

// The watcher with these arguments; its output kept whole, however long its timeline.
inline ProbeOptions watch_options(std::vector<std::string> args) {
    ProbeOptions options = built_program(FORK_PROBE_WATCH_PATH);
    options.args = std::move(args);
    options.capture_limit = std::size_t{64} << 20;
    return options;
}

inline WatchResult run_watch_with(const ProbeOptions& options) {
    ProbeProcess watch(options);
    WatchResult result;
    result.status = watch.wait_exit(30s);
    result.out = watch.out();
    result.err = watch.err();
    result.described = describe(watch);
    return result;
}

inline WatchResult run_watch(std::vector<std::string> args) {
    return run_watch_with(watch_options(std::move(args)));
}

inline Lines with_prefix(const Lines& lines, const std::string& prefix) {
    Lines found;
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line.substr(prefix.size()));
        }
    }
    return found;
}

// The indented lines under "summary".
inline Lines summary_of(const std::string& out) {
    Lines lines = lines_of(out);
    auto heading = std::find(lines.begin(), lines.end(), "summary");
    Lines summary;
    for (auto it = heading == lines.end() ? heading : heading + 1;
         it != lines.end() && it->rfind("  ", 0) == 0; ++it) {
        summary.push_back(it->substr(2));
    }
    return summary;
}

// A real run, with its probe asleep and its child a zombie: the watcher started, and both pids.
struct WatchedAsleep {
    explicit WatchedAsleep(std::vector<std::string> args) : watch(watch_options(std::move(args))) {
        auto probe = wait_for_child(watch.pid(), 5s);
        if (probe && wait_for_sleep_request(*probe, 5s)) {
            auto probe_child = wait_for_child(*probe, 5s);
            if (probe_child && wait_for_state(*probe_child, 'Z', 5s)) {
                parent = *probe;
                child = *probe_child;
            }
        }
    }
    ProbeProcess watch;
    pid_t parent = 0;
    pid_t child = 0;
};

} // namespace forkprobe

#endif
