// Who waits for a critical section. A long holder (the recording scheduler's
// walk of a large site under g_csDevList) asks whether another thread (the
// UI thread) waits, lets it in, and knows when it has had its turn. Counted
// only for the sections watched, so the others pay nothing.
#pragma once

#include "platform/sync.h"

namespace qelm {

// Counts cs's waiters from now on (a few sections at most; calling it again
// for the same one does nothing). False when no slot is left.
bool WatchWaiters(CRITICAL_SECTION* cs);
// Threads blocked in EnterCriticalSection(cs) now; 0 for a section not watched.
int WaitersOf(const CRITICAL_SECTION* cs);
// Entries to cs that had to wait, so far: it moves when a waiter got in.
unsigned WaitedEntriesOf(const CRITICAL_SECTION* cs);

} // namespace qelm
