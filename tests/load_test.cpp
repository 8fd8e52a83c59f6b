// Many clients at once: the default table full of transfers, all byte-exact;
// then more clients than the server has descriptors for; then, on the
// system's sockets, more than a thousand sessions and three thousand
// clients released at once.
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

bool isDataBlock(const std::optional<Datagram>& datagram, uint16_t block)
{
    return datagram && datagram->Bytes.size() >= 4 && datagram->Bytes[0] == 0 && datagram->Bytes[1] == 3 &&
        static_cast<uint8_t>(datagram->Bytes[2]) == block >> 8 && static_cast<uint8_t>(datagram->Bytes[3]) == (block & 255);
}

size_t openDescriptors(pid_t pid)
{
    size_t count = 0;
    DIR* directory = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (directory == nullptr)
        return 0;
    while (const dirent* entry = readdir(directory))
        count += entry->d_name[0] != '.';
    closedir(directory);
    return count;
}

// The descriptors that hold files below the folder.
size_t filesHeld(pid_t pid, const std::string& folder)
{
    size_t count = 0;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    DIR* directory = opendir(fds.c_str());
    if (directory == nullptr)
        return 0;
    while (const dirent* entry = readdir(directory)) {
        char target[4096];
        const ssize_t length = readlink((fds + entry->d_name).c_str(), target, sizeof target);
        count += length > 0 && std::string(target, static_cast<size_t>(length)).rfind(folder, 0) == 0;
    }
    closedir(directory);
    return count;
}

// The soft limit on open files that the process runs with.
size_t openFileLimit(pid_t pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(14));
            size_t soft = 0;
            fields >> soft;
            return soft;
        }
    }
    return 0;
}

// Many clients asking at once. The server takes one request per pass, and a
// pass over a thousand sessions takes a while (longer still under a
// sanitizer), so a burst overflows its socket: every client asks again until
// it has an answer or the server has logged its refusal (or 90 s have
// passed).
struct Crowd {
    std::vector<std::unique_ptr<TftpClient>> Clients;
    std::vector<std::optional<Datagram>> Answers;
    std::set<uint16_t> Refused; // the ports of the clients refused a socket

    Crowd(ServerProcess& server, size_t count, const std::function<std::string(size_t)>& requestOf)
        : Answers(count)
    {
        for (size_t i = 0; i < count; ++i)
            Clients.push_back(std::make_unique<TftpClient>());
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        for (;;) {
            size_t unsettled = 0;
            for (size_t i = 0; i < count; ++i) {
                if (!Answers[i])
                    Answers[i] = Clients[i]->receive(0ms);
                if (settled(i))
                    continue;
                ++unsettled;
                Clients[i]->sendTo(server.port(), requestOf(i));
                std::this_thread::sleep_for(200us);
            }
            if (unsettled == 0 || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(300ms);
            Refused = refusedPorts(server);
        }
    }

    bool settled(size_t i) const { return Answers[i] || Refused.count(Clients[i]->localPort()) != 0; }
    bool refused(size_t i) const { return Refused.count(Clients[i]->localPort()) != 0; }

    // Refused a socket, or at a full table.
    static std::set<uint16_t> refusedPorts(ServerProcess& server)
    {
        std::set<uint16_t> ports = portsOfLines(server, SocketRefusal);
        ports.merge(portsOfLines(server, TableFullRefusal));
        return ports;
    }

    static constexpr const char* SocketRefusal =
        "Error: Failed to open a local UDP port for the client session requested from 127.0.0.1:";
    static constexpr const char* TableFullRefusal = "Request from 127.0.0.1:";

    // The client ports of the lines that begin with prefix.
    static std::set<uint16_t> portsOfLines(ServerProcess& server, const std::string& prefix)
    {
        std::set<uint16_t> ports;
        for (const std::string& line : server.lines())
            if (line.rfind(prefix, 0) == 0)
                ports.insert(static_cast<uint16_t>(std::stoi(line.substr(prefix.size()))));
        return ports;
    }
};

// The soft limit on open files raised to the hard limit while the object
// lives, for a test that holds thousands of sockets itself.
class OpenFileLimitRaised {
public:
    OpenFileLimitRaised()
    {
        getrlimit(RLIMIT_NOFILE, &Before);
        rlimit raised = Before;
        raised.rlim_cur = raised.rlim_max;
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~OpenFileLimitRaised() { setrlimit(RLIMIT_NOFILE, &Before); }
    OpenFileLimitRaised(const OpenFileLimitRaised&) = delete;
    OpenFileLimitRaised& operator=(const OpenFileLimitRaised&) = delete;
    rlim_t limit() const
    {
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        return now.rlim_cur;
    }

private:
    rlimit Before{};
};

// Many lock-step readers released at once, each on a socket of its own on
// 127.0.0.1 and all driven by one thread over epoll. Each behaves as a real
// client does: it ACKs every DATA to the port it came from (a resend of the
// block it has again), and after a second without a datagram it sends its
// request again while no DATA has come, its last ACK after.
class LockStepCrowd {
public:
    struct Reader {
        int Fd = -1;
        uint16_t SessionPort = 0; // from the first DATA on
        uint32_t Next = 1;        // the block awaited
        std::string Data;
        bool Complete = false;
        std::optional<uint16_t> ErrorCode;
        std::chrono::steady_clock::time_point LastHeard;
        bool ended() const { return Complete || ErrorCode; }
    };

