// CIPCClientDlg: the start-up chain and the periodic chores on window timers.
#include "mainwnd/ipc_client_dlg.h"
#include "mainwnd/main_pages.h"

#include "core/app_init.h"
#include "core/config_store.h"
#include "core/dev_index.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/userinfo.h"
#include "devices/cloud_notices.h"
#include "devices/connect_status.h"
#include "devices/dev_tree.h"
#include "devices/device_list_dlg.h"
#include "devices/device_services.h"
#include "devices/first_run.h"
#include "liveview/video_manager_dlg.h"
#include "mainwnd/login_globals.h"
#include "media/rec_file_manager.h"
#include "media/rec_scheme_manager.h"
#include "platform/netguard.h"
#include "platform/paths.h"
#include "ui/gdip_button.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
constexpr int kBlinkTicks = 10;
} // namespace

void CIPCClientDlg::OnTimer(UINT_PTR id)
{
    // After the close nothing starts again: the pages and workers are gone.
    if (m_bDestroyed) {
        KillTimer(id);
        return;
    }
    // Tested in this order; one-shot timers kill themselves first.
    if (id == kTimerUnused) {
        KillTimer(id);
        return;
    }
    if (id == kTimerDevTree)
        OnTimerDevTree();
    if (id == kTimerArp) {
        // The system's ARP cache is not this program's to flush here; a
        // loopback-only run would refuse it anyway.
        QLOG(kLogInfo, "clear arp cache%s", qelm::LoopbackOnly() ? " (refused: loopback only)" : "");
    }
    if (id == kTimerRecovery)
        OnTimerRecovery();
    if (id == kTimerRelayLogin)
        OnTimerRelayLogin();
    if (id == kTimerWatchdog)
        OnTimerWatchdog();
    if (id == kTimerCloudAlarm)
        OnTimerCloudAlarm();
    if (id == kTimerRemoteVideo)
        OnTimerRemoteVideo();
    if (id == CFirstRunDiscovery::kTimerSearch || id == CFirstRunDiscovery::kTimerPlayDefault) {
        if (m_pFirstRun)
            m_pFirstRun->OnTimer(unsigned(id));
        CDialog::OnTimer(id);
        return;
    }
    if (id == kTimerTreeStatus)
        RefreshTreeStatusNow();
    if (id == kTimerAlarmBlink)
        OnTimerAlarmBlink();
    if (id == kTimerAlarmButton)
        OnTimerAlarmButton();
    if (id == kTimerMarquee)
        OnTimerMarquee();
    if (id == kTimerExit) {
        KillTimer(kTimerExit);
        ExitApp();
    }
    if (id == kTimerConnectStatus)
        OnConnectStatusTimer();
    if (id == kTimerCloudPoll)
        KillTimer(kTimerCloudPoll); // nothing sets it; no cloud device-list thread is started
    CDialog::OnTimer(id);
}

void CIPCClientDlg::OnTimerDevTree()
{
    KillTimer(kTimerDevTree);
    QLOG(kLogInfo, "init device tree.");
    CDevTree::GetInstance()->Init();
    if (m_pDeviceListDlg)
        m_pDeviceListDlg->OnBnClickedBtnOrigGroup();
    SetTimer(kTimerRecovery, 2000);
}

void CIPCClientDlg::OnTimerRecovery()
{
    KillTimer(kTimerRecovery);
    QLOG(kLogInfo, "recover surveillance and start record threads.");
    if (m_pVideoManagerDlg)
        m_pVideoManagerDlg->RecoverSurveillance();
    if (g_DispInfoSetting.MonitorMode)
        for (MonitorInfo& m : m_lstMonitorInfo)
            if (m.pVideoManager)
                m.pVideoManager->RecoverSurveillance();
    m_pRecSchemeManager = new CRecSchemeManager(this);
    m_pRecSchemeManager->Start();
    m_pRecFileManager = new CRecFileManager(this);
    m_pRecFileManager->Start();
    SetTimer(kTimerAlarmBlink, 1000);
}

