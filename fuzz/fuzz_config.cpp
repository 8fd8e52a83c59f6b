// The configuration reader and the settings validation on arbitrary file
// contents. The input is written to a real file, loaded and looked up for the
// six keys; every answer must equal that of a reference reader written from
// the file format's rules, and have the shape every value has (no leading
// space, no trailing space or NUL, empty only when no line supplies a value).
// The answers then go through parseConfigNumber and validateServerSettings,
// whose results must be the in-range values kept or the defaults.
#include "config/config_file.h"
#include "core/log.h"
#include "core/settings.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// Each input reaches the six answers by two routes: through a file, loadConfigTable and
// findConfigValue, and straight from memory through referenceLines and referenceLookup. Slot 0 of
// the table is checked first, because its line count bounds the indexing that follows. The values,
// in the order of these keys, then fill the global Settings, and a copy taken before
// validateServerSettings tells expectedSetting what to work from. The file, the table and Settings
// outlive a call, so each must be written anew for the next input.
const char* const Keys[] = {"RootDir", "SrvPort", "MaxConn", "RetryTimeout", "RetryCount", "VerboseLevel"};

struct ReferenceEntry {
    std::string Key;
    std::string Value;
};

// Spaces go from both ends but NUL bytes only from the back, and tabs stay. Text made only of
// spaces gives an empty string, since the second loop stops at start.
std::string referenceTrim(std::string_view text)
{
    size_t start = 0;
    while (start < text.size() && text[start] == ' ')
        ++start;
    size_t end = text.size();
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\0'))
        --end;
    return std::string(text.substr(start, end - start));
}

