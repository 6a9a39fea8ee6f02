// The recording scheduler and alarm-triggered recording.
#include "media/rec_scheme_manager.h"

#include "core/dev_index.h"

#include "core/log.h"
#include "core/userinfo.h"
#include "media/control_wrappers.h"
#include "media/rec_targets.h"
#include "media/rtsp_events.h"
#include "media/sink_targets.h"
#include "platform/clock.h"
#include "platform/cs_waiters.h"
#include "platform/message.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/text.h"

#include <sys/stat.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024ull * 1024ull;
// A storage with less free space than this is low: the plan's path rules move on.
constexpr std::uint64_t kLowStorageGiB = 5;

// Keeps a sink alive while queued work uses it outside g_csDevList.
class SinkUse {
public:
    // Taken under g_csDevList, while the record still holds the sink, and released when the last
    // job or queued apply sharing it through a shared_ptr is destroyed. Without it the sink could
    // go between the unlock and the job that calls it.
    explicit SinkUse(CRtspEvents* sink) : m_sink(sink)
    {
        if (m_sink)
            m_sink->AddUse();
    }
    ~SinkUse()
    {
        if (m_sink)
            m_sink->ReleaseUse();
    }
    SinkUse(const SinkUse&) = delete;
    SinkUse& operator=(const SinkUse&) = delete;
    CRtspEvents* get() const { return m_sink; }

private:
    CRtspEvents* m_sink;
};

// Turns a name into exactly one folder level, so that a device name cannot add levels or climb out
// of the storage: "Gate/1" becomes "Gate_1", ".." becomes "_.." and an empty name becomes "_".
std::string SafeComponent(const char* text)
{
    std::string out;
    for (const char* p = text; *p; ++p)
        out.push_back(*p == '/' || *p == '\\' ? '_' : *p);
    if (out.empty() || out == "." || out == "..")
        out = "_" + out;
    return out;
}

// Paths are numbered 1 to 3 as in CurStoragePath. Another number gives an empty string, never
// null, so callers may test the first character without a range check.
const char* StoragePathOf(const RecScheme& plan, int n)
{
    switch (n) {
    case 1:
        return plan.StoragePath1;
    case 2:
        return plan.StoragePath2;
    case 3:
        return plan.StoragePath3;
    default:
        return "";
    }
}

// The one readiness test of every recording start (see
// CRtspEvents::Recordable): a sink that will not be recorded as it is says
// why once, and sets refused so that the caller does not log it as waiting.
bool SinkReady(CRtspEvents* s, const RecScheme& plan, const char* devName, bool* refused = nullptr)
{
    if (!s)
        return false;
    using R = CRtspEvents::RecordReadiness;
    const R r = s->CheckRecordable(plan.ReccordType, plan.RecAudio, devName);
    // Set to true but never back to false, so one flag can be passed through the checks of both
    // sinks and still tell that either was refused.
    if (refused && (r == R::kSoundNotRecorded || r == R::kSoundOnlyNotHeld))
        *refused = true;
    return r == R::kReady;
}

// A plan's segment runs at this day of the week (1 = Sunday) and second of the day.
bool SegmentRunning(const RecTime& seg, int wday, int tod)
{
    if (seg.StartTime == kInvalidTimeOfDay || seg.EndTime == kInvalidTimeOfDay)
        return false;
    // Both ends are excluded: a segment from 28800 to 43200 (08:00 to 12:00) runs from second
    // 28801 to 43199. DayOfWeek 8 matches every day.
    return (seg.DayOfWeek == wday || seg.DayOfWeek == 8) && seg.StartTime < tod && tod < seg.EndTime;
}

// D's recording lost its file or folder and the sink cannot make the folder
// again (an atomic read: asked of every recording on every pass).
bool RecordFolderFailed(const DeviceInfo& d)
{
    for (const CRtspEvents* s : {d.pRtspEvent1, d.pRtspEvent2})
        if (s && s->IsRecording() && s->IsRecordFolderFailed())
            return true;
    return false;
}

// Motion (StartType 1) and IO (2) plans are the ones an alarm starts.
bool AlarmStarted(const RecScheme& plan)
{
    return plan.StartType == 1 || plan.StartType == 2;
}

// A raised alarm can start a recording only while a switched-on alarm plan
// has a segment running; otherwise no record needs to be looked at for it.
bool AlarmPlanRunning(int wday, int tod)
{
    for (const RecScheme* plan : g_lstRecSchemeInfo) {
        if (!plan || !plan->OnOff || !AlarmStarted(*plan))
            continue;
        for (const RecTime& seg : plan->lstRecTime)
            if (SegmentRunning(seg, wday, tod))
                return true;
    }
    return false;
}

} // namespace

// --- folders ------------------------------------------------------------------------------------

std::string RecSafeFolderName(const char* text)
{
    return SafeComponent(text ? text : "");
}

// An NVR's folder carries its DevId as well: DevId "7" and DevName "Gate-3" give "7-Gate-3", while
// another type of device with that name gets "Gate-3". FolderMemo::Holds compares DevId under the
// same condition; the two must change together.
std::string RecDeviceFolderName(const DeviceInfo& dev)
{
    if (dev.DevType == kDevTypeNvr)
        return SafeComponent((std::string(dev.DevId) + "-" + dev.DevName).c_str());
    return SafeComponent(dev.DevName);
}

// The word is a folder name in the record path, so changing one parts new recordings from those
// already stored. Null means a StartType without a folder, and DeviceStepsLocked then leaves the
// device alone.
const char* RecKindWord(int startType)
{
    switch (startType) {
    case 0:
        return "Schedule";
    case 1:
        return "Motion";
    case 2:
        return "IO";
    default:
        return nullptr;
    }
}

