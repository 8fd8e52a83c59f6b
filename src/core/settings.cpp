#include "core/settings.h"

#include "config/config_file.h"
#include "core/log.h"
#include "core/usable_cpus.h"
#include "tftp/option_ranges.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>

ServerSettings Settings;

namespace {

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

int radixOf(char selector)
{
    switch (selector) {
    case 'H':
    case 'h':
        return 16;
    case 'O':
    case 'o':
        return 8;
    case 'B':
    case 'b':
        return 2;
    default:
        return 0;
    }
}

// The &H, &O and &B forms. Digits that do not fit in 64 bits give nothing, so
// a huge value is rejected instead of wrapping into a valid one.
std::optional<int64_t> parseRadixNumber(std::string_view digits, int radix)
{
    uint64_t value = 0;
    for (const char c : digits) {
        const int digit = digitValue(c);
        if (digit >= radix)
            break;
        if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(radix))
            return std::nullopt;
        value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    }
    return static_cast<int64_t>(value);
}

// "d" and "D" serve as exponent letters too. strtod reads the longest prefix
// that forms a decimal or hexadecimal number, inf or nan; the program never
// changes the C locale, so the decimal point is ".".
double parseDecimalNumber(std::string_view text, bool* found = nullptr)
{
    std::string copy(text);
    for (char& c : copy) {
        if (c == 'd')
            c = 'e';
        else if (c == 'D')
            c = 'E';
    }
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (found != nullptr)
        *found = end != copy.c_str();
    return value;
}

int32_t toInt32OrReject(double value)
{
    const double rounded = std::nearbyint(value); // half to even
    if (!(rounded >= INT32_MIN && rounded <= INT32_MAX))
        return INT32_MIN;
    return static_cast<int32_t>(rounded);
}

struct SettingKey;
void checkValue(const SettingKey& key, ServerSettings& settings);
bool givenInFile(const SettingKey& key, const ServerSettings& settings);
std::string valueAsWritten(const SettingKey& key, const ServerSettings& settings);

// What a key the file does not give reads as. The first six keys are looked
// up either way, and an absent one reads as the empty text (0 for a number),
// which their checks replace by the default with its line; the keys added
// since keep their defaults without a line.
enum class Absent { KeepsDefault, ReadsAsEmpty };

// One key of the configuration file: the record's field it fills, a number
// or a text, and how it is read, checked and reported. Members left out give
// what most keys need: read only when the file gives it, a range check whose
// fallback line names the key at level 1, reported when the file gave it.
struct SettingKey {
    const char* Name = nullptr; // in the file and in the report
    int32_t ServerSettings::*Number = nullptr;
    std::string ServerSettings::*Text = nullptr;
    ValueRange Range{}; // a number key's
    int32_t Default = 0;
    const char* TextDefault = "";
    bool ServerSettings::*Given = nullptr; // set when the file gives the key
    Absent WhenAbsent = Absent::KeepsDefault;
    const char* FallbackName = nullptr; // the fallback line's name for the key, when not Name
    int FallbackLevel = 1;
    bool CheckedFirst = false;
    void (*Check)(const SettingKey&, ServerSettings&) = checkValue;
    bool (*Reported)(const SettingKey&, const ServerSettings&) = givenInFile;
    std::string (*ReportValue)(const SettingKey&, const ServerSettings&) = valueAsWritten;
};

bool holdsText(const SettingKey& key)
{
    return key.Text != nullptr;
}

void setDefault(const SettingKey& key, ServerSettings& settings)
{
    if (holdsText(key))
        settings.*key.Text = key.TextDefault;
    else
        settings.*key.Number = key.Default;
}

bool holdsDefault(const SettingKey& key, const ServerSettings& settings)
{
    return holdsText(key) ? settings.*key.Text == key.TextDefault : settings.*key.Number == key.Default;
}

// A given value with no number in it becomes INT32_MIN, which the range
// check rejects, so that "SubDirectories=yes" does not quietly mean 0; the
// first six keys convert every text as they always have, "abc" to 0.
void readKey(const std::string& configPath, const SettingKey& key, ServerSettings& settings)
{
    const std::string text = getConfigValue(configPath, key.Name);
    const bool given = !text.empty();
    if (key.Given != nullptr)
        settings.*key.Given = given;
    if (!given && key.WhenAbsent == Absent::KeepsDefault)
        return;
    if (holdsText(key))
        settings.*key.Text = text;
    else if (key.WhenAbsent == Absent::ReadsAsEmpty || holdsConfigNumber(text))
        settings.*key.Number = parseConfigNumber(text);
    else
        settings.*key.Number = INT32_MIN;
}

std::string fallbackLine(const SettingKey& key)
{
    const std::string name = key.FallbackName != nullptr ? key.FallbackName : key.Name;
    const std::string fallback = holdsText(key) ? std::string(key.TextDefault) : signedDecimal(key.Default);
    return "Invalid " + name + " detected -> fallbacking to \"" + fallback + "\"";
}

