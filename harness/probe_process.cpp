#include "probe_process.hpp"

#include "proc.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace forkprobe {

namespace {

constexpr int kTraceFd = 3; // the descriptor number the probe sees its trace under
// Every descriptor made here lies above those the probe is given, so that handing one over
// never overwrites another.
constexpr int kLowestOwnFd = kTraceFd + 1;

[[noreturn]] void fail(const std::string& step, int err) {
    throw HarnessError(step + ": " + std::strerror(err));
}

// The descriptor, moved above those the probe is given if it is not already (the old number
// closed); -1, errno set, when it cannot be. Safe in the child between fork and exec.
int moved_above_given_fds(int fd) {
    if (fd < 0 || fd >= kLowestOwnFd) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, kLowestOwnFd);
    int err = errno;
    close(fd);
    errno = err;
    return moved;
}

int above_given_fds(int fd) {
    int moved = moved_above_given_fds(fd);
    if (moved < 0) {
        fail("fcntl(F_DUPFD_CLOEXEC)", errno);
    }
    return moved;
}

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe2", errno);
    }
    return {above_given_fds(fds[0]), above_given_fds(fds[1])};
}

// Room in the trace's pipe for a child's whole report of a fork with thousands of locks held,
// so that the child never waits for this process to read: as much of it as the kernel grants.
constexpr int kTracePipeBytes = 1 << 20;
constexpr int kTracePipeLeast = 1 << 16; // the kernel's default: not worth asking below it

// Both ends of the trace's FIFO: the reader first, so that the writer's open need not wait.
Pipe open_trace_fifo(const std::string& path) {
    int read_end = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (read_end < 0) {
        fail("open " + path, errno);
    }
    read_end = above_given_fds(read_end);
    for (int bytes = kTracePipeBytes; bytes > kTracePipeLeast && fcntl(read_end, F_SETPIPE_SZ, bytes) < 0;
         bytes /= 2) {
        // over /proc/sys/fs/pipe-max-size, or the user's pipe pages spent: a smaller one
    }
    int write_end = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (write_end < 0) {
        int err = errno;
        close(read_end);
        fail("open " + path, err);
    }
    return {read_end, above_given_fds(write_end)};
}

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// What the child reports through the exec-status pipe when a step before exec fails.
struct ChildFailure {
    int step;
    int err;
};

enum ChildStep {
    kSetpgid,
    kTerminal,
    kDeathSignal,
    kParentGone,
    kTraceDescriptor,
    kStreamsStep,
    kSignals,
    kSeccomp,
    kExec,
};
constexpr const char* kChildSteps[] = {
    "setpgid",
    "tcsetpgrp",
    "prctl(PR_SET_PDEATHSIG)",
    "getppid (the starting process is gone)",
    "dup2 (the trace)",
    "dup2 (stdin, stdout, stderr)",
    "sigaction",
    "seccomp",
    "execve",
};

