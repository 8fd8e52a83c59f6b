// Test support: the real server on a fresh pseudo-terminal, started the way
// an interactive shell starts a job. A tiny shell is the terminal's session
// leader: it starts the server in a process group of its own (as the
// foreground, or as with "tuskeld &"), reports the server's stops,
// continuations and end, and moves the terminal's foreground on request.
// The server gets its own configuration and root directory, with a
// five-byte "hello.txt" in it.
#pragma once

#include "support/temp_dir.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

// What the shell reports.
struct PtyEvent {
    char Kind; // 'P' server pid, 'S' stopped by Value, 'C' continued, 'X' ended with wait status Value,
               // 'B' the shell took the terminal, 'F' the server got it back
    int Value;
};

enum class PtyRedirect { None, OutputToFile, InputFromNull };

struct PtyLaunch {
    const char* Term = "xterm"; // nullptr: TERM unset
    PtyRedirect Streams = PtyRedirect::None;
    bool Foreground = true; // false: started as with "tuskeld &"
    int RetryCount = 2;
    bool StopBackgroundOutput = false; // the terminal's tostop, set before the start
    const char* Locale = "C";          // LC_ALL: the log's glyphs depend on it
    int MaxConn = 4;
    std::string ExtraConfig{}; // further lines for the configuration file
};

// Ends and reaps everything it started when destroyed.
class ServerOnPty {
public:
    static constexpr int WaitMs = 5000; // bound of every wait for an event

    explicit ServerOnPty(PtyLaunch launch = {});
    ~ServerOnPty();
    ServerOnPty(const ServerOnPty&) = delete;
    ServerOnPty& operator=(const ServerOnPty&) = delete;

    bool started() const { return ServerPid > 0; }
    uint16_t port() const { return Port; }

    void writeFile(const std::string& name, const std::string& bytes);

    // Waits for the text in what the server printed on the terminal (or into
    // its output file).
    bool waitForOutput(const std::string& text);
    bool waitUntilRunning();

    // What reached the terminal before the server's first line. With every
    // setting in the file there are no notices, and the key reader prints
    // nothing of its own.
    std::string printedBeforeRunning();

    // The lines printed on the terminal after the start-up report, without
    // their CR LF; an unfinished last line counts as a line. Reads until the
    // terminal has been quiet for a moment.
    std::vector<std::string> linesAfterReport();

    // Types the bytes on the terminal; false when they did not all go.
    [[nodiscard]] bool type(const std::string& bytes);
    void signalServer(int signalNumber);
    // Throws away what was typed and not yet read.
    void discardTypedInput();

    termios settings();
    bool settingsAreOriginal();
    bool settingsAreConsoleMode();
    // The server switches the terminal on its own schedule (start-up, SIGCONT).
    bool waitForConsoleMode();

    // The next report of the shell, within the given time.
    std::optional<PtyEvent> nextEvent(int milliseconds = WaitMs);
    // The wait status of the server's end, if it ends in time.
    std::optional<int> waitForEnd();
    // Moves the terminal's foreground: 'b' to the shell, 'f' to the server.
    bool moveForeground(char where);
    // Asks for hello.txt over TFTP and checks the first block comes back.
    bool servesAFile();

private:
    bool send(char command);
    // Keeps the terminal's output flowing so the server never blocks on it.
    void drain(int milliseconds);

    TempDir Directory{"tuskeld-keys"};
    uint16_t Port = 0;
    int Master = -1;
    int Slave = -1;
    int Commands = -1;
    int Events = -1;
    pid_t ShellPid = -1;
    pid_t ServerPid = -1;
    bool Ended = false;
    termios Original{};
    std::string Output;
};
