// Hung processes examined from outside through /proc, and the symbols of the objects that hold
// what they wait on: the fixtures in tests/hostile/ (hangs.c, sites.c, rust_fork_waiter.rs)
// block for good in known ways, and nm says what the symbols are.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "built.hpp"
#include "elf_symbols.hpp"
#include "hang.hpp"
#include "proc.hpp"
#include "sites.hpp"
#include "stack.hpp"

using namespace forkprobe;
using namespace std::chrono_literals;

namespace {

// The synthetic cases below straddle this threshold, with last samples at 299 and at 300 ms, so
// changing it means redoing their times. The tests on live processes have to wait at least this
// long in real time.
constexpr auto kHangAfter = 300ms;

// What `nm -S --defined-only` lists of an object, of the types asked: name -> (value, size).
std::multimap<std::string, std::pair<std::uint64_t, std::uint64_t>> nm_symbols(const std::string& path,
                                                                               const char* types) {
    // nm is run as a child process and its whole listing is captured before any of it is parsed.
    // The limit is raised to 64 MiB because this is also asked of the C library's debug file, and
    // a listing cut short would look like missing symbols.
    ProbeOptions options = built_program(NM_PATH);
    options.args = {"-S", "--defined-only", path};
    options.capture_limit = std::size_t{64} << 20;
    ProbeProcess nm(options);
    EXPECT_TRUE(nm.wait_exit(30s)) << describe(nm);
    std::multimap<std::string, std::pair<std::uint64_t, std::uint64_t>> symbols;
    std::istringstream lines(nm.out());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string value;
        std::string size;
        std::string type;
        std::string name;
        // A line needs four fields to count. One without a size has three, so the read of `name`
        // fails and the symbol is left out. `types` is a set of nm's letters: "bBdD" takes bss and
        // data symbols, local or global.
        if (fields >> value >> size >> type >> name && type.size() == 1 &&
            std::string(types).find(type[0]) != std::string::npos) {
            // Both numbers are hexadecimal without a prefix: "0000000000004010" becomes 0x4010.
            // The result is a multimap because static symbols of different source files may share
            // a name.
            symbols.emplace(name,
                            std::make_pair(std::stoull(value, nullptr, 16), std::stoull(size, nullptr, 16)));
        }
    }
    return symbols;
}

// The value nm gives the one symbol of that name, or a failed expectation and 0.
std::uint64_t nm_value(const std::string& path, const char* types, const std::string& name) {
    auto symbols = nm_symbols(path, types);
    // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. A name
    // listed twice fails here too, but the caller then still gets the value of one of the two.
    EXPECT_EQ(symbols.count(name), 1U) << path << ": " << name;
    auto found = symbols.find(name);
    return found == symbols.end() ? 0 : found->second.first;
}

// The "name 0xADDR" lines a fixture printed before "ready".
std::map<std::string, std::uint64_t> printed_addresses(ProbeProcess& fixture) {
    // Waiting for "ready" makes sure that the address lines before it are complete, and that the
    // fixture is past its exec. Some callers drop the result and use the call for that wait alone.
    std::map<std::string, std::uint64_t> addresses;
    EXPECT_TRUE(poll_until(10s, [&] { return fixture.out().find("ready\n") != std::string::npos; }))
        << describe(fixture);
    // Words are read in pairs. The closing "ready" is taken as a name with no address after it,
    // which fails the read and ends the loop, so it doesn't enter the map. In base 16 stoull
    // accepts the 0x prefix.
    std::istringstream lines(fixture.out());
    for (std::string name, address; lines >> name >> address;) {
        addresses[name] = std::stoull(address, nullptr, 16);
    }
    return addresses;
}

ProbeOptions fixture(const char* path, std::vector<std::string> args) {
    ProbeOptions options = built_program(path);
    options.args = std::move(args);
    return options;
}

// Samples the processes every 20 ms until the first of `want` is hung; false after 10 s.
bool wait_until_hung(HangWatch& watch, const std::vector<pid_t>& pids, pid_t want) {
    // Each round takes a sample from /proc at the real time, then asks for the verdict, so the
    // watch learns of progress just as often as this loop runs. Other processes of `pids` may be
    // hung as well: `want` is looked for among them.
    return poll_until(10s, [&] {
        watch.sample(pids, HangWatch::Clock::now());
        auto hung = watch.hung();
        std::this_thread::sleep_for(18ms);
        return std::find(hung.begin(), hung.end(), want) != hung.end();
    });
}

// The pointer leads into `exam.threads`, so it is good until `exam` is assigned again or
// destroyed. `futex` is empty for a thread that waits on none, and an empty one equals no address,
// not even the 0 that a lookup of an unprinted name gives.
const ThreadWait* thread_on(const Examination& exam, std::uint64_t futex) {
    for (const ThreadWait& t : exam.threads) {
        if (t.futex == futex) {
            return &t;
        }
    }
    return nullptr;
}

// Text for failure messages: `why_not` tells why a word could not be named. std::hex stays in
// force on a stream, so std::dec has to follow the address, or the next thread's tid would come
// out in hexadecimal.
std::string describe(const Examination& exam) {
    std::ostringstream text;
    for (const ThreadWait& t : exam.threads) {
        text << "  tid " << t.tid << " " << t.state << " " << t.syscall_name;
        if (t.futex) {
            text << " futex 0x" << std::hex << *t.futex << std::dec << " " << t.word.text() << " ["
                 << t.word.why_not << "]";
        }
        text << " pc " << t.pc.text() << " " << t.error << "\n";
    }
    return text.str();
}

// The path is taken from the process's own mappings, so it is the library this process really
// uses, wherever the system keeps it. Empty when no mapped file has that name, which the caller
// has to check.
std::string libc_path(pid_t pid) {
    for (const std::string& file : mapped_files(pid)) {
        if (base_name(file) == "libc.so.6") {
            return file;
        }
    }
    return {};
}

} // namespace

// A sample the watch is fed: states and counters of each thread, by tid.
struct Feed {
    // Milliseconds after the start of the case, in ascending order. No real time passes between
    // two feeds.
    int at_ms;
    std::vector<TaskSample> tasks;
};

// `hung` is the verdict expected after the last feed; what the watch says in between is not looked
// at.
struct HangCase {
    const char* what;
    std::vector<Feed> feeds;
    bool hung;
};

