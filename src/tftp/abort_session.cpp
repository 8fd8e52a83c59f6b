#include "tftp/abort_session.h"

#include "core/log.h"
#include "tftp/packets.h"
#include "tftp/session_table.h"

void abortSession(int slot, std::string_view logText, uint16_t errorCode, std::string_view errorText)
{
    logMessage(logText, 1);
    const std::string packet = buildErrorPacket(errorCode, errorText);
    stringToPacket(PacketBuffer, packet);
    sendToSessionClient(slot, static_cast<int>(packet.size()));
    closeSession(slot);
}
