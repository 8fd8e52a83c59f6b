// Block transfer: the service pass of one session slot, run by the main loop
// for every slot on every pass while sessions are active. It does the
// DATA/ACK exchange: at most one non-blocking poll of the session's socket
// and the file work of at most one block per pass, resending what is late
// and giving up after RetryCount resends. Without negotiated options that is
// RFC 1350's lock-step in 512-byte blocks; with them the OACK goes out first
// (after the checks) and waits for ACK 0, blocks have the negotiated size,
// and a window of blocks goes out, one per pass, before its ACK is awaited.
#pragma once

void serviceSession(int slot);

// Sends what is due (the OACK, or the next block): checks the name and the
// file, then opens, measures, reads and closes the file again for this one
// packet; nothing is cached.
void sendNextBlock(int slot);

// Takes the ACK awaited (or a client's ERROR), or applies the resend rule.
void pollForAck(int slot);
