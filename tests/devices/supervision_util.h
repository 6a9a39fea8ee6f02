// Helpers of the supervision tests: a main-window stand-in that records the
// forwarding calls as text lines, the control drivers on the device
// simulator, and the journal lines of chosen calls.
#pragma once

#include "devices_test_util.h"

#include "controls/alarm_info.h"
#include "controls/control_registry.h"
#include "devices/dev_tree.h"
#include "devices/device_services.h"
#include "media/control_wrappers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"

#include <QTemporaryDir>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <functional>
#include <string>
#include <vector>

namespace suptest {

class Host : public NoDeviceServices {
public:
    std::vector<std::string> calls;
    int grids = 1;
    // GridSetSpeakStatus indexes this with the grid number, so grids must not go above 4.
    std::set<std::string> paneKeys[4];   // keys shown per grid
    bool mapTalk = false, almTalk = false, closing = false, scheduler = false, recordPage = false;
    // Unless a test changes them, a countdown ends with OK and a question is answered with No.
    int countDown = IDOK, answer = IDNO;
    HWND main = nullptr;
    std::vector<DeviceInfo> defaultPlan;

    void Add(const std::string& line) { calls.push_back(line); }
    HWND MainWnd() override { return main; }
    const char* LocalMac() override { return "00-11-22-33-44-55"; }
    void ReloadDevTrees() override { Add("ReloadDevTrees"); }
    void UpdateDevTreeStatus() override { Add("UpdateDevTreeStatus"); }
    // One line per request, as the whole refresh: what changed is in treeKeys.
    void UpdateDevTreeStatusOf(const std::vector<const DeviceInfo*>& changed) override
    {
        Add("UpdateDevTreeStatus");
        for (const DeviceInfo* d : changed)
            treeKeys.push_back(d->DevName);
    }
    // Take does not clear these names; they add up over all requests until the test clears them.
    std::vector<std::string> treeKeys;
    void TsReportDeviceState(const char* name, int channel, int state) override
    {
        Add("TS_ReportDeviceState " + std::string(name) + " " + std::to_string(channel) + " " +
            std::to_string(state));
    }
    void TsNotifyUpdateDeviceList() override { Add("TS_NotifyUpdateDeviceList"); }
    void OnDisplayAlarmInfo(DeviceInfo* d, const _ALARM_INFO* a) override
    {
        Add("Alarm " + std::string(d->DevName) + " " + std::to_string(a->alarmType));
    }
    void RemoveMaintRow(const char* ip) override { Add(std::string("RemoveMaintRow ") + ip); }
    void OnStopWatch(DeviceInfo* d, int) override { Add(std::string("OnStopWatch ") + d->DevName); }
    bool IsClosing() override { return closing; }
    bool HasRecScheduler() override { return scheduler; }
    int GridCount() override { return grids; }
    // Recorded whether or not the key is found. With "K" in paneKeys[1] alone, grid 1 returns 0
    // and grid 0 returns -1.
    int GridSetSpeakStatus(int grid, const char* key, int on) override
    {
        Add("GridSetSpeakStatus " + std::to_string(grid) + " " + key + " " + std::to_string(on));
        return paneKeys[grid].count(key) ? 0 : -1;
    }
    bool MapVideoHoldsTalk() override { return mapTalk; }
    void MapVideoSetSpeakStatus(const char* key, int on) override
    {
        Add("MapSetSpeakStatus " + std::string(key) + " " + std::to_string(on));
    }
    bool AlarmActHoldsTalk() override { return almTalk; }
    void AlarmActSetSpeakStatus(const char* key, int on) override
    {
        Add("AlmActSetSpeakStatus " + std::string(key) + " " + std::to_string(on));
    }
    void ShowMsg(int owner, int grid, unsigned id) override
    {
        Add("ShowMsg " + std::to_string(owner) + " " + std::to_string(grid) + " " + std::to_string(id));
    }
    void UnbindTvWallCamera(const char* id) override { Add(std::string("UnbindCamera ") + id); }
    bool HasMapView() override { return true; }
    void MapRemoveDevice(const char* name) override { Add(std::string("MapRemoveDevice ") + name); }
    bool HasRecordPage() override { return recordPage; }
    void AddDeviceToDefaultStrategy(const DeviceInfo& d) override
    {
        Add(std::string("AddDeviceToDefaultStrategy ") + d.DevName);
        // Stores a copy, so a test can still check the fields after the source record has changed
        // or gone.
        defaultPlan.push_back(d);
    }
    void EnsureDefaultStrategy() override { Add("EnsureDefaultStrategy"); }
    void SetMainTimer(unsigned id, unsigned ms) override
    {
        Add("SetTimer " + std::to_string(id) + " " + std::to_string(ms));
    }
    void KillMainTimer(unsigned id) override { Add("KillTimer " + std::to_string(id)); }
    int RunCountDown(int seconds) override
    {
        Add("CountDown " + std::to_string(seconds));
        // The hook runs before countDown is read, so it can still change the result of this same
        // call. Calling an empty std::function would throw, hence the test.
        if (duringModal)
            duringModal("CountDown");
        return countDown;
    }
    int AskYesNo(unsigned id) override
    {
        Add("AskYesNo " + std::to_string(id));
        if (duringModal)
            duringModal("AskYesNo");
        return answer;
    }
    void RunModifyIpDlg(std::list<DeviceInfo>* list, CZizevaVEDCtrl*) override
    {
        Add("ModifyIp " + std::to_string(list->size()));
        if (duringModal)
            duringModal("ModifyIp");
    }
    // Runs inside a modal step, as events dispatched by its loop would (a close).
    std::function<void(const std::string&)> duringModal;
    void PlayGroup(const char* name) override { Add(std::string("PlayGroup ") + name); }

    // Calls recorded since the last Take, then forgotten.
    std::vector<std::string> Take()
    {
        std::vector<std::string> out;
        // The swap leaves calls empty, so a second Take straight after gives an empty list.
        out.swap(calls);
        return out;
    }
};

// The process-wide drivers on the device simulator, with an empty list.
inline void StartDrivers()
{
    qelm::RegisterStandInFactories();
    qelm::EnableControlClass(qelm::kClsidAuxPtz);
    qelm::EnableControlClass(qelm::kClsidRtspPull);
    qelm::EnableControlClass(qelm::kClsidCameraSearch);
    // Init registers the devices in the list at this moment, so the factories and classes must be
    // ready before it, and records added later are not registered by it.
    CDevTree::GetInstance()->Init();
}

using qelmtest::JournalCalls;

inline DeviceInfo Dev(const char* id, const char* name, int type, const char* ip, int auxPtzId, int online = 0)
{
    // Zeroes the whole record first, so every field not set below, pointers and login included,
    // starts at 0.
    DeviceInfo d{};
    // snprintf cuts a text that is too long at the field's size and still ends it with a null.
    std::snprintf(d.DevId, sizeof d.DevId, "%s", id);
    std::snprintf(d.DevName, sizeof d.DevName, "%s", name);
    std::snprintf(d.IPAddr, sizeof d.IPAddr, "%s", ip);
    d.DevType = type;
    d.AuxPtzId = auxPtzId;
    d.Online = online;
    return d;
}

} // namespace suptest
