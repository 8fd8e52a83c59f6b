#include "tftp/block_transfer.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/service_loop_index.h"
#include "core/settings.h"
#include "tftp/abort_session.h"
#include "tftp/open_files.h"
#include "tftp/options.h"
#include "tftp/packets.h"
#include "tftp/rejections.h"
#include "tftp/request_checks.h"
#include "tftp/served_names.h"
#include "tftp/session_table.h"
#include "tftp/transfer_state.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path looked up, checked and opened for the block being sent: RootDir
// followed by the name as requested, or, with folders served, by the name as
// it normalises. Reused so that a block costs no allocation.
// One for each service loop (core/service_loop_index.h).
std::string ServedPathOfLoop[MaxServiceLoops];
#define ServedPath (ServedPathOfLoop[ServiceLoopIndex])

// Fills ServedPath for the requested name; false when the name is
// suspicious.
bool formServedPath(const std::string& name)
{
    if (Settings.SubDirectories == 0) {
        if (isSuspiciousFilename(name))
            return false;
        ServedPath.assign(Settings.RootDir).append(name);
        return true;
    }
    const std::optional<std::string> normalised = normaliseServedName(name);
    if (!normalised)
        return false;
    ServedPath.assign(Settings.RootDir).append(*normalised);
    return true;
}

// Reads block (blockNumber + 1) of blockSize bytes of the session's file,
// whose path status was just read, into PacketBuffer after the DATA header.
// Returns the bytes read, or -1 when the file cannot be served.
ssize_t readBlock(OpenFileEntry openFile, const struct stat& status, uint32_t blockNumber, uint32_t blockSize)
{
    uint64_t length = 0;
    const int fd = descriptorForBlock(openFile, status, length);
    if (fd < 0)
        return -1;
    const uint64_t offset = static_cast<uint64_t>(blockNumber) * blockSize;
    const uint64_t size = length >= offset + blockSize ? blockSize : (length > offset ? length - offset : 0);
    // A short read (the file shrank since its status was read) sends what
    // was read.
    const ssize_t count =
        size == 0 ? 0 : pread(fd, PacketBuffer->data + DataHeaderSize, size, static_cast<off_t>(offset));
    finishBlockRead(openFile);
    return count;
}

// The size of the file the OACK's tsize reports, from the descriptor that
// every block reads from; nothing when it cannot be served.
std::optional<uint64_t> servedFileSize(OpenFileEntry openFile, const struct stat& status)
{
    uint64_t length = 0;
    if (descriptorForBlock(openFile, status, length) < 0)
        return std::nullopt;
    finishBlockRead(openFile);
    return length;
}

// The file cannot be served: the session's descriptor of it is closed now,
// not when the last session on the path ends.
void rejectUnservable(int slot)
{
    dropOpenFileDescriptor(Table.Sessions[slot].OpenFile);
    rejectUnopenable(slot, ServedPath);
}

// The checks before every packet of the file, the OACK's included, so that
// a refusal comes as its ERROR before any OACK: the name, the existence, and
// that what is there is a regular file, before it is opened (opening a
// device can act on it). Sets ServedPath and gives the path's status, which
// the open-file cache then judges its descriptor by; nothing after a
// rejection.
std::optional<struct stat> passFileChecks(int slot)
{
    Session& session = Table.Sessions[slot];
    if (!formServedPath(servedName(session))) {
        rejectSuspiciousName(slot);
        return std::nullopt;
    }
    const std::optional<struct stat> status = readPathStatus(ServedPath);
    if (!fileExists(ServedPath, status)) {
        // No other session on the path may hold the file it named either.
        if (session.OpenFile != NoOpenFile)
            dropOpenFileDescriptor(session.OpenFile);
        rejectMissingFile(slot, ServedPath);
        return std::nullopt;
    }
    if (session.OpenFile == NoOpenFile)
        session.OpenFile = useOpenFile(ServedPath);
    // Block 2^32 would wrap the counter and send the file again from its
    // start; such a file is refused like one that cannot be opened.
    if (!status || !S_ISREG(status->st_mode) || session.Transfer.BlockNumber == UINT32_MAX) {
        rejectUnservable(slot);
        return std::nullopt;
    }
    return status;
}

