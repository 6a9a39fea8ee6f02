// NVR channel rows and their states.
#include "devices/nvr_channels.h"

#include "core/dev_index.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "devices/dev_status.h"
#include "devices/dev_teardown.h"
#include "devices/dev_tree.h"
#include "devices/device_services.h"
#include "media/control_wrappers.h"
#include "media/rtsp_events.h"
#include "media/sink_targets.h"
#include "platform/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Frees the handed-over text on each return path, the early ones included.
struct TextOwner {
    char* text;
    ~TextOwner() { qelm::FreeText(text); }
};

// Takes no lock: the caller holds g_csDevList, as OnNvrChannelList does.
bool HasChannelRow(const char* devId, int channel)
{
    for (const DeviceInfo& d : g_lstDevInfo)
        if (d.DevType == kDevTypeNvr && d.CurNVRChannel == channel && std::strcmp(d.DevId, devId) == 0)
            return true;
    return false;
}

// A channel row made from the NVR's last row: the saved settings stay, the
// run-time state of that row (panes, streams, recording, log-ins) does not.
DeviceInfo NewChannelRow(const DeviceInfo& last, int channel)
{
    DeviceInfo row = last;
    std::snprintf(row.DevName, sizeof row.DevName, "Channel-%d", channel);
    row.CurNVRChannel = channel;
    row.Online = 0;
    row.RecFlag = 0;
    row.WatchFlag = 0;
    row.AlarmFlag = 0;
    row.BlinkCount = 0;
    row.BlinkState = 0;
    row.RecTimeDuration = 0;
    row.RecSchemeName[0] = 0;
    row.SavePath[0] = 0;
    row.StreamId1 = 0;
    row.StreamId2 = 0;
    row.P2pLoginId = 0;
    row.BroadcastState = 0;
    row.MotionAlarmType = 0;
    row.IOAlarmType = 0;
    row.ChannelStates[0] = 0;
    row.AlarmRecTime = 0;
    row.OnvifAlarmHandle = 0;
    // The copied id belongs to the other row. It is cleared first, so that without a control
    // object the new row has id 0, which both message handlers below reject.
    row.AuxPtzId = 0;
    if (g_pAuxPtzCtrl) {
        row.AuxPtzId = g_pAuxPtzCtrl->AddDevice(row.IPAddr, row.PtzPort, row.LoginName, row.LoginPsw);
        const DispInfoSetting& cfg = g_DispInfoSetting;
        g_pAuxPtzCtrl->SetTimeSync(row.AuxPtzId, cfg.SyncTimeEnable, cfg.SyncTimeDiff, cfg.SyncTimeInterval);
    }
    // Done on the finished copy, before the caller inserts it into the list.
    GiveDeviceSinks(row);
    return row;
}

} // namespace

bool IsDevExist(DeviceInfo dev)
{
    qelm::CsLock lock(g_csDevList);
    for (const DeviceInfo& d : g_lstDevInfo)
        if (std::strcmp(d.DevId, dev.DevId) == 0 && std::strcmp(d.DevName, dev.DevName) == 0)
            return true;
    return false;
}

// The NVR's own row has channel 0 and stays, as count is never negative in the call from
// OnNvrChannelList. With count 4, rows 0 to 4 remain and 5 upwards go. nvr is a copy, so its DevId
// outlasts the removals.
int RemoveNvrChannelsAbove(DeviceInfo nvr, int count, bool notify)
{
    int removed = 0;
    {
        qelm::CsLock lock(g_csDevList);
        for (auto it = g_lstDevInfo.begin(); it != g_lstDevInfo.end();) {
            if (it->DevType == kDevTypeNvr && it->CurNVRChannel > count && std::strcmp(it->DevId, nvr.DevId) == 0) {
                // The removal returns the next position, so the iterator is advanced only in the
                // other branch.
                it = RemoveDeviceRecord(it, nullptr);
                ++removed;
            } else {
                ++it;
            }
        }
    }
    if (removed > 0 && notify)
        DeviceServices()->TsNotifyUpdateDeviceList();
    return removed;
}

