// Benchmark: a link with a fixed delay each way between a client and a
// server on 127.0.0.1, for figures like those of a real LAN (a round trip of
// about 0.5 ms). The client talks to the line's port; the line speaks to the
// server from a port of its own and passes each datagram on once its delay
// has passed, timed by a thread that spins on the clock, so that the delay
// holds to a few microseconds (a sleeping relay would add its wake-ups).
// One client at a time: a datagram from a new client port is a new request
// and goes to the server's port, the rest to the port the server answers
// from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

class DelayLine {
public:
    DelayLine(uint16_t serverPort, std::chrono::microseconds oneWay);
    ~DelayLine();
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;

    bool ok() const { return ClientSide >= 0 && ServerSide >= 0; }
    uint16_t port() const { return ClientSidePort; }
    // The datagrams passed each way since the start.
    uint64_t passed() const { return Passed; }

private:
    void run();

    uint16_t ServerPort;
    std::chrono::nanoseconds OneWay;
    int ClientSide = -1;
    int ServerSide = -1;
    uint16_t ClientSidePort = 0;
    std::atomic<bool> Stop{false};
    std::atomic<uint64_t> Passed{0};
    std::thread Worker;
};

// The median round trip, in microseconds, of a 4-byte datagram through the
// line to an echo and back, over the given count; 0 when none came back.
double measureRoundTripUs(std::chrono::microseconds oneWay, int count);
