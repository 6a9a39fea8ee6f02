// What the device trees and the device panel need from the windows above
// them (main window, pages, panes, relay bridge, ONVIF supervision, map
// page): the page state they read, the relay servers' lists, and one small
// interface the main window registers. Until it does, NoDeviceServices
// answers "none".
#pragma once

#include "controls/relaylib/ts_relay.h" // RelayDevItem
#include "platform/geometry.h"
#include "platform/types.h"

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

struct DeviceInfo;
struct _ALARM_INFO;
class CZizevaVEDCtrl;
struct DevGroupInfo;
class RecScheme;

// Written by the main window's page switches and the configuration manager.
extern int g_nCurPage;    // 0 live, 1 record search, 2 alarm search, 3 configuration, 4 TV wall, 5 map
extern int g_bVideoTab;   // 1 after the live, record-search or alarm-search tab
extern int g_nCfgSubPage; // 0 devices, 1 users, 2 plans, 3 remote configuration, 4 maintenance
// Text of the item last right-clicked on the live page in cloud-login mode.
extern std::string g_strRClickText;

// Why a parent's channels are left out of the trees: the relay names a
// channel by its server's MAC text, so channels whose names cannot tell the
// parent from this program, or that carry no MAC text, cannot be played here.
enum class RelayRefusal : int32_t {
    None = 0,
    SameMac, // they carry this program's own MAC text: a copy on the same machine
    NoMac,   // they carry none: the parent found no network card
};

// A parent relay server this client is logged in to.
struct Qelm2Node {
    int32_t LoginId = -1;
    char DevName[384] = {};
    // What the device page logged in with; VssInfo.xml keeps them.
    char IPAddr[384] = {};    // as typed (host name or dotted address)
    int32_t nPort = 0;
    char LoginName[390] = {};
    char Password[33] = {};   // upper-case MD5 digest
    std::list<RelayDevItem>* pDevList = nullptr; // null until the server sent it; owned by the relay bridge
    RelayRefusal Refusal = RelayRefusal::None;   // set by the relay bridge with each list
};

// The relay bridge fills it; the trees read it on the UI thread. Changes
// (UI thread) and reads on other threads (the relay library's callbacks)
// hold g_csRelayServer.
extern std::list<Qelm2Node> g_lstRelayServer;
extern std::recursive_mutex g_csRelayServer;

// The map page's in-memory lists, as the trees read them.
struct MapEntry {
    std::string name;
    std::string parent;
};
struct MapPlacement {
    std::string map;
    std::string channel;
};

// The main window's forwarding operations and what the pages offer the
// device panel. No defaults: whoever implements it answers every operation.
class IDeviceServices {
public:
    virtual ~IDeviceServices() = default;

    // Main window.
    virtual HWND MainWnd() = 0;
    virtual void ReloadDevTrees() = 0;
    virtual void ShowDevGroupInfo(DevGroupInfo*) = 0;
    virtual void OnDevTreeSelDevice(DeviceInfo*) = 0;
    virtual void OnDevTreeSelVssChannel(RelayDevItem*) = 0;
    virtual void ShowRecScheme(RecScheme*) = 0;
    virtual void OnStopWatch(DeviceInfo*, int) = 0;
    virtual void DropDevToPane(HWND, DeviceInfo*, CPoint) = 0;
    virtual void DropDecoderToTVWall(DeviceInfo*, CPoint) = 0;
    virtual void DropCameraToTVWall(DeviceInfo*, CPoint) = 0;
    virtual void DropDevToMap(DeviceInfo*, CPoint) = 0;
    virtual void PlayDevInFreePane(DeviceInfo*) = 0;
    virtual void RemoveOnvifDevice(const char*) = 0;
    // Refreshes the state icons of every device tree.
    virtual void UpdateDevTreeStatus() = 0;
    // The same for the rows of these records only.
    virtual void UpdateDevTreeStatusOf(const std::vector<const DeviceInfo*>& changed) = 0;
    virtual const char* LocalMac() = 0;
    virtual void SetRelayTarget(int) = 0;

