// The remap file on real files: read at start or refused with its fatal
// line, looked at again at most once a second, read again only when its
// inode, size or modification time changed, and a file that is gone or
// wrong leaving the rules in force with one line.
#include "core/settings.h"
#include "support/log_capture.h"
#include "support/server_harness.h"
#include "tftp/remap_file.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

namespace {

const uint32_t Client = htonl(0x7F000001);

// Settings.RemapFile at a file of a temporary folder, the log captured at
// level 2, and no rules left in force afterwards.
class RemapFileTest : public testing::Test {
protected:
    RemapFileTest()
    {
        Settings.RemapFile = Path;
        Log.Level = 2;
    }
    ~RemapFileTest() override
    {
        Settings.RemapFile.clear();
        loadRemapFile();
    }

    void write(const std::string& text) { ASSERT_TRUE(writeWholeFile(Path, text)); }

    // Moves the file's modification time on by a second, so that a rewrite
    // of the same size within the clock's tick is seen.
    void touchLater()
    {
        struct stat status {};
        ASSERT_EQ(stat(Path.c_str(), &status), 0);
        const timeval times[2] = {{status.st_atime, 0}, {status.st_mtime + 1, 0}};
        ASSERT_EQ(utimes(Path.c_str(), times), 0);
    }

    // What the rules in force make of the name.
    std::string served(const std::string& name)
    {
        const std::shared_ptr<const RemapRules> rules = remapRulesInForce();
        if (!rules)
            return "no rules";
        const Remapped remapped = remapName(*rules, name, Client);
        switch (remapped.Outcome) {
        case RemapOutcome::Unchanged: return name;
        case RemapOutcome::Rewritten: return remapped.Name;
        case RemapOutcome::Refused: return "refused";
        case RemapOutcome::PastBound: return "past the bound";
        }
        return "";
    }

