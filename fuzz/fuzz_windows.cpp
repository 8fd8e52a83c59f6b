// The service pass with Negotiate=1 over real UDP on 127.0.0.1: requests with
// options admitted as the main loop admits them, then ACKs around the
// window (copies of the last one, older ones, ones of blocks not yet sent),
// ACK 0, client ERRORs, arbitrary bytes and foreign datagrams, each followed
// by one service pass. Oracles:
// - every reply is a known ERROR, the session's OACK (exactly the bytes its
//   request was granted, with the file's size, and only before its first
//   DATA), or a DATA block of the session's own block size holding exactly
//   that part of its file, and a negotiated session's DATA comes only after
//   its client sent ACK 0; nothing comes after a client's ERROR;
// - one pass sends at most one datagram per session (with a window of two or
//   more: up to the rest of the window, at most 64 KiB of blocks), and none
//   while the session awaits an ACK;
// - the acknowledged block only grows, and only to a block the client did
//   ACK; sending goes back only after a time-out, a copy of the last ACK
//   (windows of two or more, the first copy only until an ACK moves the
//   window, not counted against RetryCount) or an ACK of an earlier block;
// - a session ends only by its client's ERROR, the ACK of its short last
//   block, the give-up after RetryCount resends, or a refusal;
// - after every pass: BlockNumber within the window after the acknowledged
//   block and within the file, ResendCount within RetryCount, the window out
//   exactly when full or ended by the short block, and the index finding
//   each occupied slot by its client and nothing else;
// - a request from a source that must not be answered changes nothing.
//
// Input: one settings byte (bit 0: log level 3; bits 1-2: RetryCount 1 to 4;
// bits 3-4: MaxWindowSize 1, 2, 4 or 7; bits 5-6: MaxBlockSize 8, 16, 64 or
// 512), then commands: a byte whose low 3 bits choose the action, the next 2
// the slot and the top 3 an argument, followed by what the action reads (a
// request from an unanswerable source, a byte that picks it before).
#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "fuzz_support.h"
#include "service_harness.h"
#include "tftp/options.h"
#include "tftp/packets.h"
#include "tftp/request_checks.h"
#include "tftp/service_pass.h"
#include "tftp/session_table.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Slots = 3;
constexpr int Clients = 4;
constexpr int MaxCommands = 64;

const char* const FileNames[] = {"empty", "small", "even", "long"};
const size_t FileSizes[] = {0, 40, 64, 700};
const char* const RequestNames[] = {"empty", "small", "even", "long", "long", "missing", "../x"};
const char* const RequestModes[] = {"octet", "octet", "NetAscii", "mail"};
const char* const OptionNames[] = {"blksize", "BLKSIZE", "tsize", "timeout", "windowsize", "WindowSize", "x", ""};
const char* const OptionValues[] = {"0", "1", "2", "4", "8", "16", "255", "65464", "65465", "enable", "", "07"};

