// The definitions the observer's wrappers pass their calls to, found once at load; and dlsym and
// dlvsym, which hand a program that fetches one of the observer's functions by name the observer's
// own, as its linked calls reach it.
//
// Found once, in a constructor that runs before the program's constructors and threads (as
// libeatmydata does), never at a first call, where the lookup would take the loader's lock
// behind a thread that holds it (one inside dlopen() for as long as a slow constructor runs; and
// between a vfork and its exec a lookup's allocations would be made in the parent's heap). A
// library initialised before the observer that calls a wrapper first has the table filled then.
// The observer defines dlsym, and a failed dlsym allocates its error: the next definition is read
// from the symbol tables of the objects loaded after the observer, in their order, as RTLD_NEXT
// searches them; nothing is allocated, and the program's dlerror() is left as it was.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <semaphore.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "observer.h"

any_function real_functions[REAL_COUNT];

// OWN: the table's entry is this name's; LATE: likewise, and it may come with a later library or
// never; ALIAS: the entry is another name's.
enum kind { OWN, LATE, ALIAS };

// Each function the observer defines or calls: its name, its definition here (NULL for one it
// only calls) and the table's entry of the definition its wrapper passes to.
struct defined {
    const char* name;
    any_function self;
    enum real_index real;
    enum kind kind;
};

// NOLINTBEGIN(bugprone-macro-parentheses)
#define DEFINED(name) {#name, (any_function)&name, REAL_##name, OWN},
#define DEFINED_LATE(name) {#name, (any_function)&name, REAL_##name, LATE},
#define USED_LATE(name) {#name, NULL, REAL_##name, LATE},
#define DEFINED_ALIAS(name, target) {#name, (any_function)&name, REAL_##target, ALIAS},
static const struct defined defined[] = {OBSERVER_FUNCTIONS(DEFINED, DEFINED_LATE, USED_LATE, DEFINED_ALIAS)};
#undef DEFINED
#undef DEFINED_LATE
#undef USED_LATE
#undef DEFINED_ALIAS
// NOLINTEND(bugprone-macro-parentheses)

enum { DEFINED_COUNT = sizeof defined / sizeof defined[0] };

// dlsym answers with an object pointer; POSIX, unlike ISO C, lets it stand for a function.
union symbol {
    void* object;
    any_function function;
};

static void write_error(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    ssize_t ignored = write(STDERR_FILENO, text, length);
    (void)ignored;
}

static void name_missing(const char* name, const char* what) {
    write_error("fork-observer: no definition of ");
    write_error(name);
    write_error(what);
}

// An address in a loaded object, as its tables give it: the loader reads them so.
static void* in_object(uintptr_t address) {
    return (void*)address; // NOLINT(performance-no-int-to-ptr): an ELF table's address
}

// A dynamic section's address: glibc relocates them in place, a loader that does not leaves
// them relative to the object's base.
static const void* dynamic_address(const struct link_map* map, uintptr_t value) {
    return in_object(value < map->l_addr ? map->l_addr + value : value);
}

static uint32_t gnu_hash(const char* name) {
    uint32_t h = 5381;
    for (const unsigned char* p = (const unsigned char*)name; *p != '\0'; ++p) {
        h = h * 33 + *p;
    }
    return h;
}

struct symbol_table {
    const uint32_t* gnu_hash;
    const uint32_t* hash;
    const ElfW(Sym) * symbols;
    const char* strings;
    const ElfW(Half) * versions;
};

static struct symbol_table table_of(const struct link_map* map) {
    struct symbol_table t = {NULL, NULL, NULL, NULL, NULL};
    for (const ElfW(Dyn)* d = map->l_ld; d != NULL && d->d_tag != DT_NULL; ++d) {
        const void* at = dynamic_address(map, d->d_un.d_ptr);
        switch (d->d_tag) {
        case DT_GNU_HASH:
            t.gnu_hash = at;
            break;
        case DT_HASH:
            t.hash = at;
            break;
        case DT_SYMTAB:
            t.symbols = at;
            break;
        case DT_STRTAB:
            t.strings = at;
            break;
        case DT_VERSYM:
            t.versions = at;
            break;
        default:
            break;
        }
    }
    return t;
}

