#include "tftp/session_table.h"

#include "core/clock.h"
#include "core/log.h"

SessionTable Table;

void createSessionTable(int32_t maxConn)
{
    Table.Sessions.assign(static_cast<size_t>(maxConn) + 1, Session{});
    Table.SessionSockets.assign(static_cast<size_t>(maxConn) + 1, nullptr);
    Table.NumberOfActiveSessions = 0;
}

bool isDuplicateRequest(uint32_t host, uint32_t port)
{
    for (size_t slot = 1; slot < Table.Sessions.size(); ++slot) {
        const Session& session = Table.Sessions[slot];
        if (session.Opcode != 0 && session.RemoteIP == host && static_cast<uint32_t>(session.RemoteTID) == port)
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
    session.Opcode = 0;
    session.LastBlockSent = 0;
    session.LastSendTime = 0.0;
    session.ResendCount = 0;
    session.BlockNumber = 0;
    session.StartTime = 0.0;
    --Table.NumberOfActiveSessions;
    SDLNet_UDP_Close(Table.SessionSockets[slot]);
}
