/*
 * Keeps a service loop's slots in four structures that change together: the opcode in the record,
 * a linked list of occupied slots, a two-level bitmap of free ones and a hash index by client.
 * occupySlot and freeSlot move a slot between the two states, and closeSession wraps freeSlot with
 * the release of the file, socket and hand-off state. The send functions share the loop's window
 * buffers, so one slot's queue has to be sent before another slot queues. Only the session total
 * over all loops is atomic; the tables themselves take no lock.
 */
#include "tftp/session_table.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "tftp/hand_off.h"
#include "tftp/open_files.h"
#include "tftp/packets.h"
#include "tftp/service_loop.h"

#include <arpa/inet.h>
#include <atomic>
#include <bit>

namespace {

// Sets the slot's bit, then its word's bit in the summary. Slot 130 is bit 2 of FreeSlots[2], and
// that word is bit 2 of WordsWithFreeSlots[0].
void markSlotFree(SessionTable& table, int slot)
{
    const auto word = static_cast<size_t>(slot) / 64;
    table.FreeSlots[word] |= uint64_t{1} << (slot % 64);
    table.WordsWithFreeSlots[word / 64] |= uint64_t{1} << (word % 64);
}

void markSlotOccupied(SessionTable& table, int slot)
{
    const auto word = static_cast<size_t>(slot) / 64;
    table.FreeSlots[word] &= ~(uint64_t{1} << (slot % 64));
    // The summary bit stands for 64 slots, so it goes only when the last of them is taken; cleared
    // sooner, it would hide the word's other free slots from lowestFreeSlot.
    if (table.FreeSlots[word] == 0)
        table.WordsWithFreeSlots[word / 64] &= ~(uint64_t{1} << (word % 64));
}

// The occupied slots of every loop's table: what the admission line shows.
std::atomic<uint32_t> SessionsInAllLoops{0};

} // namespace

// Relaxed order is enough because no other data is read on the strength of this count.
uint32_t sessionsInAllLoops()
{
    return SessionsInAllLoops.load(std::memory_order_relaxed);
}

void createSessionTable(ServiceLoop& loop, int32_t maxConn)
{
    // Sessions of the table being replaced leave the shared total here, before the count that
    // tells how many they were is reset.
    SessionsInAllLoops.fetch_sub(loop.Table.NumberOfActiveSessions, std::memory_order_relaxed);
    loop.Table.Sessions.assign(static_cast<size_t>(maxConn) + 1, Session{});
    loop.Table.SessionSockets.assign(static_cast<size_t>(maxConn) + 1, nullptr);
    loop.Table.NumberOfActiveSessions = 0;
    loop.Table.HeldDatagrams = 0;
    loop.Table.NextActive.assign(static_cast<size_t>(maxConn) + 1, -1);
    loop.Table.PreviousActive.assign(static_cast<size_t>(maxConn) + 1, -1);
    // The head pointing to itself is the empty list; the -1 from assign would be taken for a slot
    // number by a walk that stops at 0.
    loop.Table.NextActive[0] = 0;
    loop.Table.ClientSlots.clear();
    // The extra word makes room for bit maxConn itself: with maxConn 64, slot 64 is bit 0 of the
    // second word.
    const size_t words = static_cast<size_t>(maxConn) / 64 + 1;
    loop.Table.FreeSlots.assign(words, 0);
    loop.Table.WordsWithFreeSlots.assign((words + 63) / 64, 0);
    for (int slot = 1; slot <= maxConn; ++slot)
        markSlotFree(loop.Table, slot);
    DatagramLayer& layer = datagramLayer();
    layer.freeWatch(loop.Table.WatchedSockets);
    loop.Table.WatchedSockets = layer.allocWatch(maxConn + 1);
    // This set's size does not depend on maxConn, so it is kept when the table is created again.
    if (loop.Table.OneSocket == nullptr)
        loop.Table.OneSocket = layer.allocWatch(1);
}

void freeSessionTable(ServiceLoop& loop)
{
    datagramLayer().freeWatch(loop.Table.WatchedSockets);
    loop.Table.WatchedSockets = nullptr;
    datagramLayer().freeWatch(loop.Table.OneSocket);
    loop.Table.OneSocket = nullptr;
}

