#include "stack.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace forkprobe {

namespace {

// The DWARF numbers of the stack and frame pointers.
#if defined(__x86_64__)
constexpr int kSpRegister = 7;
constexpr int kFpRegister = 6;
#elif defined(__aarch64__)
constexpr int kSpRegister = 31;
constexpr int kFpRegister = 29;
#else
// A machine whose numbers are not known here: no register is given, and the unwinding ends at
// the start's own frame.
constexpr int kSpRegister = -1;
constexpr int kFpRegister = -1;
#endif

constexpr std::size_t kCallBytes = 8; // the longest call instruction looked for, and then some

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A mapped file opened as the symbols' reader opens it; the vDSO, and a file deleted since it was
// mapped, as libdwfl reads them from the process's memory.
int find_process_elf(Dwfl_Module* module, void** userdata, const char* name, Dwarf_Addr base,
                     char** file_name, Elf** elfp) {
    if (name != nullptr && name[0] == '/' && !ends_with(name, " (deleted)")) {
        try {
            auto [fd, elf] = open_object(name);
            *elfp = elf;
            *file_name = strdup(name);
            return fd;
        } catch (const ElfError&) {
            errno = 0;
            return -1;
        }
    }
    return dwfl_linux_proc_find_elf(module, userdata, name, base, file_name, elfp);
}

// The objects' own .eh_frame is what unwinding needs: no debug file is looked for.
int no_debug_file(Dwfl_Module* /*module*/, void** /*userdata*/, const char* /*name*/, Dwarf_Addr /*base*/,
                  const char* /*file_name*/, const char* /*debuglink*/, GElf_Word /*crc*/, char** /*found*/) {
    errno = 0;
    return -1;
}

const Dwfl_Callbacks kProcessCallbacks = {find_process_elf, no_debug_file, nullptr, nullptr};

} // namespace

namespace {

#if defined(__x86_64__)
// call r/m64 (FF /2) of `length` bytes, its ModRM byte, a SIB byte and a displacement as the
// ModRM says, ending where the bytes do.
bool indirect_call(const std::string& bytes, std::size_t length) {
    auto back = [&](std::size_t n) { return static_cast<unsigned char>(bytes[bytes.size() - n]); };
    unsigned modrm = back(length - 1);
    if (back(length) != 0xff || ((modrm >> 3) & 7) != 2) {
        return false;
    }
    unsigned mod = modrm >> 6;
    unsigned rm = modrm & 7;
    std::size_t expected = 2;
    if (mod != 3 && rm == 4) {
        ++expected;
        if (length >= 3 && mod == 0 && (back(length - 2) & 7) == 5) {
            expected += 4; // a SIB with no base register: a 32-bit displacement
        }
    }
    expected += mod == 0 && rm == 5 ? 4 : mod == 1 ? 1 : mod == 2 ? 4 : 0;
    return expected == length;
}
#endif

} // namespace

CallBefore call_before(const std::string& bytes, std::uint64_t return_address) {
    CallBefore found;
#if defined(__x86_64__)
    if (bytes.size() >= 5 && static_cast<unsigned char>(bytes[bytes.size() - 5]) == 0xe8) {
        std::int32_t relative = 0;
        std::memcpy(&relative, bytes.data() + bytes.size() - 4, sizeof relative);
        found.call = true;
        found.target = return_address + static_cast<std::uint64_t>(static_cast<std::int64_t>(relative));
        return found;
    }
    for (std::size_t length = 2; length <= 7 && length <= bytes.size() && !found.call; ++length) {
        found.call = indirect_call(bytes, length);
    }
#elif defined(__aarch64__)
    if (bytes.size() >= 4) {
        std::uint32_t insn = 0;
        std::memcpy(&insn, bytes.data() + bytes.size() - 4, sizeof insn);
        if ((insn & 0xfc000000U) == 0x94000000U) { // BL imm26
            auto offset =
                static_cast<std::int64_t>(static_cast<std::uint64_t>(insn & 0x03ffffffU) << 38) >> 36;
            found.call = true;
            found.target = return_address - 4 + static_cast<std::uint64_t>(offset);
        } else if ((insn & 0xfffffc1fU) == 0xd63f0000U) { // BLR
            found.call = true;
        }
    }
#endif
    return found;
}

struct ProcessStacks::Session {
    ProcessStacks* owner = nullptr;
    Dwfl* dwfl = nullptr;
    Registers start; // of the one thread being unwound
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (dwfl != nullptr) {
            dwfl_end(dwfl);
        }
    }
};

