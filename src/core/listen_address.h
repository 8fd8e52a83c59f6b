// ListenAddress: which datagram layer the server runs on and the local
// address its server socket is bound to. Without the key, SDL_net's layer on
// every address, as the server has always run; with it, the system's layer
// (core/datagram_layer.h) on the address given, 0.0.0.0 for every address.
// A value that is no IPv4 address ends the server: there is no fallback.
#pragma once

#include "core/datagram_layer.h"

#include <optional>
#include <string>

// The address in the text, when it is four dotted decimals as inet_pton
// reads them ("10.1" and " 10.0.0.1" are not).
std::optional<NetAddress> parseListenAddress(const std::string& text);

// The fatal line of a value that is not an address.
std::string invalidListenAddressLine(const std::string& text);
