// Device and stream status supervision: Online states, icons, relay reports,
// connection alarms, version requests and talk answers.
#include "devices/dev_status.h"

#include "controls/device/device_events.h"
#include "core/dev_index.h"
#include "core/log.h"
#include "devices/dev_tree.h"
#include "devices/device_services.h"
#include "media/control_wrappers.h"
#include "media/dlg_broadcast.h"
#include "media/rtsp_events.h"
#include "platform/clock.h"
#include "platform/text.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace devsup {

// Turns status events and alarms into state on the device records and passes the changes to the
// device tree, the relay, the panes and the alarm display. Device-control events enter at
// OnDevStatusResponse, which finds the record by its handle and hands talk answers to TalkAnswer
// and connection changes to ServerOrRecorder or SingleDevice. Stream codes take a path of their
// own through ApplyStreamStatuses. Alarms, both those received and those raised here for a
// connection change, end in OnDeviceAlarm. OnDevStatusResponse holds g_csDevList throughout, and
// its helpers rely on that.
std::string RelayName(const DeviceInfo& d)
{
    // The relay library's name buffer is 260 bytes.
    char name[260];
    qelm::CopyBounded(name, sizeof name, std::string(DeviceServices()->LocalMac()) + ":" + d.IPAddr);
    return name;
}

// The key by which the speak-status calls find a pane. A recorder's rows get the address in front
// of the name, so equal channel names on two recorders stay apart; other devices use the name
// alone.
std::string PaneKey(const DeviceInfo& d)
{
    if (d.DevType == kDevTypeNvr)
        return std::string(d.IPAddr) + "-" + d.DevName;
    return d.DevName;
}

// Takes just the last character of the name as the stream number: a name ending in "3" gives 3,
// one ending in "12" gives 2, and an empty name or one without a final digit gives 0.
int StreamNumber(const DeviceInfo& d)
{
    std::size_t n = std::strlen(d.DevName);
    if (n == 0)
        return 0;
    char c = d.DevName[n - 1];
    return c >= '0' && c <= '9' ? c - '0' : 0;
}

void RequestVersion(int32_t auxPtzId)
{
    if (g_pAuxPtzCtrl)
        g_pAuxPtzCtrl->WriteAUXStringEx(auxPtzId, "SYSTEM_CONTROL_MESSAGE", 1012, 0, "");
}

_ALARM_INFO MakeConnectionAlarm(int32_t type)
{
    _ALARM_INFO a;
    // Fields not filled in below stay zero. The additions further down are needed because std::tm
    // counts years from 1900 and months from 0.
    std::memset(&a, 0, sizeof a);
    std::tm now = qelm::LocalNow();
    a.year = now.tm_year + 1900;
    a.month = now.tm_mon + 1;
    a.day = now.tm_mday;
    a.hour = now.tm_hour;
    a.minute = now.tm_min;
    a.second = now.tm_sec;
    a.alarmType = type;
    return a;
}

} // namespace devsup

