// Block transfer: the service pass of one session slot, run by the main loop
// for every slot on every pass while sessions are active. It does the
// lock-step DATA/ACK exchange: at most one non-blocking poll of the session's
// socket and the file work of at most one 512-byte block per pass, resending
// a block whose ACK is late and giving up after RetryCount resends.
#pragma once

void serviceSession(int slot);

// Sends the block due: checks the name and the file, then opens, measures,
// reads and closes the file again for this one block; nothing is cached.
void sendNextBlock(int slot);

// Takes the ACK of the block out, or applies the resend rule.
void pollForAck(int slot);
