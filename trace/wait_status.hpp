#ifndef FORK_PROBE_WAIT_STATUS_HPP
#define FORK_PROBE_WAIT_STATUS_HPP

// Wait statuses and signals, named once for every reader of a process's end.

#include <optional>
#include <string>

namespace forkprobe {

// "SIGABRT"; "SIGRTMIN+6" for a real-time signal, "SIG32" for another without a name: one word,
// as a trace field holds it.
std::string signal_name(int signal);

// "exited 0", "ended by SIGABRT", ...
std::string describe_status(int status);

bool exited_with(const std::optional<int>& status, int code);

bool killed_by(const std::optional<int>& status, int signal);

} // namespace forkprobe

#endif
