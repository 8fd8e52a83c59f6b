// The transfer's rules without a socket: scenarios of events (what the block
// transfer measured: a packet sent, an ACK's wire number, an ERROR, any other
// datagram, the clock at a pass without one), each with the step the rules
// answer (what to do next and the lines to write), and the record at the end.
#include "tftp/transfer_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

enum class Kind { OackSent, BlockSent, Ack, Error, Other, Silence };

struct Event {
    Kind What;
    uint32_t Number = 0; // the block sent, the ACK's wire number or the ERROR's code
    uint32_t Length = 0; // of the block sent
    double Now = 0.0;
};

Event oack(double now)
{
    return {Kind::OackSent, 0, 0, now};
}
Event sent(uint32_t block, uint32_t length, double now = 0.0)
{
    return {Kind::BlockSent, block, length, now};
}
Event ack(uint16_t wire, double now = 0.0)
{
    return {Kind::Ack, wire, 0, now};
}
Event error(uint16_t code)
{
    return {Kind::Error, code, 0, 0.0};
}
Event other()
{
    return {Kind::Other};
}
Event silence(double now)
{
    return {Kind::Silence, 0, 0, now};
}

// Full windows of 512-byte blocks from first to last, all sent at time now.
std::vector<Event> window(uint32_t first, uint32_t last, double now = 0.0)
{
    std::vector<Event> out;
    for (uint32_t block = first; block <= last; ++block)
        out.push_back(sent(block, 512, now));
    return out;
}

TransferStep apply(TransferState& state, const Event& e)
{
    switch (e.What) {
    case Kind::OackSent:
        return oackSent(state, e.Now);
    case Kind::BlockSent:
        return blockSent(state, e.Number, e.Length, e.Now);
    case Kind::Ack:
        return ackArrived(state, static_cast<uint16_t>(e.Number), e.Now);
    case Kind::Error:
        return errorArrived(state, static_cast<uint16_t>(e.Number));
    case Kind::Other:
        return otherArrived(state);
    case Kind::Silence:
        return timeChecked(state, e.Now);
    }
    return {};
}

std::string render(const TransferStep& step)
{
    static const char* const Actions[] = {"Ignore", "SendOack", "SendBlock", "ResendFrom", "Await", "End", "AbortDead"};
    static const char* const Lines[] = {
        "NegotiatedOptions", "SentOptions", "SentBlock", "ValidAck", "InvalidAck", "ClientEnded"};
    std::string out = Actions[static_cast<int>(step.Action)];
    if (step.Action == TransferAction::SendBlock || step.Action == TransferAction::ResendFrom)
        out += " " + std::to_string(step.Block);
    for (uint8_t i = 0; i < step.LineCount; ++i) {
        out += i == 0 ? " [" : ", ";
        out += Lines[static_cast<int>(step.Lines[i].Line)];
        if (step.Lines[i].Line == TransferLine::SentBlock || step.Lines[i].Line == TransferLine::ClientEnded)
            out += " " + std::to_string(step.Lines[i].Number);
    }
    return step.LineCount == 0 ? out : out + "]";
}

std::string describe(const TransferState& s)
{
    return "block " + std::to_string(s.BlockNumber) + " acked " + std::to_string(s.AckedBlock) + " resends " +
        std::to_string(s.ResendCount) + " awaiting " + std::to_string(s.AwaitingAck) + " last " +
        std::to_string(s.LastBlockSent()) + " oack " + std::to_string(s.OackPending);
}

// RetryTimeout 3 s and RetryCount 3, 512-byte blocks in lock-step.
TransferState lockStep()
{
    TransferState state;
    state.RetryCount = 3;
    state.RetryTimeout = 3;
    return state;
}

// Negotiated, before the OACK went out.
TransferState negotiated(uint32_t windowSize, uint32_t timeout = 0)
{
    TransferState state = lockStep();
    state.Negotiate = 1;
    state.Options.WindowSize = windowSize;
    state.Options.Timeout = timeout;
    state.Options.Granted.push_back({"windowsize", OptionKind::WindowSize, windowSize});
    state.OackPending = 1;
    return state;
}

