/*
 * Fetches one file many times over loopback UDP and checks each block against the content in
 * memory. runCrowd cuts one vector of transfers into contiguous shares, opens the sockets and
 * gives each share a thread; no transfer belongs to two shares, so the threads need no lock.
 * Within a thread sendRequests comes first, then a loop of serveReady, which hands datagrams to
 * receive and takeBlock, and scanDeadlines, which resends or gives up. Transfers finish through
 * end, whose count of open ones keeps the loop running. summarize reads the transfers after the
 * join.
 */
#include "crowd_client.h"

#include "bench_servers.h"
#include "statistics.h"
#include "support/tftp_client.h"
#include "support/udp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t BlockBytes = 512;
// How often a thread looks for transfers whose time is up.
constexpr auto ScanPeriod = 10ms;

// Requested and Receiving are open; Served and Failed are final, and a transfer in them is neither
// advanced nor resent.
enum class Phase { Requested, Receiving, Served, Failed };

struct Transfer {
    // Stays -1 until openSockets fills it, which is how closeSockets knows what to skip after a
    // partial failure.
    int Fd = -1;
    Phase State = Phase::Requested;
    uint16_t Peer = 0;       // the server's port for the transfer, once it answered
    // Counts on past 65535 while the wire carries only the low 16 bits, so that it still gives the
    // right file offset: block 65537 arrives as number 1.
    uint32_t Expected = 1;   // the next block
    int Resends = 0;         // of the packet last sent
    bool RequestResent = false;
    bool GotError = false;
    bool GaveUp = false;
    Clock::time_point RequestSent;
    Clock::time_point Deadline; // the last packet goes out again then
    Clock::time_point Ended;
    // Stays negative when no DATA came before the request was resent; summarize leaves such
    // transfers out of the reply times.
    double FirstReplyMs = -1.0;
    uint64_t Duplicates = 0;
    std::string Failure;
};

// A thread's share of the crowd.
struct Share {
    const CrowdPlan* Plan = nullptr;
    std::vector<Transfer>* Transfers = nullptr;
    size_t From = 0, To = 0;
    int Epoll = -1;
    size_t Open = 0; // transfers not yet ended
    std::string Request;
};

void sendTo(int fd, uint16_t port, const std::string& bytes)
{
    const sockaddr_in to = loopback(port);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::string errorPacket(uint16_t code, const std::string& text)
{
    std::string bytes = {0, 5, static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return bytes + text + '\0';
}

// Must run once per transfer, since each call takes one off Open and runShare stops at zero;
// receive, scanDeadlines and runShare check for a final state first.
void end(Share& share, Transfer& transfer, Phase state, const std::string& failure = {})
{
    transfer.State = state;
    transfer.Failure = failure;
    transfer.Ended = Clock::now();
    --share.Open;
}

// The last packet again: the request while the server has not answered,
// else the ACK of the block taken last.
void resendLast(const Share& share, Transfer& transfer)
{
    // With blocks 1 and 2 taken, Expected is 3 and ACK 2 goes out. The flag set with the request
    // keeps a later reply out of the reply times, as it could answer either copy.
    if (transfer.Peer == 0) {
        sendTo(transfer.Fd, share.Plan->ServerPort, share.Request);
        transfer.RequestResent = true;
    } else {
        sendTo(transfer.Fd, transfer.Peer, TftpClient::ack(transfer.Expected - 1));
    }
}

void takeBlock(Share& share, Transfer& transfer, uint32_t block, const char* payload, size_t length)
{
    const std::string& content = *share.Plan->Content;
    // The ACK is repeated, but deadline and resend count stay as they are, so duplicates alone
    // cannot keep a transfer alive. Both sides are cut to 16 bits: with Expected at 65537, the
    // block before is 65536 and arrives as 0.
    if (static_cast<uint16_t>(block) == static_cast<uint16_t>(transfer.Expected - 1)) {
        ++transfer.Duplicates;
        sendTo(transfer.Fd, transfer.Peer, TftpClient::ack(transfer.Expected - 1));
        return;
    }
    if (static_cast<uint16_t>(block) != static_cast<uint16_t>(transfer.Expected))
        return;
    const size_t offset = (transfer.Expected - 1) * BlockBytes;
    // What the file still holds at this offset, up to 512: 1300 bytes make blocks of 512, 512 and
    // 276. 1024 bytes make 512, 512 and 0, and that empty block is needed, as only a block under
    // 512 bytes ends the transfer.
    const size_t due = offset <= content.size() ? std::min(BlockBytes, content.size() - offset) : 0;
    if (length != due || std::memcmp(payload, content.data() + offset, length) != 0) {
        end(share, transfer, Phase::Failed, "block " + std::to_string(transfer.Expected) + " not byte-exact");
        return;
    }
    sendTo(transfer.Fd, transfer.Peer, TftpClient::ack(transfer.Expected));
    ++transfer.Expected;
    transfer.Resends = 0;
    transfer.Deadline = Clock::now() + share.Plan->ResendAfter;
    if (length < BlockBytes)
        end(share, transfer, Phase::Served);
}

// One datagram waiting on the transfer's socket, if any.
void receive(Share& share, Transfer& transfer)
{
    char buffer[2048];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // Read before the state is checked, so that a late datagram for an ended transfer leaves the
    // socket; the level-triggered epoll set would otherwise report it on each wait. Further
    // datagrams are left for the next wait.
    const ssize_t got = recvfrom(
        transfer.Fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 4 || transfer.State == Phase::Served || transfer.State == Phase::Failed)
        return;
    const auto byte = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(buffer[i])); };
    const unsigned opcode = byte(0) << 8 | byte(1);
    const uint16_t port = ntohs(from.sin_port);
    if (transfer.Peer == 0) {
        transfer.Peer = port;
        transfer.State = Phase::Receiving;
        if (!transfer.RequestResent && opcode == 3)
            transfer.FirstReplyMs = seconds(Clock::now() - transfer.RequestSent) * 1e3;
    } else if (port != transfer.Peer) {
        sendTo(transfer.Fd, port, errorPacket(5, "Unknown transfer ID"));
        return;
    }
    if (opcode == 3) {
        takeBlock(share, transfer, byte(2) << 8 | byte(3), buffer + 4, static_cast<size_t>(got) - 4);
    } else if (opcode == 5) {
        transfer.GotError = true;
        const auto error = parseError(std::string_view(buffer, static_cast<size_t>(got)));
        end(share, transfer, Phase::Failed,
            "ERROR " + (error ? std::to_string(error->first) + " " + error->second : std::string("unparsed")));
    }
}

