// The wait a service pass plans from the session table: none while work is
// due, else up to the earliest resend deadline (rounded up, plus 1 ms) within
// the console's check interval, with a spin only after short round trips.
#include "core/settings.h"
#include "support/in_process_server.h"
#include "tftp/pass_wait.h"
#include "tftp/session_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Binary fractions, so that every difference below is exact.
constexpr double Now = 1024.0;

// One case: the sessions put into the table and the wait expected from planPassWait at the time
// Now.
struct Plan {
    const char* Name;
    std::vector<Session> Sessions; // in slots 1, 2, ...
    // An absolute time on the same scale as Now, not a duration; 0.0 means that no spin is
    // planned.
    double SpinUntil;
    int Milliseconds;
};

// A negative sentAgo puts the send after Now: awaiting(-10.0) gives a LastSendTime of 1034, as
// after a clock set back. A roundTrip of 0 stands for one not known yet.
Session awaiting(double sentAgo, double roundTrip = 0.0)
{
    Session session;
    session.Opcode = OpcodeReadRequest;
    session.Transfer.AwaitingAck = 1;
    session.Transfer.LastSendTime = Now - sentAgo;
    session.Transfer.LastRoundTrip = roundTrip;
    return session;
}

// The send is at Now, so its resend deadline is a full second off. A wait of 0 for such a session
// must come from its opcode or from AwaitingAck being 0, not from the time.
Session withOpcode(uint16_t opcode, uint8_t awaitingAck)
{
    Session session;
    session.Opcode = opcode;
    session.Transfer.AwaitingAck = awaitingAck;
    session.Transfer.LastSendTime = Now;
    return session;
}

TEST(PassWait, PlannedFromTheSessions)
{
    ServerSettings settings;
    settings.RetryTimeout = 1;
    InProcessServer server(settings);
    const double shortTrip = 1.0 / 65536; // about 15 us
    const double longTrip = 1.0 / 8192;   // about 122 us
    // With a timeout of 1 s, a send 0.9375 s ago leaves 62.5 ms, rounded up to 63, plus 1: 64. Of
    // two deadlines the nearer leaves 31.25 ms, so 32 + 1 = 33. A deadline exactly at Now still
    // waits 1 ms.
    const std::vector<Plan> plans = {
        {"no session: the console's interval", {}, 0.0, 100},
        {"a block due", {awaiting(0.5), withOpcode(OpcodeReadRequest, 0)}, 0.0, 0},
        {"a request to reject", {withOpcode(OpcodeWriteRequest, 0)}, 0.0, 0},
        {"deadline far off", {awaiting(0.5)}, 0.0, 100},
        {"deadline in 62.5 ms", {awaiting(0.9375)}, 0.0, 64},
        {"the earliest deadline of two", {awaiting(0.5), awaiting(0.96875)}, 0.0, 33},
        {"deadline now: not yet expired", {awaiting(1.0)}, 0.0, 1},
        {"deadline passed", {awaiting(1.0009765625)}, 0.0, 0},
        {"clock stepped back", {awaiting(-10.0)}, 0.0, 100},
        {"short round trip: spin after the send", {awaiting(1.0 / 1048576, shortTrip)},
            Now - 1.0 / 1048576 + SpinBound, 100},
        {"long round trip: no spin", {awaiting(0.0, longTrip)}, 0.0, 100},
        {"round trip not known yet: no spin", {awaiting(0.0)}, 0.0, 100},
        {"clock stepped back after a short round trip: spin from now", {awaiting(-10.0, shortTrip)},
            Now + SpinBound, 100},
    };
    for (const Plan& plan : plans) {
        SCOPED_TRACE(plan.Name);
        const int slots = static_cast<int>(plan.Sessions.size()) + 1;
        server.resetSessions(slots);
        for (size_t i = 0; i < plan.Sessions.size(); ++i) {
            const int slot = static_cast<int>(i) + 1;
            // Besides the opcode, just these three Transfer fields reach the table; a case that
            // sets another field of its Session has to copy it here too.
            occupySlot(slot, plan.Sessions[i].Opcode);
            Session& session = Table.Sessions[slot];
            session.Transfer.AwaitingAck = plan.Sessions[i].Transfer.AwaitingAck;
            session.Transfer.LastSendTime = plan.Sessions[i].Transfer.LastSendTime;
            session.Transfer.LastRoundTrip = plan.Sessions[i].Transfer.LastRoundTrip;
        }
        const PassWait wait = planPassWait(Now);
        // Exact equality holds because the expected value adds SpinBound last, to a send time that
        // is itself exact.
        EXPECT_EQ(wait.SpinUntil, plan.SpinUntil);
        EXPECT_EQ(wait.Milliseconds, plan.Milliseconds);
    }
}

} // namespace
