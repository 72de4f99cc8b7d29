#include "probe_process.hpp"

#include "proc.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace forkprobe {

namespace {

constexpr int kTraceFd = 3; // the descriptor number the probe sees its trace file under

// An anonymous file that the probe's processes append to. The probe's two processes share its
// offset, and a memfd gets no atomic offset updates without O_APPEND: lines would be lost.
int make_capture_file(const char* name) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0 || fcntl(fd, F_SETFL, O_APPEND) != 0) {
        throw std::runtime_error(std::string("capture file: ") + std::strerror(errno));
    }
    return fd;
}

std::string read_capture_file(int fd) {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Makes the creation of a new process fail with EAGAIN, as a full process table would: fork,
// vfork, and clone without CLONE_VM or with CLONE_VFORK. Threads, and the sanitizers' helper
// tasks that share the address space, still start; clone3, whose flags a filter cannot read,
// answers ENOSYS, so that libc falls back to clone.
void refuse_process_creation() {
    static sock_filter filter[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        /* 2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 9, 0),
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 7, 0),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_vfork, 6, 0),
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
        /* 8 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])), // flags, low half
        /* 10 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VFORK, 2, 0),
        /* 11 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1),
        /* 12 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* 13 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        /* 14 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
    static sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        _exit(126);
    }
}

// Gives the exec'd program `fd` as `target`; dup2 alone keeps close-on-exec when they are equal.
bool pass_fd(int fd, int target) {
    if (fd == target) {
        return fcntl(fd, F_SETFD, 0) == 0;
    }
    return dup2(fd, target) == target;
}

// In the child, before exec: stdin, stdout and stderr as asked.
bool set_streams(ProbeOptions::Streams streams, int out_fd, int err_fd) {
    switch (streams) {
    case ProbeOptions::Streams::captured: {
        int empty = open("/dev/null", O_RDONLY | O_CLOEXEC);
        return empty >= 0 && pass_fd(empty, STDIN_FILENO) && pass_fd(out_fd, STDOUT_FILENO) &&
               pass_fd(err_fd, STDERR_FILENO);
    }
    case ProbeOptions::Streams::closed:
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        return true;
    case ProbeOptions::Streams::full_device: {
        int full = open("/dev/full", O_RDWR | O_CLOEXEC);
        return full >= 0 && pass_fd(full, STDIN_FILENO) && pass_fd(full, STDOUT_FILENO) &&
               pass_fd(full, STDERR_FILENO);
    }
    }
    return false;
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

} // namespace

ProbeProcess::ProbeProcess(const ProbeOptions& options) {
    // Orphans of the probe are re-parented to us, so every process it makes can be reaped here.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    trace_fd_ = make_capture_file("trace");
    out_fd_ = make_capture_file("stdout");
    err_fd_ = make_capture_file("stderr");

    // Built before fork: the child only execs.
    std::vector<std::string> argv_strings{options.program};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_strings = options.environment;
    if (!options.observer.empty()) {
        env_strings.push_back("LD_PRELOAD=" + options.observer);
        env_strings.push_back("FORK_OBSERVER_FD=" + std::to_string(kTraceFd));
        if (options.sleep_ms) {
            env_strings.push_back("FORK_OBSERVER_SLEEP_MS=" + std::to_string(*options.sleep_ms));
        }
        if (!options.fail.empty()) {
            env_strings.push_back("FORK_OBSERVER_FAIL=" + options.fail);
        }
    }
    std::vector<char*> argv = pointers_to(argv_strings);
    std::vector<char*> envp = pointers_to(env_strings);

    const pid_t test_pid = getpid();
    started_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        setpgid(0, 0);
        // A test process that dies without its destructor still takes the probe with it.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != test_pid) {
            _exit(126);
        }
        if (!pass_fd(trace_fd_, kTraceFd) || !set_streams(options.streams, out_fd_, err_fd_)) {
            _exit(126);
        }
        if (options.ignore_sigchld) {
            signal(SIGCHLD, SIG_IGN);
        }
        if (options.refuse_fork) {
            refuse_process_creation();
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid_, pid_); // also here, so the group exists before either side goes on
}

ProbeProcess::~ProbeProcess() {
    kill(-pid_, SIGKILL);
    int status = 0;
    while (waitpid(-pid_, &status, 0) > 0 || errno == EINTR) {
    }
    close(trace_fd_);
    close(out_fd_);
    close(err_fd_);
}

std::optional<int> ProbeProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (!status_) {
        child(); // remember the child while /proc still links it to its parent
        status_ = reap(pid_, timeout);
        ended_ = std::chrono::steady_clock::now();
    }
    return status_;
}

std::optional<int> ProbeProcess::reap(pid_t pid, std::chrono::milliseconds timeout) {
    std::optional<int> result;
    poll_until(timeout, [&] {
        int status = 0;
        pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            reaped_[pid] = status;
            result = status;
        }
        // ECHILD: not ours yet, its parent is still alive; any other error will not pass.
        return result.has_value() || (reaped < 0 && errno != ECHILD);
    });
    return result;
}

std::vector<Event> ProbeProcess::trace() const {
    return parse_trace(trace_text());
}

std::string ProbeProcess::trace_text() const {
    return read_capture_file(trace_fd_);
}

std::string ProbeProcess::out() const {
    return read_capture_file(out_fd_);
}

std::string ProbeProcess::err() const {
    return read_capture_file(err_fd_);
}

std::optional<pid_t> ProbeProcess::child() const {
    if (!child_) {
        for (const Event& event : events_of(trace(), pid_)) {
            if (event.name == "fork" && event.number("rc") > 0) {
                child_ = static_cast<pid_t>(event.number("rc"));
            }
        }
    }
    if (!child_ && !status_) {
        auto children = children_of(pid_);
        if (!children.empty()) {
            child_ = children.front();
        }
    }
    return child_;
}

std::string ProbeProcess::describe() const {
    std::ostringstream text;
    auto state_of = [this](pid_t pid) {
        auto reaped = reaped_.find(pid);
        return reaped != reaped_.end() ? describe_status(reaped->second) : describe_process(pid);
    };
    text << "parent " << pid_ << ": " << state_of(pid_) << "\n";
    if (auto c = child()) {
        text << "child " << *c << ": " << state_of(*c) << "\n";
    } else {
        text << "child: none seen\n";
    }
    text << "stdout: \"" << out() << "\"\nstderr: \"" << err() << "\"\ntrace:\n" << trace_text();
    return text.str();
}

std::string describe_status(int status) {
    std::ostringstream text;
    if (WIFEXITED(status)) {
        text << "exited " << WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        text << "ended by SIG" << (name != nullptr ? name : std::to_string(WTERMSIG(status)));
    } else {
        text << "wait status " << status;
    }
    return text.str();
}

bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

} // namespace forkprobe