// The watch is fed made-up samples of a pid 42 at made-up times, so neither a process nor a sleep
// is needed and the edges can be hit to the millisecond.
TEST(HangWatch, HungOnlyWhenEveryThreadSleepsWithNoProgressForTheTime) {
    // The fields are tid, state, CPU ticks and context switches. A change in either counter
    // between two samples is progress and starts the time anew.
    const TaskSample main_asleep{10, 'S', 5, 7};
    // State D, the uninterruptible sleep, counts as asleep just as S does.
    const TaskSample other_asleep{11, 'D', 1, 2};
    // The threshold is inclusive: 300 ms is hung and 299 is not. In the case where ticks move from
    // 5 to 6 at 200 ms, the time runs from 200, so a sample at 400 has seen 200 ms of stillness
    // and one at 500 has seen 300. An ended thread (Z) doesn't stand in the way while another
    // sleeps, but a process with nothing but ended threads, or with none, is not hung.
    const HangCase cases[] = {
        {"asleep and unchanged for the time",
         {{0, {main_asleep, other_asleep}}, {300, {main_asleep, other_asleep}}},
         true},
        {"asleep, but not yet for the time",
         {{0, {main_asleep, other_asleep}}, {299, {main_asleep, other_asleep}}},
         false},
        {"one sample only", {{0, {main_asleep}}}, false},
        {"a thread's CPU ticks moved",
         {{0, {main_asleep}}, {200, {{10, 'S', 6, 7}}}, {400, {{10, 'S', 6, 7}}}},
         false},
        {"ticks moved, then still for the time",
         {{0, {main_asleep}}, {200, {{10, 'S', 6, 7}}}, {500, {{10, 'S', 6, 7}}}},
         true},
        {"a thread switched in and out",
         {{0, {main_asleep}}, {250, {{10, 'S', 5, 8}}}, {400, {{10, 'S', 5, 8}}}},
         false},
        {"a thread running",
         {{0, {main_asleep, {11, 'R', 1, 2}}},
          {400, {main_asleep, {11, 'R', 1, 2}}},
          {800, {main_asleep, {11, 'R', 1, 2}}}},
         false},
        {"a thread stopped",
         {{0, {{10, 'T', 5, 7}}}, {400, {{10, 'T', 5, 7}}}, {800, {{10, 'T', 5, 7}}}},
         false},
        {"a thread came",
         {{0, {main_asleep}}, {200, {main_asleep, other_asleep}}, {400, {main_asleep, other_asleep}}},
         false},
        {"the ended leader of live threads",
         {{0, {{10, 'Z', 5, 7}, other_asleep}}, {300, {{10, 'Z', 5, 7}, other_asleep}}},
         true},
        {"every thread ended", {{0, {{10, 'Z', 5, 7}}}, {300, {{10, 'Z', 5, 7}}}}, false},
        {"no thread", {{0, {}}, {300, {}}}, false},
    };
    for (const HangCase& c : cases) {
        // A new watch for each case, since it keeps what it saw of a pid and all cases use the
        // same one.
        HangWatch watch(kHangAfter);
        // The clock's epoch will do as a start, because the watch goes by the difference between
        // two samples.
        HangWatch::Clock::time_point start{};
        for (const Feed& feed : c.feeds) {
            watch.feed(42, feed.tasks, start + std::chrono::milliseconds(feed.at_ms));
        }
        // The whole list is compared, so a case that expects a hang wants pid 42 in it once and
        // nothing else.
        EXPECT_EQ(watch.hung() == std::vector<pid_t>{42}, c.hung) << c.what;
    }
}

// tid, state, ticks, switches (voluntary and not), voluntary switches.
TEST(HangWatch, SpinningOnlyWhenEveryThreadRunsWithNoSwitchOfItsOwnForTheTime) {
    // From `runs` to `ran` the ticks go from 5 to 35 and all switches from 7 to 9, while the
    // voluntary ones stay at 3. That is a spinning thread: it burns CPU time and gives up the CPU
    // only when it is made to. The total alone could not tell it from a thread that blocks now and
    // then.
    const TaskSample runs{10, 'R', 5, 7, 3};
    const TaskSample ran{10, 'R', 35, 9, 3}; // CPU time used, preempted twice, no switch of its own
    const TaskSample other{11, 'R', 1, 1, 1};
    const TaskSample other_ran{11, 'R', 9, 2, 1};
    struct SpinCase {
        const char* what;
        std::vector<Feed> feeds;
        bool spinning;
        // The cases without a trace line leave this out and get -1, which the loop below reads as
        // nothing to tell.
        int moved_ms = -1; // a line of its trace told then
    };
    // Spinning needs all of it at once: every live thread in state R, ticks that grew, no
    // voluntary switch, and 300 ms of that. A voluntary switch seen at 150 ms starts the time
    // anew, so 300 ms is too early and 450 is enough. A trace line does the same: told at 150, it
    // makes the sample at 200 the new start, and 500 is the first to see 300 ms.
    const SpinCase cases[] = {
        {"running for the time", {{0, {runs}}, {300, {ran}}}, true},
        {"running, but not yet for the time", {{0, {runs}}, {299, {ran}}}, false},
        {"one sample only", {{0, {runs}}}, false},
        {"runnable, but no CPU time used", {{0, {runs}}, {300, {runs}}}, false},
        {"a switch of its own",
         {{0, {runs}}, {150, {{10, 'R', 20, 9, 4}}}, {300, {{10, 'R', 35, 9, 4}}}},
         false},
        {"a switch of its own, then running for the time",
         {{0, {runs}}, {150, {{10, 'R', 20, 9, 4}}}, {450, {{10, 'R', 50, 9, 4}}}},
         true},
        {"asleep in between", {{0, {runs}}, {150, {{10, 'S', 20, 9, 3}}}, {300, {ran}}}, false},
        {"a thread asleep", {{0, {runs, {11, 'S', 1, 1, 1}}}, {300, {ran, {11, 'S', 1, 1, 1}}}}, false},
        {"every thread running", {{0, {runs, other}}, {300, {ran, other_ran}}}, true},
        {"a thread came", {{0, {runs}}, {150, {ran, other}}, {300, {ran, other_ran}}}, false},
        {"the ended leader of a running thread",
         {{0, {{10, 'Z', 5, 7, 3}, other}}, {300, {{10, 'Z', 5, 7, 3}, other_ran}}},
         true},
        {"a line in between", {{0, {runs}}, {300, {ran}}}, false, 150},
        {"a line, then running for the time",
         {{0, {runs}}, {200, {ran}}, {500, {{10, 'R', 65, 9, 3}}}},
         true,
         150},
    };
    for (const SpinCase& c : cases) {
        HangWatch watch(kHangAfter);
        HangWatch::Clock::time_point start{};
        // True from the start when the case has no line to tell, so that the branch below is not
        // entered.
        bool moved = c.moved_ms < 0;
        for (const Feed& feed : c.feeds) {
            // The line is told once, after the samples up to its time and before the first later
            // one. With 150 and feeds at 0, 200 and 500 it falls between the first and the second.
            if (!moved && feed.at_ms > c.moved_ms) {
                watch.moved(42);
                moved = true;
            }
            watch.feed(42, feed.tasks, start + std::chrono::milliseconds(feed.at_ms));
        }
        EXPECT_EQ(watch.spinning() == std::vector<pid_t>{42}, c.spinning) << c.what;
        // None of these cases may count as hung, not even those with a sleeping thread or an
        // interrupted spin: a process with a running thread is not stuck in a wait.
        EXPECT_TRUE(watch.hung().empty()) << c.what;
    }
}

