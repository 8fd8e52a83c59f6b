// Test support: a clock the test sets. While the object lives, the server's
// code in this process reads its clock from it (core/clock.h); the wall
// clock is in use again once it goes. One at a time. It stands still between
// sets, for a pass's spin too: a pass that may spin (after a round trip
// under SpinBound) spins until a datagram comes.
#pragma once

#include "core/clock.h"

#include <atomic>

class SettableClock final : public TimeSource {
public:
    // Starts at the wall clock's reading.
    SettableClock() : Reading(wallClock().now()) { useTimeSource(this); }
    ~SettableClock() override { useTimeSource(nullptr); }
    SettableClock(const SettableClock&) = delete;
    SettableClock& operator=(const SettableClock&) = delete;

    double now() const override { return Reading.load(std::memory_order_relaxed); }
    void set(double reading) { Reading.store(reading, std::memory_order_relaxed); }

private:
    std::atomic<double> Reading;
};
