// Where fork-locks says a lock was taken, run as a user runs it on the fixtures of tests/lens/
// (held.c): the program's own frame, with its file and line where debug information has them.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "locks_run.hpp"

using namespace forkprobe;
using json = nlohmann::json;

namespace {

// The line of the fixture's source that holds the marker ("site: take_the_lock"); 0 if none.
int source_line(const std::string& source, const std::string& marker) {
    std::ifstream in(source);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.find(marker) != std::string::npos) {
            return number;
        }
    }
    ADD_FAILURE() << marker << " is not in " << source;
    return 0;
}

// fork-locks --json on the program, its hung child ended after a second: the report, and how
// the run went into *result.
json run_json(const std::string& program, const std::vector<std::string>& args, LocksResult* result) {
    TempDir dir;
    std::vector<std::string> command = {"--json", "--hang-after=1", "-o", dir / "report.json", "--", program};
    command.insert(command.end(), args.begin(), args.end());
    ProbeProcess run(locks_options(command));
    *result = finish(run, 60s);
    return json_report(dir / "report.json", result->described);
}

// The locks the forks of the report held, each as the report has it.
std::vector<json> held_locks(const json& report) {
    std::vector<json> held;
    for (const json& fork : report.value("forks", json::array())) {
        for (const json& lock : fork.value("held", json::array())) {
            held.push_back(lock);
        }
    }
    return held;
}

} // namespace

// With debug information the site is its function, file and line, in the report's text and as
// the JSON's frames, whether or not the object has .debug_aranges; without, the function and the
// offset into it, as from the symbols alone.
TEST(Sites, TheSiteIsTheFunctionWithItsFileAndLineWhereDebugInformationHasThem) {
    const int line = source_line(HELD_SOURCE, "site: take_the_lock");
    struct Case {
        const char* program;
        bool debug;
    };
    for (Case c : {Case{HELD_PATH, true}, Case{HELD_O0_PATH, true}, Case{HELD_NOARANGES_PATH, true},
                   Case{HELD_NODEBUG_PATH, false}}) {
        SCOPED_TRACE(c.program);
        LocksResult result;
        json report = run_json(c.program, {"thread"}, &result);
        EXPECT_EQ(result.status, std::optional<int>(0)) << result.described;
        EXPECT_EQ(result.out, "child: killed\n");
        std::vector<json> held = held_locks(report);
        ASSERT_EQ(held.size(), 1U) << report.dump(2);
        const json& lock = held.front();
        const std::string object = base_name(c.program);
        const json& frames = lock.at("site_frames");
        ASSERT_TRUE(lock.at("site_frame").is_number_integer()) << lock.dump(2);
        const json& own = frames.at(lock.at("site_frame").get<std::size_t>());
        EXPECT_EQ(own.at("function"), "take_the_lock") << lock.dump(2);
        EXPECT_EQ(own.at("object"), c.program);
        if (c.debug) {
            EXPECT_EQ(lock.at("site"), "take_the_lock (held.c:" + std::to_string(line) + ") in " + object)
                << lock.dump(2);
            EXPECT_EQ(base_name(own.at("file")), "held.c") << lock.dump(2);
            EXPECT_EQ(own.at("line"), line);
        } else {
            EXPECT_EQ(lock.at("site").get<std::string>().rfind("take_the_lock+0x", 0), 0U) << lock.dump(2);
            EXPECT_NE(lock.at("site").get<std::string>().find(" (" + object + ")"), std::string::npos);
            EXPECT_TRUE(own.at("file").is_null()) << lock.dump(2);
            EXPECT_TRUE(own.at("line").is_null());
        }
        EXPECT_TRUE(own.at("offset").is_number_integer());
    }
}

namespace {

struct WrappedCase {
    const char* program;
    const char* mode;
    const char* first; // how the innermost frame's function starts: the library's own
};

std::string function_at(const json& frames, std::size_t index) {
    return index < frames.size() && frames.at(index).at("function").is_string()
               ? frames.at(index).at("function").get<std::string>()
               : std::string();
}

} // namespace