// First the watch is brought to a hung verdict, as 1 s is past the threshold. Without that, the
// empty list at the end would prove nothing.
TEST(HangWatch, AProcessThatEndedIsForgotten) {
    HangWatch watch(kHangAfter);
    HangWatch::Clock::time_point start{};
    watch.feed(42, {{42, 'S', 0, 0}}, start);
    watch.feed(42, {{42, 'S', 0, 0}}, start + 1s);
    ASSERT_EQ(watch.hung(), std::vector<pid_t>{42});
    // Linux gives out no pid above 4194304, so 0x3fffffff can't belong to a process by accident.
    watch.sample({0x3fffffff}, start + 2s); // no such process: forgotten, the other kept
    watch.forget(42);
    EXPECT_TRUE(watch.hung().empty());
}

struct FutexCase {
    const char* path;
    const char* name;
};

// The program is run as PIE and as no PIE, because the way from an address in memory to one in the
// file differs: a PIE is loaded at a base that has to be subtracted, while the other runs at the
// addresses it was linked for. Each futex word is found by the address the fixture printed of
// itself and then has to carry the name and value that nm gives.
TEST(Examine, NamesTheFutexWordsOfTheProgramsOwnSymbols) {
    for (FutexCase c : {FutexCase{HANGS_PATH, "PIE"}, FutexCase{HANGS_NOPIE_PATH, "no PIE"}}) {
        SCOPED_TRACE(c.name);
        ProbeProcess hangs(fixture(c.path, {"futex"}));
        auto addresses = printed_addresses(hangs);
        HangWatch watch(kHangAfter);
        ASSERT_TRUE(wait_until_hung(watch, {hangs.pid()}, hangs.pid())) << describe_process(hangs.pid());
        Symbolizer symbols;
        Examination exam = examine(hangs.pid(), symbols);
        ASSERT_EQ(exam.threads.size(), 3U) << describe(exam);
        for (const ThreadWait& t : exam.threads) {
            // ASSERT, because the checks after it are about the word this futex names and mean
            // nothing without one.
            ASSERT_TRUE(t.futex) << describe(exam);
            EXPECT_EQ(t.syscall_name, "futex");
            EXPECT_EQ(t.word.object, c.path);
            EXPECT_TRUE(t.error.empty()) << t.error;
            // Its system call was made in the C library.
            EXPECT_EQ(base_name(t.pc.object), "libc.so.6") << describe(exam);
        }
        // operator[] gives 0 for a name the fixture did not print, and no thread is then found, so
        // a missing line shows up as the failed ASSERT below.
        const ThreadWait* main_thread = thread_on(exam, addresses["hung_futex_word"]);
        ASSERT_NE(main_thread, nullptr) << describe(exam);
        // On Linux the main thread's tid is the pid of its process.
        EXPECT_EQ(main_thread->tid, hangs.pid());
        EXPECT_EQ(main_thread->word.symbol.text(), "hung_futex_word+0x0") << describe(exam);
        EXPECT_EQ(main_thread->word.text(), "hung_futex_word+0x0 (" + base_name(c.path) + ")");
        // This word lies 4 bytes into its symbol, which a lookup by exact address would miss. If
        // nm puts hung_pair at 0x4040, the word's value is 0x4044 and its text is hung_pair+0x4.
        const ThreadWait* pair = thread_on(exam, addresses["hung_pair.second"]);
        ASSERT_NE(pair, nullptr) << describe(exam);
        EXPECT_EQ(pair->word.symbol.text(), "hung_pair+0x4") << describe(exam);
        EXPECT_EQ(nm_value(c.path, "bBdD", "hung_pair") + 4, pair->word.value);
        // Without an argument, waiting() picks the thread that tells most about the hang; here it
        // must be one with a futex.
        ASSERT_NE(exam.waiting(), nullptr);
        EXPECT_TRUE(exam.waiting()->futex);
    }
}

// Stripping takes the symbol table but moves nothing. So the word still belongs to the object and
// has the same address in it, and that address can be checked against nm's listing of the
// unstripped program. What is lost is the name, and `why_not` has to say so.
TEST(Examine, AStrippedProgramIsNamedByObjectAndAddress) {
    const std::string stripped = std::string(HANGS_PATH) + ".stripped";
    ProbeProcess hangs(fixture(stripped.c_str(), {"futex"}));
    auto addresses = printed_addresses(hangs);
    HangWatch watch(kHangAfter);
    ASSERT_TRUE(wait_until_hung(watch, {hangs.pid()}, hangs.pid())) << describe_process(hangs.pid());
    Symbolizer symbols;
    Examination exam = examine(hangs.pid(), symbols);
    const ThreadWait* t = thread_on(exam, addresses["hung_futex_word"]);
    ASSERT_NE(t, nullptr) << describe(exam);
    EXPECT_EQ(t->word.object, stripped);
    EXPECT_TRUE(t->word.in_object);
    EXPECT_TRUE(t->word.symbol.name.empty()) << t->word.symbol.name;
    EXPECT_NE(t->word.why_not.find("no symbol of " + stripped), std::string::npos) << t->word.why_not;
    // The same address of the object as the one with symbols, where nm names it.
    std::uint64_t value = nm_value(HANGS_PATH, "bBdD", "hung_futex_word");
    EXPECT_EQ(t->word.value, value);
    std::ostringstream expected;
    // With no symbol, the text falls back to the object's base name and the address in
    // hexadecimal, the form in which a reader can look it up later in a copy with symbols.
    expected << base_name(stripped) << "+0x" << std::hex << value;
    EXPECT_EQ(t->word.text(), expected.str());
}

