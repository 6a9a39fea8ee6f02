// Pane input: the locked grid, the context menus, the drag that swaps two
// panes, the digital-zoom cursors, the preset request of the clicked camera,
// and the clicks forwarded to the grid.
#include "liveview/video_wnd.h"

#include "core/helpers.h"
#include "core/log.h"
#include "core/recover.h"
#include "core/userinfo.h"
#include "liveview/live_view_host.h"
#include "liveview/video_manager_dlg.h"
#include "liveview/video_toolbar_dlg.h"
#include "platform/popup_menu.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"
#include "ui/skin_draw.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>

#include <cstring>

namespace {

// One grid layout as the menu knows it: command id, string id and the pane count handed to
// SetDisplayMode. The counts are the same twelve values as CVideoWndCoord::kLayouts and must stay
// so, as other counts get no cells there.
struct LayoutItem {
    UINT id;
    UINT text;
    int panes;
};
constexpr LayoutItem kLayoutItems[12] = {
    {CVideoWnd::ID_LAYOUT_1, 878, 1},   {CVideoWnd::ID_LAYOUT_4, 879, 4},   {CVideoWnd::ID_LAYOUT_6, 894, 6},
    {CVideoWnd::ID_LAYOUT_8, 895, 8},   {CVideoWnd::ID_LAYOUT_9, 896, 9},   {CVideoWnd::ID_LAYOUT_10, 960, 10},
    {CVideoWnd::ID_LAYOUT_13, 961, 13}, {CVideoWnd::ID_LAYOUT_16, 897, 16}, {CVideoWnd::ID_LAYOUT_25, 898, 25},
    {CVideoWnd::ID_LAYOUT_36, 899, 36}, {CVideoWnd::ID_LAYOUT_49, 962, 49}, {CVideoWnd::ID_LAYOUT_64, 963, 64},
};

// Indexed by the zoom mode, so the order is fixed: 0 is no zoom, and 1 to 3 are the modes that the
// zoom in, zoom out and move commands set.
constexpr const char* kCursorFiles[4] = {"aero_arrow.cur", "big.cur", "small.cur", "hand.cur"};
constexpr const char* kPresetListCmd = "<xml>\n<cmd>GetPresetList</cmd>\n</xml>";

// Strings.
constexpr UINT kStrPaneTalkBusy = 443;
constexpr UINT kStrPaneBroadcasting = 1079;
constexpr UINT kStrNoConfigRight = 287;
constexpr UINT kStrOnvifFromWeb = 1506;
constexpr UINT kStrDigitalZoom = 1773; // "Digital Zoom": the zoom items' sub-menu

// The button messages are consecutive: down, up and double click for left, right and middle. Mouse
// move lies just below the range and the wheel just above, so neither counts as a click.
bool IsMouseButton(UINT m)
{
    return m >= WM_LBUTTONDOWN && m <= WM_MBUTTONUP + 1; // up to the middle double click
}

std::wstring Wide(const std::string& s)
{
    std::wstring w;
    AnsiToWide(s, w);
    return w;
}

QString Text(UINT id)
{
    return QString::fromStdWString(LoadResStringW(id));
}

void ShowMain(UINT stringId)
{
    if (CResMsgDlg* box = LiveViewHost()->MainMsgDlg())
        box->ShowMsgW(LoadResStringW(stringId).c_str(), CResMsgDlg::MODE_INFO);
}

bool Broadcasting()
{
    CVideoToolbarDlg* bar = LiveViewHost()->MainToolbar();
    return bar && bar->m_bBroadcasting;
}

// The text is only the id as a number until OnInitMenuPopup replaces it. The id is also stored as
// data, which is how that method recognises the item. With the pane as the connection's context
// object, a destroyed pane gets no more commands.
QAction* AddItem(QMenu* menu, UINT id, CVideoWnd* owner)
{
    QAction* a = menu->addAction(QString::number(id));
    a->setData(id);
    QObject::connect(a, &QAction::triggered, owner, [owner, id] { owner->OnMenuCommand(id); });
    return a;
}

} // namespace

const char* CVideoWnd::CursorName() const
{
    if (!m_bWatching && !m_bRelayOn)
        return kCursorFiles[0];
    return kCursorFiles[m_nZoomMode >= 0 && m_nZoomMode <= 3 ? m_nZoomMode : 0];
}