// Writes the step's lines, in order. fileSize is the OACK's tsize; error the
// client's ERROR, when the step is about one.
void writeTransferLines(int slot, const TransferStep& step, uint64_t fileSize = 0, const ClientError* error = nullptr)
{
    const Session& session = Table.Sessions[slot];
    for (uint8_t i = 0; i < step.LineCount; ++i) {
        const TransferLog& line = step.Lines[i];
        switch (line.Line) {
        case TransferLine::NegotiatedOptions:
            if (logEnabled(1))
                logMessage("Negotiated options for " + servedName(session) + " with " + clientEndpoint(slot) + ": " +
                        describeOack(session.Transfer.Options, fileSize),
                    1);
            break;
        case TransferLine::SentOptions:
            if (logEnabled(3))
                logMessage("Sent options acknowledgement for " + servedName(session) + ".", 3);
            break;
        case TransferLine::SentBlock:
            if (logEnabled(3))
                logMessage("Sent block #" + unsignedDecimal(line.Number) + " of file " + servedName(session) + ".", 3);
            break;
        case TransferLine::ValidAck:
            if (logEnabled(3))
                logMessage("Got a valid ACK for " + servedName(session) + " from " + clientEndpoint(slot) + ".", 3);
            break;
        case TransferLine::InvalidAck:
            if (logEnabled(2))
                logMessage("Got an invalid ACK for " + servedName(session) + " from " + clientEndpoint(slot) +
                        ". This ACK has been ignored.",
                    2);
            break;
        case TransferLine::ClientEnded:
            logMessage("The client " + clientEndpoint(slot) + " ended the session with ERROR " +
                    unsignedDecimal(line.Number) + ": " + (error != nullptr ? error->Text : std::string()),
                1);
            break;
        }
    }
}

void sendOack(int slot)
{
    Session& session = Table.Sessions[slot];
    const std::optional<struct stat> status = passFileChecks(slot);
    if (!status)
        return;
    const std::optional<uint64_t> size = servedFileSize(session.OpenFile, *status);
    if (!size) {
        rejectUnservable(slot);
        return;
    }
    const TransferStep step = oackSent(session.Transfer, currentTime());
    writeTransferLines(slot, step, *size);
    const std::string oack = buildOack(session.Transfer.Options, *size);
    stringToPacket(oack);
    sendToSessionClient(slot, static_cast<int>(oack.size()));
}

// Takes what the session's client sent into ReceivedData and acts on it.
// Returns false when the datagram was ignored.
bool takeClientDatagram(int slot)
{
    Session& session = Table.Sessions[slot];
    ReceivedData = packetToString();
    TransferStep step;
    const std::optional<ClientError> error = parseErrorPacket(ReceivedData);
    if (error)
        step = errorArrived(session.Transfer, error->Code);
    else if (const std::optional<uint16_t> wire = ackedWireBlock(ReceivedData))
        step = ackArrived(session.Transfer, *wire, currentTime());
    else
        step = otherArrived(session.Transfer);
    writeTransferLines(slot, step, 0, error ? &*error : nullptr);
    if (step.Action == TransferAction::End)
        closeSession(slot);
    return step.Action != TransferAction::Ignore;
}

// Polls the session's socket once; true when a datagram of the session's
// client was taken (one of a stranger is dropped). The pass has looked at
// every socket at once; only one that had a datagram then is polled.
bool receiveFromClient(int slot)
{
    const Session& session = Table.Sessions[slot];
    UDPsocket socket = Table.SessionSockets[slot];
    if (!SDLNet_SocketReady(socket) || SDLNet_UDP_Recv(socket, PacketBuffer) != 1)
        return false;
    return PacketBuffer->address.host == session.RemoteIP &&
        PacketBuffer->address.port == static_cast<uint16_t>(session.RemoteTID);
}

// A window reads ahead at most this much per session, and sends at most
// this much in one pass.
constexpr size_t WindowBytesLimit = 64 * 1024;

// The path's status still shows what the read-ahead was read from: the same
// file, untouched since (a write moves the change time even within one clock
// tick once the time was read), and as long.
bool showsSameContent(const struct stat& now, const struct stat& then)
{
    return showsSameFile(now, then) && now.st_size == then.st_size && sameFileTime(now.st_mtim, then.st_mtim);
}

