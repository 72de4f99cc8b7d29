// many_locks N: fork-probe's sequence with N more lock/unlock pairs first, for a long trace.
#include <boost/thread.hpp>
#include <cstdlib>

static boost::recursive_mutex mutex;

int main(int argc, char** argv) {
    long pairs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    for (long i = 0; i < pairs; ++i) {
        mutex.lock();
        mutex.unlock();
    }
    mutex.lock();
    if (fork() == 0) {
        exit(0);
    }
    mutex.unlock();
    sleep(100);
    return 0;
}
