// CIPCClientDlg: construction, start-up, page creation and painting.
#include "mainwnd/ipc_client_dlg.h"

#include "devices/onvif_preset_reader.h"

#include "controls/relaylib/ts_relay.h"
#include "core/app_init.h"
#include "core/helpers.h"
#include "liveview/video_toolbar_dlg.h"
#include "core/log.h"
#include "core/recover.h"
#include "core/thread.h"
#include "core/userinfo.h"
#include "devices/cloud_notices.h"
#include "devices/connect_status.h"
#include "devices/device_list_dlg.h"
#include "devices/device_services.h"
#include "devices/first_run.h"
#include "devices/nvr_talk.h"
#include "devices/onvif_supervision.h"
#include "liveview/tvwall/tvwall_manager.h"
#include "liveview/video_manager_dlg.h"
#include "media/rec_file_manager.h"
#include "media/rec_scheme_manager.h"
#include "mainwnd/empty_page.h"
#include "mainwnd/login_globals.h"
#include "mainwnd/main_pages.h"
#include "mainwnd/main_services.h"
#include "mainwnd/page_dlg.h"
#include "platform/monitor.h"
#include "platform/paths.h"
#include "res/strings.h"
#include "ui/gdip_button.h"
#include "ui/res_msg_dlg.h"
#include "ui/skin_draw.h"

#include <QImage>
#include <QPainter>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <cctype>
#include <cstdio>
#include <cstring>

CIPCClientDlg* g_pMainDlg = nullptr;
// The height from which the title bar and the page positions are derived; 768 only until the
// constructor sets the screen height.
int g_nLayoutHeight = 768;

namespace {

// The caption buttons: control, picture, tooltip, offset from the right edge
// when maximised, x when restored.
struct CaptionButton {
    UINT id;
    UINT picture;
    UINT tooltip;
    int fromRight;
    int restoredX;
};
// Neighbouring offsets differ by 26, the width of a button, so the buttons stand side by side. At
// a window width of 1024 both columns agree: 1024 - 32 = 992 for the close button.
constexpr CaptionButton kCaptionButtons[] = {
    {CIPCClientDlg::IDC_BTN_CLOSE, 150, 255, 32, 992},
    {CIPCClientDlg::IDC_BTN_MAXIMIZE, 368, 1510, 58, 966},
    {CIPCClientDlg::IDC_BTN_MINIMIZE, 152, 256, 84, 940},
    {CIPCClientDlg::IDC_BTN_SETTING, 151, 257, 110, 914},
};

// Templates of the pages made from another folder (or empty until it exists).
enum : UINT {
    kIddSysSetting = 334,
    kIddAlmAct = 231,
    kIddVideoToolbar = 134,
    kIddLogTool = 141,
    kIddPtz = 136,
    kIddAlarmList = 137,
    kIddCfgManager = 324,
    kIddSearchAlarm = 148,
    kIddSearchRec = 149,
    kIddTVWall = 322,
    kIddMap = 323,
    kIddDrawTVwall = 241,
};

// The relay library's callbacks until the relay bridge and the record
// search page give theirs: no login id is known for a relay name, and no
// replay or download is waiting for data.
int OnTsGetUserId(const char*, void*) { return 0; }
int OnTsReplayData(int, const TsReplayKey*, int, int, int, const char*, int, const TsFrameInfo*, const char*, void*)
{
    return 1;
}
int OnTsReplayByDate(int, const char*, int, int, const char*, int, const TsFrameInfo*, const VideoParam*,
                     const AudioParam*, int, int, int, void*)
{
    return 1;
}
int OnTsDownloadData(int, const char*, int, int, int, const char*, int, int64_t, int64_t, const char*, void*)
{
    return 1;
}

} // namespace

CIPCClientDlg::CIPCClientDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    g_pMainDlg = this;
    SetFramelessStyle(true); // the window draws its own caption and buttons
    SetModalBlocksNothing(true);
    g_nCfgSubPage = -1;
    g_nLayoutHeight = g_nScreenHeight;
    m_bMaximized = 1;
}

