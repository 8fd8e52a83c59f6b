// The one clock of the server: wall-clock seconds since the epoch with
// microsecond resolution, as a double. Session start times, send times and
// durations all come from it. Also the main loop's timed waits.
//
// The server reads it only through currentTime, which asks the TimeSource in
// use: the system's wall clock unless a test has set another, so that a test
// can put the clock where a rule needs it (stepped back, past a time-out).
#pragma once

#include <cerrno>
#include <time.h>

class TimeSource {
public:
    virtual ~TimeSource() = default;
    // Seconds since the epoch. Read by every service loop, once or more per
    // block: cheap, and callable from any thread at once.
    virtual double now() const = 0;
};

// The system's wall clock (gettimeofday), the one in use by default. It
// lives as long as the process.
const TimeSource& wallClock();

// Makes source the one currentTime reads from now on; nullptr puts the wall
// clock back. The source stays the caller's and must outlive its use: a test
// sets it while no service loop of its own runs, and puts the wall clock
// back before the source goes.
void useTimeSource(const TimeSource* source);

// The reading of the source in use.
double currentTime();

// Waits the whole span; neither a key press nor a handled signal cuts it short.
inline void sleepMilliseconds(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {}
}
