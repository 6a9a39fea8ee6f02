// Replays and downloads of this client's record files (AVI and MP4) for
// remote clients: one thread per session (by file, by date, download), kept
// in the process's CRelaySessionMap, which routes the clients' controls to
// them. Every session is stopped and joined when the main window closes.
// A replay is paced by its pictures, or in a file without pictures (an MP4
// recording of a sound-only camera) by its sound frames' own times, one rule
// for both (ReplayPace): frames that state their own durations (MP4 samples)
// go by those, AVI pictures by the header's exact rate (a picture every 6 s
// lasts 6 s, however its rate rounds); speeds and pauses act on either
// alike. Downloads are not paced by the media: chunk after chunk.
#pragma once

#include "controls/relaylib/ts_relay.h"
#include "core/thread.h"
#include "platform/types.h"
#include "playback/rec_search_types.h"
#include "relay/record_reader.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Whether a client may be served this path: a regular file under the
// "Record" folder of a recording plan's storage path, after resolving ".."
// and links. The resolved path goes to resolved.
bool IsServableRecordPath(const char* path, std::string* resolved);

// One row of the speed table.
struct SpeedRow {
    int interval; // ms between pictures
    int level;
    double window; // s without a key frame before fast play jumps to the next
    int multiplier;
    double rate; // the file's time per real time: the pace of sound without pictures
};
// The row of a speed code for pictures of frameMs each (1000 / f at f
// frames a second); other codes play at normal speed and keep the window
// given.
SpeedRow SpeedOf(int code, int frameMs, bool byDate, double window);

// The flags a replay's controls set and its thread reads.
struct PlayFlags {
    std::atomic<bool>& running;
    std::atomic<int32_t>& interval;
    std::atomic<double>& rate; // moves with interval: a row's rate, 1 where the interval is one frame's
    std::atomic<bool>& paused;
    std::atomic<bool>& pauseRequest;
    std::atomic<double>& keyWindow;
    std::atomic<uint32_t>& keyTick;
    std::atomic<int32_t>& multiplier;
    std::atomic<int32_t>& step; // 1 back, 2 forward
    std::atomic<bool>& stepNextKey;

    void Apply(const SpeedRow& r);
    // Speed code 0: one frame, then a pause.
    void OneFrameThenPause(uint32_t now);
    // Controls 1 back, 2 forward, 3 pause, 4 continue, 5 stop, 6/7 pause and continue as they are.
    void Control(int code, int frameInterval);
};

// The clock of a replay. One frame drives it: the picture when the file
// has pictures, else the sound frame. A driving frame is due one gap after
// the last: the last one's own duration at the replay's rate where frames
// state one (sound, MP4 pictures), else (AVI pictures) the speed table's
// interval. The other frames (sound beside pictures) go with the picture
// after them. In microseconds: a sound frame at 32 times speed lasts less
// than a millisecond (the clock reads whole ms; the gaps add up exactly).
class ReplayPace {
public:
    enum class Turn { Wait, Restarted, Paused, Due };

    void Start(int64_t nowUs) { m_llLastDueUs = nowUs; }
    // Whether the open file has pictures, and whether they state their own
    // durations (by date, each file anew).
    void SetPictures(bool pictures, bool timed)
    {
        m_bPictures = pictures;
        m_bTimed = pictures && timed;
    }
    bool Pictures() const { return m_bPictures; }
    // The wait before the next driving frame at this interval (ms) and rate.
    int64_t GapUs(int64_t interval, double rate) const;
    // Due at last due + gap. Later than that by more than slack starts the
    // clock again (a stall or a long pause: no hurrying to catch up); a pause
    // holds the clock at now.
    Turn Check(int64_t nowUs, int64_t gapUs, int64_t slackUs, bool paused);
    // A frame read: true when it drives the clock, which then moves on by
    // the gap it waited for; a sound frame's duration makes the next gap.
    bool Take(int isVideo, int64_t gapUs, double durationMs);

private:
    bool m_bPictures = true;
    bool m_bTimed = false; // pictures paced by their own durations
    int64_t m_llLastDueUs = 0;
    double m_dLastMs = 0; // the last driving frame's own duration
};

class CReplayThread : public CThread {
public:
    CReplayThread(const TsReplayRequest& req, int handle, std::string file);
    ~CReplayThread() override;

    int Run() override;
    void Stop();
    // Sent when the session still runs: the client learns that it ended.
    void NotifyStop();
    bool IsSession(const char* path, int handle) const;
    void SetSpeed(int code);
    void Control(int code);
    void Seek(int second);

    int32_t m_nSessionId = 0;

private:
    void ApplySpeed(int code, uint32_t now);
    void ApplyControl(int code);
    int FrameInterval() const { return m_nFrameMs; }
    PlayFlags Flags()
    {
        return {m_bRunning, m_nInterval, m_dRate, m_bPaused, m_bPauseRequest, m_dKeyWindow, m_nKeyTick, m_nMultiplier,
                m_nStep, m_bStepNextKey};
    }