std::string RecordFolderPath(const char* storagePath, const std::string& devFolder, const char* kind,
                             const std::tm& date)
{
    // Month and day have no leading zeros, and std::tm counts years from 1900 and months from 0:
    // tm_year 124, tm_mon 2, tm_mday 5 end the path in 2024\3\5\. RecordStorageRoot counts on the
    // number and order of these levels.
    return qelm::MakePath("%s\\%s\\Local\\%s\\%d\\%d\\%d\\", RecordRootFolder(storagePath).c_str(),
                          devFolder.c_str(), kind, date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
}

bool CRecSchemeManager::FolderMemo::Holds(const DeviceInfo& d, const char* storagePath, const char* kindWord,
                                          const std::tm& date) const
{
    return kind == kindWord && year == date.tm_year && yday == date.tm_yday && devType == d.DevType &&
           devName == d.DevName && (d.DevType != kDevTypeNvr || devId == d.DevId) && storage == storagePath;
}

bool CRecSchemeManager::FolderMemo::WaitLogDue(std::uint32_t now)
{
    // The unsigned difference stays right when the tick counter wraps: logged at 0xFFFFFFFB and
    // asked at 5 gives 10.
    if (waitLogged && now - waitLoggedAt < kLogRepeatMs)
        return false;
    waitLogged = true;
    waitLoggedAt = now;
    return true;
}

// Returns the device's memo for the date's folder, building the path only when something it
// depends on has changed. The reference points into m_folders, which the next call may clear after
// a list change, so it must not outlive the hold on g_csDevList or go into a job.
CRecSchemeManager::FolderMemo& CRecSchemeManager::FolderLocked(const DeviceInfo& d, const char* storage, const char* kind,
                                                   const std::tm& date)
{
    // A record gone from the list may leave its address to a new one: the
    // memo is checked against the record anyway, and forgotten when the list changes.
    if (m_foldersListChanges != DevListChangeCount()) {
        m_folders.clear();
        m_foldersListChanges = DevListChangeCount();
    }
    FolderMemo& m = m_folders[&d];
    if (!m.Holds(d, storage, kind, date)) {
        m.devName = d.DevName;
        m.devId = d.DevId;
        m.devType = d.DevType;
        m.storage = storage;
        m.kind = kind;
        m.year = date.tm_year;
        m.yday = date.tm_yday;
        m.folder = RecordFolderPath(storage, RecDeviceFolderName(d), kind, date);
        m.made = false;
        m.waitLogged = false;
        ++m_foldersBuilt;
    }
    return m;
}

// The storage folder of a record folder "<storage>/Record/<device>/Local/<kind>/Y/M/D";
// empty for any other folder.
std::string RecordStorageRoot(const std::string& folder)
{
    std::vector<std::string> parts;
    size_t at = 0;
    // Empty parts are dropped, so doubled or trailing slashes do not shift the count from the end
    // that the test below relies on.
    while (at <= folder.size()) {
        const size_t slash = folder.find('/', at);
        const size_t end = slash == std::string::npos ? folder.size() : slash;
        if (end > at)
            parts.push_back(folder.substr(at, end - at));
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    const size_t n = parts.size();
    // Counted from the end, as the storage may be at any depth.
    // "/mnt/a/Record/cam/Local/Motion/2024/3/5" has 9 parts: part 2 is "Record", part 4 is
    // "Local", and the two before "Record" give "/mnt/a/". The n < 7 test comes first because n is
    // unsigned and n - 7 would wrap.
    if (n < 7 || parts[n - 7] != "Record" || parts[n - 5] != "Local")
        return {};
    std::string root = folder[0] == '/' ? "/" : "";
    for (size_t i = 0; i + 7 < n; ++i)
        root += parts[i] + "/";
    return root.empty() ? std::string(".") : root;
}

bool MakeRecordFolder(const std::string& folder, std::string* why)
{
    // Resolved before the storage is looked for, since RecordStorageRoot splits on '/' and finds
    // no levels in a path written with '\'.
    const std::string p = qelm::ResolveDrivePath(folder);
    return qelm::MakeFolders(p, RecordStorageRoot(p), why);
}

RecordFolderState ReadyRecordFolder(const std::string& folder, std::string* why)
{
    if (!MakeRecordFolder(folder, why))
        return RecordFolderState::kNotMade;
    const int err = qelm::FolderRefusesFiles(qelm::ResolveDrivePath(folder));
    // A full disk or a used-up quota still counts as ready. Space is judged by the free bytes in
    // StoragePathRulesLocked; reporting it here would make MakeFolderOn mark the storage as
    // unusable.
    if (err == 0 || err == ENOSPC || err == EDQUOT)
        return RecordFolderState::kReady;
    if (why)
        *why = std::strerror(err);
    return RecordFolderState::kTakesNoFile;
}

bool CRecSchemeManager::CreateDirPath(const char* path)
{
    if (!path || !*path)
        return false;
    std::string why;
    if (MakeRecordFolder(path, &why))
        return true;
    // Asked again on every pass while the folder cannot be made.
    const std::string p = qelm::ResolveDrivePath(path);
    QLOG_REPEATED(("mkdir " + p).c_str(), kLogError, "cannot make the folder %s: %s", p.c_str(), why.c_str());
    return false;
}

// Makes the folder and tries it for files, and on failure puts the storage into m_unmakeable,
// which the next PassLocked takes over so that the plan's path rules avoid it. It runs in jobs,
// without g_csDevList, so m_madeLock guards the set.
bool CRecSchemeManager::MakeFolderOn(const std::string& folder, const std::string& storage)
{
    std::string why;
    const RecordFolderState state = folder.empty() ? RecordFolderState::kNotMade : ReadyRecordFolder(folder, &why);
    if (state == RecordFolderState::kReady)
        return true;
    // Asked again on every pass while the folder cannot be used.
    if (!folder.empty()) {
        const std::string p = qelm::ResolveDrivePath(folder);
        if (state == RecordFolderState::kNotMade)
            QLOG_REPEATED(("mkdir " + p).c_str(), kLogError, "cannot make the folder %s: %s", p.c_str(), why.c_str());
        else
            QLOG_REPEATED(("mkfile " + p).c_str(), kLogError, "the folder %s takes no record file: %s", p.c_str(),
                          why.c_str());
    }
    std::lock_guard<std::mutex> g(m_madeLock);
    m_unmakeable.insert(storage);
    return false;
}

void CRecSchemeManager::QueueWaitingFolder(const std::string& folder, const std::string& storage, Jobs& jobs,
                                           bool* made)
{
    if (folder.empty() || (made && *made))
        return;
    {
        // Made already: a site of waiting devices queues no job per device and pass.
        std::lock_guard<std::mutex> g(m_madeLock);
        if (m_made.count(folder)) {
            if (made)
                *made = true;
            return;
        }
    }
    // The job gets copies of both strings and no pointer to the memo, which may be rebuilt or
    // cleared before the job runs.
    jobs.push_back([this, folder, storage] { MakeWaitingFolder(folder, storage); });
}

void CRecSchemeManager::MakeWaitingFolder(const std::string& folder, const std::string& storage)
{
    // Every pass asks again for each device still waiting; the walk down the
    // folders is made once a day (a start makes its folder again anyway).
    {
        std::lock_guard<std::mutex> g(m_madeLock);
        if (m_made.count(folder))
            return;
    }
    if (!MakeFolderOn(folder, storage))
        return;
    std::lock_guard<std::mutex> g(m_madeLock);
    // Day folders would pile up without end; forgetting them all costs at most one more walk for a
    // folder that is asked for again.
    if (m_made.size() >= kFoldersRemembered)
        m_made.clear();
    m_made.insert(folder);
}

// --- thread -------------------------------------------------------------------------------------

CRecSchemeManager::CRecSchemeManager(CWnd*)
    : CPeriodicThread(200, "CRecSchemeManager: Start record thread.", "Forcing killing record thread.",
                      "CRecSchemeManager:Record thread exit... ...", "rec-scheduler")
{
    // A pass's walk lets a waiter for the list in (LetWaitersIn).
    qelm::WatchWaiters(&g_csDevList);
}

CRecSchemeManager::~CRecSchemeManager()
{
    Stop();
    Kill();
}

void CRecSchemeManager::RunJobs(Jobs& jobs)
{
    // A job may queue more (a start that succeeded reports its state).
    for (size_t i = 0; i < jobs.size(); ++i) {
        // Moved out before the call, since a job that appends to the vector may make it reallocate
        // under the running job. The local also drops its share of a SinkUse at the end of the
        // turn, outside g_csDevList.
        auto job = std::move(jobs[i]);
        job();
    }
    jobs.clear();
}

// Alternates the two halves of the work: jobs, which may block, run without g_csDevList, and the
// applies they leave behind write the results into the records under it. Applies may queue further
// jobs, so the loop ends only when no apply is left. The jobs hold the address of st.applies, so
// st must live until this returns.
void CRecSchemeManager::RunWork(PassState& st, Jobs& jobs)
{
    RunJobs(jobs);
    while (!st.applies.empty()) {
        Applies applies;
        // Swapped out, so that the jobs run below can queue new applies without disturbing these,
        // and so that the sink uses held here end after the lock is released.
        applies.swap(st.applies);
        {
            // Records gone while the jobs ran moved the list's change count.
            qelm::CsLock lock(g_csDevList);
            for (auto& apply : applies)
                apply(st.index, jobs);
        }
        RunJobs(jobs);
    }
}

void CRecSchemeManager::PostMainRefresh()
{
    IMediaSinkTargets* targets = GetMediaSinkTargets();
    HWND main = targets ? targets->MainWnd() : nullptr;
    if (main)
        PostMessage(main, WM_DEVSTATUS_REFRESH, 0, 0);
}

// --- the pass -----------------------------------------------------------------------------------

void CRecSchemeManager::RunPass()
{
    // A pass has three parts: measure the disks without the lock, decide under it in PassLocked,
    // then do the slow work in RunWork without it again. The middle part queues its folder and
    // recording calls as jobs instead of making them.
    PassState st(m_index);
    // Disk queries first, outside the lock: one per storage path in use.
    std::vector<std::string> paths;
    {
        qelm::CsLock lock(g_csDevList);
        for (const RecScheme* plan : g_lstRecSchemeInfo) {
            if (!plan || !plan->OnOff)
                continue;
            for (int n = 1; n <= 3; ++n) {
                const char* p = StoragePathOf(*plan, n);
                if (p[0])
                    paths.emplace_back(p);
            }
        }
    }
    for (const std::string& p : paths) {
        // The same path in several plans is asked once. A query that fails counts as 0 bytes free,
        // so the storage is handled as low.
        if (!st.freeBytes.count(p))
            st.freeBytes[p] = qelm::DriveFreeBytes(p).value_or(0);
    }

    Jobs jobs;
    {
        qelm::CsLock lock(g_csDevList);
        // Now and then the index and the remembered stops are dropped, so a change that did not
        // move the list's change count is still picked up.
        if (++m_passes % kPassesPerReread == 0) {
            m_index.Clear();
            m_stopped.clear();
        }
        PassLocked(st, jobs);
    }
    RunWork(st, jobs);
}

// Spares a switched-off plan the stop walk on every pass. The earlier stop holds only while
// nothing that could give it new work has changed: the device list, the count of starts, the
// number of members and the name, which OnStopRecordLocked matches recordings by.
bool CRecSchemeManager::StoppedAlready(const RecScheme* plan) const
{
    auto it = m_stopped.find(plan);
    if (it == m_stopped.end())
        return false;
    const StoppedPlan& s = it->second;
    return s.listChanges == DevListChangeCount() && s.starts == m_starts && s.members == plan->lstDev.size() &&
           s.name == plan->SchemeName;
}

void CRecSchemeManager::PassLocked(PassState& st, Jobs& jobs)
{
    {
        std::lock_guard<std::mutex> g(m_madeLock);
        // Takes what jobs and the last pass reported and leaves the member set empty, so a storage
        // is avoided for this pass only, unless it fails again.
        st.unmakeable.swap(m_unmakeable);
    }
    st.now = qelm::WallNow();
    localtime_r(&st.now, &st.local);
    // tm_wday counts from 0 for Sunday, the plans from 1. In the line below, 08:30:15 gives 28800
    // + 1800 + 15 = 30615.
    const int wday = st.local.tm_wday + 1;
    const int tod = st.local.tm_hour * 3600 + st.local.tm_min * 60 + st.local.tm_sec;

    // Alarms go before the plans' walk: a device started here is put into st.busy, so
    // DeviceStepsLocked leaves it alone for the rest of the pass.
    if (AlarmPlanRunning(wday, tod)) {
        for (DeviceInfo& d : g_lstDevInfo) {
            m_alarmScanned.store(m_alarmScanned.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            if (d.RecFlag == 0 && !st.busy.count(&d))
                StartAlarmRecLocked(&d, st, jobs);
        }
    }

    // A copy: a waiter let in during a plan's walk may change the list.
    const std::vector<RecScheme*> plans(g_lstRecSchemeInfo.begin(), g_lstRecSchemeInfo.end());
    for (RecScheme* plan : plans) {
        if (!plan)
            continue;
        if (!plan->OnOff) {
            if (!StoppedAlready(plan)) {
                OnStopRecordLocked(plan, plan->SchemeName, 0, st, jobs);
                m_stopped[plan] = StoppedPlan{plan->SchemeName, plan->lstDev.size(), DevListChangeCount(), m_starts};
            }
            continue;
        }
        if (!WalkPlanLocked(plan, wday, tod, st, jobs))
            return;   // the lists changed while a waiter held the lock: the next pass walks them
        // Compares addresses without reading through them, since a plan freed meanwhile must not
        // be touched.
        if (st.letGo && !std::equal(plans.begin(), plans.end(), g_lstRecSchemeInfo.begin(), g_lstRecSchemeInfo.end()))
            return;   // a plan after this one may be gone
    }
}

bool CRecSchemeManager::WalkPlanLocked(RecScheme* plan, int wday, int tod, PassState& st, Jobs& jobs)
{
    // Copies: a waiter let in below may change the plan's lists.
    const std::vector<RecTime> segs(plan->lstRecTime.begin(), plan->lstRecTime.end());
    for (const RecTime& seg : segs) {
        if (seg.StartTime == kInvalidTimeOfDay || seg.EndTime == kInvalidTimeOfDay)
            continue;
        const bool dayMatch = seg.DayOfWeek == wday || seg.DayOfWeek == 8;
        const bool active = dayMatch && seg.StartTime < tod && tod < seg.EndTime;
        if (!active) {
            // A segment that is over today ends the recordings carrying its TimeDuration; one that
            // has not begun, or is for another day, stops nothing. With an EndTime of 43200 the
            // stop is asked for on each pass from 12:00:00 on, and finds nothing more once the
            // devices are cleared.
            if (dayMatch && seg.EndTime <= tod)
                OnStopRecordLocked(plan, plan->SchemeName, seg.TimeDuration, st, jobs);
            continue;
        }
        const int length = seg.EndTime - seg.StartTime;
        if (!plan->OnOff)
            break;   // switched off by the storage rule during this walk
        const std::vector<const DeviceInfo*> members(plan->lstDev.begin(), plan->lstDev.end());
        for (const DeviceInfo* member : members) {
            // heldFor runs on across segments and plans, so the lock is offered after a fixed
            // amount of work however small the plans are. A false result means the plan may be
            // gone: it must not be read again, and the pass ends.
            if (++st.heldFor >= kMembersPerHold) {
                st.heldFor = 0;
                if (!LetWaitersIn(plan, st))
                    return false;
            }
            if (!member)
                continue;
            for (DeviceInfo* d : st.index.ByName(member->DevName)) {
                // The plan's entries are matched to the indexed records by name and then by DevId,
                // since different devices may share a name.
                if (std::strcmp(d->DevId, member->DevId) == 0)
                    DeviceStepsLocked(plan, seg, length, d, st, jobs);
            }
        }
    }
    return true;
}

CRecSchemeManager::PlanShape CRecSchemeManager::ShapeOf(const RecScheme& plan)
{
    return PlanShape{std::string(plan.SchemeName, strnlen(plan.SchemeName, sizeof plan.SchemeName)), plan.OnOff,
                     plan.lstDev.size(), plan.lstRecTime.size()};
}

// Offers g_csDevList to a waiting thread in mid-pass. True means the plan is still listed and
// unchanged in shape, so the walk may go on; the caller's copied lists keep it from using
// iterators that a waiter's change would break.
bool CRecSchemeManager::LetWaitersIn(const RecScheme* plan, PassState& st)
{
    if (qelm::WaitersOf(&g_csDevList) == 0)
        return true;
    const std::uint64_t listChanges = DevListChangeCount();
    const PlanShape shape = ShapeOf(*plan);
    const unsigned turns = qelm::WaitedEntriesOf(&g_csDevList);
    // A critical section can be entered several times by its owner, so this frees it only when the
    // thread holds it once, as it does in RunPass. The matching entry below keeps the caller's
    // CsLock balanced.
    LeaveCriticalSection(&g_csDevList);
    // The release woke a waiter; it must get the lock before this thread
    // takes it back, or it only wakes to wait again.
    const auto until = std::chrono::steady_clock::now() + kHandOverWait;
    // The time limit lets the pass go on if no waiter enters in time.
    while (qelm::WaitedEntriesOf(&g_csDevList) == turns && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    EnterCriticalSection(&g_csDevList);
    st.letGo = true;
    m_handOvers.fetch_add(1, std::memory_order_relaxed);
    if (DevListChangeCount() != listChanges)
        return false;
    // The order matters: the address is looked up in the list first, and only a listed plan is
    // read by ShapeOf.
    const bool listed = std::find(g_lstRecSchemeInfo.begin(), g_lstRecSchemeInfo.end(), plan) != g_lstRecSchemeInfo.end();
    return listed && ShapeOf(*plan) == shape;
}

// One device's turn within a running segment: arm the alarm stream, settle the storage path, work
// out the day's folder, and then either keep a running recording in the right folder or start one.
// Recording starts, stops and restarts are queued as jobs, so fields written to d here may run
// ahead of them.
void CRecSchemeManager::DeviceStepsLocked(RecScheme* plan, const RecTime& seg, int length, DeviceInfo* d,
                                          PassState& st, Jobs& jobs)
{
    if (st.busy.count(d))
        return;   // work for it is queued already; the next pass looks again
    const char* kind = RecKindWord(plan->StartType);
    if (!kind) {
        // text as the system gives it
        WriteLog(kLogInfo, "CRecSchemeManager: The record start type not find. can't crate record storage folder.");
        return;
    }
    if (plan->StartType == 1 || plan->StartType == 2)
        ArmAlarmLocked(plan, d, st, jobs);

    const int cur = d->CurStoragePath;
    const char* drive = "";
    if (cur >= 1 && cur <= 3)
        drive = StoragePathOf(*plan, cur);
    else
        // text as the system gives it
        WriteLog(kLogInfo, "CRecSchemeManager: switch current storage path failed. nCurrentStoragePth=%d", cur);

    // The current path number is out of range or its path has been emptied. A running recording is
    // stopped first, with the plan's others, as duration 0 takes them all; then the first filled
    // path is taken, so with path 1 empty and path 2 set, first becomes 2.
    if (!drive[0]) {
        if (d->RecFlag == 1)
            OnStopRecordLocked(plan, plan->SchemeName, 0, st, jobs);
        int first = 0;
        for (int n = 1; n <= 3 && !first; ++n)
            if (StoragePathOf(*plan, n)[0])
                first = n;
        if (!first) {
            // text as the system gives it
            WriteLog(kLogError, "CRecSchemeManager: All storage path is NULL, DevName=%s record can't begin.", d->DevName);
            return;
        }
        d->CurStoragePath = first;
    } else if (!StoragePathRulesLocked(plan, length, kind, d, drive, st, jobs)) {
        return;
    }

    static const std::string kNoFolder;
    // Read again, as the rules above may have moved the device to another path.
    const int m = d->CurStoragePath;
    FolderMemo* memo =
        m >= 1 && m <= 3 && StoragePathOf(*plan, m)[0] ? &FolderLocked(*d, StoragePathOf(*plan, m), kind, st.local)
                                                       : nullptr;
    const std::string& folder = memo ? memo->folder : kNoFolder;
    if (!memo)
        // text as the system gives it
        WriteLog(kLogInfo, "CRecSchemeManager: Have't find current storage path.");

    if (d->RecFlag != 0) {
        // The folder differs after midnight, when the date changes, or after a move to another
        // path above. SavePath is set at once, so that the next pass does not queue the restart a
        // second time.
        if (folder != d->SavePath) {
            // text as the system gives it
            WriteLog(kLogInfo, "CRecSchemeManager:Change the storage path... ...");
            qelm::CopyBounded(d->SavePath, folder);
            RestartLocked(plan, length, d, folder, false, jobs);
            st.busy.insert(d);
        }
        if ((plan->StartType == 1 || plan->StartType == 2) && d->RecFlag != 0) {
            const int det = plan->DetRecTime;
            // The two terms add up to det again: 90 gives 60 + 30. The time runs from
            // AlarmRecTime, which is set when the recording's start is applied.
            const std::time_t until = d->AlarmRecTime + (det / 60) * 60 + det % 60;
            if (st.now >= until) {
                OnStopAlmRecordLocked(d->DevName, plan->StartType, st, jobs);
                jobs.push_back([] { PostMainRefresh(); });
                st.busy.insert(d);
            }
        }
        return;
    }

    d->CurStreamType = plan->RecStreamType;
    qelm::CopyBounded(d->SavePath, folder);
    // An alarm plan only gets its folder ready here, so that the alarm's start finds it made; the
    // recording itself is left to StartAlarmRecLocked.
    if (plan->StartType != 0) {
        QueueWaitingFolder(folder, memo ? memo->storage : std::string(), jobs, memo ? &memo->made : nullptr);
        return;
    }
    StartScheduledLocked(plan, seg, length, d, folder, memo, st, jobs);
}

// Decides whether the device may stay on its path. Low space goes to LowStorageLocked; a path that
// takes no files is left for a usable one. False means the device is done for this pass, true that
// DeviceStepsLocked goes on with whatever CurStoragePath is by then.
bool CRecSchemeManager::StoragePathRulesLocked(RecScheme* plan, int length, const char* kind, DeviceInfo* d,
                                               const char* drive, PassState& st, Jobs& jobs)
{
    auto it = st.freeBytes.find(drive);
    // A path missing from freeBytes was put in use after the disks were measured, and counts as 0
    // bytes.
    const std::uint64_t freeBytes = it != st.freeBytes.end() ? it->second : 0;
    // Whole GiB are compared: one byte under 5 GiB divides to 4 and is low, exactly 5 GiB is not.
    if (freeBytes / kGiB < kLowStorageGiB)
        return LowStorageLocked(plan, length, kind, d, drive, freeBytes, st, jobs);
    if (!StorageFailedLocked(*d, drive, st))
        return true;
    // A folder that takes no file (or cannot be made) is no full disk: the
    // plan stays on, and the recording goes to another path of the plan
    // that is usable, or waits for this folder (the sink, or the start,
    // tries it again and says why once).
    const int target = UsablePathBesides(*plan, d->CurStoragePath, st);
    if (target) {
        const std::string devKey = std::string(d->DevId) + " " + d->DevName;
        // The refusal itself is said where it was met (the sink, the start).
        QLOG_REPEATED(("rec-failed-switch " + devKey).c_str(), kLogError,
                      "DevName=%s: the recording leaves %s for storage path %d", d->DevName, drive, target);
        // The recording moves there below, as to a new day's folder.
        d->CurStoragePath = target;
    }
    return true;
}

bool CRecSchemeManager::StorageFailedLocked(const DeviceInfo& d, const std::string& drive, PassState& st)
{
    if (st.unmakeable.count(drive))
        return true;
    if (d.RecFlag == 0 || !RecordFolderFailed(d))
        return false;
    // Known to the pass's other members, and to the next pass, which might
    // otherwise send a recording straight back to it.
    st.unmakeable.insert(drive);
    std::lock_guard<std::mutex> g(m_madeLock);
    m_unmakeable.insert(drive);
    return true;
}

int CRecSchemeManager::UsablePathBesides(const RecScheme& plan, int cur, const PassState& st)
{
    for (int step = 1; step < 3; ++step) {
        // From cur 2, step 1 gives (2 - 1 + 1) % 3 + 1 = 3 and step 2 gives 1; cur itself is never
        // reached.
        const int n = (cur - 1 + step) % 3 + 1;   // the ring 1, 2, 3, 1
        const char* path = StoragePathOf(plan, n);
        if (!path[0] || st.unmakeable.count(path))
            continue;
        auto it = st.freeBytes.find(path);
        if (it != st.freeBytes.end() && it->second / kGiB >= kLowStorageGiB)
            return n;
    }
    return 0;
}

// Moves a device off a path that is low on space, or switches the plan off when its rule and its
// paths leave nowhere to go. The target is picked by order alone; its own space is judged on a
// later pass.
bool CRecSchemeManager::LowStorageLocked(RecScheme* plan, int length, const char* kind, DeviceInfo* d,
                                         const char* drive, std::uint64_t freeBytes, PassState& st, Jobs& jobs)
{
    const int cur = d->CurStoragePath;
    // Said once, then with a repeat count: a storage that stays low with no
    // other to go to is met again on every pass.
    const std::string devKey = std::string(d->DevId) + " " + d->DevName;
    // text as the system gives it
    WriteLogRepeated(("rec-low " + devKey).c_str(), kLogInfo,
                     "CRecSchemeManager:The current storage space = %llu Bytes, less than 5G, nCurDisk=%d",
                     static_cast<unsigned long long>(freeBytes), cur);
    const bool has2 = plan->StoragePath2[0] != 0, has3 = plan->StoragePath3[0] != 0;
    const bool has1 = plan->StoragePath1[0] != 0;
    bool disable = false;
    int target = 0;
    // With StorageScheme 0 the paths are used once in order and the plan stops after the last;
    // with another value they go round. Paths 1 and 2 set, path 2 low: scheme 0 switches the plan
    // off, another value goes back to path 1.
    if (cur == 1) {
        disable = !has2 && !has3 && plan->StorageScheme == 0;
        target = has2 ? 2 : has3 ? 3 : 0;
    } else if (cur == 2) {
        disable = !has3 && plan->StorageScheme == 0;
        target = has3 ? 3 : has1 ? 1 : 0;
    } else {
        disable = plan->StorageScheme == 0;
        target = has1 ? 1 : has2 ? 2 : 0;
    }
    if (disable) {
        OnStopRecordLocked(plan, plan->SchemeName, 0, st, jobs);
        // WalkPlanLocked sees this before its next running segment and leaves the plan, and later
        // passes treat it as switched off until something sets OnOff again.
        plan->OnOff = 0;
        return false;
    }
    if (!target) {
        // text as the system gives it
        WriteLogRepeated(("rec-one-path " + devKey).c_str(), kLogInfo,
                         "CRecSchemeManager: Only one storage path, the storage space less than 5G, record "
                         "will stop.");
        return true;
    }
    d->CurStoragePath = target;
    // text as the system gives it
    WriteLogRepeated(("rec-switch " + devKey).c_str(), kLogInfo,
                     "CRecSchemeManager:DevName=%s,Disk=%s storage space less than 5G, change the "
                     "storage disk to path%d",
                     d->DevName, drive, target);
    const std::string folder = FolderLocked(*d, StoragePathOf(*plan, target), kind, st.local).folder;
    qelm::CopyBounded(d->SavePath, folder);
    // Asked for an idle device too: RestartLocked then only makes the folder, and the next pass
    // starts the recording on the new path.
    RestartLocked(plan, length, d, folder, true, jobs);
    st.busy.insert(d);
    return false;
}

// Finds the sink that can record the plan's stream and queues the start. The record is not marked
// as recording here: only the apply, once StartRecord has given a file id, sets RecFlag, so a
// failed start is tried again on the next pass.
void CRecSchemeManager::StartScheduledLocked(RecScheme* plan, const RecTime& seg, int length, DeviceInfo* d,
                                             const std::string& folder, FolderMemo* memo, PassState& st,
                                             Jobs& jobs)
{
    // With LoginType 1 the plan's own stream type is set aside and type 0 is recorded.
    const int t = g_DispInfoSetting.LoginType == 1 ? 0 : plan->RecStreamType;
    CRtspEvents* s1 = d->pRtspEvent1;
    CRtspEvents* s2 = d->pRtspEvent2;
    CRtspEvents* sink = nullptr;
    int which = 0;
    bool paneSink = false;

    auto byType = [&] {
        // A stream is opened only if neither sink carries the type; a sink that carries it but is
        // not ready yet is waited for rather than opened again.
        const bool carries = (s1 && s1->GetStreamType() == t) || (s2 && s2->GetStreamType() == t);
        if (!carries)
            OpenForPlanLocked(d, t, 0, 0, st, jobs);
        bool refused = false;
        if (s1 && s1->GetStreamType() == t && SinkReady(s1, *plan, d->DevName, &refused)) {
            sink = s1;
            which = 1;
        } else if (s2 && s2->GetStreamType() == t && SinkReady(s2, *plan, d->DevName, &refused)) {
            sink = s2;
            which = 2;
        } else if (!refused && (!memo || memo->WaitLogDue(timeGetTime()))) {
            // Asked again on every pass while the camera is away.
            jobs.push_back([key = "rec-wait " + std::string(d->DevId), name = std::string(d->DevName)] {
                // text as the system gives it
                WriteLogRepeated(key.c_str(), kLogError, "CRecSchemeManager:DevName=%s waiting record stream", name.c_str());
            });
        }
    };

    if (d->WatchFlag != 0 && (d->DevType == kDevTypeCamera || d->DevType == kDevTypeNvr)) {
        // A watched device whose view already shows the plan's stream type is recorded from the
        // rendering sink, so no second stream is opened; another type goes through byType.
        if (t == d->WatchStreamType) {
            bool refused = false;
            if (s1 && s1->IsRenderMedia() && SinkReady(s1, *plan, d->DevName, &refused)) {
                sink = s1;
                which = 1;
            } else if (s2 && s2->IsRenderMedia() && SinkReady(s2, *plan, d->DevName, &refused)) {
                sink = s2;
                which = 2;
            } else if (!refused) {
                // text as the system gives it
                WriteLogRepeated(("rec-no-render " + std::string(d->DevId)).c_str(), 6,
                                 "CRecSchemeManager:Have't find media render stream, record refued.DevName=%s",
                                 d->DevName);
            }
            paneSink = sink != nullptr;
        } else {
            byType();
        }
    } else if (d->WatchFlag != 0 && d->DevType == kDevTypeVideoServer) {
        if (s1 && s1->IsRenderMedia()) {
            bool refused = false;
            if (SinkReady(s1, *plan, d->DevName, &refused)) {
                sink = s1;
                which = 1;
                paneSink = true;
            } else if (!refused) {
                // A camera that never sends its parameters: every pass.
                // text as the system gives it
                WriteLogRepeated(("rec-no-params " + std::string(d->DevId)).c_str(), kLogInfo,
                                 "CRecSchemeManager:Havn't receive media param, DevName=%s , waiting for record.",
                                 d->DevName);
            }
        }
    } else if (d->WatchFlag != 0) {
        return;
    } else {
        byType();
    }

    if (!sink) {
        QueueWaitingFolder(folder, memo ? memo->storage : std::string(), jobs, memo ? &memo->made : nullptr);
        return;
    }

    // Taken while the lock is held. What the job needs from the plan and the record is copied
    // below, as both may change or go while it runs; d is carried as an address only and not read
    // before the apply finds it listed.
    auto use = std::make_shared<SinkUse>(sink);
    const int32_t streamId = sink->GetStreamId();
    const int recAudio = plan->RecAudio, fileTime = plan->RecFileTime, backEnd = plan->ReccordType;
    // A recording taken from the rendering sink is noted with the watched stream type, which for a
    // video server may differ from the plan's.
    const int newType = paneSink ? d->WatchStreamType : t;
    const int duration = seg.TimeDuration;
    const std::string scheme = plan->SchemeName;
    const std::string devName = d->DevName;
    const std::string storage = memo ? memo->storage : std::string();
    st.busy.insert(d);
    Applies* applies = &st.applies;
    jobs.push_back([this, use, streamId, recAudio, length, fileTime, folder, storage, backEnd, newType, duration,
                    scheme, devName, d, which, applies] {
        if (!MakeFolderOn(folder, storage))
            return; // never record into a folder that leads out of the storage
        CRtspEvents* s = use->get();
        s->SetRecordAudio(recAudio);
        const int32_t fileId = s->StartRecord(streamId, length, fileTime, folder.c_str(), backEnd, 0);
        const char* name = which == 1 ? "pRtspEvent1" : "pRtspEvent2";
        if (fileId <= 0) {
            // Tried again every pass while it fails.
            // text as the system gives it
            WriteLogRepeated(("rec-start-failed " + devName).c_str(), kLogInfo,
                             "CRecSchemeManager:%s start record failed.error=%d, StreamId=%ld, DevName=%s, SavePath=%s",
                             name, int(fileId), long(streamId), devName.c_str(), folder.c_str());
            return;
        }
        applies->push_back([this, use, d, which, newType, duration, scheme, name, fileId, devName,
                            folder](RecDevIndex& index, Jobs& more) {
            CRtspEvents* s = use->get();
            // Listed is asked before d is read. If the record is gone or its slot holds another
            // sink, no record would own the recording just started, so it is stopped here.
            if (!index.Listed(d) || (which == 1 ? d->pRtspEvent1 : d->pRtspEvent2) != s) {
                s->StopRecord();   // the record went away meanwhile
                return;
            }
            d->CurStreamType = newType;
            d->RecFlag = 1;
            d->RecTimeDuration = duration;
            qelm::CopyBounded(d->RecSchemeName, scheme);
            // Makes StoppedAlready fail for the plans that are off, so a plan switched off while
            // this start was under way has its recording stopped by the next pass.
            ++m_starts;
            ReportRecordStateLocked(d, 2, more);
            // text as the system gives it
            WriteLog(kLogInfo, "CRecSchemeManager:%s start record success, FileId=%ld, DevName=%s, SavePath=%s", name,
                     long(fileId), devName.c_str(), folder.c_str());
        });
    });
}

// Moves a running recording to another folder without touching RecFlag: the record stays marked as
// recording, so no apply is needed and the job reads neither d nor plan. Callers set SavePath
// before the call and mark the device busy after it.
void CRecSchemeManager::RestartLocked(RecScheme* plan, int length, DeviceInfo* d, const std::string& folder,
                                      bool storageSwitch, Jobs& jobs)
{
    CRtspEvents* sink = nullptr;
    int which = 0;
    if (d->pRtspEvent1 && d->pRtspEvent1->IsRecording()) {
        sink = d->pRtspEvent1;
        which = 1;
    } else if (d->pRtspEvent2 && d->pRtspEvent2->IsRecording()) {
        sink = d->pRtspEvent2;
        which = 2;
    }
    if (!sink) {
        // text as the system gives it
        WriteLog(kLogInfo, storageSwitch ? "CRecSchemeManager: Have't find the record RtspEvent."
                                  : "CRecSchemeManager: Have't find RtspEvent is record.");
        jobs.push_back([folder] { CreateDirPath(folder.c_str()); });
        return;
    }
    auto use = std::make_shared<SinkUse>(sink);
    const int32_t streamId = sink->GetStreamId();
    const int fileTime = plan->RecFileTime, backEnd = plan->ReccordType;
    const std::string devName = d->DevName;
    jobs.push_back([use, streamId, length, fileTime, folder, backEnd, devName, which, storageSwitch] {
        CRtspEvents* s = use->get();
        const int32_t fileId = s->RestartRecord(streamId, length, fileTime, folder.c_str(), backEnd, 5);
        if (s->IsRecordFolderFailed())
            return;   // said by the sink; its recording waits for the folder
        const char* name = which == 1 ? "pRtspEvent1" : "pRtspEvent2";
        if (storageSwitch)
            // text as the system gives it
            WriteLog(kLogInfo, "CRecSchemeManager:%s reset record, FileId = %ld, DevName = %s, StreamId = %ld, StoragePath=%s",
                     name, long(fileId), devName.c_str(), long(streamId), folder.c_str());
        else
            // text as the system gives it
            WriteLog(kLogInfo, "CRecSchemeManager:%s reset record, FileId = %ld, DevName = %s, SavePath=%s", name,
                     long(fileId), devName.c_str(), folder.c_str());
    });
}

// --- stopping -----------------------------------------------------------------------------------

void CRecSchemeManager::OnStopRecord(RecScheme* plan, const char* schemeName, int timeDuration)
{
    // For callers that do not hold g_csDevList: the stop is decided under the lock, and the sinks
    // are stopped after it is released, in the calling thread. OnStopAlmRecord and StartAlarmRec
    // follow the same pattern.
    PassState st(m_index);
    Jobs jobs;
    {
        qelm::CsLock lock(g_csDevList);
        OnStopRecordLocked(plan, schemeName, timeDuration, st, jobs);
    }
    RunWork(st, jobs);
}

bool StreamUsedBesidesPlan(const CRtspEvents& sink, const RecScheme& plan)
{
    // The plan ends its recording and, an alarm plan, the pre-record it
    // armed; a relay client's stream runs on without its record's id.
    uint32_t ends = CRtspEvents::kUsePlanAvi | CRtspEvents::kUsePlanMp4 | CRtspEvents::kUseRelay;
    if (plan.StartType == 1 || plan.StartType == 2)
        ends |= CRtspEvents::kUsePreRecord;
    // The recording is still running when this is asked, so the plan's own uses are masked out and
    // a bit that is left belongs to someone else. For a plan with StartType 0 a pre-record counts
    // as such a use and keeps the stream.
    return (sink.StreamUses() & ~ends) != 0;
}

// Ends the recordings that carry schemeName on the plan's member devices. Records are cleared at
// once under the lock, while the sinks are stopped later by jobs. A timeDuration above 0 narrows
// it to recordings started with that TimeDuration; 0 takes them all.
void CRecSchemeManager::OnStopRecordLocked(RecScheme* plan, const char* schemeName, int timeDuration,
                                           PassState& st, Jobs& jobs)
{
    if (!plan || !schemeName)
        return;
    bool logged = false;
    for (const DeviceInfo* member : plan->lstDev) {
        if (!member)
            continue;
        for (DeviceInfo* rec : st.index.ByName(member->DevName)) {
            DeviceInfo& d = *rec;
            if (std::strcmp(d.RecSchemeName, schemeName) != 0)
                continue;
            if (timeDuration > 0 && d.RecTimeDuration != timeDuration)
                continue;
            if (timeDuration > 0 && !logged) {
                // text as the system gives it
                WriteLog(kLogInfo, "CRecSchemeManager:pRtspEvent2 stop record, szSchemeName = %s,nTime=%d", schemeName,
                         timeDuration);
                logged = true;
            }
            int n = 1;
            for (CRtspEvents* sink : {d.pRtspEvent1, d.pRtspEvent2}) {
                const int idx = n++;
                if (!sink)
                    continue;
                const bool stopRec = sink->GetStreamId() != 0 && sink->IsRecording();
                const bool dropStream = !StreamUsedBesidesPlan(*sink, *plan);
                if (stopRec)
                    // text as the system gives it
                    WriteLog(kLogInfo, "CRecSchemeManager::OnStopRecord(): RtspEvent%d Stop Record, DevName=%s", idx, d.DevName);
                bool deleteStream = false;
                if (dropStream) {
                    // text as the system gives it
                    WriteLog(kLogInfo, "CRecSchemeManager::OnStopRecord(): RtspEvent%d Stop decoder delete stream id=%d, "
                                "DevName=%s",
                             idx, int(sink->GetStreamId()), d.DevName);
                    // A sink that feeds a relay keeps its stream, although the record forgets the
                    // id; only its decoders are closed.
                    deleteStream = !sink->IsRelayFeeding();
                    (idx == 1 ? d.StreamId1 : d.StreamId2) = 0;
                }
                if (stopRec || dropStream) {
                    auto use = std::make_shared<SinkUse>(sink);
                    jobs.push_back([use, stopRec, dropStream, deleteStream] {
                        // The recording is ended before its stream is deleted and the decoders are
                        // closed, so the file is finished while its source still exists.
                        if (stopRec)
                            use->get()->StopRecord();
                        if (dropStream) {
                            if (deleteStream)
                                use->get()->DeleteStream();
                            use->get()->CloseAllDecoder();
                        }
                    });
                }
            }
            d.RecFlag = 0;
            d.RecTimeDuration = 0;
            // The alarm marks go too, or StartAlarmRecLocked would take them for a raised alarm
            // and could start the recording again.
            d.MotionAlarmType = 0;
            d.IOAlarmType = 0;
            d.RecSchemeName[0] = 0;
            ReportRecordStateLocked(&d, 3, jobs);
        }
    }
}

void CRecSchemeManager::ReportRecordState(DeviceInfo* dev, int state)
{
    Jobs jobs;
    {
        qelm::CsLock lock(g_csDevList);
        ReportRecordStateLocked(dev, state, jobs);
    }
    RunJobs(jobs);
}

void CRecSchemeManager::ReportRecordStateLocked(const DeviceInfo* dev, int state, Jobs& jobs)
{
    if (!dev)
        return;
    // Targets, name and channel are gathered here, so that the job does not read the record after
    // the lock is released.
    IRecordTargets* targets = GetRecordTargets();
    std::string name = (targets ? targets->LocalMac() : std::string()) + ":" + dev->IPAddr;
    if (name.size() > 259)
        name.resize(259);
    int channel = 0;
    if (dev->DevType == kDevTypeVideoServer || dev->DevType == kDevTypeNvr) {
        // The channel is the number after the last dash of the name: "Gate-2-3" gives 3, and a
        // name without a dash gives 0.
        const char* dash = std::strrchr(dev->DevName, '-');
        channel = dash ? std::atoi(dash + 1) : 0;
    }
    jobs.push_back([targets, name, channel, state] {
        if (targets)
            targets->TsReportDeviceState(name.c_str(), channel, state);
        PostMainRefresh();
        if (HWND page = targets ? targets->RecPageWnd() : nullptr)
            PostMessage(page, WM_RECPAGE_REFRESH, 0, 0);
    });
}

// --- alarm recording ----------------------------------------------------------------------------

void CRecSchemeManager::ArmAlarmLocked(RecScheme* plan, DeviceInfo* d, PassState& st, Jobs& jobs)
{
    const int t = plan->RecStreamType;
    CRtspEvents* s1 = d->pRtspEvent1;
    CRtspEvents* s2 = d->pRtspEvent2;
    // A device watched with the plan's stream type is only given its pre-record time, again on
    // every pass; if neither sink carries the type yet, a later pass does it and no stream is
    // opened here.
    if (d->WatchFlag != 0 && t == d->WatchStreamType) {
        CRtspEvents* sink = s1 && s1->GetStreamType() == t ? s1 : s2 && s2->GetStreamType() == t ? s2 : nullptr;
        if (sink)
            sink->SetPreRecTime(plan->PreRecTime, plan->RecAudio);
        return;
    }
    if ((s1 && s1->GetStreamType() == t) || (s2 && s2->GetStreamType() == t) || st.opens >= kOpensPerPass)
        return;
    // text as the system gives it
    WriteLog(kLogInfo, "CRecSchemeManager:Req the motion alarm record stream. streamtype=%d, DevName=%s", t, d->DevName);
    OpenForPlanLocked(d, t, plan->PreRecTime, plan->RecAudio, st, jobs);
}

// Spreads the openings over passes: beyond kOpensPerPass the device is passed over and asks again
// next time. Only an AddWatchLocked result above 0 counts towards the limit.
void CRecSchemeManager::OpenForPlanLocked(DeviceInfo* d, int streamType, int preRecSeconds, int recordAudio,
                                          PassState& st, Jobs& jobs)
{
    if (st.opens >= kOpensPerPass)
        return;
    if (AddWatchLocked(d, streamType, preRecSeconds, recordAudio, st, jobs) > 0)
        ++st.opens;
    st.heldFor = kMembersPerHold;   // an opening costs a hold's worth: a waiter goes next
}

void CRecSchemeManager::StartAlarmRec(DeviceInfo* dev)
{
    PassState st(m_index);
    Jobs jobs;
    {
        qelm::CsLock lock(g_csDevList);
        if (dev)
            StartAlarmRecLocked(dev, st, jobs);
    }
    RunWork(st, jobs);
}

// Answers from a table built on the first question about a plan, so that many raised alarms do not
// each walk the member list. The stored pointers hold only while the lock does; the alarm scan
// comes before the plans' walk, which may let waiters in.
const DeviceInfo* CRecSchemeManager::MemberNamed(PassState& st, const RecScheme* plan, const char* name)
{
    auto [it, made] = st.membersByName.try_emplace(plan);
    if (made) {
        for (const DeviceInfo* member : plan->lstDev)
            if (member)
                it->second.emplace(member->DevName, member);   // the first of a name stays
    }
    auto found = it->second.find(name);
    return found == it->second.end() ? nullptr : found->second;
}

// Starts at most one recording for a device with a raised alarm. Plans are tried in list order,
// and the first that is on, matches the alarm's kind, has a segment running and names the device
// decides: if its sink is missing or refused, later plans are not tried.
void CRecSchemeManager::StartAlarmRecLocked(DeviceInfo* d, PassState& st, Jobs& jobs)
{
    // Only a raised alarm starts anything: most records stop here.
    if (d->MotionAlarmType != 14 && d->IOAlarmType != 15 && d->IOAlarmType != 16)
        return;
    // Read here rather than from st, whose now and local are filled by PassLocked alone;
    // StartAlarmRec comes here without a pass.
    const std::time_t now = qelm::WallNow();
    std::tm local{};
    localtime_r(&now, &local);
    const int wday = local.tm_wday + 1;
    const int tod = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;

    for (RecScheme* plan : g_lstRecSchemeInfo) {
        if (!plan || !plan->OnOff)
            continue;
        // Plans of StartType 1 answer MotionAlarmType 14 only and those of StartType 2 IOAlarmType
        // 15 or 16, so one kind of alarm never starts the other's plan.
        const bool motion = plan->StartType == 1 && d->MotionAlarmType == 14;
        const bool io = plan->StartType == 2 && (d->IOAlarmType == 15 || d->IOAlarmType == 16);
        if (!motion && !io)
            continue;
        for (const RecTime& seg : plan->lstRecTime) {
            if (!SegmentRunning(seg, wday, tod))
                continue;
            if (const DeviceInfo* member = MemberNamed(st, plan, d->DevName)) {
                const int t = plan->RecStreamType;
                CRtspEvents* s1 = d->pRtspEvent1;
                CRtspEvents* s2 = d->pRtspEvent2;
                CRtspEvents* sink = nullptr;
                int which = 0;
                bool refused = false;
                if (s1 && s1->GetStreamType() == t && SinkReady(s1, *plan, d->DevName, &refused)) {
                    sink = s1;
                    which = 1;
                } else if (s2 && s2->GetStreamType() == t && SinkReady(s2, *plan, d->DevName, &refused)) {
                    sink = s2;
                    which = 2;
                }
                if (refused && !sink)
                    return;   // said once why this stream is not recorded
                if (!sink) {
                    // text as the system gives it
                    WriteLog(kLogInfo, "CRecSchemeManager::StartAlarmRec(): Start alarm record failed. haven't find RtspEvnt.");
                    return;
                }
                auto use = std::make_shared<SinkUse>(sink);
                const int32_t streamId = sink->GetStreamId();
                const std::string folder = member->SavePath;
                const std::string storage = StoragePathOf(*plan, member->CurStoragePath);
                const std::string devName = d->DevName;
                const std::string scheme = plan->SchemeName;
                const int recAudio = plan->RecAudio, det = plan->DetRecTime, fileTime = plan->RecFileTime;
                const int backEnd = plan->ReccordType, pre = plan->PreRecTime, duration = seg.TimeDuration;
                const int32_t auxPtzId = d->AuxPtzId;
                const int iframeArg = 1 - d->WatchStreamType;
                CAuxPtzCtrl* aux = d->pAuxPtzCtrl;
                st.busy.insert(d);
                Applies* applies = &st.applies;
                jobs.push_back([this, use, streamId, folder, storage, devName, scheme, recAudio, det, fileTime, backEnd,
                                pre, duration, auxPtzId, iframeArg, aux, t, d, which, applies] {
                    CRtspEvents* s = use->get();
                    if (!MakeFolderOn(folder, storage))
                        return;
                    s->SetRecordAudio(recAudio);
                    // det goes in where a scheduled start gives the segment's length, and pre
                    // where it gives 0.
                    const int32_t fileId = s->StartRecord(streamId, det, fileTime, folder.c_str(), backEnd, pre);
                    const char* name = which == 1 ? "pRtspEvent1" : "pRtspEvent2";
                    if (fileId <= 0) {
                        // text as the system gives it
                        WriteLog(kLogInfo,
                                 "CRecSchemeManager::StartAlarmRec():%s start alarm record failed.error=%d, "
                                 "StreamId=%ld, DevName=%s, SavePath=%s",
                                 name, int(fileId), long(streamId), devName.c_str(), folder.c_str());
                        return;
                    }
                    // text as the system gives it
                    WriteLog(kLogInfo, "CRecSchemeManager::StartAlarmRec():%s start alarm record success. DevName=%s, "
                                "SavePath=%s",
                             name, devName.c_str(), folder.c_str());
                    // text as the system gives it
                    WriteLog(kLogInfo, "CRecSchemeManager::StartAlarmRec(): Create IFrame, lAuxPtzId=%ld", long(auxPtzId));
                    // Asked for after the recording has begun, since video can be decoded only
                    // from an I-frame on; asked for earlier, the frame could pass unrecorded.
                    if (aux)
                        aux->CreateIFrame(auxPtzId, iframeArg);
                    applies->push_back([this, use, d, which, t, scheme, duration](RecDevIndex& index, Jobs& more) {
                        CRtspEvents* s = use->get();
                        if (!index.Listed(d) || (which == 1 ? d->pRtspEvent1 : d->pRtspEvent2) != s) {
                            s->StopRecord();
                            return;
                        }
                        d->RecFlag = 1;
                        d->CurStreamType = t;
                        // DeviceStepsLocked ends the recording DetRecTime seconds after this
                        // moment, which is when the start is applied, not when the alarm was
                        // raised.
                        d->AlarmRecTime = qelm::WallNow();
                        qelm::CopyBounded(d->RecSchemeName, scheme);
                        ++m_starts;
                        d->RecTimeDuration = duration;
                        if (which == 1)
                            more.push_back([] { PostMainRefresh(); });
                    });
                });
                return;
            }
        }
    }
}

void CRecSchemeManager::OnStopAlmRecord(const char* devName, int startType)
{
    PassState st(m_index);
    Jobs jobs;
    {
        qelm::CsLock lock(g_csDevList);
        OnStopAlmRecordLocked(devName, startType, st, jobs);
    }
    RunWork(st, jobs);
}

// Stops by device name alone, whatever plan the recording belongs to, and clears each record of
// that name. Unlike OnStopRecordLocked it leaves the stream open and reports no state.
void CRecSchemeManager::OnStopAlmRecordLocked(const char* devName, int startType, PassState& st, Jobs& jobs)
{
    if (!devName)
        return;
    // text as the system gives it
    WriteLog(kLogError, "CRecSchemeManager:Stop alarm record, DevName=%s", devName);
    for (DeviceInfo* rec : st.index.ByName(devName)) {
        DeviceInfo& d = *rec;
        CRtspEvents* sink = nullptr;
        if (d.pRtspEvent1 && d.pRtspEvent1->GetStreamId() != 0 && d.pRtspEvent1->IsRecording()) {
            // text as the system gives it
            WriteLog(kLogInfo, "CRecSchemeManager::OnStopAlmRecord(): RtspEvent1 Stop Record, DevName=%s", d.DevName);
            sink = d.pRtspEvent1;
        } else if (d.pRtspEvent2 && d.pRtspEvent2->GetStreamId() != 0 && d.pRtspEvent2->IsRecording()) {
            // text as the system gives it
            WriteLog(kLogInfo, "CRecSchemeManager::OnStopAlmRecord(): RtspEvent2 Stop Record, DevName=%s", d.DevName);
            sink = d.pRtspEvent2;
        }
        if (sink) {
            auto use = std::make_shared<SinkUse>(sink);
            jobs.push_back([use] { use->get()->StopRecord(); });
        }
        d.RecFlag = 0;
        d.RecTimeDuration = 0;
        // Only the alarm that this kind of plan answers is cleared. With startType 1 an
        // IOAlarmType of 15 stays raised, and a later pass can start a plan of StartType 2 for it.
        if (startType == 1)
            d.MotionAlarmType = 0;
        else if (startType == 2)
            d.IOAlarmType = 0;
        d.RecSchemeName[0] = 0;
    }
}