CIPCClientDlg::~CIPCClientDlg()
{
    // A window that never went through its close still ends its threads
    // before its pages go.
    delete m_pRecSchemeManager; // stops and joins
    m_pRecSchemeManager = nullptr;
    delete m_pRecFileManager;
    m_pRecFileManager = nullptr;
    // Workers and the cloud session end before the pages are destroyed, because their messages are
    // meant for this window and its pages.
    StopWorkers();
    if (m_pCloud)
        m_pCloud->CloseSession();
    DestroyActiveDlg();
    // Cleared only if it still points here; another window may have set it to itself in the
    // meantime.
    if (g_pMainDlg == this)
        g_pMainDlg = nullptr;
}

int CIPCClientDlg::TitleHeight()
{
    // Scales the title height of 52 at 768: a height of 1080 gives 56160 / 768 = 73. Multiplying
    // comes first, since 52 / 768 is 0 in integers.
    return g_nLayoutHeight * 52 / 768;
}

CRect CIPCClientDlg::ContentRect()
{
    // The area right of the device list, which ends at x 229, and below the toolbar, which ends at
    // TitleHeight() + 39. At 1920 x 1080 this is left 235, top 112, right 1912, bottom 1070.
    return CRect(235, TitleHeight() + 39, g_nScreenWidth - 8, g_nScreenHeight - 10);
}

CRect CIPCClientDlg::CfgRect()
{
    // Starts at the toolbar's top and the device list's left edge, so the configuration page
    // covers both as well as the content area.
    return CRect(10, TitleHeight() - 1, g_nScreenWidth - 8, g_nScreenHeight - 10);
}

// Has to run before OnInitDialog, which uses the PTZ and alarm buttons without a null test.
void CIPCClientDlg::CreateControls()
{
    resize(g_nScreenWidth, g_nScreenHeight);
    auto make = [this](CGdipButton*& member, UINT id) {
        member = new CGdipButton(this);
        // The id is what CreateActiveDlg later finds the caption buttons by.
        qelm::SetControlId(member, id);
    };
    make(m_btnClose, IDC_BTN_CLOSE);
    make(m_btnMaximize, IDC_BTN_MAXIMIZE);
    make(m_btnMinimize, IDC_BTN_MINIMIZE);
    make(m_btnSetting, IDC_BTN_SETTING);
    make(m_btnPtz, IDC_BTN_PTZ);
    make(m_btnAlarm, IDC_BTN_ALARM);
    QObject::connect(m_btnClose, &QPushButton::clicked, this, [this] { OnBnClickedClose(); });
    QObject::connect(m_btnMaximize, &QPushButton::clicked, this, [this] { OnBnClickedMaximize(); });
    QObject::connect(m_btnMinimize, &QPushButton::clicked, this, [this] { OnBnClickedMinimize(); });
    QObject::connect(m_btnSetting, &QPushButton::clicked, this, [this] { OnBnClickedSetting(); });
    QObject::connect(m_btnPtz, &QPushButton::clicked, this, [this] { OnBnClickedPtz(); });
    QObject::connect(m_btnAlarm, &QPushButton::clicked, this, [this] { OnBnClickedAlarm(); });
}

// Brings a given MAC text into the form the relay records hold. Text without a colon is taken as
// it stands, up to the length limit; text with one must be six full pairs. On false, out is left
// unchanged.
bool CIPCClientDlg::RelayMacText(const char* text, std::string* out)
{
    // Ties the limit to the record's field, so that the longest accepted text still fits with its
    // terminator.
    static_assert(kMaxMacText + 1 == sizeof(RelayDevRecord{}.Mac));
    if (!text || std::strlen(text) > kMaxMacText)
        return false;
    if (!std::strchr(text, ':')) {
        *out = text;
        return true;
    }
    // "02:00:00:00:00:0a" as the card's address is written: "02-00-00-00-00-0A".
    if (std::strlen(text) != kMaxMacText)
        return false;
    std::string mac(text);
    for (size_t i = 0; i < mac.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(mac[i]);
        // Every third character, at index 2, 5, 8, 11 and 14, must be a colon and all others hex
        // digits. The value is unsigned because isxdigit is undefined for negative ones.
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(c))
            return false;
        mac[i] = i % 3 == 2 ? '-' : char(std::toupper(c));
    }
    *out = mac;
    return true;
}