std::vector<ReferenceEntry> referenceLines(std::string_view file)
{
    std::vector<ReferenceEntry> entries;
    size_t at = 0;
    // Every line adds an entry, even a blank one or a comment, because the size is compared with
    // the table's line count. A final line feed opens no further line: "a\n" gives one entry,
    // "a\n\nb" gives three.
    while (at < file.size() && entries.size() < 255) {
        const size_t feed = file.find('\n', at);
        std::string_view line = file.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
        at = feed == std::string_view::npos ? file.size() : feed + 1;
        // A carriage return goes only before a line feed or as the file's
        // last byte.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Dropped from any line, not just the first, and before trimming, so the three bytes stay
        // if a space precedes them.
        if (line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF")
            line.remove_prefix(3);
        ReferenceEntry entry;
        const std::string whole = referenceTrim(line);
        // An indented comment counts too, as whole is already trimmed. Its entry keeps an empty
        // value, which referenceLookup passes over.
        if (whole.empty() || whole[0] != '#') {
            const size_t equals = line.find('=');
            // A line without an equals sign is its own key and value. Otherwise the first sign
            // splits it: "a = b=c" gives key "a" and value "b=c".
            if (equals == std::string_view::npos) {
                entry.Key = whole;
                entry.Value = whole;
            } else {
                entry.Key = referenceTrim(line.substr(0, equals));
                entry.Value = referenceTrim(line.substr(equals + 1));
            }
        }
        entries.push_back(entry);
    }
    return entries;
}

std::string upperAscii(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// An empty value does not end the search: "RootDir=" followed by "ROOTDIR=/a" gives "/a". After
// that the first match wins.
std::string referenceLookup(const std::vector<ReferenceEntry>& entries, std::string_view key)
{
    for (const ReferenceEntry& entry : entries) {
        if (!entry.Value.empty() && upperAscii(entry.Key) == upperAscii(key))
            return entry.Value;
    }
    return {};
}

std::string lowerAscii(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Both limits are inclusive, and a value outside them becomes the fallback, not the nearer limit:
// 1801 against 1 to 1800 with fallback 1 gives 1.
int32_t expectedSetting(int32_t value, int32_t low, int32_t high, int32_t fallback)
{
    return value >= low && value <= high ? value : fallback;
}

struct Fixture {
    std::string Directory;
    std::string Path;
    int DevNull = -1;

    // Runs once per process, since the entry point holds the fixture as a static. The log is
    // redirected here, before the first load can write to it.
    Fixture()
    {
        Directory = makeScratchDirectory("tuskeld-fuzz-config");
        Path = Directory + "/tuskeld.conf";
        DevNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (DevNull < 0)
            std::abort();
        Log.Fd = DevNull;
        Log.ConsoleMode = false;
    }
    ~Fixture()
    {
        unlink(Path.c_str());
        rmdir(Directory.c_str());
    }
};

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    // The path is reused, so without O_TRUNC a short input would keep the tail of a longer one
    // before it.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        std::abort();
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. An empty
    // input skips it and leaves an empty file.
    while (done < size) {
        const ssize_t written = write(fd, data + done, size - done);
        if (written <= 0)
            std::abort();
        done += static_cast<size_t>(written);
    }
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    static ConfigTable table;
    if (size > 65536)
        return 0;
    writeFile(fixture.Path, data, size);
    const std::string_view file(reinterpret_cast<const char*>(data), size);

    loadConfigTable(table, fixture.Path);
    const std::vector<ReferenceEntry> reference = referenceLines(file);
    FUZZ_CHECK(table.Entries[0].Key == "init ok", "slot 0 key " + escapeBytes(table.Entries[0].Key));
    const std::string& countText = table.Entries[0].Value;
    FUZZ_CHECK(
        !countText.empty() && countText.size() <= 3 && countText.find_first_not_of("0123456789") == std::string::npos,
        "slot 0 count " + escapeBytes(countText));
    // With at most three digits, atoi cannot overflow. The range check comes before count serves
    // as an index.
    const int count = std::atoi(countText.c_str());
    FUZZ_CHECK(count >= 0 && count <= 255, "slot 0 count " + countText);
    FUZZ_CHECK(count == static_cast<int>(reference.size()),
        "slot 0 count " + countText + ", expected " + std::to_string(reference.size()) + " lines in " +
            escapeBytes(file.substr(0, 512)));

    std::string values[6];
    for (int k = 0; k < 6; ++k) {
        const std::string key = Keys[k];
        const std::string value = findConfigValue(table, key);
        const auto where = [&] { return "value of " + key + " " + escapeBytes(value); };
        FUZZ_CHECK(value.empty() || value.front() != ' ', where() + " begins with a space");
        FUZZ_CHECK(
            value.empty() || (value.back() != ' ' && value.back() != '\0'), where() + " ends with a space or NUL");
        // Checks an empty answer against the table itself, apart from the reference: lines sit in
        // slots 1 to count, and none may pair this key with a value.
        if (value.empty()) {
            for (int n = 1; n <= count; ++n)
                FUZZ_CHECK(table.Entries[n].Value.empty() || upperAscii(table.Entries[n].Key) != upperAscii(key),
                    where() + " is empty, but line " + std::to_string(n) + " supplies one");
        }
        const std::string expected = referenceLookup(reference, key);
        FUZZ_CHECK(value == expected,
            where() + ", expected " + escapeBytes(expected) + " from " + escapeBytes(file.substr(0, 512)));
        FUZZ_CHECK(findConfigValue(table, lowerAscii(key)) == value, "lookup of " + key + " depends on letter case");
        values[k] = value;
    }

    Settings = ServerSettings{};
    Settings.RootDir = values[0];
    Settings.SrvPort = parseConfigNumber(values[1]);
    Settings.MaxConn = parseConfigNumber(values[2]);
    Settings.RetryTimeout = parseConfigNumber(values[3]);
    Settings.RetryCount = parseConfigNumber(values[4]);
    Settings.VerboseLevel = parseConfigNumber(values[5]);
    // validateServerSettings changes Settings in place, so the expected results need this copy of
    // the parsed values.
    const ServerSettings before = Settings;
    validateServerSettings();

    // An empty directory takes the default and a missing slash is added: "/srv" becomes "/srv/",
    // while "/srv/" stays.
    std::string rootDir = before.RootDir.empty() ? "/var/tftp/" : before.RootDir;
    if (rootDir.back() != '/')
        rootDir += '/';
    FUZZ_CHECK(!Settings.RootDir.empty() && Settings.RootDir.back() == '/', "RootDir " + escapeBytes(Settings.RootDir));
    FUZZ_CHECK(
        Settings.RootDir == rootDir, "RootDir " + escapeBytes(Settings.RootDir) + ", expected " + escapeBytes(rootDir));
    FUZZ_CHECK(Settings.SrvPort >= 1 && Settings.SrvPort <= 65535, "SrvPort " + std::to_string(Settings.SrvPort));
    FUZZ_CHECK(Settings.MaxConn >= 1 && Settings.MaxConn <= 65535, "MaxConn " + std::to_string(Settings.MaxConn));
    FUZZ_CHECK(Settings.RetryTimeout >= 1 && Settings.RetryTimeout <= 1800,
        "RetryTimeout " + std::to_string(Settings.RetryTimeout));
    FUZZ_CHECK(
        Settings.RetryCount >= 1 && Settings.RetryCount <= 255, "RetryCount " + std::to_string(Settings.RetryCount));
    FUZZ_CHECK(Settings.VerboseLevel >= 0 && Settings.VerboseLevel <= 3,
        "VerboseLevel " + std::to_string(Settings.VerboseLevel));
    // The range checks above accept any number within the limits; these pin the exact one. Port
    // 70000 must become 69, while 65535 must stay.
    FUZZ_CHECK(Settings.SrvPort == expectedSetting(before.SrvPort, 1, 65535, 69), "SrvPort changed though valid");
    FUZZ_CHECK(Settings.MaxConn == expectedSetting(before.MaxConn, 1, 65535, 128), "MaxConn changed though valid");
    FUZZ_CHECK(
        Settings.RetryTimeout == expectedSetting(before.RetryTimeout, 1, 1800, 1), "RetryTimeout changed though valid");
    FUZZ_CHECK(Settings.RetryCount == expectedSetting(before.RetryCount, 1, 255, 4), "RetryCount changed though valid");
    FUZZ_CHECK(
        Settings.VerboseLevel == expectedSetting(before.VerboseLevel, 0, 3, 0), "VerboseLevel changed though valid");
    return 0;
}
