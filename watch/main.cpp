// fork-probe-watch: runs fork-probe under the observer and tells what its two processes did.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "check.hpp"
#include "command.hpp"
#include "follow.hpp"
#include "json.hpp"
#include "observer_file.hpp"
#include "options.hpp"
#include "output.hpp"
#include "output_file.hpp"
#include "pictures.hpp"
#include "probe_process.hpp"
#include "proc.hpp"
#include "program_path.hpp"
#include "run_directory.hpp"
#include "timeline.hpp"
#include "watcher.hpp"

using namespace forkprobe;

namespace {

constexpr const char* kName = "fork-probe-watch";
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
    "Long options may be abbreviated (--fa for --fast). A PROBE without a slash is looked up\n"
    "in PATH. A FILE is replaced only once the run has been watched to its end. See\n"
    "fork-probe-watch(1).\n"
    "\n"
    "Exit status: 0 when the run was watched (and, with --check, conforms), 1 when --check\n"
    "found a deviation, 2 on bad usage or when the run could not be watched, 128 + N when\n"
    "ended by signal N (SIGINT, SIGTERM, SIGHUP, SIGUSR1, ...: any that would end it).\n";

// The command line once parsed. After find_programs, probe and observer both hold a path, whether
// the user named them or not; args stays empty unless a PROBE was given.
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

[[noreturn]] void usage_error(const std::string& message) {
    std::string usage = kUsage;
    usage.pop_back(); // the line's own end
    fatal(kName, message + "\n" + usage);
}

// The last member is true for an option that takes a value, and the letter is its short form, 0
// for none. parse_options asks for the same names with their dashes, so a new option needs an
// entry here and a lookup there.
const std::vector<OptionEntry> kOptions = {
    {"fast", 0, false},       {"json", 0, false},    {"check", 0, false},  {"svg", 0, true},
    {"trace-event", 0, true}, {"observer", 0, true}, {"help", 'h', false}, {"version", 0, false},
};

// The probe and the observer the options name, or the ones installed beside this program.
void find_programs(Options& options) {
    std::string dir = own_directory();
    if (options.probe.empty()) {
        options.probe = dir + "/fork-probe";
    } else if (options.probe.find('/') == std::string::npos) {
        // Only a bare name is searched for: fork-probe goes through PATH, while ./fork-probe is
        // kept as given. Storing the path found lets the later file checks and the run itself work
        // on the same file.
        std::optional<std::string> found = find_in_path(options.probe);
        if (!found) {
            fatal(kName, "probe " + options.probe + ": not found in PATH");
        }
        options.probe = *found;
    }
    if (options.observer.empty()) {
        // The macro has to be a string literal, since it is joined to the slash before it at
        // compile time.
        options.observer = dir + "/" FORK_PROBE_OBSERVER_FROM_BINDIR;
    }
}

Options parse_options(int argc, char** argv) {
    CommandLine line;
    try {
        line = parse_command_line(argc, argv, kOptions);
    } catch (const UsageError& error) {
        usage_error(error.what());
    }
    // Asked before the operands are looked at and before the programs are searched for, so help
    // and version work where no probe or observer is installed. A command line that does not parse
    // is still refused first.
    if (line.has("--help")) {
        print_and_exit(kName, std::string(kUsage) + "\n" + kHelp);
    }
    if (line.has("--version")) {
        print_and_exit(kName, version_text(kName));
    }
    Options options;
    options.fast = line.has("--fast");
    options.json = line.has("--json");
    options.check = line.has("--check");
    options.svg = line.value("--svg");
    options.trace_event = line.value("--trace-event");
    options.observer = line.value("--observer");
    if (!line.operands.empty()) {
        options.probe = line.operands.front();
        // An empty name must be refused here: find_programs takes an empty probe to mean none was
        // given and would quietly run the default one.
        if (options.probe.empty()) {
            usage_error("PROBE is empty");
        }
        // Everything after the first operand belongs to the probe and is passed on in order.
        options.args.assign(line.operands.begin() + 1, line.operands.end());
    }
    find_programs(options);
    return options;
}

// The mode both goes to access() and picks the wording of the error, so it is X_OK for a program
// and R_OK for a library. The type is tested as well because a directory may pass access() with
// X_OK. stat() follows links, so a link to a regular file is accepted.
void require_file(const std::string& path, int mode, const char* what) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        fatal(kName, std::string(what) + " " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode) || access(path.c_str(), mode) != 0) {
        fatal(kName, std::string(what) + " " + path + ": not " +
                         (mode == X_OK ? "an executable file" : "a readable file"));
    }
}

// Descriptors 0-2 that the caller left closed would be taken by the first files opened here.
void take_standard_descriptors() {
    // The order must be upwards: open() gives the lowest free descriptor, so once those below are
    // open it returns exactly fd. With 0 and 2 closed, the first open gives 0, 1 is found open,
    // and the second gives 2.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) {
            continue;
        }
        // Standard output alone is not replaced by /dev/null, which would swallow the results
        // without a word.
        if (fd == STDOUT_FILENO) {
            fatal(kName, "standard output is closed: nowhere to tell the run");
        }
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) {
            fatal(kName, std::string("open /dev/null: ") + std::strerror(errno));
        }
    }
}

// Every signal that would end the watcher by default: it ends the watch instead, through the same
// cleanup. A fault of the watcher's own is delivered whatever the mask says.
std::vector<int> ending_signals() {
    std::vector<int> ending;
    // Real-time signals are included, hence the bound SIGRTMAX, itself included.
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        if (ends_by_default(signal)) {
            ending.push_back(signal);
        }
    }
    return ending;
}

