// The ranges of the read-request options and of the settings that cap what
// is granted, defined once for the option parser (tftp/options) and the
// settings (core/settings). Constants only, with no includes of its own, so
// it stands below every file that includes it: the settings, which the
// protocol pieces include, can take it without an include loop. The ranges
// are those of the protocol, hence its place beside the parser.
#pragma once

struct ValueRange {
    int Low; // both ends allowed
    int High;
};

inline constexpr ValueRange BlockSizeRange{8, 65464};  // blksize, RFC 2348
inline constexpr ValueRange TimeoutRange{1, 255};      // timeout in seconds, RFC 2349
inline constexpr ValueRange WindowSizeRange{1, 65535}; // windowsize, RFC 7440

// MaxBlockSize takes blksize's range; 1468 bytes of data fill one Ethernet
// frame (1500 less the IP, UDP and TFTP headers).
inline constexpr int DefaultMaxBlockSize = 1468;
inline constexpr ValueRange MaxWindowSizeRange{1, 1024};
inline constexpr int DefaultMaxWindowSize = 16;
