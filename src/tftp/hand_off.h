// Hand-off of requests from the main thread to the service loops, when
// Workers gives more than one. The main thread takes every request from the
// server socket and routes it here: a client that has a session in some loop
// goes to that loop, which judges it as the one loop would (a duplicate,
// mostly); a client with a request still on its way is a duplicate at once;
// any other request is reserved a session against MaxConn, with one count
// over all loops, and goes to the loop with the fewest sessions plus
// hand-offs in flight (ties to the lowest). Each loop takes its queue from
// here, gives the reservation back when a request does not become a
// session, and gives the session back when it closes.
//
// What the main thread holds for the loops is bounded as the kernel's
// receive buffer bounds the one loop's backlog: a loop's queue takes at most
// LoopQueueLimit requests of LoopQueueBytesLimit bytes in all. MaxConn is
// counted as the one loop counts it, which judges each request after every
// earlier one has had its first service: a request that finds MaxConn
// reserved while some reservation is still provisional (handed off, not yet
// through its first service, so perhaps refused at once) is undecided, and
// the main thread asks again once that has settled.
//
// The record is shared by the threads: the routing state under one lock,
// each loop's queue under a lock of its own. Nothing here touches a socket;
// the waking of a loop is the caller's.
#pragma once

#include "core/datagram_layer.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// A request on its way to a loop. host and port as delivered, network byte
// order.
struct HandOff {
    uint32_t Host = 0;
    uint32_t Port = 0;
    std::string Request;
    bool Reserved = false;    // holds a session's reservation against MaxConn
    bool Provisional = false; // reserved by the main thread, not yet settled
    NetAddress Local;         // the local address the request was sent to
    // SinglePort=1: not a request but a datagram for the client's session in
    // the loop (routeSessionDatagram); no reservation, no pending request.
    bool SessionDatagram = false;
};

// SinglePort=1 where sessions connect on the server port: a datagram a
// session's socket took that belongs to the server port, to be taken as if
// it had come there (a request from the client, or a datagram of another
// client that came in the moment before the socket was connected, or one
// left waiting when the session ended). host and port as delivered.
struct GivenBackDatagram {
    uint32_t Host = 0;
    uint32_t Port = 0;
    NetAddress Local;
    std::string Datagram;
};

// What one loop's queue holds at most (about what the kernel's receive
// buffer of the server port holds of small requests).
constexpr uint32_t LoopQueueLimit = 256;
constexpr size_t LoopQueueBytesLimit = 256 * 1024;

struct LoopQueue {
    std::mutex Lock;
    std::deque<HandOff> Waiting;
    std::atomic<bool> Pending{false}; // Waiting is not empty: a look without the lock
    bool Stopping = false;            // take what is queued, drain, then end
};

struct HandOffs {
    int32_t MaxConn = 0;
    uint32_t QueueLimit = LoopQueueLimit;
    size_t QueueBytesLimit = LoopQueueBytesLimit;
    std::mutex Lock;            // the fields below, not the queues
    uint32_t Reserved = 0;      // sessions and reserved hand-offs over all loops
    uint32_t InFlight = 0;      // handed off and not yet judged by their loop
    uint32_t Provisional = 0;   // reservations not yet through a first service
    std::vector<uint32_t> Load; // each loop's part of Reserved
    // Each loop's hand-offs not yet judged, and their bytes: its queue and
    // what it has taken from it.
    std::vector<uint32_t> Pending;
    std::vector<size_t> PendingBytes;
    // The loop that holds the client's session or its hand-off, and how
    // many of those there are; the entry goes with the last one.
    struct Route {
        int Loop = 0;
        uint32_t Uses = 0;
        bool HandOffPending = false; // a request of the client not yet judged
    };
    std::unordered_map<uint64_t, Route> LoopOfClient;
    std::vector<std::unique_ptr<LoopQueue>> Queues;
    // What the loops give back to the main thread, in the order they gave it.
    std::mutex GivenBackLock;
    std::deque<GivenBackDatagram> GivenBack;
};

// Loops are numbered 0 to loops - 1 here.
void setUpHandOffs(HandOffs& handOffs, int loops, int32_t maxConn);

enum class RouteOutcome {
    Queued,    // on its way to Loop
    Duplicate, // the client has a request on its way already
    QueueFull, // the loop's queue is full: dropped as the kernel would
    AtMaxConn, // MaxConn sessions, every one settled, and none of the client
    Undecided, // MaxConn reserved, some provisionally: ask again later
    NoRoute,   // routeSessionDatagram: the client has no session or request in any loop
};

