// The datagram layer on the system's sockets: non-blocking, close-on-exec
// UDP sockets, watch sets on poll while they are small and on epoll once
// they grow (level-triggered either way, so that a datagram left waiting
// marks its socket again, as select does), the local address of each
// datagram from IP_PKTINFO, and a batch in one sendmmsg.
#include "core/datagram_layer.h"

#include "core/descriptors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct SystemWatch;

struct SystemSocket {
    int Fd = -1;
    NetEndpoint Bound;
    // The mark of the last check that found the socket readable, and the
    // set whose check that was; a receive clears it.
    bool Readable = false;
    const SystemWatch* MarkedBy = nullptr;
};

// A set looks at its sockets with poll until it has held more than
// PollLimit of them, then with epoll for the rest of its life. poll costs a
// look at every socket a call, epoll a little work at every datagram that
// arrives (its callback, on the loopback in the sender's time): for the few
// sockets of a loop in a storm spread over many loops poll is the cheaper,
// for the thousands of one busy loop epoll.
constexpr size_t PollLimit = 64;

struct SystemWatch {
    int Capacity = 0;
    std::vector<SystemSocket*> Sockets; // every socket of the set
    std::vector<pollfd> Polled;         // the same, in the same order, for poll
    int EpollFd = -1;                   // once the set has grown past PollLimit
    std::vector<epoll_event> Events;
    // The sockets this set's last check marked, so that the next check
    // clears their marks without a look at every socket of the set.
    std::vector<SystemSocket*> Marked;
};

// Room for the one control message of a datagram: its IP_PKTINFO.
constexpr size_t PacketInfoSpace = CMSG_SPACE(sizeof(in_pktinfo));

// More than this many datagrams go to the kernel in several calls.
constexpr int BatchLimit = 1024; // UIO_MAXIOV, sendmmsg's and recvmmsg's own bound

SystemSocket* systemSocket(NetSocket* socket)
{
    return reinterpret_cast<SystemSocket*>(socket);
}

SystemWatch* systemWatch(NetWatch* watch)
{
    return reinterpret_cast<SystemWatch*>(watch);
}

std::string errorText(int error)
{
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

NetError errorOf(int error)
{
    return {error == EADDRINUSE ? NetErrorKind::PortTaken : NetErrorKind::Other, errorText(error)};
}

sockaddr_in socketAddress(NetEndpoint endpoint)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = endpoint.Address.IPv4;
    address.sin_port = endpoint.Port;
    return address;
}

bool setOption(int fd, int level, int option, int value)
{
    return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// SO_BROADCAST as SDL_net sets it, so that either layer may send to the
// same addresses; IP_PKTINFO for the local address of every datagram.
bool bindSocket(int fd, NetEndpoint local, unsigned flags, NetEndpoint& bound)
{
    if (!setOption(fd, SOL_SOCKET, SO_BROADCAST, 1) || !setOption(fd, IPPROTO_IP, IP_PKTINFO, 1))
        return false;
    if ((flags & OpenFreeBind) != 0 && !setOption(fd, IPPROTO_IP, IP_FREEBIND, 1))
        return false;
    if ((flags & OpenSharedPort) != 0 && !setOption(fd, SOL_SOCKET, SO_REUSEPORT, 1))
        return false;
    sockaddr_in address = socketAddress(local);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return false;
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    bound = {{address.sin_addr.s_addr}, address.sin_port};
    return true;
}

// The kernel's parts of one datagram in or out: its bytes, its peer and its
// control message.
struct MessageParts {
    iovec Bytes{};
    sockaddr_in Peer{};
    alignas(cmsghdr) unsigned char Control[PacketInfoSpace]{};
};

msghdr receiveHeader(MessageParts& parts, NetDatagram& datagram)
{
    parts.Bytes = {datagram.Data, static_cast<size_t>(datagram.Capacity)};
    msghdr header{};
    header.msg_name = &parts.Peer;
    header.msg_namelen = sizeof parts.Peer;
    header.msg_iov = &parts.Bytes;
    header.msg_iovlen = 1;
    header.msg_control = parts.Control;
    header.msg_controllen = sizeof parts.Control;
    return header;
}

// For a broadcast, ipi_spec_dst is the address of the interface it came in
// on, which a reply leaves from; else the address it was sent to.
void takeReceived(
    const msghdr& header, const MessageParts& parts, size_t length, const SystemSocket& socket, NetDatagram& datagram)
{
    datagram.Length = static_cast<int>(std::min(length, static_cast<size_t>(datagram.Capacity)));
    datagram.Peer = {{parts.Peer.sin_addr.s_addr}, parts.Peer.sin_port};
    datagram.Local = socket.Bound.Address;
    for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
         control = CMSG_NXTHDR(const_cast<msghdr*>(&header), control)) {
        if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(control), sizeof info);
            datagram.Local = {info.ipi_spec_dst.s_addr};
        }
    }
}