// Negotiated, ACK 0 taken: block 1 due.
TransferState windowed(uint32_t windowSize)
{
    TransferState state = negotiated(windowSize);
    state.OackPending = 0;
    return state;
}

// Everything up to block n sent and acknowledged.
TransferState dueAfter(TransferState state, uint32_t n)
{
    state.BlockNumber = n;
    state.AckedBlock = n;
    state.HighestBlockSent = n;
    return state;
}

struct Scenario {
    const char* Name;
    TransferState Start;
    std::vector<Event> Before; // run first, their steps not judged
    std::vector<std::pair<Event, std::string>> Steps;
    std::string End; // describe() after the last step
};

void runScenarios(const std::vector<Scenario>& scenarios)
{
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.Name);
        TransferState state = s.Start;
        for (const Event& e : s.Before)
            apply(state, e);
        for (size_t i = 0; i < s.Steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i + 1));
            EXPECT_EQ(render(apply(state, s.Steps[i].first)), s.Steps[i].second);
        }
        EXPECT_EQ(describe(state), s.End);
    }
}

TEST(TransferStateTest, LockStep)
{
    runScenarios({
        {"block 1 and its ACK", lockStep(), {},
            {{sent(1, 512), "Await [SentBlock 1]"}, {ack(1), "SendBlock 2 [ValidAck]"}},
            "block 1 acked 1 resends 0 awaiting 0 last 0 oack 0"},
        {"the ACK of a short block ends it", lockStep(), {},
            {{sent(1, 100), "Await [SentBlock 1]"}, {ack(1), "End [ValidAck]"}},
            "block 1 acked 1 resends 0 awaiting 1 last 1 oack 0"},
        {"an empty block is short", lockStep(), window(1, 1),
            {{ack(1), "SendBlock 2 [ValidAck]"}, {sent(2, 0), "Await [SentBlock 2]"}, {ack(2), "End [ValidAck]"}},
            "block 2 acked 2 resends 0 awaiting 1 last 1 oack 0"},
        {"the previous block's ACK, a later one, and others are ignored", dueAfter(lockStep(), 1), {},
            {{sent(2, 512), "Await [SentBlock 2]"}, {ack(1), "Ignore [InvalidAck]"}, {ack(3), "Ignore [InvalidAck]"},
                {ack(0), "Ignore [InvalidAck]"}, {other(), "Ignore [InvalidAck]"}},
            "block 2 acked 1 resends 0 awaiting 1 last 0 oack 0"},
        {"block 65536 travels as 0", dueAfter(lockStep(), 65535), {},
            {{sent(65536, 512), "Await [SentBlock 65536]"}, {ack(65535), "Ignore [InvalidAck]"},
                {ack(0), "SendBlock 65537 [ValidAck]"}},
            "block 65536 acked 65536 resends 0 awaiting 0 last 0 oack 0"},
        {"a client's ERROR without Negotiate is ignored", lockStep(), window(1, 1), {{error(8), "Ignore [InvalidAck]"}},
            "block 1 acked 0 resends 0 awaiting 1 last 0 oack 0"},
        {"a client's ERROR with Negotiate ends it", windowed(1), window(1, 1), {{error(8), "End [ClientEnded 8]"}},
            "block 1 acked 0 resends 0 awaiting 1 last 0 oack 0"},
    });
}

