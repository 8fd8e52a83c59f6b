// The service pass over real UDP on 127.0.0.1, driven by arbitrary commands:
// requests admitted as the main loop admits them, and datagrams (arbitrary
// bytes, exact or near ACKs, from the session's client, from another client
// or from a foreign port) sent to session sockets, each followed by a service
// pass over all slots. Every change a pass makes to a slot must be one the
// service rules allow from the slot's state before it (a block sent, an ACK
// taken that the client did send, a resend or give-up only after the
// time-out), and after every pass the table must be consistent:
// Opcode 0 or 1, the active count equal to the occupied slots and the active
// list holding exactly them in ascending order, the flags 0 or 1, ResendCount within RetryCount, BlockNumber within the
// blocks of the file served, the index finding each occupied slot by its client and nothing else, AckedBlock the block
// before the one out (or the last one sent), and the rules each session carries those of the settings it was admitted
// under; a request from a source that must not be answered changes nothing;
// every reply a client gets must be a DATA block of a file it asked for or
// one of the server's ERROR packets, and nothing reaches the foreign port.
//
// Input: one settings byte (bit 0: VerboseLevel 3 instead of 0; bits 1-2:
// RetryCount 1 to 4; bit 3: SubDirectories 1), then commands: a byte whose low 3 bits choose the
// action, the next 2 the slot and the top 3 an argument, followed by what the
// action reads (a payload is a length byte and that many bytes; a request
// from an unanswerable source, a byte that picks it before).
#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "fuzz_support.h"
#include "service_harness.h"
#include "tftp/open_files.h"
#include "tftp/packets.h"
#include "tftp/request_checks.h"
#include "tftp/served_names.h"
#include "tftp/service_pass.h"
#include "tftp/session_table.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Slots = 4;
constexpr int Clients = 5; // one more than slots, so that the table can be full
constexpr int MaxCommands = 48;

// Files below the root directory by name, with their contents.
const char* const FileNames[] = {"empty.bin", "block.bin", "short.bin", "long.bin", "sub/in.bin"};
const size_t FileSizes[] = {0, 512, 600, 1500, 700};

// Names a well-formed request may ask for: the files, and names the checks
// must refuse (missing, a directory, suspicious, wildcards that match a file
// but name none, the root itself), and names with folders, served only with
// SubDirectories 1 and then only when they normalise.
const char* const RequestNames[] = {"empty.bin", "block.bin", "short.bin", "long.bin", "missing.bin", "sub", "../x",
    "*.bin", "bl?ck.bin", ".", "a\\b", "..", "", "sub/in.bin", "/sub\\in.bin", "\\long.bin", "sub//in.bin",
    "sub/../long.bin", "sub/", "/", "sub/*.bin"};
const char* const RequestModes[] = {"octet", "NETASCII", "OcTeT", "mail", "", "octet "};

