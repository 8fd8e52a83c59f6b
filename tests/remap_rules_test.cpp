// Remap rules: the lines of a rules text and what is wrong with a bad one;
// what a set does to a name for every letter, escape and bound; and that the
// matching stays byte-wise and ASCII-folding under a UTF-8 locale.
#include "tftp/remap_rules.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <clocale>
#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace {

const uint32_t Client = htonl(0xC00002A9); // 192.0.2.169

struct RuleCase {
    const char* Label;
    std::string Rules;
    std::string Name;
    RemapOutcome Outcome;
    std::string Result{}; // the name served: the name itself unless Rewritten
    // Zero means the count is not compared; a row that cares about it gives its own number, as
    // "each repeat counts" does with 4.
    uint32_t Applications = 0;
};

// The name kept in Result is for the reader only: expectRuleCases wants an empty Remapped::Name
// for every outcome but Rewritten.
RuleCase unchanged(const char* label, const std::string& rules, const std::string& name)
{
    return {label, rules, name, RemapOutcome::Unchanged, name};
}
RuleCase rewritten(const char* label, const std::string& rules, const std::string& name, const std::string& result)
{
    return {label, rules, name, RemapOutcome::Rewritten, result};
}
RuleCase refused(const char* label, const std::string& rules, const std::string& name)
{
    return {label, rules, name, RemapOutcome::Refused};
}
RuleCase pastBound(const char* label, const std::string& rules, const std::string& name)
{
    return {label, rules, name, RemapOutcome::PastBound};
}

// A text that does not parse is recorded as a failure with its line and reason, and null comes
// back, so a caller has to test the pointer to go on after a failure.
std::shared_ptr<const RemapRules> parsed(const std::string& text)
{
    const ParsedRemapRules rules = parseRemapRules(text);
    EXPECT_TRUE(rules.Rules) << "line " << rules.ErrorLine << ": " << rules.Error;
    return rules.Rules;
}

void expectRuleCases(const std::vector<RuleCase>& cases)
{
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(std::string(c.Label) + ": rules \"" + c.Rules + "\", name \"" + c.Name + "\"");
        const std::shared_ptr<const RemapRules> rules = parsed(c.Rules);
        // The failure is already recorded by parsed; going on lets the other rows still run.
        if (!rules)
            continue;
        const Remapped remapped = remapName(*rules, c.Name, Client);
        EXPECT_EQ(remapped.Outcome, c.Outcome);
        // Remapped::Name is filled only for Rewritten. On Unchanged it is empty too, so code using
        // the result has to go on with the name it passed in.
        EXPECT_EQ(remapped.Name, c.Outcome == RemapOutcome::Rewritten ? c.Result : "");
        if (c.Applications != 0) {
            EXPECT_EQ(remapped.Applications, c.Applications);
        }
    }
}

TEST(RemapRules, LettersOfTheOperation)
{
    // Repeats under g search the new text from its start: "rg ab a" takes aabb to aab and then to
    // aa. With s, "a" becomes "x" by the second rule and, back at the first, "y". With ~ a rule
    // applies when its expression does not match, so "~e ^x" ends the run on "a" before "r a b" is
    // reached.
    expectRuleCases({
        rewritten("r replaces the first match", "r a b", "banana", "bbnana"),
        unchanged("no match", "r x y", "banana"),
        rewritten("g repeats from the start while it matches", "rg ab a", "aabb", "aa"),
        rewritten("g on separate matches", "rg \\\\ /", "\\Boot\\x64\\wdsnbp.com", "/Boot/x64/wdsnbp.com"),
        unchanged("case counts without i", "r BOOT x", "boot"),
        rewritten("i ignores case", "ri BOOT x", "bOoT/a", "x/a"),
        rewritten("e ends after its rule", "re a b\nr b c", "a", "b"),
        rewritten("e only when it matched", "re x y\nr a b", "a", "b"),
        rewritten("rules run from the top, all of them", "r a b\nr b c", "a", "c"),
        rewritten("s starts over from the first rule", "r ^x y\nrs ^a x", "a", "y"),
        rewritten("e wins over s", "r ^x y\nres ^a x\nr x z", "a", "x"),
        refused("a refuses", "a ^secret", "secret/key"),
        unchanged("a only when it matches", "a ^secret", "public"),
        refused("a refuses before its replacement", "ra a b\nr b c", "a"),
        refused("~ with a: everything else is refused", "~a ^boot/", "etc/passwd"),
        unchanged("~ with a: the name that matches passes", "~a ^boot/", "boot/x"),
        unchanged("~ with e ends when it does not match", "~e ^x\nr a b", "a"),
        rewritten("G applies to read requests", "rG a b", "a", "b"),
        unchanged("P never applies", "rP a b", "a"),
        rewritten("4 applies", "r4 a b", "a", "b"),
        unchanged("6 never applies", "r6 a b", "a"),
        unchanged("G and P together never apply", "GPa .", "a"),
        unchanged("a rule without r, a or e changes nothing", "gi a", "a"),
    });
}

