#include "tftp/rejections.h"

#include "core/log.h"
#include "tftp/abort_session.h"
#include "tftp/packets.h"
#include "tftp/remap_rules.h"
#include "tftp/session_table.h"

void rejectByKind(int slot)
{
    if (Table.Sessions[slot].Opcode == OpcodeWriteRequest) {
        abortSession(slot,
            "Write operation requested. Request from " + clientEndpoint(slot) +
                " rejected (Tuskeld is a read-only TFTP server).",
            ErrorIllegalOperation, "THIS SERVER ALLOWS READ-ONLY ACCESS ONLY");
    } else {
        abortSession(slot, "Unknown operation requested. Request from " + clientEndpoint(slot) + " rejected.",
            ErrorIllegalOperation, "Unknown TFTP operation");
    }
}

void rejectUnsupportedMode(int slot)
{
    abortSession(slot,
        "Error: mode \"" + Table.Sessions[slot].TransferMode + "\" is not supported. Request from " +
            clientEndpoint(slot) + " rejected.",
        ErrorNotDefined, "UNSUPPORTED TRANSFER MODE");
}

void rejectSuspiciousName(int slot)
{
    abortSession(slot,
        "A request for a suspicious filename has been rejected (" + servedName(Table.Sessions[slot]) + ") from " +
            clientEndpoint(slot),
        ErrorNotDefined, "ILLEGAL FILENAME");
}

void rejectByRemapRules(int slot)
{
    const Session& session = Table.Sessions[slot];
    if (session.Remap == RemapOutcome::Refused)
        abortSession(slot,
            "The remap rules refused the request for " + session.Filename + " from " + clientEndpoint(slot) + ".",
            ErrorAccessViolation, "Access denied");
    else
        abortSession(slot,
            "The remap rules went past " + unsignedDecimal(RemapApplicationLimit) + " rule applications or " +
                unsignedDecimal(RemapNameLimit) + " bytes of name on the request for " + session.Filename + " from " +
                clientEndpoint(slot) + ". The request has been refused.",
            ErrorAccessViolation, "Access denied");
}

void rejectMissingFile(int slot, const std::string& path)
{
    abortSession(slot, "Error: File " + path + " doesn't exists. Request from " + clientEndpoint(slot) + " rejected.",
        ErrorFileNotFound, "FILE NOT FOUND");
}

void rejectUnopenable(int slot, const std::string& path)
{
    abortSession(slot,
        "Error: File " + path + " could not be opened! Request from " + clientEndpoint(slot) + " rejected.",
        ErrorFileNotFound, "FILE NOT FOUND");
}