// In the child: tells the parent which step failed, then ends.
[[noreturn]] void child_failed(int status_fd, ChildStep step) {
    ChildFailure failure{step, errno};
    ssize_t ignored = write(status_fd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

bool install_filter(std::vector<sock_filter>& filter) {
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Gives the exec'd program `fd` as `target`; dup2 alone keeps close-on-exec when they are equal.
bool pass_fd(int fd, int target) {
    if (fd == target) {
        return fcntl(fd, F_SETFD, 0) == 0;
    }
    return dup2(fd, target) == target;
}

// A file opened above the descriptors the probe is given, so that handing one over cannot
// overwrite another; -1 on failure.
int open_above_given_fds(const char* path, int flags) {
    return moved_above_given_fds(open(path, flags | O_CLOEXEC));
}

// In the child, before exec: stdin, stdout and stderr as asked.
bool set_streams(ProbeOptions::Streams streams, int out_fd, int err_fd) {
    using Streams = ProbeOptions::Streams;
    switch (streams) {
    case Streams::captured:
    case Streams::stdin_closed:
    case Streams::stdout_closed:
    case Streams::stdout_full: {
        int empty = open_above_given_fds("/dev/null", O_RDONLY);
        int full = open_above_given_fds("/dev/full", O_WRONLY);
        bool given = empty >= 0 && full >= 0 && pass_fd(empty, STDIN_FILENO) &&
                     pass_fd(streams == Streams::stdout_full ? full : out_fd, STDOUT_FILENO) &&
                     pass_fd(err_fd, STDERR_FILENO);
        if (streams == Streams::stdin_closed) {
            close(STDIN_FILENO);
        } else if (streams == Streams::stdout_closed) {
            close(STDOUT_FILENO);
        }
        return given;
    }
    case Streams::inherited:
        return true;
    case Streams::closed:
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        return true;
    case Streams::full_device: {
        int full = open_above_given_fds("/dev/full", O_RDWR);
        return full >= 0 && pass_fd(full, STDIN_FILENO) && pass_fd(full, STDOUT_FILENO) &&
               pass_fd(full, STDERR_FILENO);
    }
    }
    return false;
}

// In the child: every signal at its default disposition and none blocked, whatever the
// starting process had set or inherited (both survive exec), but those the options name.
bool default_signals(const ProbeOptions& options) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) {
            continue;
        }
        // The C library keeps a few real-time signals for itself, and refuses them with EINVAL.
        if (sigaction(signal, &default_action, nullptr) != 0 && errno != EINVAL) {
            return false;
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int signal = 1; signal < NSIG; ++signal) {
        bool ignored =
            sigismember(&options.ignored, signal) == 1 || (signal == SIGCHLD && options.ignore_sigchld);
        if (ignored && signal != SIGKILL && signal != SIGSTOP && sigaction(signal, &ignore, nullptr) != 0 &&
            errno != EINVAL) {
            return false;
        }
    }
    return sigprocmask(SIG_SETMASK, &options.blocked, nullptr) == 0;
}

// The descriptors the child hands over, and the one it reports a failed step on.
struct ChildFds {
    int trace; // -1 when not traced
    int out;
    int err;
    int status;
    int terminal; // the terminal to take, -1 for none
};

// SIGTTOU blocked, as tcsetpgrp from the background needs and a write to a terminal with
// TOSTOP set allows; the mask before, or nothing when it could not be set.
bool block_sigttou(sigset_t* before) {
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    return sigprocmask(SIG_BLOCK, &ttou, before) == 0;
}

// In the child: every step before exec, then the program; a failed step is reported, not hidden.
[[noreturn]] void become_program(const ProbeOptions& options, const ChildFds& fds, std::vector<char*>& argv,
                                 std::vector<char*>& envp, std::vector<sock_filter>& filter, pid_t starter) {
    if (setpgid(0, 0) != 0) {
        child_failed(fds.status, kSetpgid);
    }
    // The terminal, as a shell hands it to a job: taken here and by the parent, whichever is first.
    if (fds.terminal >= 0 && (!block_sigttou(nullptr) || tcsetpgrp(fds.terminal, getpid()) != 0)) {
        child_failed(fds.status, kTerminal);
    }
    // A starting process that dies without its destructor still takes the probe with it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
        child_failed(fds.status, kDeathSignal);
    }
    if (getppid() != starter) {
        errno = ESRCH;
        child_failed(fds.status, kParentGone);
    }
    if (fds.trace >= 0 && !pass_fd(fds.trace, kTraceFd)) {
        child_failed(fds.status, kTraceDescriptor);
    }
    if (!set_streams(options.streams, fds.out, fds.err)) {
        child_failed(fds.status, kStreamsStep);
    }
    if (!default_signals(options)) {
        child_failed(fds.status, kSignals);
    }
    if (!filter.empty() && !install_filter(filter)) {
        child_failed(fds.status, kSeccomp);
    }
    execve(argv[0], argv.data(), envp.data());
    child_failed(fds.status, kExec);
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The interpreter a script names on its "#!" line, or "" for anything else.
std::string interpreter_of(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char head[256];
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    std::string line(head, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (line.rfind("#!", 0) != 0) {
        return {};
    }
    line = line.substr(2, line.find('\n') == std::string::npos ? std::string::npos : line.find('\n') - 2);
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) {
        return {};
    }
    return line.substr(start, line.find_first_of(" \t", start) - start);
}

// What a failed execve of the program means, naming the file (and a script's missing interpreter).
std::string exec_failure(const std::string& program, int err) {
    if (err == ENOENT && access(program.c_str(), F_OK) == 0) {
        std::string interpreter = interpreter_of(program);
        if (!interpreter.empty()) {
            return "execve " + program + ": its interpreter " + interpreter + ": " + std::strerror(err);
        }
    }
    return "execve " + program + ": " + std::strerror(err);
}

// Waits for the child to exec (the pipe closes) or to name the step that failed.
void await_exec(int status_fd, pid_t pid, const std::string& program) {
    ChildFailure failure{};
    ssize_t n = 0;
    do {
        n = read(status_fd, &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof failure) || failure.step < 0 || failure.step > kExec) {
        throw HarnessError("starting the program: no word from its process");
    }
    if (failure.step == kExec) {
        throw HarnessError(exec_failure(program, failure.err));
    }
    fail(kChildSteps[failure.step], failure.err);
}

// What starting any program needs of this process: /proc, to follow it, and being the
// subreaper of its orphans, so that every process it makes can be reaped here.
void prepare_to_start() {
    if (std::string missing = proc_missing(); !missing.empty()) {
        throw HarnessError(missing);
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        fail("prctl(PR_SET_CHILD_SUBREAPER)", errno);
    }
}

} // namespace

