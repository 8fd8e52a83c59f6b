// The one way a session ends with an error: its log line, one ERROR packet
// to the client from the session's socket, then closeSession with the
// session summary. Used by the request checks and by the give-up of the
// block transfer.
#pragma once

#include "tftp/service_loop.h"
#include <cstdint>
#include <string>
#include <string_view>

void abortSession(
    ServiceLoop& loop, int slot, std::string_view logText, uint16_t errorCode, std::string_view errorText);
