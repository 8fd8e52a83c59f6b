// Test support: collects what the server's log writes, in the test process.
#pragma once

#include "core/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Points Log.Fd at a memory file, with ConsoleMode off, for the life of the
// object, and puts Log back afterwards.
class LogCapture {
public:
    LogCapture() : Fd(memfd_create("tuskeld-log", MFD_CLOEXEC)), Saved(Log)
    {
        if (Fd < 0)
            ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
        Log.Fd = Fd;
        Log.ConsoleMode = false;
    }
    ~LogCapture()
    {
        Log = Saved;
        if (Fd >= 0)
            close(Fd);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written since the start or the last clear().
    std::string text() const
    {
        struct stat status {};
        if (fstat(Fd, &status) != 0)
            return "";
        std::string out(static_cast<size_t>(status.st_size), '\0');
        const ssize_t got = pread(Fd, out.data(), out.size(), 0);
        out.resize(got < 0 ? 0 : static_cast<size_t>(got));
        return out;
    }

    // text(), each line without its line feed. A last line without one is a
    // test failure (and is still returned).
    std::vector<std::string> lines() const
    {
        const std::string all = text();
        std::vector<std::string> out;
        size_t start = 0;
        while (start < all.size()) {
            const size_t end = all.find('\n', start);
            if (end == std::string::npos) {
                ADD_FAILURE() << "unterminated line: " << all.substr(start);
                out.push_back(all.substr(start));
                break;
            }
            out.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    void clear()
    {
        ASSERT_EQ(ftruncate(Fd, 0), 0) << std::strerror(errno);
        lseek(Fd, 0, SEEK_SET);
    }

    // text(), then clear().
    std::string take()
    {
        std::string out = text();
        clear();
        return out;
    }

private:
    int Fd;
    LogOutput Saved;
};
