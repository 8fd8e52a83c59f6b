// The server behind a NAT, as `docker run -p 69:69/udp` or a Kubernetes
// Service puts it: a client namespace, a router namespace and one or two
// server namespaces, all made by the test. The router's nftables rules
// translate the virtual address 10.77.0.100:69, which no interface holds, to
// the server's own address (DNAT) and masquerade what goes on to the server,
// so the server sees the router's address as the client. Only the flow of
// port 69 is translated back. With SinglePort=1 whole transfers of Debian's
// clients and UEFI's size probe get through, every reply from the virtual
// address and port 69; with session ports the first reply never reaches the
// client. Two servers behind one address, spread by a hash of the client's
// address and port, each serve whole sessions. Skipped when not root or
// without ip or nft.
//
// No TFTP conntrack helper is used: no rule sets one (`ct helper`), and the
// kernel attaches nf_conntrack_tftp by itself only on old kernels with
// nf_conntrack_helper=1, off by default since 4.7 and gone since 6.0. A
// helper would expect the session port's reply and translate it, which the
// NATs modelled here do not.
#include "support/network_namespace.h"
#include "support/option_client.h"
#include "support/run_program.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* VirtualAddress = "10.77.0.100";
constexpr const char* VirtualEndpoint = "10.77.0.100:69";
constexpr uint16_t ServerPort = 69;

// One server behind the router: its namespace, its own address, the
// router's address on its link (the client's address as the server sees it
// after the masquerade) and the router's interface toward it.
struct ServerHost {
    std::unique_ptr<NetworkNamespace> Space;
    std::string Address;
    std::string RouterAddress;
    std::string RouterLink;
};

// The router's rules: the virtual address's port 69 to the server, or
// spread over two by a hash of the client's address and port as IPVS or a
// Service of two replicas spreads them; the masquerade toward the servers;
// and a count of the datagrams from a server's port other than 69 that the
// router takes for itself.
std::string natRules(const std::vector<ServerHost>& servers)
{
    std::string target = servers[0].Address;
    std::string links = "\"" + servers[0].RouterLink + "\"";
    if (servers.size() == 2) {
        target = "jhash ip saddr . udp sport mod 2 map { 0 : " + servers[0].Address + ", 1 : " +
            servers[1].Address + " }";
        links = "{ \"" + servers[0].RouterLink + "\", \"" + servers[1].RouterLink + "\" }";
    }
    return "table ip tuskeld_nat {\n"
           "    counter session_replies {}\n"
           "    chain prerouting {\n"
           "        type nat hook prerouting priority dstnat; policy accept;\n"
           "        ip daddr " + std::string(VirtualAddress) + " udp dport 69 dnat to " + target + "\n"
           "    }\n"
           "    chain postrouting {\n"
           "        type nat hook postrouting priority srcnat; policy accept;\n"
           "        oifname " + links + " masquerade\n"
           "    }\n"
           "    chain input {\n"
           "        type filter hook input priority filter; policy accept;\n"
           "        udp sport != 69 counter name session_replies\n"
           "    }\n"
           "}\n";
}

// The client (10.77.1.2, its default route the router's 10.77.1.1), the
// router, and one or two servers (10.77.2.2 behind the router's 10.77.2.1,
// 10.77.3.2 behind 10.77.3.1). Every namespace, and with them the links and
// the rules, goes when the object goes.
struct NatTopology {
    NetworkNamespace Client{"natclient"};
    NetworkNamespace Router{"natrouter"};
    std::vector<ServerHost> Servers;
    std::string Nft = findProgram("nft");
    std::string Problem;
    TempDir Rules;

