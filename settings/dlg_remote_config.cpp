// The hosts of the devices' own configuration screens: the manager's remote
// configuration page and the video panes' window.
#include "settings/dlg_remote_config.h"

#include "controls/remote_config.h"
#include "core/devinfo.h"
#include "core/helpers.h"
#include "platform/sync.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"

#include <QPainter>

#include <cstring>

namespace {

// The page's size, which the panes' window takes as its own.
int g_homeWidth = 781;
int g_homeHeight = 660;

std::string Copy(const char* s)
{
    return s ? s : "";
}

// What the hosts need of a record, read under the device list lock.
struct Target {
    int online = 0, devType = 0, dovraNvr = 0, onvif = 0, v4 = 0;
    std::string login, password, ip, address;
    int port = 0;
};

Target Read(DeviceInfo* d)
{
    Target t;
    qelm::CsLock lock(g_csDevList);
    t.online = d->Online;
    t.devType = d->DevType;
    t.dovraNvr = d->DovraNvr;
    t.onvif = d->OnvifDev;
    t.v4 = d->V4Device;
    t.login = Copy(d->LoginName);
    t.password = Copy(d->LoginPsw);
    t.ip = Copy(d->IPAddr);
    t.address = remotecfg::CameraAddress(*d, &t.port);
    return t;
}

// Opens the camera UI in host at its client area; the handle, or -1 when
// the library opened nothing.
int OpenCameraUi(Target& t, CWnd* host)
{
    std::string tag = remotecfg::LanguageTag(g_nLanguage);
    const int handle = CFG_QELM_Init(t.address.data(), t.port, t.login.data(), t.password.data(), tag.data(), host);
    if (handle <= 0)
        return -1;
    CRect rc;
    host->GetClientRect(&rc);
    host->ClientToScreen(&rc);
    CFG_QELM_ShowModelessDlg(handle, rc.left, rc.top, rc.right, rc.bottom);
    return handle;
}

void CloseUi(int handle)
{
    CFG_QELM_ShowModelessDlg(handle, 0, 0, 0, 0);
    CFG_QELM_UnInit(handle);
}

} // namespace

namespace remotecfg {

const char* LanguageTag(int languageIndex)
{
    switch (languageIndex) {
    case 0: return "zh-cn";
    case 1: return "en";
    case 2: return "zh-tw";
    case 3: return "rs";
    default: return "en";
    }
}

int NvrLanguageCode(int languageIndex)
{
    return languageIndex == 0 ? 0 : languageIndex == 2 ? 2 : 1;
}

std::string CameraAddress(const DeviceInfo& device, int* port)
{
    if (device.nPltDev == 1) {
        if (port)
            *port = 0;
        return std::string("p2p://") + device.DevDomainName;
    }
    if (port)
        *port = device.PtzPort;
    return device.IPAddr;
}

} // namespace remotecfg

// --- the page -----------------------------------------------------------------------------

CDlgRemoteConfig::CDlgRemoteConfig(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(pParent != nullptr);
}

CDlgRemoteConfig::~CDlgRemoteConfig()
{
    HideDeviceConfig();
    delete m_pMsgDlg;
}

BOOL CDlgRemoteConfig::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_pMsgDlg = new CResMsgDlg(this);
    m_pMsgDlg->Create(CResMsgDlg::IDD, this);
    NC_LoadLanguage(remotecfg::NvrLanguageCode(g_nLanguage));
    return TRUE;
}

BOOL CDlgRemoteConfig::PreTranslateMessage(MSG* pMsg)
{
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE))
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

void CDlgRemoteConfig::OnPaint()
{
    // "Please connect the device you want to configure"
    static const QString text = QString::fromStdString(LoadResString(1095)).left(256);
    QPainter p(this);
    p.fillRect(rect(), QColor(246, 246, 246));
    if (width() > 0 && height() > 0)
        CRemoteConfigModel::SetHomeSize(width(), height());
    const QRect area(0, 20, width() * 2 / 3, height() - 20);
    p.drawText(area, Qt::AlignHCenter | Qt::AlignTop, text);
}

void CDlgRemoteConfig::CloseCameraUi()
{
    if (m_nHandle != -1) {
        CloseUi(m_nHandle);
        m_nHandle = -1;
    }
}

