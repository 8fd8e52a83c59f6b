// Many clients at once: the default table full of transfers, all byte-exact;
// then more clients than the server has descriptors for.
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>

namespace {

bool isDataBlock(const std::optional<Datagram>& datagram, uint16_t block)
{
    return datagram && datagram->Bytes.size() >= 4 && datagram->Bytes[0] == 0 && datagram->Bytes[1] == 3 &&
        static_cast<uint8_t>(datagram->Bytes[2]) == block >> 8 && static_cast<uint8_t>(datagram->Bytes[3]) == (block & 255);
}

} // namespace

TEST(Load, DefaultTableOfConcurrentTransfersAllByteExact)
{
    TempDir root;
    constexpr int Clients = 128;
    auto content = [](int i) { return randomBytes(20000 + 97 * static_cast<size_t>(i), static_cast<uint32_t>(i)); };
    for (int i = 0; i < Clients; ++i)
        root.write("file" + std::to_string(i), content(i));
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 0});
    std::vector<TftpClient::Transfer> results(Clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < Clients; ++i) {
        threads.emplace_back([&, i] {
            TftpClient client;
            results[static_cast<size_t>(i)] = client.fetch(server.port(), "file" + std::to_string(i));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < Clients; ++i) {
        SCOPED_TRACE(i);
        const auto& result = results[static_cast<size_t>(i)];
        EXPECT_FALSE(result.TimedOut);
        EXPECT_FALSE(result.ErrorCode);
        EXPECT_TRUE(result.Data == content(i));
    }
    EXPECT_TRUE(server.running());
}

// With MaxConn far above what the descriptors allow, the clients beyond
// capacity get no answer and a logged socket failure; the server keeps
// running and serves again once descriptors are free.
TEST(Load, ClientsBeyondTheDescriptorLimitAreRefusedWithoutCrash)
{
    TempDir root;
    root.write("small.bin", randomBytes(100, 1));
    ServerProcess server({.RootDir = root.path(), .MaxConn = 2000, .RetryTimeout = 60, .VerboseLevel = 0});
    constexpr size_t Clients = 1100;
    std::vector<std::unique_ptr<TftpClient>> clients;
    std::vector<std::optional<Datagram>> answers(Clients);
    for (size_t i = 0; i < Clients; ++i)
        clients.push_back(std::make_unique<TftpClient>());
    const std::string request = TftpClient::readRequest("small.bin");
    // The server takes one request per pass; resending the unanswered ones
    // makes up for requests the kernel dropped from a full socket buffer.
    for (int round = 0; round < 4; ++round) {
        for (size_t i = 0; i < Clients; ++i) {
            if (answers[i])
                continue;
            clients[i]->sendTo(server.port(), request);
            std::this_thread::sleep_for(200us);
        }
        std::this_thread::sleep_for(300ms);
        for (size_t j = 0; j < Clients; ++j)
            if (!answers[j])
                answers[j] = clients[j]->receive(0ms);
    }
    ASSERT_TRUE(server.running());
    size_t answered = 0;
    for (size_t i = 0; i < Clients; ++i) {
        if (!answers[i])
            continue;
        EXPECT_TRUE(isDataBlock(answers[i], 1)) << "client " << i << " got something other than DATA 1";
        ++answered;
    }
    EXPECT_GT(answered, 900u);
    EXPECT_LT(answered, Clients);
    const size_t failures = server.countLines(
        "Error: Failed to open a local UDP port for the client session requested from 127.0.0.1:", true);
    EXPECT_GE(failures, Clients - answered);

    // Ten sessions end; their descriptors serve a new client.
    size_t finished = 0;
    for (size_t i = 0; i < Clients && finished < 10; ++i) {
        if (answers[i]) {
            clients[i]->sendTo(answers[i]->FromPort, TftpClient::ack(1));
            ++finished;
        }
    }
    TftpClient latecomer;
    std::optional<Datagram> answer;
    for (int attempt = 0; attempt < 20 && !answer; ++attempt) {
        latecomer.sendTo(server.port(), request);
        answer = latecomer.receive(250ms);
    }
    EXPECT_TRUE(isDataBlock(answer, 1));
    EXPECT_TRUE(server.running());
    // Ended before the clients close, so that no reply to a request still
    // queued reaches a port that another socket takes next.
    server.signal(SIGKILL);
    server.waitForExit();
}
