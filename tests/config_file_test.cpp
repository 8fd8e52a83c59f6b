// Unit tests of the configuration file reader: the presence test,
// line splitting and trimming, comments, byte-order marks, the 255-line
// table, case-insensitive lookup and the load-once behaviour.

#include "config/config_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

// A fresh directory, removed with its contents at the end.
class ConfigFileTest : public ::testing::Test {
protected:
    // Runs after the members below are initialised, so the scratch directory already exists. The
    // working directory is noted for each test because one of them moves into the scratch
    // directory.
    void SetUp() override
    {
        char cwd[PATH_MAX];
        // getcwd gives null when the path does not fit the buffer. A fatal failure here skips the
        // test body, but TearDown still runs.
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        SavedCwd = cwd;
    }

    // Returns to the old directory before the members are destroyed. Otherwise the process would
    // still stand in the scratch directory while it is being removed, and the getcwd of the next
    // test in this process would fail.
    void TearDown() override
    {
        if (chdir(SavedCwd.c_str()) != 0)
            ADD_FAILURE() << "could not return to " << SavedCwd;
    }

    // Joins the names and touches no file, so it also serves for files that must not exist.
    std::string path(const std::string& name) const { return Dir + "/" + name; }

    // Creates the file, or replaces one of the same name, and returns its path, so that a call can
    // be nested directly in load().
    std::string write(const std::string& name, const std::string& bytes) const
    {
        const std::string p = path(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        // The explicit length carries NUL bytes through, which several cases below put inside keys
        // and values.
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Buffered bytes reach the file at the latest here. Closing before the check lets a failed
        // flush show in the stream state, and a reader that opens the path next finds the whole
        // content.
        out.close();
        EXPECT_TRUE(out) << "could not write " << p;
        return p;
    }

    // A fresh table loaded from the file at p.
    static std::unique_ptr<ConfigTable> load(const std::string& p)
    {
        // Each call makes its own table, independent of the process-wide one behind
        // getConfigValue, so tests using load() do not affect one another.
        auto table = std::make_unique<ConfigTable>();
        loadConfigTable(*table, p);
        return table;
    }

    // A fresh table loaded from a file holding these bytes.
    std::unique_ptr<ConfigTable> loadText(const std::string& bytes)
    {
        // The same file name is reused on each call, so a test may load several texts in turn.
        // Tables returned earlier stay separate objects.
        return load(write("tuskeld.conf", bytes));
    }

    // Must stay above Dir, whose initialiser calls Scratch.path(); members are initialised in the
    // order of declaration.
    TempDir Scratch{"tuskeld-config-test"};
    std::string Dir = Scratch.path();
    std::string SavedCwd;
};

// Slot 0 of a loaded table is not a setting: its value is the number of lines taken, as decimal
// text. That is why the tests compare it with strings such as "0".
std::string lineCount(const ConfigTable& table)
{
    return table.Entries[0].Value;
}

// ---------------------------------------------------------------------------
// The presence test

TEST_F(ConfigFileTest, MissingFileGivesNothing)
{
    // The mark "init ok" is expected even though no file was found. It tells that loading ran, not
    // that anything was read; the count of 0 tells the rest.
    const auto table = load(path("no-such.conf"));
    EXPECT_EQ(table->Entries[0].Key, "init ok");
    EXPECT_EQ(lineCount(*table), "0");
    EXPECT_EQ(findConfigValue(*table, "RootDir"), "");
}

TEST_F(ConfigFileTest, EmptyFileGivesNothing)
{
    // A file of zero bytes has no line at all, so its table looks the same as that of a missing
    // file.
    const auto table = loadText("");
    EXPECT_EQ(table->Entries[0].Key, "init ok");
    EXPECT_EQ(lineCount(*table), "0");
    EXPECT_EQ(findConfigValue(*table, "RootDir"), "");
}

TEST_F(ConfigFileTest, EmptyPathGivesNothing)
{
    const auto table = load("");
    EXPECT_EQ(table->Entries[0].Key, "init ok");
    EXPECT_EQ(lineCount(*table), "0");
}

TEST_F(ConfigFileTest, DirectoryAsPathGivesNothing)
{
    // Fatal on failure: without the directory the path would merely be missing, and the test would
    // pass without testing directories.
    ASSERT_EQ(mkdir(path("conf.d").c_str(), 0700), 0);
    const auto table = load(path("conf.d"));
    EXPECT_EQ(table->Entries[0].Key, "init ok");
    EXPECT_EQ(lineCount(*table), "0");
    // The scratch directory itself is tried too; unlike the new conf.d it has an entry in it.
    EXPECT_EQ(findConfigValue(*load(Dir), "RootDir"), "");
}

TEST_F(ConfigFileTest, DevicesAndFifosGiveNothing)
{
    // An end of file comes at once from /dev/null and not at all from /dev/zero. The second call
    // can return only if the reader turns the device away instead of reading on to its end.
    EXPECT_EQ(lineCount(*load("/dev/null")), "0");
    EXPECT_EQ(lineCount(*load("/dev/zero")), "0");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // A writer stands ready, so that a reader that opened the FIFO would get
    // a line and an end of file instead of blocking.
    const std::string fifo = path("fifo");
    // Opening a FIFO for writing blocks until someone opens it for reading, so the child waits in
    // open() for as long as the reader leaves the FIFO alone.
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // A limit for the child's life: SIGALRM ends it after ten seconds if the parent does not
        // get as far as killing it.
        alarm(10);
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) {
            const char line[] = "RootDir=/fifo/\n";
            // The leading :: is needed because the fixture's own write() hides the system call.
            // The length leaves out the NUL that ends the array.
            if (::write(fd, line, sizeof line - 1) < 0)
                _exit(2);
            close(fd);
        }
        // Leaves the child at once. Returning would carry on with the rest of the test and the
        // fixture's clean-up in a second process, on the parent's directory.
        _exit(0);
    }
    const auto table = load(fifo);
    // The child is expected to be still blocked in open(), so it must be killed before the wait.
    // If it has already ended it remains a zombie until waitpid, so its process number cannot yet
    // belong to another process.
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(lineCount(*table), "0");
    EXPECT_EQ(findConfigValue(*table, "RootDir"), "");
}

