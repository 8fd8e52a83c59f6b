// TFTP packets, byte by byte: the request parsing rules, DATA and ERROR
// building, the ACK test, and the one packet buffer through which every
// datagram passes. Multi-byte numbers on the wire are big-endian. Nothing is
// ever sent from the server socket: every reply leaves through the session's
// own socket.
#pragma once

#include <SDL_net.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

constexpr int PacketCapacity = 1024; // the least the packet buffer holds
constexpr uint32_t BlockSize = 512;  // without a negotiated blksize
constexpr int DataHeaderSize = 4;

extern UDPpacket* PacketBuffer;

// PacketCapacity, or with Negotiate=1 room for the largest DATA that may be
// granted (and so for longer requests, seen whole).
int packetCapacity();
extern std::string ReceivedData; // the bytes of the datagram received last

// A request as the server reads it. Bytes beyond the datagram count as 0.
struct ParsedRequest {
    uint16_t Opcode = 0;
    std::string Filename;     // from byte 2 up to the first zero byte
    std::string TransferMode; // up to the next zero byte; empty without one
};

ParsedRequest parseRequest(std::string_view datagram);

// The datagram now in PacketBuffer, exactly len bytes.
std::string packetToString();

// Copies bytes into PacketBuffer's data; the caller sets len.
void stringToPacket(std::string_view bytes);

// Opcode 3 and the low 16 bits of the block number, into the first 4 bytes.
void writeDataHeader(uint8_t* packet, uint32_t blockNumber);

std::string buildErrorPacket(uint16_t errorCode, std::string_view errorText);

// Exactly the four bytes 0, 4 and the low 16 bits of blockNumber.
bool isExpectedAck(std::string_view datagram, uint32_t blockNumber);

// The block number of a datagram of exactly the four bytes of an ACK.
std::optional<uint16_t> ackedWireBlock(std::string_view datagram);

// An ERROR packet from a client: opcode 5 and a code; the text runs up to
// the first zero byte, or to the end without one.
struct ClientError {
    uint16_t Code = 0;
    std::string Text;
};
std::optional<ClientError> parseErrorPacket(std::string_view datagram);