void fallBack(const SettingKey& key, ServerSettings& settings)
{
    setDefault(key, settings);
    logMessage(fallbackLine(key), key.FallbackLevel);
}

bool inRange(const SettingKey& key, const ServerSettings& settings)
{
    const int32_t value = settings.*key.Number;
    return value >= key.Range.Low && value <= key.Range.High;
}

// A number outside its range falls back; a text key takes any value unless
// its row checks it.
void checkValue(const SettingKey& key, ServerSettings& settings)
{
    if (!holdsText(key) && !inRange(key, settings))
        fallBack(key, settings);
}

// The checked level is the level of every line after it, the other checks'
// lines included; hence its row is checked first.
void checkVerboseLevel(const SettingKey& key, ServerSettings& settings)
{
    checkValue(key, settings);
    Log.Level = settings.*key.Number;
}

// Served names are appended to the folder, so it ends in "/"; nothing else
// is asked of it: it need not exist, and a relative one stays relative.
void checkFolder(const SettingKey& key, ServerSettings& settings)
{
    std::string& folder = settings.*key.Text;
    if (folder.empty())
        fallBack(key, settings);
    if (folder.back() != '/')
        folder += '/';
}

// The one rule across rows, on the MaxSessionPort row (MinSessionPort's row
// comes first): a range needs both ends, in order; anything else turns it
// off with one line, the Max line, which a Max out of range has given
// already.
void checkPortRange(const SettingKey& maxKey, ServerSettings& settings)
{
    const bool maxInRange = inRange(maxKey, settings);
    checkValue(maxKey, settings);
    if ((settings.MinSessionPort == 0) != (settings.MaxSessionPort == 0) ||
        settings.MinSessionPort > settings.MaxSessionPort) {
        settings.MinSessionPort = 0;
        settings.MaxSessionPort = 0;
        if (maxInRange)
            logMessage(fallbackLine(maxKey), maxKey.FallbackLevel);
    }
}

bool alwaysReported(const SettingKey&, const ServerSettings&)
{
    return true;
}

// A row without a Given flag takes a value other than its default as the
// sign, which for a text key whose default is empty is exact.
bool givenInFile(const SettingKey& key, const ServerSettings& settings)
{
    return key.Given != nullptr ? settings.*key.Given : !holdsDefault(key, settings);
}

// The two port lines show the effective range together when either key is
// given.
bool portRangeGiven(const SettingKey&, const ServerSettings& settings)
{
    return settings.MinSessionPortGiven || settings.MaxSessionPortGiven;
}

std::string valueAsWritten(const SettingKey& key, const ServerSettings& settings)
{
    return holdsText(key) ? settings.*key.Text : signedDecimal(settings.*key.Number);
}

// "0 (4 loops)": what 0 chose.
std::string workersValue(const SettingKey& key, const ServerSettings& settings)
{
    if (settings.Workers != 0)
        return valueAsWritten(key, settings);
    return "0 (" + signedDecimal(settings.ServiceLoops) + (settings.ServiceLoops == 1 ? " loop)" : " loops)");
}

// With SinglePort=1 the range is kept but no session opens a port of it.
std::string sessionPortValue(const SettingKey& key, const ServerSettings& settings)
{
    const std::string value = valueAsWritten(key, settings);
    return settings.SinglePort == 1 ? value + " (not used: SinglePort=1)" : value;
}

using S = ServerSettings;

