#ifndef FORK_PROBE_TESTS_PROGRAM_FAULTS_HPP
#define FORK_PROBE_TESTS_PROGRAM_FAULTS_HPP

// What only the tests do to a program: refuse its process creation, have the observer inject a
// failure, name the probe's child, reap it. The harness knows none of it.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <vector>

#include "probe_process.hpp"
#include "proc.hpp"

namespace forkprobe {

#if defined(__x86_64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr std::uint32_t kAuditArch = 0; // unknown: refusing a fork kills the process instead
#endif

// A seccomp filter that makes the creation of a new process fail with EAGAIN, as a full process
// table would: fork and vfork where the machine has them, and clone without CLONE_VM or with
// CLONE_VFORK. Threads, and the sanitizers' helper tasks that share the address space, still
// start; clone3, whose flags a filter cannot read, answers ENOSYS, so that libc falls back to
// clone.
inline std::vector<sock_filter> process_creation_refused() {
    auto jump_if = [](std::uint32_t value, std::uint8_t if_true, std::uint8_t if_false) {
        return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, if_true, if_false);
    };
    std::vector<sock_filter> refused_calls; // each jumps to the EAGAIN answer, counted from the end
#ifdef SYS_fork
    refused_calls.push_back(jump_if(SYS_fork, 0, 0));
#endif
#ifdef SYS_vfork
    refused_calls.push_back(jump_if(SYS_vfork, 0, 0));
#endif
    std::vector<sock_filter> filter{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump_if(kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    // The tail, whose offsets the jumps count on:
    //   clone3? -> ENOSYS; fork/vfork? -> EAGAIN; clone? -> flags; allow;
    //   flags: CLONE_VFORK -> EAGAIN; CLONE_VM -> allow; EAGAIN; ENOSYS
    const std::size_t calls = refused_calls.size();
    filter.push_back(jump_if(SYS_clone3, static_cast<std::uint8_t>(calls + 7), 0));
    std::size_t after = calls; // refused calls from this one on
    // cppcheck-suppress knownEmptyContainer ; filled where the machine's headers define SYS_fork
    for (sock_filter& call : refused_calls) {
        call.jt = static_cast<std::uint8_t>(after-- + 5);
        filter.push_back(call);
    }
    filter.push_back(jump_if(SYS_clone, 1, 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]))); // flags, low half
    filter.push_back(sock_filter BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VFORK, 2, 0));
    filter.push_back(sock_filter BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    return filter;
}

// The program's fork refused below it, as a full process table would refuse it.
inline void refuse_fork(ProbeOptions& options) {
    options.seccomp_filter = process_creation_refused();
}

// A failure for the observer to inject: "mutex_init=EAGAIN", "mutex_init=ENOMEM" or "new".
inline void inject_failure(ProbeOptions& options, const std::string& failure) {
    options.environment.push_back(std::string(TRACE_ENV_FAIL) + "=" + failure);
}

// The probe's child: the one its fork line names, else the first /proc shows while it lives.
inline std::optional<pid_t> child_of(ProbeProcess& probe) {
    for (const Event& event : events_of(probe.trace(), probe.pid())) {
        if (event.name == EVENT_FORK && event.number(FIELD_RC) > 0) {
            return static_cast<pid_t>(event.number(FIELD_RC));
        }
    }
    auto children = children_of(probe.pid());
    return children.empty() ? std::nullopt : std::optional<pid_t>(children.front());
}

// Reaps a child of this process (the probe's, once orphaned to this subreaper): its wait
// status, or nothing on timeout or when it is not this process's to reap.
inline std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout) {
    std::optional<int> result;
    poll_until(timeout, [&] {
        int status = 0;
        pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            result = status;
        }
        // ECHILD: not ours yet, its parent is still alive; any other error will not pass.
        return result.has_value() || (reaped < 0 && errno != ECHILD && errno != EINTR);
    });
    return result;
}

} // namespace forkprobe

#endif
