#include "core/local_broadcasts.h"

#include "core/subnet_broadcasts.h"

#include <algorithm>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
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

// The IPv4 address an ioctl of the address's own entry answers with, or 0
// when it fails.
uint32_t askAddress(int fd, const ifreq& entry, unsigned long request)
{
    ifreq answer = entry;
    if (ioctl(fd, request, &answer) != 0)
        return 0;
    // ifr_broadaddr, ifr_netmask and ifr_dstaddr share the place of ifr_addr.
    return reinterpret_cast<const sockaddr_in*>(&answer.ifr_addr)->sin_addr.s_addr;
}

void addOnce(std::vector<uint32_t>& addresses, uint32_t address)
{
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
        addresses.push_back(address);
}

// The broadcast addresses the kernel routes for one address: the one given
// to it, and its subnet's, which it routes whether or not one was given.
// Those of a loopback interface reach this host only, as all of
// 127.0.0.0/8 does, and are left out.
void addBroadcastsOf(int fd, const ifreq& entry, std::vector<uint32_t>& addresses)
{
    ifreq flags = entry;
    if (ioctl(fd, SIOCGIFFLAGS, &flags) != 0 || (flags.ifr_flags & IFF_LOOPBACK) != 0)
        return;
    // With the address given, the kernel answers for that address of the
    // label, not only for its first one.
    const uint32_t given = askAddress(fd, entry, SIOCGIFBRDADDR);
    if (given != 0)
        addOnce(addresses, given);
    // The kernel takes the subnet from the peer where there is one, and
    // SIOCGIFDSTADDR answers with the peer, or else the address itself. A
    // failed ioctl's 0 makes a subnet within 0.0.0.0/8, which has none.
    const std::optional<uint32_t> subnet =
        subnetBroadcast(askAddress(fd, entry, SIOCGIFDSTADDR), askAddress(fd, entry, SIOCGIFNETMASK));
    if (subnet)
        addOnce(addresses, *subnet);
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
    for (const ifreq& entry : entries)
        addBroadcastsOf(fd, entry, addresses);
    if (read)
        Broadcasts.Addresses = std::move(addresses);
}

void refreshLocalBroadcasts(double now)
{
    if (now - Broadcasts.ReadAt >= 1.0 || now < Broadcasts.ReadAt)
        readLocalBroadcasts(now);
}
