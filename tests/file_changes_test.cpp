// Changes made to a served file between two blocks of a running transfer:
// the client takes DATA 1 and holds its ACK back until the change is made,
// and the next packet and the log line after the ACK show the change exactly
// as if the file were opened again for every block, with the server's files
// held open between blocks. The server runs as an unprivileged user, so that
// a file made unreadable is unreadable to it.
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds the exact bytes of a TFTP DATA packet: opcode 3, then the block number high byte first.
// Block 2 gives 0 3 0 2 before the payload, block 258 would give 0 3 1 2.
std::string dataPacket(uint16_t block, const std::string& payload)
{
    const char head[] = {0, 3, static_cast<char>(block >> 8), static_cast<char>(block & 255)};
    // The explicit length is needed because the header starts with a zero byte, which would
    // otherwise end the string at once.
    return std::string(head, 4) + payload;
}

// An ERROR packet: opcode 5, code 1, the text and its closing zero. The count of 19 is 2 + 2 + 14
// + 1 and must follow any change of the text, since the zeros inside rule out measuring it.
const std::string FileNotFound = std::string("\0\5\0\1FILE NOT FOUND\0", 19);

std::string endpoint(const TftpClient& client)
{
    return "127.0.0.1:" + std::to_string(client.localPort());
}

// The served folder readable by everyone, and the server started as nobody
// when the test runs as root (from a copy of the binary that nobody may run,
// wherever the build is).
class FileChanges : public testing::Test {
protected:
    // The modes are opened before the server starts, because a server under another user id must
    // pass through both folders. A fatal failure here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_EQ(chmod(Root.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(Tools.path().c_str(), 0755), 0);
        // The retry timeout is far above the waits used below, so that a resend of DATA 1 isn't
        // taken for the packet that follows the held ACK. Extra is read here, so a derived fixture
        // must have set it before SetUp runs.
        ServerOptions options{.RootDir = Root.path(), .RetryTimeout = 60, .VerboseLevel = 3, .ExtraConfig = Extra};
        // Root would still read a file of mode 000, so the unreadable case needs another user.
        // Without root the server shares the user of the test, whom mode 000 shuts out as well.
        if (geteuid() == 0) {
            const std::string copy = Tools.file("tuskeld");
            std::filesystem::copy_file(TUSKELD_BINARY, copy);
            // The wrapper is given the binary ($1) and the configuration path
            // ($2), whose folder the harness made for root alone.
            options.Wrapper = {"/bin/sh", "-c",
                "chmod 0755 \"$(dirname \"$2\")\" && chmod 0644 \"$2\" && "
                "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"" + copy + "\" \"$2\"",
                "sh"};
        }
        Server.emplace(options);
    }

    std::string path(const std::string& name) const { return Root.path() + "/" + name; }

    // The mode is set explicitly so that the umask can't hide the file from the server. A failed
    // ASSERT leaves this helper alone; the calling test goes on with the failure recorded.
    void write(const std::string& name, const std::string& bytes) const
    {
        Root.write(name, bytes);
        ASSERT_EQ(chmod(path(name).c_str(), 0644), 0);
    }

    // RRQ, then DATA 1 with the file's first 512 bytes; its port is returned.
    uint16_t takeFirstBlock(TftpClient& client, const std::string& name, const std::string& content)
    {
        // The request goes to the listening port, but the answer comes from the session's own
        // port, and later ACKs must be sent there.
        client.sendTo(Server->port(), TftpClient::readRequest(name));
        const std::optional<Datagram> first = client.receive(5s);
        EXPECT_TRUE(first.has_value()) << "no DATA 1";
        // ASSERT can't be used in a function that returns a value, so failure is reported as port
        // 0 and each caller has to check for it.
        if (!first)
            return 0;
        EXPECT_EQ(first->Bytes, dataPacket(1, content.substr(0, 512)));
        // Waiting for the log line puts the caller's change after the server's work on block 1, so
        // it can't slip in while that block is still being sent.
        EXPECT_TRUE(Server->waitForLine("Sent block #1 of file " + name + "."));
        return first->FromPort;
    }

    // The line the server logs right after taking the client's ACK 1.
    std::string lineAfterAck(const TftpClient& client, const std::string& name, const std::string& expected)
    {
        const std::string ack = "Got a valid ACK for " + name + " from " + endpoint(client) + ".";
        // Waiting for the expected line first means the snapshot below already holds what follows
        // the ACK. If it never comes, the search still runs and returns the line that was logged
        // instead.
        EXPECT_TRUE(Server->waitForLine(expected, 5s)) << "expected line missing: " << expected;
        const std::vector<std::string> lines = Server->lines();
        // Written as i + 1 < size so that an empty log gives no pass, where size - 1 would wrap
        // around. The first match is enough, because the callers have sent a single ACK from this
        // client.
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i] == ack)
                return lines[i + 1];
        }
        return "(no ACK line)";
    }

    std::string Extra; // configuration lines of a fixture below
    TempDir Root;
    TempDir Tools;
    // Optional, because the server can start only once SetUp has prepared the folders and options.
    // Declared last, it is destroyed first, before the folders it serves.
    std::optional<ServerProcess> Server;
};

