// Pane patrol: a pane shows the cameras of its player-screen tour one after
// the other. A 1 s multimedia timer per grid counts the seconds of every
// patrolling pane and posts the next online camera's name to the grid; the
// grid opens it on the UI thread.
//
// Lock order, everywhere: g_csDevList, then the grid's patrol mutex.
#include "core/devinfo.h"
#include "core/helpers.h"
#include "core/log.h"
#include "liveview/live_view_host.h"
#include "liveview/patrol_tours.h"
#include "liveview/video_manager_dlg.h"
#include "platform/jthread/jmutexautolock.h"
#include "platform/message.h"
#include "platform/mmtimer.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "res/strings.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <iterator>
#include <vector>
#include <cstring>
#include <string>

namespace {

constexpr UINT kStrPatrolEmpty = 442;
constexpr size_t kStepTextSize = 256;

void CB_Patrol(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    if (auto* grid = reinterpret_cast<CVideoManagerDlg*>(user))
        grid->PatrolPass();
}

// A local camera's key: "IPAddr:DevName" for an NVR channel row, else DevName.
std::string LocalKey(const DeviceInfo& d)
{
    if (d.DevType == kDevTypeNvr)
        return std::string(d.IPAddr) + ":" + d.DevName;
    return d.DevName;
}

struct NameParts {
    std::string tail, prefix;
    bool relay = false;
};

// The parent server's entry a relay patrol point names: "%s:%s:%s" (Mac, Ip,
// DevName) for a recorder's entry, "%s:%s" (Mac, DevName) for the others.
const RelayDevItem* FindRelayPoint(const char* name)
{
    std::lock_guard<std::recursive_mutex> lock(g_csRelayServer);
    for (const Qelm2Node& s : g_lstRelayServer) {
        if (!s.pDevList)
            continue;
        for (const RelayDevItem& e : *s.pDevList) {
            const std::string key = e.Type == 4 ? std::string(e.Mac) + ":" + e.Ip + ":" + e.DevName
                                                : std::string(e.Mac) + ":" + e.DevName;
            if (key == name)
                return &e;
        }
    }
    return nullptr;
}

NameParts SplitName(const char* name)
{
    NameParts p;
    const std::string n = name ? name : "";
    const size_t colon = n.rfind(':');
    if (colon != std::string::npos && colon > 0) {
        p.tail = n.substr(colon + 1);
        p.prefix = n.substr(0, colon);
        const size_t inner = p.prefix.find(':', 1);
        p.relay = inner != std::string::npos;
    }
    return p;
}

bool IsNvrChannelTail(const std::string& tail)
{
    if (tail.empty())
        return false;
    for (const DeviceInfo& d : g_lstDevInfo)
        if (tail == d.DevName && d.DevType == kDevTypeNvr && d.CurNVRChannel > 0)
            return true;
    return false;
}

// Caller holds g_csDevList.
DeviceInfo* FindLocal(const char* name)
{
    for (DeviceInfo& d : g_lstDevInfo)
        if (LocalKey(d) == name)
            return &d;
    return nullptr;
}

} // namespace

void CVideoManagerDlg::StartPatrolTimer()
{
    m_PatrolMutex.Init();
    for (int i = 0; i < kPaneCount; ++i)
        m_PatrolInfo[i].wndNum = i + 1;
    TIMECAPS caps{};
    UINT resolution = 1;
    if (timeGetDevCaps(&caps, sizeof caps) == TIMERR_NOERROR) {
        resolution = caps.wPeriodMin > 1 ? caps.wPeriodMin : 1;
        if (caps.wPeriodMax < resolution)
            resolution = caps.wPeriodMax;
    }
    m_nPatrolResolution = resolution;
    timeBeginPeriod(resolution);
    m_nPatrolTimer = timeSetEvent(1000, resolution, CB_Patrol, reinterpret_cast<DWORD_PTR>(this), TIME_PERIODIC);
}

// Waits for a running pass: never call it holding g_csDevList or the mutex.
void CVideoManagerDlg::StopPatrolTimer()
{
    if (m_nPatrolTimer) {
        timeKillEvent(m_nPatrolTimer);
        m_nPatrolTimer = 0;
        timeEndPeriod(m_nPatrolResolution);
    }
}

bool CVideoManagerDlg::IsPatrolActive(int index) const
{
    return index >= 0 && index < kPaneCount && m_PatrolInfo[index].active;
}

