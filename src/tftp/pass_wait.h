// The wait of a service pass. The pass looks at every watched socket once;
// when no session has work due, that look waits instead of the loop polling
// again at once: until a datagram arrives on a watched socket, the earliest
// resend deadline has passed, or the console's check interval ends, which
// keeps ESC acting within 100 ms and an idle server waking ten times a
// second. A session whose last round trip was short makes the look spin for
// a moment first, so that a fast client's ACK is caught without a wake-up.
#pragma once

#include "tftp/service_loop.h"
#include "tftp/session_table.h"

constexpr int ConsoleCheckMilliseconds = 100;
// Round trips under this are worth a spin, and a spin lasts at most this long
// after the session's last send (seconds).
constexpr double SpinBound = 50e-6;

struct PassWait {
    double SpinUntil = 0.0;                      // clock reading; none when not after now
    int Milliseconds = ConsoleCheckMilliseconds; // the blocking look's limit
};

// The wait for a pass that starts at clock reading now, from the sessions in
// the table: none when a datagram is held for a session, or some session has a packet due or its resend is due
// (packetDue, resendDue in tftp/transfer_state); else up to the earliest
// time its resend falls due, rounded up to the next millisecond and one
// more, since expiry needs strictly more than the timeout, and never beyond
// the console's check interval.
// limitMilliseconds replaces the console's check interval for a loop that
// is woken when it is needed (a worker).
PassWait planPassWait(const SessionTable& table, double now, int limitMilliseconds = ConsoleCheckMilliseconds);

// Whether the look may spin before it waits (a worker with many sessions
// does not).
enum class PassSpin { Allowed, Never };

// The pass's one look at the watched sockets, after the planned wait.
void waitForWatchedSockets(
    ServiceLoop& loop, int limitMilliseconds = ConsoleCheckMilliseconds, PassSpin spin = PassSpin::Allowed);
