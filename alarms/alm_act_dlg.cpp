/*
 * Shows incoming alarms as rows in a list and plays one device's video beside them. A new alarm
 * goes in at the top in red and starts the pane if it is idle; double-clicking a row moves the
 * pane to that row's device, and a row whose device has been sent to the pane turns black. The
 * list rows and m_rowKeys run in parallel and must change together. Talk and sound exclude each
 * other, and both are switched through toggling calls, so the pane's state is tested before each
 * switch. Closing ends talk, sound and video but only hides the window.
 */
#include "alarms/alm_act_dlg.h"

#include "alarms/alarm_list_dlg.h"
#include "core/app_init.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "liveview/video_toolbar_dlg.h"
#include "liveview/video_wnd.h"
#include "mainwnd/ipc_client_dlg.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "res/strings.h"
#include "ui/gdip_button.h"
#include "ui/report_ctrl.h"
#include "ui/res_msg_dlg.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTreeWidget>

#include <cstdio>
#include <cstring>

namespace {
// Set by the constructor and cleared by the destructor, so Instance() gives null while no window
// exists.
CAlmActDlg* g_pAlmAct = nullptr;

constexpr int kWidth = 960;
constexpr int kHeight = 420;
constexpr QRect kListRect(5, 5, 400, 405);
constexpr COLORREF kBlack = RGB(0, 0, 0);

// The key the talk answers carry for a device (recorders by address too).
std::string PaneKeyOf(const DeviceInfo& d)
{
    // A recorder's key is its address, a hyphen and its name; any other device goes by name alone.
    // SetSpeakStatus compares the whole string.
    if (d.DevType == kDevTypeNvr)
        return std::string(d.IPAddr) + "-" + d.DevName;
    return d.DevName;
}
} // namespace

BEGIN_MESSAGE_MAP(CAlmActDlg, CDialog)
    ON_BN_CLICKED(IDC_BTN_SPEAK, &CAlmActDlg::OnBnClickedBtnSpeak)
    ON_BN_CLICKED(IDC_BTN_SOUND, &CAlmActDlg::OnBnClickedBtnSound)
END_MESSAGE_MAP()

CAlmActDlg* CAlmActDlg::Instance()
{
    return g_pAlmAct;
}

CAlmActDlg::CAlmActDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(false);
    SetKeysKeepOpen(true);
    g_pAlmAct = this;
}

// The pointer is cleared only if it still names this window, so destroying an older one does not
// unhook a newer one. The pane is deleted here, while this class's members still exist.
CAlmActDlg::~CAlmActDlg()
{
    if (g_pAlmAct == this)
        g_pAlmAct = nullptr;
    delete m_pVideoWnd;
    m_pVideoWnd = nullptr;
}

void CAlmActDlg::CreateControls()
{
    resize(kWidth, kHeight);
    m_pList = new CReportCtrl(this);
    m_pList->setGeometry(kListRect);
    qelm::SetControlId(m_pList, IDC_EVENT_LIST);
    QObject::connect(m_pList, &QTreeWidget::itemDoubleClicked, m_pList, [this] { OnDblClkEventList(); });
    // QRect::right() is left + width - 1, here 404, so the + 1 gives the true edge and the pane
    // column starts at x = 410. The buttons sit at y = 378, below the pane that OnInitDialog
    // places.
    const int paneX = kListRect.right() + 1 + 5;
    const int btnY = kListRect.top() + kListRect.height() - 32;
    m_pBtnSpeak = new CGdipButton(this);
    m_pBtnSpeak->setGeometry(paneX, btnY, 100, 28);
    qelm::SetControlId(m_pBtnSpeak, IDC_BTN_SPEAK);
    m_pBtnSound = new CGdipButton(this);
    m_pBtnSound->setGeometry(paneX + 110, btnY, 100, 28);
    qelm::SetControlId(m_pBtnSound, IDC_BTN_SOUND);
}

