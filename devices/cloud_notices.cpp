// Cloud device notices and the restart of the alarm-server session.
#include "devices/cloud_notices.h"

#include "core/cloud_client.h"
#include "core/dev_index.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "devices/dev_teardown.h"
#include "devices/device_access.h"
#include "devices/dev_tree.h"
#include "devices/device_services.h"
#include "devices/first_run.h"
#include "devices/nvr_channels.h"
#include "media/control_wrappers.h"
#include "media/rtsp_events.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/xml_guard.h"

#include <QMetaObject>
#include <QTimer>

#include <tinyxml.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Message number handed to ShowMsg when a session ends with kLinkRefused.
constexpr unsigned kAlarmServerFailed = 1433;

// TinyXML's GetText returns null for an element that is empty or whose first child is not text, so
// both that and a missing element become an empty string here. Callers can therefore pass
// FirstChildElement results straight in.
std::string Text(const TiXmlElement* e)
{
    const char* t = e ? e->GetText() : nullptr;
    return t ? t : "";
}

// Missing, empty or non-numeric text gives 0, which for a port reads as "not set".
int Number(const TiXmlElement* e)
{
    return std::atoi(Text(e).c_str());
}

// The device's own address and ports from its registration text.
struct RegInfo {
    std::string ip;
    int web = 0, ptz = 0, video = 0;
};

// Every failure returns a default RegInfo. FetchDescription tests the empty ip to tell that there
// is nothing to use, so the ports need no check of their own.
RegInfo ParseRegInfo(const std::string& xml)
{
    RegInfo r;
    // TinyXML parses nested elements by recursion, so the depth is bounded before Parse to keep a
    // deeply nested text from exhausting the stack.
    if (xml.empty() || !qelm::XmlNestingWithin(xml))
        return r;
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    const TiXmlElement* root = doc.RootElement();
    const TiXmlElement* net = root ? root->FirstChildElement("network") : nullptr;
    if (!net)
        return r;
    r.ip = Text(net->FirstChildElement("ip"));
    r.web = Number(net->FirstChildElement("web"));
    r.ptz = Number(net->FirstChildElement("ptz"));
    r.video = Number(net->FirstChildElement("video"));
    return r;
}

// Turns one "ls" element into a record. The record starts zeroed, so an element that is absent
// leaves 0 or an empty string, and the elements may come in any order. *reg is written only when a
// devreginfo element is present.
DeviceInfo FromListEntry(const TiXmlElement* ls, RegInfo* reg)
{
    DeviceInfo d{};
    for (const TiXmlElement* e = ls->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const std::string name = e->ValueStr();
        const std::string v = Text(e);
        if (name == "DevID") {
            qelm::CopyBounded(d.DevId, v);
        } else if (name == "devsn") {
            qelm::CopyBounded(d.DevSN, v);
        } else if (name == "devname") {
            qelm::CopyBounded(d.DevName, v);
        } else if (name == "devtype") {
            d.DevType = CloudDevType(std::atoi(v.c_str()));
        } else if (name == "devip") {
            qelm::CopyBounded(d.IPAddr, v);
        } else if (name == "devwebport") {
            d.WebPort = std::atoi(v.c_str());
        } else if (name == "devptzport") {
            d.PtzPort = std::atoi(v.c_str());
        } else if (name == "devisonline") {
            // Folded to 0 or 1, so a value such as 3 is stored as 1 and a negative one as 0.
            d.Online = std::atoi(v.c_str()) > 0 ? 1 : 0;
        } else if (name == "devvideoport") {
            d.VideoPort = std::atoi(v.c_str());
        } else if (name == "devloginuser") {
            qelm::CopyBounded(d.LoginName, v);
        } else if (name == "devloginpass") {
            // With a vendor number set, the record holds the upper-case MD5 text of the password
            // instead of the password itself; the buffer takes 32 hex digits and the terminator.
            if (g_szVendorNumber[0]) {
                char md5[33];
                Md5HexUpper(v.c_str(), md5);
                qelm::CopyBounded(d.LoginPsw, md5);
            } else {
                qelm::CopyBounded(d.LoginPsw, v);
            }
        } else if (name == "devreginfo") {
            *reg = ParseRegInfo(v);
        }
    }
    return d;
}