// The pane's own cursor: nothing system-wide changes.
void CVideoWnd::ApplyCursor()
{
    const std::string path = GetAppDir() + "Images/" + CursorName();
    const QCursor cursor = LoadCursorFromFile(path.c_str());
    setCursor(cursor);
    if (m_pRenderArea)
        m_pRenderArea->setCursor(cursor);
    // A child widget with a cursor of its own does not take its parent's, so each one inside the
    // pane is set as well.
    for (QWidget* child : findChildren<QWidget*>())
        child->setCursor(cursor);
}

// Sees each message before normal dispatch; TRUE swallows it, anything else goes on to CDialog.
// The order of the steps matters: the lock comes first so that nothing below can act on a locked
// grid, and the steps after the grid pane test may rely on the pane being neither an alarm nor a
// map pane.
BOOL CVideoWnd::PreTranslateMessage(MSG* pMsg)
{
    const UINT m = pMsg->message;
    ILiveViewHost* host = LiveViewHost();
    const bool gridPane = !m_bAlarmPane && !m_bMapPane;

    // 1. A locked grid takes no click or key until the operator logs in again.
    if (m_pVideoMgr && m_pVideoMgr->IsScreenLocked() && (IsMouseButton(m) || m == WM_KEYDOWN)) {
        // Only Esc opens the log-in. The message is swallowed whether or not the log-in succeeds,
        // so the key that unlocks does not also leave full screen further down.
        if (m == WM_KEYDOWN && pMsg->wParam == VK_ESCAPE && host->VerifyUnlockLogin())
            m_pVideoMgr->UnlockScreen();
        return TRUE;
    }
    // 3. Double click in the alarm or map pane: their own full screen.
    if (m == WM_LBUTTONDBLCLK && !gridPane) {
        if (m_bAlarmPane)
            host->AlarmActToggleFullScreen();
        else if (m_pMapDlg)
            host->MapVideoToggleFullScreen();
    }
    // 4. The context menu.
    if (m == WM_RBUTTONDOWN && !m_bAlarmPane) {
        // Map panes have their own menu; a grid pane's menu depends on whether its grid is in full
        // screen.
        const int sub = m_bMapPane ? 4 : (m_pVideoMgr && m_pVideoMgr->IsFullScreen() ? 6 : 2);
        // Selection first, so the menu speaks of this pane.
        if (m_pVideoMgr && gridPane) {
            // The grid works on a copy, so pMsg->pt is still the click position when the menu is
            // placed below.
            MSG copy = *pMsg;
            m_pVideoMgr->OnWndMouseMsg(&copy, m_nWndIndex);
        }
        QMenu* menu = BuildContextMenu(sub);
        qelm::PopupMenuAt(menu, QPoint(pMsg->pt.x, pMsg->pt.y));
        // This branch returns before the preset request for left clicks is reached, so a right
        // click has to ask here.
        if (gridPane)
            RequestPresets();
        return TRUE;
    }
    // 5, 6. Enter never reaches the dialog; Esc leaves the grid's full screen.
    if (m == WM_KEYDOWN && pMsg->wParam == VK_RETURN)
        return TRUE;
    if (m == WM_KEYDOWN && pMsg->wParam == VK_ESCAPE) {
        if (gridPane && m_pVideoMgr)
            m_pVideoMgr->OnEscKey(pMsg);
        return TRUE;
    }
    // 7. The rest is for grid panes.
    if (!gridPane)
        return CDialog::PreTranslateMessage(pMsg);

    // 9. A held button on a pane with video starts the drag after a while.
    if (m == WM_LBUTTONDOWN && (m_bWatching || m_bRelayOn) && m_nZoomMode == 0) {
        // Only the start of a possible drag. A release within kDragDelayMs (500 ms) clears the
        // mark and the timer, and the press stays a plain click. In a zoom mode no drag is armed.
        m_bButtonHeld = 1;
        SetTimer(kTimerDrag, kDragDelayMs);
    }
    // 11. Tracking and the zoom cursor.
    if (m == WM_MOUSEMOVE && !host->IsClosing()) {
        m_bMouseTracked = 1;
        ApplyCursor();
        if (m_nZoomMode >= 1 && m_nZoomMode <= 3 && (m_bWatching || m_bRelayOn))
            setFocus();
    }
    // 12. Release: a drag ends by swapping with the pane under the cursor.
    if (m == WM_LBUTTONUP) {
        // Done for every release, so a timer still running cannot start a drag with the button
        // already up.
        m_bButtonHeld = 0;
        KillTimer(kTimerDrag);
        if (m_bDragging) {
            m_bDragging = 0;
            releaseMouse();
            // Undoes the override cursor that OnTimer pushed. Qt keeps these on a stack for the
            // whole application, so each push needs exactly one restore, or the drag cursor would
            // remain everywhere.
            QApplication::restoreOverrideCursor();
            // Null when the button comes up outside this program's windows; there is no target
            // then and the drag ends without a swap. The swap also needs page 0 to be the current
            // one.
            QWidget* under = QApplication::widgetAt(QPoint(pMsg->pt.x, pMsg->pt.y));
            CWnd* target = under ? qelm::OwningWnd(under) : nullptr;
            if (g_nCurPage == 0 && target && m_pVideoMgr)
                m_pVideoMgr->ChangeDispWnd(this, target);
            return TRUE;
        }
    }
    // 13. The clicked camera's presets for the PTZ panel.
    if (m == WM_LBUTTONDOWN)
        RequestPresets();
    // 14. Selection, zoom and full screen in the grid.
    if (m_pVideoMgr && (m == WM_LBUTTONDOWN || m == WM_RBUTTONDOWN || m == WM_LBUTTONDBLCLK)) {
        MSG copy = *pMsg;
        m_pVideoMgr->OnWndMouseMsg(&copy, m_nWndIndex);
        // The player keeps its own double click out of the grid's zoom.
        if (m == WM_LBUTTONDBLCLK)
            return TRUE;
    }
    return CDialog::PreTranslateMessage(pMsg);
}

