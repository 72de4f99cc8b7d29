// fork-probe-watch: runs fork-probe under the observer and tells what its two processes did.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "check.hpp"
#include "json.hpp"
#include "observer_file.hpp"
#include "output.hpp"
#include "pictures.hpp"
#include "probe_process.hpp"
#include "proc.hpp"
#include "timeline.hpp"
#include "watcher.hpp"

using namespace forkprobe;

namespace {

constexpr const char* kUsage =
    "usage: fork-probe-watch [--fast] [--json] [--check] [--svg FILE] [--trace-event FILE]\n"
    "                        [--observer LIB] [--] [PROBE [ARGS...]]\n"
    "       fork-probe-watch --help | --version\n";
constexpr const char* kHelp =
    "Runs fork-probe (by default the one beside this program) under the observer library and\n"
    "prints, in order, what its two processes did: the mutex, the lock, fork, the child's end\n"
    "and teardown, the parent's sleep, teardown and end, with times from the start in ms.\n"
    "\n"
    "  --fast              shorten the parent's 100-second sleep to 200 ms\n"
    "  --json              print the events and final statuses as one JSON document\n"
    "  --check             compare with what fork-probe must do; exit 1 naming each deviation\n"
    "  --svg FILE          also draw the run, its two processes on lanes, as an SVG picture\n"
    "  --trace-event FILE  also write the run as Chrome trace-event JSON, for Perfetto\n"
    "  --observer LIB      the observer library to preload (default: the one installed with\n"
    "                      this program)\n"
    "  --help              print this and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "A PROBE without a slash is looked up in PATH. A FILE is replaced only once the run has\n"
    "been watched to its end. See fork-probe-watch(1).\n"
    "\n"
    "Exit status: 0 when the run was watched (and, with --check, conforms), 1 when --check\n"
    "found a deviation, 2 on bad usage or when the run could not be watched, 128 + N when\n"
    "ended by signal N (SIGINT, SIGTERM, SIGHUP, SIGUSR1, ...: any that would end it).\n";
constexpr const char* kVersion =
    "fork-probe-watch (fork-probe) " FORK_PROBE_VERSION "\n"
    "Copyright (c) 2026 the fork-probe authors\n"
    "License BSL-1.0: Boost Software License 1.0 <https://www.boost.org/LICENSE_1_0.txt>\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

struct Options {
    bool fast = false;
    bool json = false;
    bool check = false;
    std::string observer;
    std::string svg; // files to draw the run into; empty for none
    std::string trace_event;
    std::string probe;
    std::vector<std::string> args;
};

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "fork-probe-watch: %s\n", message.c_str());
    std::exit(2);
}

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "fork-probe-watch: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

std::string own_directory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/'));
}

[[noreturn]] void print_and_exit(const std::string& text) {
    try {
        print(text);
        flush_output();
    } catch (const WriteError& error) {
        fatal(error.what());
    }
    std::exit(0);
}

// As execvp looks a command up: the first executable file of that name in PATH, an empty entry
// being the current directory; PATH unset means the system's default.
std::string find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    for (std::size_t start = 0;;) {
        std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            fatal("probe " + name + ": not found in PATH");
        }
        start = end + 1;
    }
}

// Where an option that takes a value (--observer LIB or --observer=LIB) keeps it; null for others.
std::string* option_value(const std::string& arg, Options& options) {
    std::string name = arg.substr(0, arg.find('='));
    return name == "--observer"      ? &options.observer
           : name == "--svg"         ? &options.svg
           : name == "--trace-event" ? &options.trace_event
                                     : nullptr;
}

// The value of an option that takes one: from "--opt=VALUE", or the next argument.
std::string take_value(const std::string& arg, int argc, char** argv, int& i) {
    std::size_t equals = arg.find('=');
    std::string value;
    if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
        value = argv[++i];
    }
    if (value.empty()) {
        usage_error(arg.substr(0, equals) + " needs a value");
    }
    return value;
}

