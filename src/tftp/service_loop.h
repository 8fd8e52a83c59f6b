// What one service loop owns: its session table (with its sockets and socket
// sets), its packet buffer and the datagram received last, the path served
// last, its open-file cache, its lease of the spare descriptor, its part in
// the hand-offs and its number. The main thread makes one at start-up and
// keeps it to the end; with Workers each worker thread makes its own. No
// other thread touches a loop's record.
//
// What the loops share is not here: the settings and the log (read-only once
// the loops start, the log's writes under its lock), the hand-off routes and
// reservations (tftp/hand_off, under their locks), the descriptor table and
// the spare (core/descriptors, under the descriptor lock), and the count of
// sessions over all loops (tftp/session_table, atomic).
#pragma once

#include "core/descriptors.h"
#include "tftp/hand_off.h"
#include "tftp/open_files.h"
#include "tftp/session_table.h"

#include <SDL_net.h>

#include <string>

struct ServiceLoop {
    int Number = 0; // 0: the main thread's; workers are 1 to Workers
    SessionTable Table;
    UDPpacket* PacketBuffer = nullptr; // every datagram received and sent
    std::string ReceivedData;          // the bytes of the datagram received last
    std::string ServedPath;            // the path formed for the request admitted last
    OpenFileCache OpenFiles;
    SpareLease Spare;
    LoopHandOffs HandOffs; // no Shared record for the one loop of a server without workers
};

// The record of the loop the calling thread runs: the main thread's (and any
// thread not started as a loop) unless the thread named its own.
inline ServiceLoop MainServiceLoop;
inline thread_local ServiceLoop* CallingServiceLoop = &MainServiceLoop;

#define Table (CallingServiceLoop->Table)
#define PacketBuffer (CallingServiceLoop->PacketBuffer)
#define ReceivedData (CallingServiceLoop->ReceivedData)
#define ThisLoopHandOffs (CallingServiceLoop->HandOffs)

// The first occupied slot, and the one after slot; 0 when there is none.
inline int firstActiveSlot()
{
    return Table.NextActive[0];
}
inline int nextActiveSlot(int slot)
{
    return Table.NextActive[slot];
}
