#include "wake.hpp"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <linux/kcmp.h>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

#include "proc.hpp"
#include "wait_status.hpp"

namespace forkprobe {

namespace {

// The signal sets of /proc/PID/status ("SigIgn:", "SigCgt:"): bit N-1 for signal N.
unsigned long long signal_set(const std::string& status, const std::string& key) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key, 0) == 0) {
            return std::strtoull(line.c_str() + key.size(), nullptr, 16);
        }
    }
    return 0;
}

bool in_set(unsigned long long set, int signal) {
    return signal > 0 && signal <= 64 && ((set >> (signal - 1)) & 1U) != 0;
}

// Every other process (thread group) whose memory is the process's own: made by clone(CLONE_VM)
// without CLONE_THREAD. One that kcmp may not compare (another user's) cannot be told apart and is
// passed over.
std::vector<pid_t> sharing_memory(pid_t pid) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long other = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || other <= 0 || other == pid) {
            continue;
        }
        if (syscall(SYS_kcmp, pid, static_cast<pid_t>(other), KCMP_VM, 0, 0) == 0) {
            found.push_back(static_cast<pid_t>(other));
        }
    }
    closedir(proc);
    return found;
}

// The signals of the process's POSIX timers (/proc/PID/timers: "signal: 14/..." and "notify:
// signal/..." or "none/..." per timer), less those it ignores. Whether a timer is armed is not
// shown: each counts.
std::vector<int> timer_signals(pid_t pid, unsigned long long ignored) {
    std::vector<int> signals;
    std::istringstream lines(read_proc_file("/proc/" + std::to_string(pid) + "/timers").value_or(""));
    int signal = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("signal: ", 0) == 0) {
            signal = static_cast<int>(std::strtol(line.c_str() + 8, nullptr, 10));
        } else if (line.rfind("notify: ", 0) == 0 && line.compare(8, 4, "none") != 0 &&
                   !in_set(ignored, signal)) {
            signals.push_back(signal);
        }
    }
    return signals;
}

} // namespace

std::string WakeSources::words() const {
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    for (pid_t other : sharing_memory) {
        add("pid " + std::to_string(other) + " shares its memory and may wake it");
    }
    for (int signal : timer_signals) {
        add("a POSIX timer of its own sends it " + signal_name(signal));
    }
    if (catches_alarm) {
        add("it catches SIGALRM, and whether an alarm is armed the kernel does not show");
    }
    return text;
}

WakeSources wake_sources(pid_t pid) {
    WakeSources sources;
    std::string status = read_proc_file("/proc/" + std::to_string(pid) + "/status").value_or("");
    unsigned long long ignored = signal_set(status, "SigIgn:");
    sources.catches_alarm = in_set(signal_set(status, "SigCgt:"), SIGALRM);
    sources.timer_signals = timer_signals(pid, ignored);
    sources.sharing_memory = sharing_memory(pid);
    return sources;
}

} // namespace forkprobe