// A program whose file is deleted, or replaced, since it was mapped: its symbols are read from
// the file it mapped, which /proc keeps for those allowed to see it (CAP_SYS_ADMIN), never from
// whatever now lies at the path.
TEST(Examine, AProgramDeletedOrReplacedOnDiskIsNamedFromTheFileItMapped) {
    for (const char* what : {"replaced", "deleted"}) {
        char dir_template[] = "/tmp/inspect-replaced-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        const std::filesystem::path program = std::filesystem::path(dir_template) / "hangs";
        std::filesystem::copy_file(HANGS_PATH, program);
        ProbeProcess hangs(fixture(program.c_str(), {"futex"}));
        // This has to come before the file is touched: once "ready" is printed, the program has
        // been executed and mapped from the original file.
        auto addresses = printed_addresses(hangs);
        if (std::string(what) == "replaced") {
            // The new file is moved into place, not written over the old one. The path then leads
            // to another inode while the process keeps its own; writing to the file of a running
            // program would be refused with ETXTBSY. The replacement has the same symbols at other
            // addresses, so names read from the path would come out wrong and be noticed.
            const std::filesystem::path other = program.string() + ".new";
            std::filesystem::copy_file(HANGS_NOPIE_PATH, other);
            std::filesystem::rename(other, program);
        } else {
            std::filesystem::remove(program);
        }
        HangWatch watch(kHangAfter);
        ASSERT_TRUE(wait_until_hung(watch, {hangs.pid()}, hangs.pid())) << describe_process(hangs.pid());
        Symbolizer symbols;
        Examination exam = examine(hangs.pid(), symbols);
        const ThreadWait* t = thread_on(exam, addresses["hung_futex_word"]);
        ASSERT_NE(t, nullptr) << what << "\n" << describe(exam);
        // The kernel adds " (deleted)" to a mapped path whose inode has lost its name. The rename
        // does that to the old file just as the removal does, so both rounds expect it.
        EXPECT_EQ(t->word.object, program.string() + " (deleted)") << what;
        struct stat st {};
        // What can be expected depends on where the test runs. With map_files present and as root,
        // the word gets its full name. Otherwise the lookup must give up with its reason, and must
        // not report a place in the object.
        if (lstat(("/proc/" + std::to_string(hangs.pid()) + "/map_files").c_str(), &st) == 0 &&
            geteuid() == 0) {
            EXPECT_EQ(t->word.text(), "hung_futex_word+0x0 (hangs (deleted))")
                << what << ": " << t->word.why_not;
        } else {
            EXPECT_FALSE(t->word.in_object) << what;
            // A test for a prefix: rfind from position 0 can match only there. What follows in the
            // message holds the pid and so varies.
            EXPECT_EQ(t->word.why_not.rfind("the file was deleted since it was mapped; stat /proc/", 0), 0U)
                << what << ": " << t->word.why_not;
        }
        std::filesystem::remove_all(dir_template);
    }
}

// Three threads, each stuck in its own way: `holder` has the mutex and blocks in read(), `waiter`
// wants the mutex, and the main thread joins one of them.
TEST(Examine, AMutexWaiterIsNamedByTheMutexAndAReaderByItsCall) {
    ProbeProcess hangs(fixture(HANGS_PATH, {"mutex"}));
    auto addresses = printed_addresses(hangs);
    HangWatch watch(kHangAfter);
    ASSERT_TRUE(wait_until_hung(watch, {hangs.pid()}, hangs.pid())) << describe_process(hangs.pid());
    Symbolizer symbols;
    Examination exam = examine(hangs.pid(), symbols);
    ASSERT_EQ(exam.threads.size(), 3U) << describe(exam);

    const ThreadWait* waiter = thread_on(exam, addresses["hung_mutex"]);
    ASSERT_NE(waiter, nullptr) << "the futex word of a mutex is its first: " << describe(exam);
    EXPECT_EQ(waiter->word.text(), "hung_mutex+0x0 (hangs)");
    EXPECT_EQ(waiter->name, "waiter");
    // The main thread comes first in the list and waits on a futex too, but its word has no name.
    // The waiter's word does, and so it is the one chosen.
    EXPECT_EQ(exam.waiting(), waiter) << describe(exam);

    // The reader waits on no futex, so thread_on() can't find it; its system call is what tells it
    // apart.
    auto reader = std::find_if(exam.threads.begin(), exam.threads.end(),
                               [](const ThreadWait& t) { return t.syscall_name == "read"; });
    ASSERT_NE(reader, exam.threads.end()) << describe(exam);
    EXPECT_FALSE(reader->futex);
    EXPECT_EQ(reader->name, "holder");
    EXPECT_EQ(reader->state, 'S');

    // pthread_join waits on the joined thread's id in its descriptor, on its stack.
    const ThreadWait& joiner = exam.threads.front();
    EXPECT_EQ(joiner.tid, hangs.pid());
    ASSERT_TRUE(joiner.futex) << describe(exam);
    EXPECT_FALSE(joiner.word.in_object) << describe(exam);
    EXPECT_EQ(joiner.word.why_not, "anonymous memory");
    // A word the caller knows comes before any named one.
    EXPECT_EQ(exam.waiting([&](std::uint64_t word) { return word == *joiner.futex; }), &joiner);
}

TEST(Examine, ASpinningThreadKeepsItsProcessFromBeingHung) {
    ProbeProcess spinning(fixture(HANGS_PATH, {"spin"}));
    ProbeProcess blocked(fixture(HANGS_PATH, {"mutex"}));
    // Called for the wait alone: both programs must have reached their state before the first
    // sample.
    printed_addresses(spinning);
    printed_addresses(blocked);
    HangWatch watch(kHangAfter);
    // Both are sampled together, in the same rounds. When the blocked one is found hung, the
    // spinning one has been watched for as long, so its absence from the list is a verdict and not
    // a matter of too little time.
    ASSERT_TRUE(wait_until_hung(watch, {spinning.pid(), blocked.pid()}, blocked.pid()));
    EXPECT_EQ(watch.hung(), std::vector<pid_t>{blocked.pid()}) << describe_process(spinning.pid());
}

// The same hang is examined twice, first with a debug root that doesn't exist and then with the
// default one. The first half holds on any machine, so it comes before the check that may skip the
// rest.
TEST(Examine, ALockInsideTheCLibraryIsNamedByItsDebugSymbols) {
    ProbeProcess hangs(fixture(HANGS_PATH, {"libc"}));
    auto addresses = printed_addresses(hangs);
    HangWatch watch(kHangAfter);
    ASSERT_TRUE(wait_until_hung(watch, {hangs.pid()}, hangs.pid()));
    std::string libc = libc_path(hangs.pid());
    ASSERT_FALSE(libc.empty());

    // Without debug symbols: the object and the address in it, its .dynsym holding no name.
    Symbolizer bare("/nonexistent");
    Examination exam = examine(hangs.pid(), bare);
    const ThreadWait* waiter = thread_on(exam, addresses["stdout_lock"]);
    ASSERT_NE(waiter, nullptr) << describe(exam);
    EXPECT_EQ(waiter->word.object, libc);
    EXPECT_TRUE(waiter->word.in_object) << describe(exam);
    EXPECT_TRUE(waiter->word.symbol.name.empty()) << waiter->word.symbol.name;

    Symbolizer symbols;
    std::string error;
    auto object = symbols.object(libc, &error);
    ASSERT_TRUE(object) << error;
    if (object->debug_file().empty()) {
        GTEST_SKIP() << "no debug file for " << libc << " (build-id " << object->build_id() << ") under "
                     << kDebugRoot << ": install libc6-dbg";
    }
    // The assignment ends the life of the threads `waiter` pointed into, so it has to be looked up
    // again.
    exam = examine(hangs.pid(), symbols);
    waiter = thread_on(exam, addresses["stdout_lock"]);
    ASSERT_NE(waiter, nullptr) << describe(exam);
    EXPECT_EQ(waiter->word.text(), "_IO_stdfile_1_lock+0x0 (libc.so.6)") << describe(exam);
    // The holder waits in read() with the lock held; the waiter's call was made by the lock's code.
    EXPECT_EQ(waiter->pc.object, libc);
    EXPECT_EQ(waiter->pc.symbol.name, "__lll_lock_wait_private") << waiter->pc.text();
    // symbol_at() takes an address as nm prints it, not an offset from the load base as
    // function_at() does. The 8 bytes added put it inside the symbol, so that it must be found by
    // its range and not by its start.
    const ElfSymbol* arena =
        object->symbol_at(nm_value(object->debug_file(), "bB", "main_arena") + 8, SymbolKind::data);
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(arena->name, "main_arena");
    // Of the five names of one function, the one a reader calls: global, unversioned.
    const ElfSymbol* sleep =
        object->symbol_at(nm_value(object->debug_file(), "t", "__clock_nanosleep"), SymbolKind::function);
    ASSERT_NE(sleep, nullptr);
    EXPECT_EQ(sleep->name, "clock_nanosleep");
}

