#include "tftp/admission.h"

#include "core/clock.h"
#include "core/descriptors.h"
#include "core/log.h"
#include "core/settings.h"
#include "tftp/hand_off.h"
#include "tftp/open_files.h"
#include "tftp/options.h"
#include "tftp/packets.h"
#include "tftp/remap_file.h"
#include "tftp/remap_rules.h"
#include "tftp/request_checks.h"
#include "tftp/session_ports.h"
#include "tftp/session_table.h"

#include <arpa/inet.h>
#include <optional>

namespace {

// A session socket on a port the system picks, or on a free port of the
// session port range, each port tried at most once, in an order of its own
// for every search, and SrvPort never; bound to the local address the
// request came to, so that every reply leaves from the address the client
// asked (IP_FREEBIND: it may have moved away since). Under the descriptor
// lock.
SocketOpening openSessionSocket(NetAddress local)
{
    DatagramLayer& layer = datagramLayer();
    if (sessionsConnectOnServerPort())
        return layer.open({local, htons(static_cast<uint16_t>(Settings.SrvPort))}, OpenFreeBind | OpenSharedPort);
    if (Settings.MinSessionPort == 0)
        return layer.open({local, 0}, OpenFreeBind);
    const PortWalk walk = makePortWalk(Settings.MinSessionPort, Settings.MaxSessionPort, sessionPortRandom());
    SocketOpening opening;
    const PortSearch search = searchPortWalk(walk, Settings.SrvPort, [&](int32_t port) {
        opening = layer.open({local, htons(static_cast<uint16_t>(port))}, OpenFreeBind);
        if (opening.Socket != nullptr)
            return PortTry::Bound;
        return opening.Error.Kind == NetErrorKind::PortTaken ? PortTry::Taken : PortTry::Failed;
    });
    // Also when the range holds SrvPort alone, whose bind would fail alike.
    if (opening.Socket == nullptr && !search.Failed)
        opening.Error = layer.portTakenError();
    return opening;
}

// Negotiate=0 ignores options, as RFC 1350 servers do.
Negotiation negotiationFor(uint16_t opcode, const std::string& mode, const std::string& request)
{
    if (Settings.Negotiate != 1 || opcode != OpcodeReadRequest)
        return {};
    const OptionLimits limits{static_cast<uint32_t>(Settings.MaxBlockSize),
        static_cast<uint32_t>(Settings.MaxWindowSize), isNetasciiMode(mode)};
    return negotiateOptions(parseRequestOptions(request), limits);
}

// The remap rules in force over a read request's name as the client sent it,
// once: every later check and read of the session uses what they give.
void remapRequestedName(Session& session, uint16_t opcode)
{
    const std::shared_ptr<const RemapRules> rules = remapRulesInForce();
    if (rules == nullptr || opcode != OpcodeReadRequest)
        return;
    Remapped remapped = remapName(*rules, session.Filename, session.RemoteIP);
    session.Remap = remapped.Outcome;
    session.RemappedName = std::move(remapped.Name);
}

// The session's own socket into its slot, watched; false, with its line,
// when none can be had.
bool openOwnSocket(ServiceLoop& loop, int slot, uint32_t host, uint32_t port)
{
    // Any failure but a taken port may be the descriptors held by the
    // open-file cache (SDL_net does not say), and a session's socket comes
    // first.
    std::unique_lock<std::recursive_mutex> descriptors = lockDescriptors();
    SocketOpening opening = openSessionSocket(loop.RequestLocal);
    if (opening.Socket == nullptr && opening.Error.Kind != NetErrorKind::PortTaken && closeLeastRecentlyUsedFile(loop))
        opening = openSessionSocket(loop.RequestLocal);
    // Connected at once: until then the socket may take another client's
    // datagram, which the session gives back to the server port.
    if (opening.Socket != nullptr && sessionsConnectOnServerPort()) {
        if (std::optional<NetError> error =
                datagramLayer().connect(opening.Socket, {{host}, static_cast<uint16_t>(port)})) {
            opening.Error = std::move(*error);
            datagramLayer().close(opening.Socket);
            opening.Socket = nullptr;
        }
    }
    loop.Table.SessionSockets[slot] = opening.Socket;
    if (opening.Socket == nullptr) {
        descriptors.unlock();
        logMessage("Error: Failed to open a local UDP port for the client session requested from " +
                endpointToString(host, port) + ". " + datagramLayer().errorClause(opening.Error),
            0);
        return false;
    }
    watchSocket(loop, opening.Socket);
    return true;
}

} // namespace

bool sessionsConnectOnServerPort()
{
    return Settings.SinglePort == 1 && datagramLayer().sharesPorts();
}

void logConnectionLimitReached(uint32_t host, uint32_t port)
{
    logMessage("Request from " + endpointToString(host, port) +
            " has been ignored, because max. connections limit has been reached! (" + signedDecimal(Settings.MaxConn) +
            ")",
        1);
}

bool admitRequest(ServiceLoop& loop, uint32_t host, uint32_t port, const std::string& request)
{
    // A worker's table holds fewer slots than a MaxConn above what the
    // descriptors allow; its reservation counts MaxConn over all loops.
    const int slot = lowestFreeSlot(loop);
    if (slot == 0 || !holdSessionReservation(loop.HandOffs)) {
        logConnectionLimitReached(host, port);
        return false;
    }
    ParsedRequest parsed = parseRequest(request);
    if (parsed.Opcode == OpcodeNone)
        return false; // no request at all
    Session& session = loop.Table.Sessions[slot];
    const bool sharesServerSocket = Settings.SinglePort == 1 && !sessionsConnectOnServerPort();
    if (!sharesServerSocket && !openOwnSocket(loop, slot, host, port))
        return false;
    // A fresh record: every field of the transfer at its start value.
    session = Session{};
    if (Settings.SinglePort == 1) {
        if (sharesServerSocket)
            loop.Table.SessionSockets[slot] = loop.ServerSocket;
        session.Socket = sharesServerSocket ? SessionSocket::SharesServerSocket : SessionSocket::ConnectedOnServerPort;
        session.Local = loop.RequestLocal;
    }
    session.Filename = std::move(parsed.Filename);
    session.RemoteIP = host;
    session.RemoteTID = static_cast<int32_t>(port);
    session.TransferMode = std::move(parsed.TransferMode);
    session.StartTime = currentTime();
    remapRequestedName(session, parsed.Opcode);
    TransferState& transfer = session.Transfer;
    transfer.RetryCount = static_cast<uint8_t>(Settings.RetryCount);
    transfer.Negotiate = static_cast<uint8_t>(Settings.Negotiate);
    transfer.RetryTimeout = static_cast<uint32_t>(Settings.RetryTimeout);
    transfer.Options = negotiationFor(parsed.Opcode, session.TransferMode, request);
    transfer.OackPending = transfer.Options.Granted.empty() ? 0 : 1;
    occupySlot(loop, slot, parsed.Opcode);
    logMessage("Create new session: RemoteIP=" + addressToString(session.RemoteIP) + " RemoteTID=" +
            portToString(port) + " Filename=" + session.Filename + " TransferMode=" + session.TransferMode +
            " NumberOfActiveSessions=" + unsignedDecimal(sessionsInAllLoops()),
        1);
    if (session.Remap == RemapOutcome::Rewritten && logEnabled(2))
        logMessage("The remap rules rewrote " + session.Filename + " to " + session.RemappedName + " for " +
                endpointToString(host, port) + ".",
            2);
    return true;
}
