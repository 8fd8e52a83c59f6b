// The service pass: the work the main loop does on every pass, and the drain
// after ESC (without the server socket, unless SinglePort=1 brings the
// sessions' datagrams there). It looks at every watched socket with one
// select(), takes what waits on the server socket (one datagram, or up to 64
// with ListenAddress or SinglePort=1) and then services each occupied slot
// once, in ascending order (with Negotiate=1 the slot of the request's own
// client, if any, before the request is judged). The server, the fuzzer and
// the benchmarks all run it through here.
#pragma once

#include "core/datagram_layer.h"
#include "tftp/service_loop.h"

#include <cstdint>
#include <string>

// True, with its log line, for a request from a source that must not be
// answered (unanswerable_sources.h). First the readings every request needs
// are brought up to date: the local broadcast addresses and the remap file,
// read again when a second old. Nothing else is done for such a request: no
// slot, socket or file is taken. host and port as delivered, network byte
// order.
bool refuseUnanswerableSource(uint32_t host, uint32_t port);

// The level-1 line of a request dropped as a duplicate.
void logDuplicateRequest();

// Drops a request from a client that already has a session, with its log
// line, and admits any other. With Negotiate=1 a request from the address
// and port of an occupied slot has that slot serviced first (its one poll
// and what follows from it), and is then tested for a duplicate; so has one
// whose slot holds a datagram from the server port (SinglePort=1), which
// came before it. Serviced:
// that slot, which the pass then leaves out, or 0; Admitted: the request
// became a session. A loop of a server with workers takes its hand-offs
// through here (the main thread has refused the unanswerable sources). host
// and port as delivered, network byte order.
struct Judged {
    int Serviced = 0;
    bool Admitted = false;
};
Judged judgeRequest(ServiceLoop& loop, uint32_t host, uint32_t port, const std::string& request);

// Refuses a request from an unanswerable source, then judgeRequest; returns
// the slot serviced first, or 0.
int acceptRequest(ServiceLoop& loop, uint32_t host, uint32_t port, const std::string& request);

// SinglePort=1: holds a datagram of a session's client that came to the
// server port for its session, or drops one that belongs to no session with
// its line (single_port.h); false for a request, which the caller judges.
bool takeSessionDatagram(ServiceLoop& loop, uint32_t host, uint32_t port, const std::string& datagram);

// A datagram from the server port: with SinglePort=1 a session's is held for
// it and a stray one dropped; a request goes through acceptRequest unless
// the loop takes no requests (the drain), which drops it. Returns the slot
// serviced first, or 0.
int takeServerPortDatagram(ServiceLoop& loop, uint32_t host, uint32_t port, const std::string& datagram);

// Takes one datagram waiting on the server socket into ReceivedData, without
// a look at the pass's mark (the caller has looked); false when none was
// taken. PacketBuffer's Peer is then the request's sender, and RequestLocal
// the address it was sent to.
bool receiveRequest(ServiceLoop& loop, NetSocket* serverSocket);

// The datagrams the sessions' sockets gave back (loop.GivenBack), in order,
// each through takeServerPortDatagram from the local address it came to;
// one that has a slot serviced first ends the run: returns it, or 0.
int takeGivenBackDatagrams(ServiceLoop& loop);

// First takeGivenBackDatagrams; then, when the pass's look saw a datagram
// on the server socket, takes up to Settings.RequestsPerPass datagrams (one
// without ListenAddress and SinglePort), each through
// takeServerPortDatagram as it is taken. One that has a slot serviced first
// ends the run, since the pass leaves out that slot alone: returns it, or 0.
int takeRequests(ServiceLoop& loop, NetSocket* serverSocket);

// serviceSession for every occupied slot but servicedSlot, in ascending
// order. A slot's service may close that slot, never another, so the next
// one is read first.
void serviceActiveSessions(ServiceLoop& loop, int servicedSlot = 0);

// One pass: the select(), the requests of takeRequests (none when
// serverSocket is null, as in the drain), then the occupied slots. Says whether any slot was
// serviced. With waitForWork the select() waits while no session has work
// due (pass_wait.h); without, it only looks.
bool runServicePass(ServiceLoop& loop, NetSocket* serverSocket, bool waitForWork = false);
