#include "elf_symbols.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "trace.hpp"

namespace forkprobe {

namespace {

// No table of a sane object comes near these; a hostile one is refused before it is read.
constexpr std::uint64_t kMaxTableBytes = std::uint64_t{256} << 20;
constexpr std::uint64_t kMaxNoteBytes = std::uint64_t{64} << 10;
constexpr std::size_t kMaxDemangled = 4096;

std::uint64_t page_size() {
    static const auto size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::uint64_t page_down(std::uint64_t value) {
    return value & ~(page_size() - 1);
}

// An open object, every read of it checked against its size.
class File {
public:
    explicit File(std::string path) : path_(std::move(path)) {
        // O_NONBLOCK: a FIFO or device named by a hostile trace must not stop us in open().
        fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd_ < 0) {
            throw ElfError("open " + path_ + ": " + std::strerror(errno));
        }
        struct stat st {};
        if (fstat(fd_, &st) != 0) {
            int err = errno;
            close(fd_);
            throw ElfError("fstat " + path_ + ": " + std::strerror(err));
        }
        if (!S_ISREG(st.st_mode)) {
            close(fd_);
            throw ElfError(path_ + ": not a regular file");
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~File() { close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::uint64_t size() const { return size_; }

    [[noreturn]] void fail(const std::string& what) const { throw ElfError(path_ + ": " + what); }

    // The bytes [offset, offset+length) of the file, which must lie inside it.
    std::string read(std::uint64_t offset, std::uint64_t length, const char* what) const {
        if (offset > size_ || length > size_ - offset) {
            fail(std::string(what) + " at " + hex_text(offset) + " (" + std::to_string(length) +
                 " bytes) lies beyond the end of the file (" + std::to_string(size_) + " bytes)");
        }
        std::string bytes(length, '\0');
        std::uint64_t done = 0;
        while (done < length) {
            ssize_t n = pread(fd_, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw ElfError("pread " + path_ + ": " + std::strerror(errno));
            }
            if (n == 0) {
                fail(std::string(what) + ": the file ended while it was read");
            }
            done += static_cast<std::uint64_t>(n);
        }
        return bytes;
    }

    template <typename T> T read_struct(std::uint64_t offset, const char* what) const {
        std::string bytes = read(offset, sizeof(T), what);
        T value{};
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The parts of one file the lookups need.
struct Parsed {
    std::vector<LoadSegment> segments;
    std::string build_id;
    std::string debuglink;
    std::vector<ElfSymbol> symbols;
};

std::string build_id_of_notes(const std::string& notes) {
    std::size_t at = 0;
    while (notes.size() - at >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr header{};
        std::memcpy(&header, notes.data() + at, sizeof header);
        at += sizeof header;
        std::uint64_t name_size = (std::uint64_t{header.n_namesz} + 3) & ~std::uint64_t{3};
        std::uint64_t desc_size = (std::uint64_t{header.n_descsz} + 3) & ~std::uint64_t{3};
        if (name_size > notes.size() - at || desc_size > notes.size() - at - name_size) {
            return {};
        }
        static constexpr char kGnu[] = "GNU";
        bool gnu = header.n_namesz == sizeof kGnu && notes.compare(at, sizeof kGnu, kGnu, sizeof kGnu) == 0;
        if (gnu && header.n_type == NT_GNU_BUILD_ID) {
            std::string id;
            static const char digits[] = "0123456789abcdef";
            for (std::uint32_t i = 0; i < header.n_descsz; ++i) {
                auto byte = static_cast<unsigned char>(notes[at + name_size + i]);
                id += digits[byte >> 4];
                id += digits[byte & 15];
            }
            return id;
        }
        at += name_size + desc_size;
    }
    return {};
}

void read_symbols(const File& file, const Elf64_Shdr& table, const Elf64_Shdr& strings, Parsed& parsed) {
    if (table.sh_entsize != sizeof(Elf64_Sym)) {
        file.fail("a symbol table's entries are " + std::to_string(table.sh_entsize) + " bytes, not " +
                  std::to_string(sizeof(Elf64_Sym)));
    }
    if (table.sh_size > kMaxTableBytes || strings.sh_size > kMaxTableBytes) {
        file.fail("a symbol table of more than " + std::to_string(kMaxTableBytes) + " bytes");
    }
    if (strings.sh_type != SHT_STRTAB) {
        file.fail("a symbol table's names are not in a string table");
    }
    std::string entries = file.read(table.sh_offset, table.sh_size, "a symbol table");
    std::string names = file.read(strings.sh_offset, strings.sh_size, "a symbol table's names");
    for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= entries.size(); at += sizeof(Elf64_Sym)) {
        Elf64_Sym sym{};
        std::memcpy(&sym, entries.data() + at, sizeof sym);
        unsigned type = ELF64_ST_TYPE(sym.st_info);
        bool function = type == STT_FUNC || type == STT_GNU_IFUNC;
        bool data = type == STT_OBJECT || type == STT_COMMON;
        // Undefined and absolute symbols have no place in the object's memory; empty ones hold nothing.
        if ((!function && !data) || sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS ||
            sym.st_size == 0) {
            continue;
        }
        if (sym.st_name >= names.size()) {
            file.fail("a symbol's name lies outside its string table");
        }
        std::string_view rest(names.data() + sym.st_name, names.size() - sym.st_name);
        auto end = rest.find('\0');
        if (end == std::string_view::npos) {
            file.fail("a symbol's name runs past the end of its string table");
        }
        ElfSymbol symbol;
        symbol.name = rest.substr(0, end);
        symbol.value = sym.st_value;
        symbol.size = sym.st_size;
        symbol.function = function;
        symbol.local = ELF64_ST_BIND(sym.st_info) == STB_LOCAL;
        parsed.symbols.push_back(std::move(symbol));
    }
}

Elf64_Ehdr read_header(const File& file) {
    auto header = file.read_struct<Elf64_Ehdr>(0, "the ELF header");
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        file.fail("not an ELF file");
    }
    if (header.e_ident[EI_CLASS] != ELFCLASS64) {
        file.fail("not a 64-bit ELF object");
    }
    const unsigned char host_data = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    if (header.e_ident[EI_DATA] != host_data) {
        file.fail("an ELF object of the other byte order");
    }
    if (header.e_phnum > 0 && header.e_phentsize != sizeof(Elf64_Phdr)) {
        file.fail("program headers of " + std::to_string(header.e_phentsize) + " bytes");
    }
    if (header.e_shnum > 0 && header.e_shentsize != sizeof(Elf64_Shdr)) {
        file.fail("section headers of " + std::to_string(header.e_shentsize) + " bytes");
    }
    return header;
}

// The PT_LOAD segments, lowest address first (where dladdr's dli_fbase and the first mapping
// start), and the PT_NOTE segments' bytes.
void read_segments(const File& file, const Elf64_Ehdr& header, Parsed& parsed, std::string& notes) {
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        auto ph = file.read_struct<Elf64_Phdr>(header.e_phoff + std::uint64_t{i} * sizeof(Elf64_Phdr),
                                               "a program header");
        if (ph.p_type == PT_LOAD) {
            if (ph.p_filesz > ph.p_memsz || ph.p_memsz > UINT64_MAX - ph.p_vaddr) {
                file.fail("a PT_LOAD segment larger in the file than in memory, or past the address space");
            }
            parsed.segments.push_back({ph.p_offset, ph.p_vaddr, ph.p_filesz, ph.p_memsz});
        } else if (ph.p_type == PT_NOTE && ph.p_filesz <= kMaxNoteBytes && notes.size() < kMaxNoteBytes &&
                   ph.p_offset <= file.size() && ph.p_filesz <= file.size() - ph.p_offset) {
            notes += file.read(ph.p_offset, ph.p_filesz, "a note segment");
        }
    }
    std::sort(parsed.segments.begin(), parsed.segments.end(),
              [](const LoadSegment& a, const LoadSegment& b) { return a.vaddr < b.vaddr; });
}

// The symbol tables, the notes (where no PT_NOTE had them) and the debug link.
void read_sections(const File& file, const Elf64_Ehdr& header, Parsed& parsed, std::string& notes) {
    std::vector<Elf64_Shdr> sections;
    if (header.e_shnum > 0) {
        std::string table = file.read(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr),
                                      "the section header table");
        sections.resize(header.e_shnum);
        std::memcpy(sections.data(), table.data(), table.size());
    }
    std::string section_names;
    if (header.e_shstrndx != SHN_UNDEF && header.e_shstrndx < sections.size()) {
        const Elf64_Shdr& names = sections[header.e_shstrndx];
        if (names.sh_type == SHT_STRTAB && names.sh_size <= kMaxTableBytes) {
            section_names = file.read(names.sh_offset, names.sh_size, "the section names");
        }
    }
    auto named = [&](const Elf64_Shdr& section, const char* name) {
        return section.sh_name < section_names.size() &&
               std::strcmp(section_names.c_str() + section.sh_name, name) == 0;
    };
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type == SHT_SYMTAB || section.sh_type == SHT_DYNSYM) {
            if (section.sh_link >= sections.size()) {
                file.fail("a symbol table's string table is section " + std::to_string(section.sh_link) +
                          " of " + std::to_string(sections.size()));
            }
            // A debug file's .dynsym is NOBITS: its contents stayed in the object.
            if (sections[section.sh_link].sh_type != SHT_NOBITS) {
                read_symbols(file, section, sections[section.sh_link], parsed);
            }
        } else if (section.sh_type == SHT_NOTE && notes.empty() && section.sh_size <= kMaxNoteBytes) {
            notes = file.read(section.sh_offset, section.sh_size, "a note section");
        } else if (section.sh_type == SHT_PROGBITS && named(section, ".gnu_debuglink") &&
                   section.sh_size <= 4096) {
            std::string link = file.read(section.sh_offset, section.sh_size, "the debug link");
            parsed.debuglink = link.substr(0, link.find('\0'));
        }
    }
}

Parsed parse(const File& file) {
    Elf64_Ehdr header = read_header(file);
    Parsed parsed;
    std::string notes;
    read_segments(file, header, parsed, notes);
    read_sections(file, header, parsed, notes);
    parsed.build_id = build_id_of_notes(notes);
    return parsed;
}

std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The debug file for an object: by build-id, else where Debian and gdb's debug link put it.
std::vector<std::string> debug_candidates(const std::string& path, const Parsed& parsed,
                                          const std::string& root) {
    std::vector<std::string> candidates;
    if (parsed.build_id.size() > 2) {
        candidates.push_back(root + "/.build-id/" + parsed.build_id.substr(0, 2) + "/" +
                             parsed.build_id.substr(2) + ".debug");
    }
    if (!path.empty() && path[0] == '/') {
        candidates.push_back(root + path);
        candidates.push_back(root + path + ".debug");
        if (!parsed.debuglink.empty() && parsed.debuglink.find('/') == std::string::npos) {
            candidates.push_back(root + directory_of(path) + "/" + parsed.debuglink);
        }
    }
    return candidates;
}

bool rust_legacy_hash(const std::string& part) {
    return part.size() == 17 && part[0] == 'h' &&
           std::all_of(part.begin() + 1, part.end(), [](char c) { return std::isxdigit(c) != 0; });
}

// One part of a legacy Rust path, its $..$ escapes decoded; nothing if it is not one.
std::optional<std::string> rust_part(std::string part) {
    static const std::pair<const char*, const char*> escapes[] = {{"SP", "@"}, {"BP", "*"}, {"RF", "&"},
                                                                  {"LT", "<"}, {"GT", ">"}, {"LP", "("},
                                                                  {"RP", ")"}, {"C", ","}};
    if (part.rfind("_$", 0) == 0) {
        part.erase(0, 1);
    }
    std::string out;
    for (std::size_t i = 0; i < part.size();) {
        if (part[i] == '$') {
            auto close = part.find('$', i + 1);
            if (close == std::string::npos) {
                return std::nullopt;
            }
            std::string code = part.substr(i + 1, close - i - 1);
            const auto* known = std::find_if(std::begin(escapes), std::end(escapes),
                                             [&](const auto& e) { return code == e.first; });
            if (known != std::end(escapes)) {
                out += known->second;
            } else if (code.size() == 3 && code[0] == 'u' && std::isxdigit(code[1]) &&
                       std::isxdigit(code[2])) {
                out += static_cast<char>(std::stoi(code.substr(1), nullptr, 16));
            } else {
                return std::nullopt;
            }
            i = close + 1;
        } else if (part.compare(i, 2, "..") == 0) {
            out += "::";
            i += 2;
        } else {
            out += part[i++];
        }
    }
    return out;
}

std::optional<std::string> rust_legacy_demangled(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t at = 3; // after "_ZN"
    while (at < name.size() && name[at] != 'E') {
        std::size_t length = 0;
        std::size_t digits = 0;
        while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) && digits < 6) {
            length = length * 10 + static_cast<std::size_t>(name[at++] - '0');
            ++digits;
        }
        if (digits == 0 || length > name.size() - at) {
            return std::nullopt;
        }
        parts.push_back(name.substr(at, length));
        at += length;
    }
    if (at >= name.size() || parts.size() < 2 || !rust_legacy_hash(parts.back())) {
        return std::nullopt;
    }
    parts.pop_back();
    std::string out;
    for (const std::string& part : parts) {
        auto decoded = rust_part(part);
        if (!decoded) {
            return std::nullopt;
        }
        out += (out.empty() ? "" : "::") + *decoded;
    }
    return out;
}

