/*
 * Turns incoming alarms into list rows, queued log entries, sounds and linkage effects. Alarms
 * enter by one of two methods, one given a device record and one given a relay key; both test the
 * date, the filter and the classification before a row or a log entry is made. Sounds run on up to
 * five timers whose ticks all drive one shared player. The linkage flag selects the blinking and
 * sound reactions on both paths. The log writer starts once the dialog is initialised and has to
 * be stopped before the panel is gone, which the destructor guarantees.
 */
#include "alarms/alarm_list_dlg.h"

#include "alarms/alarm_types.h"
#include "alarms/alm_act_dlg.h"
#include "controls/relaylib/ts_relay.h"
#include "core/dev_index.h"
#include "core/devinfo.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "devices/device_services.h"
#include "mainwnd/ipc_client_dlg.h"
#include "platform/message.h"
#include "res/strings.h"
#include "ui/report_columns.h"
#include "ui/report_ctrl.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {
// Not an owner: the constructor sets it and the destructor clears it, so it may be null whenever
// Instance() is called.
CAlarmListDlg* g_pPanel = nullptr;

bool DateOk(const _ALARM_INFO& a)
{
    return !(a.year < 1990 || a.month > 12 || a.day > 31);
}
} // namespace

CAlarmListDlg* CAlarmListDlg::Instance()
{
    return g_pPanel;
}

// m_strAppDir is declared before m_writer in the class, so it is already built when the writer
// receives it; the initialisers depend on that declaration order.
CAlarmListDlg::CAlarmListDlg(CWnd* pParent, std::string programDir)
    : CDialog(IDD, pParent), m_strAppDir(programDir.empty() ? GetAppDir() : std::move(programDir)),
      m_writer(m_strAppDir)
{
    // OnSoundTimer joins this folder and the file name without a separator, so the slash must be
    // there. The writer adds one to its own string.
    if (!m_strAppDir.empty() && m_strAppDir.back() != '/')
        m_strAppDir += '/';
    SetChildStyle(true);
    SetKeysKeepOpen(true);
    g_pPanel = this;
}

CAlarmListDlg::~CAlarmListDlg()
{
    // The check keeps an older panel from unregistering a newer one that has taken its place.
    if (g_pPanel == this)
        g_pPanel = nullptr;
    m_player.Stop();
    m_writer.Stop();
}

void CAlarmListDlg::CreateControls()
{
    resize(219, 277);
    m_pList = new CReportCtrl(this);
    qelm::SetControlId(m_pList, IDC_LIST);
}

BOOL CAlarmListDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // A repeated call stops here, so the writer is started once and the columns are not laid out
    // again.
    if (m_bInit)
        return TRUE;
    LayoutList();
    m_writer.Start();
    m_bInit = 1;
    return TRUE;
}

void CAlarmListDlg::LayoutList()
{
    if (!m_pList)
        return;
    m_pList->setGeometry(0, 0, width(), height());
    // Equal thirds as a starting point: at the initial width of 219 each column gets 73.
    const int w = width() / 3;
    char layout[512];
    std::snprintf(layout, sizeof layout, "%s,%d; %s,%d; %s,%d", LoadResString(400).c_str(), w, // "Device Name"
                  LoadResString(401).c_str(), w, LoadResString(402).c_str(), w); // "Alarm Type", "Alarm Time"
    // The columns are created on the first pass only. Later passes come from OnSize, when rows may
    // already be present, and change nothing but the widths.
    if (m_pList->columnCount() == 0)
        m_pList->SetColumnLayout(layout);
    else
        for (int c = 0; c < 3; ++c)
            m_pList->setColumnWidth(c, w);
    // A panel too narrow for the headings on one line shows them on two;
    // the last column takes what the others leave.
    reportcols::FitHeadingsToRoom(m_pList);
    reportcols::WidenColumnsToHeadings(m_pList);
    // Must follow the widening, because the room left for column 2 depends on the final widths of
    // columns 0 and 1.
    reportcols::FitColumnToRoom(m_pList, 2);
    m_pList->SetGridLines(TRUE);
}

