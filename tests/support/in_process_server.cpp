#include "support/in_process_server.h"

#include "tftp/open_files.h"
#include "tftp/packets.h"
#include "tftp/session_table.h"

#include <SDL_net.h>

#include <stdexcept>
#include <string>

namespace {

void freeOccupiedSlots()
{
    for (size_t slot = 1; slot < Table.Sessions.size(); ++slot) {
        Session& session = Table.Sessions[slot];
        if (session.Opcode == OpcodeNone)
            continue;
        if (session.OpenFile != NoOpenFile)
            stopUsingOpenFile(session.OpenFile);
        session.OpenFile = NoOpenFile;
        freeSlot(static_cast<int>(slot));
        // Tests may occupy slots without a socket.
        if (Table.SessionSockets[slot] != nullptr)
            SDLNet_UDP_Close(Table.SessionSockets[slot]);
        Table.SessionSockets[slot] = nullptr;
    }
}

} // namespace

InProcessServer::InProcessServer(const ServerSettings& settings)
{
    if (SDLNet_Init() != 0)
        throw std::runtime_error(std::string("SDLNet_Init: ") + SDLNet_GetError());
    Settings = settings;
    PacketBuffer = SDLNet_AllocPacket(packetCapacity());
    if (PacketBuffer == nullptr) {
        const std::string error = std::string("SDLNet_AllocPacket: ") + SDLNet_GetError();
        SDLNet_Quit();
        throw std::runtime_error(error);
    }
    createSessionTable(Settings.MaxConn);
}

InProcessServer::~InProcessServer()
{
    freeOccupiedSlots();
    freeSessionTable();
    Table = SessionTable{};
    SDLNet_FreePacket(PacketBuffer);
    PacketBuffer = nullptr;
    SDLNet_Quit();
}

void InProcessServer::resetSessions(int32_t maxConn)
{
    freeOccupiedSlots();
    Settings.MaxConn = maxConn;
    createSessionTable(maxConn);
}
