// Folders below RootDir over real UDP: with SubDirectories=1, the names boot
// clients send (PXELINUX, GRUB, Windows) against a real tree, each with its
// answer and log line; every refused shape of name; and with the key absent,
// every name with a separator refused as before. Also the start-up lines of
// the folder and session port keys as a real configuration file gives them.
#include "support/server_harness.h"
#include "support/session_lines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A boot tree: PXELINUX below boot/, GRUB, UEFI and Windows files, a folder
// reached through a symbolic link, a FIFO, a 128-byte path.
class BootTree {
public:
    BootTree()
    {
        for (const char* folder : {"boot/pxelinux.cfg", "boot/grub", "EFI/BOOT/x86_64-efi", "Boot/x64", "a"})
            fs::create_directories(Root.file(folder));
        fs::create_directories(Root.file(LongFolder));
        put("boot/pxelinux.0", 1400);
        put("boot/pxelinux.cfg/default", 700);
        put("boot/grub/grub.cfg", 300);
        put("EFI/BOOT/x86_64-efi/command.lst", 512);
        put("Boot/BCD", 2000);
        put("Boot/x64/wdsnbp.com", 1030);
        put("a/x..y", 5);
        put(LongFolder + "/" + LongFile, 9);
        Outside.write("kernel", randomBytes(1500, 77));
        Files["linked/kernel"] = randomBytes(1500, 77);
        fs::create_directory_symlink(Outside.path(), Root.file("linked"));
        mkfifo(Root.file("boot/fifo").c_str(), 0644);
    }

    const std::string& path() const { return Root.path(); }
    const std::string& content(const std::string& relative) const { return Files.at(relative); }

    // 128 bytes as a path: folder, "/", file.
    const std::string LongFolder = std::string(60, 'L');
    const std::string LongFile = std::string(67, 'f');

private:
    void put(const std::string& relative, size_t size)
    {
        Files[relative] = randomBytes(size, static_cast<uint32_t>(Files.size() + 1));
        Root.write(relative, Files[relative]);
    }

    TempDir Root;
    TempDir Outside;
    std::map<std::string, std::string> Files;
};

struct NameCase {
    std::string Name;   // as requested
    std::string Served; // the file served, relative to RootDir; empty: refused
    uint16_t Code = 0;
    std::string Log{};  // the refusal's line; {client} and {root} stand in
};

const std::string IllegalName = "A request for a suspicious filename has been rejected ({name}) from {client}";
const std::string Missing = "Error: File {root}/{path} doesn't exists. Request from {client} rejected.";
const std::string Unopenable = "Error: File {root}/{path} could not be opened! Request from {client} rejected.";

NameCase served(const std::string& name, const std::string& file) { return {name, file}; }
NameCase illegal(const std::string& name) { return {name, "", 0, IllegalName}; }
NameCase missing(const std::string& name, const std::string& path)
{
    return {name, "", 1, std::regex_replace(Missing, std::regex("\\{path\\}"), path)};
}
NameCase unopenable(const std::string& name, const std::string& path)
{
    return {name, "", 1, std::regex_replace(Unopenable, std::regex("\\{path\\}"), path)};
}

std::string fillIn(std::string text, const std::string& name, const TftpClient& client, const std::string& root)
{
    // Plain replacements: the name may hold bytes that a regex would read.
    const auto replace = [&text](const std::string& key, const std::string& value) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    };
    replace("{root}", root);
    replace("{client}", endpoint(client));
    replace("{name}", name);
    return text;
}

// Each name from a client of its own: a served one arrives byte-exact and
// its session lines show the name as received; a refused one gets exactly
// one ERROR and its line between the session's creation and its summary.
void runNameTable(const BootTree& tree, ServerProcess& server, const std::vector<NameCase>& cases)
{
    for (const NameCase& c : cases) {
        SCOPED_TRACE("name " + c.Name);
        TftpClient client;
        if (!c.Served.empty()) {
            const auto transfer = client.fetch(server.port(), c.Name);
            EXPECT_FALSE(transfer.TimedOut);
            EXPECT_FALSE(transfer.ErrorCode) << transfer.ErrorText;
            EXPECT_TRUE(transfer.Data == tree.content(c.Served));
            EXPECT_TRUE(server.waitForLineContaining(closedPrefix(client, c.Name)));
            EXPECT_EQ(server.countLines(createdLine(client, c.Name)), 1u);
            continue;
        }
        client.sendTo(server.port(), TftpClient::readRequest(c.Name));
        const auto answer = client.receive(3s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Bytes, errorPacket(c.Code, c.Code == 0 ? "ILLEGAL FILENAME" : "FILE NOT FOUND"));
        ASSERT_TRUE(server.waitForLineContaining(closedPrefix(client, c.Name)));
        const auto after = server.linesAfter(createdLine(client, c.Name), 2);
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(after[0], fillIn(c.Log, c.Name, client, tree.path()));
        EXPECT_TRUE(after[1].starts_with(closedPrefix(client, c.Name))) << after[1];
        EXPECT_FALSE(client.receive(100ms));
    }
}