// A socket bound to 0.0.0.0 sends from the address asked for through
// IP_PKTINFO's ipi_spec_dst; one bound to an address always sends from it.
msghdr sendHeader(
    MessageParts& parts, NetDatagram& datagram, NetEndpoint to, NetAddress from, const SystemSocket& socket)
{
    parts.Bytes = {datagram.Data, static_cast<size_t>(datagram.Length)};
    parts.Peer = socketAddress(to);
    msghdr header{};
    header.msg_name = &parts.Peer;
    header.msg_namelen = sizeof parts.Peer;
    header.msg_iov = &parts.Bytes;
    header.msg_iovlen = 1;
    if (socket.Bound.Address == AnyAddress && from != AnyAddress) {
        header.msg_control = parts.Control;
        header.msg_controllen = sizeof parts.Control;
        cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = IPPROTO_IP;
        control->cmsg_type = IP_PKTINFO;
        control->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = from.IPv4;
        std::memcpy(CMSG_DATA(control), &info, sizeof info);
    }
    return header;
}

// The kernel's parts of a batch, kept by each thread from one batch to the
// next so that a window costs no allocation: at least count of each.
struct BatchParts {
    std::vector<MessageParts> Parts;
    std::vector<mmsghdr> Headers;
};

BatchParts& batchParts(int count)
{
    thread_local BatchParts parts;
    if (parts.Parts.size() < static_cast<size_t>(count)) {
        parts.Parts.resize(static_cast<size_t>(count));
        parts.Headers.resize(static_cast<size_t>(count));
    }
    return parts;
}

void clearMark(SystemSocket& socket)
{
    socket.Readable = false;
    socket.MarkedBy = nullptr;
}

// Adds the socket to the set's epoll instance; false when it cannot be.
bool addToEpoll(SystemWatch& watch, SystemSocket* socket)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = socket;
    return epoll_ctl(watch.EpollFd, EPOLL_CTL_ADD, socket->Fd, &event) == 0;
}

// The set's epoll instance with every socket of the set in it; false, the
// set left on poll, when it cannot be had.
bool moveToEpoll(SystemWatch& watch)
{
    const auto lock = lockDescriptors();
    watch.EpollFd = epoll_create1(EPOLL_CLOEXEC);
    if (watch.EpollFd < 0)
        return false;
    for (SystemSocket* socket : watch.Sockets) {
        if (!addToEpoll(watch, socket)) {
            ::close(watch.EpollFd);
            watch.EpollFd = -1;
            return false;
        }
    }
    watch.Events.resize(static_cast<size_t>(std::max(watch.Capacity, 1)));
    return true;
}

// The readable sockets of the set, each once, after a wait of up to
// timeoutMilliseconds; -1 on an error.
int waitOnce(SystemWatch& watch, int timeoutMilliseconds, std::vector<SystemSocket*>& readable)
{
    if (watch.EpollFd >= 0) {
        const int count =
            epoll_wait(watch.EpollFd, watch.Events.data(), static_cast<int>(watch.Events.size()), timeoutMilliseconds);
        for (int i = 0; i < count; ++i)
            readable.push_back(static_cast<SystemSocket*>(watch.Events[static_cast<size_t>(i)].data.ptr));
        return count;
    }
    const int count = poll(watch.Polled.data(), watch.Polled.size(), timeoutMilliseconds);
    for (size_t i = 0; count > 0 && i < watch.Polled.size(); ++i) {
        if (watch.Polled[i].revents != 0)
            readable.push_back(watch.Sockets[i]);
    }
    return count;
}

// The wait, again for the time left when a signal cuts it short.
int waitForEvents(SystemWatch& watch, int timeoutMilliseconds, std::vector<SystemSocket*>& readable)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        const int count = waitOnce(watch, timeoutMilliseconds, readable);
        if (count >= 0 || errno != EINTR)
            return count;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        timeoutMilliseconds = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
}

