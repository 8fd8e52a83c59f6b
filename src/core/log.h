// Console log: every line the running server reports passes through
// logMessage, which prints it on standard output when its level is within
// Log.Level (the checked VerboseLevel), flushed at once. Lines come whole
// from any thread: one lock is held for the whole write of a line. Log is
// set before the service loops start and only read afterwards. Also the renderings
// of values inside log lines: client addresses and ports, integers and
// durations.
//
// A message is always exactly one line: control bytes (C1 controls and bytes
// that are no part of well-formed UTF-8 included) are written as \xHH, and
// on an interactive console NUL and a few terminal-switching bytes get
// visible forms instead, so no client-supplied text can forge, hide or style
// log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct LogOutput {
    int Fd = 1;               // standard output
    bool ConsoleMode = false; // an interactive terminal reads the log
    int32_t Level = 0;        // VerboseLevel, once the settings have checked it
    bool Utf8Locale = false;  // the locale's character set is UTF-8
};

extern LogOutput Log;

// True when a line of this level would be printed; lets callers skip
// building texts that would be dropped.
bool logEnabled(uint8_t level);

void logMessage(std::string_view text, uint8_t level);

// Writes one line without the level gate (the help text).
void writeLine(std::string_view text);

// The bytes of a line as they go to the output, line feed included. On the
// console, utf8Locale decides how a visible glyph ends (ESC % G, else ESC % @).
std::string renderLine(std::string_view text, bool consoleMode, bool utf8Locale = false);

std::string addressToString(uint32_t host);
std::string portToString(uint32_t port);
// "address:port", as rejection and admission lines show a client.
std::string endpointToString(uint32_t host, uint32_t port);
std::string signedDecimal(int32_t value);
std::string unsignedDecimal(uint32_t value);
std::string durationToString(double seconds);
