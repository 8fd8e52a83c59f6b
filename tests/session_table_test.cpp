// The session table and admission: slot choice, the duplicate test, closing
// a session, and the log lines they write.
#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "support/in_process_server.h"
#include "support/log_capture.h"
#include "tftp/admission.h"
#include "tftp/session_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// inet_addr returns network byte order, the form in which RemoteIP is stored and compared, so this
// value is passed on without conversion.
const uint32_t Loopback = inet_addr("127.0.0.1");

// Server has to be emplaced before reset, which dereferences the optional. TearDown destroys it
// while Captured still exists, because the members of a fixture die after TearDown.
class SessionTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Server.emplace();
        reset(3);
    }

    void TearDown() override { Server.reset(); }

    // A fresh table of maxConn free slots, the log emptied.
    void reset(int32_t maxConn)
    {
        // Settings and Log outlive a test case, so both are put back here. A test that wants
        // another level sets Log.Level after calling reset.
        Settings = ServerSettings{};
        Log.Level = 3;
        Server->resetSessions(maxConn);
        Captured.clear();
    }

    // An occupied slot as admission leaves it, with a real socket.
    static void occupy(int slot, uint16_t clientPort)
    {
        // The client's address and port go into the record before occupySlot, because from then on
        // the slot must be found by them.
        Session& session = inProcessLoop().Table.Sessions[slot];
        session.Filename = "busy" + std::to_string(slot);
        session.TransferMode = "octet";
        session.RemoteIP = Loopback;
        // RemoteTID holds the port in network byte order, widened to 32 bits: on a little-endian
        // machine port 40000 (0x9C40) is kept as 0x409C, which is 16540.
        session.RemoteTID = htons(clientPort);
        session.StartTime = currentTime();
        // Port 0 lets the system pick a free port, so several slots can be occupied without a
        // clash.
        const SocketOpening opening = datagramLayer().open({AnyAddress, 0});
        inProcessLoop().Table.SessionSockets[slot] = opening.Socket;
        // A fatal assertion returns from occupy alone: if the socket can't be opened, the slot is
        // not marked occupied and the calling test runs on.
        ASSERT_NE(opening.Socket, nullptr) << opening.Error.Text;
        occupySlot(inProcessLoop(), slot, OpcodeReadRequest);
    }

    std::optional<InProcessServer> Server;
    LogCapture Captured;
};

struct SlotSnapshot {
    uint16_t Opcode;
    std::string Filename;
    std::string TransferMode;
    uint32_t RemoteIP;
    int32_t RemoteTID;
    double StartTime;
    NetSocket* Socket;
    // Sockets are compared by pointer and start times exactly, so restamping a session counts as a
    // change even when the rest matches.
    bool operator==(const SlotSnapshot&) const = default;
};

std::vector<SlotSnapshot> snapshot()
{
    std::vector<SlotSnapshot> out;
    // Sessions are numbered from 1, and 0 means "no slot", so slot n lands at index n - 1. The
    // tests rely on this when they erase or patch an entry.
    for (size_t slot = 1; slot < inProcessLoop().Table.Sessions.size(); ++slot) {
        const Session& s = inProcessLoop().Table.Sessions[slot];
        out.push_back({s.Opcode, s.Filename, s.TransferMode, s.RemoteIP, s.RemoteTID, s.StartTime,
            inProcessLoop().Table.SessionSockets[slot]});
    }
    return out;
}

