#include "run_directory.hpp"

#include "probe_process.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace forkprobe {

// What a signal's handler removes: the directories of this process's runs (and the two names
// that may be in each). A slot is written while no signal can come, and published by its
// owner's pid; slots are reused, never freed, so that the handler may walk them at any time.
struct RunDirectorySlot {
    std::atomic<pid_t> owner{0};      // the process whose run's directory this is; 0 free, -1 being written
    RunDirectorySlot* next = nullptr; // set before the slot is published, never changed after
    char dir[PATH_MAX]{};
};

namespace {

constexpr const char* kTraceName = "/trace";
constexpr const char* kLinkName = "/observer.so";
// The characters the loader splits LD_PRELOAD at, and the one that starts a token it expands
// ($ORIGIN, $LIB, $PLATFORM).
constexpr const char* kPreloadSpecial = " :$";

std::atomic<RunDirectorySlot*> slots{nullptr};

RunDirectorySlot* claim_slot() {
    for (RunDirectorySlot* slot = slots.load(); slot != nullptr; slot = slot->next) {
        pid_t free = 0;
        if (slot->owner.compare_exchange_strong(free, -1)) {
            return slot;
        }
    }
    auto* slot = new RunDirectorySlot;
    slot->owner.store(-1);
    slot->next = slots.load();
    while (!slots.compare_exchange_weak(slot->next, slot)) {
    }
    return slot;
}

// The directory's entry, in a buffer of PATH_MAX: no allocation, for a signal's handler.
const char* entry_of(const char* dir, const char* name, char* buffer) {
    stpcpy(stpcpy(buffer, dir), name);
    return buffer;
}

void remove_directory(const char* dir) {
    char buffer[PATH_MAX];
    unlink(entry_of(dir, kTraceName, buffer));
    unlink(entry_of(dir, kLinkName, buffer));
    rmdir(dir);
}

// Removes this process's run directories, then lets the signal end the process as it would
// have: SA_RESETHAND made its disposition the default again, and it stays blocked until the
// handler returns. A child between fork and exec owns none of them.
void remove_on_signal(int signal) {
    int saved_errno = errno;
    pid_t self = getpid();
    for (RunDirectorySlot* slot = slots.load(); slot != nullptr; slot = slot->next) {
        if (slot->owner.load() == self) {
            remove_directory(slot->dir);
        }
    }
    errno = saved_errno;
    raise(signal);
}

// Once per process: every signal that would end it and is left at its default is caught to
// remove the run directories first. One the process blocks (a signalfd's) never reaches the
// handler.
void catch_ending_signals() {
    static const bool caught = [] {
        struct sigaction action {};
        action.sa_handler = remove_on_signal;
        action.sa_flags = SA_RESETHAND;
        sigfillset(&action.sa_mask);
        for (int signal = 1; signal <= SIGRTMAX; ++signal) {
            struct sigaction now {};
            // The C library keeps a few real-time signals for itself, and refuses them with EINVAL.
            if (ends_by_default(signal) && sigaction(signal, nullptr, &now) == 0 &&
                now.sa_handler == SIG_DFL) {
                sigaction(signal, &action, nullptr);
            }
        }
        return true;
    }();
    (void)caught;
}

// Why another user could rename or replace what is made in the directory (it, or one above
// it, is not root's or ours, or may be written by others without the sticky bit), or "".
std::string why_not_private(std::string dir) {
    for (;;) {
        struct stat info {};
        if (lstat(dir.c_str(), &info) != 0) {
            return dir + ": " + std::strerror(errno);
        }
        if (info.st_uid != 0 && info.st_uid != geteuid()) {
            return dir + " belongs to another user";
        }
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
            return dir + " may be written by other users and has no sticky bit";
        }
        if (dir == "/") {
            return "";
        }
        std::size_t slash = dir.rfind('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
}

// Every signal blocked in this thread while the scope lasts.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before_{};
};

} // namespace

bool ends_by_default(int signal) {
    switch (signal) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
        return false;
    default:
        return signal > 0 && signal <= SIGRTMAX;
    }
}

RunDirectory::RunDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string base = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
    auto failed = [&base](const std::string& why) {
        return HarnessError("the run's directory in " + base + ": " + why);
    };
    char* resolved = realpath(base.c_str(), nullptr);
    if (resolved == nullptr) {
        throw failed(std::strerror(errno));
    }
    std::string parent = resolved;
    std::free(resolved);
    if (std::string why = why_not_private(parent); !why.empty()) {
        throw failed(why);
    }
    catch_ending_signals();
    std::string name = (parent == "/" ? "" : parent) + "/fork-probe.XXXXXX";
    if (name.size() + std::strlen(kLinkName) >= PATH_MAX) {
        throw failed(std::strerror(ENAMETOOLONG));
    }
    SignalsHeld held; // made and published at once, so that a signal that ends us removes it
    slot_ = claim_slot();
    if (mkdtemp(name.data()) == nullptr) {
        int err = errno;
        slot_->owner.store(0);
        throw failed(std::strerror(err));
    }
    path_ = name;
    trace_ = path_ + kTraceName;
    link_ = path_ + kLinkName;
    std::memcpy(slot_->dir, path_.c_str(), path_.size() + 1);
    slot_->owner.store(getpid());
}

RunDirectory::~RunDirectory() {
    remove_directory(path_.c_str());
    slot_->owner.store(0); // only now: a signal before still removes all of it
}

std::string RunDirectory::make_trace_fifo() {
    if (mkfifo(trace_.c_str(), 0600) != 0) {
        throw HarnessError("mkfifo " + trace_ + ": " + std::strerror(errno));
    }
    return trace_;
}

void RunDirectory::remove_trace_fifo() noexcept {
    unlink(trace_.c_str());
}

std::string RunDirectory::preload_name(const std::string& real_path) {
    if (real_path.find_first_of(kPreloadSpecial) == std::string::npos) {
        return real_path;
    }
    if (path_.find_first_of(kPreloadSpecial) != std::string::npos) {
        throw HarnessError(
            "observer " + real_path +
            ": LD_PRELOAD cannot name it, a path with a space, colon or '$', nor a link to it in " + path_ +
            ", whose path has one too");
    }
    if (symlink(real_path.c_str(), link_.c_str()) != 0) {
        throw HarnessError("symlink " + link_ + ": " + std::strerror(errno));
    }
    return link_;
}

} // namespace forkprobe
