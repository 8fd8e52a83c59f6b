#include "core/console_keys.h"

#include "core/key_sequences.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <termios.h>
#include <thread>
#include <unistd.h>

// Last: it defines macros such as lines and columns.
#include <term.h>

namespace {

constexpr int EscapeWaitMs = 25;       // silence after ESC that makes it a lone ESC
constexpr int BackgroundCheckMs = 100; // how often a background job looks for the foreground

// Terminal state. Written by setupConsoleKeys before any handler or the reader
// thread exists, read-only afterwards, so the signal handlers may use it.
bool Interactive = false;
termios SavedSettings{};
termios ConsoleSettings{};
volatile std::sig_atomic_t Finished = 0; // settings put back for good, never reapplied

// Key sequences of this terminal's description (kcuu1, kf1, ...).
std::vector<std::string> DescribedKeys;

// Keys gathered by the reader thread. KeysPending lets the main loop look
// without a lock or a system call when nothing was pressed.
std::atomic<bool> KeysPending{false};
std::mutex KeysLock;
std::deque<std::string> Keys;
std::thread Reader;
int WakePipe[2] = {-1, -1};

const int FatalSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGABRT, SIGFPE, SIGILL, SIGSEGV};

// ---- Terminal settings ----

bool inForeground()
{
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// Async-signal-safe. Only the foreground job may set the terminal: a
// background one would change settings that belong to another job.
void putSettings(const termios& settings)
{
    if (inForeground())
        tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

void endOnSignal(int signalNumber)
{
    putSettings(SavedSettings);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber); // delivered once this handler returns
}

void installHandler(int signalNumber, void (*handler)(int));

// Ctrl-Z: the shell gets its own settings back while the job is stopped.
void stopOnSignal(int)
{
    int savedErrno = errno;
    putSettings(SavedSettings);
    std::signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    std::raise(SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr); // the process stops here
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    installHandler(SIGTSTP, stopOnSignal);
    // An orphaned job is not stopped at all, and then gets no SIGCONT.
    if (!Finished)
        putSettings(ConsoleSettings);
    errno = savedErrno;
}

// Continued by fg (or bg: then the terminal belongs to someone else).
void resumeOnSignal(int)
{
    int savedErrno = errno;
    if (!Finished)
        putSettings(ConsoleSettings);
    errno = savedErrno;
}

void installHandler(int signalNumber, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    // The handlers never interrupt each other, and a tcsetattr racing with a
    // loss of the foreground must not stop the process.
    sigemptyset(&action.sa_mask);
    for (int fatal : FatalSignals)
        sigaddset(&action.sa_mask, fatal);
    sigaddset(&action.sa_mask, SIGTSTP);
    sigaddset(&action.sa_mask, SIGCONT);
    sigaddset(&action.sa_mask, SIGTTOU);
    sigaction(signalNumber, &action, nullptr);
}

// Leaves a signal alone when the process was started with it ignored.
void installHandlerUnlessIgnored(int signalNumber, void (*handler)(int))
{
    struct sigaction current {};
    if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        return;
    installHandler(signalNumber, handler);
}

// ---- The reader thread ----

void deliver(std::vector<std::string> keys)
{
    if (keys.empty())
        return;
    std::lock_guard<std::mutex> guard(KeysLock);
    for (std::string& key : keys)
        Keys.push_back(std::move(key));
    KeysPending.store(true, std::memory_order_release);
}

// True when the wake pipe says the process is ending.
bool waitForWake(int milliseconds)
{
    pollfd wake{WakePipe[0], POLLIN, 0};
    return poll(&wake, 1, milliseconds) > 0;
}

// Runs with the other signals blocked: their handlers run on the main thread,
// and a read by a background job fails with EIO instead of stopping the
// process (SIGTTIN).
void gatherKeys()
{
    // A fault in this thread must still reach the handler that puts the
    // settings back.
    sigset_t faults;
    sigemptyset(&faults);
    for (int fault : {SIGSEGV, SIGFPE, SIGILL})
        sigaddset(&faults, fault);
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);

    std::string pending;
    for (;;) {
        pid_t owner = tcgetpgrp(STDIN_FILENO);
        if (owner == -1)
            return; // the terminal is gone
        if (owner != getpgrp()) {
            // Another job owns the terminal; what is typed now is its input.
            if (waitForWake(BackgroundCheckMs))
                return;
            continue;
        }
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {WakePipe[0], POLLIN, 0}};
        int ready = poll(fds, 2, pending.empty() ? -1 : EscapeWaitMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (ready == 0) {
            deliver(takeConsoleKeys(pending, true, DescribedKeys));
            continue;
        }
        if (fds[0].revents & POLLIN) {
            char buffer[256];
            ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
            if (count > 0) {
                pending.append(buffer, static_cast<size_t>(count));
                deliver(takeConsoleKeys(pending, false, DescribedKeys));
                continue;
            }
            if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO))
                continue; // EIO: the foreground was lost just before the read
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            return;
    }
}