// Registers the device with the auxiliary PTZ controller and keeps the handle in d. The record
// must already hold its final address, port and login, since these are passed on here.
void RegisterWithCredentials(DeviceInfo& d)
{
    // Cleared first, so a record that returns early below carries no handle from an earlier
    // registration.
    d.AuxPtzId = 0;
    if (!g_pAuxPtzCtrl || !d.LoginName[0] || !d.LoginPsw[0])
        return;
    d.AuxPtzId = g_pAuxPtzCtrl->AddDevice(d.IPAddr, d.PtzPort, d.LoginName, d.LoginPsw);
    // AddDevice must have run before this and the time-sync call, because SetTimeSync is addressed
    // by the new AuxPtzId.
    GiveDeviceControlStream(g_pAuxPtzCtrl, d);
    const DispInfoSetting& cfg = g_DispInfoSetting;
    g_pAuxPtzCtrl->SetTimeSync(d.AuxPtzId, cfg.SyncTimeEnable, cfg.SyncTimeDiff, cfg.SyncTimeInterval);
}

// Walks g_lstDevInfo without locking, so the caller must hold g_csDevList.
bool HasDevId(const char* devId)
{
    for (const DeviceInfo& d : g_lstDevInfo)
        if (std::strcmp(d.DevId, devId) == 0)
            return true;
    return false;
}

// Run-time state of a removed record that its re-added copy must not keep:
// streams, panes, recording, registrations and the channel count and states
// its removed channel rows had.
void ResetRunState(DeviceInfo& d)
{
    // Only the copy's fields are cleared; nothing is closed or freed here. Name, login, group and
    // the other settings stay, which is what lets the device come back as the operator knew it.
    d.RecFlag = 0;
    d.WatchFlag = 0;
    d.AlarmFlag = 0;
    d.BlinkCount = 0;
    d.BlinkState = 0;
    d.RecTimeDuration = 0;
    d.RecSchemeName[0] = 0;
    d.SavePath[0] = 0;
    d.StreamId1 = 0;
    d.StreamId2 = 0;
    d.P2pLoginId = 0;
    d.AuxPtzId = 0;
    d.BroadcastState = 0;
    d.MotionAlarmType = 0;
    d.IOAlarmType = 0;
    d.OnvifAlarmHandle = 0;
    d.AlarmRecTime = 0;
    d.ChannelStates[0] = 0;
    // Only an NVR's count is dropped; for other device types NVRChannels is carried over.
    if (d.DevType == kDevTypeNvr)
        d.NVRChannels = 0;
    // The copy still holds the removed record's pointers, so they are nulled to keep two records
    // from sharing one event object.
    d.pRtspEvent1 = nullptr;
    d.pRtspEvent2 = nullptr;
}

// The account service's description of a device, as records ready to be
// added (no sinks, no registration yet). Blocks on the network: worker only.
std::vector<DeviceInfo> FetchDescription(const CloudAccount& account, const std::string& devId)
{
    // An empty result covers every failure as well as an answer that lists no devices; the caller
    // can't tell them apart.
    std::vector<DeviceInfo> out;
    std::vector<char> buffer(kCloudRecvSize);
    // Goes in as the buffer's capacity and is read back as the length of the answer; a negative
    // length is treated as an empty body below.
    int length = static_cast<int>(buffer.size());
    if (CloudLoginDevice(account.cloudHost.c_str(), account.cloudPort, account.user.c_str(),
                         account.password.c_str(), devId.c_str(), buffer.data(), &length) != 0)
        return out;
    const std::string body(buffer.data(), static_cast<std::size_t>(length > 0 ? length : 0));
    if (!qelm::XmlNestingWithin(body))
        return out;
    TiXmlDocument doc;
    doc.Parse(body.c_str());
    const TiXmlElement* root = doc.RootElement();
    if (!root)
        return out;

    int err = 0;
    std::string ip, p2pServer, relayList;
    // Entries are gathered first and turned into records after the loop, because ip, p2pserver and
    // relaysvrlist may follow them in the answer. The pointers belong to doc and are valid only
    // while it lives.
    std::vector<const TiXmlElement*> entries;
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const std::string name = e->ValueStr();
        if (name == "err")
            err = Number(e);
        else if (name == "ip")
            ip = Text(e);
        else if (name == "p2pserver")
            p2pServer = Text(e);
        else if (name == "relaysvrlist")
            relayList = Text(e);
        else if (name == "ls")
            entries.push_back(e);
        // The first non-zero err ends the scan and discards entries already gathered. An answer
        // without an err element counts as a success.
        if (err != 0)
            break;
    }
    if (err != 0)
        return out;

    for (const TiXmlElement* ls : entries) {
        // Declared inside the loop so that one entry's registration address can't carry over to
        // the next entry.
        RegInfo reg;
        DeviceInfo d = FromListEntry(ls, &reg);
        // A record without an address is skipped, even if it would have been reached by P2P.
        if (!d.IPAddr[0])
            continue;
        // Marks the record as coming from the cloud account; RemoveCloudDeviceRows removes only
        // records with this set.
        d.nPltDev = 1;
        // When the answer's own ip equals the device's listed address, the address and ports the
        // device registered for itself replace the listed ones. Without a registered address the
        // listed values stay.
        if (!ip.empty() && ip == d.IPAddr && !reg.ip.empty()) {
            qelm::CopyBounded(d.IPAddr, reg.ip);
            d.PtzPort = reg.ptz;
            d.WebPort = reg.web;
            d.VideoPort = reg.video;
        }
        // Must follow the replacement above, since it judges the port that will be used: a listed
        // port of 8000 replaced by a registered 0 makes this a P2P device.
        if (d.PtzPort == 0)
            d.UseP2P = 1;
        if (d.DevType == kDevTypeNvr) {
            d.VisitMod = 1;
            d.RtpOverRtsp = 2;
        } else {
            d.RtpOverRtsp = 1;
        }
        qelm::CopyBounded(d.Resolution, "cif");
        qelm::CopyBounded(d.DefRes, "cif");
        if (!d.DevName[0])
            qelm::CopyBounded(d.DevName, d.DevId);
        qelm::CopyBounded(d.GroupName, "Default");
        // Comes after the NVR branch on purpose: a P2P NVR first gets VisitMod 1 and ends with 3,
        // while its RtpOverRtsp stays 2.
        if (d.UseP2P == 1) {
            d.VisitMod = 3;
            qelm::CopyBounded(d.p2pSvr, p2pServer);
            qelm::CopyBounded(d.p2pSvrList, relayList);
        }
        out.push_back(d);
    }
    return out;
}

