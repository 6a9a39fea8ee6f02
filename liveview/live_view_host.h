// What the live view reaches in the main window above it: the device trees,
// the video toolbar's buttons, the PTZ panel, the further monitors' grids,
// the storage setting and the connect-status list. The main window registers
// an implementation; until then NoLiveViewHost answers "none".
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
    kImgBroadcastIdle = 967, kImgBroadcastOn = 968,
};
// Tooltip strings of the record button.
enum : UINT { kStrRecordStart = 311, kStrRecordStop = 333, kStrSavePath = 440, kStrCaptureFailure = 441 };

class ILiveViewHost {
public:
    virtual ~ILiveViewHost() = default;

    virtual HWND MainWnd() = 0;
    // m_pActiveVideoMgr of the main window.
    virtual void SetActiveVideoMgr(CVideoManagerDlg*) = 0;
    virtual CVideoManagerDlg* ActiveVideoMgr() = 0;
    virtual CVideoManagerDlg* MainGrid() = 0;
    // The grids of the further monitors, in monitor order.
    virtual std::vector<CVideoManagerDlg*> ExtGrids() = 0;

    // Device trees.
    virtual void UpdateDevTreeStatus() = 0;
    virtual void SelectDevTreeDevice(const DeviceInfo*) = 0;
    virtual void SelectDevTreeVssChannel(const RelayDevItem*) = 0;

    // The main video toolbar's buttons.
    virtual void SetTalkButtonImage(int) = 0;
    virtual void SetSoundButtonImage(int) = 0;
    virtual void SetRecordButton(int /*image*/, UINT /*tooltip string*/) = 0;
    virtual void SetPatrolButtonImage(int) = 0;

    // Digital zoom off on every pane of every grid; false when not handled
    // (the pane then turns its own grid's zoom off).
    virtual bool SetDigitalZoomMode(int) = 0;
    // NVR talk-back decoder of the main window.
    virtual void ReleaseAudioCodec(int) = 0;
    // The PTZ panel's preset lists, when the panel exists.
    virtual void ClearPresetCombos() = 0;

    // Logged in through a login server.
    virtual bool IsLoginServerMode() = 0;
    // The storage page's save folder ("" when not set).
    virtual std::string SavePath() = 0;

    // The connect-status delay list of platform devices: an entry after a
    // stream opened on sink slot (1 or 2) of d, and the flush when the
    // device's watch stops.
    virtual void AppendRcvStatus(const char* devId, DeviceInfo* d, int slot, int p2pType, uint32_t tick) = 0;
    virtual void FlushRcvStatus(const char* /*devId*/) = 0;

    // --- what the video toolbars reach ---
    // The main window's own toolbar (mode 0), and the record search page's.
    virtual CVideoToolbarDlg* MainToolbar() = 0;
    virtual CVideoToolbarDlg* SearchRecToolbar() = 0;
    // The main window's skinned message box, null before it exists.
    virtual CResMsgDlg* MainMsgDlg() = 0;
    virtual bool IsClosing() = 0;
    // The height the main window lays out on (the screen's while maximised).
    virtual int LayoutHeight() = 0;
    virtual void FocusMainWindow() = 0;
    // The operator's Record right.
    virtual bool HasRecordRight() = 0;
    // The login dialog in verify-and-unlock mode; true when it ended with OK.
    virtual bool VerifyUnlockLogin() = 0;
    // Enables or disables what a screen lock covers in the main window: tab
    // bar, device panel, PTZ panel, its title buttons and its pages.
    virtual void EnableLockedWindows(bool) = 0;
    // -1 when some talk runs anywhere, else 0.
    virtual int CheckTalkBusy() = 0;
    // 0 when some grid had sound on (now off everywhere), else -1.
    virtual int StopAllSound() = 0;
    virtual bool AlarmActTalkOn() = 0;
    virtual bool AlarmActSoundOn() = 0;
    virtual void ApplyFullDisplay() = 0;
    // Plan recording of all devices: the main window's flag and its switch.
    virtual int RecordAll() = 0;
    virtual void SetRecordAll(int) = 0;
    virtual void OnDefaultRec() = 0;
    virtual void ShowTVWallLayoutDlg() = 0;
    // The TV-wall page's patrol; whether that page sits on a further monitor.
    virtual void TVWallPatrol() = 0;
    virtual bool TVWallOnExtMonitor() = 0;
    // Alarm linkage on or off; non-zero when it is now on.
    virtual int ToggleAlarmLinkage() = 0;
    virtual void MapSetZoomMode(int) = 0;
    virtual void StopPTZ() = 0;
    // The broadcast page (members and audio format), null when not built.
    virtual CDlgBroadcast* BroadcastPage() = 0;
    // --- what a pane reaches ---
    virtual bool HasSurPtzRight() = 0;
    virtual bool HasUserManagerRight() = 0;
    virtual bool IsPtzPanelVisible() = 0;
    // The ONVIF presets of a camera into the PTZ panel's preset list.
    virtual void RefreshOnvifPresets(const DeviceInfo&) = 0;
    // The remote-configuration popup for a device copy.
    virtual void ShowRemoteConfig(const DeviceInfo&) = 0;
    virtual void AlarmActToggleFullScreen() = 0;
    virtual void MapVideoToggleFullScreen() = 0;

