// Unanswerable sources: the sender addresses a request must not be answered
// at, because no host sends from them and an answer would go where the
// sender did not ask (0.0.0.0 reaches the server's own loopback; a group or
// broadcast address reaches many hosts). Pure: the local interfaces'
// broadcast addresses are given; the service pass reads them
// (local_broadcasts.h) and refuses such a request before anything else.
#pragma once

#include <cstdint>
#include <span>

// True for a source in 0.0.0.0/8, 255.255.255.255, a multicast address
// (224.0.0.0/4), one of localBroadcasts, or with source port 0. host and
// port as delivered, network byte order, and so are localBroadcasts.
bool isUnanswerableSource(uint32_t host, uint32_t port, std::span<const uint32_t> localBroadcasts);
