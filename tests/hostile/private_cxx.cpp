// A C++ library that a C program loads privately (RTLD_LOCAL), with its C++ runtime.
extern "C" int allocate_forty_two();

extern "C" int allocate_forty_two() {
    int* value = new int(41);
    int answer = *value + 1;
    delete value;
    return answer;
}
