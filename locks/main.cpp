// fork-locks: runs a program and its descendants under the observer and tells, for each fork,
// which locks the child got held and what became of them.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "command.hpp"
#include "elf_symbols.hpp"
#include "fates.hpp"
#include "follow.hpp"
#include "observer_file.hpp"
#include "options.hpp"
#include "output.hpp"
#include "output_file.hpp"
#include "probe_process.hpp"
#include "program_path.hpp"
#include "sites.hpp"
#include "tracker.hpp"
#include "wait_status.hpp"

using namespace forkprobe;

namespace {

constexpr const char* kName = "fork-locks";
constexpr const char* kHelp =
    "usage: fork-locks [OPTIONS] [--] PROGRAM [ARGS...]\n"
    "Runs PROGRAM and every process it starts with the observer library preloaded, and tells, for\n"
    "each fork, which locks were held and by which thread, and what the child did with its copies:\n"
    "a live line per fork and per fate, then a summary. PROGRAM keeps its own stdin, stdout and\n"
    "stderr; the report goes to stderr.\n"
    "\n"
    "  -o FILE              write the report to FILE instead of stderr\n"
    "  -q, --quiet          report only the hazards and the verdict, one line each\n"
    "  -p PID               tells why a running process cannot be followed, and what to do\n"
    "  --json               make the report one JSON document\n"
    "  --trace-event FILE   also draw the run as Chrome trace-event JSON, for Perfetto\n"
    "  --check              exit 1 if a child waited for, hung in or misused a lock held at a fork\n"
    "  --check=could-hang   also exit 1 if a child took a lock another live thread of its parent\n"
    "                       used, which a fork at another instant copies held (missed: a lock no\n"
    "                       call shows, a thread that first takes it after the fork, a full table)\n"
    "  --error-exitcode=N   with a hazard, exit N instead of 1 (implies --check)\n"
    "  --hang-after=SECONDS a process blocked this long with no progress is hung (default 3)\n"
    "  --leave-hung         report a hung process but do not end it\n"
    "  --observer LIB       the observer to preload (default: the one installed with fork-locks)\n"
    "  --help               print this and exit\n"
    "  --version            print the version and exit\n"
    "\n"
    "Long options may be abbreviated (--che for --check); short ones grouped (-qo FILE).\n"
    "\n"
    "Exit status: the program's own (128 + N when signal N ended it); with --check, 1 (or the\n"
    "--error-exitcode) if a hazard happened (with --check=could-hang, or a could-hang finding); 2 on\n"
    "bad usage or a program it cannot see into (static, setuid); 128 + N when fork-locks was stopped\n"
    "by signal N. See fork-locks(1).\n";
// The signals that stop a run: its tree is ended and the report of what was seen is written.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr double kShortestHang = 0.001; // seconds: a millisecond, the hang watch's unit
constexpr double kLongestHang = 86400;  // seconds: a day
constexpr int kHazardStatus = 1;        // --check's status for a hazard, unless --error-exitcode

struct Options {
    std::string output; // -o; empty for stderr
    bool quiet = false;
    bool json = false;
    std::string trace_event;
    bool check = false;
    bool check_could_hang = false;
    int error_exitcode = kHazardStatus;
    double hang_after = 3;
    bool leave_hung = false;
    std::string observer;
    std::string program;
    std::vector<std::string> args;
};

[[noreturn]] void fail(const std::string& message) {
    throw UsageError(message);
}

const std::vector<OptionEntry> kOptions = {
    {nullptr, 'o', true},      {"quiet", 'q', false},       {"json", 0, false},      {"trace-event", 0, true},
    {"check", 0, false, true}, {"error-exitcode", 0, true}, {"hang-after", 0, true}, {"leave-hung", 0, false},
    {"observer", 0, true},     {"help", 'h', false},        {"version", 0, false},   {nullptr, 'p', true},
};

// A number of seconds as a person writes one: decimal digits, a fraction allowed ("0.5", "3").
double parse_seconds(const std::string& text) {
    static const std::regex decimal(R"([0-9]+(\.[0-9]*)?|\.[0-9]+)");
    double seconds = std::regex_match(text, decimal) ? std::strtod(text.c_str(), nullptr) : 0;
    if (seconds < kShortestHang || seconds > kLongestHang) {
        fail("--hang-after " + text + ": not a number of seconds from 0.001 to 86400");
    }
    return seconds;
}

int parse_status(const std::string& text) {
    bool digits = !text.empty() && text.size() <= 3 &&
                  std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    int status = digits ? std::stoi(text) : 0;
    if (status < 1 || status > 255) {
        fail("--error-exitcode " + text + ": not an exit status from 1 to 255");
    }
    return status;
}

Options parse_options(int argc, char** argv) {
    CommandLine line;
    try {
        line = parse_command_line(argc, argv, kOptions);
    } catch (const UsageError& error) {
        std::string message = error.what();
        fail(message.rfind("unknown option", 0) == 0 || message.find("ambiguous") != std::string::npos
                 ? message + " (see fork-locks --help)"
                 : message);
    }
    if (line.has("--help")) {
        print_and_exit(kName, kHelp);
    }
    if (line.has("--version")) {
        print_and_exit(kName, version_text(kName));
    }
    // As strace -p and gdb -p do: asked for by habit, answered with what to do instead.
    if (line.has("-p")) {
        fail(
            "-p " + line.value("-p") +
            ": a running process cannot be followed: the observer must be preloaded when the program starts; "
            "run it under fork-locks instead (fork-locks [OPTIONS] PROGRAM [ARGS...])");
    }
    Options options;
    options.output = line.value("-o");
    options.quiet = line.has("--quiet");
    options.json = line.has("--json");
    options.trace_event = line.value("--trace-event");
    options.check = line.has("--check") || line.has("--error-exitcode");
    if (std::string what = line.value("--check"); what == "could-hang") {
        options.check_could_hang = true;
    } else if (!what.empty() && what != "hazards") {
        fail("--check=" + what + ": not hazards or could-hang");
    }
    if (line.has("--error-exitcode")) {
        options.error_exitcode = parse_status(line.value("--error-exitcode"));
    }
    if (line.has("--hang-after")) {
        options.hang_after = parse_seconds(line.value("--hang-after"));
    }
    options.leave_hung = line.has("--leave-hung");
    options.observer = line.value("--observer");
    if (line.operands.empty()) {
        fail("no program to run (see fork-locks --help)");
    }
    options.program = line.operands.front();
    options.args.assign(line.operands.begin() + 1, line.operands.end());
    if (options.program.find('/') == std::string::npos) {
        // One not found stays a bare name, for check_program to refuse once the report is open.
        options.program = find_in_path(options.program).value_or(options.program);
    }
    if (options.observer.empty()) {
        options.observer = own_directory() + "/" FORK_PROBE_OBSERVER_FROM_BINDIR;
    }
    return options;
}

// The program: an executable file the observer can be preloaded into.
void check_program(const std::string& path) {
    if (path.find('/') == std::string::npos) {
        fail(path + ": not found in PATH");
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        fail(path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0) {
        fail(path + ": not an executable file");
    }
    // The loader runs a set-user-ID or set-group-ID program in secure mode, without the observer.
    if ((info.st_mode & (S_ISUID | S_ISGID)) != 0) {
        fail("cannot see into " + path + ": a set-user-ID or set-group-ID program runs without the observer");
    }
}

void check_observer(const std::string& path) {
    if (std::string why = why_not_an_observer(path); !why.empty()) {
        fail("observer " + path + ": " + why);
    }
}

// The outputs must be files of their own: not the same one twice, nor the program, the
// observer or fork-locks itself, which the run would destroy.
void check_outputs(const Options& options) {
    std::vector<NamedFile> taken{{"the program " + options.program, file_identity(options.program)},
                                 {"the observer " + options.observer, file_identity(options.observer)},
                                 {"fork-locks itself", file_identity("/proc/self/exe")}};
    // A file the program writes its own output to, which the report, written as it goes, would mix with.
    for (const auto& [fd, stream] :
         {std::pair{STDOUT_FILENO, "stdout"}, std::pair{STDERR_FILENO, "stderr"}}) {
        if (struct stat info{}; fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            taken.emplace_back(std::string("the program's ") + stream, file_identity(info));
        }
    }
    try {
        forkprobe::check_outputs(taken, {{"-o", options.output}, {"--trace-event", options.trace_event}},
                                 "is the program's");
    } catch (const OutputFileError& error) {
        fail(error.what());
    }
}

// Descriptors 0-2 that the caller left closed: taken with /dev/null, close-on-exec, so that no
// file opened here lands on one while the program still starts with it closed.
void hold_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) {
            continue;
        }
        if (open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC) != fd) {
            fail(std::string("open /dev/null: ") + std::strerror(errno));
        }
    }
}

