// Broken on purpose: locks and forks as fork-probe does, but the parent never unlocks.
#include <boost/thread.hpp>

static boost::recursive_mutex mutex;

int main() {
    mutex.lock();
    if (fork() == 0) {
        exit(0);
    }
    sleep(100);
    return 0;
}