namespace {

void Report(const DeviceInfo& d, int channel, int state)
{
    DeviceServices()->TsReportDeviceState(devsup::RelayName(d).c_str(), channel, state);
}

void RaiseConnectionAlarm(DeviceInfo& d, int32_t type)
{
    _ALARM_INFO a = devsup::MakeConnectionAlarm(type);
    OnDeviceAlarm(&d, &a);
}

// Types 6 and 7: the answer to a talk or broadcast start.
void TalkAnswer(DeviceInfo& d, int32_t auxPtzId, int32_t type)
{
    IDeviceServices* s = DeviceServices();
    const std::string key = devsup::PaneKey(d);
    if (type == kDevEvTalkOk) {
        // A device still waiting to join a broadcast takes the answer for the broadcast: state 1
        // becomes 2, both sinks are told, and no talk display changes. In any other state the
        // answer belongs to a talk.
        if (d.BroadcastState == 1) {
            d.BroadcastState = 2;
            for (CRtspEvents* sink : {d.pRtspEvent1, d.pRtspEvent2})
                if (sink)
                    sink->SetBroadcastStatus(1);
            return;
        }
        // text as the system gives it
        WriteLog(kLogInfo, "CIPCClientDlg::OnDevStatusResponse(): Receive  EVENT_STARTAUDIOOK, AuxPtzId=%ld",
                 static_cast<long>(auxPtzId));
        // The sink whose stream is open carries the talk mark, the first stream before the second;
        // with neither open it is null and just the speak status is set.
        CRtspEvents* open = d.StreamId1 > 0 ? d.pRtspEvent1 : (d.StreamId2 > 0 ? d.pRtspEvent2 : nullptr);
        if (s->MapVideoHoldsTalk()) {
            if (open)
                open->SetTalkMarkTarget(2);
            s->MapVideoSetSpeakStatus(key.c_str(), 1);
        } else if (s->AlarmActHoldsTalk()) {
            if (open)
                open->SetTalkMarkTarget(1);
            // The remaining holder is a grid. Grid 0 is asked first, and the others are tried when
            // it returns something other than 0.
            s->AlarmActSetSpeakStatus(key.c_str(), 1);
        } else if (s->GridSetSpeakStatus(0, key.c_str(), 1) != 0) {
            for (int g = 1; g < s->GridCount(); ++g)
                s->GridSetSpeakStatus(g, key.c_str(), 1);
        }
        return;
    }

    // text as the system gives it
    WriteLog(kLogInfo, "CIPCClientDlg::OnDevStatusResponse(): Receive  EVENT_STARTAUDIOFAILED, AuxPtzId=%ld",
             static_cast<long>(auxPtzId));
    // A failure ends the device's part in a broadcast from any nonzero state, whereas success is
    // taken for the broadcast in state 1 alone. No talk message is shown then.
    if (d.BroadcastState != 0) {
        LeaveBroadcast(d);
        return;
    }
    constexpr unsigned kSpeakFailed = 272;
    if (s->AlarmActHoldsTalk()) {
        s->AlarmActSetSpeakStatus(key.c_str(), 0);
        s->ShowMsg(IDeviceServices::kMsgAlarmAct, 0, kSpeakFailed);
    } else if (s->MapVideoHoldsTalk()) {
        s->MapVideoSetSpeakStatus(key.c_str(), 0);
        s->ShowMsg(IDeviceServices::kMsgMap, 0, kSpeakFailed);
    } else if (s->GridSetSpeakStatus(0, key.c_str(), 0) == 0) {
        s->ShowMsg(IDeviceServices::kMsgGrid, 0, kSpeakFailed);
    } else {
        // Grid 0 did not take the status, so each other grid is tried, and the failure message
        // goes to those that return 0.
        for (int g = 1; g < s->GridCount(); ++g)
            if (s->GridSetSpeakStatus(g, key.c_str(), 0) == 0)
                s->ShowMsg(IDeviceServices::kMsgGrid, g, kSpeakFailed);
    }
}

// Video server or NVR parent row.
void ServerOrRecorder(DeviceInfo& d, int32_t auxPtzId, int32_t type)
{
    IDeviceServices* s = DeviceServices();
    bool refresh = false;
    if (type == kDevEvLoggedIn) {
        devsup::RequestVersion(auxPtzId);
        // text as the system gives it
        WriteLog(kLogInfo, "CIPCClientDlg::OnDevStatusResponse(): get dvs system version info,DevName=%s, lAuxPtzId=%ld",
                 d.DevName, static_cast<long>(auxPtzId));
    } else {
        s->RemoveMaintRow(d.IPAddr);
        if (d.DevType == kDevTypeNvr) {
            // A refusal is kept apart from a plain loss: -1 marks refused, 0 offline.
            if (type == kDevEvRefused) {
                if (d.Online != -1) {
                    d.Online = -1;
                    refresh = true;
                }
            } else {
                d.Online = 0;
            }
            // Losing the recorder takes its channels along. They are found by the shared address
            // and a channel number above 0, leave any broadcast and go offline; the tree is
            // refreshed once at the end, not per channel.
            if (type == kDevEvNvrLost) {
                d.ChannelStates[0] = 0;
                for (DeviceInfo& row : g_lstDevInfo)
                    if (row.DevType == kDevTypeNvr && row.CurNVRChannel > 0 && std::strcmp(row.IPAddr, d.IPAddr) == 0) {
                        LeaveBroadcast(row);
                        if (row.Online != 0) {
                            row.Online = 0;
                            refresh = true;
                        }
                    }
            }
        }
    }

    // A video server's streams are separate records with the same address, so one event on the
    // server is carried to each of them. The relay hears of a stream only when its Online value
    // really changes, with the number taken from its name.
    for (DeviceInfo& row : g_lstDevInfo) {
        if (row.DevType != kDevTypeVideoServer || std::strcmp(row.IPAddr, d.IPAddr) != 0)
            continue;
        if (type == kDevEvLoggedIn) {
            RaiseConnectionAlarm(d, kAlarmConnected);
            // text as the system gives it
            WriteLog(kLogInfo, "CIPCClientDlg::OnDevStatusResponse(): DVS DevName=%s login ok!", row.DevName);
            if (row.Online != 1) {
                Report(row, devsup::StreamNumber(row), 1);
                row.Online = 1;
                refresh = true;
            }
        } else {
            RaiseConnectionAlarm(d, kAlarmDisconnected);
            // text as the system gives it
            WriteLog(kLogInfo, "CIPCClientDlg::OnDevStatusResponse(): DVS DevName=%s offline!", row.DevName);
            if (row.Online != 0) {
                Report(row, devsup::StreamNumber(row), 0);
                row.Online = 0;
                refresh = true;
            }
        }
    }
    if (refresh)
        s->UpdateDevTreeStatus();
}

// Cameras, decoders, relay servers.
void SingleDevice(DeviceInfo& d, int32_t auxPtzId, int32_t type)
{
    IDeviceServices* s = DeviceServices();
    if (type == kDevEvLoggedIn) {
        RaiseConnectionAlarm(d, kAlarmConnected);
        // LinkUp records the control connection apart from Online, which stream codes also change.
        // A loss can thus still raise its alarm when the stream path has already set Online to 0.
        d.LinkUp = 1;
        if (d.Online != 1) {
            Report(d, 0, 1);
            // The relay gets the online state first and then, for a device with RecFlag set, state
            // 2 as well.
            if (d.RecFlag)
                Report(d, 0, 2);
            d.Online = 1;
            s->UpdateDevTreeStatusOf({&d});
        }
        // text as the system gives it
        WriteLog(kLogInfo, "CIPCClientDlg::OnDevStatusResponse: DevName=%s login ok!", d.DevName);
        devsup::RequestVersion(auxPtzId);
        // text as the system gives it
        WriteLog(kLogInfo, "CIPCClientDlg::OnDevStatusResponse: get system version info,DevName=%s, lAuxPtzId=%ld",
                 d.DevName, static_cast<long>(auxPtzId));
        return;
    }

    // Once per outage, whichever of the pane's stream and the device control saw it first.
    if (d.DevType == kDevTypeCamera && (d.Online == 1 || d.LinkUp == 1))
        RaiseConnectionAlarm(d, kAlarmDisconnected);
    // Cleared only after the alarm test above has read it. For a camera with nPltDev 0 that was
    // online, the first loss leaves both LinkUp and Online at 0, so a second loss event raises no
    // alarm.
    d.LinkUp = 0;
    if (d.Online == 1 && d.nPltDev == 0) {
        Report(d, 0, 0);
        d.Online = 0;
        s->UpdateDevTreeStatusOf({&d});
    }
    // Comes after the offline step, so a refused device that was online goes from 1 to 0, where
    // the relay is told, and then to -1, which the tree shows.
    if (type == kDevEvRefused && d.Online != -1) {
        d.Online = -1;
        s->UpdateDevTreeStatusOf({&d});
    }
    // A platform device loses its control registration and has its access fields reset. With the
    // handle at 0, later events for the old handle no longer find this record.
    if (d.nPltDev != 0) {
        d.UseP2P = 1;
        d.VisitMod = 3;
        if (g_pAuxPtzCtrl && d.AuxPtzId > 0)
            g_pAuxPtzCtrl->DelDevice(d.AuxPtzId);
        // The handle is gone: a later removal must not unregister it again.
        d.AuxPtzId = 0;
    }
    for (int g = 1; g < s->GridCount(); ++g)
        s->GridSetSpeakStatus(g, d.DevName, 0);
    s->RemoveMaintRow(d.IPAddr);
    // text as the system gives it
    WriteLog(kLogInfo, "CIPCClientDlg::OnDevStatusResponse: The device offline. DevName=%s, lAuxPtzId=%ld", d.DevName,
             static_cast<long>(auxPtzId));
}

// A range test, so the talk codes must stay consecutive, with kDevEvTalkOk first and
// kDevEvTalkOther last.
bool IsTalkType(int32_t type)
{
    return type >= kDevEvTalkOk && type <= kDevEvTalkOther;
}

} // namespace

