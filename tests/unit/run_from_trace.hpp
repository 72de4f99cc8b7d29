#ifndef FORK_PROBE_TESTS_RUN_FROM_TRACE_HPP
#define FORK_PROBE_TESTS_RUN_FROM_TRACE_HPP

// Runs made from a few lines of trace text, as the watcher would have seen them.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "observation.hpp"

namespace forkprobe {

// What fork-probe does, watched with --fast: parent 10, child 11, times in ns from 1000.
inline const std::string kConformingTrace = R"(1000 10 start ppid=9
1100 10 mutex_init addr=0x1 rc=0 kind=recursive
1200 10 main argc=1
1300 10 lock addr=0x1 rc=0 count=1 owner=10
1400 10 fork rc=11 mutex_count=1 call_ns=1350
1410 11 fork rc=0 mutex_count=1 call_ns=1350
1500 10 unlock addr=0x1 rc=0 count=0 owner=0
1600 10 sleep seconds=100 shortened_ms=200
1700 11 exit status=0 via=exit
1800 11 mutex_destroy addr=0x1 rc=EBUSY count=1 owner=10
1900 11 end cpu_ns=5
2000 10 asleep threads=1 request_ms=200
2100 11 zombie status=0 ppid=10
200000000 10 exit status=0 via=return
200000100 10 mutex_destroy addr=0x1 rc=0 count=0 owner=0
200000200 10 end cpu_ns=9
200000300 10 ended status=0
200000400 11 reaped by=fork-probe-watch
)";

// The trace with each `from` line replaced by `to` (a line, several, or none).
inline std::string edited(std::string trace, const std::vector<std::pair<std::string, std::string>>& edits) {
    for (const auto& [from, to] : edits) {
        auto at = trace.find(from + "\n");
        if (at == std::string::npos) {
            ADD_FAILURE() << "no line \"" << from << "\" to edit";
            continue;
        }
        trace.replace(at, from.size() + 1, to.empty() ? "" : to + "\n");
    }
    return trace;
}

// The parent is the first line's process, the child the one its fork names; the run starts
// with the first line.
inline Observation run_from_trace(const std::string& text, bool fast = true) {
    Observation run;
    run.fast = fast;
    for (Event& event : parse_trace(text)) {
        record(run, std::move(event));
    }
    if (run.events.empty()) {
        ADD_FAILURE() << "an empty trace";
        return run;
    }
    run.parent = run.events.front().pid;
    run.start_ns = run.events.front().time_ns;
    for (const Event& event : events_of(run.events, run.parent)) {
        if (event.name == EVENT_FORK && event.number(FIELD_RC) > 0) {
            run.child = static_cast<pid_t>(event.number(FIELD_RC));
            break;
        }
    }
    return run;
}

} // namespace forkprobe

#endif