void CDlgRemoteConfig::ShowDeviceConfig(DeviceInfo* device)
{
    if (!device)
        return;
    CRemoteConfigModel::SetHomeSize(width(), height());
    Target t = Read(device);
    if (t.online == 0) {
        // "The device offline,can't do the operation!"
        m_pMsgDlg->ShowMsg(LoadResString(821).c_str(), CResMsgDlg::MODE_INFO);
        return;
    }
    CloseCameraUi();
    if (m_bNvr) {
        NC_HideConfigByQelm();
        m_bNvr = 0;
    }
    if (t.devType == kDevTypeVideoServer || (t.devType == kDevTypeNvr && t.dovraNvr == 0)) {
        m_pMsgDlg->ShowMsg(LoadResString(1408).c_str(), CResMsgDlg::MODE_INFO); // "DVS device settings from the Web"
        return;
    }
    if (t.onvif == 1) {
        // "Please configure ONVIF devices from their web..."
        m_pMsgDlg->ShowMsg(LoadResString(1506).c_str(), CResMsgDlg::MODE_INFO);
        return;
    }
    if (t.devType == kDevTypeNvr && t.v4) {
        // No screen exists for these recorders yet: only remember that the
        // next hide has an NVR UI to close.
        m_bNvr = 1;
        return;
    }
    if (t.devType == kDevTypeNvr) {
        NC_ShowConfigByQelm(t.login.data(), t.ip.data(), 40001, this);
        m_bNvr = 1;
        return;
    }
    m_nHandle = OpenCameraUi(t, this);
}

void CDlgRemoteConfig::HideDeviceConfig()
{
    if (m_nHandle == -1 && !m_bNvr)
        return;
    if (m_bNvr) {
        NC_HideConfigByQelm();
        m_bNvr = 0;
    }
    CloseCameraUi();
}

// --- the panes' window -----------------------------------------------------------------------

void RegisterRemoteConfigModel()
{
    SetRemoteConfigWindowFactory([](CWnd* parent) -> IRemoteConfigWindow* {
        auto* w = new CRemoteConfigModel(parent);
        w->Create(CRemoteConfigModel::IDD, parent);
        return w;
    });
}

void CRemoteConfigModel::SetHomeSize(int width, int height)
{
    g_homeWidth = width;
    g_homeHeight = height;
}

CRemoteConfigModel::CRemoteConfigModel(CWnd* pParent) : CDialog(IDD, pParent)
{
}

CRemoteConfigModel::~CRemoteConfigModel()
{
    if (m_nHandle > 0)
        CloseCameraUi();
    NC_HideConfigByQelm();
}

BOOL CRemoteConfigModel::OnInitDialog()
{
    CDialog::OnInitDialog();
    setWindowTitle(QString::fromStdString(LoadResString(553))); // "Remote Config"
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(246, 246, 246));
    setPalette(pal);
    setAutoFillBackground(true);
    m_rcHome = CRect(0, 0, g_homeWidth, g_homeHeight);
    resize(m_rcHome.Width(), m_rcHome.Height());
    CenterWindow();
    hide();
    return TRUE;
}

void CRemoteConfigModel::CloseCameraUi()
{
    CloseUi(m_nHandle);
    m_nHandle = -1;
}

void CRemoteConfigModel::ShowDeviceConfig(DeviceInfo* device)
{
    if (!device)
        return;
    m_pDevice = device;
    m_rcHome = CRect(0, 0, g_homeWidth, g_homeHeight);
    resize(m_rcHome.Width(), m_rcHome.Height());
    CenterWindow();
    NC_HideConfigByQelm();
    if (m_nHandle > 0)
        CloseCameraUi();
    // Shown first, so that its client area has its place on the screen.
    show();
    raise();
    Target t = Read(device);
    if (t.devType == kDevTypeNvr && !t.v4) {
        NC_ShowConfigByQelm(t.login.data(), t.ip.data(), 40001, this);
    } else if (t.devType == kDevTypeNvr) {
        // As on the page, such recorders have no screen yet; the window
        // takes the size their screen would have.
        resize(900, 611);
        CenterWindow();
    } else {
        m_nHandle = OpenCameraUi(t, this);
    }
}

void CRemoteConfigModel::OnCancel()
{
    if (m_pDevice) {
        int devType = 0, v4 = 0;
        {
            qelm::CsLock lock(g_csDevList);
            devType = m_pDevice->DevType;
            v4 = m_pDevice->V4Device;
        }
        if (devType == 4 && !v4)
            NC_HideConfigByQelm();
        if (!(devType == 4 && v4) && m_nHandle > 0)
            CloseCameraUi();
    }
    hide();
}