// The signals the caller left blocked and ignored, which the program gets as they were (both
// survive exec); the mask is restored too before the outputs are written at the end, so that a
// stop signal still ends the wait for a FIFO's slow reader.
sigset_t callers_mask;
sigset_t callers_ignored;

void note_callers_signals() {
    sigemptyset(&callers_ignored);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction now {};
        // The C library keeps a few real-time signals for itself, and refuses them with EINVAL.
        if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
            sigaddset(&callers_ignored, signal);
        }
    }
    if (sigprocmask(SIG_SETMASK, nullptr, &callers_mask) != 0) {
        fail(std::string("sigprocmask: ") + std::strerror(errno));
    }
}

ProbeOptions program_options(const Options& options) {
    ProbeOptions program;
    program.program = options.program;
    program.streams = ProbeOptions::Streams::inherited;
    program.orphans_are_ours = true;
    program.foreground = true; // a program on the caller's terminal may read it
    program.trace_kept = 0;    // each event is taken as it comes
    program.ignored = callers_ignored;
    program.blocked = callers_mask;
    program.args = options.args;
    program.observer = options.observer;
    // The caller's environment, less the observer's own settings, which are ours to give; the
    // harness puts the caller's LD_PRELOAD beside the observer.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (text.rfind(TRACE_ENV_PREFIX, 0) != 0) {
            program.environment.push_back(text);
        }
    }
    program.environment.push_back(std::string(TRACE_ENV_LOCKS) + "=1");
    return program;
}

