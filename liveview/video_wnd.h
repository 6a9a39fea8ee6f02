// CVideoWnd: one video pane. It shows the live stream of one device channel
// through one of the device's two stream sinks, or nothing. The pane builds
// the stream address, asks the stream pull control for a stream and hands
// the sink its render area; the sink decodes and draws there.
#pragma once

#include "controls/media_params.h"
#include "core/devinfo.h"
#include "devices/device_services.h"
#include "platform/dialog.h"

#include <QMenu>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class CResMsgDlg;
class CRtspEvents;
class QLabel;
class CVideoManagerDlg;
struct PaneStreamSource;

class CVideoWnd : public CDialog {
public:
    enum { IDD = 139, IDC_RENDER = 1063 };
    // Pane menu commands.
    enum : UINT {
        ID_LAYOUT_1 = 32797, ID_LAYOUT_4 = 32798, ID_LAYOUT_6 = 32799, ID_LAYOUT_8 = 32800, ID_LAYOUT_9 = 32801,
        ID_LAYOUT_10 = 32873, ID_LAYOUT_13 = 32874, ID_LAYOUT_16 = 32802, ID_LAYOUT_25 = 32803, ID_LAYOUT_36 = 32804,
        ID_LAYOUT_49 = 32875, ID_LAYOUT_64 = 32876,
        ID_ZOOM_IN = 32826, ID_ZOOM_OUT = 32827, ID_ZOOM_MOVE = 32828, ID_ZOOM_RECOVER = 32829,
        ID_FULL_DISPLAY = 32818, ID_FULL_SCREEN = 32831, ID_REMOTE_CONFIG = 32900, ID_LOCK_SCREEN = 32891,
        ID_STREAM = 32813, ID_SPEAK = 32814, ID_SOUND = 32815, ID_MANUAL_RECORD = 32816, ID_CAPTURE = 32820,
        ID_STOP = 32807, ID_STOP_ALL = 32808,
        ID_MAP_FULL_DISPLAY = 32852, ID_MAP_STREAM = 32846, ID_MAP_SPEAK = 32847, ID_MAP_SOUND = 32848,
        ID_MAP_RECORD = 32849, ID_MAP_CAPTURE = 32850, ID_MAP_STOP = 32851,
    };
    static constexpr UINT_PTR kTimerDrag = 100;
    static constexpr UINT kDragDelayMs = 500;
    // Frame colours (0x00BBGGRR).
    static constexpr COLORREF kFrameSelected = 0x0000FF;
    static constexpr COLORREF kFrameNormal = 0xD8E9EC;
    // Longest stream address and stream name a pane opens.
    static constexpr size_t kMaxUrl = 2047;
    static constexpr size_t kMaxStreamName = 9;
    // The PTZ command buffer, channel prefix included.
    static constexpr size_t kPtzBufSize = 10240;

    CVideoWnd(CWnd* pOwner, int isAlarmPane, int isMapPane);
    ~CVideoWnd() override;

    // The pane whose render area (or the area's descendant) is wnd; null
    // when it belongs to no pane.
    static CVideoWnd* FromRenderArea(CWnd* wnd);

    void SetWndIndex(int index) { m_nWndIndex = index; }
    int GetWndIndex() const { return m_nWndIndex; }
    void MoveVideoWnd(int x, int y, int w, int h);
    void GetWndPos(CRect* rc) const;
    void SetSelected(uint8_t selected);
    CWnd* GetRenderArea() const { return m_pRenderArea; }

    // --- watch (Part of the pane's life: open, stop, forget) ---
    int AddWatch(DeviceInfo* r, int keepOld);
    int StopWatch(int refresh);
    int ClearWatchInfo();
    int ResetWatchInfo();
    int ReleaseWithoutWait();
    int ApplyFullDisplay();
    int ApplyShowLastFrame();

