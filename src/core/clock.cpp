#include "core/clock.h"

#include <atomic>
#include <sys/time.h>

namespace {

class WallClock final : public TimeSource {
public:
    double now() const override
    {
        timeval now{};
        gettimeofday(&now, nullptr);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
    }
};

constinit const WallClock TheWallClock;

// Read by every loop: an atomic, so that a test's set is no data race.
constinit std::atomic<const TimeSource*> SourceInUse{&TheWallClock};

} // namespace

const TimeSource& wallClock()
{
    return TheWallClock;
}

void useTimeSource(const TimeSource* source)
{
    SourceInUse.store(source != nullptr ? source : &TheWallClock, std::memory_order_release);
}

double currentTime()
{
    return SourceInUse.load(std::memory_order_acquire)->now();
}