// The exit status that stands for a wait status, as a shell gives it.
int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return 2;
}

// Sites named in frames (inspect/sites.hpp): those at the call's return address, then those
// unwound from the child's copy of the holder's stack, as the report tells each site, while the
// child most likely lives; each object read once for the sites and the hangs alike.
class SiteNames {
public:
    explicit SiteNames(Symbolizer& symbols) : symbols_(symbols) {}

    SiteName operator()(const Site& site) {
        CallSite call{site.object, site.offset.value_or(0), site.sp, site.fp};
        SiteFrames frames = site_frames(call, symbols_, stacks_of(site.pid));
        SiteName name;
        name.own = frames.own;
        name.note = frames.note;
        for (const NamedFrame& frame : frames.frames) {
            name.frames.push_back(
                {frame.function(), frame.source.file,
                 frame.source.line > 0 ? std::optional<long long>(frame.source.line) : std::nullopt,
                 frame.object, frame.offset, frame.text()});
        }
        if (frames.caller) {
            name.caller = SiteFrame{frames.caller->function(),
                                    frames.caller->source.file,
                                    std::nullopt,
                                    frames.caller->object,
                                    std::nullopt,
                                    ""};
        }
        return name;
    }

private:
    // The process's memory, kept for the next sites of the same child; null once it is gone.
    ProcessStacks* stacks_of(int pid) {
        if (pid != stacks_pid_) {
            stacks_pid_ = pid;
            stacks_.reset();
            try {
                stacks_ = std::make_unique<ProcessStacks>(pid, symbols_);
            } catch (const InspectError&) {
                // gone, or not ours to read: the frames read at the call stand alone
            }
        }
        return stacks_.get();
    }

    Symbolizer& symbols_;
    int stacks_pid_ = 0;
    std::unique_ptr<ProcessStacks> stacks_;
};

// The report: -o's file, else stderr, as it comes (a JSON document whole, at the end). One that
// cannot be written does not stop the run: its first error is the run's at the end.
class Report {
public:
    Report(const std::string& path, bool json)
        : file_("-o", path, json ? OutputFile::Writing::whole : OutputFile::Writing::as_it_goes) {}
    bool to_stderr() const { return !file_.wanted(); }
    void write(const std::string& text) {
        if (!error_.empty()) {
            return;
        }
        try {
            if (file_.wanted()) {
                file_.write(text);
            } else {
                write_all(STDERR_FILENO, text, "stderr: ");
            }
        } catch (const WriteError& error) {
            error_ = error.what();
        }
    }
    // Throws WriteError, the first one.
    void commit() {
        if (error_.empty()) {
            file_.commit();
        } else {
            throw WriteError(error_);
        }
    }

private:
    OutputFile file_;
    std::string error_;
};

// What a run came to, for the report and the exit status.
struct Outcome {
    FatesRun run;
    Tracked tracked;
    pid_t pid = 0;
    bool failed = false; // refused, or not followed to its end: run.error says why
};

