// loads_private_cxx LIBRARY: a C program that loads a C++ library with RTLD_LOCAL and allocates
// through it; ends with the library's answer, 42.
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
    void* library = argc > 1 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : NULL;
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    int (*allocate)(void) = (int (*)(void))dlsym(library, "allocate_forty_two");
    return allocate != NULL ? allocate() : 3;
}