    // Reads names[i] with reader i until every reader has ended or the
    // limit has passed.
    LockStepCrowd(uint16_t serverPort, const std::vector<std::string>& names, std::chrono::seconds limit)
        : ServerPort(serverPort), Names(names), Readers(names.size()), Watch(epoll_create1(EPOLL_CLOEXEC))
    {
        SocketsFailed = !openSockets();
        if (!SocketsFailed)
            run(limit);
    }
    ~LockStepCrowd()
    {
        for (const Reader& reader : Readers)
            if (reader.Fd >= 0)
                close(reader.Fd);
        if (Watch >= 0)
            close(Watch);
    }
    LockStepCrowd(const LockStepCrowd&) = delete;
    LockStepCrowd& operator=(const LockStepCrowd&) = delete;

    const std::vector<Reader>& readers() const { return Readers; }
    bool socketsFailed() const { return SocketsFailed; }
    size_t requestResends() const { return RequestResends; }
    size_t ackResends() const { return AckResends; }

private:
    bool openSockets()
    {
        for (size_t i = 0; i < Readers.size(); ++i) {
            Readers[i].Fd = loopbackSocket();
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            if (Readers[i].Fd < 0 || fcntl(Readers[i].Fd, F_SETFL, O_NONBLOCK) != 0 ||
                epoll_ctl(Watch, EPOLL_CTL_ADD, Readers[i].Fd, &event) != 0)
                return false;
        }
        return Watch >= 0;
    }

    void run(std::chrono::seconds limit)
    {
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < Readers.size(); ++i) {
            send(Readers[i], ServerPort, TftpClient::readRequest(Names[i]));
            Readers[i].LastHeard = start;
        }
        size_t running = Readers.size();
        std::vector<epoll_event> events(256);
        while (running > 0 && std::chrono::steady_clock::now() - start < limit) {
            const int ready = epoll_wait(Watch, events.data(), static_cast<int>(events.size()), 100);
            const auto now = std::chrono::steady_clock::now();
            for (int e = 0; e < ready; ++e) {
                Reader& reader = Readers[events[static_cast<size_t>(e)].data.u64];
                const bool wasRunning = !reader.ended();
                takeDatagrams(reader, now);
                running -= wasRunning && reader.ended();
            }
            resendWhereQuiet(now);
        }
    }

    void takeDatagrams(Reader& reader, std::chrono::steady_clock::time_point now)
    {
        char buffer[1024];
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t count =
                recvfrom(reader.Fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (count < 0)
                return;
            if (!reader.ended() && count >= 4 && buffer[0] == 0)
                take(reader, std::string_view(buffer, static_cast<size_t>(count)), ntohs(from.sin_port), now);
        }
    }

