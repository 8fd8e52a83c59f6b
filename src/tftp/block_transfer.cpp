#include "tftp/block_transfer.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "tftp/abort_session.h"
#include "tftp/open_files.h"
#include "tftp/options.h"
#include "tftp/packets.h"
#include "tftp/rejections.h"
#include "tftp/request_checks.h"
#include "tftp/served_names.h"
#include "tftp/service_loop.h"
#include "tftp/session_table.h"
#include "tftp/single_port.h"
#include "tftp/transfer_state.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fills the loop's ServedPath for the requested name; false when the name is
// suspicious.
bool formServedPath(ServiceLoop& loop, const std::string& name)
{
    if (Settings.SubDirectories == 0) {
        if (isSuspiciousFilename(name))
            return false;
        loop.ServedPath.assign(Settings.RootDir).append(name);
        return true;
    }
    const std::optional<std::string> normalised = normaliseServedName(name);
    if (!normalised)
        return false;
    loop.ServedPath.assign(Settings.RootDir).append(*normalised);
    return true;
}

// Reads block (blockNumber + 1) of blockSize bytes of the session's file,
// whose path status was just read, into PacketBuffer after the DATA header.
// Returns the bytes read, or -1 when the file cannot be served.
ssize_t readBlock(
    ServiceLoop& loop, OpenFileEntry openFile, const struct stat& status, uint32_t blockNumber, uint32_t blockSize)
{
    uint64_t length = 0;
    const int fd = descriptorForBlock(loop, openFile, status, length);
    if (fd < 0)
        return -1;
    const uint64_t offset = static_cast<uint64_t>(blockNumber) * blockSize;
    const uint64_t size = length >= offset + blockSize ? blockSize : (length > offset ? length - offset : 0);
    // A short read (the file shrank since its status was read) sends what
    // was read.
    const ssize_t count =
        size == 0 ? 0 : pread(fd, loop.PacketBuffer->Data + DataHeaderSize, size, static_cast<off_t>(offset));
    finishBlockRead(loop, openFile);
    return count;
}

// The size of the file the OACK's tsize reports, from the descriptor that
// every block reads from; nothing when it cannot be served.
std::optional<uint64_t> servedFileSize(ServiceLoop& loop, OpenFileEntry openFile, const struct stat& status)
{
    uint64_t length = 0;
    if (descriptorForBlock(loop, openFile, status, length) < 0)
        return std::nullopt;
    finishBlockRead(loop, openFile);
    return length;
}

// The file cannot be served: the session's descriptor of it is closed now,
// not when the last session on the path ends.
void rejectUnservable(ServiceLoop& loop, int slot)
{
    dropOpenFileDescriptor(loop, loop.Table.Sessions[slot].OpenFile);
    rejectUnopenable(loop, slot, loop.ServedPath);
}

// The checks before every packet of the file, the OACK's included, so that
// a refusal comes as its ERROR before any OACK: the name, the existence, and
// that what is there is a regular file, before it is opened (opening a
// device can act on it). Sets ServedPath and gives the path's status, which
// the open-file cache then judges its descriptor by; nothing after a
// rejection.
std::optional<struct stat> passFileChecks(ServiceLoop& loop, int slot)
{
    Session& session = loop.Table.Sessions[slot];
    if (!formServedPath(loop, servedName(session))) {
        rejectSuspiciousName(loop, slot);
        return std::nullopt;
    }
    const std::optional<struct stat> status = readPathStatus(loop.ServedPath);
    if (!fileExists(loop.Spare, loop.ServedPath, status)) {
        // No other session on the path may hold the file it named either.
        if (session.OpenFile != NoOpenFile)
            dropOpenFileDescriptor(loop, session.OpenFile);
        rejectMissingFile(loop, slot, loop.ServedPath);
        return std::nullopt;
    }
    if (session.OpenFile == NoOpenFile)
        session.OpenFile = useOpenFile(loop, loop.ServedPath);
    if (!status || !S_ISREG(status->st_mode) || blockCounterSpent(session.Transfer)) {
        rejectUnservable(loop, slot);
        return std::nullopt;
    }
    return status;
}