void CAlarmListDlg::OnSize(UINT nType, int cx, int cy)
{
    CDialog::OnSize(nType, cx, cy);
    // Sizes that arrive before initialisation has finished are ignored; OnInitDialog does the
    // first layout itself.
    if (m_bInit)
        LayoutList();
}

BOOL CAlarmListDlg::PreTranslateMessage(MSG* pMsg)
{
    // Enter and Escape are swallowed here and do not reach the base class; in a dialog they
    // conventionally mean OK and Cancel.
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE))
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

void CAlarmListDlg::InsertRow(const std::string& device, const std::string& type, const std::string& time)
{
    if (!m_pList)
        return;
    // Trims from the bottom, where the oldest rows are, until at most 15 remain, so that the new
    // row at the top makes 16.
    while (m_pList->GetItemCount() > kMaxRows - 1)
        m_pList->DeleteItem(m_pList->GetItemCount() - 1);
    const int row = m_pList->InsertItem(0, device.c_str());
    m_pList->SetItemText(row, 1, type.c_str());
    m_pList->SetItemText(row, 2, time.c_str());
}

void CAlarmListDlg::OnDisplayAlarmInfo(DeviceInfo* device, const _ALARM_INFO* alarm)
{
    if (!device || !alarm)
        return;
    const _ALARM_INFO& a = *alarm;
    if (!DateOk(a)) {
        // text as the system gives it
        WriteLog(kLogInfo, "OnDisplayAlarmInfo: recv error time alarm");
        return;
    }
    const int64_t seconds = alarmlog::LocalSeconds(a.year, a.month, a.day, a.hour, a.minute, a.second);
    const std::string timeText = alarmlog::TimeText(a.hour, a.minute, a.second);
    // The filter acts before any output: a dropped alarm gives no row, log entry, sound or relay
    // report.
    if (g_DispInfoSetting.FilterAlarm && (a.alarmType == 1 || a.alarmType == 2))
        return;
    const AlarmTypeInfo kind = ClassifyAlarm(device->DevType, a.alarmType, a.state);
    if (!kind.accepted)
        return;
    // A zero text id is still an accepted alarm; it is shown and logged with an empty type text.
    const std::string typeText = kind.textId ? LoadResString(kind.textId) : std::string();

    if (m_nLinkage) {
        // The alarm's own record blinks and plays: two recorders may both
        // have a "Channel-1".
        if (CAlmActDlg* act = CAlmActDlg::Instance()) {
            act->AddAlarmEvent(device, typeText, timeText);
            ::PostMessage(act->m_hWnd, CAlmActDlg::WM_ALARM_LINKAGE_SHOW, 0, 0);
        }
        if (g_pMainDlg)
            g_pMainDlg->SetFocus();
        {
            // The device list lock covers only the start of the blinking and is released before
            // the sound timer is set.
            qelm::CsLock lock(g_csDevList);
            DevIndex().StartBlink(*device);
        }
        StartSound(kind.sound);
    } else if (g_bAlarmAudio == 1) {
        StartSound(kind.sound);
    }

    std::string devText = device->nPltDev == 1 ? device->DevId : device->IPAddr;
    // Channels count from 0 in the alarm and from 1 on screen: channel 0 is shown as ":channel_1".
    if (device->DevType == kDevTypeNvr && a.channelFlag == 1 && a.channel >= 0)
        devText += ":channel_" + std::to_string(a.channel + 1);
    InsertRow(devText, typeText, timeText);

    // The log goes by the device name, although the row shows the device id or the IP address.
    m_writer.Push(AlarmLogEntry{device->DevName, seconds, a.alarmType, typeText});

    // Builds the "mac:address" form that AddAlarm takes apart again at its first colon.
    const std::string key = std::string(g_pMainDlg ? g_pMainDlg->LocalMac() : "") + ":" + device->IPAddr;
    int channel = 0;
    // For a video server the channel is the last digit of its name: "Gate3" gives 3, a name
    // without a final digit gives 0.
    if (device->DevType == kDevTypeVideoServer) {
        const size_t n = std::strlen(device->DevName);
        if (n > 0 && std::isdigit(static_cast<unsigned char>(device->DevName[n - 1])))
            channel = device->DevName[n - 1] - '0';
    }
    TS_ReportAlarmInfo(key.c_str(), channel, alarm);
}