    // Pages.
    virtual bool IsCfgPageShown() = 0;
    virtual bool IsSearchRecShown() = 0;
    virtual void DisplayVssInfo(const char*) = 0;
    virtual void SetSearchDevInfo(DeviceInfo*) = 0;
    virtual void RemoveMaintRow(const char*) = 0;

    // Map page: false when the map page or its map view does not exist.
    virtual bool HasMapView() = 0;
    virtual std::vector<MapEntry> Maps() = 0;
    virtual std::vector<MapPlacement> MapPlacements() = 0;
    virtual std::string CurrentMap() = 0;
    virtual void ShowMap(const char*) = 0;
    virtual void MapRemoveDevice(const char*) = 0;

    // Video panes. Grid 0 is the main grid, 1..3 the extension monitors'
    // grids (only while MonitorMode is set).
    virtual int GridCount() = 0;
    virtual int GridPaneCount(int) = 0;
    // Empties the pane under window (or its grandparent) for a relay drop:
    // -1 no pane, 0 a pane of the main grid, 1 a pane of an extension grid.
    virtual int EmptyPaneAt(HWND) = 0;
    // Closes the first main-grid pane showing this relay channel.
    virtual void CloseRelayPaneOf(const RelayDevItem*) = 0;
    // Group play: closes relay video and stops watches in every grid.
    virtual void EmptyAllPanes() = 0;
    virtual bool IsTalkOn() = 0;
    virtual void ShowTalkOff() = 0;
    virtual int AddWatch(int, int, DeviceInfo*) = 0;

    // ONVIF and relay libraries.
    virtual void OnvifUnsetAlarm(int32_t) = 0;
    virtual void AddOnvifEntry(DeviceInfo*) = 0;
    virtual void TsNotifyUpdateDeviceList() = 0;
    virtual void TsReportDeviceState(const char*, int, int) = 0;
    virtual int TsInviteDeviceVideo(int, const char*, int, int) = 0;
    // Parent relay servers whose login is being retried: in no list the
    // device page reads, yet still configured. The device page keeps them in
    // VssInfo.xml and can delete them (true when the server was pending).
    virtual std::vector<Qelm2Node> PendingRelayServers() = 0;
    virtual bool ForgetPendingRelayServer(const Qelm2Node&) = 0;

