/*
 * Reads ELF files through a read-only mapping to tell whether a library can serve as the observer
 * and whether a program is static. Both answers map the file, check its identification bytes, and
 * only then read the 64-bit header and the tables it points to. Offsets and counts come from the
 * file itself, so each table is fetched through MappedFile::at, which gives null when it does not
 * fit.
 */
#include "observer_file.hpp"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trace_format.h"

namespace forkprobe {

namespace {

// A read-only view of a whole file, unmapped on scope exit.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error_ = std::strerror(errno);
            return;
        }
        struct stat info {};
        // An empty file, or one fstat fails on, leaves error_ empty and size_ 0, so at() finds
        // nothing in it and the callers treat it as no ELF file.
        if (fstat(fd, &info) == 0 && info.st_size > 0) {
            size_ = static_cast<std::size_t>(info.st_size);
            void* data = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (data == MAP_FAILED) {
                error_ = std::strerror(errno);
                size_ = 0;
            } else {
                data_ = static_cast<const unsigned char*>(data);
            }
        }
        // The mapping outlives the descriptor. A failed mmap has already had its errno turned into
        // text, before close could change it.
        close(fd);
    }
    ~MappedFile() {
        if (data_ != nullptr) {
            munmap(const_cast<unsigned char*>(data_), size_);
        }
    }
    // A copy would unmap the same pages a second time.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::string& error() const { return error_; }

    // The object of type T at offset, or null when the file is too short to hold it.
    template <typename T> const T* at(std::size_t offset, std::size_t count = 1) const {
        // Offset is tested first so that the subtraction cannot wrap, and dividing avoids an
        // overflow of count * sizeof(T). With a 100-byte file and a 64-byte T, offset 36 leaves
        // room for one object, offset 37 for none.
        if (offset > size_ || count > (size_ - offset) / sizeof(T)) {
            return nullptr;
        }
        return reinterpret_cast<const T*>(data_ + offset);
    }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::string error_;
};

// The machine this program was built for, which the observer must share.
int own_machine() {
    // Read once, on the first call. If the program's own header cannot be read the answer is
    // EM_NONE, which a library built for a real machine does not match.
    static const int machine = [] {
        MappedFile self("/proc/self/exe");
        const auto* header = self.at<Elf64_Ehdr>(0);
        return header != nullptr ? header->e_machine : EM_NONE;
    }();
    return machine;
}

// Searches the dynamic symbol tables, taking each symbol's name from the string table its section
// links to.
bool exports_marker(const MappedFile& file, const Elf64_Ehdr& header) {
    const auto* sections = file.at<Elf64_Shdr>(header.e_shoff, header.e_shnum);
    // The array is stepped by sizeof(Elf64_Shdr), so a file with another entry size would be read
    // at the wrong places.
    if (sections == nullptr || header.e_shentsize != sizeof(Elf64_Shdr)) {
        return false;
    }
    for (int i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr& symbols = sections[i];
        // sh_link becomes an index into sections just below, so it must be in range.
        if (symbols.sh_type != SHT_DYNSYM || symbols.sh_link >= header.e_shnum) {
            continue;
        }
        const Elf64_Shdr& names = sections[symbols.sh_link];
        const auto* entries = file.at<Elf64_Sym>(symbols.sh_offset, symbols.sh_size / sizeof(Elf64_Sym));
        const char* text = file.at<char>(names.sh_offset, names.sh_size);
        if (entries == nullptr || text == nullptr) {
            return false;
        }
        std::string_view all(text, names.sh_size);
        for (std::size_t s = 0; s < symbols.sh_size / sizeof(Elf64_Sym); ++s) {
            std::size_t start = entries[s].st_name;
            // A name counts only if it starts inside the string table and its null is there too.
            // In a table holding a null, "abc" and a null, st_name 1 gives end 4 and a name of 3
            // characters.
            std::size_t end = start < all.size() ? all.find('\0', start) : std::string_view::npos;
            // An undefined symbol only refers to the marker in some other library; it must be
            // defined here.
            if (end != std::string_view::npos && entries[s].st_shndx != SHN_UNDEF &&
                all.substr(start, end - start) == TRACE_OBSERVER_MARKER) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

std::string why_not_an_observer(const std::string& path) {
    MappedFile file(path);
    if (!file.error().empty()) {
        return file.error();
    }
    const auto* ident = file.at<unsigned char>(0, EI_NIDENT);
    if (ident == nullptr || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        return "not an ELF file";
    }
    // The class comes before the header is read, because the Elf64_Ehdr layout holds only for a
    // 64-bit file.
    if (ident[EI_CLASS] != ELFCLASS64) {
        return "a 32-bit library, expected a 64-bit one";
    }
    const auto* header = file.at<Elf64_Ehdr>(0);
    if (header == nullptr) {
        return "a truncated ELF file";
    }
    if (header->e_machine != own_machine()) {
        return "built for another machine";
    }
    // Position-independent executables are ET_DYN as well, so this alone does not prove a library;
    // the marker is still required.
    if (header->e_type != ET_DYN) {
        return "not a shared library";
    }
    if (!exports_marker(file, *header)) {
        return "not the fork-probe observer (it does not define " TRACE_OBSERVER_MARKER ")";
    }
    return "";
}

bool is_static_program(const std::string& path) {
    MappedFile file(path);
    const auto* header = file.at<Elf64_Ehdr>(0);
    if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_phentsize != sizeof(Elf64_Phdr)) {
        return false; // a script, or nothing this program can read: not known to be static
    }
    const auto* segments = file.at<Elf64_Phdr>(header->e_phoff, header->e_phnum);
    if (segments == nullptr) {
        return false;
    }
    // PT_INTERP names the dynamic loader, and it is the loader that carries out a preload.
    for (int i = 0; i < header->e_phnum; ++i) {
        if (segments[i].p_type == PT_INTERP) {
            return false;
        }
    }
    return true;
}

} // namespace forkprobe
