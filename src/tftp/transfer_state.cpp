#include "tftp/transfer_state.h"

#include <algorithm>
#include <cmath>

namespace {

TransferStep step(TransferAction action, uint32_t block = 0)
{
    TransferStep result;
    result.Action = action;
    result.Block = block;
    return result;
}

TransferStep& withLine(TransferStep& result, TransferLine line, uint32_t number = 0)
{
    result.Lines[result.LineCount++] = {line, number};
    return result;
}

TransferStep ignoredAck()
{
    TransferStep result = step(TransferAction::Ignore);
    return withLine(result, TransferLine::InvalidAck);
}

// Sending goes on from the block after the last acknowledged one; before
// ACK 0 that is the OACK again.
TransferStep rewindToAcknowledged(TransferState& state)
{
    state.BlockNumber = state.AckedBlock;
    state.AwaitingAck = 0;
    if (state.OackPending)
        return step(TransferAction::SendOack);
    return step(TransferAction::ResendFrom, state.AckedBlock + 1);
}

// An ACK that moves the session on: its round trip, and the resends counted
// again from 0.
TransferStep takeMovingAck(TransferState& state, double now)
{
    state.LastRoundTrip = now - state.LastSendTime;
    state.ResendCount = 0;
    TransferStep result = step(TransferAction::SendBlock);
    return withLine(result, TransferLine::ValidAck);
}

// An ACK that moves the window: of a block after the last acknowledged one,
// up to the highest one sent, also before the window went back. Windows are
// at most 65535 blocks, so the 16 bits on the wire tell the block. In
// lock-step that is the block sent last alone.
bool windowMovingBlock(const TransferState& state, uint16_t wire, uint32_t& block)
{
    const uint32_t acknowledged = state.AckedBlock;
    const uint32_t highest = std::max(state.HighestBlockSent, state.BlockNumber);
    const uint32_t ahead = static_cast<uint16_t>(wire - static_cast<uint16_t>(acknowledged));
    if (ahead == 0 || ahead > highest - acknowledged)
        return false;
    block = acknowledged + ahead;
    return true;
}

// The ACK of block n ends the transfer only when block n was short when it
// was last sent.
bool endsTransfer(const TransferState& state, uint32_t acknowledged)
{
    if (acknowledged == state.BlockNumber)
        return state.LastBlockSent();
    return acknowledged == state.FinalBlock;
}

// A copy of the ACK of the last acknowledged block says the block after it
// was lost: the first copy resends from there, whether the window is still
// going out or out, and every later copy is ignored until an ACK moves the
// window. So copies add at most one window per acknowledged block, however
// many the client sends and however slow the link, and they cannot keep a
// session alive: the time-out counts on. A window of 1 is plain lock-step,
// where no ACK causes a resend.
bool copyResendsWindow(const TransferState& state, uint16_t wire)
{
    return isWindowed(state) && !state.CopyActed && state.BlockNumber != state.AckedBlock &&
        wire == static_cast<uint16_t>(state.AckedBlock);
}

} // namespace

// Until ACK 0 the OACK is resent every RetryTimeout, so that a forged
// request cannot hold a slot for a long negotiated timeout.
double transferTimeout(const TransferState& state)
{
    if (state.OackPending || state.Options.Timeout == 0)
        return state.RetryTimeout;
    return state.Options.Timeout;
}

TransferStep dueSend(const TransferState& state)
{
    if (!packetDue(state))
        return step(TransferAction::Await);
    if (state.OackPending)
        return step(TransferAction::SendOack);
    return step(TransferAction::SendBlock, state.BlockNumber + 1);
}

// The time-out runs from the last packet sent; the absolute difference makes
// a clock stepped back count as an expiry too. Short of that, the clock is
// within the time-out of the send, and running on it next expires past the
// send plus the time-out.
ResendDue resendDue(const TransferState& state, double now)
{
    ResendDue due;
    if (!state.AwaitingAck) {
        due.After = HUGE_VAL;
        return due;
    }
    const double timeout = transferTimeout(state);
    due.Now = std::fabs(now - state.LastSendTime) > timeout;
    due.After = state.LastSendTime + timeout;
    return due;
}

