// Forged sources in a network namespace of the test's own: requests written
// as raw frames and raw IP packets on the namespace's loopback, from
// 0.0.0.0, a multicast address, every broadcast address the kernel routes
// for the namespace's subnets (those the interfaces report and those it
// takes from an address and its netmask alone) and from port 0, get no
// answer and the refusal line: nothing reaches the socket on 127.0.0.1 that
// an answer to 0.0.0.0 would reach, nor the far end of the veth pair that
// an answer to a broadcast address would go out to. A request from
// 127.0.0.1 sent the same way is answered there, and one from a host of the
// interface's network is admitted and answered through the veth pair, so
// the paths are known to deliver. Skipped when the namespace cannot be made
// (not root, no ip from iproute2).
#include "support/network_namespace.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* InterfaceAddress = "10.9.8.1/24";
constexpr const char* InterfaceBroadcast = "10.9.8.255";
constexpr const char* InterfaceHost = "10.9.8.7";
// A second network on the same interface, whose broadcast address only the
// address's own entry tells.
constexpr const char* SecondAddress = "10.7.6.1/24";
constexpr const char* SecondBroadcast = "10.7.6.255";
// Addresses whose broadcast addresses no interface reports, or not all of
// them, though the kernel routes them as broadcasts: one added without a
// broadcast address, one with a short one (both 10.82.0.127 and 10.82.0.255
// are broadcasts), one with a peer, whose subnet is the peer's, and one on
// a tunnel, an interface without IFF_BROADCAST.
constexpr const char* NoBroadcastAddress = "10.80.0.1/24";
constexpr const char* ShortBroadcastAddress = "10.82.0.1/24";
constexpr const char* ShortBroadcast = "10.82.0.127";
constexpr const char* PeerAddress = "10.90.0.1";
constexpr const char* PeerNetwork = "10.91.0.2/24";
constexpr const char* TunnelAddress = "10.93.0.1/24";
const std::vector<std::string> UnreportedBroadcasts = {"10.80.0.255", "10.82.0.255", "10.91.0.255", "10.93.0.255"};
// The lowest address of a subnet is a host's: this kernel routes it as
// unicast.
constexpr const char* NetworkAddressHost = "10.80.0.0";
constexpr uint16_t ClientPort = 5514; // as a DHCP client's source port might be

// The namespace's loopback is up; a pair of veth interfaces, forged0 on the
// addresses above and forged1 without an address, and a tunnel are added.
// The interface host's address on forged0 has a fixed link-layer address,
// so that an answer to it goes out to forged1 without waiting for ARP.
void addForgedInterfaces(NetworkNamespace& space)
{
    const std::string& name = space.name();
    space.configure({
        {"-n", name, "link", "add", "forged0", "type", "veth", "peer", "name", "forged1"},
        {"-n", name, "addr", "add", InterfaceAddress, "brd", "+", "dev", "forged0"},
        {"-n", name, "addr", "add", SecondAddress, "brd", "+", "dev", "forged0"},
        {"-n", name, "addr", "add", NoBroadcastAddress, "dev", "forged0"},
        {"-n", name, "addr", "add", ShortBroadcastAddress, "brd", ShortBroadcast, "dev", "forged0"},
        {"-n", name, "addr", "add", PeerAddress, "peer", PeerNetwork, "dev", "forged0"},
        {"-n", name, "link", "set", "forged0", "up"},
        {"-n", name, "link", "set", "forged1", "up"},
        {"-n", name, "neigh", "add", InterfaceHost, "lladdr", "02:00:00:00:00:07", "dev", "forged0"},
        {"-n", name, "tuntap", "add", "dev", "tunnel0", "mode", "tun"},
        {"-n", name, "addr", "add", TunnelAddress, "dev", "tunnel0"},
        {"-n", name, "link", "set", "tunnel0", "up"},
        // The frame from a host of forged0's network comes in on lo.
        {"netns", "exec", name, "sh", "-c", "for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done"},
    });
}

