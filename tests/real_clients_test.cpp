// The server against the TFTP clients people actually use: tftp-hpa, atftp,
// curl and busybox, each run as a child process on 127.0.0.1. Every client
// fetches small files of each size class and one file that needs more than
// 65535 blocks, so that the block numbers on the wire wrap from 65535 to 0,
// and a file in a subfolder, and every client is told about a missing file.
#include "support/run_program.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

namespace {

using ArgumentBuilder = std::vector<std::string> (*)(const std::string& port, const std::string& remoteName,
    const std::string& localPath);

// One TFTP client program and how to talk to it.
struct ClientCase {
    const char* Name;     // test name suffix
    const char* Package;  // the Debian package that provides it
    const char* Program;  // looked up in PATH
    // Arguments and an output line that show the program is the expected
    // client (there is more than one program called tftp).
    std::vector<std::string> IdentityArguments;
    const char* IdentityText;
    ArgumentBuilder FetchArguments;
    // On a missing file: the exit code the client gives, if it gives a
    // meaningful one, and the text it prints, if it prints one.
    std::optional<int> MissingFileExitCode;
    const char* MissingFileText;
};

// Test names and messages show the client by name, not as raw bytes.
void PrintTo(const ClientCase& client, std::ostream* out)
{
    *out << client.Package;
}

const std::vector<ClientCase>& clientCases()
{
    static const std::vector<ClientCase> cases = {
        // tftp-hpa leaves its exit code at 0 after an ERROR from the server;
        // only its message and the file content tell.
        {"TftpHpa", "tftp-hpa", "tftp", {"-V"}, "tftp-hpa",
            [](const std::string& port, const std::string& remote, const std::string& local) {
                return std::vector<std::string>{"127.0.0.1", port, "-m", "binary", "-c", "get", remote, local};
            },
            std::nullopt, "Error code 1: FILE NOT FOUND"},
        {"Atftp", "atftp", "atftp", {"--version"}, "atftp",
            [](const std::string& port, const std::string& remote, const std::string& local) {
                return std::vector<std::string>{"--get", "-r", remote, "-l", local, "127.0.0.1", port};
            },
            255, "error received from server <FILE NOT FOUND>"},
        // curl asks for the tsize, blksize and timeout options; the server
        // answers with plain DATA and curl falls back to RFC 1350. Exit code
        // 68 is curl's "file not found on TFTP server", i.e. ERROR code 1.
        {"Curl", "curl", "curl", {"--version"}, "tftp",
            [](const std::string& port, const std::string& remote, const std::string& local) {
                return std::vector<std::string>{
                    "-s", "--max-time", "120", "-o", local, "tftp://127.0.0.1:" + port + "/" + remote};
            },
            68, nullptr},
        // busybox asks for the tsize option and, like curl, goes on without it.
        {"BusyBox", "busybox", "busybox", {"--list"}, "\ntftp\n",
            [](const std::string& port, const std::string& remote, const std::string& local) {
                return std::vector<std::string>{"tftp", "-g", "-r", remote, "-l", local, "127.0.0.1", port};
            },
            1, "server error: (1) FILE NOT FOUND"},
    };
    return cases;
}

// 65536 full blocks and a partial one: blocks 65536 and 65537 travel as
// block numbers 0 and 1.
constexpr size_t BigFileSize = 65536 * 512 + 700;
const std::string BigFileName = "beyond-65535-blocks.bin";

// Where byte strings differ first, for failure messages that do not dump
// megabytes.
std::string firstDifference(const std::string& expected, const std::string& actual)
{
    std::ostringstream text;
    text << "expected " << expected.size() << " bytes, got " << actual.size() << " bytes";
    const size_t common = std::min(expected.size(), actual.size());
    for (size_t i = 0; i < common; ++i) {
        if (expected[i] != actual[i]) {
            text << "; first difference at offset " << i << " (in block " << i / 512 + 1 << ")";
            return text.str();
        }
    }
    if (expected.size() != actual.size())
        text << "; identical up to offset " << common << " (block " << common / 512 + 1 << ")";
    return text.str();
}

class RealClientTest : public ::testing::TestWithParam<ClientCase> {
protected:
    static void TearDownTestSuite()
    {
        BigDir.reset();
        BigContent.reset();
    }

