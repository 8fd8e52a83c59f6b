// Names with folders: what a requested name normalises to below RootDir, and
// every shape of name that is refused.
#include "tftp/served_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

struct NameCase {
    const char* Label;
    // As received, before any separator is dropped or replaced; a std::string, so that a zero byte
    // does not cut it short.
    std::string Received;
    std::optional<std::string> Normalised; // nothing: refused as suspicious
};

void expectCases(const std::vector<NameCase>& cases)
{
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.Label);
        // Two optionals are compared, so a refusal equals nothing but std::nullopt: an empty
        // string returned for "/" would fail the case.
        EXPECT_EQ(normaliseServedName(c.Received), c.Normalised);
    }
}

TEST(ServedNames, BootClientNamesBecomeRelativePaths)
{
    // Leading separators are dropped, however many, and each backslash becomes a slash; all other
    // bytes stay as they are. In the case of 128 bytes with folders, 1 + 60 + 1 + 66 bytes come in
    // and 127 are left once the leading slash is gone.
    expectCases({
        {"plain name", "pxelinux.0", "pxelinux.0"},
        {"leading slash", "/pxelinux.0", "pxelinux.0"},
        {"several leading separators", "//\\/pxelinux.0", "pxelinux.0"},
        {"PXELINUX config", "pxelinux.cfg/01-88-99-aa-bb-cc-dd", "pxelinux.cfg/01-88-99-aa-bb-cc-dd"},
        {"PXELINUX below a folder", "/boot/pxelinux.cfg/C000025B", "boot/pxelinux.cfg/C000025B"},
        {"GRUB absolute path", "/EFI/BOOT/x86_64-efi/command.lst", "EFI/BOOT/x86_64-efi/command.lst"},
        {"Windows backslashes", "\\Boot\\BCD", "Boot/BCD"},
        {"mixed separators", "/Boot\\x64\\wdsnbp.com", "Boot/x64/wdsnbp.com"},
        {"two dots inside a component", "a/x..y", "a/x..y"},
        {"two dots ending a component", "a../b..", "a../b.."},
        {"hidden folder and file", ".cfg/.hidden", ".cfg/.hidden"},
        {"bytes from 0x80", "d\xc3\xa9/\xff\x80", "d\xc3\xa9/\xff\x80"},
        {"wildcards stay", "boot/*.cfg", "boot/*.cfg"},
        {"spaces are names", " / ", " / "},
        {"128 bytes with folders", "/" + std::string(60, 'a') + "/" + std::string(66, 'b'),
            std::string(60, 'a') + "/" + std::string(66, 'b')},
        {"128 bytes plain", std::string(128, 'n'), std::string(128, 'n')},
    });
}

TEST(ServedNames, SuspiciousNamesAreRefused)
{
    // Separators are dropped at the start alone: an empty component further on, as in "a//b", or
    // at the end, as in "dir/", refuses the name instead of being merged. The rule on two dots
    // applies to the start of each component, so "..a/b" is refused although it does not climb,
    // while "a../b.." passes in the test above. A name made of separators alone has nothing left
    // to serve. 64 + 1 + 64 bytes make 129, one over the limit, though each component is short.
    expectCases({
        {"parent first", "../etc/passwd", std::nullopt},
        {"parent after a folder", "a/../../x", std::nullopt},
        {"parent last", "a/..", std::nullopt},
        {"parent with backslash", "a\\..\\x", std::nullopt},
        {"parent after a leading slash", "/../x", std::nullopt},
        {"dot component", "a/./b", std::nullopt},
        {"single dot", ".", std::nullopt},
        {"dot after a leading slash", "/.", std::nullopt},
        {"empty component", "a//b", std::nullopt},
        {"empty component between backslashes", "a\\\\b", std::nullopt},
        {"trailing separator", "dir/", std::nullopt},
        {"trailing backslash", "dir\\", std::nullopt},
        {"only a slash", "/", std::nullopt},
        {"only separators", "/\\/", std::nullopt},
        {"empty", "", std::nullopt},
        {"component beginning with two dots", "..a/b", std::nullopt},
        {"later component beginning with two dots", "a/..b", std::nullopt},
        {"a tab", "a\tb", std::nullopt},
        {"a tab in a folder", "a\t/b", std::nullopt},
        {"a zero byte", "a/\0b"s, std::nullopt},
        {"byte 0x1f", "a/\x1f", std::nullopt},
        {"129 bytes", std::string(129, 'n'), std::nullopt},
        {"129 bytes with folders", std::string(64, 'a') + "/" + std::string(64, 'b'), std::nullopt},
        // The length counts as received: dropped separators count too.
        {"129 bytes of which one leading slash", "/" + std::string(128, 'n'), std::nullopt},
    });
}

} // namespace