// Both parts must match exactly. The result points into the server's own list, so it must be used
// before that list changes.
RelayDevItem* CAlarmListDlg::FindRelayEntry(const std::string& mac, const std::string& address)
{
    for (Qelm2Node& server : g_lstRelayServer) {
        if (!server.pDevList)
            continue;
        for (RelayDevItem& item : *server.pDevList)
            if (mac == item.Mac && address == item.Ip)
                return &item;
    }
    return nullptr;
}

void CAlarmListDlg::AddAlarm(const char* relayKey, const _ALARM_INFO* alarm)
{
    if (!relayKey || !alarm)
        return;
    const std::string key = relayKey;
    // Splits at the first colon, so the part before it cannot contain one. Without a colon the
    // whole key is the first part and the address is empty.
    const size_t colon = key.find(':');
    const std::string mac = colon == std::string::npos ? key : key.substr(0, colon);
    const std::string address = colon == std::string::npos ? std::string() : key.substr(colon + 1);
    const _ALARM_INFO& a = *alarm;
    if (g_DispInfoSetting.FilterAlarm && (a.alarmType == 1 || a.alarmType == 2))
        return;
    RelayDevItem* entry = FindRelayEntry(mac, address);
    if (!entry || !DateOk(a))
        return;
    const int64_t seconds = alarmlog::LocalSeconds(a.year, a.month, a.day, a.hour, a.minute, a.second);
    const std::string timeText = alarmlog::TimeText(a.hour, a.minute, a.second);
    // There is no device record on this path, so the classification is made with the fixed device
    // type 1.
    const AlarmTypeInfo kind = ClassifyAlarm(1, a.alarmType, a.state);
    if (!kind.accepted)
        return;
    const std::string typeText = kind.textId ? LoadResString(kind.textId) : std::string();
    InsertRow(key, typeText, timeText);
    m_writer.Push(AlarmLogEntry{mac + "_" + address, seconds, a.alarmType, typeText});
    if (g_bAlarmAudio == 1)
        StartSound(kind.sound);
    if (m_nLinkage) {
        // The relay entry carries its own blink state; the count goes back to zero so that a new
        // alarm blinks from the beginning.
        entry->AlarmFlag = 1;
        entry->BlinkCount = 0;
        StartSound(kind.sound);
    }
}

int CAlarmListDlg::ToggleAlarmLinkage()
{
    m_nLinkage = m_nLinkage ? 0 : 1;
    QLOG(kLogInfo, "alarm linkage %s.", m_nLinkage ? "on" : "off");
    return m_nLinkage;
}

void CAlarmListDlg::StartSound(int n)
{
    if (n < 1 || n > 5)
        return;
    // Sound 3 uses timer 300 and slot 2 of the arrays. Nothing is heard yet: the first playback
    // comes with the first tick, a second later.
    SetTimer(UINT_PTR(100 * n), 1000);
    m_bSoundTimer[n - 1] = true;
}

void CAlarmListDlg::StopRunningSounds()
{
    // Only raises the counts to the limit, so that killing the timer and resetting its state stay
    // in one place, OnSoundTimer.
    for (int i = 0; i < 5; ++i)
        if (m_bSoundTimer[i])
            m_nSoundCount[i] = kSoundTicks;
}

void CAlarmListDlg::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent % 100 == 0 && nIDEvent >= 100 && nIDEvent <= 500)
        OnSoundTimer(nIDEvent);
    else
        CDialog::OnTimer(nIDEvent);
}

void CAlarmListDlg::OnSoundTimer(UINT_PTR id)
{
    const int n = int(id / 100);
    if (n < 1 || n > 5)
        return;
    int& c = m_nSoundCount[n - 1];
    // Counts 0 to 9 each play the file from its beginning, which makes ten rounds; the eleventh
    // tick ends the sound and clears the count for the next alarm.
    if (c > kSoundTicks - 1) {
        KillTimer(id);
        m_bSoundTimer[n - 1] = false;
        m_player.Stop();
        c = 0;
        return;
    }
    char path[1100];
    std::snprintf(path, sizeof path, "%sAlarm%d.wav", m_strAppDir.c_str(), n);
    m_player.Play(path);
    ++c;
}