// The message box, the columns and the pane are created only when absent, so running this again
// does not double them.
BOOL CAlmActDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    if (!m_pMsgDlg) {
        m_pMsgDlg = new CResMsgDlg(this);
        m_pMsgDlg->Create(CResMsgDlg::IDD, this);
    }
    const int w = m_pList->width();
    char layout[512];
    // With the list 400 wide, w / 3 is 133 and the columns become 183, 133 and 153.
    std::snprintf(layout, sizeof layout, "%s,%d; %s,%d; %s,%d", LoadResString(400).c_str(), w / 3 + 50, // "Device Name"
                  // "Alarm Type", "Alarm Time"
                  LoadResString(401).c_str(), w / 3, LoadResString(402).c_str(), w / 3 + 20);
    if (m_pList->columnCount() == 0)
        m_pList->SetColumnLayout(layout);
    m_pList->SetGridLines(TRUE);
    if (!m_pVideoWnd) {
        m_pVideoWnd = new CVideoWnd(this, 1, 0);
        m_pVideoWnd->Create(CVideoWnd::IDD, this);
        m_pVideoWnd->SetWndIndex(kPaneIndex);
        const int x = kListRect.right() + 1 + 5;
        // The pane gets what the list leaves: x = 410, width 960 - 15 - 410 = 535, height 405 - 40
        // = 365.
        m_pVideoWnd->MoveVideoWnd(x, 2, width() - 15 - x, kListRect.height() - 40);
        m_pVideoWnd->ShowWindow(SW_SHOW);
    }
    SetWindowText(LoadResString(238).c_str()); // "Alarm Action"
    for (CGdipButton* b : {m_pBtnSpeak, m_pBtnSound})
        b->LoadImageResource(189);
    m_pBtnSpeak->SetButtonText(LoadResString(239).c_str()); // "Begin speak"
    m_pBtnSound->SetButtonText(LoadResString(241).c_str()); // "Open sound"
    m_pBtnSpeak->setVisible(g_DispInfoSetting.LoginType != 1);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
    return TRUE;
}

// Keeps a copy of the device for OnClose, which looks up the record again by id and name. A null
// device adds nothing.
void CAlmActDlg::AddAlarmEvent(DeviceInfo* device, const std::string& typeText, const std::string& timeText)
{
    if (!device)
        return;
    m_DevInfo = *device;
    AddAlarmEventText(device->DevName, typeText, timeText);
    // AddAlarmEventText has just put the new row's key at the front with an empty id; the id tells
    // apart devices of the same name.
    m_rowKeys.front().second = device->DevId;
    // A pane already in use is left alone, so a later alarm does not replace the video being
    // watched; its row stays red until double-clicked.
    if (m_pVideoWnd && !m_pVideoWnd->IsWatching()) {
        m_pVideoWnd->AddWatch(device, 0);
        m_pList->SetItemTextColor(0, -1, kBlack);
    }
}

// Adds a row without a device record. Its key has an empty id, so a double-click finds the device
// by name alone.
void CAlmActDlg::AddAlarmEventText(const std::string& name, const std::string& typeText, const std::string& timeText)
{
    if (!m_pList)
        return;
    // Makes room before inserting: at 20 rows the oldest, at the bottom, goes together with its
    // key, and the insert brings the count back to 20.
    while (m_pList->GetItemCount() >= kMaxRows) {
        m_pList->DeleteItem(m_pList->GetItemCount() - 1);
        if (!m_rowKeys.empty())
            m_rowKeys.pop_back();
    }
    const int row = m_pList->InsertItem(0, name.c_str());
    m_pList->SetItemText(row, 1, typeText.c_str());
    m_pList->SetItemText(row, 2, timeText.c_str());
    m_pList->SetItemTextColor(row, -1, kRed);
    m_rowKeys.emplace_front(name, std::string());
}

// Does nothing while the main window is flagged as minimized, so the alarm window does not pop up
// then.
void CAlmActDlg::ShowTopmost()
{
    if (g_pMainDlg && g_pMainDlg->IsMinimizedFlag())
        return;
    // Changing a window flag makes Qt hide the window, so ShowWindow has to come after it.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    ShowWindow(SW_SHOW);
    raise();
}

BOOL CAlmActDlg::PreTranslateMessage(MSG* pMsg)
{
    if (pMsg->message == WM_ALARM_LINKAGE_SHOW) {
        ShowTopmost();
        return TRUE;
    }
    // Return and Escape are swallowed, so a stray key press neither closes the window nor presses
    // a button.
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE))
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

