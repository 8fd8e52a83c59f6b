/*
 * Ends a session through the loop's shared PacketBuffer, so whatever datagram the buffer held is
 * overwritten.
 */
#include "tftp/abort_session.h"

#include "core/log.h"
#include "tftp/packets.h"
#include "tftp/session_table.h"

void abortSession(ServiceLoop& loop, int slot, std::string_view logText, uint16_t errorCode, std::string_view errorText)
{
    logMessage(logText, 1);
    const std::string packet = buildErrorPacket(errorCode, errorText);
    stringToPacket(loop.PacketBuffer, packet);
    sendToSessionClient(loop, slot, static_cast<int>(packet.size()));
    // Last, because the send still needs the slot's client and socket.
    closeSession(loop, slot);
}
