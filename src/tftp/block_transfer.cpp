#include "tftp/block_transfer.h"

#include "core/clock.h"
#include "core/descriptors.h"
#include "core/log.h"
#include "core/settings.h"
#include "tftp/abort_session.h"
#include "tftp/packets.h"
#include "tftp/rejections.h"
#include "tftp/request_checks.h"
#include "tftp/served_names.h"
#include "tftp/session_table.h"

#include <cmath>
#include <cstdint>
#include <fcntl.h>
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

// Reads block (blockNumber + 1) into PacketBuffer after the DATA header.
// Returns the bytes read, or -1 when the file cannot be served.
ssize_t readBlock(const std::string& path, uint32_t blockNumber)
{
    // Non-blocking and without a controlling terminal, and checked again on
    // the descriptor: the path may have been replaced by a FIFO or a device
    // since its status was read.
    const int fd = openWithSpareDescriptor(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        retakeSpareDescriptor();
        return -1;
    }
    ssize_t count = -1;
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        const uint64_t offset = static_cast<uint64_t>(blockNumber) * BlockSize;
        const uint64_t length = static_cast<uint64_t>(status.st_size);
        const uint64_t size = length >= offset + BlockSize ? BlockSize : (length > offset ? length - offset : 0);
        // A short read (the file shrank since fstat) sends what was read.
        count = size == 0 ? 0 : pread(fd, PacketBuffer->data + DataHeaderSize, size, static_cast<off_t>(offset));
    }
    close(fd);
    retakeSpareDescriptor();
    return count;
}

} // namespace

void serviceSession(int slot)
{
    const Session& session = Table.Sessions[slot];
    if (session.Opcode == 0)
        return;
    if (session.Opcode != 1) {
        rejectByKind(slot);
        return;
    }
    if (!isAcceptedTransferMode(session.TransferMode)) {
        rejectUnsupportedMode(slot);
        return;
    }
    if (session.AwaitingAck)
        pollForAck(slot);
    else
        sendNextBlock(slot);
}

void sendNextBlock(int slot)
{
    Session& session = Table.Sessions[slot];
    if (!formServedPath(session.Filename)) {
        rejectSuspiciousName(slot);
        return;
    }
    const std::optional<struct stat> status = readPathStatus(ServedPath);
    if (!fileExists(ServedPath, status)) {
        rejectMissingFile(slot, ServedPath);
        return;
    }
    // Block 2^32 would wrap the counter and send the file again from its
    // start; such a file is refused like one that cannot be opened, and so is
    // anything but a regular file, before it is opened.
    const bool servable = status && S_ISREG(status->st_mode) && session.BlockNumber != UINT32_MAX;
    const ssize_t count = servable ? readBlock(ServedPath, session.BlockNumber) : -1;
    if (count < 0) {
        rejectUnopenable(slot, ServedPath);
        return;
    }
    ++session.BlockNumber;
    if (logEnabled(3))
        logMessage("Sent block #" + unsignedDecimal(session.BlockNumber) + " of file " + session.Filename + ".", 3);
    writeDataHeader(PacketBuffer->data, session.BlockNumber);
    sendToSessionClient(slot, static_cast<int>(count) + DataHeaderSize);
    session.AwaitingAck = 1;
    session.LastSendTime = currentTime();
    // Set on every send: a short block whose resend is full (the file grew)
    // is no longer the last one.
    session.LastBlockSent = count < static_cast<ssize_t>(BlockSize) ? 1 : 0;
}

namespace {

// The ACK of the block out: the transfer ends when that block was short when
// it was last sent, otherwise the next block is due.
void acceptAck(int slot)
{
    Session& session = Table.Sessions[slot];
    if (logEnabled(3))
        logMessage("Got a valid ACK for " + session.Filename + " from " + clientEndpoint(slot) + ".", 3);
    session.ResendCount = 0;
    if (session.LastBlockSent)
        closeSession(slot);
    else
        session.AwaitingAck = 0;
}

// Takes at most one datagram from the session's socket; true when it was
// the ACK awaited, which acceptAck has then handled. Anything else (a
// stranger's datagram, a malformed one, a duplicate ACK) changes nothing.
bool takeAwaitedAck(int slot)
{
    Session& session = Table.Sessions[slot];
    // The pass has looked at every socket at once; only one that had a
    // datagram then is polled.
    UDPsocket socket = Table.SessionSockets[slot];
    if (!SDLNet_SocketReady(socket) || SDLNet_UDP_Recv(socket, PacketBuffer) != 1)
        return false;
    if (PacketBuffer->address.host != session.RemoteIP ||
        PacketBuffer->address.port != static_cast<uint16_t>(session.RemoteTID))
        return false; // not this session's client
    ReceivedData = packetToString();
    if (!isExpectedAck(ReceivedData, session.BlockNumber)) {
        if (logEnabled(2))
            logMessage("Got an invalid ACK for " + session.Filename + " from " + clientEndpoint(slot) +
                    ". This ACK has been ignored.",
                2);
        return false;
    }
    acceptAck(slot);
    return true;
}

} // namespace

void pollForAck(int slot)
{
    // Only the ACK awaited spares the time-out test: a pass that took any
    // other datagram still makes it, so a flood on the session's port cannot
    // hold a resend back.
    if (takeAwaitedAck(slot))
        return;
    Session& session = Table.Sessions[slot];
    // The absolute difference: a clock stepped back counts as an expiry too.
    if (!(std::fabs(currentTime() - session.LastSendTime) > Settings.RetryTimeout))
        return;
    if (session.ResendCount < Settings.RetryCount) {
        --session.BlockNumber;
        session.AwaitingAck = 0;
        ++session.ResendCount;
        return;
    }
    abortSession(slot, "Remote client don't seem alive anymore. Aborting the session with " + clientEndpoint(slot) + ".",
        0, "SERVER TIMEOUT. GOOD BYE.");
}
