// The remap rules beside tftpd-hpa's: Debian's in.tftpd serves the same
// tree through the same map file (in.tftpd -L -s ROOT -m MAP), and for a
// table of names each server's answer (which file, or which ERROR code) is
// compared with the one expected. They agree except where Tuskeld differs
// on purpose: s starts over from the first rule (tftpd-hpa 5.2 from the
// second), the bounds refuse a name with ERROR 2 where tftpd-hpa spins for
// ever or fails the open, and Tuskeld's name rules refuse names tftpd-hpa
// serves.
#include "support/run_program.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A tree both servers can read: tftpd-hpa's transfer runs as nobody in
// its chroot and serves only files anyone may read.
class PeerTree {
public:
    PeerTree()
    {
        chmod(Root.path().c_str(), 0755);
        chmod(Maps.path().c_str(), 0755);
        const std::vector<std::string> files = {"pxelinux.0", "Boot/BCD", "Boot/x64/wdsnbp.com", "grub/grub.cfg",
            "grub/grub.cfg-127.0.0.1", "pxelinux.cfg/default", "pxelinux.cfg/7F000001", "done/a_b_c", "again",
            "again-from-first", "public/readme.txt", "private.txt", "ABC-def", "images/vmlinuz.img",
            "images/initrd.img", "plain", std::string(130, 'L')};
        for (const std::string& file : files)
            put(file);
    }

    const std::string& path() const { return Root.path(); }
    std::string writeMap(const std::string& rules) const
    {
        const std::string path = Maps.write("tuskeld.map", rules);
        chmod(path.c_str(), 0644);
        return path;
    }

    // The file of the tree with these bytes, or empty text.
    std::string fileWith(const std::string& bytes) const
    {
        for (const auto& [name, content] : Files) {
            if (content == bytes)
                return name;
        }
        return "";
    }

private:
    void put(const std::string& relative)
    {
        const fs::path path = fs::path(Root.path()) / relative;
        fs::create_directories(path.parent_path());
        for (fs::path folder = path.parent_path(); folder != fs::path(Root.path()); folder = folder.parent_path())
            chmod(folder.c_str(), 0755);
        Files[relative] = randomBytes(600 + Files.size() * 7, static_cast<uint32_t>(Files.size() + 3));
        ASSERT_TRUE(writeWholeFile(path.string(), Files[relative]));
        chmod(path.c_str(), 0644);
    }

    TempDir Root{"tuskeld-peer"};
    TempDir Maps{"tuskeld-peer-map"};
    std::map<std::string, std::string> Files;
};

// What a client got for a name: the file's name in the tree, "ERROR n", or
// "no answer".
std::string answerFor(const PeerTree& tree, uint16_t port, const std::string& name)
{
    TftpClient client;
    LockStep how;
    how.BlockTimeout = 1500ms;
    const auto transfer = client.fetch(port, name, "octet", how);
    if (transfer.ErrorCode)
        return "ERROR " + std::to_string(*transfer.ErrorCode);
    if (transfer.TimedOut && transfer.Blocks == 0)
        return "no answer";
    const std::string file = tree.fileWith(transfer.Data);
    return file.empty() ? "other bytes" : file;
}

struct PeerCase {
    std::string Name;
    std::string Expected;     // both servers' answer
    std::string HpaExpected{}; // tftpd-hpa's where it differs on purpose
};

struct PeerGroup {
    const char* Label;
    std::string Rules;
    std::vector<PeerCase> Cases;
};

std::string inTftpd()
{
    const std::string found = findProgram("in.tftpd");
    if (!found.empty())
        return found;
    return access("/usr/sbin/in.tftpd", X_OK) == 0 ? "/usr/sbin/in.tftpd" : "";
}

void PrintTo(const PeerGroup& group, std::ostream* os)
{
    *os << group.Label;
}

class RemapPeer : public testing::TestWithParam<PeerGroup> {};

TEST_P(RemapPeer, BothServersAnswerAsTheTableSays)
{
    const std::string program = inTftpd();
    if (program.empty())
        FAIL() << "in.tftpd not found; install the Debian package tftpd-hpa (scripts/test does)";
    if (geteuid() != 0)
        GTEST_SKIP() << "in.tftpd -s needs root for its chroot";
    const PeerGroup& group = GetParam();
    PeerTree tree;
    const std::string map = tree.writeMap(group.Rules);

    ServerOptions options;
    options.RootDir = tree.path();
    options.ExtraConfig = "SubDirectories=1\nRemapFile=" + map + "\n";
    ServerProcess tuskeld(options);
    const uint16_t hpaPort = freeUdpPort();
    const std::unique_ptr<ServerProcess> hpa = ServerProcess::startProgram(
        program, {"-L", "-s", tree.path(), "-m", map, "-a", "127.0.0.1:" + std::to_string(hpaPort)});
    ASSERT_TRUE(hpa->waitUntilPortTaken(hpaPort)) << hpa->output();

    for (const PeerCase& c : group.Cases) {
        SCOPED_TRACE("name " + c.Name);
        EXPECT_EQ(answerFor(tree, tuskeld.port(), c.Name), c.Expected) << "from Tuskeld";
        EXPECT_EQ(answerFor(tree, hpaPort, c.Name), c.HpaExpected.empty() ? c.Expected : c.HpaExpected)
            << "from tftpd-hpa";
    }
}

