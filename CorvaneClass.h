#ifndef CORVANECLASS_H_
#define CORVANECLASS_H_

#include <boost/thread.hpp>

// Owns the process-wide lock for the monitored-process bookkeeping.
class CorvaneClass {
public:
    CorvaneClass();
    virtual ~CorvaneClass();

    // Never null, and the same pointer for the life of the process.
    static boost::recursive_mutex* getMonitoredProcessesMutex();

private:
    static boost::recursive_mutex monitoredProcessesMutex;
};

#endif // CORVANECLASS_H_
