// Block transfer: the service pass of one session slot, run by the main loop
// for every slot on every pass while sessions are active. It does the
// DATA/ACK exchange: at most one non-blocking poll of the session's socket
// and the file work of at most one block per pass, resending what is late
// and giving up after RetryCount resends. Without negotiated options that is
// RFC 1350's lock-step in 512-byte blocks; with them the OACK goes out first
// (after the checks) and waits for ACK 0, blocks have the negotiated size,
// and a window of blocks goes out, one per pass, before its ACK is awaited.
#pragma once

struct Session;

void serviceSession(int slot);

// The session's resend time-out in seconds: its negotiated timeout once the
// options are acknowledged, else RetryTimeout.
double sessionTimeout(const Session& session);

// Sends what is due (the OACK, or the next block): checks the name and the
// file, then reads from the open-file cache, which opens the file again
// whenever the path's status shows another file or a change to it.
void sendNextBlock(int slot);

// Takes the ACK awaited (or a client's ERROR), or applies the resend rule.
void pollForAck(int slot);
