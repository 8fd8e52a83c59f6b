// Console key reader: puts the process's terminal into a non-canonical, no-echo,
// non-blocking mode while the server runs in the terminal's foreground, and hands
// out the keys pressed there one at a time, split by key_sequences.h: special
// keys (cursor, function and editing keys) come back as one multi-byte key, so
// only a lone ESC is the single byte 27. Without an interactive terminal no
// key is ever returned. The previous terminal settings come back at exit and on
// the fatal signals. Called only from the main loop's thread.
#pragma once

#include <string>

// Checks TERM, the terminal database, standard input and output and the
// foreground process group; when all hold, switches the terminal and starts
// gathering keys. Prints nothing.
void setupConsoleKeys();

// True when setupConsoleKeys found an interactive terminal (console mode).
bool consoleIsInteractive();

// The next key pressed, or the empty text when none is pending. Never waits.
std::string readConsoleKey();