// Runs only after sendRequests has given every transfer of the share a deadline; before that, the
// default time point would count as long expired.
void scanDeadlines(Share& share, Clock::time_point now)
{
    for (size_t i = share.From; i < share.To; ++i) {
        Transfer& transfer = (*share.Transfers)[i];
        if (transfer.State == Phase::Served || transfer.State == Phase::Failed || now < transfer.Deadline)
            continue;
        // With 5 resends 1 s apart, the fifth goes out after about 5 s of silence and the transfer
        // ends after about 6.
        if (transfer.Resends >= share.Plan->Resends) {
            transfer.GaveUp = true;
            end(share, transfer, Phase::Failed, "no answer after " + std::to_string(transfer.Resends) + " resends");
            continue;
        }
        ++transfer.Resends;
        resendLast(share, transfer);
        transfer.Deadline = now + share.Plan->ResendAfter;
    }
}

// Takes what the ready sockets hold; waits at most the given time.
void serveReady(Share& share, int waitMs)
{
    epoll_event events[256];
    const int ready = epoll_wait(share.Epoll, events, 256, waitMs);
    for (int e = 0; e < ready; ++e)
        receive(share, (*share.Transfers)[events[e].data.u32]);
}

void sendRequests(Share& share, Clock::time_point start)
{
    const CrowdPlan& plan = *share.Plan;
    const size_t count = share.To - share.From;
    for (size_t i = share.From; i < share.To; ++i) {
        Transfer& transfer = (*share.Transfers)[i];
        if (plan.RequestSpan.count() > 0) {
            // 30 ms over 1500 requests puts them 20 microseconds apart, the last at 29.98 ms. Due
            // times count from the start and not from the previous send, so one late send does not
            // push back the rest. The wait polls without sleeping and takes replies meanwhile.
            const auto due = start + plan.RequestSpan * static_cast<long>(i - share.From) / static_cast<long>(count);
            while (Clock::now() < due)
                serveReady(share, 0);
        }
        transfer.RequestSent = Clock::now();
        transfer.Deadline = transfer.RequestSent + plan.ResendAfter;
        sendTo(transfer.Fd, plan.ServerPort, share.Request);
    }
}

void runShare(Share& share, Clock::time_point start)
{
    std::this_thread::sleep_until(start);
    sendRequests(share, start);
    const Clock::time_point limit = start + share.Plan->Limit;
    Clock::time_point lastScan = Clock::now();
    while (share.Open > 0 && !Stopping) {
        serveReady(share, static_cast<int>(ScanPeriod.count()));
        const Clock::time_point now = Clock::now();
        if (now >= limit)
            break;
        if (now - lastScan >= ScanPeriod) {
            scanDeadlines(share, now);
            lastScan = now;
        }
    }
    // Whether the limit or Stopping ended the loop, each transfer left open gets a final state and
    // an end time for summarize.
    for (size_t i = share.From; i < share.To; ++i) {
        Transfer& transfer = (*share.Transfers)[i];
        if (transfer.State != Phase::Served && transfer.State != Phase::Failed)
            end(share, transfer, Phase::Failed, "still running at the crowd's time limit");
    }
}