// Of symbols that hold an address, the innermost (the nearest start, then the smallest); of equal
// ones the name a reader knows: global, unversioned (a debug file's .symtab names compatibility
// symbols "name@VERSION"), short.
bool better_name(const ElfSymbol& a, const ElfSymbol& b) {
    auto rank = [](const ElfSymbol& s) {
        return std::make_tuple(~s.value, s.size, s.name.find('@') != std::string::npos, s.local,
                               s.name.size(), s.name);
    };
    return rank(a) < rank(b);
}

} // namespace

ElfSymbols ElfSymbols::load(const std::string& path, const std::string& debug_root) {
    File file(path);
    Parsed parsed = parse(file);
    ElfSymbols symbols;
    symbols.path_ = path;
    symbols.segments_ = std::move(parsed.segments);
    symbols.build_id_ = parsed.build_id;
    std::vector<ElfSymbol> all = std::move(parsed.symbols);
    for (const std::string& candidate : debug_candidates(path, parsed, debug_root)) {
        if (access(candidate.c_str(), F_OK) != 0) {
            continue;
        }
        try {
            File debug(candidate);
            Parsed extra = parse(debug);
            // A debug file of another build of the object would name the wrong symbols.
            if (extra.build_id != parsed.build_id) {
                continue;
            }
            all.insert(all.end(), std::make_move_iterator(extra.symbols.begin()),
                       std::make_move_iterator(extra.symbols.end()));
            symbols.debug_file_ = candidate;
            break;
        } catch (const ElfError&) {
            continue; // a broken debug file is not the object: its own symbols still stand
        }
    }
    symbols.add_symbols(std::move(all));
    return symbols;
}

