#include "core/local_broadcasts.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

LocalBroadcasts Broadcasts;

namespace {

// The IPv4 addresses of the interfaces, each with its interface's label.
// Through ioctls on an IPv4 socket rather than getifaddrs, whose netlink
// socket the service unit's RestrictAddressFamilies=AF_INET refuses.
bool readInterfaceAddresses(int fd, std::vector<ifreq>& entries)
{
    ifconf list{};
    if (ioctl(fd, SIOCGIFCONF, &list) != 0) // no buffer: the length it needs
        return false;
    // One entry more than asked for shows that none was cut off.
    for (int attempt = 0; attempt < 4; ++attempt) {
        entries.resize(static_cast<size_t>(list.ifc_len) / sizeof(ifreq) + 1);
        list.ifc_len = static_cast<int>(entries.size() * sizeof(ifreq));
        list.ifc_req = entries.data();
        if (ioctl(fd, SIOCGIFCONF, &list) != 0)
            return false;
        if (static_cast<size_t>(list.ifc_len) < entries.size() * sizeof(ifreq)) {
            entries.resize(static_cast<size_t>(list.ifc_len) / sizeof(ifreq));
            return true;
        }
    }
    return false;
}

} // namespace

void readLocalBroadcasts(double now)
{
    Broadcasts.ReadAt = now;
    if (Broadcasts.Socket < 0)
        Broadcasts.Socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int fd = Broadcasts.Socket;
    if (fd < 0)
        return;
    std::vector<ifreq> entries;
    const bool read = readInterfaceAddresses(fd, entries);
    std::vector<uint32_t> addresses;
    for (const ifreq& entry : entries) {
        ifreq flags = entry;
        if (ioctl(fd, SIOCGIFFLAGS, &flags) != 0 || (flags.ifr_flags & IFF_BROADCAST) == 0)
            continue;
        // With the address given, the kernel answers for that address of
        // the label, not only for its first one.
        ifreq broadcast = entry;
        if (ioctl(fd, SIOCGIFBRDADDR, &broadcast) != 0)
            continue;
        const uint32_t address = reinterpret_cast<const sockaddr_in*>(&broadcast.ifr_broadaddr)->sin_addr.s_addr;
        if (address != 0)
            addresses.push_back(address);
    }
    if (read)
        Broadcasts.Addresses = std::move(addresses);
}

void refreshLocalBroadcasts(double now)
{
    if (now - Broadcasts.ReadAt >= 1.0 || now < Broadcasts.ReadAt)
        readLocalBroadcasts(now);
}
