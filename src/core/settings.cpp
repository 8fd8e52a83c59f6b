#include "core/settings.h"

#include "config/config_file.h"
#include "core/log.h"
#include "core/usable_cpus.h"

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

void fallBack(int32_t& value, int32_t low, int32_t high, int32_t fallback, const char* line)
{
    if (value < low || value > high) {
        value = fallback;
        logMessage(line, 1);
    }
}

// A key the file does not give keeps its default without a notice; a given
// value with no number in it becomes INT32_MIN, which the range check
// rejects, so that "SubDirectories=yes" does not quietly mean 0.
void readOptionalNumber(const std::string& configPath, const char* key, int32_t& value, bool& given)
{
    const std::string text = getConfigValue(configPath, key);
    given = !text.empty();
    if (given)
        value = holdsConfigNumber(text) ? parseConfigNumber(text) : INT32_MIN;
}

struct AddedKey;
bool givenInFile(const AddedKey& key, const ServerSettings& settings);
std::string valueInDecimal(const AddedKey& key, const ServerSettings& settings);
void checkRange(const AddedKey& key, ServerSettings& settings);

// A key added after the first six: read only when the file gives it,
// checked against its range with one fallback line, reported only when the
// row says so. The functions default to what most keys need. A text key
// names its Text and is read as it is; its Value is unused.
struct AddedKey {
    const char* Name;
    int32_t ServerSettings::*Value;
    bool ServerSettings::*Given;
    ValueRange Range;
    int32_t Default; // also the value the record starts with
    void (*Check)(const AddedKey&, ServerSettings&) = checkRange;
    bool (*Reported)(const AddedKey&, const ServerSettings&) = givenInFile;
    std::string (*ReportValue)(const AddedKey&, const ServerSettings&) = valueInDecimal;
    std::string ServerSettings::*Text = nullptr;
};

bool givenInFile(const AddedKey& key, const ServerSettings& settings)
{
    return settings.*key.Given;
}

std::string valueInDecimal(const AddedKey& key, const ServerSettings& settings)
{
    return signedDecimal(settings.*key.Value);
}

std::string fallbackLine(const AddedKey& key)
{
    return "Invalid " + std::string(key.Name) + " detected -> fallbacking to \"" + signedDecimal(key.Default) + "\"";
}

bool inRange(const AddedKey& key, const ServerSettings& settings)
{
    const int32_t value = settings.*key.Value;
    return value >= key.Range.Low && value <= key.Range.High;
}

void checkRange(const AddedKey& key, ServerSettings& settings)
{
    if (!inRange(key, settings)) {
        settings.*key.Value = key.Default;
        logMessage(fallbackLine(key), 1);
    }
}

// The one rule across rows, on the MaxSessionPort row (MinSessionPort's row
// comes first): a range needs both ends, in order; anything else turns it
// off with one line, the Max line, which a Max out of range has given
// already.
void checkPortRange(const AddedKey& maxKey, ServerSettings& settings)
{
    const bool maxInRange = inRange(maxKey, settings);
    checkRange(maxKey, settings);
    if ((settings.MinSessionPort == 0) != (settings.MaxSessionPort == 0) ||
        settings.MinSessionPort > settings.MaxSessionPort) {
        settings.MinSessionPort = 0;
        settings.MaxSessionPort = 0;
        if (maxInRange)
            logMessage(fallbackLine(maxKey), 1);
    }
}

// The two port lines show the effective range together when either key is
// given.
bool portRangeGiven(const AddedKey&, const ServerSettings& settings)
{
    return settings.MinSessionPortGiven || settings.MaxSessionPortGiven;
}

// "0 (4 loops)": what 0 chose.
std::string workersValue(const AddedKey& key, const ServerSettings& settings)
{
    if (settings.Workers != 0)
        return valueInDecimal(key, settings);
    return "0 (" + signedDecimal(settings.ServiceLoops) + (settings.ServiceLoops == 1 ? " loop)" : " loops)");
}

// A path is judged when its file is read: RemapFile's at start, where a
// file that cannot be used ends the server instead of serving without the
// rules it holds.
void keepText(const AddedKey&, ServerSettings&) {}

std::string textValue(const AddedKey& key, const ServerSettings& settings)
{
    return settings.*key.Text;
}

using S = ServerSettings;

