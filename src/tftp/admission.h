// Request admission: turns a datagram that arrived at the server socket into
// a session in the lowest free slot, with a UDP socket of its own on a port
// the system chooses, or one at random from the session port range
// (session_ports.h): the server's TID for that client. With SinglePort=1
// the session sends from the server port instead (sessionsConnectOnServerPort
// below). It does not judge the request; the first service pass does.
// Nothing is sent from here.
#pragma once

#include "tftp/service_loop.h"
#include <cstdint>
#include <string>

// host and port as delivered, network byte order. True when the request
// became a session. With several loops a session also needs a reservation
// against MaxConn over all loops (tftp/hand_off.h).
bool admitRequest(ServiceLoop& loop, uint32_t host, uint32_t port, const std::string& request);

// SinglePort=1 where the layer shares ports: each session has a socket of
// its own on the server port, bound to the address its request came to and
// connected to its client, so that the kernel gives it its client's
// datagrams and the other sockets of the port none of them; the server
// socket shares the port with them. On SDL_net's layer sessions share the
// server socket, where the pass sorts their datagrams out.
bool sessionsConnectOnServerPort();

// The level-1 line of a request refused at MaxConn.
void logConnectionLimitReached(uint32_t host, uint32_t port);