// The address is printed by the parent and the wait is examined in the child. The two can be
// compared because fork() copies the address space, and a static lies at the same place in both.
TEST(Examine, ARustChildNamesTheStaticMutexItWaitsFor) {
    if (std::string(RUST_FORK_WAITER_PATH).empty()) {
        GTEST_SKIP() << "rustc was not found when the tests were built";
    }
    ProbeProcess parent(fixture(RUST_FORK_WAITER_PATH, {}));
    auto addresses = printed_addresses(parent);
    auto child = wait_for_child(parent.pid(), 10s);
    ASSERT_TRUE(child) << describe(parent);
    HangWatch watch(kHangAfter);
    ASSERT_TRUE(wait_until_hung(watch, {*child}, *child)) << describe_process(*child);
    Symbolizer symbols;
    Examination exam = examine(*child, symbols);
    // Only the thread that called fork() exists in the child, whatever the parent had.
    ASSERT_EQ(exam.threads.size(), 1U) << describe(exam);
    const ThreadWait& t = exam.threads.front();
    ASSERT_TRUE(t.futex) << describe(exam);
    EXPECT_EQ(t.word.symbol.readable, "rust_fork_waiter::HUNG_RUST_LOCK") << describe(exam);
    // Only the start is compared, as the hash after "17h" may change from one build to the next.
    EXPECT_EQ(t.word.symbol.name.rfind("_ZN16rust_fork_waiter14HUNG_RUST_LOCK17h", 0), 0U)
        << t.word.symbol.name;
    // The futex word need not be the first of the mutex. Taking the offset off gives the start of
    // the static, which is what the parent printed.
    EXPECT_EQ(*t.futex - t.word.symbol.offset, addresses["HUNG_RUST_LOCK"]) << describe(exam);
}

TEST(Demangled, CxxAndLegacyRustNamesAreMadeReadable) {
    // In Rust's older mangling the last part, 17 characters of "h" and 16 hex digits, is a hash
    // and is dropped. The escapes are turned back: $LT$ and $GT$ into angle brackets, $LP$ and
    // $RP$ into parentheses, $u7b$ and $u7d$ into braces, and ".." into "::". A name that can't be
    // read comes back as it was, so there is always something to show.
    const std::pair<const char*, const char*> cases[] = {
        {"_ZN16rust_fork_waiter14HUNG_RUST_LOCK17hfd200d891c813f4eE", "rust_fork_waiter::HUNG_RUST_LOCK"},
        {"_ZN4core3ptr85drop_in_place$LT$std..rt..lang_start$LT$$LP$$RP$$GT$..$u7b$$u7b$closure$u7d$$u7d$$GT$"
         "17h0123456789abcdefE",
         "core::ptr::drop_in_place<std::rt::lang_start<()>::{{closure}}>"},
        {"_ZN3std4sync5mutex14Mutex$LT$T$GT$4lock17h00000000000000ffE", "std::sync::mutex::Mutex<T>::lock"},
        {"_ZNSt6vectorIiSaIiEE9push_backERKi",
         "std::vector<int, std::allocator<int> >::push_back(int const&)"},
        {"_ZN3foo3barE", "foo::bar"}, // C++, no Rust hash
        {"_ZN3foo", "_ZN3foo"},       // cut short
        {"_ZN99fooE", "_ZN99fooE"},   // a length past the end
        {"main_arena", "main_arena"},
        {"_RNvCs1234_7mycrate4main", "_RNvCs1234_7mycrate4main"}, // v0 mangling: shown as it is
    };
    for (const auto& [name, readable] : cases) {
        EXPECT_EQ(demangled(name), readable) << name;
    }
}

