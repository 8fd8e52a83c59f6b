// The broadcast address the kernel routes for an IPv4 address of an
// interface from the address's subnet alone, whether or not a broadcast
// address was given to it: the subnet's all-ones host address. Pure: the
// address and netmask are given; local_broadcasts reads them from the
// interfaces.
#pragma once

#include <cstdint>
#include <optional>

// The all-ones host address of the subnet of address and netmask (network
// byte order, and so is the result), as the kernel's local routing table
// lists it: none for a /31 or /32, whose every address is a host's, nor for
// a subnet within 0.0.0.0/8. The all-zeros (network) address is not one:
// the kernel routes it as unicast, and a host may hold it. For an address
// with a peer the subnet is the peer's.
std::optional<uint32_t> subnetBroadcast(uint32_t address, uint32_t netmask);
