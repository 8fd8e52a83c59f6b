// The TFTP packet formats byte by byte: request parsing, the DATA header,
// the ERROR packets and the ACK test.
#include "tftp/packets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Turns each listed number into one char, so packets can be spelled out with zero bytes and values
// above 0x7F. The string keeps its own length, so a 0 in the list is stored like any other byte.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (const int v : values)
        out += static_cast<char>(v);
    return out;
}

// The datagrams are string literals with the s suffix, which keeps embedded zeros. Converted from
// a plain literal, "\0\1a.txt" would end at its first byte and become an empty string.
TEST(ParseRequest, Examples)
{
    struct Case {
        const char* Name;
        std::string Datagram;
        uint16_t Opcode;
        std::string Filename;
        std::string TransferMode;
    };
    // The opcode is read high byte first and a missing byte counts as 0: "\1\1" gives 1 * 256 + 1
    // = 257, and the lone byte 5 gives 5 * 256 = 1280. A mode without its closing zero comes back
    // empty, while an unterminated name is kept. The options literal is split because "\0512"
    // would be read as the octal escape \051 followed by '2'.
    const std::vector<Case> cases = {
        {"read request", "\0\1a.txt\0octet\0"s, 1, "a.txt", "octet"},
        {"no final zero", "\0\1a.txt\0octet"s, 1, "a.txt", ""},
        {"no zero at all", "\0\1a.txt"s, 1, "a.txt", ""},
        {"options after the mode", "\0\1a.txt\0octet\0blksize\0"
                                   "512\0"s,
            1, "a.txt", "octet"},
        {"high opcode byte", "\1\1a.txt\0octet\0"s, 257, "a.txt", "octet"},
        {"empty datagram", ""s, 0, "", ""},
        {"opcode 00 00", "\0\0a.txt\0octet\0"s, 0, "a.txt", "octet"},
        {"one byte", "\5"s, 1280, "", ""},
        {"empty name", "\0\1\0octet\0"s, 1, "", "octet"},
        {"two bytes", "\0\1"s, 1, "", ""},
        {"three bytes, a name byte", "\0\1x"s, 1, "x", ""},
        {"three bytes, a zero", "\0\1\0"s, 1, "", ""},
        {"zero byte right after the name's zero", "\0\1a\0\0octet\0"s, 1, "a", ""},
        {"write request, case and spaces kept", "\0\2 A.TXT \0 OcTeT \0"s, 2, " A.TXT ", " OcTeT "},
        {"bytes from 0x80 kept", "\0\1\x80\xff\xc3\xa9\0\xfe\x80\0"s, 1, "\x80\xff\xc3\xa9", "\xfe\x80"},
        {"DATA packet", "\0\3\0\1hello"s, 3, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const ParsedRequest parsed = parseRequest(c.Datagram);
        EXPECT_EQ(parsed.Opcode, c.Opcode);
        EXPECT_EQ(parsed.Filename, c.Filename);
        EXPECT_EQ(parsed.TransferMode, c.TransferMode);
    }
}

// Opcode, name and mode written back as a request must give the datagram's
// prefix whenever the datagram held both terminating zero bytes; otherwise
// the mode is empty and the name runs to the first zero or the end.
TEST(ParseRequest, ReencodingGivesBackTheDatagram)
{
    // The fixed seed makes a failing round come up again on the next run with the same standard
    // library.
    std::mt19937 random(20240611);
    // Zero is listed twice, so two picks in nine are terminators and many datagrams hold both of
    // them.
    const char alphabet[] = {'\0', '\0', 'a', '.', '\1', '\x1f', '\x7f', '\x80', '\xff'};
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
    // Lengths from 0 include datagrams too short for an opcode or a name.
    std::uniform_int_distribution<size_t> length(0, 24);
    int withBothZeros = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string datagram(length(random), '\0');
        for (char& c : datagram)
            c = alphabet[pick(random)];
        SCOPED_TRACE(::testing::PrintToString(datagram));
        const ParsedRequest parsed = parseRequest(datagram);

        // Past the end this yields 0, the value expected for a missing opcode byte. The cast to
        // uint8_t keeps 0x80 and 0xFF from turning negative where char is signed.
        const auto byteAt = [&](size_t i) { return i < datagram.size() ? static_cast<uint8_t>(datagram[i]) : 0; };
        EXPECT_EQ(parsed.Opcode, byteAt(0) * 256 + byteAt(1));

        // The search starts at offset 2 because the opcode itself may contain zeros.
        const size_t nameZero = datagram.size() < 3 ? std::string::npos : datagram.find('\0', 2);
        // Without the npos test, npos + 1 would wrap to 0 and the search would start over inside
        // the opcode.
        const size_t modeZero = nameZero == std::string::npos ? std::string::npos : datagram.find('\0', nameZero + 1);
        if (modeZero != std::string::npos) {
            ++withBothZeros;
            std::string encoded;
            encoded += static_cast<char>(parsed.Opcode >> 8);
            encoded += static_cast<char>(parsed.Opcode & 255);
            encoded += parsed.Filename + '\0' + parsed.TransferMode + '\0';
            EXPECT_EQ(encoded, datagram.substr(0, encoded.size()));
            // For "\0\1a\0b\0zz" the zeros are at 3 and 5, so 6 bytes are expected. The prefix
            // check alone would also accept a mode that ran on to a later zero.
            EXPECT_EQ(encoded.size(), modeZero + 1);
        } else {
            EXPECT_EQ(parsed.TransferMode, "");
            // With no zero found, npos - 2 is still huge and substr stops at the end of the
            // datagram. The size guard matters because substr(2) throws on fewer than two bytes.
            const std::string expectedName = datagram.size() < 3 ? "" : datagram.substr(2, nameZero - 2);
            EXPECT_EQ(parsed.Filename, expectedName);
        }
    }
    EXPECT_GT(withBothZeros, 1000); // the property was really exercised
}