bool openSockets(std::vector<Transfer>& transfers, std::vector<Share>& shares)
{
    for (Share& share : shares) {
        share.Epoll = epoll_create1(EPOLL_CLOEXEC);
        if (share.Epoll < 0)
            return false;
        for (size_t i = share.From; i < share.To; ++i) {
            transfers[i].Fd = loopbackSocket();
            if (transfers[i].Fd < 0)
                return false;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = static_cast<uint32_t>(i);
            if (epoll_ctl(share.Epoll, EPOLL_CTL_ADD, transfers[i].Fd, &event) != 0)
                return false;
        }
    }
    return true;
}

void closeSockets(std::vector<Transfer>& transfers, std::vector<Share>& shares)
{
    for (Transfer& transfer : transfers) {
        if (transfer.Fd >= 0)
            close(transfer.Fd);
    }
    for (Share& share : shares) {
        if (share.Epoll >= 0)
            close(share.Epoll);
    }
}

// User plus system time of the whole process, joined threads included, so runCrowd takes the
// difference around the crowd.
double ownCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto inSeconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return inSeconds(usage.ru_utime) + inSeconds(usage.ru_stime);
}

CrowdResult summarize(const std::vector<Transfer>& transfers, Clock::time_point start)
{
    CrowdResult result;
    result.Started = true;
    result.Clients = static_cast<int>(transfers.size());
    Clock::time_point lastRequest = start, lastEnd = start;
    for (const Transfer& transfer : transfers) {
        lastRequest = std::max(lastRequest, transfer.RequestSent);
        lastEnd = std::max(lastEnd, transfer.Ended);
        result.Served += transfer.State == Phase::Served ? 1 : 0;
        result.RequestsResent += transfer.RequestResent ? 1 : 0;
        result.GotError += transfer.GotError ? 1 : 0;
        result.GaveUp += transfer.GaveUp ? 1 : 0;
        result.DuplicateBlocks += transfer.Duplicates;
        if (transfer.FirstReplyMs >= 0) {
            ++result.FirstReplyInTime;
            result.FirstReplyMs.push_back(transfer.FirstReplyMs);
        }
        if (result.Error.empty() && transfer.State != Phase::Served)
            result.Error = transfer.Failure;
    }
    result.Seconds = seconds(lastEnd - start);
    result.RequestSpanSeconds = seconds(lastRequest - start);
    return result;
}

} // namespace

bool raiseOpenFileLimit(unsigned long count)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= count)
        return true;
    if (limit.rlim_max < count)
        return false;
    limit.rlim_cur = count;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

CrowdResult runCrowd(const CrowdPlan& plan)
{
    CrowdResult result;
    result.Clients = plan.Clients;
    const size_t clients = static_cast<size_t>(plan.Clients);
    // The 256 leave room for the epoll sets and the descriptors already open: 3000 clients ask for
    // 3256.
    if (!raiseOpenFileLimit(clients + 256)) {
        result.Error = "the open file limit is below " + std::to_string(clients + 256);
        return result;
    }
    std::vector<Transfer> transfers(clients);
    // Needs at least one client, as clamp requires an upper bound not below 1. There are no more
    // threads than clients, so no share is empty.
    const size_t threads = static_cast<size_t>(std::clamp(plan.Threads, 1, plan.Clients));
    std::vector<Share> shares(threads);
    for (size_t t = 0; t < threads; ++t) {
        Share& share = shares[t];
        share.Plan = &plan;
        share.Transfers = &transfers;
        // Neighbouring shares meet without gap or overlap: 10 clients on 3 threads give 0 to 3, 3
        // to 6 and 6 to 10, each end excluded.
        share.From = clients * t / threads;
        share.To = clients * (t + 1) / threads;
        share.Open = share.To - share.From;
        share.Request = TftpClient::readRequest(plan.Name);
    }
    if (!openSockets(transfers, shares)) {
        closeSockets(transfers, shares);
        result.Error = "cannot open " + std::to_string(clients) + " sockets";
        return result;
    }
    // The threads start together, once all exist.
    const Clock::time_point start = Clock::now() + 20ms;
    const double cpuBefore = ownCpuSeconds();
    std::vector<std::thread> running;
    for (Share& share : shares)
        running.emplace_back([&share, start] { runShare(share, start); });
    for (std::thread& thread : running)
        thread.join();
    const double cpu = ownCpuSeconds() - cpuBefore;
    closeSockets(transfers, shares);
    result = summarize(transfers, start);
    result.ClientCpuSeconds = cpu;
    return result;
}
