// What one service loop owns: its session table (with its sockets and socket
// sets), its packet buffer, its window buffers and the datagram received
// last, the path served last, its open-file cache, its lease of the spare
// descriptor, its part in the hand-offs and its number. The main thread
// makes one at start-up and keeps it to the end; with Workers each worker
// thread makes its own. No other thread touches a loop's record.
//
// What the loops share is not here: the settings and the log (read-only once
// the loops start, the log's writes under its lock), the hand-off routes and
// reservations (tftp/hand_off, under their locks), the descriptor table and
// the spare (core/descriptors, under the descriptor lock), and the count of
// sessions over all loops (tftp/session_table, atomic).
#pragma once

#include "core/datagram_layer.h"
#include "core/descriptors.h"
#include "tftp/hand_off.h"
#include "tftp/open_files.h"
#include "tftp/session_table.h"

#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

struct ServiceLoop {
    int Number = 0; // 0: the main thread's; workers are 1 to Workers
    SessionTable Table;
    NetDatagram* PacketBuffer = nullptr; // every datagram received and sent
    std::string ReceivedData;            // the bytes of the datagram received last
    // A window's blocks for one session, queued (the first WindowQueued)
    // while the pass reads them and sent in one batch; as many as one pass
    // sends of the largest blocks within MaxWindowSize (allocWindowBuffers).
    std::vector<NetDatagram*> WindowBuffers;
    int WindowQueued = 0;
    // The local address the request being judged was sent to, which its
    // session's socket is bound to; 0.0.0.0 when the layer cannot tell.
    NetAddress RequestLocal;
    // The server socket, which every session sends from with SinglePort=1
    // on SDL_net's layer (a send from several loops at once is one system
    // call each); only the main thread receives on it.
    NetSocket* ServerSocket = nullptr;
    // What the sessions' sockets took for the server port, in the order they
    // took it: the one loop's pass takes it before the server socket, a
    // worker gives it back to the main thread after each pass.
    std::deque<GivenBackDatagram> GivenBack;
    // False in the drain after ESC: a request from the server port is dropped.
    bool TakesRequests = true;
    // The path looked up, checked and opened for the block being sent:
    // RootDir followed by the name as requested, or, with folders served, by
    // the name as it normalises. Reused so that a block costs no allocation.
    std::string ServedPath;
    OpenFileCache OpenFiles;
    SpareLease Spare;
    LoopHandOffs HandOffs; // no Shared record for the one loop of a server without workers
    // A worker's: the socket that only wakes it, its port (network byte
    // order) and its thread, which the main thread starts and joins.
    NetSocket* WakeSocket = nullptr;
    uint16_t WakePort = 0;
    std::thread Thread;
};
