// fork-probe-watch's command line from outside: the files it is asked to write, the signals and
// streams its caller leaves it, and the text that documents and completes it.

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <regex>
#include <set>
#include <sys/stat.h>

#include "run_names.hpp"
#include "watch_run.hpp"

using namespace forkprobe;
namespace fs = std::filesystem;

namespace {

// Every file of the directory with its bytes, mode and modification time: what must not change.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // The listing is not recursive: a subdirectory is one entry, so a file made inside it shows
    // only through the directory's own modification time. Names are the keys, so comparing two
    // snapshots also catches a file that appeared or vanished, such as a temporary one left
    // behind.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        struct stat info {};
        // lstat describes a symbolic link itself, not what it points to, so a link replaced by a
        // regular file shows up as a changed mode.
        if (lstat(entry.path().c_str(), &info) != 0) {
            // The entry is left out but the test is already failed, so two snapshots that lack the
            // same file cannot pass for equal unnoticed.
            ADD_FAILURE() << "lstat " << entry.path() << ": " << std::strerror(errno);
            continue;
        }
        // The time is taken to the nanosecond so that a rewrite with the same bytes still counts
        // as a change. The access time is left out, because reading a file is allowed. Only a
        // regular file is opened for its contents: a directory has no bytes to read, and opening a
        // FIFO could block.
        files[entry.path().filename().string()] =
            std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " " +
            (S_ISREG(info.st_mode) ? file_text(entry.path().string()) : "");
    }
    return files;
}

// Text without a newline comes back whole, since find then gives npos and substr takes all there
// is; empty text gives an empty line.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// FileSizeLimitIsAWriteError derives its limit from the length of this text, so it must stay
// shorter than any output the watcher writes there.
constexpr const char* kOldPicture = "<svg>an earlier run</svg>\n";

} // namespace

// Paths that name a file the run would destroy or write twice: refused before anything starts.
struct BadPaths {
    // Becomes the last part of the test's name through the generator at the instantiation, so it
    // must be unique in the list and hold only letters, digits and underscores.
    const char* name;
    // The arguments, and the first line on stderr, with D standing for the test's directory.
    std::vector<std::string> args;
    // Kept without the leading "fork-probe-watch: ", which the test adds before it compares.
    std::string message;
};

class CliBadPaths : public testing::TestWithParam<BadPaths> {};

// The directory holds each file that a case may name, some under a second name. The watcher's copy
// is then run with the case's arguments, and the refusal is proved by status 2, the message, an
// empty stdout and a directory that is the same before and after.
TEST_P(CliBadPaths, AreAUsageErrorNamingBothAndChangeNoFile) {
    TempDir dir;
    fs::copy_file(FORK_PROBE_PATH, dir / "myprobe");
    fs::copy_file(FORK_PROBE_PATH, dir / "fork-probe"); // the default probe of the watcher's copy
    // Both names lead to one inode while the paths differ in every spelling, so the case that uses
    // this link passes only if files are compared by identity and not by path.
    fs::create_hard_link(dir / "myprobe", dir / "probe-link");
    fs::copy_file(FORK_OBSERVER_PATH, dir / "o.so");
    fs::copy_file(FORK_PROBE_WATCH_PATH, dir / "fork-probe-watch");
    write_file(dir / "s", kOldPicture);
    // The target is relative, so it is resolved from the link's own directory and leads to the s
    // written just above.
    fs::create_symlink("s", dir / "s-link");
    // Needed by NewFileTwice: D/sub/../new.svg can be resolved only if sub exists, though new.svg
    // itself does not exist yet.
    fs::create_directory(dir / "sub");
    // Puts the real directory in place of each "D/", also in the middle of an argument:
    // "--svg=D/s-link" becomes "--svg=", the directory and "/s-link". The expected message goes
    // through the same function, so it must repeat the path exactly as the argument spelled it,
    // with "/./" or "/../" kept.
    auto in_dir = [&dir](const std::string& text) {
        return std::regex_replace(text, std::regex("D/"), dir.path.string() + "/");
    };
    // A copy of the watcher, so that a fault could only ever damage the copy.
    ProbeOptions options = built_program((dir / "fork-probe-watch").c_str());
    // These come before the case's own arguments because a PROBE may follow, and what stands after
    // it belongs to the probe. The erase further down counts on this order.
    options.args = {"--fast", "--observer", FORK_OBSERVER_PATH};
    for (const std::string& arg : GetParam().args) {
        options.args.push_back(in_dir(arg));
    }
    // A case that brings D/o.so names its own observer, so the default pair at positions 1 and 2
    // is taken out. What remains is "--fast", then "--observer D/o.so --trace-event D/o.so", with
    // the option given once.
    if (std::find(options.args.begin(), options.args.end(), dir / "o.so") != options.args.end()) {
        options.args.erase(options.args.begin() + 1, options.args.begin() + 3);
    }
    // Taken after the last step of the setup, or the test's own files would count as changes.
    auto before = snapshot(dir.path);
    // A file called - would land in the working directory, which the snapshot does not cover. One
    // may already be there, so its presence is compared before and after instead of being ruled
    // out.
    bool dash_existed = fs::exists("-");

    WatchResult run = run_watch_with(options);
    EXPECT_TRUE(exited_with(run.status, 2)) << run.described;
    // Only the first line is pinned; a usage hint may follow it.
    EXPECT_EQ(first_line(run.err), "fork-probe-watch: " + in_dir(GetParam().message));
    EXPECT_EQ(run.out, "") << "the run began";
    EXPECT_EQ(snapshot(dir.path), before);
    EXPECT_EQ(fs::exists("-"), dash_existed) << "a file named - was made";
}

