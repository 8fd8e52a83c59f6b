#include "tftp/service_loops.h"

#include "core/clock.h"
#include "core/descriptors.h"
#include "core/log.h"
#include "core/settings.h"
#include "tftp/admission.h"
#include "tftp/block_transfer.h"
#include "tftp/hand_off.h"
#include "tftp/packets.h"
#include "tftp/pass_wait.h"
#include "tftp/service_loop.h"
#include "tftp/service_pass.h"
#include "tftp/session_table.h"
#include "tftp/single_port.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A worker's wait when it has nothing due: it is woken for work, so this is
// only a bound.
constexpr int WorkerWaitMilliseconds = 60000;
// A worker spins before it waits (as the single loop does) only while it
// serves at most this many sessions. With one or two the spin spares the
// loop a sleep and a wake-up per block; with more there is nearly always a
// recent send to spin after, and the spin, a look at every socket each
// time round, takes CPU from the other loops and the clients for no gain.
constexpr uint32_t SpinningSessionsLimit = 2;

HandOffs Shared;
// The workers' records, made here before they start; each worker's thread
// then owns its own, and the main thread reads only its WakePort and joins
// its Thread.
std::vector<ServiceLoop> Loops;
// A plain socket that sends wake-ups, the main thread's to the loops and the
// loops' to the main thread (one sendto each, from any thread).
int WakeSender = -1;
// When sessions connect on the server port: the socket that wakes the main
// thread for what the loops give back, in its socket set, and its port.
NetSocket* MainWakeSocket = nullptr;
uint16_t MainWakePort = 0;
// The main thread's: what the loops gave back and it has not taken yet
// (while a request is held).
std::deque<GivenBackDatagram> GivenBackToMain;
// The main thread's: loops whose last wake-up could not be sent.
std::vector<bool> WakeOwed;

// The main thread's: a request that could not be judged against MaxConn yet
// (RouteOutcome::Undecided). While it is held no other request is taken, so
// that requests are judged in the order they came, as by the one loop.
struct HeldRequest {
    uint32_t Host = 0;
    uint32_t Port = 0;
    std::string Request;
    NetAddress Local;
};
std::optional<HeldRequest> Held;

// The main thread's: requests dropped at a full queue since the last line
// that counted them, which comes at most once a second.
struct DroppedRequests {
    uint32_t Count = 0;
    double LineAt = 0.0;
};
DroppedRequests Dropped;

void reportDroppedRequests(double now)
{
    if (Dropped.Count == 0 || (now - Dropped.LineAt < 1.0 && now >= Dropped.LineAt))
        return;
    logMessage(
        "Ignored " + unsignedDecimal(Dropped.Count) + " request(s), because the queues of the service loops were full.",
        1);
    Dropped = {0, now};
}

// A wake-up dropped at a full wake-up socket is not missed (the datagrams
// waiting there wake the loop); one that could not be sent is owed, and
// sent again on the main thread's next pass.
bool sendWakeUp(uint16_t port)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = port;
    const char wake = 0;
    return sendto(WakeSender, &wake, 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 1;
}

void wakeLoop(int loop)
{
    WakeOwed[static_cast<size_t>(loop)] = !sendWakeUp(Loops[static_cast<size_t>(loop)].WakePort);
}

// A wake-up lost here is not missed for long: the main thread looks at
// what was given back at every pass, at least ten times a second.
void giveBackToMainThread(ServiceLoop& loop)
{
    if (giveBack(Shared, loop.GivenBack))
        sendWakeUp(MainWakePort);
}

// The request as the one loop judges it (takeUpHandOff), then the pass's
// service of the sessions. With Negotiate=1 its client's session here is
// serviced first, as the one loop does, after a look at that session's
// socket of its own: the pass looked before the hand-off was taken, and the
// client's ERROR may have come after that look and before its new request.
//
// With SinglePort=1 a datagram for a session here is held for it (or, its
// session gone, dropped as the one loop drops it, or judged as a request).
void takeHandOffAndServe(ServiceLoop& loop, HandOff& handOff)
{
    if (handOff.SessionDatagram && takeSessionDatagram(loop, handOff.Host, handOff.Port, handOff.Request)) {
        finishHandOff(Shared, loop.HandOffs.Loop, handOff, false);
        if (loop.Table.NumberOfActiveSessions != 0)
            serviceActiveSessions(loop);
        return;
    }
    if (Settings.Negotiate == 1) {
        if (const int slot = slotOfClient(loop, handOff.Host, handOff.Port); slot != 0)
            clientDatagramWaiting(loop, slot);
    }
    loop.RequestLocal = handOff.Local;
    Judged judged;
    takeUpHandOff(
        loop.HandOffs, handOff,
        [&] {
            judged = judgeRequest(loop, handOff.Host, handOff.Port, handOff.Request);
            return judged.Admitted;
        },
        [&] {
            if (loop.Table.NumberOfActiveSessions != 0)
                serviceActiveSessions(loop, judged.Serviced);
        });
}

