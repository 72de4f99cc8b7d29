// A dependency of local_plugin, in its scope only when the plugin is loaded with RTLD_LOCAL.
int local_dependency_answer(void);

int local_dependency_answer(void) {
    return 42;
}
