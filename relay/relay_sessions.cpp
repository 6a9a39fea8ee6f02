/*
 * Streams this client's recordings to remote clients in sessions: replay of one file, replay of a
 * channel's day, and file download. HandleRelaySessionMessage turns a start request into a thread
 * object held by the session map, and hands later controls to the session with the same path or
 * name and the same handle. Each Run reads its file and sends through the TS_ calls; the replays
 * time their frames with ReplayPace and are steered through PlayFlags. A thread ends by posting
 * its session id, upon which the handler unlists, joins and deletes it. Closing bars new starts
 * before it stops what runs.
 */
#include "relay/relay_sessions.h"

#include "core/devinfo.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "mainwnd/close_steps.h"
#include "mainwnd/main_hooks.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "playback/local_rec_search.h"
#include "relay/relay_server.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kFrameBuffer = 2 * 1024 * 1024;
constexpr size_t kDownloadBuffer = 1024 * 1024;
constexpr int kDownloadChunk = 15360;

// The program's steady clock, which tests can hold and move.
uint32_t Tick() { return uint32_t(qelm::SteadyMs()); }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Reads a fixed-size field that may fill its whole array without an ending zero: strnlen stops at
// size, so nothing past the field is touched.
std::string Text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Called from the session threads. The message is posted, not sent, because the UI thread may be
// waiting in Join for this very thread. Without a window nothing is posted, and the session stays
// in its map until StopAll or StopDownloads takes it.
void PostEnd(UINT msg, int id)
{
    if (HWND wnd = relaysrv::SessionEndWindow())
        PostMessage(wnd, msg, WPARAM(id), 0);
}

// The absolute path with links and ".." resolved; empty when the path does not exist or cannot be
// resolved, which callers treat as no match.
std::string RealPath(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

int64_t NowUs() { return qelm::SteadyMs() * 1000; }

// An interval (ms) times k, held within its type (a picture may last hours).
int Times(int64_t ms, int64_t k) { return int(std::min<int64_t>(ms * k, INT_MAX)); }

// A frame as the reader gave it.
struct FrameRead {
    // Above 0 the bytes read; kSkipped for a chunk passed over; any other value of 0 or less ends
    // the file.
    int length = 0; // ReadFrame's result
    int isVideo = 0;
    int isKey = 0;
};

// Counts a frame read: the frame that drives the pace moves its clock on (a
// key picture the key tick too); sound beside pictures goes only at normal
// speed. False when it is not sent.
bool TakeFrame(ReplayPace& pace, const FrameRead& f, const CRecordFileReader& reader, int mult, int64_t gapUs,
               uint32_t now, std::atomic<uint32_t>& keyTick, uint32_t* seq, TsFrameInfo* info)
{
    // Take runs before the sound test because a driving frame must move the clock on whatever the
    // speed.
    const bool drives = pace.Take(f.isVideo, gapUs, reader.FrameDurationMs());
    // The key window of fast play is measured from this tick, so reading a key picture puts off
    // the next jump.
    if (f.isVideo && f.isKey)
        keyTick = now;
    // Slow play has multiplier 0, so it drops the sound beside pictures just as fast play does.
    if (!drives && mult != 1)
        return false;
    info->nKeyFrame = f.isKey;
    info->dTimeStamp = reader.FrameTimeMs();
    // The number grows only for frames that are sent, so dropped sound leaves no hole in the
    // sequence.
    info->nSeq = (*seq)++;
    return true;
}

// The request with its texts ended inside their fields.
TsReplayRequest Terminated(TsReplayRequest req)
{
    req.szPath[kTsPathSize - 1] = 0;
    req.szName[kTsNameSize - 1] = 0;
    return req;
}

// Back (1) or forward (2) by 20 s within a file of that many seconds; a
// paused session shows the key frame there.
void StepReader(CRecordFileReader& reader, int step, int duration, bool toNextKey)
{
    const int second = reader.CurrentSecond();
    // In a file of 100 s, back from 35 goes to 15 and back from 12 to 0; forward from 95 would be
    // 115 and is held at 99. A file of 0 seconds gives -1 here, which the next line lifts to 0.
    const int target = step == 1 ? (second <= 20 ? 0 : second - 20) : (second + 20 >= duration ? duration - 1 : second + 20);
    reader.SeekToSecond(std::max(0, target));
    if (toNextKey)
        reader.MoveNextKeyFrame();
}

// Whether a frame is due now; a frame not yet due and a pause sleep a turn,
// a late clock started again costs one.
bool FrameDue(ReplayPace& pace, int64_t gapUs, int slackMs, bool paused)
{
    // Restarted returns without sleeping, since Check has set the clock so that the frame is due
    // on the next turn. The short sleep of the other two cases keeps the loop quick to see a stop,
    // a seek or a resume.
    switch (pace.Check(NowUs(), gapUs, int64_t(slackMs) * 1000, paused)) {
    case ReplayPace::Turn::Due: return true;
    case ReplayPace::Turn::Restarted: return false;
    case ReplayPace::Turn::Wait:
    case ReplayPace::Turn::Paused: break;
    }
    SleepMs(2);
    return false;
}

// Reads the next frame; fast play of pictures first jumps to the next key
// frame once the key window has passed without one. Sound frames are each a
// key: a file without pictures plays every one.
FrameRead ReadPaced(CRecordFileReader& reader, const ReplayPace& pace, std::vector<uint8_t>& buffer, bool fast,
                    double elapsedMs, double windowS)
{
    // With a window of 0.5 s the jump comes once 500 ms have passed since the last key picture;
    // until then the frames are read in order.
    if (fast && pace.Pictures() && elapsedMs >= windowS * 1000.0)
        reader.MoveNextKeyFrame();
    FrameRead f;
    f.length = reader.ReadFrame(buffer.data(), int(buffer.size()), &f.isVideo, &f.isKey);
    return f;
}

} // namespace

