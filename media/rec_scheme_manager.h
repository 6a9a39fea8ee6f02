// CRecSchemeManager: the recording scheduler. Every 200 ms it walks the
// recording plans and keeps each member device recording into today's folder
// on the right storage path (a storage short of space is left for the plan's
// next, or switches the plan off under "stop when full"; one whose record
// folder cannot be made or takes no file, at a start or again during a
// recording, is left for another usable path of the plan or waited for,
// never taken for a full one); alarm plans record for DetRecTime after a motion or
// IO alarm. The lists are read and written under g_csDevList; the slow work
// (disk, files, streams, reports) runs after the lock is released.
#pragma once

#include "core/devinfo.h"
#include "core/recinfo.h"
#include "media/rec_dev_index.h"
#include "media/periodic_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <vector>

class CWnd;

// The device's folder under "Record": DevName, or DevId-DevName for an NVR
// channel row, with path separators and "." / ".." made harmless.
std::string RecDeviceFolderName(const DeviceInfo& dev);
// One folder name made from a user or cloud text the same way.
std::string RecSafeFolderName(const char* text);
// "Schedule", "Motion", "IO" for StartType 0, 1, 2; null otherwise.
const char* RecKindWord(int startType);
// "<storage>/Record/<device>/Local/<kind>/<Y>/<M>/<D>/" of a date.
std::string RecordFolderPath(const char* storagePath, const std::string& devFolder, const char* kind,
                             const std::tm& date);
// The storage folder of a record folder made by RecordFolderPath; empty for
// any other folder.
std::string RecordStorageRoot(const std::string& folder);
// Makes a folder and its parents: a record folder never through a link that
// leads out of its storage (RecordStorageRoot), any other one plainly. False,
// with the reason in *why, when it cannot be made.
bool MakeRecordFolder(const std::string& folder, std::string* why = nullptr);
// Whether a recording can begin a file in FOLDER: the folder made
// (MakeRecordFolder), and a file made and named in it (a read-only storage
// takes none). A drive that is only full is ready here: the recorder waits
// for its space. Every start, rotation and retry of a recording asks this,
// the scheduler's and the sink's alike. The reason in *why otherwise.
enum class RecordFolderState { kReady, kNotMade, kTakesNoFile };
RecordFolderState ReadyRecordFolder(const std::string& folder, std::string* why = nullptr);
// Whether a stream a plan stops recording (the scheduler's stop, the plan
// changed or deleted on its page) is still used by anything else: a pane, a
// manual recording, another plan's pre-record. Then it stays open.
bool StreamUsedBesidesPlan(const CRtspEvents& sink, const RecScheme& plan);
// The stream URL (or stream name, byName) the recorder opens for D on behalf
// of R; false when there is no form for the device or the text would not fit
// 255 characters.
bool BuildRecordUrl(const DeviceInfo& d, const DeviceInfo& r, int streamType, std::string& url, bool& byName);

class CRecSchemeManager : public CPeriodicThread {
public:
    // Streams one pass opens for plans at most (500 a second, above the
    // rate the pull control tries connections at): an opening waits for the
    // pull control's workers under g_csDevList, and a site's first pass
    // would open every member's at once while the UI thread waits.
    static constexpr int kOpensPerPass = 100;
    // Members a pass walks under one hold of g_csDevList before it looks
    // whether another thread (the UI thread) waits for the lock and lets it
    // in: a site of thousands of members would otherwise keep the UI
    // waiting for the whole walk, which a loaded machine stretches. A
    // stream opening costs as much as this many members.
    static constexpr size_t kMembersPerHold = 256;

    explicit CRecSchemeManager(CWnd* pParent = nullptr);
    ~CRecSchemeManager() override;

    // Stops the recordings under a plan name (timeDuration 0: any segment).
    void OnStopRecord(RecScheme* plan, const char* schemeName, int timeDuration);
    void ReportRecordState(DeviceInfo* dev, int state);
    static bool CreateDirPath(const char* path);
    int AddWatch(DeviceInfo* dev, int streamType, int preRecSeconds, int recordAudio);
    void StartAlarmRec(DeviceInfo* dev);
    void OnStopAlmRecord(const char* devName, int startType);

