// Option negotiation for read requests (RFC 2347 with blksize of RFC 2348,
// timeout and tsize of RFC 2349, windowsize of RFC 7440): reads the
// name/value pairs that follow the mode, decides what is granted and builds
// the OACK. Pure: no settings, files or sockets; the caller passes the limits
// and, when the OACK goes out, the file's size. Parsers look only at the
// bytes of the datagram they are given.
#pragma once

#include "tftp/option_ranges.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct RequestOption {
    std::string Name; // as the client spelled it
    std::string Value;
};

// The NUL-terminated name/value pairs after the mode's zero byte, in the
// order of the request. A trailing string without its value, or without its
// own zero byte, is dropped. Empty when the name or the mode has no zero
// byte.
std::vector<RequestOption> parseRequestOptions(std::string_view datagram);

// 1 to 20 ASCII digits and nothing else; a value beyond 64 bits gives
// UINT64_MAX (beyond every option's range) instead of wrapping.
std::optional<uint64_t> parseOptionNumber(std::string_view text);

struct OptionLimits {
    uint32_t MaxBlockSize = DefaultMaxBlockSize;
    uint32_t MaxWindowSize = DefaultMaxWindowSize;
    bool Netascii = false; // tsize is a promise about bytes sent unchanged only
};

enum class OptionKind : uint8_t { BlockSize, Timeout, TransferSize, WindowSize };

struct GrantedOption {
    std::string Name; // the client's spelling, echoed in the OACK
    OptionKind Kind = OptionKind::BlockSize;
    uint32_t Value = 0; // the granted value; tsize takes the file's size
};

// What a session was granted. Without options it is plain RFC 1350:
// 512-byte blocks, one block per window, no timeout of its own, no OACK.
struct Negotiation {
    uint32_t BlockSize = 512;
    uint32_t WindowSize = 1;
    uint32_t Timeout = 0;               // seconds; 0 when none was granted
    std::vector<GrantedOption> Granted; // in the order of the request
};

// Names are compared without case and only the first occurrence of a name
// counts; unknown options and values out of range are left out, never
// refused.
Negotiation negotiateOptions(const std::vector<RequestOption>& options, const OptionLimits& limits);

// OpcodeOptionAck, then each granted name and its value in decimal, each followed by
// a zero byte.
std::string buildOack(const Negotiation& negotiation, uint64_t fileSize);

// The OACK's pairs as "name=value", separated by single spaces.
std::string describeOack(const Negotiation& negotiation, uint64_t fileSize);
