// What surrounds the server binary: the install rules, the manual pages, the
// example configuration, the systemd unit and the Debian package. Installs go
// into temporary DESTDIR trees, the package into a scratch root; the checks
// use the real tools (cmake, groff, systemd-analyze, strace, cpack, dpkg).
#include "config/config_file.h"
#include "core/settings.h"
#include "support/run_program.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string SourceDir = TUSKELD_SOURCE_DIR;
const std::string BuildDir = TUSKELD_BUILD_DIR;
const std::string HelpFirstLine = "Tuskeld TFTP server v0.90";

// Skips the test, naming the package to install, when a tool is missing.
#define REQUIRE_PROGRAM(variable, name, package)                                                        \
    const std::string variable = findProgram(name);                                                     \
    if (variable.empty())                                                                               \
    GTEST_SKIP() << name << " is not installed (Debian package " << package << "), so this check cannot run"

// Every entry below the root, as "mode relative/path" (mode in octal, with
// "d" for a directory), sorted.
std::set<std::string> listTree(const std::string& root)
{
    std::set<std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        lstat(entry.path().c_str(), &info);
        std::ostringstream line;
        line << (S_ISDIR(info.st_mode) ? "d" : "") << std::oct << (info.st_mode & 07777) << " "
             << fs::relative(entry.path(), root).string();
        entries.insert(line.str());
    }
    return entries;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

// `cmake --install` of this build into destdir, with the prefix given.
RunResult installInto(const std::string& destdir, const std::string& prefix)
{
    return runProgram(CMAKE_COMMAND_PATH, {"--install", BuildDir, "--prefix", prefix}, 60s, {"DESTDIR=" + destdir});
}

// The installed or unpacked binary, asked for its help text.
void expectHelpText(const std::string& binary)
{
    const RunResult help = runProgram(binary, {"-h"}, 10s);
    EXPECT_EQ(help.ExitCode, 6) << help.describe();
    EXPECT_EQ(help.Output.substr(0, help.Output.find('\n')), HelpFirstLine) << help.describe();
}

// Runs `systemd-analyze verify` on the unit in a tree whose manual pages lie
// in manDir, and expects it silent and content.
void expectUnitVerifies(const std::string& analyze, const std::string& root, const std::string& manDir)
{
    // Units of systemd itself (sysinit.target and the like) are not in the
    // tree; only the unit's own errors count.
    const RunResult verify = runProgram(analyze, {"verify", "--recursive-errors=no", "--root=" + root,
        "tuskeld.service"}, 60s, {"MANPATH=" + manDir});
    EXPECT_TRUE(verify.succeeded()) << verify.describe();
    EXPECT_EQ(verify.Output, "") << verify.describe();
}

TEST(Install, PutsEveryFileUnderThePrefixAndNothingInEtc)
{
    TempDir destdir;
    const RunResult install = installInto(destdir.path(), "/opt/tk");
    ASSERT_TRUE(install.succeeded()) << install.describe();

    const std::set<std::string> expected = {
        "d755 opt",
        "d755 opt/tk",
        "d755 opt/tk/sbin",
        "755 opt/tk/sbin/tuskeld",
        "d755 opt/tk/share",
        "d755 opt/tk/share/man",
        "d755 opt/tk/share/man/man5",
        "644 opt/tk/share/man/man5/tuskeld.conf.5.gz",
        "d755 opt/tk/share/man/man8",
        "644 opt/tk/share/man/man8/tuskeld.8.gz",
        "d755 opt/tk/share/doc",
        "d755 opt/tk/share/doc/tuskeld",
        "644 opt/tk/share/doc/tuskeld/tuskeld.conf",
        "d755 opt/tk/lib",
        "d755 opt/tk/lib/systemd",
        "d755 opt/tk/lib/systemd/system",
        "644 opt/tk/lib/systemd/system/tuskeld.service",
    };
    EXPECT_EQ(listTree(destdir.path()), expected);

    expectHelpText(destdir.file("opt/tk/sbin/tuskeld"));
    const std::string unit = readWholeFile(destdir.file("opt/tk/lib/systemd/system/tuskeld.service"));
    EXPECT_EQ(linesStartingWith(unit, "ExecStart="),
        std::vector<std::string>{"ExecStart=/opt/tk/sbin/tuskeld /etc/tuskeld.conf"});
    EXPECT_EQ(readWholeFile(destdir.file("opt/tk/share/doc/tuskeld/tuskeld.conf")),
        readWholeFile(SourceDir + "/packaging/tuskeld.conf"));

    REQUIRE_PROGRAM(gzip, "gzip", "gzip");
    for (const std::string page : {"man8/tuskeld.8", "man5/tuskeld.conf.5"}) {
        const RunResult unpacked = runProgram(gzip, {"-dc", destdir.file("opt/tk/share/man/" + page + ".gz")}, 10s);
        EXPECT_TRUE(unpacked.succeeded()) << unpacked.describe();
        EXPECT_EQ(unpacked.Output, readWholeFile(SourceDir + "/doc/" + page.substr(5))) << page;
    }
}

