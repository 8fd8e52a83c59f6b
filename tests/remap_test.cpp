// RemapFile with the real binary over real UDP: the start-up with a rules
// file and the end with exit code 7 before the port is bound; boot clients'
// names through the rules (Windows backslashes and case, junk after the
// name, a file per client), each with its answer and its lines; refusals by
// an a rule and past the bounds, before any OACK; a rewritten name held to
// every name rule; and a file changed, broken and removed while serving.
#include "support/server_harness.h"
#include "support/session_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string replaceAll(std::string text, const std::string& key, const std::string& value)
{
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// The rules of a boot tree served with folders.
const char BootRules[] = R"(# Windows boot manager: backslashes, and any case
rg \\ /
ri ^/?boot/bcd$ Boot/BCD
ri ^/?boot/x64/wdsnbp\.com$ Boot/x64/wdsnbp.com
# Junk after the name: a blank and whatever follows it
r ^([^[:space:]]+)[[:space:]].*$ \1
# A file per client
r ^grub/grub\.cfg$ grub/grub.cfg-\i
r ^pxelinux\.cfg/default$ pxelinux.cfg/\x
a ^private/            # never served
rg ^grow(.*)$ grow\1x  # grows for ever
r ^climb$ ../etc/passwd
r ^absolute$ /etc/passwd
)";

class RemapTree {
public:
    RemapTree()
    {
        for (const char* folder : {"Boot/x64", "grub", "pxelinux.cfg", "private"})
            fs::create_directories(Root.file(folder));
        put("Boot/BCD", 2000);
        put("Boot/x64/wdsnbp.com", 1030);
        put("pxelinux.0", 1400);
        put("grub/grub.cfg", 100);
        put("grub/grub.cfg-127.0.0.1", 300);
        put("pxelinux.cfg/7F000001", 700);
        put("private/key", 10);
        put("plain.txt", 5);
    }

    const std::string& path() const { return Root.path(); }
    const std::string& content(const std::string& relative) const { return Files.at(relative); }

    std::string writeRules(const std::string& text) const { return Rules.write("tuskeld.map", text); }
    std::string rulesPath() const { return Rules.file("tuskeld.map"); }

private:
    void put(const std::string& relative, size_t size)
    {
        Files[relative] = randomBytes(size, static_cast<uint32_t>(Files.size() + 11));
        Root.write(relative, Files[relative]);
    }

    TempDir Root;
    TempDir Rules;
    std::map<std::string, std::string> Files;
};

ServerOptions remapOptions(const RemapTree& tree, const std::string& extra = "SubDirectories=1\n")
{
    ServerOptions options;
    options.RootDir = tree.path();
    options.MaxConn = 4;
    options.VerboseLevel = 2;
    options.ExtraConfig = extra + "RemapFile=" + tree.rulesPath() + "\n";
    return options;
}

struct NameCase {
    std::string Name;       // as requested
    std::string Rewritten;  // what the rules give; empty: unchanged or refused before a name
    std::string Served{};   // the file served, relative to RootDir; empty: refused
    uint16_t Code = 0;
    std::string ErrorText{};
    std::string Line{};     // the refusal's line; {client}, {root} and {name} stand in
};

NameCase served(const std::string& name, const std::string& file, bool rewritten = true)
{
    return {name, rewritten ? file : "", file};
}

const std::string Refused = "The remap rules refused the request for {name} from {client}.";
const std::string PastBound = "The remap rules went past 1000 rule applications or 1024 bytes of name on the "
                              "request for {name} from {client}. The request has been refused.";

// Each name from a client of its own: a served one arrives byte-exact, a
// refused one gets exactly one ERROR. Between the session's created and
// closed lines, which show the name as received, come the rewrite's line
// when a rule changed the name and the refusal's line.
void runNameTable(const RemapTree& tree, ServerProcess& server, const std::vector<NameCase>& cases)
{
    for (const NameCase& c : cases) {
        SCOPED_TRACE("name " + c.Name);
        TftpClient client;
        if (!c.Served.empty()) {
            const auto transfer = client.fetch(server.port(), c.Name);
            EXPECT_FALSE(transfer.TimedOut);
            EXPECT_FALSE(transfer.ErrorCode) << transfer.ErrorText;
            EXPECT_TRUE(transfer.Data == tree.content(c.Served));
        } else {
            client.sendTo(server.port(), TftpClient::readRequest(c.Name));
            const auto answer = client.receive(3s);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->Bytes, errorPacket(c.Code, c.ErrorText));
            EXPECT_FALSE(client.receive(100ms));
        }
        ASSERT_TRUE(server.waitForLineContaining(closedPrefix(client, c.Name)));
        std::vector<std::string> expected;
        if (!c.Rewritten.empty())
            expected.push_back(
                "The remap rules rewrote " + c.Name + " to " + c.Rewritten + " for " + endpoint(client) + ".");
        if (!c.Line.empty())
            expected.push_back(replaceAll(
                replaceAll(replaceAll(c.Line, "{client}", endpoint(client)), "{root}", tree.path()), "{name}", c.Name));
        std::vector<std::string> after = server.linesAfter(createdLine(client, c.Name), expected.size() + 1);
        ASSERT_EQ(after.size(), expected.size() + 1);
        EXPECT_TRUE(after.back().starts_with(closedPrefix(client, c.Name))) << after.back();
        after.pop_back();
        EXPECT_EQ(after, expected);
    }
}

