#include "config/config_file.h"

#include "core/ascii_case.h"

#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <vector>

namespace {

ConfigTable ProcessConfig;

// Wildcards in the path are ordinary characters: only the literal path counts.
bool isUsableConfigFile(const std::string& path)
{
    if (path.empty() || path[0] == '.')
        return false; // a hidden file, by this server's old convention
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return false;
    return !S_ISDIR(status.st_mode) && !S_ISCHR(status.st_mode) && !S_ISBLK(status.st_mode) &&
        !S_ISFIFO(status.st_mode) && !S_ISSOCK(status.st_mode);
}

std::string_view trim(std::string_view text)
{
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return {};
    text.remove_prefix(start);
    const size_t end = text.find_last_not_of(std::string_view(" \0", 2));
    return text.substr(0, end + 1);
}

void storeLine(ConfigEntry& entry, std::string_view line)
{
    if (line.substr(0, 3) == "\xEF\xBB\xBF")
        line.remove_prefix(3);
    const std::string_view trimmed = trim(line);
    if (!trimmed.empty() && trimmed[0] == '#')
        return;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        entry.Key = trimmed;
        entry.Value = trimmed;
        return;
    }
    entry.Key = trim(line.substr(0, equals));
    entry.Value = trim(line.substr(equals + 1));
}

// No value needs more (a path is at most 4 KiB). The rest of a longer line
// is skipped, so that a file without line feeds (a disk image named by
// mistake) cannot take all memory.
constexpr std::streamsize MaxKeptLineLength = 64 * 1024;

// Reads one line without its line feed, keeping at most its first 64 KiB;
// false at the end of the file. buffer holds 64 KiB and one byte.
bool readLine(std::istream& in, std::vector<char>& buffer, std::string& line)
{
    in.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize kept = in.gcount();
    const bool ended = !in.fail() && !in.eof(); // at a line feed, which gcount counts
    const bool truncated = in.fail() && !in.eof();
    if (ended)
        --kept;
    line.assign(buffer.data(), static_cast<size_t>(kept));
    if (truncated) {
        in.clear();
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        return true;
    }
    if (!ended && kept == 0)
        return false;
    // A carriage return before the line feed, or as the last byte of the file.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

} // namespace

void loadConfigTable(ConfigTable& table, const std::string& path)
{
    table = ConfigTable{};
    table.Entries[0].Key = "init ok";
    int count = 0;
    if (isUsableConfigFile(path)) {
        std::ifstream file(path, std::ios::binary);
        std::vector<char> buffer(MaxKeptLineLength + 1);
        std::string line;
        while (count < MaxConfigLines && file.is_open() && readLine(file, buffer, line)) {
            ++count;
            storeLine(table.Entries[count], line);
        }
    }
    table.Entries[0].Value = std::to_string(count);
}

std::string findConfigValue(const ConfigTable& table, std::string_view keyName)
{
    const int count = std::stoi(table.Entries[0].Value.empty() ? "0" : table.Entries[0].Value);
    for (int n = 1; n <= count; ++n) {
        const ConfigEntry& entry = table.Entries[n];
        if (!entry.Value.empty() && equalsIgnoringAsciiCase(entry.Key, keyName))
            return entry.Value;
    }
    return {};
}

std::string getConfigValue(const std::string& path, std::string_view keyName)
{
    if (ProcessConfig.Entries[0].Key != "init ok")
        loadConfigTable(ProcessConfig, path);
    return findConfigValue(ProcessConfig, keyName);
}