// Taken through a C++ library's lock functions inlined (-O2), the site is the program's own
// function that called them, with its file and line, and the frames go on past it to its
// callers, unwound from the child's copy of the holder's stack.
TEST(Sites, TheSiteIsTheProgramsOwnFrameOutsideTheLocksWrappers) {
    if (FIXTURES_BY_CLANG) {
        GTEST_SKIP() << "the fixtures are built by clang, whose C++ frames, stacks and OpenMP runtime "
                        "these expectations are not written for";
    }
    const WrappedCase cases[] = {
        {HELD_CXX_O2_PATH, "std", "__gthread_mutex_lock"},
        {HELD_CXX_O2_PATH, "unique", "__gthread_mutex_lock"},
        {HELD_CXX_O2_PATH, "boost", "boost::posix::pthread_mutex_lock"},
    };
    for (const WrappedCase& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.mode);
        const int line = source_line(HELD_CXX_SOURCE, std::string("site: ") + c.mode);
        LocksResult result;
        json report = run_json(c.program, {c.mode}, &result);
        EXPECT_EQ(result.out, "child: killed\n") << result.described;
        std::vector<json> held = held_locks(report);
        ASSERT_EQ(held.size(), 1U) << report.dump(2);
        const json& lock = held.front();
        const json& frames = lock.at("site_frames");
        ASSERT_TRUE(lock.at("site_frame").is_number_integer()) << lock.dump(2);
        auto own = lock.at("site_frame").get<std::size_t>();
        EXPECT_GT(own, 0U) << "the lock's own functions come first\n" << lock.dump(2);
        EXPECT_EQ(function_at(frames, 0).rfind(c.first, 0), 0U) << lock.dump(2);
        EXPECT_EQ(function_at(frames, own).rfind("take_the_lock", 0), 0U) << lock.dump(2);
        EXPECT_EQ(lock.at("site"), function_at(frames, own) + " (held_cxx.cpp:" + std::to_string(line) +
                                       ") in " + base_name(c.program))
            << lock.dump(2);
        EXPECT_EQ(frames.at(own).at("line"), line);
        EXPECT_EQ(function_at(frames, own + 1).rfind("holder", 0), 0U) << "its caller\n" << lock.dump(2);
        EXPECT_TRUE(lock.at("site_note").is_null()) << lock.dump(2);
    }
}

// Out of line (-O0), the lock's functions have returned by the fork and the holder's later calls
// have reused their frames: the frames told end among the lock's own, with a note that the stack
// was not intact or ends before the program's frame, never with a frame made of reused memory.
TEST(Sites, TheLocksOutOfLineFunctionsReturnedByTheForkAreToldNotIntact) {
    const WrappedCase cases[] = {
        {HELD_CXX_O0_PATH, "std", "__gthread_mutex_lock"},
        {HELD_CXX_O0_PATH, "boost", "boost::posix::pthread_mutex_lock"},
    };
    for (const WrappedCase& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.mode);
        LocksResult result;
        json report = run_json(c.program, {c.mode}, &result);
        std::vector<json> held = held_locks(report);
        ASSERT_EQ(held.size(), 1U) << report.dump(2);
        const json& lock = held.front();
        const json& frames = lock.at("site_frames");
        EXPECT_EQ(function_at(frames, 0).rfind(c.first, 0), 0U) << lock.dump(2);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(function_at(frames, i).rfind("take_the_lock", 0), std::string::npos) << lock.dump(2);
        }
        ASSERT_TRUE(lock.at("site_note").is_string()) << lock.dump(2);
        const std::string note = lock.at("site_note");
        EXPECT_TRUE(note.find("not intact") != std::string::npos ||
                    note.find("beyond the frames") != std::string::npos)
            << note;
    }
}

