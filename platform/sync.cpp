// Win32 synchronisation calls on the standard library (see sync.h).
#include "platform/sync.h"

#include "platform/cs_waiters.h"

#include <atomic>
#include <chrono>
#include <thread>

// Maps critical sections onto a recursive mutex, and thread ids and interlocked calls onto
// atomics. Entering tries the lock first and, only when that fails, looks for the section in a
// small shared table of watched sections. WatchWaiters claims a slot there, the slow path updates
// its counters, and WaitersOf and WaitedEntriesOf read them without a lock. Contention before a
// section is watched goes uncounted.
void InitializeCriticalSection(CRITICAL_SECTION*) {}

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION*, DWORD)
{
    return TRUE;
}

void DeleteCriticalSection(CRITICAL_SECTION*) {}

namespace {

struct WaiterSlot {
    std::atomic<const CRITICAL_SECTION*> cs{nullptr};
    std::atomic<int> waiting{0};
    std::atomic<unsigned> waited{0};
};
constexpr int kWatchedSections = 4;
WaiterSlot g_waiterSlots[kWatchedSections];
std::mutex g_watchLock;   // taken by WatchWaiters only

// Lock-free, since contended entries run it: the acquire load pairs with the release store in
// WatchWaiters.
WaiterSlot* SlotOf(const CRITICAL_SECTION* cs)
{
    for (WaiterSlot& s : g_waiterSlots)
        if (s.cs.load(std::memory_order_acquire) == cs)
            return &s;
    return nullptr;
}

} // namespace

namespace qelm {

bool WatchWaiters(CRITICAL_SECTION* cs)
{
    std::lock_guard<std::mutex> g(g_watchLock);
    if (SlotOf(cs))
        return true;
    // Slots are never given back, so a fifth distinct section gets false. Relaxed is enough here
    // because g_watchLock admits one writer at a time.
    for (WaiterSlot& s : g_waiterSlots) {
        if (!s.cs.load(std::memory_order_relaxed)) {
            s.cs.store(cs, std::memory_order_release);
            return true;
        }
    }
    return false;
}

int WaitersOf(const CRITICAL_SECTION* cs)
{
    const WaiterSlot* s = SlotOf(cs);
    return s ? s->waiting.load(std::memory_order_relaxed) : 0;
}

unsigned WaitedEntriesOf(const CRITICAL_SECTION* cs)
{
    const WaiterSlot* s = SlotOf(cs);
    return s ? s->waited.load(std::memory_order_relaxed) : 0;
}

} // namespace qelm

void EnterCriticalSection(CRITICAL_SECTION* cs)
{
    // The owner's re-entry succeeds here too, so it never counts as waiting.
    if (cs->mutex.try_lock())
        return;
    // Only a section already held pays for the count.
    WaiterSlot* slot = SlotOf(cs);
    if (!slot) {
        cs->mutex.lock();
        return;
    }
    // The slot found before blocking serves both add and subtract, so waiting balances even if
    // watching starts meanwhile.
    slot->waiting.fetch_add(1, std::memory_order_relaxed);
    cs->mutex.lock();
    slot->waiting.fetch_sub(1, std::memory_order_relaxed);
    slot->waited.fetch_add(1, std::memory_order_relaxed);
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs)
{
    return cs->mutex.try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(CRITICAL_SECTION* cs)
{
    cs->mutex.unlock();
}

void Sleep(DWORD ms)
{
    if (ms == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

DWORD GetCurrentThreadId()
{
    static std::atomic<DWORD> next{0};
    thread_local DWORD id = 0;
    // The first thread to ask gets 1; later calls on it skip the loop.
    while (id == 0)
        id = ++next; // 0 only after wrapping round
    return id;
}

// The GCC builtins take volatile pointers as they are.
LONG InterlockedExchange(volatile LONG* target, LONG value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand)
{
    // On a mismatch the builtin writes the current value into comparand: with 5 stored and 3
    // expected, 5 stays and 5 is returned. On a match comparand already equals the old value.
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

LONG InterlockedIncrement(volatile LONG* target)
{
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(volatile LONG* target)
{
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchangeAdd(volatile LONG* target, LONG value)
{
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
