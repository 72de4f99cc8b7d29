#ifndef FORK_PROBE_TESTS_RUN_NAMES_HPP
#define FORK_PROBE_TESTS_RUN_NAMES_HPP

// The names either tool gives its program to find the observer and the trace by, read from the
// running program's /proc/<pid>/environ; what is left of the run's directory once the tool has
// ended, however it ended; and a descendant that outlives a killed tool. One table for both tools.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <regex>
#include <sys/stat.h>

#include "run_end.hpp"
#include "test_files.hpp"
#include "trace_format.h"

namespace forkprobe {

// The process's environment, NAME to value, from /proc/<pid>/environ.
inline std::map<std::string, std::string> environment_of(pid_t pid) {
    std::map<std::string, std::string> entries;
    std::string text = file_text("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\0', start);
        std::string entry = text.substr(start, end - start);
        std::size_t equals = entry.find('=');
        if (equals != std::string::npos) {
            entries.emplace(entry.substr(0, equals), entry.substr(equals + 1));
        }
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return entries;
}

struct NamesCase {
    const char* name;
    const char* observer_dir; // the observer given is a copy in this directory; null: the built one
    const char* tmpdir;       // the tool's TMPDIR, made with `mode` (0: left missing)
    mode_t mode;
    const char* program; // what the tool runs; null: cat on a FIFO of the test's
    int signal;          // sent to the tool once its program runs; 0: the program ends by itself
    int status;          // the tool's exit status, as a shell shows it
    std::string error;   // how its one line on stderr begins after "TOOL: " (D: the test's
                         // directory); "" when the program is started
};

inline const NamesCase kNamesCases[] = {
    {"ProgramEnds", nullptr, "tmp", 0700, nullptr, 0, 0, ""},
    {"Interrupted", nullptr, "tmp", 0700, nullptr, SIGINT, 128 + SIGINT, ""},
    {"Terminated", nullptr, "tmp", 0700, nullptr, SIGTERM, 128 + SIGTERM, ""},
    // A stop signal of the watch; one that fork-locks does not take, and dies of.
    {"Usr1", nullptr, "tmp", 0700, nullptr, SIGUSR1, 128 + SIGUSR1, ""},
    {"FailedStart", nullptr, "tmp", 0700, MISSING_INTERPRETER_PATH, 0, 2,
     "execve " MISSING_INTERPRETER_PATH
     ": its interpreter /nonexistent/interpreter: No such file or directory"},
    // The loader splits LD_PRELOAD at spaces and colons, and expands $ORIGIN: a link in the run's
    // directory names the observer instead, unless the run's directory needs one too.
    {"ObserverPathWithASpace", "with space", "tmp", 0700, nullptr, 0, 0, ""},
    {"ObserverPathWithAColon", "with:colon", "tmp", 0700, nullptr, 0, 0, ""},
    {"ObserverPathWithADollar", "$ORIGIN", "tmp", 0700, nullptr, 0, 0, ""},
    {"ObserverAndTmpdirPathsWithSpaces", "with space", "tmp with space", 0700, nullptr, 0, 2,
     "observer D/with space/libfork-observer.so: LD_PRELOAD cannot name it"},
    // Where another user could rename the run's directory, or there is none, nothing starts.
    {"TmpdirOthersMayWrite", nullptr, "open", 0777, nullptr, 0, 2,
     "the run's directory in D/open: D/open may be written by other users and has no sticky bit"},
    {"TmpdirSticky", nullptr, "sticky", 01777, nullptr, 0, 0, ""},
    {"TmpdirMissing", nullptr, "none", 0, nullptr, 0, 2,
     "the run's directory in D/none: No such file or directory"},
};

inline std::string names_case_name(const testing::TestParamInfo<NamesCase>& info) {
    return info.param.name;
}

// The tool with these arguments (D/ standing for the test's directory), then the case's observer
// and program: the program's names checked while it runs, then the run ended as the case says,
// and nothing left in TMPDIR.
inline void check_run_names(const NamesCase& c, const char* tool, const std::string& tool_name,
                            const std::vector<std::string>& tool_args) {
    namespace fs = std::filesystem;
    TempDir dir;
    auto in_dir = [&dir](const std::string& text) {
        return std::regex_replace(text, std::regex("D/"), dir.path.string() + "/");
    };
    std::string tmpdir = dir / c.tmpdir;
    if (c.mode != 0) {
        fs::create_directory(tmpdir);
        ASSERT_EQ(chmod(tmpdir.c_str(), c.mode), 0);
    }
    std::string observer = FORK_OBSERVER_PATH;
    if (c.observer_dir != nullptr) {
        fs::create_directory(dir / c.observer_dir);
        observer = dir / (std::string(c.observer_dir) + "/libfork-observer.so");
        fs::copy_file(FORK_OBSERVER_PATH, observer);
    }
    std::string go = dir / "go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0) << std::strerror(errno);
    ProbeOptions options = built_program(tool);
    for (const std::string& arg : tool_args) {
        options.args.push_back(in_dir(arg));
    }
    options.args.insert(options.args.end(),
                        {"--observer", observer, c.program != nullptr ? c.program : "/bin/cat", go});
    options.environment.push_back("TMPDIR=" + tmpdir);
    ProbeProcess run(options);
    if (c.error.empty()) {
        std::map<std::string, std::string> env;
        pid_t program = 0;
        ASSERT_TRUE(poll_until(10s, [&] {
            for (pid_t child : children_of(run.pid())) {
                env = environment_of(child);
                program = env.count(TRACE_ENV_PATH) != 0 ? child : 0; // set once it has exec'd
                if (program != 0) {
                    return true;
                }
            }
            return false;
        })) << describe(run);
        // The trace by a FIFO of a directory of the run's own, right in TMPDIR.
        std::string trace = env[TRACE_ENV_PATH];
        std::string run_dir = fs::path(trace).parent_path().string();
        EXPECT_EQ(run_dir.rfind(fs::canonical(tmpdir).string() + "/fork-probe.", 0), 0U) << trace;
        EXPECT_EQ(fs::path(trace).filename(), "trace");
        struct stat info {};
        EXPECT_TRUE(lstat(trace.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) << trace;
        EXPECT_TRUE(lstat(run_dir.c_str(), &info) == 0 && (info.st_mode & 07777) == 0700 &&
                    info.st_uid == geteuid())
            << run_dir;
        // The observer by its own file, or by a link there to it, and loaded through that name.
        std::string real_observer = fs::canonical(observer).string();
        std::string preload = env["LD_PRELOAD"];
        if (real_observer.find_first_of(" :$") == std::string::npos) {
            EXPECT_EQ(preload, real_observer);
        } else {
            EXPECT_EQ(preload, run_dir + "/observer.so");
            EXPECT_EQ(fs::read_symlink(preload).string(), real_observer);
        }
        EXPECT_TRUE(poll_until(10s, [&] {
            std::vector<std::string> mapped = mapped_files(program);
            return std::find(mapped.begin(), mapped.end(), real_observer) != mapped.end();
        })) << preload;
        if (c.signal != 0) {
            ASSERT_EQ(kill(run.pid(), c.signal), 0);
        } else {
            // cat's open waits for a writer; once one came and went, it reads the end.
            EXPECT_TRUE(poll_until(10s, [&] {
                int fd = open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0 && close(fd) == 0;
            }));
        }
    }
    EXPECT_EQ(exit_code(run.wait_exit(30s)), std::optional<int>(c.status)) << describe(run);
    // A program that a signal's death of its tool took with it (PR_SET_PDEATHSIG) comes to us
    // to be reaped.
    for (pid_t child : children_of(getpid())) {
        if (child != run.pid() && wait_for_state(child, 'Z', 5s)) {
            waitpid(child, nullptr, 0);
        }
    }
    if (!c.error.empty()) {
        Lines err = lines_of(run.err());
        ASSERT_EQ(err.size(), 1U) << run.err();
        EXPECT_EQ(err[0].rfind(tool_name + ": " + in_dir(c.error), 0), 0U) << err[0];
    }
    EXPECT_TRUE(tree_gone(run)) << describe(run);
    if (c.mode != 0) {
        std::string left;
        for (const auto& entry : fs::recursive_directory_iterator(tmpdir)) {
            left += entry.path().string() + "\n";
        }
        EXPECT_EQ(left, "") << "left in TMPDIR";
    }
}

// A descendant that closed the trace's descriptor, outliving the tool killed with SIGKILL: by the
// trace's old path it reaches nothing (its open finds a FIFO that nobody reads), the fork the
// observer would record that way does not hold it up, and it ends with its own status.
inline void check_outliving_descendant(const char* tool, const std::vector<std::string>& tool_args) {
    TempDir dir;
    ProbeOptions options = built_program(OUTLIVES_TOOL_PATH);
    options.args = {dir.path.string(), tool};
    for (const std::string& arg : tool_args) {
        options.args.push_back(std::regex_replace(arg, std::regex("D/"), dir.path.string() + "/"));
    }
    options.args.insert(options.args.end(), {OUTLIVES_TOOL_PATH, dir.path.string(), "program"});
    std::filesystem::create_directory(dir / "tmp");
    options.environment.push_back("TMPDIR=" + (dir / "tmp"));
    ProbeProcess run(options);
    EXPECT_EQ(exit_code(run.wait_exit(30s)), std::optional<int>(0)) << describe(run);
    EXPECT_EQ(run.out(), "open: ENXIO\nexited 42\n") << describe(run);
    EXPECT_TRUE(tree_gone(run)) << describe(run);
}

} // namespace forkprobe

#endif