void CIPCClientDlg::OnTimerAlarmBlink()
{
    // The map page mirrors the blink while it is current or shows its own list.
    auto* map = dynamic_cast<IMapManagerForwards*>(m_pMapManagerDlg);
    if (map && g_nCurPage != 5 && !map->OwnDeviceListShown())
        map = nullptr;
    const auto show = [&](const DeviceInfo& d, int phase) {
        if (m_pDeviceListDlg)
            m_pDeviceListDlg->SetDevAlarmIcon(d.DevName, phase);
        if (map) {
            map->SetOwnListAlarmIcon(d.DevName, phase);
            map->SetDeviceAlarm(d.DevName, phase);
        }
    };
    {
        // Only the records that blink, not every record each second; the
        // list's lock keeps them while they are read.
        qelm::CsLock lock(g_csDevList);
        const std::vector<DeviceInfo*> blinking = DevIndex().Blinking();
        for (DeviceInfo* rec : blinking) {
            ++m_nBlinkRecordsRead;
            DeviceInfo& d = *rec;
            if (d.BlinkCount < kBlinkTicks) {
                d.BlinkState = d.BlinkState ? 0 : 1;
                show(d, d.BlinkState);
                ++d.BlinkCount;
            } else {
                d.AlarmFlag = 0;
                d.BlinkState = 0;
                show(d, 0);
                d.BlinkCount = 0;
            }
        }
    }
    // Parent-server channels blink the same way.
    for (Qelm2Node& server : g_lstRelayServer) {
        if (!server.pDevList)
            continue;
        for (RelayDevItem& item : *server.pDevList) {
            if (!item.AlarmFlag)
                continue;
            if (item.BlinkCount < kBlinkTicks) {
                item.BlinkState = item.BlinkState ? 0 : 1;
                ++item.BlinkCount;
            } else {
                item.AlarmFlag = 0;
                item.BlinkState = 0;
                item.BlinkCount = 0;
            }
            if (m_pDeviceListDlg)
                m_pDeviceListDlg->SetVssChannelIcon(item.DevName, item.Mac, item.BlinkState);
        }
    }
}

void CIPCClientDlg::OnTimerAlarmButton()
{
    if (m_bAlarmToggle) {
        m_crAlarmButton = RGB(255, 0, 0);
        m_bAlarmToggle = 0;
    } else {
        m_crAlarmButton = 0;
        m_bAlarmToggle = 1;
    }
    m_btnAlarm->SetTextColor(m_crAlarmButton);
    m_btnAlarm->update();
}

void CIPCClientDlg::SetMarqueeText(const char* text)
{
    g_strDispInfo = text ? text : "";
    SetTimer(kTimerMarquee, 200);
}

void CIPCClientDlg::OnTimerMarquee()
{
    // The paint draws the notice; the tick only moves its right edge.
    m_nMarqueeX += 5;
    if (m_bMarqueeReset) {
        m_bMarqueeReset = 0;
        m_bMarqueeDcReady = 0;
    }
    const int h = fontMetrics().height();
    update(QRect(0, 10, g_nScreenWidth - 100, h));
    if (m_nMarqueeX > g_nScreenWidth - 105)
        m_nMarqueeX = 0;
}

void CIPCClientDlg::OnTimerRelayLogin()
{
    KillTimer(kTimerRelayLogin);
    if (m_pQelm2Login) {
        m_pQelm2Login->Join();
        delete m_pQelm2Login;
        m_pQelm2Login = nullptr;
    }
    if (MainHooks().makeRelayLogin)
        m_pQelm2Login = MainHooks().makeRelayLogin(m_hWnd);
    if (m_pQelm2Login)
        m_pQelm2Login->Start();
    else
        QLOG(kLogInfo, "no parent relay server login.");
}

void CIPCClientDlg::OnTimerWatchdog()
{
    KillTimer(kTimerWatchdog);
    // None once the exit routine has begun: it ends the watchdog.
    if (m_pStartThread || m_bCloseAllowed)
        return;
    // text as the system gives it
    WriteLog(kLogInfo, "begin new thread to start watch.");
    if (MainHooks().makeWatchStarter)
        m_pStartThread = MainHooks().makeWatchStarter(m_hWnd);
    if (m_pStartThread)
        m_pStartThread->Start();
}

void CIPCClientDlg::OnTimerCloudAlarm()
{
    KillTimer(kTimerCloudAlarm);
    if (!m_pCloud)
        m_pCloud = std::make_unique<CCloudNotices>();
    CloudAccount account;
    account.user = g_szLoginUser;
    account.password = g_szLoginPsw;
    account.cloudHost = g_szCloudServer;
    account.cloudPort = g_nCloudPort;
    account.alarmHost = g_szCloudServer;
    account.alarmPort = 6060;
    m_pCloud->SetAccount(account);
    m_pCloud->SetOwner(m_hWnd);
    if (MainHooks().makeCloudSession)
        m_pCloud->SetSessionFactory(MainHooks().makeCloudSession);
    m_pCloud->StartSession();
}

