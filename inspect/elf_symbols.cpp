#include "elf_symbols.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dwarf.h>
#include <elf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <string_view>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>

#include "trace.hpp"

namespace forkprobe {

namespace {

// No table of a sane object comes near these; a hostile one is refused before it is read.
constexpr std::uint64_t kMaxTableBytes = std::uint64_t{256} << 20;
constexpr std::size_t kMaxDemangled = 4096;

std::uint64_t page_size() {
    static const auto size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::uint64_t page_down(std::uint64_t value) {
    return value & ~(page_size() - 1);
}

std::string libelf_error() {
    return elf_errmsg(-1);
}

// An object opened for libelf, never blocking on a FIFO or device a hostile trace names, and
// read through pread (ELF_C_READ), never mapped: a file cut short while it is read is an error,
// not a SIGBUS.
class ElfFile {
public:
    explicit ElfFile(std::string path) : path_(std::move(path)) {
        static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
        if (!ready) {
            fail("libelf refused its version");
        }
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
        device_ = st.st_dev;
        inode_ = st.st_ino;
        elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
        if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF) {
            elf_end(elf_);
            close(fd_);
            fd_ = -1;
            elf_ = nullptr;
            check_inside(0, sizeof(Elf64_Ehdr), "the ELF header");
            fail("not an ELF file");
        }
    }
    ~ElfFile() {
        elf_end(elf_);
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    Elf* elf() const { return elf_; }
    std::uint64_t size() const { return size_; }
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }
    const std::string& path() const { return path_; }

    // Hands the descriptor and the handle over (to libdwfl, which ends them).
    std::pair<int, Elf*> release() { return {std::exchange(fd_, -1), std::exchange(elf_, nullptr)}; }

    [[noreturn]] void fail(const std::string& what) const { throw ElfError(path_ + ": " + what); }

    // Fails unless [offset, offset+length) lies inside the file.
    void check_inside(std::uint64_t offset, std::uint64_t length, const char* what) const {
        if (offset > size_ || length > size_ - offset) {
            fail(std::string(what) + " at " + hex_text(offset) + " (" + std::to_string(length) +
                 " bytes) lies beyond the end of the file (" + std::to_string(size_) + " bytes)");
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    Elf* elf_ = nullptr;
    std::uint64_t size_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// The header, the load segments and the symbol tables of an object, checked against the file
// and against what libdwfl assumes, before it reads them.
struct Checked {
    std::vector<LoadSegment> segments; // lowest address first
    std::string build_id;
    std::string debuglink;
};

void check_header(const ElfFile& file, GElf_Ehdr& header) {
    if (gelf_getclass(file.elf()) != ELFCLASS64) {
        file.fail("not a 64-bit ELF object");
    }
    if (gelf_getehdr(file.elf(), &header) == nullptr) {
        file.fail("the ELF header: " + libelf_error());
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
}

void check_segments(const ElfFile& file, const GElf_Ehdr& header, Checked& checked) {
    // libelf takes a table that lies beyond the file for none at all: it is refused here.
    file.check_inside(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr), "a program header");
    std::size_t count = 0;
    if (elf_getphdrnum(file.elf(), &count) != 0) {
        file.fail("the program headers: " + libelf_error());
    }
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Phdr ph{};
        if (gelf_getphdr(file.elf(), static_cast<int>(i), &ph) == nullptr) {
            file.fail("a program header: " + libelf_error());
        }
        if (ph.p_type == PT_LOAD) {
            if (ph.p_filesz > ph.p_memsz || ph.p_memsz > UINT64_MAX - ph.p_vaddr) {
                file.fail("a PT_LOAD segment larger in the file than in memory, or past the address space");
            }
            checked.segments.push_back(
                {ph.p_offset, ph.p_vaddr, ph.p_filesz, ph.p_memsz, (ph.p_flags & PF_X) != 0});
        }
    }
    std::sort(checked.segments.begin(), checked.segments.end(),
              [](const LoadSegment& a, const LoadSegment& b) { return a.vaddr < b.vaddr; });
}

// A symbol table and its names: inside the file, of sane sizes, every name inside its table.
void check_symbol_table(const ElfFile& file, Elf_Scn* table, const GElf_Shdr& header, std::size_t sections) {
    if (header.sh_entsize != sizeof(Elf64_Sym)) {
        file.fail("a symbol table's entries are " + std::to_string(header.sh_entsize) + " bytes, not " +
                  std::to_string(sizeof(Elf64_Sym)));
    }
    if (header.sh_link >= sections) {
        file.fail("a symbol table's string table is section " + std::to_string(header.sh_link) + " of " +
                  std::to_string(sections));
    }
    GElf_Shdr names{};
    if (gelf_getshdr(elf_getscn(file.elf(), header.sh_link), &names) == nullptr) {
        file.fail("a symbol table's string table: " + libelf_error());
    }
    if (names.sh_type == SHT_NOBITS) {
        return; // a debug file's .dynsym: its contents stayed in the object
    }
    if (header.sh_size > kMaxTableBytes || names.sh_size > kMaxTableBytes) {
        file.fail("a symbol table of more than " + std::to_string(kMaxTableBytes) + " bytes");
    }
    if (names.sh_type != SHT_STRTAB) {
        file.fail("a symbol table's names are not in a string table");
    }
    file.check_inside(header.sh_offset, header.sh_size, "a symbol table");
    file.check_inside(names.sh_offset, names.sh_size, "a symbol table's names");
    Elf_Data* entries = elf_getdata(table, nullptr);
    Elf_Data* strings = elf_getdata(elf_getscn(file.elf(), header.sh_link), nullptr);
    if (entries == nullptr || strings == nullptr) {
        file.fail("a symbol table: " + libelf_error());
    }
    const auto* text = static_cast<const char*>(strings->d_buf);
    if (strings->d_size > 0 && text[strings->d_size - 1] != '\0') {
        file.fail("a symbol's name runs past the end of its string table");
    }
    std::size_t count = entries->d_size / sizeof(Elf64_Sym);
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Sym sym{};
        if (gelf_getsym(entries, static_cast<int>(i), &sym) == nullptr) {
            file.fail("a symbol: " + libelf_error());
        }
        if (sym.st_name >= strings->d_size && sym.st_name != 0) {
            file.fail("a symbol's name lies outside its string table");
        }
    }
}

void check_sections(const ElfFile& file, const GElf_Ehdr& header) {
    file.check_inside(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr),
                      "the section header table");
    std::size_t count = 0;
    if (elf_getshdrnum(file.elf(), &count) != 0) {
        file.fail("the section header table: " + libelf_error());
    }
    for (Elf_Scn* scn = elf_nextscn(file.elf(), nullptr); scn != nullptr;
         scn = elf_nextscn(file.elf(), scn)) {
        GElf_Shdr section{};
        if (gelf_getshdr(scn, &section) == nullptr) {
            file.fail("a section header: " + libelf_error());
        }
        if (section.sh_type == SHT_SYMTAB || section.sh_type == SHT_DYNSYM) {
            check_symbol_table(file, scn, section, count);
        }
    }
}

std::string hex_bytes(const void* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        auto byte = static_cast<const unsigned char*>(bytes)[i];
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string build_id_of(Elf* elf) {
    const void* bits = nullptr;
    ssize_t length = dwelf_elf_gnu_build_id(elf, &bits);
    return length > 0 ? hex_bytes(bits, static_cast<std::size_t>(length)) : std::string();
}

Checked check(const ElfFile& file) {
    GElf_Ehdr header{};
    check_header(file, header);
    Checked checked;
    check_segments(file, header, checked);
    check_sections(file, header);
    checked.build_id = build_id_of(file.elf());
    GElf_Word crc = 0;
    if (const char* link = dwelf_elf_gnu_debuglink(file.elf(), &crc)) {
        checked.debuglink = link;
    }
    return checked;
}

std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The debug file for an object: by build-id, else where Debian and gdb's debug link put it.
std::vector<std::string> debug_candidates(const std::string& path, const Checked& checked,
                                          const std::string& root) {
    std::vector<std::string> candidates;
    if (checked.build_id.size() > 2) {
        candidates.push_back(root + "/.build-id/" + checked.build_id.substr(0, 2) + "/" +
                             checked.build_id.substr(2) + ".debug");
    }
    if (!path.empty() && path[0] == '/') {
        candidates.push_back(root + path);
        candidates.push_back(root + path + ".debug");
        if (!checked.debuglink.empty() && checked.debuglink.find('/') == std::string::npos) {
            candidates.push_back(root + directory_of(path) + "/" + checked.debuglink);
        }
    }
    return candidates;
}

// The first candidate that is an ELF file of the same build as the object: a debug file of
// another build would name the wrong symbols and lines, and a broken one is no debug file.
std::string find_debug_file(const std::string& path, const Checked& checked, const std::string& root) {
    for (const std::string& candidate : debug_candidates(path, checked, root)) {
        if (access(candidate.c_str(), F_OK) != 0) {
            continue;
        }
        try {
            ElfFile debug(candidate);
            if (!checked.build_id.empty() && build_id_of(debug.elf()) == checked.build_id) {
                return candidate;
            }
        } catch (const ElfError&) {
            continue;
        }
    }
    return {};
}

// What libdwfl's callbacks hand it for the one module of an object's session.
struct Handover {
    int fd = -1;
    Elf* elf = nullptr;
    std::string path;
    std::string debug_file;
};

int give_elf(Dwfl_Module* /*mod*/, void** userdata, const char* /*name*/, Dwarf_Addr /*base*/,
             char** file_name, Elf** elfp) {
    auto* handover = static_cast<Handover*>(*userdata);
    *elfp = std::exchange(handover->elf, nullptr);
    *file_name = strdup(handover->path.c_str());
    return std::exchange(handover->fd, -1);
}

int give_debug_file(Dwfl_Module* /*mod*/, void** userdata, const char* /*name*/, Dwarf_Addr /*base*/,
                    const char* /*file_name*/, const char* /*debuglink*/, GElf_Word /*crc*/,
                    char** debuginfo_file_name) {
    auto* handover = static_cast<Handover*>(*userdata);
    if (handover->debug_file.empty()) {
        errno = 0;
        return -1;
    }
    int fd = open(handover->debug_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        *debuginfo_file_name = strdup(handover->debug_file.c_str());
    }
    return fd;
}

const Dwfl_Callbacks kObjectCallbacks = {give_elf, give_debug_file, dwfl_offline_section_address, nullptr};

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

// A symbol with a place and a size in the object's memory, code or data; nothing otherwise.
std::optional<ElfSymbol> placed_symbol(const char* name, const GElf_Sym& sym, GElf_Addr address,
                                       GElf_Word section) {
    unsigned type = GELF_ST_TYPE(sym.st_info);
    bool function = type == STT_FUNC || type == STT_GNU_IFUNC;
    bool data = type == STT_OBJECT || type == STT_COMMON;
    if (name == nullptr || (!function && !data) || section == SHN_UNDEF || section == SHN_ABS ||
        sym.st_size == 0) {
        return std::nullopt;
    }
    return ElfSymbol{name, address, sym.st_size, function, GELF_ST_BIND(sym.st_info) == STB_LOCAL};
}

// The .dynsym of an object (checked before), at its link-time addresses.
void add_dynamic_symbols(Elf* elf, std::vector<ElfSymbol>& symbols) {
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr header{};
        Elf_Data* data = nullptr;
        if (gelf_getshdr(scn, &header) == nullptr || header.sh_type != SHT_DYNSYM ||
            (data = elf_getdata(scn, nullptr)) == nullptr) {
            continue;
        }
        for (std::size_t i = 1; i < data->d_size / sizeof(Elf64_Sym); ++i) {
            GElf_Sym sym{};
            if (gelf_getsym(data, static_cast<int>(i), &sym) != nullptr) {
                const char* name = elf_strptr(elf, header.sh_link, sym.st_name);
                if (auto symbol = placed_symbol(name, sym, sym.st_value, sym.st_shndx)) {
                    symbols.push_back(*symbol);
                }
            }
        }
    }
}

// The symbols of the object's table as libdwfl chose it (its own .symtab, else its debug file's,
// else its .dynsym), and of its .dynsym too when the table is the debug file's: that names
// versioned functions as a caller does ("clock_nanosleep", not "clock_nanosleep@@GLIBC_2.17").
std::vector<ElfSymbol> symbols_of(Dwfl_Module* module, Elf* main) {
    std::vector<ElfSymbol> symbols;
    bool from_debug_file = false;
    int count = dwfl_module_getsymtab(module);
    for (int i = 1; i < count; ++i) {
        GElf_Sym sym{};
        GElf_Addr address = 0;
        GElf_Word section = 0;
        Elf* from = nullptr;
        const char* name = dwfl_module_getsym_info(module, i, &sym, &address, &section, &from, nullptr);
        from_debug_file = from_debug_file || (from != nullptr && from != main);
        if (auto symbol = placed_symbol(name, sym, address, section)) {
            symbols.push_back(*symbol);
        }
    }
    if (from_debug_file) {
        add_dynamic_symbols(main, symbols);
    }
    return symbols;
}

// A DIE's function name as a reader knows it: its demangled linkage name, else its own name,
// through DW_AT_abstract_origin or DW_AT_specification.
std::string function_name(Dwarf_Die* die) {
    Dwarf_Attribute attribute;
    for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name}) {
        if (const char* text = dwarf_formstring(dwarf_attr_integrate(die, name, &attribute))) {
            return name == DW_AT_name ? std::string(text) : demangled(text);
        }
    }
    return {};
}

