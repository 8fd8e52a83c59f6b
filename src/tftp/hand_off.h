// Hand-off of requests from the main thread to the service loops, when
// Workers gives more than one. The main thread takes every request from the
// server socket and routes it here: a client that has (or is being handed) a
// session in some loop goes to that loop, which judges it as the one loop
// would (a duplicate, mostly); any other request is reserved a session
// against MaxConn, with one count over all loops, and goes to the loop with
// the fewest sessions plus hand-offs in flight (ties to the lowest). Each
// loop takes its queue from here, gives the reservation back when a request
// does not become a session, and gives the session back when it closes.
//
// The record is shared by the threads: the routing state under one lock,
// each loop's queue under a lock of its own. Nothing here touches a socket;
// the waking of a loop is the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// A request on its way to a loop. host and port as delivered, network byte
// order.
struct HandOff {
    uint32_t Host = 0;
    uint32_t Port = 0;
    std::string Request;
    bool Reserved = false; // holds a session's reservation against MaxConn
};

struct LoopQueue {
    std::mutex Lock;
    std::deque<HandOff> Waiting;
    std::atomic<bool> Pending{false}; // Waiting is not empty: a look without the lock
    bool Stopping = false;            // take what is queued, drain, then end
};

struct HandOffs {
    int32_t MaxConn = 0;
    std::mutex Lock;            // the fields below, not the queues
    uint32_t Reserved = 0;      // sessions and reserved hand-offs over all loops
    uint32_t InFlight = 0;      // handed off and not yet taken up by their loop
    std::vector<uint32_t> Load; // each loop's part of Reserved
    // The loop that holds the client's session or its hand-offs, and how
    // many of those there are; the entry goes with the last one.
    struct Route {
        int Loop = 0;
        uint32_t Uses = 0;
    };
    std::unordered_map<uint64_t, Route> LoopOfClient;
    std::vector<std::unique_ptr<LoopQueue>> Queues;
};

// Loops are numbered 0 to loops - 1 here.
void setUpHandOffs(HandOffs& handOffs, int loops, int32_t maxConn);

struct Routed {
    int Loop = 0;
    bool Wake = false; // the loop's queue was empty: it may be asleep
};

// Queues the request for its loop; nothing when MaxConn sessions are
// reserved already and the client has none (the caller logs the refusal).
std::optional<Routed> routeRequest(HandOffs& handOffs, uint32_t host, uint32_t port, std::string request);

// Everything queued for the loop, in the order it came.
std::deque<HandOff> takeHandOffs(HandOffs& handOffs, int loop);

// Reserves a session for a request that came to the loop unreserved (its
// client's session had ended meanwhile); false at MaxConn.
bool reserveSession(HandOffs& handOffs, int loop);

// The loop is done with a hand-off: it became a session (which keeps the
// reservation and the route until releaseSession) or not.
void finishHandOff(HandOffs& handOffs, int loop, const HandOff& handOff, bool becameSession);

// A session of the loop has closed: its reservation, and its client's route
// (releaseSession is both).
void releaseReservation(HandOffs& handOffs, int loop);
void releaseRoute(HandOffs& handOffs, uint32_t host, uint32_t port);
void releaseSession(HandOffs& handOffs, int loop, uint32_t host, uint32_t port);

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
extern thread_local LoopHandOffs ThisLoopHandOffs;

// For the request the calling loop is admitting: true when it holds a
// reservation or gets one now (reserveSession); always without a record.
bool holdSessionReservation();

// A session of the calling loop has closed: its reservation goes, then its
// route; nothing without a record.
void releaseLoopReservation();
void releaseLoopRoute(uint32_t host, uint32_t port);