    void take(Reader& reader, std::string_view datagram, uint16_t port, std::chrono::steady_clock::time_point now)
    {
        const uint16_t number =
            static_cast<uint16_t>(static_cast<uint8_t>(datagram[2]) << 8 | static_cast<uint8_t>(datagram[3]));
        if (datagram[1] == 5) {
            reader.ErrorCode = number;
            return;
        }
        if (datagram[1] != 3 || (reader.SessionPort != 0 && port != reader.SessionPort))
            return;
        reader.SessionPort = port;
        reader.LastHeard = now;
        if (number == static_cast<uint16_t>(reader.Next)) {
            reader.Data.append(datagram.substr(4));
            send(reader, port, TftpClient::ack(reader.Next++));
            reader.Complete = datagram.size() < 4 + 512;
        } else if (number == static_cast<uint16_t>(reader.Next - 1)) {
            send(reader, port, TftpClient::ack(reader.Next - 1));
        }
    }

    void resendWhereQuiet(std::chrono::steady_clock::time_point now)
    {
        for (size_t i = 0; i < Readers.size(); ++i) {
            Reader& reader = Readers[i];
            if (reader.ended() || now - reader.LastHeard < 1s)
                continue;
            reader.LastHeard = now;
            if (reader.SessionPort == 0) {
                send(reader, ServerPort, TftpClient::readRequest(Names[i]));
                ++RequestResends;
            } else {
                send(reader, reader.SessionPort, TftpClient::ack(reader.Next - 1));
                ++AckResends;
            }
        }
    }

