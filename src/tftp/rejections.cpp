/*
 * Words each refusal twice, once for the log and once for the client, and hands both to
 * abortSession with the error code. The slot must already hold the request, since the texts quote
 * its fields and its client's address. They are built as arguments, hence before abortSession runs
 * and closes the session.
 */
#include "tftp/rejections.h"

#include "tftp/abort_session.h"
#include "tftp/packets.h"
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
    // The protocol has no error code for a bad mode, so the client learns the reason from the text
    // alone.
    abortSession(slot,
        "Error: mode \"" + Table.Sessions[slot].TransferMode + "\" is not supported. Request from " +
            clientEndpoint(slot) + " rejected.",
        ErrorNotDefined, "UNSUPPORTED TRANSFER MODE");
}

void rejectSuspiciousName(int slot)
{
    abortSession(slot,
        "A request for a suspicious filename has been rejected (" + Table.Sessions[slot].Filename + ") from " +
            clientEndpoint(slot),
        ErrorNotDefined, "ILLEGAL FILENAME");
}

void rejectMissingFile(int slot, const std::string& path)
{
    abortSession(slot, "Error: File " + path + " doesn't exists. Request from " + clientEndpoint(slot) + " rejected.",
        ErrorFileNotFound, "FILE NOT FOUND");
}

void rejectUnopenable(int slot, const std::string& path)
{
    // The client gets the same answer as for a missing file; only the log line tells the two
    // apart.
    abortSession(slot,
        "Error: File " + path + " could not be opened! Request from " + clientEndpoint(slot) + " rejected.",
        ErrorFileNotFound, "FILE NOT FOUND");
}
