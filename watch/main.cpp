// fork-probe-watch: runs fork-probe under the observer and tells what its two processes did.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "probe_process.hpp"
#include "proc.hpp"
#include "report.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;

namespace {

constexpr long kFastSleepMs = 200;
constexpr const char* kUsage =
    "usage: fork-probe-watch [--fast] [--json] [--check] [--observer LIB] [--] [PROBE [ARGS...]]\n";
constexpr const char* kHelp =
    "Runs fork-probe (by default the one beside this program) under the observer library and\n"
    "prints, in order, what its two processes did: the mutex, the lock, fork, the child's end\n"
    "and teardown, the parent's sleep, teardown and end, with times from the start in ms.\n"
    "\n"
    "  --fast          shorten the parent's 100-second sleep to 200 ms\n"
    "  --json          print the events and final statuses as one JSON document\n"
    "  --check         compare with what fork-probe must do; exit 1 naming each deviation\n"
    "  --observer LIB  the observer library to preload (default: the one installed with this program)\n"
    "  --help          print this and exit\n"
    "\n"
    "Exit status: 0 when the run was watched (and, with --check, conforms), 1 when --check\n"
    "found a deviation, 2 on bad usage, 130 when interrupted.\n";

std::atomic<bool> interrupted{false};

struct Options {
    bool fast = false;
    bool json = false;
    bool check = false;
    std::string observer;
    std::string probe;
    std::vector<std::string> args;
};

std::string own_directory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/'));
}

[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "fork-probe-watch: " << message << "\n" << kUsage;
    std::exit(2);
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
        if (arg.empty() || arg[0] != '-') {
            break;
        }
        if (arg == "--fast") {
            options.fast = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--check") {
            options.check = true;
        } else if (arg == "--observer") {
            if (++i == argc) {
                usage_error("--observer needs a value");
            }
            options.observer = argv[i];
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage << "\n" << kHelp;
            std::exit(0);
        } else {
            usage_error("unknown option " + arg);
        }
    }
    if (i < argc) {
        options.probe = argv[i++];
        options.args.assign(argv + i, argv + argc);
    }
    std::string dir = own_directory();
    if (options.probe.empty()) {
        options.probe = dir + "/fork-probe";
    }
    if (options.observer.empty()) {
        options.observer = dir + "/" FORK_PROBE_OBSERVER_FROM_BINDIR;
    }
    return options;
}

void require_file(const std::string& path, int mode, const char* what) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        std::cerr << "fork-probe-watch: " << what << " " << path << ": " << std::strerror(errno) << "\n";
        std::exit(2);
    }
    if (!S_ISREG(info.st_mode) || access(path.c_str(), mode) != 0) {
        std::cerr << "fork-probe-watch: " << what << " " << path << ": not "
                  << (mode == X_OK ? "an executable file" : "a readable file") << "\n";
        std::exit(2);
    }
}

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Event observation(pid_t pid, const std::string& name, const std::string& fields = "") {
    std::string line = std::to_string(now_ns()) + " " + std::to_string(pid) + " " + name;
    return parse_trace(fields.empty() ? line : line + " " + fields).front();
}

// Watches one run; prints the timeline as it goes unless the output is JSON.
class Watcher {
public:
    Watcher(const Options& options, ProbeProcess& probe, long long start_ns)
        : options_(options), probe_(probe), live_(!options.json && isatty(STDOUT_FILENO) != 0) {
        run_.probe = options.probe;
        run_.fast = options.fast;
        run_.start_ns = start_ns;
        run_.parent = probe.pid();
    }

    Observation watch() {
        std::optional<int> status;
        while (!status) {
            read_trace();
            look_at_processes();
            if (interrupted && !run_.interrupted) {
                add(observation(run_.parent, "interrupted"));
                run_.interrupted = true;
                kill(-run_.parent, SIGKILL);
            }
            show_time_left();
            status = probe_.wait_exit(run_.interrupted ? 5000ms : 5ms);
        }
        clear_live_line();
        read_trace();
        add(observation(run_.parent, "ended", "status=" + std::to_string(*status)));
        collect_child();
        run_.out = probe_.out();
        run_.err = probe_.err();
        return run_;
    }

private:
    void add(Event event) {
        run_.events.push_back(std::move(event));
        if (!options_.json) {
            clear_live_line();
            std::cout << timeline_line(run_, run_.events.size() - 1) << std::endl;
        }
    }