namespace {

using SiteFunction = int (*)(int);

// Keeps the library loaded for as long as its functions' addresses are in use, and closes it at
// the end. `handle` is null when dlopen fails, which the test has to check first. It can't be
// copied, since each copy would close the same handle.
struct LoadedSites {
    LoadedSites() : handle(dlopen(SITES_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedSites() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
    LoadedSites(const LoadedSites&) = delete;
    LoadedSites& operator=(const LoadedSites&) = delete;
    // A function's offset from the object's load base, as the observer reports a site.
    static std::uint64_t offset_of(const void* function) {
        Dl_info info{};
        // dladdr finds the object that holds the address, and its base. A function at
        // 0x7f0000001100 in an object loaded at 0x7f0000000000 gives 0x1100, the same in each run
        // although the base changes.
        EXPECT_NE(dladdr(function, &info), 0);
        return reinterpret_cast<std::uintptr_t>(function) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    void* handle;
};

} // namespace

TEST(Sites, AnOffsetFromTheLoadBaseIsNamedByItsFunction) {
    LoadedSites sites;
    ASSERT_NE(sites.handle, nullptr) << dlerror();
    void* exported = dlsym(sites.handle, "site_exported");
    // site_hidden is static, so dlsym can't find it. The library exports a function that returns
    // its address.
    auto* hidden_address = reinterpret_cast<SiteFunction (*)()>(dlsym(sites.handle, "site_hidden_address"));
    ASSERT_NE(exported, nullptr);
    ASSERT_NE(hidden_address, nullptr);
    // The offsets point into the functions and not at their starts, as a real call site would.
    const std::uint64_t exported_at = LoadedSites::offset_of(exported) + 3;
    const std::uint64_t hidden_at = LoadedSites::offset_of(reinterpret_cast<void*>(hidden_address())) + 0x10;
    const std::string stripped = std::string(SITES_PATH) + ".stripped";
    const std::string base = base_name(SITES_PATH);

    Symbolizer symbols;
    EXPECT_EQ(symbols.site(SITES_PATH, exported_at), "site_exported+0x3 (" + base + ")");
    EXPECT_EQ(symbols.site(SITES_PATH, hidden_at), "site_hidden+0x10 (" + base + ")");
    // Stripped: .dynsym keeps the exported function; the static one is gone.
    EXPECT_EQ(symbols.site(stripped, exported_at), "site_exported+0x3 (" + base_name(stripped) + ")");
    // No name and no error either: the object was read well and just has no symbol there. `error`
    // is kept for objects that could not be read.
    SymbolLookup hidden = symbols.function_at(stripped, hidden_at);
    EXPECT_TRUE(hidden.name.empty()) << hidden.name;
    EXPECT_TRUE(hidden.error.empty()) << hidden.error;
    std::ostringstream unnamed;
    unnamed << base_name(stripped) << "+0x" << std::hex << hidden_at;
    EXPECT_EQ(symbols.site(stripped, hidden_at), unnamed.str());
}

// The last byte is where a range check is easily off by one: one further is already the next
// function or a gap. nm supplies the truth for each function of the three objects.
TEST(Sites, EveryFunctionNmListsIsNamedAtItsLastByte) {
    Symbolizer symbols;
    for (const char* path : {SITES_PATH, HANGS_PATH, HANGS_NOPIE_PATH}) {
        std::string error;
        auto object = symbols.object(path, &error);
        ASSERT_TRUE(object) << error;
        auto functions = nm_symbols(path, "tTWi");
        ASSERT_FALSE(functions.empty()) << path;
        for (const auto& [name, place] : functions) {
            auto [value, size] = place;
            if (size == 0) {
                continue; // no last byte: start-up code a linker script placed (clang's _fini)
            }
            // nm gives addresses as linked, while function_at() wants an offset from the load
            // base, hence load_start(). With a value of 0x401100, a size of 0x20 and a load start
            // of 0x400000, the last byte is at offset 0x111f and the lookup must report 0x1f into
            // the function.
            SymbolLookup lookup = symbols.function_at(path, value + size - 1 - object->load_start());
            // Aliases share the place: any name nm gives it will do.
            bool alias = false;
            // The name found must be one that nm lists at the very same start; a neighbour's name
            // fails even if its range came close.
            for (const auto& [other, other_place] : functions) {
                alias = alias || (other == lookup.name && other_place.first == value);
            }
            EXPECT_TRUE(alias) << path << ": " << name << " at 0x" << std::hex << value << " named "
                               << lookup.name;
            EXPECT_EQ(lookup.offset, size - 1) << path << ": " << name;
        }
    }
}

struct DebugPlace {
    const char* what;
    const char* from; // the file put there: "symbols" (the object's own), "other" (another build), "garbage"
    bool by_build_id; // else at Debian's <root>/<path of the object>
    bool named;
};

// Each case builds a debug root of its own holding one file, then asks for a static function that
// the stripped library can't name by itself. A name in the answer therefore proves that the file
// was used, and an empty one that it was turned down.
TEST(Sites, ADebugFileIsFoundByBuildIdOrByPathWhenItIsOfTheSameBuild) {
    const std::string stripped = std::string(SITES_PATH) + ".stripped";
    const DebugPlace cases[] = {
        {"by build-id", "symbols", true, true},
        {"at Debian's path", "symbols", false, true},
        {"another build's, by path", "other", false, false},
        {"garbage, by build-id", "garbage", true, false},
    };
    Symbolizer plain;
    std::string error;
    auto object = plain.object(stripped, &error);
    ASSERT_TRUE(object) << error;
    // The id is split after two digits to make the path: "abcdef" is looked for at
    // .build-id/ab/cdef.debug. A shorter id would leave nothing for the file's name.
    ASSERT_GT(object->build_id().size(), 2U) << "the linker gave " << stripped << " no build-id";
    const std::uint64_t hidden_at = nm_value(SITES_PATH, "t", "site_hidden") - object->load_start() + 0x10;
    // The control: with the machine's own debug files the function must be nameless, or the cases
    // below would prove nothing.
    ASSERT_TRUE(plain.function_at(stripped, hidden_at).name.empty());
    for (const DebugPlace& c : cases) {
        char root_template[] = "/tmp/inspect-debug-XXXXXX";
        ASSERT_NE(mkdtemp(root_template), nullptr);
        const std::filesystem::path root = root_template;
        // In the second form the paths are joined as strings on purpose. `stripped` is absolute,
        // and the / operator of std::filesystem drops the left side before an absolute path, which
        // would lead out of the test's root.
        const std::filesystem::path debug = c.by_build_id
                                                ? root / ".build-id" / object->build_id().substr(0, 2) /
                                                      (object->build_id().substr(2) + ".debug")
                                                : std::filesystem::path(root.string() + stripped);
        std::filesystem::create_directories(debug.parent_path());
        if (std::string(c.from) == "garbage") {
            std::ofstream(debug, std::ios::binary) << std::string(4096, 'x');
        } else {
            std::filesystem::copy_file(std::string(c.from) == "symbols" ? SITES_PATH : HANGS_PATH, debug);
        }
        Symbolizer symbols(root);
        SymbolLookup lookup = symbols.function_at(stripped, hidden_at);
        // A debug file that can't be used is no error of the lookup: the object itself was read,
        // and the function just stays without a name.
        EXPECT_EQ(lookup.error, "") << c.what;
        EXPECT_EQ(lookup.text(), c.named ? "site_hidden+0x10" : "") << c.what;
        EXPECT_EQ(symbols.object(stripped, &error)->debug_file(), c.named ? debug.string() : "") << c.what;
        std::filesystem::remove_all(root);
    }
}

namespace {

// A file that can't be opened gives an empty string and no error, so the tests check the size
// before they rely on the bytes.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The reference leads into the string's buffer: it is lost when the string is resized or assigned,
// and `offset` has to leave room for a whole T.
template <typename T> T& at(std::string& bytes, std::uint64_t offset) {
    return *reinterpret_cast<T*>(bytes.data() + offset); // NOLINT: an ELF header in a buffer of the test's
}

// A section of the library by its type, in a copy of its bytes.
Elf64_Shdr& section_of(std::string& bytes, std::uint32_t type) {
    // Gives the first section of that type in the order of the header table, to be changed in
    // place. It reads the headers to get there, so it has to be called on bytes whose headers are
    // still intact.
    const auto& header = at<Elf64_Ehdr>(bytes, 0);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        auto& section = at<Elf64_Shdr>(bytes, header.e_shoff + i * sizeof(Elf64_Shdr));
        if (section.sh_type == type) {
            return section;
        }
    }
    throw std::runtime_error("no such section");
}

struct BadObject {
    const char* what;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*damage)(std::string& bytes);
    const char* error; // what the error must say after the path
};

} // namespace

TEST(Sites, AMalformedObjectIsACleanErrorNamingIt) {
    // Each case breaks one thing that the reader has to check before it goes on. The offset ~0 - 8
    // is 0xfffffffffffffff7: adding the 56 bytes of a program header wraps round to 0x2f, so a
    // check that adds first would let it pass. The two oversized symbol tables meet different
    // limits: 1 << 40 bytes is more than the reader takes at all, while 1 << 20 is acceptable as a
    // size and fails because the file ends before it.
    const BadObject cases[] = {
        {"empty", [](std::string& b) { b.clear(); }, "the ELF header at 0x0 (64 bytes) lies beyond the end"},
        {"cut in its header", [](std::string& b) { b.resize(20); },
         "the ELF header at 0x0 (64 bytes) lies beyond"},
        {"cut before its sections", [](std::string& b) { b.resize(b.size() / 2); },
         "the section header table at"},
        {"garbage", [](std::string& b) { b.assign(4096, 'x'); }, "not an ELF file"},
        {"32-bit", [](std::string& b) { b[EI_CLASS] = ELFCLASS32; }, "not a 64-bit ELF object"},
        {"sections far away", [](std::string& b) { at<Elf64_Ehdr>(b, 0).e_shoff = 1ULL << 62; },
         "the section header table at 0x4000000000000000"},
        {"sections of odd size", [](std::string& b) { at<Elf64_Ehdr>(b, 0).e_shentsize = 7; },
         "section headers of 7 bytes"},
        {"program headers far away", [](std::string& b) { at<Elf64_Ehdr>(b, 0).e_phoff = ~0ULL - 8; },
         "a program header at 0xfffffffffffffff7"},
        {"a symbol table past the end",
         [](std::string& b) { section_of(b, SHT_SYMTAB).sh_size = 1ULL << 40; },
         "a symbol table of more than"},
        {"a symbol table cut short", [](std::string& b) { section_of(b, SHT_SYMTAB).sh_size = 1 << 20; },
         "lies beyond the end of the file"},
        {"a symbol table's names elsewhere", [](std::string& b) { section_of(b, SHT_SYMTAB).sh_link = 9999; },
         "a symbol table's string table is section 9999"},
        {"names cut short", [](std::string& b) { section_of(b, SHT_STRTAB).sh_size = 1; },
         "a symbol's name lies outside its string table"},
        {"a table of odd entries", [](std::string& b) { section_of(b, SHT_DYNSYM).sh_entsize = 5; },
         "a symbol table's entries are 5 bytes"},
    };
    const std::string good = file_bytes(SITES_PATH);
    ASSERT_GT(good.size(), sizeof(Elf64_Ehdr));
    char dir_template[] = "/tmp/inspect-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    for (const BadObject& c : cases) {
        std::string bytes = good;
        c.damage(bytes);
        const std::string path = dir + "/bad.so";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        // A new one for each case: all of them use the same path, and a Symbolizer doesn't look at
        // a file again within a second.
        Symbolizer symbols;
        SymbolLookup lookup = symbols.function_at(path, 0x1000);
        EXPECT_EQ(lookup.error.rfind(path + ": ", 0), 0U) << c.what << ": " << lookup.error;
        EXPECT_NE(lookup.error.find(c.error), std::string::npos) << c.what << ": " << lookup.error;
        EXPECT_TRUE(lookup.name.empty()) << c.what;
        // site() has no way to report an error, so it gives the base name and offset, which still
        // tells where the call was.
        EXPECT_EQ(symbols.site(path, 0x1000), "bad.so+0x1000") << c.what;
        std::remove(path.c_str());
    }

