// CVideoManagerDlg: the grid of 64 video panes in one of twelve layouts,
// with one selected pane, zoom, full screen, watch placement and recovery,
// pane swapping, and the grid-wide talk, sound, recording and PTZ rules.
#pragma once

#include "core/devinfo.h"
#include "liveview/video_wnd.h"
#include "platform/dialog.h"
#include "platform/jthread/jmutex.h"

#include <atomic>
#include <list>
#include <memory>
#include <set>

#include <cstdint>
#include <string>
#include <vector>

class CResMsgDlg;

// Posted to a grid: a PTZ command text (heap) for SendPtzCmd from another thread.
constexpr UINT WM_GRID_PTZ_CMD = WM_USER + 7030;
// The pane patrol's step message.
constexpr UINT WM_PATROL_STEP = 7024;

struct WndPatrolPoint {
    char name[256] = {};
    int32_t stayTime = 0; // seconds
};

struct WndPatrolInfo {
    int32_t wndNum = 0; // index + 1
    uint8_t active = 0;
    uint8_t paused = 0;
    int32_t tickCount = 0;
    int32_t stayTime = 0;
    int32_t curPoint = -1;
    std::list<WndPatrolPoint> points;
};

class CVideoManagerDlg : public CDialog {
public:
    enum { IDD = 138, kPaneCount = 64 };

    CVideoManagerDlg(int left, int top, int right, int bottom, CWnd* pParent, int popup);
    ~CVideoManagerDlg() override;

    // --- layout, selection, zoom, full screen ---
    void SetDisplayMode(int mode, int full, int force);
    void SelectWnd(int index);
    void OnWndMouseMsg(MSG* pMsg, int index);
    void ZoomWnd(int index);
    void RestoreZoomWnd();
    int SwitchFullScreen();
    void OnEscKey(MSG* pMsg);
    void ResizeForMainWindow(int maximised);
    int LockScreen();
    // The unlock password was given (Escape in the main window).
    void UnlockScreen() { m_bScreenLocked = 0; }

    // --- placement, recovery, swapping ---
    int AddWatch(int index, DeviceInfo* r, int saveRecover, int moveToFreePane, int keepOld, int unused,
                 int checkRange, int autoMainStream);
    int HasFreeWnd();
    // A parent server's channel answered an invitation: shown in pane index
    // (or a free one, as AddWatch chooses); 0 when it is shown already.
    int AttachRelayVideo(int index, RelayDevItem* node, int streamType, int channel, const VideoParam* video,
                         const AudioParam* audio);
    // In exactly that pane, the selection stays (the pane patrol's answer);
    // a camera the patrol took over from another pane goes back there.
    int AttachRelayVideoAt(int index, RelayDevItem* node, int streamType, int channel, const VideoParam* video,
                           const AudioParam* audio);
    int RecoverSurveillance();
    int SaveSurStatus();
    int StopWatch(int index, int refresh);
    int StopSelectedWatch();
    int RemoveAllWatch();
    int ChangeDispWnd(CWnd* source, CWnd* target);
    int GetSelectedDevice(DeviceInfo** out);

    // --- grid-wide talk, sound, recording, PTZ ---
    int OnSpeak();
    int OnStopSpeak(const char* name);
    int SetSpeakStatus(const char* key, int nValue);
    int OnSound();
    int SnapShot();
    int ToggleManualRecord();
    int SendPtzCmdToSelected(const char* cmd);
    // Any thread: the command is carried to the UI thread. At most
    // kMaxQueuedPtzTexts wait there; more are dropped and counted, so a
    // flood on the keyboard's line cannot bury the UI.
    void SendPtzCmd(const char* cmd);
    static constexpr int kMaxQueuedPtzTexts = 32;
    long DroppedPtzTexts() const { return m_nDroppedPtzTexts.load(); }
    int GetSelectedPtzAddr();
    // The selected pane's relay PTZ codes (only while it shows relay video).
    void SetRelayPtzDirection(int code, int pan, int tilt);
    void SetRelayPtzAdvance(int code);
    int SetDigitalZoomMode(int mode);
    int ApplyFullDisplay();
    int ApplyKeepLastFrame();
    int OnVideoFlip();
    // Stream choice: the layout rule over panes 0..count-1, and the hand
    // toggle of the selected pane.
    void AutoSwitchStreams(int count, int toMain);
    int SwitchCifD1();

    // Snapshot and manual-record folders of a pane's device (with the
    // trailing separator); exposed for the folder rules.
    std::string SnapshotFolder(const DeviceInfo& dev) const;
    std::string ManualRecordFolder(const DeviceInfo& dev) const;

