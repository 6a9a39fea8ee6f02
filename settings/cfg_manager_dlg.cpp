// The configuration manager: children, layout, sub-page switches and the
// default recording plan's start/stop button.
#include "settings/cfg_manager_dlg.h"

#include "settings/setting_record_dlg.h"
#include "settings/setting_user_info_dlg.h"

#include "core/app_init.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "devconfig/setting_dev_info_dlg.h"
#include "devices/device_list_dlg.h"
#include "devices/device_services.h"
#include "mainwnd/empty_page.h"
#include "mainwnd/user_list_dlg.h"
#include "platform/monitor.h"
#include "res/strings.h"
#include "settings/config_tool_dlg.h"
#include "settings/dlg_remote_config.h"
#include "settings/setting_maint_dlg.h"
#include "settings/setting_record_dlg.h"
#include "settings/setting_user_info_dlg.h"
#include "ui/gdip_button.h"

#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cstring>
#include <initializer_list>

// Both entries match on the control ids that CreateControls gives the two buttons with
// SetControlId, so the ids must stay the same in both places.
BEGIN_MESSAGE_MAP(CCfgManagerDlg, CDialog)
    ON_BN_CLICKED(IDC_BTN_DEFAULT_RECORD, &CCfgManagerDlg::OnBnClickedBtnDefaultRecord)
    ON_BN_CLICKED(IDC_BTN_RECORD_DETAIL, &CCfgManagerDlg::OnBnClickedBtnRecordDetail)
END_MESSAGE_MAP()

namespace {

// The record plan's buttons: their picture's size where their captions fit,
// and room for the rounded ends where a caption widens one.
constexpr int kRecordButtonW = 77;
constexpr int kRecordButtonH = 28;
// Added only once a caption outgrows the picture: a need of 77 keeps the button at 77, while a
// need of 78 gives 78 + 8 = 86.
constexpr int kWidenedButtonPad = 8;

// CreateSubPage indexes this table directly with a SubPage value, so the rows must stay in the
// enum's order. The class name finds a registered page or labels the placeholder; the number is
// the dialog id passed to Create.
const struct {
    const char* cls;
    UINT idd;
} kSubPages[] = {
    {"CUserListDlg", 142},       {"CSettingUserInfoDlg", 144}, {"CSettingRecordDlg", 146},
    {"CDlgRemoteConfig", 340},   {"CSettingMaintDlg", 215},    {"CRecordConfigDlg", 358},
};

// Accepts null, so the page switches can run even when a child was never created.
void Show(QWidget* w, bool on)
{
    if (w)
        w->setVisible(on);
}

} // namespace

// Registers a factory that places and creates the page. The top edge comes from the parent's
// height, or from the screen's height without a parent. On a 1920 x 1080 screen the rectangle runs
// from x = 10 to 1912 and down to 1070, so the page is 1902 wide.
void RegisterCfgManagerPage()
{
    RegisterPageFactory("CCfgManagerDlg", [](CWnd* parent) -> CDialog* {
        const int sw = GetSystemMetrics(SM_CXSCREEN);
        const int sh = GetSystemMetrics(SM_CYSCREEN);
        const CRect placement(10, CCfgManagerDlg::PlacementTop(parent ? parent->height() : sh), sw - 8, sh - 10);
        auto* page = new CCfgManagerDlg(placement, parent);
        page->Create(CCfgManagerDlg::IDD, parent);
        return page;
    });
}

// The rectangle is only stored here; CreateControls applies its size and the layout methods work
// from it later.
CCfgManagerDlg::CCfgManagerDlg(const CRect& placement, CWnd* pParent)
    : CDialog(IDD, pParent), m_rcPlacement(placement)
{
    SetChildStyle(true);
}

CCfgManagerDlg::~CCfgManagerDlg()
{
    // Withdraws the pointer that OnInitDialog published, before any child goes, so that nobody
    // reaches this window through it during destruction.
    SetDevCfgPages(nullptr);
    // The device form joins its ONVIF queries in its destructor; children
    // go with the window.
    delete m_pDevInfoDlg;
    // A deleted Qt child removes itself from its parent's list, so the base class's later clean-up
    // of the children does not delete the form a second time.
    m_pDevInfoDlg = nullptr;
}

