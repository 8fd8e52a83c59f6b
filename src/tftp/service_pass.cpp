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
#include "tftp/unanswerable_sources.h"

#include <string>

namespace {

// True when the request became a session.
bool admitUnlessDuplicate(uint32_t host, uint32_t port, const std::string& request)
{
    if (isDuplicateRequest(host, port)) {
        logMessage("Got a duplicated request from a client. This request has been ignored.", 1);
        return false;
    }
    return admitRequest(host, port, request);
}

} // namespace

bool refuseUnanswerableSource(uint32_t host, uint32_t port)
{
    if (!isUnanswerableSource(host, port, Broadcasts.Addresses))
        return false;
    logMessage("Got a request from " + endpointToString(host, port) +
            ", an address that must not be answered. This request has been ignored.",
        1);
    return true;
}

Judged judgeRequest(uint32_t host, uint32_t port, const std::string& request)
{
    Judged judged;
    judged.Serviced = Settings.Negotiate == 1 ? slotOfClient(host, port) : 0;
    if (judged.Serviced == 0) {
        judged.Admitted = admitUnlessDuplicate(host, port, request);
        return judged;
    }
    // A client that ended its session with an ERROR and asks again at once
    // from the same port: the ERROR waits unread in the session's socket
    // while the request is judged. Servicing the session first lets the
    // ERROR end it, so that the request starts a new one.
    const std::string asked = request; // the service receives into the same buffer
    serviceSession(judged.Serviced);
    judged.Admitted = admitUnlessDuplicate(host, port, asked);
    return judged;
}

int acceptRequest(uint32_t host, uint32_t port, const std::string& request)
{
    if (refuseUnanswerableSource(host, port))
        return 0;
    return judgeRequest(host, port, request).Serviced;
}

bool receiveRequest(UDPsocket serverSocket)
{
    if (!SDLNet_SocketReady(serverSocket) || SDLNet_UDP_Recv(serverSocket, PacketBuffer) != 1)
        return false;
    ReceivedData = packetToString();
    // The readings may have to open their socket and file.
    const auto lock = lockDescriptors();
    const double now = currentTime();
    refreshLocalBroadcasts(now);
    refreshRemapFile(now);
    return true;
}

int takeOneRequest(UDPsocket serverSocket)
{
    if (!receiveRequest(serverSocket))
        return 0;
    return acceptRequest(PacketBuffer->address.host, PacketBuffer->address.port, ReceivedData);
}

void serviceActiveSessions(int servicedSlot)
{
    for (int slot = firstActiveSlot(); slot != 0;) {
        const int next = nextActiveSlot(slot);
        if (slot != servicedSlot)
            serviceSession(slot);
        slot = next;
    }
}

bool runServicePass(UDPsocket serverSocket, bool waitForWork)
{
    if (waitForWork)
        waitForWatchedSockets();
    else
        checkWatchedSockets();
    const int serviced = serverSocket != nullptr ? takeOneRequest(serverSocket) : 0;
    if (Table.NumberOfActiveSessions == 0)
        return serviced != 0;
    serviceActiveSessions(serviced);
    return true;
}
