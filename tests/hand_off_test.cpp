// The hand-off of requests to the service loops: which loop a request goes
// to, the MaxConn reservation over all loops, and the route of a client that
// lasts while its session or its hand-offs do.
#include "tftp/hand_off.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Plays scripts of requests, admissions, refusals and closes against a HandOffs object in one
// thread, without sockets, so each routing result is exact. A request enters through routeRequest
// and waits in its loop's queue; takeHandOffs empties that queue, and finishHandOff settles each
// hand-off as a session or not. releaseSession later ends a session. The steps share the counts in
// one HandOffs, so each expected loop depends on the steps before it.
constexpr uint32_t Host = 0x0100007F; // 127.0.0.1 as delivered

uint32_t port(int client)
{
    return static_cast<uint32_t>(40000 + client);
}

// One step of a script: a client's request, or a loop's part. A loop takes
// a hand-off up as the server does (takeUpHandOff): Admit has admission
// hold or take the reservation, Refuse judges it no session, and the steps
// During come in the loop's service that follows, before a provisional
// reservation settles. Close is closeSession's release.
struct Step {
    enum Kind { Request, Admit, Refuse, Close } What;
    int Client;
    int Loop; // Request: the loop expected when Queued
    RouteOutcome Outcome = RouteOutcome::Queued;
    std::vector<Step> During{};
};

// Takes the hand-off of the client from its loop's queue.
HandOff takeFor(HandOffs& handOffs, int loop, int client)
{
    // takeHandOffs empties the whole queue, so a script may take from a loop only while exactly
    // one hand-off waits there; two would fail the size check.
    std::deque<HandOff> taken = takeHandOffs(handOffs, loop);
    EXPECT_EQ(taken.size(), 1u);
    if (taken.empty())
        return {};
    EXPECT_EQ(taken.front().Port, port(client));
    return taken.front();
}

void runSteps(HandOffs& handOffs, const std::vector<Step>& steps)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        LoopHandOffs loop{&handOffs, step.Loop, false};
        switch (step.What) {
        case Step::Request: {
            const Routed routed = routeRequest(handOffs, Host, port(step.Client), "r");
            EXPECT_EQ(routed.Outcome, step.Outcome);
            if (routed.Outcome == RouteOutcome::Queued) {
                EXPECT_EQ(routed.Loop, step.Loop);
            }
            break;
        }
        case Step::Admit:
        case Step::Refuse: {
            HandOff handOff = takeFor(handOffs, step.Loop, step.Client);
            const bool admitted = takeUpHandOff(
                loop, handOff, [&] { return step.What == Step::Admit && holdSessionReservation(loop); },
                [&] { runSteps(handOffs, step.During); });
            EXPECT_EQ(admitted, step.What == Step::Admit);
            break;
        }
        case Step::Close:
            releaseLoopReservation(loop);
            releaseLoopRoute(loop, Host, port(step.Client));
            break;
        }
    }
}

