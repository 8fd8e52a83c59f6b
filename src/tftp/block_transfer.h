// Block transfer: the service pass of one session slot, run by the main loop
// for every slot on every pass while sessions are active. It is the sockets
// and files around the transfer's rules (tftp/transfer_state): at most one
// non-blocking poll of the session's socket per pass, whose datagram it hands
// to the rules as an ACK, an ERROR or anything else; the checks of the name
// and the file and the reads for the packets the rules say are due; the
// sends, the log lines the rules list, and the end of the session they call
// for. Without negotiated options that is RFC 1350's lock-step in 512-byte
// blocks, checked and read block by block; with them the OACK goes out first
// (after the checks) and waits for ACK 0, blocks have the negotiated size,
// and a window of two or more is checked before its first block, read ahead
// (at most 64 KiB) and sent, up to 64 KiB in one pass in one batch (only its
// first block when the pass found a datagram of the client waiting), before
// its ACK is awaited.
#pragma once

struct ServiceLoop;

// The loop's window buffers, through the datagram layer, with its packet
// buffer and of its capacity: as many as one pass sends of the largest
// blocks, within MaxWindowSize (a pass of more blocks sends them in several
// batches). False when one cannot be had; freeWindowBuffers frees those
// made.
bool allocWindowBuffers(ServiceLoop& loop);
void freeWindowBuffers(ServiceLoop& loop);

void serviceSession(ServiceLoop& loop, int slot);

// Sends what is due (the OACK, or the next block): checks the name and the
// file (in a window before its first block only), then reads from the
// open-file cache, which opens the file again whenever the path's status
// shows another file or a change to it.
void sendNextBlock(ServiceLoop& loop, int slot);

// Takes the ACK awaited (or a client's ERROR), or applies the resend rule.
void pollForAck(ServiceLoop& loop, int slot);