// The innermost function or inlined call at the address, then each scope that holds it in the
// concrete tree (dwarf_getscopes would go on through the inlined body's abstract origin); how
// many, in a malloc'd array.
int function_scopes(Dwarf_Die* unit, Dwarf_Addr address, Dwarf_Die** scopes) {
    int count = dwarf_getscopes(unit, address, scopes);
    for (int i = 0; i < count; ++i) {
        int tag = dwarf_tag(&(*scopes)[i]);
        if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
            Dwarf_Die innermost = (*scopes)[i];
            free(*scopes); // NOLINT(cppcoreguidelines-no-malloc): dwarf_getscopes' array is malloc'd
            *scopes = nullptr;
            return dwarf_getscopes_die(&innermost, scopes);
        }
    }
    return 0;
}

// Where an inlined call was made: its file and line in the function it was inlined into.
void call_place(Dwarf_Die* inlined, Dwarf_Files* files, std::string& file, int& line) {
    Dwarf_Attribute attribute;
    Dwarf_Word value = 0;
    file.clear();
    line = 0;
    if (files != nullptr && dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attribute), &value) == 0) {
        if (const char* name = dwarf_filesrc(files, value, nullptr, nullptr)) {
            file = name;
        }
    }
    if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &value) == 0 &&
        value <= INT32_MAX) {
        line = static_cast<int>(value);
    }
}