// Every wake-up waiting is taken before the queue, so that one sent after
// the queue was taken wakes the next wait.
void drainWakeUps(ServiceLoop& loop, NetSocket* wakeSocket)
{
    DatagramLayer& layer = datagramLayer();
    if (!layer.ready(wakeSocket))
        return;
    while (layer.receive(wakeSocket, *loop.PacketBuffer) == 1) {}
}

void runWorker(ServiceLoop& loop)
{
    const int queue = loop.HandOffs.Loop;
    sigset_t faults;
    sigemptyset(&faults);
    for (int fault : {SIGSEGV, SIGFPE, SIGILL})
        sigaddset(&faults, fault);
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);

    // No loop can hold more sessions than the process has descriptors for,
    // and a slot costs about 200 bytes: MaxConn=65535 on 64 loops would be
    // most of a gigabyte.
    const long descriptors = std::max<long>(FD_SETSIZE, descriptorLimit());
    createSessionTable(loop, static_cast<int32_t>(std::min<long>(Settings.MaxConn, descriptors)));
    watchSocket(loop, loop.WakeSocket);
    // One request a pass, then the sessions, as the one loop's pass takes
    // one from the server socket. Asked to stop, a loop ends once
    // it has taken what was handed to it and its last session has closed;
    // the stop's wake-up ends a wait begun before it.
    std::deque<HandOff> taken;
    while (loop.Table.NumberOfActiveSessions != 0 || !taken.empty() || !loopStopping(Shared, queue)) {
        const bool requestWaiting = !taken.empty() || Shared.Queues[static_cast<size_t>(queue)]->Pending.load();
        const PassSpin spin =
            loop.Table.NumberOfActiveSessions <= SpinningSessionsLimit ? PassSpin::Allowed : PassSpin::Never;
        waitForWatchedSockets(loop, requestWaiting ? 0 : WorkerWaitMilliseconds, spin);
        drainWakeUps(loop, loop.WakeSocket);
        if (taken.empty())
            taken = takeHandOffs(Shared, queue);
        if (!taken.empty()) {
            takeHandOffAndServe(loop, taken.front());
            taken.pop_front();
        } else if (loop.Table.NumberOfActiveSessions != 0) {
            serviceActiveSessions(loop);
        }
        if (!loop.GivenBack.empty())
            giveBackToMainThread(loop);
    }
    unwatchSocket(loop, loop.WakeSocket);
    freeSessionTable(loop);
}

// A socket on a port the system picks, which a datagram to it only wakes;
// nullptr, with the fatal line naming whose it is, when it cannot be had.
NetSocket* openWakeSocket(const char* whose, uint16_t& port)
{
    DatagramLayer& layer = datagramLayer();
    const SocketOpening opening = layer.open({AnyAddress, 0});
    if (opening.Socket == nullptr) {
        logMessage(std::string("Fatal error: Failed to open the wake-up socket of ") + whose + ". " +
                layer.errorClause(opening.Error),
            0);
        return nullptr;
    }
    port = layer.boundPort(opening.Socket);
    return opening.Socket;
}

bool openLoopSockets(ServiceLoop& loop)
{
    DatagramLayer& layer = datagramLayer();
    loop.PacketBuffer = layer.allocDatagram(packetCapacity());
    if (loop.PacketBuffer == nullptr || !allocWindowBuffers(loop)) {
        logMessage("Fatal error: Failed to allocate the UDP packet buffer.", 0);
        return false;
    }
    loop.WakeSocket = openWakeSocket("a service loop", loop.WakePort);
    return loop.WakeSocket != nullptr;
}