// The block at offset from the read-ahead: all of it, or what the read gave
// of the block where the file ended (a short or empty block). False when the
// read-ahead does not reach it.
bool blockInReadAhead(const ReadAhead& ahead, uint64_t offset, uint32_t blockSize, uint32_t& length)
{
    if (!ahead.Held || offset < ahead.Offset)
        return false;
    const uint64_t end = ahead.Offset + ahead.Length;
    if (offset + blockSize <= end) {
        length = blockSize;
        return true;
    }
    if (!ahead.End)
        return false;
    length = offset < end ? static_cast<uint32_t>(end - offset) : 0;
    return true;
}

// Reads the rest of the window from block `block` on, at most
// WindowBytesLimit, from fd into the session's read-ahead. False when the
// read fails.
bool readWindowAhead(Session& session, int fd, uint32_t block, const struct stat& status, uint64_t generation)
{
    const TransferState& transfer = session.Transfer;
    const uint32_t blockSize = transfer.Options.BlockSize;
    const uint32_t left = transfer.Options.WindowSize - (block - 1 - transfer.AckedBlock);
    const uint32_t most = std::max<uint32_t>(1, static_cast<uint32_t>(WindowBytesLimit / blockSize));
    const size_t size = static_cast<size_t>(std::min(left, most)) * blockSize;
    ReadAhead& ahead = session.Ahead;
    if (ahead.Bytes.size() < size)
        ahead.Bytes.resize(size);
    const uint64_t offset = static_cast<uint64_t>(block - 1) * blockSize;
    const ssize_t count = pread(fd, ahead.Bytes.data(), size, static_cast<off_t>(offset));
    ahead.Held = count >= 0;
    if (count < 0)
        return false;
    ahead.Offset = offset;
    ahead.Length = static_cast<size_t>(count);
    ahead.End = static_cast<size_t>(count) < size;
    ahead.Status = status;
    ahead.Generation = generation;
    return true;
}

// A block of a window of two or more into PacketBuffer after the DATA
// header; its length, or -1 after a rejection. The name check and the
// path's status come before the window's first block (sent first or again)
// only, and choose the descriptor the whole window reads from; the blocks
// come from the read-ahead, which stays when the window goes back only if
// the check shows the same file. So a file that changes shows from the next
// window, and a block's length is what the read gave. Should the window's
// descriptor be closed or opened again meanwhile (by another session on the
// path), the block is checked as a window's first.
ssize_t windowBlock(int slot, uint32_t block)
{
    Session& session = Table.Sessions[slot];
    const TransferState& transfer = session.Transfer;
    const uint32_t blockSize = transfer.Options.BlockSize;
    const uint64_t offset = static_cast<uint64_t>(block - 1) * blockSize;
    ReadAhead& ahead = session.Ahead;
    const bool first = block == transfer.AckedBlock + 1;
    // Block 2^32 is refused by the checks.
    const bool checked = first || transfer.BlockNumber == UINT32_MAX;
    uint32_t length = 0;
    if (checked || !blockInReadAhead(ahead, offset, blockSize, length)) {
        int fd = checked ? -1 : heldDescriptor(session.OpenFile, ahead.Generation);
        struct stat status = ahead.Status;
        uint64_t generation = ahead.Generation;
        if (fd < 0) {
            const std::optional<struct stat> now = passFileChecks(slot);
            if (!now)
                return -1;
            uint64_t size = 0;
            fd = descriptorForBlock(session.OpenFile, *now, size);
            if (fd < 0) {
                rejectUnservable(slot);
                return -1;
            }
            status = *now;
            generation = descriptorGeneration(session.OpenFile);
        }
        const bool keep = first && ahead.Held && showsSameContent(status, ahead.Status) &&
            blockInReadAhead(ahead, offset, blockSize, length);
        if (keep)
            ahead.Generation = generation;
        const bool read = keep || readWindowAhead(session, fd, block, status, generation);
        finishBlockRead(session.OpenFile);
        if (!read) {
            rejectUnservable(slot);
            return -1;
        }
        blockInReadAhead(ahead, offset, blockSize, length);
    }
    std::memcpy(PacketBuffer->data + DataHeaderSize, ahead.Bytes.data() + (offset - ahead.Offset), length);
    return length;
}