TEST_F(ConfigFileTest, SymbolicLinksAreFollowed)
{
    // A link is judged by what it leads to: a regular file is read, while a missing target or a
    // directory gives an empty table.
    write("real.conf", "RootDir=/linked/\n");
    ASSERT_EQ(symlink(path("real.conf").c_str(), path("link.conf").c_str()), 0);
    EXPECT_EQ(findConfigValue(*load(path("link.conf")), "RootDir"), "/linked/");

    ASSERT_EQ(symlink(path("gone.conf").c_str(), path("dangling.conf").c_str()), 0);
    EXPECT_EQ(lineCount(*load(path("dangling.conf"))), "0");

    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(path("sub").c_str(), path("dirlink").c_str()), 0);
    EXPECT_EQ(lineCount(*load(path("dirlink"))), "0");
}

TEST_F(ConfigFileTest, PathBeginningWithDotCountsAsMissing)
{
    write("tuskeld.conf", "RootDir=/dot/\n");
    // Moving into the scratch directory lets the relative paths below name the file. TearDown
    // moves back.
    ASSERT_EQ(chdir(Dir.c_str()), 0);

    // The file exists and "./tuskeld.conf" names it, yet it is not read.
    struct stat status {};
    // Proves that the path does reach the file, so the empty table that follows comes from the
    // leading dot and not from a wrong path.
    ASSERT_EQ(stat("./tuskeld.conf", &status), 0);
    const auto dotted = load("./tuskeld.conf");
    EXPECT_EQ(dotted->Entries[0].Key, "init ok");
    EXPECT_EQ(lineCount(*dotted), "0");
    EXPECT_EQ(findConfigValue(*dotted, "RootDir"), "");

    // "../dir/tuskeld.conf" begins with "." as well.
    const std::string parentRelative = "../" + Dir.substr(Dir.rfind('/') + 1) + "/tuskeld.conf";
    // For a directory /tmp/abc the path is "../abc/tuskeld.conf": up from the working directory
    // and back into it, ending at the same file.
    ASSERT_EQ(stat(parentRelative.c_str(), &status), 0);
    EXPECT_EQ(lineCount(*load(parentRelative)), "0");

    // The same file by its absolute path, or relative without a leading dot.
    EXPECT_EQ(findConfigValue(*load(path("tuskeld.conf")), "RootDir"), "/dot/");
    // Works because the test has changed directory; elsewhere this bare name would not reach the
    // file.
    EXPECT_EQ(findConfigValue(*load("tuskeld.conf"), "RootDir"), "/dot/");
}

TEST_F(ConfigFileTest, DotFileByAbsolutePathIsRead)
{
    // Only the beginning of the path text counts, not the file name.
    write(".hidden.conf", "RootDir=/hidden/\n");
    // Here the dot follows the last slash, and the path text itself begins with that of the
    // directory.
    EXPECT_EQ(findConfigValue(*load(path(".hidden.conf")), "RootDir"), "/hidden/");
}

