/*
 * Edits alarm and time-sync settings that take effect in two different ways. The alarm boxes write
 * their globals at the click, while the time-sync fields are read only on OK, which stores them in
 * g_DispInfoSetting and sends them to the devices if one of the three has changed. Sending has two
 * phases: the targets are copied from the device list under its lock, then the drivers are called
 * with the lock released. Devices whose call returns non-zero are gathered into one message, shown
 * through the settings host.
 */
#include "settings/setting_alarm_audio.h"

#include "core/devinfo.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "devices/dev_tree.h"
#include "media/control_wrappers.h"
#include "platform/sync.h"
#include "res/strings.h"
#include "settings/page_layout.h"
#include "settings/setting_boxes.h"
#include "settings/sys_setting_host.h"
#include "platform/text.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

BEGIN_MESSAGE_MAP(CSettingAlarmAudio, CDialog)
    ON_BN_CLICKED(CSettingAlarmAudio::IDC_CHECK_ALARM_ALL, &CSettingAlarmAudio::OnBnClickedAlarmAll)
    ON_BN_CLICKED(CSettingAlarmAudio::IDC_CHECK_ALARM_LINKAGE, &CSettingAlarmAudio::OnBnClickedAlarmLinkage)
    ON_BN_CLICKED(CSettingAlarmAudio::IDC_CHECK_FILTER, &CSettingAlarmAudio::OnBnClickedFilter)
    ON_BN_CLICKED(CSettingAlarmAudio::IDC_CHECK_SYNC_TIME, &CSettingAlarmAudio::OnBnClickedSyncTime)
    ON_BN_CLICKED(CSettingAlarmAudio::IDC_BTN_OK, &CSettingAlarmAudio::OnBnClickedOk)
END_MESSAGE_MAP()

namespace {

// Followed by the names of the devices that refused.
constexpr UINT kStrTimeSyncRefused = 1761;

constexpr PagePlace kAudioLayout[] = {
    {CSettingAlarmAudio::IDC_CHECK_ALARM_ALL, 20, 16, 600, 22},
    {CSettingAlarmAudio::IDC_CHECK_ALARM_LINKAGE, 20, 46, 600, 22},
    {CSettingAlarmAudio::IDC_CHECK_FILTER, 20, 76, 600, 22},
    {CSettingAlarmAudio::IDC_GROUP_TIME, 10, 110, 620, 140},
    {CSettingAlarmAudio::IDC_CHECK_SYNC_TIME, 30, 136, 400, 22},
    {CSettingAlarmAudio::IDC_STATIC_INTERVAL, 30, 170, 300, 22},
    {CSettingAlarmAudio::IDC_EDIT_INTERVAL, 340, 168, 60, 24},
    {CSettingAlarmAudio::IDC_STATIC_INTERVAL_UNIT, 410, 170, 60, 22},
    {CSettingAlarmAudio::IDC_STATIC_DIFF, 30, 204, 300, 22},
    {CSettingAlarmAudio::IDC_EDIT_DIFF, 340, 202, 60, 24},
    {CSettingAlarmAudio::IDC_STATIC_DIFF_UNIT, 410, 204, 60, 22},
    {CSettingAlarmAudio::IDC_BTN_OK, 530, 260, 100, 28},
};

constexpr PageText kAudioTexts[] = {
    {CSettingAlarmAudio::IDC_CHECK_ALARM_ALL, 278},   {CSettingAlarmAudio::IDC_CHECK_ALARM_LINKAGE, 279},
    {CSettingAlarmAudio::IDC_CHECK_FILTER, 1425},     {CSettingAlarmAudio::IDC_GROUP_TIME, 1438},
    {CSettingAlarmAudio::IDC_CHECK_SYNC_TIME, 1441},  {CSettingAlarmAudio::IDC_STATIC_INTERVAL, 1440},
    {CSettingAlarmAudio::IDC_STATIC_DIFF, 1439},      {CSettingAlarmAudio::IDC_STATIC_INTERVAL_UNIT, 749},
    {CSettingAlarmAudio::IDC_STATIC_DIFF_UNIT, 749},  {CSettingAlarmAudio::IDC_BTN_OK, 850},
};

} // namespace

CSettingAlarmAudio::CSettingAlarmAudio(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(pParent != nullptr);
    SetKeysKeepOpen(true);
}

void CSettingAlarmAudio::CreateControls()
{
    BuildPageControls(this, kWidth, kHeight, kAudioLayout, [this](UINT id) -> QWidget* {
        switch (id) {
        case IDC_GROUP_TIME: {
            auto* box = new QGroupBox(this);
            box->lower(); // behind the controls drawn over it
            return box;
        }
        case IDC_STATIC_INTERVAL:
            return m_pLabelInterval = new QLabel(this);
        case IDC_STATIC_DIFF:
            return m_pLabelDiff = new QLabel(this);
        case IDC_STATIC_INTERVAL_UNIT:
        case IDC_STATIC_DIFF_UNIT:
            return new QLabel(this);
        case IDC_EDIT_INTERVAL:
            return m_pEditInterval = new QLineEdit(this);
        case IDC_EDIT_DIFF:
            return m_pEditDiff = new QLineEdit(this);
        case IDC_BTN_OK:
            return new QPushButton(this);
        case IDC_CHECK_SYNC_TIME:
            return m_pCheckSync = new CSettingCheckBox(this);
        default:
            return new CSettingCheckBox(this);
        }
    });
    // This must follow BuildPageControls, whose callback creates both edits. The pattern also
    // accepts an empty text, which OnBnClickedOk reads as 0.
    for (QLineEdit* e : {m_pEditInterval, m_pEditDiff}) {
        // Seconds: digits only.
        e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), e));
    }
}