// Must run before OnInitDialog and the layout methods, which use both buttons without a null
// check.
void CCfgManagerDlg::CreateControls()
{
    resize(m_rcPlacement.Width(), m_rcPlacement.Height());
    m_pBtnDefaultRecord = new CGdipButton(this);
    qelm::SetControlId(m_pBtnDefaultRecord, IDC_BTN_DEFAULT_RECORD);
    m_pBtnRecordDetail = new CGdipButton(this);
    qelm::SetControlId(m_pBtnRecordDetail, IDC_BTN_RECORD_DETAIL);
    for (CGdipButton* b : {m_pBtnDefaultRecord, m_pBtnRecordDetail})
        b->SetFaceWidens(true); // as wide as their captions
}

// Tries three sources in turn: a class built here, a page registered under the table's class name,
// and finally an empty placeholder. The caller therefore gets a created page, owned by this window
// and still hidden, for each kind in the table.
CDialog* CCfgManagerDlg::CreateSubPage(SubPage kind)
{
    const auto& sp = kSubPages[kind];
    // kRecordConfig has no class in this chain, so it yields null and goes on to the registered
    // factory or the placeholder.
    CDialog* own = kind == kRecordForm ? static_cast<CDialog*>(new CSettingRecordDlg(this))
                   : kind == kUserForm ? static_cast<CDialog*>(new CSettingUserInfoDlg(this))
                   : kind == kUserTree ? static_cast<CDialog*>(new CUserListDlg(this))
                   : kind == kMaintenance ? static_cast<CDialog*>(new CSettingMaintDlg(this))
                   : kind == kRemoteConfig ? static_cast<CDialog*>(new CDlgRemoteConfig(this))
                                           : nullptr;
    if (own) {
        own->Create(sp.idd, this);
        own->hide();
        return own;
    }
    if (CDialog* page = CreateRegisteredPage(sp.cls, this)) {
        page->hide();
        return page;
    }
    auto* page = new CEmptyPage(sp.cls, sp.idd, this, true);
    page->Create(sp.idd, this);
    page->hide();
    return page;
}

CDialog* CCfgManagerDlg::Page(SubPage kind) const
{
    switch (kind) {
    case kUserTree: return m_pUserListDlg;
    case kUserForm: return m_pUserInfoDlg;
    case kRecordForm: return m_pRecordDlg;
    case kRemoteConfig: return m_pRemoteConfigDlg;
    case kMaintenance: return m_pMaintDlg;
    case kRecordConfig: return m_pRecordConfigDlg;
    }
    return nullptr;
}

// Builds the children first, then publishes this window and lays it out. The order matters:
// SetMsgDlg needs the finished device form, and LayoutPages expects the pages to exist.
BOOL CCfgManagerDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_pToolDlg = new CConfigToolDlg(this, this);
    m_pToolDlg->Create(CConfigToolDlg::IDD, this);
    m_pToolDlg->SelectDeviceButton();
    m_pToolDlg->show();

    m_pDevListDlg = new CDeviceListDlg(this);
    m_pDevListDlg->Create(CDeviceListDlg::IDD, this);
    if (QWidget* scenes = m_pDevListDlg->GetDlgItem(CDeviceListDlg::IDC_BTN_MAP_LIST))
        scenes->setEnabled(false);

    m_pUserListDlg = CreateSubPage(kUserTree);
    m_pDevInfoDlg = new CSettingDevInfoDlg(this);
    m_pDevInfoDlg->Create(CSettingDevInfoDlg::IDD, this);
    m_pDevInfoDlg->hide();
    m_pUserInfoDlg = CreateSubPage(kUserForm);
    m_pRecordDlg = CreateSubPage(kRecordForm);
    m_pRemoteConfigDlg = CreateSubPage(kRemoteConfig);
    m_pMaintDlg = CreateSubPage(kMaintenance);
    m_pRecordConfigDlg = CreateSubPage(kRecordConfig);
    m_pToolDlg->SetMsgDlg(m_pDevInfoDlg->MsgDlg());

    m_pBtnDefaultRecord->LoadImageResource(190, "PNG");
    // This caption stands if no plan carries the default name. The loop below replaces it with
    // string 253 when the first plan of that name has OnOff equal to 1.
    m_pBtnDefaultRecord->SetButtonText(LoadResString(252).c_str()); // "Start Record"
    const std::string defaultName = LoadResString(260); // "Default Strategy"
    for (const RecScheme* plan : g_lstRecSchemeInfo)
        if (plan && defaultName == plan->SchemeName) {
            m_pBtnDefaultRecord->SetButtonText(LoadResString(plan->OnOff == 1 ? 253 : 252).c_str());
            break;
        }
    m_pBtnRecordDetail->LoadImageResource(190, "PNG");
    m_pBtnRecordDetail->SetButtonText(LoadResString(254).c_str()); // "Detail"
    SetDevCfgPages(this);
    // Until this is set, OnPositionChanged ignores the size and move events that arrive while
    // children are still being created.
    m_bLaidOut = 1;
    LayoutPages();
    return TRUE;
}

