// The remote-configuration window the video panes open: one per grid,
// created on first use and kept hidden between uses.
#pragma once

class CWnd;
struct DeviceInfo;

// Shows the device in the grid's window; the window shows a copy of the
// record that lives as long as the window. False when no window can be made.
bool ShowPaneRemoteConfig(CWnd* grid, const DeviceInfo& device);
