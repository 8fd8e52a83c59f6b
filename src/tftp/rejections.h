// Rejections: what the server answers a request with when one of the request
// checks fails. Each writes its level-1 line, sends its ERROR packet and
// closes the slot's session, through abortSession.
#pragma once

#include "tftp/service_loop.h"
#include <string>

// A write request or any opcode but a read.
void rejectByKind(ServiceLoop& loop, int slot);
void rejectUnsupportedMode(ServiceLoop& loop, int slot);
void rejectSuspiciousName(ServiceLoop& loop, int slot);
// A read request the remap rules refused, by an a rule or past their bounds.
void rejectByRemapRules(ServiceLoop& loop, int slot);
// path: RootDir + the file name, as looked up.
void rejectMissingFile(ServiceLoop& loop, int slot, const std::string& path);
void rejectUnopenable(ServiceLoop& loop, int slot, const std::string& path);
