// Key sequences: how the bytes read from a terminal split into keys. A byte
// other than ESC is a key of its own; ESC starts a sequence (CSI, SS3, or ESC
// and one more byte for Alt or Meta) that is one key when some terminal sends
// it for a key, and is dropped whole otherwise, so that only a lone ESC is the
// single byte 27. Pure: no terminal, no state; the console key reader feeds it.
#pragma once

#include <string>
#include <vector>

// Takes the keys off the front of bytes read from the terminal, in order, and
// leaves in pending only an ESC sequence still missing its end. With
// inputIsIdle (nothing has followed within the short wait for more), the
// bytes that came are all there are: a lone ESC is the ESC key, a cut-off
// sequence is dropped. Sequences that name no known key are dropped whole;
// describedKeys (the terminal description's key strings) are known keys
// besides those every terminal sends.
std::vector<std::string> takeConsoleKeys(
    std::string& pending, bool inputIsIdle, const std::vector<std::string>& describedKeys = {});
