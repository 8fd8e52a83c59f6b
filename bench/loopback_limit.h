// Benchmark: the loopback's own limit for lock-step traffic, the ceiling the
// servers' single transfers are held against. A 516-byte datagram out (a DATA
// block) and a 4-byte reply (an ACK) between two processes on connected
// sockets; the sender plays the server, the replier the client, and each
// waits busy or blocking.
#pragma once

#include <chrono>
#include <cstdint>

struct PingPongResult {
    bool Ok = false;
    uint64_t RoundTrips = 0;
    double MedianUs = 0.0;
    double P99Us = 0.0;
    double MegabytesPerSecond = 0.0; // 512 bytes per round trip, over the whole run
};

// The round trips after 2000 of warm-up, ended early once the limit has passed.
PingPongResult pingPong(bool senderBusy, bool replierBusy, uint64_t roundTrips, std::chrono::seconds limit);