    // Neither a FIFO nor a directory is read, and opening one never blocks.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Symbolizer symbols;
    EXPECT_EQ(symbols.function_at(fifo, 0).error, fifo + ": not a regular file");
    EXPECT_EQ(symbols.function_at(dir, 0).error, dir + ": not a regular file");
    EXPECT_EQ(symbols.function_at(dir + "/missing", 0).error,
              "stat " + dir + "/missing: No such file or directory");
    std::remove(fifo.c_str());
    rmdir(dir.c_str());
}

// An object read once is read again once replaced, its sites named afresh: the file at the path
// is looked at again a second after the last look, not at every lookup.
TEST(Sites, AReplacedObjectIsReadAgainAtTheNextLookASecondOn) {
    const std::string good = file_bytes(SITES_PATH);
    char dir_template[] = "/tmp/inspect-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string replaced = std::string(dir_template) + "/replaced.so";
    std::ofstream(replaced, std::ios::binary) << good;
    auto now = std::chrono::steady_clock::now();
    // The symbolizer reads the time from `now` by reference, so the test moves its clock by
    // changing that variable and never has to sleep.
    Symbolizer symbols(kDebugRoot, [&now] { return now; });
    std::string error;
    auto object = symbols.object(replaced, &error);
    ASSERT_TRUE(object) << error;
    const std::uint64_t offset = nm_value(SITES_PATH, "T", "site_exported") - object->load_start() + 3;
    const std::string named = "site_exported+0x3 (replaced.so)";
    const std::string garbage = replaced + ": not an ELF file";
    struct Step {
        const char* what;
        std::string bytes; // written over the file first; "" for none
        std::chrono::milliseconds later;
        std::string site;
        std::string error;
    };
    std::ostringstream unnamed;
    unnamed << "replaced.so+0x" << std::hex << offset;
    // Looks at the file fall at 0, at one kRecheckAfter and at two. The garbage written after the
    // first look goes unnoticed until 1 ms before the second, and the old name is still given. The
    // error is remembered in the same way: the good bytes written after the second look are not
    // seen before the third.
    const Step steps[] = {
        {"read", "", 0ms, named, ""},
        {"replaced by garbage, within the second", std::string(4096, 'x'), Symbolizer::kRecheckAfter - 1ms,
         named, ""},
        {"a second after the last look", "", 1ms, unnamed.str(), garbage},
        {"good again, within the second", good, Symbolizer::kRecheckAfter - 1ms, unnamed.str(), garbage},
        {"a second on", "", 1ms, named, ""},
    };
    for (const Step& step : steps) {
        if (!step.bytes.empty()) {
            std::ofstream(replaced, std::ios::binary | std::ios::trunc) << step.bytes;
        }
        now += step.later;
        EXPECT_EQ(symbols.site(replaced, offset), step.site) << step.what;
        // site() can't show the error, so it is read from the frames. They are asked for at the
        // same `now` and so must agree with the site just named.
        std::vector<NamedFrame> frames = symbols.frames_at(replaced, offset, false);
        ASSERT_FALSE(frames.empty()) << step.what;
        EXPECT_EQ(frames.front().symbol.error, step.error) << step.what;
        EXPECT_EQ(frames.front().symbol.name.empty(), !step.error.empty()) << step.what;
    }
    std::filesystem::remove_all(dir_template);
}