TEST_F(ConfigFileTest, WildcardsInThePathAreOrdinaryCharacters)
{
    // The asterisk is part of the real file name. Looking it up by that exact name succeeds, so
    // the reader neither refuses such characters nor expands them.
    write("a*.conf", "RootDir=/star/\n");
    EXPECT_EQ(findConfigValue(*load(path("a*.conf")), "RootDir"), "/star/");
    // "*.conf" would match "a*.conf" as a pattern, but no file has that name.
    EXPECT_EQ(lineCount(*load(path("*.conf"))), "0");

    write("b?.conf", "RootDir=/question/\n");
    EXPECT_EQ(findConfigValue(*load(path("b?.conf")), "RootDir"), "/question/");
    write("cd.conf", "RootDir=/cd/\n");
    // Read as patterns, "c?.conf" and "c*" would both match cd.conf. The count of 0 shows that the
    // names are taken literally.
    EXPECT_EQ(lineCount(*load(path("c?.conf"))), "0");
    EXPECT_EQ(lineCount(*load(path("c*"))), "0");
}

TEST_F(ConfigFileTest, UnreadableFileGivesNothing)
{
    const std::string p = write("locked.conf", "RootDir=/locked/\n");
    ASSERT_EQ(chmod(p.c_str(), 0), 0);
    // Folds three checks into one bool, because the child process further down can report back
    // only through its exit status.
    const auto readsNothing = [&] {
        const auto table = load(p);
        return table->Entries[0].Key == "init ok" && lineCount(*table) == "0" &&
            findConfigValue(*table, "RootDir").empty();
    };
    // Permission bits bind an ordinary user, so the check can run right here. They do not stop
    // root, who needs the detour below.
    if (geteuid() != 0) {
        EXPECT_TRUE(readsNothing());
        return;
    }
    // Root reads any file, so a child reads it as nobody.
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    // The group goes first: once the user ID is no longer root's, changing the group would be
    // refused. Exit status 2 means the change of identity failed, 1 that something was read, and 0
    // the expected empty table.
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            _exit(readsNothing() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(ConfigFileTest, ReadOnlyFileIsRead)
{
    const std::string p = write("ro.conf", "RootDir=/ro/\n");
    // Mode 0444 grants reading to all and writing to none. For a user other than root, a reader
    // that also asked for write access would be refused.
    ASSERT_EQ(chmod(p.c_str(), 0444), 0);
    EXPECT_EQ(findConfigValue(*load(p), "RootDir"), "/ro/");
}

// ---------------------------------------------------------------------------
// Lines, keys and values: a table of (file bytes, key sought, value expected)

struct LineCase {
    // Shown in failure reports through PrintTo. The test names themselves carry the index of the
    // case, since the suites below pass no name generator.
    const char* Name;
    // A std::string rather than a C string, so that a NUL can stand inside the file. Such cases
    // need the s suffix on the literal, or the text would end at the first NUL.
    std::string File;
    std::string Key;
    // An empty string stands for a key that is absent and for one whose value is empty; the lookup
    // does not tell the two apart.
    std::string Expected;
};

// GoogleTest finds this overload through the namespace of LineCase and prints the name with it
// instead of dumping the bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.Name;
}

class ConfigLines : public ConfigFileTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ConfigLines, LookupGivesTheExpectedValue)
{
    const LineCase& c = GetParam();
    const auto table = loadText(c.File);
    // PrintToString shows control bytes and byte-order marks as escapes, so a failing case stays
    // readable in the log.
    EXPECT_EQ(findConfigValue(*table, c.Key), c.Expected)
        << "file " << ::testing::PrintToString(c.File) << ", key " << ::testing::PrintToString(c.Key);
}

// Kept apart from the text that follows it because a hex escape runs on over further hex digits:
// "\xBF" directly before "A=1" would be read as one escape, BFA. As a char array it needs a
// std::string on the other side of a +, hence the s suffixes.
const char Bom[] = "\xEF\xBB\xBF";

// The pairs that must not match differ by 32, just as "a" and "A" do: "{" is 7B and "[" is 5B, "`"
// is 60 and "@" is 40, and E4 stands against C4. Folding by clearing that one bit, without a check
// for a to z, would wrongly make them equal.
INSTANTIATE_TEST_SUITE_P(Keys, ConfigLines, ::testing::Values(
    LineCase{"LowerCaseKeyInFile", "rootdir=/srv/tftp/\n", "RootDir", "/srv/tftp/"},
    LineCase{"UpperCaseKeyInFile", "ROOTDIR=/srv/tftp/\n", "RootDir", "/srv/tftp/"},
    LineCase{"MixedCaseLookup", "RootDir=/srv/tftp/\n", "rOOTdIR", "/srv/tftp/"},
    LineCase{"ValueCaseKept", "RootDir=/Srv/TFTP/\n", "rootdir", "/Srv/TFTP/"},
    LineCase{"KeyMustMatchWhole", "RootDirectory=/x/\n", "RootDir", ""},
    LineCase{"KeyPrefixDoesNotMatch", "Root=/x/\n", "RootDir", ""},
    // Only a to z fold: "{" is not "[" and "`" is not "@".
    LineCase{"OnlyAsciiLettersFoldBrace", "a{=1\n", "A[", ""},
    LineCase{"OnlyAsciiLettersFoldBacktick", "`=1\n", "@", ""},
    LineCase{"NonAsciiBytesDoNotFold", "\xE4=1\n", "\xC4", ""},
    LineCase{"NonAsciiBytesMatchThemselves", "k\xE4=1\n", "K\xE4", "1"},
    LineCase{"NulInsideKeyKept", "Root\0Dir=/x/\n"s, "RootDir", ""},
    LineCase{"NulInsideKeyMatchesItself", "Root\0Dir=/x/\n"s, "Root\0Dir"s, "/x/"}));

