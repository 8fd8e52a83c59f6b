// Test support for the tests of the running server: a temporary folder, file
// contents, UDP ports, the raw TFTP client and the server process, all in one
// include.
#pragma once

#include "support/files.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/tftp_client.h"
#include "support/udp.h"

#include <chrono>

using namespace std::chrono_literals;