bool datagramWaitingOn(ServiceLoop& loop, NetSocket* socket)
{
    DatagramLayer& layer = datagramLayer();
    layer.watch(loop.Table.OneSocket, socket);
    const int ready = layer.check(loop.Table.OneSocket, 0);
    // The set is left empty again, so that the next look counts its own socket alone.
    layer.unwatch(loop.Table.OneSocket, socket);
    return ready > 0;
}

void watchSocket(ServiceLoop& loop, NetSocket* socket)
{
    datagramLayer().watch(loop.Table.WatchedSockets, socket);
}

void unwatchSocket(ServiceLoop& loop, NetSocket* socket)
{
    datagramLayer().unwatch(loop.Table.WatchedSockets, socket);
}

int checkWatchedSockets(ServiceLoop& loop, int timeoutMilliseconds)
{
    return datagramLayer().check(loop.Table.WatchedSockets, timeoutMilliseconds);
}

namespace {

// Walks down from slot - 1 to the nearest linked slot, or to the head at 0, and inserts after it.
// With 2 and 5 linked, slot 4 passes 3, stops at 2 and goes between 2 and 5. The cost is the run
// of free slots just below.
void linkSlot(SessionTable& table, int slot)
{
    int previous = slot - 1;
    while (previous > 0 && table.PreviousActive[previous] < 0)
        --previous;
    const int next = table.NextActive[previous];
    table.NextActive[slot] = next;
    table.PreviousActive[slot] = previous;
    table.NextActive[previous] = slot;
    if (next != 0)
        table.PreviousActive[next] = slot;
}

void unlinkSlot(SessionTable& table, int slot)
{
    const int previous = table.PreviousActive[slot];
    const int next = table.NextActive[slot];
    table.NextActive[previous] = next;
    if (next != 0)
        table.PreviousActive[next] = previous;
    // linkSlot tells a free slot by this -1. A walk over the list must therefore read the next
    // slot before it frees the current one.
    table.NextActive[slot] = -1;
    table.PreviousActive[slot] = -1;
}

} // namespace

void occupySlot(ServiceLoop& loop, int slot, uint16_t opcode)
{
    Session& session = loop.Table.Sessions[slot];
    session.Opcode = opcode;
    linkSlot(loop.Table, slot);
    markSlotOccupied(loop.Table, slot);
    // emplace leaves an entry that is already there, so a second slot for the same client would
    // not take over the index.
    loop.Table.ClientSlots.emplace(clientKey(session.RemoteIP, static_cast<uint32_t>(session.RemoteTID)), slot);
    ++loop.Table.NumberOfActiveSessions;
    SessionsInAllLoops.fetch_add(1, std::memory_order_relaxed);
}

// The index key is computed again from RemoteIP and RemoteTID, so both must still hold what they
// held in occupySlot.
void freeSlot(ServiceLoop& loop, int slot)
{
    Session& session = loop.Table.Sessions[slot];
    // A second call for the same slot stops here; otherwise it would unlink through -1 and count
    // the session off twice.
    if (session.Opcode == OpcodeNone)
        return;
    session.Opcode = OpcodeNone;
    unlinkSlot(loop.Table, slot);
    markSlotFree(loop.Table, slot);
    const auto indexed =
        loop.Table.ClientSlots.find(clientKey(session.RemoteIP, static_cast<uint32_t>(session.RemoteTID)));
    if (indexed != loop.Table.ClientSlots.end() && indexed->second == slot)
        loop.Table.ClientSlots.erase(indexed);
    --loop.Table.NumberOfActiveSessions;
    SessionsInAllLoops.fetch_sub(1, std::memory_order_relaxed);
}

int slotOfClient(const ServiceLoop& loop, uint32_t host, uint32_t port)
{
    const auto indexed = loop.Table.ClientSlots.find(clientKey(host, port));
    return indexed == loop.Table.ClientSlots.end() ? 0 : indexed->second;
}

bool isDuplicateRequest(const ServiceLoop& loop, uint32_t host, uint32_t port)
{
    return slotOfClient(loop, host, port) != 0;
}

