#include "CorvaneClass.h"

boost::recursive_mutex CorvaneClass::monitoredProcessesMutex;

CorvaneClass::CorvaneClass() {}

CorvaneClass::~CorvaneClass() {}

boost::recursive_mutex* CorvaneClass::getMonitoredProcessesMutex() {
    return &monitoredProcessesMutex;
}

int main() {
    CorvaneClass* instance = new CorvaneClass();
    (void)instance; // kept for the life of each process, by design

    CorvaneClass::getMonitoredProcessesMutex()->lock();
    int pid = fork();
    if (pid == 0) {
        // The child's copy stays held: its owner is a thread the child does not have.
        exit(0);
    }

    // Parent, or no child at all when fork failed: either way the lock is ours to release.
    CorvaneClass::getMonitoredProcessesMutex()->unlock();
    sleep(100);
    return 0;
}
