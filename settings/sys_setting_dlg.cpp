// The system settings window: its tabs, its pages and its keys.
#include "settings/sys_setting_dlg.h"

#include "core/userinfo.h"
#include "mainwnd/empty_page.h"
#include "mainwnd/main_pages.h"
#include "media/dlg_broadcast.h"
#include "platform/text.h"
#include "ptz/config_patrol.h"
#include "res/strings.h"
#include "settings/set_switch_stream_dlg.h"
#include "settings/setting_alarm_audio.h"
#include "settings/setting_ptz_protocol.h"
#include "settings/setting_save_path.h"

#include <QScreen>
#include <QTabBar>

namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 520;

// Tabs in order: caption, page class, page template.
constexpr struct {
    // A row's position must equal its Page value, because CreatePages indexes this table by page
    // and OnInitDialog by tab number.
    UINT caption;
    const char* cls;
    UINT idd;
} kTabs[CSysSettingDlg::kPageCount] = {
    {1052, "CSettingSavePath", 277},    {1053, "CConfigPatrol", 236},     {1054, "CSettingPtzProtocol", 332},
    {1055, "CKbConfig", 234},           {1056, "CSetSwitchStreamDlg", 335}, {294, "CSettingAlarmAudio", 339},
    {1069, "CDlgBroadcast", 337},       {1059, "CForwardDlg", 336},
};

// The order the pages are made in.
constexpr CSysSettingDlg::Page kCreateOrder[] = {
    CSysSettingDlg::kStorage,      CSysSettingDlg::kPatrol,  CSysSettingDlg::kPtz,       CSysSettingDlg::kJoystick,
    CSysSettingDlg::kSwitchStream, CSysSettingDlg::kForward, CSysSettingDlg::kBroadcast, CSysSettingDlg::kTimeAlarm,
};

} // namespace

// The pages of this folder, made through the registry as every page is.
template <class Page>
void RegisterOwnPage(const char* cls)
{
    // The lambda captures nothing, as Page is fixed by the template argument. It hands the dialog
    // back already created, so CreatePages can size it straight away.
    RegisterPageFactory(cls, [](CWnd* parent) -> CDialog* {
        auto* page = new Page(parent);
        page->Create(Page::IDD, parent);
        return page;
    });
}

// Must run before CreatePages, which asks the registry for pages by these names. Patrol and
// broadcast are not entered here because CreatePages constructs them directly.
void RegisterSysSettingPage()
{
    RegisterOwnPage<CSettingSavePath>("CSettingSavePath");
    RegisterOwnPage<CSettingPtzProtocol>("CSettingPtzProtocol");
    RegisterOwnPage<CSetSwitchStreamDlg>("CSetSwitchStreamDlg");
    RegisterOwnPage<CSettingAlarmAudio>("CSettingAlarmAudio");
    RegisterPageFactory("CSysSettingDlg", [](CWnd* parent) -> CDialog* {
        auto* dlg = new CSysSettingDlg(parent);
        dlg->Create(CSysSettingDlg::IDD, parent);
        return dlg;
    });
}

CSysSettingDlg::CSysSettingDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(false);
    SetKeysKeepOpen(true);  // Enter on a page saves nothing and closes nothing
    SetEscapeCancels(true); // as every other dialog does: OnCancel, as the close box
}

void CSysSettingDlg::CreateControls()
{
    resize(kWidth, kHeight);
    m_pTab = new QTabBar(this);
    m_pTab->setGeometry(4, 2, kWidth - 8, 26);
    m_pTab->setExpanding(false);
    qelm::SetControlId(m_pTab, IDC_TAB);
    QObject::connect(m_pTab, &QTabBar::currentChanged, this, [this](int) { OnTcnSelchangeTab(); });
}