    explicit NatTopology(size_t serverCount)
    {
        for (size_t i = 0; i < serverCount; ++i) {
            const std::string net = "10.77." + std::to_string(2 + i) + ".";
            Servers.push_back({std::make_unique<NetworkNamespace>("natserver" + std::to_string(i)), net + "2",
                net + "1", "server" + std::to_string(i)});
        }
        Problem = firstProblem();
        if (!Problem.empty())
            return;
        if (Nft.empty()) {
            Problem = "nft not found; install the Debian package nftables (scripts/test does)";
            return;
        }
        const std::string& client = Client.name();
        const std::string& router = Router.name();
        Router.configure({
            {"-n", router, "link", "add", "client", "type", "veth", "peer", "name", "eth0", "netns", client},
            {"-n", router, "addr", "add", "10.77.1.1/24", "dev", "client"},
            {"-n", router, "link", "set", "client", "up"},
            {"-n", client, "addr", "add", "10.77.1.2/24", "dev", "eth0"},
            {"-n", client, "link", "set", "eth0", "up"},
            {"-n", client, "route", "add", "default", "via", "10.77.1.1"},
        });
        for (const ServerHost& server : Servers) {
            const std::string& inside = server.Space->name();
            Router.configure({
                {"-n", router, "link", "add", server.RouterLink, "type", "veth", "peer", "name", "eth0", "netns",
                    inside},
                {"-n", router, "addr", "add", server.RouterAddress + "/24", "dev", server.RouterLink},
                {"-n", router, "link", "set", server.RouterLink, "up"},
                {"-n", inside, "addr", "add", server.Address + "/24", "dev", "eth0"},
                {"-n", inside, "link", "set", "eth0", "up"},
            });
        }
        Router.setSysctl("net.ipv4.ip_forward", "1");
        const std::string rules = Rules.write("nat.nft", natRules(Servers));
        Router.configure({{"netns", "exec", router, Nft, "-f", rules}});
        Problem = firstProblem();
    }

    std::string firstProblem() const
    {
        for (const NetworkNamespace* space : {&Client, &Router})
            if (!space->problem().empty())
                return space->problem();
        for (const ServerHost& server : Servers)
            if (!server.Space->problem().empty())
                return server.Space->problem();
        return "";
    }

    // The datagrams from a server's port other than 69 that reached the
    // router as its own, by the rules' counter.
    uint64_t sessionRepliesTakenByTheRouter() const
    {
        const RunResult listed = Router.run(Nft, {"list", "counter", "ip", "tuskeld_nat", "session_replies"}, 10s);
        const size_t at = listed.Output.find("packets ");
        return at == std::string::npos ? 0 : std::stoull(listed.Output.substr(at + 8));
    }

    // A raw client in the client's namespace that sends to the virtual
    // address.
    std::unique_ptr<RawClient> rawClient() const
    {
        const int fd = Client.socketInside(AF_INET, SOCK_DGRAM, 0);
        return fd < 0 ? nullptr : std::make_unique<RawClient>(fd, VirtualAddress);
    }
};

ServerOptions serverBehind(const ServerHost& host, const TempDir& root, const std::string& extraConfig)
{
    ServerOptions options;
    options.RootDir = root.path();
    options.Port = ServerPort;
    options.ExtraConfig = extraConfig;
    options.Wrapper = host.Space->wrapper();
    return options;
}

std::string contentOf(size_t size)
{
    return randomBytes(size, static_cast<uint32_t>(size) + 77);
}

struct Layer {
    const char* Label;
    const char* Extra;
};
const Layer Layers[] = {
    {"system, every address", "ListenAddress=0.0.0.0\n"},
    {"SDL_net", ""},
};