// Decides whether a requested path may be served: it must resolve to an existing regular file
// below the record folder of one of the recording schemes' storage paths. The caller gets the
// resolved path and opens that one, so the file opened is the one judged. *resolved is left alone
// when the answer is false.
bool IsServableRecordPath(const char* path, std::string* resolved)
{
    if (!path || !*path)
        return false;
    const std::string real = RealPath(qelm::ResolveDrivePath(path));
    struct stat st;
    if (real.empty() || stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::vector<std::string> roots;
    {
        // Only the folder names are gathered under the device-list lock; the roots are resolved on
        // disk after it is released, so a slow disk does not hold up other users of the list.
        qelm::CsLock lock(g_csDevList);
        for (const RecScheme* plan : g_lstRecSchemeInfo)
            if (plan)
                for (const char* sp : {plan->StoragePath1, plan->StoragePath2, plan->StoragePath3})
                    if (sp[0])
                        roots.push_back(RecordRootFolder(sp));
    }
    for (const std::string& root : roots) {
        const std::string r = RealPath(root);
        // The character after the root must be '/': with the root /data/rec, the file /data/rec2/a
        // shares the prefix but is not inside. Both sides are resolved first, so a link is judged
        // by where it leads.
        if (!r.empty() && real.size() > r.size() + 1 && real.compare(0, r.size(), r) == 0 && real[r.size()] == '/') {
            if (resolved)
                *resolved = real;
            return true;
        }
    }
    return false;
}

// --- pace and controls, shared by both replays ---------------------------------------------

int64_t ReplayPace::GapUs(int64_t interval, double rate) const
{
    // Pictures without times of their own follow the interval. Everything else waits the length of
    // the last driving frame divided by the rate: 40 ms at rate 2 gives 20000 us, at rate 1/2
    // 80000 us.
    if (m_bPictures && !m_bTimed)
        return interval * 1000;
    return rate > 0 ? int64_t(m_dLastMs * 1000.0 / rate) : 0;
}

// Decides one turn of the send loop from the time the last driving frame was due. With a gap of 40
// ms and a slack of 60 ms, a turn 30 ms after that time waits, one at 50 ms is due, and one at 110
// ms is too late and restarts the clock.
ReplayPace::Turn ReplayPace::Check(int64_t nowUs, int64_t gapUs, int64_t slackUs, bool paused)
{
    if (nowUs < m_llLastDueUs + gapUs)
        return Turn::Wait;
    if (nowUs - m_llLastDueUs > gapUs + slackUs) {
        // Set one gap back, the next check finds a frame due at once, and the time lost is dropped
        // instead of being made up by a burst of frames.
        m_llLastDueUs = nowUs - gapUs;
        return Turn::Restarted;
    }
    if (paused) {
        // The clock follows the pause, so after a resume the next frame comes within one gap and
        // the paused time is not caught up.
        m_llLastDueUs = nowUs;
        return Turn::Paused;
    }
    return Turn::Due;
}

// True when this frame drives the pace: a picture in a file with pictures, a sound frame in a file
// without. Other frames leave the clock alone and go out between the driving ones.
bool ReplayPace::Take(int isVideo, int64_t gapUs, double durationMs)
{
    if ((isVideo != 0) != m_bPictures)
        return false;
    // Moves by the gap and not to the present time, so a small delay is made good: with a gap of
    // 40 ms, a frame sent 10 ms late is followed by one after 30 ms.
    m_llLastDueUs += gapUs;
    if (!isVideo || m_bTimed)
        m_dLastMs = std::max(0.0, durationMs);
    return true;
}

// Maps a client's speed code to a row of picture interval, level, key window in seconds,
// multiplier and rate. Codes 1 to 6 run from normal to 32 times, 7 to 11 from a half down to 1/32.
// The window counts only where the multiplier is 8 or more, which is codes 4 to 6; an unknown code
// plays at normal speed and keeps the window passed in.
SpeedRow SpeedOf(int code, int frameMs, bool byDate, double window)
{
    // A by-date session looks twice as long for key frames and takes no 5 ms
    // off double speed; it has no level.
    const double k = byDate ? 2.0 : 1.0;
    const int f = frameMs;
    switch (code) {
    case 1: return {f, 21, 4.0 * k, 1, 1.0};
    // A 40 ms picture gets 15 ms by file (40 / 2 - 5) and 20 ms by date.
    case 2: return {f / 2 - (byDate ? 0 : 5), 11, 2.0 * k, 2, 2.0};
    case 3: return {f / 4, 6, 1.0 * k, 4, 4.0};
    case 4: return {f / 8, 3, 0.5 * k, 8, 8.0};
    case 5: return {f / 16, 2, 0.25 * k, 16, 16.0};
    // The whole-number division can reach 0 here, as 25 / 32 does; PlayFlags::Apply raises that to
    // 1 ms.
    case 6: return {f / 32, 1, 0.125 * k, 32, 32.0};
    case 7: return {Times(f, 2), 41, 8.0 * k, 0, 1.0 / 2};
    case 8: return {Times(f, 4), 81, 16.0 * k, 0, 1.0 / 4};
    case 9: return {Times(f, 8), 161, 32.0 * k, 0, 1.0 / 8};
    case 10: return {Times(f, 16), 321, 64.0 * k, 0, 1.0 / 16};
    case 11: return {Times(f, 32), 641, 128.0 * k, 0, 1.0 / 32};
    default: return {f, 21, window, 1, 1.0};
    }
}

// A new speed also resumes a paused session and drops a pause still pending from a single-frame
// request.
void PlayFlags::Apply(const SpeedRow& r)
{
    interval = std::max(1, r.interval);
    rate = r.rate;
    keyWindow = r.window;
    multiplier = r.multiplier;
    paused = false;
    pauseRequest = false;
}

// Shows a single frame: play resumes, and the send loop pauses again after the next frame it
// sends. Multiplier 0 keeps sound beside pictures from being sent, so it is a picture that uses up
// the pause request. The fresh key tick starts the key window anew.
void PlayFlags::OneFrameThenPause(uint32_t now)
{
    multiplier = 0;
    pauseRequest = true;
    paused = false;
    keyTick = now;
}

// Codes 1 and 2 step back and forward, 3 pauses and 4 resumes at the normal interval and rate, 5
// ends the session, 6 and 7 pause and resume without touching the speed.
void PlayFlags::Control(int code, int frameInterval)
{
    switch (code) {
    case 1:
    case 2:
        step = code; // the session thread moves its reader
        interval = frameInterval;
        rate = 1.0;
        // A paused session has to run for one frame to show the new place. This branch asks for
        // the pause after it, and the return below keeps that request from being cleared at the
        // end of the method.
        if (paused) {
            paused = false;
            pauseRequest = true;
            stepNextKey = true;
        }
        return;
    case 3:
        paused = true;
        interval = frameInterval;
        rate = 1.0;
        break;
    case 4:
        paused = false;
        interval = frameInterval;
        rate = 1.0;
        multiplier = 1;
        break;
    case 5: running = false; break;
    case 6: paused = true; break;
    case 7: paused = false; break;
    default: break;
    }
    pauseRequest = false;
}

// --- by file -------------------------------------------------------------------------

CReplayThread::CReplayThread(const TsReplayRequest& req, int handle, std::string file)
    : m_req(Terminated(req)), m_strFile(std::move(file)), m_nHandle(handle), m_llCreatedUs(NowUs())
{
}

CReplayThread::~CReplayThread() { Stop(); }

// The flag must fall before the join, or the thread would play on to the end of its file. The
// thread sees it at its next turn, so the wait is short.
void CReplayThread::Stop()
{
    m_bRunning = false;
    Join();
}

// Whoever turns the running flag off by exchange sends the notice, so this method and the end of
// file in Run cannot both send it. A session already stopped by control code 5 gets none.
void CReplayThread::NotifyStop()
{
    if (m_bRunning.exchange(false))
        TS_NotifyReplayStop(m_req.nPeer, m_nHandle, &m_req, m_req.nValueA, m_req.nValueB, m_req.szPath);
}

bool CReplayThread::IsSession(const char* path, int handle) const
{
    return handle == m_nHandle && path && std::strncmp(path, m_req.szPath, kTsPathSize) == 0;
}

// Runs on the session thread. The current key window is passed in so that an unknown code leaves
// it unchanged; code 0 leaves the level as it was.
void CReplayThread::ApplySpeed(int code, uint32_t now)
{
    if (code == 0)
        return Flags().OneFrameThenPause(now);
    const SpeedRow r = SpeedOf(code, m_nFrameMs.load(), false, m_dKeyWindow.load());
    m_nLevel = r.level;
    Flags().Apply(r);
}

// The UI thread only leaves its wishes here; the session thread carries them out in the order they
// came. The reader is thus moved by one thread alone, and a seek followed by a step has the same
// result as it was asked for.
void CReplayThread::Queue(const Op& op)
{
    std::lock_guard<std::mutex> g(m_opLock);
    if (m_ops.size() < 64) // a flood of controls keeps only the first ones
        m_ops.push_back(op);
}

void CReplayThread::SetSpeed(int code) { Queue({OpKind::Speed, code}); }

// Ending does not go through the queue, so it works even when the queue is full or the thread is
// still waiting for its start time.
void CReplayThread::Control(int code)
{
    if (code == 5) {
        m_bRunning = false; // also before the first frame
        return;
    }
    Queue({OpKind::Control, code});
}

void CReplayThread::ApplyControl(int code)
{
    // Level 21 is that of normal speed. Codes 1 to 3 leave the multiplier alone, so it is this
    // level that stops the key-frame jumps in Run after fast play.
    if (code >= 1 && code <= 4)
        m_nLevel = 21;
    Flags().Control(code, FrameInterval());
}

void CReplayThread::Seek(int second) { Queue({OpKind::Seek, std::max(0, second)}); }

void CReplayThread::ApplyOp(const Op& op, uint32_t now)
{
    switch (op.kind) {
    case OpKind::Speed: ApplySpeed(op.code, now); break;
    case OpKind::Control: ApplyControl(op.code); break;
    case OpKind::Seek: m_reader.SeekToSecond(op.code); break;
    }
    // A step moves the reader before the next op does.
    if (int step = m_nStep.exchange(0); step)
        StepReader(m_reader, step, m_nDuration, m_bStepNextKey.exchange(false));
}

// Answers the request, waits for the start time, then loops: apply the queued controls, wait until
// a frame is due, read it, send it. It ends at the end of the file or when the running flag falls.
int CReplayThread::Run()
{
    const char* path = m_req.szPath;
    auto refuse = [&] {
        TS_RspReplayStart(1, m_req.nPeer, m_nHandle, &m_req, m_req.nValueA, m_req.nValueB, nullptr, nullptr, path, 0);
    };
    if (!m_reader.Open(m_strFile)) {
        refuse();
        m_bRunning = false;
        // Posted for a refused start as well: the object is already in the map, and only this
        // message gets it removed.
        PostEnd(WM_REPLAY_END, m_nSessionId);
        return 0;
    }
    VideoParam video = m_reader.Video();
    AudioParam audio = m_reader.Audio();
    m_nDuration = m_reader.Seconds();
    // The pace is known before the client hears of the session, so a speed
    // it asks for at once is not undone. The picture's length is the file's
    // own (the record's whole rate would hurry a slow camera's pictures); a
    // file without a usable rate plays at 25 frames a second.
    m_nFrameMs = m_reader.PictureMs();
    // A 40 ms picture starts with an interval of 38 ms; a speed code replaces it with the row's
    // own value.
    m_nInterval = std::max(1, m_nFrameMs - 2);
    TS_RspReplayStart(0, m_req.nPeer, m_nHandle, &m_req, m_req.nValueA, m_req.nValueB, &video,
                      m_reader.MediaType() == CRecordFileReader::kVideoOnly ? nullptr : &audio, path, m_nDuration);
    // The pictures' clock starts 600 ms after the request, by the program's
    // clock (which tests hold still and move).
    const int64_t startUs = m_llCreatedUs + 600 * 1000;
    // Waits in slices of 20 ms so that a stop is noticed before the first frame.
    while (m_bRunning && NowUs() < startUs)
        SleepMs(20);
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(kFrameBuffer);
    } catch (const std::bad_alloc&) {
        m_bRunning = false;
    }
    m_pace.SetPictures(m_reader.HasPictures(), m_reader.PicturesTimed());
    m_pace.Start(startUs);
    while (m_bRunning) {
        const uint32_t now = Tick();
        {
            std::deque<Op> ops;
            {
                // The queue is emptied by a swap and worked off outside the lock, so the UI thread
                // never waits for a seek on disk. This comes before the pause check, so a paused
                // session still obeys controls.
                std::lock_guard<std::mutex> g(m_opLock);
                ops.swap(m_ops);
            }
            for (const Op& op : ops)
                ApplyOp(op, now);
        }
        // Late by more than a frame and 60 ms: the clock starts again.
        const int64_t gap = m_pace.GapUs(m_nInterval.load(), m_dRate.load());
        if (!FrameDue(m_pace, gap, 60, m_bPaused))
            continue;
        const int mult = m_nMultiplier;
        // Key jumps need both a level other than normal and a multiplier of at least 8. The tick
        // difference is unsigned and stays right when the 32-bit tick wraps.
        const FrameRead f = ReadPaced(m_reader, m_pace, buffer, m_nLevel != 21 && mult >= 8,
                                      double(now - m_nKeyTick.load()), m_dKeyWindow.load());
        // Tested ahead of the end-of-file check so that a skipped chunk does not end the session.
        if (f.length == CRecordFileReader::kSkipped)
            continue; // an oversized chunk, skipped
        if (f.length <= 0) {
            if (m_bRunning.exchange(false))
                TS_NotifyReplayStop(m_req.nPeer, m_nHandle, &m_req, m_req.nValueA, m_req.nValueB, path);
            break;
        }
        TsFrameInfo info{};
        if (!TakeFrame(m_pace, f, m_reader, mult, gap, now, m_nKeyTick, &m_nSeq, &info))
            continue;
        TS_ReportReplayData(m_req.nPeer, m_nHandle, &m_req, m_req.nValueA, m_req.nValueB, f.isVideo ? 0 : 1,
                            reinterpret_cast<const char*>(buffer.data()), f.length, &info, path);
        // Reached only after a frame was sent; frames dropped by TakeFrame do not use up the
        // request.
        if (m_bPauseRequest.exchange(false))
            m_bPaused = true;
    }
    m_reader.Close();
    // Comes last because the UI thread answers it by deleting this object; its Stop joins first,
    // so the object outlives the return from Run.
    PostEnd(WM_REPLAY_END, m_nSessionId);
    return 0;
}