// The messages name --trace-event before --svg even where --svg was given first, so the order is
// fixed and does not follow the command line. In SameFileSpelledTwoWays one path goes through the
// link and the other through "/./", and both end at s. The two EmptyProbe cases differ in whether
// the empty word follows options or "--".
INSTANTIATE_TEST_SUITE_P(
    Cli, CliBadPaths,
    testing::Values(BadPaths{"SameFileTwice",
                             {"--svg", "D/s", "--trace-event", "D/s"},
                             "--trace-event D/s and --svg D/s are the same file"},
                    BadPaths{"SameFileSpelledTwoWays",
                             {"--svg=D/s-link", "--trace-event", "D/./s"},
                             "--trace-event D/./s and --svg D/s-link are the same file"},
                    BadPaths{"NewFileTwice",
                             {"--svg", "D/new.svg", "--trace-event", "D/sub/../new.svg"},
                             "--trace-event D/sub/../new.svg and --svg D/new.svg are the same file"},
                    BadPaths{"ProbeAsOutput",
                             {"--svg", "D/myprobe", "D/myprobe"},
                             "--svg D/myprobe and the probe D/myprobe are the same file"},
                    BadPaths{"ProbeThroughAHardLink",
                             {"--trace-event", "D/probe-link", "D/myprobe"},
                             "--trace-event D/probe-link and the probe D/myprobe are the same file"},
                    BadPaths{"ObserverAsOutput",
                             {"--observer", "D/o.so", "--trace-event", "D/o.so"},
                             "--trace-event D/o.so and the observer D/o.so are the same file"},
                    BadPaths{"WatcherAsOutput",
                             {"--svg", "D/fork-probe-watch"},
                             "--svg D/fork-probe-watch and fork-probe-watch itself are the same file"},
                    BadPaths{
                        "StandardOutput",
                        {"--svg", "-"},
                        "--svg -: standard output carries the results; name a file (./- for one called -)"},
                    BadPaths{"StandardOutputByPath",
                             {"--trace-event=/dev/stdout"},
                             "--trace-event /dev/stdout and standard output are the same file"},
                    BadPaths{"EmptyProbe", {"--svg", "D/s", ""}, "PROBE is empty"},
                    BadPaths{"EmptyProbeAfterDashes", {"--", ""}, "PROBE is empty"}),
    [](const testing::TestParamInfo<BadPaths>& param_info) { return param_info.param.name; });