ProbeProcess::ProbeProcess(const ProbeOptions& options)
    : capture_limit_(options.capture_limit), trace_kept_(options.trace_kept),
      tree_(options.orphans_are_ours) {
    prepare_to_start();
    bool traced = !options.observer.empty();
    Pipe trace_pipe;
    std::string preload;
    std::string trace_name;
    if (traced) {
        // Names that only this run can hold: the observer's own file, and a FIFO of the run's.
        char* observer = realpath(options.observer.c_str(), nullptr);
        if (observer == nullptr) {
            fail("observer " + options.observer, errno);
        }
        std::string observer_path = observer;
        std::free(observer);
        run_directory_.emplace();
        preload = "LD_PRELOAD=" + run_directory_->preload_name(observer_path);
        trace_name = run_directory_->make_trace_fifo();
        trace_pipe = open_trace_fifo(trace_name);
    }
    bool inherited = options.streams == ProbeOptions::Streams::inherited;
    Pipe out_pipe = inherited ? Pipe{} : make_pipe();
    Pipe err_pipe = inherited ? Pipe{} : make_pipe();
    Pipe exec_status_pipe = make_pipe();

    // Built before fork: the child only execs.
    std::vector<std::string> argv_strings{options.program};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_strings = options.environment;
    if (traced) {
        // The caller's own preloads stay, after the observer, so that its wrappers come first.
        auto given = std::find_if(env_strings.begin(), env_strings.end(), [](const std::string& entry) {
            return entry.rfind("LD_PRELOAD=", 0) == 0;
        });
        if (given != env_strings.end()) {
            std::string theirs = given->substr(std::strlen("LD_PRELOAD="));
            env_strings.erase(given);
            if (!theirs.empty()) {
                preload += " " + theirs;
            }
        }
        env_strings.push_back(preload);
        env_strings.push_back(std::string(TRACE_ENV_FD) + "=" + std::to_string(kTraceFd));
        // For a process that closed its descriptors, while this one reads the trace.
        env_strings.push_back(std::string(TRACE_ENV_PATH) + "=" + trace_name);
        if (options.sleep_ms) {
            env_strings.push_back(std::string(TRACE_ENV_SLEEP_MS) + "=" + std::to_string(*options.sleep_ms));
        }
    }
    std::vector<char*> argv = pointers_to(argv_strings);
    std::vector<char*> envp = pointers_to(env_strings);
    std::vector<sock_filter> filter = options.seccomp_filter; // the child only installs it

    take_foreground_terminal(options.foreground);
    const pid_t starter = getpid();
    started_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ < 0) {
        fail("fork", errno);
    }
    if (pid_ == 0) {
        become_program(options,
                       {trace_pipe.write, out_pipe.write, err_pipe.write, exec_status_pipe.write, terminal_},
                       argv, envp, filter, starter);
    }
    hand_terminal();
    trace_path_fd_ = trace_pipe.write;
    for (int* fd : {&out_pipe.write, &err_pipe.write, &exec_status_pipe.write}) {
        close_fd(*fd);
    }
    streams_[kTrace].fd = trace_pipe.read;
    streams_[kOut].fd = out_pipe.read;
    streams_[kErr].fd = err_pipe.read;
    try {
        await_exec(exec_status_pipe.read, pid_, options.program);
    } catch (...) {
        close_fd(exec_status_pipe.read);
        pid_ = -1; // reaped already
        end_all();
        throw;
    }
    close_fd(exec_status_pipe.read);
    try {
        for (Stream& stream : streams_) {
            if (stream.fd >= 0 && fcntl(stream.fd, F_SETFL, O_NONBLOCK) != 0) {
                fail("fcntl(O_NONBLOCK)", errno);
            }
        }
        int fd = open_pidfd(pid_);
        if (fd < 0) {
            fail("pidfd_open", errno);
        }
        tree_.add_root(pid_, above_given_fds(fd));
    } catch (...) {
        end_all(); // no destructor runs for a constructor that throws
        throw;
    }
}