// Spaces go from both ends, NULs from the right end only, and tabs stay. The right end takes both
// kinds in any mixture: "/x/", space, NUL, space, NUL shrinks one byte at a time to "/x/", where
// one pass for NULs and then one for spaces would stop early.
INSTANTIATE_TEST_SUITE_P(Trimming, ConfigLines, ::testing::Values(
    LineCase{"SpacesAroundKeyAndValue", "  RootDir  =  /srv/my files/  \n", "RootDir", "/srv/my files/"},
    LineCase{"InnerSpacesOfKeyKept", "Root Dir=/x/\n", "Root Dir", "/x/"},
    LineCase{"InnerSpacesOfKeyDoNotMatch", "Root Dir=/x/\n", "RootDir", ""},
    LineCase{"TrailingNulsOfValue", "RootDir=/x/\0\0"s, "RootDir", "/x/"},
    LineCase{"TrailingNulsAndSpacesMixed", "RootDir=/x/ \0 \0\n"s, "RootDir", "/x/"},
    LineCase{"TrailingNulOfKey", "RootDir\0 =/x/\n"s, "RootDir", "/x/"},
    LineCase{"LeadingNulOfValueKept", "RootDir=\0/x/\n"s, "RootDir", "\0/x/"s},
    LineCase{"TabBeforeEqualsStaysInKey", "RootDir\t=/x/\n", "RootDir", ""},
    LineCase{"TabBeforeEqualsKeyHasTab", "RootDir\t=/x/\n", "RootDir\t", "/x/"},
    LineCase{"TabAfterEqualsBeginsValue", "RootDir=\t/x/\n", "RootDir", "\t/x/"},
    LineCase{"TrailingTabKept", "RootDir=/x/\t\n", "RootDir", "/x/\t"},
    LineCase{"LeadingTabStaysInKey", "\tRootDir=/x/\n", "RootDir", ""},
    LineCase{"OnlySpacesAfterEqualsIsEmpty", "RootDir=   \n", "RootDir", ""},
    LineCase{"OnlyNulsAfterEqualsIsEmpty", "RootDir=\0\0\n"s, "RootDir", ""}));

// A hash makes a comment only as the first byte left after one mark and the leading spaces.
// Looking up "#RootDir" as well tells a line that was dropped from one that was stored with the
// hash in its key.
INSTANTIATE_TEST_SUITE_P(Comments, ConfigLines, ::testing::Values(
    LineCase{"CommentLine", "#RootDir=/x/\n", "RootDir", ""},
    LineCase{"CommentAfterSpaces", "   #RootDir=/x/\n", "RootDir", ""},
    LineCase{"CommentKeyNotStored", "   #RootDir=/x/\n", "#RootDir", ""},
    LineCase{"HashLaterInValueKept", "RootDir=/x/ # old\n", "RootDir", "/x/ # old"},
    LineCase{"HashInsideKeyKept", "Root#Dir=/x/\n", "Root#Dir", "/x/"},
    LineCase{"HashAfterTabIsNoComment", "\t#RootDir=/x/\n", "\t#RootDir", "/x/"},
    LineCase{"CommentThenValue", "# RootDir=/old/\nRootDir=/new/\n", "RootDir", "/new/"},
    LineCase{"BomThenCommentIsComment", Bom + "#RootDir=/x/\n"s, "RootDir", ""},
    LineCase{"BomThenCommentKeyNotStored", Bom + "#RootDir=/x/\n"s, Bom + "#RootDir"s, ""}));

// Only the first equals sign splits, so "a=b=c" has the key "a" and the value "b=c". A line
// without one is both key and value, which is why looking up RootDir in the line "RootDir" gives
// "RootDir". An empty key is stored and can be looked up.
INSTANTIATE_TEST_SUITE_P(Splitting, ConfigLines, ::testing::Values(
    LineCase{"SplitAtFirstEquals", "a=b=c\n", "a", "b=c"},
    LineCase{"SplitAtFirstEqualsKeyIsA", "a=b=c\n", "a=b", ""},
    LineCase{"LineWithoutEquals", "RootDir\n", "RootDir", "RootDir"},
    LineCase{"LineWithoutEqualsTrimmed", "  RootDir  \n", "rootdir", "RootDir"},
    LineCase{"LineWithoutEqualsInnerSpaces", "some words here\n", "SOME WORDS HERE", "some words here"},
    LineCase{"LeadingEqualsGivesEmptyKey", "=value\n", "", "value"},
    LineCase{"LeadingEqualsDoesNotAnswerOthers", "=value\n", "value", ""},
    LineCase{"EqualsAlone", "=\n", "", ""}));

