// SDL_net's datagram layer, as the server has always used SDL_net: a
// NetSocket is an SDL UDPsocket, a NetWatch an SDLNet_SocketSet, and a
// NetDatagram the front of a record that holds its UDPpacket.
#include "core/datagram_layer.h"

#include "core/descriptors.h"

#include <SDL_net.h>

#include <arpa/inet.h>
#include <new>

namespace {

// SDL_net's text for a bind that failed, which in a range means the port is
// taken; any other failure (no descriptor left) would fail on every port.
constexpr const char* PortTakenText = "Couldn't bind to local port";

// The datagram first, so that a NetDatagram* is this record's address.
struct SdlDatagram {
    NetDatagram Datagram;
    // Owned by this record; its data buffer is the one Datagram points at.
    UDPpacket* Packet = nullptr;
};

UDPsocket sdlSocket(NetSocket* socket)
{
    return reinterpret_cast<UDPsocket>(socket);
}

SDLNet_SocketSet sdlSet(NetWatch* watch)
{
    return reinterpret_cast<SDLNet_SocketSet>(watch);
}

// Only for datagrams from this layer's allocDatagram: the cast reads on into the record around
// them.
UDPpacket* packetOf(NetDatagram& datagram)
{
    return reinterpret_cast<SdlDatagram*>(&datagram)->Packet;
}

NetError errorOfSdl()
{
    // Copied into a string at once, because a later SDL error overwrites the buffer this points
    // to.
    const std::string text = SDL_GetError();
    return {text == PortTakenText ? NetErrorKind::PortTaken : NetErrorKind::Other, text};
}

// Has no fields: what must last between calls is in the SDL_net objects behind the handles, so a
// handle from another layer must not be passed in.
class SdlDatagramLayer final : public DatagramLayer {
public:
    std::optional<NetError> start() override
    {
        if (SDLNet_Init() != 0)
            return NetError{NetErrorKind::Other, SDL_GetError()};
        return std::nullopt;
    }

    void stop() override { SDLNet_Quit(); }

    std::string errorClause(const NetError& error) const override
    {
        return "The SDL_net call returned: \"" + error.Text + "\"";
    }

    bool sharesPorts() const override { return false; }

    // Equal in kind and text to what errorOfSdl makes of a taken port, so both read the same in a
    // log line.
    NetError portTakenError() const override { return {NetErrorKind::PortTaken, PortTakenText}; }

    // SDL_net binds every address, and sets no option it is not asked for.
    SocketOpening open(NetEndpoint local, unsigned flags) override
    {
        // Refused rather than bound to every address, which would listen more widely than the
        // caller asked.
        if (local.Address != AnyAddress)
            return {nullptr, {NetErrorKind::Other, "SDL_net cannot bind a single local address"}};
        if ((flags & OpenSharedPort) != 0)
            return {nullptr, {NetErrorKind::Other, "SDL_net cannot share a port"}};
        const auto lock = lockDescriptors();
        // SDL_net wants the port in host order, while NetEndpoint holds it in network order: port
        // 69 is stored as bytes 00 45, which a little-endian machine reads as 17664 until ntohs
        // makes it 69 again.
        UDPsocket socket = SDLNet_UDP_Open(ntohs(local.Port));
        if (socket == nullptr)
            return {nullptr, errorOfSdl()};
        return {reinterpret_cast<NetSocket*>(socket), {}};
    }

    void close(NetSocket* socket) override
    {
        if (socket != nullptr)
            SDLNet_UDP_Close(sdlSocket(socket));
    }

    // Channel -1 asks for the socket's own address instead of a peer's. The port comes back in
    // network byte order, and the socket must not be null.
    uint16_t boundPort(NetSocket* socket) override { return SDLNet_UDP_GetPeerAddress(sdlSocket(socket), -1)->port; }

    std::optional<NetError> connect(NetSocket* /*socket*/, NetEndpoint /*peer*/) override
    {
        return NetError{NetErrorKind::Other, "SDL_net cannot connect a socket"};
    }

    // No value means the request cannot be made here, so openServerSocket skips its line about a
    // small buffer.
    std::optional<int> askReceiveBuffer(NetSocket* /*socket*/, int /*bytes*/) override { return std::nullopt; }