namespace {

// libdwfl's threads: one, at whatever registers the caller gives.
pid_t no_more_threads(Dwfl* /*dwfl*/, void* /*arg*/, void** /*thread_arg*/) {
    return 0;
}

bool the_thread(Dwfl* /*dwfl*/, pid_t /*tid*/, void* arg, void** thread_arg) {
    *thread_arg = arg;
    return true;
}

bool read_word(Dwfl* /*dwfl*/, Dwarf_Addr address, Dwarf_Word* result, void* arg);

bool initial_registers(Dwfl_Thread* thread, void* arg);

const Dwfl_Thread_Callbacks kThreadCallbacks = {no_more_threads,   the_thread, read_word,
                                                initial_registers, nullptr,    nullptr};

} // namespace

ProcessStacks::ProcessStacks(pid_t pid, Symbolizer& symbols) : pid_(pid), symbols_(symbols) {
    std::string path = "/proc/" + std::to_string(pid) + "/mem";
    memory_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (memory_ < 0) {
        throw InspectError("open " + path + ": " + std::strerror(errno));
    }
    try {
        maps_ = read_maps(pid);
    } catch (const InspectError&) {
        close(memory_);
        throw;
    }
    session_ = std::make_unique<Session>();
    session_->owner = this;
    session_->dwfl = dwfl_begin(&kProcessCallbacks);
    if (session_->dwfl != nullptr) {
        dwfl_report_begin(session_->dwfl);
        int rc = dwfl_linux_proc_report(session_->dwfl, pid);
        dwfl_report_end(session_->dwfl, nullptr, nullptr);
        if (rc != 0 || !dwfl_attach_state(session_->dwfl, nullptr, pid, &kThreadCallbacks, session_.get())) {
            dwfl_end(session_->dwfl);
            session_->dwfl = nullptr; // no unwinding: the frames recorded at the call stand alone
        }
    }
}

ProcessStacks::~ProcessStacks() {
    session_.reset();
    close(memory_);
}

std::optional<std::string> ProcessStacks::read(std::uint64_t address, std::size_t length) const {
    // A page at a time, each read once: an unwinding reads a few words of the same pages again
    // and again, and each read of /proc/PID/mem is a system call.
    constexpr std::uint64_t kPage = 4096;
    std::string bytes;
    for (std::uint64_t at = address; at < address + length || length == 0;) {
        std::uint64_t page = at & ~(kPage - 1);
        auto found = pages_.find(page);
        if (found == pages_.end()) {
            std::string text(kPage, '\0');
            ssize_t n = pread(memory_, text.data(), kPage, static_cast<off_t>(page));
            if (n != static_cast<ssize_t>(kPage)) {
                text.clear(); // not all of it readable: nothing of it is taken
            }
            found = pages_.emplace(page, std::move(text)).first;
        }
        if (found->second.empty()) {
            return std::nullopt;
        }
        std::size_t take = std::min<std::uint64_t>(page + kPage - at, address + length - at);
        bytes.append(found->second, at - page, take);
        at += take;
        if (length == 0) {
            break;
        }
    }
    return bytes;
}

namespace {

bool read_word(Dwfl* /*dwfl*/, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
    auto bytes = static_cast<ProcessStacks::Session*>(arg)->owner->read(address, sizeof *result);
    if (!bytes) {
        return false;
    }
    std::memcpy(result, bytes->data(), sizeof *result);
    return true;
}

bool initial_registers(Dwfl_Thread* thread, void* arg) {
    const Registers& start = static_cast<ProcessStacks::Session*>(arg)->start;
    for (auto [number, value] : {std::pair{kSpRegister, start.sp}, std::pair{kFpRegister, start.fp}}) {
        Dwarf_Word word = value.value_or(0);
        if (value && number >= 0 && !dwfl_thread_state_registers(thread, number, 1, &word)) {
            return false;
        }
    }
    dwfl_thread_state_register_pc(thread, start.pc);
    return true;
}

} // namespace

std::optional<std::pair<std::string, std::uint64_t>> ProcessStacks::code_at(std::uint64_t address) {
    auto holder = std::find_if(maps_.begin(), maps_.end(),
                               [&](const Mapping& m) { return address >= m.start && address < m.end; });
    if (holder == maps_.end() || !holder->executable) {
        return std::nullopt;
    }
    // Each mapping's object is found once: the maps are those of the moment this was made.
    auto code = code_.find(holder->start);
    if (code == code_.end()) {
        Code found;
        Place place = locate(pid_, maps_, address, symbols_);
        std::string error;
        found.object = place.in_object ? symbols_.object(place.file, &error) : nullptr;
        if (found.object) {
            found.file = place.file;
            found.start = address - (place.value - found.object->load_start());
        }
        code = code_.emplace(holder->start, std::move(found)).first;
    }
    if (!code->second.object) {
        return std::nullopt;
    }
    return std::make_pair(code->second.file, address - code->second.start);
}