class SystemDatagramLayer final : public DatagramLayer {
public:
    std::optional<NetError> start() override { return std::nullopt; }

    void stop() override {}

    std::string errorClause(const NetError& error) const override
    {
        return "The system call returned: \"" + error.Text + "\"";
    }

    bool sharesPorts() const override { return true; }

    NetError portTakenError() const override { return errorOf(EADDRINUSE); }

    // No SO_REUSEADDR, as SDL_net sets none: a port another socket holds on
    // any of its addresses is taken (with OpenSharedPort, unless all the
    // holders share it too).
    SocketOpening open(NetEndpoint local, unsigned flags) override
    {
        const auto lock = lockDescriptors();
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return {nullptr, errorOf(errno)};
        NetEndpoint bound;
        if (!bindSocket(fd, local, flags, bound)) {
            const int error = errno;
            ::close(fd);
            return {nullptr, errorOf(error)};
        }
        auto* opened = new (std::nothrow) SystemSocket{fd, bound};
        if (opened == nullptr) {
            ::close(fd);
            return {nullptr, errorOf(ENOMEM)};
        }
        return {reinterpret_cast<NetSocket*>(opened), {}};
    }

    void close(NetSocket* socket) override
    {
        if (socket == nullptr)
            return;
        ::close(systemSocket(socket)->Fd);
        delete systemSocket(socket);
    }

    uint16_t boundPort(NetSocket* socket) override { return systemSocket(socket)->Bound.Port; }