// Lays out from the stored placement, not from the window's current size. With W = 1900 and H =
// 1000, the trees get 220 x 960 at (0, 40), the pages 1675 x 960 at (225, 40), and the record form
// 1675 x 910 at (225, 80), below its buttons.
void CCfgManagerDlg::LayoutPages()
{
    const int W = m_rcPlacement.Width();
    const int H = m_rcPlacement.Height();
    // Makes OnPositionChanged return at once if moving children leads back to it, so a layout
    // cannot start inside another.
    m_bInLayout = true;
    if (m_pToolDlg)
        m_pToolDlg->MoveWindow(0, 0, W, 40);
    for (QWidget* w : {static_cast<QWidget*>(m_pDevListDlg), static_cast<QWidget*>(m_pUserListDlg)})
        if (w)
            w->setGeometry(0, 40, 220, H - 40);
    PlaceRecordButtons(230, 45);
    if (m_pRecordDlg)
        m_pRecordDlg->setGeometry(225, 80, W - 225, H - 90);
    for (QWidget* w : {static_cast<QWidget*>(m_pDevInfoDlg), static_cast<QWidget*>(m_pUserInfoDlg),
                       static_cast<QWidget*>(m_pMaintDlg), static_cast<QWidget*>(m_pRemoteConfigDlg),
                       static_cast<QWidget*>(m_pRecordConfigDlg)})
        if (w)
            w->setGeometry(225, 40, W - 225, H - 40);
    // These are corners, not a width and height. OnBnClickedBtnRecordDetail places the record form
    // from this rectangle, so both layout methods must keep it current.
    m_rcPage = CRect(225, 40, W, H);
    m_bInLayout = false;
    update();
}

// The record plan's two buttons side by side, each as wide as its captions
// need (the first one's caption says start or stop).
void CCfgManagerDlg::PlaceRecordButtons(int x, int y)
{
    // Takes the widest of the captions a button may show. An empty list would give the picture's
    // own width.
    auto width = [](CGdipButton* b, std::initializer_list<UINT> captions) {
        int need = 0;
        for (UINT id : captions)
            need = std::max(need, qelm::TextWidthNeeded(b, QString::fromStdString(LoadResString(id))));
        return need <= kRecordButtonW ? kRecordButtonW : need + kWidenedButtonPad;
    };
    // Both captions are measured so that switching between start and stop never resizes this
    // button or shifts the one beside it. At x = 230, a widest need of 90 gives a width of 98 and
    // puts the second button at 330.
    const int first = width(m_pBtnDefaultRecord, {252, 253});
    m_pBtnDefaultRecord->setGeometry(x, y, first, kRecordButtonH);
    m_pBtnRecordDetail->setGeometry(x + first + 2, y, width(m_pBtnRecordDetail, {254}), kRecordButtonH);
}

// The counterpart of LayoutPages that follows the window's real size. The page area again starts
// at (225, 40), so the buttons land at (230, 45) as they do there.
void CCfgManagerDlg::LayoutFromClient()
{
    const int l = 0, t = 0, r = width(), b = height();
    m_bInLayout = true;
    if (m_pToolDlg)
        m_pToolDlg->MoveWindow(l, t, r - l, 40);
    for (QWidget* w : {static_cast<QWidget*>(m_pDevListDlg), static_cast<QWidget*>(m_pUserListDlg)})
        if (w)
            w->setGeometry(l, t + 40, 220, b - t - 40);
    m_rcPage = CRect(l + 225, t + 40, r, b);
    PlaceRecordButtons(m_rcPage.left + 5, m_rcPage.top + 5);
    if (m_pRecordDlg)
        m_pRecordDlg->setGeometry(m_rcPage.left, m_rcPage.top + 50, m_rcPage.Width(), m_rcPage.Height() - 50);
    for (QWidget* w : {static_cast<QWidget*>(m_pDevInfoDlg), static_cast<QWidget*>(m_pUserInfoDlg),
                       static_cast<QWidget*>(m_pMaintDlg), static_cast<QWidget*>(m_pRemoteConfigDlg)})
        if (w)
            w->setGeometry(m_rcPage.left, m_rcPage.top, m_rcPage.Width(), m_rcPage.Height());
    m_bInLayout = false;
}