// Asks for presets only when a camera is watched, the user has the PTZ right and the panel is
// visible; an ONVIF camera is asked through the host, others by a PTZ command. An empty pane
// clears the preset lists. A pane with relay video does neither, so the lists stay as they were.
void CVideoWnd::RequestPresets()
{
    ILiveViewHost* host = LiveViewHost();
    if (m_bWatching && host->HasSurPtzRight() && host->IsPtzPanelVisible()) {
        if (m_DevInfo.OnvifDev) {
            host->RefreshOnvifPresets(m_DevInfo);
        } else {
            // text as the system gives it
            WriteLog(kLogInfo, "CVideoWnd::get ptz preset list...");
            SendPtzCmd(kPresetListCmd);
        }
    }
    if (!m_bWatching && !m_bRelayOn)
        host->ClearPresetCombos();
}

void CVideoWnd::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent != kTimerDrag)
        return;
    // Makes the timer fire once. Left running, it would begin the drag again every 500 ms and push
    // another override cursor each time.
    KillTimer(kTimerDrag);
    if (!m_bButtonHeld)
        return;
    // The drag begins: the pane keeps the mouse until the button comes up.
    m_bDragging = 1;
    grabMouse();
    QApplication::setOverrideCursor(Qt::DragMoveCursor);
}

void CVideoWnd::OnMouseLeave()
{
    m_bMouseTracked = 0;
    CDialog::OnMouseLeave();
}

// --- context menu ----------------------------------------------------------------

