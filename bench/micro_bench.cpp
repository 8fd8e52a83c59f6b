// Micro-benchmarks of the pieces of the per-block path, on the server's own
// code: building a DATA packet, the ACK test, the file name test, the
// existence lookup, one whole sendNextBlock on a real file and socket (with
// the file kept open, and opened again), the ACK receive, the cost of one
// main-loop pass over the session table and of planning its wait, and what a
// duplicate and an admitted request cost a pass at two widths of the table,
// and what remap rules add to a request and to a block.
//
// Everything runs on 127.0.0.1 in a temporary directory that is removed at
// the end.

#include "core/clock.h"
#include "core/descriptors.h"
#include "core/log.h"
#include "core/settings.h"
#include "support/files.h"
#include "support/in_process_server.h"
#include "support/temp_dir.h"
#include "support/udp.h"
#include "tftp/block_transfer.h"
#include "tftp/open_files.h"
#include "tftp/packets.h"
#include "tftp/pass_wait.h"
#include "tftp/remap_file.h"
#include "tftp/remap_rules.h"
#include "tftp/request_checks.h"
#include "tftp/service_pass.h"
#include "tftp/session_table.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const std::string FileName = "firmware-v2.3.1.bin"; // a typical name, no wildcards
constexpr uint32_t FileBlocks = 2048;               // 1 MiB

struct Environment {
    std::optional<TempDir> Dir;
    std::optional<InProcessServer> Server;
    std::string FilePath;
    int Receiver = -1; // stands in for the client
    uint16_t ReceiverPort = 0;
};

Environment Env;

