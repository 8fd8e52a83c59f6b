// Block transfer: the service pass of one session slot, run by the main loop
// for every slot on every pass while sessions are active. It is the sockets
// and files around the transfer's rules (tftp/transfer_state): at most one
// non-blocking poll of the session's socket per pass, whose datagram it hands
// to the rules as an ACK, an ERROR or anything else; the checks of the name
// and the file and the read before each packet the rules say is due; the
// sends, the log lines the rules list, and the end of the session they call
// for. Without negotiated options that is RFC 1350's lock-step in 512-byte
// blocks; with them the OACK goes out first (after the checks) and waits for
// ACK 0, blocks have the negotiated size, and a window of blocks goes out,
// one per pass, before its ACK is awaited.
#pragma once

void serviceSession(int slot);

// Sends what is due (the OACK, or the next block): checks the name and the
// file, then reads from the open-file cache, which opens the file again
// whenever the path's status shows another file or a change to it.
void sendNextBlock(int slot);

// Takes the ACK awaited (or a client's ERROR), or applies the resend rule.
void pollForAck(int slot);
