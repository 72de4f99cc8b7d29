/*
 * Turns the text the kernel shows under /proc into small values, one process at a time.
 * read_proc_file brings in a whole file, the parsers built on it pick out the fields they need,
 * and poll_until turns such one-shot readings into waits with a deadline. Each answer is a
 * snapshot: the process may change or end right after the read, and nothing here holds its pid, so
 * a caller that must rule out a reused pid has to hold the process itself, as ProcessTree does
 * with a pidfd.
 */
#include "proc.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace forkprobe {

namespace {

std::string proc_path(pid_t pid, const std::string& leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

constexpr std::size_t kMaxProcFile = std::size_t{64} << 20;

} // namespace

std::optional<std::string> read_proc_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    // Reads until end of file, since /proc files do not give a usable size beforehand. Reaching
    // the cap also ends the loop, and the text so far is returned as a success.
    while (text.size() < kMaxProcFile) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // close may overwrite errno, which callers are told holds the reason for the failure.
            int error = errno;
            close(fd);
            errno = error;
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

std::vector<std::string> stat_fields(const std::string& text) {
    std::vector<std::string> fields;
    // For "7 (a) b) S 1 ..." the last ')' leaves " S 1 ...", so the first word is the state; the
    // first ')' would shift every field by one.
    auto close = text.rfind(')');
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream words(text.substr(close + 1));
    for (std::string word; words >> word;) {
        fields.push_back(word);
    }
    return fields;
}

std::optional<ProcStat> read_stat(pid_t pid) {
    auto text = read_proc_file(proc_path(pid, "stat"));
    if (!text) {
        return std::nullopt;
    }
    std::vector<std::string> f = stat_fields(*text); // f[0] is field 3
    // Field n lies at f[n - 3], so the last one used, field 52, needs 50 entries. This also turns
    // away the empty list that stat_fields gives for text without a ')'.
    if (f.size() < 50) {
        return std::nullopt;
    }
    ProcStat stat;
    stat.state = f[0][0];
    stat.ppid = static_cast<pid_t>(std::stol(f[1]));
    stat.threads = std::stol(f[17]);       // field 20
    stat.exit_code = std::stoi(f[49]);     // field 52
    stat.start_ticks = std::stoull(f[19]); // field 22
    return stat;
}

bool started_since(const ProcStat& stat, long long monotonic_ns) {
    timespec boot{};
    timespec monotonic{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    // Start ticks count time spent suspended and CLOCK_MONOTONIC does not, so their difference
    // moves the start onto the monotonic scale. The nanosecond part may be negative: 105.1 s
    // against 100.6 s gives 5 s - 0.5 s = 4.5 s.
    long long ahead = (boot.tv_sec - monotonic.tv_sec) * 1000000000LL + (boot.tv_nsec - monotonic.tv_nsec);
    static const long long tick_ns = 1000000000LL / sysconf(_SC_CLK_TCK);
    auto started_ns = static_cast<long long>(stat.start_ticks) * tick_ns - ahead; // its tick's first instant
    // Compares the end of the start tick, so a doubtful case counts as started since. At 100 ticks
    // a second and 4.5 s ahead, tick 10500 spans 100.50 s to 100.51 s: an instant of 100.505 s
    // gives true, 100.51 s false.
    return started_ns + tick_ns > monotonic_ns;
}

std::optional<ProcIds> read_ids(pid_t pid) {
    auto text = read_proc_file(proc_path(pid, "status"));
    // An empty text counts as gone; parsing it would leave both uids at 0, which reads as root.
    if (!text || text->empty()) {
        return std::nullopt;
    }
    ProcIds ids;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "Uid:") {
            fields >> ids.real_uid >> ids.effective_uid;
        } else if (key == "TracerPid:") {
            fields >> ids.tracer;
        } else if (key == "NSpid:") {
            // The line has one pid for each nested namespace: "NSpid: 4021 7 1" gives 3.
            for (pid_t id = 0; fields >> id;) {
                ++ids.pid_namespaces;
            }
        }
    }
    return ids;
}

bool poll_until(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asked before the deadline is looked at, so done() runs at least once even with a zero
        // timeout, and once more after the last sleep.
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool wait_for_state(pid_t pid, char state, std::chrono::milliseconds timeout) {
    return poll_until(timeout, [&] {
        auto stat = read_stat(pid);
        // A process that is gone does not end the wait early, and a state that comes and goes
        // between two polls is missed.
        return stat && stat->state == state;
    });
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    DIR* tasks = opendir(proc_path(pid, "task").c_str());
    if (tasks == nullptr) {
        return children;
    }
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // Each children file lists only what that one thread forked, hence the walk over all
        // threads. A thread that ended since the listing reads as having none.
        auto text = read_proc_file(proc_path(pid, "task/" + std::string(entry->d_name) + "/children"));
        std::istringstream ids(text.value_or(""));
        for (pid_t child = 0; ids >> child;) {
            children.push_back(child);
        }
    }
    closedir(tasks);
    return children;
}