bool setUpEnvironment()
{
    try {
        Env.Dir.emplace("tuskeld-micro");
    } catch (const std::exception&) {
        return false;
    }
    Env.FilePath = Env.Dir->file(FileName);
    std::string bytes(static_cast<size_t>(FileBlocks) * BlockSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    writeWholeFile(Env.FilePath, bytes);

    ServerSettings settings;
    settings.RootDir = Env.Dir->path() + "/";
    settings.RetryTimeout = 1800; // no resend rule firing while a benchmark runs
    Log.Level = 0;
    try {
        Env.Server.emplace(settings);
    } catch (const std::exception&) {
        return false;
    }
    setUpDescriptorBudget(inProcessLoop().Spare);

    Env.Receiver = loopbackSocket(&Env.ReceiverPort);
    if (Env.Receiver < 0)
        return false;
    const int bufferSize = 4 << 20;
    setsockopt(Env.Receiver, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    return true;
}

void tearDownEnvironment()
{
    if (Env.Receiver >= 0)
        close(Env.Receiver);
    Env.Server.reset();
    Env.Dir.reset();
}

void drainReceiver()
{
    char buffer[2048];
    for (int i = 0; i < 100000 && recv(Env.Receiver, buffer, sizeof buffer, MSG_DONTWAIT) >= 0; ++i) {}
}

// A socket of the layer in use on a port the system picks; nullptr when none.
NetSocket* openAnySocket()
{
    return datagramLayer().open({AnyAddress, 0}).Socket;
}

// A table of the given width with one read session in slot 1 for the
// receiver, on a socket of its own.
bool setUpSession(int32_t maxConn)
{
    Env.Server->resetSessions(maxConn);
    Session& session = inProcessLoop().Table.Sessions[1];
    session.Filename = FileName;
    session.TransferMode = "octet";
    session.RemoteIP = htonl(INADDR_LOOPBACK); // as the layer delivers it: network byte order
    session.RemoteTID = htons(Env.ReceiverPort);
    session.Transfer.RetryTimeout = static_cast<uint32_t>(Settings.RetryTimeout);
    session.Transfer.RetryCount = static_cast<uint8_t>(Settings.RetryCount);
    inProcessLoop().Table.SessionSockets[1] = openAnySocket();
    if (inProcessLoop().Table.SessionSockets[1] != nullptr)
        watchSocket(inProcessLoop(), inProcessLoop().Table.SessionSockets[1]);
    occupySlot(inProcessLoop(), 1, OpcodeReadRequest);
    return inProcessLoop().Table.SessionSockets[1] != nullptr;
}

void tearDownSession()
{
    Env.Server->resetSessions(1);
    drainReceiver();
}

// ---- Packet building and tests ----

void BM_DataPacketBuild(benchmark::State& state)
{
    alignas(64) uint8_t source[BlockSize];
    alignas(64) uint8_t packet[PacketCapacity];
    std::memset(source, 0x5a, sizeof source);
    uint32_t block = 0;
    for (auto _ : state) {
        writeDataHeader(packet, ++block);
        std::memcpy(packet + DataHeaderSize, source, BlockSize);
        benchmark::DoNotOptimize(packet);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BlockSize);
}
BENCHMARK(BM_DataPacketBuild);

void BM_IsExpectedAck(benchmark::State& state)
{
    char ack[4] = {0, 4, 0, 0};
    uint32_t block = 0;
    for (auto _ : state) {
        ++block;
        ack[2] = static_cast<char>((block >> 8) & 255);
        ack[3] = static_cast<char>(block & 255);
        benchmark::DoNotOptimize(ack);
        bool expected = isExpectedAck(std::string_view(ack, 4), block);
        benchmark::DoNotOptimize(expected);
    }
}
BENCHMARK(BM_IsExpectedAck);

void BM_IsSuspiciousFilename(benchmark::State& state)
{
    std::string name = FileName;
    for (auto _ : state) {
        benchmark::DoNotOptimize(name.data());
        bool suspicious = isSuspiciousFilename(name);
        benchmark::DoNotOptimize(suspicious);
    }
}
BENCHMARK(BM_IsSuspiciousFilename);

void BM_FileExists(benchmark::State& state)
{
    const std::string path = Settings.RootDir + FileName;
    for (auto _ : state) {
        bool exists = fileExists(inProcessLoop().Spare, path);
        benchmark::DoNotOptimize(exists);
    }
    if (!fileExists(inProcessLoop().Spare, path))
        state.SkipWithError("the file is not there");
}
BENCHMARK(BM_FileExists);

// ---- The block path on a real file and socket ----

// One DATA block: name test, stat, then with the file kept open (a hit of
// the open-file cache) pread and sendto; with the descriptor dropped before
// every block (a miss) also open and fstat, and the close of the dropped one.
void sendBlocks(benchmark::State& state, bool hit, bool remapped = false)
{
    if (!setUpSession(1)) {
        state.SkipWithError("no session socket");
        return;
    }
    Session& session = inProcessLoop().Table.Sessions[1];
    if (remapped) {
        session.Filename = "\\" + FileName;
        session.Remap = RemapOutcome::Rewritten;
        session.RemappedName = FileName;
    }
    uint32_t block = 0;
    int64_t sent = 0;
    for (auto _ : state) {
        session.Transfer.BlockNumber = block;
        session.Transfer.AwaitingAck = 0;
        if (!hit && session.OpenFile != NoOpenFile)
            dropOpenFileDescriptor(inProcessLoop(), session.OpenFile);
        sendNextBlock(inProcessLoop(), 1);
        block = (block + 1) % (FileBlocks - 1);
        if (++sent % 64 == 0) {
            state.PauseTiming();
            drainReceiver();
            state.ResumeTiming();
        }
    }
    if (session.Opcode != OpcodeReadRequest || session.Transfer.AwaitingAck != 1)
        state.SkipWithError("the session was closed by a rejection");
    state.SetBytesProcessed(sent * BlockSize);
    state.counters["descriptors"] = static_cast<double>(openFileDescriptors(inProcessLoop()));
    tearDownSession();
}

void BM_SendNextBlockCacheHit(benchmark::State& state)
{
    sendBlocks(state, true);
}
BENCHMARK(BM_SendNextBlockCacheHit);

void BM_SendNextBlockReopened(benchmark::State& state)
{
    sendBlocks(state, false);
}
BENCHMARK(BM_SendNextBlockReopened);

// A block of a session whose name the remap rules rewrote: the same as a
// cache hit.
void BM_SendNextBlockRemapped(benchmark::State& state)
{
    sendBlocks(state, true, true);
}
BENCHMARK(BM_SendNextBlockRemapped);

// The ACK side: the client's ACK sent to the session socket, then one
// pollForAck that takes and checks it (the sendto is part of the time).
void BM_AckSendAndPoll(benchmark::State& state)
{
    if (!setUpSession(1)) {
        state.SkipWithError("no session socket");
        return;
    }
    const uint16_t localPort = datagramLayer().boundPort(inProcessLoop().Table.SessionSockets[1]);
    if (localPort == 0) {
        state.SkipWithError("no local port of the session socket");
        tearDownSession();
        return;
    }
    const sockaddr_in target = loopback(ntohs(localPort)); // the layer's port is in network byte order
    Session& session = inProcessLoop().Table.Sessions[1];
    session.Transfer.LastSendTime = currentTime(); // with RetryTimeout 1800 s nothing expires
    uint32_t block = 0;
    int64_t missed = 0;
    for (auto _ : state) {
        ++block;
        session.Transfer.BlockNumber = block;
        session.Transfer.AwaitingAck = 1;
        const char ack[4] = {0, 4, static_cast<char>((block >> 8) & 255), static_cast<char>(block & 255)};
        sendto(Env.Receiver, ack, sizeof ack, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        checkWatchedSockets(inProcessLoop()); // as the pass that polls the session begins
        pollForAck(inProcessLoop(), 1);
        missed += session.Transfer.AwaitingAck; // the ACK was not there yet
    }
    state.counters["missed"] = static_cast<double>(missed);
    tearDownSession();
}
BENCHMARK(BM_AckSendAndPoll);

// ---- Polling: what one pass costs while a session waits for its ACK ----

// SDL_net's receive on an empty socket: a select() and no datagram.
void BM_SdlNetRecvEmpty(benchmark::State& state)
{
    NetSocket* socket = openAnySocket();
    if (socket == nullptr) {
        state.SkipWithError("no socket");
        return;
    }
    for (auto _ : state) {
        int got = datagramLayer().receive(socket, *inProcessLoop().PacketBuffer);
        benchmark::DoNotOptimize(got);
    }
    datagramLayer().close(socket);
}
BENCHMARK(BM_SdlNetRecvEmpty);

// For comparison: one recvfrom(MSG_DONTWAIT) on an empty socket.
void BM_RecvDontWaitEmpty(benchmark::State& state)
{
    char buffer[1024];
    for (auto _ : state) {
        ssize_t got = recv(Env.Receiver, buffer, sizeof buffer, MSG_DONTWAIT);
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_RecvDontWaitEmpty);

// One main-loop pass with one session awaiting its ACK, as the server runs
// it: one select() over the server socket and the session sockets, a request
// taken when one waits, then serviceSession for every occupied slot. The argument is
// MaxConn, to show what the width of the table costs a pass.
void BM_MainLoopPass(benchmark::State& state)
{
    const auto maxConn = static_cast<int32_t>(state.range(0));
    NetSocket* serverSocket = openAnySocket();
    if (serverSocket == nullptr || !setUpSession(maxConn)) {
        state.SkipWithError("no socket");
        datagramLayer().close(serverSocket);
        return;
    }
    watchSocket(inProcessLoop(), serverSocket);
    Session& session = inProcessLoop().Table.Sessions[1];
    session.Transfer.BlockNumber = 1;
    session.Transfer.AwaitingAck = 1;
    session.Transfer.LastSendTime = currentTime(); // with RetryTimeout 1800 s nothing expires
    for (auto _ : state) {
        const bool serviced = runServicePass(inProcessLoop(), serverSocket);
        benchmark::DoNotOptimize(serviced);
    }
    if (session.Opcode != OpcodeReadRequest || session.Transfer.AwaitingAck != 1)
        state.SkipWithError("the session changed state");
    unwatchSocket(inProcessLoop(), serverSocket);
    datagramLayer().close(serverSocket);
    tearDownSession();
}
BENCHMARK(BM_MainLoopPass)->Arg(128)->Arg(65535);

// A request at the server socket while OpenSessions sessions wait for their
// ACKs, taken by one main-loop pass: a duplicate (from the client of the
// last session, which the pass drops) or a request for a missing file (which
// the pass admits into the next free slot, refuses with an ERROR and closes).
// The argument is MaxConn; the request's sendto is part of the time. Neither
// figure should grow with the width of the table.
constexpr int OpenSessions = 100;

void requestPass(benchmark::State& state, bool duplicate, int32_t maxConn)
{
    Env.Server->resetSessions(maxConn);
    NetSocket* serverSocket = openAnySocket();
    uint16_t newClientPort = 0;
    const int newClient = loopbackSocket(&newClientPort);
    bool ready = serverSocket != nullptr && newClient >= 0;
    if (ready)
        watchSocket(inProcessLoop(), serverSocket);
    const double now = currentTime();
    for (int slot = 1; ready && slot <= OpenSessions; ++slot) {
        Session& session = inProcessLoop().Table.Sessions[slot];
        session.Filename = FileName;
        session.TransferMode = "octet";
        session.RemoteIP = htonl(INADDR_LOOPBACK);
        session.RemoteTID = htons(slot == OpenSessions ? Env.ReceiverPort : static_cast<uint16_t>(20000 + slot));
        session.Transfer.RetryTimeout = static_cast<uint32_t>(Settings.RetryTimeout);
        session.Transfer.RetryCount = static_cast<uint8_t>(Settings.RetryCount);
        session.Transfer.BlockNumber = 1;
        session.Transfer.AwaitingAck = 1;
        session.Transfer.LastSendTime = now; // with RetryTimeout 1800 s nothing expires
        inProcessLoop().Table.SessionSockets[slot] = openAnySocket();
        ready = inProcessLoop().Table.SessionSockets[slot] != nullptr;
        if (ready) {
            watchSocket(inProcessLoop(), inProcessLoop().Table.SessionSockets[slot]);
            occupySlot(inProcessLoop(), slot, OpcodeReadRequest);
        }
    }
    if (!ready) {
        state.SkipWithError("no socket");
    } else {
        const sockaddr_in target = loopback(ntohs(datagramLayer().boundPort(serverSocket)));
        const std::string request = std::string("\0\1missing-", 10) + FileName + std::string("\0octet\0", 7);
        const int from = duplicate ? Env.Receiver : newClient;
        int64_t sent = 0;
        int64_t answers = 0; // the ERRORs the new client got, and anything the old one got
        const auto countAnswers = [&] {
            char buffer[1024];
            while (recv(newClient, buffer, sizeof buffer, MSG_DONTWAIT) >= 0 ||
                recv(Env.Receiver, buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
                ++answers;
        };
        for (auto _ : state) {
            sendto(from, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
            runServicePass(inProcessLoop(), serverSocket);
            if (++sent % 64 == 0) {
                state.PauseTiming();
                countAnswers();
                state.ResumeTiming();
            }
        }
        countAnswers();
        state.counters["answers"] =
            benchmark::Counter(static_cast<double>(answers), benchmark::Counter::kAvgIterations);
        if (inProcessLoop().Table.NumberOfActiveSessions != OpenSessions)
            state.SkipWithError("the open sessions changed");
    }
    if (serverSocket != nullptr) {
        unwatchSocket(inProcessLoop(), serverSocket);
        datagramLayer().close(serverSocket);
    }
    if (newClient >= 0)
        close(newClient);
    Env.Server->resetSessions(1);
}

void BM_DuplicateRequest(benchmark::State& state)
{
    requestPass(state, true, static_cast<int32_t>(state.range(0)));
}
BENCHMARK(BM_DuplicateRequest)->Arg(128)->Arg(65535);

void BM_AdmittedRequest(benchmark::State& state)
{
    requestPass(state, false, static_cast<int32_t>(state.range(0)));
}
BENCHMARK(BM_AdmittedRequest)->Arg(128)->Arg(65535);

// A map file of the given number of rules, as boot setups write them: the
// Windows backslashes first, then rules for other names, anchored and
// not, in and out of case, none of which the benchmark's names match, and a
// refusal last.
std::string remapRulesText(int rules)
{
    std::string text = "rg \\\\ /\n";
    for (int i = 1; i < rules - 1; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 5) {
        case 0:
            text += "ri ^/?boot" + n + "/bcd$ Boot" + n + "/BCD\n";
            break;
        case 1:
            text += "r ^/?pxelinux\\.cfg/" + n + "-([0-9a-f-]+)$ pxelinux.cfg/01-\\1\n";
            break;
        case 2:
            text += "r ^grub" + n + "/grub\\.cfg$ grub/grub.cfg-\\i\n";
            break;
        case 3:
            text += "r ^([^[:space:]]+)[[:space:]]junk" + n + ".*$ \\1\n";
            break;
        case 4:
            text += "re images" + n + "/(.*)\\.img$ img/\\1\n";
            break;
        }
    }
    return text + "a ^private/\n";
}

// Puts a file of that many rules in force (none with 0) for the life of
// the object.
class RemapRulesInForce {
public:
    explicit RemapRulesInForce(int rules)
    {
        if (rules == 0)
            return;
        Settings.RemapFile = Env.Dir->write("tuskeld.map", remapRulesText(rules));
        Loaded = loadRemapFile() && remapRulesInForce()->Rules.size() == static_cast<size_t>(rules);
    }
    ~RemapRulesInForce()
    {
        Settings.RemapFile.clear();
        loadRemapFile();
    }
    RemapRulesInForce(const RemapRulesInForce&) = delete;
    RemapRulesInForce& operator=(const RemapRulesInForce&) = delete;
    bool Loaded = true;
};

// An admitted request (as BM_AdmittedRequest at MaxConn 128) with as many
// remap rules in force as the argument says, none of which changes the
// name: the difference to 0 is what the rules cost a request.
void BM_AdmittedRequestRemapRules(benchmark::State& state)
{
    const RemapRulesInForce rules(static_cast<int>(state.range(0)));
    if (!rules.Loaded) {
        state.SkipWithError("the remap rules did not load");
        return;
    }
    requestPass(state, false, 128);
}
BENCHMARK(BM_AdmittedRequestRemapRules)->Arg(0)->Arg(50);

// The rules alone over one name: one that no rule changes, and a Windows
// name that the first rule rewrites.
void BM_RemapName(benchmark::State& state)
{
    const ParsedRemapRules parsed = parseRemapRules(remapRulesText(static_cast<int>(state.range(0))));
    const std::string name = state.range(1) == 0 ? "missing-" + FileName : "\\boot\\" + FileName;
    const uint32_t client = htonl(INADDR_LOOPBACK);
    for (auto _ : state)
        benchmark::DoNotOptimize(remapName(*parsed.Rules, name, client));
}
BENCHMARK(BM_RemapName)->Args({50, 0})->Args({50, 1});

// The wait a pass plans, over as many sessions awaiting their ACKs as the
// argument says.
void BM_PlanPassWait(benchmark::State& state)
{
    const auto sessions = static_cast<int32_t>(state.range(0));
    Env.Server->resetSessions(sessions);
    const double now = currentTime();
    for (int slot = 1; slot <= sessions; ++slot) {
        occupySlot(inProcessLoop(), slot, OpcodeReadRequest);
        Session& session = inProcessLoop().Table.Sessions[slot];
        session.Transfer.AwaitingAck = 1;
        session.Transfer.LastSendTime = now;
    }
    for (auto _ : state) {
        PassWait wait = planPassWait(inProcessLoop().Table, now);
        benchmark::DoNotOptimize(wait);
    }
    Env.Server->resetSessions(1);
}
BENCHMARK(BM_PlanPassWait)->Arg(1)->Arg(128)->Arg(1024);

// ---- The system calls of one block, one by one ----

// The bare cost of entering the kernel on this machine.
void BM_SyscallGetppid(benchmark::State& state)
{
    for (auto _ : state) {
        long parent = syscall(SYS_getppid);
        benchmark::DoNotOptimize(parent);
    }
}
BENCHMARK(BM_SyscallGetppid);

void BM_OpenClose(benchmark::State& state)
{
    for (auto _ : state) {
        const int fd = open(Env.FilePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        close(fd);
    }
}
BENCHMARK(BM_OpenClose);

void BM_Fstat(benchmark::State& state)
{
    const int fd = open(Env.FilePath.c_str(), O_RDONLY | O_CLOEXEC);
    for (auto _ : state) {
        struct stat status {};
        int result = fstat(fd, &status);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(status);
    }
    close(fd);
}
BENCHMARK(BM_Fstat);

void BM_Pread512(benchmark::State& state)
{
    const int fd = open(Env.FilePath.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[BlockSize];
    uint32_t block = 0;
    for (auto _ : state) {
        ssize_t count = pread(fd, buffer, BlockSize, static_cast<off_t>(block) * BlockSize);
        benchmark::DoNotOptimize(count);
        block = (block + 1) % FileBlocks;
    }
    close(fd);
}
BENCHMARK(BM_Pread512);

// A 516-byte DATA datagram through SDL_net to the receiving socket (one
// sendto; the loopback delivers it within the call).
void BM_SdlNetSend516(benchmark::State& state)
{
    if (!setUpSession(1)) {
        state.SkipWithError("no session socket");
        return;
    }
    writeDataHeader(inProcessLoop().PacketBuffer->Data, 1);
    int64_t sent = 0;
    for (auto _ : state) {
        sendToSessionClient(inProcessLoop(), 1, static_cast<int>(BlockSize) + DataHeaderSize);
        if (++sent % 64 == 0) {
            state.PauseTiming();
            drainReceiver();
            state.ResumeTiming();
        }
    }
    tearDownSession();
}
BENCHMARK(BM_SdlNetSend516);

} // namespace

int main(int argc, char** argv)
{
    if (!setUpEnvironment()) {
        std::fprintf(stderr, "micro_bench: cannot set up the temporary file, SDL_net or the socket\n");
        tearDownEnvironment();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        tearDownEnvironment();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tearDownEnvironment();
    return 0;
}
