/*
 * Speaks the reading side of TFTP over one unconnected UDP socket. fetch and receiveFile both run
 * lockStep, which loops over receiveInto for a datagram, judge to sort it, take to check or store
 * its payload, and then the ACK. The outcome, good or bad, is gathered in a Transfer and not
 * thrown. Block numbers are counted in 32 bits and cut to 16 only for the wire, so files of more
 * than 65535 blocks work by wrapping through 0.
 */
#include "support/tftp_client.h"

#include "support/udp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A DATA datagram is 4 header bytes plus up to this much payload; a shorter payload marks the last
// block.
constexpr size_t BlockSize = 512;

// Reads the big-endian number in bytes 2 and 3: a block number in DATA, a code in ERROR. Needs at
// least 4 bytes. The uint8_t casts stop a signed char from going negative: bytes 1 and 144 give 1
// * 256 + 144 = 400.
uint16_t wireNumber(const char* bytes)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[2]) * 256u + static_cast<uint8_t>(bytes[3]));
}

// 5000 ms reads "5 s", while 1500 ms stays "1500 ms".
std::string durationText(std::chrono::milliseconds duration)
{
    return duration.count() % 1000 == 0 ? std::to_string(duration.count() / 1000) + " s"
                                        : std::to_string(duration.count()) + " ms";
}

} // namespace

TftpClient::TftpClient()
{
    Fd = loopbackSocket(&LocalPort);
    // Saved at once, before another call can change errno; lockStep reports it when a transfer is
    // tried.
    if (Fd < 0)
        SocketErrno = errno;
}

TftpClient::~TftpClient()
{
    if (Fd >= 0)
        close(Fd);
}