INSTANTIATE_TEST_SUITE_P(Precedence, ConfigLines, ::testing::Values(
    LineCase{"EmptyValueSkippedForLaterLine", "RootDir=\nRootDir=/srv/\n", "RootDir", "/srv/"},
    LineCase{"BlankValueSkippedForLaterLine", "RootDir=   \nRootDir=/srv/\n", "RootDir", "/srv/"},
    LineCase{"FirstNonEmptyWins", "SrvPort=70\nSrvPort=71\n", "SrvPort", "70"},
    LineCase{"FirstNonEmptyWinsAcrossCase", "srvport=70\nSRVPORT=71\n", "SrvPort", "70"},
    LineCase{"OtherKeysBetween", "A=1\nSrvPort=\nB=2\nSrvPort=72\nSrvPort=73\n", "SrvPort", "72"},
    LineCase{"LineWithoutEqualsCountsAsValue", "RootDir\nRootDir=/srv/\n", "RootDir", "RootDir"}));

// A line ends at a line feed or at the end of the file, and one carriage return right before that
// end is removed. So "/x/\r\r\n" keeps one of its two, and a carriage return in the middle does
// not split the line.
INSTANTIATE_TEST_SUITE_P(LineEnds, ConfigLines, ::testing::Values(
    LineCase{"CrLfFirstLine", "RootDir=/x/\r\nSrvPort=70\r\n", "RootDir", "/x/"},
    LineCase{"CrLfSecondLine", "RootDir=/x/\r\nSrvPort=70\r\n", "SrvPort", "70"},
    LineCase{"FinalLineWithoutLineEnd", "A=1\nRootDir=/x/", "RootDir", "/x/"},
    LineCase{"OnlyLineWithoutLineEnd", "RootDir=/x/", "RootDir", "/x/"},
    LineCase{"CrAsLastByteOfFile", "A=1\nRootDir=/x/\r", "RootDir", "/x/"},
    LineCase{"CrInsideLineKept", "RootDir=/x\r/\n", "RootDir", "/x\r/"},
    LineCase{"CrAloneAsLineEndIsOrdinary", "RootDir=/x/\rSrvPort=70\n", "RootDir", "/x/\rSrvPort=70"},
    LineCase{"OnlyOneCrRemovedBeforeLf", "RootDir=/x/\r\r\n", "RootDir", "/x/\r"},
    LineCase{"CrBeforeLastCrKept", "RootDir=/x/\r\r", "RootDir", "/x/\r"},
    LineCase{"CrAtEndOfKeyWithoutEquals", "RootDir\r", "RootDir", "RootDir"}));

// One mark is removed from the very start of any line, before the spaces are trimmed. After two
// leading spaces the mark is no longer first, so it survives the trimming and becomes part of the
// key; a second mark does likewise.
INSTANTIATE_TEST_SUITE_P(ByteOrderMarks, ConfigLines, ::testing::Values(
    LineCase{"BomOnFirstLine", Bom + "RootDir=/x/\n"s, "RootDir", "/x/"},
    LineCase{"BomOnLaterLine", "A=1\n"s + Bom + "RootDir=/x/\n", "RootDir", "/x/"},
    LineCase{"BomOnEveryLine", Bom + "A=1\n"s + Bom + "RootDir=/x/\n" + Bom + "SrvPort=70\n", "SrvPort", "70"},
    LineCase{"TwoBomsOnlyOneRemoved", Bom + ""s + Bom + "RootDir=/x/\n", "RootDir", ""},
    LineCase{"TwoBomsSecondStaysInKey", Bom + ""s + Bom + "RootDir=/x/\n", Bom + "RootDir"s, "/x/"},
    LineCase{"BomAfterSpacesNotRemoved", "  "s + Bom + "RootDir=/x/\n", "RootDir", ""},
    LineCase{"BomAfterSpacesStaysInKey", "  "s + Bom + "RootDir=/x/\n", Bom + "RootDir"s, "/x/"},
    LineCase{"PartialBomKept", "\xEF\xBBRootDir=/x/\n", "RootDir", ""},
    LineCase{"BomThenSpacesTrimmed", Bom + "  RootDir = /x/\n"s, "RootDir", "/x/"},
    LineCase{"BomInsideValueKept", "RootDir="s + Bom + "/x/\n", "RootDir", Bom + "/x/"s}));

