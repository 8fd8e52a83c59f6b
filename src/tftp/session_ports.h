// Session ports from a range: each search for a session's port walks the
// range MinSessionPort..MaxSessionPort in an order of its own, from a random
// start in steps of a random size coprime with the range's size, so that
// every port is tried at most once and a sender that cannot see the answers
// cannot tell which port a session gets. The rules of the search are apart
// from the sockets: admission gives it a random number (sessionPortRandom)
// and the way to try one port.
#pragma once

#include <cstdint>
#include <functional>

// One order of the ports Low .. Low + Size - 1: the i-th port tried is
// Low + (Start + i * Step) mod Size, Step coprime with Size.
struct PortWalk {
    int32_t Low = 0;
    uint32_t Size = 1;
    uint32_t Start = 0;
    uint32_t Step = 1;
};

// The walk of low..high (low <= high) that this random number picks.
PortWalk makePortWalk(int32_t low, int32_t high, uint64_t random);

// The index-th port of the walk (index below Size).
int32_t portOfWalk(const PortWalk& walk, uint32_t index);

// What trying to bind one port gave.
enum class PortTry { Bound, Taken, Failed };

struct PortSearch {
    int32_t Port = 0;    // the port bound; 0 when none was
    bool Failed = false; // stopped at a failure that was no taken port
};

// Tries the walk's ports in its order, skipping srvPort, until one binds, or
// one fails for another reason than being taken (every port would fail
// alike then, as when no descriptor is left), or every port was taken.
PortSearch searchPortWalk(const PortWalk& walk, int32_t srvPort, const std::function<PortTry(int32_t)>& tryPort);

// A fresh random number for one search, from getrandom(2). Holds no state,
// so service loops on several threads may call it at once.
uint64_t sessionPortRandom();
