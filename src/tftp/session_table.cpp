#include "tftp/session_table.h"

#include "core/clock.h"
#include "core/descriptors.h"
#include "core/log.h"
#include "tftp/hand_off.h"
#include "tftp/open_files.h"
#include "tftp/packets.h"

#include <atomic>
#include <bit>

namespace {

void markSlotFree(int slot)
{
    const auto word = static_cast<size_t>(slot) / 64;
    Table.FreeSlots[word] |= uint64_t{1} << (slot % 64);
    Table.WordsWithFreeSlots[word / 64] |= uint64_t{1} << (word % 64);
}

void markSlotOccupied(int slot)
{
    const auto word = static_cast<size_t>(slot) / 64;
    Table.FreeSlots[word] &= ~(uint64_t{1} << (slot % 64));
    if (Table.FreeSlots[word] == 0)
        Table.WordsWithFreeSlots[word / 64] &= ~(uint64_t{1} << (word % 64));
}

// The occupied slots of every loop's table: what the admission line shows.
std::atomic<uint32_t> SessionsInAllLoops{0};

} // namespace

uint32_t sessionsInAllLoops()
{
    return SessionsInAllLoops.load(std::memory_order_relaxed);
}

void createSessionTable(int32_t maxConn)
{
    SessionsInAllLoops.fetch_sub(Table.NumberOfActiveSessions, std::memory_order_relaxed);
    Table.Sessions.assign(static_cast<size_t>(maxConn) + 1, Session{});
    Table.SessionSockets.assign(static_cast<size_t>(maxConn) + 1, nullptr);
    Table.NumberOfActiveSessions = 0;
    Table.NextActive.assign(static_cast<size_t>(maxConn) + 1, -1);
    Table.PreviousActive.assign(static_cast<size_t>(maxConn) + 1, -1);
    Table.NextActive[0] = 0;
    Table.ClientSlots.clear();
    const size_t words = static_cast<size_t>(maxConn) / 64 + 1;
    Table.FreeSlots.assign(words, 0);
    Table.WordsWithFreeSlots.assign((words + 63) / 64, 0);
    for (int slot = 1; slot <= maxConn; ++slot)
        markSlotFree(slot);
    if (Table.WatchedSockets != nullptr)
        SDLNet_FreeSocketSet(Table.WatchedSockets);
    Table.WatchedSockets = SDLNet_AllocSocketSet(maxConn + 1);
    if (Table.OneSocket == nullptr)
        Table.OneSocket = SDLNet_AllocSocketSet(1);
}

void freeSessionTable()
{
    SDLNet_FreeSocketSet(Table.WatchedSockets);
    Table.WatchedSockets = nullptr;
    SDLNet_FreeSocketSet(Table.OneSocket);
    Table.OneSocket = nullptr;
}

bool datagramWaitingOn(UDPsocket socket)
{
    SDLNet_UDP_AddSocket(Table.OneSocket, socket);
    const int ready = SDLNet_CheckSockets(Table.OneSocket, 0);
    SDLNet_UDP_DelSocket(Table.OneSocket, socket);
    return ready > 0;
}

void watchSocket(UDPsocket socket)
{
    const auto lock = lockDescriptors();
    SDLNet_UDP_AddSocket(Table.WatchedSockets, socket);
}

void unwatchSocket(UDPsocket socket)
{
    SDLNet_UDP_DelSocket(Table.WatchedSockets, socket);
}

int checkWatchedSockets(int timeoutMilliseconds)
{
    return SDLNet_CheckSockets(Table.WatchedSockets, static_cast<Uint32>(timeoutMilliseconds));
}

namespace {

void linkSlot(int slot)
{
    int previous = slot - 1;
    while (previous > 0 && Table.PreviousActive[previous] < 0)
        --previous;
    const int next = Table.NextActive[previous];
    Table.NextActive[slot] = next;
    Table.PreviousActive[slot] = previous;
    Table.NextActive[previous] = slot;
    if (next != 0)
        Table.PreviousActive[next] = slot;
}

void unlinkSlot(int slot)
{
    const int previous = Table.PreviousActive[slot];
    const int next = Table.NextActive[slot];
    Table.NextActive[previous] = next;
    if (next != 0)
        Table.PreviousActive[next] = previous;
    Table.NextActive[slot] = -1;
    Table.PreviousActive[slot] = -1;
}

} // namespace

void occupySlot(int slot, uint16_t opcode)
{
    Session& session = Table.Sessions[slot];
    session.Opcode = opcode;
    linkSlot(slot);
    markSlotOccupied(slot);
    Table.ClientSlots.emplace(clientKey(session.RemoteIP, static_cast<uint32_t>(session.RemoteTID)), slot);
    ++Table.NumberOfActiveSessions;
    SessionsInAllLoops.fetch_add(1, std::memory_order_relaxed);
}

void freeSlot(int slot)
{
    Session& session = Table.Sessions[slot];
    if (session.Opcode == OpcodeNone)
        return;
    session.Opcode = OpcodeNone;
    unlinkSlot(slot);
    markSlotFree(slot);
    const auto indexed = Table.ClientSlots.find(clientKey(session.RemoteIP, static_cast<uint32_t>(session.RemoteTID)));
    if (indexed != Table.ClientSlots.end() && indexed->second == slot)
        Table.ClientSlots.erase(indexed);
    --Table.NumberOfActiveSessions;
    SessionsInAllLoops.fetch_sub(1, std::memory_order_relaxed);
}

int slotOfClient(uint32_t host, uint32_t port)
{
    const auto indexed = Table.ClientSlots.find(clientKey(host, port));
    return indexed == Table.ClientSlots.end() ? 0 : indexed->second;
}

bool isDuplicateRequest(uint32_t host, uint32_t port)
{
    return slotOfClient(host, port) != 0;
}

int lowestFreeSlot()
{
    for (size_t group = 0; group < Table.WordsWithFreeSlots.size(); ++group) {
        const uint64_t words = Table.WordsWithFreeSlots[group];
        if (words == 0)
            continue;
        const size_t word = group * 64 + static_cast<size_t>(std::countr_zero(words));
        return static_cast<int>(word * 64 + static_cast<size_t>(std::countr_zero(Table.FreeSlots[word])));
    }
    return 0;
}

void closeSession(int slot)
{
    Session& session = Table.Sessions[slot];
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
        stopUsingOpenFile(session.OpenFile);
    freeSlot(slot);
    // A fresh record, as admission starts one: nothing of this transfer is
    // left for the next.
    session = Session{};
    unwatchSocket(Table.SessionSockets[slot]);
    SDLNet_UDP_Close(Table.SessionSockets[slot]);
    // With several loops the summary comes once the session no longer counts
    // against MaxConn or in the other loops' lines, as with one loop; the
    // client's route goes only after it, so that its next request is not
    // judged in another loop before the line.
    releaseLoopReservation();
    if (!summary.empty())
        logMessage(summary, 1);
    releaseLoopRoute(host, port);
}

void sendToSessionClient(int slot, int len)
{
    const Session& session = Table.Sessions[slot];
    PacketBuffer->len = len;
    PacketBuffer->address.host = session.RemoteIP;
    PacketBuffer->address.port = static_cast<uint16_t>(session.RemoteTID);
    SDLNet_UDP_Send(Table.SessionSockets[slot], -1, PacketBuffer);
}

std::string clientEndpoint(int slot)
{
    const Session& session = Table.Sessions[slot];
    return endpointToString(session.RemoteIP, static_cast<uint32_t>(session.RemoteTID));
}
