/*
 * Relays datagrams between a client and a server through two loopback sockets, holding each one
 * for a fixed time. A single worker thread polls both sockets, queues what arrives with its due
 * time and sends what has become due. It alone uses the queues and the learned ports, so only the
 * stop flag and the counter are atomic. measureRoundTripUs checks the delay by sending pings
 * through such a line to an echo thread.
 */
#include "delay_line.h"

#include "statistics.h"
#include "support/udp.h"

#include <arpa/inet.h>
#include <deque>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    Clock::time_point Due;
    bool ToServer;
    std::string Bytes;
};

} // namespace

DelayLine::DelayLine(uint16_t serverPort, std::chrono::microseconds oneWay) : ServerPort(serverPort), OneWay(oneWay)
{
    ClientSide = loopbackSocket(&ClientSidePort);
    ServerSide = loopbackSocket();
    // The worker starts only with both sockets open; callers can tell from ok().
    if (ok())
        Worker = std::thread([this] { run(); });
}

DelayLine::~DelayLine()
{
    Stop = true;
    // Joined before the sockets are closed, since the worker uses them until it ends.
    if (Worker.joinable())
        Worker.join();
    if (ClientSide >= 0)
        close(ClientSide);
    if (ServerSide >= 0)
        close(ServerSide);
}

void DelayLine::run()
{
    // The delay is the same for all, so order of arrival is also order of due time and only the
    // front needs checking.
    std::deque<Held> held[2]; // by direction: to the client, to the server; in order of arrival
    uint16_t clientPort = 0;
    uint16_t sessionPort = ServerPort;
    // Larger than the largest UDP datagram, so nothing is cut short.
    std::vector<char> buffer(70000);
    while (!Stop) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t got = recvfrom(
            ClientSide, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (got >= 0) {
            // clientPort starts at 0, so the very first datagram counts as a new client too.
            if (ntohs(from.sin_port) != clientPort) {
                clientPort = ntohs(from.sin_port); // a new client: its request
                sessionPort = ServerPort;
                // Drops what the previous client still had queued for the server, which would
                // otherwise go out ahead of the new request.
                held[1].clear();
            }
            held[1].push_back({Clock::now() + OneWay, true, std::string(buffer.data(), static_cast<size_t>(got))});
        }
        length = sizeof from;
        got = recvfrom(
            ServerSide, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (got >= 0) {
            // A TFTP server answers from a new port for each transfer, and the client's later
            // datagrams must go there.
            sessionPort = ntohs(from.sin_port);
            held[0].push_back({Clock::now() + OneWay, false, std::string(buffer.data(), static_cast<size_t>(got))});
        }
        const Clock::time_point now = Clock::now();
        for (auto& queue : held) {
            while (!queue.empty() && queue.front().Due <= now) {
                const Held& next = queue.front();
                const sockaddr_in to = loopback(next.ToServer ? sessionPort : clientPort);
                sendto(next.ToServer ? ServerSide : ClientSide, next.Bytes.data(), next.Bytes.size(), 0,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
                ++Passed;
                queue.pop_front();
            }
        }
    }
}

double measureRoundTripUs(std::chrono::microseconds oneWay, int count)
{
    uint16_t echoPort = 0;
    const int echo = loopbackSocket(&echoPort);
    uint16_t clientPort = 0;
    const int client = loopbackSocket(&clientPort);
    if (echo < 0 || client < 0)
        return 0;
    std::atomic<bool> stop{false};
    std::thread echoer([&] {
        // Without the timeout the echo thread would stay blocked in recvfrom and never see stop.
        setReceiveTimeout(echo, std::chrono::milliseconds(50));
        char bytes[16];
        while (!stop) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = recvfrom(echo, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got > 0)
                sendto(echo, bytes, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    });
    std::vector<uint32_t> samples;
    {
        // The inner scope destroys the line, and joins its worker, before the echo thread ends and
        // the sockets are closed.
        DelayLine line(echoPort, oneWay);
        setReceiveTimeout(client, std::chrono::milliseconds(200));
        const sockaddr_in to = loopback(line.port());
        for (int i = 0; i < count; ++i) {
            // The last two bytes carry the ping's number, high byte first: 300 becomes 1, 44.
            const char ping[4] = {0, 4, static_cast<char>(i >> 8), static_cast<char>(i)};
            const Clock::time_point sent = Clock::now();
            sendto(client, ping, sizeof ping, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            char reply[16];
            // A time-out returns -1 and adds no sample. With 250 us each way, a sample comes to at
            // least 500 us.
            if (recv(client, reply, sizeof reply, 0) == sizeof ping)
                samples.push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count()));
        }
    }
    stop = true;
    echoer.join();
    close(echo);
    close(client);
    return samples.empty() ? 0 : quantileUs(samples, 0.5);
}
