#include "tftp/served_names.h"

#include <cstdint>

namespace {

constexpr size_t MaxNameLength = 128;
constexpr std::string_view Separators = "/\\";

// "." names the folder itself and ".." its parent; a component beginning
// with ".." is refused as well, as a name directly in RootDir is.
bool isOrdinaryComponent(std::string_view component)
{
    return !component.empty() && component != "." && !component.starts_with("..");
}

} // namespace

std::optional<std::string> normaliseServedName(std::string_view received)
{
    if (received.size() > MaxNameLength)
        return std::nullopt;
    for (const char c : received) {
        if (static_cast<uint8_t>(c) < 32)
            return std::nullopt;
    }
    size_t start = received.find_first_not_of(Separators);
    if (start == std::string_view::npos)
        return std::nullopt;
    std::string name;
    name.reserve(received.size() - start);
    for (;;) {
        const size_t end = received.find_first_of(Separators, start);
        const std::string_view component = received.substr(start, end - start);
        if (!isOrdinaryComponent(component))
            return std::nullopt;
        name.append(component);
        if (end == std::string_view::npos)
            return name;
        name += '/';
        start = end + 1;
    }
}
