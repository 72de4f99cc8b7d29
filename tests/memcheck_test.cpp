// The probe under valgrind's memcheck, both of its processes followed.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "built.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;

namespace {

// What memcheck said of one process at its end.
struct Verdict {
    std::string errors;          // "ERROR SUMMARY: <n> errors"
    std::string definitely_lost; // "definitely lost: <bytes> bytes in <n> blocks"
    std::string suppressed;      // "suppressed: <bytes> bytes in <n> blocks"
};

std::map<int, Verdict> verdicts(const std::string& log) {
    static const std::regex line(
        R"(^==(\d+)== +(?:LEAK SUMMARY:|)\s*(ERROR SUMMARY: \d+ errors|definitely lost: [\d,]+ bytes in [\d,]+ blocks|suppressed: [\d,]+ bytes in [\d,]+ blocks).*$)");
    std::map<int, Verdict> found;
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line)) {
            Verdict& v = found[std::stoi(m[1])];
            std::string what = m[2];
            (what.rfind("ERROR", 0) == 0        ? v.errors
             : what.rfind("definitely", 0) == 0 ? v.definitely_lost
                                                : v.suppressed) = what;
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
    auto child = probe.child();
    ASSERT_TRUE(child) << probe.describe();
    auto child_status = probe.reap(*child, 10s);

    auto found = verdicts(probe.err());
    ASSERT_EQ(found.count(probe.pid()), 1U) << "no verdict on the parent:\n" << probe.err();
    ASSERT_EQ(found.count(*child), 1U) << "no verdict on the child:\n" << probe.err();
    const Verdict& parent = found[probe.pid()];
    EXPECT_EQ(parent.errors, "ERROR SUMMARY: 0 errors") << probe.err();
    EXPECT_EQ(parent.definitely_lost, "definitely lost: 0 bytes in 0 blocks") << probe.err();
    EXPECT_EQ(parent.suppressed, "suppressed: 8 bytes in 1 blocks") << "the instance, and nothing else:\n"
                                                                    << probe.err();
    // The child ends inside main, so its instance is still reachable there: nothing to suppress.
    EXPECT_EQ(found[*child].errors, "ERROR SUMMARY: 0 errors") << probe.err();
    EXPECT_EQ(found[*child].definitely_lost, "definitely lost: 0 bytes in 0 blocks") << probe.err();
    EXPECT_TRUE(exited_with(status, 0)) << probe.describe();
    EXPECT_TRUE(exited_with(child_status, 0)) << probe.describe();
}
