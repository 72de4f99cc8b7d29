/*
 * Judges from /proc whether a process has stopped moving, and finds out what its threads wait on.
 * Thread states, CPU ticks and switch counts are sampled again and again into HangWatch, which
 * remembers per pid since when the threads have slept unchanged or run without yielding; hung()
 * and spinning() only compare those remembered times, so they are as fresh as the last sample fed.
 * examine() is a separate single look: it reads the memory map once, then has the syscall line of
 * every thread parsed and its addresses turned into objects and symbols by locate() through the
 * caller's Symbolizer. waiting() then picks the thread that best explains the wait.
 */
#include "hang.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "proc.hpp"
#include "trace.hpp"

namespace forkprobe {

namespace {

// Far above any /proc file read here; a bigger one is cut, never read without end.
std::string task_path(pid_t pid, pid_t tid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + leaf;
}

// A /proc file's text; throws InspectError naming the file and its error.
std::string read_proc(const std::string& path) {
    std::optional<std::string> text = read_proc_file(path);
    if (!text) {
        throw InspectError("read " + path + ": " + std::strerror(errno));
    }
    return *std::move(text);
}

// Gives nothing for a thread that ended or whose stat line does not parse, so one vanishing thread
// never fails the sample of its process.
std::optional<TaskSample> sample_task(pid_t pid, pid_t tid) {
    TaskSample task;
    task.tid = tid;
    try {
        auto fields = stat_fields(read_proc(task_path(pid, tid, "stat")));
        // Index 0 is the state, field 3 of the stat line, so index 11 is field 14 (user time) and
        // index 12 is field 15 (system time); 13 entries are the fewest that hold both.
        if (fields.size() < 13) {
            return std::nullopt;
        }
        task.state = fields[0][0];
        task.ticks = std::stoull(fields[11]) + std::stoull(fields[12]); // fields 14 and 15
        std::istringstream status(read_proc(task_path(pid, tid, "status")));
        for (std::string key; status >> key;) {
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                unsigned long long count = 0;
                status >> count;
                task.switches += count;
                // The first letter tells the two counters apart: switches sums both, voluntary
                // only the one whose key starts with 'v'. With 7 voluntary and 3 nonvoluntary
                // switches, switches is 10 and voluntary 7.
                task.voluntary += key[0] == 'v' ? count : 0;
            }
        }
    } catch (const InspectError&) {
        return std::nullopt; // the thread ended between the listing and the read
    } catch (const std::logic_error&) {
        return std::nullopt; // not the numbers a stat line has
    }
    return task;
}

// The thread ids in ascending order, or nothing when the process is gone; another opendir failure
// throws. Comparisons of two samples go position by position, so they depend on this sorting.
std::optional<std::vector<pid_t>> task_ids(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (tasks == nullptr) {
        if (errno == ENOENT || errno == ESRCH) {
            return std::nullopt;
        }
        throw InspectError("opendir " + dir + ": " + std::strerror(errno));
    }
    std::vector<pid_t> ids;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            ids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
        }
    }
    closedir(tasks);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The maps file leaves the path empty for anonymous memory and puts names such as [heap] and
// [stack] in brackets; only a leading slash counts as a file.
bool file_backed(const Mapping& m) {
    return !m.path.empty() && m.path[0] == '/';
}

const char* kDeleted = " (deleted)";

bool deleted(const std::string& path) {
    std::size_t n = std::strlen(kDeleted);
    return path.size() > n && path.compare(path.size() - n, n, kDeleted) == 0;
}

} // namespace

// The maps file writes a device as hexadecimal major:minor, so "fd:01" is major 253, minor 1. Text
// without the colon, or with something after the minor number, matches no device.
bool same_device(const Mapping& m, dev_t device) {
    char* end = nullptr;
    unsigned long major_number = std::strtoul(m.device.c_str(), &end, 16);
    if (*end != ':') {
        return false;
    }
    unsigned long minor_number = std::strtoul(end + 1, &end, 16);
    return *end == '\0' && makedev(major_number, minor_number) == device;
}

// Nothing means the process is gone. Threads that end during the walk are left out, so the result
// can be shorter than the listing, even empty.
std::optional<std::vector<TaskSample>> sample_tasks(pid_t pid) {
    auto ids = task_ids(pid);
    if (!ids) {
        return std::nullopt;
    }
    std::vector<TaskSample> tasks;
    for (pid_t tid : *ids) {
        if (auto task = sample_task(pid, tid)) {
            tasks.push_back(*task);
        }
    }
    return tasks;
}

