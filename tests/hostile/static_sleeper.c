// Linked statically, so the observer never loads; sleeps as long as the probe does.
#include <unistd.h>

int main(void) {
    sleep(100);
    return 0;
}
