// fork-locks on a program that forks alike without end, as a pre-fork server or a soak test
// does: what it keeps and tells grows with what differs, not with the number of forks.

#include <gtest/gtest.h>

#include <set>

#include "locks_run.hpp"

using namespace forkprobe;
using json = nlohmann::json;

namespace {

struct AlikeRun {
    LocksResult result;
    std::string report;
};

AlikeRun run_alike(const std::string& forks, const std::vector<std::string>& report_args,
                   const std::string& report_path) {
    std::vector<std::string> args = report_args;
    args.insert(args.end(), {"-o", report_path, FORK_WITH_LOCK_PATH, "alike", forks});
    // In a pid namespace of its own, so that no child's pid comes round again within the run, as
    // it may where other processes take the rest of the pids: alike forks are what is measured.
    ProbeOptions options = locks_options(args);
    options.args.insert(options.args.begin(), {"-Urpf", "--mount-proc", options.program});
    options.program = "/usr/bin/unshare";
    ProbeProcess run(options);
    AlikeRun alike;
    alike.result = finish(run, 280s);
    alike.report = file_text(report_path);
    return alike;
}

} // namespace

// 20,000 forks, each copying a mutex a worker holds: one shape, three forks kept whole, the
// first hundred children named and the rest counted, in a report of a few kilobytes. (A fork
// that differs is kept whole too: on a busy machine one may catch its holder mid-update.)
TEST(AlikeForks, TwentyThousandAreOneShapeKeptThreeTimes) {
    TempDir dir;
    AlikeRun run = run_alike("20000", {"--json"}, dir / "r.json");
    EXPECT_EQ(run.result.status, std::optional<int>(0)) << run.result.described;
    EXPECT_EQ(run.result.out, "parent: 20000 children exited 0\n");
    json report = json_report(dir / "r.json", run.result.described);
    EXPECT_EQ(report.value("fork_count", 0), 20000);
    EXPECT_EQ(report.value("latent", 0), 20000);
    const json& forks = report.value("forks", json::array());
    EXPECT_GE(forks.size(), 3U);
    EXPECT_LE(forks.size(), 6U) << run.report.substr(0, 4000);
    const json& folded = report.value("folded", json::array());
    ASSERT_EQ(folded.size(), 1U) << run.report.substr(0, 4000);
    long long counted = folded[0].value("forks", 0LL);
    EXPECT_EQ(counted + static_cast<long long>(forks.size()), 20000);
    EXPECT_EQ(folded[0].value("children", json::array()).size(), 100U);
    EXPECT_EQ(folded[0].value("children_untold", 0LL), counted - 100);
    // Like the first of its three kept to finish, whichever was made first.
    std::set<int> kept;
    for (const json& fork : forks) {
        kept.insert(fork.value("child", -1));
    }
    EXPECT_EQ(kept.count(folded[0].value("like", 0)), 1U) << run.report.substr(0, 4000);
    EXPECT_LT(run.report.size(), 40000U) << "the JSON grows with the forks";
}

// The text report: the first forks told live, one line saying the rest are counted, and a
// summary of a few lines, whether the program forks 200 times or 2,000. (A fork held back may be
// given after all, when it finishes before one of the first three told: its four lines, for at
// most three such forks; never lines a fork.)
TEST(AlikeForks, TheTextReportIsTheSameSizeForTenTimesTheForks) {
    TempDir dir;
    std::vector<std::size_t> lines;
    std::vector<std::string> reports;
    for (const char* forks : {"200", "2000"}) {
        AlikeRun run = run_alike(forks, {}, dir / "r.txt");
        EXPECT_EQ(run.result.status, std::optional<int>(0)) << run.result.described;
        EXPECT_NE(run.report.find("are told from here on only where they differ"), std::string::npos)
            << run.report;
        EXPECT_NE(run.report.find(std::string("  ") + std::to_string(std::stol(forks) - 3) +
                                  " more forks like child"),
                  std::string::npos)
            << run.report;
        lines.push_back(all_lines_with(run.report, "").size());
        reports.push_back(run.report);
    }
    EXPECT_LE(lines[0], 50U) << reports[0];
    EXPECT_LE(lines[1], lines[0] + 12) << "lines of the report for 200 forks, then for 2,000\n"
                                       << reports[0] << "\n"
                                       << reports[1];
}