const std::string TooLong = std::string(130, 'L');

INSTANTIATE_TEST_SUITE_P(Groups, RemapPeer,
    testing::Values(
        PeerGroup{"junk_after_the_name",
            "# a blank and whatever follows it\n"
            "r ^([^[:space:]]+)[[:space:]].*$ \\1\n",
            {
                {"pxelinux.0 \xff\xfe-junk", "pxelinux.0"},
                {"pxelinux.0\tjunk", "pxelinux.0"},
                {"pxelinux.0", "pxelinux.0"},
                {"pxelinux.1 junk", "ERROR 1"},
            }},
        PeerGroup{"windows_tree",
            "rg \\\\ /\n"
            "ri ^/?boot/bcd$ Boot/BCD\n"
            "ri ^/?boot/x64/(wdsnbp\\.com)$ Boot/x64/\\L\\1\n",
            {
                {"\\Boot\\BCD", "Boot/BCD"},
                {"\\BOOT\\bcd", "Boot/BCD"},
                {"/Boot\\x64\\WDSNBP.COM", "Boot/x64/wdsnbp.com"},
                {"\\Boot\\boot.sdi", "ERROR 1"},
            }},
        PeerGroup{"a_file_per_client",
            "r ^/?grub/grub\\.cfg$ grub/grub.cfg-\\i\n"
            "r ^/?pxelinux\\.cfg/default$ pxelinux.cfg/\\x\n",
            {
                {"grub/grub.cfg", "grub/grub.cfg-127.0.0.1"},
                {"/grub/grub.cfg", "grub/grub.cfg-127.0.0.1"},
                {"pxelinux.cfg/default", "pxelinux.cfg/7F000001"},
            }},
        PeerGroup{"e_s_and_g_together",
            "r ^again$ again-from-first\n"
            "rg ^(chain/[^.]*)\\. \\1_\n"
            "rs ^chain/(.*)$ linked/\\1\n"
            "re ^linked/(.*)$ done/\\1\n"
            "r ^done/ nowhere/\n"
            "rs ^start-over$ again\n",
            {
                {"chain/a.b.c", "done/a_b_c"},
                {"linked/a_b_c", "done/a_b_c"},
                {"done/a_b_c", "ERROR 1"},
                // s starts over from the first rule; tftpd-hpa from the second.
                {"start-over", "again-from-first", "again"},
            }},
        PeerGroup{"inverted_refusal",
            "~a ^/?(public/|pxelinux\\.0$)\n"
            "r ^/?public/README$ public/readme.txt\n",
            {
                {"public/README", "public/readme.txt"},
                {"/pxelinux.0", "pxelinux.0"},
                {"private.txt", "ERROR 2"},
                {"plain", "ERROR 2"},
            }},
        PeerGroup{"letter_case_over_groups",
            "r ^case/([a-z]+)-(.*)$ \\U\\1\\E-\\L\\2\n"
            "r ^lower/(.*)$ \\L\\1\\E\n",
            {
                {"case/abc-DeF", "ABC-def"},
                {"lower/PLAIN", "plain"},
                {"case/ABC-def", "ERROR 1"},
            }},
        PeerGroup{"empty_matches",
            "r ^ images/\n"
            "r (\\.img)?$ .img\n",
            {
                {"vmlinuz", "images/vmlinuz.img"},
                {"initrd.img", "images/initrd.img"},
            }},
        PeerGroup{"bounds_and_name_rules",
            "r ^big.* \\0\\0\\0\\0\n"
            "r ^big.* \\0\\0\\0\\0\n"
            "r ^big.* \\0\\0\\0\\0\n"
            "r ^big.* \\0\\0\\0\\0\n"
            "r ^long$ " +
                TooLong +
                "\n"
                "rg ^grow(.*)$ grow\\1x\n",
            {
                {"plain", "plain"},
                // Past 1,024 bytes: tftpd-hpa's open fails on the long name.
                {"big-name", "ERROR 2", "ERROR 0"},
                // More than 128 bytes: refused by the name rules.
                {"long", "ERROR 0", TooLong},
                // Last: tftpd-hpa's transfer spins for ever on it.
                {"grow", "ERROR 2", "no answer"},
            }}),
    [](const testing::TestParamInfo<PeerGroup>& info) { return std::string(info.param.Label); });

} // namespace
