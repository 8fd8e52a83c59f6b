#include "support/in_process_server.h"

#include "core/clock.h"
#include "tftp/open_files.h"
#include "tftp/packets.h"
#include "tftp/session_table.h"

#include <SDL_net.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <stdexcept>
#include <string>

namespace {

ServiceLoop* AliveLoop = nullptr;

void freeOccupiedSlot(ServiceLoop& loop, size_t slot)
{
    Session& session = loop.Table.Sessions[slot];
    if (session.Opcode == OpcodeNone)
        return;
    if (session.OpenFile != NoOpenFile)
        stopUsingOpenFile(loop, session.OpenFile);
    session.OpenFile = NoOpenFile;
    freeSlot(loop, static_cast<int>(slot));
    // Tests may occupy slots without a socket.
    if (loop.Table.SessionSockets[slot] != nullptr) {
        unwatchSocket(loop, loop.Table.SessionSockets[slot]);
        SDLNet_UDP_Close(loop.Table.SessionSockets[slot]);
    }
    loop.Table.SessionSockets[slot] = nullptr;
}

void freeOccupiedSlots(ServiceLoop& loop)
{
    for (size_t slot = 1; slot < loop.Table.Sessions.size(); ++slot)
        freeOccupiedSlot(loop, slot);
}

void freeLoop(ServiceLoop& loop)
{
    freeOccupiedSlots(loop);
    freeSessionTable(loop);
    loop.Table = SessionTable{};
    SDLNet_FreePacket(loop.PacketBuffer);
    loop.PacketBuffer = nullptr;
}

} // namespace

InProcessServer::InProcessServer(const ServerSettings& settings)
{
    ServiceLoop& loop = Loop;
    if (SDLNet_Init() != 0)
        throw std::runtime_error(std::string("SDLNet_Init: ") + SDLNet_GetError());
    Settings = settings;
    loop.PacketBuffer = SDLNet_AllocPacket(packetCapacity());
    if (loop.PacketBuffer == nullptr) {
        const std::string error = std::string("SDLNet_AllocPacket: ") + SDLNet_GetError();
        SDLNet_Quit();
        throw std::runtime_error(error);
    }
    createSessionTable(loop, Settings.MaxConn);
    AliveLoop = &Loop;
}

InProcessServer::~InProcessServer()
{
    AliveLoop = nullptr;
    if (Second)
        freeLoop(*Second);
    freeLoop(Loop);
    SDLNet_Quit();
}

ServiceLoop& InProcessServer::secondLoop()
{
    if (Second)
        return *Second;
    auto loop = std::make_unique<ServiceLoop>();
    loop->Number = 1;
    loop->PacketBuffer = SDLNet_AllocPacket(packetCapacity());
    if (loop->PacketBuffer == nullptr)
        throw std::runtime_error(std::string("SDLNet_AllocPacket: ") + SDLNet_GetError());
    createSessionTable(*loop, Settings.MaxConn);
    Second = std::move(loop);
    return *Second;
}

void InProcessServer::resetSessions(int32_t maxConn)
{
    ServiceLoop& loop = Loop;
    freeOccupiedSlots(loop);
    Settings.MaxConn = maxConn;
    createSessionTable(loop, maxConn);
}

uint16_t InProcessServer::openSession(int slot, const std::string& filename, uint16_t clientPort, uint16_t opcode)
{
    return openSession(Loop, slot, filename, clientPort, opcode);
}

uint16_t InProcessServer::openSession(
    ServiceLoop& loop, int slot, const std::string& filename, uint16_t clientPort, uint16_t opcode)
{
    freeOccupiedSlot(loop, static_cast<size_t>(slot));
    UDPsocket socket = SDLNet_UDP_Open(0);
    if (socket == nullptr)
        throw std::runtime_error(std::string("SDLNet_UDP_Open: ") + SDLNet_GetError());
    const IPaddress* local = SDLNet_UDP_GetPeerAddress(socket, -1);
    if (local == nullptr) {
        SDLNet_UDP_Close(socket);
        throw std::runtime_error(std::string("SDLNet_UDP_GetPeerAddress: ") + SDLNet_GetError());
    }
    const uint16_t port = ntohs(local->port);
    loop.Table.SessionSockets[slot] = socket;
    watchSocket(loop, socket);
    Session& session = loop.Table.Sessions[slot];
    session = Session{};
    session.Filename = filename;
    session.TransferMode = "octet";
    session.RemoteIP = htonl(INADDR_LOOPBACK);
    session.RemoteTID = htons(clientPort);
    session.StartTime = currentTime();
    session.Transfer.RetryCount = static_cast<uint8_t>(Settings.RetryCount);
    session.Transfer.Negotiate = static_cast<uint8_t>(Settings.Negotiate);
    session.Transfer.RetryTimeout = static_cast<uint32_t>(Settings.RetryTimeout);
    occupySlot(loop, slot, opcode);
    return port;
}

ServiceLoop& inProcessLoop()
{
    return *AliveLoop;
}
