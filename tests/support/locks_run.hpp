#ifndef FORK_PROBE_TESTS_LOCKS_RUN_HPP
#define FORK_PROBE_TESTS_LOCKS_RUN_HPP

// fork-locks run as a user would, on any program: its status, the program's own streams and
// the report it wrote to a file, in a directory of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/wait.h>

#include "built.hpp"
#include "proc.hpp"
#include "run_end.hpp"
#include "test_files.hpp"

namespace forkprobe {

using namespace std::chrono_literals;

struct LocksResult {
    std::optional<int> status; // as a shell shows it
    std::string out;           // the program's stdout, which is its own
    std::string err;           // the program's stderr, and the report unless -o
    std::string described;
};

// fork-locks with these arguments and, beside the sanitizers', these environment entries.
inline ProbeOptions locks_options(std::vector<std::string> args,
                                  const std::vector<std::string>& environment = {}) {
    ProbeOptions options = built_program(FORK_LOCKS_PATH);
    options.args = std::move(args);
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    options.capture_limit = std::size_t{16} << 20;
    return options;
}

inline LocksResult finish(ProbeProcess& run, std::chrono::milliseconds within) {
    LocksResult result;
    result.status = exit_code(run.wait_exit(within));
    result.out = run.out();
    result.err = run.err();
    result.described = describe(run);
    EXPECT_TRUE(tree_gone(run)) << "a process the run started is still running";
    return result;
}

// The JSON report at path, or an empty object and a failure naming what was there.
inline nlohmann::json json_report(const std::string& path, const std::string& described) {
    std::string text = file_text(path);
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        ADD_FAILURE() << "the report is no JSON: " << error.what() << "\n" << text << "\n" << described;
        return nlohmann::json::object();
    }
}

// The lines of text that hold the piece.
inline std::vector<std::string> all_lines_with(const std::string& text, const std::string& piece) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(piece) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

inline std::vector<std::string> hazard_codes(const nlohmann::json& report) {
    std::vector<std::string> codes;
    for (const nlohmann::json& hazard : report.value("hazards", nlohmann::json::array())) {
        codes.push_back(hazard.value("code", ""));
    }
    return codes;
}

// The could-hang findings' codes, and for each its fork's parent, the forking thread and the
// threads named as the lock's other users.
struct PredictionSeen {
    std::string code;
    long long parent = 0;
    long long thread = 0;
    std::vector<long long> users;
};

inline std::vector<PredictionSeen> predictions_of(const nlohmann::json& report) {
    std::vector<PredictionSeen> seen;
    for (const nlohmann::json& found : report.value("predictions", nlohmann::json::array())) {
        PredictionSeen one{found.value("code", ""), 0, 0, {}};
        for (const nlohmann::json& fork : report.value("forks", nlohmann::json::array())) {
            if (fork.value("child", 0) == found.value("pid", -1)) {
                one.parent =
                    fork.value("parent", nlohmann::json(0)).is_number() ? fork.value("parent", 0LL) : 0;
                one.thread =
                    fork.value("thread", nlohmann::json(0)).is_number() ? fork.value("thread", 0LL) : 0;
            }
        }
        for (const nlohmann::json& user : found.value("users", nlohmann::json::array())) {
            one.users.push_back(user.value("tid", 0LL));
        }
        seen.push_back(one);
    }
    return seen;
}

} // namespace forkprobe

#endif