// True when a datagram waits on the slot's socket now (it is then marked as
// the pass's look would mark it). One set per thread, for one socket at a
// time.
bool datagramWaiting(int slot)
{
    thread_local SDLNet_SocketSet one = SDLNet_AllocSocketSet(1);
    UDPsocket socket = Table.SessionSockets[slot];
    SDLNet_UDP_AddSocket(one, socket);
    const int ready = SDLNet_CheckSockets(one, 0);
    SDLNet_UDP_DelSocket(one, socket);
    return ready > 0;
}

// With a window of two or more the rest of the window goes out in the same
// pass, at most WindowBytesLimit of it, while no datagram waits on the
// session's socket (the next pass takes that first); the other slots have
// their turns after it, as in every pass.
void sendRestOfWindow(int slot)
{
    const Session& session = Table.Sessions[slot];
    const uint32_t blockSize = session.Transfer.Options.BlockSize;
    size_t sent = blockSize;
    while (session.Opcode == OpcodeReadRequest && windowGoingOut(session.Transfer) &&
        sent + blockSize <= WindowBytesLimit && !datagramWaiting(slot)) {
        sendNextBlock(slot);
        sent += blockSize;
    }
}

} // namespace

void serviceSession(int slot)
{
    Session& session = Table.Sessions[slot];
    if (session.Opcode == OpcodeNone)
        return;
    if (session.Opcode != OpcodeReadRequest) {
        rejectByKind(slot);
        return;
    }
    if (!isAcceptedTransferMode(session.TransferMode)) {
        rejectUnsupportedMode(slot);
        return;
    }
    if (session.Remap == RemapOutcome::Refused || session.Remap == RemapOutcome::PastBound) {
        rejectByRemapRules(slot);
        return;
    }
    if (session.Transfer.AwaitingAck) {
        pollForAck(slot);
        return;
    }
    // Within a window the client may already say that blocks were lost.
    if (windowGoingOut(session.Transfer) && receiveFromClient(slot)) {
        takeClientDatagram(slot);
        if (session.Opcode == OpcodeNone)
            return;
    }
    sendNextBlock(slot);
    if (session.Transfer.Options.WindowSize >= 2)
        sendRestOfWindow(slot);
}

void sendNextBlock(int slot)
{
    Session& session = Table.Sessions[slot];
    const TransferStep due = dueSend(session.Transfer);
    if (due.Action == TransferAction::SendOack) {
        sendOack(slot);
        return;
    }
    if (due.Action != TransferAction::SendBlock)
        return;
    ssize_t count = 0;
    if (session.Transfer.Options.WindowSize >= 2) {
        count = windowBlock(slot, due.Block);
        if (count < 0)
            return;
    } else {
        // Lock-step: the checks and the read before every block.
        const std::optional<struct stat> status = passFileChecks(slot);
        if (!status)
            return;
        count = readBlock(session.OpenFile, *status, due.Block - 1, session.Transfer.Options.BlockSize);
        if (count < 0) {
            rejectUnservable(slot);
            return;
        }
    }
    const TransferStep sent = blockSent(session.Transfer, due.Block, static_cast<uint32_t>(count), currentTime());
    writeTransferLines(slot, sent);
    writeDataHeader(PacketBuffer->data, due.Block);
    sendToSessionClient(slot, static_cast<int>(count) + DataHeaderSize);
}

void pollForAck(int slot)
{
    // Only a datagram that moves the session on spares the time-out test: a
    // pass that took any other datagram still makes it, so a flood on the
    // session's port cannot hold a resend back.
    if (receiveFromClient(slot) && takeClientDatagram(slot))
        return;
    Session& session = Table.Sessions[slot];
    const TransferStep step = timeChecked(session.Transfer, currentTime());
    if (step.Action == TransferAction::AbortDead)
        abortSession(slot,
            "Remote client don't seem alive anymore. Aborting the session with " + clientEndpoint(slot) + ".",
            ErrorNotDefined, "SERVER TIMEOUT. GOOD BYE.");
}
