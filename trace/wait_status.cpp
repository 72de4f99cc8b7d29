/*
 * Turns wait statuses and signal numbers into words, and tests an optional wait status against an
 * exit code or a signal, where an empty one matches nothing. A status that ended by a signal is
 * worded through the same naming as a lone signal.
 */
#include "wait_status.hpp"

#include <csignal>
#include <cstring>
#include <sys/wait.h>

namespace forkprobe {

std::string signal_name(int signal) {
    const char* name = sigabbrev_np(signal);
    if (name != nullptr) {
        return std::string("SIG") + name;
    }
    // SIGRTMIN is read at run time in glibc: where it is 34, signal 40 becomes SIGRTMIN+6.
    if (signal > SIGRTMIN && signal <= SIGRTMAX) {
        return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN); // as kill -l names them
    }
    return signal == SIGRTMIN ? "SIGRTMIN" : "SIG" + std::to_string(signal);
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) {
        return "exited " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "ended by " + signal_name(WTERMSIG(status));
    }
    // Neither an exit nor a death, such as a stop: the raw number is told.
    return "wait status " + std::to_string(status);
}

bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool killed_by(const std::optional<int>& status, int signal) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

} // namespace forkprobe
