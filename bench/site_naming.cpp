// site_naming OBSERVER FORK_REPORT [ROUNDS]: what naming a fork's held locks costs fork-locks.
// Runs FORK_REPORT (bench/fork_report.c: 1,000 mutexes held across 64 threads) under the
// observer with the lens, its child kept two seconds so that its copy of the stacks can be read,
// and names the sites of the child's fork_held lines as fork-locks does (inspect/sites.hpp:
// symbols, lines, inlined calls, the stack unwound from the child's memory): first with every
// object and debug file still to read, then ROUNDS times (default 5) once they are read. Prints
// "sites <n> frames <n> first_ms <ms> again_ms <median ms> unread_ms <median ms>", the last the
// same without unwinding the child's memory (the call's own frames alone). Not a test:
// nothing here asserts a time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fates.hpp"
#include "sites.hpp"
#include "trace.hpp"

using namespace forkprobe;
using Clock = std::chrono::steady_clock;

namespace {

// The program's child's fork_held sites, read from the trace until its fork_done.
std::vector<Site> held_sites(int trace) {
    TraceReader reader;
    std::vector<Site> sites;
    char buffer[1 << 16];
    for (ssize_t n; (n = read(trace, buffer, sizeof buffer)) > 0;) {
        std::vector<Event> events;
        reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)), events);
        for (const Event& event : events) {
            if (event.name == EVENT_FORK_HELD) {
                sites.push_back(site_of(event));
            } else if (event.name == EVENT_FORK_DONE) {
                return sites;
            }
        }
    }
    return sites;
}

// Names every site as fork-locks does, with the stacks unwound or from what the trace told
// alone; the frames named.
std::size_t name_all(const std::vector<Site>& sites, Symbolizer& symbols, bool unwind) {
    ProcessStacks stacks(sites.front().pid, symbols);
    std::size_t frames = 0;
    for (const Site& site : sites) {
        CallSite call{site.object, site.offset.value_or(0), site.sp, site.fp};
        frames += site_frames(call, symbols, unwind ? &stacks : nullptr).frames.size();
    }
    return frames;
}

// The median of ROUNDS namings of every site, in ms.
double median_ms(const std::vector<Site>& sites, Symbolizer& symbols, bool unwind, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        Clock::time_point start = Clock::now();
        name_all(sites, symbols, unwind);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times.empty() ? 0.0 : times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: site_naming OBSERVER FORK_REPORT [ROUNDS]\n");
        return 2;
    }
    int rounds = argc == 4 ? static_cast<int>(std::strtol(argv[3], nullptr, 10)) : 5;
    int trace[2];
    if (pipe(trace) != 0) {
        std::perror("pipe");
        return 2;
    }
    pid_t program = fork();
    if (program == 0) {
        dup2(trace[1], 9);
        setenv(TRACE_ENV_FD, "9", 1);
        setenv(TRACE_ENV_LOCKS, "1", 1);
        setenv("LD_PRELOAD", argv[1], 1);
        if (freopen("/dev/null", "w", stdout) == nullptr) {
            _exit(127);
        }
        execl(argv[2], argv[2], "1", "2000", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(trace[1]);
    std::vector<Site> sites = held_sites(trace[0]);
    if (sites.empty()) {
        std::fprintf(stderr, "site_naming: the child told no held lock\n");
        return 1;
    }
    Symbolizer symbols;
    Clock::time_point start = Clock::now();
    std::size_t frames = name_all(sites, symbols, true);
    double first = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    double again = median_ms(sites, symbols, true, rounds);
    double unread = median_ms(sites, symbols, false, rounds);
    std::printf("sites %zu frames %zu first_ms %.1f again_ms %.1f unread_ms %.1f\n", sites.size(), frames,
                first, again, unread);
    char rest[4096];
    while (read(trace[0], rest, sizeof rest) > 0) {
    } // the rest of the trace, to its end: its writers never block on it
    int status = 0;
    waitpid(program, &status, 0);
    return 0;
}