    // The big file, made once for the whole suite and shared by its cases.
    static const TempDir& bigFileDir()
    {
        if (!BigDir) {
            BigContent = std::make_unique<std::string>(randomBytes(BigFileSize, 65536));
            BigDir = std::make_unique<TempDir>();
            BigDir->write(BigFileName, *BigContent);
        }
        return *BigDir;
    }
    static const std::string& bigFileContent()
    {
        bigFileDir();
        return *BigContent;
    }

    // The client's program path; empty (with a failure recorded) when the
    // client is not installed or is some other program of the same name.
    std::string clientProgram()
    {
        const ClientCase& client = GetParam();
        const std::string program = findProgram(client.Program);
        if (program.empty()) {
            ADD_FAILURE() << "TFTP client '" << client.Program << "' not found in PATH; install the Debian package "
                          << client.Package << " (scripts/test does)";
            return {};
        }
        const RunResult identity = runProgram(program, client.IdentityArguments, 10s);
        if (("\n" + identity.Output).find(client.IdentityText) == std::string::npos) {
            ADD_FAILURE() << program << " does not look like the client of package " << client.Package << " (no \""
                          << client.IdentityText << "\" in its output)\n"
                          << identity.describe();
            return {};
        }
        return program;
    }

    RunResult fetch(const std::string& program, uint16_t port, const std::string& remoteName,
        const std::string& localPath, std::chrono::milliseconds limit)
    {
        return runProgram(program, GetParam().FetchArguments(std::to_string(port), remoteName, localPath), limit);
    }

    static ServerOptions optionsFor(const std::string& rootDir)
    {
        ServerOptions options;
        options.RootDir = rootDir;
        options.VerboseLevel = 1;
        return options;
    }

    // The client port the server logged when it admitted the request for
    // the name, or empty text when no such session was created.
    static std::string sessionPort(ServerProcess& server, const std::string& name)
    {
        const std::string prefix = "Create new session: RemoteIP=127.0.0.1 RemoteTID=";
        const std::string tail = " Filename=" + name + " TransferMode=octet NumberOfActiveSessions=";
        std::string port;
        for (const std::string& line : server.lines()) {
            if (line.rfind(prefix, 0) != 0 || line.find(tail) == std::string::npos)
                continue;
            port = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
        }
        return port;
    }

