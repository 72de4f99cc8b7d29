#include "process_tree.hpp"

#include "proc.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace forkprobe {

namespace {

constexpr std::size_t kMaxDepth = 64; // of ancestry walked up to a member; deeper is not ours

// Debian 12's <sys/pidfd.h> declares its functions without C linkage: the calls, made directly.
int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// waitid on one pidfd, EINTR retried: the siginfo, whose si_pid is 0 when nothing is to report.
std::optional<siginfo_t> wait_on(int fd, int options) {
    siginfo_t info{};
    int rc = 0;
    do {
        rc = waitid(P_PIDFD, static_cast<id_t>(fd), &info, options | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        return std::nullopt; // ECHILD: not our child
    }
    return info;
}

// A waitid answer as the wait status waitpid would have given.
int wait_status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) {
        return (info.si_status & 0xff) << 8;
    }
    return (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

// What the pidfd tells of its process (<linux/pidfd.h> of Linux 6.15, which Debian 12 lacks):
// its first version, up to the wait status of a process that was reaped.
struct PidfdInfo {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t ids[11]; // pid, tgid, ppid, and the credentials
    std::int32_t exit_code;
};
constexpr std::uint64_t kPidfdInfoExit = 1U << 3;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

} // namespace

ProcessTree::~ProcessTree() {
    for (const Member& member : members_) {
        close(member.fd);
    }
}

void ProcessTree::add_root(pid_t pid, int pidfd) {
    members_.push_back({pid, pidfd});
}

ProcessTree::Member* ProcessTree::find(pid_t pid) {
    auto it = std::find_if(members_.begin(), members_.end(), [pid](const Member& m) { return m.pid == pid; });
    return it != members_.end() ? &*it : nullptr;
}

const ProcessTree::Member* ProcessTree::find(pid_t pid) const {
    auto it = std::find_if(members_.begin(), members_.end(), [pid](const Member& m) { return m.pid == pid; });
    return it != members_.end() ? &*it : nullptr;
}

bool ProcessTree::contains(pid_t pid) const {
    return find(pid) != nullptr;
}

int ProcessTree::pidfd(pid_t pid) const {
    const Member* member = find(pid);
    return member != nullptr ? member->fd : -1;
}

std::vector<pid_t> ProcessTree::members() const {
    std::vector<pid_t> pids;
    for (const Member& member : members_) {
        pids.push_back(member.pid);
    }
    return pids;
}

bool ProcessTree::adopt(pid_t pid) {
    // Up the ancestry to one of ours: each process on the way held by a pidfd first, its stat
    // read after and checked to be its own (the pidfd still holds it), so a reused pid cannot pass.
    std::vector<Member> chain;
    bool ours = false;
    for (pid_t next = pid; pid > 0 && chain.size() <= kMaxDepth;) {
        if (Member* member = find(next);
            member != nullptr && next == pid && !member->kept && !exists(member->fd)) {
            forget(pid); // a member reaped since, whose pid names another process now: looked at afresh
        }
        if (const Member* member = find(next)) {
            ours = exists(member->fd); // a member reaped elsewhere: its pid may name another now
            break;
        }
        if (next <= 1 || next == getpid()) {
            break;
        }
        int fd = open_pidfd(next);
        if (fd < 0) {
            break;
        }
        chain.push_back({next, fd});
        auto stat = read_stat(next);
        if (!stat || !exists(fd)) {
            break;
        }
        if (stat->ppid == getpid()) {
            ours = orphans_are_ours_;
            break;
        }
        next = stat->ppid;
    }
    for (const Member& member : chain) {
        if (ours) {
            members_.push_back(member);
        } else {
            close(member.fd);
        }
    }
    return ours;
}

std::vector<pid_t> ProcessTree::adopt_descendants() {
    // Members reaped by now hold a pidfd for nothing: let them go, so that a program that makes
    // process after process does not run this one out of descriptors. The first is kept.
    auto gone = std::remove_if(members_.empty() ? members_.begin() : members_.begin() + 1, members_.end(),
                               [](const Member& member) {
                                   bool reaped = !member.kept && !exists(member.fd);
                                   if (reaped) {
                                       close(member.fd);
                                   }
                                   return reaped;
                               });
    members_.erase(gone, members_.end());
    std::vector<pid_t> adopted;
    std::vector<pid_t> parents = members();
    if (orphans_are_ours_) {
        parents.push_back(getpid());
    }
    // Breadth first: each new member's children are looked at in turn. An ended member makes
    // none, and its children were given to the subreaper as it ended: not looked at.
    for (std::size_t i = 0; i < parents.size(); ++i) {
        if (contains(parents[i]) && ended(parents[i])) {
            continue;
        }
        for (pid_t child : children_of(parents[i])) {
            if (!contains(child) && adopt(child)) {
                adopted.push_back(child);
                parents.push_back(child);
            }
        }
    }
    return adopted;
}

bool ProcessTree::ended(pid_t pid) const {
    const Member* member = find(pid);
    if (member == nullptr) {
        return true;
    }
    pollfd fd{member->fd, POLLIN, 0};
    return poll(&fd, 1, 0) == 1;
}

int ProcessTree::signal(pid_t pid, int signal) const {
    const Member* member = find(pid);
    if (member == nullptr) {
        return ESRCH;
    }
    return pidfd_send_signal(member->fd, signal) == 0 ? 0 : errno;
}

std::vector<Ending> ProcessTree::kill_all() {
    std::vector<Ending> endings;
    for (const Member& member : members_) {
        if (ended(member.pid)) {
            continue;
        }
        int error = signal(member.pid, SIGKILL);
        if (error != ESRCH) {
            endings.push_back({member.pid, error});
        }
    }
    return endings;
}

std::optional<int> ProcessTree::reap(pid_t pid) {
    const Member* member = find(pid);
    if (member == nullptr) {
        return std::nullopt;
    }
    auto info = wait_on(member->fd, WEXITED);
    if (!info || info->si_pid == 0) {
        return std::nullopt;
    }
    return wait_status_of(*info);
}

std::optional<int> ProcessTree::exit_status(pid_t pid) const {
    const Member* member = find(pid);
    if (member == nullptr || !ended(pid)) {
        return std::nullopt;
    }
    if (exists(member->fd)) {
        auto stat = read_stat(pid); // read while the pidfd holds the pid: the member's own
        return stat && stat->state == 'Z' && exists(member->fd) ? std::optional<int>(stat->exit_code)
                                                                : std::nullopt;
    }
    PidfdInfo info{};
    info.mask = kPidfdInfoExit;
    if (ioctl(member->fd, kPidfdGetInfo, &info) != 0 || (info.mask & kPidfdInfoExit) == 0) {
        return std::nullopt;
    }
    return info.exit_code;
}

bool ProcessTree::reaped(pid_t pid) const {
    const Member* member = find(pid);
    return member == nullptr || !exists(member->fd);
}

void ProcessTree::forget(pid_t pid) {
    auto member =
        std::find_if(members_.begin(), members_.end(), [pid](const Member& m) { return m.pid == pid; });
    if (member != members_.end()) {
        close(member->fd);
        members_.erase(member);
    }
}

void ProcessTree::keep(pid_t pid) {
    if (Member* member = find(pid)) {
        member->kept = true;
    }
}

std::optional<Stop> ProcessTree::take_stop(pid_t pid) {
    Member* member = find(pid);
    if (member == nullptr) {
        return std::nullopt;
    }
    auto stat = read_stat(pid);
    if (!stat || (stat->state != 'T' && stat->state != 't')) {
        member->stopped = false;
        return std::nullopt;
    }
    // A child of ours reports each stop once, with its signal, also one that came before its
    // continuing was seen here; of another member, /proc shows only that it is stopped.
    std::optional<siginfo_t> info = wait_on(member->fd, WSTOPPED);
    bool reported = info && info->si_pid != 0;
    if (member->stopped && !reported) {
        return std::nullopt;
    }
    member->stopped = true;
    Stop stop{0, stat->state == 't'};
    if (reported) {
        stop.signal = info->si_status;
        stop.traced = info->si_code == CLD_TRAPPED;
    }
    return stop;
}

int open_pidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool exists(int pidfd) {
    return pidfd_send_signal(pidfd, 0) == 0 || errno == EPERM;
}

} // namespace forkprobe