TEST(RemapServing, BootClientNamesThroughTheRules)
{
    RemapTree tree;
    tree.writeRules(BootRules);
    ServerProcess server(remapOptions(tree));
    runNameTable(tree, server, {
        served("\\Boot\\BCD", "Boot/BCD"),
        served("\\boot\\bcd", "Boot/BCD"),
        served("/Boot\\x64\\WDSNBP.COM", "Boot/x64/wdsnbp.com"),
        served("pxelinux.0 junk-from-the-rom", "pxelinux.0"),
        served("grub/grub.cfg", "grub/grub.cfg-127.0.0.1"),
        served("pxelinux.cfg/default", "pxelinux.cfg/7F000001"),
        served("plain.txt", "plain.txt", false),
        {"private/key", "", "", 2, "Access denied", Refused},
        {"grow", "", "", 2, "Access denied", PastBound},
        // What a rule gives meets every rule a name meets: it cannot climb
        // above RootDir, and a name from the root is found below it.
        {"climb", "../etc/passwd", "", 0, "ILLEGAL FILENAME",
            "A request for a suspicious filename has been rejected (../etc/passwd) from {client}"},
        {"absolute", "/etc/passwd", "", 1, "FILE NOT FOUND",
            "Error: File {root}/etc/passwd doesn't exists. Request from {client} rejected."},
    });
}

// Without SubDirectories a name with a separator stays refused, whatever
// the rules give; one without is served.
TEST(RemapServing, TheFlatRootRefusesWhatRulesGiveWithFolders)
{
    RemapTree tree;
    tree.writeRules("r ^default$ pxelinux.cfg/default\nr ^Plain.TXT$ plain.txt\n");
    ServerProcess server(remapOptions(tree, ""));
    runNameTable(tree, server, {
        {"default", "pxelinux.cfg/default", "", 0, "ILLEGAL FILENAME",
            "A request for a suspicious filename has been rejected (pxelinux.cfg/default) from {client}"},
        served("Plain.TXT", "plain.txt"),
    });
}

std::string requestWithOptions(const std::string& name, const std::vector<std::string>& options)
{
    std::string request = TftpClient::readRequest(name);
    for (const std::string& option : options)
        request += option + '\0';
    return request;
}

// With options the OACK's tsize is the size of the file the rules chose, and
// a refusal comes as the first answer, with no OACK before it.
TEST(RemapServing, TsizeOfTheRewrittenFileAndRefusalsBeforeTheOack)
{
    RemapTree tree;
    tree.writeRules(BootRules);
    ServerProcess server(remapOptions(tree, "SubDirectories=1\nNegotiate=1\n"));
    {
        TftpClient client;
        client.sendTo(server.port(), requestWithOptions("\\Boot\\BCD", {"tsize", "0"}));
        const auto oack = client.receive(3s);
        ASSERT_TRUE(oack);
        EXPECT_EQ(oack->Bytes, std::string("\0\6tsize\0", 8) + "2000" + '\0');
        client.sendTo(oack->FromPort, TftpClient::ack(0));
        const auto transfer = client.receiveFile();
        EXPECT_TRUE(transfer.Data == tree.content("Boot/BCD"));
    }
    for (const std::string name : {"private/key", "grow"}) {
        SCOPED_TRACE(name);
        TftpClient client;
        client.sendTo(server.port(), requestWithOptions(name, {"tsize", "0", "blksize", "1024"}));
        const auto answer = client.receive(3s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Bytes, errorPacket(2, "Access denied"));
        EXPECT_FALSE(client.receive(200ms));
    }
}

// A write request is refused by its kind, whatever the rules say.
TEST(RemapServing, WriteRequestsAreRefusedByTheirKindFirst)
{
    RemapTree tree;
    tree.writeRules("a .\n");
    ServerProcess server(remapOptions(tree));
    TftpClient client;
    client.sendTo(server.port(), std::string("\0\2plain.txt\0octet\0", 18));
    const auto answer = client.receive(3s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Bytes, errorPacket(4, "THIS SERVER ALLOWS READ-ONLY ACCESS ONLY"));
}

