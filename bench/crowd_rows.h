// Benchmark: a crowd and a burst, both from crowd_client (one process,
// a socket per client). The crowd: 3,000 clients at once in lock-step,
// each fetching one 256 KiB file, every byte checked, from the Tuskeld
// columns given (on the system's layer, MaxConn 4096) and tftpd-hpa; the
// medians of the time to the last client's end, and how many were served in
// each run; a packet not answered goes out again after 1 s, up to 15
// times, so that a server that drops requests still serves its crowd in
// the end. The burst: 1,500 requests spread over 30 ms by one sender
// thread, each from a port of its own, for a one-block file, from the
// Tuskeld columns given (MaxConn 2000) and tftpd-hpa: how many had their
// first DATA before the request had to go out again (1 s), the rest served
// after resends; every transfer ends with the client's ACK of its one
// block, so that the next run starts with no session left.
#pragma once

#include "crowd_client.h"
#include "storm_rows.h"

#include <string>
#include <vector>

struct Report;

struct CrowdCell {
    std::string Server;
    std::vector<CrowdResult> Runs;
    // Per run: the machine's UDP datagrams dropped for a full receive
    // buffer (RcvbufErrors in /proc/net/snmp, other work's included).
    std::vector<double> Drops;
};

struct CrowdResults {
    std::string Placement;
    int CrowdRepeats = 0;
    int CrowdClients = 0;
    size_t CrowdFileSize = 0;
    int CrowdThreads = 0;
    int CrowdResends = 0;
    std::vector<CrowdCell> Crowd; // by server, tftpd-hpa last
    int BurstRepeats = 0;
    int BurstRequests = 0;
    double BurstSpanMs = 0.0;
    std::vector<CrowdCell> Burst; // by server, tftpd-hpa last
};

// False when a server does not start or the CPUs cannot be split.
bool measureCrowdRows(const std::string& tuskeld, const std::string& tftpdHpa, const std::string& root,
    const std::vector<StormTuskeld>& crowdTuskelds, const std::vector<StormTuskeld>& burstTuskelds, int crowdRepeats,
    int burstRepeats, CrowdResults& results);

void reportCrowdRows(Report& report, const CrowdResults& results);
