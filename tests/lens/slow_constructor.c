// A library whose constructor runs long, as dlopen() runs it: holding the loader's lock. It tells
// the first descriptor of SLOW_CONSTRUCTOR_FDS that it has begun, waits until the second is
// readable (3 s at most: a bound, not a measure), then tells the third that it is done.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void slow_start(void) {
    const char* fds = getenv("SLOW_CONSTRUCTOR_FDS");
    int begun = -1;
    int go = -1;
    int done = -1;
    if (fds == NULL || sscanf(fds, "%d %d %d", &begun, &go, &done) != 3 || write(begun, "b", 1) != 1) {
        return;
    }
    struct pollfd wait_for_go = {go, POLLIN, 0};
    poll(&wait_for_go, 1, 3000);
    if (write(done, "d", 1) != 1) {
        _exit(2);
    }
}
