// What the server does with datagrams, as one small interface with two
// implementations: SDL_net's (sdlDatagramLayer, the default) and one on the
// system's sockets (systemDatagramLayer: poll and epoll, IP_PKTINFO,
// sendmmsg). The server opens sockets on an address and port, receives a
// datagram with its sender and the local address it was sent to, sends one
// or a window's batch to an endpoint from a given local address, and waits
// until any of many sockets is readable. Code above this floor holds a DatagramLayer&
// and never asks which one it is.
//
// Addresses and ports are in network byte order, as the server stores them.
// Sockets, watch sets and datagram buffers are the layer's: each is made and
// freed by the layer that made it and given to no other. A socket, a watch
// set or a datagram is used by one thread at a time (its service loop's);
// the layers themselves may be called from any thread at once, except for
// start and stop. What takes a descriptor, or sets SDL_net's one error
// text, runs under the descriptor lock (core/descriptors.h), so that the
// error a call returns is its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// An IPv4 address for now; a record so that an IPv6 address can join it.
struct NetAddress {
    uint32_t IPv4 = 0; // network byte order; 0 is 0.0.0.0, every address
    bool operator==(const NetAddress&) const = default;
};

inline constexpr NetAddress AnyAddress{};

struct NetEndpoint {
    NetAddress Address;
    uint16_t Port = 0; // network byte order
    bool operator==(const NetEndpoint&) const = default;
};

// Opaque: each layer's own socket and watch set behind the pointer.
struct NetSocket;
struct NetWatch;

// A datagram buffer. Data and Capacity are the layer's and stay as they
// are; the caller writes the bytes and Length before a send, and a receive
// fills Length, Peer and Local. SDL_net's buffer is an SDL UDPpacket, whose
// bytes Data points at, so that nothing is copied on the way.
struct NetDatagram {
    uint8_t* Data = nullptr;
    int Capacity = 0;
    int Length = 0;   // bytes in Data, at most Capacity
    NetEndpoint Peer; // the sender of a datagram received
    NetAddress Local; // the local address it was sent to; 0.0.0.0 when the layer cannot tell
};

// PortTaken: the bind failed because the port is taken, so that a search of
// a port range moves on to the next; Other: anything else, which would fail
// on every port alike (no descriptor left, no such address).
enum class NetErrorKind { PortTaken, Other };

struct NetError {
    NetErrorKind Kind = NetErrorKind::Other;
    std::string Text; // the layer's own text: SDL_net's, or strerror's
};

// The socket, or nullptr and why.
struct SocketOpening {
    NetSocket* Socket = nullptr;
    NetError Error;
};

enum OpenFlags : unsigned {
    OpenPlain = 0,
    // The address may be one the host does not hold yet (IP_FREEBIND), so
    // that a backup of a moving address starts and serves once it arrives.
    OpenFreeBind = 1,
    // Several sockets of the process share the port (SO_REUSEPORT): the
    // kernel gives a sender's datagrams to the one connected to it (connect),
    // else to one of the others by the sender's address and port. Only
    // where sharesPorts() says so; elsewhere an Other error.
    OpenSharedPort = 2,
};

class DatagramLayer {
public:
    virtual ~DatagramLayer() = default;

    // Start before any socket is opened and stop after the last is closed,
    // from the main thread. SDL_net's layer starts SDL_net (its error when it
    // cannot); the system's starts nothing and never fails.
    virtual std::optional<NetError> start() = 0;
    virtual void stop() = 0;

    // The clause that ends a log line about the error:
    // `The SDL_net call returned: "TEXT"` or `The system call returned: "TEXT"`.
    virtual std::string errorClause(const NetError& error) const = 0;

    // Whether open takes OpenSharedPort: the system's layer does, SDL_net's
    // does not.
    virtual bool sharesPorts() const = 0;

    // The error an open on a taken port returns, for a search that finds
    // every port of its range taken without trying them all.
    virtual NetError portTakenError() const = 0;

    // A UDP socket bound to local (address 0.0.0.0 for every address, port 0
    // for one the system picks). The caller owns it until close. SDL_net
    // binds every address only: any other address is an Other error.
    virtual SocketOpening open(NetEndpoint local, unsigned flags = OpenPlain) = 0;