    // Status supervision, NVR channels, cloud notices and first-run discovery.
    virtual bool IsClosing() = 0;
    // The alarm list's entry point (row, log, linkage, sound, relay report).
    virtual void OnDisplayAlarmInfo(DeviceInfo*, const _ALARM_INFO*) = 0;
    virtual bool HasRecScheduler() = 0;
    // Talk answers by pane key. GridSetSpeakStatus: 0 when a pane of that
    // grid matched, -1 when none did.
    virtual int GridSetSpeakStatus(int, const char*, int) = 0;
    virtual bool MapVideoHoldsTalk() = 0;
    virtual void MapVideoSetSpeakStatus(const char*, int) = 0;
    virtual bool AlarmActHoldsTalk() = 0;
    virtual void AlarmActSetSpeakStatus(const char*, int) = 0;
    // A string-table text in the message box of one window (mode 2).
    enum MsgOwner { kMsgMain = 0, kMsgAlarmAct, kMsgMap, kMsgGrid };
    virtual void ShowMsg(int, int, unsigned) = 0;
    virtual void UnbindTvWallCamera(const char*) = 0;
    // Recording-plan page: false until it exists.
    virtual bool HasRecordPage() = 0;
    virtual void AddDeviceToDefaultStrategy(const DeviceInfo&) = 0;
    virtual void EnsureDefaultStrategy() = 0;
    // What the recording-plan and users pages change in the main window:
    // the plan tree, the user/group and role trees, the scrolling caption.
    virtual void ReloadRecSchemeTree() = 0;
    virtual void RefreshUserTree() = 0;
    virtual void RefreshRoleTree() = 0;
    virtual void SetMarqueeText(const char*) = 0;
    // The manager's start/stop-default-recording button (1297) gets the
    // caption string and is repainted.
    virtual void SetDefaultRecordCaption(unsigned) = 0;
    // The video tool bar's scheduled-record button: PNG skin, and the
    // tooltip string unless 0.
    virtual void SetScheduledRecordSkin(unsigned, unsigned) = 0;
    // Clears the main window's default-recording flag.
    virtual void ClearDefaultRecordFlag() = 0;
    // Main window timers of the first-run sequence.
    virtual void SetMainTimer(unsigned, unsigned) = 0;
    virtual void KillMainTimer(unsigned) = 0;
    // The count-down dialog: IDOK when it ran out, IDCANCEL when stopped.
    virtual int RunCountDown(int) = 0;
    // The system-modal yes/no question of a string-table text: IDYES or IDNO.
    virtual int AskYesNo(unsigned) = 0;
    // The address change dialog on the listed cameras.
    virtual void RunModifyIpDlg(std::list<DeviceInfo>*, CZizevaVEDCtrl*) = 0;
    // The main window's page bar switches to the live page.
    virtual void ShowLivePage() = 0;
    // Selects the group in the device panel and plays it.
    virtual void PlayGroup(const char*) = 0;
    // The device page's removal of a cloud device's records (no save, no
    // message when report is 0).
    virtual void DeleteCloudDevice(const char* devId, int report) = 0;

