#include "tftp/packets.h"

#include "core/settings.h"

#include <algorithm>
#include <cstring>

UDPpacket* PacketBuffer = nullptr;
std::string ReceivedData;

int packetCapacity()
{
    if (Settings.Negotiate != 1)
        return PacketCapacity;
    return std::max(PacketCapacity, Settings.MaxBlockSize + DataHeaderSize);
}

ParsedRequest parseRequest(std::string_view datagram)
{
    ParsedRequest request;
    const auto byteAt = [&](size_t i) { return i < datagram.size() ? static_cast<uint8_t>(datagram[i]) : 0; };
    request.Opcode = static_cast<uint16_t>(byteAt(0) * 256 + byteAt(1));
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
    if (modeEnd != std::string_view::npos)
        request.TransferMode = afterName.substr(0, modeEnd);
    return request;
}

std::string packetToString()
{
    return std::string(reinterpret_cast<const char*>(PacketBuffer->data), static_cast<size_t>(PacketBuffer->len));
}

void stringToPacket(std::string_view bytes)
{
    std::memcpy(PacketBuffer->data, bytes.data(), bytes.size());
}

void writeDataHeader(uint8_t* packet, uint32_t blockNumber)
{
    packet[0] = 0;
    packet[1] = 3;
    packet[2] = static_cast<uint8_t>((blockNumber >> 8) & 255);
    packet[3] = static_cast<uint8_t>(blockNumber & 255);
}

std::string buildErrorPacket(uint16_t errorCode, std::string_view errorText)
{
    std::string packet;
    packet += '\0';
    packet += '\5';
    packet += static_cast<char>(errorCode >> 8);
    packet += static_cast<char>(errorCode & 255);
    packet += errorText;
    packet += '\0';
    return packet;
}

bool isExpectedAck(std::string_view datagram, uint32_t blockNumber)
{
    return datagram.size() == 4 && datagram[0] == 0 && datagram[1] == 4 &&
        static_cast<uint8_t>(datagram[2]) == ((blockNumber >> 8) & 255) &&
        static_cast<uint8_t>(datagram[3]) == (blockNumber & 255);
}

std::optional<uint16_t> ackedWireBlock(std::string_view datagram)
{
    if (datagram.size() != 4 || datagram[0] != 0 || datagram[1] != 4)
        return std::nullopt;
    return static_cast<uint16_t>(static_cast<uint8_t>(datagram[2]) * 256 + static_cast<uint8_t>(datagram[3]));
}

std::optional<ClientError> parseErrorPacket(std::string_view datagram)
{
    if (datagram.size() < 4 || datagram[0] != 0 || datagram[1] != 5)
        return std::nullopt;
    ClientError error;
    error.Code = static_cast<uint16_t>(static_cast<uint8_t>(datagram[2]) * 256 + static_cast<uint8_t>(datagram[3]));
    const std::string_view text = datagram.substr(4);
    error.Text = text.substr(0, text.find('\0'));
    return error;
}