// Where the frames end before the stack does, the nearest function still on the stack that
// called them is told apart from them, by its function and file alone: the program's frame that
// took the lock through the C++ library's returned functions, the caller of a function that
// took it and returned. Where the frames reach the program's own, none is.
TEST(Sites, TheNearestCallerStillOnTheStackIsToldWhereTheFramesEnd) {
    struct Case {
        const char* program;
        const char* mode;
        const char* caller; // how its function starts; null: none is told
        const char* file;   // its file's name; null: none is told
        bool gcc;           // the frames are those gcc's builds make
    };
    const Case cases[] = {
        {HELD_CXX_O0_PATH, "std", "take_the_lock", "held_cxx.cpp", true},
        {HELD_CXX_O0_PATH, "boost", "take_the_lock", "held_cxx.cpp", true},
        {HELD_PATH, "returned", "main", "held.c", false},
        {HELD_O0_PATH, "returned", "main", "held.c", false},
        {HELD_NODEBUG_PATH, "returned", "main", nullptr, false},
        {HELD_PATH, "thread", nullptr, nullptr, false},
        {HELD_CXX_O2_PATH, "std", nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.mode);
        if (c.gcc && FIXTURES_BY_CLANG) {
            continue; // the fixtures' C++ frames are gcc's
        }
        LocksResult result;
        json report = run_json(c.program, {c.mode}, &result);
        std::vector<json> held = held_locks(report);
        ASSERT_EQ(held.size(), 1U) << report.dump(2);
        const json& lock = held.front();
        const json& caller = lock.at("site_caller");
        if (c.caller == nullptr) {
            EXPECT_TRUE(caller.is_null()) << lock.dump(2);
            continue;
        }
        ASSERT_TRUE(caller.is_object()) << lock.dump(2);
        EXPECT_EQ(caller.at("function").get<std::string>().rfind(c.caller, 0), 0U) << lock.dump(2);
        EXPECT_EQ(caller.at("object"), c.program);
        if (c.file != nullptr) {
            EXPECT_EQ(base_name(caller.at("file")), c.file) << lock.dump(2);
        } else {
            EXPECT_TRUE(caller.at("file").is_null()) << lock.dump(2);
        }
        EXPECT_FALSE(caller.contains("line")) << "its line is that of its latest call\n" << lock.dump(2);
    }
}

// A lock taken in a function that returned before the fork: that function is the site, with its
// file and line, and what the child's copy holds above its frame is told as no stack of it.
TEST(Sites, AStackWhoseFunctionReturnedBeforeTheForkIsToldNotIntact) {
    const int line = source_line(HELD_SOURCE, "site: take_and_return");
    for (const char* program : {HELD_PATH, HELD_O0_PATH}) {
        SCOPED_TRACE(program);
        LocksResult result;
        json report = run_json(program, {"returned"}, &result);
        std::vector<json> held = held_locks(report);
        ASSERT_EQ(held.size(), 1U) << report.dump(2);
        EXPECT_EQ(held.front().at("site"),
                  "take_and_return (held.c:" + std::to_string(line) + ") in " + base_name(program));
        EXPECT_EQ(held.front().at("site_frames").size(), 1U) << held.front().dump(2);
        ASSERT_TRUE(held.front().at("site_note").is_string()) << held.front().dump(2);
        EXPECT_NE(held.front().at("site_note").get<std::string>().find("not intact"), std::string::npos);
    }
}

// The report's own words: the held line says the stack was cut, and the child's wait (made
// through std::mutex::lock at -O0) is named by the program's function that waits.
TEST(Sites, TheReportsLinesNameTheProgramsFrames) {
    if (FIXTURES_BY_CLANG) {
        GTEST_SKIP() << "the fixtures are built by clang, whose C++ frames, stacks and OpenMP runtime "
                        "these expectations are not written for";
    }
    struct Case {
        const char* program;
        const char* mode;
        const char* words;
    };
    const Case cases[] = {
        {HELD_PATH, "returned", "taken at take_and_return (held.c:"},
        {HELD_PATH, "returned", "(its callers' frames were not intact at the fork"},
        {HELD_PATH, "returned", "), called from main (held.c) in held, still on the stack at the fork"},
        {HELD_CXX_O0_PATH, "std",
         "), called from take_the_lock (held_cxx.cpp) in held_cxx_O0, still on the stack at the fork"},
        {HELD_CXX_O0_PATH, "std", "its call: pthread_mutex_lock at wait_in_child"},
        {HELD_CXX_O0_PATH, "boost", "its call: pthread_mutex_lock at wait_in_child"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.mode);
        TempDir dir;
        ProbeProcess run(
            locks_options({"--hang-after=1", "-o", dir / "report.txt", "--", c.program, c.mode}));
        LocksResult result = finish(run, 60s);
        EXPECT_EQ(result.status, std::optional<int>(0)) << "the program's own status\n" << result.described;
        std::string report = file_text(dir / "report.txt");
        EXPECT_NE(report.find(c.words), std::string::npos) << report;
    }
}