// --- by date ----------------------------------------------------------------------------

CReplayByDateThread::CReplayByDateThread(const TsReplayByDateRequest& req, int handle)
    : m_req(req), m_nHandle(handle), m_llCreatedUs(NowUs())
{
    m_req.szName[kTsNameSize - 1] = 0;
}

CReplayByDateThread::~CReplayByDateThread() { Stop(); }

void CReplayByDateThread::Stop()
{
    m_bRunning = false;
    Join();
}

bool CReplayByDateThread::IsSession(const char* name, int channel, int handle) const
{
    return handle == m_nHandle && channel == m_req.nChannel && name &&
           std::strncmp(name, m_req.szName, kTsNameSize) == 0;
}

// Acts at once from the calling thread, without the queue of the by-file session. The row is
// worked out for kTableFrameMs, and Run stretches it to the picture length of the file being
// played.
void CReplayByDateThread::SetSpeed(int code)
{
    if (code == 0)
        return Flags().OneFrameThenPause(Tick());
    Flags().Apply(SpeedOf(code, kTableFrameMs, true, 8.0));
}

void CReplayByDateThread::Control(int code) { Flags().Control(code, kTableFrameMs); }

void CReplayByDateThread::Seek(int secondOfDay)
{
    // The second is stored before the flag is raised, so the thread that takes the flag finds the
    // new place. Of several seeks within one turn the last one counts.
    m_nSeekSecond = std::clamp(secondOfDay, 0, 86399);
    m_bSeekRequest = 1;
}