    // --- sound, talk, snapshot, recording, streams, PTZ ---
    int OpenSound();
    int ToggleSpeak();
    void SetSpeakStatus(int nValue);
    int SnapShot(const char* folder);
    int StartManualRec(const char* folder);
    int StopManualRec();
    int SwitchCifD1();
    int AutoSwitchCIF();
    int AutoSwitchMainStream();
    int ZoomSwitchMainStream();
    int OnRecoverSubStream();
    int RestoreMainStream();
    int OnVideoFlip();
    // kPtzSent, kPtzNoTarget (no watched listed device, or a text too long)
    // or kPtzRefused (the device, or its control, refused the text).
    enum : int { kPtzSent = 0, kPtzNoTarget = -1, kPtzRefused = -2 };
    int SendPtzCmd(const char* cmd);
    void SetDigitalZoomMode(int mode);
    // Context menus: sub-menu 2 (grid pane), 4 (map pane), 6 (grid pane in
    // full screen), built with the command ids as action data; texts, checks
    // and states are set as it opens.
    QMenu* BuildContextMenu(int subMenu);
    void OnInitMenuPopup(QMenu* menu);
    void OnMenuCommand(UINT id);
    // The menu opened last, while it exists.
    QMenu* CurrentMenu() const { return m_pMenu; }
    // The cursor file the pane shows now ("aero_arrow.cur", "big.cur", ...).
    const char* CursorName() const;
    int IsButtonHeld() const { return m_bButtonHeld; }

    // --- relay video of a parent server's channel (video_wnd_relay.cpp) ---
    // node is the entry in its server's list: it gets the pane's player.
    int AttachRelayVideo(RelayDevItem* node, int streamType, int channel, const VideoParam* video,
                         const AudioParam* audio);
    int CloseRelayVideo();
    // Forgets the relay video without telling the library.
    void ClearRelayInfo();
    // The drag swap: the node copy's player moves into this pane.
    int TakeOverRelayVideo(const RelayDevItem* nodeCopy, int streamType, int channel);
    int RelaySwitchMainStream();
    int RelaySwitchSubStream();
    static int GetRelayServerHandle(const char* mac);
    int GetRelayStreamType() const { return m_nRelayStreamType; }
    int GetRelayChannel() const { return m_nRelayChannel; }
    // The relay name "%s:%s" (MAC, address) of the shown node.
    std::string RelayName() const;
    // A channel shown when its parent's connection was lost: the pane is
    // cleared (ClearRelayInfo) and keeps it, as a pane keeps its own camera
    // across a loss, until the parent lists it again after its next log-in
    // (the client asks for it then and the answer comes back here), lists
    // it no more, or the pane is given something else or stopped.
    struct RelayAwait {
        std::string parentIp;
        int parentPort = 0;
        RelayDevItem node{}; // no player
        int streamType = -1; // -1: the listed entry's own
        int channel = -1;    // -1: the listed entry's own
    };
    void AwaitRelayParent(const char* parentIp, int parentPort);
    // The same for a channel remembered across this program's own restart
    // (Config/RemoteDevInfo.xml), or an await made whole.
    void AwaitRelay(RelayAwait await) { m_relayAwait = std::move(await); }
    const RelayAwait* AwaitedRelay() const { return m_relayAwait ? &*m_relayAwait : nullptr; }
    void ForgetAwaitedRelay() { m_relayAwait.reset(); }