QMenu* CVideoWnd::BuildContextMenu(int subMenu)
{
    // A previous menu may still be inside one of its own signal handlers, so it is deleted later
    // from the event loop. If it has already deleted itself on closing, the QPointer is null and
    // nothing is deleted twice.
    if (m_pMenu)
        m_pMenu->deleteLater();
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    m_pMenu = menu;
    if (subMenu == 4) {
        for (UINT id : {ID_MAP_FULL_DISPLAY, ID_MAP_STREAM, ID_MAP_SPEAK, ID_MAP_SOUND, ID_MAP_RECORD, ID_MAP_CAPTURE,
                        ID_MAP_STOP})
            AddItem(menu, id, this);
    } else {
        // Only sub-menu 2 offers the layouts and the remote configuration; full screen has the
        // lock command in that place. The ids added here need a case in OnInitMenuPopup for their
        // text and one in OnMenuCommand for their action.
        if (subMenu == 2) {
            QMenu* layouts = menu->addMenu(Text(881));
            for (const LayoutItem& l : kLayoutItems)
                AddItem(layouts, l.id, this);
        }
        QMenu* zoom = menu->addMenu(Text(kStrDigitalZoom));
        for (UINT id : {ID_ZOOM_IN, ID_ZOOM_OUT, ID_ZOOM_MOVE, ID_ZOOM_RECOVER})
            AddItem(zoom, id, this);
        AddItem(menu, ID_FULL_DISPLAY, this);
        AddItem(menu, ID_FULL_SCREEN, this);
        AddItem(menu, subMenu == 2 ? ID_REMOTE_CONFIG : ID_LOCK_SCREEN, this);
        menu->addSeparator();
        for (UINT id : {ID_STREAM, ID_SPEAK, ID_SOUND, ID_MANUAL_RECORD, ID_CAPTURE})
            AddItem(menu, id, this);
        menu->addSeparator();
        AddItem(menu, ID_STOP, this);
        AddItem(menu, ID_STOP_ALL, this);
    }
    QObject::connect(menu, &QMenu::aboutToShow, this, [this, menu] { OnInitMenuPopup(menu); });
    // Set up now as well: a menu read before it shows speaks already.
    OnInitMenuPopup(menu);
    return menu;
}

// Fills in texts, check marks and states from the pane as it is now. It runs once when the menu is
// built and again when it is about to show, so it must be repeatable. Sub-menus are followed one
// level deep.
void CVideoWnd::OnInitMenuPopup(QMenu* menu)
{
    if (!menu)
        return;
    const bool cifPane = std::strcmp(m_DevInfo.Resolution, "cif") == 0;
    const bool fullScreen = m_pVideoMgr && m_pVideoMgr->IsFullScreen();
    std::vector<QAction*> all;
    for (QAction* a : menu->actions()) {
        all.push_back(a);
        if (a->menu())
            for (QAction* s : a->menu()->actions())
                all.push_back(s);
    }
    for (QAction* a : all) {
        if (a->isSeparator() || a->menu())
            continue;
        const UINT id = a->data().toUInt();
        UINT text = 0;
        // -1 means the item takes no check mark; 0 and 1 are its unchecked and checked states. In
        // the same way a text of 0 leaves the item's present text alone.
        int check = -1;
        for (const LayoutItem& l : kLayoutItems)
            if (l.id == id)
                text = l.text;
        switch (id) {
        case ID_ZOOM_IN: text = 914; break;
        case ID_ZOOM_OUT: text = 915; break;
        case ID_ZOOM_MOVE: text = 916; break;
        case ID_ZOOM_RECOVER: text = 917; break;
        case ID_FULL_DISPLAY:
        case ID_MAP_FULL_DISPLAY: text = g_DispInfoSetting.FilpMode ? 874 : 873; break;
        case ID_FULL_SCREEN: text = fullScreen ? 872 : 871; break;
        case ID_REMOTE_CONFIG: text = 553; break;
        case ID_LOCK_SCREEN: text = 313; break;
        // Relay stream type 0 gets the same text as a camera pane on "cif". An empty pane falls to
        // the other text, because neither mark is set.
        case ID_STREAM: text = (m_bWatching && cifPane) || (m_bRelayOn && m_nRelayStreamType == 0) ? 875 : 876; break;
        case ID_MAP_STREAM: text = cifPane ? 875 : 876; break;
        case ID_SPEAK:
        case ID_MAP_SPEAK:
            text = 936;
            check = m_bTalkOn;
            break;
        case ID_SOUND:
            text = 937;
            check = m_bSoundOn || m_bRelaySound;
            break;
        case ID_MAP_SOUND:
            text = 937;
            check = m_bSoundOn;
            break;
        case ID_MANUAL_RECORD:
        case ID_MAP_RECORD:
            text = 938;
            check = m_bManualRecord;
            break;
        case ID_CAPTURE:
        case ID_MAP_CAPTURE: text = 939; break;
        case ID_STOP:
        case ID_MAP_STOP: text = 940; break;
        case ID_STOP_ALL: text = 941; break;
        default: break;
        }
        if (text)
            a->setText(Text(text));
        // setChecked emits toggled but not triggered, so setting the mark here does not run the
        // command.
        if (check >= 0) {
            a->setCheckable(true);
            a->setChecked(check != 0);
        }
        // A further monitor's grid has no full screen of its own.
        if (id == ID_FULL_SCREEN)
            a->setEnabled(!(m_pVideoMgr && m_pVideoMgr->GetMonitorNum() != 0));
        // A cloud login has no stream choice.
        if (id == ID_STREAM && g_DispInfoSetting.LoginType != 0)
            a->setVisible(false);
    }
}

