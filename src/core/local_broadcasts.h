// The broadcast addresses of the local interfaces, which the service pass
// refuses as a request's source: for each IPv4 address of an interface but
// the loopback, the broadcast address given to it (SIOCGIFBRDADDR) and its
// subnet's (subnet_broadcasts.h, from its netmask and its address or peer:
// SIOCGIFNETMASK, SIOCGIFDSTADDR), both of which the kernel routes as
// broadcasts. Through ioctls on an IPv4 socket alone
// (SIOCGIFCONF lists the addresses). Read at start and again at most once a
// second as requests come, so that an interface configured while the server
// runs is known within a second. The threads that take requests from the
// server port read and refresh them under the descriptor lock.
#pragma once

#include <cstdint>
#include <vector>

struct LocalBroadcasts {
    std::vector<uint32_t> Addresses; // network byte order
    double ReadAt = 0.0;             // when they were last read; 0 never
    // The IPv4 socket the reads go through, opened by the first and kept,
    // so that a server out of descriptors still reads them.
    int Socket = -1;
};

extern LocalBroadcasts Broadcasts;

// Reads them now; a failed read keeps the addresses read before, and is
// tried again a second later.
void readLocalBroadcasts(double now);

// Reads them again when the last read is a second old or more (or the clock
// has gone back past it).
void refreshLocalBroadcasts(double now);