// Two bit scans find the slot. With slots 1 to 64 occupied and 65 free, FreeSlots[0] is 0, the
// summary's lowest bit is 1, and bit 1 of FreeSlots[1] gives 64 + 1 = 65.
int lowestFreeSlot(const ServiceLoop& loop)
{
    for (size_t group = 0; group < loop.Table.WordsWithFreeSlots.size(); ++group) {
        const uint64_t words = loop.Table.WordsWithFreeSlots[group];
        // countr_zero of 0 is 64, which would name a word of the next group.
        if (words == 0)
            continue;
        const size_t word = group * 64 + static_cast<size_t>(std::countr_zero(words));
        return static_cast<int>(word * 64 + static_cast<size_t>(std::countr_zero(loop.Table.FreeSlots[word])));
    }
    return 0;
}

void giveBackDatagram(ServiceLoop& loop, const NetDatagram& datagram)
{
    // The bytes are copied into a string because giveBackWaiting receives the next datagram into
    // the same buffer.
    loop.GivenBack.push_back({datagram.Peer.Address.IPv4, datagram.Peer.Port, datagram.Local,
        std::string(reinterpret_cast<const char*>(datagram.Data), static_cast<size_t>(datagram.Length))});
}

namespace {

// A session's socket on the server port, connected to its own address and
// port, takes nothing more: its client's next datagram comes to the server
// socket, and what came before and waits here is given back, in order, so
// that nothing the client sent is lost (the UEFI probe's new request comes
// right behind the ERROR that ended its session).
void giveBackWaiting(ServiceLoop& loop, NetSocket* socket, NetAddress local)
{
    DatagramLayer& layer = datagramLayer();
    layer.connect(socket, {local, htons(static_cast<uint16_t>(Settings.SrvPort))});
    while (layer.receive(socket, *loop.PacketBuffer) == 1)
        giveBackDatagram(loop, *loop.PacketBuffer);
}

} // namespace

// Everything needed after the record is reset is copied out of it first: the client's address for
// the route, the socket's kind and local address, and the summary text.
void closeSession(ServiceLoop& loop, int slot)
{
    Session& session = loop.Table.Sessions[slot];
    const uint32_t host = session.RemoteIP;
    const auto port = static_cast<uint32_t>(session.RemoteTID);
    const double duration = currentTime() - session.StartTime;
    std::string summary;
    if (logEnabled(1)) {
        summary = "Session closed: RemoteIP=" + addressToString(session.RemoteIP) +
            " RemoteTID=" + portToString(static_cast<uint32_t>(session.RemoteTID)) + " Filename=" + session.Filename +
            " TransferMode=" + session.TransferMode + " Duration=" + durationToString(duration) + "s";
    }
    if (session.OpenFile != NoOpenFile)
        stopUsingOpenFile(loop, session.OpenFile);
    // This must come before the reset below, since freeSlot reads the opcode and the client's
    // address from the record.
    freeSlot(loop, slot);
    const SessionSocket kind = session.Socket;
    const NetAddress local = session.Local;
    // Datagrams still held are dropped with the record, so they leave the loop's total while their
    // number is known.
    loop.Table.HeldDatagrams -= static_cast<uint32_t>(session.Held.size());
    // A fresh record, as admission starts one: nothing of this transfer is
    // left for the next.
    session = Session{};
    // The server socket serves other clients too, so a session that shares it only drops its
    // pointer.
    if (kind != SessionSocket::SharesServerSocket) {
        NetSocket* socket = loop.Table.SessionSockets[slot];
        if (kind == SessionSocket::ConnectedOnServerPort)
            giveBackWaiting(loop, socket, local);
        unwatchSocket(loop, socket);
        datagramLayer().close(socket);
    }
    loop.Table.SessionSockets[slot] = nullptr;
    // With several loops the summary comes once the session no longer counts
    // against MaxConn or in the other loops' lines, as with one loop; the
    // client's route goes only after it, so that its next request is not
    // judged in another loop before the line.
    releaseLoopReservation(loop.HandOffs);
    if (!summary.empty())
        logMessage(summary, 1);
    releaseLoopRoute(loop.HandOffs, host, port);
}

