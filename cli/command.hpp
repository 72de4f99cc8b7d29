#ifndef FORK_PROBE_CLI_COMMAND_HPP
#define FORK_PROBE_CLI_COMMAND_HPP

// What every command of the project says the same way: an error in one line, its version, the
// wall clock of a run's start.

#include <string>

namespace forkprobe {

// "PROGRAM (fork-probe) VERSION", the copyright and the licence, as --version prints them.
std::string version_text(const std::string& program);

// The wall clock now, as ISO 8601 in UTC with milliseconds ("2026-12-24T08:17:15.123Z").
std::string wall_clock_now();

// "PROGRAM: message" on stderr, one line.
void tell_error(const std::string& program, const std::string& message);

// tell_error, then exit status 2.
[[noreturn]] void fatal(const std::string& program, const std::string& message);

// The text on stdout, then exit status 0; 2 with "PROGRAM: write error: ..." when it cannot be
// written.
[[noreturn]] void print_and_exit(const std::string& program, const std::string& text);

} // namespace forkprobe

#endif
