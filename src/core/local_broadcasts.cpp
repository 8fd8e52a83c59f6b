#include "core/local_broadcasts.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <utility>

LocalBroadcasts Broadcasts;

void readLocalBroadcasts(double now)
{
    Broadcasts.ReadAt = now;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return;
    std::vector<uint32_t> addresses;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        const sockaddr* broadcast = entry->ifa_broadaddr;
        if ((entry->ifa_flags & IFF_BROADCAST) == 0 || broadcast == nullptr || broadcast->sa_family != AF_INET)
            continue;
        addresses.push_back(reinterpret_cast<const sockaddr_in*>(broadcast)->sin_addr.s_addr);
    }
    freeifaddrs(interfaces);
    Broadcasts.Addresses = std::move(addresses);
}

void refreshLocalBroadcasts(double now)
{
    if (now - Broadcasts.ReadAt >= 1.0 || now < Broadcasts.ReadAt)
        readLocalBroadcasts(now);
}