// True when the threads that have not ended are in state S or D and there is at least one of them:
// Z, S, D gives true, while Z alone or an empty sample gives false.
bool all_asleep(const std::vector<TaskSample>& tasks) {
    bool any = false;
    for (const TaskSample& task : tasks) {
        if (task.state == 'Z' || task.state == 'X') {
            continue; // a thread that ended; the leader of a group whose other threads live on
        }
        if (task.state != 'S' && task.state != 'D') {
            return false;
        }
        any = true;
    }
    return any;
}

// The counterpart of all_asleep for state R, which Linux also shows for a thread that is runnable
// but waiting for a CPU. One sleeping thread is enough to make it false.
bool all_running(const std::vector<TaskSample>& tasks) {
    bool any = false;
    for (const TaskSample& task : tasks) {
        if (task.state == 'Z' || task.state == 'X') {
            continue;
        }
        if (task.state != 'R') {
            return false;
        }
        any = true;
    }
    return any;
}

namespace {

unsigned long long ticks_of(const std::vector<TaskSample>& tasks) {
    unsigned long long ticks = 0;
    for (const TaskSample& task : tasks) {
        ticks += task.ticks;
    }
    return ticks;
}

// The same threads, none of which switched out by itself since the earlier sample.
bool no_voluntary_switch(const std::vector<TaskSample>& before, const std::vector<TaskSample>& now) {
    // The four-iterator form of std::equal is false for different lengths, so a thread started or
    // ended counts as a change. Involuntary switches are ignored, since the scheduler preempts a
    // busy thread too.
    return std::equal(before.begin(), before.end(), now.begin(), now.end(),
                      [](const TaskSample& a, const TaskSample& b) {
                          return a.tid == b.tid && a.voluntary == b.voluntary;
                      });
}

} // namespace

// Keeps two independent clocks per pid, quiet_since and busy_since, each empty while its condition
// does not hold. A first sample can start a clock but has nothing to be compared with.
void HangWatch::feed(pid_t pid, const std::vector<TaskSample>& tasks, Clock::time_point now) {
    bool asleep = all_asleep(tasks);
    bool running = all_running(tasks);
    auto found = watched_.find(pid);
    if (found == watched_.end()) {
        watched_[pid] = {tasks, asleep ? std::optional(now) : std::nullopt,
                         running ? std::optional(now) : std::nullopt, ticks_of(tasks), now};
        return;
    }
    Watched& w = found->second;
    if (!asleep) {
        // One sample that is not asleep clears the clock; one that is asleep but differs from the
        // previous sample restarts it at now, because something ran in between. Equal samples at
        // 10, 11 and 12 seconds leave it at 10.
        w.quiet_since.reset();
    } else if (tasks != w.last || !w.quiet_since) {
        w.quiet_since = now;
    }
    if (!running) {
        w.busy_since.reset();
    } else if (!w.busy_since || !no_voluntary_switch(w.last, tasks)) {
        w.busy_since = now;
        // The tick total is taken together with the start time, so that busy_ticks and spinning
        // count only CPU time spent within this stretch.
        w.ticks_then = ticks_of(tasks);
    }
    // Must come after both comparisons above, which need the previous sample still in w.last.
    w.last = tasks;
    w.seen = now;
}

// Ends the busy stretch on the caller's word; the next sample with its threads running starts a
// new one with a new tick base. The quiet clock is left alone, and an unwatched pid is ignored.
void HangWatch::moved(pid_t pid) {
    if (auto found = watched_.find(pid); found != watched_.end()) {
        found->second.busy_since.reset();
    }
}

// CPU ticks used since the busy stretch began, up to the last sample: 100 at its start and 140 now
// give 40. It is 0 for an unwatched pid or outside a stretch, and the comparison keeps the
// unsigned subtraction from wrapping.
unsigned long long HangWatch::busy_ticks(pid_t pid) const {
    auto found = watched_.find(pid);
    if (found == watched_.end() || !found->second.busy_since) {
        return 0;
    }
    unsigned long long now = ticks_of(found->second.last);
    return now > found->second.ticks_then ? now - found->second.ticks_then : 0;
}

void HangWatch::sample(const std::vector<pid_t>& pids, Clock::time_point now) {
    for (pid_t pid : pids) {
        auto tasks = sample_tasks(pid);
        if (tasks) {
            feed(pid, *tasks, now);
        } else {
            // Dropping the entry also means that a later process given the same pid starts with
            // fresh clocks.
            forget(pid);
        }
    }
}