// A picture is replaced only by a run watched to its end; until then the old one stays whole.
TEST(Cli, FailedRunLeavesTheOldPictureAsItWas) {
    // Both cases run in the one directory against the one snapshot, so the second also relies on
    // the first having changed nothing.
    TempDir dir;
    write_file(dir / "s", kOldPicture);
    auto before = snapshot(dir.path);
    // Each fails once the watch has begun: the probe cannot be run, or its trace cannot be read.
    for (const auto& [probe, message] :
         {std::pair<Lines, std::string>{{NOT_A_PROGRAM_PATH},
                                        "fork-probe-watch: execve " NOT_A_PROGRAM_PATH ": Exec format error"},
          std::pair<Lines, std::string>{
              {WRITES_TRACE_PATH, "not a trace line"},
              "fork-probe-watch: the trace stopped being read: malformed trace line 3"}}) {
        Lines args{"--fast", "--svg", dir / "s"};
        // The probe and its arguments must come last, after the watcher's options, so that "not a
        // trace line" reaches the probe as its own argument.
        args.insert(args.end(), probe.begin(), probe.end());
        WatchResult run = run_watch(args);
        EXPECT_TRUE(exited_with(run.status, 2)) << run.described;
        // rfind with position 0 can match only at the start, so this asks whether stderr begins
        // with the message and lets more text follow.
        EXPECT_EQ(run.err.rfind(message, 0), 0U) << run.err;
        EXPECT_EQ(snapshot(dir.path), before) << probe[0];
    }
}

TEST(Cli, InterruptedRunLeavesTheOldPictureAsItWas) {
    TempDir dir;
    write_file(dir / "s", kOldPicture);
    auto before = snapshot(dir.path);
    // Only s exists beforehand. The equal snapshot at the end therefore says two things: s was not
    // touched, and no t was left, not even an empty one.
    WatchedAsleep run({"--svg", dir / "s", "--trace-event", dir / "t"});
    // Without a child the signal could arrive before the watch began, and an untouched picture
    // would then prove nothing.
    ASSERT_NE(run.child, 0) << describe(run.watch);
    ASSERT_EQ(kill(run.watch.pid(), SIGTERM), 0);
    // The watcher has to exit by itself with 128 + 15 = 143, as a shell would report it; being
    // killed by the signal is a different status and fails here.
    EXPECT_TRUE(exited_with(run.watch.wait_exit(10s), 128 + SIGTERM)) << describe(run.watch);
    EXPECT_EQ(snapshot(dir.path), before);
}

TEST(Cli, FinishedRunReplacesThePictureKeepingItsMode) {
    TempDir dir;
    write_file(dir / "s", kOldPicture);
    // Mode 0640 is chosen to be told apart from a new file's: with the common umask 022 that would
    // be 0644, so a replacement that did not take over the old mode would show.
    fs::permissions(dir / "s", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    WatchResult run = run_watch({"--fast", "--svg", dir / "s"});
    ASSERT_TRUE(exited_with(run.status, 0)) << run.described;
    EXPECT_NE(file_text(dir / "s").find("</svg>"), std::string::npos) << file_text(dir / "s").substr(0, 200);
    // The mask cuts the result down to the permission bits, set-user-ID, set-group-ID and sticky
    // included, so an extra bit would also fail.
    EXPECT_EQ(fs::status(dir / "s").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(snapshot(dir.path).size(), 1U) << "a temporary file was left";
}

// A FIFO never holds up the start: refused at once when nobody reads it, written when someone does.
TEST(Cli, FifoWithoutAReaderIsRefusedAtOnce) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "f").c_str(), 0600), 0) << std::strerror(errno);
    // Opening a FIFO for writing normally blocks until a reader comes. None ever does here, so a
    // watcher that simply opened it would not come to an end.
    WatchResult run = run_watch({"--fast", "--svg", dir / "f"});
    EXPECT_TRUE(exited_with(run.status, 2)) << run.described;
    // The whole of stderr is compared, so this refusal comes without any further line.
    EXPECT_EQ(run.err, "fork-probe-watch: --svg " + (dir / "f") + ": a FIFO that no process reads\n");
}

