// A motion event of the fake ONVIF camera goes through the ONVIF supervision
// and the main window's dispatch (by camera address) into the alarm panel's
// list and log.
#include "alarms/alarm_list_dlg.h"
#include "controls/alarm_info.h"
#include "controls/onvif/onvif_events.h"
#include "core/devinfo.h"
#include "devices/device_services.h"
#include "devices/onvif_supervision.h"
#include "media/sink_targets.h"
#include "platform/sync.h"
#include "platform/wnd.h"
#include "res/strings.h"
#include "tests/core/config_globals.h"
#include "tests/peers/fake_onvif_camera.h"
#include "ui/report_ctrl.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace {

// Stands for the main window: matches an ONVIF alarm's camera address with
// the ONVIF record and hands it to the panel under the device list's lock.
class Host : public CWnd, public NoDeviceServices {
public:
    // The window is created before the host is registered, so MainWnd() has a handle to give from
    // the first call on. Both pointers are only borrowed: the supervisor and the panel must
    // outlive the host.
    Host(COnvifSupervisor* s, CAlarmListDlg* p) : sup(s), panel(p)
    {
        CreateHandle();
        SetDeviceServices(this);
    }
    ~Host() override { SetDeviceServices(nullptr); }
    HWND MainWnd() override { return m_hWnd; }
    // Takes the two messages of the alarm's path and passes the others on. A WM_DEV_ALARM message
    // carries two heap objects that belong to the receiver, so they go into unique_ptrs at once
    // and are freed even if no record matches. The first matching record gets the alarm and the
    // loop ends, so one event gives at most one row.
    BOOL PreTranslateMessage(MSG* m) override
    {
        if (m->message == WM_ONVIF_STATUS) {
            sup->OnOnvifStatus(m->wParam, m->lParam);
            return TRUE;
        }
        if (m->message == WM_DEV_ALARM) {
            std::unique_ptr<_ALARM_SOURCE> src(reinterpret_cast<_ALARM_SOURCE*>(m->wParam));
            std::unique_ptr<_ALARM_INFO> info(reinterpret_cast<_ALARM_INFO*>(m->lParam));
            qelm::CsLock lock(g_csDevList);
            for (DeviceInfo& d : g_lstDevInfo)
                if (src->kind == kAlarmSourceCameraAddr && d.OnvifDev == 1 &&
                    std::strcmp(d.IPAddr, src->cameraAddr) == 0) {
                    panel->OnDisplayAlarmInfo(&d, info.get());
                    break;
                }
            return TRUE;
        }
        return CWnd::PreTranslateMessage(m);
    }
    COnvifSupervisor* sup;
    CAlarmListDlg* panel;
};

// Checks the condition before it handles any event, and returns false when the time runs out, so a
// lost event fails the test and does not hang it.
bool Pump(const std::function<bool()>& done, int ms = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

template <std::size_t N>
void Set(char (&dst)[N], const std::string& s)
{
    // Zeroing first and copying at most N - 1 bytes leaves the text terminated: a 20-character
    // string in a char[16] keeps 15.
    std::memset(dst, 0, N);
    std::memcpy(dst, s.data(), std::min(s.size(), N - 1));
}

TEST(AlarmOnvif, CameraMotionReachesTheList)
{
    cfgtest::ResetConfigGlobals();
    QTemporaryDir dir;
    fakeonvif::Camera cam;
    OVF_SetTimeoutMs(5000);
    cam.Start();
    ASSERT_GT(cam.Port(), 0);
    auto panel = std::make_unique<CAlarmListDlg>(nullptr, dir.path().toStdString());
    ASSERT_TRUE(panel->Create(CAlarmListDlg::IDD, nullptr));
    auto sup = std::make_unique<COnvifSupervisor>();
    auto host = std::make_unique<Host>(sup.get(), panel.get());
    // Set before Start, so the supervision runs with the short times from its first round.
    sup->SetTimings(300, 100);
    DeviceInfo d{};
    Set(d.DevName, "Gate");
    Set(d.DevId, "Gate");
    Set(d.IPAddr, "127.0.0.1");
    Set(d.LoginName, "admin");
    Set(d.LoginPsw, "secret");
    Set(d.OnvifSerAddr, cam.DeviceUrl());
    d.OnvifDev = 1;
    d.DevType = kDevTypeCamera;
    DeviceInfo* rec = nullptr;
    {
        qelm::CsLock lock(g_csDevList);
        g_lstDevInfo.push_back(d);
        rec = &g_lstDevInfo.back();
    }
    AddOnvifEntry(rec);
    sup->Start();
    // The motion is queued only once the record has its alarm handle, since before that nobody is
    // subscribed to the event. The lock is taken anew on each check, so the supervision can get at
    // the record in between.
    ASSERT_TRUE(Pump([&] {
        qelm::CsLock lock(g_csDevList);
        return rec->OnvifAlarmHandle > 0;
    }));
    cam.QueueMotion(true);
    ASSERT_TRUE(Pump([&] { return panel->List()->GetItemCount() >= 1; }));
    EXPECT_EQ(panel->List()->GetItemText(0, 0), "127.0.0.1");
    EXPECT_EQ(panel->List()->GetItemText(0, 1), LoadResString(416));
    EXPECT_EQ(panel->LogWriter().Pending(), 1u);

    // Supervision stops first, so it cannot subscribe again while the handles are being released.
    // The host goes before the panel it points to, and the camera runs until the end so that
    // unsubscribing still finds its peer.
    sup->Stop();
    {
        qelm::CsLock lock(g_csDevList);
        for (DeviceInfo& x : g_lstDevInfo)
            if (x.OnvifAlarmHandle)
                OVF_UnSetCallBackAlarmInfo(x.OnvifAlarmHandle);
    }
    host.reset();
    panel.reset();
    cfgtest::ResetConfigGlobals();
    cam.Stop();
}

} // namespace