TEST(TransferStateTest, TimeOut)
{
    runScenarios({
        {"exactly the time-out is no expiry; more is", lockStep(), {sent(1, 512, 10.0)},
            {{silence(12.0), "Ignore"}, {silence(13.0), "Ignore"}, {silence(13.5), "ResendFrom 1"},
                {sent(1, 512, 13.5), "Await [SentBlock 1]"}, {ack(1, 14.0), "SendBlock 2 [ValidAck]"}},
            "block 1 acked 1 resends 0 awaiting 0 last 0 oack 0"},
        {"a clock stepped back expires", lockStep(), {sent(1, 512, 10.0)},
            {{silence(8.0), "Ignore"}, {silence(6.5), "ResendFrom 1"}},
            "block 0 acked 0 resends 1 awaiting 0 last 0 oack 0"},
        {"an ignored datagram does not restart the time", lockStep(), {sent(1, 512, 10.0)},
            {{other(), "Ignore [InvalidAck]"}, {silence(12.9), "Ignore"}, {ack(0, 12.95), "Ignore [InvalidAck]"},
                {silence(13.1), "ResendFrom 1"}},
            "block 0 acked 0 resends 1 awaiting 0 last 0 oack 0"},
        {"no time-out while nothing is out", lockStep(), {}, {{silence(100.0), "Ignore"}},
            "block 0 acked 0 resends 0 awaiting 0 last 0 oack 0"},
        {"RetryCount resends, then the give-up", lockStep(), {sent(1, 512, 0.0)},
            {{silence(4.0), "ResendFrom 1"}, {sent(1, 512, 4.0), "Await [SentBlock 1]"}, {silence(8.0), "ResendFrom 1"},
                {sent(1, 512, 8.0), "Await [SentBlock 1]"}, {silence(12.0), "ResendFrom 1"},
                {sent(1, 512, 12.0), "Await [SentBlock 1]"}, {silence(16.0), "AbortDead"}},
            "block 1 acked 0 resends 3 awaiting 1 last 0 oack 0"},
        // The file grew between a lost short block and its resend, or shrank.
        {"a short block resent full is no longer the last", dueAfter(lockStep(), 1), {sent(2, 100, 0.0)},
            {{silence(4.0), "ResendFrom 2"}, {sent(2, 512, 4.0), "Await [SentBlock 2]"},
                {ack(2, 4.5), "SendBlock 3 [ValidAck]"}},
            "block 2 acked 2 resends 0 awaiting 0 last 0 oack 0"},
        {"a full block resent short is the last", dueAfter(lockStep(), 1), {sent(2, 512, 0.0)},
            {{silence(4.0), "ResendFrom 2"}, {sent(2, 10, 4.0), "Await [SentBlock 2]"},
                {ack(2, 4.5), "End [ValidAck]"}},
            "block 2 acked 2 resends 0 awaiting 1 last 1 oack 0"},
    });
}

TEST(TransferStateTest, OptionsAcknowledgement)
{
    runScenarios({
        {"the OACK, its resend every RetryTimeout, ACK 0", negotiated(1, 30), {},
            {{oack(0.0), "Await [NegotiatedOptions, SentOptions]"}, {silence(3.5), "SendOack"},
                {oack(3.5), "Await [SentOptions]"}, {ack(1, 4.0), "Ignore [InvalidAck]"},
                {other(), "Ignore [InvalidAck]"}, {ack(0, 4.0), "SendBlock 1 [ValidAck]"}},
            "block 0 acked 0 resends 0 awaiting 0 last 0 oack 0"},
        {"the negotiated timeout counts once ACK 0 came", negotiated(1, 30), {oack(0.0), ack(0, 0.5)},
            {{sent(1, 512, 1.0), "Await [SentBlock 1]"}, {silence(30.0), "Ignore"}, {silence(31.5), "ResendFrom 1"}},
            "block 0 acked 0 resends 1 awaiting 0 last 0 oack 0"},
        {"the OACK is given up like a block", negotiated(4), {oack(0.0)},
            {{silence(4.0), "SendOack"}, {oack(4.0), "Await [SentOptions]"}, {silence(8.0), "SendOack"},
                {oack(8.0), "Await [SentOptions]"}, {silence(12.0), "SendOack"}, {oack(12.0), "Await [SentOptions]"},
                {silence(16.0), "AbortDead"}},
            "block 0 acked 0 resends 3 awaiting 1 last 0 oack 1"},
        {"a client's ERROR ends it before ACK 0", negotiated(4), {oack(0.0)}, {{error(8), "End [ClientEnded 8]"}},
            "block 0 acked 0 resends 0 awaiting 1 last 0 oack 1"},
    });
}