// Both enums must give the guarded and refused states the same numbers; changing one alone stops
// the build here.
static_assert(int32_t(kDevEvGuarded) == int32_t(kDevStatusGuarded) &&
              int32_t(kDevEvRefused) == int32_t(kDevStatusRefused));

void OnDevStatusResponse(int32_t auxPtzId, int32_t type)
{
    // Records that never registered hold 0: no event speaks for them.
    if (auxPtzId <= 0)
        return;
    // The guard's refusal is a refused log-in whose record keeps the cause.
    const bool guarded = type == kDevEvGuarded;
    // Must come before the test for a lost session, so that a guard's refusal also leaves the
    // broadcast and takes the refused branches. The separate flag keeps the cause for the record.
    if (guarded)
        type = kDevEvRefused;
    qelm::CsLock lock(g_csDevList);
    const bool lost = type == kDevEvLost || type == kDevEvNvrLost || type == kDevEvRefused;
    for (DeviceInfo* rec : DevIndex().ByAuxPtzId(auxPtzId)) {
        DeviceInfo& d = *rec;
        if (lost)
            // The device's session is gone, and with it its part in a
            // broadcast: an answer after its return is a talk's.
            LeaveBroadcast(d);
        // Recorder channel rows can share the handle with their parent. They may take talk events
        // only; connection events pass over them until a row with channel number 0 is found, and
        // that first one ends the search.
        const bool channelRow = d.CurNVRChannel != 0;
        if (channelRow && !(IsTalkType(type) && d.DevType == kDevTypeNvr))
            continue;
        if (type == kDevEvTalkOk || type == kDevEvTalkFailed) {
            TalkAnswer(d, auxPtzId, type);
            return;
        }
        if (type == kDevEvTalkStopped) {
            const std::string key = devsup::PaneKey(d);
            DeviceServices()->GridSetSpeakStatus(0, key.c_str(), 0);
            DeviceServices()->AlarmActSetSpeakStatus(key.c_str(), 0);
        }
        if (channelRow)
            continue;
        if (type < kDevEvLost || type > kDevEvRefused)
            return;
        // Every state the device control reports says afresh whether the guard refused it.
        if (d.Guarded != int32_t(guarded)) {
            d.Guarded = guarded;
            DeviceServices()->UpdateDevTreeStatusOf({&d});
        }
        if (d.DevType == kDevTypeVideoServer || d.DevType == kDevTypeNvr)
            ServerOrRecorder(d, auxPtzId, type);
        else
            SingleDevice(d, auxPtzId, type);
        return;
    }
}