    TempDir Folder;
    const std::string Path = Folder.file("tuskeld.map");
    LogCapture Captured;
};

TEST_F(RemapFileTest, WithoutTheKeyThereAreNoRules)
{
    Settings.RemapFile.clear();
    EXPECT_TRUE(loadRemapFile());
    EXPECT_EQ(remapRulesInForce(), nullptr);
    refreshRemapFile(1e9);
    EXPECT_EQ(Captured.text(), "");
}

TEST_F(RemapFileTest, AtStartTheFileIsReadOrTheServerEnds)
{
    write("# Windows\nrg \\\\ /\n\nr ^/+\n");
    EXPECT_TRUE(loadRemapFile());
    EXPECT_EQ(Captured.take(), "Read 2 rules from the remap file " + Path + ".\n");
    EXPECT_EQ(served("\\Boot\\BCD"), "Boot/BCD");

    write("r a b\n");
    EXPECT_TRUE(loadRemapFile());
    EXPECT_EQ(Captured.take(), "Read 1 rule from the remap file " + Path + ".\n");

    write("r a b\nrq a b\n");
    EXPECT_FALSE(loadRemapFile());
    EXPECT_EQ(Captured.take(), "Fatal error: The remap file " + Path +
            " is wrong at line 2: the operation \"rq\" holds the unknown letter \"q\"\n");
    EXPECT_EQ(remapRulesInForce(), nullptr);

    write("r ( x\n");
    EXPECT_FALSE(loadRemapFile());
    EXPECT_EQ(Captured.take(), "Fatal error: The remap file " + Path +
            " is wrong at line 1: the regular expression \"(\" does not compile: Unmatched ( or \\(\n");

    std::remove(Path.c_str());
    EXPECT_FALSE(loadRemapFile());
    EXPECT_EQ(Captured.take(), "Fatal error: Failed to read the remap file " + Path + ": No such file or directory\n");

    Settings.RemapFile = Folder.path();
    EXPECT_FALSE(loadRemapFile());
    EXPECT_EQ(Captured.take(), "Fatal error: Failed to read the remap file " + Folder.path() +
            ": not a regular file\n");

    // A FIFO nobody writes to must not hold the start.
    const std::string fifo = Folder.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    Settings.RemapFile = fifo;
    EXPECT_FALSE(loadRemapFile());
    EXPECT_EQ(Captured.take(), "Fatal error: Failed to read the remap file " + fifo + ": not a regular file\n");
}

TEST_F(RemapFileTest, AChangeIsReadAtMostOnceASecond)
{
    write("r a b\n");
    ASSERT_TRUE(loadRemapFile());
    Captured.clear();
    const double start = 1e9;
    refreshRemapFile(start);
    EXPECT_EQ(Captured.text(), "") << "an unchanged file is not read again";

    write("r a c\nr c d\n");
    refreshRemapFile(start + 0.5);
    EXPECT_EQ(Captured.text(), "");
    EXPECT_EQ(served("a"), "b") << "looked at again within the second";
    refreshRemapFile(start + 1.0);
    EXPECT_EQ(Captured.take(), "The remap file " + Path + " has changed: read 2 rules from it.\n");
    EXPECT_EQ(served("a"), "d");

    // The same size: the modification time shows it.
    write("r a e\nr e f\n");
    touchLater();
    refreshRemapFile(start + 2.0);
    EXPECT_EQ(Captured.take(), "The remap file " + Path + " has changed: read 2 rules from it.\n");
    EXPECT_EQ(served("a"), "f");

    // A new inode in the file's place, as editors save.
    const std::string other = Folder.file("new.map");
    ASSERT_TRUE(writeWholeFile(other, "r a g\nr g h\n"));
    ASSERT_EQ(std::rename(other.c_str(), Path.c_str()), 0);
    refreshRemapFile(start + 3.0);
    EXPECT_EQ(Captured.take(), "The remap file " + Path + " has changed: read 2 rules from it.\n");
    EXPECT_EQ(served("a"), "h");

    // A clock that went back looks at once.
    write("r a i\n");
    refreshRemapFile(start - 10.0);
    EXPECT_EQ(Captured.take(), "The remap file " + Path + " has changed: read 1 rule from it.\n");
}

TEST_F(RemapFileTest, AWrongOrMissingFileKeepsTheRulesInForce)
{
    write("a ^secret\nr a b\n");
    ASSERT_TRUE(loadRemapFile());
    Captured.clear();
    const std::shared_ptr<const RemapRules> before = remapRulesInForce();
    double now = 1e9;

    write("a ^secret\nr a b\n~r x\n");
    refreshRemapFile(now += 1);
    EXPECT_EQ(Captured.take(), "Error: The remap file " + Path +
            " has changed, but line 3 is wrong: the operation \"~r\" holds both \"~\" and \"r\". The 2 rules read "
            "before stay in force.\n");
    EXPECT_EQ(remapRulesInForce(), before);
    EXPECT_EQ(served("secret"), "refused");
    refreshRemapFile(now += 1);
    EXPECT_EQ(Captured.text(), "") << "one line for one wrong version";

    std::remove(Path.c_str());
    refreshRemapFile(now += 1);
    EXPECT_EQ(Captured.take(), "Error: The remap file " + Path +
            " cannot be read: No such file or directory. The 2 rules read before stay in force.\n");
    refreshRemapFile(now += 1);
    EXPECT_EQ(Captured.text(), "") << "one line while it stays gone";
    EXPECT_EQ(remapRulesInForce(), before);

    write("r a c\n");
    refreshRemapFile(now += 1);
    EXPECT_EQ(Captured.take(), "The remap file " + Path + " has changed: read 1 rule from it.\n");
    EXPECT_EQ(served("secret"), "secret");
    // A set taken before stays whole for the request that took it.
    EXPECT_EQ(remapName(*before, "secret", Client).Outcome, RemapOutcome::Refused);
}

} // namespace
