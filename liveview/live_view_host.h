// What the live view reaches in the main window above it: the device trees,
// the video toolbar's buttons, the PTZ panel, the further monitors' grids,
// the storage setting and the connect-status list. The main window registers
// an implementation; until then every call does nothing and answers "none".
#pragma once

#include "platform/types.h"

#include <cstdint>
#include <string>
#include <vector>

struct DeviceInfo;
struct RelayDevItem;
class CDlgBroadcast;
class CResMsgDlg;
class CVideoManagerDlg;
class CVideoToolbarDlg;

// Toolbar button pictures ("PNG" resources) the grid and panes set.
enum : int {
    kImgTalkOff = 177, kImgTalkOn = 211,
    kImgSoundOff = 176, kImgSoundOn = 212,
    kImgRecordOn = 275, kImgRecordOff = 276,
    kImgPatrolOn = 238, kImgPatrolOff = 240,
};
// Tooltip strings of the record button.
enum : UINT { kStrRecordStart = 311, kStrRecordStop = 333, kStrSavePath = 440, kStrCaptureFailure = 441 };

class ILiveViewHost {
public:
    virtual ~ILiveViewHost() = default;

    virtual HWND MainWnd() { return nullptr; }
    // m_pActiveVideoMgr of the main window.
    virtual void SetActiveVideoMgr(CVideoManagerDlg*) {}
    virtual CVideoManagerDlg* ActiveVideoMgr() { return nullptr; }
    virtual CVideoManagerDlg* MainGrid() { return nullptr; }
    // The grids of the further monitors, in monitor order.
    virtual std::vector<CVideoManagerDlg*> ExtGrids() { return {}; }

    // Device trees.
    virtual void UpdateDevTreeStatus() {}
    virtual void SelectDevTreeDevice(const DeviceInfo*) {}
    virtual void SelectDevTreeVssChannel(const RelayDevItem*) {}

    // The main video toolbar's buttons.
    virtual void SetTalkButtonImage(int) {}
    virtual void SetSoundButtonImage(int) {}
    virtual void SetRecordButton(int /*image*/, UINT /*tooltip string*/) {}
    virtual void SetPatrolButtonImage(int) {}

    // Digital zoom off on every pane of every grid; false when not handled
    // (the pane then turns its own grid's zoom off).
    virtual bool SetDigitalZoomMode(int) { return false; }
    // NVR talk-back decoder of the main window.
    virtual void ReleaseAudioCodec(int) {}
    // The PTZ panel's preset lists, when the panel exists.
    virtual void ClearPresetCombos() {}

    // Logged in through a login server.
    virtual bool IsLoginServerMode() { return false; }
    // The storage page's save folder ("" when not set).
    virtual std::string SavePath() { return {}; }

    // The connect-status delay list of platform devices: an entry after a
    // stream opened on sink slot (1 or 2) of d, and the flush when the
    // device's watch stops.
    virtual void AppendRcvStatus(const char* /*devId*/, DeviceInfo* /*d*/, int /*slot*/, int /*p2pType*/,
                                 uint32_t /*tick*/) {}
    virtual void FlushRcvStatus(const char* /*devId*/) {}

    // --- what the video toolbars reach ---
    // The main window's own toolbar (mode 0), and the record search page's.
    virtual CVideoToolbarDlg* MainToolbar() { return nullptr; }
    virtual CVideoToolbarDlg* SearchRecToolbar() { return nullptr; }
    // The main window's skinned message box, null before it exists.
    virtual CResMsgDlg* MainMsgDlg() { return nullptr; }
    virtual bool IsClosing() { return false; }
    // The height the main window lays out on (the screen's while maximised).
    virtual int LayoutHeight() { return 768; }
    virtual void FocusMainWindow() {}
    // The operator's Record right.
    virtual bool HasRecordRight() { return false; }
    // The login dialog in verify-and-unlock mode; true when it ended with OK.
    virtual bool VerifyUnlockLogin() { return false; }
    // Enables or disables what a screen lock covers in the main window: tab
    // bar, device panel, PTZ panel, its title buttons and its pages.
    virtual void EnableLockedWindows(bool) {}
    // -1 when some talk runs anywhere, else 0.
    virtual int CheckTalkBusy() { return 0; }
    // 0 when some grid had sound on (now off everywhere), else -1.
    virtual int StopAllSound() { return -1; }
    virtual bool AlarmActTalkOn() { return false; }
    virtual bool AlarmActSoundOn() { return false; }
    virtual void ApplyFullDisplay() {}
    // Plan recording of all devices: the main window's flag and its switch.
    virtual int RecordAll() { return 0; }
    virtual void SetRecordAll(int) {}
    virtual void OnDefaultRec() {}
    virtual void ShowTVWallLayoutDlg() {}
    // The TV-wall page's patrol; whether that page sits on a further monitor.
    virtual void TVWallPatrol() {}
    virtual bool TVWallOnExtMonitor() { return false; }
    // Alarm linkage on or off; non-zero when it is now on.
    virtual int ToggleAlarmLinkage() { return 0; }
    virtual void MapSetZoomMode(int) {}
    virtual void StopPTZ() {}
    // The broadcast page (members and audio format), null when not built.
    virtual CDlgBroadcast* BroadcastPage() { return nullptr; }
    // --- what a pane reaches ---
    virtual bool HasSurPtzRight() { return false; }
    virtual bool HasUserManagerRight() { return false; }
    virtual bool IsPtzPanelVisible() { return false; }
    // The ONVIF presets of a camera into the PTZ panel's preset list.
    virtual void RefreshOnvifPresets(const DeviceInfo&) {}
    // The remote-configuration popup for a device copy.
    virtual void ShowRemoteConfig(const DeviceInfo&) {}
    virtual void AlarmActToggleFullScreen() {}
    virtual void MapVideoToggleFullScreen() {}

    // The record search page.
    virtual bool HasSearchRecPage() { return false; }
    virtual void SearchRecSetPlayerLayout(int) {}
    virtual void SearchRecStopAllPlayback() {}
    virtual void SearchRecToggleSearchPanel() {}
    virtual void SearchRecSwitchFullScreen() {}
    virtual void SearchRecSetMouseMode(int) {}
    // Stretch mode on the page's players (players) or on the page itself.
    virtual void SearchRecSetStretchMode(int /*flag*/, bool /*players*/) {}
};

// UI thread. Null unregisters.
void SetLiveViewHost(ILiveViewHost* host);
// Never null: a do-nothing host stands in until one is registered.
ILiveViewHost* LiveViewHost();
