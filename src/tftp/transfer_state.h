// The transfer of one read session as a state machine: which packet goes
// next, what an ACK, a copy of one, a client's ERROR, any other datagram or
// silence does, when the transfer ends, the OACK and ACK 0, windows and the
// 65535 -> 0 wrap. Pure: the functions read and change only the record they
// are given and the event's values (the ACK's wire number, the block sent and
// its length, the clock reading the caller took); the session's rules
// (RetryCount, Negotiate, RetryTimeout, the granted options) are fields of
// the record, set at admission. The function of each event returns what the
// caller does next and the log lines it writes first, in order. The block
// transfer does the sockets and files around it, and asks it too what it
// needs of the rules (a window's arithmetic, the end of the block counter),
// as the pass's wait asks whether a packet or a resend is due, so that
// neither restates a rule.
#pragma once

#include "tftp/options.h"

#include <array>
#include <cstdint>

struct TransferState {
    // The session's rules, from the settings and the request at admission.
    uint8_t RetryCount = 4;    // resends of one packet before the give-up
    uint8_t Negotiate = 0;     // 1: a client's ERROR ends the session
    uint32_t RetryTimeout = 1; // seconds, until a negotiated timeout applies
    Negotiation Options;       // what the request was granted
    // The exchange.
    uint8_t AwaitingAck = 0;   // the packet or window is out and its ACK awaited
    double LastSendTime = 0.0; // clock reading at the last send
    uint8_t ResendCount = 0;   // resends since the last ACK that moved it on
    uint32_t BlockNumber = 0;  // last DATA block sent; 0 before the first
    uint8_t OackPending = 0;   // the OACK goes out (again) until ACK 0 comes
    uint32_t AckedBlock = 0;   // last block the client acknowledged
    uint8_t CopyActed = 0;     // a copy of that block's ACK has resent the window
    // Before a window goes back: the highest block sent, and the block that
    // was short when last sent (0: none), so that a client that has them can
    // acknowledge past the resent ones.
    uint32_t HighestBlockSent = 0;
    uint32_t FinalBlock = 0;
    double LastRoundTrip = 0.0; // last packet sent to the ACK that moved it on, s; 0 unknown

    // The block sent last was shorter than the block size: the file ends
    // with it.
    bool LastBlockSent() const { return FinalBlock != 0 && FinalBlock == BlockNumber; }
};

// What the caller does next.
enum class TransferAction : uint8_t {
    Ignore,     // nothing changed: the datagram or the silence does nothing
    SendOack,   // the OACK goes out (again)
    SendBlock,  // block Block goes out next
    ResendFrom, // sending went back: block Block goes out next, again
    Await,      // the packet or the window is out: the ACK is awaited
    End,        // the transfer is over (complete, or the client's ERROR)
    AbortDead,  // no resend is left: the client is given up
};

// The lines the caller writes, each with its own level and text.
enum class TransferLine : uint8_t {
    NegotiatedOptions, // level 1, with the OACK's pairs
    SentOptions,       // level 3
    SentBlock,         // level 3, Number: the block
    ValidAck,          // level 3
    InvalidAck,        // level 2
    ClientEnded,       // level 1, Number: the ERROR's code
};

struct TransferLog {
    TransferLine Line = TransferLine::InvalidAck;
    uint32_t Number = 0;
};

struct TransferStep {
    TransferAction Action = TransferAction::Ignore;
    uint32_t Block = 0; // for SendBlock and ResendFrom
    uint8_t LineCount = 0;
    std::array<TransferLog, 2> Lines{};
};

// The resend time-out in seconds: the negotiated timeout once the options
// are acknowledged, else RetryTimeout.
double transferTimeout(const TransferState& state);

// What the session sends on its next pass: the OACK, block n, or nothing
// (Await) while it awaits an ACK. Changes nothing.
TransferStep dueSend(const TransferState& state);

// True when dueSend names a packet: the session sends on its next pass,
// whatever arrives. The pass's wait asks it of every session.
inline bool packetDue(const TransferState& state)
{
    return !state.AwaitingAck;
}

// When the time-out test (timeChecked) acts, seen at clock reading now: Now
// when it acts at that reading (a clock stepped back by more than the
// time-out included); else once the clock has run on strictly past After,
// never (infinity) while no ACK is awaited. A wait planned from it cannot
// outlast the rule.
struct ResendDue {
    bool Now = false;
    double After = 0.0;
};
ResendDue resendDue(const TransferState& state, double now);

// Windows of two or more blocks; a window of 1 is RFC 1350's lock-step.
// The one-line rules are inline: they are asked per block or per pass.
inline bool isWindowed(const TransferState& state)
{
    return state.Options.WindowSize >= 2;
}

// Block `block` opens its window: it comes after the last acknowledged one,
// sent for the first time or again.
inline bool opensWindow(const TransferState& state, uint32_t block)
{
    return block == state.AckedBlock + 1;
}

// The blocks of the window from block `block` to the window's end, block
// included; 0 past the end.
uint32_t windowBlocksFrom(const TransferState& state, uint32_t block);

// The block due next would be block 2^32: the counter would wrap to 0 and
// the file go out again from its start, so the file is refused like one
// that cannot be opened.
inline bool blockCounterSpent(const TransferState& state)
{
    return state.BlockNumber == UINT32_MAX;
}

// True while part of a window is out and the rest not yet: the client may
// already say that blocks were lost, so its socket is polled before the next
// block goes out.
bool windowGoingOut(const TransferState& state);

// The OACK went out at clock reading now.
TransferStep oackSent(TransferState& state, double now);

// DATA block `block` (the one dueSend named) went out with length bytes of
// the file at clock reading now.
TransferStep blockSent(TransferState& state, uint32_t block, uint32_t length, double now);

// The client sent an ACK (exactly four bytes) with this wire block number.
TransferStep ackArrived(TransferState& state, uint16_t wire, double now);

// The client sent an ERROR with this code.
TransferStep errorArrived(TransferState& state, uint16_t code);

// The client sent any other datagram.
TransferStep otherArrived(TransferState& state);

// Nothing that moves the session on came this pass (nothing, or an ignored
// datagram): the time-out test at clock reading now.
TransferStep timeChecked(TransferState& state, double now);