    NetDatagram* allocDatagram(int capacity) override
    {
        UDPpacket* packet = SDLNet_AllocPacket(capacity);
        if (packet == nullptr)
            return nullptr;
        // The datagram borrows the packet's buffer and capacity, so payloads are never copied
        // between the two. With nothrow, a failure here gives null just as a failed packet does.
        auto* record = new (std::nothrow) SdlDatagram{{packet->data, packet->maxlen, 0, {}, {}}, packet};
        if (record == nullptr)
            SDLNet_FreePacket(packet);
        return record == nullptr ? nullptr : &record->Datagram;
    }

    void freeDatagram(NetDatagram* datagram) override
    {
        if (datagram == nullptr)
            return;
        auto* record = reinterpret_cast<SdlDatagram*>(datagram);
        SDLNet_FreePacket(record->Packet);
        delete record;
    }

    // Returns 1 for a datagram taken, 0 when none is waiting and -1 on an error; the datagram's
    // fields change only on 1.
    int receive(NetSocket* socket, NetDatagram& datagram) override
    {
        UDPpacket* packet = packetOf(datagram);
        const int taken = SDLNet_UDP_Recv(sdlSocket(socket), packet);
        if (taken == 1) {
            datagram.Length = packet->len;
            datagram.Peer = {{packet->address.host}, packet->address.port};
            // SDL_net does not report which local address a datagram was sent to.
            datagram.Local = AnyAddress;
        }
        return taken;
    }

    int receiveMany(NetSocket* socket, NetDatagram* const* datagrams, int count) override
    {
        int taken = 0;
        while (taken < count) {
            const int result = receive(socket, *datagrams[taken]);
            // An error counts only when nothing was taken before it: failing on the fourth call
            // returns 3, failing on the first returns -1, and an empty socket returns 0.
            if (result != 1)
                return taken == 0 && result < 0 ? -1 : taken;
            ++taken;
        }
        return taken;
    }

    bool send(NetSocket* socket, NetDatagram& datagram, NetEndpoint to, NetAddress /*from*/) override
    {
        UDPpacket* packet = packetOf(datagram);
        // SDL_net sends by the packet's own length and address, so both are copied over on each
        // send; the payload is already in the shared buffer.
        packet->len = datagram.Length;
        packet->address.host = to.Address.IPv4;
        packet->address.port = to.Port;
        // Channel -1 sends to the packet's address, and the result is the number of destinations
        // reached, here 1 or 0.
        return SDLNet_UDP_Send(sdlSocket(socket), -1, packet) == 1;
    }

    int sendBatch(NetSocket* socket, NetDatagram* const* datagrams, int count, NetEndpoint to, NetAddress from) override
    {
        int sent = 0;
        // Stops at the first failure, so the result is also the index of the first datagram not
        // sent.
        while (sent < count && send(socket, *datagrams[sent], to, from))
            ++sent;
        return sent;
    }

    NetWatch* allocWatch(int capacity) override { return reinterpret_cast<NetWatch*>(SDLNet_AllocSocketSet(capacity)); }

    void freeWatch(NetWatch* watch) override
    {
        if (watch != nullptr)
            SDLNet_FreeSocketSet(sdlSet(watch));
    }

    // A full set sets SDL_net's error text.
    bool watch(NetWatch* watch, NetSocket* socket) override
    {
        const auto lock = lockDescriptors();
        return SDLNet_UDP_AddSocket(sdlSet(watch), sdlSocket(socket)) != -1;
    }

    // Needed before the socket is closed, since the set keeps a pointer to it.
    void unwatch(NetWatch* watch, NetSocket* socket) override
    {
        SDLNet_UDP_DelSocket(sdlSet(watch), sdlSocket(socket));
    }

    int check(NetWatch* watch, int timeoutMilliseconds) override
    {
        // The timeout becomes unsigned, so it must not be negative: -1 would turn into 4294967295
        // milliseconds.
        return SDLNet_CheckSockets(sdlSet(watch), static_cast<Uint32>(timeoutMilliseconds));
    }

    // Reads the mark that the last check left on the socket and does not ask the system, so it
    // means something only after check on a set holding this socket.
    bool ready(NetSocket* socket) override { return SDLNet_SocketReady(sdlSocket(socket)) != 0; }
};

} // namespace

DatagramLayer& sdlDatagramLayer()
{
    // Built on the first call, and the same object for every caller after that.
    static SdlDatagramLayer layer;
    return layer;
}