// Writes the name this client goes by: the environment's text if it is acceptable, else the
// address of the first suitable network card. Returns 0 on success; on -1 out is an empty string,
// unless it was null or had no room.
int CIPCClientDlg::GetLocalMac(char* out, size_t size)
{
    if (!out || size == 0)
        return -1;
    out[0] = 0;
    // Copies on one host tell themselves apart by this.
    if (const char* mac = std::getenv("QELM2_MAC")) {
        std::string text;
        if (RelayMacText(mac, &text)) {
            std::snprintf(out, size, "%s", text.c_str());
            return 0;
        }
        // A rejected value does not end the search; the card's address is used instead.
        QLOG(kLogError,
             "QELM2_MAC \"%s\" ignored: at most %zu characters, and ':' only between the six pairs of a MAC address",
             mac, kMaxMacText);
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return -1;
    int rc = -1;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs lists an interface once per address family, and an entry may have no address
        // at all. Only the link-layer entries carry the hardware address.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen < 6)
            continue;
        const unsigned char* m = ll->sll_addr;
        // Six pairs and five dashes make 17 characters, 18 bytes with the terminator; a smaller
        // buffer gets the text cut short.
        std::snprintf(out, size < 51 ? size : 51, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4],
                      m[5]);
        rc = 0;
        break;
    }
    freeifaddrs(list);
    return rc;
}

void CIPCClientDlg::EnumMonitors()
{
    // Rebuilt from nothing, which also drops the grid pointers that CreateActiveDlg stores in the
    // entries.
    m_lstMonitorInfo.clear();
    const std::vector<MonitorRect> screens = MainHooks().monitors ? MainHooks().monitors() : qelm::Monitors();
    for (const MonitorRect& m : screens) {
        // text as the system gives it
        WriteLog(kLogInfo, "DirectXEnumCallback: %s, %s", m.name.c_str(), "display");
        // The primary monitor carries the main window itself; only the others get an entry and
        // with it a video grid.
        if (m.primary)
            continue;
        // text as the system gives it
        WriteLog(kLogInfo,
                 "DirectXEnumCallback: work.left=%d, work.top=%d,work.right=%d, work.bottom=%d;  "
                 "monitor.left=%d,monitor.top=%d, monitor.right=%d, monitor.bottom=%d, dwFlags=%d",
                 m.rcWork.left, m.rcWork.top, m.rcWork.right, m.rcWork.bottom, m.rcMonitor.left, m.rcMonitor.top,
                 m.rcMonitor.right, m.rcMonitor.bottom, 0);
        MonitorInfo info;
        info.rcMonitor = m.rcMonitor;
        info.rcWork = m.rcWork;
        m_lstMonitorInfo.push_back(info);
    }
}