// The names compared by hand: a sanitizer's runtime looks its own definitions up through dlsym
// before its interceptors of the string functions can pass a call on.
static int same_name(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Symbol i, if it is the object's own function of that name in its default version (st_info's
// low four bits are the type, in either class).
static int is_definition(const struct symbol_table* t, uint32_t i, const char* name) {
    const ElfW(Sym)* s = &t->symbols[i];
    int older = t->versions != NULL && (t->versions[i] & 0x8000) != 0;
    return !older && s->st_shndx != SHN_UNDEF && (s->st_info & 0xf) == STT_FUNC && s->st_value != 0 &&
           same_name(t->strings + s->st_name, name);
}

// The function the object defines under the name, from its GNU hash table (or the older one);
// NULL if none.
static void* defined_in(const struct link_map* map, const char* name) {
    struct symbol_table t = table_of(map);
    if (t.symbols == NULL || t.strings == NULL) {
        return NULL;
    }
    uint32_t found = 0;
    if (t.gnu_hash != NULL && t.gnu_hash[0] != 0) {
        uint32_t buckets = t.gnu_hash[0];
        uint32_t first = t.gnu_hash[1];
        const uint32_t* bucket = (const uint32_t*)((const ElfW(Addr)*)&t.gnu_hash[4] + t.gnu_hash[2]);
        const uint32_t* chain = bucket + buckets; // past the bloom filter and the buckets
        uint32_t hash = gnu_hash(name);
        for (uint32_t i = bucket[hash % buckets]; i >= first && found == 0; ++i) {
            uint32_t h = chain[i - first];
            if ((h | 1) == (hash | 1) && is_definition(&t, i, name)) {
                found = i;
            }
            if (h & 1) {
                break; // the chain's last
            }
        }
    } else if (t.hash != NULL) {
        for (uint32_t i = 1; i < t.hash[1] && found == 0; ++i) { // every symbol, by name
            found = is_definition(&t, i, name) ? i : 0;
        }
    }
    return found != 0 ? in_object(map->l_addr + t.symbols[found].st_value) : NULL;
}

// The observer's own object, found once at load: objects after it are where RTLD_NEXT looks.
static struct link_map* own_map;

struct next_search {
    const char* name;
    void* found;
};

// The loader's list of objects is walked under its lock, which dl_iterate_phdr holds across its
// callback: only for a definition missing at load, and at load itself, when there is no other
// thread. Objects loaded privately (RTLD_LOCAL: a C++ runtime only a plugin brought in) are on
// that list too, outside RTLD_NEXT's reach, though their callers reach our wrappers.
static int search_after_ours(struct dl_phdr_info* info, size_t size, void* data) {
    (void)info;
    (void)size;
    struct next_search* search = data;
    for (const struct link_map* map = own_map != NULL ? own_map->l_next : NULL;
         map != NULL && search->found == NULL; map = map->l_next) {
        search->found = defined_in(map, search->name);
    }
    return 1; // once is enough
}

// The next definition of a name after ours; NULL if none.
static any_function next_definition(const char* name) {
    struct next_search search = {name, NULL};
    dl_iterate_phdr(search_after_ours, &search);
    union symbol sym = {.object = search.found};
    return sym.function;
}

static int resolved;

// Fills the table; names once on stderr each function of the C library it could not find.
static void resolve_all(void) {
    resolved = 1;
    Dl_info info;
    dladdr1((const void*)real_functions, &info, (void**)&own_map, RTLD_DL_LINKMAP);
    for (int i = 0; i < DEFINED_COUNT; ++i) {
        const struct defined* d = &defined[i];
        if (d->kind != ALIAS && real_functions[d->real] == NULL) {
            real_functions[d->real] = next_definition(d->name);
            if (real_functions[d->real] == NULL && d->kind == OWN) {
                name_missing(d->name, " to pass its calls to\n");
            }
        }
    }
}

__attribute__((constructor(101))) static void resolve_at_load(void) {
    if (!resolved) {
        resolve_all();
    }
}

any_function real_missing(enum real_index i) {
    if (!resolved) {
        resolve_all(); // a library initialised before ours called a wrapper
    }
    for (int k = 0; k < DEFINED_COUNT && real_functions[i] == NULL; ++k) {
        if (defined[k].real == i && defined[k].kind != ALIAS) {
            real_functions[i] = next_definition(defined[k].name); // loaded since, or still missing
            if (real_functions[i] == NULL) {
                // Nothing to pass the call to: no behaviour is left to keep.
                name_missing(defined[k].name, " to pass the call to\n");
                abort();
            }
        }
    }
    return real_functions[i];
}

// The observer's own function where a lookup answered with the definition its wrapper passes
// to, which the caller would otherwise call past it.
static void* ours_instead(const char* name, void* found) {
    union symbol answer = {.object = found};
    for (int i = 0; i < DEFINED_COUNT && found != NULL; ++i) {
        if (defined[i].self != NULL && real_functions[defined[i].real] == answer.function &&
            same_name(defined[i].name, name)) {
            union symbol ours = {.function = defined[i].self};
            return ours.object;
        }
    }
    return found;
}

static int defines(const char* name) {
    for (int i = 0; i < DEFINED_COUNT; ++i) {
        if (defined[i].self != NULL && same_name(defined[i].name, name)) {
            return 1;
        }
    }
    return 0;
}

// glibc searches from the object a call of RTLD_NEXT or RTLD_DEFAULT came from, which it takes
// from the return address: such calls go on as tail calls, with the caller's return address in
// place, and answer as they would without the observer. A definition of ours is found that way
// already, in the program's scope; a handle's own objects, or a version asked by name, may
// answer with the C library's instead, which is then replaced by ours. RTLD_NEXT is left alone
// whoever asks: a library loaded after ours must reach the definition after itself.
#if defined(__clang__)
#define TAIL_CALLS
#define PASS_ON __attribute__((musttail)) return
#else
#define TAIL_CALLS __attribute__((optimize("O2"))) // GCC before 15 has no musttail; -O0 makes no tail call
#define PASS_ON return
#endif

TAIL_CALLS void* dlsym(void* handle, const char* name) {
    __typeof__(&dlsym) real = REAL(dlsym);
    if (handle == RTLD_NEXT || handle == RTLD_DEFAULT) {
        PASS_ON real(handle, name);
    }
    return ours_instead(name, real(handle, name));
}

TAIL_CALLS void* dlvsym(void* handle, const char* name, const char* version) {
    __typeof__(&dlvsym) real = REAL(dlvsym);
    if (handle == RTLD_NEXT || (handle == RTLD_DEFAULT && !defines(name))) {
        PASS_ON real(handle, name, version);
    }
    return ours_instead(name, real(handle, name, version));
}