// Finds the file (counted from 1) and the offset in it for a second of the day; the list has to be
// in order of start time. With files at 100 for 50 s and at 300 for 60 s, 120 gives file 1 at 20,
// 200 falls in the gap and gives file 2 at 0, and 400 gives false.
bool CReplayByDateThread::FindFileAt(int second, int* file, int* offset) const
{
    int i = 0;
    for (const RecDayFile& f : m_day.lstFile) {
        ++i;
        if (i == 1 && second < f.nStartSec) {
            *file = 1, *offset = 0;
            return true;
        }
        if (f.nStartSec > second) {
            *file = i, *offset = 0;
            return true;
        }
        if (f.nStartSec <= second && second <= f.nStartSec + f.nDuration) {
            *file = i, *offset = second - f.nStartSec;
            return true;
        }
    }
    return false;
}

bool CReplayByDateThread::NextFile()
{
    // False after the last file, which ends the day's replay.
    if (m_day.nCurFile < 1 || m_day.nCurFile >= int(m_day.lstFile.size()))
        return false;
    return OpenFrom(m_day.nCurFile + 1);
}

bool CReplayByDateThread::OpenFrom(int file)
{
    // A file that cannot be read has no minutes on the day map: the day goes
    // on with the next one, as the map shows it.
    for (; file >= 1 && file <= int(m_day.lstFile.size()); ++file)
        if (OpenFile(file))
            return true;
    return false;
}