    // --- marks read by the grid ---
    // A pane still waiting for its camera's stream addresses counts as
    // watching for the grid (it is stopped, replaced and closed like one).
    int IsWatching() const { return m_bWatching || m_bConnecting; }
    int IsConnecting() const { return m_bConnecting; }
    int IsRelayOn() const { return m_bRelayOn; }
    bool IsFree() const { return !m_bWatching && !m_bConnecting && !m_bRelayOn; }
    int IsSoundOn() const { return m_bSoundOn; }
    int IsRelaySoundOn() const { return m_bRelaySound; }
    int IsTalkOn() const { return m_bTalkOn; }
    int IsTalkPending() const { return m_bTalkPending; }
    int IsManualRecord() const { return m_bManualRecord; }
    int IsDragging() const { return m_bDragging; }
    int IsAlarmPane() const { return m_bAlarmPane; }
    int IsMapPane() const { return m_bMapPane; }
    int IsSelected() const { return m_bSelected; }
    int GetZoomMode() const { return m_nZoomMode; }
    int ZoomSwitched() const { return m_bZoomSwitch; }
    void SetZoomSwitched(int on) { m_bZoomSwitch = on; }
    int AutoSwitchedToSub() const { return m_bAutoSwitchedToSub; }
    int AutoSwitchAllowed() const { return m_bAutoSwitchAllowed; }
    const char* RecordFolder() const { return m_szRecordFolder; }
    const DeviceInfo& DevCopy() const { return m_DevInfo; }
    DeviceInfo& DevCopy() { return m_DevInfo; }
    const RelayDevItem& RelayCopy() const { return m_RelayNode; }
    // The relay node's PTZ codes to its parent server (nothing without relay
    // video) and the auto-pan mark the PTZ panel toggles.
    int RelayPtzDirection(int code, int pan, int tilt);
    int RelayPtzAdvance(int code);
    int& RelayAutoPanMark() { return m_bRelayAutoPan; }
    CVideoManagerDlg* OwnerGrid() const { return m_pVideoMgr; }

    int m_bInLayout = 0;   // the grid's in-layout mark

protected:
    void CreateControls() override;
    BOOL OnInitDialog() override;
    void OnPaint() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    void OnTimer(UINT_PTR nIDEvent) override;
    void OnMouseLeave() override;

private:
    DeviceInfo* FindListed(const DeviceInfo& r) const;
    DeviceInfo* FindByNameAndSinks() const;
    CRtspEvents* RenderingSink() const;
    int SinkSoundOn(CRtspEvents* sink, bool on) const;
    void DrawFrame();
    int OpenNewStream(DeviceInfo* d, const DeviceInfo* r, CRtspEvents* sink, int slot, const std::string& url,
                      const char* streamName, const void* profile, bool recordingSide);
    int ReopenWithKey(const char* key);

    // AddWatch's steps: how far a step got the pane.
    enum class Attach { NotYet, Shown, Pending, Failed };
    bool TakeOverShownStream(DeviceInfo* d, const DeviceInfo& req, int keepOld);
    Attach ShowRecordingStream(DeviceInfo* d, const DeviceInfo& req, int keepOld);
    bool ShowOpenStreamOfKind(DeviceInfo* d);
    Attach OpenWatchStream(DeviceInfo* d, const DeviceInfo& req, int keepOld);
    // The address of req's stream (FindPaneStreamSource): Shown when out
    // holds it, Pending while an ONVIF camera is asked for it, Failed when
    // there is none.
    Attach FindStreamSource(DeviceInfo* d, const DeviceInfo& req, int keepOld, bool recordingSide,
                            PaneStreamSource& out);
    // The sink a new stream goes on: a free one, else the first whose stream
    // records nothing (CRtspEvents::Records: a plan's or a manual recording,
    // an alarm plan's pre-record), its stream closed; null when both record.
    CRtspEvents* FreeSinkForNewStream(DeviceInfo* d, int* slot);
    void ShowSinkStream(DeviceInfo* d, CRtspEvents* s);
    void FinishWatch(DeviceInfo* d, const DeviceInfo& req);
    // The stop and the clear of a watch take the pane off the record's
    // sinks alike; caller names them in the log, and the second sink as its
    // "Stop decoder" line has it (the stop and the clear name it differently).
    // A stream another recording uses (CRtspEvents::Records) only loses its
    // render.
    void LeaveSinks(DeviceInfo* d, const char* caller, const char* secondSinkName);
    // The alarm pane leaves the sink that shows it: the sink's stream goes
    // unless a main render, a relay client or a recording takes it. False
    // when no sink shows the alarm pane.
    bool LeaveAlarmSink(DeviceInfo* d);
    // An alarm pane's stop: LeaveAlarmSink, and the pane forgets the device.
    bool StopAlarmPaneStream(DeviceInfo* d);

