/*
 * Shows display preferences held in the global g_DispInfoSetting and writes each back from its
 * control's own handler, so there is no OK step. OnInitDialog fills the controls apart from the
 * exit-confirm box, which is read on each show. Two handlers, for the last frame and for monitor
 * mode, also act on video grids reached through the settings host. The combo works with entry
 * indexes, which two static helpers translate to pane counts and back.
 */
#include "settings/set_switch_stream_dlg.h"

#include "core/userinfo.h"
#include "liveview/video_manager_dlg.h"
#include "platform/text.h"
#include "res/strings.h"
#include "settings/page_layout.h"
#include "settings/setting_boxes.h"
#include "settings/sys_setting_host.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>

BEGIN_MESSAGE_MAP(CSetSwitchStreamDlg, CDialog)
    ON_BN_CLICKED(CSetSwitchStreamDlg::IDC_CHECK_AUTO_SWITCH, &CSetSwitchStreamDlg::OnBnClickedAutoSwitch)
    ON_BN_CLICKED(CSetSwitchStreamDlg::IDC_CHECK_LAST_FRAME, &CSetSwitchStreamDlg::OnBnClickedLastFrame)
    ON_BN_CLICKED(CSetSwitchStreamDlg::IDC_RADIO_BMP, &CSetSwitchStreamDlg::OnBnClickedBmp)
    ON_BN_CLICKED(CSetSwitchStreamDlg::IDC_RADIO_JPG, &CSetSwitchStreamDlg::OnBnClickedJpg)
    ON_BN_CLICKED(CSetSwitchStreamDlg::IDC_RADIO_RAW, &CSetSwitchStreamDlg::OnBnClickedRaw)
    ON_CBN_SELCHANGE(CSetSwitchStreamDlg::IDC_COMBO_DISPLAY_MODE, &CSetSwitchStreamDlg::OnCbnSelchangeDisplayMode)
    ON_BN_CLICKED(CSetSwitchStreamDlg::IDC_CHECK_MONITOR_MODE, &CSetSwitchStreamDlg::OnBnClickedMonitorMode)
    ON_BN_CLICKED(CSetSwitchStreamDlg::IDC_CHECK_EXIT_CONFIRM, &CSetSwitchStreamDlg::OnBnClickedExitConfirm)
END_MESSAGE_MAP()

namespace {

// CreateControls makes just the controls listed here. Dropping the combo's row would leave
// m_pCombo null, and OnInitDialog uses it without a check.
constexpr PagePlace kLayout[] = {
    {CSetSwitchStreamDlg::IDC_CHECK_AUTO_SWITCH, 20, 16, 600, 22},
    {CSetSwitchStreamDlg::IDC_CHECK_LAST_FRAME, 20, 48, 600, 22},
    {CSetSwitchStreamDlg::IDC_STATIC_FORMAT, 20, 82, 180, 22},
    {CSetSwitchStreamDlg::IDC_RADIO_BMP, 210, 82, 100, 22},
    {CSetSwitchStreamDlg::IDC_RADIO_JPG, 320, 82, 100, 22},
    {CSetSwitchStreamDlg::IDC_RADIO_RAW, 430, 82, 180, 22},
    {CSetSwitchStreamDlg::IDC_STATIC_DISPLAY_MODE, 20, 118, 260, 22},
    {CSetSwitchStreamDlg::IDC_COMBO_DISPLAY_MODE, 290, 116, 100, 26},
    {CSetSwitchStreamDlg::IDC_CHECK_MONITOR_MODE, 20, 156, 600, 22},
    {CSetSwitchStreamDlg::IDC_CHECK_EXIT_CONFIRM, 20, 188, 600, 22},
};

// The BMP and JPG buttons have no row, since their captions are file extensions that OnInitDialog
// sets as plain text.
constexpr PageText kTexts[] = {
    {CSetSwitchStreamDlg::IDC_CHECK_AUTO_SWITCH, 1051}, {CSetSwitchStreamDlg::IDC_CHECK_LAST_FRAME, 1412},
    {CSetSwitchStreamDlg::IDC_STATIC_FORMAT, 1413},     {CSetSwitchStreamDlg::IDC_RADIO_RAW, 1414},
    {CSetSwitchStreamDlg::IDC_STATIC_DISPLAY_MODE, 1416}, {CSetSwitchStreamDlg::IDC_CHECK_MONITOR_MODE, 1422},
    {CSetSwitchStreamDlg::IDC_CHECK_EXIT_CONFIRM, 1465},
};

// The combo's entries, as strings, in the order of kPaneCounts.
constexpr UINT kCountStrings[] = {878, 879, 894, 895, 896, 960, 961, 897, 898, 899, 962, 963};
// String i must name the count in kPaneCounts[i]. The build stops when the lengths differ, but not
// when the order does.
static_assert(std::size(kCountStrings) == std::size(CSetSwitchStreamDlg::kPaneCounts));

} // namespace

CSetSwitchStreamDlg::CSetSwitchStreamDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(pParent != nullptr);
    SetKeysKeepOpen(true);
}

void CSetSwitchStreamDlg::CreateControls()
{
    BuildPageControls(this, kWidth, kHeight, kLayout, [this](UINT id) -> QWidget* {
        switch (id) {
        case IDC_STATIC_FORMAT:
        case IDC_STATIC_DISPLAY_MODE:
            return new QLabel(this);
        case IDC_RADIO_BMP:
        case IDC_RADIO_JPG:
        case IDC_RADIO_RAW:
            return new CSettingRadioButton(this);
        case IDC_COMBO_DISPLAY_MODE:
            return m_pCombo = new QComboBox(this);
        default:
            return new CSettingCheckBox(this);
        }
    });
}

