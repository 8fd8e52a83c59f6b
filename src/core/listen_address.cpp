/*
 * Reads the ListenAddress text with inet_pton and words the fatal line for text it refuses.
 */
#include "core/listen_address.h"

#include <arpa/inet.h>

std::optional<NetAddress> parseListenAddress(const std::string& text)
{
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    // s_addr is already in network byte order, so no swap.
    return NetAddress{address.s_addr};
}

std::string invalidListenAddressLine(const std::string& text)
{
    return "Fatal error: Invalid ListenAddress \"" + text +
        "\" detected: it must be an IPv4 address of this host in four dotted decimals, or 0.0.0.0 for all of them.";
}