    // A connect moves no datagram already queued.
    std::optional<NetError> connect(NetSocket* socket, NetEndpoint peer) override
    {
        const sockaddr_in address = socketAddress(peer);
        if (::connect(systemSocket(socket)->Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return std::nullopt;
        return errorOf(errno);
    }

    // Linux grants at most net.core.rmem_max and reports twice what it
    // granted, its bookkeeping included.
    std::optional<int> askReceiveBuffer(NetSocket* socket, int bytes) override
    {
        const int fd = systemSocket(socket)->Fd;
        setOption(fd, SOL_SOCKET, SO_RCVBUF, bytes);
        int granted = 0;
        socklen_t length = sizeof granted;
        if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0)
            return 0;
        return granted / 2;
    }

    NetDatagram* allocDatagram(int capacity) override
    {
        auto* bytes = new (std::nothrow) uint8_t[static_cast<size_t>(capacity)];
        if (bytes == nullptr)
            return nullptr;
        auto* datagram = new (std::nothrow) NetDatagram{bytes, capacity, 0, {}, {}};
        if (datagram == nullptr)
            delete[] bytes;
        return datagram;
    }

    void freeDatagram(NetDatagram* datagram) override
    {
        if (datagram == nullptr)
            return;
        delete[] datagram->Data;
        delete datagram;
    }

    int receive(NetSocket* socket, NetDatagram& datagram) override
    {
        SystemSocket& self = *systemSocket(socket);
        clearMark(self);
        MessageParts parts;
        msghdr header = receiveHeader(parts, datagram);
        const ssize_t length = recvmsg(self.Fd, &header, MSG_DONTWAIT);
        if (length < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        takeReceived(header, parts, static_cast<size_t>(length), self, datagram);
        return 1;
    }

    int receiveMany(NetSocket* socket, NetDatagram* const* datagrams, int count) override
    {
        SystemSocket& self = *systemSocket(socket);
        clearMark(self);
        int taken = 0;
        while (taken < count) {
            const int batch = std::min(count - taken, BatchLimit);
            BatchParts& scratch = batchParts(batch);
            std::vector<MessageParts>& parts = scratch.Parts;
            std::vector<mmsghdr>& headers = scratch.Headers;
            for (int i = 0; i < batch; ++i)
                headers[i].msg_hdr = receiveHeader(parts[i], *datagrams[taken + i]);
            const int received = recvmmsg(self.Fd, headers.data(), static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
            if (received < 0) {
                const bool none = errno == EAGAIN || errno == EWOULDBLOCK;
                return taken == 0 && !none ? -1 : taken;
            }
            for (int i = 0; i < received; ++i)
                takeReceived(headers[i].msg_hdr, parts[i], headers[i].msg_len, self, *datagrams[taken + i]);
            taken += received;
            if (received < batch)
                break;
        }
        return taken;
    }

    bool send(NetSocket* socket, NetDatagram& datagram, NetEndpoint to, NetAddress from) override
    {
        const SystemSocket& self = *systemSocket(socket);
        MessageParts parts;
        const msghdr header = sendHeader(parts, datagram, to, from, self);
        return sendmsg(self.Fd, &header, 0) == static_cast<ssize_t>(datagram.Length);
    }

    int sendBatch(NetSocket* socket, NetDatagram* const* datagrams, int count, NetEndpoint to, NetAddress from) override
    {
        const SystemSocket& self = *systemSocket(socket);
        int sent = 0;
        while (sent < count) {
            const int batch = std::min(count - sent, BatchLimit);
            BatchParts& scratch = batchParts(batch);
            std::vector<MessageParts>& parts = scratch.Parts;
            std::vector<mmsghdr>& headers = scratch.Headers;
            for (int i = 0; i < batch; ++i)
                headers[i].msg_hdr = sendHeader(parts[i], *datagrams[sent + i], to, from, self);
            const int accepted = sendmmsg(self.Fd, headers.data(), static_cast<unsigned>(batch), 0);
            if (accepted <= 0)
                break;
            sent += accepted;
            if (accepted < batch)
                break;
        }
        return sent;
    }

    NetWatch* allocWatch(int capacity) override
    {
        auto* watch = new (std::nothrow) SystemWatch;
        if (watch == nullptr)
            return nullptr;
        watch->Capacity = capacity;
        return reinterpret_cast<NetWatch*>(watch);
    }

    // The sockets it marked keep their marks, as when they leave the set.
    void freeWatch(NetWatch* watch) override
    {
        if (watch == nullptr)
            return;
        SystemWatch* self = systemWatch(watch);
        for (SystemSocket* socket : self->Marked) {
            if (socket->MarkedBy == self)
                socket->MarkedBy = nullptr;
        }
        if (self->EpollFd >= 0)
            ::close(self->EpollFd);
        delete self;
    }

    bool watch(NetWatch* watch, NetSocket* socket) override
    {
        SystemWatch& self = *systemWatch(watch);
        SystemSocket* joining = systemSocket(socket);
        if (self.Sockets.size() >= static_cast<size_t>(self.Capacity))
            return false;
        if (self.EpollFd >= 0 && !addToEpoll(self, joining))
            return false;
        self.Sockets.push_back(joining);
        self.Polled.push_back({joining->Fd, POLLIN, 0});
        if (self.EpollFd < 0 && self.Sockets.size() > PollLimit)
            moveToEpoll(self);
        return true;
    }

    void unwatch(NetWatch* watch, NetSocket* socket) override
    {
        SystemWatch& self = *systemWatch(watch);
        SystemSocket* leaving = systemSocket(socket);
        const auto found = std::find(self.Sockets.begin(), self.Sockets.end(), leaving);
        if (leaving == nullptr || found == self.Sockets.end())
            return;
        if (self.EpollFd >= 0)
            epoll_ctl(self.EpollFd, EPOLL_CTL_DEL, leaving->Fd, nullptr);
        const size_t index = static_cast<size_t>(found - self.Sockets.begin());
        self.Sockets[index] = self.Sockets.back();
        self.Sockets.pop_back();
        self.Polled[index] = self.Polled.back();
        self.Polled.pop_back();
        const auto marked = std::find(self.Marked.begin(), self.Marked.end(), leaving);
        if (marked != self.Marked.end()) {
            if (leaving->MarkedBy == &self)
                leaving->MarkedBy = nullptr;
            *marked = self.Marked.back();
            self.Marked.pop_back();
        }
    }

    // Marks the readable sockets, having cleared those the last check
    // marked: every other socket of the set is unmarked already (or marked
    // by another set's check and still readable, since only a receive takes
    // a datagram away, and a receive clears the mark).
    int check(NetWatch* watch, int timeoutMilliseconds) override
    {
        SystemWatch& self = *systemWatch(watch);
        for (SystemSocket* socket : self.Marked) {
            if (socket->MarkedBy == &self)
                clearMark(*socket);
        }
        self.Marked.clear();
        const int count = waitForEvents(self, timeoutMilliseconds, self.Marked);
        for (SystemSocket* socket : self.Marked) {
            socket->Readable = true;
            socket->MarkedBy = &self;
        }
        return count;
    }

    bool ready(NetSocket* socket) override { return socket != nullptr && systemSocket(socket)->Readable; }
};

} // namespace

DatagramLayer& systemDatagramLayer()
{
    static SystemDatagramLayer layer;
    return layer;
}
