// ASCII case folding for the names the server compares without case: the
// configuration keys, the transfer modes and the option names. Only A-Z and
// a-z fold; every other byte, those from 0x80 on included, stays itself, so
// that no locale decides what a client's bytes mean. A leaf: it includes
// nothing of the server's, so the configuration reader below the settings
// and the protocol pieces above them may all include it.
#pragma once

#include <string>
#include <string_view>

inline char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline std::string lowerAscii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = lowerAscii(c);
    return out;
}

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}
