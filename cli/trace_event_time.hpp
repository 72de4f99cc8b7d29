#ifndef FORK_PROBE_TRACE_EVENT_TIME_HPP
#define FORK_PROBE_TRACE_EVENT_TIME_HPP

// Times as Chrome's trace-event JSON carries them, for both tools' pictures: microseconds in
// doubles, which a viewer adds up as doubles.

namespace forkprobe {

// Microseconds from the start as the double nearest to the exact value: what a viewer reads back
// from the shortest decimal that nlohmann prints for it.
double trace_event_us(long long ns_from_start);

// The dur to print for a span from ts to end (both as trace_event_us() gives them): one that a
// viewer, adding ts + dur in doubles, takes to end exactly at end, or else just before it, never
// after: adjacent spans that meet still meet, and one never passes the next.
double trace_event_dur(double ts, double end);

} // namespace forkprobe

#endif