    // --- pane patrol ---
    bool IsPatrolActive(int index) const;
    int StartPatrol(int index);
    int StopPatrol(int index);
    int TogglePatrol();
    BOOL FindPatrolWnd(const char* name, int* index);
    // The pane a parent's answer for entry's channel goes to: the patrol pane
    // whose point it is, else the pane that showed it when its parent was
    // lost (CVideoWnd::AwaitedRelay). video_wnd_relay.cpp.
    bool FindRelayAnswerWnd(const RelayDevItem& entry, int channel, int* index);
    int AddPatrolPoint(int index, const WndPatrolPoint& point);
    int DeletePatrolPoint(int index, const char* name);
    BOOL IsPatrolPointOnline(const char* name);
    int OnPatrolWatch(int index, const char* name);
    // One pass of the 1 s patrol timer (timer thread). Tests stop the timer
    // and step the passes by hand.
    void PatrolPass();
    void StartPatrolTimer();
    void StopPatrolTimer();
    // Copies of a pane's patrol record (tests).
    WndPatrolInfo PatrolInfo(int index);
    // What the panes showed when the patrol started (and what a pane showed
    // when a step took its camera over), put back when it ends: a patrol
    // step takes a camera out of the pane that showed it.
    void RememberPanesBeforePatrol();
    void RestorePanesAfterPatrol();

    // --- state ---
    CVideoWnd* GetPane(int index) const;
    int GetSelectedIndex() const { return m_nSelected; }
    int GetShownCount() const { return m_nShownCount; }
    int GetDisplayMode() const { return m_nDisplayMode; }
    int IsFullScreen() const { return m_bFullScreen; }
    int IsZoomed() const { return m_bZoomed; }
    int IsZoomedInFullScreen() const { return m_bZoomInFullScreen; }
    int IsSoundOn() const { return m_bSoundOn; }
    int IsTalkOn() const { return m_bTalkOn; }
    int IsScreenLocked() const { return m_bScreenLocked; }
    void ClearTalkSoundFlags() { m_bTalkOn = m_bSoundOn = 0; }
    void SetMonitorNum(int n) { m_nMonitorNum = n; }
    int GetMonitorNum() const { return m_nMonitorNum; }
    CRect GetNormalRect() const { return m_rcNormal; }
    CRect GetCurrentRect() const { return m_rcCurrent; }
    CResMsgDlg* MsgDlg() const { return m_pMsgDlg; }

protected:
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    void OnMove(int x, int y) override;
    void OnSize(UINT nType, int cx, int cy) override;
    LRESULT OnGridPtzCmd(WPARAM, LPARAM);
    DECLARE_MESSAGE_MAP()

private:
    void ApplyLayout(int n, int full, int force);
    void StopPaneActivities(CVideoWnd* pane);
    void OnLayoutApplied(int n, int before);
    void OnPaneZoomed(int index, int before);
    void OnZoomEnded(int index);
    void ShowPaneAlone(int index);
    void ShowLayoutAgain(int& zoomed);
    void SnapBack();
    void ShowMsgW(const std::wstring& text);
    void SendPtzCmdNow(const char* cmd);
    int FirstFreePane(int from) const;
    // True when pane index (any of the 64) watches a device or connects to one.
    bool WatchingPane(int index) const;
    CVideoWnd* PaneOfWindow(CWnd* wnd, CVideoManagerDlg** grid);

    CResMsgDlg* m_pMsgDlg = nullptr;
    CRect m_rcNormal;
    CRect m_rcCurrent;
    CVideoWnd* m_pVideoWnd[kPaneCount] = {};
    uint8_t m_bFullScreen = 0;
    int m_bZoomInFullScreen = 0;
    int m_bDblClkLeavesFull = 0;
    QWidget* m_pSavedParent = nullptr;
    bool m_bHasSavedParent = false;
    int m_nSelected = 0;
    int m_bSoundOn = 0;
    int m_bTalkOn = 0;
    int m_bInitialised = 0;
    int m_bLayoutInProgress = 0;
    int m_nShownCount = 0;
    WndPatrolInfo m_PatrolInfo[kPaneCount];
    struct PaneBeforePatrol {
        std::string devId, devName, resolution;  // empty: the pane was free
    };
    std::vector<PaneBeforePatrol> m_panesBeforePatrol;  // empty while no patrol runs
    std::unique_ptr<DeviceInfo> ListedBeforePatrol(const PaneBeforePatrol& b);
    int OpenPatrolPoint(int index, DeviceInfo* d);
    void GiveBackTakenCamera(int index);
    JMutex m_PatrolMutex;
    UINT m_nPatrolTimer = 0;
    UINT m_nPatrolResolution = 0;
    int m_nMonitorNum = 0;
    uint8_t m_bScreenLocked = 0;
    int m_bPopup = 0;
    CWnd* m_pParent = nullptr;
    int m_nDisplayMode = 0;
    CRect m_rcZoom;
    int m_bZoomed = 0;
    bool m_bSnapping = false;
    std::atomic<int> m_nQueuedPtzTexts{0};
    std::atomic<long> m_nDroppedPtzTexts{0};
    // Devices whose refusal of the keyboard's commands was shown (once each).
    std::set<std::string> m_kbRefusalShown;
};
