// Test support: a raw client for negotiated transfers over UDP on 127.0.0.1
// (or from a socket made in a network namespace of the test's, to an address
// there), which takes datagrams of any size (DATA of 65468 bytes) and keeps
// the endpoints they came from, and the bytes of requests with options,
// OACKs, ACKs, ERRORs and DATA; a reader of windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using Pairs = std::vector<std::pair<std::string, std::string>>;

class RawClient {
public:
    RawClient();
    // On a socket made elsewhere (NetworkNamespace::socketInside), bound to
    // a port the system picks; it sends to the server's address. The client
    // closes the socket.
    RawClient(int fd, const std::string& serverAddress);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    uint16_t port() const { return Port; }
    void sendTo(uint16_t port, const std::string& bytes) const;
    // To the session's port, once a reply has told it.
    void reply(const std::string& bytes) const { sendTo(SessionPort, bytes); }
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // Every ADDRESS:PORT a datagram came from so far.
    const std::set<std::string>& senders() const { return Senders; }

private:
    int Fd = -1;
    uint16_t Port = 0;
    in_addr Server{htonl(INADDR_LOOPBACK)};
    uint16_t SessionPort = 0;
    std::set<std::string> Senders;
};

std::string request(const std::string& name, const Pairs& options, const std::string& mode = "octet",
    const std::string& tail = "");
std::string oack(const Pairs& options);
std::string ack(uint32_t block);
std::string error(uint16_t code, const std::string& text);
bool isData(const std::string& bytes);
uint16_t wireBlock(const std::string& bytes);
std::string data(uint16_t block, const std::string& payload);

// The wire block numbers of the next datagrams, until none comes for a while.
std::vector<uint16_t> blocksUntilQuiet(RawClient& client, std::chrono::milliseconds quiet);

struct Fetched {
    std::string Data;
    std::vector<size_t> Lengths;
    bool Complete = false;
};

// Receives a negotiated transfer from block 1 on, ACKing the last block of
// each window of `window` blocks and the short block that ends the file.
Fetched fetchWindows(RawClient& client, uint32_t blockSize, uint32_t window);
