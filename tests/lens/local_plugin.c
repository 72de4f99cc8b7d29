// A plugin that finds a function of its own dependency by name, as the scope it was loaded in
// has it: with RTLD_LOCAL, only a lookup made from the plugin itself sees the dependency.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

int local_dependency_answer(void);
int local_plugin_finds_its_dependency(void);

int local_plugin_finds_its_dependency(void) {
    // The call keeps the dependency among the plugin's own.
    return dlsym(RTLD_DEFAULT, "local_dependency_answer") != NULL && local_dependency_answer() == 42;
}
