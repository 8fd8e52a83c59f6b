// Service loops, when Workers gives more than one: worker threads that each
// run the service pass over sessions of their own (their own table, sockets,
// socket set, packet buffer and open-file cache), fed by the main thread
// through tftp/hand_off.h. The main thread keeps the server socket: it takes
// each request, routes it to a loop and wakes that loop with a datagram on
// the loop's wake-up socket, which is in the loop's socket set and only
// wakes it (its content and sender are ignored). A loop waits without the
// console's interval: it is woken for work and to stop. When sessions
// connect on the server port (sessionsConnectOnServerPort), a loop gives
// back to the main thread what its sessions' sockets took for the server
// port, and wakes it through a wake-up socket of its own.
//
// The workers start with every asynchronous signal blocked and the fault
// signals open, as the console key reader does, so that the handlers run on
// the main thread and a fault still puts the terminal back.
#pragma once

#include "tftp/service_loop.h"

#include <cstdint>
#include <string>
#include <vector>

// Starts loops workers (2 to 64) after the server socket is bound, and puts
// the main thread's wake-up socket, when there is one, into main's socket
// set. False, with its fatal line logged, when a loop's socket or buffer
// cannot be had. With SinglePort=1 on SDL_net's layer every loop's sessions
// send from serverSocket.
bool startServiceLoops(ServiceLoop& main, int loops, NetSocket* serverSocket);

// Takes what the loops gave back, then the requests waiting on the server
// socket, when the main thread's look at its watched sockets saw one there,
// as the one loop's pass does (up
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
// Where sessions connect on the server port only what comes before a
// session's socket is connected, or after it has ended, reaches the main
// thread.
bool handOffSessionDatagram(uint32_t host, uint32_t port, const std::string& datagram, NetAddress local);

// True while a request is held: takeOneHandOff then judges it again and
// takes no other, and the main thread waits a millisecond between two tries
// instead of watching the server socket.
bool handOffHeld();

// After ESC: the drain line when any session or hand-off is outstanding,
// then every loop takes what was handed to it, serves its sessions to their
// end and is joined; with SinglePort=1 the main thread routes the sessions'
// datagrams from the server socket (and what the loops give back) meanwhile
// and drops the requests. Its
// sockets and buffers are freed; the datagram layer is the caller's to stop.
void finishServiceLoops(ServiceLoop& loop, NetSocket* serverSocket);