    // An ONVIF camera whose stream addresses are unknown is asked for them
    // on a worker thread; the answer comes back as WM_PANE_ONVIF_PROFILES
    // and opens the stream then (video_wnd_connect.cpp).
    enum : UINT { WM_PANE_ONVIF_PROFILES = WM_USER + 0x710 };
    void StartProfileQuery(const DeviceInfo& listed, const DeviceInfo& req, int keepOld);
    void DropProfileQuery();
    LRESULT OnOnvifProfiles(WPARAM wParam, LPARAM lParam);
    void JoinProfileQueries(bool all);
    int m_bConnecting = 0;
    int m_nConnectKeepOld = 0;
    bool m_bNoProfileQuery = false;
    uint32_t m_nConnectTicket = 0;
    DeviceInfo m_ConnectReq{};
    QLabel* m_pConnectLabel = nullptr;
    struct ProfileQueryThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<ProfileQueryThread> m_lstProfileQuery;
    DECLARE_MESSAGE_MAP()
private:

    CResMsgDlg* m_pMsgDlg = nullptr;
    CVideoManagerDlg* m_pVideoMgr = nullptr;
    CWnd* m_pMapDlg = nullptr;
    CWnd* m_pRenderArea = nullptr;
    char m_szRecordFolder[1024] = {};
    int m_nZoomMode = 0;
    int m_nWndIndex = 0;
    int m_bSoundOn = 0;
    int m_bTalkOn = 0;
    int m_bWatching = 0;
    DeviceInfo m_DevInfo{};
    RelayDevItem m_RelayNode{};
    int m_nRelayStreamType = -1;
    int m_nRelayChannel = -1;
    uint8_t m_bRelayOn = 0;
    uint8_t m_bRelaySound = 0;
    int m_bRelayAutoPan = 0;
    std::optional<RelayAwait> m_relayAwait;
    int m_x = 0, m_y = 0, m_w = 0, m_h = 0;
    int m_bZoomSwitch = 0;
    int m_bAutoSwitchedToSub = 0;
    int m_bAlarmPane = 0;
    int m_bMapPane = 0;
    int m_bManualRecord = 0;
    int m_bMouseTracked = 0;
    int m_bDragging = 0;
    int m_bTalkPending = 0;
    int m_bButtonHeld = 0;
    int m_bAutoSwitchAllowed = 1;
    uint8_t m_bSelected = 0;
    QPointer<QMenu> m_pMenu;

    void ApplyCursor();
    void RequestPresets();
    void OnRemoteConfig();
    void OnGridSpeak();
    void OnGridSound();
    void ShowMsg(const std::wstring& text);
};

// Formats the live (or recording-side) address of record r for a pane, as
// the access mode and device type ask. Returns false when the mode has no
// address or a field does not fit: url and name are then empty. For access
// mode 2 the result is a stream name in name and no url.
bool BuildPaneStreamUrl(const DeviceInfo& r, bool recordingSide, std::string& url, std::string& name);

// Where the stream a pane asks for comes from.
struct PaneStreamSource {
    std::string url, name;   // name: access mode 2's stream name, no url
    StreamProfile profile{}; // an ONVIF camera's profile (onvif)
    bool onvif = false;
};
enum class PaneSourceFound { Ready, NeedsProfiles, None };
// The one place every opening of a pane's stream takes its address from
// (the first opening, every switch and reopen, one beside a recording): an
// ONVIF camera (listed record d) by its profile for req's key, any other
// device by BuildPaneStreamUrl(req, recordingSide). NeedsProfiles: d's ONVIF
// description lacks the profile's address, the camera is asked first.
PaneSourceFound FindPaneStreamSource(const DeviceInfo& d, const DeviceInfo& req, bool recordingSide,
                                     PaneStreamSource& out);