    // One pass of the thread; tests drive it directly.
    void RunPass();
    // Device records read by the lookups of all passes and calls so far.
    size_t RecordsRead() const { return m_index.RecordsRead(); }
    // Names looked up by them.
    size_t Lookups() const { return m_index.Lookups(); }
    // Records the passes looked at for a raised alarm: none while no
    // switched-on alarm plan has a segment running.
    size_t AlarmRecordsScanned() const { return m_alarmScanned.load(std::memory_order_relaxed); }
    // Record folder texts built by all passes so far (read under g_csDevList).
    std::uint64_t FoldersBuilt() const { return m_foldersBuilt; }
    // Times a pass let a waiting thread have g_csDevList.
    std::uint64_t HandOvers() const { return m_handOvers.load(std::memory_order_relaxed); }

private:
    void RunCycle() override { RunPass(); }

    // Work queued under g_csDevList and run after it is released.
    using Jobs = std::vector<std::function<void()>>;
    // What a job found, written back to the records under one lock for all
    // jobs of a pass (the index tells whether its record is still listed).
    using Applies = std::vector<std::function<void(RecDevIndex&, Jobs&)>>;
    struct PassState {
        explicit PassState(RecDevIndex& i) : index(i) {}
        std::map<std::string, std::uint64_t> freeBytes;   // storage path -> free bytes
        std::set<std::string> unmakeable;                  // storage paths whose record folder failed (m_unmakeable)
        std::unordered_set<const DeviceInfo*> busy;        // records with queued work
        std::time_t now = 0;
        std::tm local{};
        RecDevIndex& index;                                // used while g_csDevList is held
        // An alarm plan's members by name (the first of each), made when asked.
        std::map<const RecScheme*, std::unordered_map<std::string, const DeviceInfo*>> membersByName;
        Applies applies;
        int opens = 0;                                     // streams this pass opened for plans
        size_t heldFor = 0;   // members walked (an opening counts kMembersPerHold) since the lock was let go
        bool letGo = false;   // the lock was let go during this pass
    };

    void PassLocked(PassState& st, Jobs& jobs);
    // The walk of a switched-on plan's members; false when the device list
    // or the plan changed while a waiter held the lock (the walk ends there).
    bool WalkPlanLocked(RecScheme* plan, int wday, int tod, PassState& st, Jobs& jobs);
    // What tells that a plan was changed while the lock was let go.
    struct PlanShape {
        std::string name;
        int onOff = 0;
        size_t members = 0, segments = 0;
        bool operator==(const PlanShape&) const = default;
    };
    static PlanShape ShapeOf(const RecScheme& plan);
    // Lets a thread that waits for g_csDevList have it, when one waits;
    // false when the list or PLAN changed meanwhile. The pass holds the lock
    // once (RunPass takes it), so a release is a real one.
    bool LetWaitersIn(const RecScheme* plan, PassState& st);
    // How long a release waits at most for a woken waiter to take the lock
    // (a loaded machine may be slow to run it; the pass is in no hurry).
    static constexpr std::chrono::milliseconds kHandOverWait{100};
    std::atomic<std::uint64_t> m_handOvers{0};
    void DeviceStepsLocked(RecScheme* plan, const RecTime& seg, int length, DeviceInfo* d, PassState& st,
                           Jobs& jobs);
    // The storage path rules of D on DRIVE, its current path: a low drive
    // moves the recording to the plan's next path or, under StorageScheme 0
    // at its last, switches the plan off; a drive whose record folder takes
    // no file or cannot be made is not full: D goes to another usable path
    // of the plan, or waits for the folder. False when the member is done
    // with for this pass.
    bool StoragePathRulesLocked(RecScheme* plan, int length, const char* kind, DeviceInfo* d, const char* drive,
                                PassState& st, Jobs& jobs);
    bool LowStorageLocked(RecScheme* plan, int length, const char* kind, DeviceInfo* d, const char* drive,
                          std::uint64_t freeBytes, PassState& st, Jobs& jobs);
    // DRIVE's record folder failed: for a start or a waiting device last
    // pass, or for D's recording now (then told to the pass and the next).
    bool StorageFailedLocked(const DeviceInfo& d, const std::string& drive, PassState& st);
    // The first set path after CUR in the ring 1, 2, 3, 1 that is neither
    // low nor known failed; 0 when none.
    static int UsablePathBesides(const RecScheme& plan, int cur, const PassState& st);
    struct FolderMemo;
    void StartScheduledLocked(RecScheme* plan, const RecTime& seg, int length, DeviceInfo* d,
                              const std::string& folder, FolderMemo* memo, PassState& st, Jobs& jobs);
    void ArmAlarmLocked(RecScheme* plan, DeviceInfo* d, PassState& st, Jobs& jobs);
    void RestartLocked(RecScheme* plan, int length, DeviceInfo* d, const std::string& folder, bool storageSwitch,
                       Jobs& jobs);
    void StartAlarmRecLocked(DeviceInfo* d, PassState& st, Jobs& jobs);
    void OnStopRecordLocked(RecScheme* plan, const char* schemeName, int timeDuration, PassState& st, Jobs& jobs);
    void OnStopAlmRecordLocked(const char* devName, int startType, PassState& st, Jobs& jobs);
    void ReportRecordStateLocked(const DeviceInfo* dev, int state, Jobs& jobs);
    int AddWatchLocked(DeviceInfo* r, int streamType, int preRecSeconds, int recordAudio, PassState& st,
                       Jobs& jobs);
    // AddWatchLocked for a plan's member, within the pass's kOpensPerPass
    // (past it, a later pass opens it).
    void OpenForPlanLocked(DeviceInfo* d, int streamType, int preRecSeconds, int recordAudio, PassState& st,
                           Jobs& jobs);
    static const DeviceInfo* MemberNamed(PassState& st, const RecScheme* plan, const char* name);
    // Runs the jobs outside the lock, then writes their findings back.
    void RunWork(PassState& st, Jobs& jobs);
    static void RunJobs(Jobs& jobs);
    static void PostMainRefresh();
    // MADE, when given, is the caller's memo of the folder having been made.
    void QueueWaitingFolder(const std::string& folder, const std::string& storage, Jobs& jobs,
                            bool* made = nullptr);
    void MakeWaitingFolder(const std::string& folder, const std::string& storage);
    // Makes a record folder on the plan's storage path STORAGE for a start
    // or a waiting device (outside g_csDevList); a folder that cannot be
    // made, or takes no file (ReadyRecordFolder), counts its storage as
    // failed on the next pass.
    bool MakeFolderOn(const std::string& folder, const std::string& storage);
    // D's record folder under STORAGE for KIND and DATE, kept from pass to
    // pass: a site of devices waiting for their streams would otherwise
    // build every folder text again on every pass, under g_csDevList.
    FolderMemo& FolderLocked(const DeviceInfo& d, const char* storage, const char* kind, const std::tm& date);