void ElfSymbols::add_symbols(std::vector<ElfSymbol> symbols) {
    auto key = [](const ElfSymbol& s) { return std::tie(s.value, s.size, s.name, s.function); };
    std::sort(symbols.begin(), symbols.end(),
              [&](const ElfSymbol& a, const ElfSymbol& b) { return key(a) < key(b); });
    // .symtab and .dynsym, and the debug file, name most symbols twice.
    symbols.erase(std::unique(symbols.begin(), symbols.end(),
                              [&](const ElfSymbol& a, const ElfSymbol& b) { return key(a) == key(b); }),
                  symbols.end());
    symbols_ = std::move(symbols);
    // Every earlier symbol that holds a symbol's start holds that of its predecessor too, or is
    // it: so the chain of nearest holders from one symbol visits every symbol that holds it.
    holder_.assign(symbols_.size(), kNone);
    for (std::size_t i = 1; i < symbols_.size(); ++i) {
        std::size_t c = i - 1;
        while (c != kNone && symbols_[i].value - symbols_[c].value >= symbols_[c].size) {
            c = holder_[c];
        }
        holder_[i] = c;
    }
}

std::uint64_t ElfSymbols::load_start() const {
    return segments_.empty() ? 0 : page_down(segments_.front().vaddr);
}

