// The device page hosted in a test window that stands in for the main
// window's forwarding operations (each call kept as a line of text), with
// the device-control and stream-pull stand-ins running and a temporary
// configuration folder.
#pragma once

#include "controls/control_registry.h"
#include "core/config_store.h"
#include "core/devinfo.h"
#include "core/helpers.h"
#include "core/recinfo.h"
#include "devconfig/setting_dev_info_dlg.h"
#include "devices/dev_teardown.h"
#include "devices/dev_tree.h"
#include "devices/device_services.h"
#include "media/control_wrappers.h"
#include "platform/msgbox.h"
#include "res/strings.h"
#include "tests/core/config_globals.h"
#include "tests/support/scoped_env.h"
#include "ui/res_msg_dlg.h"
#include "tests/support/test_files.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace devcfgtest {

class Host : public CWnd, public NoDeviceServices {
public:
    Host()
    {
        CreateHandle();
        resize(800, 720);
        // Done last, when the window handle exists, so MainWnd has a window to return from the
        // first request on.
        SetDeviceServices(this);
    }
    // The registration is a bare pointer, so it must be withdrawn before the host is gone.
    ~Host() override { SetDeviceServices(nullptr); }

    // Kept in the order of the calls. Called compares whole lines, so a test must spell out the
    // exact text, arguments included.
    std::vector<std::string> calls;
    // FindWatchPane ignores its argument and gives this number for every device.
    int watchPane = -1;
    bool decoderOnWall = false;
    std::vector<std::string> onvifEntries;
    // Guards onvifEntries alone, so that AddOnvifEntry can be called from more than one thread. A
    // test that reads the list while such calls may still arrive has to take the lock too.
    std::mutex onvifLock;

    bool Called(const std::string& c) const
    {
        for (const std::string& s : calls)
            if (s == c)
                return true;
        return false;
    }
    HWND MainWnd() override { return m_hWnd; }
    void ReloadDevTrees() override { calls.push_back("ReloadDevTrees"); }
    void OnStopWatch(DeviceInfo* d, int how) override
    {
        calls.push_back(std::string("OnStopWatch ") + d->DevName + " " + std::to_string(how));
    }
    void RemoveOnvifDevice(const char* a) override { calls.push_back(std::string("RemoveOnvifDevice ") + a); }
    const char* LocalMac() override { return "AA:BB"; }
    void RemoveMaintRow(const char* ip) override { calls.push_back(std::string("RemoveMaintRow ") + ip); }
    // Copies, not pointers: a test sees each device as it was at the time of the call, even if the
    // page changes or deletes the row later.
    std::vector<DeviceInfo> reopened; // what each AddWatch was given
    int AddWatch(int grid, int pane, DeviceInfo* d) override
    {
        reopened.push_back(*d);
        calls.push_back("AddWatch " + std::to_string(grid) + " " + std::to_string(pane) + " " + d->DevName + " " +
                        d->DevId);
        return 0;
    }
    void AddOnvifEntry(DeviceInfo* d) override
    {
        std::lock_guard<std::mutex> lock(onvifLock);
        onvifEntries.push_back(std::string(d->IPAddr) + " " + d->OnvifSerAddr);
    }
    void TsNotifyUpdateDeviceList() override { calls.push_back("TS_NotifyUpdateDeviceList"); }
    void TsReportDeviceState(const char* name, int ch, int state) override
    {
        calls.push_back(std::string("TS_ReportDeviceState ") + name + " " + std::to_string(ch) + " " +
                        std::to_string(state));
    }
    void UnbindTvWallCamera(const char* id) override { calls.push_back(std::string("UnbindTvWallCamera ") + id); }
    void SelectDevTreeItemByText(const char* t) override { calls.push_back(std::string("SelectDevTreeItem ") + t); }
    int FindWatchPane(const DeviceInfo*) override { return watchPane; }
    void RenamePaneDevice(int pane, const DeviceInfo* d) override
    {
        calls.push_back("RenamePaneDevice " + std::to_string(pane) + " " + d->DevName);
    }
    bool IsDecoderOnTvWall(const DeviceInfo*) override { return decoderOnWall; }
    // The relay bridge's retry list as the page sees it.
    std::vector<Qelm2Node> pendingRelay;
    // Returns a copy, so the page can go through the list and call ForgetPendingRelayServer on the
    // way without upsetting its own loop.
    std::vector<Qelm2Node> PendingRelayServers() override { return pendingRelay; }
    bool ForgetPendingRelayServer(const Qelm2Node& n) override
    {
        // A server is identified by address and port together. Only the first match is removed,
        // and the function returns at once because the erase has made the iterator invalid.
        for (auto it = pendingRelay.begin(); it != pendingRelay.end(); ++it)
            if (std::strcmp(it->IPAddr, n.IPAddr) == 0 && it->nPort == n.nPort) {
                pendingRelay.erase(it);
                return true;
            }
        return false;
    }
    void SetDefaultRecordFlag(int f) override { calls.push_back("SetDefaultRecordFlag " + std::to_string(f)); }
};