// Read, checked and reported in this order, after the first six keys.
const AddedKey AddedKeys[] = {
    {"Negotiate", &S::Negotiate, &S::NegotiateGiven, {0, 1}, 0},
    {"MaxBlockSize", &S::MaxBlockSize, &S::MaxBlockSizeGiven, BlockSizeRange, DefaultMaxBlockSize},
    {"MaxWindowSize", &S::MaxWindowSize, &S::MaxWindowSizeGiven, MaxWindowSizeRange, DefaultMaxWindowSize},
    {"SubDirectories", &S::SubDirectories, &S::SubDirectoriesGiven, {0, 1}, 0},
    {"MinSessionPort", &S::MinSessionPort, &S::MinSessionPortGiven, {0, 65535}, 0, checkRange, portRangeGiven},
    {"MaxSessionPort", &S::MaxSessionPort, &S::MaxSessionPortGiven, {0, 65535}, 0, checkPortRange, portRangeGiven},
    {"Workers", &S::Workers, &S::WorkersGiven, {0, MaxWorkers}, 1, checkRange, givenInFile, workersValue},
    {"RemapFile", nullptr, &S::RemapFileGiven, {0, 0}, 0, keepText, givenInFile, textValue, &S::RemapFile},
};

void loadAddedKeys(const std::string& configPath)
{
    for (const AddedKey& key : AddedKeys) {
        if (key.Text == nullptr) {
            readOptionalNumber(configPath, key.Name, Settings.*key.Value, Settings.*key.Given);
            continue;
        }
        Settings.*key.Text = getConfigValue(configPath, key.Name);
        Settings.*key.Given = !(Settings.*key.Text).empty();
    }
}

void validateAddedKeys(ServerSettings& settings)
{
    for (const AddedKey& key : AddedKeys)
        key.Check(key, settings);
}

void reportAddedKeys()
{
    for (const AddedKey& key : AddedKeys) {
        if (key.Reported(key, Settings))
            logMessage(std::string(key.Name) + ": " + key.ReportValue(key, Settings), 0);
    }
}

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

void validateServerSettings()
{
    ServerSettings& settings = Settings;
    // VerboseLevel first, so the notices below already obey it.
    if (settings.VerboseLevel < 0 || settings.VerboseLevel > 3) {
        settings.VerboseLevel = 0;
        logMessage("Invalid VerboseLevel detected -> fallbacking to \"0\"", 0);
    }
    Log.Level = settings.VerboseLevel;
    if (settings.RootDir.empty()) {
        settings.RootDir = "/var/tftp/";
        logMessage("Invalid RootDir detected -> fallbacking to \"/var/tftp/\"", 1);
    }
    if (settings.RootDir.back() != '/')
        settings.RootDir += '/';
    fallBack(settings.SrvPort, 1, 65535, 69, "Invalid SrvPort detected -> fallbacking to \"69\"");
    fallBack(settings.MaxConn, 1, 65535, 128, "Invalid MaxSessions detected -> fallbacking to \"128\"");
    fallBack(settings.RetryTimeout, 1, 1800, 1, "Invalid PacketRetryTime detected -> fallbacking to \"1\"");
    fallBack(settings.RetryCount, 1, 255, 4, "Invalid PacketRetryCount detected -> fallbacking to \"4\"");
    validateAddedKeys(settings);
}

void loadServerSettings(const std::string& configPath)
{
    Settings.RootDir = getConfigValue(configPath, "RootDir");
    Settings.SrvPort = parseConfigNumber(getConfigValue(configPath, "SrvPort"));
    Settings.MaxConn = parseConfigNumber(getConfigValue(configPath, "MaxConn"));
    Settings.RetryTimeout = parseConfigNumber(getConfigValue(configPath, "RetryTimeout"));
    Settings.RetryCount = parseConfigNumber(getConfigValue(configPath, "RetryCount"));
    Settings.VerboseLevel = parseConfigNumber(getConfigValue(configPath, "VerboseLevel"));
    loadAddedKeys(configPath);
    validateServerSettings();
    Settings.ServiceLoops =
        Settings.Workers != 0 ? Settings.Workers : std::min({usableCpuCount(), MaxWorkers, Settings.MaxConn});
}

void reportServerSettings(const std::string& configPath)
{
    logMessage("The Tuskeld TFTP server uses a configuration file located at " + configPath, 0);
    logMessage("Current configuration (as loaded now):", 0);
    logMessage("RootDir: " + Settings.RootDir, 0);
    logMessage("SrvPort: " + signedDecimal(Settings.SrvPort), 0);
    logMessage("MaxConn: " + signedDecimal(Settings.MaxConn), 0);
    logMessage("RetryTimeout: " + signedDecimal(Settings.RetryTimeout), 0);
    logMessage("RetryCount: " + signedDecimal(Settings.RetryCount), 0);
    logMessage("VerboseLevel: " + signedDecimal(Settings.VerboseLevel), 0);
    reportAddedKeys();
    logMessage("-------------------------", 0);
}