uint16_t ipChecksum(const std::string& header)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < header.size(); i += 2)
        sum += static_cast<uint8_t>(header[i]) << 8 | static_cast<uint8_t>(header[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void appendBigEndian16(std::string& out, uint32_t value)
{
    out += static_cast<char>((value >> 8) & 255);
    out += static_cast<char>(value & 255);
}

// An IPv4 packet carrying a UDP datagram without a checksum (which IPv4
// allows), addresses as dotted text.
std::string udpPacket(const std::string& source, uint16_t sourcePort, const std::string& destination,
    uint16_t destinationPort, const std::string& payload)
{
    std::string header;
    header += "\x45"; // version 4, 20-byte header
    header += '\0';
    appendBigEndian16(header, static_cast<uint32_t>(20 + 8 + payload.size()));
    appendBigEndian16(header, 0x1234); // identification
    appendBigEndian16(header, 0x4000); // don't fragment
    header += '\x40';                  // TTL 64
    header += '\x11';                  // UDP
    appendBigEndian16(header, 0);      // checksum, filled in below
    in_addr address{};
    inet_pton(AF_INET, source.c_str(), &address);
    header.append(reinterpret_cast<const char*>(&address.s_addr), 4);
    inet_pton(AF_INET, destination.c_str(), &address);
    header.append(reinterpret_cast<const char*>(&address.s_addr), 4);
    const uint16_t checksum = ipChecksum(header);
    header[10] = static_cast<char>(checksum >> 8);
    header[11] = static_cast<char>(checksum & 255);
    std::string udp;
    appendBigEndian16(udp, sourcePort);
    appendBigEndian16(udp, destinationPort);
    appendBigEndian16(udp, static_cast<uint32_t>(8 + payload.size()));
    appendBigEndian16(udp, 0);
    return header + udp + payload;
}

// A raw IP packet to 127.0.0.1 through the namespace's loopback, with the
// source written in it.
bool sendRawPacket(int rawSocket, const std::string& packet)
{
    const sockaddr_in to = loopback(0);
    return sendto(rawSocket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(packet.size());
}

// An Ethernet frame of the packet put on the namespace's loopback as if it
// had come in there, as a frame from the LAN comes in on an interface: the
// kernel routes it as it routes what arrives, which is how a source of
// 0.0.0.0 to 255.255.255.255 (a DHCP client's) gets in.
bool sendFrame(int packetSocket, const std::string& packet)
{
    // No MAC addresses on lo; the type is IPv4.
    const std::string frame = std::string(12, '\0') + std::string("\x08\x00", 2) + packet;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = 1; // lo, in every namespace
    to.sll_halen = ETH_ALEN;
    return sendto(packetSocket, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(frame.size());
}

std::string refusalLine(const std::string& endpoint)
{
    return "Got a request from " + endpoint + ", an address that must not be answered. This request has been ignored.";
}

// A packet socket on forged1 that takes the IPv4 packets arriving there,
// which are those forged0 sends; -1 when it cannot be made.
int captureOnForged1(const NetworkNamespace& space)
{
    const int fd = space.socketInside(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "forged1");
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    if (fd >= 0 && ioctl(fd, SIOCGIFINDEX, &request) == 0) {
        at.sll_ifindex = request.ifr_ifindex;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0)
            return fd;
    }
    if (fd >= 0)
        close(fd);
    return -1;
}

// Whether the capture holds a UDP datagram to the port; reads all it holds.
bool capturedDatagramTo(int capture, uint16_t port)
{
    bool found = false;
    uint8_t packet[2048];
    ssize_t got;
    while ((got = recv(capture, packet, sizeof packet, MSG_DONTWAIT)) >= 0) {
        const size_t header = (packet[0] & 15u) * 4;
        if (static_cast<size_t>(got) >= header + 8 && packet[9] == IPPROTO_UDP &&
            (packet[header + 2] << 8 | packet[header + 3]) == port)
            found = true;
    }
    return found;
}

bool received(int fd, std::string* bytes = nullptr)
{
    char buffer[2048];
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got >= 0 && bytes != nullptr)
        bytes->assign(buffer, static_cast<size_t>(got));
    return got >= 0;
}

TEST(NamespaceSources, ForgedSourcesGetNoAnswerAndNothingReachesLoopback)
{
    NetworkNamespace space("sources");
    addForgedInterfaces(space);
    if (!space.problem().empty())
        GTEST_SKIP() << space.problem();
    const int raw = space.socketInside(AF_INET, SOCK_RAW, IPPROTO_RAW);
    const int frames = space.socketInside(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
    const int service = space.socketInside(AF_INET, SOCK_DGRAM, 0); // listens on 127.0.0.1 only
    const int capture = captureOnForged1(space);
    const sockaddr_in servicePort = loopback(ClientPort);
    ASSERT_GE(raw, 0);
    ASSERT_GE(frames, 0);
    ASSERT_GE(service, 0);
    ASSERT_GE(capture, 0);
    ASSERT_EQ(bind(service, reinterpret_cast<const sockaddr*>(&servicePort), sizeof servicePort), 0);

    TempDir root;
    const std::string content = randomBytes(700, 16);
    root.write("file", content);
    ServerOptions options;
    options.RootDir = root.path();
    options.RetryTimeout = 30; // no resend while the test looks
    options.Wrapper = space.wrapper();
    ServerProcess server(options);
    const std::string request = TftpClient::readRequest("file");

    ASSERT_TRUE(sendFrame(frames, udpPacket("0.0.0.0", ClientPort, "255.255.255.255", server.port(), request)));
    EXPECT_TRUE(server.waitForLine(refusalLine("0.0.0.0:5514")));
    ASSERT_TRUE(sendRawPacket(raw, udpPacket("224.0.0.1", ClientPort, "127.0.0.1", server.port(), request)));
    EXPECT_TRUE(server.waitForLine(refusalLine("224.0.0.1:5514")));
    std::vector<std::string> broadcasts = {InterfaceBroadcast, SecondBroadcast, ShortBroadcast};
    broadcasts.insert(broadcasts.end(), UnreportedBroadcasts.begin(), UnreportedBroadcasts.end());
    for (const std::string& broadcast : broadcasts) {
        SCOPED_TRACE(broadcast);
        ASSERT_TRUE(sendRawPacket(raw, udpPacket(broadcast, ClientPort, "127.0.0.1", server.port(), request)));
        EXPECT_TRUE(server.waitForLine(refusalLine(broadcast + ":5514")));
    }
    ASSERT_TRUE(sendRawPacket(raw, udpPacket("127.0.0.1", 0, "127.0.0.1", server.port(), request)));
    EXPECT_TRUE(server.waitForLine(refusalLine("127.0.0.1:0")));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(received(service)) << "an answer reached 127.0.0.1:5514";
    EXPECT_FALSE(capturedDatagramTo(capture, ClientPort)) << "an answer went out on forged0";
    EXPECT_EQ(server.countLines("Create new session:", true), 0u);

    // The same roads deliver what may be answered.
    ASSERT_TRUE(sendRawPacket(raw, udpPacket("127.0.0.1", ClientPort, "127.0.0.1", server.port(), request)));
    std::string answer;
    for (int i = 0; i < 300 && !received(service, &answer); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(answer, std::string("\0\3\0\1", 4) + content.substr(0, 512));
    ASSERT_TRUE(sendFrame(frames, udpPacket(InterfaceHost, ClientPort, "255.255.255.255", server.port(), request)));
    EXPECT_TRUE(server.waitForLine("Create new session: RemoteIP=10.9.8.7 RemoteTID=5514 Filename=file "
                                   "TransferMode=octet NumberOfActiveSessions=2"));
    bool answered = false;
    for (int i = 0; i < 300 && !answered; ++i) {
        std::this_thread::sleep_for(10ms);
        answered = capturedDatagramTo(capture, ClientPort);
    }
    EXPECT_TRUE(answered) << "no answer to 10.9.8.7 went out on forged0";
    ASSERT_TRUE(sendFrame(frames, udpPacket(NetworkAddressHost, ClientPort, "255.255.255.255", server.port(), request)));
    EXPECT_TRUE(server.waitForLine("Create new session: RemoteIP=10.80.0.0 RemoteTID=5514 Filename=file "
                                   "TransferMode=octet NumberOfActiveSessions=3"));
    // The loopback's broadcast address reaches this host only, as all of
    // 127.0.0.0/8 does.
    ASSERT_TRUE(sendRawPacket(raw, udpPacket("127.255.255.255", ClientPort, "127.0.0.1", server.port(), request)));
    EXPECT_TRUE(server.waitForLine("Create new session: RemoteIP=127.255.255.255 RemoteTID=5514 Filename=file "
                                   "TransferMode=octet NumberOfActiveSessions=4"));
    close(capture);
    close(raw);
    close(frames);
    close(service);
}

} // namespace