// ---------------------------------------------------------------------------
// Table bookkeeping

TEST_F(ConfigFileTest, SlotZeroHoldsMarkAndLineCount)
{
    // Line n of the file goes into slot n, which leaves slot 0 free for the mark and the count.
    const auto table = loadText("A=1\n\n# comment\nB\n");
    EXPECT_EQ(table->Entries[0].Key, "init ok");
    EXPECT_EQ(lineCount(*table), "4");
    EXPECT_EQ(table->Entries[1].Key, "A");
    EXPECT_EQ(table->Entries[1].Value, "1");
    // A blank line and a comment line take their slots and leave them empty.
    EXPECT_EQ(table->Entries[2].Key, "");
    EXPECT_EQ(table->Entries[2].Value, "");
    EXPECT_EQ(table->Entries[3].Key, "");
    EXPECT_EQ(table->Entries[3].Value, "");
    // A line without an equals sign fills both the key and the value.
    EXPECT_EQ(table->Entries[4].Key, "B");
    EXPECT_EQ(table->Entries[4].Value, "B");
    // The first slot after the last line is untouched.
    EXPECT_EQ(table->Entries[5].Key, "");
}

TEST_F(ConfigFileTest, LineCountFollowsTheLineEnds)
{
    // A line feed ends a line rather than beginning another, so "A=1" and "A=1\n" both hold one
    // line.
    EXPECT_EQ(lineCount(*loadText("A=1")), "1");
    EXPECT_EQ(lineCount(*loadText("A=1\n")), "1");
    EXPECT_EQ(lineCount(*loadText("A=1\n\n")), "2");
    EXPECT_EQ(lineCount(*loadText("\n")), "1");
    EXPECT_EQ(lineCount(*loadText("\n\n\n")), "3");
    EXPECT_EQ(lineCount(*loadText("A=1\r\nB=2\r\n")), "2");
    // Carriage returns alone separate nothing: the whole text is one line.
    EXPECT_EQ(lineCount(*loadText("A=1\rB=2\r")), "1");
    EXPECT_EQ(lineCount(*loadText("A=1\nB=2\r")), "2");
    // The carriage return after the last line feed is a byte of a second line. That line is empty
    // once the byte is removed, yet it counts.
    EXPECT_EQ(lineCount(*loadText("A=1\n\r")), "2");
}

TEST_F(ConfigFileTest, ReloadingATableStartsAfresh)
{
    // Uses one table twice, where load() would make a new one for each file.
    ConfigTable table;
    loadConfigTable(table, write("one.conf", "A=1\nB=2\nC=3\n"));
    EXPECT_EQ(findConfigValue(table, "C"), "3");
    loadConfigTable(table, write("two.conf", "A=9\n"));
    EXPECT_EQ(lineCount(table), "1");
    EXPECT_EQ(findConfigValue(table, "A"), "9");
    // C sat in slot 3 after the first load, and the second file has only one line. The stale slot
    // must therefore have been cleared, not just left beyond the count.
    EXPECT_EQ(findConfigValue(table, "C"), "");
}

// 300 lines: "Key=..." on line `keyLine`, filler elsewhere (blank, comment and
// other lines in turn), so that blank and comment lines count toward the 255.
std::string fileWithKeyOnLine(int keyLine, int lines = 300)
{
    std::string text;
    // Counting starts at 1, so n is at once the line number and the slot number.
    for (int n = 1; n <= lines; ++n) {
        // Tested before the filler: 255 and 300 are multiples of 3 and would otherwise become
        // blank lines. The value written is the line number, so the result of a lookup shows which
        // line answered.
        if (n == keyLine)
            text += "SrvPort=" + std::to_string(n) + "\n";
        else if (n % 3 == 0)
            text += "\n";
        else if (n % 3 == 1)
            text += "# comment " + std::to_string(n) + "\n";
        else
            text += "Other" + std::to_string(n) + "=x\n";
    }
    return text;
}

TEST_F(ConfigFileTest, KeyOnLine255IsFound)
{
    const auto table = loadText(fileWithKeyOnLine(255));
    // The file has 300 lines; the count gives those taken into the table.
    EXPECT_EQ(lineCount(*table), "255");
    EXPECT_EQ(findConfigValue(*table, "SrvPort"), "255");
    // Slot 255 is the last one that a line can fill.
    EXPECT_EQ(table->Entries[255].Key, "SrvPort");
}

TEST_F(ConfigFileTest, KeyOnLine256IsNotFound)
{
    // One line further than in the test before, and the key is lost although the rest of the file
    // is the same.
    const auto table = loadText(fileWithKeyOnLine(256));
    EXPECT_EQ(lineCount(*table), "255");
    EXPECT_EQ(findConfigValue(*table, "SrvPort"), "");
}

