// TFTP packets, byte by byte: the request parsing rules, DATA and ERROR
// building, the ACK test, and the packet buffer (one for each service loop)
// through which every datagram passes. Multi-byte numbers on the wire are
// big-endian. Nothing is ever sent from the server socket: every reply
// leaves through the session's own socket.
#pragma once

#include "core/datagram_layer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The first two bytes of every packet (RFC 1350; the OACK is RFC 2347's).
// 0 is no opcode at all: what admission drops, and a free session slot's.
enum TftpOpcode : uint16_t {
    OpcodeNone = 0,
    OpcodeReadRequest = 1,
    OpcodeWriteRequest = 2,
    OpcodeData = 3,
    OpcodeAck = 4,
    OpcodeError = 5,
    OpcodeOptionAck = 6,
};

// The error codes of an ERROR packet (RFC 1350; 8 is RFC 2347's).
enum TftpErrorCode : uint16_t {
    ErrorNotDefined = 0,
    ErrorFileNotFound = 1,
    ErrorAccessViolation = 2,
    ErrorDiskFull = 3,
    ErrorIllegalOperation = 4,
    ErrorUnknownTransferId = 5,
    ErrorFileExists = 6,
    ErrorNoSuchUser = 7,
    ErrorOptionRefused = 8,
};

constexpr int PacketCapacity = 1024; // the least the packet buffer holds
constexpr uint32_t BlockSize = 512;  // without a negotiated blksize
constexpr int DataHeaderSize = 4;

// PacketCapacity, or with Negotiate=1 room for the largest DATA that may be
// granted (and so for longer requests, seen whole).
int packetCapacity();

// A request as the server reads it. Bytes beyond the datagram count as 0.
struct ParsedRequest {
    uint16_t Opcode = OpcodeNone;
    std::string Filename;     // from byte 2 up to the first zero byte
    std::string TransferMode; // up to the next zero byte; empty without one
};

ParsedRequest parseRequest(std::string_view datagram);

// The datagram now in a packet buffer, exactly Length bytes.
std::string packetToString(const NetDatagram* packet);

// Copies bytes into a packet buffer's data; the caller sets Length.
void stringToPacket(NetDatagram* packet, std::string_view bytes);

// OpcodeData and the low 16 bits of the block number, into the first 4 bytes.
void writeDataHeader(uint8_t* packet, uint32_t blockNumber);

// The two bytes of an opcode, as every packet starts.
std::string opcodeBytes(uint16_t opcode);

std::string buildErrorPacket(uint16_t errorCode, std::string_view errorText);

// Exactly the four bytes of OpcodeAck and the low 16 bits of blockNumber.
bool isExpectedAck(std::string_view datagram, uint32_t blockNumber);

// The block number of a datagram of exactly the four bytes of an ACK.
std::optional<uint16_t> ackedWireBlock(std::string_view datagram);

// An ERROR packet from a client: OpcodeError and a code; the text runs up to
// the first zero byte, or to the end without one.
struct ClientError {
    uint16_t Code = 0;
    std::string Text;
};
std::optional<ClientError> parseErrorPacket(std::string_view datagram);
