// A library whose constructor runs long, as dlopen() runs it: holding the loader's lock. It tells
// the first descriptor of SLOW_CONSTRUCTOR_FDS that it has begun, waits until the second is
// readable (3 s at most: a bound, not a measure), then tells the third that it is done.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

// The next of the setting's numbers, or -1.
static int next_number(const char** text) {
    char* end = NULL;
    long n = *text != NULL ? strtol(*text, &end, 10) : -1;
    if (*text == NULL || end == *text || n < 0 || n > 1 << 20) {
        return -1;
    }
    *text = end;
    return (int)n;
}

__attribute__((constructor)) static void slow_start(void) {
    const char* fds = getenv("SLOW_CONSTRUCTOR_FDS");
    int begun = next_number(&fds);
    int go = next_number(&fds);
    int done = next_number(&fds);
    if (done < 0 || write(begun, "b", 1) != 1) {
        return;
    }
    struct pollfd wait_for_go = {go, POLLIN, 0};
    poll(&wait_for_go, 1, 3000);
    if (write(done, "d", 1) != 1) {
        _exit(2);
    }
}