// The probe and the observer the options name, or the ones installed beside this program.
void find_programs(Options& options) {
    std::string dir = own_directory();
    if (options.probe.empty()) {
        options.probe = dir + "/fork-probe";
    } else if (options.probe.find('/') == std::string::npos) {
        options.probe = find_in_path(options.probe);
    }
    if (options.observer.empty()) {
        options.observer = dir + "/" FORK_PROBE_OBSERVER_FROM_BINDIR;
    }
}

Options parse_options(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            break;
        }
        if (arg == "--fast") {
            options.fast = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--check") {
            options.check = true;
        } else if (std::string* value = option_value(arg, options)) {
            *value = take_value(arg, argc, argv, i);
        } else if (arg == "--help" || arg == "-h") {
            print_and_exit(std::string(kUsage) + "\n" + kHelp);
        } else if (arg == "--version") {
            print_and_exit(kVersion);
        } else {
            usage_error("unknown option " + arg);
        }
    }
    if (i < argc) {
        options.probe = argv[i++];
        if (options.probe.empty()) {
            usage_error("PROBE is empty");
        }
        options.args.assign(argv + i, argv + argc);
    }
    find_programs(options);
    return options;
}

void require_file(const std::string& path, int mode, const char* what) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        fatal(std::string(what) + " " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode) || access(path.c_str(), mode) != 0) {
        fatal(std::string(what) + " " + path + ": not " +
              (mode == X_OK ? "an executable file" : "a readable file"));
    }
}

// Descriptors 0-2 that the caller left closed would be taken by the first files opened here.
void take_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) {
            continue;
        }
        if (fd == STDOUT_FILENO) {
            std::fprintf(stderr, "fork-probe-watch: standard output is closed: nowhere to tell the run\n");
            std::exit(2);
        }
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) {
            fatal(std::string("open /dev/null: ") + std::strerror(errno));
        }
    }
}

// Whether the signal would end the watcher (with or without a core) and can be caught.
bool could_stop_the_watch(int signal) {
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
        return true;
    }
}

// The dispositions the watch relies on, whatever the caller left: SIGCHLD at its default (an
// ignored one has the kernel reap the probe before it can be watched); SIGPIPE and SIGXFSZ
// ignored (a closed output or a size limit is a write error to report); every other signal
// that would end the watcher read from a signalfd, so that it ends the watch through the same
// cleanup. One the caller left ignored stays so (nohup, a background job); one with a handler
// already (a sanitizer's) is left to it. A fault of the watcher's own is delivered whatever
// the mask says.
int take_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (sigaction(SIGCHLD, &action, nullptr) != 0 || sigaction(SIGPIPE, &ignore, nullptr) != 0 ||
        sigaction(SIGXFSZ, &ignore, nullptr) != 0) {
        fatal(std::string("sigaction: ") + std::strerror(errno));
    }
    sigset_t stop;
    sigemptyset(&stop);
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        struct sigaction now {};
        // The C library keeps a few real-time signals for itself, and refuses them with EINVAL.
        if (!could_stop_the_watch(signal) || sigaction(signal, nullptr, &now) != 0) {
            continue;
        }
        if (now.sa_handler == SIG_DFL) {
            sigaddset(&stop, signal);
        }
    }
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
        fatal(std::string("sigprocmask: ") + std::strerror(errno));
    }
    int fd = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        fatal(std::string("signalfd: ") + std::strerror(errno));
    }
    return fd;
}

std::string real_path(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    std::string result = resolved != nullptr ? resolved : path;
    std::free(resolved);
    return result;
}

ProbeOptions probe_options(const Options& options) {
    ProbeOptions probe;
    probe.program = options.probe;
    // The probe gets the watcher's environment, less what would conflict with the observer.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind(TRACE_ENV_PREFIX, 0) != 0) {
            probe.environment.push_back(text);
        }
    }
    probe.args = options.args;
    probe.observer = options.observer;
    probe.orphans_are_ours = true; // the watcher runs this one program: every orphan is of its tree
    probe.foreground = true;       // on a terminal, the probe may prompt
    if (options.fast) {
        probe.sleep_ms = kFastSleepMs;
    }
    return probe;
}