TEST_F(SessionTableTest, AdmissionTakesTheLowestFreeSlot)
{
    struct Case {
        const char* Name;
        int32_t MaxConn;
        std::vector<int> Occupied;
        int Expected;
    };
    // With slots 1 and 3 taken the gap at 2 is used, and with only 2 taken slot 1 is, so the
    // choice doesn't simply continue after the last occupied slot.
    const std::vector<Case> cases = {
        {"empty table", 3, {}, 1},
        {"slots 1 and 3 occupied", 3, {1, 3}, 2},
        {"only slot 2 occupied", 3, {2}, 1},
        {"all but MaxConn occupied", 3, {1, 2}, 3},
        {"MaxConn 1", 1, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        reset(c.MaxConn);
        for (const int slot : c.Occupied)
            occupy(slot, static_cast<uint16_t>(30000 + slot));
        std::vector<SlotSnapshot> before = snapshot();
        const double admittedAfter = currentTime();

        // The s suffix keeps the embedded zeros and gives 14 bytes: the opcode 0 1, "a.txt", a
        // zero, "octet", a zero. Without it the text would end at its very first byte.
        admitRequest(inProcessLoop(), Loopback, htons(40000), "\0\1a.txt\0octet\0"s);

        const Session& session = inProcessLoop().Table.Sessions[c.Expected];
        EXPECT_EQ(session.Opcode, OpcodeReadRequest);
        EXPECT_EQ(session.Filename, "a.txt");
        EXPECT_EQ(session.TransferMode, "octet");
        EXPECT_EQ(session.RemoteIP, Loopback);
        EXPECT_EQ(session.RemoteTID, htons(40000));
        EXPECT_EQ(session.Transfer.AwaitingAck, 0);
        EXPECT_EQ(session.Transfer.BlockNumber, 0u);
        EXPECT_EQ(session.Transfer.ResendCount, 0);
        EXPECT_FALSE(session.Transfer.LastBlockSent());
        EXPECT_GE(session.StartTime, admittedAfter);
        EXPECT_LE(session.StartTime, currentTime());
        EXPECT_NE(inProcessLoop().Table.SessionSockets[c.Expected], nullptr);
        EXPECT_EQ(inProcessLoop().Table.NumberOfActiveSessions, c.Occupied.size() + 1);
        // Every other slot is as it was.
        std::vector<SlotSnapshot> after = snapshot();
        // For Expected 2 this drops index 1 from both lists and leaves slots 1 and 3 to be
        // compared.
        before.erase(before.begin() + (c.Expected - 1));
        after.erase(after.begin() + (c.Expected - 1));
        EXPECT_TRUE(before == after);
        EXPECT_EQ(Captured.text(),
            "Create new session: RemoteIP=127.0.0.1 RemoteTID=40000 Filename=a.txt TransferMode=octet "
            "NumberOfActiveSessions=" +
                std::to_string(c.Occupied.size() + 1) + "\n");
    }
}

TEST_F(SessionTableTest, FullTableRefusesWithoutChange)
{
    struct Case {
        int32_t MaxConn;
        int32_t VerboseLevel;
        std::string Line;
    };
    const std::vector<Case> cases = {
        {3, 1,
            "Request from 127.0.0.1:40000 has been ignored, because max. connections limit has been reached! (3)\n"},
        {1, 1,
            "Request from 127.0.0.1:40000 has been ignored, because max. connections limit has been reached! (1)\n"},
        {1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.MaxConn) + " slots, VerboseLevel " + std::to_string(c.VerboseLevel));
        reset(c.MaxConn);
        for (int slot = 1; slot <= c.MaxConn; ++slot)
            occupy(slot, static_cast<uint16_t>(30000 + slot));
        // Set after reset, which puts the level at 3. The capture is not cleared after occupying,
        // so the comparison below also requires that occupying logs nothing.
        Log.Level = c.VerboseLevel;
        const std::vector<SlotSnapshot> before = snapshot();

        admitRequest(inProcessLoop(), Loopback, htons(40000), "\0\1a.txt\0octet\0"s);

        EXPECT_TRUE(snapshot() == before);
        EXPECT_EQ(inProcessLoop().Table.NumberOfActiveSessions, static_cast<uint32_t>(c.MaxConn));
        EXPECT_EQ(Captured.text(), c.Line);
    }
}

TEST_F(SessionTableTest, OpcodeZeroIsNoRequest)
{
    occupy(2, 30002);
    // No bytes, a single byte, and a complete request whose opcode is 0. The table is not reset in
    // between, so each request has to leave it fit for the next.
    for (const std::string& request : {""s, "\0"s, "\0\0a.txt\0octet\0"s}) {
        SCOPED_TRACE(::testing::PrintToString(request));
        const std::vector<SlotSnapshot> before = snapshot();

        admitRequest(inProcessLoop(), Loopback, htons(40000), request);

        // The free slot may keep the parsed name; it is never read while free.
        std::vector<SlotSnapshot> after = snapshot();
        // Index 0 is slot 1, the lowest free one, where a session would have gone. Only the name
        // is let off; mode, client, start time and socket must still match.
        after[0].Filename = before[0].Filename;
        EXPECT_TRUE(after == before);
        EXPECT_EQ(inProcessLoop().Table.NumberOfActiveSessions, 1u);
        EXPECT_EQ(Captured.text(), "");
    }
}