uint32_t windowBlocksFrom(const TransferState& state, uint32_t block)
{
    const uint32_t before = block - 1 - state.AckedBlock;
    return before < state.Options.WindowSize ? state.Options.WindowSize - before : 0;
}

bool windowGoingOut(const TransferState& state)
{
    return !state.AwaitingAck && !state.OackPending && state.BlockNumber != state.AckedBlock;
}

TransferStep oackSent(TransferState& state, double now)
{
    TransferStep result = step(TransferAction::Await);
    // ResendCount is 0 only for the first OACK: ACK 0 ends the resends.
    if (state.ResendCount == 0)
        withLine(result, TransferLine::NegotiatedOptions);
    withLine(result, TransferLine::SentOptions);
    state.AwaitingAck = 1;
    state.LastSendTime = now;
    return result;
}

TransferStep blockSent(TransferState& state, uint32_t block, uint32_t length, double now)
{
    state.BlockNumber = block;
    state.LastSendTime = now;
    state.HighestBlockSent = std::max(state.HighestBlockSent, block);
    if (length < state.Options.BlockSize)
        state.FinalBlock = block;
    else if (state.FinalBlock == block)
        state.FinalBlock = 0;
    // The window is out when it is full or a short block ended the file.
    state.AwaitingAck = state.LastBlockSent() || windowBlocksFrom(state, block) <= 1 ? 1 : 0;
    TransferStep result = state.AwaitingAck ? step(TransferAction::Await) : step(TransferAction::SendBlock, block + 1);
    return withLine(result, TransferLine::SentBlock, block);
}

TransferStep ackArrived(TransferState& state, uint16_t wire, double now)
{
    if (state.OackPending) {
        if (wire != 0)
            return ignoredAck();
        TransferStep result = takeMovingAck(state, now);
        state.OackPending = 0;
        state.AwaitingAck = 0;
        result.Block = 1;
        return result;
    }
    uint32_t acknowledged = 0;
    if (!windowMovingBlock(state, wire, acknowledged)) {
        if (!copyResendsWindow(state, wire))
            return ignoredAck();
        state.CopyActed = 1;
        TransferStep result = rewindToAcknowledged(state);
        return withLine(result, TransferLine::InvalidAck);
    }
    TransferStep result = takeMovingAck(state, now);
    state.CopyActed = 0;
    state.AckedBlock = acknowledged;
    if (endsTransfer(state, acknowledged)) {
        result.Action = TransferAction::End;
        return result;
    }
    // An ACK of an earlier block of the window says the rest was lost; one
    // past it, that the client has blocks sent before the window went back.
    const bool goesBack = state.BlockNumber > acknowledged;
    state.BlockNumber = acknowledged;
    state.AwaitingAck = 0;
    result.Action = goesBack ? TransferAction::ResendFrom : TransferAction::SendBlock;
    result.Block = acknowledged + 1;
    return result;
}

// RFC 1350: an ERROR ends the transfer; UEFI ends its size probe so. Without
// Negotiate it is ignored like any other datagram, as RFC 1350 servers do.
TransferStep errorArrived(TransferState& state, uint16_t code)
{
    if (state.Negotiate != 1)
        return otherArrived(state);
    TransferStep result = step(TransferAction::End);
    return withLine(result, TransferLine::ClientEnded, code);
}

TransferStep otherArrived(TransferState&)
{
    return ignoredAck();
}

TransferStep timeChecked(TransferState& state, double now)
{
    if (!resendDue(state, now).Now)
        return step(TransferAction::Ignore);
    if (state.ResendCount >= state.RetryCount)
        return step(TransferAction::AbortDead);
    ++state.ResendCount;
    return rewindToAcknowledged(state);
}
