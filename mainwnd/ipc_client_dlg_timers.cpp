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
// Ten ticks flip the icon and the eleventh ends the alarm, so at the 1000 ms period set in
// OnTimerRecovery a blink lasts about ten seconds.
constexpr int kBlinkTicks = 10;
} // namespace

// Start-up runs as a chain: OnTimerDevTree ends its own timer and sets kTimerRecovery, and
// OnTimerRecovery in turn sets kTimerAlarmBlink, which keeps ticking. Apart from the branches that
// return, an id handled here still reaches CDialog::OnTimer at the end.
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
        // Ended before ExitApp, so that no further tick calls it again while it is at work.
        KillTimer(kTimerExit);
        ExitApp();
    }
    if (id == kTimerConnectStatus)
        OnConnectStatusTimer();
    if (id == kTimerCloudPoll)
        KillTimer(kTimerCloudPoll); // nothing sets it; no cloud device-list thread is started
    CDialog::OnTimer(id);
}

// First link of the start-up chain. The tree is initialised before the two-second timer for
// OnTimerRecovery is set, so surveillance is not recovered ahead of it.
void CIPCClientDlg::OnTimerDevTree()
{
    KillTimer(kTimerDevTree);
    QLOG(kLogInfo, "init device tree.");
    CDevTree::GetInstance()->Init();
    if (m_pDeviceListDlg)
        m_pDeviceListDlg->OnBnClickedBtnOrigGroup();
    SetTimer(kTimerRecovery, 2000);
}

// Must run once per start: both manager members are simply assigned, so a second run would start a
// second pair of workers.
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
    // A null map makes the lambda below leave the map alone; it is also null when the page does
    // not offer IMapManagerForwards.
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
        // The vector is a local copy of pointers, so clearing AlarmFlag in the loop cannot change
        // what is being walked.
        const std::vector<DeviceInfo*> blinking = DevIndex().Blinking();
        for (DeviceInfo* rec : blinking) {
            ++m_nBlinkRecordsRead;
            DeviceInfo& d = *rec;
            // From state 0 and count 0 the icon shows 1, 0, 1 and so on; the tenth flip gives 0.
            // The eleventh tick finds the count at 10, clears the flag and zeroes both fields for
            // the next alarm.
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
            // Set after both branches, so the last tick, which zeroes BlinkState, also sends state
            // 0 to the list.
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

// A null text becomes an empty one. m_nMarqueeX is left alone, so a new notice goes on from where
// the last one had moved to.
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
    // On a screen 1920 wide the position wraps once it passes 1815: from 0 it reaches 1820 after
    // 364 ticks, about 73 seconds at 200 ms each, and returns to 0.
    if (m_nMarqueeX > g_nScreenWidth - 105)
        m_nMarqueeX = 0;
}

void CIPCClientDlg::OnTimerRelayLogin()
{
    KillTimer(kTimerRelayLogin);
    if (m_pQelm2Login) {
        // Joined before the delete, since the thread must not outlive its object. The window's own
        // thread waits here until the old login has ended.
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
    // g_szLoginPsw holds the digest the login dialog stored, not the typed text. Alarms use the
    // same host as the cloud account but a port of their own.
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
    // Started last, once account, owner window and session factory are set; an existing m_pCloud
    // is reused with the new account.
    m_pCloud->StartSession();
}
