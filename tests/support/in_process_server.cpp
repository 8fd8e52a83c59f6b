/*
 * Builds and takes down whole service loops inside the calling process, and plants sessions in
 * their tables without a request arriving. Construction starts the datagram layer, stores
 * Settings, then allocates the loop's buffers and table; teardown stops the layer last, because
 * sockets and packet buffers are given back through it. Loop and the optional Second share the
 * Settings and the layer, but each has its own buffers, table and sockets.
 */
#include "support/in_process_server.h"

#include "core/clock.h"
#include "tftp/block_transfer.h"
#include "tftp/open_files.h"
#include "tftp/packets.h"
#include "tftp/session_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace {

// Set once a constructor has got through all its steps, and null again from the start of
// destruction.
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
        datagramLayer().close(loop.Table.SessionSockets[slot]);
    }
    loop.Table.SessionSockets[slot] = nullptr;
}

void freeOccupiedSlots(ServiceLoop& loop)
{
    // Starts at 1, so with 5 entries slots 1 to 4 are freed and slot 0 is left alone; an empty
    // table gives no pass.
    for (size_t slot = 1; slot < loop.Table.Sessions.size(); ++slot)
        freeOccupiedSlot(loop, slot);
}

void freeLoop(ServiceLoop& loop)
{
    // Sessions go first: the walk needs the table's entries and sockets, which the next two steps
    // discard.
    freeOccupiedSlots(loop);
    freeSessionTable(loop);
    loop.Table = SessionTable{};
    datagramLayer().freeDatagram(loop.PacketBuffer);
    loop.PacketBuffer = nullptr;
    freeWindowBuffers(loop);
}

} // namespace

InProcessServer::InProcessServer(const ServerSettings& settings)
{
    ServiceLoop& loop = Loop;
    DatagramLayer& layer = datagramLayer();
    if (const std::optional<NetError> error = layer.start())
        throw std::runtime_error("start: " + error->Text);
    // Stored before packetCapacity() is asked, since the buffer is sized for these settings.
    Settings = settings;
    loop.PacketBuffer = layer.allocDatagram(packetCapacity());
    // A constructor that throws never has its destructor run, so the buffers and the started layer
    // are released by hand.
    if (loop.PacketBuffer == nullptr || !allocWindowBuffers(loop)) {
        freeLoop(loop);
        layer.stop();
        throw std::runtime_error("allocDatagram: no packet buffer");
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
    datagramLayer().stop();
}

ServiceLoop& InProcessServer::secondLoop()
{
    if (Second)
        return *Second;
    auto loop = std::make_unique<ServiceLoop>();
    loop->Number = 1;
    loop->PacketBuffer = datagramLayer().allocDatagram(packetCapacity());
    if (loop->PacketBuffer == nullptr || !allocWindowBuffers(*loop)) {
        freeLoop(*loop);
        throw std::runtime_error("allocDatagram: no packet buffer");
    }
    createSessionTable(*loop, Settings.MaxConn);
    // Handed over only when complete, so after a failed allocation Second stays empty and the next
    // call tries again.
    Second = std::move(loop);
    return *Second;
}

// Only Loop's table is rebuilt; an existing second loop keeps its slots, while one made later
// takes the new count.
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
    // Done before the socket is opened, so when opening throws, the slot is left free.
    freeOccupiedSlot(loop, static_cast<size_t>(slot));
    DatagramLayer& layer = datagramLayer();
    const SocketOpening opening = layer.open({AnyAddress, 0});
    if (opening.Socket == nullptr)
        throw std::runtime_error("open: " + opening.Error.Text);
    NetSocket* socket = opening.Socket;
    const uint16_t port = ntohs(layer.boundPort(socket));
    loop.Table.SessionSockets[slot] = socket;
    watchSocket(loop, socket);
    Session& session = loop.Table.Sessions[slot];
    session = Session{};
    session.Filename = filename;
    session.TransferMode = "octet";
    // Address and port are kept in network byte order: client port 1069 is 0x042D, stored as the
    // bytes 04 2D.
    session.RemoteIP = htonl(INADDR_LOOPBACK);
    session.RemoteTID = htons(clientPort);
    session.StartTime = currentTime();
    session.Transfer.RetryCount = static_cast<uint8_t>(Settings.RetryCount);
    session.Transfer.Negotiate = static_cast<uint8_t>(Settings.Negotiate);
    session.Transfer.RetryTimeout = static_cast<uint32_t>(Settings.RetryTimeout);
    occupySlot(loop, slot, opcode);
    return port;
}

// Needs a live InProcessServer, as the pointer is dereferenced unconditionally.
ServiceLoop& inProcessLoop()
{
    return *AliveLoop;
}