std::optional<std::uint64_t> ProcessStacks::address_in(const std::string& object, std::uint64_t offset) {
    std::string error;
    auto symbols = symbols_.object(object, &error);
    if (!symbols) {
        return std::nullopt;
    }
    // The file the symbols were read from, which the process must have mapped.
    for (const Mapping& m : maps_) {
        if (m.inode == symbols->inode() && same_device(m, symbols->device()) &&
            m.offset == symbols->first_offset()) {
            return m.start + offset;
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ProcessStacks::function_extent(std::uint64_t address) {
    auto code = code_at(address);
    auto known =
        code
            ? code_.find(std::find_if(maps_.begin(), maps_.end(),
                                      [&](const Mapping& m) { return address >= m.start && address < m.end; })
                             ->start)
            : code_.end();
    auto object = known != code_.end() ? known->second.object : nullptr;
    const ElfSymbol* function =
        object ? object->symbol_at(object->load_start() + code->second, SymbolKind::function) : nullptr;
    if (function == nullptr) {
        return std::nullopt;
    }
    return std::make_pair(address - (object->load_start() + code->second - function->value), function->size);
}

std::vector<std::uint64_t> ProcessStacks::calls_in(std::uint64_t address) {
    constexpr std::uint64_t kLongest = 1 << 20; // bytes of one function read, at most
    auto extent = function_extent(address);
    auto bytes =
        extent && extent->second > 0 ? read(extent->first, std::min(extent->second, kLongest)) : std::nullopt;
    std::vector<std::uint64_t> targets;
    if (!bytes) {
        return targets;
    }
    for (std::size_t end = 1; end <= bytes->size(); ++end) {
        std::size_t from = end > kCallBytes ? end - kCallBytes : 0;
        CallBefore call = call_before(bytes->substr(from, end - from), extent->first + end);
        if (call.target) {
            targets.push_back(*call.target);
            if (auto resolved = through_plt(*call.target)) {
                targets.push_back(*resolved);
            }
        }
    }
    return targets;
}

// Where a PLT entry jumps: the GOT slot its "jmp *slot(%rip)" reads (after an endbr64 and a bnd
// prefix, where the linker put them).
std::optional<std::uint64_t> ProcessStacks::through_plt(std::uint64_t target) const {
#if defined(__x86_64__)
    auto bytes = read(target, 16);
    if (!bytes) {
        return std::nullopt;
    }
    std::size_t at = bytes->compare(0, 4, "\xf3\x0f\x1e\xfa") == 0 ? 4 : 0;
    at += (*bytes)[at] == '\xf2' ? 1 : 0;
    if (bytes->compare(at, 2, "\xff\x25") != 0) {
        return std::nullopt;
    }
    std::int32_t displacement = 0;
    std::memcpy(&displacement, bytes->data() + at + 2, sizeof displacement);
    std::uint64_t slot =
        target + at + 6 + static_cast<std::uint64_t>(static_cast<std::int64_t>(displacement));
    auto word = read(slot, sizeof(std::uint64_t));
    if (!word) {
        return std::nullopt;
    }
    std::uint64_t resolved = 0;
    std::memcpy(&resolved, word->data(), sizeof resolved);
    return resolved;
#else
    (void)target;
    return std::nullopt;
#endif
}

bool ProcessStacks::follows_call(std::uint64_t return_address, std::uint64_t below, bool below_returns,
                                 bool after_the_fact) {
    auto holder = std::find_if(maps_.begin(), maps_.end(), [&](const Mapping& m) {
        return return_address > m.start && return_address <= m.end;
    });
    auto bytes = return_address >= kCallBytes ? read(return_address - kCallBytes, kCallBytes) : std::nullopt;
    if (holder == maps_.end() || !holder->executable || !bytes) {
        return false;
    }
    CallBefore call = call_before(*bytes, return_address);
    if (!call.call) {
        return false;
    }
    if (!after_the_fact) {
        return true;
    }
    auto callee = function_extent(below_returns ? below - 1 : below);
    if (!call.target || !callee || *call.target == callee->first) {
        return true; // an indirect call, or a function no symbol names: the call's word is taken
    }
    auto resolved = through_plt(*call.target);
    return resolved && *resolved == callee->first;
}

namespace {

// One run of libdwfl's unwinder over a thread at the session's start registers.
struct Walk {
    ProcessStacks* self;
    Unwound* result;
    std::size_t max;
    std::uint64_t below; // the last frame's pc, and whether it is a return address
    bool below_returns;
    bool after_the_fact;
    std::optional<std::uint64_t> below_sp; // the last frame's stack pointer
    bool first = true;
};

int each_frame(Dwfl_Frame* frame, void* arg) {
    auto& w = *static_cast<Walk*>(arg);
    Dwarf_Addr pc = 0;
    bool activation = false;
    if (!dwfl_frame_pc(frame, &pc, &activation)) {
        w.result->why = dwfl_errmsg(-1);
        return DWARF_CB_ABORT;
    }
    if (std::exchange(w.first, false)) {
        return DWARF_CB_OK; // the start itself
    }
    if (pc == 0) {
        w.result->outermost = true; // the outermost frame's return address: none
        return DWARF_CB_ABORT;
    }
    if (!w.self->follows_call(pc, w.below, w.below_returns, w.after_the_fact)) {
        w.result->intact = false;
        return DWARF_CB_ABORT;
    }
    w.result->returns.push_back(pc);
    w.below = pc;
    w.below_returns = true;
    Dwarf_Word sp = 0;
    w.below_sp =
        dwfl_frame_reg(frame, kSpRegister, &sp) == 0 ? std::optional<std::uint64_t>(sp) : std::nullopt;
    return w.result->returns.size() >= w.max ? DWARF_CB_ABORT : DWARF_CB_OK;
}

} // namespace

int ProcessStacks::walk_from(const Registers& from, void* walk) {
    session_->start = from;
    return dwfl_getthread_frames(session_->dwfl, pid_, each_frame, walk);
}

Unwound ProcessStacks::unwind(const Registers& start, std::size_t max, bool after_the_fact) {
    Unwound result;
    if (session_->dwfl == nullptr) {
        result.why = "the process's objects could not be read for unwinding";
        return result;
    }
    Walk walk{this, &result, max, start.pc, start.pc_returns, after_the_fact, start.sp};
    for (int rc = walk_from(start, &walk);;) {
        result.outermost = result.outermost || rc == 0;
        if (rc > 0 || !result.intact || result.returns.size() >= max || !walk.below_sp ||
            (rc == 0 && after_the_fact)) {
            break; // a frame that did not follow, enough of them, or the end the call-frame information tells
        }
        // The unwinder ends where the call-frame information says the stack does, and where it
        // wants a register the start did not give: the frame pointer of code built with one
        // (/proc tells a blocked thread's stack pointer and pc alone, and the observer no frame
        // pointer in code without them). The next return address is then the first word above
        // the frame that follows from a direct call into its function, and from which the stack
        // goes on (at the stack's true end, none does); the saved frame pointer lies just below.
        std::string why = rc < 0 ? dwfl_errmsg(-1) : "";
        auto next = frame_above(walk.below, *walk.below_sp);
        if (!next) {
            result.why = why;
            break;
        }
        result.outermost = false;
        result.returns.push_back(next->pc);
        walk.below = next->pc;
        walk.below_returns = true;
        walk.first = true;
        walk.below_sp = next->sp;
        rc = walk_from(*next, &walk);
    }
    return result;
}

std::optional<Registers> ProcessStacks::frame_above(std::uint64_t pc, std::uint64_t sp) {
    constexpr std::size_t kScanned = 512;
    return return_above(sp + sizeof(std::uint64_t), kScanned - 1, [&](const Registers& next) {
        if (!follows_call(next.pc, pc, true, true)) {
            return false;
        }
        // A stale word of a call made and returned from: the stack does not go on from it.
        Unwound probe;
        Walk look{this, &probe, 1, next.pc, true, true, next.sp};
        int rc = walk_from(next, &look);
        return probe.intact && (!probe.returns.empty() || rc == 0);
    });
}

std::optional<Registers> ProcessStacks::return_above(std::uint64_t from, std::size_t words,
                                                     const std::function<bool(const Registers&)>& accept) {
    // Word by word (each page is read once), within the mapping that holds the first.
    auto holder = std::find_if(maps_.begin(), maps_.end(),
                               [&](const Mapping& m) { return from >= m.start && from < m.end; });
    if (holder == maps_.end()) {
        return std::nullopt;
    }
    words = std::min<std::uint64_t>(words, (holder->end - from) / sizeof(std::uint64_t));
    auto word_at = [&](std::uint64_t address) {
        std::uint64_t value = 0;
        auto bytes = read(address, sizeof value);
        if (bytes) {
            std::memcpy(&value, bytes->data(), sizeof value);
        }
        return bytes ? std::optional<std::uint64_t>(value) : std::nullopt;
    };
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t slot = from + i * sizeof(std::uint64_t);
        auto word = word_at(slot);
        if (!word) {
            break;
        }
        if (!follows_call(*word, 0, false, false)) {
            continue;
        }
        Registers next;
        next.pc = *word;
        next.pc_returns = true;
        next.sp = slot + sizeof(std::uint64_t);
        next.fp = word_at(slot - sizeof(std::uint64_t));
        if (accept(next)) {
            return next;
        }
    }
    return std::nullopt;
}

} // namespace forkprobe
