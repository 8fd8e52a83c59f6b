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
#include "tftp/session_table.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path looked up, checked and opened for the block being sent: RootDir
// followed by the name as requested, or, with folders served, by the name as
// it normalises. Reused so that a block costs no allocation.
std::string ServedPath;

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
    const ssize_t count = size == 0 ? 0 : pread(fd, PacketBuffer->data + DataHeaderSize, size, static_cast<off_t>(offset));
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
    if (!formServedPath(session.Filename)) {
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
    if (!status || !S_ISREG(status->st_mode) || session.BlockNumber == UINT32_MAX) {
        rejectUnservable(slot);
        return std::nullopt;
    }
    return status;
}

// In lock-step the state follows from BlockNumber and AwaitingAck alone;
// only windows keep the last acknowledged block apart.
uint32_t lastAcknowledged(const Session& session)
{
    if (session.OackPending)
        return 0;
    if (session.Options.WindowSize > 1)
        return session.AckedBlock;
    return session.AwaitingAck ? session.BlockNumber - 1 : session.BlockNumber;
}

// Sending goes on from the block after the last acknowledged one.
void rewindToAcknowledged(Session& session)
{
    session.BlockNumber = lastAcknowledged(session);
    session.LastBlockSent = 0;
    session.AwaitingAck = 0;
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
    // ResendCount is 0 only for the first OACK: ACK 0 ends the resends.
    if (session.ResendCount == 0 && logEnabled(1))
        logMessage("Negotiated options for " + session.Filename + " with " + clientEndpoint(slot) + ": " +
                describeOack(session.Options, *size),
            1);
    if (logEnabled(3))
        logMessage("Sent options acknowledgement for " + session.Filename + ".", 3);
    const std::string oack = buildOack(session.Options, *size);
    stringToPacket(oack);
    sendToSessionClient(slot, static_cast<int>(oack.size()));
    session.AwaitingAck = 1;
    session.LastSendTime = currentTime();
}

void logInvalidAck(int slot)
{
    if (logEnabled(2))
        logMessage("Got an invalid ACK for " + Table.Sessions[slot].Filename + " from " + clientEndpoint(slot) +
                ". This ACK has been ignored.",
            2);
}

// An ACK that moves the session on: its line, the round trip it ends, and
// the resends counted again from 0.
void takeMovingAck(int slot)
{
    Session& session = Table.Sessions[slot];
    if (logEnabled(3))
        logMessage("Got a valid ACK for " + session.Filename + " from " + clientEndpoint(slot) + ".", 3);
    session.LastRoundTrip = currentTime() - session.LastSendTime;
    session.ResendCount = 0;
}

// An ACK that moves the window: of a block after the last acknowledged one,
// up to the highest one sent, also before the window went back. Windows are
// at most 65535 blocks, so the 16 bits on the wire tell the block.
std::optional<uint32_t> windowMovingBlock(const Session& session, uint16_t wire)
{
    const uint32_t acknowledged = lastAcknowledged(session);
    const uint32_t highest = std::max(session.HighestBlockSent, session.BlockNumber);
    const uint32_t ahead = static_cast<uint16_t>(wire - static_cast<uint16_t>(acknowledged));
    if (ahead == 0 || ahead > highest - acknowledged)
        return std::nullopt;
    return acknowledged + ahead;
}

// The ACK of block n ends the transfer only when block n was short when it
// was last sent.
bool endsTransfer(const Session& session, uint32_t acknowledged)
{
    if (acknowledged == session.BlockNumber)
        return session.LastBlockSent != 0;
    return acknowledged == session.FinalBlock;
}

// A copy of the ACK of the last acknowledged block, while the window is out,
// says the window's first block was lost: sending goes back to it, once per
// window (later copies come while the resent window goes out), so that
// copies never multiply traffic. At most RetryCount such resends until an
// ACK moves the window: a client sending copies alone cannot keep its
// session forever. They are counted apart from the time-outs, so that stale
// copies never hasten the give-up of a client that is alive. A window of 1
// is plain lock-step, where no ACK causes a resend.
bool copyResendsWindow(const Session& session, uint16_t wire)
{
    return session.Options.WindowSize >= 2 && session.AwaitingAck &&
        wire == static_cast<uint16_t>(lastAcknowledged(session)) && session.CopyResends < Settings.RetryCount;
}