std::string device_and_inode(const struct stat& info) {
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// What names a file, whatever the spelling: its device and inode, or, for one that does not
// exist yet, the real path of its directory and its name.
std::string identity(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        return device_and_inode(info);
    }
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    return real_path(dir) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// The outputs must be files of their own: not the same one twice, nor the program, the
// observer or the watcher itself, which the run would destroy, nor standard output.
void check_outputs(const Options& options) {
    std::vector<std::pair<std::string, std::string>> named{
        {"the probe " + options.probe, identity(options.probe)},
        {"the observer " + options.observer, identity(options.observer)},
        {"fork-probe-watch itself", identity("/proc/self/exe")}};
    if (struct stat out{}; fstat(STDOUT_FILENO, &out) == 0) {
        named.emplace_back("standard output", device_and_inode(out));
    }
    for (const auto& [option, path] :
         {std::pair{"--svg", &options.svg}, std::pair{"--trace-event", &options.trace_event}}) {
        if (path->empty()) {
            continue;
        }
        std::string name = std::string(option) + " " + *path;
        if (*path == "-") {
            usage_error(name + ": standard output carries the results; name a file (./- for one called -)");
        }
        std::string id = identity(*path);
        for (const auto& [other, other_id] : named) {
            if (id == other_id) {
                usage_error(name.append(" and ").append(other).append(" are the same file"));
            }
        }
        named.emplace_back(name, id);
    }
}

// A file to draw the run into, checked before the probe starts so that a bad path is told at
// once. A regular file (or a new one) is written to a temporary file beside it, renamed over it
// at the end, so that a run that fails or is interrupted leaves it as it was; anything else (a
// FIFO, a device) is opened at once, without waiting for a reader, and written at the end.
class OutputFile {
public:
    OutputFile(const std::string& path, const char* option) : name_(std::string(option) + " " + path) {
        if (path.empty()) {
            return;
        }
        wanted_ = true;
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            target_ = path;
            mode_t mask = umask(0);
            umask(mask);
            mode_ = 0666 & ~mask;
        } else if (S_ISDIR(info.st_mode)) {
            fatal(name_ + ": " + std::strerror(EISDIR));
        } else if (S_ISREG(info.st_mode)) {
            if (access(path.c_str(), W_OK) != 0) {
                fatal(name_ + ": " + std::strerror(errno));
            }
            target_ = real_path(path); // through a symbolic link, to the file it names
            mode_ = info.st_mode & 07777;
        } else {
            open_special(path, info);
            return;
        }
        // The directory must take the temporary file; made and removed now, to know.
        std::string temporary;
        int fd = make_temporary(temporary);
        if (fd < 0) {
            fatal(name_ + ": " + std::strerror(errno));
        }
        close(fd);
        unlink(temporary.c_str());
    }
    ~OutputFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool wanted() const { return wanted_; }

    void write(const std::string& text) {
        if (fd_ >= 0) {
            write_all(fd_, text, name_ + ": ");
            return;
        }
        std::string temporary;
        int fd = make_temporary(temporary);
        if (fd < 0) {
            throw WriteError(name_ + ": " + std::strerror(errno));
        }
        try {
            write_all(fd, text, name_ + ": ");
        } catch (const WriteError&) {
            close(fd);
            unlink(temporary.c_str());
            throw;
        }
        bool done = fchmod(fd, mode_) == 0;
        done = close(fd) == 0 && done;
        if (!done || rename(temporary.c_str(), target_.c_str()) != 0) {
            int err = errno;
            unlink(temporary.c_str());
            throw WriteError(name_ + ": write error: " + std::strerror(err));
        }
    }

private:
    void open_special(const std::string& path, const struct stat& info) {
        fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0 && errno == ENXIO && S_ISFIFO(info.st_mode)) {
            fatal(name_ + ": a FIFO that no process reads");
        }
        if (fd_ < 0) {
            fatal(name_ + ": " + std::strerror(errno));
        }
    }

    // A new file beside the target, ".NAME.XXXXXX", its path in `path`; -1 (errno set) if none.
    int make_temporary(std::string& path) const {
        std::size_t slash = target_.rfind('/');
        std::size_t base = slash == std::string::npos ? 0 : slash + 1;
        path = target_.substr(0, base) + "." + target_.substr(base) + ".XXXXXX";
        return mkostemp(path.data(), O_CLOEXEC);
    }

    std::string name_; // "--svg FILE"
    bool wanted_ = false;
    std::string target_; // the regular file to replace, or to make
    mode_t mode_ = 0;
    int fd_ = -1; // a FIFO or device, opened at once
};

