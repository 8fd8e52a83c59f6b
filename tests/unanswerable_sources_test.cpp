// Sources that must not be answered: the classes at their edges, the
// refusal before the duplicate and MaxConn tests with its line and nothing
// taken for it, and the local broadcast addresses read again at most once a
// second.
#include "core/clock.h"
#include "core/local_broadcasts.h"
#include "core/log.h"
#include "core/settings.h"
#include "support/in_process_server.h"
#include "support/log_capture.h"
#include "tftp/service_pass.h"
#include "tftp/session_table.h"
#include "tftp/unanswerable_sources.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <optional>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

const uint32_t InterfaceBroadcast = inet_addr("192.168.7.255");

TEST(UnanswerableSources, ClassesAtTheirEdges)
{
    struct Case {
        const char* Address;
        uint16_t Port; // host byte order
        bool Unanswerable;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0", 5514, true},
        {"0.255.255.255", 5514, true},
        {"1.0.0.0", 5514, false},
        {"127.0.0.1", 5514, false},
        {"169.254.1.1", 68, false},
        {"223.255.255.255", 5514, false},
        {"224.0.0.0", 5514, true},
        {"224.0.0.1", 5514, true},
        {"239.255.255.255", 5514, true},
        {"240.0.0.1", 5514, false},
        {"255.255.255.254", 5514, false},
        {"255.255.255.255", 5514, true},
        {"192.168.7.255", 5514, true},  // an interface's broadcast address
        {"192.168.7.254", 5514, false}, // a host of that interface's network
        {"192.168.8.255", 5514, false}, // no interface's broadcast address
        {"127.0.0.1", 0, true},
        {"127.0.0.1", 1, false},
        {"127.0.0.1", 65535, false},
    };
    const std::vector<uint32_t> broadcasts = {inet_addr("10.0.0.255"), InterfaceBroadcast};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Address) + ":" + std::to_string(c.Port));
        EXPECT_EQ(isUnanswerableSource(inet_addr(c.Address), htons(c.Port), broadcasts), c.Unanswerable);
    }
    EXPECT_FALSE(isUnanswerableSource(InterfaceBroadcast, htons(5514), {}));
}

class RefusalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServerSettings settings;
        settings.MaxConn = 2;
        Server.emplace(settings);
        Log.Level = 1;
        Saved = Broadcasts.Addresses;
        Broadcasts.Addresses = {InterfaceBroadcast};
        Broadcasts.ReadAt = currentTime();
    }

    void TearDown() override { Broadcasts.Addresses = Saved; }

    std::optional<InProcessServer> Server;
    std::vector<uint32_t> Saved;
    LogCapture Captured;
};

// Refused with its line only: no slot is taken (nor a socket, which only
// admission opens), and so neither the duplicate nor the full-table line
// comes, even when the table is full.
TEST_F(RefusalTest, UnanswerableSourceIsRefusedBeforeEverythingElse)
{
    struct Case {
        const char* Address;
        uint16_t Port;
        const char* Line;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0", 5514, "Got a request from 0.0.0.0:5514, an address that must not be answered. This request "
                          "has been ignored.\n"},
        {"224.0.0.1", 69, "Got a request from 224.0.0.1:69, an address that must not be answered. This request has "
                          "been ignored.\n"},
        {"255.255.255.255", 68, "Got a request from 255.255.255.255:68, an address that must not be answered. This "
                                "request has been ignored.\n"},
        {"192.168.7.255", 1024, "Got a request from 192.168.7.255:1024, an address that must not be answered. This "
                                "request has been ignored.\n"},
        {"127.0.0.1", 0, "Got a request from 127.0.0.1:0, an address that must not be answered. This request has "
                         "been ignored.\n"},
    };
    const std::string request = "\0\1a.txt\0octet\0"s;
    for (const bool full : {false, true}) {
        if (full) {
            acceptRequest(inProcessLoop(), inet_addr("127.0.0.1"), htons(40001), request);
            acceptRequest(inProcessLoop(), inet_addr("169.254.1.1"), htons(40002), request);
            ASSERT_EQ(inProcessLoop().Table.NumberOfActiveSessions, 2u);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Address) + ":" + std::to_string(c.Port) + (full ? ", table full" : ""));
            Captured.clear();
            const uint32_t before = inProcessLoop().Table.NumberOfActiveSessions;
            acceptRequest(inProcessLoop(), inet_addr(c.Address), htons(c.Port), request);
            EXPECT_EQ(Captured.text(), c.Line);
            EXPECT_EQ(inProcessLoop().Table.NumberOfActiveSessions, before);
            EXPECT_EQ(inProcessLoop().Table.ClientSlots.size(), before);
            EXPECT_FALSE(isDuplicateRequest(inProcessLoop(), inet_addr(c.Address), htons(c.Port)));
        }
    }
    // Below level 1 the refusal is silent.
    Log.Level = 0;
    Captured.clear();
    EXPECT_TRUE(refuseUnanswerableSource(inet_addr("0.0.0.0"), htons(5514)));
    EXPECT_EQ(Captured.text(), "");
}

TEST_F(RefusalTest, LoopbackAndLinkLocalSourcesAreServed)
{
    const std::string request = "\0\1a.txt\0octet\0"s;
    acceptRequest(inProcessLoop(), inet_addr("127.0.0.1"), htons(40001), request);
    acceptRequest(inProcessLoop(), inet_addr("169.254.1.1"), htons(68), request);
    EXPECT_EQ(inProcessLoop().Table.NumberOfActiveSessions, 2u);
    EXPECT_EQ(inProcessLoop().Table.Sessions[1].RemoteIP, inet_addr("127.0.0.1"));
    EXPECT_EQ(inProcessLoop().Table.Sessions[2].RemoteIP, inet_addr("169.254.1.1"));
    EXPECT_EQ(Captured.text().find("must not be answered"), std::string::npos);
}

// An address that no interface has stands for the last read: it stays until
// the read is a second old, then the interfaces are read again; a clock that
// went back reads them again at once.
TEST(LocalBroadcasts, ReadAgainAtMostOnceASecond)
{
    const std::vector<uint32_t> saved = Broadcasts.Addresses;
    const uint32_t stale = inet_addr("0.0.0.1");
    const double now = currentTime();
    const auto stand = [&](double readAt) {
        Broadcasts.Addresses = {stale};
        Broadcasts.ReadAt = readAt;
    };
    const auto kept = [&] { return Broadcasts.Addresses == std::vector<uint32_t>{stale}; };

    stand(now);
    refreshLocalBroadcasts(now + 0.999);
    EXPECT_TRUE(kept());
    EXPECT_EQ(Broadcasts.ReadAt, now);

    refreshLocalBroadcasts(now + 1.0);
    EXPECT_FALSE(kept());
    EXPECT_EQ(Broadcasts.ReadAt, now + 1.0);

    stand(now);
    refreshLocalBroadcasts(now - 5.0);
    EXPECT_FALSE(kept());
    Broadcasts.Addresses = saved;
}

} // namespace
