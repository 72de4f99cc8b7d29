#ifndef FORK_PROBE_PROCESS_TREE_HPP
#define FORK_PROBE_PROCESS_TREE_HPP

// Which processes are ours, decided from what the kernel says and never from what a traced
// program writes: the process the harness started, every process that /proc shows descending
// from one of ours at the moment a pidfd is opened for it, and, where this process runs one tree
// only, the orphans the kernel reparents to it as child subreaper. A member is held by its pidfd,
// so that a pid reused by an unrelated process can never be signalled in its place.

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace forkprobe {

// A stop of a member, seen by waitid (a child of ours) or in /proc (any member).
struct Stop {
    int signal = 0;      // the stopping signal, 0 when /proc shows the stop without it
    bool traced = false; // stopped by a tracer (ptrace), not by a signal of its own
};

// The answer to ending one member: sent, or the errno the signal failed with.
struct Ending {
    pid_t pid = 0;
    int error = 0;
};

class ProcessTree {
public:
    // orphans_are_ours: every child this process has is of this tree (true for a tool that runs
    // one program; false for a test that runs many side by side).
    explicit ProcessTree(bool orphans_are_ours) : orphans_are_ours_(orphans_are_ours) {}
    ~ProcessTree(); // closes the pidfds; ends nothing
    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;

    // The process the harness started, with its pidfd, which the tree owns from now on.
    void add_root(pid_t pid, int pidfd);

    // Whether the pid is one of ours, adopting it first when /proc shows it descending from one
    // of ours (read after its pidfd is open, so a reused pid cannot pass as the process it names).
    bool adopt(pid_t pid);

    // Adopts every live descendant that /proc shows now; the pids newly adopted. Members reaped
    // since (but the first) are let go: not ours any more, and their pids free for others.
    std::vector<pid_t> adopt_descendants();

    // Whether the member was reaped (its pidfd holds no process), or is no member: its pid may
    // name another process now.
    bool reaped(pid_t pid) const;

    bool contains(pid_t pid) const;
    int pidfd(pid_t pid) const; // -1 when not ours

    // Every member, in the order adopted.
    std::vector<pid_t> members() const;

    // Whether the member has ended (its pidfd is readable); an unknown pid counts as ended.
    bool ended(pid_t pid) const;

    // Sends the signal through the member's pidfd: 0, or the errno it failed with (ESRCH for a pid
    // that is not ours).
    int signal(pid_t pid, int signal) const;

    // SIGKILL to every member that has not ended, each with its answer; a member that left no
    // answer (ESRCH: gone meanwhile) is not listed.
    std::vector<Ending> kill_all();

    // The wait status of a member that is this process's child and has ended, reaped now;
    // nothing while it runs, or when it is not ours to reap.
    std::optional<int> reap(pid_t pid);

    // The wait status of a member that has ended, whoever reaps it: unreaped, as /proc shows it;
    // reaped, as the kernel keeps it for its pidfd (Linux 6.15 on). Nothing while it runs, or
    // where the kernel keeps no status.
    std::optional<int> exit_status(pid_t pid) const;

    // Keeps the member held once it is reaped, for its exit_status, instead of letting it go.
    void keep(pid_t pid);

    // A stop of the member not yet taken, told once per stop; nothing while it runs.
    std::optional<Stop> take_stop(pid_t pid);

private:
    struct Member {
        pid_t pid;
        int fd;
        bool stopped = false; // its current stop was told
        bool kept = false;    // held once reaped
    };
    void forget(pid_t pid);
    Member* find(pid_t pid);
    const Member* find(pid_t pid) const;

    bool orphans_are_ours_;
    std::vector<Member> members_;
};

// A descriptor that becomes readable when the process ends, or -1 (errno set).
int open_pidfd(pid_t pid);

// Whether the process behind the pidfd still exists, as a zombie too (it is not reaped).
bool exists(int pidfd);

} // namespace forkprobe

#endif