namespace {

// The frame lines of a hung process's first thread, as the report printed them under its hazard.
std::vector<std::string> frame_lines(const std::string& report) {
    std::vector<std::string> frames;
    bool in_thread = false;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.find("   thread ") != std::string::npos && line.find("] in futex:") != std::string::npos) {
            if (in_thread) {
                break;
            }
            in_thread = true;
        } else if (in_thread && line.find("  #") != std::string::npos) {
            frames.push_back(line.substr(line.find("  #")));
        } else if (in_thread) {
            break;
        }
    }
    return frames;
}

// The function a frame line names: "  #5  __GI_exit (exit.c:146) in libc.so.6" -> "__GI_exit".
std::string function_of_line(const std::string& frame) {
    std::size_t start = frame.find("  ", frame.find('#'));
    start = frame.find_first_not_of(' ', start);
    std::size_t end = std::min(frame.find(" (", start), frame.find("+0x", start));
    return start == std::string::npos ? std::string() : frame.substr(start, end - start);
}

// The index of the last frame of one of the functions; frames.size() if none is.
std::size_t last_frame_of(const std::vector<std::string>& frames, const std::vector<std::string>& functions) {
    std::size_t found = frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (std::find(functions.begin(), functions.end(), function_of_line(frames[i])) != functions.end()) {
            found = i;
        }
    }
    return found;
}

} // namespace

// A hung child's stack is told with the hang, frame by frame as a debugger's backtrace, unwound
// from the registers /proc tells of a thread blocked in futex(2): a C library lock its exit
// handlers wait for (glibc's time-zone lock, held at the fork by a thread blocked in open()),
// an OpenMP team that waits for threads the child does not have, and the child's own wait
// through std::mutex at -O0. Each shows the call that blocked and the program's frame under it.
TEST(Sites, AHungChildsStackIsToldFrameByFrame) {
    if (FIXTURES_BY_CLANG) {
        GTEST_SKIP() << "the fixtures are built by clang, whose C++ frames, stacks and OpenMP runtime "
                        "these expectations are not written for";
    }
    TempDir dir;
    const std::string fifo = dir / "zone";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> call; // the functions of the call that blocked
        std::string caller;            // the program's frame right under it
    };
    std::vector<Case> cases = {
        {LIBC_LOCK_ACROSS_FORK_PATH,
         {fifo, "at-exit"},
         {"exit", "__GI_exit"},
         "#N  end_by_exit (libc_lock_across_fork.c:"},
        {HELD_CXX_O0_PATH, {"std"}, {"std::mutex::lock()"}, "#N  wait_in_child (held_cxx.cpp:"},
    };
    if (*OMP_CHILD_PATH != '\0') {
        cases.push_back({OMP_CHILD_PATH, {}, {"GOMP_parallel"}, "#N  main (omp_child.cpp:"});
    } else {
        ADD_FAILURE()
            << "no OpenMP for the OpenMP child: g++ -fopenmp was not found when the tests were built";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        std::vector<std::string> command = {"--hang-after=1", "-o", dir / "report.txt", "--", c.program};
        command.insert(command.end(), c.args.begin(), c.args.end());
        ProbeProcess run(locks_options(command));
        LocksResult result = finish(run, 60s);
        EXPECT_EQ(result.status, std::optional<int>(0)) << "the program's own status\n" << result.described;
        std::string report = file_text(dir / "report.txt");
        std::vector<std::string> frames = frame_lines(report);
        ASSERT_GE(frames.size(), 2U) << report;
        EXPECT_EQ(frames.front().rfind("  #0  ", 0), 0U) << report;
        std::size_t call = last_frame_of(frames, c.call);
        ASSERT_LT(call + 1, frames.size()) << c.call.front() << " in no frame\n" << report;
        std::string caller = c.caller;
        caller.replace(caller.find('N'), 1, std::to_string(call + 1));
        EXPECT_EQ(frames[call + 1].find(caller), 2U) << "the frame under " << c.call.front() << "\n"
                                                     << report;
    }
}
