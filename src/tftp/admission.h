// Request admission: turns a datagram that arrived at the server socket into
// a session in the lowest free slot, with a UDP socket of its own on a port
// the system chooses, or one at random from the session port range
// (session_ports.h): the server's TID for that client. It does not judge
// the request; the first service pass does. Nothing is sent from here.
#pragma once

#include "tftp/service_loop.h"
#include <cstdint>
#include <string>

// host and port as delivered, network byte order. True when the request
// became a session. With several loops a session also needs a reservation
// against MaxConn over all loops (tftp/hand_off.h).
bool admitRequest(ServiceLoop& loop, uint32_t host, uint32_t port, const std::string& request);

// The level-1 line of a request refused at MaxConn.
void logConnectionLimitReached(uint32_t host, uint32_t port);
