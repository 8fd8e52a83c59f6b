/*
 * Moves whole files through binary streams, so no newline translation alters the bytes, and fills
 * buffers from a seeded generator.
 */
#include "support/files.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool writeWholeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Closing first flushes buffered bytes, so a late write failure shows in this result too.
    return static_cast<bool>(out);
}

// splitmix64, eight bytes per step.
std::string randomBytes(size_t count, uint64_t seed)
{
    std::string bytes(count, '\0');
    uint64_t state = seed;
    for (size_t i = 0; i < count; i += 8) {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The last step copies only what is left: a count of 13 takes 8 bytes, then 5.
        std::memcpy(bytes.data() + i, &z, std::min<size_t>(8, count - i));
    }
    return bytes;
}