// Bytes damaged at random, most in the headers and tables the reader trusts least: every copy
// is read or refused with its name, never a crash or an unbounded read (see the sanitizer build).
TEST(Sites, RandomDamageIsReadOrRefusedNeverACrash) {
    const std::string good = file_bytes(SITES_PATH);
    ASSERT_GT(good.size(), sizeof(Elf64_Ehdr));
    std::string copy = good;
    const auto& header = at<Elf64_Ehdr>(copy, 0);
    // Where the section header table begins in the undamaged file; from there to the end is one of
    // the three areas damaged below.
    const std::uint64_t tables = header.e_shoff;
    char dir_template[] = "/tmp/inspect-damage-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string path = std::string(dir_template) + "/damaged.so";
    std::mt19937_64 random(20261224); // NOLINT(cert-msc32-c,cert-msc51-cpp): fixed, so a failure repeats
    int refused = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string bytes = good;
        // One to eight bytes per copy. Each area is hit about a third of the time, so the 64 bytes
        // of the ELF header get as much damage as the whole file does. Spread evenly, most rounds
        // would change code or data that the reader doesn't look at.
        for (int n = 1 + static_cast<int>(random() % 8); n > 0; --n) {
            std::uint64_t where = random() % 3;
            std::uint64_t offset = where == 0   ? random() % sizeof(Elf64_Ehdr)
                                   : where == 1 ? tables + random() % (bytes.size() - tables)
                                                : random() % bytes.size();
            bytes[offset] = static_cast<char>(random());
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        try {
            // No debug root, so that what is read comes from the damaged copy alone.
            ElfSymbols symbols = ElfSymbols::load(path, "/nonexistent");
            for (std::uint64_t address :
                 {std::uint64_t{0}, std::uint64_t{0x1100}, symbols.load_start() + 0x1120}) {
                // A damaged table may yield odd symbols, but one that is returned must still hold
                // the address asked for: its value is not above it and its end is beyond it.
                if (const ElfSymbol* s = symbols.symbol_at(address, SymbolKind::any)) {
                    EXPECT_LE(s->value, address);
                    EXPECT_GT(s->value + s->size, address);
                }
            }
        } catch (const ElfError& e) {
            ++refused;
            ASSERT_NE(std::string(e.what()).find(path + ": "), std::string::npos) << e.what();
        }
    }
    EXPECT_GT(refused, 0) << "no damage was ever seen";
    std::remove(path.c_str());
    rmdir(dir_template);
}

// The wrapper rule: a lock's own functions by their readable names, as DWARF and the symbol
// tables give them; the program's functions, and look-alikes, are not.
TEST(Sites, TheLocksOwnFunctionsAreTheWrappersAndNothingElse) {
    // The words "lock" and "mutex" alone decide nothing. What counts is the function itself with
    // its namespace or class: std::mutex as a template argument or parameter doesn't make
    // push_back or run a wrapper, and mtx_locker merely begins like mtx_lock. A return type in
    // front, as in "void std::lock<...>", must be skipped.
    const std::pair<const char*, bool> cases[] = {
        {"__gthread_mutex_lock", true},
        {"__gthread_recursive_mutex_lock(__pthread_mutex_s*)", true},
        {"__glibcxx_rwlock_rdlock", true},
        {"std::mutex::lock()", true},
        {"std::recursive_timed_mutex::try_lock_for<long, std::ratio<1l, 1000l> >(std::chrono::duration<long, "
         "std::ratio<1l, 1000l> > const&)",
         true},
        {"std::lock_guard<std::mutex>::lock_guard(std::mutex&)", true},
        {"std::unique_lock<std::timed_mutex>::lock()", true},
        {"std::scoped_lock<std::mutex, std::mutex>::scoped_lock(std::mutex&, std::mutex&)", true},
        {"std::shared_lock<std::shared_mutex>::shared_lock(std::shared_mutex&)", true},
        {"void std::lock<std::mutex, std::mutex>(std::mutex&, std::mutex&)", true},
        {"std::__shared_mutex_pthread::lock_shared()", true},
        {"boost::posix::pthread_mutex_lock(pthread_mutex_t*)", true},
        {"boost::unique_lock<boost::mutex>::unique_lock(boost::mutex&)", true},
        {"boost::shared_mutex::lock_shared()", true},
        {"mtx_lock", true},
        {"take_the_lock", false},
        {"take_the_lock()", false},
        {"(anonymous namespace)::take_the_lock()", false},
        {"my::mutex::lock()", false},
        {"std::vector<std::mutex>::push_back(std::mutex&&)", false},
        {"void run<std::mutex>(std::mutex&)", false},
        {"mtx_locker", false},
        {"std::__detail::__lock_impl<std::mutex, std::mutex>(int&, int, std::mutex&, std::mutex&)", true},
        {"", false},
    };
    for (const auto& [function, wrapper] : cases) {
        EXPECT_EQ(lock_wrapper(function), wrapper) << function;
    }
}

// The instruction before a return address: the call forms of x86-64, and what is not one.
TEST(Sites, TheCallBeforeAReturnAddressIsDecoded) {
#if defined(__x86_64__)
    struct Case {
        std::string bytes; // the 8 bytes that end at the return address 0x1000
        bool call;
        // Set when the instruction itself holds the target. A call through a register or memory
        // has none to read, and is still a call.
        std::optional<std::uint64_t> target;
    };
    // A relative call counts from the return address: 10 00 00 00 is 0x10, so the target is 0x1000
    // + 0x10 = 0x1010, and f0 ff ff ff is -16, which gives 0xff0. The length 8 is passed because
    // the bytes contain zeros, at which a string made from the bare literal would end. In the last
    // case the call ends at 0xfff, one byte short of the return address, and so can't be the one
    // that returns there.
    const Case cases[] = {
        {std::string("\x90\x90\x90\xe8\x10\x00\x00\x00", 8), true, 0x1010},        // call rel32
        {std::string("\x90\x90\x90\xe8\xf0\xff\xff\xff", 8), true, 0xff0},         // backwards
        {std::string("\x90\x90\x90\x90\x90\x90\xff\xd0", 8), true, std::nullopt},  // call *%rax
        {std::string("\x90\x90\x90\x90\x90\x41\xff\xd4", 8), true, std::nullopt},  // call *%r12
        {std::string("\x90\x90\xff\x15\x00\x10\x00\x00", 8), true, std::nullopt},  // call *0x1000(%rip)
        {std::string("\x90\x90\x90\x90\xff\x54\x24\x08", 8), true, std::nullopt},  // call *0x8(%rsp)
        {std::string("\x90\x90\x90\x90\x90\x90\x90\x90", 8), false, std::nullopt}, // nops
        {std::string("\x90\x90\x90\xe9\x10\x00\x00\x00", 8), false, std::nullopt}, // jmp rel32
        {std::string("\x90\x90\x90\x90\x90\x90\xff\xe0", 8), false, std::nullopt}, // jmp *%rax
        {std::string("\x90\x90\x90\x90\x90\xff\x10\x00", 8), false, std::nullopt}, // call *(%rax), one short
    };
    for (const Case& c : cases) {
        CallBefore call = call_before(c.bytes, 0x1000);
        EXPECT_EQ(call.call, c.call) << testing::PrintToString(c.bytes);
        EXPECT_EQ(call.target, c.target) << testing::PrintToString(c.bytes);
    }
#else
    GTEST_SKIP() << "the cases are x86-64's";
#endif
}
