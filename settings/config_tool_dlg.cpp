// The configuration manager's tool bar.
#include "settings/config_tool_dlg.h"

#include <algorithm>

#include "core/helpers.h"
#include "core/userinfo.h"
#include "devices/device_services.h"
#include "mainwnd/login_globals.h"
#include "res/strings.h"
#include "settings/cfg_manager_dlg.h"
#include "ui/gdip_button.h"
#include "ui/res_msg_dlg.h"

#include <QPainter>

#include <cstring>

// Runs a row of six buttons that choose the manager's sub-page. OnInitDialog gives them captions,
// one common width and their places, and disables some by login type. A click handler compares its
// page number with g_nCfgSubPage, checks permission where the page needs it, and calls Switch.
// Switch asks the main window first, falls back to the manager, then marks the button. The bar
// only reads g_nCfgSubPage and never sets it.
BEGIN_MESSAGE_MAP(CConfigToolDlg, CDialog)
    ON_BN_CLICKED(IDC_BTN_DEVICE, &CConfigToolDlg::OnBnClickedBtnDeviceConfig)
    ON_BN_CLICKED(IDC_BTN_RECORD, &CConfigToolDlg::OnBnClickedBtnRecordConfig)
    ON_BN_CLICKED(IDC_BTN_USER, &CConfigToolDlg::OnBnClickedBtnUserConfig)
    ON_BN_CLICKED(IDC_BTN_REMOTE, &CConfigToolDlg::OnBnClickedBtnRemoteConfig)
    ON_BN_CLICKED(IDC_BTN_MAINT, &CConfigToolDlg::OnBnClickedBtnMaintenance)
    ON_BN_CLICKED(IDC_BTN_ALARM_LINK, &CConfigToolDlg::OnBnClickedBtnAlarmLink)
END_MESSAGE_MAP()

namespace {

constexpr int kToolWidenedPad = 8;

// Left to right, with their captions.
const struct {
    UINT id;
    unsigned str;
} kOrder[6] = {
    {CConfigToolDlg::IDC_BTN_DEVICE, 550}, {CConfigToolDlg::IDC_BTN_USER, 551},
    {CConfigToolDlg::IDC_BTN_RECORD, 552}, {CConfigToolDlg::IDC_BTN_REMOTE, 553},
    {CConfigToolDlg::IDC_BTN_MAINT, 554},  {CConfigToolDlg::IDC_BTN_ALARM_LINK, 555},
};

} // namespace

CConfigToolDlg::CConfigToolDlg(CCfgManagerDlg* manager, CWnd* pParent) : CDialog(IDD, pParent), m_pManager(manager)
{
    SetChildStyle(true);
}

void CConfigToolDlg::CreateControls()
{
    resize(1000, 40);
    for (int i = 0; i < 6; ++i) {
        m_buttons[i] = new CGdipButton(this);
        qelm::SetControlId(m_buttons[i], kOrder[i].id);
        m_buttons[i]->SetFaceWidens(true); // as wide as the longest caption
    }
}

// Searches kOrder, whose positions match those of m_buttons, so the table's order must not change
// between creating the buttons and using them. An id outside the table gives null.
CGdipButton* CConfigToolDlg::Button(UINT id) const
{
    for (int i = 0; i < 6; ++i)
        if (kOrder[i].id == id)
            return m_buttons[i];
    return nullptr;
}

BOOL CConfigToolDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    for (int i = 0; i < 6; ++i)
        m_buttons[i]->SetButtonText(LoadResString(kOrder[i].str).c_str());
    // One width for all six: the wide face for a language whose captions
    // need it, and as wide as the longest caption.
    bool wide = g_nLanguage == 3;
    int w = wide ? 160 : 80;
    // Remembers the starting width so that padding is added only when a caption outgrew it. With
    // base 80 and a longest caption needing 96, w becomes 104, the wide image is used, and the
    // buttons start at 20, 129, 238 and so on.
    const int base = w;
    for (CGdipButton* b : m_buttons)
        w = std::max(w, qelm::TextWidthNeeded(b));
    // A caption wider than the face keeps room for the face's rounded ends.
    if (w > base)
        w += kToolWidenedPad;
    wide = wide || w > 80;
    for (int i = 0; i < 6; ++i) {
        m_buttons[i]->LoadImageResource(wide ? 329 : 190, "PNG");
        m_buttons[i]->setGeometry(20 + i * (w + 5), 5, w, 28);
    }
    // A login type other than 0 leaves just the record and alarm link buttons enabled.
    if (g_DispInfoSetting.LoginType != 0)
        for (UINT id : {IDC_BTN_USER, IDC_BTN_REMOTE, IDC_BTN_MAINT, IDC_BTN_DEVICE})
            Button(id)->setEnabled(false);
    m_bInitialised = 1;
    return TRUE;
}