std::string fileContent(size_t index)
{
    std::string out(FileSizes[index], '\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>((i * 7 + index * 31 + 1) % 251 + 1);
    return out;
}

ServiceFixture& fixture()
{
    static ServiceFixture instance = [] {
        std::map<std::string, std::string> files;
        for (size_t i = 0; i < std::size(FileNames); ++i)
            files[FileNames[i]] = fileContent(i);
        return ServiceFixture("tuskeld-fuzz-service", ServerSettings{}, Slots, Clients, {"sub"}, std::move(files));
    }();
    return instance;
}

// The content served for a requested name, or nullptr when it names no file.
// The name rules themselves are checked by fuzz_request.
const std::string* servedFile(const ServiceFixture& f, const std::string& name)
{
    std::string relative = name;
    if (Settings.SubDirectories == 0) {
        if (isSuspiciousFilename(name))
            return nullptr;
    } else {
        const std::optional<std::string> normalised = normaliseServedName(name);
        if (!normalised)
            return nullptr;
        relative = *normalised;
    }
    const auto file = f.Files.find(relative);
    return file == f.Files.end() ? nullptr : &file->second;
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : Data(data), Size(size) {}
    bool empty() const { return At >= Size; }
    uint8_t byte() { return At < Size ? Data[At++] : 0; }
    // A length byte and that many bytes; lengths from 250 up give datagrams
    // of 1000 to 1125 bytes, past the packet buffer, made by repeating the
    // next two input bytes.
    std::string payload()
    {
        const size_t length = byte();
        std::string out;
        if (length < 250) {
            while (out.size() < length && !empty())
                out += static_cast<char>(byte());
            return out;
        }
        std::string seed;
        while (seed.size() < 2 && !empty())
            seed += static_cast<char>(byte());
        if (seed.empty())
            seed = "x";
        const size_t total = 1000 + (length - 250) * 25;
        while (out.size() < total)
            out += seed[out.size() % seed.size()];
        return out;
    }

private:
    const uint8_t* Data;
    size_t Size;
    size_t At = 0;
};

class Run {
public:
    explicit Run(ServiceFixture& f) : F(f) {}

    // Every reply a client got: a DATA block of a file one of its sessions
    // asked for, or a known ERROR packet.
    void checkReplies()
    {
        char buffer[2048];
        for (int c = 0; c < Clients; ++c) {
            ssize_t got;
            while ((got = recv(F.Client[c].Fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
                const std::string reply(buffer, static_cast<size_t>(got));
                if (reply.size() >= 2 && reply[0] == 0 && reply[1] == 5) {
                    FUZZ_CHECK(knownErrors().count(reply) == 1, "unknown ERROR packet " + escapeBytes(reply));
                    continue;
                }
                FUZZ_CHECK(reply.size() >= 4 && reply.size() <= 516 && reply[0] == 0 && reply[1] == 3,
                    "reply is neither DATA nor ERROR: " + escapeBytes(reply.substr(0, 64)));
                const uint32_t block = static_cast<uint8_t>(reply[2]) * 256u + static_cast<uint8_t>(reply[3]);
                bool known = false;
                for (const std::string& name : Asked[c]) {
                    const std::string* file = servedFile(F, name);
                    if (file == nullptr || block == 0)
                        continue;
                    const size_t offset = (block - 1) * 512;
                    if (offset <= file->size() && reply.substr(4) == file->substr(offset, 512))
                        known = true;
                }
                FUZZ_CHECK(known,
                    "DATA block " + std::to_string(block) + " of " + std::to_string(reply.size() - 4) +
                        " bytes is no block of a file client " + std::to_string(c) + " asked for");
            }
        }
        FUZZ_CHECK(recv(F.Foreign.Fd, buffer, sizeof buffer, MSG_DONTWAIT) < 0, "the foreign port got a datagram");
    }

    void checkTable()
    {
        uint32_t occupied = 0;
        for (int slot = 1; slot <= Slots; ++slot) {
            const Session& s = inProcessLoop().Table.Sessions[slot];
            const auto where = [&] {
                return "slot " + std::to_string(slot) + " (Opcode " + std::to_string(s.Opcode) + ", Filename " +
                    escapeBytes(s.Filename) + ", BlockNumber " + std::to_string(s.Transfer.BlockNumber) +
                    ", AwaitingAck " + std::to_string(s.Transfer.AwaitingAck) + ", LastBlockSent " +
                    std::to_string(s.Transfer.LastBlockSent()) + ", ResendCount " +
                    std::to_string(s.Transfer.ResendCount) + "): ";
            };
            FUZZ_CHECK(s.Opcode == OpcodeNone || s.Opcode == OpcodeReadRequest,
                where() + "not free and not a read session after a pass");
            FUZZ_CHECK(s.Transfer.AwaitingAck <= 1, where() + "flag out of range");
            FUZZ_CHECK(s.Transfer.ResendCount <= Settings.RetryCount, where() + "more resends than RetryCount");
            if (s.Opcode == OpcodeNone)
                continue;
            ++occupied;
            FUZZ_CHECK(inProcessLoop().Table.SessionSockets[slot] != nullptr, where() + "occupied without a socket");
            FUZZ_CHECK(
                isAcceptedTransferMode(s.TransferMode), where() + "serves the mode " + escapeBytes(s.TransferMode));
            const std::string* file = servedFile(F, s.Filename);
            FUZZ_CHECK(file != nullptr, where() + "serves a name that is no file");
            const uint32_t lastBlock = static_cast<uint32_t>(file->size() / 512 + 1);
            FUZZ_CHECK(
                s.Transfer.BlockNumber <= lastBlock, where() + "past the last block " + std::to_string(lastBlock));
            // A read session has had its first pass: block 1 went out, or
            // its expiry set it up to go out again.
            FUZZ_CHECK(s.Transfer.BlockNumber >= 1 || (s.Transfer.ResendCount >= 1 && !s.Transfer.AwaitingAck),
                where() + "no block sent");
            // One record of the acknowledged block: in lock-step the block
            // before the one out, or the last one sent while the next is due.
            FUZZ_CHECK(s.Transfer.AckedBlock == s.Transfer.BlockNumber - s.Transfer.AwaitingAck,
                where() + "AckedBlock " + std::to_string(s.Transfer.AckedBlock) + " is not the block acknowledged");
            FUZZ_CHECK(s.Transfer.RetryCount == Settings.RetryCount && s.Transfer.Negotiate == Settings.Negotiate &&
                    s.Transfer.RetryTimeout == static_cast<uint32_t>(Settings.RetryTimeout) &&
                    s.Transfer.Options.WindowSize == 1 && s.Transfer.Options.BlockSize == 512,
                where() + "the session's rules are not the settings it was admitted under");
            if (s.Transfer.AwaitingAck)
                FUZZ_CHECK((s.Transfer.BlockNumber == lastBlock) == s.Transfer.LastBlockSent(),
                    where() + "LastBlockSent does not match the block out");
            else if (s.Transfer.LastBlockSent())
                FUZZ_CHECK(
                    s.Transfer.BlockNumber + 1 == lastBlock, where() + "LastBlockSent set with a full block due");
        }
        FUZZ_CHECK(inProcessLoop().Table.NumberOfActiveSessions == occupied,
            "NumberOfActiveSessions " + std::to_string(inProcessLoop().Table.NumberOfActiveSessions) + " with " +
                std::to_string(occupied) + " occupied slots");
        checkActiveList();
    }

    // The list the pass walks holds exactly the occupied slots, in ascending
    // order, and its back links mirror it.
    static void checkActiveList()
    {
        std::string listed;
        std::string occupied;
        int previous = 0;
        int steps = 0;
        for (int slot = firstActiveSlot(inProcessLoop().Table); slot != 0 && steps <= Slots;
             slot = nextActiveSlot(inProcessLoop().Table, slot), ++steps) {
            listed += std::to_string(slot) + " ";
            FUZZ_CHECK(slot >= 1 && slot <= Slots, "the active list holds slot " + std::to_string(slot));
            FUZZ_CHECK(inProcessLoop().Table.PreviousActive[slot] == previous,
                "slot " + std::to_string(slot) + " links back to " +
                    std::to_string(inProcessLoop().Table.PreviousActive[slot]) + ", not " + std::to_string(previous));
            previous = slot;
        }
        for (int slot = 1; slot <= Slots; ++slot) {
            if (inProcessLoop().Table.Sessions[slot].Opcode != OpcodeNone)
                occupied += std::to_string(slot) + " ";
            else
                FUZZ_CHECK(
                    inProcessLoop().Table.NextActive[slot] == -1 && inProcessLoop().Table.PreviousActive[slot] == -1,
                    "free slot " + std::to_string(slot) + " is still linked");
        }
        FUZZ_CHECK(listed == occupied, "the active list is [" + listed + "] with slots [" + occupied + "] occupied");
        checkClientIndex(Slots);
    }

    // What one pass may do to a slot, from its state before the pass: the
    // block due goes out (or the session is rejected, when its mode or name
    // cannot be served); an awaited ACK is taken only when the client sent
    // exactly that ACK; a resend or the give-up only when RetryTimeout has
    // passed since the send, by the clock as read before or after the pass.
    void checkTransition(int slot, const Session& before, double timeBefore, double timeAfter)
    {
        const Session& after = inProcessLoop().Table.Sessions[slot];
        const auto where = [&] {
            return "slot " + std::to_string(slot) + " from BlockNumber " + std::to_string(before.Transfer.BlockNumber) +
                " AwaitingAck " + std::to_string(before.Transfer.AwaitingAck) + " ResendCount " +
                std::to_string(before.Transfer.ResendCount) + " LastBlockSent " +
                std::to_string(before.Transfer.LastBlockSent()) + " to Opcode " + std::to_string(after.Opcode) +
                " BlockNumber " + std::to_string(after.Transfer.BlockNumber) + " AwaitingAck " +
                std::to_string(after.Transfer.AwaitingAck) + " ResendCount " +
                std::to_string(after.Transfer.ResendCount) + ": ";
        };
        if (before.Opcode != OpcodeReadRequest) {
            FUZZ_CHECK(after.Opcode == OpcodeNone, where() + "a free or refused slot is occupied after its pass");
            return;
        }
        const bool sameSession = after.Opcode == OpcodeReadRequest;
        if (!before.Transfer.AwaitingAck) {
            const std::string* file = servedFile(F, before.Filename);
            const bool servable = isAcceptedTransferMode(before.TransferMode) && file != nullptr;
            if (!servable) {
                FUZZ_CHECK(after.Opcode == OpcodeNone, where() + "a request that cannot be served was not rejected");
                return;
            }
            const uint32_t lastBlock = static_cast<uint32_t>(file->size() / 512 + 1);
            FUZZ_CHECK(sameSession && after.Transfer.AwaitingAck == 1 &&
                    after.Transfer.BlockNumber == before.Transfer.BlockNumber + 1 &&
                    after.Transfer.LastSendTime >= timeBefore,
                where() + "the block due was not sent");
            FUZZ_CHECK(
                after.Transfer.ResendCount == before.Transfer.ResendCount, where() + "sending changed ResendCount");
            FUZZ_CHECK(after.Transfer.LastBlockSent() == (after.Transfer.BlockNumber == lastBlock),
                where() + "LastBlockSent does not say whether block " + std::to_string(after.Transfer.BlockNumber) +
                    " of " + std::to_string(lastBlock) + " is the last");
            return;
        }
        const double sinceSend = std::max(
            std::fabs(timeBefore - before.Transfer.LastSendTime), std::fabs(timeAfter - before.Transfer.LastSendTime));
        const bool expired = sinceSend > Settings.RetryTimeout;
        // Expired at any clock reading the pass can have made.
        const bool surelyExpired = std::min(std::fabs(timeBefore - before.Transfer.LastSendTime),
                                       std::fabs(timeAfter - before.Transfer.LastSendTime)) > Settings.RetryTimeout;
        const bool acked = SentByClient[slot].count(ackFor(before.Transfer.BlockNumber)) == 1;
        if (sameSession && after.Transfer.AwaitingAck == 1) {
            FUZZ_CHECK(after.Transfer.BlockNumber == before.Transfer.BlockNumber &&
                    after.Transfer.ResendCount == before.Transfer.ResendCount &&
                    after.Transfer.LastSendTime == before.Transfer.LastSendTime,
                where() + "changed while still awaiting the ACK");
            // Whatever datagram the pass took, the time-out test was made.
            FUZZ_CHECK(!surelyExpired, where() + "still awaiting the ACK after the time-out");
        } else if (sameSession && after.Transfer.BlockNumber == before.Transfer.BlockNumber) {
            FUZZ_CHECK(acked, where() + "took an ACK the client never sent");
            FUZZ_CHECK(!before.Transfer.LastBlockSent(), where() + "the ACK of the last block did not end the session");
            FUZZ_CHECK(after.Transfer.ResendCount == 0, where() + "a valid ACK did not reset ResendCount");
        } else if (sameSession) {
            FUZZ_CHECK(expired, where() + "resend scheduled before the time-out");
            FUZZ_CHECK(
                before.Transfer.ResendCount < Settings.RetryCount, where() + "resend scheduled with no resend left");
            FUZZ_CHECK(after.Transfer.BlockNumber + 1 == before.Transfer.BlockNumber &&
                    after.Transfer.ResendCount == before.Transfer.ResendCount + 1,
                where() + "a resend must step BlockNumber back and count one resend");
        } else {
            const bool complete = acked && before.Transfer.LastBlockSent();
            const bool givenUp = expired && before.Transfer.ResendCount >= Settings.RetryCount;
            FUZZ_CHECK(complete || givenUp, where() + "closed without the last ACK or the give-up");
        }
    }

    // The main loop's pass without the server socket (requests come through
    // admit). A pass changes a slot only by servicing that slot, so each
    // slot's change is judged against the whole pass's span of time.
    void pass()
    {
        Session before[Slots + 1];
        for (int slot = 1; slot <= Slots; ++slot)
            before[slot] = inProcessLoop().Table.Sessions[slot];
        const double timeBefore = currentTime();
        runServicePass(inProcessLoop(), nullptr);
        const double timeAfter = currentTime();
        for (int slot = 1; slot <= Slots; ++slot)
            checkTransition(slot, before[slot], timeBefore, timeAfter);
        checkReplies();
        checkTable();
    }

    // As the main loop does it (acceptRequest): a duplicate is dropped,
    // anything else goes to admission, whose choice of slot and record are
    // checked.
    void admit(int client, const std::string& request)
    {
        const uint32_t host = Loopback;
        const uint32_t port = htons(F.Client[client].Port);
        if (isDuplicateRequest(inProcessLoop(), host, port)) {
            const uint32_t countBefore = inProcessLoop().Table.NumberOfActiveSessions;
            acceptRequest(inProcessLoop(), host, port, request);
            FUZZ_CHECK(inProcessLoop().Table.NumberOfActiveSessions == countBefore, "a duplicate request was admitted");
            return;
        }
        int slot = 1;
        while (slot < Slots && inProcessLoop().Table.Sessions[slot].Opcode != OpcodeNone)
            ++slot;
        const bool full = inProcessLoop().Table.Sessions[slot].Opcode != OpcodeNone;
        const uint32_t countBefore = inProcessLoop().Table.NumberOfActiveSessions;
        const ParsedRequest parsed = parseRequest(request);
        acceptRequest(inProcessLoop(), host, port, request);
        const Session& s = inProcessLoop().Table.Sessions[slot];
        const auto where = [&] {
            return "admission of " + escapeBytes(request.substr(0, 64)) + " into slot " + std::to_string(slot) + ": ";
        };
        if (full || parsed.Opcode == OpcodeNone) {
            FUZZ_CHECK(inProcessLoop().Table.NumberOfActiveSessions == countBefore, where() + "count changed");
            FUZZ_CHECK(full || s.Opcode == OpcodeNone, where() + "opcode 0 occupied the slot");
            return;
        }
        FUZZ_CHECK(inProcessLoop().Table.NumberOfActiveSessions == countBefore + 1, where() + "count not raised");
        FUZZ_CHECK(s.Opcode == parsed.Opcode && s.Filename == parsed.Filename &&
                s.TransferMode == parsed.TransferMode && s.RemoteIP == host &&
                static_cast<uint32_t>(s.RemoteTID) == port && s.Transfer.BlockNumber == 0 &&
                s.Transfer.AwaitingAck == 0 && s.Transfer.ResendCount == 0 && !s.Transfer.LastBlockSent() &&
                inProcessLoop().Table.SessionSockets[slot] != nullptr,
            where() + "record not as requested");
        Asked[client].insert(parsed.Filename);
        SentByClient[slot].clear();
    }

    void sendTo(int slot, const ClientSocket& from, const std::string& datagram)
    {
        if (F.deliver(slot, from, datagram) && &from == &clientOf(slot))
            SentByClient[slot].insert(datagram.substr(0, PacketCapacity));
    }

    const ClientSocket& clientOf(int slot) const
    {
        const uint16_t port = ntohs(static_cast<uint16_t>(inProcessLoop().Table.Sessions[slot].RemoteTID));
        for (const ClientSocket& client : F.Client) {
            if (client.Port == port)
                return client;
        }
        return F.Client[0];
    }

    void command(Input& in)
    {
        const uint8_t code = in.byte();
        const int op = code & 7;
        const int slot = ((code >> 3) & 3) + 1;
        const int arg = code >> 5;
        Session& s = inProcessLoop().Table.Sessions[slot];
        switch (op) {
        case 0:
            sendTo(slot, clientOf(slot), in.payload());
            break;
        case 1:
            sendTo(slot, F.Foreign, in.payload());
            break;
        case 2:
            sendTo(slot, F.Client[arg % Clients], in.payload());
            break;
        case 3: { // the expected ACK, with a byte more or from the foreign port
            std::string ack = ackFor(s.Transfer.BlockNumber);
            if (arg & 1)
                ack += static_cast<char>(in.byte());
            sendTo(slot, (arg & 2) ? F.Foreign : clientOf(slot), ack);
            break;
        }
        case 4: // an ACK a few blocks off (a duplicate, a future one)
            sendTo(slot, clientOf(slot), ackFor(s.Transfer.BlockNumber + static_cast<uint32_t>(arg) - 4));
            break;
        case 5: // time passes beyond RetryTimeout, or the clock steps back
            if (s.Opcode != OpcodeNone && s.Transfer.AwaitingAck) {
                const double step = Settings.RetryTimeout + 1.0 + arg / 2;
                s.Transfer.LastSendTime = (arg & 1) ? currentTime() + step : currentTime() - step;
            }
            break;
        case 6:
            if (arg < Clients) {
                admit(arg, in.payload());
            } else { // a source that must not be answered, which byte picks
                const uint8_t which = in.byte();
                refuseFromUnanswerableSource(which, F.Client[arg - Clients].Port, in.payload());
            }
            break;
        case 7: {
            static const uint16_t Opcodes[] = {OpcodeReadRequest, OpcodeReadRequest, OpcodeWriteRequest, OpcodeAck};
            const uint8_t choice = in.byte();
            const uint8_t who = in.byte();
            std::string request;
            request += static_cast<char>(Opcodes[arg & 3] >> 8);
            request += static_cast<char>(Opcodes[arg & 3] & 255);
            request += RequestNames[choice % std::size(RequestNames)];
            request += '\0';
            request += RequestModes[(choice >> 4) % std::size(RequestModes)];
            request += '\0';
            admit(who % Clients, request);
            break;
        }
        }
        pass();
    }

    void readmitWhenIdle()
    {
        if (inProcessLoop().Table.NumberOfActiveSessions != 0)
            return;
        admit(0, std::string("\0\1short.bin\0octet\0", 18));
        admit(1, std::string("\0\1long.bin\0netascii\0", 20));
        pass();
    }

private:
    ServiceFixture& F;
    std::set<std::string> Asked[Clients];
    // What the session's own client sent to the slot's socket (as received:
    // cut to the packet buffer) since the session was admitted.
    std::set<std::string> SentByClient[Slots + 1];
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ServiceFixture& f = fixture();
    Input in(data, size);
    const uint8_t setup = in.byte();
    Log.Level = (setup & 1) ? 3 : 0;
    Settings.RetryCount = 1 + ((setup >> 1) & 3);
    Settings.SubDirectories = (setup >> 3) & 1;

    Run run(f);
    f.drainUnchecked();
    for (int commands = 0; commands < MaxCommands && !in.empty(); ++commands) {
        run.readmitWhenIdle();
        run.command(in);
    }
    closeAllSessions();
    // Files are held only while a session serves them.
    FUZZ_CHECK(openFileEntries(inProcessLoop()) == 0 && openFileDescriptors(inProcessLoop()) == 0,
        std::to_string(openFileEntries(inProcessLoop())) + " open-file entries and " +
            std::to_string(openFileDescriptors(inProcessLoop())) + " descriptors left with no session");
    run.checkReplies();
    return 0;
}
