// PLACEHOLDER (lead engineer): minimal stub so the rest builds; helper-1 replaces this file entirely.
#include "core/console_keys.h"

#include <cerrno>
#include <ctime>

void setupConsoleKeys() {}
bool consoleIsInteractive() { return false; }
std::string readConsoleKey() { return {}; }
void sleepMilliseconds(int milliseconds)
{
    timespec rest{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}