void OnStreamStatus(char* devIdBlock, int32_t code)
{
    // Takes ownership of the block before the null test, so it is freed on each way out; it must
    // come from new char[]. The id is cut at 127 characters even when no terminator is found.
    std::unique_ptr<char[]> owned(devIdBlock);
    if (!devIdBlock)
        return;
    StreamStatusBatch one;
    StreamStatusBatch::Entry& e = one.entries.emplace_back();
    qelm::CopyBounded(e.devId, sizeof e.devId, std::string_view(devIdBlock, strnlen(devIdBlock, 127)));
    e.code = code;
    ApplyStreamStatuses(one);
}

void ApplyStreamStatuses(const StreamStatusBatch& batch)
{
    // The first record of the device and, for a recorder, its channel rows,
    // through the index by DevId: no walk of the list per batch.
    qelm::CsLock lock(g_csDevList);
    std::vector<const DeviceInfo*> changed;
    for (const StreamStatusBatch::Entry& e : batch.entries) {
        const std::vector<DeviceInfo*> rows = DevIndex().ByDevId(std::string_view(e.devId, strnlen(e.devId, sizeof e.devId)));
        if (rows.empty())
            continue;
        DeviceInfo* d = rows.front();
        // Codes 6 and 75 mean offline and 5 means online. Entries apply in order, so 5 followed by
        // 6 for one device ends offline. A refused device, at -1, is moved by either kind.
        if (e.code == 6 || e.code == 75) {
            if (d->Online == 0)
                continue;
            d->Online = 0;
            changed.push_back(d);
            // A recorder's channel rows follow it offline, but not back online: code 5 changes the
            // first row alone.
            if (d->DevType == kDevTypeNvr) {
                d->ChannelStates[0] = 0;
                for (DeviceInfo* row : rows)
                    if (row->DevType == kDevTypeNvr && row->CurNVRChannel > 0) {
                        row->Online = 0;
                        changed.push_back(row);
                    }
            }
        } else if (e.code == 5 && d->Online != 1) {
            d->Online = 1;
            changed.push_back(d);
        }
    }
    // The tree is updated once for the whole batch, and not at all when nothing changed.
    if (!changed.empty())
        DeviceServices()->UpdateDevTreeStatusOf(changed);
}

