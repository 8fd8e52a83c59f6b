// Served names: how a requested file name becomes a name below RootDir when
// folders are served. Both "/" and backslash separate folders (Windows boot
// managers send backslashes; a backslash is never part of a served name), and
// leading separators are dropped, so a name is relative to RootDir as a
// chrooted server sees it: "/pxelinux.0" and "pxelinux.0" are the same file.
// Every component must be an ordinary name, so no name climbs above RootDir.
// Pure: no file system, no settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The name relative to RootDir with "/" between its components, or nothing
// when the name is suspicious: longer than 128 bytes as received, holding a
// byte below 32, empty once the leading separators are dropped, with an empty
// component (two separators in a row, or one at the end), or with a component
// that is "." or begins with "..".
std::optional<std::string> normaliseServedName(std::string_view received);