std::uint64_t ElfSymbols::first_offset() const {
    return segments_.empty() ? 0 : page_down(segments_.front().offset);
}

bool ElfSymbols::maps_address(std::uint64_t address) const {
    return std::any_of(segments_.begin(), segments_.end(), [&](const LoadSegment& s) {
        return address >= page_down(s.vaddr) && address - s.vaddr < s.memsz;
    });
}

const ElfSymbol* ElfSymbols::symbol_at(std::uint64_t address, SymbolKind kind) const {
    auto after = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                                  [](std::uint64_t a, const ElfSymbol& s) { return a < s.value; });
    if (after == symbols_.begin()) {
        return nullptr;
    }
    // Any symbol that holds the address holds the start of the last one at or below it.
    const ElfSymbol* best = nullptr;
    for (auto c = static_cast<std::size_t>(after - symbols_.begin()) - 1; c != kNone; c = holder_[c]) {
        const ElfSymbol& s = symbols_[c];
        bool wanted = kind == SymbolKind::any || (kind == SymbolKind::function) == s.function;
        if (wanted && address - s.value < s.size && (best == nullptr || better_name(s, *best))) {
            best = &s;
        }
    }
    return best;
}

std::string demangled(const std::string& name) {
    if (name.rfind("_ZN", 0) == 0) {
        if (auto rust = rust_legacy_demangled(name)) {
            return *rust;
        }
    }
    // The C++ demangler recurses as deep as a name nests: a hostile object's names are cut off.
    if (name.rfind("_Z", 0) == 0 && name.size() <= kMaxDemangled) {
        int status = 0;
        char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        if (status == 0 && text != nullptr) {
            std::string out(text);
            std::free(text); // NOLINT(cppcoreguidelines-no-malloc): __cxa_demangle's buffer is malloc'd
            return out;
        }
    }
    return name;
}