ProbeProcess::~ProbeProcess() {
    end_all();
}

void ProbeProcess::end_all() noexcept {
    // Bounded too, against a process that goes on making others.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pid_ > 0) {
        tree_.adopt_descendants();
        if (group_held()) {
            kill(-pid_, SIGKILL); // the group made here, with what /proc did not show yet
        }
        std::vector<pid_t> refused; // may not be signalled (it changed its user): left, not waited for
        for (const Ending& ending : tree_.kill_all()) {
            if (ending.error != 0) {
                refused.push_back(ending.pid);
            }
        }
        bool left = false;
        for (pid_t member : tree_.members()) {
            if (auto status = tree_.reap(member); status && member == pid_) {
                status_ = status;
            }
            bool waited = std::find(refused.begin(), refused.end(), member) == refused.end();
            left = left || (waited && exists(tree_.pidfd(member)));
        }
        if (!left || std::chrono::steady_clock::now() > deadline) {
            break;
        }
        poll(nullptr, 0, 2);
    }
    give_terminal_back();
    for (Stream& stream : streams_) {
        close_fd(stream.fd);
    }
    pid_ = -1;
    close_fd(trace_path_fd_);
    run_directory_.reset();
}

void ProbeProcess::take_foreground_terminal(bool wanted) {
    if (!wanted) {
        return;
    }
    int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
        return; // no controlling terminal: nothing to hand over
    }
    terminal = above_given_fds(terminal);
    if (tcgetpgrp(terminal) != getpgrp() || !block_sigttou(&mask_before_terminal_)) {
        close(terminal); // not this process's to hand: it runs in the background
        return;
    }
    terminal_ = terminal;
    handed_terminal_ = true;
}

void ProbeProcess::hand_terminal() {
    if (terminal_ >= 0) {
        setpgid(pid_, pid_);        // fails once the child has exec'd, its own setpgid done
        tcsetpgrp(terminal_, pid_); // the child's own call fails the start if neither succeeds
        programs_terminal_ = true;
    }
}