// On monitor 0 the window is held to m_rcPlacement: a differing geometry is put back before the
// children are laid out. On other monitors the window keeps its size and the children follow it.
void CCfgManagerDlg::OnPositionChanged()
{
    if (!m_bLaidOut || m_bInLayout)
        return;
    if (m_nMonitor == 0) {
        if (geometry() != m_rcPlacement.ToQ()) {
            // MoveWindow can raise OnSize and OnMove, which call this method again; the flag stops
            // that recursion.
            m_bInLayout = true;
            MoveWindow(m_rcPlacement);
            m_bInLayout = false;
        }
        LayoutPages();
    } else {
        LayoutFromClient();
    }
}

void CCfgManagerDlg::OnSize(UINT nType, int cx, int cy)
{
    CDialog::OnSize(nType, cx, cy);
    OnPositionChanged();
}

void CCfgManagerDlg::OnMove(int x, int y)
{
    CDialog::OnMove(x, y);
    OnPositionChanged();
}

// The placement must be updated before the move, because on monitor 0 OnPositionChanged would
// otherwise return the window to the old rectangle. The closing LayoutPages covers a move that
// changes nothing and so raises no event.
void CCfgManagerDlg::ResizeForMainWindow(int maximised)
{
    const int top = PlacementTop(parentWidget() ? parentWidget()->height() : GetSystemMetrics(SM_CYSCREEN));
    if (maximised)
        m_rcPlacement = CRect(10, top, GetSystemMetrics(SM_CXSCREEN) - 8, GetSystemMetrics(SM_CYSCREEN) - 10);
    else
        m_rcPlacement = CRect(10, top, RestoredLayoutWidth() - 8, RestoredLayoutHeight() - 10);
    MoveWindow(m_rcPlacement);
    LayoutPages();
}

// --- switches -----------------------------------------------------------------

void CCfgManagerDlg::ShowSubPage(int subPage)
{
    // The numbers are the same ones the Show methods store in g_nCfgSubPage. Other values leave
    // the current page as it is.
    switch (subPage) {
    case 0: ShowDevicePage(); break;
    case 1: ShowUserPage(); break;
    case 2: ShowRecordPage(); break;
    case 3: ShowRemoteConfigPage(); break;
    case 4: ShowMaintenancePage(); break;
    default: break;
    }
}

void CCfgManagerDlg::HideRemoteConfig()
{
    // The page is told to put its device configuration away before it disappears.
    HideDeviceConfig();
    Show(m_pRemoteConfigDlg, false);
}

void CCfgManagerDlg::StopCameraSearch()
{
    if (m_pDevInfoDlg)
        m_pDevInfoDlg->OnStopSearch();
}

void CCfgManagerDlg::ShowDevicePage()
{
    // Read before being overwritten, since the choice of tree refresh below depends on the page
    // being left.
    const int previous = g_nCfgSubPage;
    g_nCfgSubPage = 0;
    Show(m_pBtnDefaultRecord, false);
    Show(m_pBtnRecordDetail, false);
    Show(m_pUserInfoDlg, false);
    Show(m_pRecordDlg, false);
    HideRemoteConfig();
    Show(m_pMaintDlg, false);
    Show(m_pRecordConfigDlg, false);
    Show(m_pUserListDlg, false);
    if (m_pToolDlg)
        m_pToolDlg->SelectDeviceButton();
    // The user page hides the device list and the recording page turns it into a plan tree, so
    // coming from either, or from -1, switches it back to the original groups. From pages 3 and 4
    // the list is left alone.
    if ((previous == 1 || previous == 2 || previous == -1) && m_pDevListDlg)
        m_pDevListDlg->OnBnClickedBtnOrigGroup();
    Show(m_pDevListDlg, true);
    Show(m_pDevInfoDlg, true);
}