WndPatrolInfo CVideoManagerDlg::PatrolInfo(int index)
{
    if (index < 0 || index >= kPaneCount)
        return {};
    JMutexAutoLock lock(m_PatrolMutex);
    return m_PatrolInfo[index];
}

void CVideoManagerDlg::PatrolPass()
{
    if (!m_bInitialised)
        return;
    struct Step {
        int index;
        std::string name;
        int stay;
    };
    std::vector<Step> steps;
    {
        qelm::CsLock devLock(g_csDevList);
        JMutexAutoLock lock(m_PatrolMutex);
        for (int i = 0; i < kPaneCount; ++i) {
            WndPatrolInfo& w = m_PatrolInfo[i];
            if (!w.active || w.paused || w.points.empty())
                continue;
            const int n = int(w.points.size());
            auto pointAt = [&w](int k) {
                auto it = w.points.begin();
                std::advance(it, k);
                return it;
            };
            bool found = false;
            if (w.curPoint == -1) {
                for (int k = 0; k < n && !found; ++k)
                    if (IsPatrolPointOnline(pointAt(k)->name)) {
                        w.curPoint = k;
                        found = true;
                    }
            } else {
                ++w.tickCount;
                if (w.tickCount < w.stayTime)
                    continue;
                for (int k = 0; k < n && !found; ++k) {
                    w.curPoint = w.curPoint + 1 >= n ? 0 : w.curPoint + 1;
                    w.tickCount = 0;
                    found = IsPatrolPointOnline(pointAt(w.curPoint)->name) != FALSE;
                }
            }
            if (!found)
                continue;
            const WndPatrolPoint p = *pointAt(w.curPoint);
            w.stayTime = p.stayTime;
            if (p.name[0])
                steps.push_back({i, p.name, p.stayTime});
        }
    }
    for (const Step& s : steps) {
        // Logged before the post: the UI thread may open the point at once.
        // text as the system gives it
        WriteLog(kLogInfo, "CB_Patrol:Add a patrol point watch, DevName = %s, staytime = %d", s.name.c_str(), s.stay);
        char* text = new char[kStepTextSize]();
        qelm::CopyBounded(text, kStepTextSize, s.name.c_str());
        if (!::PostMessage(m_hWnd, WM_PATROL_STEP, WPARAM(s.index), reinterpret_cast<LPARAM>(text),
                           [](WPARAM, LPARAM l) { delete[] reinterpret_cast<char*>(l); }))
            delete[] text;
    }
}

BOOL CVideoManagerDlg::IsPatrolPointOnline(const char* name)
{
    if (!name || !*name)
        return FALSE;
    qelm::CsLock devLock(g_csDevList);
    const NameParts parts = SplitName(name);
    const bool nvr = IsNvrChannelTail(parts.tail);
    if (parts.tail.empty() || (nvr && !parts.relay)) {
        const DeviceInfo* d = FindLocal(name);
        return d && d->Online != 0 ? TRUE : FALSE;
    }
    const RelayDevItem* item = FindRelayPoint(name);
    return item && item->State != 0 ? TRUE : FALSE;
}