namespace {

// The server socket may be bound to every address: the reply leaves from
// the one the client asked.
NetAddress replySource(const Session& session)
{
    return session.Socket == SessionSocket::SharesServerSocket ? session.Local : AnyAddress;
}

} // namespace

void sendToSessionClient(ServiceLoop& loop, int slot, int len)
{
    // Blocks already queued go first, so the client gets them ahead of this packet.
    sendQueuedWindow(loop, slot);
    const Session& session = loop.Table.Sessions[slot];
    loop.PacketBuffer->Length = len;
    datagramLayer().send(
        loop.Table.SessionSockets[slot], *loop.PacketBuffer, sessionClient(session), replySource(session));
}

// WindowQueued is both the queue's length and the index of the next free buffer. Repeated calls
// return the same buffer until queueWindowBuffer counts it; after a full queue is sent, filling
// starts again at 0.
NetDatagram& windowBuffer(ServiceLoop& loop, int slot)
{
    if (static_cast<size_t>(loop.WindowQueued) == loop.WindowBuffers.size())
        sendQueuedWindow(loop, slot);
    return *loop.WindowBuffers[static_cast<size_t>(loop.WindowQueued)];
}

void queueWindowBuffer(ServiceLoop& loop, int len)
{
    loop.WindowBuffers[static_cast<size_t>(loop.WindowQueued)]->Length = len;
    ++loop.WindowQueued;
}

void sendQueuedWindow(ServiceLoop& loop, int slot)
{
    const Session& session = loop.Table.Sessions[slot];
    NetSocket* socket = loop.Table.SessionSockets[slot];
    DatagramLayer& layer = datagramLayer();
    int next = 0;
    while (next < loop.WindowQueued) {
        // If 8 are queued and the first batch returns 3, index 3 is passed over and the next batch
        // starts at 4. A return of 0 still moves on by one, so the loop ends.
        next += layer.sendBatch(socket, loop.WindowBuffers.data() + next, loop.WindowQueued - next,
            sessionClient(session), replySource(session));
        // The batch stops at a datagram the system refused: it is passed
        // over, so that each is tried once, as a send of its own would be.
        if (next < loop.WindowQueued)
            ++next;
    }
    loop.WindowQueued = 0;
}

void holdSessionDatagram(ServiceLoop& loop, int slot, std::string datagram)
{
    Session& session = loop.Table.Sessions[slot];
    if (session.Held.size() >= HeldDatagramsLimit)
        return;
    session.Held.push_back(std::move(datagram));
    ++loop.Table.HeldDatagrams;
}

bool clientDatagramWaiting(ServiceLoop& loop, int slot)
{
    const Session& session = loop.Table.Sessions[slot];
    if (!session.Held.empty())
        return true;
    // What waits on the server socket may be from another client, so it says nothing about this
    // session.
    if (session.Socket == SessionSocket::SharesServerSocket)
        return false;
    return datagramWaitingOn(loop, loop.Table.SessionSockets[slot]);
}

// Differs from clientDatagramWaiting only in the last step: it reads the mark of an earlier look,
// so a datagram that came since may go unseen.
bool clientDatagramMarked(ServiceLoop& loop, int slot)
{
    const Session& session = loop.Table.Sessions[slot];
    if (!session.Held.empty())
        return true;
    if (session.Socket == SessionSocket::SharesServerSocket)
        return false;
    return datagramLayer().ready(loop.Table.SessionSockets[slot]);
}

bool takeHeldDatagram(ServiceLoop& loop, int slot)
{
    Session& session = loop.Table.Sessions[slot];
    if (session.Held.empty())
        return false;
    stringToPacket(loop.PacketBuffer, session.Held.front());
    loop.PacketBuffer->Length = static_cast<int>(session.Held.front().size());
    // A held datagram is stored as bytes alone, so its sender is filled in from the session.
    loop.PacketBuffer->Peer = sessionClient(session);
    session.Held.erase(session.Held.begin());
    --loop.Table.HeldDatagrams;
    return true;
}

std::string clientEndpoint(const ServiceLoop& loop, int slot)
{
    const Session& session = loop.Table.Sessions[slot];
    return endpointToString(session.RemoteIP, static_cast<uint32_t>(session.RemoteTID));
}