void CCfgManagerDlg::ShowUserPage()
{
    g_nCfgSubPage = 1;
    Show(m_pBtnDefaultRecord, false);
    Show(m_pBtnRecordDetail, false);
    Show(m_pDevListDlg, false);
    Show(m_pDevInfoDlg, false);
    // The search belongs to the device form, which has just been hidden, so leaving that page ends
    // it.
    StopCameraSearch();
    Show(m_pRecordDlg, false);
    HideRemoteConfig();
    Show(m_pRecordConfigDlg, false);
    Show(m_pMaintDlg, false);
    Show(m_pUserListDlg, true);
    Show(m_pUserInfoDlg, true);
}

void CCfgManagerDlg::ShowRecordPage()
{
    g_nCfgSubPage = 2;
    Show(m_pDevInfoDlg, false);
    StopCameraSearch();
    Show(m_pUserListDlg, false);
    Show(m_pUserInfoDlg, false);
    HideRemoteConfig();
    Show(m_pMaintDlg, false);
    // The default plan is ensured before the strategy tree and the device tree are filled, so that
    // both can include it.
    RecordPageEnsureDefault();
    if (m_pDevListDlg)
        m_pDevListDlg->ShowRecordStrategyTree();
    RecordPageFillDevTree();
    Show(m_pDevListDlg, true);
    // Entering the page shows only the trees and the two buttons; the form appears when the detail
    // button is clicked.
    Show(m_pRecordDlg, false);
    Show(m_pBtnDefaultRecord, true);
    Show(m_pBtnRecordDetail, true);
    update(QRect(0, 40, 220, m_rcPlacement.Height() - 40));
}

void CCfgManagerDlg::ShowRemoteConfigPage()
{
    const int previous = g_nCfgSubPage;
    g_nCfgSubPage = 3;
    Show(m_pBtnDefaultRecord, false);
    Show(m_pBtnRecordDetail, false);
    Show(m_pUserListDlg, false);
    Show(m_pDevInfoDlg, false);
    StopCameraSearch();
    Show(m_pUserInfoDlg, false);
    Show(m_pRecordDlg, false);
    Show(m_pMaintDlg, false);
    Show(m_pRecordConfigDlg, false);
    // After the user or recording page the device tree is rebuilt, because the recording page
    // leaves plans in it. Between pages 0, 3 and 4 it is kept.
    if ((previous == 1 || previous == 2) && m_pDevListDlg)
        m_pDevListDlg->RefreshDevTree();
    Show(m_pDevListDlg, true);
    Show(m_pRemoteConfigDlg, true);
}

void CCfgManagerDlg::ShowMaintenancePage()
{
    const int previous = g_nCfgSubPage;
    g_nCfgSubPage = 4;
    Show(m_pBtnDefaultRecord, false);
    Show(m_pBtnRecordDetail, false);
    Show(m_pUserListDlg, false);
    Show(m_pDevInfoDlg, false);
    StopCameraSearch();
    Show(m_pUserInfoDlg, false);
    Show(m_pRecordDlg, false);
    Show(m_pRecordConfigDlg, false);
    HideRemoteConfig();
    if ((previous == 1 || previous == 2) && m_pDevListDlg)
        m_pDevListDlg->RefreshDevTree();
    Show(m_pDevListDlg, true);
    Show(m_pMaintDlg, true);
}

// --- default recording plan ----------------------------------------------------

void CCfgManagerDlg::OnBnClickedBtnDefaultRecord()
{
    const std::string defaultName = LoadResString(260); // "Default Strategy"
    // Stays 1 only if no plan is off after the toggle; an empty list also gives 1. If the default
    // goes from 0 to 1 while another plan is at 0, the result is 0.
    int allOn = 1;
    bool changed = false;
    {
        // Held for the whole walk, and released at the closing brace before the plans are saved
        // and the flag is passed on.
        qelm::CsLock lock(g_csDevList);
        for (RecScheme* plan : g_lstRecSchemeInfo) {
            if (!plan)
                continue;
            if (defaultName == plan->SchemeName) {
                // Any nonzero value counts as on and becomes 0. The loop does not stop at the
                // match, because allOn needs the remaining plans too.
                plan->OnOff = plan->OnOff == 0 ? 1 : 0;
                changed = true;
                RecordPageShowScheme(plan);
                m_pBtnDefaultRecord->SetButtonText(LoadResString(plan->OnOff == 1 ? 253 : 252).c_str());
            }
            if (plan->OnOff == 0)
                allOn = 0;
        }
    }
    // A toggle kept only in memory would be lost by a crash.
    if (changed)
        SaveRecInfo();
    DeviceServices()->SetDefaultRecordFlag(allOn);
}

