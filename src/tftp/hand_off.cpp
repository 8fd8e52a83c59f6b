/*
 * Spreads clients' datagrams over several service loops under one session limit. A request takes a
 * use of its client's route and, for a new client, a reservation before it is queued;
 * finishHandOff takes the queue counts back and, unless a session came of it, the use and any
 * reservation too. A session keeps both until releaseReservation and releaseRoute. Counts and
 * routes are under handOffs.Lock, each queue under its own lock, and datagrams for the main thread
 * under GivenBackLock; only queueHandOff holds two of these at once.
 */
#include "tftp/hand_off.h"

#include "tftp/client_key.h"

#include <utility>

namespace {

// Under handOffs.Lock.
void dropRoute(HandOffs& handOffs, uint32_t host, uint32_t port)
{
    const auto found = handOffs.LoopOfClient.find(clientKey(host, port));
    // A client with a session and one queued request has Uses 2; finishing the request leaves 1,
    // so the route stays with the session.
    if (found != handOffs.LoopOfClient.end() && --found->second.Uses == 0)
        handOffs.LoopOfClient.erase(found);
}

// Under handOffs.Lock.
void unreserve(HandOffs& handOffs, int loop)
{
    // Load adds up to Reserved over all loops, so the two move together. Both are unsigned: one
    // release too many wraps round to a huge count.
    --handOffs.Reserved;
    --handOffs.Load[static_cast<size_t>(loop)];
}

int leastLoadedLoop(const HandOffs& handOffs)
{
    size_t best = 0;
    for (size_t loop = 1; loop < handOffs.Load.size(); ++loop) {
        // Strictly less, so the lowest number wins a tie: loads 2, 1, 1 give loop 1.
        if (handOffs.Load[loop] < handOffs.Load[best])
            best = loop;
    }
    return static_cast<int>(best);
}

// Under handOffs.Lock: the loop's queue holds as much as it may already.
bool queueFull(const HandOffs& handOffs, size_t loop, size_t bytes)
{
    // The count is tested before this hand-off is added, the bytes with it: at a limit of 262144
    // with 262000 pending, 144 bytes still fit and 145 do not.
    return handOffs.Pending[loop] >= handOffs.QueueLimit ||
        handOffs.PendingBytes[loop] + bytes > handOffs.QueueBytesLimit;
}

// Under handOffs.Lock: counts the hand-off as the loop's and queues it; Wake
// when the queue was empty. The queue's lock within the routes' lock: the
// main thread alone routes, and no one takes the two the other way round.
void queueHandOff(HandOffs& handOffs, size_t loop, HandOff handOff, size_t bytes, Routed& routed)
{
    // The routes' lock is still held, so finishHandOff cannot take these counts down before they
    // have gone up.
    ++handOffs.InFlight;
    ++handOffs.Pending[loop];
    handOffs.PendingBytes[loop] += bytes;
    LoopQueue& queue = *handOffs.Queues[loop];
    const std::lock_guard<std::mutex> queueGuard(queue.Lock);
    // Read before the push and under the queue's lock: either the loop has emptied the queue and
    // must be woken, or this hand-off joins others it has yet to take.
    routed.Wake = queue.Waiting.empty();
    queue.Waiting.push_back(std::move(handOff));
    queue.Pending.store(true, std::memory_order_release);
}

} // namespace

// Takes no lock, so it has to be done before any loop uses the record. The queue limits keep the
// values they have.
void setUpHandOffs(HandOffs& handOffs, int loops, int32_t maxConn)
{
    handOffs.MaxConn = maxConn;
    handOffs.Reserved = 0;
    handOffs.InFlight = 0;
    handOffs.Provisional = 0;
    handOffs.Load.assign(static_cast<size_t>(loops), 0);
    handOffs.Pending.assign(static_cast<size_t>(loops), 0);
    handOffs.PendingBytes.assign(static_cast<size_t>(loops), 0);
    handOffs.LoopOfClient.clear();
    handOffs.Queues.clear();
    for (int loop = 0; loop < loops; ++loop)
        handOffs.Queues.push_back(std::make_unique<LoopQueue>());
}

