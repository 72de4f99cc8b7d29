#ifndef FORK_PROBE_WAKE_HPP
#define FORK_PROBE_WAKE_HPP

// What, besides a signal sent from outside, may still end the wait of a process whose every
// thread sleeps in an untimed futex wait on memory of its own: another process sharing its
// address space (which can write the word and wake it), or a timer whose signal it would take.
// Read from outside through /proc and kcmp(2); reads only.

#include <string>
#include <vector>

#include <sys/types.h>

namespace forkprobe {

struct WakeSources {
    std::vector<pid_t> sharing_memory; // other processes with the same address space
    std::vector<int> timer_signals;    // the signals its POSIX timers send, where it does not ignore them
    bool catches_alarm = false;        // SIGALRM has a handler: an alarm or real-time interval timer, which
                                       // the kernel shows no one, may be armed
    bool any() const { return !sharing_memory.empty() || !timer_signals.empty() || catches_alarm; }
    // Why the wait may still end, in words ("pid 42 shares its memory"); "" when nothing may end it.
    std::string words() const;
};

WakeSources wake_sources(pid_t pid);

} // namespace forkprobe

#endif
