// Two service loops in one process, each with its own record: the passes of
// one loop leave the other loop's sessions, open files and counters as they
// were, and the two can run their passes on two threads at once (this test
// runs in the ThreadSanitizer stage too).
#include "support/files.h"
#include "support/in_process_server.h"
#include "support/temp_dir.h"
#include "support/tftp_client.h"
#include "tftp/service_pass.h"
#include "tftp/session_table.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Runs the loop's passes until its last session has closed.
void serveToTheEnd(ServiceLoop& loop)
{
    while (loop.Table.NumberOfActiveSessions != 0)
        runServicePass(loop, nullptr, true);
}

TEST(ServiceLoopRecords, PassesOfOneLoopLeaveTheOtherLoopUntouched)
{
    TempDir root;
    const std::string a = randomBytes(40 * 512 + 7, 1);
    const std::string b = randomBytes(30 * 512 + 3, 2);
    root.write("a.bin", a);
    root.write("b.bin", b);
    ServerSettings settings;
    settings.RootDir = root.path() + "/";
    settings.MaxConn = 4;
    settings.RetryTimeout = 30;
    InProcessServer server(settings);
    ServiceLoop& first = server.Loop;
    ServiceLoop& second = server.secondLoop();

    // A session parked in the second loop while the first serves a whole
    // transfer.
    TftpClient parked;
    server.openSession(second, 1, "b.bin", parked.localPort());
    const Session before = second.Table.Sessions[1];
    TftpClient firstClient;
    server.openSession(first, 2, "a.bin", firstClient.localPort());
    EXPECT_EQ(sessionsInAllLoops(), 2u);
    TftpClient::Transfer firstTransfer;
    std::thread receiving([&] { firstTransfer = firstClient.receiveFile(1); });
    serveToTheEnd(first);
    receiving.join();
    EXPECT_TRUE(firstTransfer.Data == a) << firstTransfer.Error;

    const Session& after = second.Table.Sessions[1];
    EXPECT_EQ(second.Table.NumberOfActiveSessions, 1u);
    EXPECT_EQ(firstActiveSlot(second.Table), 1);
    EXPECT_EQ(after.Filename, before.Filename);
    EXPECT_EQ(after.RemoteTID, before.RemoteTID);
    EXPECT_EQ(after.Transfer.BlockNumber, before.Transfer.BlockNumber);
    EXPECT_EQ(after.Transfer.AwaitingAck, before.Transfer.AwaitingAck);
    EXPECT_EQ(after.Transfer.LastSendTime, before.Transfer.LastSendTime);
    EXPECT_EQ(after.OpenFile, before.OpenFile);
    EXPECT_TRUE(second.OpenFiles.Entries.empty()) << "the first loop's file is in the second loop's cache";
    EXPECT_EQ(second.OpenFiles.DescriptorsHeld, 0u);
    EXPECT_TRUE(second.ReceivedData.empty());
    EXPECT_EQ(sessionsInAllLoops(), 1u);

    // Both loops at once, each on a thread of its own, each with a client.
    TftpClient again;
    server.openSession(first, 1, "a.bin", again.localPort());
    TftpClient::Transfer parkedTransfer;
    TftpClient::Transfer againTransfer;
    std::thread parkedClient([&] { parkedTransfer = parked.receiveFile(1); });
    std::thread againClient([&] { againTransfer = again.receiveFile(1); });
    std::thread secondLoop([&] { serveToTheEnd(second); });
    serveToTheEnd(first);
    secondLoop.join();
    parkedClient.join();
    againClient.join();
    EXPECT_TRUE(parkedTransfer.Data == b) << parkedTransfer.Error;
    EXPECT_TRUE(againTransfer.Data == a) << againTransfer.Error;
    EXPECT_EQ(sessionsInAllLoops(), 0u);
    for (const ServiceLoop* loop : {&first, &second}) {
        SCOPED_TRACE("loop " + std::to_string(loop->Number));
        EXPECT_EQ(loop->Table.NumberOfActiveSessions, 0u);
        EXPECT_EQ(loop->OpenFiles.DescriptorsHeld, loop->OpenFiles.EntryOfPath.size());
        for (const auto& [path, entry] : loop->OpenFiles.EntryOfPath)
            EXPECT_EQ(path, root.path() + (loop == &first ? "/a.bin" : "/b.bin"));
    }
}

} // namespace
