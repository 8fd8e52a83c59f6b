/*
 * Turns a failed request check into a log line for the operator and an ERROR packet for the
 * client. The functions differ in the texts and the error code they hand to abortSession: the log
 * line names the client and the details, the packet carries a short fixed text. The slot must
 * still hold its session at the call, since the log line is built from it.
 */
#include "tftp/rejections.h"

#include "core/log.h"
#include "tftp/abort_session.h"
#include "tftp/packets.h"
#include "tftp/remap_rules.h"
#include "tftp/session_table.h"

void rejectByKind(ServiceLoop& loop, int slot)
{
    // Every opcode but a write takes the second branch, even a read, so the caller must have ruled
    // reads out.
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
        "A request for a suspicious filename has been rejected (" + servedName(loop.Table.Sessions[slot]) + ") from " +
            clientEndpoint(loop, slot),
        ErrorNotDefined, "ILLEGAL FILENAME");
}

void rejectByRemapRules(ServiceLoop& loop, int slot)
{
    const Session& session = loop.Table.Sessions[slot];
    // Any outcome but Refused is logged as past the limits, so the call is only for a request the
    // rules did not let through. The client gets the same answer either way; the log alone tells
    // the two apart.
    if (session.Remap == RemapOutcome::Refused)
        abortSession(loop, slot,
            "The remap rules refused the request for " + session.Filename + " from " + clientEndpoint(loop, slot) + ".",
            ErrorAccessViolation, "Access denied");
    else
        abortSession(loop, slot,
            "The remap rules went past " + unsignedDecimal(RemapApplicationLimit) + " rule applications or " +
                unsignedDecimal(RemapNameLimit) + " bytes of name on the request for " + session.Filename + " from " +
                clientEndpoint(loop, slot) + ". The request has been refused.",
            ErrorAccessViolation, "Access denied");
}

void rejectMissingFile(ServiceLoop& loop, int slot, const std::string& path)
{
    abortSession(loop, slot,
        "Error: File " + path + " doesn't exists. Request from " + clientEndpoint(loop, slot) + " rejected.",
        ErrorFileNotFound, "FILE NOT FOUND");
}

// The client gets the same packet as for a missing file; only the log line says that opening
// failed.
void rejectUnopenable(ServiceLoop& loop, int slot, const std::string& path)
{
    abortSession(loop, slot,
        "Error: File " + path + " could not be opened! Request from " + clientEndpoint(loop, slot) + " rejected.",
        ErrorFileNotFound, "FILE NOT FOUND");
}