// A changed address from a notice's text: five lines "key:value", the
// address first, then the PTZ port, the web port and the video port.
struct MovedAddress {
    std::string ip;
    int ptz = 0, video = 0;
};

// Accepts 0 to 65535 in plain digits and leaves *out alone on failure. The limit of five
// characters keeps atoi from overflowing: "70000" passes the digit test and is refused by the
// range test, "123456" is refused by its length.
bool ParsePort(const std::string& text, int* out)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int v = std::atoi(text.c_str());
    if (v > 65535)
        return false;
    *out = v;
    return true;
}

// Succeeds only if the address and both ports are usable. On failure *out may be partly filled, so
// the caller must not use it.
bool ParseMovedText(const char* text, MovedAddress* out)
{
    std::vector<std::string> lines;
    SplitString(text, "\r\n", 0, lines);
    if (lines.size() != 5)
        return false;
    // Takes what follows the first colon, without the spaces around it: "ptz: 8000 " gives "8000".
    // A line with nothing after the colon gives an empty value and still returns true; the checks
    // below refuse it.
    auto valueOf = [](const std::string& line, std::string* value) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            return false;
        const std::size_t first = line.find_first_not_of(' ', colon + 1);
        const std::size_t last = line.find_last_not_of(' ');
        *value = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
        return true;
    };
    std::string ptz, video;
    if (!valueOf(lines[0], &out->ip) || !valueOf(lines[1], &ptz) || !valueOf(lines[3], &video))
        return false;
    // The size test leaves room for the terminator, so CopyBounded can't shorten the address
    // later. A colon in the value, as in "ip:host:80", is refused because the port has its own
    // line.
    if (out->ip.empty() || out->ip.size() >= sizeof(DeviceInfo::IPAddr) ||
        out->ip.find_first_of(" \t\r\n:") != std::string::npos)
        return false;
    return ParsePort(ptz, &out->ptz) && ParsePort(video, &out->video);
}

} // namespace

// The worker that asks the account service for device descriptions, so the
// UI thread never waits on it. It outlives its CCloudNotices when a request
// is still out at the close; it then only finishes that request and ends.
struct CCloudNotices::DescFetch {
    struct Job {
        std::string devId;
        CloudAccount account;
    };
    // Guards the fields below that both threads touch. It is not held during the network request,
    // so AddDevice on the UI thread never waits for the service.
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::set<std::string> waiting;  // asked or being asked
    bool stop = false;
    // True only while a request is out; the destructor uses it to choose between joining and
    // detaching.
    bool busy = false;
    QObject* context = nullptr;     // null once the owner is gone
    CCloudNotices* notices = nullptr;
    std::thread thread;