TEST(HandOff, RoutingReservationsAndRoutes)
{
    struct Case {
        const char* Label;
        int Loops;
        int32_t MaxConn;
        std::vector<Step> Steps;
    };
    using S = Step;
    constexpr auto Queued = RouteOutcome::Queued;
    constexpr auto AtMaxConn = RouteOutcome::AtMaxConn;
    constexpr auto Duplicate = RouteOutcome::Duplicate;
    constexpr auto Undecided = RouteOutcome::Undecided;
    const std::vector<Case> cases = {
        {"one each, ties to the lowest", 3, 10,
            {{S::Request, 1, 0}, {S::Request, 2, 1}, {S::Request, 3, 2}, {S::Request, 4, 0}}},
        {"hand-offs in flight count as load", 2, 10,
            {{S::Request, 1, 0}, {S::Request, 2, 1}, {S::Admit, 1, 0}, {S::Request, 3, 0}}},
        {"a client with a session goes to its loop", 2, 10,
            {{S::Request, 1, 0}, {S::Admit, 1, 0}, {S::Request, 2, 1}, {S::Admit, 2, 1}, {S::Request, 3, 0},
                {S::Admit, 3, 0}, {S::Request, 2, 1}, {S::Refuse, 2, 1}}},
        {"a client with a request on its way: a duplicate, however often", 4, 10,
            {{S::Request, 1, 0}, {S::Request, 1, 0, Duplicate}, {S::Request, 1, 0, Duplicate}, {S::Admit, 1, 0},
                {S::Request, 1, 0}, {S::Request, 1, 0, Duplicate}}},
        {"MaxConn over all loops, once the reservations have settled", 3, 2,
            {{S::Request, 1, 0}, {S::Request, 2, 1}, {S::Request, 3, 0, Undecided},
                {S::Admit, 1, 0, Queued, {{S::Request, 3, 0, Undecided}}}, {S::Request, 3, 0, Undecided},
                {S::Admit, 2, 1}, {S::Request, 3, 0, AtMaxConn}, {S::Request, 1, 0}, {S::Refuse, 1, 0},
                {S::Request, 4, 0, AtMaxConn}, {S::Close, 1, 0}, {S::Request, 4, 0}}},
        {"a provisional request refused at once makes room", 2, 1,
            {{S::Request, 1, 0}, {S::Request, 2, 0, Undecided}, {S::Refuse, 1, 0}, {S::Request, 2, 0}}},
        {"a session closed in its first service makes room", 2, 1,
            {{S::Request, 1, 0}, {S::Admit, 1, 0, Queued, {{S::Request, 2, 0, Undecided}, {S::Close, 1, 0}}},
                {S::Request, 2, 0}}},
        {"the route goes with the session", 3, 10,
            {{S::Request, 1, 0}, {S::Admit, 1, 0}, {S::Request, 2, 1}, {S::Admit, 2, 1}, {S::Close, 1, 0},
                {S::Request, 3, 0}, {S::Request, 1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        HandOffs handOffs;
        setUpHandOffs(handOffs, c.Loops, c.MaxConn);
        runSteps(handOffs, c.Steps);
    }
}

TEST(HandOff, WakeOnlyWhenTheQueueWasEmptyAndStopAfterTheQueue)
{
    HandOffs handOffs;
    setUpHandOffs(handOffs, 1, 10);
    EXPECT_TRUE(routeRequest(handOffs, Host, port(1), "a").Wake);
    EXPECT_FALSE(routeRequest(handOffs, Host, port(2), "b").Wake);
    stopHandOffs(handOffs);
    EXPECT_FALSE(loopStopping(handOffs, 0)) << "two hand-offs are still queued";
    EXPECT_EQ(outstandingWork(handOffs), 4u); // two reserved, two in flight
    std::deque<HandOff> taken = takeHandOffs(handOffs, 0);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].Request, "a");
    EXPECT_EQ(taken[1].Request, "b");
    EXPECT_TRUE(loopStopping(handOffs, 0));
    EXPECT_TRUE(routeRequest(handOffs, Host, port(3), "c").Wake);
    for (const HandOff& handOff : taken)
        finishHandOff(handOffs, 0, handOff, false);
    EXPECT_EQ(outstandingWork(handOffs), 2u); // "c"
}

// What the loops give back reaches the main thread in the order they gave
// it, a wake-up owed only when none was waiting, and none past the bound.
TEST(HandOff, GivenBackInOrderWithinItsBound)
{
    HandOffs handOffs;
    setUpHandOffs(handOffs, 2, 10);
    std::deque<GivenBackDatagram> first = {{Host, port(1), {}, "a"}, {Host, port(2), {}, "b"}};
    std::deque<GivenBackDatagram> second = {{Host, port(3), {}, "c"}};
    EXPECT_TRUE(giveBack(handOffs, first));
    EXPECT_TRUE(first.empty());
    EXPECT_FALSE(giveBack(handOffs, second));
    std::deque<GivenBackDatagram> taken = takeGivenBack(handOffs);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].Datagram + taken[1].Datagram + taken[2].Datagram, "abc");
    EXPECT_TRUE(takeGivenBack(handOffs).empty());

    std::deque<GivenBackDatagram> flood(GivenBackLimit + 10, GivenBackDatagram{Host, port(4), {}, "x"});
    giveBack(handOffs, flood);
    EXPECT_EQ(takeGivenBack(handOffs).size(), GivenBackLimit);
}

