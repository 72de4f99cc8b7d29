/*
 * Converts nanoseconds to microseconds and fits durations to double rounding.
 */
#include "trace_event_time.hpp"

#include <algorithm>
#include <cmath>

namespace forkprobe {

double trace_event_us(long long ns_from_start) {
    return static_cast<double>(ns_from_start) / 1e3;
}

double trace_event_dur(double ts, double end) {
    double dur = std::max(end - ts, 0.0);
    // The subtraction rounds, so ts + dur may pass end. If end precedes ts, dur stays 0.
    for (int step = 0; step < 8 && ts + dur > end; ++step) {
        dur = std::nextafter(dur, 0.0);
    }
    // Grows dur only while the next sum stays within end.
    for (int step = 0; step < 8 && ts + dur < end && ts + std::nextafter(dur, end) <= end; ++step) {
        dur = std::nextafter(dur, end);
    }
    return dur;
}

} // namespace forkprobe
