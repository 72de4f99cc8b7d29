#ifndef FORK_PROBE_TESTS_TERMINAL_JOB_HPP
#define FORK_PROBE_TESTS_TERMINAL_JOB_HPP

// A command run as a job of a real interactive bash on a pseudo-terminal of its own, driven by
// job_control.py as a user at the terminal would: keys typed, what the terminal shows awaited.

#include <gtest/gtest.h>

#include "built.hpp"

namespace forkprobe {

struct TerminalJob {
    bool held = false; // every step held
    std::string err;   // the step that failed, and what the terminal showed
};

// job_control.py's steps ("send", TEXT, "expect", REGEX, ...); its own waits are bounded.
inline TerminalJob drive_terminal(const std::vector<std::string>& steps) {
    ProbeOptions options = built_program(PYTHON3_PATH);
    options.args = {JOB_CONTROL_PATH};
    options.args.insert(options.args.end(), steps.begin(), steps.end());
    ProbeProcess run(options);
    TerminalJob job;
    std::optional<int> status = run.wait_exit(std::chrono::seconds(180));
    job.held = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
               run.out() == std::to_string(steps.size() / 2) + " steps held\n";
    job.err = run.err() + describe(run);
    return job;
}

} // namespace forkprobe

#endif