void ProbeProcess::give_terminal_back() noexcept {
    if (terminal_ < 0) {
        return;
    }
    // Not after a bg: the shell's, or another job's, by then.
    if (programs_terminal_) {
        tcsetpgrp(terminal_, getpgrp());
        programs_terminal_ = false;
    }
    close_fd(terminal_);
    sigprocmask(SIG_SETMASK, &mask_before_terminal_, nullptr);
}

bool ProbeProcess::stop_as_job(int signal) {
    if (terminal_ < 0 || !group_held()) {
        return false;
    }
    if (programs_terminal_ && tcgetpgrp(terminal_) == pid_) {
        tcsetpgrp(terminal_, getpgrp()); // for the shell to take once it sees this job stopped
    }
    programs_terminal_ = false;
    // Stopped here until continued: at once, or once unblocked (SIGTTOU is, while the terminal
    // is held). A caller that ignores the signal, or a group the kernel holds orphaned, goes on.
    sigset_t one;
    sigset_t before;
    sigemptyset(&one);
    sigaddset(&one, signal);
    kill(getpid(), signal);
    sigprocmask(SIG_UNBLOCK, &one, &before);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // fg gave this process's group the terminal; bg did not, and the program runs on without it.
    if (tcgetpgrp(terminal_) == getpgrp()) {
        programs_terminal_ = tcsetpgrp(terminal_, pid_) == 0;
    }
    kill(-pid_, SIGCONT);
    return true;
}

void ProbeProcess::close_trace_path() {
    close_fd(trace_path_fd_);
    if (run_directory_) {
        run_directory_->remove_trace_fifo();
    }
}

std::vector<int> ProbeProcess::stream_fds() const {
    std::vector<int> fds;
    for (const Stream& stream : streams_) {
        if (stream.fd >= 0) {
            fds.push_back(stream.fd);
        }
    }
    return fds;
}

bool ProbeProcess::read_stream(Stream& stream) {
    bool is_trace = &stream == &streams_[kTrace];
    char buffer[16384];
    // All that the pipe holds at the call, at least a pipe's worth: what a process wrote before
    // an end the caller saw is read before the caller judges it, and a probe that writes without
    // end still lets the caller act on what came so far.
    int pending = 0;
    if (ioctl(stream.fd, FIONREAD, &pending) != 0) {
        pending = 0;
    }
    std::size_t got = 0;
    for (std::size_t round = 0; round < 4 || got < static_cast<std::size_t>(pending); ++round) {
        ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return false;
        }
        if (n <= 0) { // the end: every writer has gone
            close_fd(stream.fd);
            trace_ended_ = trace_ended_ || is_trace;
            return false;
        }
        auto size = static_cast<std::size_t>(n);
        got += size;
        stream.capture.total += n;
        if (is_trace) {
            keep_trace(std::string(buffer, size));
            continue;
        }
        std::size_t room = capture_limit_ - stream.capture.head.size();
        stream.capture.head.append(buffer, std::min(size, room));
    }
    return true;
}

void ProbeProcess::sip_trace() {
    Stream& stream = streams_[kTrace];
    int pending = 0;
    if (stream.fd < 0 || owed() >= kTraceBacklog || ioctl(stream.fd, FIONREAD, &pending) != 0 ||
        pending <= 0) {
        return;
    }
    std::string piece(std::min(static_cast<std::size_t>(pending), kTraceBacklog - owed()), '\0');
    ssize_t n = ::read(stream.fd, piece.data(), piece.size());
    if (n <= 0) {
        return;
    }
    stream.capture.total += n;
    piece.resize(static_cast<std::size_t>(n));
    keep_trace(std::move(piece));
}

void ProbeProcess::keep_trace(std::string piece) {
    if (trace_error_.empty()) { // else drained, so that no writer ever stops on a full pipe
        owed_ += piece.size();
        backlog_.push_back(std::move(piece));
    }
}

