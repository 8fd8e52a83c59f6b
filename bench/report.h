// Benchmark: the report, printed as it is made and kept for the results
// file. The figures of a whole run are one record; each table of the report
// is made by a function of its own from it, so that a new table or a new row
// touches one function.
#pragma once

#include "cpu_sampling.h"
#include "layer_rows.h"
#include "loopback_limit.h"
#include "measurements.h"
#include "option_rows.h"
#include "storm_rows.h"

#include <string>
#include <vector>

struct Report {
    std::string Text;
    void line(const std::string& text = "");
};

// The servers in the order of the table rows.
enum ServerIndex { TuskeldServer = 0, HpaServer = 1 };
// The single-transfer client modes in the order of the table rows.
enum ModeIndex { BlockingClient = 0, BusyClient = 1 };

struct ConcurrentRow {
    int Clients = 0;
    size_t FileSize = 0;
    ConcurrentSummary Servers[2]; // by ServerIndex
};

struct BenchResults {
    int Repeats = 0;
    IdleReading Idle[2];        // by ServerIndex
    SingleSummary Single[2][2]; // by ModeIndex, then ServerIndex
    std::vector<ConcurrentRow> Concurrent;
    PingPongResult BothBusy;   // the loopback's limit, sender and replier busy
    PingPongResult SenderBusy; // busy sender, blocking replier
    PingPongResult BothBlocking;
    SingleSummary MaxConn128;
    SingleSummary MaxConn65535;
    OptionResults Options;
    StormResults Storm;
    LayerResults Layers;
    SlowClientSummary SlowClient[2]; // by ServerIndex
    int SlowClientDelayUs = 0;
    size_t SlowClientFileSize = 0;
};

// A rate as the tables show it, "%.1f".
std::string rateText(double value);

// The 1, 5 and 15 minute load averages: other work on the machine shows here.
std::string loadAverage();

// The machine, the servers and how the client measures.
void reportHeader(Report& report, const std::string& tuskeld, const std::string& tftpdHpa, const std::string& load);
void reportSingleTransfers(Report& report, const BenchResults& results);
// The server's CPU for a client that answers each block after a delay.
void reportSlowClient(Report& report, const BenchResults& results);
void reportConcurrentTransfers(Report& report, const BenchResults& results);
void reportIdleServers(Report& report, const BenchResults& results);
void reportLoopbackLimit(Report& report, const BenchResults& results);
// Tuskeld's single transfers as fractions of the loopback's limit.
void reportCeilingFractions(Report& report, const BenchResults& results);
void reportSessionTableWidth(Report& report, const BenchResults& results);
// Option negotiation with atftp: one table per link.
void reportOptionRows(Report& report, const BenchResults& results);
void reportRunTime(Report& report, double seconds, const std::string& loadAtStart);