// Goes from the row to its key and from the key to the first matching device record. If the device
// is no longer in the list, nothing happens and the row keeps its colour.
void CAlmActDlg::OnDblClkEventList()
{
    const QTreeWidgetItem* item = m_pList ? m_pList->currentItem() : nullptr;
    if (!item)
        return;
    const int row = m_pList->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item));
    // The index is -1 for an item that is not top-level; the upper bound guards the lookup in
    // m_rowKeys.
    if (row < 0 || row >= int(m_rowKeys.size()))
        return;
    const auto& [name, id] = m_rowKeys[size_t(row)];
    DeviceInfo* record = nullptr;
    for (DeviceInfo& d : g_lstDevInfo)
        if (name == d.DevName && (id.empty() || id == d.DevId)) {
            record = &d;
            break;
        }
    if (!record || !m_pVideoWnd)
        return;
    if (m_pVideoWnd->IsWatching()) {
        const DeviceInfo& shown = m_pVideoWnd->DevCopy();
        // A row of the device already shown restarts nothing; it only turns black.
        if (std::strcmp(shown.DevName, record->DevName) != 0 || std::strcmp(shown.DevId, record->DevId) != 0) {
            // Talk and sound belong to the old device and are ended before its video stops. Both
            // calls toggle, hence the tests.
            if (m_pVideoWnd->IsTalkOn())
                m_pVideoWnd->ToggleSpeak();
            if (m_pVideoWnd->IsSoundOn())
                m_pVideoWnd->OpenSound();
            m_pBtnSpeak->SetButtonText(LoadResString(239).c_str()); // "Begin speak"
            m_pBtnSound->SetButtonText(LoadResString(241).c_str()); // "Open sound"
            // Talk or sound may have disabled the other button, so both are enabled again for the
            // new device.
            m_pBtnSpeak->setEnabled(true);
            m_pBtnSound->setEnabled(true);
            m_pVideoWnd->StopWatch(1);
            m_pVideoWnd->AddWatch(record, 0);
        }
    } else {
        m_pVideoWnd->AddWatch(record, 0);
    }
    m_pList->SetItemTextColor(row, -1, kBlack);
}

bool CAlmActDlg::BroadcastRunning() const
{
    return g_pMainDlg && g_pMainDlg->VideoToolbar() && g_pMainDlg->VideoToolbar()->m_bBroadcasting;
}

void CAlmActDlg::ShowOwnMsg(unsigned id)
{
    if (m_pMsgDlg)
        m_pMsgDlg->ShowMsgW(LoadResStringW(id).c_str(), CResMsgDlg::MODE_INFO);
}

// While talk is on the sound button is disabled, so the two cannot be started together from here.
void CAlmActDlg::ShowTalkState(bool on)
{
    m_pBtnSound->setEnabled(!on);
    m_pBtnSpeak->SetButtonText(LoadResString(on ? 240 : 239).c_str());
}

// The mirror of ShowTalkState: open sound disables the speak button.
void CAlmActDlg::ShowSoundState(bool on)
{
    m_pBtnSpeak->setEnabled(!on);
    m_pBtnSound->SetButtonText(LoadResString(on ? 242 : 241).c_str());
}

// A running broadcast refuses the click. Otherwise a click ends the pane's own talk or, if no talk
// is busy, starts one.
void CAlmActDlg::OnBnClickedBtnSpeak()
{
    if (!m_pVideoWnd)
        return;
    if (BroadcastRunning()) {
        ShowOwnMsg(1079);
        return;
    }
    // Tested before CheckTalkBusy, so a second click ends this pane's talk whatever that call
    // reports.
    if (m_pVideoWnd->IsTalkOn()) {
        m_pVideoWnd->ToggleSpeak();
        m_pBtnSound->setEnabled(true);
        m_pBtnSpeak->SetButtonText(LoadResString(239).c_str()); // "Begin speak"
        return;
    }
    if (g_pMainDlg && g_pMainDlg->CheckTalkBusy() != 0) {
        ShowOwnMsg(443);
        return;
    }
    // Sound is silenced before talk starts. The button text stays until SetSpeakStatus brings the
    // result.
    if (g_pMainDlg)
        g_pMainDlg->StopAllSound();
    m_pVideoWnd->ToggleSpeak(); // the text follows the device's answer
}

// Switching on is refused during a broadcast or a busy talk. Other sound is stopped first, then
// the pane's is opened.
void CAlmActDlg::OnBnClickedBtnSound()
{
    if (!m_pVideoWnd)
        return;
    if (BroadcastRunning()) {
        ShowOwnMsg(1079);
        return;
    }
    if (m_pVideoWnd->IsSoundOn()) {
        if (g_pMainDlg)
            g_pMainDlg->StopAllSound();
        else
            m_pVideoWnd->OpenSound();
    } else {
        if (g_pMainDlg && g_pMainDlg->CheckTalkBusy() != 0) {
            if (g_pMainDlg->MsgDlg())
                // "There is a device in speaking, please comfirm..."
                g_pMainDlg->MsgDlg()->ShowMsgW(LoadResStringW(443).c_str(), CResMsgDlg::MODE_INFO);
            return;
        }
        if (g_pMainDlg)
            g_pMainDlg->StopAllSound();
        m_pVideoWnd->OpenSound();
    }
    // The pane is asked for its state rather than assuming the switch worked, so the buttons match
    // what it reports.
    ShowSoundState(m_pVideoWnd->IsSoundOn());
}