TEST(Cli, FifoWithAReaderGetsThePicture) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "f").c_str(), 0600), 0) << std::strerror(errno);
    // The read end must be open before the watcher starts, or the FIFO would be refused as in the
    // test above. O_NONBLOCK lets this open return though no writer exists yet. O_CLOEXEC keeps
    // the descriptor out of the watcher, which would otherwise count as a reader of its own FIFO.
    int reader = open((dir / "f").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    // Started without waiting for its end, because the FIFO has to be drained while the watcher
    // runs: a picture larger than the pipe's buffer would block the writer for good.
    ProbeProcess watch(watch_options({"--fast", "--svg", dir / "f"}));
    std::optional<int> status;
    std::string picture = read_until_exit(reader, watch, status);
    // Closed only after the watcher has ended; earlier, its writes would meet a pipe without a
    // reader and fail.
    close(reader);
    EXPECT_TRUE(exited_with(status, 0)) << describe(watch);
    EXPECT_EQ(picture.rfind("<?xml", 0), 0U) << picture.substr(0, 200);
    EXPECT_NE(picture.find("</svg>"), std::string::npos) << picture.substr(0, 200);
}

// As Node.js and some CI runners leave it: a full non-blocking stdout is waited for, never lost.
TEST(Cli, NonBlockingStdoutGetsTheWholeOutput) {
    // The watcher's path stands first among the arguments because the program is exchanged on the
    // next line: the helper is what gets started, and the watcher with its options is the command
    // handed to it.
    ProbeOptions options =
        watch_options({FORK_PROBE_WATCH_PATH, "--json", "--fast", FLOODS_OUTPUT_PATH, "100000"});
    options.program = NONBLOCKING_STDOUT_PATH;
    WatchResult run = run_watch_with(options);
    ASSERT_TRUE(exited_with(run.status, 0)) << run.err << run.described;
    EXPECT_EQ(run.err, "");
    // The last argument turns exceptions off, so cut-off JSON gives a discarded value and the test
    // can show how the output ended.
    nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << run.out.size() << " bytes, ending "
                                     << run.out.substr(run.out.size() - 100);
    // Of the 100000 bytes asked for, the first 65536 are kept. They are "y" and newline in turn,
    // and JSON writes each newline as two characters, so this field alone takes 98304 bytes. That
    // is more than the 65536 a Linux pipe holds by default, so the output cannot fit in one go.
    EXPECT_EQ(doc.at("stdout").get<std::string>().size(), kCaptureLimit);
}

// Under a file-size limit the output ends in a write error, not a death by SIGXFSZ; the old
// picture is left as it was.
TEST(Cli, FileSizeLimitIsAWriteError) {
    TempDir dir;
    write_file(dir / "s", kOldPicture);
    auto before = snapshot(dir.path);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string message;
    };
    // The old picture has 26 bytes, so the limit is 27: the old file is within it, and anything
    // the watcher has to write runs over it.
    std::string limit = "--fsize=" + std::to_string(std::strlen(kOldPicture) + 1);
    // The first case limits the picture, the second the results. For the second, the shell takes
    // the word after its script as $0, the file to redirect to, and runs the rest as "$@". Stdout
    // has to be a regular file there, since the limit does not apply to pipes. With exec the shell
    // is replaced, so the status seen is that of the command.
    for (const Case& c : {
             Case{PRLIMIT_PATH,
                  {limit, FORK_PROBE_WATCH_PATH, "--fast", "--svg", dir / "s"},
                  "fork-probe-watch: --svg " + (dir / "s") + ": write error: File too large"},
             Case{"/bin/sh",
                  {"-c", "exec \"$@\" >\"$0\"", dir / "out", PRLIMIT_PATH, limit, FORK_PROBE_WATCH_PATH,
                   "--fast"},
                  "fork-probe-watch: write error: File too large"},
         }) {
        ProbeOptions options = built_program(c.program.c_str());
        options.args = c.args;
        WatchResult run = run_watch_with(options);
        EXPECT_TRUE(exited_with(run.status, 2)) << run.described;
        // Compared as a list of lines, so the error must be told once and with nothing beside it.
        EXPECT_EQ(lines_of(run.err), Lines{c.message}) << run.described;
        // The second case's redirection makes this file, which the snapshot does not have. In the
        // first case it does not exist, and remove then just returns false.
        fs::remove(dir / "out");
        EXPECT_EQ(snapshot(dir.path), before);
    }
}

