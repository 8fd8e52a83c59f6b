/*
 * Carries out one pass of a service loop: look at the sockets, take what came to the server port,
 * then service the sessions. Datagrams come from loop.GivenBack or from the server socket, and
 * both routes set loop.RequestLocal before takeServerPortDatagram sorts them into session data,
 * strays and requests. A request goes on through acceptRequest to judgeRequest. The slot number
 * handed back up this chain is one already serviced in this pass, with 0 for none, and
 * runServicePass passes it to serviceActiveSessions to be left out.
 */
#include "tftp/service_pass.h"

#include "core/clock.h"
#include "core/descriptors.h"
#include "core/local_broadcasts.h"
#include "core/log.h"
#include "core/settings.h"
#include "tftp/admission.h"
#include "tftp/block_transfer.h"
#include "tftp/packets.h"
#include "tftp/pass_wait.h"
#include "tftp/remap_file.h"
#include "tftp/session_table.h"
#include "tftp/single_port.h"
#include "tftp/unanswerable_sources.h"

#include <string>

namespace {

// True when the request became a session.
bool admitUnlessDuplicate(ServiceLoop& loop, uint32_t host, uint32_t port, const std::string& request)
{
    if (isDuplicateRequest(loop, host, port)) {
        logDuplicateRequest();
        return false;
    }
    return admitRequest(loop, host, port, request);
}

} // namespace

void logDuplicateRequest()
{
    logMessage("Got a duplicated request from a client. This request has been ignored.", 1);
}

bool refuseUnanswerableSource(uint32_t host, uint32_t port)
{
    {
        // Requests alone, not a session's datagrams on the server port. The
        // readings may have to open their socket and file.
        const auto lock = lockDescriptors();
        // One clock reading serves both refreshes, and the lock is held until the source has been
        // tested against the refreshed addresses.
        const double now = currentTime();
        refreshLocalBroadcasts(now);
        refreshRemapFile(now);
        if (!isUnanswerableSource(host, port, Broadcasts.Addresses))
            return false;
    }
    // The lock's block has ended, so the line is logged without holding it.
    logMessage("Got a request from " + endpointToString(host, port) +
            ", an address that must not be answered. This request has been ignored.",
        1);
    return true;
}

Judged judgeRequest(ServiceLoop& loop, uint32_t host, uint32_t port, const std::string& request)
{
    Judged judged;
    const int slot = slotOfClient(loop, host, port);
    // Datagrams held for the client's session came before the request.
    const bool heldBefore = slot != 0 && !loop.Table.Sessions[slot].Held.empty();
    // A new client gives 0 in either case, as its slot is 0. A known client also gives 0 when
    // Negotiate is not 1 and nothing is held, and goes straight to the duplicate test.
    judged.Serviced = Settings.Negotiate == 1 || heldBefore ? slot : 0;
    if (judged.Serviced == 0) {
        judged.Admitted = admitUnlessDuplicate(loop, host, port, request);
        return judged;
    }
    // A client that ended its session with an ERROR and asks again at once
    // from the same port: the ERROR waits unread in the session's socket
    // while the request is judged. Servicing the session first lets the
    // ERROR end it, so that the request starts a new one.
    const std::string asked = request; // the service receives into the same buffer
    serviceSession(loop, judged.Serviced);
    // The duplicate test has to follow the service: if that closed the session, the client counts
    // as new and can be admitted; if the session is still open, the request is dropped.
    judged.Admitted = admitUnlessDuplicate(loop, host, port, asked);
    return judged;
}

int acceptRequest(ServiceLoop& loop, uint32_t host, uint32_t port, const std::string& request)
{
    if (refuseUnanswerableSource(host, port))
        return 0;
    return judgeRequest(loop, host, port, request).Serviced;
}

bool receiveRequest(ServiceLoop& loop, NetSocket* serverSocket)
{
    // Any result but 1 leaves ReceivedData and RequestLocal as they were and ends the caller's
    // run.
    if (datagramLayer().receive(serverSocket, *loop.PacketBuffer) != 1)
        return false;
    loop.ReceivedData = packetToString(loop.PacketBuffer);
    loop.RequestLocal = loop.PacketBuffer->Local;
    return true;
}

bool takeSessionDatagram(ServiceLoop& loop, uint32_t host, uint32_t port, const std::string& datagram)
{
    const int slot = slotOfClient(loop, host, port);
    switch (serverPortDatagramKind(datagram, slot != 0)) {
    case ServerPortDatagram::Session:
        holdSessionDatagram(loop, slot, datagram);
        return true;
    case ServerPortDatagram::Stray:
        logStrayDatagram(host, port);
        return true;
    case ServerPortDatagram::Request:
        break;
    }
    return false;
}

int takeServerPortDatagram(ServiceLoop& loop, uint32_t host, uint32_t port, const std::string& datagram)
{
    // Session datagrams are sorted out before TakesRequests is tested, so a draining loop still
    // feeds its sessions while it drops requests.
    if (Settings.SinglePort == 1 && takeSessionDatagram(loop, host, port, datagram))
        return 0;
    if (!loop.TakesRequests)
        return 0;
    return acceptRequest(loop, host, port, datagram);
}

int takeGivenBackDatagrams(ServiceLoop& loop)
{
    while (!loop.GivenBack.empty()) {
        const GivenBackDatagram given = std::move(loop.GivenBack.front());
        // Removed before it is handled, so that an early return cannot leave it to be taken twice;
        // the entries behind it stay queued.
        loop.GivenBack.pop_front();
        loop.RequestLocal = given.Local;
        if (const int serviced = takeServerPortDatagram(loop, given.Host, given.Port, given.Datagram))
            return serviced;
    }
    return 0;
}

int takeRequests(ServiceLoop& loop, NetSocket* serverSocket)
{
    if (const int serviced = takeGivenBackDatagrams(loop))
        return serviced;
    if (!datagramLayer().ready(serverSocket))
        return 0;
    // The count is tested before the receive, so no datagram is taken beyond the limit: with
    // RequestsPerPass at 1, the second test fails without touching the socket.
    for (int32_t taken = 0; taken < Settings.RequestsPerPass && receiveRequest(loop, serverSocket); ++taken) {
        const NetEndpoint& client = loop.PacketBuffer->Peer;
        if (const int serviced = takeServerPortDatagram(loop, client.Address.IPv4, client.Port, loop.ReceivedData))
            return serviced;
    }
    return 0;
}

void serviceActiveSessions(ServiceLoop& loop, int servicedSlot)
{
    for (int slot = firstActiveSlot(loop.Table); slot != 0;) {
        const int next = nextActiveSlot(loop.Table, slot);
        // Compared by number alone: if the early service freed the slot and the new request took
        // it, that new session waits for the next pass. A servicedSlot of 0 leaves out none, since
        // 0 ends the walk.
        if (slot != servicedSlot)
            serviceSession(loop, slot);
        slot = next;
    }
}

bool runServicePass(ServiceLoop& loop, NetSocket* serverSocket, bool waitForWork)
{
    // The look comes first because takeRequests relies on its result when it asks whether the
    // server socket is ready.
    if (waitForWork)
        waitForWatchedSockets(loop);
    else
        checkWatchedSockets(loop);
    const int serviced = serverSocket != nullptr ? takeRequests(loop, serverSocket) : 0;
    // No session may be left even though one was serviced, when the early service ended the last
    // one; the pass still reports work then.
    if (loop.Table.NumberOfActiveSessions == 0)
        return serviced != 0;
    serviceActiveSessions(loop, serviced);
    return true;
}
