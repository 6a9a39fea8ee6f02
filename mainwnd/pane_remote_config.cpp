#include "mainwnd/pane_remote_config.h"

#include "core/devinfo.h"
#include "core/log.h"
#include "core/remote_config_window.h"
#include "platform/wnd.h"

#include <QPointer>

#include <map>
#include <memory>

namespace {

struct GridWindow {
    QPointer<QWidget> widget;           // gone with its grid
    IRemoteConfigWindow* window = nullptr;
    std::unique_ptr<DeviceInfo> device; // the record the window reads
};

std::map<CWnd*, GridWindow>& Windows()
{
    static std::map<CWnd*, GridWindow> windows;
    return windows;
}

} // namespace

bool ShowPaneRemoteConfig(CWnd* grid, const DeviceInfo& device)
{
    if (!grid)
        return false;
    GridWindow& w = Windows()[grid];
    if (!w.widget) {
        // A grid destroyed and another made at its address starts afresh.
        w.window = CreateRemoteConfigWindow(grid);
        if (!w.window || !w.window->Window()) {
            QLOG(kLogError, "no remote configuration window for %s", device.DevName);
            Windows().erase(grid);
            return false;
        }
        w.widget = w.window->Window();
        w.device = std::make_unique<DeviceInfo>();
    }
    // The window reads the record while it shows it: it gets the grid's
    // copy, never the pane's own.
    *w.device = device;
    w.window->ShowDeviceConfig(w.device.get());
    return true;
}
