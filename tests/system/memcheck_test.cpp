// The probe under valgrind's memcheck, both of its processes followed.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "built.hpp"
#include "program_faults.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;

namespace {

// What memcheck said of one process at its end.
struct Verdict {
    std::string errors;     // "<n> errors": definite leaks count, unless suppressed
    std::string in_use;     // "<bytes> bytes in <n> blocks" still allocated at exit
    std::string suppressed; // "<bytes> bytes in <n> blocks" of suppressed leaks; "" when none possible
};

std::map<int, Verdict> verdicts(const std::string& log) {
    static const std::regex line(
        R"(^==(\d+)== +(ERROR SUMMARY|in use at exit|suppressed): ([\d,]+ (?:errors|bytes in [\d,]+ blocks)).*$)");
    std::map<int, Verdict> found;
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line)) {
            Verdict& v = found[std::stoi(m[1])];
            (m[2] == "ERROR SUMMARY" ? v.errors : m[2] == "in use at exit" ? v.in_use : v.suppressed) = m[3];
        }
    }
    return found;
}

} // namespace

TEST(ProbeMemcheck, NoErrorInEitherProcessButTheInstanceKeptByDesign) {
    ProbeOptions options = observed_probe();
    options.sleep_ms = 200;
    options.args = {"--leak-check=full", "--errors-for-leak-kinds=definite", "--error-exitcode=99",
                    std::string("--suppressions=") + VALGRIND_SUPPRESSIONS, options.program};
    options.program = VALGRIND_PATH;
    ProbeProcess probe(options);
    auto status = probe.wait_exit(60s);
    auto child = child_of(probe);
    ASSERT_TRUE(child) << describe(probe);
    auto child_status = reap(*child, 10s);

    auto found = verdicts(probe.err());
    ASSERT_EQ(found.count(probe.pid()), 1U) << "no verdict on the parent:\n" << probe.err();
    ASSERT_EQ(found.count(*child), 1U) << "no verdict on the child:\n" << probe.err();
    EXPECT_EQ(found[probe.pid()].errors, "0 errors") << probe.err();
    EXPECT_EQ(found[*child].errors, "0 errors") << probe.err();
    // What the parent leaves is the instance, suppressed, and nothing else. An optimised build
    // may elide the allocation, since nothing uses the instance, as C++14 allows.
    const Verdict& parent = found[probe.pid()];
    if (!(FORK_PROBE_OPTIMIZED && parent.in_use == "0 bytes in 0 blocks")) {
        EXPECT_EQ(parent.in_use, "8 bytes in 1 blocks") << probe.err();
        EXPECT_EQ(parent.suppressed, "8 bytes in 1 blocks") << probe.err();
    }
    EXPECT_TRUE(exited_with(status, 0)) << describe(probe);
    EXPECT_TRUE(exited_with(child_status, 0)) << describe(probe);
}