int CVideoManagerDlg::OnPatrolWatch(int index, const char* name)
{
    CVideoWnd* pane = GetPane(index);
    if (!pane || !name)
        return -1;
    {
        // A step queued before the pane's patrol stopped or moved on is stale.
        JMutexAutoLock lock(m_PatrolMutex);
        const WndPatrolInfo& w = m_PatrolInfo[index];
        bool current = false;
        if (w.active && w.curPoint >= 0 && w.curPoint < int(w.points.size())) {
            auto it = w.points.begin();
            std::advance(it, w.curPoint);
            current = std::strcmp(it->name, name) == 0;
        }
        if (!current)
            return -1;
    }
    ILiveViewHost* host = LiveViewHost();
    if (index == m_nSelected) {
        if (m_bTalkOn)
            OnSpeak();
        if (m_bSoundOn)
            OnSound();
    }
    if (pane->IsManualRecord()) {
        pane->StopManualRec();
        if (index == m_nSelected)
            host->SetRecordButton(kImgRecordOff, kStrRecordStart);
    }
    // Another pane showing this relay point's channel gives it up: the
    // parent serves one invitation per channel.
    if (const RelayDevItem* item = FindRelayPoint(name)) {
        const std::string tail = SplitName(name).tail;
        for (int i = 0; i < kPaneCount; ++i) {
            CVideoWnd* other = m_pVideoWnd[i];
            if (!other || i == index || !other->IsRelayOn())
                continue;
            const RelayDevItem& n = other->RelayCopy();
            if (std::strcmp(n.Mac, item->Mac) != 0 || std::strcmp(n.Ip, item->Ip) != 0 || tail != n.DevName)
                continue;
            if (other->IsRelaySoundOn()) {
                other->OpenSound();
                m_bSoundOn = 0;
            }
            other->CloseRelayVideo();
        }
    }
    for (int i = 0; i < kPaneCount; ++i) {
        CVideoWnd* other = m_pVideoWnd[i];
        if (!other || i == index || !other->IsWatching() || std::strcmp(other->DevCopy().DevName, name) != 0)
            continue;
        if (other->IsManualRecord())
            other->StopManualRec();
        if (other->IsTalkOn()) {
            other->ToggleSpeak();
            m_bTalkOn = 0;
            host->SetTalkButtonImage(kImgTalkOff);
        }
        if (other->IsSoundOn()) {
            other->OpenSound();
            m_bSoundOn = 0;
            host->SetSoundButtonImage(kImgSoundOff);
        }
        break;
    }
    const NameParts parts = SplitName(name);
    qelm::CsLock devLock(g_csDevList);
    const bool nvr = IsNvrChannelTail(parts.tail);
    if (parts.tail.empty() || (nvr && !parts.relay)) {
        DeviceInfo* d = FindLocal(name);
        if (!d)
            return -1;
        return OpenPatrolPoint(index, d);
    }
    const RelayDevItem* item = FindRelayPoint(name);
    if (!item)
        return 0;
    // The pane keeps its picture until the answer comes (FindPatrolWnd).
    char relayName[260];
    std::snprintf(relayName, sizeof relayName, "%s:%s", item->Mac, item->Ip);
    int channel = 0;
    if (item->Type == 0 || item->Type == 4) {
        const size_t dash = parts.tail.rfind('-');
        channel = std::atoi(dash == std::string::npos ? parts.tail.c_str() : parts.tail.c_str() + dash + 1);
    }
    TS_InviteDeviceVideo(CVideoWnd::GetRelayServerHandle(item->Mac), relayName, item->StreamFlag, channel);
    QLOG(kLogInfo, "relay point %s invited, channel %d", name, channel);
    return 0;
}

// Caller holds g_csDevList. The patrol never closes a camera another pane
// of the grid showed: it takes the picture over, and gives it back when it
// moves on.
int CVideoManagerDlg::OpenPatrolPoint(int index, DeviceInfo* d)
{
    CVideoWnd* pane = m_pVideoWnd[index];
    const auto shows = [d](const CVideoWnd* p) {
        return p && p->IsWatching() && std::strcmp(p->DevCopy().DevName, d->DevName) == 0 &&
               std::strcmp(p->DevCopy().DevId, d->DevId) == 0;
    };
    if (shows(pane))
        return 0; // already on it: reopening would only blank it
    GiveBackTakenCamera(index);
    if (m_panesBeforePatrol.empty())
        m_panesBeforePatrol.assign(kPaneCount, {});
    for (int i = 0; i < kPaneCount; ++i)
        if (i != index && shows(m_pVideoWnd[i]) && !IsPatrolActive(i))
            m_panesBeforePatrol[size_t(i)] = {d->DevId, d->DevName, m_pVideoWnd[i]->DevCopy().Resolution};
    return pane->AddWatch(d, 0);
}

// Caller holds g_csDevList. The camera pane index shows goes back to a free
// pane that showed it before the patrol took it over.
void CVideoManagerDlg::GiveBackTakenCamera(int index)
{
    const CVideoWnd* pane = m_pVideoWnd[index];
    if (!pane || !pane->IsWatching() || m_panesBeforePatrol.empty())
        return;
    const DeviceInfo& shown = pane->DevCopy();
    for (int i = 0; i < kPaneCount; ++i) {
        const PaneBeforePatrol& b = m_panesBeforePatrol[size_t(i)];
        CVideoWnd* owner = m_pVideoWnd[i];
        if (i == index || !owner || !owner->IsFree() || IsPatrolActive(i) || b.devId != shown.DevId ||
            b.devName != shown.DevName)
            continue;
        if (std::unique_ptr<DeviceInfo> want = ListedBeforePatrol(b)) {
            QLOG(kLogInfo, "patrol of pane %d gives %s back to pane %d", index, b.devName.c_str(), i);
            owner->AddWatch(want.get(), 0); // takes the render over, the stream stays
        }
        return;
    }
}