// Most grid items go to the grid, the host or the toolbar instead of this pane's own methods.
// PreTranslateMessage therefore reports the right click to the grid before it opens the menu. The
// map items work on this pane directly.
void CVideoWnd::OnMenuCommand(UINT id)
{
    ILiveViewHost* host = LiveViewHost();
    CVideoManagerDlg* grid = m_pVideoMgr;
    for (const LayoutItem& l : kLayoutItems)
        if (l.id == id) {
            // A layout id ends here even without a grid. The current full-screen state is passed
            // back in, so ID_LAYOUT_13 changes to 13 panes without entering or leaving full
            // screen. Saving comes after the change, so the new layout is what gets stored.
            if (grid) {
                grid->SetDisplayMode(l.panes, grid->IsFullScreen(), 0);
                grid->SaveSurStatus();
                SaveRecoverInfo();
            }
            return;
        }
    switch (id) {
    case ID_ZOOM_IN: host->SetDigitalZoomMode(1); break;
    case ID_ZOOM_OUT: host->SetDigitalZoomMode(2); break;
    case ID_ZOOM_MOVE: host->SetDigitalZoomMode(3); break;
    case ID_ZOOM_RECOVER: host->SetDigitalZoomMode(0); break;
    case ID_FULL_DISPLAY:
        if (CVideoToolbarDlg* bar = host->MainToolbar())
            bar->OnFillScreen();
        break;
    case ID_FULL_SCREEN:
        if (grid)
            grid->SwitchFullScreen();
        break;
    case ID_REMOTE_CONFIG: OnRemoteConfig(); break;
    case ID_LOCK_SCREEN:
        if (grid)
            grid->LockScreen();
        break;
    case ID_STREAM:
        if (grid)
            grid->SwitchCifD1();
        break;
    case ID_SPEAK: OnGridSpeak(); break;
    case ID_SOUND: OnGridSound(); break;
    case ID_MANUAL_RECORD:
        if (grid)
            grid->ToggleManualRecord();
        break;
    case ID_CAPTURE:
        if (grid)
            grid->SnapShot();
        break;
    case ID_STOP:
        if (grid) {
            // Stop first, then save, so that both saves see the grid without the stopped stream.
            grid->StopSelectedWatch();
            grid->SaveSurStatus();
            SaveRecoverInfo();
        }
        break;
    case ID_STOP_ALL:
        if (CVideoToolbarDlg* bar = host->MainToolbar())
            bar->OnStopAll();
        break;
    // The map pane's own commands.
    case ID_MAP_FULL_DISPLAY:
        if (CVideoToolbarDlg* bar = host->MainToolbar())
            bar->OnFillScreen();
        ApplyFullDisplay();
        break;
    case ID_MAP_STREAM:
        if (m_bWatching) {
            // A manual recording is ended before the stream under it is switched.
            if (m_bManualRecord)
                StopManualRec();
            SwitchCifD1();
        }
        break;
    case ID_MAP_SPEAK:
        if (m_bTalkOn) {
            ToggleSpeak();
        } else {
            // Other sound is stopped before the busy check, so it stays off even when the talk is
            // then refused. ID_MAP_SOUND checks first and leaves playing sound alone on a refusal.
            host->StopAllSound();
            if (host->CheckTalkBusy())
                ShowMsg(LoadResStringW(kStrPaneTalkBusy));
            else
                ToggleSpeak();
        }
        break;
    case ID_MAP_SOUND:
        if (m_bSoundOn) {
            // Switching off goes through the host and silences everything, not just this pane.
            host->StopAllSound();
        } else if (host->CheckTalkBusy()) {
            ShowMsg(LoadResStringW(kStrPaneTalkBusy));
        } else {
            host->StopAllSound();
            OpenSound();
        }
        break;
    case ID_MAP_RECORD: {
        if (m_bManualRecord) {
            StopManualRec();
            // The folder is read after the stop, so StopManualRec must leave m_szRecordFolder
            // filled.
            ShowMsg(LoadResStringW(kStrSavePath) + Wide(m_szRecordFolder));
        } else {
            // Without a configured save path, recordings go to "Video" below the program's folder;
            // snapshots use "Picture" in the same way.
            const std::string folder = host->SavePath().empty() ? GetAppDir() + "Video" : host->SavePath();
            StartManualRec(folder.c_str());
        }
        break;
    }
    case ID_MAP_CAPTURE: {
        const std::string folder = host->SavePath().empty() ? GetAppDir() + "Picture" : host->SavePath();
        if (SnapShot(folder.c_str()) == 0)
            ShowMsg(LoadResStringW(kStrSavePath) + Wide(folder));
        else
            ShowMsg(LoadResStringW(kStrCaptureFailure));
        break;
    }
    case ID_MAP_STOP: StopWatch(1); break;
    default: break;
    }
}

