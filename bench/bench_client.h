// Benchmark: the client side of every measured transfer, the shared
// lock-step client of the test support in its strict form. RRQ "octet"
// without options, so plain 512-byte blocks; only the transfer's own port
// counts, a resend of the block already taken is counted and dropped, and
// anything else unexpected ends the transfer as a failure.
#pragma once

#include "support/tftp_client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t BlockSize = 512;
constexpr size_t MiB = 1024 * 1024;
constexpr auto ReceiveTimeout = std::chrono::seconds(3);    // one DATA block; the servers resend after 1 s
constexpr auto TransferTimeout = std::chrono::seconds(180); // one whole transfer

using Transfer = TftpClient::Transfer;

// How a measured transfer reads. With expected content, every block is
// compared with it and the total must match; without, only the block
// numbers are checked. Room is reserved for the round trips of that many
// blocks. Ends early once the benchmark is stopping.
LockStep measuredReading(WaitMode mode, const std::string* expected, size_t expectedBlocks);

// One transfer of the file from the server, on a client socket of its own.
Transfer fetchMeasured(uint16_t serverPort, const std::string& name, const LockStep& how);