// Every key, read from the file and reported in this order, and checked in
// this order after the rows checked first.
constexpr SettingKey SettingKeys[] = {
    {.Name = "RootDir",
        .Text = &S::RootDir,
        .TextDefault = "/var/tftp/",
        .WhenAbsent = Absent::ReadsAsEmpty,
        .Check = checkFolder,
        .Reported = alwaysReported},
    {.Name = "SrvPort",
        .Number = &S::SrvPort,
        .Range = {1, 65535},
        .Default = 69,
        .WhenAbsent = Absent::ReadsAsEmpty,
        .Reported = alwaysReported},
    {.Name = "MaxConn",
        .Number = &S::MaxConn,
        .Range = {1, 65535},
        .Default = 128,
        .WhenAbsent = Absent::ReadsAsEmpty,
        .FallbackName = "MaxSessions",
        .Reported = alwaysReported},
    {.Name = "RetryTimeout",
        .Number = &S::RetryTimeout,
        .Range = {1, 1800},
        .Default = 1,
        .WhenAbsent = Absent::ReadsAsEmpty,
        .FallbackName = "PacketRetryTime",
        .Reported = alwaysReported},
    {.Name = "RetryCount",
        .Number = &S::RetryCount,
        .Range = {1, 255},
        .Default = 4,
        .WhenAbsent = Absent::ReadsAsEmpty,
        .FallbackName = "PacketRetryCount",
        .Reported = alwaysReported},
    // Its fallback line at level 0, so that the level it falls back to shows it.
    {.Name = "VerboseLevel",
        .Number = &S::VerboseLevel,
        .Range = {0, 3},
        .Default = 0,
        .WhenAbsent = Absent::ReadsAsEmpty,
        .FallbackLevel = 0,
        .CheckedFirst = true,
        .Check = checkVerboseLevel,
        .Reported = alwaysReported},
    {.Name = "Negotiate", .Number = &S::Negotiate, .Range = {0, 1}, .Default = 0, .Given = &S::NegotiateGiven},
    {.Name = "MaxBlockSize",
        .Number = &S::MaxBlockSize,
        .Range = BlockSizeRange,
        .Default = DefaultMaxBlockSize,
        .Given = &S::MaxBlockSizeGiven},
    {.Name = "MaxWindowSize",
        .Number = &S::MaxWindowSize,
        .Range = MaxWindowSizeRange,
        .Default = DefaultMaxWindowSize,
        .Given = &S::MaxWindowSizeGiven},
    {.Name = "SubDirectories",
        .Number = &S::SubDirectories,
        .Range = {0, 1},
        .Default = 0,
        .Given = &S::SubDirectoriesGiven},
    {.Name = "MinSessionPort",
        .Number = &S::MinSessionPort,
        .Range = {0, 65535},
        .Default = 0,
        .Given = &S::MinSessionPortGiven,
        .Reported = portRangeGiven,
        .ReportValue = sessionPortValue},
    {.Name = "MaxSessionPort",
        .Number = &S::MaxSessionPort,
        .Range = {0, 65535},
        .Default = 0,
        .Given = &S::MaxSessionPortGiven,
        .Check = checkPortRange,
        .Reported = portRangeGiven,
        .ReportValue = sessionPortValue},
    {.Name = "Workers",
        .Number = &S::Workers,
        .Range = {0, MaxWorkers},
        .Default = 1,
        .Given = &S::WorkersGiven,
        .ReportValue = workersValue},
    // A path, judged when its file is read (tftp/remap_file.h): at start a
    // file that cannot be used ends the server, rather than a fallback that
    // would serve without the rules it holds.
    {.Name = "RemapFile", .Text = &S::RemapFile, .Given = &S::RemapFileGiven},
    // An address, judged at start (core/listen_address.h): one that is wrong
    // ends the server, since falling back to every address would open the
    // networks the file meant to leave out.
    {.Name = "ListenAddress", .Text = &S::ListenAddress, .Given = &S::ListenAddressGiven},
    {.Name = "SinglePort", .Number = &S::SinglePort, .Range = {0, 1}, .Default = 0, .Given = &S::SinglePortGiven},
};

// With the system's sockets, or with every session's datagrams on the
// server port, a pass takes what waits there, up to this many, so that a
// burst leaves the kernel's buffer before it fills and the sessions and the
// console still have their turn.
constexpr int32_t ListeningRequestsPerPass = 64;

} // namespace

bool holdsConfigNumber(std::string_view text)
{
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return false;
    text.remove_prefix(start);
    if (text.size() >= 2 && text[0] == '&') {
        const int radix = radixOf(text[1]);
        return radix != 0 && text.size() > 2 && digitValue(text[2]) < radix;
    }
    bool found = false;
    parseDecimalNumber(text, &found);
    return found;
}

int32_t parseConfigNumber(std::string_view text)
{
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return 0;
    text.remove_prefix(start);
    if (text.size() >= 2 && text[0] == '&') {
        const int radix = radixOf(text[1]);
        if (radix == 0)
            return 0;
        const auto value = parseRadixNumber(text.substr(2), radix);
        if (!value || *value < INT32_MIN || *value > INT32_MAX)
            return INT32_MIN;
        return static_cast<int32_t>(*value);
    }
    return toInt32OrReject(parseDecimalNumber(text));
}

ServerSettings::ServerSettings()
{
    for (const SettingKey& key : SettingKeys)
        setDefault(key, *this);
}

void validateServerSettings()
{
    for (const SettingKey& key : SettingKeys) {
        if (key.CheckedFirst)
            key.Check(key, Settings);
    }
    for (const SettingKey& key : SettingKeys) {
        if (!key.CheckedFirst)
            key.Check(key, Settings);
    }
}

void loadServerSettings(const std::string& configPath)
{
    Settings = ServerSettings{};
    for (const SettingKey& key : SettingKeys)
        readKey(configPath, key, Settings);
    validateServerSettings();
    Settings.ServiceLoops =
        Settings.Workers != 0 ? Settings.Workers : std::min({usableCpuCount(), MaxWorkers, Settings.MaxConn});
    Settings.RequestsPerPass = Settings.ListenAddressGiven || Settings.SinglePort == 1 ? ListeningRequestsPerPass : 1;
}

void reportServerSettings(const std::string& configPath)
{
    logMessage("The Tuskeld TFTP server uses a configuration file located at " + configPath, 0);
    logMessage("Current configuration (as loaded now):", 0);
    for (const SettingKey& key : SettingKeys) {
        if (key.Reported(key, Settings))
            logMessage(std::string(key.Name) + ": " + key.ReportValue(key, Settings), 0);
    }
    logMessage("-------------------------", 0);
}
