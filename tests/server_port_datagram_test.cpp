// What a datagram on the server port is with SinglePort=1, by its opcode and
// whether its sender holds a session.
#include "tftp/single_port.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using K = ServerPortDatagram;

// Without a session, opcodes 3, 4 and 5 make a Stray and the rest, even an empty datagram, a
// Request. With one, only opcodes 1 and 2 stay a Request.
TEST(ServerPortDatagramKind, ByOpcodeAndSender)
{
    struct Case {
        const char* Label;
        std::string Bytes;
        K FromSession;
        K FromElsewhere;
    };
    // The lengths are given because a string built from the literal alone would end at its first
    // zero. "\10" is octal, the byte 8. "\1\4" is opcode 0x0104, which a check of the low byte
    // alone would take for an ACK.
    const Case cases[] = {
        {"read request", std::string("\0\1f\0octet\0", 10), K::Request, K::Request},
        {"write request", std::string("\0\2f\0octet\0", 10), K::Request, K::Request},
        {"DATA", std::string("\0\3\0\1x", 5), K::Session, K::Stray},
        {"ACK", std::string("\0\4\0\1", 4), K::Session, K::Stray},
        {"ERROR", std::string("\0\5\0\10bye\0", 8), K::Session, K::Stray},
        {"OACK", std::string("\0\6", 2), K::Session, K::Request},
        {"opcode 0", std::string("\0\0", 2), K::Session, K::Request},
        {"unknown opcode", std::string("\1\4\0\1", 4), K::Session, K::Request},
        {"one byte", std::string("\4", 1), K::Session, K::Request},
        {"empty", std::string(), K::Session, K::Request},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        EXPECT_EQ(serverPortDatagramKind(c.Bytes, true), c.FromSession);
        EXPECT_EQ(serverPortDatagramKind(c.Bytes, false), c.FromElsewhere);
    }
}

} // namespace
