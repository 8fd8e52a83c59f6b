// The hand-off of requests to the service loops: which loop a request goes
// to, the MaxConn reservation over all loops, and the route of a client that
// lasts while its session or its hand-offs do.
#include "tftp/hand_off.h"

#include <gtest/gtest.h>

#include <optional>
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

// One step of a script: a client's request, or a loop's part.
struct Step {
    enum Kind { Request, Admit, Refuse, Close } What;
    int Client;
    std::optional<int> Loop; // Request: the loop expected (none: refused at MaxConn)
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

TEST(HandOff, RoutingReservationsAndRoutes)
{
    struct Case {
        const char* Label;
        int Loops;
        int32_t MaxConn;
        std::vector<Step> Steps;
    };
    using S = Step;
    // In the MaxConn script, two requests fill the limit of 2 and client 3 is refused. Client 1
    // still gets through to loop 0 because its session is there, and refusing that hand-off frees
    // nothing, so client 4 is turned away until the close gives a place back.
    const std::vector<Case> cases = {
        {"one each, ties to the lowest", 3, 10,
            {{S::Request, 1, 0}, {S::Request, 2, 1}, {S::Request, 3, 2}, {S::Request, 4, 0}}},
        {"hand-offs in flight count as load", 2, 10,
            {{S::Request, 1, 0}, {S::Request, 2, 1}, {S::Admit, 1, 0}, {S::Request, 3, 0}}},
        {"a client with a session goes to its loop", 2, 10,
            {{S::Request, 1, 0}, {S::Admit, 1, 0}, {S::Request, 2, 1}, {S::Admit, 2, 1}, {S::Request, 3, 0},
                {S::Admit, 3, 0}, {S::Request, 2, 1}, {S::Refuse, 2, 1}}},
        {"a client being handed goes to that loop", 4, 10, {{S::Request, 1, 0}, {S::Request, 1, 0}}},
        {"MaxConn over all loops", 3, 2,
            {{S::Request, 1, 0}, {S::Request, 2, 1}, {S::Request, 3, std::nullopt}, {S::Admit, 1, 0},
                {S::Request, 1, 0}, {S::Refuse, 1, 0}, {S::Request, 4, std::nullopt}, {S::Close, 1, 0},
                {S::Request, 4, 0}}},
        {"a request that does not become a session gives its reservation back", 2, 1,
            {{S::Request, 1, 0}, {S::Refuse, 1, 0}, {S::Request, 2, 0}}},
        {"the route goes with the session", 3, 10,
            {{S::Request, 1, 0}, {S::Admit, 1, 0}, {S::Request, 2, 1}, {S::Admit, 2, 1}, {S::Close, 1, 0},
                {S::Request, 3, 0}, {S::Request, 1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        HandOffs handOffs;
        setUpHandOffs(handOffs, c.Loops, c.MaxConn);
        std::vector<HandOff> pending; // taken from a queue, not yet admitted or refused
        for (size_t i = 0; i < c.Steps.size(); ++i) {
            const Step& step = c.Steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (step.What) {
            case Step::Request: {
                const std::optional<Routed> routed = routeRequest(handOffs, Host, port(step.Client), "r");
                // A fatal check, since later steps of the script build on this routing.
                ASSERT_EQ(routed.has_value(), step.Loop.has_value());
                if (routed) {
                    EXPECT_EQ(routed->Loop, *step.Loop);
                }
                break;
            }
            case Step::Admit:
            case Step::Refuse: {
                HandOff handOff = takeFor(handOffs, *step.Loop, step.Client);
                // A session needs a reservation, so a hand-off that came without one must get it
                // before it is admitted.
                if (step.What == Step::Admit && !handOff.Reserved) {
                    ASSERT_TRUE(reserveSession(handOffs, *step.Loop));
                }
                if (step.What == Step::Admit)
                    handOff.Reserved = true;
                finishHandOff(handOffs, *step.Loop, handOff, step.What == Step::Admit);
                break;
            }
            case Step::Close:
                releaseSession(handOffs, *step.Loop, Host, port(step.Client));
                break;
            }
        }
    }
}

TEST(HandOff, WakeOnlyWhenTheQueueWasEmptyAndStopAfterTheQueue)
{
    HandOffs handOffs;
    setUpHandOffs(handOffs, 1, 10);
    EXPECT_TRUE(routeRequest(handOffs, Host, port(1), "a")->Wake);
    EXPECT_FALSE(routeRequest(handOffs, Host, port(2), "b")->Wake);
    stopHandOffs(handOffs);
    EXPECT_FALSE(loopStopping(handOffs, 0)) << "two hand-offs are still queued";
    EXPECT_EQ(outstandingWork(handOffs), 4u); // two reserved, two in flight
    std::deque<HandOff> taken = takeHandOffs(handOffs, 0);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].Request, "a");
    EXPECT_EQ(taken[1].Request, "b");
    // Only the queue holds a loop back: both hand-offs are taken but unfinished here, and the loop
    // may stop.
    EXPECT_TRUE(loopStopping(handOffs, 0));
    EXPECT_TRUE(routeRequest(handOffs, Host, port(3), "c")->Wake);
    for (const HandOff& handOff : taken)
        finishHandOff(handOffs, 0, handOff, false);
    // Routing "c" raised the work from 4 to 6; each of the two refusals drops a reservation and a
    // hand-off in flight, which leaves 2.
    EXPECT_EQ(outstandingWork(handOffs), 2u); // "c"
}

} // namespace