    static void send(const Reader& reader, uint16_t port, const std::string& bytes)
    {
        const sockaddr_in to = loopback(port);
        sendto(reader.Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    uint16_t ServerPort;
    const std::vector<std::string>& Names;
    std::vector<Reader> Readers;
    int Watch;
    bool SocketsFailed = false;
    size_t RequestResends = 0;
    size_t AckResends = 0;
};

} // namespace

TEST(Load, DefaultTableOfConcurrentTransfersAllByteExact)
{
    TempDir root;
    constexpr int Clients = 128;
    auto content = [](int i) { return randomBytes(20000 + 97 * static_cast<size_t>(i), static_cast<uint32_t>(i)); };
    for (int i = 0; i < Clients; ++i)
        root.write("file" + std::to_string(i), content(i));
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 0});
    std::vector<TftpClient::Transfer> results(Clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < Clients; ++i) {
        threads.emplace_back([&, i] {
            TftpClient client;
            results[static_cast<size_t>(i)] = client.fetch(server.port(), "file" + std::to_string(i));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < Clients; ++i) {
        SCOPED_TRACE(i);
        const auto& result = results[static_cast<size_t>(i)];
        EXPECT_FALSE(result.TimedOut);
        EXPECT_FALSE(result.ErrorCode);
        EXPECT_TRUE(result.Data == content(i));
    }
    EXPECT_TRUE(server.running());
}

// With MaxConn far above what the descriptors allow, the clients beyond
// capacity get no answer and a logged socket failure; the server keeps
// running and serves again once descriptors are free.
TEST(Load, ClientsBeyondTheDescriptorLimitAreRefusedWithoutCrash)
{
    TempDir root;
    root.write("small.bin", randomBytes(100, 1));
    ServerProcess server({.RootDir = root.path(), .MaxConn = 2000, .RetryTimeout = 60, .VerboseLevel = 0});
    constexpr size_t Clients = 1100;
    const std::string request = TftpClient::readRequest("small.bin");
    const Crowd crowd(server, Clients, [&](size_t) { return request; });
    const auto& clients = crowd.Clients;
    const auto& answers = crowd.Answers;
    ASSERT_TRUE(server.running());
    size_t answered = 0;
    for (size_t i = 0; i < Clients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_TRUE(crowd.settled(i));
        if (!answers[i])
            continue;
        EXPECT_TRUE(isDataBlock(answers[i], 1)) << "got something other than DATA 1";
        EXPECT_FALSE(crowd.refused(i)) << "answered and refused";
        ++answered;
    }
    EXPECT_GT(answered, 900u);
    EXPECT_LT(answered, Clients);

    // Ten sessions end; their descriptors serve a new client.
    size_t finished = 0;
    for (size_t i = 0; i < Clients && finished < 10; ++i) {
        if (answers[i]) {
            clients[i]->sendTo(answers[i]->FromPort, TftpClient::ack(1));
            ++finished;
        }
    }
    TftpClient latecomer;
    std::optional<Datagram> answer;
    for (int attempt = 0; attempt < 80 && !answer; ++attempt) {
        latecomer.sendTo(server.port(), request);
        answer = latecomer.receive(250ms);
    }
    EXPECT_TRUE(isDataBlock(answer, 1));
    EXPECT_TRUE(server.running());
    // Ended before the clients close, so that no reply to a request still
    // queued reaches a port that another socket takes next.
    server.signal(SIGKILL);
    server.waitForExit();
}

// Every session holds its socket and, between blocks, its file; a thousand
// sessions on distinct files need more descriptors than the process has. A
// session's socket comes before any kept file, so exactly as many sessions
// are admitted as when no file was held between blocks: every descriptor but
// those the idle server holds (its standard streams, server socket and
// spare). Their files are still read once the descriptors have run out.
TEST(Load, ThousandSessionsOnDistinctFilesAreAdmittedAsWithoutKeptFiles)
{
    TempDir root;
    constexpr size_t Clients = 1100;
    auto content = [](size_t i) { return randomBytes(600, static_cast<uint32_t>(i) + 1000); };
    for (size_t i = 0; i < Clients; ++i)
        root.write("file" + std::to_string(i), content(i));
    ServerProcess server({.RootDir = root.path(), .MaxConn = 2000, .RetryTimeout = 60, .VerboseLevel = 0});
    const size_t idleDescriptors = openDescriptors(server.pid());
    const size_t limit = openFileLimit(server.pid());
    ASSERT_GT(idleDescriptors, 3u);
    ASSERT_GT(limit, idleDescriptors + 900) << "the test needs about a thousand descriptors";
    ASSERT_LT(limit, idleDescriptors + Clients) << "the test needs more clients than descriptors";
    const Crowd crowd(
        server, Clients, [](size_t i) { return TftpClient::readRequest("file" + std::to_string(i)); });
    const auto& clients = crowd.Clients;
    const auto& answers = crowd.Answers;
    ASSERT_TRUE(server.running());
    size_t answered = 0;
    for (size_t i = 0; i < Clients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_TRUE(crowd.settled(i));
        if (!answers[i])
            continue;
        EXPECT_EQ(answers[i]->Bytes, std::string("\0\3\0\1", 4) + content(i).substr(0, 512));
        ++answered;
    }
    // With several loops each keeps files of its own, and a loop out of
    // descriptors gives up only its own: a file that another loop keeps
    // costs a session.
    EXPECT_EQ(answered + (testServiceLoops() == 1 ? 0 : filesHeld(server.pid(), root.path())),
        limit - idleDescriptors);

    // With every descriptor taken, the second blocks are still read: each
    // through the spare, which is taken back after it.
    size_t finished = 0;
    for (size_t i = 0; i < Clients && finished < 20; ++i) {
        if (!answers[i])
            continue;
        SCOPED_TRACE("client " + std::to_string(i));
        clients[i]->sendTo(answers[i]->FromPort, TftpClient::ack(1));
        const std::optional<Datagram> second = clients[i]->receive(5s);
        ASSERT_TRUE(second.has_value()) << "no DATA 2";
        EXPECT_EQ(second->Bytes, std::string("\0\3\0\2", 4) + content(i).substr(512));
        clients[i]->sendTo(answers[i]->FromPort, TftpClient::ack(2));
        ++finished;
    }
    EXPECT_TRUE(server.running());
    server.signal(SIGKILL);
    server.waitForExit();
}

// On the system's sockets the select ceiling is gone: the process may hold
// more than 1,024 sessions at once, up to MaxConn, and a client beyond
// MaxConn hears nothing and gets the full-table line, as below 1,024.
TEST(Load, ListeningOnEveryAddressHoldsMoreThanAThousandSessions)
{
    TempDir root;
    root.write("small.bin", randomBytes(100, 2));
    constexpr int MaxConn = 1200;
    constexpr size_t Clients = 1300;
    ServerProcess server({.RootDir = root.path(),
        .MaxConn = MaxConn,
        .RetryTimeout = 60,
        .VerboseLevel = 1,
        .ExtraConfig = "ListenAddress=0.0.0.0\n"});
    ASSERT_GE(openFileLimit(server.pid()), 2u * MaxConn) << "the descriptor limit was not raised";
    const std::string request = TftpClient::readRequest("small.bin");
    const Crowd crowd(server, Clients, [&](size_t) { return request; });
    ASSERT_TRUE(server.running());
    size_t answered = 0;
    for (size_t i = 0; i < Clients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_TRUE(crowd.settled(i));
        if (!crowd.Answers[i])
            continue;
        EXPECT_TRUE(isDataBlock(crowd.Answers[i], 1));
        ++answered;
    }
    EXPECT_EQ(answered, static_cast<size_t>(MaxConn));
    EXPECT_TRUE(Crowd::portsOfLines(server, Crowd::SocketRefusal).empty());
    const std::set<uint16_t> full = Crowd::portsOfLines(server, Crowd::TableFullRefusal);
    EXPECT_EQ(full.size(), Clients - MaxConn);
    const std::string fullLine = " has been ignored, because max. connections limit has been reached! (1200)";
    for (const std::string& line : server.lines()) {
        if (line.rfind(Crowd::TableFullRefusal, 0) == 0) {
            EXPECT_EQ(line.substr(line.size() - fullLine.size()), fullLine) << line;
        }
    }
    server.signal(SIGKILL);
    server.waitForExit();
}

// Three thousand clients released at once on the system's sockets, each
// reading a small file of its own. A burst of that size may overflow the
// server port's receive buffer where the kernel grants less than the 4 MiB
// asked (net.core.rmem_max); the clients then ask again as real ones do, so
// every one must end byte-exact, retried or not.
TEST(Load, ThreeThousandClientsAtOnceOnTheSystemsSocketsAllByteExact)
{
    constexpr size_t Clients = 3000;
    const OpenFileLimitRaised raised;
    ASSERT_GE(raised.limit(), Clients + 100) << "the test needs a descriptor for each client";
    TempDir root;
    auto content = [](size_t i) { return randomBytes(1024 + i * 37 % 3072, static_cast<uint32_t>(i) + 7000); };
    std::vector<std::string> names;
    for (size_t i = 0; i < Clients; ++i) {
        names.push_back("file" + std::to_string(i));
        root.write(names.back(), content(i));
    }
    // With SinglePort=1 each of the 3,000 sessions has a socket connected on
    // the server port.
    for (const char* extra : {"", "SinglePort=1\n"}) {
        SCOPED_TRACE(extra);
        ServerProcess server({.RootDir = root.path(),
            .MaxConn = 4096,
            .VerboseLevel = 0,
            .ExtraConfig = std::string("ListenAddress=0.0.0.0\n") + extra});
        const LockStepCrowd crowd(server.port(), names, 50s);
        ASSERT_FALSE(crowd.socketsFailed());
        size_t complete = 0;
        for (size_t i = 0; i < Clients; ++i) {
            SCOPED_TRACE("client " + std::to_string(i));
            const LockStepCrowd::Reader& reader = crowd.readers()[i];
            EXPECT_FALSE(reader.ErrorCode);
            EXPECT_TRUE(reader.Complete);
            EXPECT_TRUE(reader.Data == content(i));
            complete += reader.Complete && reader.Data == content(i);
        }
        EXPECT_EQ(complete, Clients);
        std::cout << "requests sent again: " << crowd.requestResends() << ", ACKs sent again: " << crowd.ackResends()
                  << "\n";
        EXPECT_TRUE(server.running());
        server.signal(SIGKILL);
        server.waitForExit();
    }
}