std::vector<pid_t> HangWatch::hung() const {
    std::vector<pid_t> pids;
    for (const auto& [pid, w] : watched_) {
        // The span runs to the last sample, not to the present, so a process that is no longer
        // sampled does not age into a hang. With a limit of 5 seconds and quiet since second 10, a
        // sample at second 15 is enough.
        if (w.quiet_since && w.seen - *w.quiet_since >= hang_after_) {
            pids.push_back(pid);
        }
    }
    return pids;
}

std::vector<pid_t> HangWatch::spinning() const {
    std::vector<pid_t> pids;
    for (const auto& [pid, w] : watched_) {
        // Time alone does not do: the tick total must have grown as well, or threads that were
        // runnable but never got a CPU would count as spinning.
        if (w.busy_since && w.seen - *w.busy_since >= hang_after_ && ticks_of(w.last) > w.ticks_then) {
            pids.push_back(pid);
        }
    }
    return pids;
}

std::string syscall_name(long number) {
    // The SYS_ macros are used because call numbers differ between architectures. The entries
    // under the #ifdef compile only where SYS_poll exists, which it does not on arm64. A number
    // not in the table comes out as "syscall N".
    static const std::pair<long, const char*> names[] = {
        {SYS_futex, "futex"},
        {SYS_futex_waitv, "futex_waitv"},
        {SYS_read, "read"},
        {SYS_write, "write"},
        {SYS_readv, "readv"},
        {SYS_writev, "writev"},
        {SYS_ppoll, "ppoll"},
        {SYS_pselect6, "pselect6"},
        {SYS_epoll_pwait, "epoll_pwait"},
        {SYS_wait4, "wait4"},
        {SYS_waitid, "waitid"},
        {SYS_nanosleep, "nanosleep"},
        {SYS_clock_nanosleep, "clock_nanosleep"},
        {SYS_rt_sigsuspend, "rt_sigsuspend"},
        {SYS_rt_sigtimedwait, "rt_sigtimedwait"},
        {SYS_accept4, "accept4"},
        {SYS_connect, "connect"},
        {SYS_recvfrom, "recvfrom"},
        {SYS_recvmsg, "recvmsg"},
        {SYS_sendto, "sendto"},
        {SYS_sendmsg, "sendmsg"},
        {SYS_flock, "flock"},
        {SYS_fcntl, "fcntl"},
        {SYS_openat, "openat"},
        {SYS_ioctl, "ioctl"},
        {SYS_futex_waitv, "futex_waitv"},
#ifdef SYS_poll
        {SYS_poll, "poll"},
        {SYS_select, "select"},
        {SYS_pause, "pause"},
        {SYS_epoll_wait, "epoll_wait"},
        {SYS_accept, "accept"},
#endif
    };
    for (const auto& [n, name] : names) {
        if (n == number) {
            return name;
        }
    }
    return "syscall " + std::to_string(number);
}

