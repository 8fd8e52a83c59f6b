// The one clock of the server: wall-clock seconds since the epoch with
// microsecond resolution, as a double. Session start times, send times and
// durations all come from it.
#pragma once

#include <sys/time.h>

inline double currentTime()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}