void OnDeviceAlarm(DeviceInfo* dev, const _ALARM_INFO* alarm)
{
    IDeviceServices* s = DeviceServices();
    if (!dev || !alarm || s->IsClosing())
        return;
    s->OnDisplayAlarmInfo(dev, alarm);
    const int32_t type = alarm->alarmType;
    // Only these types mark records for the recording scheduler: 14 goes to the motion field, 15
    // and 16 to the IO field. Each record with the same id and channel number is marked, so other
    // channels of a recorder stay untouched.
    if ((type == 14 || type == 15 || type == 16) && s->HasRecScheduler()) {
        // Copies: the alarm list may have changed the list meanwhile.
        std::string devId = dev->DevId;
        int32_t channel = dev->CurNVRChannel;
        qelm::CsLock lock(g_csDevList);
        for (DeviceInfo* d : DevIndex().ByDevId(devId)) {
            if (d->CurNVRChannel != channel)
                continue;
            if (type == 14)
                d->MotionAlarmType = type;
            else
                d->IOAlarmType = type;
        }
    }
}

// Returns whether a record matched, not whether the alarm was shown: OnDeviceAlarm drops it while
// the program closes. The list lock is held across that call to keep the record valid, and
// OnDeviceAlarm may take the same lock again, so it has to stay re-entrant.
bool DispatchDeviceAlarm(const _ALARM_SOURCE* source, const _ALARM_INFO* alarm)
{
    if (!source || !alarm)
        return false;
    DeviceInfo* found = nullptr;
    {
        qelm::CsLock lock(g_csDevList);
        // The lengths are bounded by the arrays, so a field filled to its last byte without a
        // terminator is still read correctly.
        const std::string devId(source->devId, strnlen(source->devId, sizeof source->devId));
        const std::string addr(source->cameraAddr, strnlen(source->cameraAddr, sizeof source->cameraAddr));
        // The first record that matches, in list order; by id through the index.
        std::vector<DeviceInfo*> hits;
        switch (source->kind) {
        case kAlarmSourceAuxPtzId: hits = DevIndex().ByAuxPtzId(source->auxPtzId); break;
        case kAlarmSourceDevId: hits = DevIndex().ByDevId(devId); break;
        case kAlarmSourceCameraAddr:
            // ONVIF events are few and an address is no key of the index.
            for (DeviceInfo& d : g_lstDevInfo)
                if (d.OnvifDev == 1 && !addr.empty() && addr == d.IPAddr) {
                    hits.push_back(&d);
                    break;
                }
            break;
        default: break;
        }
        if (!hits.empty())
            found = hits.front();
        if (found)
            OnDeviceAlarm(found, alarm);
    }
    return found != nullptr;
}
