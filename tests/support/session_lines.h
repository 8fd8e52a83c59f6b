// Test support: what the tests of the running server expect of a session of
// a TftpClient on 127.0.0.1 in octet mode: its endpoint as log lines show it,
// its created line (the only session), the start of its closed line, and an
// ERROR packet's bytes.
#pragma once

#include "support/tftp_client.h"

#include <cstdint>
#include <string>

inline std::string endpoint(const TftpClient& client)
{
    return "127.0.0.1:" + std::to_string(client.localPort());
}

inline std::string errorPacket(uint16_t code, const std::string& text)
{
    return std::string{'\0', '\5', static_cast<char>(code >> 8), static_cast<char>(code & 255)} + text + '\0';
}

inline std::string createdLine(const TftpClient& client, const std::string& name)
{
    return "Create new session: RemoteIP=127.0.0.1 RemoteTID=" + std::to_string(client.localPort()) +
        " Filename=" + name + " TransferMode=octet NumberOfActiveSessions=1";
}

inline std::string closedPrefix(const TftpClient& client, const std::string& name)
{
    return "Session closed: RemoteIP=127.0.0.1 RemoteTID=" + std::to_string(client.localPort()) + " Filename=" +
        name + " TransferMode=octet Duration=";
}
