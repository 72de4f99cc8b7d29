// Broken on purpose: fork-probe's sequence, but the parent collects its child.
#include <boost/thread.hpp>
#include <sys/wait.h>

static boost::recursive_mutex mutex;

int main() {
    mutex.lock();
    pid_t pid = fork();
    if (pid == 0) {
        exit(0);
    }
    mutex.unlock();
    waitpid(pid, nullptr, 0);
    sleep(100);
    return 0;
}
