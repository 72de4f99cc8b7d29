#ifndef FORK_PROBE_PROC_HPP
#define FORK_PROBE_PROC_HPP

// What /proc tells about a process, read from outside it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <time.h>

namespace forkprobe {

struct ProcStat {
    char state = '?'; // R, S, D, T, Z, ...
    pid_t ppid = 0;
    long threads = 0;
    int exit_code = 0;                  // a wait status; meaningful once the process is a zombie
    unsigned long long start_ticks = 0; // when it started, in clock ticks since boot
};

// Whether the process may have started at or after a CLOCK_MONOTONIC instant: its start, to
// the clock tick the kernel keeps it in, is not wholly before it.
bool started_since(const ProcStat& stat, long long monotonic_ns);

// Who a process is, from /proc/<pid>/status.
struct ProcIds {
    uid_t real_uid = 0;
    uid_t effective_uid = 0;
    int pid_namespaces = 0; // how deep it lies: 1 in the first pid namespace, more in one made below
    pid_t tracer = 0;       // the process tracing it, 0 for none
};

// A /proc file's text (at most 64 MiB of it), or nothing when it cannot be read: gone, or not
// ours to read (errno says which).
std::optional<std::string> read_proc_file(const std::string& path);

// Fields 3 on of a stat line, f[0] being field 3: the command name (field 2) may hold spaces and
// parentheses, so fields resume after its last ')'. Empty when there is no such ')'.
std::vector<std::string> stat_fields(const std::string& text);

// The process's ids, or nothing once it is gone.
std::optional<ProcIds> read_ids(pid_t pid);

// Calls done() every 2 ms until it answers true (then true) or the timeout passes (then false).
bool poll_until(std::chrono::milliseconds timeout, const std::function<bool()>& done);

// The process's /proc/<pid>/stat, or nothing once it is gone (reaped or never was).
std::optional<ProcStat> read_stat(pid_t pid);

// True once the process is in the state, false if the timeout passed first.
bool wait_for_state(pid_t pid, char state, std::chrono::milliseconds timeout);

// The live children of every thread of the process.
std::vector<pid_t> children_of(pid_t pid);

// The process's first child once it has one, or nothing if the timeout passed first.
std::optional<pid_t> wait_for_child(pid_t pid, std::chrono::milliseconds timeout);

// The length the process asked for, if it is blocked in nanosleep or clock_nanosleep.
std::optional<timespec> sleep_request(pid_t pid);

// The sleep request once the process is blocked in it, or nothing if the timeout passed first.
std::optional<timespec> wait_for_sleep_request(pid_t pid, std::chrono::milliseconds timeout);

// Bytes of the process's memory; needs the right to trace it (being its parent will do).
std::string read_memory(pid_t pid, std::uintptr_t address, std::size_t length);

// The process's peak resident memory in kB so far (VmHWM of /proc/<pid>/status).
std::optional<long> peak_memory_kb(pid_t pid);

// How many write system calls the process has made so far (syscw of /proc/<pid>/io).
std::optional<long long> write_calls(pid_t pid);

// The file the process runs (its /proc/<pid>/exe), or nothing once it is gone or not ours to see.
std::optional<std::string> executable_of(pid_t pid);

// The files the process has mapped, each once, in the order of its address space.
std::vector<std::string> mapped_files(pid_t pid);

// Why /proc cannot be read ("/proc is needed ..."), or "" when it can: without it no process
// of a program can be followed.
std::string proc_missing();

// "S threads=1 ppid=12" and the like, or "gone", for failure messages.
std::string describe_process(pid_t pid);

} // namespace forkprobe

#endif