    // Device page (devconfig/).
    // Sets the main window's default-recording flag (1 while every plan is
    // on) and shows it on the video tool bar's scheduled-record button.
    virtual void SetDefaultRecordFlag(int) = 0;
    // Selects the device-panel item with this text (empty: none).
    virtual void SelectDevTreeItemByText(const char*) = 0;
    // Index of the first main-grid pane showing the row (a recorder's
    // channel, a video server's stream), or -1.
    virtual int FindWatchPane(const DeviceInfo*) = 0;
    // The pane's device copy takes the row's group and name.
    virtual void RenamePaneDevice(int, const DeviceInfo*) = 0;
    // True while a TV-wall monitor is bound to this decoder.
    virtual bool IsDecoderOnTvWall(const DeviceInfo*) = 0;
    // Configuration sub-page switch through the main window (which places
    // and shows the manager); false when nobody handled it.
    virtual bool ShowCfgSubPage(int) = 0;
};
// Answers "none" to everything: what DeviceServices() gives before the main
// window registers, and the base of the tests' fakes. The program's own set
// derives from IDeviceServices itself, so an operation it lacks fails the build.
class NoDeviceServices : public IDeviceServices {
public:
    HWND MainWnd() override { return nullptr; }
    void ReloadDevTrees() override {}
    void ShowDevGroupInfo(DevGroupInfo*) override {}
    void OnDevTreeSelDevice(DeviceInfo*) override {}
    void OnDevTreeSelVssChannel(RelayDevItem*) override {}
    void ShowRecScheme(RecScheme*) override {}
    void OnStopWatch(DeviceInfo*, int) override {}
    void DropDevToPane(HWND, DeviceInfo*, CPoint) override {}
    void DropDecoderToTVWall(DeviceInfo*, CPoint) override {}
    void DropCameraToTVWall(DeviceInfo*, CPoint) override {}
    void DropDevToMap(DeviceInfo*, CPoint) override {}
    void PlayDevInFreePane(DeviceInfo*) override {}
    void RemoveOnvifDevice(const char*) override {}
    void UpdateDevTreeStatus() override {}
    void UpdateDevTreeStatusOf(const std::vector<const DeviceInfo*>&) override {}
    const char* LocalMac() override { return ""; }
    void SetRelayTarget(int) override {}
    bool IsCfgPageShown() override { return g_nCurPage == 3; }
    bool IsSearchRecShown() override { return g_nCurPage == 1; }
    void DisplayVssInfo(const char*) override {}
    void SetSearchDevInfo(DeviceInfo*) override {}
    void RemoveMaintRow(const char*) override {}
    bool HasMapView() override { return false; }
    std::vector<MapEntry> Maps() override { return {}; }
    std::vector<MapPlacement> MapPlacements() override { return {}; }
    std::string CurrentMap() override { return {}; }
    void ShowMap(const char*) override {}
    void MapRemoveDevice(const char*) override {}
    int GridCount() override { return 1; }
    int GridPaneCount(int) override { return 16; }
    int EmptyPaneAt(HWND) override { return -1; }
    void CloseRelayPaneOf(const RelayDevItem*) override {}
    void EmptyAllPanes() override {}
    bool IsTalkOn() override { return false; }
    void ShowTalkOff() override {}
    int AddWatch(int, int, DeviceInfo*) override { return 0; }
    void OnvifUnsetAlarm(int32_t) override {}
    void AddOnvifEntry(DeviceInfo*) override {}
    void TsNotifyUpdateDeviceList() override {}
    void TsReportDeviceState(const char*, int, int) override {}
    int TsInviteDeviceVideo(int, const char*, int, int) override { return 0; }
    std::vector<Qelm2Node> PendingRelayServers() override { return {}; }
    bool ForgetPendingRelayServer(const Qelm2Node&) override { return false; }
    bool IsClosing() override { return false; }
    void OnDisplayAlarmInfo(DeviceInfo*, const _ALARM_INFO*) override {}
    bool HasRecScheduler() override { return false; }
    int GridSetSpeakStatus(int, const char*, int) override { return -1; }
    bool MapVideoHoldsTalk() override { return false; }
    void MapVideoSetSpeakStatus(const char*, int) override {}
    bool AlarmActHoldsTalk() override { return false; }
    void AlarmActSetSpeakStatus(const char*, int) override {}
    void ShowMsg(int, int, unsigned) override {}
    void UnbindTvWallCamera(const char*) override {}
    bool HasRecordPage() override { return false; }
    void AddDeviceToDefaultStrategy(const DeviceInfo&) override {}
    void EnsureDefaultStrategy() override {}
    void ReloadRecSchemeTree() override {}
    void RefreshUserTree() override {}
    void RefreshRoleTree() override {}
    void SetMarqueeText(const char*) override {}
    void SetDefaultRecordCaption(unsigned) override {}
    void SetScheduledRecordSkin(unsigned, unsigned) override {}
    void ClearDefaultRecordFlag() override {}
    void SetMainTimer(unsigned, unsigned) override {}
    void KillMainTimer(unsigned) override {}
    int RunCountDown(int) override { return 1; }
    int AskYesNo(unsigned) override { return 7; }
    void RunModifyIpDlg(std::list<DeviceInfo>*, CZizevaVEDCtrl*) override {}
    void ShowLivePage() override {}
    void PlayGroup(const char*) override {}
    void SetDefaultRecordFlag(int) override {}
    void SelectDevTreeItemByText(const char*) override {}
    int FindWatchPane(const DeviceInfo*) override { return -1; }
    void RenamePaneDevice(int, const DeviceInfo*) override {}
    bool IsDecoderOnTvWall(const DeviceInfo*) override { return false; }
    bool ShowCfgSubPage(int) override { return false; }
    // Takes the cloud device's rows out (RemoveCloudDeviceRows).
    void DeleteCloudDevice(const char* devId, int report) override;
};

// Removes every cloud row of the device (with the teardown of each) and
// reloads the trees through DeviceServices() when one went.
void RemoveCloudDeviceRows(const char* devId);

// UI thread. Null unregisters.
void SetDeviceServices(IDeviceServices* services);
// Never null: a do-nothing set stands in until one is registered.
IDeviceServices* DeviceServices();