// Caller holds g_csDevList. A copy of the listed record of what a pane
// showed before the patrol, asking for the stream the pane asked for.
std::unique_ptr<DeviceInfo> CVideoManagerDlg::ListedBeforePatrol(const PaneBeforePatrol& b)
{
    for (const DeviceInfo& d : g_lstDevInfo)
        if (b.devId == d.DevId && b.devName == d.DevName) {
            auto want = std::make_unique<DeviceInfo>(d);
            qelm::CopyBounded(want->Resolution, sizeof want->Resolution, b.resolution);
            return want;
        }
    return nullptr;
}

int CVideoManagerDlg::StartPatrol(int index)
{
    if (!m_bInitialised) {
        // text as the system gives it
        WriteLog(kLogNotice, "Error , Function Interface Not Init");
        return -1;
    }
    JMutexAutoLock lock(m_PatrolMutex);
    if (index < 0 || index >= kPaneCount)
        return -1;
    WndPatrolInfo& w = m_PatrolInfo[index];
    if (w.active || w.points.empty())
        return -1;
    // text as the system gives it
    WriteLog(kLogInfo, "Start Patrol %d", index);
    w.active = 1;
    w.paused = 0;
    w.curPoint = -1;
    w.tickCount = 0;
    return 0;
}

// Every end of a pane's patrol comes here, so the camera the patrol took
// from another pane always goes back there (while that pane is free), on the
// stream it had all along. Returns with the pane free when it did.
int CVideoManagerDlg::StopPatrol(int index)
{
    if (!m_bInitialised) {
        // text as the system gives it
        WriteLog(kLogNotice, "Error , Function Interface Not Init");
        return -1;
    }
    if (index < 0 || index >= kPaneCount)
        return 0;
    qelm::CsLock devLock(g_csDevList);
    bool stopped = false;
    {
        JMutexAutoLock lock(m_PatrolMutex);
        WndPatrolInfo& w = m_PatrolInfo[index];
        if (w.active) {
            // text as the system gives it
            WriteLog(kLogInfo, "Stop Patrol %d", index);
            w.active = 0;
            w.curPoint = -1;
            w.stayTime = 0;
            w.tickCount = 0;
            w.paused = 0;
            w.points.clear();
            stopped = true;
        }
    }
    if (stopped)
        GiveBackTakenCamera(index);
    return 0;
}

BOOL CVideoManagerDlg::FindPatrolWnd(const char* name, int* index)
{
    if (!name)
        return FALSE;
    JMutexAutoLock lock(m_PatrolMutex);
    for (int i = 0; i < kPaneCount; ++i) {
        const WndPatrolInfo& w = m_PatrolInfo[i];
        if (!w.active || w.paused || w.curPoint < 0 || w.curPoint >= int(w.points.size()))
            continue;
        auto it = w.points.begin();
        std::advance(it, w.curPoint);
        if (std::strcmp(it->name, name) == 0) {
            if (index)
                *index = i;
            return TRUE;
        }
    }
    return FALSE;
}

int CVideoManagerDlg::AddPatrolPoint(int index, const WndPatrolPoint& point)
{
    if (!m_bInitialised) {
        // text as the system gives it
        WriteLog(kLogNotice, "Error , Function Interface Not Init");
        return -1;
    }
    JMutexAutoLock lock(m_PatrolMutex);
    if (index < 0 || index >= kPaneCount)
        return 0;
    WndPatrolInfo& w = m_PatrolInfo[index];
    for (WndPatrolPoint& p : w.points)
        if (std::strcmp(p.name, point.name) == 0) {
            p.stayTime = point.stayTime;
            return 0;
        }
    w.points.push_back(point);
    // text as the system gives it
    WriteLog(kLogInfo, "Add Patrol Point %d, point count = %d", index, int(w.points.size()));
    return 0;
}

int CVideoManagerDlg::DeletePatrolPoint(int index, const char* name)
{
    if (!m_bInitialised) {
        // text as the system gives it
        WriteLog(kLogNotice, "Error , Function Interface Not Init");
        return -1;
    }
    JMutexAutoLock lock(m_PatrolMutex);
    if (index < 0 || index >= kPaneCount || !name)
        return 0;
    WndPatrolInfo& w = m_PatrolInfo[index];
    for (auto it = w.points.begin(); it != w.points.end(); ++it)
        if (std::strcmp(it->name, name) == 0) {
            w.points.erase(it);
            // text as the system gives it
            WriteLog(kLogInfo, "delete Patrol Point %d, DevName=%s", index, name);
            break;
        }
    return 0;
}