std::string SymbolLookup::text() const {
    if (name.empty()) {
        return {};
    }
    return readable + "+" + hex_text(offset);
}

std::shared_ptr<const ElfSymbols> Symbolizer::object(const std::string& path, std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *error = "stat " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::int64_t mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    auto found = cache_.find(path);
    if (found != cache_.end() && found->second.dev == st.st_dev && found->second.ino == st.st_ino &&
        found->second.size == st.st_size && found->second.mtime_ns == mtime_ns) {
        *error = found->second.error;
        return found->second.symbols;
    }
    Entry entry;
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    entry.size = st.st_size;
    entry.mtime_ns = mtime_ns;
    try {
        entry.symbols = std::make_shared<const ElfSymbols>(ElfSymbols::load(path, debug_root_));
    } catch (const ElfError& e) {
        entry.error = e.what();
    }
    *error = entry.error;
    auto symbols = entry.symbols;
    cache_[path] = std::move(entry);
    return symbols;
}

SymbolLookup Symbolizer::symbol_at(const std::string& path, std::uint64_t address, SymbolKind kind) {
    SymbolLookup lookup;
    auto symbols = object(path, &lookup.error);
    if (!symbols) {
        return lookup;
    }
    if (const ElfSymbol* s = symbols->symbol_at(address, kind)) {
        lookup.name = s->name;
        lookup.readable = demangled(s->name);
        lookup.offset = address - s->value;
    }
    return lookup;
}

SymbolLookup Symbolizer::function_at(const std::string& path, std::uint64_t offset) {
    std::string error;
    auto symbols = object(path, &error);
    if (!symbols) {
        SymbolLookup lookup;
        lookup.error = error;
        return lookup;
    }
    return symbol_at(path, symbols->load_start() + offset, SymbolKind::function);
}

std::string Symbolizer::site(const std::string& path, std::uint64_t offset) {
    std::string base = path.substr(path.rfind('/') + 1);
    SymbolLookup lookup = function_at(path, offset);
    if (lookup.name.empty()) {
        return base + "+" + hex_text(offset);
    }
    return lookup.text() + " (" + base + ")";
}

} // namespace forkprobe
