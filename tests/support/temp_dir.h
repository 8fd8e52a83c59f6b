// Test and benchmark support: a fresh directory under /tmp that is removed,
// with everything in it, when the object goes.
#pragma once

#include <string>

class TempDir {
public:
    // The directory is /tmp/PREFIX-XXXXXX; throws when it cannot be made.
    explicit TempDir(const std::string& prefix = "tuskeld-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return Path; }
    std::string file(const std::string& name) const { return Path + "/" + name; }
    // Writes a file below the directory and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string Path;
};