    void read_trace() {
        std::string text = probe_.trace_text();
        // Only whole lines: a write may still be under way.
        auto events = parse_trace(text.substr(0, text.rfind('\n') + 1));
        for (std::size_t i = trace_events_; i < events.size(); ++i) {
            const Event& event = events[i];
            if (event.pid == run_.parent && event.name == "fork" && event.number("rc") > 0) {
                run_.child = static_cast<pid_t>(event.number("rc"));
            }
            if (event.pid == run_.parent && event.name == "sleep") {
                long long ms = event.field("shortened_ms").empty() ? event.number("seconds") * 1000
                                                                   : event.number("shortened_ms");
                wake_ns_ = event.time_ns + ms * 1000000;
            }
            add(event);
        }
        trace_events_ = events.size();
    }

    void look_at_processes() {
        if (wake_ns_ && !seen_asleep_) {
            if (auto request = sleep_request(run_.parent)) {
                auto stat = read_stat(run_.parent);
                long ms = request->tv_sec * 1000 + request->tv_nsec / 1000000;
                add(observation(run_.parent, "asleep",
                                "threads=" + std::to_string(stat ? stat->threads : 0) +
                                    " request_ms=" + std::to_string(ms)));
                seen_asleep_ = true;
            }
        }
        if (run_.child && !seen_zombie_) {
            auto stat = read_stat(*run_.child);
            if (stat && stat->state == 'Z' && stat->ppid == run_.parent) {
                read_trace(); // whatever the child wrote came before its end
                add(observation(*run_.child, "zombie",
                                "status=" + std::to_string(stat->exit_code) +
                                    " ppid=" + std::to_string(stat->ppid)));
                seen_zombie_ = true;
            }
        }
    }

    // Once the parent has ended, an unreaped child is ours to reap, as a subreaper.
    void collect_child() {
        if (!run_.child) {
            return;
        }
        pid_t child = *run_.child;
        if (read_stat(child)) {
            if (auto status = probe_.reap(child, 2000ms)) {
                if (!seen_zombie_) {
                    add(observation(child, "ended", "status=" + std::to_string(*status)));
                }
                add(observation(child, "reaped", "by=fork-probe-watch"));
                return;
            }
        }
        if (!seen_zombie_) {
            // Gone without our help: its parent collected it, and the observer saw the status.
            for (const Event& event : events_of(run_.events, run_.parent)) {
                if (event.name == "wait" && event.field("rc") == std::to_string(child)) {
                    add(observation(child, "ended", "status=" + event.field("status")));
                }
            }
        }
        add(observation(child, "reaped", "by=parent"));
    }

    void show_time_left() {
        if (!live_ || !wake_ns_) {
            return;
        }
        long long left_ms = (*wake_ns_ - now_ns()) / 1000000;
        if (left_ms < 0) {
            return;
        }
        std::printf("\r\033[K   parent asleep: %lld.%lld s left", left_ms / 1000, (left_ms % 1000) / 100);
        std::fflush(stdout);
        live_shown_ = true;
    }

    void clear_live_line() {
        if (live_shown_) {
            std::printf("\r\033[K");
            live_shown_ = false;
        }
    }

    const Options& options_;
    ProbeProcess& probe_;
    bool live_;
    bool live_shown_ = false;
    Observation run_;
    std::size_t trace_events_ = 0;
    std::optional<long long> wake_ns_;
    bool seen_asleep_ = false;
    bool seen_zombie_ = false;
};

} // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    require_file(options.probe, X_OK, "probe");
    require_file(options.observer, R_OK, "observer");

    struct sigaction on_interrupt {};
    on_interrupt.sa_handler = [](int) { interrupted = true; };
    sigaction(SIGINT, &on_interrupt, nullptr);
    sigaction(SIGTERM, &on_interrupt, nullptr);

    ProbeOptions probe_options;
    probe_options.program = options.probe;
    // The probe gets the watcher's environment, less what would conflict with the observer.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind("FORK_OBSERVER_", 0) != 0) {
            probe_options.environment.push_back(text);
        }
    }
    probe_options.args = options.args;
    probe_options.observer = options.observer;
    if (options.fast) {
        probe_options.sleep_ms = kFastSleepMs;
    }
    try {
        long long start_ns = now_ns();
        ProbeProcess probe(probe_options);
        Observation run = Watcher(options, probe, start_ns).watch();
        std::vector<std::string> found;
        if (options.check && !run.interrupted) {
            found = deviations(run);
        }
        if (options.json) {
            std::cout << to_json(run, options.check && !run.interrupted ? &found : nullptr) << "\n";
        } else {
            std::cout << "summary\n";
            for (const std::string& line : summary(run)) {
                std::cout << "  " << line << "\n";
            }
            if (options.check && !run.interrupted) {
                for (const std::string& line : found) {
                    std::cout << "deviation: " << line << "\n";
                }
                std::cout << (found.empty() ? "check: the probe did all it must\n" : "check: failed\n");
            }
        }
        if (run.interrupted) {
            return 130;
        }
        return found.empty() ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "fork-probe-watch: " << error.what() << "\n";
        return 2;
    }
}