TEST(TransferStateTest, Windows)
{
    runScenarios({
        {"a window goes out, its last ACK moves it", windowed(4), {},
            {{sent(1, 512), "SendBlock 2 [SentBlock 1]"}, {sent(2, 512), "SendBlock 3 [SentBlock 2]"},
                {sent(3, 512), "SendBlock 4 [SentBlock 3]"}, {sent(4, 512), "Await [SentBlock 4]"},
                {ack(4), "SendBlock 5 [ValidAck]"}},
            "block 4 acked 4 resends 0 awaiting 0 last 0 oack 0"},
        {"a short block ends the window", windowed(4), {},
            {{sent(1, 512), "SendBlock 2 [SentBlock 1]"}, {sent(2, 7), "Await [SentBlock 2]"},
                {ack(1), "ResendFrom 2 [ValidAck]"}, {sent(2, 7), "Await [SentBlock 2]"}, {ack(2), "End [ValidAck]"}},
            "block 2 acked 2 resends 0 awaiting 1 last 1 oack 0"},
        {"the ACK of an earlier block: the rest again", windowed(4), window(1, 4),
            {{ack(2), "ResendFrom 3 [ValidAck]"}}, "block 2 acked 2 resends 0 awaiting 0 last 0 oack 0"},
        {"an ACK within the window while it goes out", windowed(4), window(1, 2), {{ack(1), "ResendFrom 2 [ValidAck]"}},
            "block 1 acked 1 resends 0 awaiting 0 last 0 oack 0"},
        {"older ACKs and ACKs of blocks not sent are ignored", dueAfter(windowed(4), 8), window(9, 12),
            {{ack(7), "Ignore [InvalidAck]"}, {ack(13), "Ignore [InvalidAck]"}, {ack(100), "Ignore [InvalidAck]"}},
            "block 12 acked 8 resends 0 awaiting 1 last 0 oack 0"},
        {"a time-out resends from the block after the acknowledged one", windowed(4), window(1, 4, 0.0),
            {{silence(3.5), "ResendFrom 1"}, {sent(1, 512, 3.5), "SendBlock 2 [SentBlock 1]"},
                // The client has the first window: its ACK reaches past the resent block.
                {ack(4, 3.6), "SendBlock 5 [ValidAck]"}},
            "block 4 acked 4 resends 0 awaiting 0 last 0 oack 0"},
        {"the ACK of the short block sent before the window went back ends it", windowed(4),
            {sent(1, 512, 0.0), sent(2, 512, 0.0), sent(3, 100, 0.0)},
            {{silence(3.5), "ResendFrom 1"}, {sent(1, 512, 3.5), "SendBlock 2 [SentBlock 1]"},
                {ack(3), "End [ValidAck]"}},
            "block 1 acked 3 resends 0 awaiting 0 last 0 oack 0"},
        {"a window across the wrap", dueAfter(windowed(4), 65534), {},
            {{sent(65535, 512), "SendBlock 65536 [SentBlock 65535]"},
                {sent(65536, 512), "SendBlock 65537 [SentBlock 65536]"},
                {sent(65537, 512), "SendBlock 65538 [SentBlock 65537]"}, {sent(65538, 512), "Await [SentBlock 65538]"},
                {ack(1), "ResendFrom 65538 [ValidAck]"}},
            "block 65537 acked 65537 resends 0 awaiting 0 last 0 oack 0"},
        {"a window of 1 is lock-step: no copy resends", windowed(1), window(1, 1), {{ack(0), "Ignore [InvalidAck]"}},
            "block 1 acked 0 resends 0 awaiting 1 last 0 oack 0"},
    });
}

