#ifndef FORK_PROBE_ELF_SYMBOLS_HPP
#define FORK_PROBE_ELF_SYMBOLS_HPP

// The symbols and source lines of ELF objects as a tool outside the process reads them, through
// elfutils (libelf, libdwfl, libdw): the object's own .symtab or .dynsym, or those of its
// separate debug file, its DWARF line tables and the calls the compiler inlined. Objects are
// untrusted files: a malformed one is an ElfError naming it, checked before libdwfl reads it,
// and every read is bounded by the file's size and by limits of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

struct Elf; // libelf's

namespace forkprobe {

// Where separate debug files are installed: .build-id/xx/rest.debug and Debian's <path>.
inline constexpr const char* kDebugRoot = "/usr/lib/debug";

// An object whose symbols cannot be read: "PATH: what is wrong".
class ElfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class SymbolKind { function, data, any };

struct ElfSymbol {
    std::string name;        // as the table has it: untrusted bytes, to be quoted before printing
    std::uint64_t value = 0; // in the object's own address space (its link-time addresses)
    std::uint64_t size = 0;
    bool function = false; // code (STT_FUNC, STT_GNU_IFUNC); otherwise data (STT_OBJECT, STT_COMMON)
    bool local = false;    // STB_LOCAL
};

// A PT_LOAD segment: file bytes [offset, offset+filesz) at [vaddr, vaddr+memsz).
struct LoadSegment {
    std::uint64_t offset = 0;
    std::uint64_t vaddr = 0;
    std::uint64_t filesz = 0;
    std::uint64_t memsz = 0;
    bool executable = false;
};

// One frame of source at a code address, as the compiler recorded it: the function and where in
// it, or the function an inlined call sits in and the line of that call.
struct SourceFrame {
    std::string function; // readable (demangled); untrusted bytes
    std::string file;     // the source file as recorded, "" when unknown; untrusted bytes
    int line = 0;         // 0 when unknown
    bool inlined = false; // an inlined call's body: the next frame holds its call
};

// An object's own libdwfl session: the object alone, at its link-time addresses.
struct ObjectSession;
struct ObjectSessionDeleter {
    void operator()(ObjectSession* session) const;
};

// One object's load segments, symbols and debug information, read once.
class ElfSymbols {
public:
    // Reads the object at path, a regular file (opening it never blocks), with its debug file
    // under debug_root where one matches its build-id. Throws ElfError.
    static ElfSymbols load(const std::string& path, const std::string& debug_root = kDebugRoot);

    const std::string& path() const { return path_; }
    const std::vector<LoadSegment>& segments() const { return segments_; }
    const std::string& build_id() const { return build_id_; }     // lowercase hex; empty when none
    const std::string& debug_file() const { return debug_file_; } // the debug file found; or empty
    dev_t device() const { return device_; }                      // of the file read
    ino_t inode() const { return inode_; }                        // of the file read
    std::size_t symbol_count() const { return symbols_.size(); }

    // The address dladdr's dli_fbase stands for: the page of the first PT_LOAD segment.
    std::uint64_t load_start() const;

    // The file offset the object's first mapping starts at: the page of the first segment's.
    std::uint64_t first_offset() const;

    // Whether a segment's memory (its zero-filled tail included) holds the address.
    bool maps_address(std::uint64_t address) const;

    // Whether an executable segment's file bytes hold the address.
    bool code_address(std::uint64_t address) const;

    // The file's bytes of an executable segment at [address, address+length); nothing where
    // they are not all there.
    std::optional<std::string> code_bytes(std::uint64_t address, std::size_t length) const;

    // The innermost symbol of the kind whose [value, value+size) holds the address; null if none.
    const ElfSymbol* symbol_at(std::uint64_t address, SymbolKind kind) const;

