// The hand-off of requests to the service loops, driven by the bytes and
// checked against a model of its rules: every accepted request reaches
// exactly one loop (the loop of its client's session, else the least
// loaded, ties to the lowest), a client with a request on its way is a
// duplicate, none is accepted beyond MaxConn, a request at MaxConn is
// undecided exactly while some reservation is provisional, and the
// reservations, the loads, the routes and the counts in flight add up after
// every step.
//
// Input: the number of loops and MaxConn, then one byte per step:
//   low 2 bits 0: a request from client (byte >> 2) % 16
//              1: loop (byte >> 2) % loops settles its sessions of the last
//                 take, then takes its queue; each hand-off that is no
//                 duplicate becomes a session when the next byte is odd,
//                 and a provisional one settles at once when its bit 1 is set
//              2: loop (byte >> 2) % loops settles, then closes its oldest
//                 session
//              3: loop (byte >> 2) % loops reserves one more (a request
//                 that came unreserved), then gives it back
#include "fuzz_support.h"
#include "tftp/client_key.h"
#include "tftp/hand_off.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace {

// Decodes the input into steps and plays each one on a real HandOffs and on a plain Model, then
// compares the two. LLVMFuzzerTestOneInput sets up both sides and picks the step; request and
// takeQueue predict each result from the Model before updating it, and checkCounts recomputes the
// totals after the step. The Model stores just sessions, queues and unsettled counts, so loads,
// reservations and routes are derived afresh and cannot drift along with the counters under test.
// A step that changes one side has to change the other before checkCounts runs.
constexpr uint32_t Host = 0x0100007F;
// Client n is the port 40000 + n on the one Host, so clients differ by port alone.
constexpr int Clients = 16;

// The expected state, one vector entry per loop. The flag in Queued is true when the request took
// a new reservation, and false when its client already had a session whose reservation covers it.
struct Model {
    int Loops = 1;
    int32_t MaxConn = 1;
    std::vector<std::vector<int>> Sessions;                // per loop: its clients, oldest first
    std::vector<std::vector<std::pair<int, bool>>> Queued; // per loop: client, reserved
    std::vector<uint32_t> Unsettled;                       // per loop: provisional sessions
};

// A reservation is provisional from the moment its request is queued until its session is settled,
// so both the unsettled sessions and the reserved queue entries count.
uint32_t provisional(const Model& model)
{
    uint32_t count = 0;
    for (int loop = 0; loop < model.Loops; ++loop) {
        count += model.Unsettled[static_cast<size_t>(loop)];
        for (const auto& [client, reserved] : model.Queued[static_cast<size_t>(loop)])
            count += reserved;
    }
    return count;
}

// Calls settleHandOff once per unsettled session of this loop and leaves the model's count at
// zero.
void settle(HandOffs& handOffs, Model& model, int loop)
{
    for (; model.Unsettled[static_cast<size_t>(loop)] != 0; --model.Unsettled[static_cast<size_t>(loop)])
        settleHandOff(handOffs);
}

// Returns -1 when the client has no session; request and checkCounts rely on that being below
// every loop number.
int loopOfSession(const Model& model, int client)
{
    for (int loop = 0; loop < model.Loops; ++loop) {
        const auto& sessions = model.Sessions[static_cast<size_t>(loop)];
        if (std::find(sessions.begin(), sessions.end(), client) != sessions.end())
            return loop;
    }
    return -1;
}

int loopOfQueued(const Model& model, int client)
{
    for (int loop = 0; loop < model.Loops; ++loop) {
        for (const auto& [queued, reserved] : model.Queued[static_cast<size_t>(loop)])
            if (queued == client)
                return loop;
    }
    return -1;
}

// Unreserved entries add nothing: with 2 sessions, one reserved and one unreserved entry queued,
// the load is 3.
uint32_t load(const Model& model, int loop)
{
    uint32_t count = static_cast<uint32_t>(model.Sessions[static_cast<size_t>(loop)].size());
    for (const auto& [client, reserved] : model.Queued[static_cast<size_t>(loop)])
        count += reserved;
    return count;
}