// Copies of the ACK of the last acknowledged block: the first resends from
// the block after it, every later one is ignored until an ACK moves the
// window.
TEST(TransferStateTest, CopiesOfTheLastAck)
{
    // A copy's resend at 1 s, then the time-outs' resends.
    std::vector<Event> resent = window(1, 4, 0.0);
    resent.push_back(ack(0, 1.0));
    for (const double at : {1.0, 4.5, 8.0, 11.5}) {
        if (at > 1.0)
            resent.push_back(silence(at));
        for (const Event& e : window(1, 4, at))
            resent.push_back(e);
    }
    runScenarios({
        {"the first copy once the window is out resends it, later ones nothing", windowed(4), window(1, 4),
            {{ack(0), "ResendFrom 1 [InvalidAck]"}, {sent(1, 512), "SendBlock 2 [SentBlock 1]"},
                {ack(0), "Ignore [InvalidAck]"}, {sent(2, 512), "SendBlock 3 [SentBlock 2]"},
                {sent(3, 512), "SendBlock 4 [SentBlock 3]"}, {sent(4, 512), "Await [SentBlock 4]"},
                {ack(0), "Ignore [InvalidAck]"}, {ack(0), "Ignore [InvalidAck]"}},
            "block 4 acked 0 resends 0 awaiting 1 last 0 oack 0"},
        {"a copy while the window goes out acts", windowed(4), window(1, 2),
            {{ack(0), "ResendFrom 1 [InvalidAck]"}, {sent(1, 512), "SendBlock 2 [SentBlock 1]"},
                {ack(0), "Ignore [InvalidAck]"}},
            "block 1 acked 0 resends 0 awaiting 0 last 0 oack 0"},
        {"an ACK that moves the window lets the next copy act", windowed(4), window(1, 4),
            {{ack(0), "ResendFrom 1 [InvalidAck]"}, {ack(2), "SendBlock 3 [ValidAck]"},
                {sent(3, 512), "SendBlock 4 [SentBlock 3]"}, {ack(2), "ResendFrom 3 [InvalidAck]"},
                {sent(3, 512), "SendBlock 4 [SentBlock 3]"}, {ack(2), "Ignore [InvalidAck]"}},
            "block 3 acked 2 resends 0 awaiting 0 last 0 oack 0"},
        // Silence after the copy's resend is a time-out like any other.
        {"copies alone cannot keep a session alive", windowed(4), resent,
            {{ack(0, 12.0), "Ignore [InvalidAck]"}, {silence(12.0), "Ignore"}, {silence(15.0), "AbortDead"}},
            "block 4 acked 0 resends 3 awaiting 1 last 0 oack 0"},
        {"nothing out, no copy acts", dueAfter(windowed(4), 4), {}, {{ack(4), "Ignore [InvalidAck]"}},
            "block 4 acked 4 resends 0 awaiting 0 last 0 oack 0"},
    });
}

TEST(TransferStateTest, DueSendAndWindowGoingOut)
{
    TransferState state = negotiated(3);
    EXPECT_EQ(render(dueSend(state)), "SendOack");
    EXPECT_TRUE(packetDue(state));
    EXPECT_FALSE(windowGoingOut(state));
    oackSent(state, 0.0);
    EXPECT_EQ(render(dueSend(state)), "Await");
    EXPECT_FALSE(packetDue(state));
    ackArrived(state, 0, 0.0);
    EXPECT_EQ(render(dueSend(state)), "SendBlock 1");
    EXPECT_TRUE(packetDue(state));
    EXPECT_FALSE(windowGoingOut(state));
    blockSent(state, 1, 512, 0.0);
    EXPECT_EQ(render(dueSend(state)), "SendBlock 2");
    EXPECT_TRUE(packetDue(state));
    EXPECT_TRUE(windowGoingOut(state));
    blockSent(state, 2, 512, 0.0);
    blockSent(state, 3, 512, 0.0);
    EXPECT_EQ(render(dueSend(state)), "Await");
    EXPECT_FALSE(packetDue(state));
    EXPECT_FALSE(windowGoingOut(state));
}

