// The wait a service pass plans from the session table: none while work is
// due, else up to the earliest resend deadline (rounded up, plus 1 ms) within
// the console's check interval, with a spin only after short round trips.
#include "core/settings.h"
#include "support/in_process_server.h"
#include "support/settable_clock.h"
#include "support/temp_dir.h"
#include "support/tftp_client.h"
#include "tftp/block_transfer.h"
#include "tftp/pass_wait.h"
#include "tftp/service_pass.h"
#include "tftp/session_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

using namespace std::chrono_literals;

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
    const std::vector<Plan> plans = {
        {"no session: the console's interval", {}, 0.0, 100},
        {"a block due", {awaiting(0.5), withOpcode(OpcodeReadRequest, 0)}, 0.0, 0},
        {"a request to reject", {withOpcode(OpcodeWriteRequest, 0)}, 0.0, 0},
        {"deadline far off", {awaiting(0.5)}, 0.0, 100},
        {"deadline in 62.5 ms", {awaiting(0.9375)}, 0.0, 64},
        {"the earliest deadline of two", {awaiting(0.5), awaiting(0.96875)}, 0.0, 33},
        {"deadline now: not yet expired", {awaiting(1.0)}, 0.0, 1},
        {"deadline passed", {awaiting(1.0009765625)}, 0.0, 0},
        {"clock stepped back less than the time-out", {awaiting(-0.5)}, 0.0, 100},
        {"short round trip: spin after the send", {awaiting(1.0 / 1048576, shortTrip)},
            Now - 1.0 / 1048576 + SpinBound, 100},
        {"long round trip: no spin", {awaiting(0.0, longTrip)}, 0.0, 100},
        {"round trip not known yet: no spin", {awaiting(0.0)}, 0.0, 100},
        {"clock stepped back after a short round trip: spin from now", {awaiting(-0.5, shortTrip)},
            Now + SpinBound, 100},
    };
    for (const Plan& plan : plans) {
        SCOPED_TRACE(plan.Name);
        const int slots = static_cast<int>(plan.Sessions.size()) + 1;
        server.resetSessions(slots);
        for (size_t i = 0; i < plan.Sessions.size(); ++i) {
            const int slot = static_cast<int>(i) + 1;
            occupySlot(inProcessLoop(), slot, plan.Sessions[i].Opcode);
            Session& session = inProcessLoop().Table.Sessions[slot];
            session.Transfer.AwaitingAck = plan.Sessions[i].Transfer.AwaitingAck;
            session.Transfer.LastSendTime = plan.Sessions[i].Transfer.LastSendTime;
            session.Transfer.LastRoundTrip = plan.Sessions[i].Transfer.LastRoundTrip;
        }
        const PassWait wait = planPassWait(inProcessLoop().Table, Now);
        EXPECT_EQ(wait.SpinUntil, plan.SpinUntil);
        EXPECT_EQ(wait.Milliseconds, plan.Milliseconds);
    }
}

// A clock stepped back by more than the time-out makes the resend due at
// once (timeChecked), so no wait may be planned for it, whatever the limit:
// a worker's would last until the clock came back past the send.
TEST(PassWait, NoneWhenTheClockSteppedBackPastTheTimeOut)
{
    ServerSettings settings;
    settings.RetryTimeout = 1;
    InProcessServer server(settings);
    for (const double steppedBack : {10.0, 100.0}) {
        for (const int limit : {ConsoleCheckMilliseconds, 60000}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(steppedBack)) + " s back, limit " + std::to_string(limit) + " ms");
            server.resetSessions(1);
            occupySlot(inProcessLoop(), 1, OpcodeReadRequest);
            inProcessLoop().Table.Sessions[1].Transfer.AwaitingAck = 1;
            inProcessLoop().Table.Sessions[1].Transfer.LastSendTime = Now + steppedBack;
            const PassWait wait = planPassWait(inProcessLoop().Table, Now, limit);
            EXPECT_EQ(wait.Milliseconds, 0);
            EXPECT_EQ(wait.SpinUntil, 0.0);
        }
    }
}

// SinglePort=1: a datagram held for a session is work due, so the pass does
// not wait for a socket it will never see again; taken, the wait is back.
TEST(PassWait, NoneWhileADatagramIsHeldForASession)
{
    ServerSettings settings;
    settings.RetryTimeout = 1;
    InProcessServer server(settings);
    server.resetSessions(1);
    occupySlot(inProcessLoop(), 1, OpcodeReadRequest);
    Session& session = inProcessLoop().Table.Sessions[1];
    session.Socket = SessionSocket::SharesServerSocket;
    session.Transfer.AwaitingAck = 1;
    session.Transfer.LastSendTime = Now - 0.5;
    EXPECT_EQ(planPassWait(inProcessLoop().Table, Now, 60000).Milliseconds, 501);
    holdSessionDatagram(inProcessLoop(), 1, TftpClient::ack(1));
    EXPECT_EQ(planPassWait(inProcessLoop().Table, Now, 60000).Milliseconds, 0);
    ASSERT_TRUE(takeHeldDatagram(inProcessLoop(), 1));
    EXPECT_EQ(inProcessLoop().PacketBuffer->Length, 4);
    EXPECT_EQ(planPassWait(inProcessLoop().Table, Now, 60000).Milliseconds, 501);
}

// A worker's pass: its wait (which a wake-up would end), then the sessions.
constexpr int WorkerWaitMilliseconds = 60000;

// With the server's clock stepped back past the time-out while a block
// awaits its ACK, the next passes take the time-out and resend the block
// without waiting, even with a worker's limit.
TEST(PassWait, ResendGoesOutOnTheNextPassAfterTheClockSteppedBack)
{
    TempDir root("tuskeld-pass-wait");
    const std::string content(700, 'x');
    root.write("a.bin", content);
    ServerSettings settings;
    settings.RootDir = root.path() + "/";
    settings.RetryTimeout = 1;
    InProcessServer server(settings);
    TftpClient client;
    const uint16_t port = server.openSession(1, "a.bin", client.localPort());
    SettableClock clock;
    sendNextBlock(inProcessLoop(), 1);
    ASSERT_TRUE(client.receive().has_value()) << "block 1 did not go out";
    clock.set(clock.now() - 10.0);

    for (const char* pass : {"the pass that takes the time-out", "the pass that resends"}) {
        SCOPED_TRACE(pass);
        std::future<void> done = std::async(std::launch::async, [] {
            waitForWatchedSockets(inProcessLoop(), WorkerWaitMilliseconds, PassSpin::Never);
            serviceActiveSessions(inProcessLoop());
        });
        if (done.wait_for(1s) != std::future_status::ready) {
            ADD_FAILURE() << "the pass waited";
            TftpClient stranger; // its datagram ends the wait and is dropped
            stranger.sendTo(port, "x");
        }
        done.get();
    }
    const auto resent = client.receive(0ms);
    ASSERT_TRUE(resent.has_value()) << "no resend";
    EXPECT_EQ(resent->Bytes, std::string("\0\3\0\1", 4) + content.substr(0, 512));
    EXPECT_EQ(inProcessLoop().Table.Sessions[1].Transfer.ResendCount, 1);
}

} // namespace
