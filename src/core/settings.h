// Server settings: the values every other module reads, filled once at
// start-up from the configuration file. Every key is a row of one table in
// settings.cpp, which holds its default, its range and how it is read,
// checked and reported; the record starts from the rows' defaults. Absent or
// out-of-range values fall back to their defaults with a notice in the log;
// nothing here can stop the server (RemapFile and ListenAddress are judged
// where they are used, and stop it there). Keys beyond the first six are reported
// only when the file gives them, so a file without them starts the server
// exactly as before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr int32_t MaxWorkers = 64;

// Adding a key is a row of the table in settings.cpp and a field here, with
// no initial value: the constructor gives each key's field its row's
// default. A key the report shows only when the file gives it may also name
// a Given flag in its row; without one, the report shows it when it is not
// at its default.
struct ServerSettings {
    ServerSettings();

    std::string RootDir; // always ends in "/" once loaded
    int32_t SrvPort;
    int32_t MaxConn;
    int32_t RetryTimeout; // seconds
    int32_t RetryCount;
    int32_t VerboseLevel;

    int32_t SubDirectories; // 1: names may reach files in folders below RootDir
    // Both 0: the system picks each session's port; otherwise the session
    // sockets take a free port from Min to Max.
    int32_t MinSessionPort;
    int32_t MaxSessionPort;
    // Whether the file gave a non-empty value for each of the three keys.
    bool SubDirectoriesGiven = false;
    bool MinSessionPortGiven = false;
    bool MaxSessionPortGiven = false;
    int32_t Negotiate;     // 1: read requests' options are answered
    int32_t MaxBlockSize;  // largest blksize granted
    int32_t MaxWindowSize; // largest windowsize granted
    bool NegotiateGiven = false;
    bool MaxBlockSizeGiven = false;
    bool MaxWindowSizeGiven = false;
    // Service loops: 1 the main thread alone; more, that many worker threads;
    // 0, one per usable CPU (core/usable_cpus.h), at most 64 and MaxConn.
    int32_t Workers;
    bool WorkersGiven = false;
    int32_t ServiceLoops = 1; // what Workers chose, once loaded
    // The rules that rewrite requested names (tftp/remap_file.h); empty:
    // names are served as asked.
    std::string RemapFile;
    bool RemapFileGiven = false;
    // The local address the server listens on (core/listen_address.h);
    // absent: SDL_net's sockets on every address, as ever.
    std::string ListenAddress;
    bool ListenAddressGiven = false;
    // 1: every session sends from the server socket and its client's
    // datagrams come back to it; the session port range is then not used.
    int32_t SinglePort;
    bool SinglePortGiven = false;
    int32_t RequestsPerPass = 1; // taken from the server socket in one pass, once loaded
};

extern ServerSettings Settings;

// Converts a configuration value to a number; never fails. Anything that is
// no number gives 0; anything beyond the signed 32-bit range, an infinity or
// a NaN gives -2147483648, which every range check rejects.
int32_t parseConfigNumber(std::string_view text);

// True when parseConfigNumber finds a number in the text at all ("1abc" holds
// 1; "yes", "", "&H" and "&X1" hold none).
bool holdsConfigNumber(std::string_view text);

// Replaces each invalid value of Settings by its default, logging why, in the
// fixed order of the checks; gives RootDir its trailing "/".
void validateServerSettings();

void loadServerSettings(const std::string& configPath);
void reportServerSettings(const std::string& configPath);
