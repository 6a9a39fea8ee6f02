/*
 * Keeps the registered host in an atomic pointer; while that is null, callers get the do-nothing
 * g_default.
 */
#include "liveview/live_view_host.h"

#include <atomic>

namespace {
NoLiveViewHost g_default;
std::atomic<ILiveViewHost*> g_host{nullptr};
} // namespace

void SetLiveViewHost(ILiveViewHost* host) { g_host.store(host); }

ILiveViewHost* LiveViewHost()
{
    ILiveViewHost* h = g_host.load();
    return h ? h : &g_default;
}
