// The walk of the session port range, with the random numbers given: every
// port of the range once in any walk, orders that differ with the random
// number, and the search's rules (SrvPort never tried, a taken port tried
// once and passed over, the first other failure ends the search).
#include "tftp/session_ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

std::vector<int32_t> portsOf(const PortWalk& walk)
{
    std::vector<int32_t> ports;
    for (uint32_t index = 0; index < walk.Size; ++index)
        ports.push_back(portOfWalk(walk, index));
    return ports;
}

TEST(SessionPortWalk, EveryWalkTriesEveryPortOfTheRangeOnce)
{
    struct Range {
        int32_t Low;
        int32_t High;
    };
    // Sizes 1, 2, 3, a prime, powers of two and numbers with many factors,
    // and the whole port space.
    const std::vector<Range> ranges = {{5000, 5000}, {5000, 5001}, {5000, 5002}, {61000, 61396}, {40000, 40399},
        {1024, 2047}, {1024, 1024 + 720 - 1}, {60000, 65535}, {1, 65535}};
    const std::vector<uint64_t> randoms = {0, 1, 0xFFFFFFFFFFFFFFFFull, 0x00000001FFFFFFFFull, 0xFFFFFFFF00000000ull,
        0x123456789ABCDEF0ull, 720, 720ull << 32};
    for (const Range& range : ranges) {
        for (const uint64_t random : randoms) {
            SCOPED_TRACE(std::to_string(range.Low) + ".." + std::to_string(range.High) + " random " +
                std::to_string(random));
            const PortWalk walk = makePortWalk(range.Low, range.High, random);
            ASSERT_EQ(walk.Size, static_cast<uint32_t>(range.High - range.Low + 1));
            const std::vector<int32_t> ports = portsOf(walk);
            const std::set<int32_t> distinct(ports.begin(), ports.end());
            EXPECT_EQ(distinct.size(), ports.size());
            EXPECT_EQ(*distinct.begin(), range.Low);
            EXPECT_EQ(*distinct.rbegin(), range.High);
        }
    }
}

// The first port and the step both follow the random number, so neither the
// next session's port nor the one after a taken port can be told from the
// ports seen before.
TEST(SessionPortWalk, OrdersDifferWithTheRandomNumber)
{
    std::mt19937_64 generator(16);
    std::set<int32_t> firstPorts;
    std::set<uint32_t> steps;
    std::set<std::vector<int32_t>> orders;
    for (int i = 0; i < 200; ++i) {
        const PortWalk walk = makePortWalk(61000, 61399, generator());
        firstPorts.insert(portOfWalk(walk, 0));
        steps.insert(walk.Step);
        orders.insert(portsOf(walk));
    }
    // 200 draws from 400 ports, and from the 160 steps coprime with 400.
    EXPECT_GT(firstPorts.size(), 120u);
    EXPECT_GT(steps.size(), 60u);
    EXPECT_GT(orders.size(), 190u); // of 400 × 160
    EXPECT_NE(sessionPortRandom(), sessionPortRandom());
}

// The walks of 7000..7009 for three random numbers, as stated: the search's
// cases below are judged against these orders, not against the walk itself.
const std::map<uint64_t, std::vector<int32_t>> StatedOrders = {
    {0, {7000, 7001, 7002, 7003, 7004, 7005, 7006, 7007, 7008, 7009}},
    {uint64_t{3} << 32 | 7, {7005, 7002, 7009, 7006, 7003, 7000, 7007, 7004, 7001, 7008}},
    {uint64_t{5} << 32 | 2, {7002, 7009, 7006, 7003, 7000, 7007, 7004, 7001, 7008, 7005}},
};

TEST(SessionPortWalk, WalksOfTheRangeAreTheStatedOrders)
{
    for (const auto& [random, order] : StatedOrders) {
        SCOPED_TRACE("random " + std::to_string(random));
        EXPECT_EQ(portsOf(makePortWalk(7000, 7009, random)), order);
        EXPECT_EQ(portsOf(makePortWalk(7000, 7000, random)), std::vector<int32_t>{7000});
    }
}

// What the search tries and returns, from each port's bind result (a port
// not named is free). The ports are tried in the walk's order, SrvPort left
// out: ExpectedTries of them, or up to ExpectedPort when ExpectedTries is 0;
// ExpectedPort -1 is the first of them.
struct SearchCase {
    const char* Name;
    int32_t Low;
    int32_t High;
    int32_t SrvPort;
    std::map<int32_t, PortTry> Results;
    size_t ExpectedTries;
    int32_t ExpectedPort;
    bool ExpectedFailed;
};

TEST(SessionPortWalk, SearchSkipsSrvPortAndTakenPortsAndStopsAtOtherFailures)
{
    const auto taken = [](int32_t low, int32_t high) {
        std::map<int32_t, PortTry> results;
        for (int32_t port = low; port <= high; ++port)
            results[port] = PortTry::Taken;
        return results;
    };
    const auto allFail = [](int32_t low, int32_t high) {
        std::map<int32_t, PortTry> results;
        for (int32_t port = low; port <= high; ++port)
            results[port] = PortTry::Failed;
        return results;
    };
    std::map<int32_t, PortTry> allButOneTaken = taken(7000, 7009);
    allButOneTaken.erase(7006);
    const std::vector<SearchCase> cases = {
        {"free range", 7000, 7009, 69, {}, 1, -1, false},
        {"SrvPort alone", 7000, 7000, 7000, {}, 0, 0, false},
        {"every port taken", 7000, 7009, 69, taken(7000, 7009), 10, 0, false},
        {"every port taken, SrvPort inside", 7000, 7009, 7004, taken(7000, 7009), 9, 0, false},
        {"one free port", 7000, 7009, 7003, allButOneTaken, 0, 7006, false},
        {"out of descriptors", 7000, 7009, 69, allFail(7000, 7009), 1, 0, true},
    };
    for (const SearchCase& c : cases) {
        for (const auto& [random, order] : StatedOrders) {
            SCOPED_TRACE(std::string(c.Name) + ", random " + std::to_string(random));
            const PortWalk walk = makePortWalk(c.Low, c.High, random);
            std::vector<int32_t> expectedOrder;
            for (const int32_t port : c.High == c.Low ? std::vector<int32_t>{c.Low} : order)
                if (port != c.SrvPort)
                    expectedOrder.push_back(port);
            std::vector<int32_t> tried;
            const PortSearch search = searchPortWalk(walk, c.SrvPort, [&](int32_t port) {
                tried.push_back(port);
                const auto result = c.Results.find(port);
                return result == c.Results.end() ? PortTry::Bound : result->second;
            });
            const auto found = std::find(expectedOrder.begin(), expectedOrder.end(), c.ExpectedPort);
            const size_t tries = c.ExpectedTries != 0 || c.ExpectedPort <= 0
                ? c.ExpectedTries
                : static_cast<size_t>(found - expectedOrder.begin()) + 1;
            ASSERT_LE(tries, expectedOrder.size());
            EXPECT_EQ(tried, std::vector<int32_t>(expectedOrder.begin(), expectedOrder.begin() + tries));
            EXPECT_EQ(search.Port, c.ExpectedPort < 0 ? expectedOrder.front() : c.ExpectedPort);
            EXPECT_EQ(search.Failed, c.ExpectedFailed);
        }
    }
}

} // namespace