TEST(ManualPages, RenderWithoutWarnings)
{
    REQUIRE_PROGRAM(groff, "groff", "groff-base");
    for (const std::string page : {"tuskeld.8", "tuskeld.conf.5"}) {
        const RunResult render = runProgram(groff, {"-man", "-ww", "-z", SourceDir + "/doc/" + page}, 30s);
        EXPECT_TRUE(render.succeeded()) << render.describe();
        EXPECT_EQ(render.Output, "") << render.describe();
    }
}

// The example configuration names every setting, and every value it gives is
// the one the server would use without it.
TEST(ExampleConfiguration, SetsEveryKeyToItsDefault)
{
    const std::string path = SourceDir + "/packaging/tuskeld.conf";
    ConfigTable table;
    loadConfigTable(table, path);
    EXPECT_EQ(findConfigValue(table, "RootDir"), "/var/tftp/");
    const ServerSettings defaults;
    const std::pair<const char*, int32_t> numbers[] = {{"SrvPort", defaults.SrvPort}, {"MaxConn", defaults.MaxConn},
        {"RetryTimeout", defaults.RetryTimeout}, {"RetryCount", defaults.RetryCount},
        {"VerboseLevel", defaults.VerboseLevel}};
    for (const auto& [key, value] : numbers) {
        const std::string text = findConfigValue(table, key);
        EXPECT_FALSE(text.empty()) << key << " is not set";
        EXPECT_EQ(parseConfigNumber(text), value) << key;
    }

    // Each setting line follows a comment that explains it.
    std::istringstream lines(readWholeFile(path));
    std::string line, previous;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != '#') {
            EXPECT_EQ(previous.substr(0, 1), "#") << "no comment above " << line;
        }
        previous = line;
    }
}

// Installed servers serve boot trees: the example turns folders on, which
// the built-in default leaves off, and names the session port keys at their
// default, the system's choice.
TEST(ExampleConfiguration, TurnsFoldersOnAndLeavesSessionPortsToTheSystem)
{
    ConfigTable table;
    loadConfigTable(table, SourceDir + "/packaging/tuskeld.conf");
    EXPECT_EQ(findConfigValue(table, "SubDirectories"), "1");
    EXPECT_EQ(ServerSettings{}.SubDirectories, 0);
    for (const char* key : {"MinSessionPort", "MaxSessionPort"})
        EXPECT_EQ(findConfigValue(table, key), "0") << key;
}

// The example turns option negotiation on (boot firmware needs it) and names
// the two limits with their defaults; the built-in default stays off.
TEST(ExampleConfiguration, TurnsNegotiationOnWithTheLimitsAtTheirDefaults)
{
    ConfigTable table;
    loadConfigTable(table, SourceDir + "/packaging/tuskeld.conf");
    const ServerSettings defaults;
    EXPECT_EQ(defaults.Negotiate, 0);
    EXPECT_EQ(findConfigValue(table, "Negotiate"), "1");
    EXPECT_EQ(parseConfigNumber(findConfigValue(table, "MaxBlockSize")), defaults.MaxBlockSize);
    EXPECT_EQ(parseConfigNumber(findConfigValue(table, "MaxWindowSize")), defaults.MaxWindowSize);
}