    // Thread body. It holds its own shared_ptr, so the lock and queue outlive the CCloudNotices
    // when the thread has been detached.
    static void Run(std::shared_ptr<DescFetch> self)
    {
        std::unique_lock<std::mutex> g(self->lock);
        for (;;) {
            // Stop is tested before the queue, so jobs still waiting at the close are dropped and
            // no new request begins.
            self->wake.wait(g, [&] { return self->stop || !self->jobs.empty(); });
            if (self->stop)
                return;
            Job job = std::move(self->jobs.front());
            self->jobs.pop_front();
            self->busy = true;
            g.unlock();
            auto found = std::make_shared<std::vector<DeviceInfo>>(FetchDescription(job.account, job.devId));
            g.lock();
            self->busy = false;
            // Erased only after the answer is in: a second notice during the request is absorbed,
            // a later one asks again.
            self->waiting.erase(job.devId);
            if (self->stop || !self->context)
                return;
            // Applied on the UI thread; dropped by Qt if the context goes first.
            CCloudNotices* notices = self->notices;
            // Posted with the lock still held. The destructor clears context under the same lock
            // before it destroys m_uiContext, so the object can't vanish between the test above
            // and this call.
            QMetaObject::invokeMethod(
                self->context, [notices, found] { notices->ApplyAddedDevices(*found); }, Qt::QueuedConnection);
        }
    }
};


// Maps the service's type code to the program's DevType, for example 201 to 4. Unknown codes, and
// the 0 that atoi gives for unreadable text, become 0.
int CloudDevType(int code)
{
    switch (code) {
    case 100: return 1;
    case 200:
    case 201:
    case 400: return 4;
    case 300: return 0;
    default: return 0;
    }
}

void NoDeviceServices::DeleteCloudDevice(const char* devId, int)
{
    RemoveCloudDeviceRows(devId);
}

// Removes every cloud record with this id, not just the first; records with nPltDev 0 stay even if
// their id matches.
void RemoveCloudDeviceRows(const char* devId)
{
    if (!devId)
        return;
    std::vector<RemovedDevice> removed;
    {
        qelm::CsLock lock(g_csDevList);
        // RemoveDeviceRecord returns the iterator to go on from, because the current one is no
        // longer usable after the removal.
        for (auto it = g_lstDevInfo.begin(); it != g_lstDevInfo.end();)
            it = it->nPltDev != 0 && std::strcmp(it->DevId, devId) == 0 ? RemoveDeviceRecord(it, &removed)
                                                                         : std::next(it);
    }
    // Done after the lock on the device list is released, from the list gathered while it was
    // held.
    ReportRemovedDevices(removed);
    if (!removed.empty())
        DeviceServices()->ReloadDevTrees();
}

CCloudNotices::CCloudNotices() = default;

CCloudNotices::~CCloudNotices()
{
    // Goes first, because a pending restart timer holds this pointer and would otherwise be able
    // to start a session on a dying object.
    m_timerContext.reset();
    if (m_session)
        m_session->Stop();
    if (m_fetch) {
        bool busy;
        {
            std::lock_guard<std::mutex> g(m_fetch->lock);
            // Set in the same locked step that reads busy. If busy is false here, the worker can
            // only see stop and return, so the join below is short.
            m_fetch->stop = true;
            m_fetch->context = nullptr;
            m_fetch->notices = nullptr;
            busy = m_fetch->busy;
        }
        m_fetch->wake.notify_one();
        // A request still out may wait for the service's time-out: let it end
        // on its own rather than hold the close.
        if (m_fetch->thread.joinable()) {
            if (busy)
                m_fetch->thread.detach();
            else
                m_fetch->thread.join();
        }
    }
    // Destroying the context drops any queued ApplyAddedDevices call, whose lambda holds a raw
    // pointer to this object.
    m_uiContext.reset();
}

// Does nothing while a session exists, so a restart timer firing late can't create a second one.
void CCloudNotices::StartSession()
{
    m_restartPending = false;
    if (m_session || !m_factory)
        return;
    // Taken before the factory runs, so OnCloudLinkEnd measures the whole life of the session,
    // login included.
    m_sessionStart = timeGetTime();
    m_session = m_factory(m_account.user.c_str(), m_account.password.c_str(), m_account.alarmHost.c_str(),
                          m_account.alarmPort, m_owner);
}

