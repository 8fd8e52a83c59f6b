// The pure request checks: file name limits, the wildcard matcher and the
// existence test against a real directory tree.
#include "support/temp_dir.h"
#include "tftp/request_checks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

TEST(SuspiciousFilename, Limits)
{
    struct Case {
        const char* Name;
        std::string Filename;
        bool Suspicious;
    };
    // The s suffix keeps the bytes after the zero in "a\0b"; a plain literal would end at "a" and
    // lose the bad byte. "\x01" and "abc" are separate literals because a hex escape takes in all
    // hex digits that follow. The lengths 128 and 129 and the bytes 0x1f and 0x20 pin the limits.
    // Bytes from 0x80 would fail a check that compared them as negative signed chars.
    const std::vector<Case> cases = {
        {"slash", "a/b", true},
        {"leading slash", "/etc/passwd", true},
        {"backslash", "a\\b", true},
        {"two dots", "..", true},
        {"beginning with two dots", "..x", true},
        {"empty", "", true},
        {"129 bytes", std::string(129, 'a'), true},
        {"a tab", "a\tb", true},
        {"byte 0x1f", "a\x1f", true},
        {"a zero byte", "a\0b"s, true},
        {"byte 0x01 first", "\x01"
                            "abc",
            true},
        {"two dots inside", "a..b", false},
        {"two dots at the end", "a..", false},
        {"one leading dot", ".hidden", false},
        {"128 bytes", std::string(128, 'a'), false},
        {"bytes from 0x80", "\x80\xff\xc3\xa9.bin", false},
        {"byte 0x7f", "a\x7f", false},
        {"space", " ", false},
        {"a single dot", ".", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(isSuspiciousFilename(c.Filename), c.Suspicious);
    }
}

TEST(TransferMode, OctetAndNetasciiInAnyAsciiCase)
{
    struct Case {
        std::string Mode;
        bool Accepted;
    };
    // The whole string must match, so "oct", "octets" and a mode with a space on either side are
    // refused. "octet\0"s holds six bytes; a comparison that stopped at the zero would accept it.
    const std::vector<Case> cases = {
        {"octet", true}, {"OCTET", true}, {"NetAscii", true}, {"netascii", true},
        {"mail", false}, {"octet ", false}, {" octet", false}, {"", false},
        {"octet\0"s, false}, {"oct", false}, {"octets", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Mode));
        EXPECT_EQ(isAcceptedTransferMode(c.Mode), c.Accepted);
    }
}

