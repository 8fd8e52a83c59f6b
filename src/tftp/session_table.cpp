#include "tftp/session_table.h"

#include "core/clock.h"
#include "core/log.h"
#include "tftp/open_files.h"
#include "tftp/packets.h"

SessionTable Table;

void createSessionTable(int32_t maxConn)
{
    Table.Sessions.assign(static_cast<size_t>(maxConn) + 1, Session{});
    Table.SessionSockets.assign(static_cast<size_t>(maxConn) + 1, nullptr);
    Table.NumberOfActiveSessions = 0;
    Table.NextActive.assign(static_cast<size_t>(maxConn) + 1, -1);
    Table.PreviousActive.assign(static_cast<size_t>(maxConn) + 1, -1);
    Table.NextActive[0] = 0;
    if (Table.WatchedSockets != nullptr)
        SDLNet_FreeSocketSet(Table.WatchedSockets);
    Table.WatchedSockets = SDLNet_AllocSocketSet(maxConn + 1);
}

void watchSocket(UDPsocket socket)
{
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
    Table.Sessions[slot].Opcode = opcode;
    linkSlot(slot);
    ++Table.NumberOfActiveSessions;
}

void freeSlot(int slot)
{
    if (Table.Sessions[slot].Opcode == OpcodeNone)
        return;
    Table.Sessions[slot].Opcode = OpcodeNone;
    unlinkSlot(slot);
    --Table.NumberOfActiveSessions;
}

bool isDuplicateRequest(uint32_t host, uint32_t port)
{
    for (size_t slot = 1; slot < Table.Sessions.size(); ++slot) {
        const Session& session = Table.Sessions[slot];
        if (session.Opcode != OpcodeNone && session.RemoteIP == host &&
            static_cast<uint32_t>(session.RemoteTID) == port)
            return true;
    }
    return false;
}

void closeSession(int slot)
{
    Session& session = Table.Sessions[slot];
    const double duration = currentTime() - session.StartTime;
    if (logEnabled(1)) {
        logMessage("Session closed: RemoteIP=" + addressToString(session.RemoteIP) +
                       " RemoteTID=" + portToString(static_cast<uint32_t>(session.RemoteTID)) +
                       " Filename=" + session.Filename + " TransferMode=" + session.TransferMode +
                       " Duration=" + durationToString(duration) + "s",
            1);
    }
    if (session.OpenFile != NoOpenFile)
        stopUsingOpenFile(session.OpenFile);
    freeSlot(slot);
    // A fresh record, as admission starts one: nothing of this transfer is
    // left for the next.
    session = Session{};
    unwatchSocket(Table.SessionSockets[slot]);
    SDLNet_UDP_Close(Table.SessionSockets[slot]);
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
