#ifndef FORK_PROBE_TESTS_RUN_END_HPP
#define FORK_PROBE_TESTS_RUN_END_HPP

// How a tool's run ended: its exit status as a shell shows it, and whether it left any process.

#include <algorithm>
#include <optional>
#include <sys/wait.h>
#include <vector>

#include "probe_process.hpp"
#include "proc.hpp"

namespace forkprobe {

using namespace std::chrono_literals;

// The exit status a shell would show for a wait status.
inline std::optional<int> exit_code(std::optional<int> status) {
    if (!status) {
        return status;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// Whether every process the run started is gone: as a subreaper, its orphans come to us.
// Children the test had before it are not of its tree.
inline bool tree_gone(const ProbeProcess& run, const std::vector<pid_t>& before = {}) {
    return poll_until(5s, [&] {
        auto left = children_of(getpid());
        left.erase(std::remove_if(left.begin(), left.end(),
                                  [&](pid_t pid) {
                                      return pid == run.pid() ||
                                             std::find(before.begin(), before.end(), pid) != before.end();
                                  }),
                   left.end());
        return left.empty();
    });
}

} // namespace forkprobe

#endif