    CRecordFileReader m_reader;
    TsReplayRequest m_req;
    std::string m_strFile; // the resolved path that is opened
    int32_t m_nHandle;
    int64_t m_llCreatedUs; // the request's time on the program's clock
    std::atomic<bool> m_bRunning{true};
    uint32_t m_nSeq = 1;
    std::atomic<int32_t> m_nInterval{40};
    std::atomic<double> m_dRate{1.0};
    std::atomic<int32_t> m_nLevel{21};
    ReplayPace m_pace;
    std::atomic<int32_t> m_nFrameMs{1000 / 26}; // one picture's length, 26 a second until the file is open
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bPauseRequest{false};
    std::atomic<double> m_dKeyWindow{4.0};
    std::atomic<uint32_t> m_nKeyTick{0};
    std::atomic<int32_t> m_nMultiplier{1};
    std::atomic<int32_t> m_nDuration{0};
    std::atomic<int32_t> m_nStep{0}; // 1 back, 2 forward
    std::atomic<bool> m_bStepNextKey{false};
    // The client's speeds, controls and seeks in their order, taken by the
    // session thread once it knows the file's pace: a seek and a step sent
    // together move the reader in the order they were sent.
    enum class OpKind { Speed, Control, Seek };
    struct Op {
        OpKind kind;
        int code; // a speed or control code, or a second
    };
    void ApplyOp(const Op& op, uint32_t now);
    void Queue(const Op& op);
    std::mutex m_opLock;
    std::deque<Op> m_ops;
};

class CReplayByDateThread : public CThread {
public:
    CReplayByDateThread(const TsReplayByDateRequest& req, int handle);
    ~CReplayByDateThread() override;

    int Run() override;
    void Stop();
    bool IsSession(const char* name, int channel, int handle) const;
    void SetSpeed(int code);
    void Control(int code);
    void Seek(int secondOfDay);
    // The file holding a second of the day (or the next one after a gap):
    // its 1-based position and the offset into it. False when none.
    bool FindFileAt(int second, int* file, int* offset) const;
    bool NextFile();

    int32_t m_nSessionId = 0;

private:
    bool OpenFile(int file);
    // The first file from that position on that opens; false when none.
    bool OpenFrom(int file);
    PlayFlags Flags()
    {
        return {m_bRunning, m_nInterval, m_dRate, m_bPaused, m_bPauseRequest, m_dKeyWindow, m_nKeyTick, m_nMultiplier,
                m_nStep, m_bStepNextKey};
    }

    CRecordFileReader m_reader;
    TsReplayByDateRequest m_req;
    int32_t m_nHandle;
    int64_t m_llCreatedUs; // the request's time on the program's clock
    std::atomic<bool> m_bRunning{true};
    uint32_t m_nSeq = 1;
    std::atomic<int32_t> m_nInterval{40};
    std::atomic<double> m_dRate{1.0};
    ReplayPace m_pace;
    // The speed table is at 25 pictures a second; a file's pictures of
    // another length stretch its intervals alike.
    static constexpr int32_t kTableFrameMs = 1000 / 25;
    int32_t m_nFileFrameMs = kTableFrameMs; // the open file's picture length (session thread)
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bPauseRequest{false};
    std::atomic<double> m_dKeyWindow{8.0};
    std::atomic<uint32_t> m_nKeyTick{0};
    RecDayMap m_day;
    int32_t m_nFileStart = 0;
    int32_t m_nFileDuration = 0;
    std::atomic<int32_t> m_bSeekRequest{0};
    std::atomic<int32_t> m_nSeekSecond{0};
    std::atomic<int32_t> m_nMultiplier{1};
    std::atomic<int32_t> m_nStep{0};
    std::atomic<bool> m_bStepNextKey{false};
};

class CDownloadThread : public CThread {
public:
    CDownloadThread(const TsReplayRequest& req, int handle, std::string file);
    ~CDownloadThread() override;

    int Run() override;
    void Stop();
    int RequestStop();
    bool IsSession(const char* path, int handle) const;

    int32_t m_nSessionId = 0;

private:
    TsReplayRequest m_req;
    std::string m_strFile;
    std::atomic<int32_t> m_bRunning{1};
    int32_t m_nHandle;
};

class CRelaySessionMap {
public:
    ~CRelaySessionMap();

    int AddReplay(CReplayThread* t);
    int AddDownload(CDownloadThread* t);
    int AddReplayByDate(CReplayByDateThread* t);
    void RemoveReplay(int id);
    void RemoveDownload(int id);
    void RemoveReplayByDate(int id);

    bool SetReplaySpeed(const char* path, int value, int handle);
    bool ControlReplay(const char* path, int value, int handle);
    bool SeekReplay(const char* path, int value, int handle);
    bool SetReplayByDateSpeed(const char* name, int channel, int value, int handle);
    bool ControlReplayByDate(const char* name, int channel, int value, int handle);
    bool SeekReplayByDate(const char* name, int channel, int value, int handle);
    bool StopDownload(const char* path, int handle);

    // By-file sessions notify their clients; every replay ends.
    void StopAll();
    // Every download ends too (the close of the program).
    void StopDownloads();
    // From the close of the program on, no session starts (requests that
    // still arrive are refused); tests open it again.
    void SetClosed(bool closed) { m_bClosed = closed; }
    bool IsClosed() const { return m_bClosed; }

    size_t ReplayCount() const;
    size_t ReplayByDateCount() const;
    size_t DownloadCount() const;

private:
    mutable std::recursive_mutex m_lock;
    std::atomic<bool> m_bClosed{false};
    int32_t m_nNextId = 1;
    std::map<int, CReplayThread*> m_replays;
    std::map<int, CDownloadThread*> m_downloads;
    std::map<int, CReplayByDateThread*> m_byDate;
};

// The process's session map (the main window's).
CRelaySessionMap& RelaySessionMap();

// The session messages of the server; true when taken.
bool HandleRelaySessionMessage(UINT msg, WPARAM wParam, LPARAM lParam);

// Registers the close step that stops and joins every session.
void RegisterRelaySessionCloseStep();