// Compares every counter and every client's route with values worked out from the model. It holds
// between steps only, since takeQueue changes the two sides at different moments.
void checkCounts(HandOffs& handOffs, const Model& model)
{
    uint32_t reserved = 0;
    uint32_t inFlight = 0;
    for (int loop = 0; loop < model.Loops; ++loop) {
        const uint32_t expected = load(model, loop);
        FUZZ_CHECK(handOffs.Load[static_cast<size_t>(loop)] == expected,
            "loop " + std::to_string(loop) + " load " + std::to_string(handOffs.Load[static_cast<size_t>(loop)]) +
                ", model " + std::to_string(expected));
        FUZZ_CHECK(handOffs.Queues[static_cast<size_t>(loop)]->Waiting.size() ==
                model.Queued[static_cast<size_t>(loop)].size(),
            "loop " + std::to_string(loop) + " queue length");
        reserved += expected;
        inFlight += static_cast<uint32_t>(model.Queued[static_cast<size_t>(loop)].size());
    }
    FUZZ_CHECK(handOffs.Reserved == reserved,
        "reservations " + std::to_string(handOffs.Reserved) + ", model " + std::to_string(reserved));
    FUZZ_CHECK(reserved <= static_cast<uint32_t>(model.MaxConn), "more reserved than MaxConn");
    FUZZ_CHECK(handOffs.InFlight == inFlight, "in flight");
    FUZZ_CHECK(handOffs.Provisional == provisional(model), "provisional reservations");
    for (int loop = 0; loop < model.Loops; ++loop)
        FUZZ_CHECK(handOffs.Pending[static_cast<size_t>(loop)] == model.Queued[static_cast<size_t>(loop)].size(),
            "loop " + std::to_string(loop) + " pending");
    // A reserved request still in a queue counts twice, as a reservation and as in flight: one
    // session and one such request make 2 + 1 = 3.
    FUZZ_CHECK(outstandingWork(handOffs) == reserved + inFlight, "outstanding work");
    for (int client = 0; client < Clients; ++client) {
        const int sessionLoop = loopOfSession(model, client);
        const int queuedLoop = loopOfQueued(model, client);
        FUZZ_CHECK(sessionLoop < 0 || queuedLoop < 0 || sessionLoop == queuedLoop, "a client in two loops");
        // A route is used once by the session and once by each queued request, so a client with a
        // session and a request on its way has 2 uses.
        uint32_t uses = sessionLoop >= 0 ? 1 : 0;
        for (const auto& queue : model.Queued)
            uses += static_cast<uint32_t>(
                std::count_if(queue.begin(), queue.end(), [&](const auto& entry) { return entry.first == client; }));
        const auto route = handOffs.LoopOfClient.find(clientKey(Host, 40000u + client));
        if (uses == 0) {
            FUZZ_CHECK(route == handOffs.LoopOfClient.end(), "a route without a session or hand-off");
            continue;
        }
        FUZZ_CHECK(route != handOffs.LoopOfClient.end(), "no route for client " + std::to_string(client));
        FUZZ_CHECK(route->second.Uses == uses, "route uses of client " + std::to_string(client));
        // Either both loops are equal or at least one is -1, so the larger is the loop that the
        // client belongs to.
        FUZZ_CHECK(
            route->second.Loop == std::max(sessionLoop, queuedLoop), "route loop of client " + std::to_string(client));
    }
}

// The real call comes first, but the model still holds the state from before it, which is what the
// expectations need. The order of the cases matters: a duplicate is recognised before the limit is
// looked at, and a client with a session passes even at MaxConn because it needs no new
// reservation.
void request(HandOffs& handOffs, Model& model, int client)
{
    const Routed result = routeRequest(handOffs, Host, 40000u + static_cast<uint32_t>(client), "r");
    if (loopOfQueued(model, client) >= 0) {
        FUZZ_CHECK(result.Outcome == RouteOutcome::Duplicate, "a second request on its way");
        return;
    }
    int expectedLoop = loopOfSession(model, client);
    const bool routed = expectedLoop >= 0;
    uint32_t reserved = 0;
    for (int loop = 0; loop < model.Loops; ++loop)
        reserved += load(model, loop);
    if (!routed && reserved >= static_cast<uint32_t>(model.MaxConn)) {
        const RouteOutcome expected = provisional(model) != 0 ? RouteOutcome::Undecided : RouteOutcome::AtMaxConn;
        FUZZ_CHECK(result.Outcome == expected, "at MaxConn");
        return;
    }
    if (!routed) {
        expectedLoop = 0;
        // The strict comparison keeps the lowest loop on a tie: loads 2, 1, 1 give loop 1.
        for (int loop = 1; loop < model.Loops; ++loop)
            if (load(model, loop) < load(model, expectedLoop))
                expectedLoop = loop;
    }
    FUZZ_CHECK(result.Outcome == RouteOutcome::Queued, "refused below MaxConn or with a route");
    FUZZ_CHECK(result.Loop == expectedLoop,
        "went to loop " + std::to_string(result.Loop) + ", model " + std::to_string(expectedLoop));
    auto& queue = model.Queued[static_cast<size_t>(expectedLoop)];
    // Has to be checked before the entry is added below, while the model's queue is still as
    // routeRequest found it.
    FUZZ_CHECK(result.Wake == queue.empty(), "wake-up only onto an empty queue");
    queue.emplace_back(client, !routed);
}