void CCloudNotices::CloseSession()
{
    // Cancels a restart that is still waiting; without this the session would come back after it
    // was closed.
    m_timerContext.reset();
    m_restartPending = false;
    if (!m_session)
        return;
    m_session->Logout();
    m_session->Stop();
    m_session.reset();
}

// Doubles the base for each quick end after the first, up to the cap. With a base of 1000 and a
// cap of 60000, the third quick end waits 4000 ms and the seventh 60000 instead of 64000. The loop
// stops at the cap, so a large count can't overflow.
int CCloudNotices::NextBackoffMs() const
{
    long long ms = m_backoffBaseMs;
    for (int i = 1; i < m_quickEnds && ms < m_backoffCapMs; ++i)
        ms *= 2;
    return static_cast<int>(ms < m_backoffCapMs ? ms : m_backoffCapMs);
}

LRESULT CCloudNotices::OnCloudLinkEnd(WPARAM reason, LPARAM)
{
    // A session already replaced or closed may still have queued its end.
    if (!m_session)
        return 0;
    m_session->Stop();
    m_session.reset();
    const int r = static_cast<int>(reason);
    char key[64];
    std::snprintf(key, sizeof key, "OnCloudLinkEnd %d", r);
    QLOG_REPEATED(key, kLogInfo, "alarm server session ended, reason=%d", r);
    // A refused login is shown to the operator and not retried; a new session then needs another
    // call to StartSession.
    if (r == kLinkRefused) {
        DeviceServices()->ShowMsg(IDeviceServices::kMsgMain, 0, kAlarmServerFailed);
        return 0;
    }
    // Unsigned subtraction stays right when the millisecond clock wraps: a start 10 ms before the
    // wrap and an end 20 ms after it give 30.
    const uint32_t lived = timeGetTime() - m_sessionStart;
    if (r != kLinkTimeout && lived < static_cast<uint32_t>(m_backoffCapMs)) {
        // It ended soon after it began (before the network, or on a server
        // answering every login wrongly): restarting at once would spin.
        ++m_quickEnds;
        m_restartPending = true;
        // Replacing the context also cancels an earlier timer, so at most one restart is pending.
        m_timerContext = std::make_unique<QObject>();
        QTimer::singleShot(NextBackoffMs(), m_timerContext.get(), [this] { StartSession(); });
        return 0;
    }
    // A time-out or a session that lasted at least the cap clears the count, so the next quick end
    // starts again from the base delay.
    m_quickEnds = 0;
    StartSession();
    return 0;
}

LRESULT CCloudNotices::OnCloudNotify(WPARAM wParam, LPARAM lParam)
{
    // Takes ownership of the block before any test, so it is freed on every return path. The
    // sender must have allocated it with new[] and must not touch it again.
    std::unique_ptr<uint8_t[]> block(reinterpret_cast<uint8_t*>(lParam));
    if (wParam != 2 || !block)
        return 0;
    if (m_session)
        m_session->NoticeTaken();
    const uint8_t* p = block.get();
    // The largest 64-bit id has 20 decimal digits, so 24 bytes hold it with its terminator.
    char devId[24];
    std::snprintf(devId, sizeof devId, "%llu",
                  static_cast<unsigned long long>(qelm::LoadLE64(p + offsetof(CHS_DevAlarmNotify, devId))));
    const uint32_t type = qelm::LoadLE32(p + offsetof(CHS_DevAlarmNotify, AlarmType));
    const char* rawText = reinterpret_cast<const char*>(p + offsetof(CHS_DevAlarmNotify, text));
    // The text field need not be terminated; strnlen keeps the read within kCloudNoticeTextSize.
    const std::string text(rawText, strnlen(rawText, kCloudNoticeTextSize));
    // text as the system gives it
    WriteLog(kLogInfo, "CIPCClientDlg: recv CHSMSG_DEVALARM_NOTIFY devid=%s, AlarmType=%d.", devId, static_cast<int>(type));

    IDeviceServices* s = DeviceServices();
    switch (type) {
    case kCloudDevAdded:
    case kCloudDevAdded2:
        AddDevice(devId); // the trees follow when the description is in
        break;
    case kCloudDevOnline:
    case kCloudDevOffline: {
        qelm::CsLock lock(g_csDevList);
        for (DeviceInfo& d : g_lstDevInfo)
            if (std::strcmp(d.DevId, devId) == 0) {
                d.Online = type == kCloudDevOnline ? 1 : 0;
                break;
            }
        s->ReloadDevTrees();
        break;
    }
    case kCloudDevMoved:
        // Runs on this thread and finishes before the trees are reloaded, unlike an added device,
        // whose description arrives later.
        ReAddDevice(devId, text.c_str());
        s->ReloadDevTrees();
        break;
    case kCloudDevRemoved:
        s->DeleteCloudDevice(devId, 0);
        break;
    default:
        break;
    }
    return 0;
}

