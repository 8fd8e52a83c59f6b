// Test, fuzz and benchmark support: the server's process-wide state, set up
// in this process for code that drives the service pass, the block transfer
// or the session table directly, in one loop or two. While the object lives
// the datagram layer in use (datagramLayer()) is started, Settings are the
// ones given, Loop's packet buffer holds packetCapacity() bytes for them (its
// window buffers too), and the session table has Settings.MaxConn slots. When it goes, every occupied
// slot is freed (its open file no longer used, its socket closed, without
// closeSession's summary line), the table is emptied, the buffers freed and
// the layer stopped. The log stays the caller's (LogCapture in the tests).
// One at a time: the state it sets up is the process's own.
#pragma once

#include "core/settings.h"
#include "tftp/packets.h"
#include "tftp/service_loop.h"

#include <cstdint>
#include <memory>
#include <string>

class InProcessServer {
public:
    // Throws std::runtime_error, naming the layer's call, when the layer
    // cannot start or the packet buffer cannot be had.
    explicit InProcessServer(const ServerSettings& settings = ServerSettings{});
    ~InProcessServer();
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    // Frees the occupied slots as the destructor does, then gives the table
    // maxConn free slots, and Settings.MaxConn that value.
    void resetSessions(int32_t maxConn);

    // Occupies slot as admission leaves a request of this opcode for
    // filename in octet mode from 127.0.0.1:clientPort (host byte order),
    // without its log line: a watched socket of its own on a port the system
    // picks, the session's rules from Settings, no options, started now. A
    // session already in the slot is freed first, as the destructor frees
    // it. Returns the session socket's port, host byte order; throws
    // std::runtime_error when no socket can be had.
    uint16_t openSession(
        int slot, const std::string& filename, uint16_t clientPort, uint16_t opcode = OpcodeReadRequest);
    // The same in another loop of this server.
    uint16_t openSession(ServiceLoop& loop, int slot, const std::string& filename, uint16_t clientPort,
        uint16_t opcode = OpcodeReadRequest);

    // A second loop of this server (number 1), as a worker's, with a packet
    // buffer and a table of Settings.MaxConn slots of its own, freed with
    // the server. Made at the first call; its passes may run on a thread of
    // their own beside Loop's.
    ServiceLoop& secondLoop();

    ServiceLoop Loop;

private:
    std::unique_ptr<ServiceLoop> Second;
};

// The loop of the InProcessServer alive now (one at a time).
ServiceLoop& inProcessLoop();
