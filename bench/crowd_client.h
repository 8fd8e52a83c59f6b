// Benchmark: a crowd of lock-step transfers driven from one process, as
// thousands of boot clients would fetch at once. Each transfer has a UDP
// socket of its own on 127.0.0.1 (its own source port) and sends RRQ
// "octet" without options; every DATA block is compared with the file and
// ACKed, a resend of the block before is ACKed again (as tftp-hpa's client
// does), the last packet goes out again after a silence (a few times, then
// the transfer is given up), and a datagram from a port other than the
// transfer's is answered with ERROR 5, as RFC 1350 asks. The transfers are
// shared among threads of this process, each waiting on an epoll set of its
// own sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct CrowdPlan {
    uint16_t ServerPort = 0;
    std::string Name;
    const std::string* Content = nullptr; // the whole file
    int Clients = 0;
    int Threads = 1;
    // The requests spread evenly over this span (from one thread, when
    // Threads is 1); zero sends each thread's requests at once.
    std::chrono::microseconds RequestSpan{0};
    std::chrono::milliseconds ResendAfter{1000};
    int Resends = 5;                // of one packet, before the transfer is given up
    std::chrono::seconds Limit{60}; // the whole crowd's
};

struct CrowdResult {
    bool Started = false; // the sockets could be had
    std::string Error;    // why not, or the first transfer's failure
    int Clients = 0;
    int Served = 0;                  // the whole file, every byte unchanged
    int FirstReplyInTime = 0;        // DATA 1 before the request had to go out again
    int RequestsResent = 0;          // transfers that sent their request again
    int GotError = 0;                // transfers ended by the server's ERROR
    int GaveUp = 0;                  // transfers given up after the resends
    uint64_t DuplicateBlocks = 0;    // resends of a block already taken
    double Seconds = 0.0;            // the first request sent to the last transfer's end
    double RequestSpanSeconds = 0.0; // the first request sent to the last one
    std::vector<double> FirstReplyMs; // request to first reply, of the transfers answered in time
    double ClientCpuSeconds = 0.0;    // this process's user + system time over the crowd
};

// Raises this process's soft limit of open files to at least the count,
// within the hard limit; false when the hard limit is lower.
bool raiseOpenFileLimit(unsigned long count);

// Runs the crowd to its end: every transfer served, failed or given up, or
// the limit reached.
CrowdResult runCrowd(const CrowdPlan& plan);