void CSysSettingDlg::CreatePages()
{
    for (Page p : kCreateOrder) {
        // A page already made is kept with its state, so a repeated call fills only the empty
        // slots.
        if (m_pPages[p])
            continue;
        CDialog* page = nullptr;
        if (p == kPatrol) {
            page = new CConfigPatrol(this);
            page->Create(CConfigPatrol::IDD, this);
        } else if (p == kBroadcast) {
            page = new CDlgBroadcast(this);
            page->Create(CDlgBroadcast::IDD, this);
        } else if (!(page = CreateRegisteredPage(kTabs[p].cls, this))) {
            // The registry gave nothing for this class, so an empty page with the same template
            // number fills the slot. OnInitDialog relies on this when it uses m_pPages without a
            // null check.
            page = new CEmptyPage(kTabs[p].cls, kTabs[p].idd, this, true);
            page->Create(kTabs[p].idd, this);
        }
        // The width is 712 - 20 = 692, so OnInitDialog has to set m_rcTab first; the height is the
        // one the page has after Create.
        page->setGeometry(10, 30, m_rcTab.Width() - 20, page->height());
        page->hide();
        m_pPages[p] = page;
    }
}

BOOL CSysSettingDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_rcTab = CRect(0, 0, kWidth - 8, kHeight - 4);
    CreatePages();
    {
        // Adding the first tab changes the current index and would run OnTcnSelchangeTab while the
        // bar is still being filled. With signals blocked, the first page has to be shown by hand
        // below.
        const QSignalBlocker quiet(m_pTab);
        while (m_pTab->count() > 0)
            m_pTab->removeTab(0);
        // LoginType 0 gets all eight tabs; any other value stops at kBroadcast, which is 6, and so
        // leaves out broadcast and forward. Their pages are made all the same.
        const int tabs = g_DispInfoSetting.LoginType == 0 ? kPageCount : kBroadcast;
        for (int t = 0; t < tabs; ++t)
            m_pTab->addTab(qelm::ToQ(LoadResString(kTabs[t].caption)));
        m_pTab->setCurrentIndex(0);
    }
    m_pPages[kStorage]->show();
    m_pPages[kTimeAlarm]->hide();
    // Centres the window on the parent's screen, or on its own without a parent: at 1920 x 1080
    // from the origin, (959, 539) - (359, 259) puts the corner at (600, 280).
    if (QScreen* screen = m_pParentWnd ? m_pParentWnd->screen() : this->screen())
        move(screen->geometry().center() - rect().center());
    SetWindowText(LoadResString(1050).c_str()); // "System Configuration"
    return TRUE;
}

CSysSettingDlg::Page CSysSettingDlg::PageOfTab(int tab) const
{
    // QTabBar reports -1 when it has no tabs; that and an index past the last page fall back to
    // storage.
    return tab >= 0 && tab < kPageCount ? static_cast<Page>(tab) : kStorage;
}

void CSysSettingDlg::OnTcnSelchangeTab()
{
    const Page shown = PageOfTab(m_pTab->currentIndex());
    // Tab 0 drops an unsaved folder edit.
    if (shown == kStorage)
        if (auto* storage = dynamic_cast<CSettingSavePath*>(m_pPages[kStorage]))
            storage->RestoreStoredPath();
    if (shown == kBroadcast)
        if (auto* broadcast = dynamic_cast<CDlgBroadcast*>(m_pPages[kBroadcast]))
            broadcast->RefreshDeviceTree();
    for (int p = 0; p < kPageCount; ++p)
        if (m_pPages[p])
            m_pPages[p]->setVisible(p == shown);
}

void CSysSettingDlg::OnShowWindow(BOOL bShow, UINT nStatus)
{
    CDialog::OnShowWindow(bShow, nStatus);
    // Runs on hiding as well as on showing, unlike the patrol refresh below. Before CreatePages
    // the slots are null, so both casts give null and nothing is called.
    if (auto* display = dynamic_cast<CSetSwitchStreamDlg*>(m_pPages[kSwitchStream]))
        display->ReadExitConfirm();
    if (bShow)
        if (auto* patrol = dynamic_cast<CConfigPatrol*>(m_pPages[kPatrol]))
            patrol->RefreshPatrolList();
}

void CSysSettingDlg::OnCancel()
{
    // The close box hides the window; its pages keep their state.
    hide();
}