TEST_F(ConfigFileTest, KeyOnLine300IsNotFound)
{
    const auto table = loadText(fileWithKeyOnLine(300));
    EXPECT_EQ(lineCount(*table), "255");
    EXPECT_EQ(findConfigValue(*table, "SrvPort"), "");
}

TEST_F(ConfigFileTest, BlankAndCommentLinesCountTowardTheLimit)
{
    // 254 blank or comment lines, then the key on line 255, then again on 256.
    std::string text;
    // Odd lines are blank and even ones hold a lone hash, so none of the 254 stores a key.
    for (int n = 1; n <= 254; ++n)
        text += n % 2 ? "\n" : "#\n";
    EXPECT_EQ(findConfigValue(*loadText(text + "SrvPort=255\n"), "SrvPort"), "255");
    EXPECT_EQ(findConfigValue(*loadText(text + "\nSrvPort=256\n"), "SrvPort"), "");
    EXPECT_EQ(findConfigValue(*loadText(text + "#\nSrvPort=256\n"), "SrvPort"), "");
    EXPECT_EQ(findConfigValue(*loadText(text + "  \nSrvPort=256\n"), "SrvPort"), "");
}

TEST_F(ConfigFileTest, ExactlyTwoHundredFiftyFiveLines)
{
    std::string text;
    // Each key has its own number as its value, so a slot shifted by one would be noticed.
    for (int n = 1; n <= 255; ++n)
        text += "K" + std::to_string(n) + "=" + std::to_string(n) + "\n";
    const auto table = loadText(text);
    EXPECT_EQ(lineCount(*table), "255");
    EXPECT_EQ(findConfigValue(*table, "k1"), "1");
    EXPECT_EQ(findConfigValue(*table, "k255"), "255");
    // A 256th line leaves the count at 255 and is itself not stored.
    const auto longer = loadText(text + "K256=256\n");
    EXPECT_EQ(lineCount(*longer), "255");
    EXPECT_EQ(findConfigValue(*longer, "k256"), "");
}

TEST_F(ConfigFileTest, LongLineIsReadWhole)
{
    // The letters run through the alphabet, so a piece lost, doubled or misplaced between two
    // reads changes the text. The settings on the lines before and after show whether the
    // neighbours suffered.
    std::string value;
    for (int i = 0; i < 7000; ++i)
        value += static_cast<char>('a' + i % 26);
    const auto table = loadText("A=1\nRootDir=/" + value + "/\nSrvPort=70\n");
    EXPECT_EQ(lineCount(*table), "3");
    EXPECT_EQ(findConfigValue(*table, "RootDir"), "/" + value + "/");
    EXPECT_EQ(findConfigValue(*table, "SrvPort"), "70");

    // Keys may be long too, and case is folded over all 5000 letters.
    const std::string key(5000, 'K');
    const auto longKey = loadText(key + "=v\n");
    EXPECT_EQ(findConfigValue(*longKey, std::string(5000, 'k')), "v");
}

