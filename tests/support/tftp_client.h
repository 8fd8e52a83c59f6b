// Test and benchmark support: a raw TFTP client on its own UDP socket bound
// to 127.0.0.1. It sends and receives single datagrams, and reads a file in
// lock-step (one ACK per DATA block) in the lenient way the tests need or the
// strict, measured way of the benchmark.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

struct Datagram {
    std::string Bytes;
    uint16_t FromPort = 0; // host byte order
};

// How a receive waits for its datagram.
enum class WaitMode {
    Blocking, // recvfrom on a blocking socket (SO_RCVTIMEO)
    BusyPoll, // recvfrom with MSG_DONTWAIT in a spin
};

// How a lock-step read takes the DATA blocks. By default it passes over
// anything that is not the block it awaits and keeps the data.
struct LockStep {
    WaitMode Wait = WaitMode::Blocking;
    std::chrono::milliseconds BlockTimeout{5000}; // silence that ends the read
    // Only datagrams from the port of the first one count, and anything but
    // the awaited block or a resend of the block before ends the read.
    bool Strict = false;
    bool AckResends = false;               // a resend of the block already taken is ACKed again, as real clients do
    const std::string* Expected = nullptr; // the whole file: each block is compared with it and not kept
    bool KeepData = true;
    std::chrono::milliseconds TransferLimit{0}; // 0: none
    const std::atomic<bool>* Stop = nullptr;    // ends the read once set
    size_t ExpectedBlocks = 0;                  // room for the round trips, reserved up front
    std::function<void()> AfterFirstBlock{};    // the first block is in, its ACK not yet sent
    std::function<void()> BeforeFinalAck{};     // the last block is in, its ACK not yet sent
    std::chrono::microseconds AckDelay{0};      // each ACK sent this long after its block came
};

class TftpClient {
public:
    TftpClient();
    ~TftpClient();
    TftpClient(const TftpClient&) = delete;
    TftpClient& operator=(const TftpClient&) = delete;

    uint16_t localPort() const { return LocalPort; }
    void sendTo(uint16_t port, const std::string& bytes);
    // The next datagram within the timeout (0: only one already there).
    std::optional<Datagram> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

    static std::string readRequest(const std::string& name, const std::string& mode = "octet");
    static std::string ack(uint32_t block);

    struct Transfer {
        std::string Data;                 // unless LockStep::Expected or not KeepData
        std::vector<size_t> DataLengths;  // payload bytes of each DATA block
        std::vector<uint16_t> WireBlocks; // block number of each DATA block as it travelled
        std::optional<uint16_t> ErrorCode;
        std::string ErrorText;
        bool TimedOut = false;
        bool Ok = false;   // the last block came (with Expected: all of the file, unchanged)
        std::string Error; // otherwise why not, in a few words
        uint64_t Bytes = 0;
        uint64_t Blocks = 0;                // DATA blocks taken
        uint64_t Duplicates = 0;            // resends of the block already taken
        double Seconds = 0.0;               // request sent (or read begun) to the last DATA received
        std::vector<uint32_t> RoundTripsNs; // ACK n sent to DATA n+1 received
        double megabytesPerSecond() const { return Seconds > 0 ? static_cast<double>(Bytes) / Seconds / 1e6 : 0.0; }
    };
    // Sends an RRQ to the server port and reads the file in lock-step.
    Transfer fetch(
        uint16_t serverPort, const std::string& name, const std::string& mode = "octet", const LockStep& how = {});
    // Takes DATA blocks from firstBlock on and ACKs each to the port it came
    // from. Ends after the first block shorter than 512 bytes, an ERROR, or
    // BlockTimeout without a datagram.
    Transfer receiveFile(uint32_t firstBlock = 1, const LockStep& how = {});

private:
    // Sends the request (when there is one) to the port, then reads.
    Transfer lockStep(uint32_t firstBlock, const LockStep& how, const std::string* request, uint16_t port);
    ssize_t receiveInto(char* buffer, size_t capacity, uint32_t& fromHost, uint16_t& fromPort, WaitMode mode,
        std::chrono::milliseconds timeout, const std::atomic<bool>* stop);
    void sendBytes(uint16_t port, const char* bytes, size_t count);
    enum class Step { Skip, Take, End };
    Step judge(const LockStep& how, std::string_view bytes, uint32_t fromHost, uint16_t fromPort, uint32_t block,
        uint16_t& peer, Transfer& transfer);
    static bool take(const LockStep& how, std::string_view bytes, uint32_t block, Transfer& transfer);
    static void finish(const LockStep& how, Transfer& transfer);

    int Fd = -1;
    int SocketErrno = 0;
    uint16_t LocalPort = 0;
    std::chrono::milliseconds ReceiveTimeout{-1}; // SO_RCVTIMEO as last set
};

// Parses an ERROR datagram (with its closing zero byte): code and text, or
// nullopt.
std::optional<std::pair<uint16_t, std::string>> parseError(std::string_view bytes);