struct Routed {
    RouteOutcome Outcome = RouteOutcome::Queued;
    int Loop = 0;
    bool Wake = false; // Queued onto an empty queue: the loop may be asleep
};

// Queues the request for its loop, or says why not (the caller logs it).
Routed routeRequest(
    HandOffs& handOffs, uint32_t host, uint32_t port, std::string request, NetAddress local = AnyAddress);

// SinglePort=1: queues a datagram of a client that has a session or a
// request in some loop for that loop, behind what is queued there already,
// so that the loop takes its client's datagrams in the order they came;
// Queued, QueueFull or NoRoute. finishHandOff takes it back.
Routed routeSessionDatagram(
    HandOffs& handOffs, uint32_t host, uint32_t port, std::string datagram, NetAddress local = AnyAddress);

// A loop's datagrams for the server port, behind those given back before
// and dropped past GivenBackLimit waiting, as a full socket buffer drops
// them; true when the main thread may be asleep (none were waiting). What
// the main thread takes, all of it, in order.
constexpr size_t GivenBackLimit = 4096;
bool giveBack(HandOffs& handOffs, std::deque<GivenBackDatagram>& datagrams);
std::deque<GivenBackDatagram> takeGivenBack(HandOffs& handOffs);

// Everything queued for the loop, in the order it came.
std::deque<HandOff> takeHandOffs(HandOffs& handOffs, int loop);

// Reserves a session for a request that came to the loop unreserved (its
// client's session had ended meanwhile); false at MaxConn.
bool reserveSession(HandOffs& handOffs, int loop);

// The loop has judged a hand-off: it became a session (which keeps the
// reservation and the route until releaseReservation and releaseRoute) or
// not. A provisional one that did not become a session is settled with it.
void finishHandOff(HandOffs& handOffs, int loop, const HandOff& handOff, bool becameSession);

// A session admitted from a provisional hand-off has had its first service
// (and may have ended in it): its reservation is no longer provisional.
void settleHandOff(HandOffs& handOffs);

// A session of the loop has closed: its reservation goes, then its
// client's route (closeSession writes its summary line between the two).
void releaseReservation(HandOffs& handOffs, int loop);
void releaseRoute(HandOffs& handOffs, uint32_t host, uint32_t port);

// Sessions and hand-offs not yet done with, over all loops.
uint32_t outstandingWork(HandOffs& handOffs);

// Marks every queue stopping; the loops end once their queue is taken and
// their sessions are done.
void stopHandOffs(HandOffs& handOffs);
bool loopStopping(HandOffs& handOffs, int loop);

// The record a loop's thread works with, its number in it, and whether the
// request it is taking holds a reservation; no record for the one loop of a
// server without workers (and for tests and fuzzers).
struct LoopHandOffs {
    HandOffs* Shared = nullptr;
    int Loop = 0;
    bool RequestReserved = false;
};

// For the request the loop is admitting: true when it holds a reservation
// or gets one now (reserveSession); always without a Shared record.
bool holdSessionReservation(LoopHandOffs& loop);

// A session of the loop has closed: its reservation goes, then its route;
// nothing without a Shared record.
void releaseLoopReservation(LoopHandOffs& loop);
void releaseLoopRoute(LoopHandOffs& loop, uint32_t host, uint32_t port);

// A loop's part of one hand-off (loop.Shared set), in the server's order:
// the request is judged with its reservation lent to the loop, so that
// admission holds it or takes one (holdSessionReservation); finishHandOff
// gives back what did not become a session; then the loop's service of its
// sessions, the new one's first among them; and a provisional reservation
// that became a session settles only after that service, in which it may
// already have closed. judge() returns whether the request became a
// session; service() is the pass's service. Returns what judge returned.
template <typename Judge, typename Service>
bool takeUpHandOff(LoopHandOffs& loop, HandOff& handOff, Judge judge, Service service)
{
    loop.RequestReserved = handOff.Reserved;
    const bool becameSession = judge();
    handOff.Reserved = loop.RequestReserved;
    loop.RequestReserved = false;
    finishHandOff(*loop.Shared, loop.Loop, handOff, becameSession);
    service();
    if (becameSession && handOff.Provisional)
        settleHandOff(*loop.Shared);
    return becameSession;
}
