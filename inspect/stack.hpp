#ifndef FORK_PROBE_STACK_HPP
#define FORK_PROBE_STACK_HPP

// A process's stacks read from outside: its memory through /proc/PID/mem and its mappings, and
// the frames the objects' call-frame information finds there (libdwfl's unwinder, from
// registers of the caller's choosing), each return address checked against the call that must
// have made it. Memory read after the fact (a child's copy of its parent's stacks) may hold
// frames of functions that have returned since: those checks tell where the frames stop being
// the stack's.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "elf_symbols.hpp"
#include "hang.hpp"

namespace forkprobe {

// Where a thread's code was, as far as it is known.
struct Registers {
    std::uint64_t pc = 0;
    bool pc_returns = false; // pc is a return address (a call's next instruction): looked up at the call
    std::optional<std::uint64_t> sp;
    std::optional<std::uint64_t> fp;
};

// What the instruction before a return address is.
struct CallBefore {
    bool call = false;                   // a call instruction ends right at the return address
    std::optional<std::uint64_t> target; // its target, for a direct call
};

// The bytes that end at a return address (up to 8 of them), decoded as this machine's calls:
// x86-64's call rel32 and call r/m, aarch64's BL and BLR.
CallBefore call_before(const std::string& bytes, std::uint64_t return_address);

// The frames above a start, found by unwinding.
struct Unwound {
    std::vector<std::uint64_t> returns; // each frame's return address, innermost first
    bool intact = true;                 // false: the frame after the last did not follow from a call
    bool outermost = false;             // the last is the thread's outermost frame, as the CFI ends it
    std::string why;                    // why the frames end, where the unwinder said
};

class ProcessStacks {
public:
    // Reads the process's mappings and opens its memory; throws InspectError when it cannot.
    ProcessStacks(pid_t pid, Symbolizer& symbols);
    ~ProcessStacks();
    ProcessStacks(const ProcessStacks&) = delete;
    ProcessStacks& operator=(const ProcessStacks&) = delete;

    pid_t pid() const { return pid_; }

    // The process's bytes at [address, address+length), each page as first read (the process is
    // taken not to change meanwhile: a blocked process, a child's copy of its parent's stacks);
    // nothing where they cannot be read.
    std::optional<std::string> read(std::uint64_t address, std::size_t length) const;

    // The object whose code holds an address: where it was read, and the offset from its load start.
    std::optional<std::pair<std::string, std::uint64_t>> code_at(std::uint64_t address);

    // Where an offset from an object's load start lies in this process: the same file (device and
    // inode) mapped from its first segment; nothing where it is not mapped.
    std::optional<std::uint64_t> address_in(const std::string& object, std::uint64_t offset);

    // Whether the return address follows a call, in code; after_the_fact (memory that may have
    // changed since the frames were made), one that entered the function holding `below` (a
    // return address itself where below_returns): a direct call's target must be that function,
    // through the PLT where it goes there, and an indirect call is taken at its word. A live
    // thread's frames are its own, and a tail call there makes the two differ.
    bool follows_call(std::uint64_t return_address, std::uint64_t below, bool below_returns,
                      bool after_the_fact);

    // The frames above the start, at most max, each checked with follows_call.
    Unwound unwind(const Registers& start, std::size_t max, bool after_the_fact);

    // The targets of the direct calls in the function that holds an address (its symbol's
    // extent), and where those through the PLT go: every run of bytes that decodes as a call is
    // taken as one, so a target may be none.
    std::vector<std::uint64_t> calls_in(std::uint64_t address);

    // The first of the words from `from` on (at most `words`, to the end of its mapping) that
    // returns after a call in code and that `accept` takes, as the registers of the frame it
    // returns to: pc the word, sp the next slot, fp the word below it (where a callee built
    // with frame pointers saved its caller's; a guess the call-frame information may not need).
    std::optional<Registers> return_above(std::uint64_t from, std::size_t words,
                                          const std::function<bool(const Registers&)>& accept);

    struct Session; // libdwfl's, with its callbacks

private:
    int walk_from(const Registers& from, void* walk);
    std::optional<Registers> frame_above(std::uint64_t pc, std::uint64_t sp);
    // The function that holds an address, by its symbol: where it starts here, and its size.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> function_extent(std::uint64_t address);
    std::optional<std::uint64_t> through_plt(std::uint64_t target) const;
    struct Code {
        std::string file;                         // where its object was read
        std::uint64_t start = 0;                  // where the object's load start lies here
        std::shared_ptr<const ElfSymbols> object; // null: no object's code
    };
    pid_t pid_;
    Symbolizer& symbols_;
    int memory_ = -1;
    std::vector<Mapping> maps_;
    std::map<std::uint64_t, Code> code_; // by the start of the mapping that holds it
    mutable std::map<std::uint64_t, std::string>
        pages_; // the process's memory as read, by page; "": unreadable
    std::unique_ptr<Session> session_;
};

} // namespace forkprobe

#endif