bool CReplayByDateThread::OpenFile(int file)
{
    if (file < 1 || file > int(m_day.lstFile.size()))
        return false;
    auto it = m_day.lstFile.begin();
    std::advance(it, file - 1);
    // Set before the open is tried, so after OpenFrom has passed over files nCurFile names the one
    // really opened. Run compares it with the file it asked for.
    m_day.nCurFile = file;
    m_nFileStart = it->nStartSec;
    std::string real;
    // The paths found by the day search go through the same folder check as a path a client sends,
    // and the resolved one is opened.
    if (!IsServableRecordPath(it->strPath.c_str(), &real) || !m_reader.Open(real)) {
        QLOG_REPEATED(("Relay replay by date open " + it->strPath).c_str(), kLogError,
                      "Relay replay by date: %s cannot be opened, passed over", it->strPath.c_str());
        return false;
    }
    m_nFileDuration = m_reader.Seconds();
    return true;
}

// Finds the day's files, then plays them one after another as a single session. The start
// position, later seeks and passed-over files all go through the seek step at the top of the loop.
int CReplayByDateThread::Run()
{
    const std::string name = Text(m_req.szName, kTsNameSize);
    char mac[kTsNameSize], addr[kTsNameSize];
    m_day.wYear = uint16_t(m_req.nYear);
    m_day.wMonth = uint16_t(m_req.nMonth);
    m_day.byDay = uint8_t(m_req.nDay);
    m_day.nChannel = m_req.nChannel;
    // The split must come first, since mac and addr hold nothing when it fails. A name with
    // another MAC, a wrong date or too long an address leaves the search undone; the day then
    // offers no file to play and the session finishes.
    if (relaysrv::SplitRelayName(name.c_str(), mac, sizeof mac, addr, sizeof addr) && relaysrv::LocalMac() == mac &&
        m_req.nMonth >= 1 && m_req.nMonth <= 12 && m_req.nDay >= 1 && m_req.nDay <= 31 &&
        std::strlen(addr) < sizeof m_day.szKey) {
        std::memcpy(m_day.szKey, addr, std::strlen(addr) + 1);
        recsearch::SearchLocalRecByDate(m_day);
    }
    // Every way out of Run goes through here, so the client hears of the end whether the day is
    // over, a stop was asked for or nothing was found.
    auto finish = [&] {
        TS_NotifyReplayStopByDate(m_req.nPeer, m_nHandle, &m_req, m_req.nChannel);
        m_bRunning = false;
        PostEnd(WM_REPLAY_BYDATE_END, m_nSessionId);
    };
    int file = 0, offset = 0;
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(kFrameBuffer);
    } catch (const std::bad_alloc&) {
        // Marks the failed allocation so that the check below finishes the session.
        file = -1;
    }
    if (file < 0 || !FindFileAt(std::clamp(m_req.nStartSec, 0, 86399), &file, &offset)) {
        finish();
        return 0;
    }
    // The start position is the first pending seek.
    m_nSeekSecond = m_day.lstFile.empty() ? 0 : m_req.nStartSec;
    m_bSeekRequest = 1;
    bool open = false;
    bool first = true;
    VideoParam video{};
    AudioParam audio{};
    uint8_t type = 0;
    auto loadParams = [&] {
        type = m_reader.MediaType();
        video = m_reader.Video();
        audio = m_reader.Audio();
        m_pace.SetPictures(m_reader.HasPictures(), m_reader.PicturesTimed());
        m_nFileFrameMs = m_reader.PictureMs();
        // The next frame sent carries the new file's parameters again, since picture format and
        // sound may differ between files.
        first = true;
    };
    m_pace.Start(m_llCreatedUs); // the day's clock runs from the request
    while (m_bRunning) {
        const uint32_t now = Tick();
        if (m_bSeekRequest.exchange(0)) {
            int f = 0, off = 0;
            // A seek past the day's last file finds nothing and is ignored while a file is open;
            // play goes on where it was.
            if (FindFileAt(m_nSeekSecond, &f, &off)) {
                // A seek within the open file only moves the reader; the parameters are not sent
                // again.
                if (f != m_day.nCurFile || !open) {
                    if (!(open = OpenFrom(f)))
                        break;
                    if (m_day.nCurFile != f)
                        off = 0; // passed on to a later file: from its start
                    loadParams();
                }
                m_reader.SeekToSecond(off);
            }
        }
        if (!open)
            break;
        if (int step = m_nStep.exchange(0); step)
            StepReader(m_reader, step, m_nFileDuration, m_bStepNextKey.exchange(false));
        // A picture waits its interval (the table's stretched to the file's
        // picture length, or its own duration), at least 15 ms; the clock
        // moves on by the same wait.
        const int64_t interval = int64_t(m_nInterval.load()) * m_nFileFrameMs / kTableFrameMs;
        const int64_t own = m_pace.GapUs(interval, m_dRate.load());
        // At 32 times, 40 ms pictures would come out near 1 ms and are held at 15 ms. Files with
        // sound only have no such floor.
        const int64_t gap = m_pace.Pictures() ? std::max<int64_t>(own, 15000) : own;
        if (!FrameDue(m_pace, gap, 100, m_bPaused))
            continue;
        // Read once per turn, because the UI thread may change the speed between reading the frame
        // and deciding whether to send it.
        const int mult = m_nMultiplier;
        const FrameRead f =
            ReadPaced(m_reader, m_pace, buffer, mult >= 8, double(now - m_nKeyTick.load()), m_dKeyWindow.load());
        if (f.length == CRecordFileReader::kSkipped)
            continue;
        if (f.length <= 0) {
            // The end of one file leads straight into the next one that opens; the loop ends only
            // when none is left.
            if (!NextFile())
                break;
            loadParams();
            continue;
        }
        TsFrameInfo info{};
        if (!TakeFrame(m_pace, f, m_reader, mult, gap, now, m_nKeyTick, &m_nSeq, &info))
            continue;
        TS_ReportReplayDataByDate(m_req.nPeer, m_nHandle, &m_req, m_req.nChannel, f.isVideo ? 0 : 1,
                                  reinterpret_cast<const char*>(buffer.data()), f.length, &info,
                                  first ? &video : nullptr,
                                  first && type != CRecordFileReader::kVideoOnly ? &audio : nullptr, first ? 1 : 0,
                                  m_nFileDuration, m_nFileStart);
        // Cleared only after a frame has gone out, so a dropped sound frame does not use up the
        // parameters.
        first = false;
        if (m_bPauseRequest.exchange(false))
            m_bPaused = true;
    }
    m_reader.Close();
    finish();
    return 0;
}