// The order counts: the services are registered before the workers start, the monitors are listed
// before CreateActiveDlg makes a grid for each, and the pages exist before the first one is
// chosen.
BOOL CIPCClientDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    g_pMainDlg = this;
    const CRect work = qelm::PrimaryWorkArea();
    // Placed at the corner of the primary work area, but sized by the global screen size that the
    // layout uses.
    MoveWindow(work.left, work.top, g_nScreenWidth, g_nScreenHeight, TRUE);
    std::memset(m_szLocalMac, 0, sizeof m_szLocalMac);
    GetLocalMac(m_szLocalMac, sizeof m_szLocalMac);
    // What the lower layers reach in the main window goes through these;
    // the workers started below post to this window.
    m_pNvrTalk = std::make_unique<CNvrTalkAudio>(m_hWnd);
    m_pServices = std::make_unique<MainServices>(this);
    m_pServices->Register();
    SetMemoryGuardWindow(m_hWnd);

    m_btnPtz->LoadImageResource(161);
    m_btnPtz->SetButtonTextW(LoadResStringW(250).c_str()); // "PTZ Control"
    m_btnAlarm->LoadImageResource(162);
    m_btnAlarm->SetButtonTextW(LoadResStringW(251).c_str()); // "Alarm Message"

    EnumMonitors();
    StartWorkers();
    LoadRecoverInfo();
    CreateActiveDlg();
    InitKeyboardCtrl();

    if (m_pVideoManagerDlg)
        m_pVideoManagerDlg->ShowWindow(SW_SHOW);
    SetWindowText(g_strTitle.c_str());

    SetTimer(kTimerDevTree, 500);
    // Without a notice text there is nothing to move, and the timer is not started.
    if (!g_strDispInfo.empty())
        SetTimer(kTimerMarquee, 200);
    if (MainHooks().hideSplash)
        MainHooks().hideSplash();

    ChooseFirstPage();
    RegisterWithRelayLibrary();
    m_pQelm2Login = nullptr;

    // The worker is optional: without the hook, or when the hook gives null, the window runs on
    // without it.
    if (MainHooks().startRelayLoginWorker) {
        m_pRelayLoginWorker = MainHooks().startRelayLoginWorker(m_hWnd);
        if (m_pRelayLoginWorker)
            m_dwRelayLoginThreadId = DWORD(m_pRelayLoginWorker->ThreadId());
    }

    // The login type decides between two timers: 0 starts the relay login timer, any other value
    // the cloud alarm timer, so they never both start here.
    if (g_DispInfoSetting.LoginType == 0)
        SetTimer(kTimerRelayLogin, 3000);
    SetTimer(kTimerRemoteVideo, 5000);
    if (g_DispInfoSetting.LoginType != 0)
        SetTimer(kTimerCloudAlarm, 5000);
    SetTimer(kTimerWatchdog, 5000);
    SetTimer(kTimerArp, 60000);

    if (MainHooks().publishWindow)
        MainHooks().publishWindow(this);

    m_pFirstRun = std::make_unique<CFirstRunDiscovery>();
    m_pFirstRun->Arm();
    SetTimer(kTimerConnectStatus, 1000);
    QLOG(kLogInfo, "main window ready, local mac %s", m_szLocalMac[0] ? m_szLocalMac : "(none)");
    return TRUE;
}

void CIPCClientDlg::StartWorkers()
{
    // The connect-status worker.
    StartConnectStatusThread();
    // Remembered so that StopWorkers stops this thread only if it was started.
    m_bConnectStatusStarted = true;
    // The ONVIF reachability and information threads.
    m_pOnvif = std::make_unique<COnvifSupervisor>();
    m_pOnvif->Start();
    m_dwOnvifCheckThreadId = m_pOnvif->CheckThreadId();
    m_dwOnvifInfoThreadId = m_pOnvif->InfoThreadId();
}

bool CIPCClientDlg::WorkersRunning() const
{
    // A missing relay login worker counts as running because it is optional; the connect-status
    // thread and the ONVIF supervisor are required.
    bool relay = !m_pRelayLoginWorker || m_pRelayLoginWorker->IsRunning();
    return IsConnectStatusThreadRunning() && m_pOnvif && relay;
}