std::vector<Mapping> read_maps(pid_t pid) {
    std::vector<Mapping> maps;
    std::istringstream lines(read_proc("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(lines, line);) {
        // start-end perms offset dev inode [path]; the path may hold spaces.
        std::istringstream fields(line);
        Mapping m;
        std::string range;
        std::string perms;
        // Offset is hexadecimal and inode decimal, hence the switch of base between them; the
        // device is kept as text for same_device. "00001000 fd:01 1234" gives offset 4096 and
        // inode 1234.
        fields >> range >> perms >> std::hex >> m.offset >> m.device >> std::dec >> m.inode;
        auto dash = range.find('-');
        if (!fields || dash == std::string::npos) {
            continue;
        }
        m.executable = perms.size() > 2 && perms[2] == 'x';
        m.start = std::stoull(range.substr(0, dash), nullptr, 16);
        m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // Skips the padding before the path and takes the rest of the line, spaces included; for
        // anonymous memory the path stays empty.
        std::getline(fields >> std::ws, m.path);
        maps.push_back(std::move(m));
    }
    return maps;
}

// Works in stages, each of which returns early with why_not set: find the mapping, find its file,
// check that the file is still the one mapped, load its symbols, undo the load bias, look up the
// symbol. in_object is set only once the address is known to lie in a segment.
Place locate(pid_t pid, const std::vector<Mapping>& maps, std::uint64_t address, Symbolizer& symbols) {
    Place place;
    auto holder = std::find_if(maps.begin(), maps.end(),
                               [&](const Mapping& m) { return address >= m.start && address < m.end; });
    if (holder == maps.end()) {
        place.why_not = "no mapping holds " + hex_text(address);
        return place;
    }
    // holder stays the mapping that contains the address, while file may step back to the one that
    // names the object. With a file mapping ending at 0x5000 and unnamed memory from 0x5000 to
    // 0x6000, an address of 0x5010 is tried as the object's .bss; maps_address below rejects it if
    // the segments do not reach that far.
    auto file = holder;
    // An object's .bss past its last file page is anonymous memory right after that page.
    if (!file_backed(*file) && file->path.empty() && file != maps.begin() &&
        std::prev(file)->end == file->start && file_backed(*std::prev(file))) {
        file = std::prev(file);
    }
    if (!file_backed(*file)) {
        place.object = holder->path;
        place.why_not = holder->path.empty() ? "anonymous memory" : holder->path;
        return place;
    }
    place.object = file->path;
    // What the process mapped: at its path, or where /proc still holds a file deleted since.
    std::string source = file->path;
    std::string deleted_since;
    if (deleted(file->path)) {
        std::ostringstream mapped;
        // Entries in map_files are named by the mapping's start and end in hexadecimal without a
        // prefix, and lead to the mapped file itself even after its name is gone.
        mapped << "/proc/" << pid << "/map_files/" << std::hex << file->start << "-" << file->end;
        source = mapped.str();
        deleted_since = "the file was deleted since it was mapped; ";
    }
    struct stat st {};
    if (stat(source.c_str(), &st) != 0) {
        place.why_not = deleted_since + "stat " + source + ": " + std::strerror(errno);
        return place;
    }
    // Only on the same device do the numbers compare: overlayfs shows the layer's in maps.
    if (same_device(*file, st.st_dev) && static_cast<unsigned long long>(st.st_ino) != file->inode) {
        // Symbols of the new file would put wrong names on addresses that belong to the old one.
        place.why_not = "the file at " + source + " was replaced since it was mapped";
        return place;
    }
    std::string error;
    auto object = symbols.object(source, &error);
    if (!object) {
        place.why_not = error;
        return place;
    }
    // The load bias, from the first mapping of this copy of the object at or below the address.
    auto head = std::find_if(std::make_reverse_iterator(std::next(file)), maps.rend(), [&](const Mapping& m) {
        // The search starts at file itself and goes down in address, so when one object is mapped
        // twice the nearest copy at or below the address is used.
        return m.inode == file->inode && m.device == file->device && m.path == file->path &&
               m.offset == object->first_offset();
    });
    if (head == maps.rend()) {
        place.why_not = "no mapping of " + file->path + " starts at its first segment";
        return place;
    }
    // Subtracting the bias gives the link-time address. With head at 0x7f0000000000 and a load
    // start of 0, address 0x7f0000001234 becomes 0x1234; an object mapped at its link-time address
    // has bias 0 and keeps the address unchanged.
    std::uint64_t value = address - (head->start - object->load_start());
    if (!object->maps_address(value)) {
        // The step back to the preceding file proved wrong or the address lies past the segments,
        // so the object is named after the mapping that really holds it.
        place.object = holder->path;
        place.why_not = holder->path.empty() ? "anonymous memory" : "outside the segments of " + file->path;
        return place;
    }
    place.in_object = true;
    place.file = source;
    place.value = value;
    place.symbol = symbols.symbol_at(source, value, SymbolKind::any);
    // The place still counts as in the object here: text() then shows the object's name and the
    // link-time address.
    if (place.symbol.name.empty()) {
        place.why_not = "no symbol of " + file->path + " holds " + hex_text(value);
    }
    return place;
}

std::string Place::text() const {
    if (in_object) {
        return symbol.name.empty() ? base_name(object) + "+" + hex_text(value)
                                   : symbol.text() + " (" + base_name(object) + ")";
    }
    return object.empty() ? "anonymous memory" : object;
}

// Order of preference: the first thread whose futex word known accepts, then the first whose word
// has a symbol, then the first on a futex, then simply the first thread; null without threads. For
// a read, an unnamed futex and a named futex, the third wins unless known accepts the second. The
// pointer is into threads and lasts only as long as that vector is unchanged.
const ThreadWait* Examination::waiting(const std::function<bool(std::uint64_t)>& known) const {
    const ThreadWait* named = nullptr;
    const ThreadWait* first_futex = nullptr;
    for (const ThreadWait& t : threads) {
        if (!t.futex) {
            continue;
        }
        if (known && known(*t.futex)) {
            return &t;
        }
        if (named == nullptr && t.word.in_object && !t.word.symbol.name.empty()) {
            named = &t;
        }
        if (first_futex == nullptr) {
            first_futex = &t;
        }
    }
    if (named != nullptr) {
        return named;
    }
    if (first_futex != nullptr) {
        return first_futex;
    }
    return threads.empty() ? nullptr : &threads.front();
}

namespace {

// What one thread waits on; throws InspectError or std::logic_error (an unreadable number).
void examine_thread(pid_t pid, const std::vector<Mapping>& maps, Symbolizer& symbols, ThreadWait& wait) {
    // wait is filled in as the files are read, so what was learned before a throw stays in it for
    // the caller to keep.
    auto fields = stat_fields(read_proc(task_path(pid, wait.tid, "stat")));
    wait.state = fields.empty() ? '?' : fields[0][0];
    wait.name = read_proc(task_path(pid, wait.tid, "comm"));
    if (!wait.name.empty() && wait.name.back() == '\n') {
        wait.name.pop_back();
    }
    // "running", or "-1 sp pc" outside a call, or "nr arg1..arg6 sp pc", in hex but nr.
    std::istringstream text(read_proc(task_path(pid, wait.tid, "syscall")));
    std::string first;
    text >> first;
    // A running thread has no registers to show, so pc, sp and futex stay unset.
    if (first == "running") {
        wait.syscall_name = "running";
        return;
    }
    wait.syscall = std::stol(first);
    std::vector<std::uint64_t> values;
    for (std::string word; text >> word;) {
        values.push_back(std::stoull(word, nullptr, 16));
    }
    wait.syscall_name = wait.syscall < 0 ? "none" : syscall_name(wait.syscall);
    if (!values.empty()) {
        // The program counter is the last value and the stack pointer the one before it, whether
        // or not six arguments precede them.
        wait.pc_address = values.back();
        wait.pc = locate(pid, maps, values.back(), symbols);
    }
    if (values.size() >= 2) {
        wait.sp = values[values.size() - 2];
    }
    // Eight values are six arguments plus sp and pc. For futex, values[0] is the word's address,
    // values[1] the operation and values[3] the timeout: an operation of 0x80 with a timeout of 0
    // is a private wait without a time limit.
    if (wait.syscall == SYS_futex && values.size() == 8) {
        wait.futex = values[0];
        wait.futex_op = static_cast<long>(values[1]);
        wait.futex_timed = values[3] != 0; // the timeout argument of every waiting operation
        wait.word = locate(pid, maps, values[0], symbols);
    } else if (wait.syscall == SYS_futex_waitv && values.size() == 8) {
        // (waiters, count, flags, timeout, clock): the first waiter's word stands for the wait;
        // one that cannot be read leaves it unnamed, and so no hang.
        futex_waitv waiter{};
        std::string bytes = read_memory(pid, values[0], sizeof waiter);
        // A short read or a count of zero leaves futex empty, and waiting() then passes over this
        // thread when it looks for a futex.
        if (bytes.size() == sizeof waiter && values[1] > 0) {
            std::memcpy(&waiter, bytes.data(), sizeof waiter);
            wait.futex = waiter.uaddr;
            // Turns the waiter's flags into the operation a plain futex wait would show, so users
            // of futex_op need to know only one encoding.
            wait.futex_op = (waiter.flags & FUTEX_PRIVATE_FLAG) != 0 ? FUTEX_WAIT_PRIVATE : FUTEX_WAIT;
            wait.futex_timed = values[3] != 0;
            wait.word = locate(pid, maps, waiter.uaddr, symbols);
        }
    }
}

} // namespace

// A process that is gone is an InspectError here, unlike in sample_tasks, while trouble with one
// thread is stored in that thread's error and the others are still examined.
Examination examine(pid_t pid, Symbolizer& symbols) {
    Examination exam;
    exam.pid = pid;
    auto ids = task_ids(pid);
    if (!ids) {
        throw InspectError("opendir /proc/" + std::to_string(pid) + "/task: " + std::strerror(ESRCH));
    }
    // Read once and shared by the threads, so a mapping made after this point is not found by
    // locate().
    std::vector<Mapping> maps = read_maps(pid);
    for (pid_t tid : *ids) {
        ThreadWait wait;
        wait.tid = tid;
        try {
            examine_thread(pid, maps, symbols, wait);
        } catch (const InspectError& e) {
            wait.error = e.what();
        } catch (const std::logic_error&) {
            // std::stol and std::stoull report text that is no number, or one out of range, as
            // kinds of std::logic_error.
            wait.error = "unreadable " + task_path(pid, tid, "syscall");
        }
        exam.threads.push_back(std::move(wait));
    }
    return exam;
}

} // namespace forkprobe