void CVideoWnd::OnGridSpeak()
{
    ILiveViewHost* host = LiveViewHost();
    if (Broadcasting()) {
        ShowMain(kStrPaneBroadcasting);
        return;
    }
    if (!m_pVideoMgr)
        return;
    // Ending this pane's own talk goes straight to the grid; the busy check only guards the start
    // of a new one.
    if (m_bTalkOn) {
        m_pVideoMgr->OnSpeak();
        return;
    }
    host->StopAllSound();
    if (host->CheckTalkBusy()) {
        ShowMsg(LoadResStringW(kStrPaneTalkBusy));
        return;
    }
    m_pVideoMgr->OnSpeak();
}

void CVideoWnd::OnGridSound()
{
    ILiveViewHost* host = LiveViewHost();
    if (!m_pVideoMgr)
        return;
    if (Broadcasting()) {
        ShowMsg(LoadResStringW(kStrPaneBroadcasting));
        return;
    }
    // OnSound is called for switching on and off alike, so it has to find the sound still on here.
    // Calling StopAllSound first would make this request look like one to switch it on.
    if (m_bSoundOn || m_bRelaySound) {
        m_pVideoMgr->OnSound();
        return;
    }
    // Checked before StopAllSound, so a refused request leaves the sound of other panes playing.
    if (host->CheckTalkBusy()) {
        ShowMsg(LoadResStringW(kStrPaneTalkBusy));
        return;
    }
    host->StopAllSound();
    m_pVideoMgr->OnSound();
}

// Refuses in order: a user without the right, then an ONVIF device, both with a message. A record
// without any address, such as that of an empty pane, is dropped silently.
void CVideoWnd::OnRemoteConfig()
{
    ILiveViewHost* host = LiveViewHost();
    if (!host->HasUserManagerRight()) {
        ShowMain(kStrNoConfigRight);
        return;
    }
    if (m_DevInfo.OnvifDev == 1) {
        ShowMain(kStrOnvifFromWeb);
        return;
    }
    // An empty IP address is accepted only when nPltDev is 1 and a domain name is present.
    if (!m_DevInfo.IPAddr[0] && !(m_DevInfo.nPltDev == 1 && m_DevInfo.DevDomainName[0]))
        return;
    // The popup gets its own copy: an NVR channel is configured through its
    // recorder's row, and the pane must keep naming the channel.
    DeviceInfo target = m_DevInfo;
    if (m_DevInfo.DevType == kDevTypeNvr) {
        // The lock covers only the search and is released at the end of this block, before
        // ShowRemoteConfig. The matching row is copied because a reference into the list would not
        // be protected afterwards.
        qelm::CsLock lock(g_csDevList);
        // The recorder's row has channel 0 and the same IP address: a pane on channel 5 finds the
        // channel 0 row with its address. If none is listed, target stays the pane's own record.
        for (const DeviceInfo& d : g_lstDevInfo)
            if (d.DevType == kDevTypeNvr && d.CurNVRChannel == 0 && std::strcmp(d.IPAddr, m_DevInfo.IPAddr) == 0) {
                target = d;
                break;
            }
    }
    host->ShowRemoteConfig(target);
}

void CVideoWnd::ShowMsg(const std::wstring& text)
{
    if (m_pMsgDlg)
        m_pMsgDlg->ShowMsgW(text.c_str(), CResMsgDlg::MODE_INFO);
}