void CConfigToolDlg::SelectButton(UINT id)
{
    for (CGdipButton* b : m_buttons)
        b->SetTextColor(b == Button(id) ? kSelectedColor : 0);
    Invalidate();
}

void CConfigToolDlg::SelectDeviceButton()
{
    SelectButton(IDC_BTN_DEVICE);
}

// These page numbers are the ones compared with g_nCfgSubPage, not CCfgManagerDlg::SubPage values:
// 0 is the device page here but kUserTree there.
void CConfigToolDlg::Switch(int subPage, UINT button)
{
    // The main window places and shows the manager; without it the
    // manager switches by itself.
    if (!DeviceServices()->ShowCfgSubPage(subPage) && m_pManager) {
        switch (subPage) {
        case 0: m_pManager->ShowDevicePage(); break;
        case 1: m_pManager->ShowUserPage(); break;
        case 2: m_pManager->ShowRecordPage(); break;
        case 3: m_pManager->ShowRemoteConfigPage(); break;
        case 4: m_pManager->ShowMaintenancePage(); break;
        default: break;
        }
    }
    // Reached whichever path did the switching, so handlers must refuse a click before calling
    // Switch or the mark would move anyway.
    SelectButton(button);
}

void CConfigToolDlg::OnBnClickedBtnDeviceConfig()
{
    if (g_nCfgSubPage != 0)
        Switch(0, IDC_BTN_DEVICE);
}

void CConfigToolDlg::OnBnClickedBtnRecordConfig()
{
    if (g_nCfgSubPage == 2)
        return;
    // Returning here keeps both the current page and its mark. Without a message box the refusal
    // is silent.
    if (g_UserRights[kRightRecord] == 0) {
        if (m_pMsgDlg)
            // "Without record management permission,please c..."
            m_pMsgDlg->ShowMsgW(LoadResStringW(285).c_str(), CResMsgDlg::MODE_INFO);
        return;
    }
    Switch(2, IDC_BTN_RECORD);
}

void CConfigToolDlg::OnBnClickedBtnUserConfig()
{
    if (g_nCfgSubPage == 1)
        return;
    // Access depends on the login name alone, not on g_UserRights, and the comparison is
    // case-sensitive.
    if (std::strcmp(g_szLoginUser, "admin") != 0) {
        if (m_pMsgDlg)
            // "Without user management permission,please con..."
            m_pMsgDlg->ShowMsgW(LoadResStringW(556).c_str(), CResMsgDlg::MODE_INFO);
        return;
    }
    Switch(1, IDC_BTN_USER);
}

void CConfigToolDlg::OnBnClickedBtnRemoteConfig()
{
    if (g_nCfgSubPage != 3)
        Switch(3, IDC_BTN_REMOTE);
}

void CConfigToolDlg::OnBnClickedBtnMaintenance()
{
    if (g_nCfgSubPage != 4)
        Switch(4, IDC_BTN_MAINT);
}

void CConfigToolDlg::OnBnClickedBtnAlarmLink()
{
    // Captioned, without an action of its own.
}

void CConfigToolDlg::OnPaint()
{
    QPainter p(this);
    CRect rc;
    GetClientRect(&rc);
    m_gdi.DrawImageFile((GetAppDir() + "Images/Pagebk.png").c_str(), rc, &p);
    // Comes after the image is drawn, as the buttons take their background from this same painter.
    for (CGdipButton* b : m_buttons)
        b->CaptureBackground(&p);
}

BOOL CConfigToolDlg::PreTranslateMessage(MSG* pMsg)
{
    // Return and Escape are swallowed because a dialog's default handling of them is OK and
    // Cancel, which would dismiss the bar.
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE))
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}
