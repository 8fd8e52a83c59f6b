#include "tftp/service_pass.h"

#include "core/clock.h"
#include "core/local_broadcasts.h"
#include "core/log.h"
#include "tftp/admission.h"
#include "tftp/block_transfer.h"
#include "tftp/packets.h"
#include "tftp/pass_wait.h"
#include "tftp/session_table.h"
#include "tftp/unanswerable_sources.h"

bool refuseUnanswerableSource(uint32_t host, uint32_t port)
{
    if (!isUnanswerableSource(host, port, Broadcasts.Addresses))
        return false;
    logMessage("Got a request from " + endpointToString(host, port) +
            ", an address that must not be answered. This request has been ignored.",
        1);
    return true;
}

void acceptRequest(uint32_t host, uint32_t port, const std::string& request)
{
    if (refuseUnanswerableSource(host, port))
        return;
    if (isDuplicateRequest(host, port)) {
        logMessage("Got a duplicated request from a client. This request has been ignored.", 1);
        return;
    }
    admitRequest(host, port, request);
}

void takeOneRequest(UDPsocket serverSocket)
{
    if (!SDLNet_SocketReady(serverSocket) || SDLNet_UDP_Recv(serverSocket, PacketBuffer) != 1)
        return;
    ReceivedData = packetToString();
    refreshLocalBroadcasts(currentTime());
    acceptRequest(PacketBuffer->address.host, PacketBuffer->address.port, ReceivedData);
}

void serviceActiveSessions()
{
    for (int slot = firstActiveSlot(); slot != 0;) {
        const int next = nextActiveSlot(slot);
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
    if (serverSocket != nullptr)
        takeOneRequest(serverSocket);
    if (Table.NumberOfActiveSessions == 0)
        return false;
    serviceActiveSessions();
    return true;
}