// Writes the step's lines, in order. fileSize is the OACK's tsize; error the
// client's ERROR, when the step is about one.
void writeTransferLines(
    ServiceLoop& loop, int slot, const TransferStep& step, uint64_t fileSize = 0, const ClientError* error = nullptr)
{
    const Session& session = loop.Table.Sessions[slot];
    for (uint8_t i = 0; i < step.LineCount; ++i) {
        const TransferLog& line = step.Lines[i];
        switch (line.Line) {
        case TransferLine::NegotiatedOptions:
            if (logEnabled(1))
                logMessage("Negotiated options for " + servedName(session) + " with " + clientEndpoint(loop, slot) +
                        ": " + describeOack(session.Transfer.Options, fileSize),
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
                logMessage(
                    "Got a valid ACK for " + servedName(session) + " from " + clientEndpoint(loop, slot) + ".", 3);
            break;
        case TransferLine::InvalidAck:
            if (logEnabled(2))
                logMessage("Got an invalid ACK for " + servedName(session) + " from " + clientEndpoint(loop, slot) +
                        ". This ACK has been ignored.",
                    2);
            break;
        case TransferLine::ClientEnded:
            logMessage("The client " + clientEndpoint(loop, slot) + " ended the session with ERROR " +
                    unsignedDecimal(line.Number) + ": " + (error != nullptr ? error->Text : std::string()),
                1);
            break;
        }
    }
}

void sendOack(ServiceLoop& loop, int slot)
{
    Session& session = loop.Table.Sessions[slot];
    const std::optional<struct stat> status = passFileChecks(loop, slot);
    if (!status)
        return;
    const std::optional<uint64_t> size = servedFileSize(loop, session.OpenFile, *status);
    if (!size) {
        rejectUnservable(loop, slot);
        return;
    }
    const TransferStep step = oackSent(session.Transfer, currentTime());
    writeTransferLines(loop, slot, step, *size);
    const std::string oack = buildOack(session.Transfer.Options, *size);
    stringToPacket(loop.PacketBuffer, oack);
    sendToSessionClient(loop, slot, static_cast<int>(oack.size()));
}

// Takes what the session's client sent into ReceivedData and acts on it.
// Returns false when the datagram was ignored.
bool takeClientDatagram(ServiceLoop& loop, int slot)
{
    Session& session = loop.Table.Sessions[slot];
    loop.ReceivedData = packetToString(loop.PacketBuffer);
    TransferStep step;
    const std::optional<ClientError> error = parseErrorPacket(loop.ReceivedData);
    if (error)
        step = errorArrived(session.Transfer, error->Code);
    else if (const std::optional<uint16_t> wire = ackedWireBlock(loop.ReceivedData))
        step = ackArrived(session.Transfer, *wire, currentTime());
    else
        step = otherArrived(session.Transfer);
    writeTransferLines(loop, slot, step, 0, error ? &*error : nullptr);
    if (step.Action == TransferAction::End)
        closeSession(loop, slot);
    return step.Action != TransferAction::Ignore;
}

// Polls the session's socket once; true when a datagram of the session's
// client was taken (one of a stranger is dropped). The pass has looked at
// every socket at once; only one that had a datagram then is polled. A
// session on the server socket takes the first datagram held for it; one
// connected on the server port gives back a request and a stranger's.
bool receiveFromClient(ServiceLoop& loop, int slot)
{
    const Session& session = loop.Table.Sessions[slot];
    if (!session.Held.empty() || session.Socket == SessionSocket::SharesServerSocket)
        return takeHeldDatagram(loop, slot);
    NetSocket* socket = loop.Table.SessionSockets[slot];
    DatagramLayer& layer = datagramLayer();
    if (!layer.ready(socket) || layer.receive(socket, *loop.PacketBuffer) != 1)
        return false;
    const bool fromClient = loop.PacketBuffer->Peer == sessionClient(session);
    if (session.Socket != SessionSocket::ConnectedOnServerPort)
        return fromClient;
    const std::string_view bytes(
        reinterpret_cast<const char*>(loop.PacketBuffer->Data), static_cast<size_t>(loop.PacketBuffer->Length));
    if (fromClient && serverPortDatagramKind(bytes, true) == ServerPortDatagram::Session)
        return true;
    giveBackDatagram(loop, *loop.PacketBuffer);
    return false;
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
    const uint32_t left = windowBlocksFrom(transfer, block);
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

// A block of a window of two or more into payload; its length, or -1 after
// a rejection. The name check and the path's status come before the
// window's first block (sent first or again) only, and choose the
// descriptor the whole window reads from; the blocks come from the
// read-ahead, which stays when the window goes back only if the check shows
// the same file. So a file that changes shows from the next window, and a
// block's length is what the read gave. Should the window's descriptor be
// closed or opened again meanwhile (by another session on the path), the
// block is checked as a window's first.
ssize_t windowBlock(ServiceLoop& loop, int slot, uint32_t block, uint8_t* payload)
{
    Session& session = loop.Table.Sessions[slot];
    const TransferState& transfer = session.Transfer;
    const uint32_t blockSize = transfer.Options.BlockSize;
    const uint64_t offset = static_cast<uint64_t>(block - 1) * blockSize;
    ReadAhead& ahead = session.Ahead;
    const bool first = opensWindow(transfer, block);
    // Block 2^32 is refused by the checks.
    const bool checked = first || blockCounterSpent(transfer);
    uint32_t length = 0;
    if (checked || !blockInReadAhead(ahead, offset, blockSize, length)) {
        int fd = checked ? -1 : heldDescriptor(loop, session.OpenFile, ahead.Generation);
        struct stat status = ahead.Status;
        uint64_t generation = ahead.Generation;
        if (fd < 0) {
            const std::optional<struct stat> now = passFileChecks(loop, slot);
            if (!now)
                return -1;
            uint64_t size = 0;
            fd = descriptorForBlock(loop, session.OpenFile, *now, size);
            if (fd < 0) {
                rejectUnservable(loop, slot);
                return -1;
            }
            status = *now;
            generation = descriptorGeneration(loop, session.OpenFile);
        }
        const bool keep = first && ahead.Held && showsSameContent(status, ahead.Status) &&
            blockInReadAhead(ahead, offset, blockSize, length);
        if (keep)
            ahead.Generation = generation;
        const bool read = keep || readWindowAhead(session, fd, block, status, generation);
        finishBlockRead(loop, session.OpenFile);
        if (!read) {
            rejectUnservable(loop, slot);
            return -1;
        }
        blockInReadAhead(ahead, offset, blockSize, length);
    }
    std::memcpy(payload, ahead.Bytes.data() + (offset - ahead.Offset), length);
    return length;
}

// Block `block` of a window of two or more into the next window buffer,
// with its lines, queued to go out with the window's batch; false after a
// rejection, whose ERROR went out after the blocks queued before it.
bool queueWindowBlock(ServiceLoop& loop, int slot, uint32_t block)
{
    Session& session = loop.Table.Sessions[slot];
    NetDatagram& buffer = windowBuffer(loop, slot);
    const ssize_t count = windowBlock(loop, slot, block, buffer.Data + DataHeaderSize);
    if (count < 0)
        return false;
    const TransferStep sent = blockSent(session.Transfer, block, static_cast<uint32_t>(count), currentTime());
    writeTransferLines(loop, slot, sent);
    writeDataHeader(buffer.Data, block);
    queueWindowBuffer(loop, static_cast<int>(count) + DataHeaderSize);
    return true;
}

// Up to `most` blocks of a window of two or more from block `block` on,
// read and logged one by one and sent in one batch.
void sendWindowBlocks(ServiceLoop& loop, int slot, uint32_t block, uint32_t most)
{
    const Session& session = loop.Table.Sessions[slot];
    for (uint32_t queued = 0; queued < most; ++queued) {
        if (!queueWindowBlock(loop, slot, block))
            return;
        const TransferStep due = dueSend(session.Transfer);
        if (due.Action != TransferAction::SendBlock)
            break;
        block = due.Block;
    }
    sendQueuedWindow(loop, slot);
}

// The blocks a pass sends of a window of two or more: as many as fit in
// WindowBytesLimit, the first always; the other slots have their turns
// after them, as in every pass. Nothing looks for the client's datagrams
// between two blocks, so that the blocks go out in one batch: the look is
// the pass's, before them. When it found a datagram of the client waiting,
// only the first block goes, and the next pass takes the datagram before
// the rest. Windows are an option beyond RFC 1350, and a datagram that
// comes while the window goes out is taken at the next pass either way.
uint32_t windowBlocksThisPass(ServiceLoop& loop, int slot)
{
    if (clientDatagramMarked(loop, slot))
        return 1;
    const uint32_t blockSize = loop.Table.Sessions[slot].Transfer.Options.BlockSize;
    return std::max<uint32_t>(1, static_cast<uint32_t>(WindowBytesLimit / blockSize));
}

// Sends what is due: the OACK, or up to `most` blocks (one in lock-step).
void sendDue(ServiceLoop& loop, int slot, uint32_t most)
{
    Session& session = loop.Table.Sessions[slot];
    const TransferStep due = dueSend(session.Transfer);
    if (due.Action == TransferAction::SendOack) {
        sendOack(loop, slot);
        return;
    }
    if (due.Action != TransferAction::SendBlock)
        return;
    if (isWindowed(session.Transfer)) {
        sendWindowBlocks(loop, slot, due.Block, most);
        return;
    }
    // Lock-step: the checks and the read before every block.
    const std::optional<struct stat> status = passFileChecks(loop, slot);
    if (!status)
        return;
    const ssize_t count = readBlock(loop, session.OpenFile, *status, due.Block - 1, session.Transfer.Options.BlockSize);
    if (count < 0) {
        rejectUnservable(loop, slot);
        return;
    }
    const TransferStep sent = blockSent(session.Transfer, due.Block, static_cast<uint32_t>(count), currentTime());
    writeTransferLines(loop, slot, sent);
    writeDataHeader(loop.PacketBuffer->Data, due.Block);
    sendToSessionClient(loop, slot, static_cast<int>(count) + DataHeaderSize);
}

} // namespace

void serviceSession(ServiceLoop& loop, int slot)
{
    Session& session = loop.Table.Sessions[slot];
    if (session.Opcode == OpcodeNone)
        return;
    if (session.Opcode != OpcodeReadRequest) {
        rejectByKind(loop, slot);
        return;
    }
    if (!isAcceptedTransferMode(session.TransferMode)) {
        rejectUnsupportedMode(loop, slot);
        return;
    }
    if (session.Remap == RemapOutcome::Refused || session.Remap == RemapOutcome::PastBound) {
        rejectByRemapRules(loop, slot);
        return;
    }
    if (session.Transfer.AwaitingAck) {
        pollForAck(loop, slot);
        return;
    }
    // Within a window the client may already say that blocks were lost.
    if (windowGoingOut(session.Transfer) && receiveFromClient(loop, slot)) {
        takeClientDatagram(loop, slot);
        if (session.Opcode == OpcodeNone)
            return;
    }
    sendDue(loop, slot, isWindowed(session.Transfer) ? windowBlocksThisPass(loop, slot) : 1);
}

void sendNextBlock(ServiceLoop& loop, int slot)
{
    sendDue(loop, slot, 1);
}

void pollForAck(ServiceLoop& loop, int slot)
{
    // Only a datagram that moves the session on spares the time-out test: a
    // pass that took any other datagram still makes it, so a flood on the
    // session's port cannot hold a resend back.
    if (receiveFromClient(loop, slot) && takeClientDatagram(loop, slot))
        return;
    Session& session = loop.Table.Sessions[slot];
    const TransferStep step = timeChecked(session.Transfer, currentTime());
    if (step.Action == TransferAction::AbortDead)
        abortSession(loop, slot,
            "Remote client don't seem alive anymore. Aborting the session with " + clientEndpoint(loop, slot) + ".",
            ErrorNotDefined, "SERVER TIMEOUT. GOOD BYE.");
}

bool allocWindowBuffers(ServiceLoop& loop)
{
    const int capacity = packetCapacity();
    const int fit = static_cast<int>(WindowBytesLimit / static_cast<size_t>(capacity - DataHeaderSize));
    const int count = std::clamp(fit, 1, std::max(1, Settings.MaxWindowSize));
    DatagramLayer& layer = datagramLayer();
    for (int i = 0; i < count; ++i) {
        NetDatagram* buffer = layer.allocDatagram(capacity);
        if (buffer == nullptr)
            return false;
        loop.WindowBuffers.push_back(buffer);
    }
    return true;
}

void freeWindowBuffers(ServiceLoop& loop)
{
    for (NetDatagram* buffer : loop.WindowBuffers)
        datagramLayer().freeDatagram(buffer);
    loop.WindowBuffers.clear();
    loop.WindowQueued = 0;
}
