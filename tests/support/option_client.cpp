/*
 * Speaks TFTP over a bare UDP socket, with the packets built and read as plain strings so that a
 * test chooses what goes out. A RawClient sends a request to the server's port; receive() takes
 * the session's port from each sender, and only after that has reply() a destination. The two
 * readers at the end call receive() in a loop, one silently, the other sending ACKs.
 */
#include "support/option_client.h"

#include "support/tftp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// Binds the socket to the address on a port the system picks; that port.
uint16_t bindAnyPort(int fd, in_addr local)
{
    // The zeroed sin_port asks the kernel for a free port, and getsockname() then reads back the
    // one it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = local;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

} // namespace

RawClient::RawClient() : Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    Port = bindAnyPort(Fd, Server);
}

RawClient::RawClient(int fd, const std::string& serverAddress) : Fd(fd)
{
    inet_pton(AF_INET, serverAddress.c_str(), &Server);
    Port = bindAnyPort(Fd, in_addr{htonl(INADDR_ANY)});
}

RawClient::~RawClient()
{
    close(Fd);
}

void RawClient::sendTo(uint16_t port, const std::string& bytes) const
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr = Server;
    sendto(Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

std::optional<std::string> RawClient::receive(std::chrono::milliseconds timeout)
{
    pollfd entry{Fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    // Larger than the 65507 bytes a UDP payload over IPv4 can have, so no datagram is cut short.
    std::string buffer(70000, '\0');
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t count = recvfrom(Fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (count < 0)
        return std::nullopt;
    SessionPort = ntohs(from.sin_port);
    char sender[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
    Senders.insert(std::string(sender) + ":" + std::to_string(SessionPort));
    buffer.resize(static_cast<size_t>(count));
    return buffer;
}

std::string request(const std::string& name, const Pairs& options, const std::string& mode, const std::string& tail)
{
    // The s suffix keeps the leading zero byte, at which a plain C string would end.
    std::string out = "\0\1"s + name + '\0' + mode + '\0';
    for (const auto& [key, value] : options)
        out += key + '\0' + value + '\0';
    return out + tail;
}

std::string oack(const Pairs& options)
{
    std::string out = "\0\6"s;
    for (const auto& [key, value] : options)
        out += key + '\0' + value + '\0';
    return out;
}

std::string ack(uint32_t block)
{
    return TftpClient::ack(block);
}

std::string error(uint16_t code, const std::string& text)
{
    return "\0\5"s + static_cast<char>(code >> 8) + static_cast<char>(code & 255) + text + '\0';
}

bool isData(const std::string& bytes)
{
    return bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 3;
}

uint16_t wireBlock(const std::string& bytes)
{
    // Needs at least four bytes, which isData() checks. Bytes 1 and 2 give 1 * 256 + 2 = 258; the
    // casts matter from 128 up, where a plain char may be negative.
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[2]) * 256 + static_cast<uint8_t>(bytes[3]));
}

std::string data(uint16_t block, const std::string& payload)
{
    return "\0\3"s + static_cast<char>(block >> 8) + static_cast<char>(block & 255) + payload;
}

std::vector<uint16_t> blocksUntilQuiet(RawClient& client, std::chrono::milliseconds quiet)
{
    std::vector<uint16_t> blocks;
    // Every datagram restarts the quiet time, even one that is not DATA and adds no number.
    while (const auto datagram = client.receive(quiet)) {
        if (isData(*datagram))
            blocks.push_back(wireBlock(*datagram));
    }
    return blocks;
}


Fetched fetchWindows(RawClient& client, uint32_t blockSize, uint32_t window)
{
    Fetched fetched;
    uint32_t expected = 1;
    uint32_t inWindow = 0;
    for (;;) {
        const auto datagram = client.receive(std::chrono::seconds(3));
        if (!datagram || !isData(*datagram))
            return fetched;
        // expected counts in 32 bits but the wire in 16, so block 65536 arrives as 0. A repeated
        // or early block is skipped without an ACK and does not count towards the window.
        if (wireBlock(*datagram) != static_cast<uint16_t>(expected))
            continue;
        fetched.Data.append(*datagram, 4);
        fetched.Lengths.push_back(datagram->size() - 4);
        // With blockSize 512 a file of 1024 bytes ends with a third, empty block, so Lengths
        // becomes 512, 512, 0.
        const bool last = datagram->size() - 4 < blockSize;
        if (++inWindow == window || last) {
            client.reply(ack(expected));
            inWindow = 0;
        }
        if (last) {
            fetched.Complete = true;
            return fetched;
        }
        ++expected;
    }
}
