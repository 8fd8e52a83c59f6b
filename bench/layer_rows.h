// Benchmark: Tuskeld's two network layers side by side (--layers-only):
// SDL_net's (no ListenAddress) and the system's sockets (ListenAddress=
// 0.0.0.0), with SinglePort=1 on the system's too, against tftpd-hpa and
// atftpd. Four parts, in this order: the system calls per DATA block
// (syscall_rows), boot storms of 128 clients with one loop per CPU and the
// CPUs split (storm_rows) with the ratios the project watches, 3,000
// clients at once and a burst of 1,500 requests (crowd_rows).
#pragma once

#include "crowd_rows.h"
#include "storm_rows.h"
#include "syscall_rows.h"

#include <string>

struct Report;

struct LayerResults {
    SyscallResults Syscalls;
    StormResults Storm;
    CrowdResults Crowds;
};

// False when a server or a client program is missing.
bool measureLayerRows(const std::string& tuskeld, const std::string& tftpdHpa, const std::string& atftpd,
    const std::string& root, int repeats, LayerResults& results);

void reportLayerRows(Report& report, const LayerResults& results);