// The checks run in the order duplicate, MaxConn, queue, and no count changes until all have
// passed, so a refusal has nothing to undo.
Routed routeRequest(HandOffs& handOffs, uint32_t host, uint32_t port, std::string request, NetAddress local)
{
    const size_t bytes = request.size();
    HandOff handOff{host, port, std::move(request), false, false, local};
    Routed routed;
    const std::lock_guard<std::mutex> guard(handOffs.Lock);
    const auto found = handOffs.LoopOfClient.find(clientKey(host, port));
    if (found != handOffs.LoopOfClient.end() && found->second.HandOffPending) {
        routed.Outcome = RouteOutcome::Duplicate;
        return routed;
    }
    const bool routedBefore = found != handOffs.LoopOfClient.end();
    // A client already routed gets past a full MaxConn, as it takes no new reservation here. For a
    // new one with MaxConn 4 and 4 reserved, a single provisional reservation makes the answer
    // Undecided, none makes it AtMaxConn.
    if (!routedBefore && handOffs.Reserved >= static_cast<uint32_t>(handOffs.MaxConn)) {
        routed.Outcome = handOffs.Provisional != 0 ? RouteOutcome::Undecided : RouteOutcome::AtMaxConn;
        return routed;
    }
    routed.Loop = routedBefore ? found->second.Loop : leastLoadedLoop(handOffs);
    const auto loop = static_cast<size_t>(routed.Loop);
    if (queueFull(handOffs, loop, bytes)) {
        routed.Outcome = RouteOutcome::QueueFull;
        return routed;
    }
    // The entry is made only after the last refusal; made earlier, it could stay behind with no
    // uses and nothing to erase it.
    HandOffs::Route& route = routedBefore ? found->second : handOffs.LoopOfClient[clientKey(host, port)];
    if (!routedBefore) {
        route.Loop = routed.Loop;
        ++handOffs.Reserved;
        ++handOffs.Load[loop];
        ++handOffs.Provisional;
        handOff.Reserved = true;
        handOff.Provisional = true;
    }
    ++route.Uses;
    route.HandOffPending = true;
    queueHandOff(handOffs, loop, std::move(handOff), bytes, routed);
    return routed;
}

Routed routeSessionDatagram(HandOffs& handOffs, uint32_t host, uint32_t port, std::string datagram, NetAddress local)
{
    const size_t bytes = datagram.size();
    HandOff handOff{host, port, std::move(datagram), false, false, local, true};
    Routed routed;
    const std::lock_guard<std::mutex> guard(handOffs.Lock);
    const auto found = handOffs.LoopOfClient.find(clientKey(host, port));
    if (found == handOffs.LoopOfClient.end()) {
        routed.Outcome = RouteOutcome::NoRoute;
        return routed;
    }
    routed.Loop = found->second.Loop;
    const auto loop = static_cast<size_t>(routed.Loop);
    if (queueFull(handOffs, loop, bytes)) {
        routed.Outcome = RouteOutcome::QueueFull;
        return routed;
    }
    // This use keeps the route while the datagram is queued, even if the session closes first, so
    // what the client sends next still goes to the same loop.
    ++found->second.Uses;
    queueHandOff(handOffs, loop, std::move(handOff), bytes, routed);
    return routed;
}

std::deque<HandOff> takeHandOffs(HandOffs& handOffs, int loop)
{
    LoopQueue& queue = *handOffs.Queues[static_cast<size_t>(loop)];
    std::deque<HandOff> taken;
    // Spares the lock when nothing is queued. A push just after this look stays in the queue, and
    // its Wake tells the router to rouse the loop.
    if (!queue.Pending.load(std::memory_order_acquire))
        return taken;
    const std::lock_guard<std::mutex> guard(queue.Lock);
    // Only the queue is emptied here; Pending and PendingBytes stay up until finishHandOff is
    // called for each hand-off taken.
    taken.swap(queue.Waiting);
    queue.Pending.store(false, std::memory_order_release);
    return taken;
}

bool reserveSession(HandOffs& handOffs, int loop)
{
    // Test and count are under one lock, so two loops cannot both take the last place. Provisional
    // is left alone, since this reservation is not the main thread's.
    const std::lock_guard<std::mutex> guard(handOffs.Lock);
    if (handOffs.Reserved >= static_cast<uint32_t>(handOffs.MaxConn))
        return false;
    ++handOffs.Reserved;
    ++handOffs.Load[static_cast<size_t>(loop)];
    return true;
}