bool CAlmActDlg::HoldsTalk()
{
    return m_pVideoWnd && m_pVideoWnd->IsTalkOn();
}

bool CAlmActDlg::PaneSoundOn()
{
    return m_pVideoWnd && m_pVideoWnd->IsSoundOn();
}

// OpenSound toggles, so calling it on a silent pane would turn the sound on; the test prevents
// that.
void CAlmActDlg::PaneSoundOff()
{
    if (!PaneSoundOn())
        return;
    m_pVideoWnd->OpenSound();
    ShowSoundState(false);
}

// Takes an answer only if its key matches the device now in the pane, so a late answer for an
// earlier device is dropped. The pane gets the value first, because the buttons are then set from
// its talk state.
void CAlmActDlg::SetSpeakStatus(const char* devName, int value)
{
    if (!m_pVideoWnd || !devName || PaneKeyOf(m_pVideoWnd->DevCopy()) != devName)
        return;
    QLOG(kLogInfo, "set alarm video speak status, nValue=%d", value);
    m_pVideoWnd->SetSpeakStatus(value);
    ShowTalkState(m_pVideoWnd->IsTalkOn());
}

// Both rectangles are saved before anything is resized, and the way back restores exactly those.
// Without any screen object the global screen size is used.
void CAlmActDlg::ToggleFullScreen()
{
    if (!m_pVideoWnd)
        return;
    if (!m_bFullScreen) {
        m_pList->hide();
        m_rcSavedPane = m_pVideoWnd->geometry();
        m_rcSavedWnd = geometry();
        QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        const QRect s = screen ? screen->geometry() : QRect(0, 0, g_nScreenWidth, g_nScreenHeight);
        setGeometry(s);
        m_pVideoWnd->MoveVideoWnd(0, 0, s.width(), s.height());
        m_bFullScreen = 1;
    } else {
        m_pList->show();
        setGeometry(m_rcSavedWnd);
        m_pVideoWnd->MoveVideoWnd(m_rcSavedPane.x(), m_rcSavedPane.y(), m_rcSavedPane.width(),
                                  m_rcSavedPane.height());
        m_bFullScreen = 0;
    }
}

// Also reached through OnCancel and CloseLinkageWindow. The window is only hidden, so its rows are
// still there when it next shows.
void CAlmActDlg::OnClose()
{
    // Talk and sound end while the pane is still watching, and the main toolbar's pictures are set
    // along with this window's buttons.
    if (m_pVideoWnd && m_pVideoWnd->IsTalkOn()) {
        m_pVideoWnd->ToggleSpeak();
        m_pBtnSound->setEnabled(true);
        m_pBtnSpeak->SetButtonText(LoadResString(239).c_str()); // "Begin speak"
        if (g_pMainDlg && g_pMainDlg->VideoToolbar())
            g_pMainDlg->VideoToolbar()->SetButtonImage(CVideoToolbarDlg::IDC_BTN_TALK, 177);
    }
    if (m_pVideoWnd && m_pVideoWnd->IsSoundOn()) {
        m_pVideoWnd->OpenSound();
        m_pBtnSpeak->setEnabled(true);
        m_pBtnSound->SetButtonText(LoadResString(241).c_str()); // "Open sound"
        if (g_pMainDlg && g_pMainDlg->VideoToolbar())
            g_pMainDlg->VideoToolbar()->SetButtonImage(CVideoToolbarDlg::IDC_BTN_SOUND, 176);
    }
    ShowWindow(SW_HIDE);
    if (m_pVideoWnd && m_pVideoWnd->IsWatching())
        m_pVideoWnd->StopWatch(1);
    {
        qelm::CsLock lock(g_csDevList);
        // This is the device of the last AddAlarmEvent, which need not be the one in the pane
        // after a double-click. The shared record is changed under the list's lock.
        for (DeviceInfo& d : g_lstDevInfo)
            if (!std::strcmp(d.DevId, m_DevInfo.DevId) && !std::strcmp(d.DevName, m_DevInfo.DevName)) {
                d.BlinkCount = 1000;
                break;
            }
    }
    if (CAlarmListDlg* panel = CAlarmListDlg::Instance())
        panel->StopRunningSounds();
}