void TftpClient::sendBytes(uint16_t port, const char* bytes, size_t count)
{
    const sockaddr_in address = loopback(port);
    sendto(Fd, bytes, count, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void TftpClient::sendTo(uint16_t port, const std::string& bytes)
{
    sendBytes(port, bytes.data(), bytes.size());
}

// One datagram, or -1 when none came within the timeout (or stop was set).
ssize_t TftpClient::receiveInto(char* buffer, size_t capacity, uint32_t& fromHost, uint16_t& fromPort, WaitMode mode,
    std::chrono::milliseconds timeout, const std::atomic<bool>* stop)
{
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t count = -1;
    // A zero SO_RCVTIMEO would mean waiting for ever, so a zero timeout is done with MSG_DONTWAIT.
    if (mode == WaitMode::Blocking && timeout <= std::chrono::milliseconds(0)) {
        count = recvfrom(Fd, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    } else if (mode == WaitMode::Blocking) {
        // Spares a system call per block while the timeout stays the same. ReceiveTimeout starts
        // at -1, so the first positive timeout is always set.
        if (timeout != ReceiveTimeout) {
            setReceiveTimeout(Fd, timeout);
            ReceiveTimeout = timeout;
        }
        for (int attempt = 0; attempt < 3; ++attempt) { // EINTR, bounded
            count = recvfrom(Fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (count >= 0 || errno != EINTR)
                break;
        }
    } else {
        const auto deadline = Clock::now() + timeout;
        for (uint64_t spin = 1;; ++spin) {
            count = recvfrom(Fd, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
            // An empty queue or an interruption keeps the spin going; other errors end it.
            if (count >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
            // The clock and the stop flag are looked at only once in 4096 tries, to keep the spin
            // tight. The wait can therefore overrun its timeout a little.
            if (spin % 4096 == 0 &&
                (Clock::now() > deadline || (stop != nullptr && stop->load(std::memory_order_relaxed))))
                break;
        }
    }
    if (count < 0)
        return -1;
    // Host byte order, as judge compares the address with INADDR_LOOPBACK.
    fromHost = ntohl(from.sin_addr.s_addr);
    fromPort = ntohs(from.sin_port);
    return count;
}

std::optional<Datagram> TftpClient::receive(std::chrono::milliseconds timeout)
{
    char buffer[2048];
    uint32_t host = 0;
    uint16_t port = 0;
    const ssize_t count = receiveInto(buffer, sizeof buffer, host, port, WaitMode::Blocking, timeout, nullptr);
    // An empty datagram has count 0 and is returned with empty Bytes, not as nullopt.
    if (count < 0)
        return std::nullopt;
    return Datagram{std::string(buffer, static_cast<size_t>(count)), port};
}

std::string TftpClient::readRequest(const std::string& name, const std::string& mode)
{
    // The length 2 is needed because the literal starts with a zero byte. Name "a" in mode "octet"
    // makes 2 + 1 + 1 + 5 + 1 = 10 bytes.
    return std::string("\0\1", 2) + name + '\0' + mode + '\0';
}

std::string TftpClient::ack(uint32_t block)
{
    // Only the low 16 bits travel: block 258 is sent as 1, 2 and block 65536 as 0, 0.
    const char bytes[] = {0, 4, static_cast<char>((block >> 8) & 255), static_cast<char>(block & 255)};
    return std::string(bytes, 4);
}

std::optional<std::pair<uint16_t, std::string>> parseError(std::string_view bytes)
{
    // Five bytes is the shortest form, with an empty text. A 7-byte datagram has 7 - 5 = 2
    // characters of text between the header and the closing zero.
    if (bytes.size() < 5 || bytes[0] != 0 || bytes[1] != 5 || bytes.back() != '\0')
        return std::nullopt;
    return std::make_pair(wireNumber(bytes.data()), std::string(bytes.substr(4, bytes.size() - 5)));
}

TftpClient::Transfer TftpClient::fetch(
    uint16_t serverPort, const std::string& name, const std::string& mode, const LockStep& how)
{
    const std::string request = readRequest(name, mode);
    return lockStep(1, how, &request, serverPort);
}

TftpClient::Transfer TftpClient::receiveFile(uint32_t firstBlock, const LockStep& how)
{
    // No request is sent here, so the caller must have sent one itself, for instance with sendTo.
    return lockStep(firstBlock, how, nullptr, 0);
}

// Whether a datagram is the awaited block (Take), something to pass over
// (Skip), or the end of the read (End, with the reason in the transfer).
TftpClient::Step TftpClient::judge(const LockStep& how, std::string_view bytes, uint32_t fromHost, uint16_t fromPort,
    uint32_t block, uint16_t& peer, Transfer& transfer)
{
    // The sender is checked before the content, so in strict mode a stray ERROR from another port
    // cannot end the read. The first loopback datagram fixes the peer, because a TFTP server
    // answers from a port other than the one the request went to.
    if (how.Strict) {
        if (fromHost != INADDR_LOOPBACK)
            return Step::Skip;
        if (peer == 0)
            peer = fromPort;
        else if (fromPort != peer)
            return Step::Skip; // not from this transfer's port
    }
    if (const auto error = parseError(bytes)) {
        transfer.ErrorCode = error->first;
        transfer.ErrorText = error->second;
        transfer.Error = "ERROR " + std::to_string(error->first) + " " + error->second;
        return Step::End;
    }
    const bool isData = bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 3;
    if (!isData || (how.Strict && bytes.size() > BlockSize + 4)) {
        if (!how.Strict)
            return Step::Skip;
        transfer.Error = "unexpected datagram of " + std::to_string(bytes.size()) + " bytes";
        return Step::End;
    }
    const uint16_t wire = wireNumber(bytes.data());
    // Awaiting block 65536 means awaiting 0 on the wire.
    if (wire == (block & 0xFFFF))
        return Step::Take;
    // The previous number wraps the same way: while 65537 is awaited, a resend carries 0. It is
    // counted in either mode, but ACKed again only with AckResends.
    if (wire == ((block - 1) & 0xFFFF)) {
        ++transfer.Duplicates;
        if (how.AckResends)
            sendTo(fromPort, ack(block - 1));
        return Step::Skip;
    }
    if (!how.Strict)
        return Step::Skip;
    transfer.Error = "DATA " + std::to_string(wire) + " where " + std::to_string(block & 0xFFFF) + " was due";
    return Step::End;
}

// Compares or keeps the block's payload and counts it; false when it
// differs from the expected content.
bool TftpClient::take(const LockStep& how, std::string_view bytes, uint32_t block, Transfer& transfer)
{
    const std::string_view payload = bytes.substr(4);
    if (how.Expected != nullptr) {
        // Block 3 starts at 2 * 512 = 1024. Widening before the multiplication keeps offsets
        // beyond 4 GiB right.
        const uint64_t offset = static_cast<uint64_t>(block - 1) * BlockSize;
        // The length test comes first so that memcmp stays inside the expected content. An empty
        // last block at exactly the end passes.
        if (offset + payload.size() > how.Expected->size() ||
            std::memcmp(how.Expected->data() + offset, payload.data(), payload.size()) != 0) {
            transfer.Error = "content differs in block " + std::to_string(block);
            return false;
        }
    } else if (how.KeepData) {
        transfer.Data.append(payload);
    }
    // Reached only by accepted blocks, so the counters leave out one whose content differs.
    transfer.DataLengths.push_back(payload.size());
    transfer.WireBlocks.push_back(wireNumber(bytes.data()));
    transfer.Bytes += payload.size();
    ++transfer.Blocks;
    return true;
}

TftpClient::Transfer TftpClient::lockStep(
    uint32_t firstBlock, const LockStep& how, const std::string* request, uint16_t port)
{
    Transfer transfer;
    transfer.RoundTripsNs.reserve(how.ExpectedBlocks);
    if (Fd < 0) {
        transfer.Error = "socket: " + std::string(std::strerror(SocketErrno));
        return transfer;
    }
    const Clock::time_point start = Clock::now();
    if (request != nullptr)
        sendTo(port, *request);
    uint32_t block = firstBlock; // the DATA block awaited
    uint16_t peer = 0;           // with Strict: the port the transfer speaks from
    char buffer[2048];
    Clock::time_point ackSent{};
    for (;;) {
        uint32_t fromHost = 0;
        uint16_t fromPort = 0;
        const ssize_t count =
            receiveInto(buffer, sizeof buffer, fromHost, fromPort, how.Wait, how.BlockTimeout, how.Stop);
        // Taken right after the receive, so that judging and comparing do not count towards the
        // round trip.
        const Clock::time_point now = Clock::now();
        if (count < 0) {
            transfer.TimedOut = true;
            transfer.Error = "no DATA " + std::to_string(block) + " within " + durationText(how.BlockTimeout);
            return transfer;
        }
        const std::string_view bytes(buffer, static_cast<size_t>(count));
        const Step step = judge(how, bytes, fromHost, fromPort, block, peer, transfer);
        // The next receive gets the full BlockTimeout again.
        if (step == Step::Skip)
            continue;
        if (step == Step::End || !take(how, bytes, block, transfer))
            return transfer;
        // The first block answers no ACK of ours, so N blocks give N - 1 round trips. Values are
        // capped at UINT32_MAX nanoseconds, about 4.29 s.
        if (block > firstBlock)
            transfer.RoundTripsNs.push_back(static_cast<uint32_t>(std::min<int64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - ackSent).count(), UINT32_MAX)));
        if (block == firstBlock && how.AfterFirstBlock)
            how.AfterFirstBlock();
        if (how.AckDelay.count() > 0)
            std::this_thread::sleep_for(how.AckDelay);
        const char reply[4] = {0, 4, static_cast<char>((block >> 8) & 255), static_cast<char>(block & 255)};
        // A file of 1024 bytes takes three blocks, of 512, 512 and 0 bytes. Seconds is computed
        // from the block's arrival, which leaves out the hook and the final ACK.
        if (bytes.size() < BlockSize + 4) {
            transfer.Seconds = std::chrono::duration<double>(now - start).count();
            if (how.BeforeFinalAck)
                how.BeforeFinalAck();
            sendBytes(fromPort, reply, sizeof reply);
            finish(how, transfer);
            return transfer;
        }
        // Taken before the send, so the round trip includes sending the ACK but not the AckDelay
        // sleep above.
        ackSent = Clock::now();
        sendBytes(fromPort, reply, sizeof reply);
        ++block;
        // Checked after a block has been ACKed, not while waiting for one.
        if ((how.TransferLimit.count() > 0 && now - start > how.TransferLimit) ||
            (how.Stop != nullptr && how.Stop->load(std::memory_order_relaxed))) {
            transfer.Error = "transfer took too long or was stopped";
            return transfer;
        }
    }
}

void TftpClient::finish(const LockStep& how, Transfer& transfer)
{
    // take has already compared each block, so what remains to be caught is a file that ended
    // early, such as 100 bytes of 1000. Without Expected, reaching the short block is enough.
    transfer.Ok = how.Expected == nullptr || transfer.Bytes == how.Expected->size();
    if (!transfer.Ok)
        transfer.Error = "got " + std::to_string(transfer.Bytes) + " bytes of " + std::to_string(how.Expected->size());
}