ProbeOptions probe_options(const Options& options) {
    ProbeOptions probe;
    probe.program = options.probe;
    // The probe gets the watcher's environment, less what would conflict with the observer.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        // rfind from position 0 tests for a prefix only. The first text ends in '=', so a variable
        // named LD_PRELOAD_X is kept, while the second drops every variable whose name begins with
        // the observer's prefix, whatever follows.
        if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind(TRACE_ENV_PREFIX, 0) != 0) {
            probe.environment.push_back(text);
        }
    }
    probe.args = options.args;
    probe.observer = options.observer;
    probe.orphans_are_ours = true; // the watcher runs this one program: every orphan is of its tree
    probe.foreground = true;       // on a terminal, the probe may prompt
    probe.trace_kept = 0;          // each event is taken as it comes
    if (options.fast) {
        probe.sleep_ms = kFastSleepMs;
    }
    return probe;
}

// The outputs must be files of their own: not the same one twice, nor the program, the
// observer or the watcher itself, which the run would destroy, nor standard output.
void check_outputs(const Options& options) {
    // Files are compared by identity rather than by path, so another spelling of the same file is
    // still recognised.
    std::vector<NamedFile> taken{{"the probe " + options.probe, file_identity(options.probe)},
                                 {"the observer " + options.observer, file_identity(options.observer)},
                                 {"fork-probe-watch itself", file_identity("/proc/self/exe")}};
    if (struct stat out{}; fstat(STDOUT_FILENO, &out) == 0) {
        taken.emplace_back("standard output", file_identity(out));
    }
    try {
        // The namespace must be written out: inside this function the plain name finds this
        // function and hides the other. A clash is told as bad usage, before the probe is started.
        forkprobe::check_outputs(taken, {{"--svg", options.svg}, {"--trace-event", options.trace_event}},
                                 "carries the results");
    } catch (const OutputFileError& error) {
        usage_error(error.what());
    }
}

void print_results(const Options& options, const Observation& run, const std::vector<Deviation>& found) {
    // An interrupted run is not compared at all, so its list of deviations is empty. Without this
    // test the empty list would be printed as a check that passed.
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
    // Under --json neither is on, so that standard output carries the one document alone; live
    // also needs a terminal.
    settings.timeline = !options.json;
    settings.live = !options.json && isatty(STDOUT_FILENO) != 0;
    settings.observer = real_path(options.observer);
    Observation run;
    run.watcher_version = FORK_PROBE_VERSION;
    run.probe = options.probe;
    run.fast = options.fast;
    run.started_at = wall_clock_now();
    // Taken before the probe is created, so that its events do not come before the start they are
    // measured from.
    run.start_ns = trace_clock_ns();
    ProbeProcess probe(probe_options(options));
    run.parent = probe.pid();
    // The record is moved in with the fields set above and comes back with what was seen, so those
    // fields must be filled before this call.
    run = watch(probe, std::move(run), signal_fd, settings);
    std::vector<Deviation> found;
    if (options.check && !run.interrupted_by) {
        found = find_deviations(run);
    }
    print_results(options, run, found);
    // Results go out before any picture is written, so an error with a picture does not hold them
    // back.
    flush_output();
    if (run.interrupted_by) {
        if (svg.wanted() || trace_event.wanted()) {
            tell_error(kName, "no picture written: the watch was interrupted");
        }
        // SIGINT, 2, gives 130 and SIGTERM, 15, gives 143. Returning here leaves both pictures
        // uncommitted.
        return 128 + *run.interrupted_by;
    }
    if (svg.wanted()) {
        svg.write(to_svg(run));
        svg.commit();
    }
    if (trace_event.wanted()) {
        trace_event.write(to_trace_event(run));
        trace_event.commit();
    }
    // The list stays empty without --check, so an unchecked run gives 0. Pictures are written even
    // when deviations were found.
    return found.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Has to come before anything else opens a file, or that file could land on descriptor 0, 1 or
    // 2.
    take_standard_descriptors();
    if (std::string missing = proc_missing(); !missing.empty()) {
        fatal(kName, missing); // before the programs are looked for, through /proc/self/exe
    }
    Options options = parse_options(argc, argv);
    require_file(options.probe, X_OK, "probe");
    require_file(options.observer, R_OK, "observer");
    if (std::string why = why_not_an_observer(options.observer); !why.empty()) {
        fatal(kName, "observer " + options.observer + ": " + why);
    }
    check_outputs(options);
    int signal_fd = -1;
    try {
        // Done before the probe exists, so an ending signal during the run arrives through this
        // descriptor and the watch can clean up.
        signal_fd = take_signals(ending_signals());
    } catch (const std::runtime_error& error) {
        fatal(kName, error.what());
    }
    // Stays 2 when an exception ends the watch, since the assignment below is then not reached.
    int status = 2;
    try {
        // Both are made before the probe starts and share the try block, so an error from either
        // is told like one from the watch, without a run.
        OutputFile svg("--svg", options.svg);
        OutputFile trace_event("--trace-event", options.trace_event);
        status = watch_and_tell(options, signal_fd, svg, trace_event);
    } catch (const std::exception& error) {
        try {
            // This may fail again if writing was what ended the watch; that second error is
            // dropped so that the first one is told.
            flush_output(); // the timeline until then, before what ended it
        } catch (const WriteError&) {
        }
        tell_error(kName, error.what());
    }
    // Whatever the probe started and left outside its group ends with the watch.
    end_every_child();
    return status;
}