// The example names the remap file commented out: no rules unless asked.
TEST(ExampleConfiguration, NamesTheRemapFileCommentedOut)
{
    const std::string path = SourceDir + "/packaging/tuskeld.conf";
    ConfigTable table;
    loadConfigTable(table, path);
    EXPECT_EQ(findConfigValue(table, "RemapFile"), "");
    EXPECT_NE(readWholeFile(path).find("\n#RemapFile=/etc/tuskeld.map\n"), std::string::npos);
}

// The example listens on every address through the system's sockets, which
// reply from the address each client asked; the built-in default is absent.
TEST(ExampleConfiguration, ListensOnEveryAddress)
{
    ConfigTable table;
    loadConfigTable(table, SourceDir + "/packaging/tuskeld.conf");
    EXPECT_EQ(findConfigValue(table, "ListenAddress"), "0.0.0.0");
    EXPECT_FALSE(ServerSettings{}.ListenAddressGiven);
}

TEST(ServiceUnit, PassesSystemdVerifyAndItsSecurityReview)
{
    REQUIRE_PROGRAM(analyze, "systemd-analyze", "systemd");
    REQUIRE_PROGRAM(man, "man", "man-db");
    TempDir destdir;
    const RunResult install = installInto(destdir.path(), "/usr");
    ASSERT_TRUE(install.succeeded()) << install.describe();
    expectUnitVerifies(analyze, destdir.path(), destdir.file("usr/share/man"));

    // The threshold is on systemd's scale of 0 to 100: an exposure of 2.0.
    const RunResult review = runProgram(analyze, {"security", "--offline=yes", "--threshold=20",
        "--root=" + destdir.path(), "tuskeld.service"}, 60s, {"SYSTEMD_COLORS=0"});
    EXPECT_TRUE(review.succeeded()) << review.describe();
    // Passed points of the review that the unit must show.
    for (const char* point : {"User=/DynamicUser=", "NoNewPrivileges=", "ProtectSystem=  ", "ProtectHome=",
             "PrivateTmp=", "RestrictAddressFamilies=~AF_UNIX", "RestrictAddressFamilies=~AF_NETLINK",
             "RestrictAddressFamilies=~AF_PACKET", "CapabilityBoundingSet=~CAP_SYS_ADMIN",
             "CapabilityBoundingSet=~CAP_SET(UID|GID|PCAP)"}) {
        EXPECT_NE(review.Output.find(std::string("\u2713 ") + point), std::string::npos)
            << point << " not passed:\n" << review.describe();
    }
    EXPECT_NE(review.Output.find("strict read-only access to the OS file hierarchy"), std::string::npos);
}

// The names of the system calls the unit's SystemCallFilter lines allow:
// the first line is an allow list, later lines add to it, or take away from
// it when they begin with "~".
std::set<std::string> allowedSystemCalls(const std::string& analyze, const std::string& unit)
{
    std::set<std::string> allowed;
    for (const std::string& line : linesStartingWith(unit, "SystemCallFilter=")) {
        std::string list = line.substr(line.find('=') + 1);
        const bool removing = !list.empty() && list[0] == '~';
        std::istringstream items(removing ? list.substr(1) : list);
        std::string item;
        while (items >> item) {
            std::set<std::string> calls;
            if (item[0] != '@') {
                calls.insert(item);
            } else {
                // Sets hold further sets: expand until only names are left.
                std::vector<std::string> pending{item};
                std::set<std::string> seen;
                while (!pending.empty()) {
                    const std::string set = pending.back();
                    pending.pop_back();
                    if (!seen.insert(set).second)
                        continue;
                    const RunResult listed = runProgram(analyze, {"syscall-filter", set}, 30s);
                    std::istringstream names(listed.Output);
                    std::string name;
                    names >> name; // the set's own name
                    while (names >> name) {
                        if (name == "#")
                            std::getline(names, name); // a comment line
                        else if (name[0] == '@')
                            pending.push_back(name);
                        else
                            calls.insert(name);
                    }
                }
            }
            for (const std::string& call : calls)
                removing ? (void)allowed.erase(call) : (void)allowed.insert(call);
        }
    }
    return allowed;
}

