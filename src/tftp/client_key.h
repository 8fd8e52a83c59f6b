// A client's host and port, both as delivered (network byte order), as one
// key: how the session table and the hand-offs index their clients.
#pragma once

#include <cstdint>

inline uint64_t clientKey(uint32_t host, uint32_t port)
{
    return static_cast<uint64_t>(host) << 16 | (port & 0xFFFF);
}
