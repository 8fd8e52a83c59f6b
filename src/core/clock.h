// The one clock of the server: wall-clock seconds since the epoch with
// microsecond resolution, as a double. Session start times, send times and
// durations all come from it. Also the main loop's timed waits.
#pragma once

#include <cerrno>
#include <sys/time.h>
#include <time.h>

inline double currentTime()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

// Waits the whole span; neither a key press nor a handled signal cuts it short.
inline void sleepMilliseconds(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {}
}
