// The server over real UDP: files of every size class arrive byte-exact with
// the exact DATA lengths.
#include "support/server_harness.h"

#include <gtest/gtest.h>

TEST(Serving, FilesArriveByteExactWithExactBlockLengths)
{
    TempDir root;
    struct Case {
        size_t Size;
        std::vector<size_t> Lengths;
    };
    const std::vector<Case> cases = {
        {0, {0}}, {1, {1}}, {511, {511}}, {512, {512, 0}}, {513, {512, 1}}, {1025, {512, 512, 1}},
    };
    for (const Case& c : cases)
        root.write("f" + std::to_string(c.Size), randomBytes(c.Size, static_cast<uint32_t>(c.Size)));
    ServerProcess server({.RootDir = root.path()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Size);
        TftpClient client;
        const auto transfer = client.fetch(server.port(), "f" + std::to_string(c.Size));
        EXPECT_FALSE(transfer.TimedOut);
        EXPECT_FALSE(transfer.ErrorCode);
        EXPECT_EQ(transfer.Data, randomBytes(c.Size, static_cast<uint32_t>(c.Size)));
        EXPECT_EQ(transfer.DataLengths, c.Lengths);
        EXPECT_TRUE(server.waitForLineContaining("Session closed: RemoteIP=127.0.0.1 RemoteTID=" +
            std::to_string(client.localPort()) + " Filename=f" + std::to_string(c.Size) + " TransferMode=octet Duration="));
    }
}
