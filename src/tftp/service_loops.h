// Service loops, when Workers gives more than one: worker threads that each
// run the service pass over sessions of their own (their own table, sockets,
// socket set, packet buffer and open-file cache), fed by the main thread
// through tftp/hand_off.h. The main thread keeps the server socket: it takes
// each request, routes it to a loop and wakes that loop with a datagram on
// the loop's wake-up socket, which is in the loop's socket set and only
// wakes it (its content and sender are ignored); unless the loops own
// sockets of the server port (loopsOwnServerSockets below), when each takes
// its own requests and is woken only to stop. A loop waits without the
// console's interval: it is woken for work and to stop.
//
// The workers start with every asynchronous signal blocked and the fault
// signals open, as the console key reader does, so that the handlers run on
// the main thread and a fault still puts the terminal back.
#pragma once

#include "tftp/service_loop.h"

#include <cstdint>
#include <string>
#include <vector>

// With SinglePort=1, where the layer shares ports, every loop has a socket
// of its own on the server port, in a group that only the loops' sockets
// share (SO_REUSEPORT): the kernel keeps each client on one of them, so each
// loop takes its own clients' requests and datagrams as the one loop does
// and nothing passes through the main thread, which keeps the console.
// MaxConn is still one count over all loops. Elsewhere the main thread
// routes a session's datagrams from the one server socket to its loop.
bool loopsOwnServerSockets();

// Starts loops workers (2 to 64) after the server socket is bound. False,
// with its fatal line logged, when a loop's socket or buffer cannot be had.
// With SinglePort=1 every loop's sessions send from serverSocket, or from
// the loop's own of ownSockets (one a loop, which the loops then own and
// close once they have all ended) when loopsOwnServerSockets().
bool startServiceLoops(int loops, NetSocket* serverSocket, const std::vector<NetSocket*>& ownSockets = {});

// Takes the requests waiting on the server socket, when the main thread's
// look at its watched sockets saw one there, as the one loop's pass does (up
// to Settings.RequestsPerPass, none after one is held; a key is read
// between two calls), refuses each whose source is unanswerable and hands
// the others off (handOffRequest); a held request is taken again instead.
// Also sends the wake-ups owed and the line of the requests dropped at full
// queues, at most once a second.
void takeOneHandOff(ServiceLoop& loop, NetSocket* serverSocket);

// The main thread's part of one request, in order: the MaxConn reservation
// (or the client's loop) and the hand-off; or the refusal at MaxConn, the
// drop of a duplicate or at a full queue, each with its line; or, when
// MaxConn is reached by reservations not all settled, the request is held.
// local: the address it was sent to, where its session's socket is bound.
void handOffRequest(uint32_t host, uint32_t port, const std::string& request, NetAddress local);

// SinglePort=1: hands a datagram of a session's client off to the client's
// loop, or drops an ACK, DATA or ERROR of a client that has none anywhere
// with its line; false for a request, which the caller hands off as one.
bool handOffSessionDatagram(uint32_t host, uint32_t port, const std::string& datagram, NetAddress local);

// True while a request is held: takeOneHandOff then judges it again and
// takes no other, and the main thread waits a millisecond between two tries
// instead of watching the server socket.
bool handOffHeld();

// After ESC: the drain line when any session or hand-off is outstanding,
// then every loop takes what was handed to it, serves its sessions to their
// end and is joined; with SinglePort=1 the main thread routes the sessions'
// datagrams from the server socket meanwhile and drops the requests. Its
// sockets and buffers are freed; the datagram layer is the caller's to stop.
void finishServiceLoops(ServiceLoop& loop, NetSocket* serverSocket);