using qelmtest::JournalCalls;

inline std::string ReadFile(const std::string& path)
{
    return qelmtest::ReadAll(path);
}

// Builds a device record and leaves adding it to a list to the caller. Everything not set here is
// zero. The texts are copied without a length check, so they must fit the fields of DeviceInfo.
inline DeviceInfo Row(const char* group, const char* id, const char* name, int type = 1, const char* ip = "127.0.0.1",
                      int videoPort = 554, int ptzPort = 8091)
{
    DeviceInfo d{};
    std::strcpy(d.GroupName, group);
    std::strcpy(d.DevId, id);
    std::strcpy(d.DevName, name);
    std::strcpy(d.IPAddr, ip);
    std::strcpy(d.LoginName, "admin");
    std::strcpy(d.LoginPsw, "pw");
    std::strcpy(d.Resolution, "cif");
    std::strcpy(d.DefRes, "cif");
    d.DevType = type;
    d.VideoPort = videoPort;
    d.PtzPort = ptzPort;
    d.RtpOverRtsp = 1;
    return d;
}

inline void ResetLists()
{
    // The order matters: the status thread and the stream pulls are stopped first, and only then
    // are the sinks and the lists cleared that they could still be using.
    CDevTree::GetInstance()->StopP2PStatusThread();
    if (g_pRtspPullCtrl)
        g_pRtspPullCtrl->StopAll();
    DeleteDeviceSinks();
    cfgtest::ResetConfigGlobals();
    g_lstRelayServer.clear();
    g_nCfgSubPage = -1;
    g_szVendorNumber[0] = 0;
    std::memset(&g_SelDevInfo, 0, sizeof g_SelDevInfo);
}

class PageTest : public testing::Test {
protected:
    void SetUp() override
    {
        SetBuiltinLanguage(ResLanguage::English);
        qelm::RegisterStandInFactories();
        qelm::EnableControlClass(qelm::kClsidAuxPtz);
        qelm::EnableControlClass(qelm::kClsidRtspPull);
        ResetLists();
        // If this fails, the test body is skipped but TearDown still runs; page is then null, and
        // deleting null does nothing.
        ASSERT_TRUE(dir.isValid());
        SetConfigDir(dir.path().toStdString() + "/");
        // The unnamed stream closes at the end of the statement, so the device file is complete on
        // disk before the host, the tree or the page is created.
        std::ofstream(DevInfoPath()) << kDevInfoTemplate;
        g_lstDevGroupInfo.push_back(DevGroupInfo{"Default", 1});
        g_lstDevGroupInfo.push_back(DevGroupInfo{"Yard", 0});
        host = std::make_unique<Host>();
        CDevTree::GetInstance()->Init(); // the drivers every row shares
        page = new CSettingDevInfoDlg(host.get());
        page->Create(CSettingDevInfoDlg::IDD, host.get());
        page->MoveWindow(0, 0, 791, 718);
        page->ShowWindow(SW_SHOW);
        host->show();
        QApplication::processEvents();
    }
    void TearDown() override
    {
        // The page goes before its parent window and while the host is still registered, so
        // requests made during its destruction still find a receiver.
        delete page;
        page = nullptr;
        host.reset();
        ResetLists();
        // The temporary folder is removed together with the fixture, so its path must not stay
        // behind as the configuration folder.
        SetConfigDir("");
    }
    std::string DevInfoPath() const { return dir.path().toStdString() + "/DevInfo.xml"; }
    std::string Journal() const { return dir.filePath("journal.txt").toStdString(); }

