// Pages of the main window that live in folders below it in the layer order
// (playback/, alarms/, relay/, devconfig/, settings/, ...). The main window
// cannot include their headers, so app/ registers a factory per page class at
// start; a class without a factory is shown as an empty page of that name.
// What the main window forwards to such a page goes through the small
// interfaces below, which the page implements.
#pragma once

#include "core/dev_index.h"
#include "platform/types.h"

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CDialog;
class CWnd;
struct DeviceInfo;
struct DevGroupInfo;
struct RelayDevItem;
class RecScheme;
struct User;
struct UserGroup;
struct Role;

using PageFactory = std::function<CDialog*(CWnd* parent)>;

// cls is the page's class name ("CCfgManagerDlg", "CSearchRecDlg", ...).
// A later registration replaces an earlier one; an empty factory removes it.
void RegisterPageFactory(std::string_view cls, PageFactory factory);

// The page built by the registered factory (created as a child of parent and
// not yet shown), or nullptr when none is registered.
CDialog* CreateRegisteredPage(std::string_view cls, CWnd* parent);

// The configuration manager as the rest of the program reaches it.
class ICfgManagerForwards {
public:
    virtual ~ICfgManagerForwards() = default;
    virtual bool HasRecordPage() = 0;
    // The recording page's default plan (created at most once per run).
    virtual void EnsureDefaultStrategy() = 0;
    virtual void AddDeviceToDefaultStrategy(const DeviceInfo& device) = 0;
    virtual bool DefaultSchemeCreated() = 0;
    // Its own sub-page switch: 0 devices, 1 users, 2 recording plans,
    // 3 remote configuration, 4 maintenance.
    virtual void ShowSubPage(int subPage) = 0;
    virtual void ResizeForMainWindow(int maximised) = 0;

    // What the main window routes to it.
    // Its own device panel while it sits on a further monitor.
    virtual void ShowDeviceList(int) = 0;
    virtual void SetMonitorNumber(int) = 0;
    virtual void ShowDevicePage() = 0;
    // Device sub-page.
    virtual void DisplayDevInfo(DeviceInfo*) = 0;
    virtual void DisplayGroupInfo(DevGroupInfo*) = 0;
    // A parent relay server's settings by its name.
    virtual void DisplayVssInfo(const char* name) = 0;
    virtual void ClearDevInfo() = 0;
    // Remote configuration and maintenance sub-pages.
    virtual void ShowDeviceConfig(DeviceInfo*) = 0;
    virtual void ShowMaintDeviceInfo(DeviceInfo*) = 0;
    // Closes an open device configuration screen (page switches).
    virtual void HideDeviceConfig() = 0;
    // The maintenance page: receiver of the device control's answers, and
    // the row of a device whose log-in ended.
    virtual HWND MaintPageWnd() = 0;
    virtual void RemoveMaintRow(const char*) = 0;
    // Recording plans sub-page.
    virtual void ShowRecScheme(RecScheme*) = 0;
    virtual void ShowRecordStrategyTree() = 0;
    virtual bool IsRecordPageVisible() = 0;
    virtual void PostRecPageRefresh() = 0;
    virtual void SetRecordButtonCaption(unsigned) = 0;
    // Users sub-page and its user list.
    virtual void RefreshUserTree() = 0;
    virtual void RefreshRoleTree() = 0;
    virtual void ShowUser(const User*) = 0;
    virtual void ShowGroup(const UserGroup*) = 0;
    virtual void ShowRole(const Role*) = 0;
    // Its own device panel.
    // Every row's state icon, or the rows of changed records (not null).
    virtual void RefreshDevState(const DevKeys* changed) = 0;
    virtual void RefreshDevTree() = 0;
    virtual void ExpandDevChannels(DeviceInfo*) = 0;
};

// The record search page as the rest of the program reaches it.
class ISearchRecForwards {
public:
    virtual ~ISearchRecForwards() = default;
    virtual void SetSearchDevInfo(DeviceInfo* device) = 0;
    virtual void SetSearchRemoteDevInfo(RelayDevItem*) = 0;
    // On a further monitor it shows its own device panel.
    virtual void SetOnExtScreen(int) = 0;
    virtual void RefreshTimeBar() = 0;
    // Its own device panel: the group view, and a device's channels.
    virtual void ShowDevListGrouped() = 0;
    virtual void ExpandDevChannels(DeviceInfo*) = 0;
    // At close: the relay replays end, then the players go before the page.
    virtual void StopAllRelayReplay() = 0;
    virtual void DestroyPlayers() = 0;
    // Escape in the main window leaves the page's full screen.
    virtual int IsFullScreen() = 0;
    virtual void SwitchFullScreen() = 0;
    // The video toolbar's playback buttons: player layout (1, 2, 4, 9, 16,
    // 25, 36), stop of every player, the search panel, the mouse mode of the
    // digital zoom, and the stretch mode (of every player, or of the page).
    virtual void SetPlayerLayout(int) = 0;
    virtual void StopAllPlayback() = 0;
    virtual void ToggleSearchPanel() = 0;
    virtual void SetMouseMode(int) = 0;
    virtual void SetStretchMode(int /*flag*/, bool /*players*/) = 0;
    // Device-control replay events (UI thread). header: the frame's 16-byte
    // MediaFrameHeader. OnMediaParamRecv takes the text (qelm::FreeText).
    virtual void OnMediaDataRecv(int32_t auxPtzId, const uint8_t* data, int32_t length, const uint8_t* header) = 0;
    virtual void OnMediaParamRecv(int32_t auxPtzId, char* xml, int32_t kind) = 0;
    virtual void OnNVRReplayEnd(int32_t auxPtzId, int32_t code, int32_t channel) = 0;
};

