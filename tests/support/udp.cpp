#include "support/udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int loopbackSocket(uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    if (port != nullptr) {
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        *port = ntohs(address.sin_port);
    }
    return fd;
}

// Below the ephemeral range (32768 and up here), so that no socket bound to
// port 0 elsewhere, a session socket or a client, can take the port between
// this check and the server's bind.
uint16_t freeUdpPort()
{
    static std::mt19937 generator(static_cast<uint32_t>(getpid()) * 7919u ^
        static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (;;) {
        const auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(10000, 32000)(generator));
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port); // the server binds every address
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (free)
            return port;
    }
}

bool portIsTaken(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

void setReceiveTimeout(int fd, std::chrono::microseconds timeout)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