ServerOptions folderOptions(const std::string& root, const std::string& extra = "SubDirectories=1\n")
{
    ServerOptions options;
    options.RootDir = root;
    options.MaxConn = 4;
    options.ExtraConfig = extra;
    return options;
}

TEST(Folders, PxelinuxSequenceFindsItsDefaultConfiguration)
{
    BootTree tree;
    ServerProcess server(folderOptions(tree.path()));
    std::vector<NameCase> cases = {
        served("/boot/pxelinux.0", "boot/pxelinux.0"),
        missing("/boot/pxelinux.cfg/44454c4c-5300-1052-8048-b4c04f564433",
            "boot/pxelinux.cfg/44454c4c-5300-1052-8048-b4c04f564433"),
        missing("/boot/pxelinux.cfg/01-88-99-aa-bb-cc-dd", "boot/pxelinux.cfg/01-88-99-aa-bb-cc-dd"),
    };
    for (std::string hex = "C000025B"; !hex.empty(); hex.pop_back())
        cases.push_back(missing("/boot/pxelinux.cfg/" + hex, "boot/pxelinux.cfg/" + hex));
    cases.push_back(served("/boot/pxelinux.cfg/default", "boot/pxelinux.cfg/default"));
    ASSERT_EQ(cases.size(), 12u);
    runNameTable(tree, server, cases);
}

TEST(Folders, GrubUefiAndWindowsPathsAreServed)
{
    BootTree tree;
    ServerProcess server(folderOptions(tree.path()));
    runNameTable(tree, server, {
        served("/EFI/BOOT/x86_64-efi/command.lst", "EFI/BOOT/x86_64-efi/command.lst"),
        served("/boot/grub/grub.cfg", "boot/grub/grub.cfg"),
        served("boot/grub/grub.cfg", "boot/grub/grub.cfg"),
        served("\\Boot\\BCD", "Boot/BCD"),
        served("/Boot\\x64\\wdsnbp.com", "Boot/x64/wdsnbp.com"),
        // The refusals show the path looked up, with "/" separators.
        missing("\\Boot\\boot.sdi", "Boot/boot.sdi"),
        missing("/EFI/BOOT/x86_64-efi/fs.lst", "EFI/BOOT/x86_64-efi/fs.lst"),
    });
}

TEST(Folders, SuspiciousNamesAreRefusedAsReceived)
{
    BootTree tree;
    ServerProcess server(folderOptions(tree.path()));
    runNameTable(tree, server, {
        illegal("../etc/passwd"),
        illegal("a/../../x"),
        illegal("a/./b"),
        illegal("a//b"),
        illegal("boot/"),
        illegal("/"),
        illegal("\\"),
        illegal("."),
        illegal("..a/b"),
        illegal("a/..b"),
        illegal("boot/pxelinux.cfg/\x09" "default"),
        illegal(tree.LongFolder + "/" + tree.LongFile + "x"), // 129 bytes
        served("a/x..y", "a/x..y"),
        served(tree.LongFolder + "/" + tree.LongFile, tree.LongFolder + "/" + tree.LongFile),
    });
}

// What the tree holds decides as it does directly in RootDir: a link to a
// folder elsewhere is followed, a folder named by the request does not
// exist as a file, a wildcard looks in its own folder and is then opened by
// its literal name, a FIFO is not opened.
TEST(Folders, LinksFoldersWildcardsAndFifosBelowRootDir)
{
    BootTree tree;
    ServerProcess server(folderOptions(tree.path()));
    runNameTable(tree, server, {
        served("linked/kernel", "linked/kernel"),
        served("/linked\\kernel", "linked/kernel"),
        missing("boot/pxelinux.cfg", "boot/pxelinux.cfg"),
        missing("\\Boot\\x64", "Boot/x64"),
        missing("linked", "linked"),
        unopenable("boot/pxelinux.cfg/def*", "boot/pxelinux.cfg/def*"),
        unopenable("/boot/pxelinux.cfg/d?fault", "boot/pxelinux.cfg/d?fault"),
        missing("boot/pxelinux.cfg/x*", "boot/pxelinux.cfg/x*"),
        // A wildcard acts in the last component only.
        missing("b*/pxelinux.0", "b*/pxelinux.0"),
        unopenable("boot/fifo", "boot/fifo"),
        missing("boot/pxelinux.0/x", "boot/pxelinux.0/x"),
    });
}

