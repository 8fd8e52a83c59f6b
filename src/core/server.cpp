#include "core/server.h"

#include "core/clock.h"
#include "core/console_keys.h"
#include "core/datagram_layer.h"
#include "core/descriptors.h"
#include "core/listen_address.h"
#include "core/local_broadcasts.h"
#include "core/log.h"
#include "core/settings.h"
#include "tftp/admission.h"
#include "tftp/block_transfer.h"
#include "tftp/packets.h"
#include "tftp/pass_wait.h"
#include "tftp/remap_file.h"
#include "tftp/service_loop.h"
#include "tftp/service_loops.h"
#include "tftp/service_pass.h"
#include "tftp/session_table.h"

#include <arpa/inet.h>
#include <clocale>
#include <csignal>
#include <cstring>
#include <langinfo.h>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* DefaultConfigPath = "/etc/tuskeld.conf";

NetSocket* ServerSocket = nullptr;

// The main thread's loop: the one loop, or with workers the one that takes
// the requests and hands them off. Made at start-up and kept for the life of
// the process, as its session table and packet buffer are.
ServiceLoop MainLoop;

const char* const HelpText[] = {
    "Tuskeld TFTP server v0.90",
    "",
    "Tuskeld is a simple TFTP server for Linux. It's a simple - thus robust and",
    "reliable - implementation of the RFC1350. It only allows read-only operations.",
    "Unlike some other TFTP servers, Tuskeld is not subject to the 16/32 MB limit",
    "on served files.",
    "This server requires the SDL_net library.",
    "",
    "Usage: tuskeld [ConfigFile]",
    "",
    "If called with the ConfigFile parameter, Tuskeld will use ConfigFile as it's",
    "configuration file. Otherwise, it will use the file /etc/tuskeld.conf (and",
    "fallback to a default configuration if this file cannot be found).",
    "",
};

void printHelp()
{
    for (const char* line : HelpText)
        writeLine(line);
}

void runMainLoop(ServiceLoop& loop)
{
    for (;;) {
        runServicePass(loop, ServerSocket, true);
        if (readConsoleKey() == "\x1b")
            return;
    }
}

// With workers the main thread only hands requests off; its look at the
// server socket keeps the console's interval, so that an idle
// server wakes ten times a second and ESC acts within 100 ms. While a
// request is held the server socket is not read, so the look would not
// wait.
void runHandOffLoop(ServiceLoop& loop)
{
    for (;;) {
        if (handOffHeld())
            sleepMilliseconds(1);
        else
            checkWatchedSockets(loop, ConsoleCheckMilliseconds);
        takeOneHandOff(loop, ServerSocket);
        if (readConsoleKey() == "\x1b")
            return;
    }
}

// After ESC: no new requests and no more keys; the sessions in progress run
// to their end. A request waiting on the server socket would end every wait
// at once, so the socket is no longer watched; with SinglePort=1, where the
// sessions' datagrams come to it, it is still watched and read, and a
// request there is dropped.
void drainSessions(ServiceLoop& loop)
{
    const bool singlePort = Settings.SinglePort == 1;
    if (!singlePort)
        unwatchSocket(loop, ServerSocket);
    if (loop.Table.NumberOfActiveSessions != 0) {
        logMessage("Got an exit request, but there are still sessions to take care of... Waiting for them to finish "
                   "(but not accepting any new one)...",
            1);
        loop.TakesRequests = false;
        while (loop.Table.NumberOfActiveSessions != 0)
            runServicePass(loop, singlePort ? ServerSocket : nullptr, true);
    }
    if (singlePort)
        unwatchSocket(loop, ServerSocket);
}

// What the system's layer asks for the server port: room for a burst of
// requests (a 1,500-client storm overflows the usual 208 KiB).
constexpr int ServerReceiveBufferBytes = 4 * 1024 * 1024;

// Descriptors beyond two a session (its socket and its open file): the
// server socket, the log, the spare, the broadcasts' socket, the console and
// each loop's watch sets and wake-up socket.
constexpr long DescriptorsBesideSessions = 64;
constexpr long DescriptorsPerLoop = 4;

// Without ListenAddress, SDL_net's layer on every address, as ever; with it,
// the system's (which has no select ceiling, so the descriptor limit rises
// to what MaxConn needs) on the address it gives. Nothing, with its fatal
// line, when the value is no address.
std::optional<NetAddress> chooseListening()
{
    if (!Settings.ListenAddressGiven)
        return AnyAddress;
    const std::optional<NetAddress> address = parseListenAddress(Settings.ListenAddress);
    if (!address) {
        logMessage(invalidListenAddressLine(Settings.ListenAddress), 0);
        return std::nullopt;
    }
    useDatagramLayer(systemDatagramLayer());
    raiseDescriptorLimit(
        2L * Settings.MaxConn + DescriptorsBesideSessions + DescriptorsPerLoop * Settings.ServiceLoops);
    return address;
}