// The server run as the service runs it would be killed by its system call
// filter at its first call outside it, and could open no socket of another
// family: trace a run through start-up, transfers, rejections and a stop,
// on SDL_net's sockets and on the system's (ListenAddress, as the example
// configuration sets it), with a MaxConn that raises the descriptor limit.
TEST(ServiceUnit, SystemCallFilterAdmitsEveryCallTheServerMakes)
{
    REQUIRE_PROGRAM(analyze, "systemd-analyze", "systemd");
    REQUIRE_PROGRAM(strace, "strace", "strace");
    const std::set<std::string> allowed =
        allowedSystemCalls(analyze, readWholeFile(SourceDir + "/packaging/tuskeld.service.in"));
    ASSERT_GT(allowed.size(), 100u);

    struct Case {
        const char* Name;
        std::string ExtraConfig;
        std::vector<const char*> Expected; // calls the run must show
    };
    const std::vector<Case> cases = {
        {"SDL_net", "", {"sendto", "recvfrom"}},
        {"system", "ListenAddress=0.0.0.0\nMaxConn=4000\n", {"sendmsg", "recvmsg", "poll", "prlimit64"}},
    };
    // A watch set past 64 sockets moves to epoll, which a short run does not
    // reach.
    for (const char* call : {"epoll_create1", "epoll_ctl", "epoll_wait", "sendmmsg", "recvmmsg"})
        EXPECT_TRUE(allowed.count(call)) << "the unit's filter does not allow " << call;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir root, traceDir;
        root.write("boot.img", randomBytes(3000, 7));
        const std::string tracePath = traceDir.file("trace");
        ServerOptions options;
        options.RootDir = root.path();
        options.VerboseLevel = 3;
        options.ExtraConfig = c.ExtraConfig;
        options.Wrapper = {strace, "-f", "-qq", "-o", tracePath};
        ServerProcess server(options);
        // The server runs as strace's child.
        ASSERT_GT(server.wrappedPid(), 0);

        TftpClient reader, asker;
        EXPECT_EQ(reader.fetch(server.port(), "boot.img").Data, readWholeFile(root.file("boot.img")));
        EXPECT_EQ(asker.fetch(server.port(), "missing").ErrorCode, 1);
        TftpClient writer;
        writer.sendTo(server.port(), std::string("\0\2x\0octet\0", 10));
        EXPECT_TRUE(writer.receive().has_value());

        ASSERT_TRUE(server.endWrapped(SIGTERM, 10s));

        std::istringstream trace(readWholeFile(tracePath));
        std::string line;
        std::set<std::string> made;
        while (std::getline(trace, line)) {
            // "pid  call(arguments) = result", the pid padded with spaces.
            const size_t start = line.find_first_not_of(' ', line.find(' '));
            const size_t open = line.find('(', start);
            if (start == std::string::npos || open == std::string::npos || line.compare(start, 3, "---") == 0)
                continue;
            std::string call = line.substr(start, open - start);
            if (call.rfind("<... ", 0) == 0)
                continue; // the end of a call shown before
            made.insert(call);
            if (call == "socket") {
                EXPECT_EQ(line.compare(open + 1, 8, "AF_INET,"), 0) << line;
            }
        }
        for (const char* call : c.Expected)
            ASSERT_TRUE(made.count(call)) << call << " not made:\n" << readWholeFile(tracePath);
        for (const std::string& call : made)
            EXPECT_TRUE(allowed.count(call)) << "the unit's filter does not allow " << call;
    }
}