// --- download ------------------------------------------------------------------------------

CDownloadThread::CDownloadThread(const TsReplayRequest& req, int handle, std::string file)
    : m_req(Terminated(req)), m_strFile(std::move(file)), m_nHandle(handle)
{
}

CDownloadThread::~CDownloadThread() { Stop(); }

void CDownloadThread::Stop()
{
    m_bRunning = 0;
    Join();
}

// Only lowers the flag and does not join, so the UI thread is not held up; the thread's end
// message brings the removal. The 1 tells StopDownload that the session was found.
int CDownloadThread::RequestStop()
{
    m_bRunning = 0;
    return 1;
}

bool CDownloadThread::IsSession(const char* path, int handle) const
{
    return handle == m_nHandle && path && std::strncmp(path, m_req.szPath, kTsPathSize) == 0;
}

// Announces the file's length, then sends it chunk by chunk with the offset of each. The length is
// taken once at the start, so bytes added to the file later are not sent.
int CDownloadThread::Run()
{
    const char* path = m_req.szPath;
    const int fd = open(m_strFile.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        TS_RspDloadStart(1, m_req.nPeer, m_nHandle, &m_req, m_req.nValueA, m_req.nValueB, 1, 0, path);
        PostEnd(WM_DOWNLOAD_END, m_nSessionId);
        return 0;
    }
    const int64_t length = int64_t(st.st_size);
    TS_RspDloadStart(0, m_req.nPeer, m_nHandle, &m_req, m_req.nValueA, m_req.nValueB, 1, length, path);
    std::vector<char> buffer;
    try {
        buffer.resize(kDownloadBuffer);
    } catch (const std::bad_alloc&) {
        m_bRunning = 0;
    }
    int64_t offset = 0;
    bool shrunk = false;
    while (m_bRunning && offset < length) {
        // A file of 40000 bytes goes out as 15360, 15360 and 9280 bytes. An empty file skips the
        // loop and is reported finished at once.
        const ssize_t n = pread(fd, buffer.data(), size_t(std::min<int64_t>(kDownloadChunk, length - offset)), offset);
        if (n <= 0) {
            // The file became shorter than announced: what was sent is all
            // there is, and the client is told so instead of waiting.
            QLOG(kLogError, "Relay download of %s: the file ended at %lld of %lld bytes", path, (long long)offset,
                 (long long)length);
            shrunk = true;
            break;
        }
        TS_ReportDloadData(m_req.nPeer, m_nHandle, &m_req, m_req.nValueA, m_req.nValueB, 1, buffer.data(), int(n),
                           offset, length, path);
        offset += n;
        // With 5 ms after each chunk there are at most 200 chunks a second, about 3 MB/s for one
        // download.
        SleepMs(5);
    }
    if (shrunk) {
        // An empty chunk whose total equals the offset reached corrects the length announced at
        // the start.
        TS_ReportDloadData(m_req.nPeer, m_nHandle, &m_req, m_req.nValueA, m_req.nValueB, 1, buffer.data(), 0, offset,
                           offset, path);
        TS_NotifyDloadStop(m_req.nPeer, m_nHandle, &m_req, m_req.nValueA, m_req.nValueB, path);
    } else if (m_bRunning && offset >= length) {
        // A download stopped from outside sends no stop notice; this one means that the whole file
        // went out.
        TS_NotifyDloadStop(m_req.nPeer, m_nHandle, &m_req, m_req.nValueA, m_req.nValueB, path);
    }
    close(fd);
    PostEnd(WM_DOWNLOAD_END, m_nSessionId);
    return 0;
}