// When the resend falls due, and that the time-out test acts exactly when
// resendDue says it is due: a wait planned from one cannot miss the other.
TEST(TransferStateTest, ResendDue)
{
    struct Case {
        const char* Name;
        TransferState Start;
        std::vector<Event> Before;
        double Now;
        bool Due;
        double After;
    };
    const std::vector<Case> cases = {
        {"nothing out: never", lockStep(), {}, 100.0, false, HUGE_VAL},
        {"within the time-out", lockStep(), {sent(1, 512, 10.0)}, 11.0, false, 13.0},
        {"exactly the time-out", lockStep(), {sent(1, 512, 10.0)}, 13.0, false, 13.0},
        {"past the time-out", lockStep(), {sent(1, 512, 10.0)}, 13.5, true, 13.0},
        {"stepped back within the time-out", lockStep(), {sent(1, 512, 10.0)}, 8.0, false, 13.0},
        {"stepped back exactly the time-out", lockStep(), {sent(1, 512, 10.0)}, 7.0, false, 13.0},
        {"stepped back 10 s", lockStep(), {sent(1, 512, 10.0)}, 0.0, true, 13.0},
        {"stepped back 100 s", lockStep(), {sent(1, 512, 100.0)}, 0.0, true, 103.0},
        {"the OACK by RetryTimeout", negotiated(1, 30), {oack(10.0)}, 13.5, true, 13.0},
        {"then the negotiated timeout", negotiated(1, 30), {oack(0.0), ack(0, 0.5), sent(1, 512, 10.0)}, 13.5,
            false, 40.0},
        {"a window out", windowed(2), window(1, 2, 10.0), 8.0, false, 13.0},
        {"a window going out: its blocks are due first", windowed(4), window(1, 2, 10.0), 100.0, false, HUGE_VAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TransferState state = c.Start;
        for (const Event& e : c.Before)
            apply(state, e);
        const ResendDue due = resendDue(state, c.Now);
        EXPECT_EQ(due.Now, c.Due);
        if (!c.Due) {
            EXPECT_EQ(due.After, c.After);
        }
        TransferState checked = state;
        EXPECT_EQ(timeChecked(checked, c.Now).Action != TransferAction::Ignore, c.Due);
    }
}

// A window's blocks counted from the last acknowledged one, also where the
// counter nears 2^32, and the block the counter cannot go past.
TEST(TransferStateTest, WindowArithmetic)
{
    struct Case {
        const char* Name;
        uint32_t WindowSize;
        uint32_t Acked;
        uint32_t Block;
        bool Opens;
        uint32_t BlocksFrom;
    };
    const uint32_t top = UINT32_MAX;
    const std::vector<Case> cases = {
        {"lock-step: the next block", 1, 7, 8, true, 1},
        {"lock-step: past it", 1, 7, 9, false, 0},
        {"the window's first", 4, 8, 9, true, 4},
        {"its second", 4, 8, 10, false, 3},
        {"its last", 4, 8, 12, false, 1},
        {"past its end", 4, 8, 13, false, 0},
        {"the acknowledged block", 4, 8, 8, false, 0},
        {"across 65535", 4, 65534, 65536, false, 3},
        {"near 2^32", 4, top - 2, top, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TransferState state = dueAfter(windowed(c.WindowSize), c.Acked);
        EXPECT_EQ(isWindowed(state), c.WindowSize >= 2);
        EXPECT_EQ(opensWindow(state, c.Block), c.Opens);
        EXPECT_EQ(windowBlocksFrom(state, c.Block), c.BlocksFrom);
    }
    EXPECT_FALSE(blockCounterSpent(dueAfter(lockStep(), top - 1)));
    EXPECT_TRUE(blockCounterSpent(dueAfter(lockStep(), top)));
}

} // namespace