// Takes what the session's client sent into ReceivedData and acts on it.
// Returns false when the datagram was ignored.
bool takeClientDatagram(int slot)
{
    Session& session = Table.Sessions[slot];
    ReceivedData = packetToString();
    // RFC 1350: an ERROR ends the transfer; UEFI ends its size probe so.
    if (Settings.Negotiate == 1) {
        if (const auto error = parseErrorPacket(ReceivedData)) {
            logMessage("The client " + clientEndpoint(slot) + " ended the session with ERROR " +
                    unsignedDecimal(error->Code) + ": " + error->Text,
                1);
            closeSession(slot);
            return true;
        }
    }
    if (session.OackPending) {
        if (!isExpectedAck(ReceivedData, 0)) {
            logInvalidAck(slot);
            return false;
        }
        takeMovingAck(slot);
        session.OackPending = 0;
        session.AwaitingAck = 0;
        return true;
    }
    const std::optional<uint16_t> wire = ackedWireBlock(ReceivedData);
    const std::optional<uint32_t> acknowledged = wire ? windowMovingBlock(session, *wire) : std::nullopt;
    if (!acknowledged) {
        logInvalidAck(slot);
        if (!wire || !copyResendsWindow(session, *wire))
            return false;
        ++session.CopyResends;
        rewindToAcknowledged(session);
        return true;
    }
    takeMovingAck(slot);
    session.CopyResends = 0;
    session.AckedBlock = *acknowledged;
    if (endsTransfer(session, *acknowledged)) {
        closeSession(slot);
        return true;
    }
    // An ACK of an earlier block of the window says the rest was lost; one
    // past it, that the client has blocks sent before the window went back.
    session.BlockNumber = session.AckedBlock;
    session.LastBlockSent = 0;
    session.AwaitingAck = 0;
    return true;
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

} // namespace

// Until ACK 0 the OACK is resent every RetryTimeout, so that a forged
// request cannot hold a slot for a long negotiated timeout.
double sessionTimeout(const Session& session)
{
    if (session.OackPending || session.Options.Timeout == 0)
        return Settings.RetryTimeout;
    return session.Options.Timeout;
}

void serviceSession(int slot)
{
    const Session& session = Table.Sessions[slot];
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
    if (session.AwaitingAck) {
        pollForAck(slot);
        return;
    }
    // Within a window the client may already say that blocks were lost.
    if (session.BlockNumber != lastAcknowledged(session) && receiveFromClient(slot)) {
        takeClientDatagram(slot);
        if (session.Opcode == OpcodeNone)
            return;
    }
    sendNextBlock(slot);
}

void sendNextBlock(int slot)
{
    Session& session = Table.Sessions[slot];
    if (session.OackPending) {
        sendOack(slot);
        return;
    }
    const std::optional<struct stat> status = passFileChecks(slot);
    if (!status)
        return;
    const uint32_t blockSize = session.Options.BlockSize;
    const uint32_t acknowledged = lastAcknowledged(session);
    const ssize_t count = readBlock(session.OpenFile, *status, session.BlockNumber, blockSize);
    if (count < 0) {
        rejectUnservable(slot);
        return;
    }
    ++session.BlockNumber;
    if (logEnabled(3))
        logMessage("Sent block #" + unsignedDecimal(session.BlockNumber) + " of file " + session.Filename + ".", 3);
    writeDataHeader(PacketBuffer->data, session.BlockNumber);
    sendToSessionClient(slot, static_cast<int>(count) + DataHeaderSize);
    session.LastSendTime = currentTime();
    session.LastBlockSent = count < static_cast<ssize_t>(blockSize) ? 1 : 0;
    session.HighestBlockSent = std::max(session.HighestBlockSent, session.BlockNumber);
    if (session.LastBlockSent)
        session.FinalBlock = session.BlockNumber;
    else if (session.FinalBlock == session.BlockNumber)
        session.FinalBlock = 0;
    // The window is out when it is full or a short block ended the file.
    session.AwaitingAck =
        session.LastBlockSent || session.BlockNumber - acknowledged >= session.Options.WindowSize ? 1 : 0;
}

void pollForAck(int slot)
{
    // Only a datagram that moves the session on spares the time-out test: a
    // pass that took any other datagram still makes it, so a flood on the
    // session's port cannot hold a resend back.
    if (receiveFromClient(slot) && takeClientDatagram(slot))
        return;
    Session& session = Table.Sessions[slot];
    // The time-out runs from the last packet sent; the absolute difference
    // makes a clock stepped back count as an expiry too.
    if (!(std::fabs(currentTime() - session.LastSendTime) > sessionTimeout(session)))
        return;
    if (session.ResendCount < Settings.RetryCount) {
        ++session.ResendCount;
        rewindToAcknowledged(session);
        return;
    }
    abortSession(slot, "Remote client don't seem alive anymore. Aborting the session with " + clientEndpoint(slot) + ".",
        ErrorNotDefined, "SERVER TIMEOUT. GOOD BYE.");
}