    // After a client has fetched the name: the server admitted it, closed
    // the session normally, and logged nothing that speaks of a failure.
    static void expectNormalClose(ServerProcess& server, const std::string& name)
    {
        const std::string port = sessionPort(server, name);
        ASSERT_FALSE(port.empty()) << "no session was created for " << name << "; server log:\n" << server.output();
        EXPECT_TRUE(server.waitForLineContaining("Session closed: RemoteIP=127.0.0.1 RemoteTID=" + port +
            " Filename=" + name + " TransferMode=octet Duration="))
            << "server log:\n" << server.output();
        EXPECT_EQ(server.countLines("Remote client don't seem alive anymore", true), 0u) << server.output();
        EXPECT_EQ(server.countLines("Error:", true), 0u) << server.output();
    }

private:
    static inline std::unique_ptr<TempDir> BigDir;
    static inline std::unique_ptr<std::string> BigContent;
};

TEST_P(RealClientTest, FetchesSmallFilesByteForByte)
{
    const std::string program = clientProgram();
    ASSERT_FALSE(program.empty());
    TempDir root;
    TempDir downloads;
    const std::vector<size_t> sizes = {0, 1, 512, 513, 5000};
    for (size_t size : sizes)
        root.write("small-" + std::to_string(size) + ".bin", randomBytes(size, static_cast<uint32_t>(1000 + size)));
    ServerProcess server(optionsFor(root.path()));

    for (size_t size : sizes) {
        const std::string name = "small-" + std::to_string(size) + ".bin";
        SCOPED_TRACE(name);
        const std::string local = downloads.file(name);
        const RunResult run = fetch(program, server.port(), name, local, 20s);
        EXPECT_TRUE(run.succeeded()) << run.describe();
        const std::string expected = randomBytes(size, static_cast<uint32_t>(1000 + size));
        const std::string actual = readWholeFile(local);
        EXPECT_TRUE(actual == expected) << firstDifference(expected, actual) << "\n" << run.describe();
        expectNormalClose(server, name);
    }
}

// All four clients count on from block 65535 to block 0 and get the whole
// file; none of them stops at 65535 or expects block 1 after it.
TEST_P(RealClientTest, FetchesFileBeyondBlock65535)
{
    const std::string program = clientProgram();
    ASSERT_FALSE(program.empty());
    const TempDir& root = bigFileDir();
    TempDir downloads;
    ServerProcess server(optionsFor(root.path()));

    const std::string local = downloads.file(BigFileName);
    const RunResult run = fetch(program, server.port(), BigFileName, local, 60s);
    EXPECT_TRUE(run.succeeded()) << run.describe();
    const std::string& expected = bigFileContent();
    const std::string actual = readWholeFile(local);
    EXPECT_TRUE(actual == expected) << firstDifference(expected, actual) << "\n" << run.describe();
    expectNormalClose(server, BigFileName);
}

// With folders served, a file two folders down arrives byte-exact. Each
// client is given the path as its users write it; curl takes the URL path
// after the host's "/", so for tftp://127.0.0.1:PORT/EFI/BOOT/grubx64.efi it
// asks for EFI/BOOT/grubx64.efi, like the others.
TEST_P(RealClientTest, FetchesFileFromASubfolder)
{
    const std::string program = clientProgram();
    ASSERT_FALSE(program.empty());
    TempDir root;
    TempDir downloads;
    const std::string name = "EFI/BOOT/grubx64.efi";
    const std::string content = randomBytes(5 * 512 + 300, 4242);
    std::filesystem::create_directories(root.file("EFI/BOOT"));
    root.write(name, content);
    ServerOptions options = optionsFor(root.path());
    options.ExtraConfig = "SubDirectories=1\n";
    ServerProcess server(options);

    const std::string local = downloads.file("grubx64.efi");
    const RunResult run = fetch(program, server.port(), name, local, 20s);
    EXPECT_TRUE(run.succeeded()) << run.describe();
    const std::string actual = readWholeFile(local);
    EXPECT_TRUE(actual == content) << firstDifference(content, actual) << "\n" << run.describe();
    expectNormalClose(server, name);
}

TEST_P(RealClientTest, ReportsMissingFile)
{
    const ClientCase& client = GetParam();
    const std::string program = clientProgram();
    ASSERT_FALSE(program.empty());
    TempDir root;
    TempDir downloads;
    root.write("present.bin", "present");
    ServerProcess server(optionsFor(root.path()));

    const std::string name = "absent.bin";
    const RunResult run = fetch(program, server.port(), name, downloads.file(name), 20s);
    EXPECT_FALSE(run.TimedOut) << run.describe();
    if (client.MissingFileExitCode) {
        EXPECT_EQ(run.ExitCode, client.MissingFileExitCode) << run.describe();
    }
    if (client.MissingFileText != nullptr) {
        EXPECT_NE(run.Output.find(client.MissingFileText), std::string::npos) << run.describe();
    }

    const std::string port = sessionPort(server, name);
    ASSERT_FALSE(port.empty()) << "no session was created for " << name << "; server log:\n" << server.output();
    EXPECT_TRUE(server.waitForLine("Error: File " + root.path() + "/" + name +
        " doesn't exists. Request from 127.0.0.1:" + port + " rejected."))
        << "server log:\n" << server.output();
    EXPECT_TRUE(server.waitForLineContaining("Session closed: RemoteIP=127.0.0.1 RemoteTID=" + port + " Filename=" +
        name + " TransferMode=octet Duration="))
        << "server log:\n" << server.output();
}

// Named after the test binary, so that "ctest -R real_clients" picks these.
INSTANTIATE_TEST_SUITE_P(real_clients, RealClientTest, ::testing::ValuesIn(clientCases()),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.Name); });

} // namespace