TEST(RemapRules, EscapesOfTheReplacement)
{
    // The C++ literals double each backslash, so "\\\\1" is \\1 in the rule: a backslash, then a
    // plain 1. A case letter holds until \E or the other letter: for foo, \U\1\E\2 gives F and
    // then oo, and \L lowers the hex digits of \x as well, while the z after \E is left as
    // written.
    expectRuleCases({
        rewritten("\\0 is the match", "r an <\\0>", "banana", "b<an>ana"),
        rewritten("groups", "r ^(.)(.*)$ \\2\\1", "abc", "bca"),
        rewritten("a group that did not take part is empty", "r (x)?a [\\1]", "a", "[]"),
        rewritten("a group the expression lacks is empty", "r a [\\3]", "a", "[]"),
        rewritten("\\i and \\x", "r .* \\i_\\x", "any", "192.0.2.169_C00002A9"),
        rewritten("per-client file", "r ^grub/grub\\.cfg$ grub/grub.cfg-\\i", "grub/grub.cfg",
            "grub/grub.cfg-192.0.2.169"),
        rewritten("\\U over a group", "r ^(.*)$ \\U\\1", "boot/bcd", "BOOT/BCD"),
        rewritten("\\U, \\E, \\L over groups and \\i, \\x", "r ^(.)(.*) \\U\\1\\E\\2-\\L\\i-\\x\\Ez", "foo",
            "Foo-192.0.2.169-c00002a9z"),
        rewritten("case reaches literals too", "r .* \\Uabc\\Lxyz", "q", "ABCxyz"),
        rewritten("\\\\ is a backslash", "r a \\\\", "a", "\\"),
        rewritten("\\ before a blank", "r a x\\ y", "a", "x y"),
        rewritten("\\#", "r a \\#", "a", "#"),
        rewritten("other escapes give the byte", "r a \\q\\n", "a", "qn"),
        rewritten("\\\\1 is a backslash and 1", "r a \\\\1", "a", "\\1"),
        rewritten("a backslash ending the line gives nothing", "r a b\\", "a", "b"),
        rewritten("no replacement: the match is removed", "r ^/", "/pxelinux.0", "pxelinux.0"),
        rewritten("an empty match inserts", "r ^ boot/", "pxelinux.0", "boot/pxelinux.0"),
        rewritten("an empty match at the end", "r $ .cfg", "default", "default.cfg"),
    });
}

TEST(RemapRules, FieldsAndComments)
{
    expectRuleCases({
        rewritten("comment lines and blank lines", "# rules\n\n   \t\nr a b # the rest\n", "a", "b"),
        rewritten("# ends a field", "r a b#c", "a", "b"),
        rewritten("\\# in the expression", "r a\\#b c", "a#b", "c"),
        rewritten("\\ before a blank in the expression", "r a\\ b c", "a b", "c"),
        rewritten("the backslash stays in the expression", "rg [\\ ] X", "a\\b c", "aXbXc"),
        rewritten("\\\\ then a blank ends the expression", "r a\\\\ b", "a\\", "b"),
        rewritten("tabs and CRLF", "r\ta\tb\r\nr b c\r\n", "a", "c"),
        rewritten("leading blanks", "   r a b", "a", "b"),
        rewritten("fields after the replacement are ignored", "r a b extra", "a", "b"),
        rewritten("\\. is a dot", "r \\. _", "a.b", "a_b"),
        unchanged("no lines at all", "", "a"),
    });
}