// May be called again, as the destructor does: the one-shot threads are joined each time, the
// long-running workers are stopped only on the first call.
void CIPCClientDlg::StopWorkers()
{
    // The one-shot threads of the timers may come and go; they are joined on every call.
    if (m_pQelm2Login) {
        // Joined before the delete, as the thread may still be using its object.
        m_pQelm2Login->Join();
        delete m_pQelm2Login;
        m_pQelm2Login = nullptr;
    }
    if (m_pStartThread) {
        m_pStartThread->Join();
        delete m_pStartThread;
        m_pStartThread = nullptr;
    }
    m_pPresetReader.reset(); // joins a preset read still waiting for its camera
    if (m_bWorkersStopped)
        return;
    m_bWorkersStopped = true;
    // Each of them posts to this window: they end and are joined before any
    // page goes, so nothing arrives for a page that is gone.
    if (m_pRelayLoginWorker) {
        m_pRelayLoginWorker->Stop();
        m_pRelayLoginWorker.reset();
    }
    if (m_pOnvif) {
        // The supervisor is told that the window is closing before Stop, and destroyed only after
        // both.
        m_pOnvif->SetClosing();
        m_pOnvif->Stop();
        m_pOnvif.reset();
    }
    if (m_bConnectStatusStarted) {
        StopConnectStatusThread();
        m_bConnectStatusStarted = false;
    }
}

void CIPCClientDlg::RegisterWithRelayLibrary()
{
    const MainWindowHooks& h = MainHooks();
    TS_SetMsgWnd(m_hWnd);
    TS_SetGetUserIdCallback(h.tsGetUserId ? h.tsGetUserId : &OnTsGetUserId, this);
    TS_SetRealReplayCallback(h.tsReplayData ? h.tsReplayData : &OnTsReplayData, this);
    TS_SetDownloadRealDataCallback(h.tsDownloadData ? h.tsDownloadData : &OnTsDownloadData, this);
    TS_SetReplayByDateCallback(h.tsReplayByDate ? h.tsReplayByDate : &OnTsReplayByDate, this);
}

void CIPCClientDlg::ChooseFirstPage()
{
    if (!m_pPageDlg)
        return;
    // The first right the user holds decides, in the order video, record, alarm, configuration. A
    // user with none of them gets no page opened here.
    if (g_UserRights[kRightSurPTZ])
        m_pPageDlg->OnBnClickedBtnVideo();
    else if (g_UserRights[kRightRecord])
        m_pPageDlg->OnBnClickedBtnRecord();
    else if (g_UserRights[kRightAlarm])
        m_pPageDlg->OnBnClickedBtnAlarm();
    else if (g_UserRights[kRightUserManager])
        m_pPageDlg->OnBnClickedBtnConfig();
}

// Gives the page registered for the class name, or an empty dialog under that name, so callers can
// place either without a null test. Both come back hidden. The child argument affects only the
// empty dialog.
CDialog* CIPCClientDlg::MakePage(const char* cls, CWnd* parent, bool child)
{
    if (CDialog* page = CreateRegisteredPage(cls, parent)) {
        page->ShowWindow(SW_HIDE);
        return page;
    }
    UINT idd = 0;
    static const std::pair<const char*, UINT> kTemplates[] = {
        {"CSysSettingDlg", kIddSysSetting}, {"CAlmActDlg", kIddAlmAct},       {"CVideoToolbarDlg", kIddVideoToolbar},
        {"CLogToolDlg", kIddLogTool},       {"CPTZDlg", kIddPtz},             {"CAlarmListDlg", kIddAlarmList},
        {"CCfgManagerDlg", kIddCfgManager}, {"CSearchAlarmDlg", kIddSearchAlarm}, {"CSearchRecDlg", kIddSearchRec},
        {"CTVWallManager", kIddTVWall},     {"CMapManagerDlg", kIddMap},      {"CDrawTVwallDlg", kIddDrawTVwall},
    };
    // Names are compared by content. A class missing from the table leaves the template id at 0.
    for (const auto& [name, id] : kTemplates)
        if (std::strcmp(name, cls) == 0)
            idd = id;
    auto* empty = new CEmptyPage(cls, idd, parent, child);
    empty->Create(idd, parent);
    empty->ShowWindow(SW_HIDE);
    return empty;
}

