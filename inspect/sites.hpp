#ifndef FORK_PROBE_SITES_HPP
#define FORK_PROBE_SITES_HPP

// Where a lock call was made, told in frames of code: the call's own return address, then the
// frames unwound from the caller's stack and frame pointers as the observer read them at the
// call, through the stack as the process's memory holds it (a child's copy of its parent's);
// which of those frames is the program's own, the first outside the lock's wrapper functions;
// where they end early, the nearest caller still on the stack; and a hung process's stacks,
// from the registers the kernel tells.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "elf_symbols.hpp"
#include "stack.hpp"

namespace forkprobe {

// What the observer recorded at a lock call (trace_format.h's site fields).
struct CallSite {
    std::string object;              // the call's return address: the object and
    std::uint64_t offset = 0;        // the offset from its load start
    std::optional<std::uint64_t> sp; // the caller's stack pointer once the call returned
    std::optional<std::uint64_t> fp; // its frame pointer register
};

struct SiteFrames {
    std::vector<NamedFrame> frames; // innermost first, an inlined call before its caller
    std::size_t own = 0;            // the first frame outside the lock's wrappers
    std::string note;               // "" or why the frames end where they do
    // Where the frames end before the stack does: the nearest function still on the stack
    // that called them, through frames that have returned since. Its frame is that of its
    // latest call, whose line is not the lock call's.
    std::optional<NamedFrame> caller;
};

// Whether a function (as NamedFrame::function names it) is one of a lock's own wrappers: the C++
// libraries' lock members and guards, libstdc++'s __gthread_ layer, Boost.Thread's, the C
// library's C11 functions (the table is fork-locks(1)'s).
bool lock_wrapper(const std::string& function);

// The frames of the site, at most max: those at the call's return address, then those unwound
// from the process's memory where stacks reads it (the child's copy of its parent's; null when
// none can be read), checked as frames read after the fact; where those end before the
// program's own frame or are not intact, the caller found above the caller's stack pointer.
SiteFrames site_frames(const CallSite& site, Symbolizer& symbols, ProcessStacks* stacks,
                       std::size_t max = 32);

// Every frame of a stack, named: the start's, then each return address's.
std::vector<NamedFrame> stack_frames(const Registers& start, const Unwound& unwound, Symbolizer& symbols,
                                     ProcessStacks& stacks);

// Each thread's stack, as a debugger's backtrace shows it: a line per thread, then one per
// frame ("#1  __lll_lock_wait (lowlevellock.c:49) in libc.so.6"), from the registers the kernel
// tells of a thread blocked in a system call, unwound through the process's memory.
std::vector<std::string> thread_stacks(const Examination& exam, Symbolizer& symbols, std::size_t max = 32);

} // namespace forkprobe

#endif
