// The subnet's broadcast address from an address and its netmask, as the
// kernel's local routing table lists it: at the prefix lengths where it
// stops, and for addresses anywhere in their subnet.
#include "core/subnet_broadcasts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

namespace {

TEST(SubnetBroadcast, AllOnesHostOfSubnetsOfTwoHostBitsOrMore)
{
    struct Case {
        const char* Address;
        const char* Netmask;
        const char* Broadcast; // nullptr: none
    };
    const std::vector<Case> cases = {
        {"10.80.0.1", "255.255.255.0", "10.80.0.255"},
        {"10.80.0.0", "255.255.255.0", "10.80.0.255"},   // the network address itself
        {"10.80.0.255", "255.255.255.0", "10.80.0.255"}, // and the broadcast address
        {"10.82.0.1", "255.255.255.128", "10.82.0.127"},
        {"10.81.3.4", "255.255.0.0", "10.81.255.255"},
        {"10.86.0.1", "255.0.0.0", "10.255.255.255"},
        {"192.168.1.1", "255.255.240.0", "192.168.15.255"},
        {"10.85.0.1", "255.255.255.252", "10.85.0.3"}, // /30, the longest with one
        {"10.83.0.9", "255.255.255.254", nullptr},     // /31: two hosts, no broadcast
        {"10.84.0.1", "255.255.255.255", nullptr},
        {"172.20.0.1", "255.240.0.0", "172.31.255.255"},
        {"128.0.0.1", "128.0.0.0", "255.255.255.255"},
        {"10.0.0.1", "0.0.0.0", nullptr},        // /0: the subnet is 0.0.0.0/0
        {"1.2.3.4", "254.0.0.0", nullptr},       // /7: the subnet 0.0.0.0/7
        {"0.1.2.3", "255.255.255.0", nullptr},   // within 0.0.0.0/8
        {"1.0.0.1", "255.255.255.0", "1.0.0.255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Address) + " " + c.Netmask);
        const std::optional<uint32_t> broadcast = subnetBroadcast(inet_addr(c.Address), inet_addr(c.Netmask));
        if (c.Broadcast == nullptr)
            EXPECT_FALSE(broadcast.has_value());
        else
            EXPECT_EQ(broadcast, std::optional<uint32_t>(inet_addr(c.Broadcast)));
    }
}

} // namespace