bool giveBack(HandOffs& handOffs, std::deque<GivenBackDatagram>& datagrams)
{
    const std::lock_guard<std::mutex> guard(handOffs.GivenBackLock);
    const bool wake = handOffs.GivenBack.empty();
    for (GivenBackDatagram& datagram : datagrams) {
        // The earliest are kept: with 4095 waiting, the first of three goes in and two are
        // dropped.
        if (handOffs.GivenBack.size() < GivenBackLimit)
            handOffs.GivenBack.push_back(std::move(datagram));
    }
    datagrams.clear();
    return wake;
}

std::deque<GivenBackDatagram> takeGivenBack(HandOffs& handOffs)
{
    const std::lock_guard<std::mutex> guard(handOffs.GivenBackLock);
    return std::exchange(handOffs.GivenBack, {});
}

void finishHandOff(HandOffs& handOffs, int loop, const HandOff& handOff, bool becameSession)
{
    const std::lock_guard<std::mutex> guard(handOffs.Lock);
    --handOffs.InFlight;
    --handOffs.Pending[static_cast<size_t>(loop)];
    // Request must still have the size it was queued with; if it were moved out before this call,
    // PendingBytes would stay too high.
    handOffs.PendingBytes[static_cast<size_t>(loop)] -= handOff.Request.size();
    const auto route = handOffs.LoopOfClient.find(clientKey(handOff.Host, handOff.Port));
    // A session datagram leaves the mark alone, as a request of the same client may still be
    // queued.
    if (route != handOffs.LoopOfClient.end() && !handOff.SessionDatagram)
        route->second.HandOffPending = false;
    if (becameSession)
        return;
    if (handOff.Provisional)
        --handOffs.Provisional;
    // Reserved also covers a reservation the loop took itself, which takeUpHandOff copies into the
    // hand-off.
    if (handOff.Reserved)
        unreserve(handOffs, loop);
    dropRoute(handOffs, handOff.Host, handOff.Port);
}

void settleHandOff(HandOffs& handOffs)
{
    const std::lock_guard<std::mutex> guard(handOffs.Lock);
    --handOffs.Provisional;
}

void releaseReservation(HandOffs& handOffs, int loop)
{
    const std::lock_guard<std::mutex> guard(handOffs.Lock);
    unreserve(handOffs, loop);
}

void releaseRoute(HandOffs& handOffs, uint32_t host, uint32_t port)
{
    const std::lock_guard<std::mutex> guard(handOffs.Lock);
    dropRoute(handOffs, host, port);
}

bool holdSessionReservation(LoopHandOffs& loop)
{
    if (loop.Shared == nullptr || loop.RequestReserved)
        return true;
    // Remembering the result keeps a second call for the same request from reserving twice.
    loop.RequestReserved = reserveSession(*loop.Shared, loop.Loop);
    return loop.RequestReserved;
}

void releaseLoopReservation(LoopHandOffs& loop)
{
    if (loop.Shared != nullptr)
        releaseReservation(*loop.Shared, loop.Loop);
}

void releaseLoopRoute(LoopHandOffs& loop, uint32_t host, uint32_t port)
{
    if (loop.Shared != nullptr)
        releaseRoute(*loop.Shared, host, port);
}

// Good for a test against zero, not as a number of clients: three sessions and one reserved
// hand-off give 4 + 1 = 5.
uint32_t outstandingWork(HandOffs& handOffs)
{
    const std::lock_guard<std::mutex> guard(handOffs.Lock);
    // A reserved hand-off is in both counts; an unreserved one (a client
    // already routed) only in InFlight.
    return handOffs.Reserved + handOffs.InFlight;
}

void stopHandOffs(HandOffs& handOffs)
{
    for (const std::unique_ptr<LoopQueue>& queue : handOffs.Queues) {
        const std::lock_guard<std::mutex> guard(queue->Lock);
        queue->Stopping = true;
    }
}

bool loopStopping(HandOffs& handOffs, int loop)
{
    LoopQueue& queue = *handOffs.Queues[static_cast<size_t>(loop)];
    const std::lock_guard<std::mutex> guard(queue.Lock);
    // What was queued before the stop is still taken first. Sessions are not looked at here.
    return queue.Stopping && queue.Waiting.empty();
}
