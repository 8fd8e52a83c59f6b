// Which service loop the calling thread runs. Loop 0 is the main thread's
// (and any thread not started as a loop, as a test's helper thread); with
// Workers the loops 1 to Workers are threads of their own. Each module keeps
// one copy of its per-loop state for each loop (the session table, the
// packet buffer, the open-file cache, ...) and finds the calling thread's
// copy from this index: each such name is a macro that indexes the module's
// array of copies, so that the code reads as it would with one loop. A
// loop's thread sets the index first thing, before it touches any module's
// state.
#pragma once

constexpr int MaxServiceLoops = 65; // loop 0 and at most 64 workers

inline thread_local int ServiceLoopIndex = 0;
