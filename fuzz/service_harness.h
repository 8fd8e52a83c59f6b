// Shared by the fuzz targets that drive service passes over real UDP on
// 127.0.0.1: the clients' sockets, the served tree, the server's state in
// this process (InProcessServer) with the log on /dev/null, the ERROR
// packets the server may send, the delivery of a datagram to a session's
// socket, and the oracles of the table's index and of requests from sources
// that must not be answered.
#pragma once

#include "core/clock.h"
#include "core/local_broadcasts.h"
#include "core/log.h"
#include "core/settings.h"
#include "fuzz_support.h"
#include "support/in_process_server.h"
#include "tftp/packets.h"
#include "tftp/service_pass.h"
#include "tftp/session_table.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

inline const uint32_t Loopback = inet_addr("127.0.0.1");
// The broadcast address the fixture gives as a local interface's (a
// documentation network's, so that nothing real is ever named).
inline const uint32_t FixtureBroadcast = inet_addr("192.0.2.255");

struct ClientSocket {
    int Fd = -1;
    uint16_t Port = 0; // host byte order
};

// A non-blocking UDP socket on a port of 127.0.0.1 that the system picks.
inline ClientSocket openClient()
{
    ClientSocket client;
    client.Fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = Loopback;
    socklen_t length = sizeof address;
    if (client.Fd < 0 || bind(client.Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(client.Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    client.Port = ntohs(address.sin_port);
    return client;
}

inline std::string ackFor(uint32_t block)
{
    return opcodeBytes(OpcodeAck) + static_cast<char>((block >> 8) & 255) + static_cast<char>(block & 255);
}

// The ERROR packets the server may send.
inline const std::set<std::string>& knownErrors()
{
    static const std::set<std::string> errors = {
        buildErrorPacket(ErrorNotDefined, "UNSUPPORTED TRANSFER MODE"),
        buildErrorPacket(ErrorNotDefined, "ILLEGAL FILENAME"),
        buildErrorPacket(ErrorFileNotFound, "FILE NOT FOUND"),
        buildErrorPacket(ErrorIllegalOperation, "THIS SERVER ALLOWS READ-ONLY ACCESS ONLY"),
        buildErrorPacket(ErrorIllegalOperation, "Unknown TFTP operation"),
        buildErrorPacket(ErrorNotDefined, "SERVER TIMEOUT. GOOD BYE."),
    };
    return errors;
}

// The served tree (a scratch root with the given folders and files), the
// clients, a foreign port that no session belongs to, and the server's state:
// the settings given with RootDir, MaxConn and RetryTimeout 1 on top, the
// packet buffer they call for, the log on /dev/null and the session table.
struct ServiceFixture {
    std::string Root; // ends with "/"
    std::vector<std::string> Folders;
    std::map<std::string, std::string> Files; // by path below Root
    std::vector<ClientSocket> Client;
    ClientSocket Foreign;
    InProcessServer Server;
    NetWatch* WaitSet = nullptr;

    ServiceFixture(const char* prefix, const ServerSettings& settings, int slots, int clients,
        std::vector<std::string> folders, std::map<std::string, std::string> files)
        : Root(makeScratchDirectory(prefix) + "/"), Folders(std::move(folders)), Files(std::move(files)),
          Server(serviceSettings(settings, Root, slots))
    {
        for (const std::string& folder : Folders)
            mkdir((Root + folder).c_str(), 0755);
        for (const auto& [name, bytes] : Files)
            writeFile(Root + name, bytes);
        for (int c = 0; c < clients; ++c)
            Client.push_back(openClient());
        Foreign = openClient();
        WaitSet = datagramLayer().allocWatch(1);
        Log.Fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        Log.ConsoleMode = false;
        if (WaitSet == nullptr || Log.Fd < 0)
            std::abort();
        // Requests come through acceptRequest, which never reads them again.
        Broadcasts.Addresses = {FixtureBroadcast};
        Broadcasts.ReadAt = currentTime();
    }

    static ServerSettings serviceSettings(ServerSettings settings, const std::string& root, int slots)
    {
        settings.RootDir = root;
        settings.MaxConn = slots;
        settings.RetryTimeout = 1;
        return settings;
    }

    ~ServiceFixture()
    {
        datagramLayer().freeWatch(WaitSet);
        for (const auto& file : Files)
            unlink((Root + file.first).c_str());
        for (const std::string& folder : Folders)
            rmdir((Root + folder).c_str());
        rmdir(Root.c_str());
    }

    // Drops whatever the clients and the foreign port have been sent.
    void drainUnchecked() const
    {
        char buffer[2048];
        for (const ClientSocket& client : Client)
            while (recv(client.Fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {}
        while (recv(Foreign.Fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {}
    }

    // Sends the datagram from the socket to the slot's session socket and
    // waits until it is there (loopback delivers at once as a rule; the
    // wait is only a bound). Nothing for a free slot, whose socket is closed
    // and whose port may be another's now: false then.
    bool deliver(int slot, const ClientSocket& from, const std::string& datagram) const
    {
        if (inProcessLoop().Table.Sessions[slot].Opcode == OpcodeNone)
            return false;
        NetSocket* socket = inProcessLoop().Table.SessionSockets[slot];
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = Loopback;
        to.sin_port = datagramLayer().boundPort(socket);
        sendto(from.Fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        datagramLayer().watch(WaitSet, socket);
        datagramLayer().check(WaitSet, 50);
        datagramLayer().unwatch(WaitSet, socket);
        return true;
    }

    static void writeFile(const std::string& path, const std::string& bytes)
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            std::abort();
        close(fd);
    }
};

inline void closeAllSessions()
{
    for (int slot = 1; slot <= Settings.MaxConn; ++slot) {
        if (inProcessLoop().Table.Sessions[slot].Opcode != OpcodeNone)
            closeSession(inProcessLoop(), slot);
    }
}

// The index of the table agrees with the slots: every occupied slot is found
// by its client and nothing else is indexed, and the lowest free slot is the
// one a walk from slot 1 finds.
inline void checkClientIndex(int slots)
{
    int lowestFree = 0;
    for (int slot = slots; slot >= 1; --slot) {
        const Session& s = inProcessLoop().Table.Sessions[slot];
        if (s.Opcode == 0) {
            lowestFree = slot;
            continue;
        }
        FUZZ_CHECK(slotOfClient(inProcessLoop(), s.RemoteIP, static_cast<uint32_t>(s.RemoteTID)) == slot,
            "slot " + std::to_string(slot) + " is not found by its client");
    }
    FUZZ_CHECK(inProcessLoop().Table.ClientSlots.size() == inProcessLoop().Table.NumberOfActiveSessions,
        std::to_string(inProcessLoop().Table.ClientSlots.size()) + " clients indexed for " +
            std::to_string(inProcessLoop().Table.NumberOfActiveSessions) + " sessions");
    FUZZ_CHECK(lowestFreeSlot(inProcessLoop()) == lowestFree,
        "the lowest free slot is " + std::to_string(lowestFree) + ", not " +
            std::to_string(lowestFreeSlot(inProcessLoop())));
}

// A request from a source that must not be answered (which picks it) is
// refused before anything else: the table, its index and the open sockets
// are as they were. It is checked before any pass could send an answer.
inline void refuseFromUnanswerableSource(uint8_t which, uint16_t clientPort, const std::string& request)
{
    struct Source {
        const char* Address;
        uint16_t Port; // host byte order; 0 here: the client's port
    };
    static const Source Sources[] = {{"0.0.0.0", 5514}, {"0.255.255.255", 0}, {"255.255.255.255", 68}, {"224.0.0.1", 0},
        {"239.255.255.255", 1}, {"192.0.2.255", 0}, {"127.0.0.1", 0}};
    const Source& source = Sources[which % (sizeof Sources / sizeof Sources[0])];
    const uint32_t host = inet_addr(source.Address);
    // 127.0.0.1 only from port 0.
    const uint16_t port = host == Loopback ? 0 : source.Port != 0 ? source.Port : clientPort;
    const uint32_t count = inProcessLoop().Table.NumberOfActiveSessions;
    const size_t indexed = inProcessLoop().Table.ClientSlots.size();
    const int lowestFree = lowestFreeSlot(inProcessLoop());
    acceptRequest(inProcessLoop(), host, htons(port), request);
    const std::string where = std::string("a request from ") + source.Address + ":" + std::to_string(port) + " ";
    FUZZ_CHECK(inProcessLoop().Table.NumberOfActiveSessions == count &&
            inProcessLoop().Table.ClientSlots.size() == indexed && lowestFreeSlot(inProcessLoop()) == lowestFree,
        where + "took a slot");
    FUZZ_CHECK(!isDuplicateRequest(inProcessLoop(), host, htons(port)), where + "has a session");
}