    std::set<const DeviceInfo*> m_onvifPending;   // under g_csDevList
    // The records by name, kept from pass to pass (under g_csDevList).
    RecDevIndex m_index;
    // A record renamed in place without DevListChanged is found within this
    // many passes all the same.
    static constexpr unsigned kPassesPerReread = 50;
    unsigned m_passes = 0;
    // A switched-off plan whose members were stopped needs no walk of them on
    // every pass while nothing could have given a record its name again: the
    // list, this scheduler's starts (the only writer of RecSchemeName) and the
    // plan's name and size are as they were. Forgotten every kPassesPerReread.
    struct StoppedPlan {
        std::string name;
        size_t members = 0;
        std::uint64_t listChanges = 0;
        std::uint64_t starts = 0;
    };
    bool StoppedAlready(const RecScheme* plan) const;
    std::unordered_map<const RecScheme*, StoppedPlan> m_stopped;   // under g_csDevList
    std::uint64_t m_starts = 0;   // records given a plan's name (under g_csDevList)
    std::atomic<size_t> m_alarmScanned{0};
    // What a folder was made of: kept while the record's name (and id, for
    // an NVR channel), the storage path, the kind and the day are the same.
    struct FolderMemo {
        std::string devName, devId, storage, folder;
        int devType = 0;
        const char* kind = nullptr;   // one of RecKindWord's texts
        int year = 0, yday = 0;
        bool made = false;            // the folder is known to be made
        // The device's "waiting record stream" line: once a minute, written
        // after the lock is released (a site's first pass has thousands).
        bool waitLogged = false;
        std::uint32_t waitLoggedAt = 0;
        bool WaitLogDue(std::uint32_t now);
        bool Holds(const DeviceInfo& d, const char* storage, const char* kind, const std::tm& date) const;
    };
    std::unordered_map<const DeviceInfo*, FolderMemo> m_folders;   // under g_csDevList
    std::uint64_t m_foldersListChanges = 0;   // DevListChangeCount they were kept at
    std::uint64_t m_foldersBuilt = 0;
    // Folders made for devices waiting to record; a day's worth at most.
    static constexpr size_t kFoldersRemembered = 65536;
    std::mutex m_madeLock;
    std::unordered_set<std::string> m_made;
    // Storage paths whose record folder a job could not make, for the next
    // pass (under m_madeLock).
    std::set<std::string> m_unmakeable;
};