void CCfgManagerDlg::OnBnClickedBtnRecordDetail()
{
    if (!m_pRecordDlg)
        return;
    // With the page area's top at 40 the form starts at 80, clear of the buttons, which end at 45
    // + 28 = 73.
    m_pRecordDlg->setGeometry(m_rcPage.left, m_rcPage.top + 40, m_rcPage.Width(), m_rcPage.Height() - 50);
    m_pRecordDlg->show();
}

// --- the recording page's share -------------------------------------------------

CSettingRecordDlg* CCfgManagerDlg::RecordPage() const
{
    // The member is a plain CDialog pointer, so the cast yields null when it is unset or of
    // another class. The forwarding methods below then do nothing.
    return dynamic_cast<CSettingRecordDlg*>(m_pRecordDlg);
}

void CCfgManagerDlg::RecordPageEnsureDefault()
{
    if (CSettingRecordDlg* page = RecordPage())
        page->EnsureDefaultStrategy();
}

void CCfgManagerDlg::RecordPageFillDevTree()
{
    if (CSettingRecordDlg* page = RecordPage())
        page->FillAllDevTree();
}

void CCfgManagerDlg::RecordPageShowScheme(RecScheme* scheme)
{
    if (CSettingRecordDlg* page = RecordPage())
        page->ShowScheme(scheme);
}

bool CCfgManagerDlg::HasRecordPage()
{
    return RecordPage() != nullptr;
}

void CCfgManagerDlg::EnsureDefaultStrategy()
{
    RecordPageEnsureDefault();
}

void CCfgManagerDlg::AddDeviceToDefaultStrategy(const DeviceInfo& device)
{
    if (CSettingRecordDlg* page = RecordPage())
        page->AddDeviceToDefaultStrategy(device);
}

bool CCfgManagerDlg::DefaultSchemeCreated()
{
    CSettingRecordDlg* page = RecordPage();
    // Without a recording page the answer is false, the same as for a plan not yet created.
    return page && page->m_bDefaultSchemeCreated;
}

void CCfgManagerDlg::UpdateMaintDeviceName(const DeviceInfo& device)
{
    // Passes the address of the caller's object, which is valid only as long as that object lives.
    if (CSettingMaintDlg* page = MaintPage())
        page->UpdateDeviceName(&device);
}

CSettingMaintDlg* CCfgManagerDlg::MaintPage() const
{
    return dynamic_cast<CSettingMaintDlg*>(m_pMaintDlg);
}

CDlgRemoteConfig* CCfgManagerDlg::RemoteConfigPage() const
{
    return dynamic_cast<CDlgRemoteConfig*>(m_pRemoteConfigDlg);
}

void CCfgManagerDlg::ShowDeviceConfig(DeviceInfo* device)
{
    if (CDlgRemoteConfig* page = RemoteConfigPage())
        page->ShowDeviceConfig(device);
}

void CCfgManagerDlg::ShowMaintDeviceInfo(DeviceInfo* device)
{
    if (CSettingMaintDlg* page = MaintPage())
        page->ShowDeviceInfo(device);
}

void CCfgManagerDlg::HideDeviceConfig()
{
    if (CDlgRemoteConfig* page = RemoteConfigPage())
        page->HideDeviceConfig();
}

HWND CCfgManagerDlg::MaintPageWnd()
{
    CSettingMaintDlg* page = MaintPage();
    // Callers must expect null when there is no maintenance page.
    return page ? page->GetSafeHwnd() : nullptr;
}

void CCfgManagerDlg::RemoveMaintRow(const char* ip)
{
    if (CSettingMaintDlg* page = MaintPage())
        page->RemoveDeviceRow(ip);
}

// --- look and keys ----------------------------------------------------------------

void CCfgManagerDlg::OnPaint()
{
    QPainter p(this);
    CRect rc;
    GetClientRect(&rc);
    m_gdi.DrawImageFile((GetAppDir() + "Images/Pagebk.jpg").c_str(), rc, &p);
}

BOOL CCfgManagerDlg::PreTranslateMessage(MSG* pMsg)
{
    // Enter and Escape would by default confirm or cancel a dialog, which would close this
    // embedded page. Returning TRUE marks the key as handled, so it goes no further.
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE))
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}
