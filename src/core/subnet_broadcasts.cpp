/*
 * Derives a subnet's broadcast address by bit arithmetic in host byte order.
 */
#include "core/subnet_broadcasts.h"

#include <arpa/inet.h>

std::optional<uint32_t> subnetBroadcast(uint32_t address, uint32_t netmask)
{
    const uint32_t mask = ntohl(netmask);
    const uint32_t network = ntohl(address) & mask;
    if (~mask < 3 || network >> 24 == 0) // a /31 or /32; 0.0.0.0/8
        return std::nullopt;
    return htonl(network | ~mask);
}