std::string fileContent(size_t index)
{
    std::string out(FileSizes[index], '\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>((i * 11 + index * 29 + 3) % 253 + 1);
    return out;
}

ServiceFixture& fixture()
{
    static ServiceFixture instance = [] {
        ServerSettings settings;
        settings.Negotiate = 1;
        settings.MaxBlockSize = 512;
        std::map<std::string, std::string> files;
        for (size_t i = 0; i < std::size(FileNames); ++i)
            files[FileNames[i]] = fileContent(i);
        return ServiceFixture("tuskeld-fuzz-windows", settings, Slots, Clients, {}, std::move(files));
    }();
    return instance;
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : Data(data), Size(size) {}
    bool empty() const { return At >= Size; }
    uint8_t byte() { return At < Size ? Data[At++] : 0; }
    std::string payload()
    {
        const size_t length = byte() % 40;
        std::string out;
        while (out.size() < length && !empty())
            out += static_cast<char>(byte());
        return out;
    }

private:
    const uint8_t* Data;
    size_t Size;
    size_t At = 0;
};

// What the fuzzer knows of a session it started, by the session's port.
struct Model {
    int Client = 0;
    std::string Name;
    Negotiation Granted; // as the pure module decides it for the request
    bool SentAck0 = false;
    bool SawData = false;
    bool SentError = false; // the client ended it
    std::set<std::string> SentByClient;
};

class Run {
public:
    explicit Run(ServiceFixture& f) : F(f) {}

    void checkReplies(std::map<uint16_t, int>& perSession)
    {
        char buffer[2048];
        for (int c = 0; c < Clients; ++c) {
            for (;;) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t got = recvfrom(
                    F.Client[c].Fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
                if (got < 0)
                    break;
                const std::string reply(buffer, static_cast<size_t>(got));
                const uint16_t port = ntohs(from.sin_port);
                ++perSession[port];
                const auto model = Models.find(port);
                FUZZ_CHECK(model != Models.end() && model->second.Client == c,
                    "client " + std::to_string(c) + " got a datagram from a port of no session of its own");
                checkReply(model->second, reply);
            }
        }
        FUZZ_CHECK(recv(F.Foreign.Fd, buffer, sizeof buffer, MSG_DONTWAIT) < 0, "the foreign port got a datagram");
    }

    void checkReply(Model& m, const std::string& reply)
    {
        const auto where = [&] {
            return "session for " + m.Name + ": reply " + escapeBytes(reply.substr(0, 48)) + ": ";
        };
        FUZZ_CHECK(reply.size() >= 2 && reply[0] == 0, where() + "no opcode");
        if (reply[1] == 5) {
            FUZZ_CHECK(knownErrors().count(reply) == 1, where() + "unknown ERROR");
            return;
        }
        const auto file = F.Files.find(m.Name);
        FUZZ_CHECK(file != F.Files.end(), where() + "a file that cannot be served");
        if (reply[1] == 6) {
            FUZZ_CHECK(!m.Granted.Granted.empty(), where() + "an OACK for a request without granted options");
            FUZZ_CHECK(!m.SawData, where() + "an OACK after DATA");
            FUZZ_CHECK(reply == buildOack(m.Granted, file->second.size()), where() + "not the granted OACK");
            return;
        }
        FUZZ_CHECK(reply[1] == 3 && reply.size() >= 4, where() + "neither DATA, OACK nor ERROR");
        FUZZ_CHECK(m.Granted.Granted.empty() || m.SentAck0, where() + "DATA before ACK 0");
        m.SawData = true;
        const uint32_t block = static_cast<uint8_t>(reply[2]) * 256u + static_cast<uint8_t>(reply[3]);
        const size_t blockSize = m.Granted.BlockSize;
        FUZZ_CHECK(block >= 1 && (block - 1) * blockSize <= file->second.size(), where() + "a block past the file");
        FUZZ_CHECK(reply.substr(4) == file->second.substr((block - 1) * blockSize, blockSize),
            where() + "not block " + std::to_string(block) + " of " + std::to_string(blockSize) + " bytes");
    }

    static uint32_t lastBlockOf(const Session& s, size_t size)
    {
        return static_cast<uint32_t>(size / s.Transfer.Options.BlockSize + 1);
    }

    void checkTable()
    {
        uint32_t occupied = 0;
        for (int slot = 1; slot <= Slots; ++slot) {
            const Session& s = inProcessLoop().Table.Sessions[slot];
            if (s.Opcode == OpcodeNone)
                continue;
            ++occupied;
            const auto where = [&] { return describe(slot, s) + ": "; };
            FUZZ_CHECK(s.Opcode == OpcodeReadRequest, where() + "not a read session after a pass");
            const Model& m = modelOf(slot);
            FUZZ_CHECK(s.Transfer.Options.BlockSize == m.Granted.BlockSize &&
                    s.Transfer.Options.WindowSize == m.Granted.WindowSize &&
                    s.Transfer.Options.Timeout == m.Granted.Timeout,
                where() + "not the negotiated values");
            FUZZ_CHECK(s.Transfer.ResendCount <= Settings.RetryCount && s.Transfer.CopyActed <= 1,
                where() + "more resends than RetryCount");
            const auto file = F.Files.find(s.Filename);
            FUZZ_CHECK(file != F.Files.end(), where() + "serves no file");
            const uint32_t last = lastBlockOf(s, file->second.size());
            FUZZ_CHECK(
                s.Transfer.BlockNumber <= last && s.Transfer.HighestBlockSent <= last, where() + "past the last block");
            FUZZ_CHECK(s.Transfer.FinalBlock == 0 || s.Transfer.FinalBlock == last,
                where() + "a short block that is not the last");
            FUZZ_CHECK(!s.Transfer.LastBlockSent() || s.Transfer.BlockNumber == last,
                where() + "LastBlockSent on a full block");
            if (s.Transfer.OackPending) {
                FUZZ_CHECK(s.Transfer.BlockNumber == 0 && s.Transfer.AckedBlock == 0, where() + "blocks before ACK 0");
                continue;
            }
            FUZZ_CHECK(s.Transfer.RetryCount == Settings.RetryCount && s.Transfer.Negotiate == 1,
                where() + "the session's rules are not the settings it was admitted under");
            // Lock-step keeps the acknowledged block in the same record.
            if (s.Transfer.Options.WindowSize < 2) {
                FUZZ_CHECK(s.Transfer.AckedBlock == s.Transfer.BlockNumber - s.Transfer.AwaitingAck,
                    where() + "AckedBlock is not the block acknowledged");
                continue;
            }
            FUZZ_CHECK(s.Transfer.AckedBlock <= s.Transfer.BlockNumber &&
                    s.Transfer.BlockNumber - s.Transfer.AckedBlock <= s.Transfer.Options.WindowSize,
                where() + "sent beyond the window");
            if (s.Transfer.AwaitingAck)
                FUZZ_CHECK(s.Transfer.BlockNumber - s.Transfer.AckedBlock == s.Transfer.Options.WindowSize ||
                        s.Transfer.LastBlockSent(),
                    where() + "waits with the window not out");
            else
                FUZZ_CHECK(s.Transfer.BlockNumber - s.Transfer.AckedBlock < s.Transfer.Options.WindowSize &&
                        !s.Transfer.LastBlockSent(),
                    where() + "a full window not awaited");
        }
        FUZZ_CHECK(inProcessLoop().Table.NumberOfActiveSessions == occupied, "the active count is off");
        checkClientIndex(Slots);
    }

    static std::string describe(int slot, const Session& s)
    {
        return "slot " + std::to_string(slot) + " (" + escapeBytes(s.Filename) + ", BlockNumber " +
            std::to_string(s.Transfer.BlockNumber) + ", AckedBlock " + std::to_string(s.Transfer.AckedBlock) +
            ", AwaitingAck " + std::to_string(s.Transfer.AwaitingAck) + ", OackPending " +
            std::to_string(s.Transfer.OackPending) + ", ResendCount " + std::to_string(s.Transfer.ResendCount) +
            ", CopyActed " + std::to_string(s.Transfer.CopyActed) + ", LastBlockSent " +
            std::to_string(s.Transfer.LastBlockSent()) + ", window " + std::to_string(s.Transfer.Options.WindowSize) +
            ")";
    }

    void checkTransition(
        int slot, const Session& before, const Session& after, double timeBefore, double timeAfter, int replies)
    {
        if (before.Opcode != OpcodeReadRequest)
            return;
        const auto where = [&] { return "from " + describe(slot, before) + " to " + describe(slot, after) + ": "; };
        const Model& m = ModelsBySlot[slot];
        const uint32_t blockSize = before.Transfer.Options.BlockSize;
        const uint32_t perPass = before.Transfer.Options.WindowSize < 2
            ? 1
            : std::min(before.Transfer.Options.WindowSize, std::max<uint32_t>(1, 65536 / blockSize));
        FUZZ_CHECK(replies <= static_cast<int>(perPass), where() + std::to_string(replies) + " datagrams in one pass");
        const double timeout = before.Transfer.OackPending || before.Transfer.Options.Timeout == 0
            ? Settings.RetryTimeout
            : before.Transfer.Options.Timeout;
        const double since = std::max(
            std::fabs(timeBefore - before.Transfer.LastSendTime), std::fabs(timeAfter - before.Transfer.LastSendTime));
        const bool expired = before.Transfer.AwaitingAck && since > timeout;
        const auto file = F.Files.find(before.Filename);
        const bool servable = isAcceptedTransferMode(before.TransferMode) && file != F.Files.end();
        if (after.Opcode == OpcodeNone) {
            // Silently by the client's ERROR or the last ACK; with an ERROR
            // of its own by the give-up or a refusal.
            const bool lastAcked =
                (before.Transfer.LastBlockSent() && m.SentByClient.count(ackFor(before.Transfer.BlockNumber)) == 1) ||
                (before.Transfer.FinalBlock != 0 && m.SentByClient.count(ackFor(before.Transfer.FinalBlock)) == 1);
            const bool givenUp = expired && before.Transfer.ResendCount >= Settings.RetryCount;
            if (replies == 0)
                FUZZ_CHECK(m.SentError || lastAcked, where() + "closed silently without an ERROR or the last ACK");
            else
                FUZZ_CHECK(givenUp || !servable, where() + "closed with an ERROR without the give-up or a refusal");
            return;
        }
        FUZZ_CHECK(servable, where() + "a request that cannot be served goes on");
        if (before.Transfer.AwaitingAck)
            FUZZ_CHECK(after.Transfer.BlockNumber <= before.Transfer.BlockNumber &&
                    (replies == 0 || after.Opcode == OpcodeNone),
                where() + "sent while awaiting an ACK");
        if (before.Transfer.OackPending && !after.Transfer.OackPending)
            FUZZ_CHECK(m.SentByClient.count(ackFor(0)) == 1, where() + "ACK 0 taken that the client never sent");
        if (after.Transfer.Options.WindowSize >= 2 && !after.Transfer.OackPending && !before.Transfer.OackPending) {
            FUZZ_CHECK(
                after.Transfer.AckedBlock >= before.Transfer.AckedBlock, where() + "the acknowledged block went back");
            if (after.Transfer.AckedBlock != before.Transfer.AckedBlock)
                FUZZ_CHECK(m.SentByClient.count(ackFor(after.Transfer.AckedBlock)) == 1 &&
                        after.Transfer.ResendCount == 0 && after.Transfer.CopyActed == 0,
                    where() + "acknowledged a block the client never ACKed, or kept the resends");
            // One copy acts per acknowledged block, and only one the client sent.
            const bool copied = before.Transfer.CopyActed == 0 && after.Transfer.CopyActed == 1;
            FUZZ_CHECK(!copied ||
                    (after.Transfer.AckedBlock == before.Transfer.AckedBlock &&
                        m.SentByClient.count(ackFor(before.Transfer.AckedBlock)) == 1),
                where() + "a copy acted that the client never sent");
            const uint32_t resumeFrom = std::max(before.Transfer.BlockNumber, after.Transfer.AckedBlock);
            FUZZ_CHECK(
                after.Transfer.BlockNumber <= resumeFrom + perPass, where() + "more blocks in a pass than allowed");
            if (after.Transfer.BlockNumber < before.Transfer.BlockNumber &&
                after.Transfer.AckedBlock == before.Transfer.AckedBlock) {
                // Back to the window's start without a moving ACK: a time-out
                // or the copy that acts, each one resend.
                const bool timedOut = after.Transfer.ResendCount == before.Transfer.ResendCount + 1;
                FUZZ_CHECK(timedOut != copied, where() + "a resend counted as neither or both");
                FUZZ_CHECK(!timedOut || (expired && before.Transfer.ResendCount < Settings.RetryCount),
                    where() + "a time-out resend without the time-out or beyond RetryCount");
            }
        }
        if (replies == 0)
            FUZZ_CHECK(
                after.Transfer.LastSendTime == before.Transfer.LastSendTime, where() + "a send time without a send");
    }

    void pass()
    {
        Session before[Slots + 1];
        for (int slot = 1; slot <= Slots; ++slot)
            before[slot] = inProcessLoop().Table.Sessions[slot];
        const double timeBefore = currentTime();
        runServicePass(inProcessLoop(), nullptr);
        const double timeAfter = currentTime();
        std::map<uint16_t, int> perSession;
        checkReplies(perSession);
        for (int slot = 1; slot <= Slots; ++slot) {
            const int replies = before[slot].Opcode == OpcodeNone ? 0 : perSession[SlotPort[slot]];
            checkTransition(slot, before[slot], inProcessLoop().Table.Sessions[slot], timeBefore, timeAfter, replies);
        }
        checkTable();
    }

    const Model& modelOf(int slot) { return ModelsBySlot[slot]; }

    // As the main loop does it: a request from the client of an occupied
    // slot has that slot serviced first (judged as a pass of its own), then
    // it is admitted unless that session is still there.
    void admit(int client, const std::string& request)
    {
        const uint32_t host = Loopback;
        const uint32_t port = htons(F.Client[client].Port);
        Session before[Slots + 1];
        for (int i = 1; i <= Slots; ++i)
            before[i] = inProcessLoop().Table.Sessions[i];
        const int own = slotOfClient(inProcessLoop(), host, port);
        const double timeBefore = currentTime();
        const int serviced = acceptRequest(inProcessLoop(), host, port, request);
        const double timeAfter = currentTime();
        FUZZ_CHECK(serviced == own, "the request's own slot was not the one serviced first");
        int slot = 0;
        for (int i = 1; i <= Slots; ++i) {
            const Session& now = inProcessLoop().Table.Sessions[i];
            if (now.Opcode != OpcodeNone && (before[i].Opcode == OpcodeNone || i == serviced) &&
                now.StartTime != before[i].StartTime)
                slot = i;
        }
        if (serviced != 0) {
            std::map<uint16_t, int> perSession;
            checkReplies(perSession);
            // A new session in the serviced slot: the old one was closed first.
            const Session closed;
            const Session& after = slot == serviced ? closed : inProcessLoop().Table.Sessions[serviced];
            checkTransition(serviced, before[serviced], after, timeBefore, timeAfter, perSession[SlotPort[serviced]]);
        }
        FUZZ_CHECK(slot == 0 || slotOfClient(inProcessLoop(), host, port) == slot, "a new session for another client");
        if (slot == 0)
            return;
        const Session& s = inProcessLoop().Table.Sessions[slot];
        const ParsedRequest parsed = parseRequest(request);
        Model m;
        m.Client = client;
        m.Name = parsed.Filename;
        if (parsed.Opcode == OpcodeReadRequest) {
            const OptionLimits limits{static_cast<uint32_t>(Settings.MaxBlockSize),
                static_cast<uint32_t>(Settings.MaxWindowSize), isNetasciiMode(parsed.TransferMode)};
            m.Granted = negotiateOptions(parseRequestOptions(request), limits);
        }
        FUZZ_CHECK(
            s.Transfer.OackPending == (m.Granted.Granted.empty() ? 0 : 1), "OackPending does not match the options");
        const uint16_t sessionPort = ntohs(datagramLayer().boundPort(inProcessLoop().Table.SessionSockets[slot]));
        SlotPort[slot] = sessionPort;
        ModelsBySlot[slot] = m;
        Models[sessionPort] = m;
    }

    void sendTo(int slot, const ClientSocket& from, const std::string& datagram)
    {
        if (!F.deliver(slot, from, datagram) || &from != &F.Client[ModelsBySlot[slot].Client])
            return;
        Model& m = Models[SlotPort[slot]];
        ModelsBySlot[slot].SentByClient.insert(datagram);
        m.SentByClient.insert(datagram);
        if (datagram == ackFor(0))
            m.SentAck0 = ModelsBySlot[slot].SentAck0 = true;
        if (datagram.size() >= 4 && datagram[0] == 0 && datagram[1] == 5)
            m.SentError = ModelsBySlot[slot].SentError = true;
    }

    std::string optionRequest(Input& in, int arg)
    {
        const uint8_t choice = in.byte();
        std::string request = std::string("\0\1", 2) + RequestNames[choice % std::size(RequestNames)] + '\0' +
            RequestModes[(choice >> 4) % std::size(RequestModes)] + '\0';
        for (int i = 0; i < arg + 1; ++i) {
            const uint8_t option = in.byte();
            request += OptionNames[option % std::size(OptionNames)];
            request += '\0';
            request += OptionValues[(option >> 3) % std::size(OptionValues)];
            request += '\0';
        }
        return request;
    }

    void command(Input& in)
    {
        const uint8_t code = in.byte();
        const int op = code & 7;
        const int slot = ((code >> 3) & 3) % Slots + 1;
        const int arg = code >> 5;
        Session& s = inProcessLoop().Table.Sessions[slot];
        const ClientSocket& own = F.Client[ModelsBySlot[slot].Client];
        switch (op) {
        case 0: // around the window: a copy (arg 2), older ones, moving ones, future ones
            sendTo(slot, own, ackFor(s.Transfer.AckedBlock + static_cast<uint32_t>(arg) - 2));
            break;
        case 1:
            sendTo(slot, own, ackFor(arg == 0 ? 0 : s.Transfer.BlockNumber));
            break;
        case 2:
            sendTo(slot, own, buildErrorPacket(static_cast<uint16_t>(arg == 0 ? 8 : arg), "stop"));
            break;
        case 3:
            sendTo(slot, own, in.payload());
            break;
        case 4:
            sendTo(slot, arg & 1 ? F.Foreign : F.Client[(ModelsBySlot[slot].Client + 1) % Clients],
                ackFor(s.Transfer.BlockNumber));
            break;
        case 5: // time passes beyond any timeout, or the clock steps back
            if (s.Opcode != OpcodeNone && s.Transfer.AwaitingAck) {
                const double step = (arg & 2 ? 300.0 : Settings.RetryTimeout + 1.0);
                s.Transfer.LastSendTime = (arg & 1) ? currentTime() + step : currentTime() - step;
            }
            break;
        case 6:
            admit(arg % Clients, optionRequest(in, arg & 3));
            break;
        case 7:
            if (arg < Clients) {
                admit(arg, optionRequest(in, arg & 3));
            } else { // a source that must not be answered, which byte picks
                const uint8_t which = in.byte();
                refuseFromUnanswerableSource(which, F.Client[arg - Clients].Port, optionRequest(in, arg & 3));
            }
            break;
        }
        pass();
    }

    void readmitWhenIdle()
    {
        if (inProcessLoop().Table.NumberOfActiveSessions != 0)
            return;
        static const char request[] = "\0\1long\0octet\0blksize\0"
                                      "16\0windowsize\0"
                                      "4\0tsize\0";
        admit(0, std::string(request, sizeof request));
        pass();
    }

private:
    ServiceFixture& F;
    std::map<uint16_t, Model> Models; // by session port
    Model ModelsBySlot[Slots + 1];
    uint16_t SlotPort[Slots + 1] = {};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ServiceFixture& f = fixture();
    Input in(data, size);
    const uint8_t setup = in.byte();
    Log.Level = (setup & 1) ? 3 : 0;
    Settings.RetryCount = 1 + ((setup >> 1) & 3);
    static const int32_t Windows[] = {1, 2, 4, 7};
    static const int32_t Blocks[] = {8, 16, 64, 512};
    Settings.MaxWindowSize = Windows[(setup >> 3) & 3];
    Settings.MaxBlockSize = Blocks[(setup >> 5) & 3];

    Run run(f);
    f.drainUnchecked();
    for (int commands = 0; commands < MaxCommands && !in.empty(); ++commands) {
        run.readmitWhenIdle();
        run.command(in);
    }
    closeAllSessions();
    return 0;
}