    // Form access.
    void Type(UINT id, const std::string& text) { page->GetDlgItemT<QLineEdit>(id)->setText(QString::fromStdString(text)); }
    std::string Field(UINT id) const { return page->GetDlgItemText(id); }
    bool Enabled(UINT id) const { return page->GetDlgItem(id)->isEnabled(); }
    QComboBox* Combo(UINT id) const { return page->GetDlgItemT<QComboBox>(id); }
    // Chooses an entry as the operator does: the page reacts to the change.
    void Choose(UINT id, int index)
    {
        Combo(id)->setCurrentIndex(index);
        // Setting the index does not send this message, so it is sent by hand; the page's handler
        // for a changed choice depends on it.
        page->SendMessage(WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), 0);
    }
    // Qt ignores click() on a disabled button, so a test that sees no reaction should also look at
    // Enabled.
    void Click(UINT id) { qobject_cast<QAbstractButton*>(page->GetDlgItem(id))->click(); }
    // Only sets the selection and, unlike Choose, sends no change message to the page.
    void ChooseGroup(const char* name) { Combo(CSettingDevInfoDlg::IDC_COMBO_GROUP)->setCurrentText(name); }
    std::string LastMsg() const { return page->MsgDlg()->GetDlgItemText(CResMsgDlg::IDC_TEXT); }
    // The message text stays until it is replaced. Clearing it before an action makes sure that
    // LastMsg shows a message from that action and not an older one.
    void ClearMsg() { page->MsgDlg()->SetDlgItemText(CResMsgDlg::IDC_TEXT, ""); }
    static std::string Str(unsigned id) { return LoadResString(id); }

    // Fills the local device form.
    void FillLocal(const std::string& name, const std::string& addr, const std::string& vport = "554",
                   const std::string& pport = "8091", const std::string& login = "admin",
                   const std::string& psw = "123456")
    {
        Type(CSettingDevInfoDlg::IDC_EDIT_DEVNAME, name);
        Type(CSettingDevInfoDlg::IDC_EDIT_ADDR, addr);
        Type(CSettingDevInfoDlg::IDC_EDIT_VIDEOPORT, vport);
        Type(CSettingDevInfoDlg::IDC_EDIT_PTZPORT, pport);
        Type(CSettingDevInfoDlg::IDC_EDIT_LOGIN, login);
        Type(CSettingDevInfoDlg::IDC_EDIT_PSW, psw);
    }

    // Presses a button of the system box once it shows (given up with the
    // test, or after about two seconds without a box).
    void AnswerBox(int button)
    {
        // Call AnswerBox before the action that opens the box: a modal box keeps that action
        // waiting in an event loop of its own, and the timer fires in there.
        std::weak_ptr<int> alive = m_alive;
        QTimer::singleShot(20, [this, alive, button] {
            if (!alive.expired()) // checked before the fixture is touched
                PressBox(alive, button, 100);
        });
    }
    void PressBox(std::weak_ptr<int> alive, int button, int tries)
    {
        if (tries == 0)
            return;
        qelm::MessageBoxInfo box = qelm::LastMessageBox();
        if (!box.hwnd) {
            // Each round uses up one try, so 100 tries at 20 ms make the two seconds.
            QTimer::singleShot(20, [this, alive, button, tries] {
                if (!alive.expired())
                    PressBox(alive, button, tries - 1);
            });
            return;
        }
        // Saved before the click, since the box may be gone afterwards; tests read the text from
        // boxText.
        boxText = box.text;
        QWidget* w = qelm::WidgetFromHandle(box.hwnd);
        // The buttons are found by object name, "id:" and the number, so button 1 is "id:1". The
        // number must belong to a button that this box has.
        qobject_cast<QAbstractButton*>(w->findChild<QWidget*>(QString("id:%1").arg(button)))->click();
    }

    // Gives the first row with this name, or null. The pointer leads into the global list and is
    // good only until that row is removed.
    DeviceInfo* Find(const char* name)
    {
        for (DeviceInfo& d : g_lstDevInfo)
            if (std::strcmp(d.DevName, name) == 0)
                return &d;
        return nullptr;
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> out;
        for (const DeviceInfo& d : g_lstDevInfo)
            out.emplace_back(d.DevName);
        return out;
    }

    QTemporaryDir dir;
    std::unique_ptr<Host> host;
    CSettingDevInfoDlg* page = nullptr;
    std::string boxText;
    // The number means nothing; only the lifetime counts. Timers hold weak pointers to it, which
    // expire with the fixture, so a late timer returns without touching a destroyed object.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace devcfgtest