void finishConsole()
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    if (Reader.joinable()) {
        char wake = 0;
        if (write(WakePipe[1], &wake, 1) == 1)
            Reader.join();
        else
            Reader.detach();
    }
    Finished = 1;
    putSettings(SavedSettings);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The key strings of the terminal's description that start with ESC.
void readDescribedKeys()
{
    for (size_t i = 0; strnames[i] != nullptr; ++i) {
        if (strnames[i][0] != 'k')
            continue; // all key capabilities, and only they, start with k
        const char* value = tigetstr(strnames[i]);
        if (value == nullptr || value == reinterpret_cast<char*>(-1))
            continue;
        std::string sequence(value);
        if (sequence.size() >= 2 && sequence[0] == '\x1b')
            DescribedKeys.push_back(sequence);
    }
}

bool terminalIsKnown(const char* type)
{
    int status = 0;
    setupterm(type, STDOUT_FILENO, &status);
    if (status != 1) // 1: the type is in the database
        return false;
    bool automaticMargins = tigetflag("am") == 1;
    if (automaticMargins)
        readDescribedKeys();
    del_curterm(cur_term);
    return automaticMargins;
}

} // namespace

void setupConsoleKeys()
{
    const char* type = std::getenv("TERM");
    if (type == nullptr || *type == '\0')
        return;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || !inForeground())
        return;
    if (tcgetattr(STDIN_FILENO, &SavedSettings) != 0 || !terminalIsKnown(type))
        return;
    if (pipe2(WakePipe, O_CLOEXEC) != 0)
        return;

    ConsoleSettings = SavedSettings;
    ConsoleSettings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    ConsoleSettings.c_iflag &= ~static_cast<tcflag_t>(IXON); // Ctrl-S must not freeze the log
    ConsoleSettings.c_cc[VMIN] = 0;
    ConsoleSettings.c_cc[VTIME] = 0;

    // With every signal held, no handler can run between switching the
    // terminal and being ready to switch it back; the reader thread keeps
    // this mask for good.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &ConsoleSettings) == 0) {
        for (int fatal : FatalSignals)
            installHandlerUnlessIgnored(fatal, endOnSignal);
        installHandlerUnlessIgnored(SIGTSTP, stopOnSignal);
        installHandler(SIGCONT, resumeOnSignal);
        std::atexit(finishConsole);
        try {
            Reader = std::thread(gatherKeys);
            Interactive = true;
        } catch (...) {
            Finished = 1;
            putSettings(SavedSettings);
        }
    }
    // A log line written while the job is in the background must not stop
    // it, even with the terminal's tostop set: the server goes on serving.
    if (Interactive)
        sigaddset(&previous, SIGTTOU);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool consoleIsInteractive()
{
    return Interactive;
}

std::string readConsoleKey()
{
    if (!KeysPending.load(std::memory_order_acquire))
        return {};
    std::lock_guard<std::mutex> guard(KeysLock);
    std::string key = std::move(Keys.front());
    Keys.pop_front();
    KeysPending.store(!Keys.empty(), std::memory_order_release);
    return key;
}