// The probe signals its own watcher ($PPID), after starting a grandchild that leaves its session.
struct SignalFromTheProbe {
    const char* name;
    int signal;
    bool nohup; // the caller leaves SIGHUP ignored, as nohup and background jobs do
    bool stops; // the watch ends, with 128 + the signal; else it goes on to exit 0
};

class CliSignalFromTheProbe : public testing::TestWithParam<SignalFromTheProbe> {};

// Whether the signal stops the watch or not, the JSON must be complete and both the probe and its
// grandchild must be gone. The grandchild would sleep for 100 seconds, so finding it gone means
// that it was ended.
TEST_P(CliSignalFromTheProbe, StopsTheWatchOrNotAndLeavesNothingRunning) {
    const SignalFromTheProbe& c = GetParam();
    // The grandchild's pid is printed before the signal is sent, so it is already on its way to
    // the capture when the watch is told to stop. The signal goes by number, which also works for
    // the real-time ones. The last sleep keeps the probe alive past the signal, so a stopped
    // watcher still has a probe to end.
    std::string script = "/usr/bin/setsid /bin/sleep 100 & echo $!; kill -" + std::to_string(c.signal) +
                         " $PPID; /bin/sleep 0.2";
    ProbeOptions options = watch_options({"--json", "--", "/bin/sh", "-c", script});
    if (c.nohup) {
        // The watcher's path must move into the arguments before the next line overwrites it;
        // nohup then runs it as its command.
        options.args.insert(options.args.begin(), options.program);
        options.program = NOHUP_PATH;
    }
    WatchResult run = run_watch_with(options);
    // SIGHUP is 1, so the Hup case expects 129, while the same signal under nohup expects 0.
    EXPECT_TRUE(exited_with(run.status, c.stops ? 128 + c.signal : 0)) << run.err << run.described;
    nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << run.out << run.err;
    EXPECT_EQ(doc.at("interrupted").get<bool>(), c.stops) << doc.dump(1);
    // strtol stops at the newline after the pid. A missing or empty stdout gives 0, which the
    // check below refuses before it could be taken for a process.
    pid_t grandchild =
        static_cast<pid_t>(std::strtol(doc.value("stdout", std::string()).c_str(), nullptr, 10));
    ASSERT_GT(grandchild, 0) << doc.dump(1);
    EXPECT_FALSE(read_stat(grandchild)) << "left running: " << describe_process(grandchild);
    EXPECT_FALSE(read_stat(doc.at("parent").at("pid").get<pid_t>())) << "the probe was left running";
}

// The stopping signals would each end a process by default, and a watcher that died of one could
// not clean up. SIGHUP appears twice to show that a disposition inherited as ignored is respected.
// SIGXFSZ must not stop the watch: going over a file-size limit is reported as a write error, as
// FileSizeLimitIsAWriteError checks.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliSignalFromTheProbe,
    testing::Values(
        SignalFromTheProbe{"Usr1", SIGUSR1, false, true}, SignalFromTheProbe{"Usr2", SIGUSR2, false, true},
        SignalFromTheProbe{"Alrm", SIGALRM, false, true}, SignalFromTheProbe{"Pwr", SIGPWR, false, true},
        SignalFromTheProbe{"Vtalrm", SIGVTALRM, false, true},
        SignalFromTheProbe{"Prof", SIGPROF, false, true}, SignalFromTheProbe{"Io", SIGIO, false, true},
        SignalFromTheProbe{"Xcpu", SIGXCPU, false, true}, SignalFromTheProbe{"Sys", SIGSYS, false, true},
        SignalFromTheProbe{"Stkflt", SIGSTKFLT, false, true},
        SignalFromTheProbe{"Rtmin", SIGRTMIN, false, true},
        SignalFromTheProbe{"Rtmax", SIGRTMAX, false, true}, SignalFromTheProbe{"Hup", SIGHUP, false, true},
        SignalFromTheProbe{"HupUnderNohup", SIGHUP, true, false},
        SignalFromTheProbe{"Xfsz", SIGXFSZ, false, false}),
    [](const testing::TestParamInfo<SignalFromTheProbe>& param_info) { return param_info.param.name; });

// What the probe is given to find the observer and the trace by, and the run's directory gone
// however the watch ends.
class CliRunNames : public testing::TestWithParam<NamesCase> {};

