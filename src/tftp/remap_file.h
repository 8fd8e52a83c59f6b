// Remap file: the rules of RemapFile (tftp/remap_rules.h) read at start and
// again when the file changes, and the set of rules in force. A set is
// immutable and replaced whole; a read request takes the set in force once,
// at admission, so it meets one set from start to end, and every service
// loop may take it at once. Only the thread that takes requests from the
// server socket reads the file again, under the descriptor lock, at most
// once a second as requests come (as the local broadcasts are read): a new
// inode, size or modification time is read again, and a file that is gone
// or no longer parses leaves the rules in force as they were, so that a
// typo never stops the server or serves what the rules keep out.
#pragma once

#include "tftp/remap_rules.h"

#include <memory>

// Reads Settings.RemapFile into the set in force; without it, there is none.
// False after the fatal line of a file that cannot be read or a line that is
// wrong (the server then ends with exit code 7).
bool loadRemapFile();

// Reads the file again when the last look is a second old or more (or the
// clock has gone back past it) and the file has changed since it was read.
void refreshRemapFile(double now);

// The set in force; nullptr without RemapFile.
std::shared_ptr<const RemapRules> remapRulesInForce();
