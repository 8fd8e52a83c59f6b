#include "tftp/admission.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "tftp/packets.h"
#include "tftp/session_table.h"

void admitRequest(uint32_t host, uint32_t port, const std::string& request)
{
    int slot = 1;
    while (slot < Settings.MaxConn && Table.Sessions[slot].Opcode != 0)
        ++slot;
    Session& session = Table.Sessions[slot];
    if (session.Opcode != 0) {
        logMessage("Request from " + endpointToString(host, port) +
                " has been ignored, because max. connections limit has been reached! (" +
                signedDecimal(Settings.MaxConn) + ")",
            1);
        return;
    }
    ParsedRequest parsed = parseRequest(request);
    if (parsed.Opcode == 0)
        return; // no request at all
    UDPsocket socket = SDLNet_UDP_Open(0);
    Table.SessionSockets[slot] = socket;
    if (socket == nullptr) {
        logMessage("Error: Failed to open a local UDP port for the client session requested from " +
                endpointToString(host, port) + ". The SDL_net call returned: \"" + SDL_GetError() + "\"",
            0);
        return;
    }
    watchSocket(socket);
    session.AwaitingAck = 0;
    session.BlockNumber = 0;
    session.ResendCount = 0;
    session.LastBlockSent = 0;
    session.Filename = std::move(parsed.Filename);
    session.RemoteIP = host;
    session.RemoteTID = static_cast<int32_t>(port);
    session.TransferMode = std::move(parsed.TransferMode);
    session.StartTime = currentTime();
    occupySlot(slot, parsed.Opcode);
    logMessage("Create new session: RemoteIP=" + addressToString(session.RemoteIP) +
            " RemoteTID=" + portToString(port) + " Filename=" + session.Filename +
            " TransferMode=" + session.TransferMode +
            " NumberOfActiveSessions=" + unsignedDecimal(Table.NumberOfActiveSessions),
        1);
}