// Searches the list from the front: 9 gives entry 4, 64 gives entry 11, and 5, which is not
// listed, gives entry 1.
int CSetSwitchStreamDlg::EntryOfPaneCount(int count)
{
    for (int i = 0; i < static_cast<int>(std::size(kPaneCounts)); ++i)
        if (kPaneCounts[i] == count)
            return i;
    return 1; // "4"
}

int CSetSwitchStreamDlg::PaneCountOfEntry(int index)
{
    // A Qt combo without a selection reports -1, which gives 4 here, as does 12, one past the last
    // entry.
    return index >= 0 && index < static_cast<int>(std::size(kPaneCounts)) ? kPaneCounts[index] : 4;
}

BOOL CSetSwitchStreamDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetPageTexts(this, kTexts);
    SetDlgItemText(IDC_RADIO_BMP, ".BMP");
    SetDlgItemText(IDC_RADIO_JPG, ".JPG");
    const DispInfoSetting& cfg = g_DispInfoSetting;
    CheckDlgButton(IDC_CHECK_AUTO_SWITCH, cfg.AutoSwitchStream ? 1 : 0);
    CheckDlgButton(IDC_CHECK_LAST_FRAME, cfg.ShowLastFrame ? 1 : 0);
    // Stored 0 is raw and 1 is JPG; 2 and any other number show as BMP. The three click handlers
    // write the same 0, 1 and 2, so both places must change together.
    const UINT radio = cfg.CapturePicFmt == 0 ? IDC_RADIO_RAW : cfg.CapturePicFmt == 1 ? IDC_RADIO_JPG : IDC_RADIO_BMP;
    CheckDlgButton(radio, 1);
    m_pCombo->clear();
    for (UINT id : kCountStrings)
        m_pCombo->addItem(QString::fromStdWString(LoadResStringW(id)));
    // An unlisted count shows "4" but stays stored until the combo changes.
    m_pCombo->setCurrentIndex(EntryOfPaneCount(cfg.DefDisplayMode));
    CheckDlgButton(IDC_CHECK_MONITOR_MODE, cfg.MonitorMode ? 1 : 0);
    return TRUE;
}

// The box is read here rather than in OnInitDialog, so a value changed since the last show is
// picked up.
void CSetSwitchStreamDlg::OnShowWindow(BOOL bShow, UINT nStatus)
{
    CDialog::OnShowWindow(bShow, nStatus);
    ReadExitConfirm();
}

void CSetSwitchStreamDlg::ReadExitConfirm()
{
    CheckDlgButton(IDC_CHECK_EXIT_CONFIRM, g_DispInfoSetting.ExitConfirm ? 1 : 0);
}

void CSetSwitchStreamDlg::OnBnClickedAutoSwitch()
{
    g_DispInfoSetting.AutoSwitchStream = IsDlgButtonChecked(IDC_CHECK_AUTO_SWITCH) ? 1 : 0;
}

void CSetSwitchStreamDlg::OnBnClickedLastFrame()
{
    g_DispInfoSetting.ShowLastFrame = IsDlgButtonChecked(IDC_CHECK_LAST_FRAME) ? 1 : 0;
    ISysSettingHost* host = SysSettingHost();
    // The setting is already stored at this point. Without a main grid the monitor grids are not
    // told either.
    CVideoManagerDlg* main = host->MainGrid();
    if (!main)
        return;
    main->ApplyKeepLastFrame();
    for (const ISysSettingHost::Monitor& m : host->Monitors())
        if (m.grid)
            m.grid->ApplyKeepLastFrame();
}

void CSetSwitchStreamDlg::OnBnClickedBmp()
{
    g_DispInfoSetting.CapturePicFmt = 2;
}

void CSetSwitchStreamDlg::OnBnClickedJpg()
{
    g_DispInfoSetting.CapturePicFmt = 1;
}

void CSetSwitchStreamDlg::OnBnClickedRaw()
{
    g_DispInfoSetting.CapturePicFmt = 0;
}

void CSetSwitchStreamDlg::OnCbnSelchangeDisplayMode()
{
    // The count is stored, not the index: entry 7 stores 16.
    g_DispInfoSetting.DefDisplayMode = PaneCountOfEntry(m_pCombo->currentIndex());
}

void CSetSwitchStreamDlg::OnBnClickedMonitorMode()
{
    // Turning the mode on only shows the grids; watches removed when it was turned off are not put
    // back here.
    const int on = IsDlgButtonChecked(IDC_CHECK_MONITOR_MODE) ? 1 : 0;
    g_DispInfoSetting.MonitorMode = on;
    ISysSettingHost* host = SysSettingHost();
    for (const ISysSettingHost::Monitor& m : host->Monitors()) {
        // A monitor without a grid is skipped whole, including the return of a page further down.
        if (!m.grid)
            continue;
        if (on) {
            m.grid->ShowWindow(SW_SHOW);
            continue;
        }
        m.grid->ShowWindow(SW_HIDE);
        m.grid->RemoveAllWatch();
        // A page moved onto that monitor comes back; the monitor holds none then.
        if (m.pageKind != 0)
            host->RestorePageFromMonitor(m.pageKind);
    }
}

void CSetSwitchStreamDlg::OnBnClickedExitConfirm()
{
    g_DispInfoSetting.ExitConfirm = IsDlgButtonChecked(IDC_CHECK_EXIT_CONFIRM) ? 1 : 0;
}