void CIPCClientDlg::CreateActiveDlg()
{
    // text as the system gives it
    WriteLog(kLogInfo, "CIPCClientDlg::CreateActiveDlg():Begin create active dialog...");
    // Widths come from the screen and heights from the layout height, the same base that
    // TitleHeight uses.
    const int W = g_nScreenWidth;
    const int H = g_nLayoutHeight;
    const int T = TitleHeight();

    m_pSysSettingDlg = MakePage("CSysSettingDlg", this, false);
    m_pAlmActDlg = MakePage("CAlmActDlg", nullptr, false);

    for (const CaptionButton& b : kCaptionButtons) {
        auto* btn = GetDlgItemT<CGdipButton>(b.id);
        if (!btn)
            continue;
        btn->LoadImageResource(b.picture);
        // Laid out for the maximised window, counting from the right edge; the restored positions
        // are not used here.
        btn->setGeometry(W - b.fromRight, 2, 26, 17);
        btn->SetTooltipTextW(LoadResStringW(b.tooltip).c_str(), TRUE);
        btn->show();
    }

    m_pPageDlg = new CPageDlg(this);
    m_pPageDlg->Create(CPageDlg::IDD, this);
    m_pPageDlg->Reposition(W);
    m_pPageDlg->ShowWindow(SW_SHOW);

    m_pVideoToolbarDlg = new CVideoToolbarDlg(this, 0);
    m_pVideoToolbarDlg->Create(CVideoToolbarDlg::IDD, this);
    // Takes up the rows from T - 1 to T + 39, with 10 pixels free on the left and 8 on the right.
    // The device list and the content area begin where it ends.
    m_pVideoToolbarDlg->MoveWindow(10, T - 1, W - 18, 40, TRUE);
    m_pVideoToolbarDlg->ShowWindow(SW_SHOW);

    m_pLogToolDlg = MakePage("CLogToolDlg", this, true);
    m_pLogToolDlg->MoveWindow(10, T - 1, W, 40, TRUE);

    m_pDeviceListDlg = new CDeviceListDlg(this);
    m_pDeviceListDlg->Create(CDeviceListDlg::IDD, this);
    // The height makes the list end at H - 56, where the PTZ button starts. At H 768 and T 52 it
    // runs from 91 over 621 pixels to 712. Moving one of the two means changing both.
    m_pDeviceListDlg->MoveWindow(10, T + 39, 219, H - T - 95, TRUE);
    m_pDeviceListDlg->ShowWindow(SW_SHOW);
    m_btnPtz->setGeometry(10, H - 56, 219, 23);
    m_btnPtz->show();

    m_pPTZDlg = MakePage("CPTZDlg", this, true);
    // Directly below the PTZ button, which is 23 high: H - 56 + 23 = H - 33. It ends at H - 10,
    // level with the content area when the layout and screen heights are equal.
    m_btnAlarm->setGeometry(10, H - 33, 219, 23);
    m_btnAlarm->show();

    m_pAlarmListDlg = MakePage("CAlarmListDlg", this, true);
    // Its lower edge is H - 310 + 277 = H - 33, the top of the alarm button. When shown it lies
    // over the PTZ button and the lower part of the device list.
    m_pAlarmListDlg->MoveWindow(10, H - 310, 219, 277, TRUE);

    m_pCfgManagerDlg = MakePage("CCfgManagerDlg", this, true);
    m_pCfgManagerDlg->MoveWindow(CfgRect(), TRUE);

    const CRect content = ContentRect();
    m_pVideoManagerDlg = new CVideoManagerDlg(content.left, content.top, content.right, content.bottom, this, 0);
    m_pVideoManagerDlg->Create(CVideoManagerDlg::IDD, this);

    int number = 0;
    // By reference, since the new grid is stored in the list's own entry. These grids have no
    // parent window, fill their whole monitor and are numbered from 1; they are created even when
    // MonitorMode is off, only hidden.
    for (MonitorInfo& m : m_lstMonitorInfo) {
        auto* grid = new CVideoManagerDlg(m.rcMonitor.left, m.rcMonitor.top, m.rcMonitor.right, m.rcMonitor.bottom,
                                          nullptr, 1);
        grid->Create(CVideoManagerDlg::IDD, nullptr);
        grid->SetMonitorNum(++number);
        grid->ShowWindow(g_DispInfoSetting.MonitorMode ? SW_SHOW : SW_HIDE);
        m.pVideoManager = grid;
    }

    m_pResMsgDlg = new CResMsgDlg();
    m_pResMsgDlg->Create(CResMsgDlg::IDD, this);

    m_pSearchAlarmDlg = MakePage("CSearchAlarmDlg", this, true);
    m_pSearchAlarmDlg->MoveWindow(content, TRUE);
    m_pSearchRecDlg = MakePage("CSearchRecDlg", this, true);
    m_pSearchRecDlg->MoveWindow(content, TRUE);
    // Made directly rather than through MakePage, because the layout dialog further down needs its
    // Wall(). The manager therefore has to be created first.
    auto* tvWall = new CTVWallManager(content, this);
    tvWall->Create(CTVWallManager::IDD, this);
    tvWall->MoveWindow(content, TRUE);
    tvWall->ShowWindow(SW_HIDE);
    m_pTVWallManager = tvWall;
    m_pMapManagerDlg = MakePage("CMapManagerDlg", this, true);
    m_pMapManagerDlg->MoveWindow(content, TRUE);
    auto* tvWallLayout = new CDrawTVwallDlg(tvWall->Wall(), this);
    tvWallLayout->Create(CDrawTVwallDlg::IDD, this);
    tvWallLayout->ShowWindow(SW_HIDE);
    m_pDrawTVwallDlg = tvWallLayout;

    // text as the system gives it
    WriteLog(kLogInfo, "CIPCClientDlg::CreateActiveDlg():End create active dialog...");
}