// Runs each change against one server, with a new file name and client per case, and compares both
// the packet and the log line after ACK 1.
TEST_F(FileChanges, NextBlockShowsTheChange)
{
    // The sizes decide what DATA 2 holds. The original leaves 700 - 512 = 188 bytes, the other
    // file fills the block, and the extended file of 1200 bytes gives 188 old bytes and 324
    // appended ones.
    const std::string original = randomBytes(700, 1);
    const std::string other = randomBytes(1500, 2);
    const std::string appended = randomBytes(500, 3);
    // Missing and Unopenable send the client the same ERROR packet and differ in the log line
    // alone.
    enum class Next { Data, Missing, Unopenable };
    struct Case {
        const char* Name;
        bool ThroughSymlink; // the name served is a link to original.bin
        std::function<void(const std::string& served)> Change;
        Next Result;
        std::string Payload; // of DATA 2
    };
    // A file cut to 300 bytes ends before offset 512, so the expected answer is a DATA 2 with no
    // payload, not an error. An empty payload means this only where the result is Data.
    const std::vector<Case> cases = {
        {"unchanged", false, [](const std::string&) {}, Next::Data, original.substr(512)},
        {"removed", false, [](const std::string& served) { ASSERT_EQ(unlink(served.c_str()), 0); }, Next::Missing,
            ""},
        {"renamed over by another file", false,
            [&](const std::string& served) {
                write("incoming.tmp", other);
                // The rename gives the name a different file in one step, while a descriptor
                // opened earlier still refers to the old one. Writing over the served file in
                // place would not test that.
                ASSERT_EQ(rename(path("incoming.tmp").c_str(), served.c_str()), 0);
            },
            Next::Data, other.substr(512, 512)},
        {"truncated below the offset", false,
            [](const std::string& served) { ASSERT_EQ(truncate(served.c_str(), 300), 0); }, Next::Data, ""},
        {"extended", false,
            [&](const std::string& served) {
                // Appending keeps the same file behind the name, so this case shows growth without
                // replacement.
                const int fd = open(served.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                // The leading :: picks the system call; a plain write would find the fixture's own
                // method.
                ASSERT_EQ(::write(fd, appended.data(), appended.size()), static_cast<ssize_t>(appended.size()));
                close(fd);
            },
            Next::Data, (original + appended).substr(512, 512)},
        {"made unreadable (chmod 000)", false,
            [](const std::string& served) { ASSERT_EQ(chmod(served.c_str(), 0), 0); }, Next::Unopenable, ""},
        {"replaced by a FIFO", false,
            [](const std::string& served) {
                ASSERT_EQ(unlink(served.c_str()), 0);
                // Opening a FIFO for reading normally blocks until a writer comes, so a server
                // that did so would send no answer within the 5 s wait.
                ASSERT_EQ(mkfifo(served.c_str(), 0644), 0);
            },
            Next::Unopenable, ""},
        {"replaced by a folder", false,
            [](const std::string& served) {
                ASSERT_EQ(unlink(served.c_str()), 0);
                // A folder under the requested name is expected to count as a missing file, unlike
                // the FIFO, which is reported as one that can't be opened.
                ASSERT_EQ(mkdir(served.c_str(), 0755), 0);
            },
            Next::Missing, ""},
        {"symbolic link re-pointed", true,
            [&](const std::string& served) {
                write("other.bin", other);
                // The relative target is resolved from the link's own folder. The rename then
                // replaces the link itself and leaves original.bin untouched, so the change lies
                // in where the name leads.
                ASSERT_EQ(symlink("other.bin", path("link.tmp").c_str()), 0);
                ASSERT_EQ(rename(path("link.tmp").c_str(), served.c_str()), 0);
            },
            Next::Data, other.substr(512, 512)},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string name = "case" + std::to_string(++number) + ".bin";
        if (c.ThroughSymlink) {
            write("original.bin", original);
            ASSERT_EQ(symlink("original.bin", path(name).c_str()), 0);
        } else {
            write(name, original);
        }
        TftpClient client;
        const uint16_t sessionPort = takeFirstBlock(client, name, original);
        ASSERT_NE(sessionPort, 0);

        // An ASSERT that fails inside the change returns from the lambda alone, so the checks
        // below still run for this case.
        c.Change(path(name));
        client.sendTo(sessionPort, TftpClient::ack(1));
        const std::optional<Datagram> next = client.receive(5s);
        ASSERT_TRUE(next.has_value()) << "nothing after ACK 1";
        EXPECT_EQ(next->FromPort, sessionPort);
        const std::string rejected = " Request from " + endpoint(client) + " rejected.";
        switch (c.Result) {
        case Next::Data:
            EXPECT_EQ(next->Bytes, dataPacket(2, c.Payload));
            EXPECT_EQ(lineAfterAck(client, name, "Sent block #2 of file " + name + "."),
                "Sent block #2 of file " + name + ".");
            break;
        case Next::Missing: {
            const std::string line = "Error: File " + path(name) + " doesn't exists." + rejected;
            EXPECT_EQ(next->Bytes, FileNotFound);
            EXPECT_EQ(lineAfterAck(client, name, line), line);
            break;
        }
        case Next::Unopenable: {
            const std::string line = "Error: File " + path(name) + " could not be opened!" + rejected;
            EXPECT_EQ(next->Bytes, FileNotFound);
            EXPECT_EQ(lineAfterAck(client, name, line), line);
            break;
        }
        }
        // The Data cases end without an ACK for block 2, so their sessions are still open here; a
        // refusal closes the session at once.
        if (c.Result != Next::Data) {
            EXPECT_TRUE(Server->waitForLineContaining("Session closed: RemoteIP=127.0.0.1 RemoteTID=" +
                std::to_string(client.localPort()) + " Filename=" + name + " "));
        }
    }
    EXPECT_TRUE(Server->running());
}

// Both sessions hold the same file; one sees it replaced, and the other's
// next block comes from the new file too.
TEST_F(FileChanges, TwoSessionsOnOneFileBothSeeItReplaced)
{
    const std::string original = randomBytes(1500, 4);
    const std::string replacement = randomBytes(1500, 5);
    write("shared.bin", original);
    TftpClient first;
    TftpClient second;
    // Both clients have block 1 before the file is replaced, so both sessions are under way on the
    // old content.
    const uint16_t firstPort = takeFirstBlock(first, "shared.bin", original);
    const uint16_t secondPort = takeFirstBlock(second, "shared.bin", original);
    ASSERT_NE(firstPort, 0);
    ASSERT_NE(secondPort, 0);

    write("incoming.tmp", replacement);
    ASSERT_EQ(rename(path("incoming.tmp").c_str(), path("shared.bin").c_str()), 0);
    for (TftpClient* client : {&first, &second}) {
        SCOPED_TRACE(client == &first ? "first" : "second");
        client->sendTo(client == &first ? firstPort : secondPort, TftpClient::ack(1));
        const std::optional<Datagram> next = client->receive(5s);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->Bytes, dataPacket(2, replacement.substr(512, 512)));
        EXPECT_EQ(lineAfterAck(*client, "shared.bin", "Sent block #2 of file shared.bin."),
            "Sent block #2 of file shared.bin.");
    }
}