TEST(WildcardMatch, Cases)
{
    struct Case {
        std::string Pattern;
        std::string Name;
        bool Matches;
    };
    // With "*ab" against "aab", a matcher that first lets the star take nothing meets the second
    // "a" where it wants "b", and must retry with the star taking one byte. "*a*b*c" fails on
    // "xaxbxcx" because the last "x" is left over. "?" takes one byte, not one character, so
    // "\xc3" alone matches it.
    const std::vector<Case> cases = {
        {"*", "", true},
        {"*", "anything.bin", true},
        {"", "", true},
        {"", "a", false},
        {"a*b", "ab", true},
        {"a*b", "axyzb", true},
        {"a*b", "abab", true},
        {"a*b", "abc", false},
        {"a*b", "ba", false},
        {"?", "a", true},
        {"?", "", false},
        {"?", "ab", false},
        {"?", "\xc3", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*?*", "", false},
        {"*?*", "x", true},
        {"*?*", "xyz", true},
        {"abc*", "abc", true},
        {"abc**", "abc", true},
        {"**", "", true},
        {"abc*?", "abc", false},
        {"*.txt", "a.txt.txt", true},
        {"*ab", "aab", true},
        {"*a*b*c", "xaxbxcx", false},
        {"*a*b*c*", "xaxbxcx", true},
        {"ABC", "abc", false},
        {"a*", "A", false},
        {"[a]", "[a]", true},
        {"[a]", "a", false},
        {"[a-z]*", "b.txt", false},
        // A backslash escapes nothing.
        {"\\*", "\\x", true},
        {"\\*", "*", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("pattern \"" + c.Pattern + "\" name \"" + c.Name + "\"");
        EXPECT_EQ(wildcardMatch(c.Pattern, c.Name), c.Matches);
    }
}

// A backtracking matcher that retries every "*" takes exponential time here;
// the test would not finish.
TEST(WildcardMatch, ManyStarsAgainstALongName)
{
    std::string pattern;
    // Each "*?" needs at least one byte, so with the final "Z" the shortest matching name has 61
    // bytes. The 220-byte name is long enough and fails only for want of a "Z", after a naive
    // matcher has tried every split among the stars.
    for (int i = 0; i < 60; ++i)
        pattern += "*?";
    pattern += "Z";
    const std::string withoutZ(220, 'a');
    EXPECT_FALSE(wildcardMatch(pattern, withoutZ));
    EXPECT_TRUE(wildcardMatch(pattern, withoutZ + "Z"));
    EXPECT_FALSE(wildcardMatch(pattern, std::string(59, 'a') + "Z")); // too short for 60 "?"
}

class FileExistsTest : public ::testing::Test {
protected:
    SpareLease Spare;

    void SetUp() override
    {
        ASSERT_EQ(mkdir(Root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((Base + "/outside").c_str(), 0755), 0);
    }

    static void writeFile(const std::string& path)
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the caller goes on.
        std::ofstream(path) << "data";
    }

    // Members are initialised in the order of declaration: Base reads Scratch and Root reads Base,
    // so these three lines must keep their order.
    TempDir Scratch{"tuskeld-checks"};
    std::string Base = Scratch.path();
    std::string Root = Base + "/root/";
};

TEST_F(FileExistsTest, NamesAndPatterns)
{
    writeFile(Root + "plain.txt");
    writeFile(Root + ".hidden");
    ASSERT_EQ(mkdir((Root + "sub").c_str(), 0755), 0);
    writeFile(Base + "/outside/target.txt");
    ASSERT_EQ(symlink((Base + "/outside/target.txt").c_str(), (Root + "link_file").c_str()), 0);
    ASSERT_EQ(symlink((Base + "/outside").c_str(), (Root + "link_dir").c_str()), 0);
    ASSERT_EQ(symlink((Base + "/nowhere").c_str(), (Root + "dangling").c_str()), 0);
    // Nothing opens the other end, so a check that did a blocking open for reading would hang on
    // this entry.
    ASSERT_EQ(mkfifo((Root + "fifo").c_str(), 0644), 0);

    struct Case {
        std::string Name;
        bool Exists;
    };
    // Links are judged by their target: link_file counts, link_dir does not, and dangling has no
    // target. A wildcard needs one match that is no directory, so "su*" fails although it matches
    // sub. An entry added to the tree must not match a pattern expected to fail.
    const std::vector<Case> cases = {
        {"plain.txt", true},
        {".hidden", true},
        {"sub", false},
        {".", false},
        {"missing.txt", false},
        {"link_file", true},
        {"link_dir", false},
        {"dangling", false},
        {"fifo", true},
        // Wildcards: an entry that is no directory must match.
        {"pl*", true},
        {"p?ain.txt", true},
        {"*.txt", true},
        {".hid*", true},
        {"su*", false},
        {"sub?", false},
        {"link_f*", true},
        {"link_d*", false},
        {"dang*", false},
        {"fi?o", true},
        {"nomatch*", false},
        {"PLAIN.*", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(fileExists(Spare, Root + c.Name), c.Exists);
    }
}

TEST_F(FileExistsTest, StarDotStarAndStarDotMeanAnyName)
{
    // The only file has no dot in its name; the directory has one.
    writeFile(Root + "README");
    ASSERT_EQ(mkdir((Root + "x.d").c_str(), 0755), 0);

    struct Case {
        std::string Name;
        bool Exists;
    };
    // Only the exact texts "*.*" and "*." get the wider meaning and so find README. "*.?" and
    // "*.**" still require a dot, which only x.d has, and that is a directory.
    const std::vector<Case> cases = {
        {"*.*", true},
        {"*.", true},
        {"*", true},
        {"*.?", false},
        {"*.**", false},
        {"x.*", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(fileExists(Spare, Root + c.Name), c.Exists);
    }
}

TEST_F(FileExistsTest, WildcardsInADirectoryOfDirectoriesOnly)
{
    ASSERT_EQ(mkdir((Root + "a").c_str(), 0755), 0);
    EXPECT_FALSE(fileExists(Spare, Root + "*"));
    EXPECT_FALSE(fileExists(Spare, Root + "*.*"));
    // A wildcard in a directory that does not exist gives a plain false.
    EXPECT_FALSE(fileExists(Spare, Base + "/missing-dir/*"));
}

} // namespace