void CCloudNotices::AddDevice(const std::string& devId)
{
    // The worker's state is made on the first added device. Both context and notices are set
    // before the thread exists, so the worker can't see them half filled.
    if (!m_fetch) {
        m_fetch = std::make_shared<DescFetch>();
        m_uiContext = std::make_unique<QObject>();
        m_fetch->context = m_uiContext.get();
        m_fetch->notices = this;
    }
    std::lock_guard<std::mutex> g(m_fetch->lock);
    if (m_fetch->waiting.count(devId))
        return; // asked already: one answer serves both notices
    // The limit counts the request in progress as well as the queued ones, since waiting holds
    // both.
    if (m_fetch->waiting.size() >= kMaxDescriptionsWaiting) {
        QLOG_REPEATED("CloudNotices add dropped", kLogError,
                      "%zu device descriptions wait already, devid=%s not asked",
                      m_fetch->waiting.size(), devId.c_str());
        return;
    }
    m_fetch->waiting.insert(devId);
    // The account is copied into the job, so the worker never reads m_account while the UI thread
    // may change it.
    m_fetch->jobs.push_back({devId, m_account});
    // The thread starts on the first job and is kept for later ones. It blocks on the lock held
    // here until this method returns, then finds the job already queued.
    if (!m_fetch->thread.joinable())
        m_fetch->thread = std::thread(&DescFetch::Run, m_fetch);
    m_fetch->wake.notify_one();
}

std::size_t CCloudNotices::DescriptionsWaiting() const
{
    if (!m_fetch)
        return 0;
    std::lock_guard<std::mutex> g(m_fetch->lock);
    return m_fetch->waiting.size();
}

// Runs on the UI thread with the worker's answer. Each device is added before the next is checked,
// so an id that occurs twice in one answer is added once.
void CCloudNotices::ApplyAddedDevices(std::vector<DeviceInfo>& devices)
{
    bool added = false;
    for (DeviceInfo& d : devices) {
        {
            qelm::CsLock lock(g_csDevList);
            // Known by serial, or already added by an earlier notice.
            if (FindDevice(d.DevSN, 0) || (d.DevId[0] && HasDevId(d.DevId)))
                continue;
        }
        GiveDeviceSinks(d);
        // A P2P record is listed without a PTZ registration here.
        if (d.UseP2P != 1)
            RegisterWithCredentials(d);
        QLOG(kLogInfo, "add cloud device DevId=%s, DevName=%s", d.DevId, d.DevName);
        // The lock was released for the sinks and the registration and is taken again just for the
        // list change.
        qelm::CsLock lock(g_csDevList);
        g_lstDevInfo.push_back(d);
        DevListChanged();
        added = true;
    }
    if (added)
        DeviceServices()->ReloadDevTrees();
}

// Moves a known device to a new address by removing its record and adding an altered copy at the
// end of the list. An unknown id is ignored.
void CCloudNotices::ReAddDevice(const std::string& devId, const char* text)
{
    DeviceInfo copy{};
    bool found = false;
    {
        qelm::CsLock lock(g_csDevList);
        for (const DeviceInfo& d : g_lstDevInfo)
            if (devId == d.DevId) {
                // A copy by value, since the record itself is destroyed by the removal below.
                copy = d;
                found = true;
                break;
            }
    }
    if (!found)
        return;
    // Read the new address before anything goes: a text we cannot read must
    // not cost the operator the device.
    MovedAddress moved;
    if (!ParseMovedText(text, &moved)) {
        QLOG(kLogError, "address change of devid=%s not readable, device kept", devId.c_str());
        return;
    }
    RemoveDeviceById(devId.c_str());

    // Must come before the sinks and the registration, which fill in fields that this clears.
    ResetRunState(copy);
    qelm::CopyBounded(copy.IPAddr, moved.ip);
    copy.PtzPort = moved.ptz;
    copy.VideoPort = moved.video;
    GiveDeviceSinks(copy);
    RegisterWithCredentials(copy);
    qelm::CsLock lock(g_csDevList);
    g_lstDevInfo.push_back(copy);
    DevListChanged();
}