// tftp-hpa (lock-step, 512), atftp (blksize 1468, windowsize 4) and curl
// (blksize 1468), each in the client's namespace, fetch files of every edge
// of a block whole through the translation; the server sees the router's
// address.
TEST(NamespaceNat, SinglePortServesDebiansClientsThroughTheTranslation)
{
    NatTopology nat(1);
    if (!nat.Problem.empty())
        GTEST_SKIP() << nat.Problem;
    const std::string tftp = findProgram("tftp");
    const std::string atftp = findProgram("atftp");
    const std::string curl = findProgram("curl");
    ASSERT_FALSE(tftp.empty() || atftp.empty() || curl.empty()) << "tftp-hpa, atftp and curl are needed";
    TempDir root;
    // No empty file: curl fails on the tsize=0 of one with any server.
    const std::vector<size_t> sizes = {1, 512, 513, 1468, 1469, 300000};
    for (size_t size : sizes)
        root.write("file" + std::to_string(size), contentOf(size));
    for (const Layer& layer : Layers) {
        SCOPED_TRACE(layer.Label);
        ServerProcess server(
            serverBehind(nat.Servers[0], root, "SinglePort=1\nNegotiate=1\n" + std::string(layer.Extra)));
        TempDir local;
        for (size_t size : sizes) {
            SCOPED_TRACE(size);
            const std::string name = "file" + std::to_string(size);
            const std::vector<std::vector<std::string>> runs = {
                {tftp, VirtualAddress, "-m", "binary", "-c", "get", name, local.file("tftp-" + name)},
                {atftp, "--option", "blksize 1468", "--option", "windowsize 4", "-g", "-r", name, "-l",
                    local.file("atftp-" + name), VirtualAddress},
                {curl, "-s", "--tftp-blksize", "1468", "-o", local.file("curl-" + name),
                    "tftp://" + std::string(VirtualAddress) + "/" + name},
            };
            for (const std::vector<std::string>& run : runs) {
                const RunResult result = nat.Client.run(run[0], {run.begin() + 1, run.end()}, 30s);
                ASSERT_TRUE(result.succeeded()) << result.describe();
            }
            for (const char* client : {"tftp-", "atftp-", "curl-"})
                EXPECT_TRUE(readWholeFile(local.file(client + name)) == contentOf(size)) << client;
        }
        EXPECT_EQ(server.countLines("Create new session: RemoteIP=10.77.2.1 RemoteTID=", true), 3 * sizes.size());
        EXPECT_TRUE(server.running());
    }
}

// UEFI's size probe through the translation: the OACK, ERROR 8, the request
// again from the same port (the same flow, so the same translation), and
// the whole file; every reply from the virtual address and port 69.
TEST(NamespaceNat, SinglePortSizeProbeAndBootFromTheSamePort)
{
    NatTopology nat(1);
    if (!nat.Problem.empty())
        GTEST_SKIP() << nat.Problem;
    TempDir root;
    const std::string content = randomBytes(40 * 1468 + 99, 11);
    root.write("bootx64.efi", content);
    for (const Layer& layer : Layers) {
        SCOPED_TRACE(layer.Label);
        ServerProcess server(
            serverBehind(nat.Servers[0], root, "SinglePort=1\nNegotiate=1\n" + std::string(layer.Extra)));
        const std::unique_ptr<RawClient> client = nat.rawClient();
        ASSERT_TRUE(client);
        const Pairs asked = {{"blksize", "1468"}, {"windowsize", "4"}};
        client->sendTo(ServerPort, request("bootx64.efi", {{"tsize", "0"}, asked[0], asked[1]}));
        ASSERT_EQ(client->receive(), oack({{"tsize", std::to_string(content.size())}, asked[0], asked[1]}));
        client->sendTo(ServerPort, error(8, "User aborted the transfer"));
        client->sendTo(ServerPort, request("bootx64.efi", asked));
        ASSERT_EQ(client->receive(), oack(asked));
        client->reply(ack(0));
        const Fetched fetched = fetchWindows(*client, 1468, 4);
        EXPECT_TRUE(fetched.Complete);
        EXPECT_TRUE(fetched.Data == content);
        EXPECT_EQ(client->senders(), std::set<std::string>{VirtualEndpoint});
        const std::string seen = "10.77.2.1:" + std::to_string(client->port());
        EXPECT_TRUE(server.waitForLine(
            "The client " + seen + " ended the session with ERROR 8: User aborted the transfer"));
        EXPECT_EQ(server.countLines("Create new session: RemoteIP=10.77.2.1 RemoteTID=" +
                          std::to_string(client->port()) + " Filename=bootx64.efi",
                      true),
            2u);
    }
}