TEST_P(CliRunNames, NameOnlyTheRunsOwnFilesAndLeaveNoneBehind) {
    // The cases and the checks are shared helpers; only the program to run and the name it goes by
    // are chosen here.
    check_run_names(GetParam(), FORK_PROBE_WATCH_PATH, "fork-probe-watch", {});
}

INSTANTIATE_TEST_SUITE_P(Cli, CliRunNames, testing::ValuesIn(kNamesCases), names_case_name);

TEST(Cli, DescendantOutlivingAKilledWatchReachesNothingByTheTracesPath) {
    check_outliving_descendant(FORK_PROBE_WATCH_PATH, {"--json"});
}

// Long options abbreviated to a unique prefix and values after "=", as every Linux tool takes
// them; the probe's own arguments stay its own.
TEST(Cli, OptionsAreParsedAsEveryToolParsesThem) {
    // "--" ends the watcher's options, so --check and -h go to echo, which prints them back. That
    // makes the captured stdout the proof that neither was taken by the watcher.
    WatchResult run = run_watch({"--fa", "--js", "--", "/bin/echo", "--check", "-h"});
    ASSERT_TRUE(exited_with(run.status, 0)) << run.err << run.described;
    nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "--js is --json\n" << run.out;
    // The default is false, so a missing field fails just as a false one does.
    EXPECT_EQ(doc.value("fast", false), true) << "--fa is --fast";
    EXPECT_EQ(doc.value("stdout", ""), "--check -h\n");
    EXPECT_FALSE(doc.contains("check")) << "the probe's --check is its own";
}

TEST(Cli, VersionNamesTheCopyrightAndTheLicense) {
    WatchResult run = run_watch({"--version"});
    ASSERT_TRUE(exited_with(run.status, 0)) << run.described;
    Lines lines = lines_of(run.out);
    // Fatal, because the lines below are reached by index.
    ASSERT_GE(lines.size(), 3U) << run.out;
    EXPECT_EQ(lines[0], "fork-probe-watch (fork-probe) " FORK_PROBE_VERSION);
    EXPECT_EQ(lines[1], "Copyright (c) 2026 the fork-probe authors");
    EXPECT_EQ(lines[2].rfind("License BSL-1.0: Boost Software License 1.0", 0), 0U) << lines[2];
}

// Every option --help names is in the man page's SYNOPSIS and OPTIONS and in the completion;
// its descriptions line up.
TEST(Cli, HelpManPageAndCompletionNameTheSameOptions) {
    // The options are collected from --help, and each is then looked for in the man page and the
    // completion. The check goes one way only: an option that is only in those texts is not
    // noticed.
    WatchResult run = run_watch({"--help"});
    ASSERT_TRUE(exited_with(run.status, 0)) << run.described;
    std::set<std::string> options;
    std::set<std::size_t> columns;
    // Takes two spaces, the option, an optional value name in capitals and the padding after it.
    // The length of the whole match is thus the column where the description starts: "  --svg FILE
    // text" gives 2 + 5 + 5 + 3 = 15.
    static const std::regex option_line(R"(^  (--[a-z-]+)( [A-Z]+)? +)");
    for (const std::string& line : lines_of(run.out)) {
        std::smatch m;
        if (std::regex_search(line, m, option_line)) {
            options.insert(m[1]);
            columns.insert(static_cast<std::size_t>(m.length(0)));
        }
    }
    // Guards the loop below, which would pass without checking anything if the pattern no longer
    // matched the help's layout.
    ASSERT_GE(options.size(), 8U) << run.out;
    EXPECT_EQ(columns.size(), 1U) << "descriptions start in different columns:\n" << run.out;

    std::string man = file_text(MAN_PAGE_PATH);
    std::size_t synopsis = man.find(".SH SYNOPSIS");
    std::size_t described = man.find(".SH DESCRIPTION");
    std::size_t listed = man.find(".SH OPTIONS");
    std::size_t after = man.find(".SH", listed + 1);
    // npos is the largest value, so a missing SYNOPSIS cannot be less than the position of
    // DESCRIPTION and fails here, before any substr uses it.
    ASSERT_TRUE(synopsis < described && listed != std::string::npos) << "no SYNOPSIS or OPTIONS";
    std::string completion = file_text(COMPLETION_PATH);
    for (const std::string& option : options) {
        // The man page writes a hyphen as a backslash and a hyphen, so --trace-event is searched
        // for as \-\-trace\-event.
        std::string in_man = std::regex_replace(option, std::regex("-"), "\\-");
        EXPECT_NE(man.substr(synopsis, described - synopsis).find(in_man), std::string::npos)
            << option << " is not in the SYNOPSIS";
        std::string entries = man.substr(listed, after - listed);
        // An option without a value stands alone on a .B line, one with a value is followed by a
        // space on a .BI line. The character after the name keeps an option from being found
        // inside a longer one.
        EXPECT_TRUE(entries.find("\n.B " + in_man + "\n") != std::string::npos ||
                    entries.find("\n.BI " + in_man + " ") != std::string::npos)
            << option << " has no entry under OPTIONS";
        // The option needs a blank or a quote before it and a blank, a quote or a line end after
        // it, so part of a longer word does not count.
        EXPECT_TRUE(std::regex_search(completion, std::regex("[ ']" + option + "[ '\n]")))
            << option << " is not offered by the completion";
    }
}

