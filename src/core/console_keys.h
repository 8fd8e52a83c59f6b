// Console key reader: puts the process's terminal into a non-canonical, no-echo,
// non-blocking mode while the server runs in the terminal's foreground, and hands
// out the keys pressed there one at a time. Special keys (cursor, function and
// editing keys, whose sequences start with ESC) come back as one multi-byte key,
// so only a lone ESC is the single byte 27. Without an interactive terminal no
// key is ever returned. The previous terminal settings come back at exit and on
// the fatal signals. Called only from the main loop's thread.
#pragma once

#include <string>
#include <vector>

// Checks TERM, the terminal database, standard input and output and the
// foreground process group; when all hold, switches the terminal and starts
// gathering keys. Prints nothing.
void setupConsoleKeys();

// True when setupConsoleKeys found an interactive terminal (console mode).
bool consoleIsInteractive();

// The next key pressed, or the empty text when none is pending. Never waits.
std::string readConsoleKey();

// Waits the whole span; neither a key press nor a handled signal cuts it short.
void sleepMilliseconds(int milliseconds);

// Takes the keys off the front of bytes read from the terminal, in order, and
// leaves in pending only an ESC sequence still missing its end. With
// inputIsIdle (nothing has followed within the short wait for more), the
// bytes that came are all there are: a lone ESC is the ESC key, a cut-off
// sequence is dropped. Sequences that name no known key are dropped whole.
// The key reader's own splitting, open to tests; after setupConsoleKeys
// (whose terminal description it also consults) it is safe from any thread.
std::vector<std::string> takeConsoleKeys(std::string& pending, bool inputIsIdle);
