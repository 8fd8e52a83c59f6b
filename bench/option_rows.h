// Benchmark: option negotiation with a real client. Tuskeld (Negotiate=1,
// MaxBlockSize 8192, MaxWindowSize 64), tftpd-hpa and atftpd side by side,
// each fetched by Debian's atftp (the one Debian client that asks for
// windows) with the same options: 512-byte blocks without options, blksize
// 1468, blksize 8192, and blksize 1468 with windowsize 16 and 64; on
// 127.0.0.1 and through a DelayLine of about 0.5 ms round trip. Per row and
// server: the median MB/s over the runs, the server's CPU per MiB and the
// client's CPU per block (which bounds a window: no server can deliver W
// blocks in less than a round trip plus W times what the client spends on
// each).
#pragma once

#include "bench_servers.h"

#include <string>
#include <vector>

struct OptionRow {
    const char* Name;
    std::vector<std::string> Options; // atftp --option arguments
    size_t BlockSize = 512;
    size_t WindowSize = 1;
};

struct OptionCell {
    bool Ok = false;
    std::string Error;
    std::vector<double> Rates; // MB/s of each run
    double MegabytesPerSecond = 0.0;
    double CpuSecondsPerMiB = 0.0;
    double CpuUsPerBlock = 0.0;       // the server's user + system time per DATA block
    double ClientCpuUsPerBlock = 0.0; // atftp's own user + system time
};

enum OptionServer { OptionTuskeld = 0, OptionHpa = 1, OptionAtftpd = 2, OptionServers = 3 };

struct OptionLink {
    std::string Name;
    double RoundTripUs = 0.0; // measured, for the line; the loopback's own otherwise
    size_t FileSize = 0;
    std::vector<std::vector<OptionCell>> Cells; // by row, then OptionServer
};

struct OptionResults {
    std::string Client; // atftp's version line
    std::vector<OptionRow> Rows;
    std::vector<OptionLink> Links;
};

const std::vector<OptionRow>& optionRows();

// The DATA blocks of a file of that size in the row's block size, the
// closing short (or empty) one included.
double blocksOf(size_t fileSize, const OptionRow& row);

// Starts the three servers on root (which holds "options.bin" of the largest
// link's size), runs every row on every link, stops them. False when a
// server or the client is missing.
bool measureOptionRows(const std::string& tuskeld, const std::string& tftpdHpa, const std::string& atftpd,
    const std::string& root, const std::string& content, int repeats, OptionResults& results);