// A socket on SrvPort of the listening address (one the host does not hold
// yet too, so that a backup of a moving address starts); the fatal line
// when it cannot be bound.
NetSocket* bindServerPort(DatagramLayer& layer, NetAddress listening, unsigned flags)
{
    const NetEndpoint local{listening, htons(static_cast<uint16_t>(Settings.SrvPort))};
    const SocketOpening opening = layer.open(local, listening == AnyAddress ? flags : flags | OpenFreeBind);
    if (opening.Socket == nullptr)
        logMessage("Fatal error: Failed to bind to the local UDP/" + signedDecimal(Settings.SrvPort) +
                " port. Possible causes: maybe something is already listening on that port, or maybe you are not "
                "root? " +
                layer.errorClause(opening.Error),
            0);
    return opening.Socket;
}

// The server socket, with room for a burst where the layer can ask for it.
// When sessions connect on the server port it shares the port with their
// sockets: bound alone first, it has shown that no other socket holds the
// port, and is bound again to share it. Another server started later finds
// the port taken as before, since it binds alone first too.
bool openServerSocket(DatagramLayer& layer, NetAddress listening)
{
    ServerSocket = bindServerPort(layer, listening, OpenPlain);
    if (ServerSocket != nullptr && sessionsConnectOnServerPort()) {
        layer.close(ServerSocket);
        ServerSocket = bindServerPort(layer, listening, OpenSharedPort);
    }
    if (ServerSocket == nullptr)
        return false;
    const std::optional<int> granted = layer.askReceiveBuffer(ServerSocket, ServerReceiveBufferBytes);
    if (granted && *granted < ServerReceiveBufferBytes)
        logMessage("The receive buffer of the server port holds " + signedDecimal(*granted) + " bytes, not the " +
                signedDecimal(ServerReceiveBufferBytes) + " asked for (net.core.rmem_max caps it).",
            1);
    return true;
}

// On every way out once they are made: the window buffers are held in a
// vector that the end of the process frees without them.
void freeLoopBuffers(ServiceLoop& loop)
{
    datagramLayer().freeDatagram(loop.PacketBuffer);
    loop.PacketBuffer = nullptr;
    freeWindowBuffers(loop);
}

void shutDown(ServiceLoop& loop)
{
    freeSessionTable(loop);
    freeLoopBuffers(loop);
    DatagramLayer& layer = datagramLayer();
    layer.close(ServerSocket);
    ServerSocket = nullptr;
    layer.stop();
    sleepMilliseconds(100);
}

} // namespace

int runServer(int argc, char** argv)
{
    // A log reader that has gone must not end the server, not even with the
    // lines written before SDL_net (which also ignores it) is started.
    std::signal(SIGPIPE, SIG_IGN);
    setupConsoleKeys();
    Log.ConsoleMode = consoleIsInteractive();
    Log.Utf8Locale = std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    std::string configPath = argc > 1 ? argv[1] : "";
    if (configPath.empty())
        configPath = DefaultConfigPath;
    else if (configPath[0] == '-') {
        printHelp();
        return 6;
    }
    ServiceLoop& loop = MainLoop;
    setUpDescriptorBudget(loop.Spare);
    loadServerSettings(configPath);
    if (!loadRemapFile())
        return 7;
    const std::optional<NetAddress> listening = chooseListening();
    if (!listening)
        return 5;
    const bool workers = Settings.ServiceLoops > 1;
    // With workers the main thread's table holds no session, only the
    // server socket in its socket set.
    createSessionTable(loop, workers ? 0 : Settings.MaxConn);
    DatagramLayer& layer = datagramLayer();
    loop.PacketBuffer = layer.allocDatagram(packetCapacity());
    if (loop.PacketBuffer == nullptr || !allocWindowBuffers(loop)) {
        logMessage("Fatal error: Failed to allocate the UDP packet buffer.", 0);
        freeLoopBuffers(loop);
        return 1;
    }
    if (const std::optional<NetError> error = layer.start()) {
        logMessage("Fatal error: Failed to initialize the SDL_net library. Maybe SDL_net is not installed on this "
                   "system? " +
                layer.errorClause(*error),
            0);
        freeLoopBuffers(loop);
        return 1;
    }
    if (!openServerSocket(layer, *listening)) {
        freeLoopBuffers(loop);
        return 5;
    }
    watchSocket(loop, ServerSocket);
    loop.ServerSocket = ServerSocket;
    readLocalBroadcasts(currentTime());
    if (workers && !startServiceLoops(loop, Settings.ServiceLoops, ServerSocket)) {
        shutDown(loop);
        return 1;
    }
    logMessage("The Tuskeld TFTP service is running...", 0);
    reportServerSettings(configPath);
    if (workers) {
        runHandOffLoop(loop);
        finishServiceLoops(loop, ServerSocket);
        unwatchSocket(loop, ServerSocket);
    } else {
        runMainLoop(loop);
        drainSessions(loop);
    }
    shutDown(loop);
    return 0;
}