// A unit's code: [low, high) of its DWARF's addresses.
struct UnitRange {
    Dwarf_Addr low = 0;
    Dwarf_Addr high = 0;
    Dwarf_Addr reach = 0; // the highest end of this range and every one before it
    Dwarf_Die unit{};
};

// The code ranges of every compilation unit, lowest first.
std::vector<UnitRange> unit_ranges(Dwarf* dwarf) {
    std::vector<UnitRange> ranges;
    Dwarf_CU* cu = nullptr;
    Dwarf_CU* next = nullptr;
    Dwarf_Half version = 0;
    std::uint8_t type = 0;
    Dwarf_Die unit;
    for (; dwarf_get_units(dwarf, cu, &next, &version, &type, &unit, nullptr) == 0; cu = next) {
        if (type != DW_UT_compile && type != DW_UT_partial) {
            continue; // type units hold no code; a skeleton's is in its split unit, not read here
        }
        Dwarf_Addr base = 0;
        Dwarf_Addr low = 0;
        Dwarf_Addr high = 0;
        for (ptrdiff_t at = 0; (at = dwarf_ranges(&unit, at, &base, &low, &high)) > 0;) {
            if (low < high) {
                ranges.push_back({low, high, 0, unit});
            }
        }
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const UnitRange& a, const UnitRange& b) { return a.low < b.low; });
    Dwarf_Addr reach = 0;
    for (UnitRange& range : ranges) {
        reach = std::max(reach, range.high);
        range.reach = reach;
    }
    return ranges;
}

} // namespace

