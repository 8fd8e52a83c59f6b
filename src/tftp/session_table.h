// Session table: one numbered slot (1..MaxConn) per TFTP transfer in progress,
// each with its own UDP socket, the count of occupied slots, the list of them
// in ascending order, the index of their clients and the map of the free
// ones. A slot is occupied exactly when its Opcode is not OpcodeNone;
// occupySlot and freeSlot change the Opcode, the count, the list, the index
// and the map together, and nothing else changes any of them, so that the
// duplicate test and the choice of a slot cost the same at any MaxConn.
// Admission occupies slots, closeSession frees them; the service pass reads
// and writes the other fields directly. Also the sending of a datagram, or a
// window's batch, to a session's client.
#pragma once

#include "tftp/client_key.h"
#include "tftp/open_files.h"
#include "tftp/packets.h"
#include "tftp/remap_rules.h"
#include "tftp/transfer_state.h"

#include "core/datagram_layer.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

enum class SessionSocket : uint8_t { OwnPort, SharesServerSocket, ConnectedOnServerPort };

struct Session {
    uint16_t Opcode = OpcodeNone;        // OpcodeNone: free; else as requested, any value
    std::string Filename;                // as the client sent it
    std::string TransferMode;            // as the client sent it
    int32_t RemoteTID = 0;               // client port, network byte order, low 16 bits
    uint32_t RemoteIP = 0;               // client address, network byte order
    double StartTime = 0.0;              // when the session was admitted
    TransferState Transfer;              // the exchange of packets and its rules
    OpenFileEntry OpenFile = NoOpenFile; // its entry in the open-file cache, none yet
    ReadAhead Ahead;                     // a window's blocks read ahead (windows of two or more)

    // What the remap rules did to Filename at admission, and the name they
    // gave when they rewrote it.
    RemapOutcome Remap = RemapOutcome::Unchanged;
    std::string RemappedName;

    // The slot's socket: one of its own on a port of its own; with
    // SinglePort=1 on a layer that cannot share a port, the server socket,
    // which it sends from, from the local address its request came to; with
    // SinglePort=1 where the layer shares ports, one of its own on the server
    // port, bound to Local and connected to the client
    // (sessionsConnectOnServerPort). The pass holds its client's datagrams
    // from the server port here, in the order they came, until the session
    // takes them (a vector, since an empty one costs no allocation in every
    // slot; it holds few).
    SessionSocket Socket = SessionSocket::OwnPort;
    NetAddress Local;
    std::vector<std::string> Held;
};

// The name every check, read and line of the session uses but its created
// and closed lines, which show the name as the client sent it.
inline const std::string& servedName(const Session& session)
{
    return session.Remap == RemapOutcome::Rewritten ? session.RemappedName : session.Filename;
}

// The client's address and port, where every datagram of the session goes.
inline NetEndpoint sessionClient(const Session& session)
{
    return {{session.RemoteIP}, static_cast<uint16_t>(session.RemoteTID)};
}

// One loop's table (tftp/service_loop.h). Index 0 of both vectors is unused: slots are numbered from 1.
struct SessionTable {
    std::vector<Session> Sessions;
    std::vector<NetSocket*> SessionSockets;
    uint32_t NumberOfActiveSessions = 0;
    // The counted slots in ascending order, linked through their numbers
    // (entry 0 is the head, 0 ends the list, -1 marks a slot not in it), so
    // that a service pass costs nothing for free slots.
    std::vector<int32_t> NextActive;
    std::vector<int32_t> PreviousActive;
    // The occupied slot of each client, by clientKey of its RemoteIP and
    // RemoteTID. One slot per client: the duplicate test keeps a second out.
    std::unordered_map<uint64_t, int32_t> ClientSlots;
    // A bit per slot number, set while that slot is free (bit 0 and the bits
    // past MaxConn stay clear), and a bit per word of FreeSlots, set while
    // that word has a free slot: the lowest free slot is found in at most 16
    // words of the second and one of the first, whatever the table holds.
    std::vector<uint64_t> FreeSlots;
    std::vector<uint64_t> WordsWithFreeSlots;
    // The datagrams held for sessions over all slots: a pass with any does
    // not wait.
    uint32_t HeldDatagrams = 0;
    // Every open session socket and the server socket: one select() a pass
    // finds those with a datagram waiting, instead of one for each socket.
    NetWatch* WatchedSockets = nullptr;
    // A set for a look at one socket alone (datagramWaitingOn).
    NetWatch* OneSocket = nullptr;
};

