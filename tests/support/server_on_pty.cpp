/*
 * Runs the server as a job of a small shell on a new pseudo-terminal, while the test plays the
 * user at the keyboard. The test holds the master side, the shell leads the terminal's session,
 * and the server is the shell's child. One pipe carries one-byte commands to the shell and another
 * brings PtyEvent records back; what the server prints on the terminal arrives through the master.
 * The first command releases the shell to start the server, and its first event carries the
 * server's pid. While waiting, the test keeps draining the master into Output.
 */
#include "support/server_on_pty.h"

#include "support/files.h"
#include "support/run_program.h"
#include "support/tftp_client.h"
#include "support/udp.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef TUSKELD_BINARY
#define TUSKELD_BINARY "build/tuskeld"
#endif

namespace {

const std::string RunningLine = "The Tuskeld TFTP service is running...";

int64_t nowMs()
{
    // The monotonic clock keeps deadlines right when the system time is changed.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sendEvent(int fd, char kind, int value)
{
    // A record this small goes into a pipe in one piece, so nextEvent can read whole events
    // without reassembling them.
    PtyEvent event{kind, value};
    if (write(fd, &event, sizeof event) != sizeof event)
        _exit(3);
}

// In the child just forked by the shell: becomes the server, as a shell's
// job with its own process group and the default signal dispositions.
[[noreturn]] void execServer(const PtyLaunch& launch, const std::string& config, const std::string& outputFile)
{
    // The shell makes the same call after its fork. Whichever process runs first, the group exists
    // before it is used.
    setpgid(0, 0);
    if (launch.Foreground)
        tcsetpgrp(STDIN_FILENO, getpid());
    // Ignored signals stay ignored across exec, so without this Ctrl-C and Ctrl-Z would not reach
    // the server as they do in a normal job.
    for (int signalNumber : {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT})
        std::signal(signalNumber, SIG_DFL);
    // A server ended by SIGQUIT or a crash leaves no core file behind.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    setenv("LC_ALL", launch.Locale, 1);
    if (launch.Term != nullptr)
        setenv("TERM", launch.Term, 1);
    else
        unsetenv("TERM");
    if (launch.Streams == PtyRedirect::OutputToFile) {
        int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    } else if (launch.Streams == PtyRedirect::InputFromNull) {
        int fd = open("/dev/null", O_RDONLY);
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    execl(TUSKELD_BINARY, TUSKELD_BINARY, config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

// The session leader on the terminal, doing what an interactive shell does
// for one job: start it in its own process group as the foreground, report
// its stops, continuations and end, and move the foreground on request.
[[noreturn]] void runShell(
    int commands, int events, const PtyLaunch& launch, const std::string& config, const std::string& outputFile)
{
    // With SIGTTOU ignored the shell can take the terminal back while it is in the background
    // itself.
    for (int signalNumber : {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT})
        std::signal(signalNumber, SIG_IGN);
    char command = 0;
    // Holds the server back until the test has finished setting up the terminal. Which byte
    // arrives does not matter here; end of file means the test has gone.
    if (read(commands, &command, 1) != 1)
        _exit(2);
    const pid_t shell = getpid();
    pid_t server = fork();
    if (server == 0) {
        dieWithParent(shell);
        execServer(launch, config, outputFile);
    }
    setpgid(server, server);
    sendEvent(events, 'P', server);
    for (;;) {
        pollfd wait{commands, POLLIN, 0};
        // The 10 ms timeout also paces the loop, so a stop or an end of the server is noticed soon
        // without a SIGCHLD handler.
        if (poll(&wait, 1, 10) > 0) {
            // End of file is the order to finish: the test closed its end of the pipe or died.
            if (read(commands, &command, 1) != 1) {
                kill(server, SIGKILL);
                waitpid(server, nullptr, 0);
                _exit(0);
            }
            tcsetpgrp(STDIN_FILENO, command == 'b' ? getpgrp() : server);
            // Sent after the foreground has moved, so a test that has this event can type or
            // signal under the new arrangement.
            sendEvent(events, command == 'b' ? 'B' : 'F', 0);
        }
        int status = 0;
        // Without the two extra flags waitpid would report the server's end but not its stops and
        // continuations.
        while (waitpid(server, &status, WNOHANG | WUNTRACED | WCONTINUED) == server) {
            if (WIFSTOPPED(status)) {
                sendEvent(events, 'S', WSTOPSIG(status));
            } else if (WIFCONTINUED(status)) {
                sendEvent(events, 'C', 0);
            } else {
                sendEvent(events, 'X', status);
                _exit(0);
            }
        }
    }
}

} // namespace

ServerOnPty::ServerOnPty(PtyLaunch launch)
{
    Port = freeUdpPort();
    Directory.write("hello.txt", "hello");
    Directory.write("tuskeld.conf",
        "RootDir=" + Directory.path() + "/\nSrvPort=" + std::to_string(Port) + "\nMaxConn=" +
            std::to_string(launch.MaxConn) + "\nRetryTimeout=1\nRetryCount=" + std::to_string(launch.RetryCount) +
            "\nVerboseLevel=1\n" + launch.ExtraConfig);

    int commandPipe[2];
    int eventPipe[2];
    // Returning early leaves ServerPid at -1, which started() reports as false.
    if (pipe2(commandPipe, O_CLOEXEC) != 0 || pipe2(eventPipe, O_CLOEXEC) != 0)
        return;
    winsize size{24, 80, 0, 0};
    const pid_t test = getpid();
    // forkpty makes the child a session leader with the new terminal as its controlling terminal
    // and standard streams.
    ShellPid = forkpty(&Master, nullptr, nullptr, &size);
    if (ShellPid == 0) {
        dieWithParent(test);
        // The shell must drop its copy of the write end, or it would not see end of file when the
        // test closes Commands.
        close(commandPipe[1]);
        close(eventPipe[0]);
        runShell(commandPipe[0], eventPipe[1], launch, Directory.file("tuskeld.conf"), Directory.file("output"));
    }
    close(commandPipe[0]);
    close(eventPipe[1]);
    Commands = commandPipe[1];
    Events = eventPipe[0];
    if (ShellPid < 0)
        return;
    fcntl(Master, F_SETFD, FD_CLOEXEC);
    // Held open so the settings can still be read after the server is gone.
    Slave = open(ptsname(Master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    tcgetattr(Slave, &Original);
    // Original takes in the flag as well, so settingsAreOriginal compares with what the server
    // found at its start.
    if (launch.StopBackgroundOutput) {
        Original.c_lflag |= TOSTOP;
        tcsetattr(Slave, TCSANOW, &Original);
    }
    send('g');
    std::optional<PtyEvent> started = nextEvent();
    if (started && started->Kind == 'P')
        ServerPid = started->Value;
}

ServerOnPty::~ServerOnPty()
{
    // After an 'X' event the shell has reaped the server, and the pid may be in use again.
    if (ServerPid > 0 && !Ended)
        kill(ServerPid, SIGKILL);
    if (Commands >= 0)
        close(Commands); // the shell reaps the server and leaves
    if (ShellPid > 0) {
        int64_t deadline = nowMs() + WaitMs;
        while (waitpid(ShellPid, nullptr, WNOHANG) == 0) {
            if (nowMs() > deadline) {
                kill(ShellPid, SIGKILL);
                waitpid(ShellPid, nullptr, 0);
                break;
            }
            // Draining lets a server or shell that is held up by terminal output get on and
            // finish.
            drain(10);
        }
    }
    for (int fd : {Master, Slave, Events})
        if (fd >= 0)
            close(fd);
}

void ServerOnPty::writeFile(const std::string& name, const std::string& bytes)
{
    Directory.write(name, bytes);
}

bool ServerOnPty::waitForOutput(const std::string& text)
{
    int64_t deadline = nowMs() + WaitMs;
    for (;;) {
        // Looks in both places, since the launch options decide where the output goes; without a
        // redirect the file does not exist and reads as empty.
        const std::string written = readWholeFile(Directory.file("output"));
        if (Output.find(text) != std::string::npos || written.find(text) != std::string::npos)
            return true;
        if (nowMs() > deadline)
            return false;
        drain(10);
    }
}

bool ServerOnPty::waitUntilRunning()
{
    return started() && waitForOutput(RunningLine);
}

std::string ServerOnPty::printedBeforeRunning()
{
    drain(0);
    // If the line has not come, find gives npos and the whole output is returned.
    return Output.substr(0, Output.find(RunningLine));
}

std::vector<std::string> ServerOnPty::linesAfterReport()
{
    int64_t deadline = nowMs() + WaitMs;
    size_t before;
    // Ends at the first 100 ms in which nothing new arrives, or at the deadline if the server
    // keeps printing.
    do {
        before = Output.size();
        drain(100);
    } while (Output.size() != before && nowMs() < deadline);
    // The terminal turns each line feed into CR LF on output, hence the two characters here and in
    // the search below.
    const std::string reportEnd = "-------------------------\r\n";
    size_t at = Output.find(reportEnd);
    std::vector<std::string> lines;
    if (at == std::string::npos)
        return {"(no report)"};
    at += reportEnd.size();
    while (at < Output.size()) {
        size_t end = Output.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(Output.substr(at));
            break;
        }
        lines.push_back(Output.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

bool ServerOnPty::type(const std::string& bytes)
{
    return write(Master, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

void ServerOnPty::signalServer(int signalNumber)
{
    kill(ServerPid, signalNumber);
}

void ServerOnPty::discardTypedInput()
{
    tcflush(Slave, TCIFLUSH);
}

termios ServerOnPty::settings()
{
    termios now{};
    tcgetattr(Slave, &now);
    return now;
}

bool ServerOnPty::settingsAreOriginal()
{
    termios now = settings();
    // These are the same fields that settingsAreConsoleMode looks at; a change to other terminal
    // settings goes unnoticed.
    return now.c_lflag == Original.c_lflag && now.c_iflag == Original.c_iflag &&
        now.c_cc[VMIN] == Original.c_cc[VMIN] && now.c_cc[VTIME] == Original.c_cc[VTIME];
}

bool ServerOnPty::settingsAreConsoleMode()
{
    termios now = settings();
    // Keys arrive without Enter and without echo, Ctrl-C still raises its signal, Ctrl-S and
    // Ctrl-Q come through as bytes, and a read returns at once when nothing has been typed.
    return (now.c_lflag & (ICANON | ECHO)) == 0 && (now.c_lflag & ISIG) != 0 && (now.c_iflag & IXON) == 0 &&
        now.c_cc[VMIN] == 0 && now.c_cc[VTIME] == 0;
}

bool ServerOnPty::waitForConsoleMode()
{
    int64_t deadline = nowMs() + WaitMs;
    while (!settingsAreConsoleMode()) {
        if (nowMs() > deadline)
            return false;
        drain(10);
    }
    return true;
}

std::optional<PtyEvent> ServerOnPty::nextEvent(int milliseconds)
{
    int64_t deadline = nowMs() + milliseconds;
    for (;;) {
        pollfd ready{Events, POLLIN, 0};
        // Looks without waiting; drain below does the sleeping, so terminal output keeps moving. A
        // time of zero still checks for an event that is already there.
        if (poll(&ready, 1, 0) > 0) {
            PtyEvent event{};
            if (read(Events, &event, sizeof event) != sizeof event)
                return std::nullopt;
            // Recorded here because every event the test reads passes through this method; the
            // destructor relies on it.
            if (event.Kind == 'X')
                Ended = true;
            return event;
        }
        if (nowMs() > deadline)
            return std::nullopt;
        drain(10);
    }
}

std::optional<int> ServerOnPty::waitForEnd()
{
    // Stops and continuations on the way are discarded, so a test that cares about them has to
    // read them first. The time limit starts anew for each event.
    while (std::optional<PtyEvent> event = nextEvent())
        if (event->Kind == 'X')
            return event->Value;
    return std::nullopt;
}

bool ServerOnPty::moveForeground(char where)
{
    if (!send(where))
        return false;
    // Takes whichever event comes next. An earlier 'S' or 'C' still in the pipe is used up and
    // makes the result false, so read pending events before the call.
    std::optional<PtyEvent> done = nextEvent();
    return done && done->Kind == (where == 'b' ? 'B' : 'F');
}

bool ServerOnPty::servesAFile()
{
    TftpClient client;
    client.sendTo(Port, TftpClient::readRequest("hello.txt"));
    bool served = false;
    int64_t deadline = nowMs() + WaitMs;
    while (!served && nowMs() < deadline) {
        drain(0);
        const std::optional<Datagram> reply = client.receive(std::chrono::milliseconds(10));
        if (!reply)
            continue;
        // Nine bytes: opcode 3, block 1 and the five of "hello". The length is given because of
        // the zero bytes inside.
        served = reply->Bytes == std::string("\0\3\0\1hello", 9);
        // Acknowledging the short block completes the transfer, so the server need not send it
        // again.
        client.sendTo(reply->FromPort, TftpClient::ack(1));
    }
    return served;
}

bool ServerOnPty::send(char command)
{
    return write(Commands, &command, 1) == 1;
}

void ServerOnPty::drain(int milliseconds)
{
    pollfd ready{Master, POLLIN, 0};
    // The timeout doubles as the pause in the callers' wait loops, and polling first means the
    // read below does not block.
    if (Master < 0 || poll(&ready, 1, milliseconds) <= 0)
        return;
    char buffer[4096];
    ssize_t count = read(Master, buffer, sizeof buffer);
    if (count > 0)
        Output.append(buffer, static_cast<size_t>(count));
}