// Finds the NVR's parent row by id, stores the state text there and spreads its digits over the
// channel rows that follow.
void OnChannelStates(WPARAM wParam, char* text)
{
    TextOwner owner{text};
    if (!text)
        return;
    const bool fromStream = (wParam & kChannelStatesFromStream) != 0;
    // The id is the low 32 bits read as signed, so 0xFFFFFFFF becomes -1 and is turned away with
    // zero.
    const int32_t id = static_cast<int32_t>(static_cast<uint32_t>(wParam & 0xFFFFFFFFu));
    if (id <= 0)
        return;

    bool changed = false;
    {
        qelm::CsLock lock(g_csDevList);
        auto it = g_lstDevInfo.begin();
        for (; it != g_lstDevInfo.end(); ++it) {
            if (it->DevType != kDevTypeNvr)
                continue;
            // The two kinds of id may have equal numbers, so each is compared only with rows of
            // its own kind, told apart by nPltDev.
            if (fromStream ? (it->P2pLoginId == id && it->nPltDev == 1) : (it->AuxPtzId == id && it->nPltDev == 0))
                break;
        }
        // The first match has to be the parent row; an id that leads to a channel row is ignored.
        if (it == g_lstDevInfo.end() || it->CurNVRChannel != 0)
            return;
        DeviceInfo& nvr = *it;
        char states[128];
        qelm::CopyBounded(states, sizeof states, std::string_view(text, strnlen(text, 127)));
        // A repeated text ends here, without another walk over the rows.
        if (std::strcmp(states, nvr.ChannelStates) == 0)
            return;
        qelm::CopyBounded(nvr.ChannelStates, sizeof nvr.ChannelStates, states);
        nvr.Online = 1;
        const std::size_t len = std::strlen(states);
        // Relies on the rows of one NVR standing together with the parent first; OnNvrChannelList
        // keeps them so by inserting after the last one.
        for (auto row = std::next(it); row != g_lstDevInfo.end() && std::strcmp(row->DevId, nvr.DevId) == 0; ++row) {
            const int c = row->CurNVRChannel;
            if (c <= 0)
                continue;
            // Channel c reads character c - 1. With "102", channel 1 gets 1, channel 2 gets 0 and
            // channel 3 gets 2; channel 4 lies past the end and gets 0, as does any character that
            // is not a digit.
            int digit = 0;
            if (static_cast<std::size_t>(c) <= len && states[c - 1] >= '0' && states[c - 1] <= '9')
                digit = states[c - 1] - '0';
            if (digit != row->Online) {
                row->Online = digit;
                DeviceServices()->TsReportDeviceState(devsup::RelayName(*row).c_str(), c, digit);
                changed = true;
            }
        }
    }
    if (changed)
        DeviceServices()->UpdateDevTreeStatus();
}

// Brings the channel rows in line with the reported count: missing rows are added under the lock,
// surplus ones removed after it, and the file, trees and relay are updated last.
void OnNvrChannelList(int32_t auxPtzId, char* text)
{
    TextOwner owner{text};
    if (!text || auxPtzId <= 0)
        return;
    // Limited to 0 to kMaxNvrChannels: "200" gives 127, while "-3" and text without a number give
    // 0.
    long parsed = std::strtol(text, nullptr, 10);
    int n = parsed > kMaxNvrChannels ? kMaxNvrChannels : static_cast<int>(parsed < 0 ? 0 : parsed);

    IDeviceServices* s = DeviceServices();
    bool wentOnline = false, countChanged = false, shrinking = false;
    DeviceInfo nvrCopy{};
    {
        qelm::CsLock lock(g_csDevList);
        auto it = g_lstDevInfo.begin();
        for (; it != g_lstDevInfo.end(); ++it)
            if (it->DevType == kDevTypeNvr && it->AuxPtzId == auxPtzId)
                break;
        if (it == g_lstDevInfo.end())
            return;
        DeviceInfo& nvr = *it;
        // Asked before the count is compared, so the request goes out even when the count is
        // unchanged.
        if (nvr.CurNVRChannel == 0)
            devsup::RequestVersion(auxPtzId);
        if (n == nvr.NVRChannels)
            return;
        wentOnline = nvr.Online == 0;
        nvr.Online = 1;
        // A count of 0 marks the NVR online but leaves its rows and stored count alone.
        if (n > 0) {
            QLOG(kLogInfo, "DevName=%s, channels %d -> %d", nvr.DevName, nvr.NVRChannels, n);
            shrinking = n < nvr.NVRChannels;
            nvr.NVRChannels = n;
            countChanged = true;
            // Moves to the end of this NVR's run of rows, so that new channels join it and the run
            // stays unbroken.
            auto last = it;
            while (std::next(last) != g_lstDevInfo.end() && std::strcmp(std::next(last)->DevId, nvr.DevId) == 0)
                ++last;
            for (int i = 1; i <= n; ++i) {
                // By channel number: a renamed channel row is still that channel.
                if (HasChannelRow(nvr.DevId, i))
                    continue;
                // Each new row is copied from the one before it and then becomes last itself.
                // Going from 2 to 4 channels, row 3 is made from row 2 and row 4 from row 3.
                last = g_lstDevInfo.insert(std::next(last), NewChannelRow(*last, i));
                DevListChanged();
            }
            // Every row holds the count; the device file keeps rows up to it.
            for (DeviceInfo& d : g_lstDevInfo)
                if (d.DevType == kDevTypeNvr && std::strcmp(d.DevId, nvr.DevId) == 0)
                    d.NVRChannels = n;
        }
        // Copied because nvr refers into the list, which may change once the lock is released.
        nvrCopy = nvr;
    }
    // Runs before the save so the surplus rows are gone by then. Its own notice is switched off,
    // since one follows below for the whole change.
    if (shrinking)
        RemoveNvrChannelsAbove(nvrCopy, n, false);
    if (countChanged) {
        // Local devices live in the device file; a cloud login's come from the cloud.
        if (g_DispInfoSetting.LoginType == 0)
            SaveDevInfo();
        s->ReloadDevTrees();
        s->TsNotifyUpdateDeviceList();
    }
    if (wentOnline)
        s->UpdateDevTreeStatus();
}
