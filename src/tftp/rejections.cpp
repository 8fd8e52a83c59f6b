#include "tftp/rejections.h"

#include "tftp/abort_session.h"
#include "tftp/packets.h"
#include "tftp/session_table.h"

void rejectByKind(ServiceLoop& loop, int slot)
{
    if (loop.Table.Sessions[slot].Opcode == OpcodeWriteRequest) {
        abortSession(loop, slot,
            "Write operation requested. Request from " + clientEndpoint(loop, slot) +
                " rejected (Tuskeld is a read-only TFTP server).",
            ErrorIllegalOperation, "THIS SERVER ALLOWS READ-ONLY ACCESS ONLY");
    } else {
        abortSession(loop, slot,
            "Unknown operation requested. Request from " + clientEndpoint(loop, slot) + " rejected.",
            ErrorIllegalOperation, "Unknown TFTP operation");
    }
}

void rejectUnsupportedMode(ServiceLoop& loop, int slot)
{
    abortSession(loop, slot,
        "Error: mode \"" + loop.Table.Sessions[slot].TransferMode + "\" is not supported. Request from " +
            clientEndpoint(loop, slot) + " rejected.",
        ErrorNotDefined, "UNSUPPORTED TRANSFER MODE");
}

void rejectSuspiciousName(ServiceLoop& loop, int slot)
{
    abortSession(loop, slot,
        "A request for a suspicious filename has been rejected (" + loop.Table.Sessions[slot].Filename + ") from " +
            clientEndpoint(loop, slot),
        ErrorNotDefined, "ILLEGAL FILENAME");
}

void rejectMissingFile(ServiceLoop& loop, int slot, const std::string& path)
{
    abortSession(loop, slot,
        "Error: File " + path + " doesn't exists. Request from " + clientEndpoint(loop, slot) + " rejected.",
        ErrorFileNotFound, "FILE NOT FOUND");
}

void rejectUnopenable(ServiceLoop& loop, int slot, const std::string& path)
{
    abortSession(loop, slot,
        "Error: File " + path + " could not be opened! Request from " + clientEndpoint(loop, slot) + " rejected.",
        ErrorFileNotFound, "FILE NOT FOUND");
}