    // The source frames at a code address, innermost (the inlined body) first, from the DWARF of
    // the object or its debug file; empty where there is none.
    std::vector<SourceFrame> source_at(std::uint64_t address) const;

private:
    void add_symbols(std::vector<ElfSymbol> symbols);
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::vector<LoadSegment> segments_;
    std::string build_id_;
    std::string debug_file_;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<ElfSymbol> symbols_;  // by value
    std::vector<std::size_t> holder_; // holder_[i]: the nearest earlier symbol that holds symbols_[i]'s start
    std::unique_ptr<ObjectSession, ObjectSessionDeleter> session_;
};

// An object's file opened as this reader opens them (a regular file, never blocking on open, read
// through pread): its descriptor and libelf handle, both the caller's to end. Throws ElfError.
std::pair<int, ::Elf*> open_object(const std::string& path);

// A readable form of a C++ or legacy Rust (_ZN...17h<hash>E) name; the name itself otherwise.
std::string demangled(const std::string& name);

// What a lookup found: a symbol and the offset into it, or nothing, or why the object's
// symbols could not be read.
struct SymbolLookup {
    std::string name;         // raw, as the table has it; empty when none holds the address
    std::string readable;     // demangled(name)
    std::uint64_t offset = 0; // from the symbol's start
    std::string error;        // an ElfError's text; empty when the object was read
    std::string text() const; // "main_arena+0x0" (readable), or empty when none
};

// A frame of code named: the function and, where debug information has it, the file and line.
struct NamedFrame {
    std::string object;       // the object's path
    std::uint64_t offset = 0; // the code's offset from the object's load start
    SymbolLookup symbol;      // the function that holds it
    SourceFrame source;       // empty function and file where no debug information tells
    // The function it names: its debug information's, else its symbol's; "" for neither.
    std::string function() const;
    // "take_the_lock (held.c:22) in held" with a file and line; "take_the_lock+0x1a (held)"
    // with a symbol alone; "held+0x11a9" with neither.
    std::string text() const;
};

// Objects read once each and kept; one replaced on disk since is read again, the path's file
// looked at no more than once each kRecheckAfter. Errors are kept too, so a bad file is read once.
class Symbolizer {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kRecheckAfter{1};

    // now: the steady clock the re-checks are timed by (a test's own, to replace a file in time).
    explicit Symbolizer(std::string debug_root = kDebugRoot, Now now = std::chrono::steady_clock::now)
        : debug_root_(std::move(debug_root)), now_(std::move(now)) {}

    // The object's symbols, or null with *error set to why not.
    std::shared_ptr<const ElfSymbols> object(const std::string& path, std::string* error);

    // The symbol holding an address of the object's own address space.
    SymbolLookup symbol_at(const std::string& path, std::uint64_t address, SymbolKind kind);

    // The function holding a code offset from the object's load start (dladdr's dli_fbase).
    SymbolLookup function_at(const std::string& path, std::uint64_t offset);

    // The frames of code at an offset from the object's load start, innermost first: one per
    // inlined call where the debug information records them, else the function alone. A return
    // address is looked up at the call before it (return_address), as a debugger does.
    std::vector<NamedFrame> frames_at(const std::string& path, std::uint64_t offset, bool return_address);

    // A lock site as a report shows it: "log_write+0x2a (libfoo.so.1)", or "libfoo.so.1+0x1234"
    // where no function symbol holds it (or the object cannot be read).
    std::string site(const std::string& path, std::uint64_t offset);

    const std::string& debug_root() const { return debug_root_; }

private:
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const Identity& other) const {
            return dev == other.dev && ino == other.ino && size == other.size && mtime_ns == other.mtime_ns;
        }
    };
    struct Entry {
        std::optional<Identity> identity; // none: the stat failed, and error says why
        std::chrono::steady_clock::time_point checked;
        std::shared_ptr<const ElfSymbols> symbols;
        std::string error;
        // frames_at's, by offset and return_address: a site is named once, not at every fork
        // and every stack it is on; up to kFramesKept of them, the rest named each time.
        std::map<std::pair<std::uint64_t, bool>, std::vector<NamedFrame>> frames;
    };
    static constexpr std::size_t kFramesKept = 65536;
    Entry& entry(const std::string& path);
    std::string debug_root_;
    Now now_;
    std::map<std::string, Entry> cache_;
};

} // namespace forkprobe

#endif
