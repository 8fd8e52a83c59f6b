/*
 * Measures how fast two processes can exchange a block and a short reply over loopback, with no
 * server logic in between, each side either spinning or blocking. pingPong connects two sockets
 * and forks: the child replies to every block, and the parent sends, waits and times each round
 * trip. The parent then sends a 1-byte stop, reaps the child and turns the samples into throughput
 * and quantiles. All waits have a bound, so a lost datagram cannot hang the run.
 */
#include "loopback_limit.h"

#include "bench_client.h"
#include "statistics.h"
#include "support/udp.h"

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Round trips made before timing starts; they count neither as samples nor in the elapsed time.
constexpr uint64_t Warmup = 2000;

// Bounded wait for one datagram on a connected socket: busy with
// MSG_DONTWAIT, or blocking under SO_RCVTIMEO. -1 when none came.
ssize_t receiveOn(int fd, bool busy, char* buffer, size_t capacity, Clock::time_point deadline)
{
    if (!busy) {
        // Tries again only when a signal interrupts the call. The deadline is not used here: the
        // socket's receive timeout limits each try.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const ssize_t count = recv(fd, buffer, capacity, 0);
            if (count >= 0 || errno != EINTR)
                return count;
        }
        return -1;
    }
    for (uint64_t spin = 1;; ++spin) {
        const ssize_t count = recv(fd, buffer, capacity, MSG_DONTWAIT);
        if (count >= 0)
            return count;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        // Reading the clock on every turn would slow the spin, so the deadline is checked only
        // every 4096 tries.
        if (spin % 4096 == 0 && Clock::now() > deadline)
            return -1;
    }
}

// The child: answers each full-size datagram until the 1-byte stop.
[[noreturn]] void reply(int replier, bool busy, uint64_t roundTrips, std::chrono::seconds limit)
{
    // Set 5 s beyond the sender's own limit, so that the sender normally ends the run first.
    const auto deadline = Clock::now() + limit + 5s;
    char buffer[2048];
    const char answer[4] = {0, 4, 0, 1};
    for (uint64_t i = 0; i < roundTrips + Warmup + 10; ++i) {
        const ssize_t count = receiveOn(replier, busy, buffer, sizeof buffer, deadline);
        // A block is 512 + 4 = 516 bytes, so any other length, including -1, ends the loop.
        if (count != static_cast<ssize_t>(BlockSize + 4))
            break; // the 1-byte stop, a time-out or an error
        send(replier, answer, sizeof answer, 0);
    }
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the
    // parent.
    _exit(0);
}

struct SenderRun {
    bool Ok = true;
    std::vector<uint32_t> Samples; // nanoseconds per measured round trip
    double Seconds = 0.0;          // the measured round trips, end to end
};

// The server's side: a block out, the reply awaited, timed after the warm-up.
SenderRun sendAndTime(int sender, bool busy, uint64_t roundTrips, std::chrono::seconds limit)
{
    SenderRun run;
    run.Samples.reserve(roundTrips);
    char block[BlockSize + 4] = {0, 3, 0, 1};
    char buffer[64];
    const auto deadline = Clock::now() + limit;
    Clock::time_point measuredStart{};
    for (uint64_t i = 0; i < roundTrips + Warmup; ++i) {
        const Clock::time_point sent = Clock::now();
        // Stays unset if the run ends during the warm-up. Seconds is then meaningless, but Samples
        // is empty and pingPong does not use it.
        if (i == Warmup)
            measuredStart = sent;
        send(sender, block, sizeof block, 0);
        if (receiveOn(sender, busy, buffer, sizeof buffer, sent + 2s) != 4) {
            run.Ok = false;
            break;
        }
        const Clock::time_point received = Clock::now();
        if (i >= Warmup)
            run.Samples.push_back(
                static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(received - sent).count()));
        // Reaching the limit is not a failure: Ok stays true and the samples so far count.
        if (received > deadline)
            break;
    }
    run.Seconds = seconds(Clock::now() - measuredStart);
    return run;
}

void reap(pid_t child)
{
    // Longer than the 2 s receive timeout, so a blocking child that missed the stop still has time
    // to end by itself before it is killed.
    const auto deadline = Clock::now() + 3s;
    while (Clock::now() < deadline) {
        if (waitpid(child, nullptr, WNOHANG) == child)
            return;
        std::this_thread::sleep_for(5ms);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

} // namespace

PingPongResult pingPong(bool senderBusy, bool replierBusy, uint64_t roundTrips, std::chrono::seconds limit)
{
    PingPongResult result;
    uint16_t senderPort = 0;
    uint16_t replierPort = 0;
    const int sender = loopbackSocket(&senderPort);
    const int replier = loopbackSocket(&replierPort);
    if (sender < 0 || replier < 0)
        return result;
    const sockaddr_in toReplier = loopback(replierPort);
    const sockaddr_in toSender = loopback(senderPort);
    // Connecting both ends lets send and recv work without addresses and makes the kernel drop
    // datagrams from other ports.
    connect(sender, reinterpret_cast<const sockaddr*>(&toReplier), sizeof toReplier);
    connect(replier, reinterpret_cast<const sockaddr*>(&toSender), sizeof toSender);
    setReceiveTimeout(sender, 2s);
    setReceiveTimeout(replier, 2s);
    // The sockets are set up before the fork, so both processes have them; each then closes the
    // end it does not use.
    const pid_t child = fork();
    if (child == 0) {
        close(sender);
        reply(replier, replierBusy, roundTrips, limit);
    }
    close(replier);
    if (child < 0) {
        close(sender);
        return result;
    }
    SenderRun run = sendAndTime(sender, senderBusy, roundTrips, limit);
    // Sent after a failed run as well, so the child need not wait for its time-out.
    const char stop = 0;
    send(sender, &stop, 1, 0);
    reap(child);
    close(sender);
    result.Ok = run.Ok && !run.Samples.empty();
    result.RoundTrips = run.Samples.size();
    if (result.Ok) {
        // For example, 100000 round trips of 512 bytes in 2 s give 25.6. Only the payload counts,
        // not the 4 header bytes or the reply.
        result.MegabytesPerSecond = static_cast<double>(run.Samples.size() * BlockSize) / run.Seconds / 1e6;
        result.MedianUs = quantileUs(run.Samples, 0.5);
        result.P99Us = quantileUs(run.Samples, 0.99);
    }
    return result;
}