bool openMainWakeSocket(ServiceLoop& main)
{
    MainWakeSocket = openWakeSocket("the main thread", MainWakePort);
    if (MainWakeSocket == nullptr)
        return false;
    watchSocket(main, MainWakeSocket);
    return true;
}

void closeMainWakeSocket(ServiceLoop& main)
{
    if (MainWakeSocket == nullptr)
        return;
    unwatchSocket(main, MainWakeSocket);
    datagramLayer().close(MainWakeSocket);
    MainWakeSocket = nullptr;
}

void freeLoopSockets()
{
    for (ServiceLoop& loop : Loops) {
        datagramLayer().close(loop.WakeSocket);
        datagramLayer().freeDatagram(loop.PacketBuffer);
        freeWindowBuffers(loop);
    }
    Loops.clear();
    if (WakeSender >= 0)
        close(WakeSender);
    WakeSender = -1;
}

// Every loop started is woken to stop and joined.
void stopLoops()
{
    stopHandOffs(Shared);
    for (size_t loop = 0; loop < Loops.size(); ++loop) {
        if (!Loops[loop].Thread.joinable())
            continue;
        wakeLoop(static_cast<int>(loop));
        for (int tries = 0; tries < 1000 && WakeOwed[loop]; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            wakeLoop(static_cast<int>(loop));
        }
    }
    for (ServiceLoop& loop : Loops) {
        if (loop.Thread.joinable())
            loop.Thread.join();
    }
}

// A datagram of the server port, or given back for it: with SinglePort=1 a
// session's goes to its loop; a request is refused for its source or handed
// off, unless the loop takes no requests (the drain), which drops it.
void routeServerPortDatagram(
    ServiceLoop& loop, uint32_t host, uint32_t port, const std::string& datagram, NetAddress local)
{
    if (Settings.SinglePort == 1 && handOffSessionDatagram(host, port, datagram, local))
        return;
    if (loop.TakesRequests && !refuseUnanswerableSource(host, port))
        handOffRequest(host, port, datagram, local);
}

// What the loops gave back, in order, before what waits on the server
// socket, since it came before; none once a request is held.
void takeGivenBackToMain(ServiceLoop& loop)
{
    if (MainWakeSocket == nullptr)
        return;
    drainWakeUps(loop, MainWakeSocket);
    // What a held request left untaken comes first, as it came first; the
    // loops' further datagrams wait in the shared queue, within its bound.
    if (GivenBackToMain.empty())
        GivenBackToMain = takeGivenBack(Shared);
    while (!GivenBackToMain.empty() && !Held) {
        const GivenBackDatagram given = std::move(GivenBackToMain.front());
        GivenBackToMain.pop_front();
        routeServerPortDatagram(loop, given.Host, given.Port, given.Datagram, given.Local);
    }
}

// What the loops gave back, then the datagrams waiting on the server port,
// up to Settings.RequestsPerPass and none once a request is held.
void takeServerPortDatagrams(ServiceLoop& loop, NetSocket* serverSocket)
{
    takeGivenBackToMain(loop);
    if (!datagramLayer().ready(serverSocket))
        return;
    for (int32_t taken = 0; taken < Settings.RequestsPerPass && !Held && receiveRequest(loop, serverSocket); ++taken) {
        const NetEndpoint& client = loop.PacketBuffer->Peer;
        routeServerPortDatagram(loop, client.Address.IPv4, client.Port, loop.ReceivedData, loop.RequestLocal);
    }
}

// SinglePort=1, after ESC: the loops' sessions still need their clients'
// datagrams from the server port, so the main thread routes them until the
// last session and hand-off is done; a request is dropped. The loops are
// told to stop first, so that each ends as its last session does.
void routeUntilSessionsEnd(ServiceLoop& loop, NetSocket* serverSocket)
{
    loop.TakesRequests = false;
    Held.reset();
    stopHandOffs(Shared);
    for (size_t worker = 0; worker < Loops.size(); ++worker)
        wakeLoop(static_cast<int>(worker));
    while (outstandingWork(Shared) != 0) {
        checkWatchedSockets(loop, ConsoleCheckMilliseconds);
        takeServerPortDatagrams(loop, serverSocket);
        for (size_t worker = 0; worker < Loops.size(); ++worker) {
            if (WakeOwed[worker])
                wakeLoop(static_cast<int>(worker));
        }
    }
}

} // namespace