TEST(DataHeader, LowSixteenBitsHighByteFirst)
{
    struct Case {
        uint32_t BlockNumber;
        std::string Header;
    };
    // 258 is 1 * 256 + 2, hence bytes 1 and 2; 65536 is 0x10000, whose low sixteen bits are 0.
    const std::vector<Case> cases = {
        {1, bytes({0, 3, 0, 1})},
        {258, bytes({0, 3, 1, 2})},
        {65535, bytes({0, 3, 0xFF, 0xFF})},
        {65536, bytes({0, 3, 0, 0})},
        {65537, bytes({0, 3, 0, 1})},
        {4294967295u, bytes({0, 3, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.BlockNumber);
        // The filler differs from every expected header byte, so a byte left unwritten or written
        // too far shows up.
        uint8_t packet[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        writeDataHeader(packet, c.BlockNumber);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet), 4), c.Header);
        EXPECT_EQ(packet[4], 0xAA) << "the data after the header was touched";
    }
}

TEST(ErrorPacket, TheSixErrors)
{
    struct Case {
        uint16_t Code;
        std::string Text;
        size_t Length;
    };
    // Length is four header bytes, the text and its closing zero: "FILE NOT FOUND" has 14
    // characters, giving 19.
    const std::vector<Case> cases = {
        {0, "UNSUPPORTED TRANSFER MODE", 30},
        {0, "ILLEGAL FILENAME", 21},
        {1, "FILE NOT FOUND", 19},
        {4, "THIS SERVER ALLOWS READ-ONLY ACCESS ONLY", 45},
        {4, "Unknown TFTP operation", 27},
        {0, "SERVER TIMEOUT. GOOD BYE.", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const std::string packet = buildErrorPacket(c.Code, c.Text);
        EXPECT_EQ(packet, bytes({0, 5, 0, c.Code}) + c.Text + '\0');
        EXPECT_EQ(packet.size(), c.Length);
    }
}

// The codes above all fit in the low byte; 0x0102 has two different bytes, so a swapped order
// would fail.
TEST(ErrorPacket, CodeIsBigEndian)
{
    EXPECT_EQ(buildErrorPacket(0x0102, "x"), bytes({0, 5, 1, 2, 'x', 0}));
}

TEST(ExpectedAck, OnlyTheExactFourBytes)
{
    struct Case {
        const char* Name;
        std::string Datagram;
        uint32_t BlockNumber;
        bool Expected;
    };
    // Block numbers are compared by their low sixteen bits, so 65537 accepts 1. The 3-byte case
    // uses block 0 because a missing byte taken as 0 would then match.
    const std::vector<Case> cases = {
        {"exact", bytes({0, 4, 0, 1}), 1, true},
        {"exact, both bytes", bytes({0, 4, 1, 2}), 258, true},
        {"high bytes set", bytes({0, 4, 0xFF, 0xFF}), 65535, true},
        {"5 bytes with a valid prefix", bytes({0, 4, 0, 1, 0}), 1, false},
        {"3 bytes", bytes({0, 4, 0}), 0, false},
        {"empty", "", 0, false},
        {"previous block", bytes({0, 4, 0, 1}), 2, false},
        {"block bytes swapped", bytes({0, 4, 2, 1}), 258, false},
        {"ERROR from the client", bytes({0, 5, 0, 1}), 1, false},
        {"DATA with the block number", bytes({0, 3, 0, 1}), 1, false},
        {"opcode high byte set", bytes({1, 4, 0, 1}), 1, false},
        {"block 65536 wraps to 0", bytes({0, 4, 0, 0}), 65536, true},
        {"block 65536 is not 1", bytes({0, 4, 0, 1}), 65536, false},
        {"block 65537", bytes({0, 4, 0, 1}), 65537, true},
        {"block 4294967295", bytes({0, 4, 0xFF, 0xFF}), 4294967295u, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(isExpectedAck(c.Datagram, c.BlockNumber), c.Expected);
    }
}

// The packet buffer carries exactly Length bytes, zero bytes included, in
// either layer's buffer.
TEST(PacketBuffer, CopiesInAndOutWithZeroBytes)
{
    for (DatagramLayer* layer : {&sdlDatagramLayer(), &systemDatagramLayer()}) {
        NetDatagram* buffer = layer->allocDatagram(PacketCapacity);
        // ASSERT ends the test here, since the lines below dereference the buffer.
        ASSERT_NE(buffer, nullptr);
        const std::string packet = bytes({0, 5, 0, 1}) + "FILE NOT FOUND" + '\0';
        stringToPacket(buffer, packet);
        buffer->Length = static_cast<int>(packet.size());
        EXPECT_EQ(packetToString(buffer), packet);
        // A shorter Length must cut the result to three bytes, although the rest of the packet was
        // copied in before.
        buffer->Length = 3;
        EXPECT_EQ(packetToString(buffer), bytes({0, 5, 0}));
        layer->freeDatagram(buffer);
    }
}

} // namespace
