// Real TFTP clients that ask for options (curl, busybox, atftp), each run as
// a child process on 127.0.0.1: with Negotiate=1 they get what they asked
// for (the OACK the server logs, the block count it sends), with Negotiate=0
// they fall back to 512-byte blocks; the file arrives byte-exact either way.
#include "support/run_program.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// 200123 bytes: 391 blocks of 512, 137 of 1468, 25 of 8192, 4 of 65464.
constexpr size_t FileSize = 200123;
const std::string FileName = "firmware.bin";

struct ClientCase {
    const char* Name;
    const char* Program;
    std::vector<std::string> (*Arguments)(const std::string& port, const std::string& local);
    int32_t MaxBlockSize;       // 0: the default
    uint32_t BlockSize;         // what the client gets with Negotiate=1
    const char* Negotiated;     // the pairs of the OACK, as logged
};

void PrintTo(const ClientCase& c, std::ostream* out)
{
    *out << c.Name;
}

std::vector<std::string> curlArguments(const std::string& blockSize, const std::string& port, const std::string& local)
{
    return {"-s", "--tftp-blksize", blockSize, "-o", local,
        "tftp://127.0.0.1:" + port + "/" + FileName};
}

const std::vector<ClientCase>& clientCases()
{
    static const std::vector<ClientCase> cases = {
        // curl adds tsize 0 and timeout 6 of its own (no --max-time: it
        // would change the timeout asked for).
        {"Curl1468", "curl",
            [](const std::string& port, const std::string& local) { return curlArguments("1468", port, local); }, 0,
            1468, "tsize=200123 blksize=1468 timeout=6"},
        {"Curl8192", "curl",
            [](const std::string& port, const std::string& local) { return curlArguments("8192", port, local); },
            8192, 8192, "tsize=200123 blksize=8192 timeout=6"},
        {"Curl65464", "curl",
            [](const std::string& port, const std::string& local) { return curlArguments("65464", port, local); },
            65464, 65464, "tsize=200123 blksize=65464 timeout=6"},
        {"BusyBox1468", "busybox",
            [](const std::string& port, const std::string& local) {
                return std::vector<std::string>{"tftp", "-g", "-b", "1468", "-r", FileName, "-l", local, "127.0.0.1",
                    port};
            },
            0, 1468, "blksize=1468 tsize=200123"},
        // atftp sends the word "enable" as tsize's value.
        {"AtftpWindow16", "atftp",
            [](const std::string& port, const std::string& local) {
                return std::vector<std::string>{"--get", "-r", FileName, "-l", local, "--option", "blksize 1468",
                    "--option", "windowsize 16", "--option", "tsize", "127.0.0.1", port};
            },
            0, 1468, "tsize=200123 blksize=1468 windowsize=16"},
    };
    return cases;
}

class NegotiatingClient : public testing::TestWithParam<ClientCase> {
protected:
    void fetchWith(int negotiate, uint32_t blockSize, const char* negotiated)
    {
        const ClientCase& c = GetParam();
        const std::string program = findProgram(c.Program);
        ASSERT_FALSE(program.empty()) << c.Program << " is not installed (scripts/test installs it)";
        TempDir root;
        TempDir downloads;
        const std::string content = randomBytes(FileSize, 77);
        root.write(FileName, content);
        std::string extra = "Negotiate=" + std::to_string(negotiate) + "\n";
        if (c.MaxBlockSize != 0)
            extra += "MaxBlockSize=" + std::to_string(c.MaxBlockSize) + "\n";
        ServerProcess server({.RootDir = root.path(), .VerboseLevel = 3, .ExtraConfig = extra});
        const std::string local = downloads.file(FileName);
        const RunResult run = runProgram(program, c.Arguments(std::to_string(server.port()), local), 60s);
        EXPECT_TRUE(run.succeeded()) << run.describe();
        EXPECT_TRUE(readWholeFile(local) == content) << "the file did not arrive byte-exact\n" << run.describe();
        ASSERT_TRUE(server.waitForLineContaining("Session closed: RemoteIP=127.0.0.1")) << server.output();
        const std::string lastBlock =
            "Sent block #" + std::to_string(FileSize / blockSize + 1) + " of file " + FileName + ".";
        EXPECT_GE(server.countLines(lastBlock), 1u) << "no block of " << blockSize << " bytes ended the file";
        EXPECT_EQ(server.countLines("Sent block #" + std::to_string(FileSize / blockSize + 2) + " ", true), 0u);
        if (negotiated != nullptr)
            EXPECT_EQ(server.countLines(": " + std::string(negotiated), true), 1u) << server.output();
        else
            EXPECT_EQ(server.countLines("Negotiated options", true), 0u);
        EXPECT_EQ(server.countLines("Remote client don't seem alive anymore", true), 0u);
    }
};

TEST_P(NegotiatingClient, GetsWhatItAskedForWithNegotiate1)
{
    fetchWith(1, GetParam().BlockSize, GetParam().Negotiated);
}

TEST_P(NegotiatingClient, FallsBackTo512WithNegotiate0)
{
    fetchWith(0, 512, nullptr);
}

INSTANTIATE_TEST_SUITE_P(real_clients, NegotiatingClient, testing::ValuesIn(clientCases()),
    [](const testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.Name); });

} // namespace