// --- the map ----------------------------------------------------------------------------

CRelaySessionMap::~CRelaySessionMap()
{
    StopAll();
    StopDownloads();
}

namespace {
// One id series for all three maps.
template <class Map>
int AddTo(std::recursive_mutex& lock, int32_t& nextId, Map& map, typename Map::mapped_type t)
{
    // The id is set before the caller starts the thread, which needs it for its end message. Ids
    // count up and are not handed out again on removal, so a late end message does not hit a newer
    // session.
    std::lock_guard<std::recursive_mutex> g(lock);
    t->m_nSessionId = nextId;
    map[nextId] = t;
    return nextId++;
}

template <class Map>
void RemoveFrom(std::recursive_mutex& lock, Map& map, int id)
{
    typename Map::mapped_type t = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        auto it = map.find(id);
        // Not an error: StopAll or StopDownloads may have taken the session while its end message
        // was still on the way.
        if (it == map.end())
            return;
        t = it->second;
        map.erase(it);
    }
    // Stopped outside the lock, since the join may last as long as the thread's current turn.
    t->Stop();
    delete t;
}

template <class Map, class Fn>
bool ApplyFirst(std::recursive_mutex& lock, Map& map, Fn fn)
{
    // The lock is held during the call, so the session cannot be taken out and deleted while it is
    // being used. The walk stops at the first session for which fn is true.
    std::lock_guard<std::recursive_mutex> g(lock);
    for (auto& [id, t] : map)
        if (fn(t))
            return true;
    return false;
}
} // namespace

int CRelaySessionMap::AddReplay(CReplayThread* t) { return AddTo(m_lock, m_nNextId, m_replays, t); }
int CRelaySessionMap::AddDownload(CDownloadThread* t) { return AddTo(m_lock, m_nNextId, m_downloads, t); }
int CRelaySessionMap::AddReplayByDate(CReplayByDateThread* t) { return AddTo(m_lock, m_nNextId, m_byDate, t); }
void CRelaySessionMap::RemoveReplay(int id) { RemoveFrom(m_lock, m_replays, id); }
void CRelaySessionMap::RemoveDownload(int id) { RemoveFrom(m_lock, m_downloads, id); }
void CRelaySessionMap::RemoveReplayByDate(int id) { RemoveFrom(m_lock, m_byDate, id); }

bool CRelaySessionMap::SetReplaySpeed(const char* path, int value, int handle)
{
    return ApplyFirst(m_lock, m_replays, [&](CReplayThread* t) {
        // The comma turns the call without a result into true, so ApplyFirst stops at the session
        // that took the value.
        return t->IsSession(path, handle) && (t->SetSpeed(value), true);
    });
}

bool CRelaySessionMap::ControlReplay(const char* path, int value, int handle)
{
    return ApplyFirst(m_lock, m_replays, [&](CReplayThread* t) {
        return t->IsSession(path, handle) && (t->Control(value), true);
    });
}

bool CRelaySessionMap::SeekReplay(const char* path, int value, int handle)
{
    return ApplyFirst(m_lock, m_replays, [&](CReplayThread* t) {
        return t->IsSession(path, handle) && (t->Seek(value), true);
    });
}

bool CRelaySessionMap::SetReplayByDateSpeed(const char* name, int channel, int value, int handle)
{
    return ApplyFirst(m_lock, m_byDate, [&](CReplayByDateThread* t) {
        return t->IsSession(name, channel, handle) && (t->SetSpeed(value), true);
    });
}

bool CRelaySessionMap::ControlReplayByDate(const char* name, int channel, int value, int handle)
{
    return ApplyFirst(m_lock, m_byDate, [&](CReplayByDateThread* t) {
        return t->IsSession(name, channel, handle) && (t->Control(value), true);
    });
}

bool CRelaySessionMap::SeekReplayByDate(const char* name, int channel, int value, int handle)
{
    return ApplyFirst(m_lock, m_byDate, [&](CReplayByDateThread* t) {
        return t->IsSession(name, channel, handle) && (t->Seek(value), true);
    });
}

bool CRelaySessionMap::StopDownload(const char* path, int handle)
{
    return ApplyFirst(m_lock, m_downloads, [&](CDownloadThread* t) {
        return t->IsSession(path, handle) && t->RequestStop();
    });
}

// Ends both kinds of replay. The maps are emptied under the lock and the threads joined outside
// it; end messages the threads still post then find no entry.
void CRelaySessionMap::StopAll()
{
    std::map<int, CReplayThread*> replays;
    std::map<int, CReplayByDateThread*> byDate;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        replays.swap(m_replays);
        byDate.swap(m_byDate);
    }
    for (auto& [id, t] : replays) {
        // Must come before Stop, which lowers the running flag and would leave NotifyStop nothing
        // to report. By-date sessions send their notice from their own thread.
        t->NotifyStop();
        t->Stop();
        delete t;
    }
    for (auto& [id, t] : byDate) {
        t->Stop();
        delete t;
    }
}

void CRelaySessionMap::StopDownloads()
{
    std::map<int, CDownloadThread*> downloads;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        downloads.swap(m_downloads);
    }
    for (auto& [id, t] : downloads) {
        t->Stop();
        delete t;
    }
}

size_t CRelaySessionMap::ReplayCount() const
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_replays.size();
}

size_t CRelaySessionMap::ReplayByDateCount() const
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_byDate.size();
}

size_t CRelaySessionMap::DownloadCount() const
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_downloads.size();
}

