// SinglePort=1: every session's datagrams on the server port. What a
// datagram that came to the server port is, from its bytes and whether its
// sender's address and port hold a session: a read or write request is a
// request (its client's one is then judged as a duplicate); anything else
// from a session's client belongs to that session; an ACK, DATA or ERROR
// from anyone else belongs to no session and is dropped; the rest is a
// request as without the key (admission ignores opcode 0, the block
// transfer refuses the others). A pure rule.
#pragma once

#include <cstdint>
#include <string_view>

enum class ServerPortDatagram { Request, Session, Stray };

ServerPortDatagram serverPortDatagramKind(std::string_view datagram, bool fromSessionClient);

// The level-2 line of a datagram dropped as Stray. host and port as
// delivered, network byte order.
void logStrayDatagram(uint32_t host, uint32_t port);