std::optional<pid_t> wait_for_child(pid_t pid, std::chrono::milliseconds timeout) {
    std::optional<pid_t> child;
    poll_until(timeout, [&] {
        auto children = children_of(pid);
        if (!children.empty()) {
            child = children.front();
        }
        return child.has_value();
    });
    return child;
}

std::optional<timespec> sleep_request(pid_t pid) {
    auto text = read_proc_file(proc_path(pid, "syscall"));
    if (!text) {
        return std::nullopt;
    }
    std::istringstream fields(*text);
    long number = -1;
    std::array<unsigned long, 6> args{};
    // The call number is decimal and the arguments are hexadecimal with a 0x prefix, which
    // std::hex accepts.
    fields >> number >> std::hex;
    for (auto& arg : args) {
        fields >> arg;
    }
    // One check covers all seven reads: "running" fails at the number, and a process blocked
    // outside a call shows -1 with too few values to fill the arguments.
    if (!fields) {
        return std::nullopt; // running, or not in a system call
    }
    std::uintptr_t request = 0;
    if (number == SYS_nanosleep) {
        request = args[0];
    } else if (number == SYS_clock_nanosleep) {
        // clock_nanosleep takes a clock and flags before the request, nanosleep takes the request
        // first.
        request = args[2];
    } else {
        return std::nullopt;
    }
    std::string bytes = read_memory(pid, request, sizeof(timespec));
    if (bytes.size() != sizeof(timespec)) {
        return std::nullopt;
    }
    timespec length{};
    std::memcpy(&length, bytes.data(), sizeof length);
    return length;
}

std::optional<timespec> wait_for_sleep_request(pid_t pid, std::chrono::milliseconds timeout) {
    std::optional<timespec> request;
    poll_until(timeout, [&] {
        request = sleep_request(pid);
        return request.has_value();
    });
    return request;
}

std::string read_memory(pid_t pid, std::uintptr_t address, std::size_t length) {
    int fd = open(proc_path(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string bytes(length, '\0');
    ssize_t n = pread(fd, bytes.data(), length, static_cast<off_t>(address));
    close(fd);
    // A failed read gives an empty string and a partial one a shorter string, so callers must
    // compare the size with what they asked for.
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
}

std::optional<long> peak_memory_kb(pid_t pid) {
    std::istringstream status(read_proc_file(proc_path(pid, "status")).value_or(""));
    for (std::string key; status >> key;) {
        if (key == "VmHWM:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
    }
    return std::nullopt;
}

std::optional<long long> write_calls(pid_t pid) {
    std::istringstream io(read_proc_file(proc_path(pid, "io")).value_or(""));
    for (std::string key; io >> key;) {
        long long value = 0;
        io >> value;
        if (key == "syscw:") {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> executable_of(pid_t pid) {
    char path[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path);
    // readlink cuts a long path without an error, so a completely filled buffer is treated as a
    // failure.
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof path) {
        return std::nullopt;
    }
    return std::string(path, static_cast<std::size_t>(n));
}

std::vector<std::string> mapped_files(pid_t pid) {
    std::vector<std::string> files;
    std::istringstream maps(read_proc_file(proc_path(pid, "maps")).value_or(""));
    for (std::string line; std::getline(maps, line);) {
        // The columns before the path contain no '/', so the first one starts it; anonymous
        // mappings and names like [heap] have none and are skipped.
        auto path = line.find('/');
        if (path != std::string::npos &&
            std::find(files.begin(), files.end(), line.substr(path)) == files.end()) {
            files.push_back(line.substr(path));
        }
    }
    return files;
}

std::string proc_missing() {
    if (access("/proc/self/stat", R_OK) == 0) {
        return {};
    }
    return std::string("/proc is needed to follow the program's processes: /proc/self/stat: ") +
           std::strerror(errno);
}

std::string describe_process(pid_t pid) {
    auto stat = read_stat(pid);
    if (!stat) {
        return "gone";
    }
    std::ostringstream text;
    text << stat->state << " threads=" << stat->threads << " ppid=" << stat->ppid;
    // The code is printed as a raw wait status: exit(3) shows as 768.
    if (stat->state == 'Z') {
        text << " exit_code=" << stat->exit_code;
    }
    return text.str();
}

} // namespace forkprobe
