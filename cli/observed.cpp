#include "observed.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <utility>
#include <vector>

#include "observer_file.hpp"

namespace forkprobe {

namespace {

std::string exe_of(pid_t pid) {
    if (auto exe = executable_of(pid)) {
        return *exe;
    }
    std::string command_line = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    return command_line.substr(0, command_line.find('\0'));
}

// Whether the process is ending, or gone, so that its maps showed whatever was left of them: a
// zombie, one the kernel marks as exiting (PF_EXITING in the flags of its stat, field 9), or one
// whose memory is let go already (its executable no longer there, not merely unreadable).
bool ending(pid_t pid) {
    constexpr unsigned long kExiting = 0x4;
    std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> fields = stat_fields(read_proc_file(proc + "/stat").value_or(""));
    if (fields.size() < 7 || fields[0] == "Z" || fields[0] == "X" ||
        (std::strtoul(fields[6].c_str(), nullptr, 10) & kExiting) != 0) {
        return true;
    }
    char path[16];
    return readlink((proc + "/exe").c_str(), path, sizeof path) < 0 && errno == ENOENT;
}

} // namespace

ObserverLooks::ObserverLooks(std::string observer)
    : observer_(std::move(observer)), own_ids_(read_ids(getpid())) {}

ObserverLook ObserverLooks::look(pid_t pid) {
    ObserverLook look;
    Followed& followed = followed_[pid];
    look.path = exe_of(pid);
    look.image_changed = look.path != followed.exe;
    if (look.image_changed) {
        followed = Followed{look.path};
    }
    if (followed.confirmed || followed.told) {
        return look;
    }
    std::optional<ProcIds> ids = read_ids(pid);
    if (ids && own_ids_ && ids->pid_namespaces > own_ids_->pid_namespaces) {
        followed.told = true;
        look.own_namespace = true;
        look.why_not = "it runs in a pid namespace of its own, where the pids it tells are not these";
        return look;
    }
    std::vector<std::string> maps = mapped_files(pid);
    if (std::find(maps.begin(), maps.end(), observer_) != maps.end()) {
        followed.confirmed = true;
        return look;
    }
    if (ending(pid)) {
        return look;
    }
    if (!followed.missed) {
        followed.missed = true;
        look.image_changed = true; // looked at again soon
        return look;
    }
    if (!maps.empty() && is_static_program("/proc/" + std::to_string(pid) + "/exe")) {
        look.why_not = "it is a static program";
    } else if (ids && own_ids_ &&
               (ids->real_uid != own_ids_->real_uid || ids->effective_uid != own_ids_->effective_uid)) {
        look.why_not = "it changed its user (uid " + std::to_string(ids->effective_uid) + ")";
    } else if (std::any_of(maps.begin(), maps.end(), [](const std::string& file) {
                   return file.find(".so") != std::string::npos && file.find("/ld-") == std::string::npos;
               })) {
        look.why_not = "its loader did not preload it"; // the preload comes before any other library
    }
    followed.told = look.why_not.has_value();
    return look;
}

} // namespace forkprobe
