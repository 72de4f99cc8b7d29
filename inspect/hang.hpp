#ifndef FORK_PROBE_HANG_HPP
#define FORK_PROBE_HANG_HPP

// A process seen from outside through /proc: whether it is blocked with no progress, and what
// each of its threads waits on, named by the mapping and the symbol that hold the address.
// Reads only; ending a hung process is its owner's business.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "elf_symbols.hpp"

namespace forkprobe {

// A /proc read that failed, named with the call and its error: "open /proc/42/syscall: ...".
class InspectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One thread at one moment: its state and the counters that move when it makes progress.
struct TaskSample {
    pid_t tid = 0;
    char state = '?';                 // R, S, D, T, Z, ...
    unsigned long long ticks = 0;     // utime + stime, in clock ticks
    unsigned long long switches = 0;  // voluntary + involuntary context switches
    unsigned long long voluntary = 0; // of those, voluntary: a sleep, a blocking call, a yield
    bool operator==(const TaskSample& o) const {
        return tid == o.tid && state == o.state && ticks == o.ticks && switches == o.switches &&
               voluntary == o.voluntary;
    }
};

// The threads of a process, by tid; nothing once the process is gone.
std::optional<std::vector<TaskSample>> sample_tasks(pid_t pid);

// Whether every live thread of the sample is asleep (S or D), and there is one.
bool all_asleep(const std::vector<TaskSample>& tasks);

// Whether every live thread of the sample is running or runnable (R), and there is one.
bool all_running(const std::vector<TaskSample>& tasks);

// Fed samples of processes at a period; tells which have been blocked with no progress (every
// thread asleep, no thread's CPU time or context switches moving, no thread come or gone) for
// at least hang_after, and which have been busy as long: every thread running, none of them
// switching out by itself (no sleep, no blocking call), no thread come or gone, CPU time used.
class HangWatch {
public:
    using Clock = std::chrono::steady_clock;
    explicit HangWatch(Clock::duration hang_after) : hang_after_(hang_after) {}

    // Records the process's sample taken at `now`; any change from the last one is progress.
    void feed(pid_t pid, const std::vector<TaskSample>& tasks, Clock::time_point now);

    // Samples each of the processes now through /proc; one that is gone is forgotten.
    void sample(const std::vector<pid_t>& pids, Clock::time_point now);

    // The processes blocked with no progress for hang_after as of their last sample, by pid.
    std::vector<pid_t> hung() const;

    // The processes busy for hang_after as of their last sample, by pid.
    std::vector<pid_t> spinning() const;

    // Progress seen elsewhere (a line of its trace): busy afresh from its next sample on.
    void moved(pid_t pid);

    // Stops watching the process (it ended, or was dealt with).
    void forget(pid_t pid) { watched_.erase(pid); }

    bool watches(pid_t pid) const { return watched_.count(pid) != 0; }

    // Since when the process has been asleep with no progress, as of its last sample: any
    // progress since some earlier moment shows as a change of this.
    std::optional<Clock::time_point> quiet_since(pid_t pid) const {
        auto found = watched_.find(pid);
        return found == watched_.end() ? std::nullopt : found->second.quiet_since;
    }

    // Since when the process has been busy, as of its last sample; as quiet_since, for moving on.
    std::optional<Clock::time_point> busy_since(pid_t pid) const {
        auto found = watched_.find(pid);
        return found == watched_.end() ? std::nullopt : found->second.busy_since;
    }

    // The CPU time its threads used while busy, in clock ticks.
    unsigned long long busy_ticks(pid_t pid) const;

private:
    struct Watched {
        std::vector<TaskSample> last;
        std::optional<Clock::time_point> quiet_since; // asleep and unchanged since then
        std::optional<Clock::time_point> busy_since;  // running, with no voluntary switch, since then
        unsigned long long ticks_then = 0;            // the threads' ticks at busy_since
        Clock::time_point seen;
    };
    Clock::duration hang_after_;
    std::map<pid_t, Watched> watched_;
};

// Where an address of a process lies, and the symbol that holds it.
struct Place {
    std::string object;       // the mapped file ("/usr/lib/.../libc.so.6"), or "[heap]", "[stack]"...;
                              // empty for anonymous memory
    std::string file;         // where the object was read: its path, or /proc/PID/map_files/... once deleted
    bool in_object = false;   // the address lies in the object's segments (its .bss included)
    std::uint64_t value = 0;  // the address in the object's own address space, when in_object
    SymbolLookup symbol;      // the symbol that holds it, when in_object and one does
    std::string why_not;      // why no symbol is named; empty when one is
    std::string text() const; // "main_arena+0x0 (libc.so.6)", "libc.so.6+0x1d5a10", "[heap]", ...
};

// What one thread is blocked in.
struct ThreadWait {
    pid_t tid = 0;
    std::string name; // its comm, as the program set it: untrusted bytes
    char state = '?';
    long syscall = -1;                  // its system call's number; -1 when in none
    std::string syscall_name;           // "futex", "read", ...; "running", "none", or "syscall N"
    std::optional<std::uint64_t> futex; // the futex word's address, when blocked in futex() (or
                                        // futex_waitv(): its first waiter's)
    long futex_op = -1;                 // its operation, FUTEX_PRIVATE_FLAG included, when futex is set
    bool futex_timed = false;           // the futex wait has a timeout: it ends by itself
    Place word;                         // where the futex word lies, when futex is set
    Place pc;                           // where the thread's user code stopped (its call of the kernel)
    std::uint64_t pc_address = 0;       // that place's address; 0 when unknown
    std::optional<std::uint64_t> sp;    // the user stack pointer there
    std::string error;                  // why the thread could not be read; empty if it was
};

// Every thread of a process and what it waits on.
struct Examination {
    pid_t pid = 0;
    std::vector<ThreadWait> threads;
    // The thread to name for the process: the first in futex() on a word `known` accepts (a lock
    // the caller knows), else on a word of a named object, else the first in futex(), else the
    // first; null when there is none.
    const ThreadWait* waiting(const std::function<bool(std::uint64_t)>& known = {}) const;
};

// The names the kernel's system call numbers have here ("futex"), or "syscall N".
std::string syscall_name(long number);

// The mappings of the process (its /proc/PID/maps); throws InspectError.
struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    unsigned long long inode = 0;
    std::string device; // "fd:01"
    std::string path;   // empty when anonymous
    bool executable = false;
};
std::vector<Mapping> read_maps(pid_t pid);

// Whether the mapping's "major:minor" (hex) is the device.
bool same_device(const Mapping& m, dev_t device);

// Where the address lies among the process's mappings, and its symbol. A file deleted since it
// was mapped is read through /proc/PID/map_files, where that is allowed (CAP_SYS_ADMIN).
Place locate(pid_t pid, const std::vector<Mapping>& maps, std::uint64_t address, Symbolizer& symbols);

// What every thread of the process waits on, read from /proc/PID/task/*/syscall and maps.
// Throws InspectError when the process's maps or tasks cannot be read at all; a thread that
// cannot be read carries its error.
Examination examine(pid_t pid, Symbolizer& symbols);

} // namespace forkprobe

#endif
