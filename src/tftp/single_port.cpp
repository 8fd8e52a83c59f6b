/*
 * Classifies a server-port datagram by opcode first and sender second, so a new read or write
 * request is never swallowed by its client's running session.
 */
#include "tftp/single_port.h"

#include "core/log.h"
#include "tftp/packets.h"

#include <cstdint>

namespace {

// OpcodeNone for a datagram too short to hold one.
uint16_t opcodeOf(std::string_view datagram)
{
    if (datagram.size() < 2)
        return OpcodeNone;
    // The opcode is big-endian: bytes 0 and 4 give 4. The inner casts keep a byte of 0x80 or more
    // from turning negative where char is signed.
    return static_cast<uint16_t>(static_cast<uint8_t>(datagram[0]) << 8 | static_cast<uint8_t>(datagram[1]));
}

} // namespace

ServerPortDatagram serverPortDatagramKind(std::string_view datagram, bool fromSessionClient)
{
    const uint16_t opcode = opcodeOf(datagram);
    if (opcode == OpcodeReadRequest || opcode == OpcodeWriteRequest)
        return ServerPortDatagram::Request;
    if (fromSessionClient)
        return ServerPortDatagram::Session;
    if (opcode == OpcodeData || opcode == OpcodeAck || opcode == OpcodeError)
        return ServerPortDatagram::Stray;
    return ServerPortDatagram::Request;
}

void logStrayDatagram(uint32_t host, uint32_t port)
{
    if (logEnabled(2))
        logMessage(
            "Got a datagram from " + endpointToString(host, port) + " that belongs to no session. It has been ignored.",
            2);
}
