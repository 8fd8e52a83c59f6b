// Configuration file: key=value lines read once into a fixed table of 255
// lines, then looked up by key without regard to ASCII letter case. It gives
// no meaning to keys or values, prints nothing and never fails: a missing or
// unreadable file simply answers every lookup with the empty text.
#pragma once

#include <array>
#include <string>
#include <string_view>

struct ConfigEntry {
    std::string Key;
    std::string Value;
};

// Slot 0 is bookkeeping: its Key is "init ok" once loading began, its Value
// the number of lines read. Slot n holds line n of the file.
struct ConfigTable {
    std::array<ConfigEntry, 256> Entries;
};

constexpr int MaxConfigLines = 255;

// Fills the table from the file at path (at most 255 lines).
void loadConfigTable(ConfigTable& table, const std::string& path);

// The value of the first line whose key matches and whose value is not empty.
std::string findConfigValue(const ConfigTable& table, std::string_view keyName);

// The first call loads the process's table from path; every later call
// answers from it and ignores path.
std::string getConfigValue(const std::string& path, std::string_view keyName);