// Without the key, and with it at 0, a name with either separator is refused
// as it always was, even where the tree holds the file.
TEST(Folders, WithoutSubDirectoriesEverySeparatorIsRefused)
{
    BootTree tree;
    const std::vector<NameCase> cases = {
        illegal("/boot/pxelinux.0"),
        illegal("boot/pxelinux.cfg/default"),
        illegal("\\Boot\\BCD"),
        illegal("/Boot\\x64\\wdsnbp.com"),
        illegal("a/x..y"),
        illegal("linked/kernel"),
    };
    for (const std::string extra : {"", "SubDirectories=0\n", "SubDirectories=yes\n"}) {
        SCOPED_TRACE("configuration " + extra);
        ServerProcess server(folderOptions(tree.path(), extra));
        runNameTable(tree, server, cases);
    }
}

// The keys as a real file gives them: absent or empty, nothing at all is
// added to the start-up; given, a report line; invalid, a fallback line
// before the report.
TEST(Folders, StartUpLinesOfTheAddedKeys)
{
    struct Case {
        const char* Label;
        std::string Extra;
        std::vector<std::string> Fallbacks;
        std::vector<std::string> Report;
    };
    const std::string subLine = "Invalid SubDirectories detected -> fallbacking to \"0\"";
    const std::string minLine = "Invalid MinSessionPort detected -> fallbacking to \"0\"";
    const std::string maxLine = "Invalid MaxSessionPort detected -> fallbacking to \"0\"";
    const std::vector<Case> cases = {
        {"absent", "", {}, {}},
        {"empty values", "SubDirectories=\nMinSessionPort=\nMaxSessionPort=\n", {}, {}},
        {"SubDirectories=1", "SubDirectories=1\n", {}, {"SubDirectories: 1"}},
        {"SubDirectories=0", "SubDirectories=0\n", {}, {"SubDirectories: 0"}},
        {"SubDirectories=yes", "SubDirectories=yes\n", {subLine}, {"SubDirectories: 0"}},
        {"SubDirectories=&H", "SubDirectories=&H\n", {subLine}, {"SubDirectories: 0"}},
        {"SubDirectories=&H1", "subdirectories=&H1\n", {}, {"SubDirectories: 1"}},
        {"SubDirectories=2", "SubDirectories=2\n", {subLine}, {"SubDirectories: 0"}},
        {"a range", "MinSessionPort=7000\nMaxSessionPort=7010\n", {},
            {"MinSessionPort: 7000", "MaxSessionPort: 7010"}},
        {"Min only", "MinSessionPort=7000\n", {maxLine}, {"MinSessionPort: 0", "MaxSessionPort: 0"}},
        {"Max only, zero", "MaxSessionPort=0\n", {}, {"MinSessionPort: 0", "MaxSessionPort: 0"}},
        {"Min above Max", "MinSessionPort=7010\nMaxSessionPort=7000\n", {maxLine},
            {"MinSessionPort: 0", "MaxSessionPort: 0"}},
        {"Max without a number", "MinSessionPort=7000\nMaxSessionPort=high\n", {maxLine},
            {"MinSessionPort: 0", "MaxSessionPort: 0"}},
        {"Min out of range", "MinSessionPort=65536\nMaxSessionPort=7000\n", {minLine, maxLine},
            {"MinSessionPort: 0", "MaxSessionPort: 0"}},
        {"all three", "MaxSessionPort=7002\nSubDirectories=1\nMinSessionPort=7000\n", {},
            {"SubDirectories: 1", "MinSessionPort: 7000", "MaxSessionPort: 7002"}},
    };
    TempDir root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        ServerProcess server(folderOptions(root.path(), c.Extra));
        const std::vector<std::string> lines = server.lines();
        const auto running = std::find(lines.begin(), lines.end(), "The Tuskeld TFTP service is running...");
        ASSERT_NE(running, lines.end());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), running), c.Fallbacks);
        std::vector<std::string> report = c.Report;
        // Over several loops the report ends with the Workers line.
        if (testServiceLoops() > 1)
            report.push_back("Workers: " + std::to_string(testServiceLoops()));
        EXPECT_EQ(server.addedReportLines(), report);
    }
}

} // namespace