BOOL CSettingAlarmAudio::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetPageTexts(this, kAudioTexts);
    const DispInfoSetting& cfg = g_DispInfoSetting;
    // Both boxes show one global as opposites: 1 ticks the first box, any other value the second.
    CheckDlgButton(IDC_CHECK_ALARM_ALL, g_bAlarmAudio == 1 ? 1 : 0);
    CheckDlgButton(IDC_CHECK_ALARM_LINKAGE, g_bAlarmAudio == 1 ? 0 : 1);
    CheckDlgButton(IDC_CHECK_FILTER, cfg.FilterAlarm ? 1 : 0);
    // Three digits at most keep a typed value within 0 to 999, so the atoi in OnBnClickedOk cannot
    // overflow.
    m_pEditInterval->setMaxLength(3);
    m_pEditDiff->setMaxLength(3);
    char text[16];
    std::snprintf(text, sizeof text, "%d", cfg.SyncTimeInterval);
    m_pEditInterval->setText(text);
    std::snprintf(text, sizeof text, "%d", cfg.SyncTimeDiff);
    m_pEditDiff->setText(text);
    m_pCheckSync->setChecked(cfg.SyncTimeEnable != 0);
    // In Qt, setChecked does not count as a click, so the handler is called by hand to bring the
    // edits' enabled state in line with the box.
    OnBnClickedSyncTime();
    return TRUE;
}

void CSettingAlarmAudio::OnBnClickedAlarmAll()
{
    const bool on = IsDlgButtonChecked(IDC_CHECK_ALARM_ALL) != 0;
    g_bAlarmAudio = on ? 1 : 0;
    // One of the two modes has to apply, so unticking this box ticks the linkage box.
    CheckDlgButton(IDC_CHECK_ALARM_LINKAGE, on ? 0 : 1);
}

void CSettingAlarmAudio::OnBnClickedAlarmLinkage()
{
    // The linkage box keeps what the click gave it.
    CheckDlgButton(IDC_CHECK_ALARM_ALL, 0);
    g_bAlarmAudio = 0;
}

void CSettingAlarmAudio::OnBnClickedFilter()
{
    g_DispInfoSetting.FilterAlarm = IsDlgButtonChecked(IDC_CHECK_FILTER) ? 1 : 0;
}

void CSettingAlarmAudio::OnBnClickedSyncTime()
{
    const bool on = m_pCheckSync->isChecked();
    // A disabled edit keeps its text, and OK still reads, stores and sends it.
    m_pEditInterval->setEnabled(on);
    m_pEditDiff->setEnabled(on);
}

void CSettingAlarmAudio::OnBnClickedOk()
{
    const int enable = m_pCheckSync->isChecked() ? 1 : 0;
    const int interval = std::atoi(m_pEditInterval->text().toUtf8().constData());
    const int diff = std::atoi(m_pEditDiff->text().toUtf8().constData());
    DispInfoSetting& cfg = g_DispInfoSetting;
    // Pressing OK again with the same three values sends nothing.
    if (enable == cfg.SyncTimeEnable && interval == cfg.SyncTimeInterval && diff == cfg.SyncTimeDiff)
        return;
    // Stored before the calls go out, so the new values stay whatever the devices answer.
    cfg.SyncTimeEnable = enable;
    cfg.SyncTimeInterval = interval;
    cfg.SyncTimeDiff = diff;

    // The rows' drivers are taken under the list lock (workers change the
    // list); the calls go out after it is released. An id of 0 or less
    // addresses no device.
    struct Target {
        // The driver pointer is borrowed, while the id and the name are copies, so the sending
        // loop does not touch the device records.
        CAuxPtzCtrl* ctrl;
        int32_t id;
        std::string name;
    };
    std::vector<Target> targets;
    {
        // The inner braces end the lock before the first driver call; a slow call would otherwise
        // hold up the threads that need the list.
        qelm::CsLock lock(g_csDevList);
        for (const DeviceInfo& d : g_lstDevInfo) {
            // A record without a driver of its own falls back on the shared one. If that is null
            // too, the device is left out.
            CAuxPtzCtrl* ctrl = d.pAuxPtzCtrl ? d.pAuxPtzCtrl : g_pAuxPtzCtrl;
            // The strnlen bound keeps the copy inside the array even when the name fills it
            // without a terminator.
            if (ctrl && d.AuxPtzId > 0)
                targets.push_back({ctrl, d.AuxPtzId, std::string(d.DevName, strnlen(d.DevName, sizeof d.DevName))});
        }
    }
    // Devices that refuse (cameras reached over RTSP alone) are named.
    std::string refused;
    // The call takes diff before interval, the reverse of the order used above; both are ints, so
    // the compiler would not notice a swap. The comma goes before each name but the first: "A",
    // then "A, B".
    for (const Target& t : targets)
        if (t.ctrl->SetTimeSync(t.id, enable, diff, interval) != 0)
            refused += (refused.empty() ? "" : ", ") + t.name;
    // The number logged is that of the devices addressed, refusals included.
    QLOG(kLogInfo, "time sync %d, diff %d, interval %d sent to %d devices", enable,
         diff, interval, static_cast<int>(targets.size()));
    if (!refused.empty()) {
        QLOG(kLogError, "time sync refused by %s", refused.c_str());
        std::wstring text;
        AnsiToWide(LoadResString(kStrTimeSyncRefused) + " " + refused, text);
        SysSettingHost()->ShowMainMsg(text);
    }
}