// Each expression has bytes that look required but are not, or are only in
// another case: the bytes every match holds, looked for before regexec,
// must leave these to the matcher.
TEST(RemapRules, OptionalBytesAreNotRequired)
{
    // A quantifier binds to one byte: in pxe{0,1}linux only the e may be missing, so pxlinux has
    // to match. A ] placed first in a bracket is a member of the set. When the required bytes are
    // absent the rule counts as not matching, which under ~ means that it applies: "~a boot/" has
    // to refuse efi/a, not be skipped.
    expectRuleCases({
        rewritten("? makes a byte optional", "r colou?r X", "color", "X"),
        rewritten("* too", "r ab*c X", "ac", "X"),
        rewritten("{0} too", "r xa{0}b X", "xb", "X"),
        rewritten("{0,1} after a run", "r pxe{0,1}linux X", "pxlinux", "X"),
        rewritten("+ keeps one", "r ab+c X", "abbbc", "X"),
        rewritten("+ then * keeps none", "r xa+*b X", "xb", "X"),
        rewritten("+ then ? keeps none", "r xa+?b X", "xb", "X"),
        rewritten("| outside groups", "r abc|xyz X", "xyz", "X"),
        rewritten("| inside a group", "r a(bc|d)e X", "ade", "X"),
        rewritten("an optional group", "r a(bc)?d X", "ad", "X"),
        rewritten("brackets", "r a[bc]d X", "acd", "X"),
        rewritten("a bracket holding ]", "r a[]x]b X", "a]b", "X"),
        rewritten("a class in a bracket", "r a[[:digit:]]b X", "a5b", "X"),
        rewritten("escaped specials are bytes", "r a\\(b\\.c X", "a(b.c", "X"),
        unchanged("escaped specials are not operators", "r a\\(b\\.c X", "a(bxc"),
        rewritten("GNU word operators are no bytes", "r \\<word X", "a word", "a X"),
        rewritten("\\w is no w", "r a\\wb X", "acb", "X"),
        rewritten("i over the required bytes", "ri PXELINUX X", "/PxeLinux.0", "/X.0"),
        unchanged("without i they are exact", "r PXELINUX X", "/PxeLinux.0"),
        rewritten("~ on a name without them", "~a ^(boot)/\nr ^boot x", "boot/a", "x/a"),
        refused("~ applies without them", "~a boot/", "efi/a"),
    });
}

TEST(RemapRules, BytesAndAsciiCase)
{
    // The two bytes C3 A9 become two x. The set [^x] leaves out the replacement itself, so g stops
    // after two applications instead of running into the bound.
    expectRuleCases({
        rewritten(". takes one byte of UTF-8", "rg [^x] x", "\xc3\xa9", "xx"),
        rewritten("bytes above 0x7F match themselves", "r \xe9 e", "caf\xe9", "cafe"),
        unchanged("i folds ASCII only", "ri \xe9 e", "caf\xc9"),
        rewritten(". takes a line feed", "r a.b X", "a\nb", "X"),
    });
}

TEST(RemapRules, TheBoundsEndEveryLoop)
{
    const std::string name1024(1024, 'n');
    // The length is checked after growth: 100 bytes become 400, then 1,600, which is past 1,024.
    // "rg x* y" finds an empty match at the start each time, so it never runs out of matches. In
    // the last row g applies three times (aaa to bbb) and the next rule once, giving cbb and a
    // count of 4.
    expectRuleCases({
        pastBound("a name that grows with g", "rg a aa", "a"),
        pastBound("an empty match repeated", "rg x* y", "a"),
        pastBound("s that always applies", "~s ^never$", "a"),
        pastBound("a name past 1024 bytes without g", "r .* \\0\\0\\0\\0\nr .* \\0\\0\\0\\0", std::string(100, 'a')),
        pastBound("a name past 1024 bytes as received", "r x y", name1024 + "n"),
        unchanged("1024 bytes as received", "r x y", name1024),
        rewritten("growing to 1024 bytes", "r $ nn", std::string(1022, 'n'), name1024),
        pastBound("growing to 1025", "r $ nnn", std::string(1022, 'n')),
        {"each repeat counts", "rg a b\nr b c", "aaa", RemapOutcome::Rewritten, "cbb", 4},
    });
    // Exactly the limit is allowed: 999 repeats after the first application.
    const std::string rules = "rg a b";
    // Each application turns one a into b, so a name of N letters needs exactly N applications,
    // and its length stays the same.
    const Remapped limit = remapName(*parsed(rules), std::string(RemapApplicationLimit, 'a'), Client);
    EXPECT_EQ(limit.Outcome, RemapOutcome::Rewritten);
    EXPECT_EQ(limit.Applications, RemapApplicationLimit);
    // One letter more needs one application too many. At 1,001 bytes the name is still within the
    // length bound, so it is the count that ends it.
    const Remapped past = remapName(*parsed(rules), std::string(RemapApplicationLimit + 1, 'a'), Client);
    EXPECT_EQ(past.Outcome, RemapOutcome::PastBound);
}

struct ErrorCase {
    const char* Label;
    std::string Rules;
    // Counted from 1, with comment lines and blank lines included.
    uint32_t Line;
    std::string Error;
};