TEST(RemapStartup, TheReportNamesTheFileAndTheRulesAreCounted)
{
    RemapTree tree;
    tree.writeRules(BootRules);
    ServerProcess server(remapOptions(tree));
    const std::vector<std::string> added = server.addedReportLines();
    EXPECT_NE(std::find(added.begin(), added.end(), "RemapFile: " + tree.rulesPath()), added.end());
    const std::vector<std::string> lines = server.lines();
    const auto running = std::find(lines.begin(), lines.end(), "The Tuskeld TFTP service is running...");
    ASSERT_NE(running, lines.end());
    ASSERT_NE(running, lines.begin());
    EXPECT_EQ(*(running - 1), "Read 10 rules from the remap file " + tree.rulesPath() + ".");
}

// The file is read before the port is bound: with the port taken, a file
// that cannot be used still ends the server with its own line and code.
TEST(RemapStartup, AFileThatCannotBeUsedEndsTheServerWithExitCode7)
{
    struct Case {
        const char* Label;
        std::optional<std::string> Rules; // nothing: no file at the path
        std::string Line;                 // {path} stands in
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "Fatal error: Failed to read the remap file {path}: No such file or directory"},
        {"wrong letter", "rg \\\\ /\nrx a b\n",
            "Fatal error: The remap file {path} is wrong at line 2: the operation \"rx\" holds the unknown letter "
            "\"x\""},
        {"no expression", "# rules\n\nr\n",
            "Fatal error: The remap file {path} is wrong at line 3: the operation \"r\" has no regular expression "
            "after it"},
        {"expression", "r a(b x\n",
            "Fatal error: The remap file {path} is wrong at line 1: the regular expression \"a(b\" does not compile: "
            "Unmatched ( or \\("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        TempDir dir;
        const std::string path = dir.file("tuskeld.map");
        if (c.Rules)
            dir.write("tuskeld.map", *c.Rules);
        PortHolder holder;
        const std::string config = dir.write("tuskeld.conf",
            "RootDir=" + dir.path() + "\nSrvPort=" + std::to_string(holder.port()) +
                "\nMaxConn=5\nRetryTimeout=2\nRetryCount=3\nVerboseLevel=1\nRemapFile=" + path + "\n");
        ServerProcess server(std::vector<std::string>{config});
        const std::optional<int> status = server.waitForExit();
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 7);
        EXPECT_EQ(server.lines(), std::vector<std::string>{replaceAll(c.Line, "{path}", path)});
    }
}

// What the client gets for the name: the file's bytes, or "ERROR n".
std::string answerFor(ServerProcess& server, const std::string& name)
{
    TftpClient client;
    const auto transfer = client.fetch(server.port(), name);
    if (transfer.ErrorCode)
        return "ERROR " + std::to_string(*transfer.ErrorCode);
    return transfer.TimedOut ? "timed out" : transfer.Data;
}

// The file is looked at once a second as requests come: each step waits
// out the second before its request.
TEST(RemapServing, AChangedFileIsReadAgainAndABrokenOneKeepsTheRules)
{
    RemapTree tree;
    tree.writeRules("r ^a$ plain.txt\n");
    ServerOptions options = remapOptions(tree);
    options.VerboseLevel = 1;
    ServerProcess server(options);
    const std::string path = tree.rulesPath();
    const std::string plain = tree.content("plain.txt");
    const std::string key = tree.content("private/key");
    EXPECT_EQ(answerFor(server, "a"), plain);

    tree.writeRules("r ^a$ private/key\nr ^b$ plain.txt\n");
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(answerFor(server, "a"), key);
    EXPECT_TRUE(server.waitForLine("The remap file " + path + " has changed: read 2 rules from it."));

    tree.writeRules("a .\nrq a b\n");
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(answerFor(server, "a"), key);
    EXPECT_TRUE(server.waitForLine("Error: The remap file " + path +
        " has changed, but line 2 is wrong: the operation \"rq\" holds the unknown letter \"q\". The 2 rules read "
        "before stay in force."));

    std::remove(path.c_str());
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(answerFor(server, "b"), plain);
    EXPECT_TRUE(server.waitForLine("Error: The remap file " + path +
        " cannot be read: No such file or directory. The 2 rules read before stay in force."));

    tree.writeRules("a .\n");
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(answerFor(server, "plain.txt"), "ERROR 2");
    EXPECT_TRUE(server.waitForLine("The remap file " + path + " has changed: read 1 rule from it."));
    EXPECT_TRUE(server.running());
}

} // namespace