struct ObjectSession {
    Handover handover;
    Dwfl* dwfl = nullptr;
    Dwfl_Module* module = nullptr;
    // libdw finds an address's unit through .debug_aranges, which clang writes only when asked:
    // without them, by the units' own ranges, read on the first address it cannot place.
    std::optional<std::vector<UnitRange>> units;

    // The unit whose code holds an address of the module, and its DWARF's bias; null if none.
    Dwarf_Die* unit_at(Dwarf_Addr address, Dwarf_Addr* bias) {
        if (Dwarf_Die* unit = dwfl_module_addrdie(module, address, bias)) {
            return unit;
        }
        Dwarf* dwarf = dwfl_module_getdwarf(module, bias);
        if (dwarf == nullptr) {
            return nullptr;
        }
        if (!units) {
            units = unit_ranges(dwarf);
        }
        Dwarf_Addr at = address - *bias;
        auto after = std::upper_bound(units->begin(), units->end(), at,
                                      [](Dwarf_Addr a, const UnitRange& range) { return a < range.low; });
        // Overlapping ranges (a hostile object's) are each looked at, as far back as one may reach.
        for (auto range = std::make_reverse_iterator(after); range != units->rend() && range->reach > at;
             ++range) {
            if (at < range->high) {
                return &range->unit;
            }
        }
        return nullptr;
    }
};