// The completion run by the real bash-completion, as bash calls it: the words of the line, the
// cursor at its end.
struct Completion {
    const char* name;
    std::string line;
    Lines expected; // COMPREPLY, sorted and without repeats
};

class CliCompletion : public testing::TestWithParam<Completion> {};

TEST_P(CliCompletion, OffersWhatTheWordTakes) {
    if (std::string(BASH_COMPLETION_PATH).empty()) {
        GTEST_SKIP() << "bash-completion is not installed";
    }
    TempDir dir;
    fs::create_directory(dir / "dir");
    // Three different endings, so that a completion limited to libraries can be told from one that
    // offers every file.
    for (const char* name : {"run.svg", "lib.so", "notes.txt"}) {
        write_file(dir / name, "");
    }
    // A real executable, for the case that completes a program by its path.
    fs::copy_file("/bin/true", dir / "prog");
    EXPECT_EQ(completions(BASH_COMPLETION_PATH, COMPLETION_PATH, "_fork_probe_watch", dir.path.string(),
                          GetParam().line),
              GetParam().expected)
        << GetParam().line;
}

// In sorted order, because the replies are sorted before they are compared. It lists everything
// the test puts in its directory, so a file added there must be added here.
const Lines kEveryFile{"dir", "lib.so", "notes.txt", "prog", "run.svg"};

// Each option that takes a file is tried with a space, and --svg and --observer also with "=", at
// which bash by default splits words. After --observer only directories and .so files are offered.
// After "--" even "--f" gives nothing, though it would fit --fast. Once the program is named, its
// arguments complete as files.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliCompletion,
    testing::Values(
        Completion{"Options",
                   "fork-probe-watch --",
                   {"--", "--check", "--fast", "--help", "--json", "--observer", "--svg", "--trace-event",
                    "--version"}},
        Completion{"OneOption", "fork-probe-watch --fast --t", {"--trace-event"}},
        Completion{"FileAfterSvg", "fork-probe-watch --svg ", kEveryFile},
        Completion{"FileAfterSvgEquals", "fork-probe-watch --json --svg=", kEveryFile},
        Completion{"FileAfterTraceEvent", "fork-probe-watch --trace-event n", {"notes.txt"}},
        Completion{"LibraryAfterObserver", "fork-probe-watch --observer ", {"dir", "lib.so"}},
        Completion{"LibraryAfterObserverEquals", "fork-probe-watch --observer=", {"dir", "lib.so"}},
        Completion{"CommandAfterTheFile", "fork-probe-watch --svg run.svg ech", {"echo"}},
        Completion{"CommandAfterTheFileEquals", "fork-probe-watch --svg=run.svg --fast ech", {"echo"}},
        Completion{"ProgramByPath", "fork-probe-watch --fast ./p", {"./prog"}},
        Completion{"NoOptionAfterDashes", "fork-probe-watch -- --f", {}},
        Completion{"TheProgramsArguments", "fork-probe-watch --svg run.svg /bin/echo r", {"run.svg"}}),
    [](const testing::TestParamInfo<Completion>& param_info) { return param_info.param.name; });