    // Closes a socket that no watch set holds any more; nullptr is ignored.
    virtual void close(NetSocket* socket) = 0;

    // The port the socket is bound to (the system's pick for port 0).
    virtual uint16_t boundPort(NetSocket* socket) = 0;

    // From now on only datagrams from peer reach the socket; those waiting
    // stay to be received. Where sharesPorts() says so, for a socket that
    // shares its port: the kernel then gives the peer's datagrams to it
    // rather than to the other sockets of the port. Connected to its own
    // address and port, a socket takes nothing more (nothing sends from
    // there). The error when the system refuses; always on SDL_net's layer.
    virtual std::optional<NetError> connect(NetSocket* socket, NetEndpoint peer) = 0;

    // Asks for a receive buffer of this many bytes and returns what was
    // granted, in the same terms (at most net.core.rmem_max). nullopt: the
    // layer leaves the buffer as the system sets it (SDL_net).
    virtual std::optional<int> askReceiveBuffer(NetSocket* socket, int bytes) = 0;

    // A buffer of capacity bytes, nullptr when it cannot be had; at any
    // time, started or not. freeDatagram ignores nullptr.
    virtual NetDatagram* allocDatagram(int capacity) = 0;
    virtual void freeDatagram(NetDatagram* datagram) = 0;

    // Takes one waiting datagram into the buffer without waiting: 1 taken,
    // 0 none waiting, -1 an error. A longer datagram is cut to Capacity.
    // Clears the socket's readable mark, whatever it returns.
    virtual int receive(NetSocket* socket, NetDatagram& datagram) = 0;

    // Takes up to count waiting datagrams, one into each buffer in order,
    // without waiting; how many were taken, or -1 when the first failed.
    virtual int receiveMany(NetSocket* socket, NetDatagram* const* datagrams, int count) = 0;

    // Sends the buffer's Length bytes to the endpoint; true when the system
    // took them. From a socket bound to 0.0.0.0 the datagram leaves from the
    // local address from (0.0.0.0: the one the routing picks); a socket
    // bound to one address sends from it. SDL_net ignores from.
    virtual bool send(NetSocket* socket, NetDatagram& datagram, NetEndpoint to, NetAddress from) = 0;

    // Sends the buffers in order to one endpoint, as send does each (the
    // system layer in one sendmmsg for up to 1024 of them); how many of the
    // first were sent.
    virtual int sendBatch(
        NetSocket* socket, NetDatagram* const* datagrams, int count, NetEndpoint to, NetAddress from) = 0;

    // A watch set for up to capacity sockets, nullptr when it cannot be had.
    // The caller owns it until freeWatch, which ignores nullptr.
    virtual NetWatch* allocWatch(int capacity) = 0;
    virtual void freeWatch(NetWatch* watch) = 0;

    // Adds a socket not yet in the set; false when the set is full.
    virtual bool watch(NetWatch* watch, NetSocket* socket) = 0;
    // Removes a socket of the set; its readable mark stays as it was.
    virtual void unwatch(NetWatch* watch, NetSocket* socket) = 0;

    // Waits up to timeoutMilliseconds for any socket of the set to be
    // readable, then marks each as readable or not as of now: how many are
    // marked, -1 on an error. No ceiling on the descriptors' numbers in the
    // system layer (poll, or epoll for a large set); SDL_net's select takes
    // none at or above FD_SETSIZE.
    virtual int check(NetWatch* watch, int timeoutMilliseconds) = 0;

    // The socket's mark from the last check of a set that holds it; false
    // for nullptr.
    virtual bool ready(NetSocket* socket) = 0;
};

// The process's two layers; each lives as long as the process.
DatagramLayer& sdlDatagramLayer();
DatagramLayer& systemDatagramLayer();

// The layer the server's sockets go through: SDL_net's until start-up
// chooses, once, before any socket is opened or loop started; read-only
// from then on, so every loop may read it without a lock.
DatagramLayer& datagramLayer();
void useDatagramLayer(DatagramLayer& layer);