TEST(DebianPackage, HoldsTheFilesInDebianPlacesAndKeepsAnEditedConfiguration)
{
    REQUIRE_PROGRAM(dpkgDeb, "dpkg-deb", "dpkg");
    REQUIRE_PROGRAM(dpkg, "dpkg", "dpkg");
    REQUIRE_PROGRAM(shlibdeps, "dpkg-shlibdeps", "dpkg-dev");
    REQUIRE_PROGRAM(file, "file", "file");
    TempDir output;
    const RunResult pack = runProgram(CPACK_COMMAND_PATH, {"-G", "DEB", "--config", BuildDir + "/CPackConfig.cmake",
        "-B", output.path()}, 120s);
    ASSERT_TRUE(pack.succeeded()) << pack.describe();
    std::string architecture = runProgram(dpkg, {"--print-architecture"}, 10s).Output;
    architecture.erase(architecture.find_last_not_of('\n') + 1);
    const std::string package = output.file("tuskeld_0.90_" + architecture + ".deb");
    ASSERT_TRUE(fs::exists(package)) << pack.describe();

    const RunResult info = runProgram(dpkgDeb, {"--info", package}, 30s);
    ASSERT_TRUE(info.succeeded()) << info.describe();
    EXPECT_NE(info.Output.find(" Package: tuskeld\n"), std::string::npos) << info.Output;
    const std::vector<std::string> depends = linesStartingWith(info.Output, " Depends: ");
    ASSERT_EQ(depends.size(), 1u) << info.Output;
    EXPECT_NE(depends[0].find(" libsdl-net1.2"), std::string::npos) << depends[0];
    const RunResult conffiles = runProgram(dpkgDeb, {"--info", package, "conffiles"}, 30s);
    EXPECT_EQ(conffiles.Output, "/etc/tuskeld.conf\n") << conffiles.describe();

    const RunResult contents = runProgram(dpkgDeb, {"--contents", package}, 30s);
    ASSERT_TRUE(contents.succeeded()) << contents.describe();
    std::set<std::string> listed;
    std::istringstream rows(contents.Output);
    std::string mode, owner, size, date, time, path;
    while (rows >> mode >> owner >> size >> date >> time >> path)
        if (mode[0] != 'd')
            listed.insert(mode + " " + owner + " " + path);
    const std::set<std::string> expected = {
        "-rw-r--r-- root/root ./etc/tuskeld.conf",
        "-rw-r--r-- root/root ./lib/systemd/system/tuskeld.service",
        "-rwxr-xr-x root/root ./usr/sbin/tuskeld",
        "-rw-r--r-- root/root ./usr/share/doc/tuskeld/tuskeld.conf",
        "-rw-r--r-- root/root ./usr/share/man/man5/tuskeld.conf.5.gz",
        "-rw-r--r-- root/root ./usr/share/man/man8/tuskeld.8.gz",
    };
    EXPECT_EQ(listed, expected) << contents.Output;
    EXPECT_NE(contents.Output.find(" ./var/tftp/\n"), std::string::npos) << contents.Output;

    TempDir unpacked;
    const RunResult extract = runProgram(dpkgDeb, {"-x", package, unpacked.path()}, 30s);
    ASSERT_TRUE(extract.succeeded()) << extract.describe();
    expectHelpText(unpacked.file("usr/sbin/tuskeld"));
    EXPECT_EQ(linesStartingWith(readWholeFile(unpacked.file("lib/systemd/system/tuskeld.service")), "ExecStart="),
        std::vector<std::string>{"ExecStart=/usr/sbin/tuskeld /etc/tuskeld.conf"});
    EXPECT_EQ(readWholeFile(unpacked.file("etc/tuskeld.conf")), readWholeFile(SourceDir + "/packaging/tuskeld.conf"));
    if (const std::string analyze = findProgram("systemd-analyze"); !analyze.empty())
        expectUnitVerifies(analyze, unpacked.path(), unpacked.file("usr/share/man"));

    // Installed into a scratch root with its own package database, then
    // installed again over an edited configuration: the edit stays.
    TempDir scratch;
    fs::create_directories(scratch.file("var/lib/dpkg/updates"));
    fs::create_directories(scratch.file("var/lib/dpkg/info"));
    scratch.write("var/lib/dpkg/status", "");
    auto installPackage = [&] {
        return runProgram(dpkg, {"--root=" + scratch.path(), "--force-depends", "--force-script-chrootless",
            "--force-not-root", "--log=/dev/null", "-i", package}, 60s);
    };
    const RunResult first = installPackage();
    ASSERT_TRUE(first.succeeded()) << first.describe();
    expectHelpText(scratch.file("usr/sbin/tuskeld"));
    std::string edited = readWholeFile(scratch.file("etc/tuskeld.conf"));
    edited.replace(edited.find("SrvPort=69\n"), 11, "SrvPort=6969\n");
    scratch.write("etc/tuskeld.conf", edited);
    const RunResult second = installPackage();
    ASSERT_TRUE(second.succeeded()) << second.describe();
    EXPECT_EQ(readWholeFile(scratch.file("etc/tuskeld.conf")), edited);
}

} // namespace
