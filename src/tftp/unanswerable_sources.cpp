/*
 * Judges a sender by its port and fixed address ranges, searching the caller's broadcast list only
 * when none of those match.
 */
#include "tftp/unanswerable_sources.h"

#include <algorithm>
#include <arpa/inet.h>

bool isUnanswerableSource(uint32_t host, uint32_t port, std::span<const uint32_t> localBroadcasts)
{
    const uint32_t address = ntohl(host);
    const bool thisNetwork = address >> 24 == 0; // 0.0.0.0/8
    const bool multicast = address >> 28 == 0xE; // 224.0.0.0/4
    const bool limitedBroadcast = address == 0xFFFFFFFF;
    // The list holds network byte order, so the unconverted host is compared.
    return port == 0 || thisNetwork || multicast || limitedBroadcast ||
        std::find(localBroadcasts.begin(), localBroadcasts.end(), host) != localBroadcasts.end();
}