// A loop's queue holds at most so many requests of so many bytes, counted
// until the loop has judged them (taking the queue does not empty it); the
// request past the bound is dropped, and one fits again once one is judged.
TEST(HandOff, QueueBoundCountsRequestsUntilTheyAreJudged)
{
    struct Case {
        const char* Label;
        uint32_t Limit;
        size_t BytesLimit;
        size_t RequestBytes;
        int Fit; // requests queued before the drop
    };
    const std::vector<Case> cases = {
        {"by count", 3, 1000, 10, 3},
        {"by bytes", 100, 100, 30, 3},
        {"bytes to the last one", 100, 90, 30, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        HandOffs handOffs;
        setUpHandOffs(handOffs, 1, 1000);
        handOffs.QueueLimit = c.Limit;
        handOffs.QueueBytesLimit = c.BytesLimit;
        const std::string request(c.RequestBytes, 'r');
        int client = 0;
        for (; client < c.Fit; ++client)
            ASSERT_EQ(routeRequest(handOffs, Host, port(client), request).Outcome, RouteOutcome::Queued);
        EXPECT_EQ(routeRequest(handOffs, Host, port(client), request).Outcome, RouteOutcome::QueueFull);
        std::deque<HandOff> taken = takeHandOffs(handOffs, 0);
        ASSERT_EQ(taken.size(), static_cast<size_t>(c.Fit));
        EXPECT_EQ(routeRequest(handOffs, Host, port(client), request).Outcome, RouteOutcome::QueueFull)
            << "taken, not yet judged";
        finishHandOff(handOffs, 0, taken.front(), false);
        EXPECT_EQ(routeRequest(handOffs, Host, port(client), request).Outcome, RouteOutcome::Queued);
        EXPECT_EQ(routeRequest(handOffs, Host, port(client + 1), request).Outcome, RouteOutcome::QueueFull);
    }
}

} // namespace

namespace {

// SinglePort=1: a session's datagram follows its client's route behind what
// is queued there, holds no reservation, leaves a request of the client on
// its way pending, and once taken back leaves the counts as they were.
TEST(HandOff, SessionDatagramsFollowTheClientsRoute)
{
    HandOffs handOffs;
    setUpHandOffs(handOffs, 2, 4);
    EXPECT_EQ(routeSessionDatagram(handOffs, Host, port(1), "ack").Outcome, RouteOutcome::NoRoute);

    ASSERT_EQ(routeRequest(handOffs, Host, port(1), "r").Outcome, RouteOutcome::Queued);
    LoopHandOffs loop{&handOffs, 0, false};
    HandOff request = takeFor(handOffs, 0, 1);
    takeUpHandOff(loop, request, [&] { return holdSessionReservation(loop); }, [] {});
    const uint32_t settled = outstandingWork(handOffs);

    // The client's ERROR, then its new request, reach the same loop in order.
    const Routed routed = routeSessionDatagram(handOffs, Host, port(1), "error");
    EXPECT_EQ(routed.Outcome, RouteOutcome::Queued);
    EXPECT_EQ(routed.Loop, 0);
    EXPECT_TRUE(routed.Wake);
    ASSERT_EQ(routeRequest(handOffs, Host, port(1), "again").Outcome, RouteOutcome::Queued);
    EXPECT_EQ(routeSessionDatagram(handOffs, Host, port(2), "ack").Outcome, RouteOutcome::NoRoute);
    std::deque<HandOff> taken = takeHandOffs(handOffs, 0);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_TRUE(taken[0].SessionDatagram);
    EXPECT_FALSE(taken[0].Reserved);
    EXPECT_EQ(taken[0].Request, "error");
    EXPECT_EQ(taken[1].Request, "again");

    // Taking the datagram back leaves the request on its way a duplicate's
    // reason, and the counts as before it.
    finishHandOff(handOffs, 0, taken[0], false);
    EXPECT_EQ(routeRequest(handOffs, Host, port(1), "third").Outcome, RouteOutcome::Duplicate);
    finishHandOff(handOffs, 0, taken[1], false);
    EXPECT_EQ(outstandingWork(handOffs), settled);
    releaseLoopReservation(loop);
    releaseLoopRoute(loop, Host, port(1));
    EXPECT_EQ(outstandingWork(handOffs), 0u);
    EXPECT_EQ(routeSessionDatagram(handOffs, Host, port(1), "late").Outcome, RouteOutcome::NoRoute);
}

} // namespace
