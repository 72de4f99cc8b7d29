#include "sites.hpp"

#include <algorithm>
#include <iterator>
#include <memory>

#include "trace.hpp"

namespace forkprobe {

namespace {

// A lock's own functions, by their readable names: what lies between the program's call and
// the lock call the observer sees. An entry that ends in "::", "<" or "_" is the start of the
// names it stands for; any other is a whole name, arguments or template arguments aside.
// fork-locks(1) gives the same table.
constexpr const char* kWrappers[] = {
    // libstdc++'s layer over the threads library, and its shared_mutex's
    "__gthread_",
    "__glibcxx_rwlock_",
    // the lock members of the standard mutexes, and the guards that call them
    "std::mutex::",
    "std::recursive_mutex::",
    "std::timed_mutex::",
    "std::recursive_timed_mutex::",
    "std::shared_mutex::",
    "std::shared_timed_mutex::",
    "std::__shared_mutex_pthread::",
    "std::__shared_mutex_cv::",
    "std::__timed_mutex_impl<",
    "std::lock_guard<",
    "std::unique_lock<",
    "std::scoped_lock<",
    "std::shared_lock<",
    "std::lock<",
    "std::try_lock<",
    "std::__detail::__lock_impl",
    "std::__detail::__try_lock_impl",
    // Boost.Thread's mutexes, its calls of the threads library, and its guards
    "boost::mutex::",
    "boost::recursive_mutex::",
    "boost::timed_mutex::",
    "boost::recursive_timed_mutex::",
    "boost::shared_mutex::",
    "boost::upgrade_mutex::",
    "boost::posix::",
    "boost::detail::basic_timed_mutex::",
    "boost::lock_guard<",
    "boost::unique_lock<",
    "boost::shared_lock<",
    "boost::upgrade_lock<",
    "boost::lock<",
    "boost::detail::lock_impl",
    // the C library's C11 threads
    "mtx_lock",
    "mtx_timedlock",
    "mtx_trylock",
    "__mtx_lock",
    "__mtx_timedlock",
    "__mtx_trylock",
};

// The frames a return address stands for, innermost (an inlined call) first.
void add_frames(std::vector<NamedFrame>& frames, std::vector<NamedFrame> more) {
    frames.insert(frames.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Whether the function that holds an address calls straight into the lock's path: one of its
// wrappers, or the function of the outermost frame read (last), whose callers' frames are gone.
bool calls_the_lock(std::uint64_t address, const NamedFrame& last, Symbolizer& symbols,
                    ProcessStacks& stacks) {
    for (std::uint64_t target : stacks.calls_in(address)) {
        auto code = stacks.code_at(target);
        SymbolLookup callee = code ? symbols.function_at(code->first, code->second) : SymbolLookup();
        if (callee.name.empty() || callee.offset != 0) {
            continue; // no call: a call enters a function at its start
        }
        if (lock_wrapper(callee.readable) ||
            (code->first == last.object && callee.name == last.symbol.name)) {
            return true;
        }
    }
    return false;
}

// The nearest caller still on the stack above sp, where the frames unwound from there are not
// all the stack's: the first return address above it, in code after a call, from which the
// stack unwinds intact to the thread's outermost frame, whose frames are none of the lock's
// wrappers (a stale word of theirs can chain into live frames) and whose function calls into
// the lock's path (a function called since the lock was taken has its frame where the lock's
// functions had theirs). Its function is the physical frame's, the last its address names.
std::optional<NamedFrame> live_caller(std::uint64_t sp, const NamedFrame& last, Symbolizer& symbols,
                                      ProcessStacks& stacks) {
    constexpr std::size_t kScanned = 2048; // words: 16 KiB of stack
    constexpr std::size_t kDepth = 256;    // frames from it to the outermost, at most
    std::optional<NamedFrame> found;
    stacks.return_above(sp, kScanned, [&](const Registers& from) {
        auto code = stacks.code_at(from.pc);
        std::vector<NamedFrame> frames =
            code ? symbols.frames_at(code->first, code->second, true) : std::vector<NamedFrame>();
        if (frames.empty() || std::any_of(frames.begin(), frames.end(), [](const NamedFrame& frame) {
                return lock_wrapper(frame.function());
            })) {
            return false;
        }
        Unwound unwound = stacks.unwind(from, kDepth, true);
        if (!unwound.intact || !unwound.outermost || unwound.returns.empty() ||
            !calls_the_lock(from.pc - 1, last, symbols, stacks)) {
            return false;
        }
        found = frames.back();
        return true;
    });
    return found;
}

} // namespace

bool lock_wrapper(const std::string& function) {
    // A template function's readable name starts with its return type: "void std::lock<...>(...)".
    std::size_t name = 0;
    std::size_t open = function.find_first_of("(<");
    std::size_t space = function.rfind(' ', open);
    if (space != std::string::npos && open != std::string::npos) {
        name = space + 1;
    }
    auto matches = [&](std::size_t at, const std::string& entry) {
        if (function.compare(at, entry.size(), entry) != 0) {
            return false;
        }
        char last = entry.back();
        char next = at + entry.size() < function.size() ? function[at + entry.size()] : '\0';
        return last == ':' || last == '<' || last == '_' || next == '\0' || next == '(' || next == '<';
    };
    return std::any_of(std::begin(kWrappers), std::end(kWrappers), [&](const char* entry) {
        return matches(0, entry) || (name > 0 && matches(name, entry));
    });
}

SiteFrames site_frames(const CallSite& site, Symbolizer& symbols, ProcessStacks* stacks, std::size_t max) {
    SiteFrames told;
    told.frames = symbols.frames_at(site.object, site.offset, true);
    if (told.frames.empty()) {
        return told;
    }

    // Then the stack as the process's memory holds it now, from the caller's registers.
    auto pc = stacks != nullptr && site.sp ? stacks->address_in(site.object, site.offset) : std::nullopt;
    if (pc) {
        Registers start;
        start.pc = *pc;
        start.pc_returns = true;
        start.sp = site.sp;
        start.fp = site.fp;
        Unwound unwound = stacks->unwind(start, max, true);
        for (std::uint64_t address : unwound.returns) {
            auto code = stacks->code_at(address);
            if (!code) {
                break;
            }
            add_frames(told.frames, symbols.frames_at(code->first, code->second, true));
        }
        if (!unwound.intact) {
            told.note =
                "its callers' frames were not intact at the fork: a function on the stack had returned";
        }
    }
    auto own = std::find_if(told.frames.begin(), told.frames.end(),
                            [](const NamedFrame& frame) { return !lock_wrapper(frame.function()); });
    if (own == told.frames.end()) {
        told.own = told.frames.size() - 1;
        if (told.note.empty()) {
            told.note = "the program's own frame lies beyond the frames that could be read";
        }
    } else {
        told.own = static_cast<std::size_t>(own - told.frames.begin());
    }
    if (pc && !told.note.empty()) {
        told.caller = live_caller(*site.sp, told.frames.back(), symbols, *stacks);
    }
    if (told.frames.size() > max) {
        told.frames.resize(std::max(max, told.own + 1));
    }
    return told;
}

std::vector<NamedFrame> stack_frames(const Registers& start, const Unwound& unwound, Symbolizer& symbols,
                                     ProcessStacks& stacks) {
    std::vector<NamedFrame> frames;
    std::vector<std::pair<std::uint64_t, bool>> codes = {{start.pc, start.pc_returns}};
    for (std::uint64_t address : unwound.returns) {
        codes.emplace_back(address, true);
    }
    for (const auto& [address, returns] : codes) {
        auto code = stacks.code_at(address);
        if (!code) {
            NamedFrame unknown;
            unknown.offset = address; // in no object: its address
            frames.push_back(unknown);
            continue;
        }
        add_frames(frames, symbols.frames_at(code->first, code->second, returns));
    }
    return frames;
}

std::vector<std::string> thread_stacks(const Examination& exam, Symbolizer& symbols, std::size_t max) {
    std::vector<std::string> lines;
    std::unique_ptr<ProcessStacks> stacks;
    try {
        stacks = std::make_unique<ProcessStacks>(exam.pid, symbols);
    } catch (const InspectError& e) {
        return {std::string("its stacks could not be read: ") + e.what()};
    }
    for (const ThreadWait& thread : exam.threads) {
        lines.push_back("thread " + std::to_string(thread.tid) + " [" + thread.name + "] in " +
                        (thread.syscall_name.empty() ? std::string("?") : thread.syscall_name) + ":");
        if (thread.pc_address == 0 || !thread.sp) {
            lines.push_back("  its registers are unknown" +
                            (thread.error.empty() ? "" : ": " + thread.error));
            continue;
        }
        Registers start;
        start.pc = thread.pc_address;
        start.sp = thread.sp;
        Unwound unwound = stacks->unwind(start, max, false);
        std::vector<NamedFrame> frames = stack_frames(start, unwound, symbols, *stacks);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            std::string text = frames[i].object.empty() ? hex_text(frames[i].offset) : frames[i].text();
            lines.push_back("  #" + std::to_string(i) + (i < 10 ? "  " : " ") + text);
        }
        if (!unwound.intact) {
            lines.push_back("  (the next frame did not follow from a call: the stack ends here)");
        } else if (!unwound.why.empty()) {
            lines.push_back("  (the stack could not be unwound further: " + unwound.why + ")");
        }
    }
    return lines;
}

} // namespace forkprobe