namespace {

// A remembered channel whose parent had no list when the start-up looked.
struct RemoteDevWait {
    std::string parentIp, myIp, mac, devName;
    int parentPort = 0;
};
std::vector<RemoteDevWait> g_remoteDevWaiting; // UI thread

bool HasParentList(const char* parentIp, int parentPort)
{
    for (const Qelm2Node& server : g_lstRelayServer)
        if (server.pDevList && std::strcmp(server.IPAddr, parentIp) == 0 && server.nPort == parentPort)
            return true;
    return false;
}

} // namespace

void CIPCClientDlg::InviteWaitingRemoteDevVideo()
{
    std::vector<RemoteDevWait> waiting;
    waiting.swap(g_remoteDevWaiting);
    for (const RemoteDevWait& w : waiting) {
        if (HasParentList(w.parentIp.c_str(), w.parentPort))
            InviteRemoteDevVideo(w.parentIp.c_str(), w.parentPort, w.myIp.c_str(), w.mac.c_str(), w.devName.c_str());
        else
            g_remoteDevWaiting.push_back(w);
    }
}

int CIPCClientDlg::InviteRemoteDevVideo(const char* parentIp, int parentPort, const char* myIp, const char* mac,
                                        const char* devName)
{
    if (!parentIp || !myIp || !mac || !devName)
        return 0;
    for (const Qelm2Node& server : g_lstRelayServer) {
        if (!server.pDevList || std::strcmp(server.IPAddr, parentIp) != 0 || server.nPort != parentPort)
            continue;
        for (const RelayDevItem& e : *server.pDevList) {
            if (std::strcmp(e.Mac, mac) != 0 || std::strcmp(e.Ip, myIp) != 0 || std::strcmp(e.DevName, devName) != 0)
                continue;
            // An entry that is offline (or shown already) now is not invited.
            if (e.State != 1)
                return 0;
            char name[260];
            std::snprintf(name, sizeof name, "%s:%s", e.Mac, e.Ip);
            int stream = e.StreamFlag;
            const int shown = m_pVideoManagerDlg ? m_pVideoManagerDlg->GetShownCount() : 0;
            if ((shown == 1 || shown == 4 || shown == 6) && g_DispInfoSetting.AutoSwitchStream)
                stream = 1;
            // A video server's channel is its trailing digit, a recorder's
            // the number after the last '-', as the live answers name them.
            int channel = 0;
            const size_t len = strnlen(e.DevName, sizeof e.DevName);
            if (e.Type == 0 && len && e.DevName[len - 1] >= '0' && e.DevName[len - 1] <= '9')
                channel = e.DevName[len - 1] - '0';
            else if (e.Type == 4)
                if (const char* dash = std::strrchr(e.DevName, '-'))
                    channel = std::atoi(dash + 1);
            QLOG(kLogInfo, "%s stream %d channel %d", name, stream, channel);
            return TS_InviteDeviceVideo(server.LoginId, name, stream, channel);
        }
        return 0;
    }
    QLOG(kLogInfo, "%s:%d %s %s %s, no such parent entry", parentIp, parentPort, myIp, mac, devName);
    return 0;
}

void CIPCClientDlg::OnTimerRemoteVideo()
{
    KillTimer(kTimerRemoteVideo);
    // Where the close writes it (the configuration folder), not beside the program.
    const std::string path = ConfigFilePath("RemoteDevInfo.xml");
    TiXmlDocument doc;
    if (qelm::cfg::LoadXmlFile(path, doc) == qelm::cfg::LoadResult::Ok && doc.RootElement()) {
        for (TiXmlElement* e = doc.RootElement()->FirstChildElement(); e; e = e->NextSiblingElement()) {
            char parentIp[260] = "0", myIp[260] = "0", mac[260] = "0", devName[260] = "0";
            auto take = [e](const char* name, char* out) {
                if (const char* v = e->Attribute(name))
                    std::snprintf(out, 260, "%s", v);
            };
            take("ParentIp", parentIp);
            take("MyIp", myIp);
            take("Mac", mac);
            take("DevName", devName);
            const char* port = e->Attribute("ParentPort");
            if (!port)
                continue;
            // A parent logging in slowly (or later, by the retry thread) sends
            // its list after this: the channel waits for it.
            if (!HasParentList(parentIp, std::atoi(port))) {
                QLOG(kLogInfo, "%s %s waits for the list of %s:%s", mac, devName, parentIp, port);
                g_remoteDevWaiting.push_back({parentIp, myIp, mac, devName, std::atoi(port)});
                continue;
            }
            InviteRemoteDevVideo(parentIp, std::atoi(port), myIp, mac, devName);
        }
        return;
    }
    if (FILE* f = std::fopen(path.c_str(), "w+")) {
        std::fputs("<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<DevList>\n</DevList>", f);
        std::fclose(f);
    }
}
