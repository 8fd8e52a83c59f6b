// Test and benchmark support: UDP sockets on 127.0.0.1 and the ports they use.
#pragma once

#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <unistd.h>

// The address 127.0.0.1:port.
sockaddr_in loopback(uint16_t port);

// A UDP socket bound to 127.0.0.1 on a port chosen by the system, its port
// stored in *port when given; -1 when it cannot be had.
int loopbackSocket(uint16_t* port = nullptr);

// A UDP port that was free on every address a moment ago.
uint16_t freeUdpPort();

// True when some socket holds the UDP port on 127.0.0.1: a bind to it fails.
bool portIsTaken(uint16_t port);

// How long a blocking receive on the socket waits (SO_RCVTIMEO); zero waits
// for ever.
void setReceiveTimeout(int fd, std::chrono::microseconds timeout);

// A UDP socket of the test's own on 127.0.0.1, holding a port the system
// chose while it lives.
class PortHolder {
public:
    PortHolder() { Fd = loopbackSocket(&Port); }
    ~PortHolder() { close(Fd); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    uint16_t port() const { return Port; }

private:
    int Fd = -1;
    uint16_t Port = 0;
};