// With a window the check comes before each window's first block: a change
// made while the client holds the ACK of a window back shows in the next
// window, as between two blocks in lock-step.
class WindowedFileChanges : public FileChanges {
protected:
    // The base part is built before this body, and SetUp runs after construction, so the line
    // reaches the server's configuration.
    WindowedFileChanges() { Extra = "Negotiate=1\n"; }
};

TEST_F(WindowedFileChanges, NextWindowShowsTheChange)
{
    // Windows of four 512-byte blocks: blocks 1 to 4, then 5 and the short 6.
    const std::string original = randomBytes(4 * 512 + 700, 6);
    // Block 5 starts at offset 2048. The original's 2748 bytes leave 512 and 188, these 3500 leave
    // 512, 512 and 428, and the extended 3648 leave three full blocks and 64, which fills a window
    // of four.
    const std::string other = randomBytes(3500, 7);
    const std::string appended = randomBytes(900, 8);
    enum class Next { Data, Missing, Unopenable };
    struct Case {
        const char* Name;
        std::function<void(const std::string& served)> Change;
        Next Result;
        // A list holding one empty string means one DATA packet without payload; an empty list
        // goes with a refusal.
        std::vector<std::string> Window; // the payloads of the next window
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const std::string&) {}, Next::Data, {original.substr(2048, 512), original.substr(2560)}},
        {"removed", [](const std::string& served) { ASSERT_EQ(unlink(served.c_str()), 0); }, Next::Missing, {}},
        {"renamed over by another file",
            [&](const std::string& served) {
                write("incoming.tmp", other);
                ASSERT_EQ(rename(path("incoming.tmp").c_str(), served.c_str()), 0);
            },
            Next::Data, {other.substr(2048, 512), other.substr(2560, 512), other.substr(3072)}},
        {"truncated below the offset", [](const std::string& served) { ASSERT_EQ(truncate(served.c_str(), 300), 0); },
            Next::Data, {""}},
        {"extended",
            [&](const std::string& served) {
                const int fd = open(served.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::write(fd, appended.data(), appended.size()), static_cast<ssize_t>(appended.size()));
                close(fd);
            },
            Next::Data,
            {(original + appended).substr(2048, 512), (original + appended).substr(2560, 512),
                (original + appended).substr(3072, 512), (original + appended).substr(3584)}},
        {"made unreadable (chmod 000)", [](const std::string& served) { ASSERT_EQ(chmod(served.c_str(), 0), 0); },
            Next::Unopenable, {}},
    };
    // The line the server logs right after taking the ACK of the window.
    const auto lineAfterLastAck = [&](const TftpClient& client, const std::string& name, const std::string& expected) {
        const std::string ack = "Got a valid ACK for " + name + " from " + endpoint(client) + ".";
        EXPECT_TRUE(Server->waitForLine(expected, 5s)) << "expected line missing: " << expected;
        const std::vector<std::string> lines = Server->lines();
        // Searches from the end because the ACK line names no block, so an earlier ACK of the same
        // client reads the same. The loop visits i from size - 1 down to 1 and makes no pass for a
        // log of fewer than two lines.
        for (size_t i = lines.size(); i-- > 1;) {
            if (lines[i - 1] == ack)
                return lines[i];
        }
        // The explicit string type makes both returns agree, as the lambda's return type is
        // deduced.
        return std::string("(no ACK line)");
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string name = "window" + std::to_string(++number) + ".bin";
        write(name, original);
        TftpClient client;
        using namespace std::string_literals;
        // The s suffix keeps the zero bytes that end each name and value. The pieces stay separate
        // because a digit right after \0 would join the octal escape: "\0512" would be read as
        // \051 and a 2.
        const std::string options = "blksize\0"s + "512\0"s + "windowsize\0"s + "4\0"s;
        client.sendTo(Server->port(), TftpClient::readRequest(name) + options);
        const std::optional<Datagram> oack = client.receive(5s);
        ASSERT_TRUE(oack.has_value());
        ASSERT_EQ(oack->Bytes, "\0\6blksize\0"s + "512\0"s + "windowsize\0"s + "4\0"s);
        const uint16_t sessionPort = oack->FromPort;
        // ACK 0 accepts the options and starts the first window; the server sends no DATA before
        // it in this exchange.
        client.sendTo(sessionPort, TftpClient::ack(0));
        for (uint16_t block = 1; block <= 4; ++block) {
            const std::optional<Datagram> data = client.receive(5s);
            ASSERT_TRUE(data.has_value());
            ASSERT_EQ(data->Bytes, dataPacket(block, original.substr((block - 1) * 512u, 512)));
        }
        // Block 4 ends the window, so after this line the server waits for the ACK and the change
        // falls between two windows.
        ASSERT_TRUE(Server->waitForLine("Sent block #4 of file " + name + "."));

        c.Change(path(name));
        client.sendTo(sessionPort, TftpClient::ack(4));
        const std::string rejected = " Request from " + endpoint(client) + " rejected.";
        switch (c.Result) {
        case Next::Data:
            for (size_t i = 0; i < c.Window.size(); ++i) {
                const std::optional<Datagram> data = client.receive(5s);
                ASSERT_TRUE(data.has_value()) << "block " << 5 + i;
                EXPECT_EQ(data->Bytes, dataPacket(static_cast<uint16_t>(5 + i), c.Window[i])) << "block " << 5 + i;
            }
            // The short wait catches a block beyond the expected list, such as a ninth in the
            // extended case.
            EXPECT_FALSE(client.receive(300ms)) << "more than the window";
            EXPECT_EQ(lineAfterLastAck(client, name, "Sent block #5 of file " + name + "."),
                "Sent block #5 of file " + name + ".");
            // Acknowledges the last block of the window, for example 6 for the unchanged file and
            // 8 for the extended one. That block is shorter than 512 bytes in each Data case, so
            // the transfer is complete and the closing line below is expected here too.
            client.sendTo(sessionPort, TftpClient::ack(static_cast<uint16_t>(4 + c.Window.size())));
            break;
        case Next::Missing:
        case Next::Unopenable: {
            const std::string line = "Error: File " + path(name) +
                (c.Result == Next::Missing ? " doesn't exists." : " could not be opened!") + rejected;
            const std::optional<Datagram> next = client.receive(5s);
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->Bytes, FileNotFound);
            EXPECT_EQ(lineAfterLastAck(client, name, line), line);
            break;
        }
        }
        EXPECT_TRUE(Server->waitForLineContaining("Session closed: RemoteIP=127.0.0.1 RemoteTID=" +
            std::to_string(client.localPort()) + " Filename=" + name + " "));
    }
    EXPECT_TRUE(Server->running());
}

} // namespace
