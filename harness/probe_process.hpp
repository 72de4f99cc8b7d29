#ifndef FORK_PROBE_PROBE_PROCESS_HPP
#define FORK_PROBE_PROBE_PROCESS_HPP

// The one owner of a program's processes: starting it under the observer in a process group
// of its own, its output and trace read through pipes as they come, its tree of processes
// (process_tree.hpp), reaping and ending them. A passive handle: the waiting loop and the words
// are the caller's, and nothing here reads a meaning into a trace event.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <linux/filter.h>
#include <sys/types.h>

#include "process_tree.hpp"
#include "run_directory.hpp"
#include "trace.hpp"

namespace forkprobe {

// How much of each stream the probe writes is kept; the rest is counted and dropped.
inline constexpr std::size_t kCaptureLimit = std::size_t{64} << 10;
// How many trace events trace() keeps by default; drain() hands on every one.
inline constexpr std::size_t kTraceKept = 10000;
// How much of the trace may wait read and unjudged: past it the pipe fills and the writers wait.
inline constexpr std::size_t kTraceBacklog = std::size_t{64} << 20;

struct ProbeOptions {
    std::string program; // the executable to start: fork-probe, or another program
    std::vector<std::string> args;
    std::vector<std::string> environment;    // "NAME=value" entries; the probe gets no others (an
                                             // LD_PRELOAD among them goes after the observer)
    std::string observer;                    // the observer library to preload and trace; empty for none
    std::optional<long> sleep_ms;            // have the observer shorten the parent's sleep to this
    std::vector<sock_filter> seccomp_filter; // installed, with no new privileges, just before exec
    // The probe's stdin, stdout and stderr: captured (stdin empty), all closed, or all
    // /dev/full; or captured but for one closed (stdin or stdout) or on /dev/full (stdout); or
    // the caller's own three, inherited as they are.
    enum class Streams { captured, closed, full_device, stdin_closed, stdout_closed, stdout_full, inherited };
    Streams streams = Streams::captured;
    std::size_t capture_limit = kCaptureLimit; // of each of stdout and stderr
    std::size_t trace_kept = kTraceKept;       // events kept for trace(); 0 for a caller that takes each
    bool ignore_sigchld = false;               // start it with SIGCHLD ignored, a disposition exec keeps
    // Signals to start ignored and blocked besides, as a caller had them: both survive exec, so a
    // program that a shell starts with SIGINT ignored (a background job, nohup) has it so.
    sigset_t ignored{};
    sigset_t blocked{};
    bool orphans_are_ours = false; // this process runs this program alone: every child it has is of its tree
    // Where this process is in the foreground of its terminal, the program's group takes the
    // terminal, as a shell hands it to a job, so that it can prompt; given back at its end.
    bool foreground = false;
};

// A failed step of starting the probe, with the call and its error.
class HarnessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The first bytes of one of the probe's streams, and how many it wrote in all.
struct Capture {
    std::string head; // at most kCaptureLimit bytes
    long long total = 0;
    bool truncated() const { return total > static_cast<long long>(head.size()); }
};

// A probe started with default signal dispositions and no signal blocked, in a process group of
// its own, dying with the process that started it. When this goes out of scope every process of
// its tree is killed, and those that are this process's children are reaped. Traced, it names
// the observer by its own file and the trace by a FIFO of a directory of the run's own
// (run_directory.hpp), which goes with it.
class ProbeProcess {
public:
    explicit ProbeProcess(const ProbeOptions& options);
    ~ProbeProcess();
    ProbeProcess(const ProbeProcess&) = delete;
    ProbeProcess& operator=(const ProbeProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Readable once the parent has ended.
    int pidfd() const { return tree_.pidfd(pid_); }

    // The processes that are ours: the probe, and what the kernel shows descending from it.
    ProcessTree& tree() { return tree_; }

    // Whether the process group made for the probe may still be signalled: while the probe is
    // unreaped its pid, and so its group's id, cannot name anything else.
    bool group_held() const { return !status_; }

    // The parent's wait status once collected: by wait_exit() or collect_exit().
    const std::optional<int>& exit_status() const { return status_; }

    // Whether the program was given the terminal: its interrupt keys reached the program's group.
    bool handed_terminal() const { return handed_terminal_; }

    // Whether the program's group has the terminal now, by this process's hand (not after a `bg`).
    bool terminal_is_programs() const { return terminal_ >= 0 && programs_terminal_; }

    // The program's group was stopped at the terminal (Ctrl-Z, or the terminal used from the
    // background) in a run that was given the terminal: this process takes the terminal back and
    // stops by the same signal, so that its shell sees the job stopped and gets the terminal. Once
    // continued, it hands the terminal to the program's group again where its shell gave it the
    // terminal (fg; not after bg), and continues that group. False, doing nothing, for a run
    // that has no terminal of its own or whose group is gone.
    bool stop_as_job(int signal);

    // Stops keeping a write end of the trace open and removes the FIFO's name (by which a process
    // that closed its descriptors reopens it): once no process of ours writes, the trace's reader
    // sees its end.
    void close_trace_path();

    // The read ends of the probe's streams still open, to poll on.
    std::vector<int> stream_fds() const;

    // Reads some of what the streams hold now (at most a pipe's worth of each), without
    // waiting: the trace's new whole lines, as events. From a malformed line on, nothing more is
    // believed: the error is kept (trace_error()) and the rest of the trace is read and dropped,
    // so that no process of the run ever blocks on it or dies of a closed pipe.
    std::vector<Event> drain();

    // What drain() does in parts: read() reads the streams (whether more may be waiting), the
    // trace into the backlog; take_owed() hands on the events of at most `bytes` of it (a line left
    // unfinished waits for the rest). owed() is what the backlog holds.
    bool read();
    std::vector<Event> take_owed(std::size_t bytes);
    std::size_t owed() const { return owed_; }

    // Takes what the trace pipe holds now into the backlog, up to kTraceBacklog: cheap between
    // events, so that the program's writes do not wait on the judging of what it wrote before.
    void sip_trace();

    // The parent's wait status once it has ended and been reaped, or nothing on timeout. Reads
    // the streams meanwhile, so that a probe that writes much never blocks.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    // The parent's wait status, once wait_exit() or this has reaped it; call when pidfd() is
    // readable. Nothing if it was collected elsewhere (ECHILD).
    std::optional<int> collect_exit();

    // From the start to the parent's reaping; valid after its end was collected.
    std::chrono::steady_clock::duration lifetime() const { return ended_ - started_; }

    // The events read so far (drained first), the first trace_kept of them.
    std::vector<Event> trace();
    const Capture& out_capture() const { return streams_[kOut].capture; }
    const Capture& err_capture() const { return streams_[kErr].capture; }
    std::string out();
    std::string err();
    // Why the trace stopped being believed (a malformed line), or "".
    const std::string& trace_error() const { return trace_error_; }

private:
    enum { kTrace, kOut, kErr, kStreams };
    struct Stream {
        int fd = -1; // our read end; -1 when closed or never opened
        Capture capture;
    };
    std::size_t capture_limit_;
    std::size_t trace_kept_;
    bool read_stream(Stream& stream);   // whether more may be waiting
    void keep_trace(std::string piece); // read bytes of the trace, into the backlog
    void feed_trace(std::string_view bytes, std::vector<Event>& events);
    void drain_all();        // what the streams hold now, all of it; for the readers of the whole run
    void end_all() noexcept; // kills and reaps what is left, closes what is open; again does nothing
    void take_foreground_terminal(bool wanted);
    void hand_terminal(); // to the program's group, from this side too: whichever comes first
    void give_terminal_back() noexcept;

    pid_t pid_ = -1;
    ProcessTree tree_;
    // A traced run's: its trace's FIFO, and the observer's link where one is needed.
    std::optional<RunDirectory> run_directory_;
    int trace_path_fd_ = -1; // a write end of the trace, held open to be reopened by path
    int terminal_ = -1;      // the terminal handed to the program, until its end
    bool handed_terminal_ = false;
    bool programs_terminal_ = false; // the program's group has it, by our hand
    sigset_t mask_before_terminal_{};
    Stream streams_[kStreams];
    TraceReader trace_reader_;
    // Trace bytes read and not yet handed on, in the pieces they were read in (no piece is moved
    // to make room for another), the first from front_taken_ on.
    std::deque<std::string> backlog_;
    std::size_t front_taken_ = 0;
    std::size_t owed_ = 0;
    bool trace_ended_ = false;  // every writer gone: the reader finishes once the backlog is taken
    std::vector<Event> events_; // the first trace_kept_
    std::string trace_error_;   // why the trace stopped being read, if it did
    std::optional<int> status_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point ended_;
};

// Kills (through pidfds) and reaps every child this process still has, and so, as a subreaper,
// every descendant that left the probe's group; true once none is left. One that may not be
// signalled is left running, not waited for.
bool end_every_child();

} // namespace forkprobe

#endif
