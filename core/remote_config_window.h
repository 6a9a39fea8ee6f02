// The remote-configuration window a video pane opens for its device. The
// settings layer registers the factory; the video manager creates one window
// through it and keeps it, hidden between uses.
#pragma once

#include <functional>

class CWnd;
struct DeviceInfo;

class IRemoteConfigWindow {
public:
    virtual ~IRemoteConfigWindow() = default;
    // Shows the device's configuration in the window (the caller's copy of
    // the record must outlive the window's use of it), then the window.
    virtual void ShowDeviceConfig(DeviceInfo* device) = 0;
    virtual CWnd* Window() = 0;
};

using RemoteConfigWindowFactory = std::function<IRemoteConfigWindow*(CWnd* parent)>;
void SetRemoteConfigWindowFactory(RemoteConfigWindowFactory factory);
// A new window owned by parent, or null when no factory is registered.
IRemoteConfigWindow* CreateRemoteConfigWindow(CWnd* parent);
