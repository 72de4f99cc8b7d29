#ifndef FORK_PROBE_LOCKS_TRACKER_HPP
#define FORK_PROBE_LOCKS_TRACKER_HPP

// Following one run of a program and its descendants under the observer: the loop that waits on
// the trace, the processes' ends, the signals that stop it and the moments a hang is looked for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "elf_symbols.hpp"
#include "probe_process.hpp"
#include "trace.hpp"

namespace forkprobe {

struct TrackSettings {
    std::chrono::milliseconds hang_after{3000}; // blocked this long with no progress is a hang
    bool leave_hung = false;                    // report a hang, but do not end the process
    std::string observer;                   // the observer's real path, to tell whether the loader mapped it
    std::string program;                    // as named in messages
    Symbolizer* symbols = nullptr;          // names the word a hung process waits on
    std::function<void(const Event&)> tell; // each event as it comes: the trace's and the tracker's own
    // The lock a process waits on, by its futex word, from what was told so far; nothing if none.
    std::function<std::optional<std::string>(pid_t, std::uint64_t)> lock_waited_on;
    // Whether a process still has a copy its fork left held by a thread it does not have.
    std::function<bool(pid_t)> holds_others_copy;
};

struct Tracked {
    std::optional<int> status;         // the program's wait status, once collected
    std::optional<int> interrupted_by; // the signal that stopped the run
    std::string unseen;                // why the program could not be seen into; empty when it was
    std::string trace_error;           // why the trace stopped being read before its end, if it did
    long long forged = 0;              // trace lines telling what only fork-locks tells: not believed
    std::string first_forged;          // the first of them, as written
    long long foreign = 0;             // trace lines of processes that are not the run's: not believed
    std::string first_foreign;
};

// Follows the program until it has ended and its descendants with it, or until a signal that
// `signal_fd` reads arrives (then the tree is ended).
Tracked track(ProbeProcess& program, int signal_fd, const TrackSettings& settings);

} // namespace forkprobe

#endif