// Takes data by reference, so the choice bytes used here are not read again as steps. Once the
// input has run out the choice is 0, which refuses the request.
void takeQueue(HandOffs& handOffs, Model& model, int loop, const uint8_t*& data, const uint8_t* end)
{
    settle(handOffs, model, loop);
    std::deque<HandOff> taken = takeHandOffs(handOffs, loop);
    auto& queued = model.Queued[static_cast<size_t>(loop)];
    FUZZ_CHECK(taken.size() == queued.size(), "taken " + std::to_string(taken.size()));
    for (size_t i = 0; i < taken.size(); ++i) {
        HandOff& handOff = taken[i];
        const int client = queued[i].first;
        FUZZ_CHECK(handOff.Port == 40000u + static_cast<uint32_t>(client) && handOff.Reserved == queued[i].second,
            "hand-off out of order");
        auto& sessions = model.Sessions[static_cast<size_t>(loop)];
        // The client's session is still open, so the hand-off ends without a new one and uses up
        // no choice byte.
        const bool duplicate = std::find(sessions.begin(), sessions.end(), client) != sessions.end();
        bool becomes = false;
        bool settleNow = false;
        if (!duplicate) {
            const uint8_t choice = data < end ? *data++ : 0;
            const bool wanted = (choice & 1) != 0;
            settleNow = (choice & 2) != 0;
            // The session that covered this request was closed while it waited, so it needs a
            // reservation of its own. That can fail when others have filled MaxConn meanwhile, and
            // then no session begins.
            if (wanted && !handOff.Reserved)
                handOff.Reserved = reserveSession(handOffs, loop);
            becomes = wanted && handOff.Reserved;
        }
        finishHandOff(handOffs, loop, handOff, becomes);
        if (becomes)
            sessions.push_back(client);
        if (becomes && handOff.Provisional) {
            if (settleNow)
                settleHandOff(handOffs);
            else
                ++model.Unsettled[static_cast<size_t>(loop)];
        }
    }
    // Cleared only now because the loop reads the expected entries by index.
    queued.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    Model model;
    model.Loops = 1 + data[0] % 8;
    model.MaxConn = 1 + data[1] % 16;
    model.Sessions.resize(static_cast<size_t>(model.Loops));
    model.Queued.resize(static_cast<size_t>(model.Loops));
    model.Unsettled.resize(static_cast<size_t>(model.Loops));
    HandOffs handOffs;
    setUpHandOffs(handOffs, model.Loops, model.MaxConn);
    const uint8_t* end = data + size;
    // The header has no increment: reading the step byte advances the position, and takeQueue may
    // advance it further.
    for (const uint8_t* at = data + 2; at < end;) {
        const uint8_t step = *at++;
        // Step byte 37 has low bits 1 and gives 9 here: with 4 loops, loop 1 takes its queue.
        const int which = step >> 2;
        const int loop = which % model.Loops;
        switch (step & 3) {
        case 0:
            request(handOffs, model, which % Clients);
            break;
        case 1:
            takeQueue(handOffs, model, loop, at, end);
            break;
        case 2: {
            // Settling first keeps Unsettled from counting a session that is about to go.
            settle(handOffs, model, loop);
            auto& sessions = model.Sessions[static_cast<size_t>(loop)];
            if (sessions.empty())
                break;
            releaseReservation(handOffs, loop);
            // Gives up the session's use of the route only; a request of the same client still in
            // the queue keeps the route alive.
            releaseRoute(handOffs, Host, 40000u + static_cast<uint32_t>(sessions.front()));
            sessions.erase(sessions.begin());
            break;
        }
        case 3: {
            uint32_t reserved = 0;
            for (int other = 0; other < model.Loops; ++other)
                reserved += load(model, other);
            const bool got = reserveSession(handOffs, loop);
            FUZZ_CHECK(got == (reserved < static_cast<uint32_t>(model.MaxConn)), "reservation against MaxConn");
            if (got) {
                // Undone directly on the counters, under their lock. The model never saw this
                // reservation, so checkCounts fails if reserveSession changed any other count it
                // compares.
                std::lock_guard<std::mutex> guard(handOffs.Lock);
                --handOffs.Reserved;
                --handOffs.Load[static_cast<size_t>(loop)];
            }
            break;
        }
        }
        // Also runs after steps that changed nothing, such as a duplicate or a close without
        // sessions, to show that they left the counts alone.
        checkCounts(handOffs, model);
    }
    return 0;
}