// Without SinglePort each session answers from a port of its own. That
// reply matches no flow the router knows: it is a new one, from the server
// to the router's own (masquerade) address, and the router takes it for
// itself, where nothing listens; the client hears nothing from anywhere.
// tftp-hpa gets no file.
TEST(NamespaceNat, SessionPortRepliesEndAtTheRouterAndNeverReachTheClient)
{
    NatTopology nat(1);
    if (!nat.Problem.empty())
        GTEST_SKIP() << nat.Problem;
    const std::string tftp = findProgram("tftp");
    ASSERT_FALSE(tftp.empty()) << "tftp-hpa is not installed";
    TempDir root;
    const std::string content = randomBytes(3 * 512 + 5, 12);
    root.write("file", content);
    ServerOptions options = serverBehind(nat.Servers[0], root, "ListenAddress=0.0.0.0\n");
    options.RetryCount = 1;
    ServerProcess server(options);

    const std::unique_ptr<RawClient> client = nat.rawClient();
    ASSERT_TRUE(client);
    client->sendTo(ServerPort, request("file", {}));
    EXPECT_FALSE(client->receive(1500ms));
    EXPECT_TRUE(client->senders().empty());
    EXPECT_TRUE(server.waitForLine(
        "Create new session: RemoteIP=10.77.2.1 RemoteTID=" + std::to_string(client->port()), 1s, true));
    EXPECT_GE(nat.sessionRepliesTakenByTheRouter(), 1u);

    TempDir local;
    const RunResult run =
        nat.Client.run(tftp, {VirtualAddress, "-m", "binary", "-c", "get", "file", local.file("file")}, 2s);
    EXPECT_FALSE(run.succeeded() && readWholeFile(local.file("file")) == content) << run.describe();
    EXPECT_TRUE(server.running());
}

// Two servers behind one virtual address, the router spreading the
// clients by a hash of their address and port: twenty clients at once, each
// served whole by one server (its session's lines in that server's log
// alone), both servers used.
TEST(NamespaceNat, TwoServersBehindOneAddressEachServeWholeSessions)
{
    NatTopology nat(2);
    if (!nat.Problem.empty())
        GTEST_SKIP() << nat.Problem;
    constexpr size_t Clients = 20;
    TempDir root;
    auto content = [](size_t i) { return randomBytes(20000 + 1013 * i, static_cast<uint32_t>(i) + 500); };
    for (size_t i = 0; i < Clients; ++i)
        root.write("file" + std::to_string(i), content(i));
    const std::string config = "SinglePort=1\nNegotiate=1\nListenAddress=0.0.0.0\n";
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (const ServerHost& host : nat.Servers)
        servers.push_back(std::make_unique<ServerProcess>(serverBehind(host, root, config)));

    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < Clients; ++i) {
        clients.push_back(nat.rawClient());
        ASSERT_TRUE(clients.back());
    }
    const Pairs asked = {{"blksize", "1468"}, {"windowsize", "4"}};
    std::vector<std::optional<std::string>> oacks(Clients);
    std::vector<Fetched> fetched(Clients);
    std::latch release(Clients);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < Clients; ++i) {
        threads.emplace_back([&, i] {
            RawClient& client = *clients[i];
            release.arrive_and_wait();
            client.sendTo(ServerPort, request("file" + std::to_string(i), asked));
            oacks[i] = client.receive();
            client.reply(ack(0));
            fetched[i] = fetchWindows(client, 1468, 4);
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    std::vector<size_t> served(servers.size());
    for (size_t i = 0; i < Clients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(oacks[i], oack(asked));
        EXPECT_TRUE(fetched[i].Complete);
        EXPECT_TRUE(fetched[i].Data == content(i));
        EXPECT_EQ(clients[i]->senders(), std::set<std::string>{VirtualEndpoint});
        const std::string tid = " RemoteTID=" + std::to_string(clients[i]->port()) + " ";
        std::vector<size_t> holders;
        for (size_t s = 0; s < servers.size(); ++s) {
            const std::string seenAs = "RemoteIP=" + nat.Servers[s].RouterAddress + tid;
            if (servers[s]->countLines("Create new session: " + seenAs, true) != 0) {
                holders.push_back(s);
                EXPECT_TRUE(servers[s]->waitForLineContaining("Session closed: " + seenAs));
            }
        }
        ASSERT_EQ(holders.size(), 1u) << "the session's lines are not in exactly one log";
        const size_t other = 1 - holders[0];
        EXPECT_EQ(servers[holders[0]]->countLines(tid, true), 2u);
        EXPECT_EQ(servers[other]->countLines(tid, true), 0u);
        ++served[holders[0]];
    }
    EXPECT_EQ(servers[0]->countLines("Create new session:", true) + servers[1]->countLines("Create new session:", true),
        Clients);
    EXPECT_GT(served[0], 0u);
    EXPECT_GT(served[1], 0u);
}

} // namespace
