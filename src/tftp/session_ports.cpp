#include "tftp/session_ports.h"

#include "core/clock.h"

#include <cerrno>
#include <numeric>
#include <sys/random.h>

PortWalk makePortWalk(int32_t low, int32_t high, uint64_t random)
{
    PortWalk walk;
    walk.Low = low;
    walk.Size = static_cast<uint32_t>(high - low) + 1;
    walk.Start = static_cast<uint32_t>(random % walk.Size);
    if (walk.Size <= 2)
        return walk; // step 1 is the only one
    // A random step in 1 .. Size - 1, moved up to the next one coprime with
    // Size; one is at most a few dozen steps away below 65536.
    uint32_t step = static_cast<uint32_t>((random >> 32) % (walk.Size - 1)) + 1;
    while (std::gcd(step, walk.Size) != 1)
        step = step % (walk.Size - 1) + 1;
    walk.Step = step;
    return walk;
}

int32_t portOfWalk(const PortWalk& walk, uint32_t index)
{
    const uint64_t position = (walk.Start + static_cast<uint64_t>(index) * walk.Step) % walk.Size;
    return walk.Low + static_cast<int32_t>(position);
}

PortSearch searchPortWalk(const PortWalk& walk, int32_t srvPort, const std::function<PortTry(int32_t)>& tryPort)
{
    for (uint32_t index = 0; index < walk.Size; ++index) {
        const int32_t port = portOfWalk(walk, index);
        if (port == srvPort)
            continue;
        switch (tryPort(port)) {
        case PortTry::Bound:
            return {port, false};
        case PortTry::Failed:
            return {0, true};
        case PortTry::Taken:
            break;
        }
    }
    return {};
}

uint64_t sessionPortRandom()
{
    uint64_t random = 0;
    ssize_t got;
    do {
        got = getrandom(&random, sizeof random, 0);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof random))
        return random;
    // Without getrandom (a kernel before 3.17) the walk is still a walk of
    // the whole range, only a guessable one.
    return static_cast<uint64_t>(currentTime() * 1e6);
}
