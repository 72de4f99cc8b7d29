#ifndef FORK_PROBE_TESTS_DESCRIBED_HPP
#define FORK_PROBE_TESTS_DESCRIBED_HPP

// A program's run told whole, for a failed test's message.

#include <sstream>
#include <string>

#include "probe_process.hpp"
#include "proc.hpp"
#include "wait_status.hpp"

namespace forkprobe {

// Everything observed so far: each process of the tree with its status or /proc state, the
// output, the trace (and why it stopped being read, if it did).
inline std::string describe(ProbeProcess& program) {
    std::vector<Event> events = program.trace();
    std::ostringstream text;
    for (pid_t member : program.tree().members()) {
        text << "pid " << member << ": "
             << (member == program.pid() && program.exit_status() ? describe_status(*program.exit_status())
                                                                  : describe_process(member))
             << "\n";
    }
    text << "stdout: \"" << escaped(program.out()) << "\"\nstderr: \"" << escaped(program.err())
         << "\"\ntrace:\n";
    for (const Event& event : events) {
        text << event.line() << "\n";
    }
    text << program.trace_error();
    return text.str();
}

} // namespace forkprobe

#endif