// The record search page's downloads, as the main window's sinks, relay
// callbacks and handlers reach them.
class ISearchRecDownloads {
public:
    virtual ~ISearchRecDownloads() = default;
    virtual void OnTimeDownloadProgress(int32_t auxPtzId, int32_t value) = 0;
    virtual void OnRelayDownloadData(const char* data, int32_t length, int64_t received, int64_t total,
                                     const char* path) = 0;
    virtual void OnRelayDownloadEnd(const char* path) = 0;
    // The parent refused the download (it never started): no file is made.
    virtual void OnRelayDownloadRefused(const char* path) = 0;
};

// The map page as the rest of the program reaches it.
class IMapManagerForwards {
public:
    virtual ~IMapManagerForwards() = default;
    // 1 on a further monitor (its own device list and map tools), 0 back.
    virtual void ShowDeviceList(int shown) = 0;
    virtual int OwnDeviceListShown() = 0;
    virtual void ResizeForMainWindow(int maximised) = 0;
    // The map video popup's close (page switches and moves).
    virtual void CloseVideoPopup() = 0;
    // The map view.
    virtual void DropDevice(int screenX, int screenY, DeviceInfo* device) = 0;
    virtual void SetDeviceAlarm(const char* devName, int phase) = 0;
    // The blink on the page's own device list.
    virtual void SetOwnListAlarmIcon(const char* devName, int phase) = 0;
    virtual void SetZoomMode(int mode) = 0;
    virtual void ShowMap(const char* name) = 0;
    virtual void RemoveDevice(const char* devName) = 0;
    // Maps as name/parent pairs, placements as map/device pairs, in list order.
    virtual std::vector<std::pair<std::string, std::string>> MapNames() = 0;
    virtual std::vector<std::pair<std::string, std::string>> PlacementNames() = 0;
    virtual std::string CurrentMap() = 0;
    // The popup's pane.
    virtual bool VideoTalkOn() = 0;
    virtual void VideoSetSpeakStatus(const char* devName, int value) = 0;
    virtual void VideoToggleFullScreen() = 0;
    // Switches the popup's sound off; true when it was on.
    virtual bool VideoStopSound() = 0;
    // A string-table text in the map view's message box.
    virtual void ShowMapMsg(unsigned stringId) = 0;
};

struct _ALARM_INFO;

// The alarm panel as the main window reaches it.
class IAlarmListForwards {
public:
    virtual ~IAlarmListForwards() = default;
    // A local device's alarm (the main window holds g_csDevList).
    virtual void OnDisplayAlarmInfo(DeviceInfo* device, const _ALARM_INFO* alarm) = 0;
    // An alarm a parent relay server forwards; key "<mac>:<address>".
    virtual void AddAlarm(const char* relayKey, const _ALARM_INFO* alarm) = 0;
    // The linkage switch; non-zero when it is now on.
    virtual int ToggleAlarmLinkage() = 0;
    virtual int IsLinkageOn() = 0;
    // Linkage off, as the close does.
    virtual void LinkageOff() = 0;
};

// The alarm-linkage window.
class IAlmActForwards {
public:
    virtual ~IAlmActForwards() = default;
    virtual bool HoldsTalk() = 0;
    virtual bool PaneSoundOn() = 0;
    // Switches the pane's sound off (the main window's StopAllSound).
    virtual void PaneSoundOff() = 0;
    virtual void SetSpeakStatus(const char* devName, int value) = 0;
    virtual void ToggleFullScreen() = 0;
    // The window's close (also the main window's).
    virtual void CloseLinkageWindow() = 0;
};

// The alarm log search page.
class ISearchAlarmForwards {
public:
    virtual ~ISearchAlarmForwards() = default;
    virtual void SetSearchDevice(DeviceInfo* device) = 0;
    virtual void SetSearchChannel(RelayDevItem* item) = 0;
    virtual void ShowDeviceList(int shown) = 0;
    virtual void ResizeForMainWindow(int maximised) = 0;
    // Its own device panel on a further monitor: the group view.
    virtual void ShowDevListGrouped() = 0;
};

// The PTZ panel as the main window and the live view reach it.
class IPtzPanelForwards {
public:
    virtual ~IPtzPanelForwards() = default;
    // Ends a running continuous move (the video toolbar's release).
    virtual void StopPTZ() = 0;
    // Empties the preset combos; the lists stay.
    virtual void ClearPresetCombos() = 0;
    // An ONVIF camera's presets become the panel's list; the preset page shows them.
    virtual void SetOnvifPresets(const std::list<std::string>& presets) = 0;
};