// Finds a page by its class name, whether it is the built page or the empty one standing in for
// it. Null means that the name is unknown or the page has not been created.
CWnd* CIPCClientDlg::Page(const char* cls) const
{
    CWnd* pages[] = {m_pSysSettingDlg, m_pAlmActDlg,       m_pPageDlg,       m_pVideoToolbarDlg,
                     m_pLogToolDlg,    m_pDeviceListDlg,   m_pPTZDlg,        m_pAlarmListDlg,
                     m_pCfgManagerDlg, m_pVideoManagerDlg, m_pResMsgDlg,     m_pSearchAlarmDlg,
                     m_pSearchRecDlg,  m_pTVWallManager,   m_pMapManagerDlg, m_pDrawTVwallDlg};
    // Breaks the build when the page count changes without this list; a page left out of it could
    // not be found by name.
    static_assert(sizeof(pages) / sizeof(pages[0]) == kPageCount);
    for (CWnd* p : pages)
        if (p && PageClassName(p) == cls)
            return p;
    return nullptr;
}

void CIPCClientDlg::OnPaint()
{
    QPainter dc(this);
    CGdiManger drawer;
    const std::string bk = qelm::MakePath("%s\\Images\\Maindlgbk.png", GetAppDir().c_str());
    CRect client;
    GetClientRect(&client);
    // The background is drawn first, over the whole client area, so that the notice lies on top of
    // it.
    drawer.DrawImageFile(bk.c_str(), client, &dc);
    // With no text, or with the edge at 0 or left of it, no notice is drawn.
    if (!g_strDispInfo.empty() && m_nMarqueeX > 0) {
        // The notice runs right-aligned against a moving right edge at y 10.
        const int h = dc.fontMetrics().height();
        dc.setPen(QColor(0, 64, 128));
        // The rectangle's width is the moving edge: at m_nMarqueeX 300 the text ends at x 300, and
        // a smaller value shifts it to the left.
        dc.drawText(QRect(0, 10, m_nMarqueeX, h), Qt::AlignRight | Qt::AlignTop,
                    QString::fromStdString(g_strDispInfo));
    }
}