TEST_F(SessionTableTest, CreationLineShowsTheRequestAsSent)
{
    struct Case {
        const char* Name;
        std::string Request;
        uint16_t Opcode;
        std::string Line;
    };
    // A text counts only up to its closing zero, so "octet" without one is logged as an empty
    // mode. In the last request the zero after the opcode ends the name at once, and the byte 1
    // has no zero after it, so both fields are empty.
    const std::vector<Case> cases = {
        {"mode case and spaces kept", "\0\1 A.Txt \0OcTeT \0"s, 1,
            "Create new session: RemoteIP=127.0.0.1 RemoteTID=40000 Filename= A.Txt  TransferMode=OcTeT  "
            "NumberOfActiveSessions=1\n"},
        {"no zero after the mode", "\0\1a.txt\0octet"s, 1,
            "Create new session: RemoteIP=127.0.0.1 RemoteTID=40000 Filename=a.txt TransferMode= "
            "NumberOfActiveSessions=1\n"},
        {"write request", "\0\2up.bin\0octet\0"s, 2,
            "Create new session: RemoteIP=127.0.0.1 RemoteTID=40000 Filename=up.bin TransferMode=octet "
            "NumberOfActiveSessions=1\n"},
        {"unknown operation", "\0\4\0\1"s, 4,
            "Create new session: RemoteIP=127.0.0.1 RemoteTID=40000 Filename= TransferMode= "
            "NumberOfActiveSessions=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        reset(3);
        admitRequest(inProcessLoop(), Loopback, htons(40000), c.Request);
        EXPECT_EQ(inProcessLoop().Table.Sessions[1].Opcode, c.Opcode);
        EXPECT_EQ(inProcessLoop().Table.NumberOfActiveSessions, 1u);
        EXPECT_EQ(Captured.text(), c.Line);
    }
}

TEST_F(SessionTableTest, DuplicateOnlyWhileTheSlotIsOccupied)
{
    admitRequest(inProcessLoop(), Loopback, htons(40000), "\0\1a.txt\0octet\0"s);
    ASSERT_EQ(inProcessLoop().Table.Sessions[1].Opcode, OpcodeReadRequest);

    EXPECT_TRUE(isDuplicateRequest(inProcessLoop(), Loopback, htons(40000)));
    EXPECT_FALSE(isDuplicateRequest(inProcessLoop(), Loopback, htons(40001)));
    EXPECT_FALSE(isDuplicateRequest(inProcessLoop(), inet_addr("127.0.0.2"), htons(40000)));
    // Compared as stored: the port in host byte order is another port.
    EXPECT_FALSE(isDuplicateRequest(inProcessLoop(), Loopback, 40000));

    // Closing must take the client out of the duplicate test, or a client that asks again from the
    // same port would be ignored.
    closeSession(inProcessLoop(), 1);
    EXPECT_FALSE(isDuplicateRequest(inProcessLoop(), Loopback, htons(40000)));

    admitRequest(inProcessLoop(), Loopback, htons(40000), "\0\1a.txt\0octet\0"s);
    EXPECT_EQ(inProcessLoop().Table.Sessions[1].Opcode, OpcodeReadRequest);
    EXPECT_TRUE(isDuplicateRequest(inProcessLoop(), Loopback, htons(40000)));
}

TEST_F(SessionTableTest, DuplicateSeenInAnySlot)
{
    // Slot 2 stays free between the two, so a lookup that stopped at the first free slot would
    // miss the client in slot 3.
    occupy(1, 30001);
    occupy(3, 30003);
    EXPECT_TRUE(isDuplicateRequest(inProcessLoop(), Loopback, htons(30003)));
    EXPECT_FALSE(isDuplicateRequest(inProcessLoop(), Loopback, htons(30002)));
}

TEST_F(SessionTableTest, CloseSessionLogsAndResets)
{
    occupy(1, 30001);
    occupy(2, 40000);
    // The reference is read again after closeSession, so it relies on the Sessions storage staying
    // where it is.
    Session& session = inProcessLoop().Table.Sessions[2];
    session.Filename = "a.txt";
    session.TransferMode = "NetAscii";
    // Each transfer field gets a value other than its reset one; otherwise the checks after
    // closing would pass even if nothing were cleared.
    session.Transfer.AwaitingAck = 1;
    session.Transfer.LastSendTime = 1234.5;
    session.Transfer.ResendCount = 3;
    session.Transfer.BlockNumber = 77;
    session.Transfer.FinalBlock = 77;
    // Stamped just before closing, so that the logged duration rounds to 0.00s.
    session.StartTime = currentTime();

    closeSession(inProcessLoop(), 2);

    EXPECT_EQ(Captured.text(),
        "Session closed: RemoteIP=127.0.0.1 RemoteTID=40000 Filename=a.txt TransferMode=NetAscii Duration=0.00s\n");
    EXPECT_EQ(session.Opcode, OpcodeNone);
    EXPECT_FALSE(session.Transfer.LastBlockSent());
    EXPECT_EQ(session.Transfer.LastSendTime, 0.0);
    EXPECT_EQ(session.Transfer.ResendCount, 0);
    EXPECT_EQ(session.Transfer.BlockNumber, 0u);
    EXPECT_EQ(session.Transfer.FinalBlock, 0u);
    EXPECT_EQ(session.StartTime, 0.0);
    EXPECT_EQ(inProcessLoop().Table.NumberOfActiveSessions, 1u);
    EXPECT_EQ(inProcessLoop().Table.Sessions[1].Opcode, OpcodeReadRequest);

    // The freed slot is the first candidate again.
    Captured.clear();
    admitRequest(inProcessLoop(), Loopback, htons(40002), "\0\1b.txt\0octet\0"s);
    EXPECT_EQ(inProcessLoop().Table.Sessions[2].Opcode, OpcodeReadRequest);
    EXPECT_EQ(inProcessLoop().Table.Sessions[2].Filename, "b.txt");
    EXPECT_EQ(inProcessLoop().Table.NumberOfActiveSessions, 2u);
}

TEST_F(SessionTableTest, CloseSessionBelowLevelOneFreesSilently)
{
    occupy(1, 40000);
    Log.Level = 0;
    closeSession(inProcessLoop(), 1);
    EXPECT_EQ(Captured.text(), "");
    EXPECT_EQ(inProcessLoop().Table.Sessions[1].Opcode, OpcodeNone);
    EXPECT_EQ(inProcessLoop().Table.NumberOfActiveSessions, 0u);
}

// The list the service pass walks: exactly the occupied slots, ascending, and
// the count beside it, whatever the order of occupying and freeing (positive
// numbers occupy that slot, negative ones free it; freeing a free slot
// changes nothing).
TEST_F(SessionTableTest, ActiveListHoldsTheOccupiedSlotsInAscendingOrder)
{
    // In the fourth case the list goes 4; 2 4; 2; 2 5; 1 2 5; 2 5; 2; 2 3, which covers removal at
    // the tail and at the head and insertion at both ends.
    const std::vector<std::vector<int>> cases = {
        {1, 2, 3, 4, 5},
        {5, 3, 1, 4, 2},
        {1, 2, 3, -2, 2},
        {4, 2, -4, 5, 1, -1, -5, 3},
        {3, -3, -3, 1, -2, 5, -5, -1},
        {2, 4, -2, -4, 1, 5, 3, -3, 4},
    };
    for (const std::vector<int>& steps : cases) {
        SCOPED_TRACE(::testing::PrintToString(steps));
        reset(5);
        std::vector<int> occupied;
        for (const int step : steps) {
            if (step > 0) {
                occupySlot(inProcessLoop(), step, OpcodeReadRequest);
                occupied.push_back(step);
            } else {
                freeSlot(inProcessLoop(), -step);
                // Erasing by value does nothing when the slot isn't in the list, which mirrors
                // freeing a slot that is already free.
                std::erase(occupied, -step);
            }
            std::sort(occupied.begin(), occupied.end());
            std::vector<int> listed;
            // The walk ends at 0. The size test stops it after six entries, one more than the
            // table can hold, so a list that loops back on itself fails the comparison instead of
            // hanging the test.
            for (int slot = firstActiveSlot(inProcessLoop().Table); slot != 0 && listed.size() <= 5; slot = nextActiveSlot(inProcessLoop().Table, slot))
                listed.push_back(slot);
            EXPECT_EQ(listed, occupied) << "after step " << step;
            EXPECT_EQ(inProcessLoop().Table.NumberOfActiveSessions, occupied.size());
        }
        for (int slot = 1; slot <= 5; ++slot)
            freeSlot(inProcessLoop(), slot);
        EXPECT_EQ(firstActiveSlot(inProcessLoop().Table), 0);
    }
}

// The index of clients and the map of free slots follow every occupy and
// free, at widths on either side of the map's word and group edges: the
// lowest free slot is the one a walk from slot 1 finds, each occupied slot
// is found by its client and no freed client is found.
TEST_F(SessionTableTest, IndexAndFreeMapFollowTheSlots)
{
    // The fixed seed makes the engine produce the same sequence on every run, so a failing step
    // can be repeated.
    std::mt19937 generator(16);
    for (const int32_t maxConn : {1, 2, 63, 64, 65, 127, 128, 4095, 4096, 4097, 65535}) {
        SCOPED_TRACE("MaxConn " + std::to_string(maxConn));
        reset(maxConn);
        // Gives each slot a client port of its own. This works up to slot 65535, the largest width
        // tested; 65536 would wrap to port 0.
        const auto clientPort = [](int slot) { return static_cast<uint32_t>(htons(static_cast<uint16_t>(slot))); };
        const auto occupyFor = [&](int slot) {
            inProcessLoop().Table.Sessions[slot].RemoteIP = Loopback;
            inProcessLoop().Table.Sessions[slot].RemoteTID = static_cast<int32_t>(clientPort(slot));
            occupySlot(inProcessLoop(), slot, OpcodeReadRequest);
        };
        // Works out the expected slot by brute force: walking downwards, the last free slot noted
        // is the lowest, and 0 remains when the table is full. Its assertions leave only the
        // lambda, not the test.
        const auto check = [&](const std::string& step) {
            int lowest = 0;
            for (int slot = maxConn; slot >= 1; --slot)
                if (inProcessLoop().Table.Sessions[slot].Opcode == OpcodeNone)
                    lowest = slot;
            ASSERT_EQ(lowestFreeSlot(inProcessLoop()), lowest) << step;
            ASSERT_EQ(inProcessLoop().Table.ClientSlots.size(), inProcessLoop().Table.NumberOfActiveSessions) << step;
        };
        // Filled from the bottom as admission fills it, to the last slot.
        for (int slot = 1; slot <= maxConn; ++slot) {
            ASSERT_EQ(lowestFreeSlot(inProcessLoop()), slot);
            occupyFor(slot);
        }
        check("full");
        // For 65 slots this frees 65, 64, 63 and 1, so the lowest free slot moves down with every
        // step. The repeated 65 is skipped as already free.
        for (const int slot : {maxConn, 64, 63, 65, 1, 4096, 4097}) {
            // The range test has to come first, since it keeps 4096 from indexing a smaller table.
            if (slot > maxConn || inProcessLoop().Table.Sessions[slot].Opcode == OpcodeNone)
                continue;
            freeSlot(inProcessLoop(), slot);
            check("freed " + std::to_string(slot));
            EXPECT_EQ(slotOfClient(inProcessLoop(), Loopback, clientPort(slot)), 0);
        }
        // Then at random, with every client looked up after each step.
        std::uniform_int_distribution<int> pick(1, maxConn);
        // Three steps for one slot, 192 for 64, and 600 from 200 slots upwards; the cap matters
        // because check walks the whole table at each step.
        const int steps = std::min(maxConn * 3, 600);
        for (int i = 0; i < steps; ++i) {
            const int slot = pick(generator);
            const bool wasFree = inProcessLoop().Table.Sessions[slot].Opcode == OpcodeNone;
            if (wasFree)
                occupyFor(slot);
            else
                freeSlot(inProcessLoop(), slot);
            check((wasFree ? "occupied " : "freed ") + std::to_string(slot));
            // The lookup is made with the client of the slot just changed; the pass over all
            // clients follows after the last step.
            EXPECT_EQ(slotOfClient(inProcessLoop(), Loopback, clientPort(slot)), wasFree ? slot : 0);
            EXPECT_EQ(isDuplicateRequest(inProcessLoop(), Loopback, clientPort(slot)), wasFree);
        }
        for (int slot = 1; slot <= maxConn; ++slot) {
            const bool occupied = inProcessLoop().Table.Sessions[slot].Opcode != OpcodeNone;
            ASSERT_EQ(slotOfClient(inProcessLoop(), Loopback, clientPort(slot)), occupied ? slot : 0) << slot;
        }
        for (int slot = 1; slot <= maxConn; ++slot)
            freeSlot(inProcessLoop(), slot);
        EXPECT_TRUE(inProcessLoop().Table.ClientSlots.empty());
        EXPECT_EQ(lowestFreeSlot(inProcessLoop()), 1);
    }
}

} // namespace