// No line keeps more than its first 64 KiB: the rest is skipped up to the
// line feed, so memory stays bounded whatever the file holds, and the line
// after it is still the next line.
TEST_F(ConfigFileTest, LinesKeepTheirFirst64KiBAndSkipTheRest)
{
    // The limit covers the whole line, key and equals sign included. With "K=" in front, 65536 - 2
    // = 65534 bytes of value remain.
    constexpr size_t Kept = 65536;
    struct Case {
        const char* Name;
        std::string Line; // followed by a line feed and "SrvPort=70"
        // Only the length is compared, which keeps a key of 64 KiB out of the failure report.
        size_t KeyLength;
        std::string Value;
    };
    // A carriage return counts toward the limit. As byte 65536 it is kept, then removed as the
    // line's last byte, leaving 65533 bytes of value; as byte 65537 it falls into the skipped
    // rest. An equals sign beyond the limit is skipped likewise, so such a line is both key and
    // value.
    const std::vector<Case> cases = {
        {"exactly 64 KiB", "K=" + std::string(Kept - 2, 'v'), 1, std::string(Kept - 2, 'v')},
        {"one byte more", "K=" + std::string(Kept - 1, 'v'), 1, std::string(Kept - 2, 'v')},
        {"3 MiB", "K=" + std::string(3 << 20, 'v'), 1, std::string(Kept - 2, 'v')},
        {"64 KiB and a carriage return", "K=" + std::string(Kept - 2, 'v') + "\r", 1, std::string(Kept - 2, 'v')},
        {"carriage return as the last byte kept", "K=" + std::string(Kept - 3, 'v') + "\r", 1,
            std::string(Kept - 3, 'v')},
        {"the skipped rest looks like a line", "K=" + std::string(Kept - 2, 'v') + "SrvPort=1", 1,
            std::string(Kept - 2, 'v')},
        {"no equals sign", std::string(Kept + 100, 'k'), Kept, std::string(Kept, 'k')},
        {"equals sign only after 64 KiB", std::string(Kept, 'k') + "=v", Kept, std::string(Kept, 'k')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto table = loadText(c.Line + "\nSrvPort=70\n");
        // Two lines, however long the first: the skipped rest must not turn up as a line of its
        // own.
        EXPECT_EQ(lineCount(*table), "2");
        EXPECT_EQ(table->Entries[1].Key.size(), c.KeyLength);
        // A plain bool comparison, so that a failure reports the size instead of printing two
        // values of up to 64 KiB.
        EXPECT_TRUE(table->Entries[1].Value == c.Value) << "value of " << table->Entries[1].Value.size() << " bytes";
        EXPECT_EQ(findConfigValue(*table, "SrvPort"), "70");
    }
    // Here the skipped rest runs into the end of the file with no line feed to stop at.
    const auto lastLine = loadText("SrvPort=70\nK=" + std::string(Kept * 3, 'v'));
    EXPECT_EQ(lineCount(*lastLine), "2");
    EXPECT_EQ(lastLine->Entries[2].Value.size(), Kept - 2);
}

// A disk image named by mistake: 1 GiB without a line feed (a sparse file,
// all zero bytes) is one line that gives nothing, so every setting falls
// back to its default.
TEST_F(ConfigFileTest, GigabyteWithoutLineFeedGivesNothing)
{
    const std::string p = path("disk.img");
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Extends the empty file without writing to it. The gap reads as zero bytes and normally takes
    // up no disk space.
    ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
    close(fd);
    const auto table = load(p);
    EXPECT_EQ(lineCount(*table), "1");
    // The bytes kept from the line are all NULs, and trimming the right end removes every one of
    // them.
    EXPECT_EQ(table->Entries[1].Key, "");
    for (const char* key : {"RootDir", "SrvPort", "MaxConn", "RetryTimeout", "RetryCount", "VerboseLevel"})
        EXPECT_EQ(findConfigValue(*table, key), "") << key;
}

// Long lines count as one line each toward the 255.
TEST_F(ConfigFileTest, OfThreeHundredLongLinesTheFirst255Count)
{
    std::string text;
    // Each line is about 70000 bytes, more than is kept. The letter changes from line to line, so
    // a value taken from a neighbouring line would not match.
    for (int n = 1; n <= 300; ++n)
        text += "K" + std::to_string(n) + "=" + std::string(70000, static_cast<char>('a' + n % 26)) + "\n";
    const auto table = loadText(text);
    EXPECT_EQ(lineCount(*table), "255");
    const std::string key255 = "K255=";
    // "K255=" takes 5 of the 65536 bytes, which leaves 65531 for the value. 255 % 26 is 21, so the
    // letter is "v".
    EXPECT_TRUE(findConfigValue(*table, "k255") == std::string(65536 - key255.size(), static_cast<char>('a' + 255 % 26)));
    EXPECT_EQ(findConfigValue(*table, "k256"), "");
    EXPECT_EQ(findConfigValue(*table, "k300"), "");
}

// ---------------------------------------------------------------------------
// getConfigValue: the process table, loaded by the first call only. Each
// scenario runs in a child process so that it begins with an unloaded table.

TEST_F(ConfigFileTest, GetConfigValueLoadsOnceAndIgnoresLaterPaths)
{
    const std::string first = write("first.conf", "RootDir=/first/\nSrvPort=70\n");
    const std::string second = write("second.conf", "RootDir=/second/\nMaxConn=5\n");
    // The child's table is loaded and dies with it, leaving the parent's copy as it was. The
    // checks are chained with &&, so after the first failure no further lookup is made and the
    // status becomes 1.
    EXPECT_EXIT(
        {
            bool ok = getConfigValue(first, "RootDir") == "/first/";
            ok = ok && getConfigValue(second, "RootDir") == "/first/";
            ok = ok && getConfigValue(second, "MaxConn").empty();
            ok = ok && getConfigValue(second, "srvport") == "70";
            // The file is not looked at again.
            std::remove(first.c_str());
            ok = ok && getConfigValue(first, "RootDir") == "/first/";
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ConfigFileTest, GetConfigValueLooksAtTheFileOnceEvenWhenMissing)
{
    // Just a name; no file exists there when the child makes its first call.
    const std::string later = path("later.conf");
    // The temporary stream is destroyed at the end of its statement, so the file is complete
    // before the second lookup. An empty result then shows that a failed first look counts as the
    // load.
    EXPECT_EXIT(
        {
            bool ok = getConfigValue(later, "RootDir").empty();
            // The file appears after the first call: it is never read.
            std::ofstream(later) << "RootDir=/later/\n";
            ok = ok && getConfigValue(later, "RootDir").empty();
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