std::vector<Event> ProbeProcess::take_owed(std::size_t bytes) {
    std::vector<Event> events;
    while (bytes > 0 && !backlog_.empty() && trace_error_.empty()) {
        std::string_view front = std::string_view(backlog_.front()).substr(front_taken_);
        std::size_t taken = std::min(bytes, front.size());
        feed_trace(front.substr(0, taken), events);
        bytes -= taken;
        owed_ -= taken;
        front_taken_ += taken;
        if (taken == front.size()) {
            backlog_.pop_front();
            front_taken_ = 0;
        }
    }
    if (!trace_error_.empty()) { // none of the rest is believed
        backlog_.clear();
        front_taken_ = 0;
        owed_ = 0;
    }
    if (trace_ended_ && owed() == 0 && trace_error_.empty()) {
        trace_ended_ = false;
        try {
            trace_reader_.finish();
        } catch (const TraceError& error) {
            trace_error_ = error.what();
        }
    }
    return events;
}

void ProbeProcess::feed_trace(std::string_view bytes, std::vector<Event>& events) {
    std::size_t first = events.size();
    try {
        trace_reader_.feed(bytes, events);
    } catch (const TraceError& error) { // the lines before it stand
        trace_error_ = error.what();
    }
    for (std::size_t i = first; i < events.size() && events_.size() < trace_kept_; ++i) {
        events_.push_back(events[i]);
    }
}

bool ProbeProcess::read() {
    bool more = false;
    for (int i = kStreams - 1; i >= 0; --i) {
        if (streams_[i].fd >= 0) {
            more = read_stream(streams_[i]) || more;
        }
    }
    return more;
}

std::vector<Event> ProbeProcess::drain() {
    read();
    return take_owed(owed());
}

void ProbeProcess::drain_all() {
    // Bounded too: a probe that writes without end still gets its answer.
    bool more = true;
    for (int round = 0; more && round < 256; ++round) {
        more = read();
        take_owed(owed());
    }
}

std::optional<int> ProbeProcess::collect_exit() {
    if (status_) {
        return status_;
    }
    if (!tree_.ended(pid_)) {
        return std::nullopt;
    }
    if (ended_ == std::chrono::steady_clock::time_point{}) {
        ended_ = std::chrono::steady_clock::now();
        give_terminal_back();
    }
    status_ = tree_.reap(pid_); // nothing when collected elsewhere (SIGCHLD ignored here)
    return status_;
}

std::optional<int> ProbeProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drain_all();
        if (collect_exit()) {
            drain_all();
            return status_;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        std::vector<pollfd> fds{{pidfd(), POLLIN, 0}};
        for (int fd : stream_fds()) {
            fds.push_back({fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
            fail("poll", errno);
        }
    }
}

std::vector<Event> ProbeProcess::trace() {
    drain_all();
    return events_;
}

std::string ProbeProcess::out() {
    drain_all();
    return streams_[kOut].capture.head;
}

std::string ProbeProcess::err() {
    drain_all();
    return streams_[kErr].capture.head;
}

bool end_every_child() {
    // Each round kills what is left; the orphans of those killed come to us for the next one.
    // Bounded in time too, against a tree that goes on growing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int round = 0; round < 1000 && std::chrono::steady_clock::now() < deadline; ++round) {
        ProcessTree children(true);
        children.adopt_descendants();
        if (children.members().empty()) {
            return true;
        }
        std::vector<Ending> endings = children.kill_all();
        bool reaped = false;
        for (pid_t child : children.members()) {
            if (std::any_of(endings.begin(), endings.end(),
                            [child](const Ending& e) { return e.pid == child && e.error != 0; })) {
                continue; // may not be signalled (it changed its user): left, not waited for
            }
            pollfd fd{children.pidfd(child), POLLIN, 0};
            while (poll(&fd, 1, 100) < 0 && errno == EINTR) {
            }
            reaped = children.reap(child).has_value() || reaped;
        }
        if (!reaped) {
            return false; // what is left may not be ended from here
        }
    }
    return children_of(getpid()).empty();
}

} // namespace forkprobe