// Runs the program under the lens to its end; a program that cannot be run or seen into is the
// outcome's error, and nothing of it is told but that.
Outcome follow_program(const Options& options, Fates& fates, Symbolizer& symbols, Report& report) {
    Outcome outcome;
    outcome.run = {FORK_PROBE_VERSION, options.program, wall_clock_now(), std::nullopt, std::nullopt, ""};
    auto tell = [&](const std::vector<std::string>& lines) {
        if (!options.json && !options.quiet) {
            for (const std::string& line : lines) {
                report.write(line + "\n");
            }
        }
    };
    try {
        check_program(options.program);
        check_observer(options.observer);
        int signal_fd = take_signals({std::begin(kStopSignals), std::end(kStopSignals)});
        TrackSettings settings;
        settings.hang_after = std::chrono::milliseconds(std::llround(options.hang_after * 1000));
        settings.leave_hung = options.leave_hung;
        settings.observer = real_path(options.observer);
        settings.program = options.program;
        settings.symbols = &symbols;
        settings.tell = [&](const Event& event) { tell(fates.feed(event)); };
        settings.lock_waited_on = [&](pid_t pid, std::uint64_t futex) {
            return fates.lock_waited_on(pid, futex);
        };
        settings.holds_others_copy = [&](pid_t pid) { return fates.holds_others_copy(pid); };
        {
            ProbeProcess program(program_options(options));
            outcome.pid = program.pid();
            outcome.tracked = track(program, signal_fd, settings);
        }
    } catch (const std::exception& error) {
        outcome.run.error = error.what();
        outcome.failed = true;
        return outcome;
    }
    const Tracked& tracked = outcome.tracked;
    outcome.run.status = tracked.status;
    outcome.run.interrupted_by = tracked.interrupted_by;
    if (!tracked.unseen.empty()) {
        outcome.run.error = tracked.unseen;
        outcome.failed = true;
        return outcome;
    }
    tell(fates.finish());
    // The trace could not be read to its end: the report stops where it did and says so, last.
    if (!tracked.trace_error.empty()) {
        outcome.run.error = "the trace stopped being read: " + tracked.trace_error;
    }
    return outcome;
}

void write_summary(const Fates& fates, const Outcome& outcome, Report& report) {
    const Tracked& tracked = outcome.tracked;
    report.write("summary\n  program " + std::to_string(outcome.pid) + ": " +
                 (tracked.status ? describe_status(*tracked.status) : std::string("collected elsewhere")) +
                 "\n");
    for (const std::string& line : fates.summary()) {
        report.write("  " + line + "\n");
    }
    if (tracked.forged > 0) {
        report.write("  " + std::to_string(tracked.forged) +
                     " trace line(s) told what only fork-locks tells, not believed; first: \"" +
                     escaped(tracked.first_forged) + "\"\n");
    }
    if (tracked.foreign > 0) {
        report.write("  " + std::to_string(tracked.foreign) +
                     " trace line(s) of processes that are not the run's, not believed; first: \"" +
                     escaped(tracked.first_foreign) + "\"\n");
    }
}

// The run followed and its report written, whatever became of it: a refused or failed run's
// report holds its error (a document with "error" as JSON), so that an old one never survives.
int run(const Options& options, Report& report, OutputFile& trace_event) {
    Symbolizer symbols;
    SiteNames names(symbols);
    Fates fates(trace_clock_ns(), [&names](const Site& site) { return names(site); });
    Outcome outcome = follow_program(options, fates, symbols, report);
    const std::string& error = outcome.run.error;
    if (options.json) {
        report.write(fates_json(fates, outcome.run) + "\n");
    } else if (!outcome.failed && options.quiet) {
        for (const std::string& line : fates.brief()) {
            report.write(line + "\n");
        }
    } else if (!outcome.failed) {
        write_summary(fates, outcome, report);
    }
    // Told on stderr in any case, last; in the report too where that is a file.
    std::string error_line = error.empty() ? "" : std::string(kName) + ": " + error + "\n";
    if (!error.empty() && !options.json && !report.to_stderr()) {
        report.write(error_line);
    }
    if (sigprocmask(SIG_SETMASK, &callers_mask, nullptr) != 0) {
        throw std::runtime_error(std::string("sigprocmask: ") + std::strerror(errno));
    }
    report.commit();
    if (trace_event.wanted()) {
        trace_event.write(fates_trace_event(fates));
        trace_event.commit();
    }
    if (!error.empty()) {
        write_all(STDERR_FILENO, error_line, "stderr: ");
    }
    if (outcome.failed) {
        return 2;
    }
    if (outcome.tracked.interrupted_by) {
        return 128 + *outcome.tracked.interrupted_by;
    }
    if (!error.empty()) {
        return 2; // the trace broke off: the run was not seen whole
    }
    // A hazard under --check (or a could-hang finding under --check=could-hang) is the run's answer;
    // otherwise the program's own status stands.
    if (options.check &&
        (fates.verdict() != 0 || (options.check_could_hang && !fates.predictions().empty()))) {
        return options.error_exitcode;
    }
    return outcome.tracked.status ? status_of(*outcome.tracked.status) : 2;
}

} // namespace

int main(int argc, char** argv) {
    int status = 2;
    try {
        note_callers_signals();
        hold_closed_standard_descriptors();
        Options options = parse_options(argc, argv);
        check_outputs(options);
        Report report(options.output, options.json);
        OutputFile trace_event("--trace-event", options.trace_event);
        status = run(options, report, trace_event);
    } catch (const std::exception& error) {
        tell_error(kName, error.what());
        status = 2;
    }
    // Whatever the program left running ends with the run.
    end_every_child();
    return status;
}
