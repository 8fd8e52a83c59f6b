// Server settings: the six values every other module reads, filled once at
// start-up from the configuration file. Absent or out-of-range values fall
// back to their defaults with a notice in the log; nothing here can stop the
// server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ServerSettings {
    std::string RootDir = "/var/tftp/"; // always ends in "/" once loaded
    int32_t SrvPort = 69;
    int32_t MaxConn = 128;
    int32_t RetryTimeout = 1; // seconds
    int32_t RetryCount = 4;
    int32_t VerboseLevel = 0;
};

extern ServerSettings Settings;

// Converts a configuration value to a number; never fails. Anything that is
// no number gives 0; anything beyond the signed 32-bit range, an infinity or
// a NaN gives -2147483648, which every range check rejects.
int32_t parseConfigNumber(std::string_view text);

// Replaces each invalid value of Settings by its default, logging why, in the
// fixed order of the checks; gives RootDir its trailing "/".
void validateServerSettings();

void loadServerSettings(const std::string& configPath);
void reportServerSettings(const std::string& configPath);