void CVideoManagerDlg::RememberPanesBeforePatrol()
{
    m_panesBeforePatrol.assign(kPaneCount, {});
    for (int i = 0; i < kPaneCount; ++i) {
        const CVideoWnd* pane = m_pVideoWnd[i];
        if (!pane || !pane->IsWatching())
            continue;
        const DeviceInfo& d = pane->DevCopy();
        m_panesBeforePatrol[i] = {d.DevId, d.DevName, d.Resolution};
    }
}

void CVideoManagerDlg::RestorePanesAfterPatrol()
{
    if (m_panesBeforePatrol.empty())
        return;
    const std::vector<PaneBeforePatrol> before = std::move(m_panesBeforePatrol);
    m_panesBeforePatrol.clear();
    auto shows = [this](int i, const PaneBeforePatrol& b) {
        const CVideoWnd* pane = m_pVideoWnd[i];
        return pane && pane->IsWatching() && b.devId == pane->DevCopy().DevId &&
               b.devName == pane->DevCopy().DevName;
    };
    // Panes that show something else give it up first, so that each camera
    // is free to go back where it was.
    for (int i = 0; i < kPaneCount; ++i)
        if (m_pVideoWnd[i] && m_pVideoWnd[i]->IsWatching() && !shows(i, before[size_t(i)]))
            m_pVideoWnd[i]->StopWatch(1);
    const int selected = m_nSelected;
    for (int i = 0; i < kPaneCount; ++i) {
        const PaneBeforePatrol& b = before[size_t(i)];
        if (b.devId.empty() || shows(i, b))
            continue;
        std::unique_ptr<DeviceInfo> want;
        {
            qelm::CsLock devLock(g_csDevList);
            want = ListedBeforePatrol(b);
        }
        if (want)
            AddWatch(i, want.get(), 0, 0, 0, 0, 0, 0);
    }
    if (CVideoWnd* sel = GetPane(m_nSelected))
        sel->SetSelected(0);
    m_nSelected = selected;
    if (CVideoWnd* sel = GetPane(m_nSelected))
        sel->SetSelected(1);
    QLOG(kLogInfo, "panes as before the patrol.");
}

int CVideoManagerDlg::TogglePatrol()
{
    ILiveViewHost* host = LiveViewHost();
    bool patrolling = false;
    for (int i = 0; i < kPaneCount; ++i)
        patrolling = patrolling || IsPatrolActive(i);
    if (!patrolling)
        RememberPanesBeforePatrol();
    std::string screen;
    if (host->MainGrid() == this || (!host->MainGrid() && m_nMonitorNum == 0)) {
        screen = "Player";
    } else {
        int k = 0;
        for (CVideoManagerDlg* g : host->ExtGrids()) {
            ++k;
            if (g == this && g == host->ActiveVideoMgr() && k <= 3)
                screen = "PlayerEx" + std::to_string(k);
        }
    }
    bool done = false;
    for (int i = 0; i < m_nShownCount && i < kPaneCount; ++i) {
        if (IsPatrolActive(i)) {
            StopPatrol(i);
            host->SetPatrolButtonImage(kImgPatrolOff);
            done = true;
            continue;
        }
        StopPatrol(i);
        bool appended = false;
        if (!screen.empty()) {
            JMutexAutoLock lock(m_PatrolMutex);
            for (const PatrolTour& tour : PatrolTours()) {
                const std::string name = tour.name;
                const size_t dash = name.find('-');
                if (dash == std::string::npos)
                    continue;
                if (name.substr(0, dash) != screen || std::atoi(name.c_str() + dash + 1) - 1 != i)
                    continue;
                for (const PatrolPoint& pt : tour.points) {
                    WndPatrolPoint p;
                    qelm::CopyBounded(p.name, sizeof p.name, pt.DevName[0]);
                    p.stayTime = std::atoi(pt.StayTime);
                    m_PatrolInfo[i].points.push_back(p);
                    appended = true;
                }
                done = true;
            }
        }
        StartPatrol(i);
        if (appended)
            host->SetPatrolButtonImage(kImgPatrolOn);
    }
    if (!done)
        ShowMsgW(LoadResStringW(kStrPatrolEmpty));
    bool stillPatrolling = false;
    for (int i = 0; i < kPaneCount; ++i)
        stillPatrolling = stillPatrolling || IsPatrolActive(i);
    if (!stillPatrolling)
        RestorePanesAfterPatrol();
    return 0;
}