// The wall clock now, as ISO 8601 in UTC with milliseconds.
std::string wall_clock_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

void print_results(const Options& options, const Observation& run, const std::vector<Deviation>& found) {
    bool checked = options.check && !run.interrupted_by;
    if (options.json) {
        print(to_json(run, options.check, found) + "\n");
        return;
    }
    print("summary\n");
    for (const std::string& line : summary(run)) {
        print("  " + line + "\n");
    }
    if (checked) {
        for (const Deviation& deviation : found) {
            print("deviation: " + deviation.text + "\n");
        }
        print(found.empty() ? "check: the probe did all it must\n" : "check: failed\n");
    } else if (options.check) {
        print("check: not made, the watch was interrupted\n");
    }
}

int watch_and_tell(const Options& options, int signal_fd, OutputFile& svg, OutputFile& trace_event) {
    WatchSettings settings;
    settings.timeline = !options.json;
    settings.live = !options.json && isatty(STDOUT_FILENO) != 0;
    settings.observer = real_path(options.observer);
    Observation run;
    run.watcher_version = FORK_PROBE_VERSION;
    run.probe = options.probe;
    run.fast = options.fast;
    run.started_at = wall_clock_now();
    run.start_ns = trace_clock_ns();
    ProbeProcess probe(probe_options(options));
    run.parent = probe.pid();
    run = watch(probe, std::move(run), signal_fd, settings);
    std::vector<Deviation> found;
    if (options.check && !run.interrupted_by) {
        found = find_deviations(run);
    }
    print_results(options, run, found);
    flush_output();
    if (run.interrupted_by) {
        if (svg.wanted() || trace_event.wanted()) {
            std::fprintf(stderr, "fork-probe-watch: no picture written: the watch was interrupted\n");
        }
        return 128 + *run.interrupted_by;
    }
    if (svg.wanted()) {
        svg.write(to_svg(run));
    }
    if (trace_event.wanted()) {
        trace_event.write(to_trace_event(run));
    }
    return found.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    take_standard_descriptors();
    if (std::string missing = proc_missing(); !missing.empty()) {
        fatal(missing); // before the programs are looked for, through /proc/self/exe
    }
    Options options = parse_options(argc, argv);
    require_file(options.probe, X_OK, "probe");
    require_file(options.observer, R_OK, "observer");
    if (std::string why = why_not_an_observer(options.observer); !why.empty()) {
        fatal("observer " + options.observer + ": " + why);
    }
    check_outputs(options);
    OutputFile svg(options.svg, "--svg");
    OutputFile trace_event(options.trace_event, "--trace-event");
    int signal_fd = take_signals();
    int status = 2;
    try {
        status = watch_and_tell(options, signal_fd, svg, trace_event);
    } catch (const std::exception& error) {
        try {
            flush_output(); // the timeline until then, before what ended it
        } catch (const WriteError&) {
        }
        std::fprintf(stderr, "fork-probe-watch: %s\n", error.what());
    }
    // Whatever the probe started and left outside its group ends with the watch.
    end_every_child();
    return status;
}
