/*
 * Holds one replaceable callback for the whole program and calls it for each new window; while it
 * is empty, creation yields null.
 */
#include "core/remote_config_window.h"

namespace {
RemoteConfigWindowFactory& Factory()
{
    static RemoteConfigWindowFactory f;
    return f;
}
} // namespace

void SetRemoteConfigWindowFactory(RemoteConfigWindowFactory factory)
{
    Factory() = std::move(factory);
}

IRemoteConfigWindow* CreateRemoteConfigWindow(CWnd* parent)
{
    return Factory() ? Factory()(parent) : nullptr;
}