// The first occupied slot, and the one after slot; 0 when there is none.
inline int firstActiveSlot(const SessionTable& table)
{
    return table.NextActive[0];
}
inline int nextActiveSlot(const SessionTable& table, int slot)
{
    return table.NextActive[slot];
}

struct ServiceLoop;

void createSessionTable(ServiceLoop& loop, int32_t maxConn);

// Frees the table's socket sets; its sockets are closed by then.
void freeSessionTable(ServiceLoop& loop);

// The occupied slots of every loop's table together.
uint32_t sessionsInAllLoops();

void watchSocket(ServiceLoop& loop, NetSocket* socket);
void unwatchSocket(ServiceLoop& loop, NetSocket* socket);

// Marks the watched sockets that have a datagram waiting, as
// datagramLayer().ready then tells; a receive on a socket clears its mark.
// Waits up to timeoutMilliseconds for one; returns how many are marked.
int checkWatchedSockets(ServiceLoop& loop, int timeoutMilliseconds = 0);

// True when a datagram waits on the socket now; it is then marked as the
// pass's look would mark it.
bool datagramWaitingOn(ServiceLoop& loop, NetSocket* socket);

// The occupied slot that serves this client host and port (both as
// delivered, network byte order); 0 when none does.
int slotOfClient(const ServiceLoop& loop, uint32_t host, uint32_t port);

// True when an occupied slot already serves this client host and port.
bool isDuplicateRequest(const ServiceLoop& loop, uint32_t host, uint32_t port);

// The lowest-numbered free slot; 0 when every slot is occupied.
int lowestFreeSlot(const ServiceLoop& loop);

// Marks a free slot occupied by a session of this opcode (not OpcodeNone)
// for the client in its RemoteIP and RemoteTID (set before), counts it,
// indexes its client and links it into the list after the nearest occupied
// slot below it, which is slot - 1 when admission took the lowest free slot.
void occupySlot(ServiceLoop& loop, int slot, uint16_t opcode);

// Marks an occupied slot free, uncounts, unindexes and unlinks it; a free
// slot is left as it is. Its socket is the caller's to close.
void freeSlot(ServiceLoop& loop, int slot);

// Logs the session summary, stops using the session's open file, frees the
// slot, leaves it a fresh record, and unwatches and closes its socket (one
// connected on the server port gives back what waits there first).
void closeSession(ServiceLoop& loop, int slot);

// A datagram a session's socket took that belongs to the server port, onto
// the loop's GivenBack.
void giveBackDatagram(ServiceLoop& loop, const NetDatagram& datagram);

// Sends the loop's packet buffer's first len bytes to the slot's client through the
// slot's socket, after the window's blocks queued for it. The result is not
// used: the resend rule covers a loss.
void sendToSessionClient(ServiceLoop& loop, int slot, int len);

// A window's blocks go to the slot's client in one batch: windowBuffer is
// the next free window buffer (the queue is sent first when none is free),
// queueWindowBuffer queues it with len bytes, and sendQueuedWindow sends the
// queue in order. The queue holds one slot's blocks, from the first queued
// to sendQueuedWindow; whatever sendToSessionClient sends meanwhile (a
// rejection's ERROR) goes after them.
NetDatagram& windowBuffer(ServiceLoop& loop, int slot);
void queueWindowBuffer(ServiceLoop& loop, int len);
void sendQueuedWindow(ServiceLoop& loop, int slot);

// A session without a socket of its own holds at most this many datagrams
// of its client, as a socket's buffer would; later ones are dropped.
constexpr size_t HeldDatagramsLimit = 64;

// Holds a datagram of the slot's client that came to the server port.
void holdSessionDatagram(ServiceLoop& loop, int slot, std::string datagram);

// True when a datagram of the slot's client waits: one held for it, or, on
// a socket of its own, one the look at that socket finds now.
bool clientDatagramWaiting(ServiceLoop& loop, int slot);

// True when a datagram of the slot's client waits as far as the pass knows
// without a system call: one held for it, or its own socket's mark from the
// pass's look (which a receive clears).
bool clientDatagramMarked(ServiceLoop& loop, int slot);

// Takes the first datagram held for the slot into the packet buffer, its
// Peer the slot's client; false when none is held.
bool takeHeldDatagram(ServiceLoop& loop, int slot);

// "address:port" of the slot's client, as endpointToString renders it.
std::string clientEndpoint(const ServiceLoop& loop, int slot);
