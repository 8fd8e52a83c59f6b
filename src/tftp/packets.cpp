/*
 * Reads and builds TFTP packets as plain bytes, without touching a socket or a session. The
 * parsers take a datagram as a string view and check its length before reading, and the ACK and
 * ERROR readers share one big-endian read. Replies are built as strings or written straight into a
 * packet buffer.
 */
#include "tftp/packets.h"

#include "core/settings.h"

#include <algorithm>
#include <cstring>

namespace {

// The 16-bit number at bytes at and at + 1, which the caller has checked are
// there: the opcode at 0, the block number or error code at 2.
uint16_t numberAt(std::string_view datagram, size_t at)
{
    // The casts to uint8_t keep bytes above 127 from counting as negative where char is signed:
    // 0x01 0xFF gives 256 + 255 = 511.
    return static_cast<uint16_t>(static_cast<uint8_t>(datagram[at]) * 256 + static_cast<uint8_t>(datagram[at + 1]));
}

} // namespace

int packetCapacity()
{
    if (Settings.Negotiate != 1)
        return PacketCapacity;
    // A MaxBlockSize of 1468 gives 1468 + 4 = 1472, while a small one such as 512 still leaves
    // 1024.
    return std::max(PacketCapacity, Settings.MaxBlockSize + DataHeaderSize);
}

ParsedRequest parseRequest(std::string_view datagram)
{
    ParsedRequest request;
    const auto byteAt = [&](size_t i) { return i < datagram.size() ? static_cast<uint8_t>(datagram[i]) : 0; };
    request.Opcode = static_cast<uint16_t>(byteAt(0) * 256 + byteAt(1));
    // Must come before the cut below, since substr throws when its start lies past the end.
    if (datagram.size() <= 2)
        return request;
    const std::string_view afterOpcode = datagram.substr(2);
    const size_t nameEnd = afterOpcode.find('\0');
    if (nameEnd == std::string_view::npos) {
        request.Filename = afterOpcode;
        return request;
    }
    request.Filename = afterOpcode.substr(0, nameEnd);
    const std::string_view afterName = afterOpcode.substr(nameEnd + 1);
    const size_t modeEnd = afterName.find('\0');
    // A mode cut off before its zero byte stays empty, while a name cut off the same way is kept.
    if (modeEnd != std::string_view::npos)
        request.TransferMode = afterName.substr(0, modeEnd);
    return request;
}

std::string packetToString(const NetDatagram* packet)
{
    return std::string(reinterpret_cast<const char*>(packet->Data), static_cast<size_t>(packet->Length));
}

void stringToPacket(NetDatagram* packet, std::string_view bytes)
{
    std::memcpy(packet->Data, bytes.data(), bytes.size());
}

void writeDataHeader(uint8_t* packet, uint32_t blockNumber)
{
    packet[0] = 0;
    packet[1] = OpcodeData;
    packet[2] = static_cast<uint8_t>((blockNumber >> 8) & 255);
    packet[3] = static_cast<uint8_t>(blockNumber & 255);
}

std::string opcodeBytes(uint16_t opcode)
{
    return std::string{static_cast<char>(opcode >> 8), static_cast<char>(opcode & 255)};
}

std::string buildErrorPacket(uint16_t errorCode, std::string_view errorText)
{
    std::string packet = opcodeBytes(OpcodeError);
    packet += static_cast<char>(errorCode >> 8);
    packet += static_cast<char>(errorCode & 255);
    packet += errorText;
    packet += '\0';
    return packet;
}

bool isExpectedAck(std::string_view datagram, uint32_t blockNumber)
{
    // blockNumber is cut to 16 bits as in the DATA header, so block 65536 is matched by an ACK of
    // 0.
    return datagram.size() == 4 && numberAt(datagram, 0) == OpcodeAck &&
        numberAt(datagram, 2) == static_cast<uint16_t>(blockNumber);
}

std::optional<uint16_t> ackedWireBlock(std::string_view datagram)
{
    if (datagram.size() != 4 || numberAt(datagram, 0) != OpcodeAck)
        return std::nullopt;
    return numberAt(datagram, 2);
}

std::optional<ClientError> parseErrorPacket(std::string_view datagram)
{
    if (datagram.size() < 4 || numberAt(datagram, 0) != OpcodeError)
        return std::nullopt;
    ClientError error;
    error.Code = numberAt(datagram, 2);
    const std::string_view text = datagram.substr(4);
    // Without a zero byte find gives npos and substr takes the whole text; a four-byte packet
    // gives an empty one.
    error.Text = text.substr(0, text.find('\0'));
    return error;
}