TEST(RemapRules, AWrongLineIsNamed)
{
    // The words after "does not compile:" are the C library's own, so they can differ with another
    // library. The s suffix on the last text keeps what follows the zero byte; a plain literal
    // would be cut there and leave "r a", which is a valid rule.
    const std::vector<ErrorCase> cases = {
        {"unknown letter", "r a b\nrq a b", 2, "the operation \"rq\" holds the unknown letter \"q\""},
        {"~ with r", "# c\n\n~r a b", 3, "the operation \"~r\" holds both \"~\" and \"r\""},
        {"no expression", "r a b\n  e   # c", 2, "the operation \"e\" has no regular expression after it"},
        {"an expression that does not compile", "r ( x", 1,
            "the regular expression \"(\" does not compile: Unmatched ( or \\("},
        {"a bracket left open", "r a b\nr [ b", 2,
            "the regular expression \"[\" does not compile: Invalid regular expression"},
        {"a zero byte", "r a b\nr a\0 b"s, 2, "the line holds a zero byte"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.Label);
        const ParsedRemapRules parsedRules = parseRemapRules(c.Rules);
        // One bad line leaves no set at all, even where the lines before it were good.
        EXPECT_FALSE(parsedRules.Rules);
        EXPECT_EQ(parsedRules.ErrorLine, c.Line);
        EXPECT_EQ(parsedRules.Error, c.Error);
    }
}

TEST(RemapRules, RulesKeepTheirLines)
{
    const std::shared_ptr<const RemapRules> rules = parsed("# head\nr a b\n\ne x\n");
    ASSERT_TRUE(rules);
    // Fatal, because the lines below index both entries.
    ASSERT_EQ(rules->Rules.size(), 2u);
    EXPECT_EQ(rules->Rules[0].Line, 2u);
    EXPECT_EQ(rules->Rules[1].Line, 4u);
}

// The server takes the environment's LC_CTYPE; the rules must not.
TEST(RemapRules, AUtf8LocaleChangesNothing)
{
    // Copied into a string, because a later setlocale call may overwrite the text this pointer
    // leads to.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // Fatal, because without the UTF-8 locale the rows would pass and prove nothing. A failed call
    // leaves the locale as it was, so returning here needs no restore.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    // The rules are parsed as well as applied under the new locale. C3 A9 is one character in
    // UTF-8 but has to count as two bytes: ^.$ misses it and ^..$ matches. \U changes only the t
    // between the two letters.
    expectRuleCases({
        unchanged(". takes one byte", "r ^.$ one", "\xc3\xa9"),
        rewritten("^..$ takes two", "r ^..$ two", "\xc3\xa9", "two"),
        unchanged("i folds no UTF-8 letter", "ri \xc3\xa9 e", "\xc3\x89"),
        rewritten("invalid UTF-8 matches", "r \xff X", "a\xff", "aX"),
        rewritten("\\U leaves UTF-8 alone", "r .* \\U\\0", "\xc3\xa9t\xc3\xa9", "\xc3\xa9T\xc3\xa9"),
    });
    // The locale belongs to the whole process, so tests that run later would inherit it.
    std::setlocale(LC_ALL, previous.c_str());
}

// One set used by many threads at once, as the service loops use it.
TEST(RemapRules, ASetIsSharedByThreads)
{
    // The name goes from \Boot\BCD to /Boot/BCD, loses its leading slash to the rule without a
    // replacement, and ends in lower case with the address. \L is still on at \x, so the hex
    // digits are lower case too.
    const std::shared_ptr<const RemapRules> rules = parsed("rg \\\\ /\nr ^/+\nr ^(.*)$ \\L\\1-\\x");
    ASSERT_TRUE(rules);
    std::vector<std::thread> threads;
    // One counter per thread, sized before the threads start, so no two of them write the same
    // element.
    std::vector<int> wrong(8, 0);
    for (size_t t = 0; t < wrong.size(); ++t) {
        // t is captured by value because the loop goes on changing it; the two references stay
        // valid because the threads are joined before the test ends.
        threads.emplace_back([&rules, &wrong, t] {
            for (int i = 0; i < 2000; ++i) {
                const uint32_t address = htonl(0x0A000000u + static_cast<uint32_t>(t));
                const Remapped remapped = remapName(*rules, "\\Boot\\BCD", address);
                // Adding t to '0' gives one digit, which holds for up to ten threads.
                if (remapped.Name != "boot/bcd-0a00000"s + static_cast<char>('0' + t))
                    ++wrong[t];
            }
        });
    }
    // The counters are read only after every join, so the writes are finished and visible.
    for (std::thread& thread : threads)
        thread.join();
    for (size_t t = 0; t < wrong.size(); ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

} // namespace