    // The record search page.
    virtual bool HasSearchRecPage() = 0;
    virtual void SearchRecSetPlayerLayout(int) = 0;
    virtual void SearchRecStopAllPlayback() = 0;
    virtual void SearchRecToggleSearchPanel() = 0;
    virtual void SearchRecSwitchFullScreen() = 0;
    virtual void SearchRecSetMouseMode(int) = 0;
    // Stretch mode on the page's players (players) or on the page itself.
    virtual void SearchRecSetStretchMode(int /*flag*/, bool /*players*/) = 0;
};
// Answers "none" to everything: what LiveViewHost() gives before the main
// window registers, and the base of the tests' fakes.
class NoLiveViewHost : public ILiveViewHost {
public:
    HWND MainWnd() override { return nullptr; }
    void SetActiveVideoMgr(CVideoManagerDlg*) override {}
    CVideoManagerDlg* ActiveVideoMgr() override { return nullptr; }
    CVideoManagerDlg* MainGrid() override { return nullptr; }
    std::vector<CVideoManagerDlg*> ExtGrids() override { return {}; }
    void UpdateDevTreeStatus() override {}
    void SelectDevTreeDevice(const DeviceInfo*) override {}
    void SelectDevTreeVssChannel(const RelayDevItem*) override {}
    void SetTalkButtonImage(int) override {}
    void SetSoundButtonImage(int) override {}
    void SetRecordButton(int /*image*/, UINT /*tooltip string*/) override {}
    void SetPatrolButtonImage(int) override {}
    bool SetDigitalZoomMode(int) override { return false; }
    void ReleaseAudioCodec(int) override {}
    void ClearPresetCombos() override {}
    bool IsLoginServerMode() override { return false; }
    std::string SavePath() override { return {}; }
    void FlushRcvStatus(const char* /*devId*/) override {}
    CVideoToolbarDlg* MainToolbar() override { return nullptr; }
    CVideoToolbarDlg* SearchRecToolbar() override { return nullptr; }
    CResMsgDlg* MainMsgDlg() override { return nullptr; }
    bool IsClosing() override { return false; }
    int LayoutHeight() override { return 768; }
    void FocusMainWindow() override {}
    bool HasRecordRight() override { return false; }
    bool VerifyUnlockLogin() override { return false; }
    void EnableLockedWindows(bool) override {}
    int CheckTalkBusy() override { return 0; }
    int StopAllSound() override { return -1; }
    bool AlarmActTalkOn() override { return false; }
    bool AlarmActSoundOn() override { return false; }
    void ApplyFullDisplay() override {}
    int RecordAll() override { return 0; }
    void SetRecordAll(int) override {}
    void OnDefaultRec() override {}
    void ShowTVWallLayoutDlg() override {}
    void TVWallPatrol() override {}
    bool TVWallOnExtMonitor() override { return false; }
    int ToggleAlarmLinkage() override { return 0; }
    void MapSetZoomMode(int) override {}
    void StopPTZ() override {}
    CDlgBroadcast* BroadcastPage() override { return nullptr; }
    bool HasSurPtzRight() override { return false; }
    bool HasUserManagerRight() override { return false; }
    bool IsPtzPanelVisible() override { return false; }
    void RefreshOnvifPresets(const DeviceInfo&) override {}
    void ShowRemoteConfig(const DeviceInfo&) override {}
    void AlarmActToggleFullScreen() override {}
    void MapVideoToggleFullScreen() override {}
    bool HasSearchRecPage() override { return false; }
    void SearchRecSetPlayerLayout(int) override {}
    void SearchRecStopAllPlayback() override {}
    void SearchRecToggleSearchPanel() override {}
    void SearchRecSwitchFullScreen() override {}
    void SearchRecSetMouseMode(int) override {}
    void SearchRecSetStretchMode(int /*flag*/, bool /*players*/) override {}
    void AppendRcvStatus(const char*, DeviceInfo*, int, int, uint32_t) override {}
};


// UI thread. Null unregisters.
void SetLiveViewHost(ILiveViewHost* host);
// Never null: a do-nothing host stands in until one is registered.
ILiveViewHost* LiveViewHost();
