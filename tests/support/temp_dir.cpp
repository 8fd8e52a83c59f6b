/*
 * The constructor makes a uniquely named directory, write puts files in it and the destructor
 * deletes the tree.
 */
#include "support/temp_dir.h"

#include "support/files.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

TempDir::TempDir(const std::string& prefix)
{
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp fills in the X's in place, so it needs a writable, zero-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    Path = buffer.data();
}

TempDir::~TempDir()
{
    // With an error_code remove_all reports failure there instead of throwing from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const
{
    const std::string path = file(name);
    writeWholeFile(path, bytes);
    return path;
}