bool startServiceLoops(ServiceLoop& main, int loops, NetSocket* serverSocket)
{
    setUpHandOffs(Shared, loops, Settings.MaxConn);
    Loops = std::vector<ServiceLoop>(static_cast<size_t>(loops));
    for (size_t loop = 0; loop < Loops.size(); ++loop) {
        ServiceLoop& self = Loops[loop];
        self.Number = static_cast<int>(loop) + 1;
        self.HandOffs = LoopHandOffs{&Shared, static_cast<int>(loop), false};
        self.ServerSocket = serverSocket;
    }
    WakeOwed.assign(static_cast<size_t>(loops), false);
    WakeSender = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (WakeSender < 0) {
        logMessage("Fatal error: Failed to open the socket that wakes the service loops.", 0);
        freeLoopSockets();
        return false;
    }
    for (ServiceLoop& loop : Loops) {
        if (!openLoopSockets(loop)) {
            freeLoopSockets();
            return false;
        }
    }
    if (sessionsConnectOnServerPort() && !openMainWakeSocket(main)) {
        freeLoopSockets();
        return false;
    }
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    bool started = true;
    for (int loop = 0; loop < loops && started; ++loop) {
        ServiceLoop& self = Loops[static_cast<size_t>(loop)];
        try {
            self.Thread = std::thread(runWorker, std::ref(self));
            pthread_setname_np(self.Thread.native_handle(), ("tuskeld loop " + std::to_string(loop + 1)).c_str());
        } catch (const std::system_error&) {
            started = false;
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
        logMessage("Fatal error: Failed to start the service loops.", 0);
        stopLoops();
        closeMainWakeSocket(main);
        freeLoopSockets();
    }
    return started;
}

void handOffRequest(uint32_t host, uint32_t port, const std::string& request, NetAddress local)
{
    const Routed routed = routeRequest(Shared, host, port, request, local);
    switch (routed.Outcome) {
    case RouteOutcome::Queued:
        if (routed.Wake || WakeOwed[static_cast<size_t>(routed.Loop)])
            wakeLoop(routed.Loop);
        break;
    case RouteOutcome::Duplicate:
        logDuplicateRequest();
        break;
    case RouteOutcome::QueueFull:
        ++Dropped.Count;
        break;
    case RouteOutcome::AtMaxConn:
        logConnectionLimitReached(host, port);
        break;
    case RouteOutcome::Undecided:
        Held = HeldRequest{host, port, request, local};
        break;
    case RouteOutcome::NoRoute:
        break; // not an outcome of a request's route
    }
}

bool handOffHeld()
{
    return Held.has_value();
}

void takeOneHandOff(ServiceLoop& loop, NetSocket* serverSocket)
{
    for (size_t loop = 0; loop < Loops.size(); ++loop) {
        if (WakeOwed[loop])
            wakeLoop(static_cast<int>(loop));
    }
    reportDroppedRequests(currentTime());
    if (Held) {
        const HeldRequest held = std::move(*Held);
        Held.reset();
        handOffRequest(held.Host, held.Port, held.Request, held.Local);
        return;
    }
    takeServerPortDatagrams(loop, serverSocket);
}

bool handOffSessionDatagram(uint32_t host, uint32_t port, const std::string& datagram, NetAddress local)
{
    if (serverPortDatagramKind(datagram, true) == ServerPortDatagram::Request)
        return false;
    const Routed routed = routeSessionDatagram(Shared, host, port, datagram, local);
    switch (routed.Outcome) {
    case RouteOutcome::NoRoute:
        if (serverPortDatagramKind(datagram, false) != ServerPortDatagram::Stray)
            return false;
        logStrayDatagram(host, port);
        return true;
    case RouteOutcome::Queued:
        if (routed.Wake || WakeOwed[static_cast<size_t>(routed.Loop)])
            wakeLoop(routed.Loop);
        return true;
    default:
        return true; // a full queue drops it, as a full socket buffer would
    }
}

void finishServiceLoops(ServiceLoop& loop, NetSocket* serverSocket)
{
    if (outstandingWork(Shared) != 0)
        logMessage("Got an exit request, but there are still sessions to take care of... Waiting for them to finish "
                   "(but not accepting any new one)...",
            1);
    if (Settings.SinglePort == 1)
        routeUntilSessionsEnd(loop, serverSocket);
    stopLoops();
    closeMainWakeSocket(loop);
    freeLoopSockets();
}