void ObjectSessionDeleter::operator()(ObjectSession* session) const {
    if (session->dwfl != nullptr) {
        dwfl_end(session->dwfl);
    }
    if (session->handover.elf != nullptr) {
        elf_end(session->handover.elf);
    }
    if (session->handover.fd >= 0) {
        close(session->handover.fd);
    }
    delete session; // NOLINT(cppcoreguidelines-owning-memory): the deleter of its unique_ptr
}

ElfSymbols ElfSymbols::load(const std::string& path, const std::string& debug_root) {
    ElfFile file(path);
    Checked checked = check(file);
    ElfSymbols symbols;
    symbols.path_ = path;
    symbols.device_ = file.device();
    symbols.inode_ = file.inode();
    symbols.segments_ = checked.segments;
    symbols.build_id_ = checked.build_id;
    symbols.debug_file_ = find_debug_file(path, checked, debug_root);
    symbols.session_.reset(new ObjectSession); // NOLINT(cppcoreguidelines-owning-memory): owned from here
    ObjectSession& session = *symbols.session_;
    std::tie(session.handover.fd, session.handover.elf) = file.release();
    session.handover.path = path;
    session.handover.debug_file = symbols.debug_file_;
    session.dwfl = dwfl_begin(&kObjectCallbacks);
    if (session.dwfl == nullptr) {
        throw ElfError(path + ": " + dwfl_errmsg(-1));
    }
    if (symbols.segments_.empty()) {
        return symbols; // nothing of it is ever mapped: no address to name
    }
    std::uint64_t low = page_down(symbols.segments_.front().vaddr);
    std::uint64_t high = 0;
    for (const LoadSegment& segment : symbols.segments_) {
        high = std::max(high, segment.vaddr + segment.memsz);
    }
    dwfl_report_begin(session.dwfl);
    session.module = dwfl_report_module(session.dwfl, path.c_str(), low, high);
    dwfl_report_end(session.dwfl, nullptr, nullptr);
    if (session.module == nullptr) {
        throw ElfError(path + ": " + dwfl_errmsg(-1));
    }
    void** userdata = nullptr;
    dwfl_module_info(session.module, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    *userdata = &session.handover;
    Dwarf_Addr bias = 0;
    Elf* main = dwfl_module_getelf(session.module, &bias);
    if (main == nullptr) {
        throw ElfError(path + ": " + dwfl_errmsg(-1));
    }
    if (bias != 0) {
        throw ElfError(path + ": its segments are not where its headers put them");
    }
    symbols.add_symbols(symbols_of(session.module, main));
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

bool ElfSymbols::code_address(std::uint64_t address) const {
    return std::any_of(segments_.begin(), segments_.end(), [&](const LoadSegment& s) {
        return s.executable && address >= s.vaddr && address - s.vaddr < s.filesz;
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

std::vector<SourceFrame> ElfSymbols::source_at(std::uint64_t address) const {
    std::vector<SourceFrame> frames;
    if (!session_ || session_->module == nullptr || !code_address(address)) {
        return frames;
    }
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = session_->unit_at(address, &bias);
    std::string file;
    int line = 0;
    if (Dwarf_Line* source = unit == nullptr ? nullptr : dwarf_getsrc_die(unit, address - bias)) {
        if (const char* name = dwarf_linesrc(source, nullptr, nullptr)) {
            file = name;
        }
        if (dwarf_lineno(source, &line) != 0) {
            line = 0;
        }
    }
    Dwarf_Die* scopes = nullptr;
    int count = unit == nullptr ? 0 : function_scopes(unit, address - bias, &scopes);
    Dwarf_Files* files = nullptr;
    std::size_t file_count = 0;
    if (unit != nullptr && dwarf_getsrcfiles(unit, &files, &file_count) != 0) {
        files = nullptr;
    }
    // Innermost first: each inlined call's body, then the function it was inlined into, at the
    // line of that call.
    for (int i = 0; i < count; ++i) {
        int tag = dwarf_tag(&scopes[i]);
        if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) {
            continue;
        }
        frames.push_back({function_name(&scopes[i]), file, line, tag == DW_TAG_inlined_subroutine});
        if (tag == DW_TAG_subprogram) {
            break;
        }
        call_place(&scopes[i], files, file, line);
    }
    free(scopes); // NOLINT(cppcoreguidelines-no-malloc): dwarf_getscopes' array is malloc'd
    // Without a function's DIE the nearest line is no evidence: a unit's rows run up to the next
    // unit's code (start-up code without debug information, assembly), so none is told.
    return frames;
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

std::optional<std::string> ElfSymbols::code_bytes(std::uint64_t address, std::size_t length) const {
    for (const LoadSegment& s : segments_) {
        if (s.executable && address >= s.vaddr && address - s.vaddr <= s.filesz &&
            length <= s.filesz - (address - s.vaddr)) {
            int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
            if (fd < 0) {
                return std::nullopt;
            }
            std::string bytes(length, '\0');
            ssize_t n = pread(fd, bytes.data(), length, static_cast<off_t>(s.offset + (address - s.vaddr)));
            close(fd);
            if (n == static_cast<ssize_t>(length)) {
                return bytes;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::pair<int, Elf*> open_object(const std::string& path) {
    ElfFile file(path);
    return file.release();
}

std::string SymbolLookup::text() const {
    if (name.empty()) {
        return {};
    }
    return readable + "+" + hex_text(offset);
}

std::string NamedFrame::function() const {
    return source.function.empty() ? symbol.readable : source.function;
}

std::string NamedFrame::text() const {
    std::string in = base_name(object);
    std::string name = function();
    if (!source.file.empty() && source.line > 0 && !name.empty()) {
        return name + " (" + base_name(source.file) + ":" + std::to_string(source.line) + ") in " + in;
    }
    if (!symbol.name.empty()) {
        return symbol.text() + " (" + in + ")";
    }
    return in + "+" + hex_text(offset);
}

Symbolizer::Entry& Symbolizer::entry(const std::string& path) {
    auto now = now_();
    auto found = cache_.find(path);
    // Trusted a second without a stat (one per lookup cost more than the lookup), so that a file
    // replaced during a long run is still noticed.
    if (found != cache_.end() && now - found->second.checked < kRecheckAfter) {
        return found->second;
    }
    Entry fresh;
    fresh.checked = now;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        fresh.error = "stat " + path + ": " + std::strerror(errno);
    } else {
        fresh.identity = Identity{st.st_dev, st.st_ino, st.st_size,
                                  std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
        if (found != cache_.end() && found->second.identity == fresh.identity) {
            found->second.checked = now;
            return found->second;
        }
        try {
            fresh.symbols = std::make_shared<const ElfSymbols>(ElfSymbols::load(path, debug_root_));
        } catch (const ElfError& e) {
            fresh.error = e.what();
        }
    }
    Entry& kept = cache_[path];
    kept = std::move(fresh);
    return kept;
}

std::shared_ptr<const ElfSymbols> Symbolizer::object(const std::string& path, std::string* error) {
    const Entry& found = entry(path);
    *error = found.error;
    return found.symbols;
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

std::vector<NamedFrame> Symbolizer::frames_at(const std::string& path, std::uint64_t offset,
                                              bool return_address) {
    Entry& found = entry(path);
    NamedFrame frame;
    frame.object = path;
    frame.offset = offset;
    if (!found.symbols) {
        frame.symbol.error = found.error;
        return {frame};
    }
    const auto key = std::make_pair(offset, return_address);
    if (auto known = found.frames.find(key); known != found.frames.end()) {
        return known->second;
    }
    const ElfSymbols& symbols = *found.symbols;
    std::uint64_t address = symbols.load_start() + offset;
    // A return address may lie past the end of its call's function (a call that never returns).
    std::uint64_t at = return_address && address > 0 ? address - 1 : address;
    if (const ElfSymbol* s = symbols.symbol_at(at, SymbolKind::function)) {
        frame.symbol.name = s->name;
        frame.symbol.readable = demangled(s->name);
        frame.symbol.offset = address - s->value;
    }
    std::vector<NamedFrame> frames;
    for (const SourceFrame& source : symbols.source_at(at)) {
        frame.source = source;
        frames.push_back(frame);
    }
    if (frames.empty()) {
        frames.push_back(frame);
    }
    if (found.frames.size() < kFramesKept) {
        found.frames.emplace(key, frames);
    }
    return frames;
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
