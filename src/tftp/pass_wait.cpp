/*
 * Plans how long a service pass may block, then makes its look at the sockets. The plan walks the
 * active sessions and stops at the first one with work due. The look carries the plan out,
 * spinning first where that is allowed and then blocking up to the planned limit.
 */
#include "tftp/pass_wait.h"

#include "core/clock.h"

#include <algorithm>
#include <cmath>

PassWait planPassWait(const SessionTable& table, double now, int limitMilliseconds)
{
    PassWait wait;
    wait.Milliseconds = limitMilliseconds;
    double earliest = now + limitMilliseconds / 1000.0;
    if (table.HeldDatagrams != 0)
        return {0.0, 0};
    for (int slot = firstActiveSlot(table); slot != 0; slot = nextActiveSlot(table, slot)) {
        const TransferState& transfer = table.Sessions[slot].Transfer;
        const ResendDue resend = resendDue(transfer, now);
        if (packetDue(transfer) || resend.Now)
            return {0.0, 0};
        earliest = std::min(earliest, resend.After);
        // A clock stepped back must not stretch the spin.
        if (transfer.LastRoundTrip > 0.0 && transfer.LastRoundTrip < SpinBound)
            wait.SpinUntil = std::max(wait.SpinUntil, std::min(transfer.LastSendTime, now) + SpinBound);
    }
    // A deadline 20.3 ms away gives 21 + 1 = 22 ms; a result above the limit is cut back to it
    // before the cast.
    const double milliseconds = std::ceil((earliest - now) * 1000.0) + 1.0;
    wait.Milliseconds = static_cast<int>(std::min(milliseconds, static_cast<double>(limitMilliseconds)));
    return wait;
}

void waitForWatchedSockets(ServiceLoop& loop, int limitMilliseconds, PassSpin spin)
{
    if (!loop.GivenBack.empty()) {
        checkWatchedSockets(loop, 0);
        return;
    }
    const double now = currentTime();
    const PassWait wait = planPassWait(loop.Table, now, limitMilliseconds);
    // A wait of zero means work is already due, which a spin would only delay.
    if (spin == PassSpin::Allowed && wait.Milliseconds != 0 && wait.SpinUntil > now) {
        do {
            if (checkWatchedSockets(loop, 0) > 0)
                return;
        } while (currentTime() < wait.SpinUntil);
    }
    checkWatchedSockets(loop, wait.Milliseconds);
}