// One map for the program, built at the first call. Its destructor stops whatever the close step
// has not already stopped.
CRelaySessionMap& RelaySessionMap()
{
    static CRelaySessionMap map;
    return map;
}

// --- the messages -----------------------------------------------------------------------------

bool HandleRelaySessionMessage(UINT msg, WPARAM w, LPARAM l)
{
    CRelaySessionMap& map = RelaySessionMap();
    const int handle = int(l);
    switch (msg) {
    case WM_TS_REPLAY_START:
    case WM_TS_DLOAD_START: {
        auto* req = reinterpret_cast<TsReplayRequest*>(w);
        if (!req)
            return true;
        // The record belongs to this handler and is released before any answer, so everything
        // later works on the copy.
        TsReplayRequest copy = *req;
        copy.szPath[kTsPathSize - 1] = 0;
        TS_Delete(req, TS_DELETE_RECORD);
        std::string real;
        const bool servable = !map.IsClosed() && IsServableRecordPath(copy.szPath, &real);
        if (!servable) // a peer can ask again and again: once a minute, with a count
            QLOG_REPEATED(msg == WM_TS_DLOAD_START ? "Relay download refused" : "Relay replay refused", kLogError,
                          "Relay %s of \"%s\" refused: not a record file",
                          msg == WM_TS_DLOAD_START ? "download" : "replay", copy.szPath);
        if (msg == WM_TS_REPLAY_START) {
            if (!servable) {
                TS_RspReplayStart(1, copy.nPeer, handle, &copy, copy.nValueA, copy.nValueB, nullptr, nullptr,
                                  copy.szPath, 0);
                return true;
            }
            auto* t = new CReplayThread(copy, handle, real);
            // Listed before it is started, so the thread has its id and can be found by controls
            // from its first moment.
            map.AddReplay(t);
            t->Start();
        } else {
            if (!servable) {
                TS_RspDloadStart(1, copy.nPeer, handle, &copy, copy.nValueA, copy.nValueB, 1, 0, copy.szPath);
                return true;
            }
            auto* t = new CDownloadThread(copy, handle, real);
            map.AddDownload(t);
            t->Start();
        }
        return true;
    }
    case WM_TS_REPLAY_CTRL:
    case WM_TS_REPLAY_SEEK:
    case WM_TS_REPLAY_SPEED:
    case WM_TS_DLOAD_STOP: {
        auto* rec = reinterpret_cast<TsReplayControl*>(w);
        if (!rec)
            return true;
        // The path is copied out before the record is released. A control whose session has
        // already ended matches nothing and is dropped without an answer.
        const std::string path = Text(rec->szPath, kTsPathSize);
        const int value = rec->nValue;
        TS_Delete(rec, TS_DELETE_RECORD);
        if (msg == WM_TS_REPLAY_CTRL)
            map.ControlReplay(path.c_str(), value, handle);
        else if (msg == WM_TS_REPLAY_SEEK)
            map.SeekReplay(path.c_str(), value, handle);
        else if (msg == WM_TS_REPLAY_SPEED)
            map.SetReplaySpeed(path.c_str(), value, handle);
        else
            map.StopDownload(path.c_str(), handle);
        return true;
    }
    case WM_TS_REPLAY_BYDATE_START: {
        auto* req = reinterpret_cast<TsReplayByDateRequest*>(w);
        if (!req)
            return true;
        const TsReplayByDateRequest copy = *req;
        TS_Delete(req, TS_DELETE_RECORD);
        // The by-date kind has no start answer here; a refusal is told by the stop notice. File
        // paths are not checked at this point, as they become known only in Run.
        if (map.IsClosed()) {
            TS_NotifyReplayStopByDate(copy.nPeer, handle, &copy, copy.nChannel);
            return true;
        }
        auto* t = new CReplayByDateThread(copy, handle);
        map.AddReplayByDate(t);
        t->Start();
        return true;
    }
    case WM_TS_REPLAY_BYDATE_CTRL:
    case WM_TS_REPLAY_BYDATE_SEEK:
    case WM_TS_REPLAY_BYDATE_SPEED: {
        auto* rec = reinterpret_cast<TsReplayByDateControl*>(w);
        if (!rec)
            return true;
        const std::string name = Text(rec->szName, kTsNameSize);
        const int channel = rec->nChannel, value = rec->nValue;
        TS_Delete(rec, TS_DELETE_RECORD);
        if (msg == WM_TS_REPLAY_BYDATE_CTRL)
            map.ControlReplayByDate(name.c_str(), channel, value, handle);
        else if (msg == WM_TS_REPLAY_BYDATE_SEEK)
            map.SeekReplayByDate(name.c_str(), channel, value, handle);
        else
            map.SetReplayByDateSpeed(name.c_str(), channel, value, handle);
        return true;
    }
    // wParam is the session id set by the map, not the library's handle that the requests carry in
    // lParam.
    case WM_REPLAY_END:
        map.RemoveReplay(int(w));
        return true;
    case WM_DOWNLOAD_END:
        map.RemoveDownload(int(w));
        return true;
    case WM_REPLAY_BYDATE_END:
        map.RemoveReplayByDate(int(w));
        return true;
    default:
        return false;
    }
}

// Further calls do nothing, so the step is registered once.
void RegisterRelaySessionCloseStep()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    RegisterCloseStep(CloseStage::RelaySessions, "relay sessions", [] {
        // New starts are barred first; otherwise a request could add a session after the maps were
        // emptied.
        RelaySessionMap().SetClosed(true);
        RelaySessionMap().StopAll();
        RelaySessionMap().StopDownloads();
    });
}
