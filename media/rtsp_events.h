// CRtspEvents: the per-stream media sink. Receives one stream's events from
// the stream pull control, pulls its frames on a thread of its own and hands
// them to up to two renders, the MP4 or AVI recorder and a relay session.
// A render reaches the thread only with its decoders set up: the first key
// frame may already be queued when the parameters make the render.
#pragma once

#include "controls/alarm_info.h"
#include "controls/avi/avi_record.h"
#include "controls/media_params.h"
#include "controls/pull/stream_pull.h"
#include "media/avi_record_events.h"
#include "media/control_wrappers.h"
#include "media/param_switch_pace.h"
#include "media/sink_targets.h"
#include "platform/sync.h"
#include "platform/wnd.h"

#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CMP4Writer;
class CRtspEvents;

// A render window of a sink. It tells its sink before the player inside it
// goes away, so that a pane destroyed with its children never leaves the
// frame-pull thread feeding a dead player.
class CSinkRenderWnd : public CStreamPlayerCtrl {
public:
    ~CSinkRenderWnd() override;
    std::atomic<CRtspEvents*> m_pSink{nullptr};   // null once detached
};

class CRtspEvents : public IStreamPullEvents {
public:
    // The sink advises itself to the driver's control here and unadvises in
    // the destructor, so no event can reach a deleted sink. UI thread.
    CRtspEvents(CWnd* pOwnerPane, CRtspPullCtrl* pRtspPullCtrl);
    ~CRtspEvents() override;
    CRtspEvents(const CRtspEvents&) = delete;
    CRtspEvents& operator=(const CRtspEvents&) = delete;

    // --- events of the stream pull control (UI thread) ---
    void OnStreamStatus(int32_t streamId, int32_t status, const char* text, const void* data) override;
    void MediaRecv(int32_t streamId, int32_t mediaType, const StreamMediaParam* param, int32_t unused) override;
    void OnVideoData(int32_t streamId, const uint8_t* data, int32_t length, const MediaFrameHeader* header,
                     int32_t headerLength) override;
    void OnAudioData(int32_t streamId, const uint8_t* data, int32_t length, const MediaFrameHeader* header,
                     int32_t headerLength) override;

    // --- operations of panes, the scheduler, the relay bridge (caller's thread) ---
    void SetStreamInfo(int32_t streamId, int32_t streamType, int32_t preRecSeconds, int32_t recordAudio);
    void SetStreamProfile(const StreamProfile* profile);
    void SetMediaRenderMod(CWnd* pane, int32_t flag);
    void DisplayMediaStream(CWnd* pane, int32_t reset);
    void CreateAlarmActPlayer(CWnd* window);
    // Any thread: off the UI thread the render is detached at once and its
    // window torn down later on the UI thread.
    void CloseAlarmActPlayer();
    void CloseAllDecoder();
    void SetZoomMode(int32_t mode);
    void SetFullDisplay(int32_t flag);
    void SetShowLastFrame();
    void ResizeRenders();
    int32_t OpenSound();
    int32_t CloseSound();
    int32_t OpenAlarmPaneSound();
    int32_t CloseAlarmPaneSound();
    int32_t OpenMapPaneSound();
    int32_t CloseMapPaneSound();
    int32_t SnapShot(const char* path);
    void VideoFlip();
    void ReleaseWithoutWait();
    int32_t SetSpeakStatus(int32_t state);
    void SetBroadcastStatus(int32_t state);
    int32_t GetBroadcastStatus() const { return m_nBroadcastState; }
    void SetTalkMarkTarget(int32_t target) { m_nTalkMarkTarget = target; }
    // The device type of the record whose stream this is, set by the pane.
    void SetDeviceType(int32_t type) { m_nDevType = type; }
    int32_t GetDeviceType() const { return m_nDevType; }

    // --- relay hook (relay bridge, UI thread) ---
    // Takes ownership of the session (replacing and closing an older one) and
    // sets relay requested and relay feeding.
    void InstallLiveRelay(LiveRelayFeed* session);
    void SetRelayRequested(int32_t on) { m_bRelayRequested = on; }
    int32_t IsRelayRequested() const { return m_bRelayRequested; }
    int32_t IsRelayFeeding() const { return m_bRelayFeeding; }
    void CloseLiveRelay();

    // --- recording and the end of a stream ---
    // Whether a recording can start on this stream now, with a back end
    // (0 AVI, else MP4) and with or without its sound. A stream with video is
    // ready once its video parameters came; a sound-only stream once its
    // sound parameters came, when the recording takes sound and the back end
    // holds sound alone (the AVI layout always has a video stream: it does
    // not). The scheduler, the alarm recording and a pane's manual recording
    // all ask this one test.
    enum class RecordReadiness {
        kWaiting,          // no parameters yet
        kReady,
        kSoundNotRecorded, // sound only, and the recording leaves sound out
        kSoundOnlyNotHeld, // sound only, and the back end cannot hold it alone
    };
    RecordReadiness Recordable(int32_t backEnd, int32_t recordAudio) const;
    // Recordable, and for a stream that will not be recorded as it is, one
    // log line saying why (once per stream and reason, not on every ask).
    RecordReadiness CheckRecordable(int32_t backEnd, int32_t recordAudio, const char* devName);
    int32_t StartRecord(int32_t streamId, int32_t timeLimit, int32_t secondsPerFile, const char* folder,
                        int32_t backEnd, int32_t preRecSeconds);
    int32_t StopRecord();
    int32_t CloseRecordFile();
    // CloseRecordFile and StartRecord in one hold of the recording: the
    // thread never sees the recording between them. With a folder that
    // cannot be made the recording waits for it (IsRecordFolderFailed). A
    // running recording keeps its file up to the next key frame, which
    // begins the next file with the new settings (no picture falls between).
    int32_t RestartRecord(int32_t streamId, int32_t timeLimit, int32_t secondsPerFile, const char* folder,
                          int32_t backEnd, int32_t preRecSeconds);
    // The plan's (scheduled or alarm) recording's sound and write flags.
    void SetRecordAudio(int32_t flag);
    int32_t SetPreRecTime(int32_t seconds, int32_t recordAudio);
    // A manual recording (AVI, with the stream's sound) and a plan's recording
    // of the same stream are two recordings: starting or ending one never
    // ends, pauses or changes the other (its stream on the AVI control, its
    // write flag, its sound). Changed parameters begin the next file of each.
    // While the frame-pull thread runs, the caller only hands the start or
    // stop to it (ManualOp), which owns the files: a write held by a slow
    // disk never holds the caller. The start returns the id its file takes;
    // IsManualRecording follows at once. A folder that cannot be made shows
    // in the recording's log line, and it waits for it (once a second).
    int32_t StartManualRecord(const char* folder);
    int32_t StopManualRecord();
    // What takes this stream's frames. A path that would end or replace the
    // stream (a pane's, the scheduler's stop, changed parameters) asks this
    // one question, leaving out only the uses it ends itself. The pre-record
    // an alarm plan armed counts as that plan's recording.
    enum StreamUse : uint32_t {
        kUsePlanAvi = 1u << 0,          // a plan's recording, AVI or MP4
        kUsePlanMp4 = 1u << 1,
        kUseManualRecording = 1u << 2,
        kUsePreRecord = 1u << 3,
        kUsePane = 1u << 4,             // a pane's render
        kUseAlarmPane = 1u << 5,
        kUseRelay = 1u << 6,
    };
    static constexpr uint32_t kRecordingUses = kUsePlanAvi | kUsePlanMp4 | kUseManualRecording | kUsePreRecord;
    // The uses on the AVI record control's stream.
    static constexpr uint32_t kAviUses = kUsePlanAvi | kUseManualRecording | kUsePreRecord;
    uint32_t StreamUses() const;
    // Whether anything records the stream, besides the uses in except.
    bool Records(uint32_t except = 0) const { return (StreamUses() & kRecordingUses & ~except) != 0; }
    // Seconds of pre-record an alarm plan armed on this stream (0 none).
    int32_t GetArmedPreRecord() const { return m_nArmedPreRec; }
    // The plan's recording cannot go on in its folder: the folder cannot be
    // made again, or it takes no file (read-only; ReadyRecordFolder). The
    // recording waits for it (tried once a second, quietly) and the
    // scheduler counts the storage as failed, as it counts a full one.
    int32_t IsRecordFolderFailed() const { return m_bRecordFolderFailed; }
    // Closes the stream and joins the frame-pull thread; a sink that never
    // ran one returns at once. Never call it while holding the sink's lock.
    void DeleteStream();
    // Tells the frame-pull thread to end without waiting for it (DeleteStream
    // and the destructor wait). Closing many sinks, tell each one first: their
    // threads then end side by side, not one after another.
    void RequestPollStop();
    // The next free MP4 record file name in folder ("HHMMSS-av-1.mp4.tmp",
    // numbered "HHMMSS-av_2-1.mp4.tmp" when taken). -1 for a null argument or
    // a name that does not fit out.
    int32_t MakeRecordFileName(const char* folder, char* out, size_t outSize);

    // --- state read by other parts ---
    int32_t GetStreamId() const { return m_nStreamId; }
    int32_t GetStreamType() const { return m_nStreamType; }
    int32_t IsRecording() const { return m_bRecording; }
    // As last asked for (a start or stop handed over counts at once).
    int32_t IsManualRecording() const { return m_bManualWanted; }
    int32_t IsRenderMedia() const { return m_bRenderMedia; }
    int32_t HasAudio() const { return m_bHasAudio; }
    int32_t IsPollFinished() const { return m_bPollFinished; }
    // 1 once the frame-pull thread is told to end, and while none runs.
    int32_t IsPollStopping() const { return m_bPollRun == 0; }
    int32_t GetReceivedVideo() const { return m_bReceivedVideo; }
    void ClearReceivedVideo() { m_bReceivedVideo = 0; }
    void SetUseProfileSize(int32_t on) { m_bUseProfileSize = on; }
    int32_t GetRecordFileId() const { return m_nRecordFileId; }
    int32_t GetAdviseCookie() const { return m_nAdviseCookie; }
    CRtspPullCtrl* GetPullCtrl() const { return m_pRtspPullCtrl; }
    const char* GetDevId() const { return m_szDevId; }
    VideoParam GetVideoParam() const;
    AudioParam GetAudioParam() const;
    int32_t GetVideoParamLength() const { return m_nVideoParamLen; }
    int32_t GetAudioParamLength() const { return m_nAudioParamLen; }
    // Path of the MP4 file being written ("" when none), with ".tmp".
    std::string GetMp4FileName() const;
    // Video frames written to that file (0 when none); tests wait on it.
    int32_t GetMp4VideoFrames() const;
    // A change of parameters (HandedChange) or a manual recording's start
    // or stop (ManualOp) handed to the sink's thread and not made yet;
    // tests wait for it to turn false.
    bool IsChangePending() const;
    // The render windows (UI thread; null when none).
    CStreamPlayerCtrl* GetMainRender();
    CStreamPlayerCtrl* GetAlarmRender();
    int32_t GetMainRenderId() const { return m_nMainRenderId; }
    int32_t GetAlarmRenderId() const { return m_nAlarmRenderId; }

    // Keeps the sink alive across a call made outside g_csDevList (the
    // recording scheduler's slow work): the destructor waits for every use
    // to be released. Take it while the record still holds the sink.
    void AddUse();
    void ReleaseUse();

    // Forgets the last (stream id, status) pair that the status filter
    // shares between all sinks. UI thread; for tests.
    static void ResetStatusFilter();
    // True while status events wait for their delivery (a queued call on the
    // UI thread). UI thread; for tests, which wait for it to turn false.
    static bool StatusesPending() { return !PendingStatuses().empty(); }
    // Where the sink's thread lets the recording's lock go during an AVI file
    // switch for changed parameters (stored by then): after the old files
    // ended, before the next ones begin. The scheduler's thread may start,
    // restart or stop the recording there. For tests; any thread.
    enum class MediaSwitchStep { kOldFilesEnded, kNewParamsStored };
    void SetMediaSwitchHook(std::function<void(MediaSwitchStep)> hook);

private:
    friend class CSinkRenderWnd;

    static void RTSPDataPollThread(CRtspEvents* pRtspEvent);
    // The thread's pieces: whether this thread hands a frame to anything
    // live (the relay, or a render before the tap feeds it), the pause of a
    // sink that only records (cut short by a stop), and one frame handed on.
    bool FeedsLive();
    void PauseForBatch();
    void WaitForFrames(int32_t streamId, bool tookFrames);
    void TakeQueued(bool& gotVideo, bool& gotAudio, uint8_t* buffer);
    // A sink whose frames go to tapped panes alone (no relay, recording,
    // pre-record or lead-in) parks its thread: the pull queues nothing for
    // it and it wakes only for its heartbeat and stall reports, or when a
    // use begins. Each path that begins one calls ResumeReader after it set
    // its state, which queues for the thread again at once; a parked thread
    // that finds a use begun without it resumes by itself.
    bool PanesAlone() const;
    bool ParkWhilePanesAlone(int32_t streamId, uint32_t waitMs);
    void ResumeReader();
    void NoteTapped(bool video);
    // The panes take each frame from the pull's stream thread as it is
    // queued (the frames queued before, first), not from this thread, which
    // then wakes per frame only for the relay: a picture costs one thread
    // hand-off, and a recorder or relay that holds this thread never holds
    // back a pane. On the thread only, which reads nothing meanwhile, so no
    // frame reaches a pane twice or never; null while there is no pane.
    class PaneFeed;
    std::shared_ptr<PaneFeed> TapPanes(int32_t streamId);
    void UntapPanes(int32_t streamId, const std::shared_ptr<PaneFeed>& feed);
    void FeedPanes(int kind, const uint8_t* frame, int32_t length, const MediaFrameHeader& header);
    bool TakeFrame(bool video, uint8_t* buffer, MediaFrameHeader& header);
    // A stop records what came before it: the frames queued are taken
    // first (waits up to waitMs; not on the thread).
    void TakeQueuedFrames(int32_t waitMs);
    // A change of parameters is handed to this thread, which owns the
    // record files: MediaRecv (UI thread) only stores the parameters and
    // marks the change, with their new generation under m_paramLock, so a
    // thread that sees the generation sees the change. The thread makes it
    // once the frames queued before it are taken (the end of a pass), or at
    // the key picture of the new parameters, which waits for its event
    // (WaitForHandedChange, until the generation differs from gen). The
    // change ends the files and begins the next ones at the pace, tells the
    // MP4 file to rotate and arms the pre-record again.
    struct HandedChange {
        bool pending = false;
        bool changed = false;        // else only the pre-record to arm again
        bool video = false;          // its video part changed
        uint64_t takeRequest = 0;    // served: what was queued then is taken
    };
    void NextGenerationLocked(bool videoChanged);
    void HandChangeLocked(bool changed, bool videoChanged);
    void HandChangeToThread();
    void WaitForHandedChange(uint32_t gen);
    // On the thread alone; a change whose request is past taken waits.
    void ApplyHandedChange(uint64_t taken);
    void MakeHandedChange(const HandedChange& c, const std::function<void(MediaSwitchStep)>& hook);
    void NoteTaken(uint64_t request);
    // A manual recording's start (with the file id reserved for it) or
    // stop, made by this thread in the order handed over: a start before
    // the next frame it takes, a stop once what was queued before it is
    // taken. Ops left when the thread ends are made by
    // it on its way out, or after the join.
    struct ManualOp {
        bool start = false;
        std::string folder;
        int32_t fileId = 0;
        uint64_t takeRequest = 0;
    };
    bool HandManualOp(ManualOp op);
    void ApplyManualOps(uint64_t taken);
    void EndManualOps();
    int32_t StartManualRecordLocked(const std::string& folder, int32_t fileId);
    int32_t StopManualRecordLocked();
    // The reader waits at a picture of new parameters for their event: what
    // was queued before it is taken.
    void NoteReachedNewParams();
    bool AviFilesRunLocked() const;
    // Starts the frame-pull thread unless one runs or the stream is gone.
    bool StartPollThread();
    unsigned PollHandle();
    // Makes the pane's render unless it has one, with its decoders set up
    // before the frame-pull thread can feed it, and starts the thread; true
    // when it made the render.
    bool CreatMediaRenderCtrl();
    // The decoders of the main render, set up (again) for the parameters.
    int32_t SetupMpeg4Decoder();
    int32_t SetupG711Decoder();
    int32_t SetupVideoDecoderOf(CStreamPlayerCtrl* render, int32_t renderId);
    int32_t SetupAudioDecoderOf(CStreamPlayerCtrl* render, int32_t renderId);
    CSinkRenderWnd* NewRender(CWnd* parent, const CRect& rect);
    // Detaches one render under the lock and tears its window down (now on
    // the UI thread, else queued to it).
    // Detaches the render and its id under the lock and tears the window down
    // on the UI thread; false when there was none.
    bool CloseRender(QPointer<CStreamPlayerCtrl>& render, std::atomic<int32_t>& renderId);
    void OnRenderGone(CSinkRenderWnd* wnd);
    // Without ShowLastFrame, drops the pictures of both renders when the
    // stream stops or is lost; setupAgain readies the decoders for its return.
    void ClearPicturesUnlessKept(bool setupAgain);
    // "Video lost" across the renders while the stream is away.
    static constexpr unsigned kStrVideoLost = 414;
    // Longest recording file name and folder, terminator included.
    static constexpr std::size_t kMp4NameSize = 1100;
    static constexpr std::size_t kRecordFolderSize = 1024;
    void ShowLossMark(bool lost);
    void SetRecordMarkOnMain(int32_t on);
    int32_t SoundOn(CStreamPlayerCtrl* render, int32_t renderId, int32_t on);
    // Whether a frame goes to the AVI record control: a manual recording
    // takes every frame, a plan's AVI recording its own choice.
    bool AviTakes(bool video) const;
    // Before a plan's BeginRecordFile without sound: the control may hold
    // the stream's sound for a manual recording.
    void SetPlanAviSoundLocked(int32_t streamId, const AudioParam& audio, const char* caller);
    void LeaveSoundOutLocked(int32_t streamId);
    // Ends the stream on the AVI control unless a recording or the
    // pre-record buffer still uses it (kAviUses).
    void EndAviStreamIfUnusedLocked();
    // Every end of the stream on the AVI control goes through here: the
    // control forgets its pre-record with it.
    void EndAviStream(int32_t streamId);
    // What the AVI control's pre-record of the stream was set up with. The
    // scheduler asks for it on every pass and a stream's parameters come
    // again with each reconnect: the control is told only when any of this
    // differs from what it was last told, which is also what it needs to be
    // told again after (another stream, other seconds or sound, changed
    // parameters, the stream ended on the control).
    struct PreRecordArming {
        int32_t streamId = 0;
        int32_t seconds = 0;
        uint32_t streamEnds = 0;   // m_nAviStreamEnds when it was set up
        bool sound = false;
        VideoParam video{};
        AudioParam audio{};
        bool operator==(const PreRecordArming& o) const;
    };
    PreRecordArming WantedPreRecordLocked(int32_t seconds) const;
    bool PreRecordArmedAsLocked(const PreRecordArming& wanted) const;
    // Sets the control's pre-record up as wanted unless it is so already.
    void ArmPreRecordLocked(const PreRecordArming& wanted);
    // Changed parameters: every AVI recording of the stream (the plan's and
    // the manual one) ends its file, and begins its next one with the new
    // parameters and its own sound. The first half returns the plan's file
    // it ended (0 none); the sink's recording lock is let go between.
    int32_t EndAviFilesForNewParamsLocked(int32_t streamId);
    // The parameters as stored, with their generation, in one hold.
    struct StoredParams {
        VideoParam video;
        AudioParam audio;
        uint32_t gen;
    };
    StoredParams StoredParamsNow() const;
    void BeginAviFilesForNewParamsLocked(int32_t streamId, int32_t stoppedPlanFile, const StoredParams& p);
    void BeginPlanAviFileForNewParamsLocked(int32_t streamId, int32_t stoppedPlanFile, const StoredParams& p);
    void BeginManualFileForNewParamsLocked(int32_t streamId, const StoredParams& p);
    // Whether a change of parameters begins the next AVI and MP4 files now
    // (the pace of each): a change within the hold of the last file begun
    // for one waits, said once a minute per stream with a count. Files begun
    // with generation gen (a recording begun since the parameters came)
    // need none and count no change.
    struct NextFilesNow {
        bool avi = true;
        bool mp4 = true;
    };
    NextFilesNow NextFilesForChangeLocked(int32_t streamId, uint32_t gen);
    // The hold over, a key picture of other parameters than the AVI files'
    // begins their next files (with the stream's parameters by then).
    void BeginAviFilesForWaitingChangeLocked();
    // Every description of the stream's video to the AVI control goes
    // through here: its pictures of another SPS are left out of the files.
    void DescribeAviVideoLocked(int32_t streamId, const VideoParam& video);
    // While a change waits, the AVI files running keep their description.
    bool AviDescriptionKeptLocked() const;
    // A video picture's place in the AVI files: false leaves it out.
    bool AviTakesPicture(const uint8_t* frame, int32_t length, bool key, bool mayWait);
    // The SPS of a key picture (H.264, H.265; empty for other codecs).
    std::vector<uint8_t> PictureSps(const uint8_t* frame, int32_t length) const;
    // The SPS with the size the pull reported for its pictures, if it did.
    qelm::PulledSps PulledOf(const std::vector<uint8_t>& sps) const;
    // A key picture of other sets than its file's, which the pull has not
    // reported yet: waits (once per set) for the pull's word on their size.
    void AwaitPulledSizeLocked(std::unique_lock<std::recursive_mutex>& g, const std::vector<uint8_t>& sps,
                               const std::vector<uint8_t>& fileSps);
    // The thread's hand-off to the recorders: the AVI control's frame, and
    // whether the MP4 writer takes it (written outside the lock).
    bool RecordFrame(bool video, const uint8_t* frame, int32_t length, const ReceivedFrameHeader& header);
    // With the time the frame came, which the AVI control times its files by.
    // mayWait: the caller holds no recording lock (a key picture of new
    // parameters may wait for their event).
    void WriteAviFrame(bool video, const uint8_t* frame, int32_t length, const ReceivedFrameHeader& header,
                       bool mayWait);
    // The frames since the stream's latest key picture while a plan waits
    // for the stream's parameters and no recording takes them: the plan's
    // recording starts with them, for the stream's first pictures came before
    // its parameters let the plan begin (a camera with one picture every few
    // seconds would lose one). A group over kLeadInBytes is not kept. Streams
    // no plan waits for keep nothing.
    struct LeadFrame {
        bool video;
        std::vector<uint8_t> data;
        ReceivedFrameHeader header;   // with when it came, which its step in an MP4 file needs
    };
    static constexpr size_t kLeadInBytes = 4u << 20;
    void KeepLeadInLocked(bool video, const uint8_t* frame, int32_t length, const ReceivedFrameHeader& header);
    void WriteLeadInLocked();
    std::vector<LeadFrame> m_leadIn;   // under m_recLock
    size_t m_leadInBytes = 0;
    std::atomic<int32_t> m_bLeadInWanted{0};   // a plan found the stream not ready yet
    // MP4 part of the thread's frame hand-off: rotation, then the write.
    void WriteMp4Frame(int isVideo, const uint8_t* frame, int32_t length, const ReceivedFrameHeader& header);
    // openingSps: the SPS of the key picture an MP4 file begins with, whose
    // size the file states.
    int32_t StartRecordLocked(int32_t streamId, int32_t timeLimit, int32_t secondsPerFile, const char* folder,
                              int32_t backEnd, int32_t preRecSeconds, const std::vector<uint8_t>& openingSps = {});
    int32_t CloseRecordFileLocked();
    // A running recording of this back end takes these settings for its
    // next file, which begins where the open file may end
    // (qelm::RecordFileMayEndAt). False when none runs or the folder cannot
    // be made.
    bool NextFileLocked(int32_t timeLimit, int32_t secondsPerFile, const char* folder, int32_t backEnd);
    // A next file is due: asked for, or the seconds per file have passed.
    bool Mp4NextFileDueLocked() const;
    bool Mp4FileMayEndAtLocked(bool video, bool key) const;
    // Once a second on the thread, before a round of frames is written: a
    // recording (the plan's or the manual one) whose file lost its name
    // (removed, alone or with its folder) lets it go, says so once and
    // begins a new file in its folder made again. One whose folder turned
    // read-only, or whose AVI control could not make its next file, finishes
    // its file and waits for a folder that takes one. An fstat, a stat and
    // a statvfs each.
    void KeepRecordingsPlaced();
    void KeepPlanRecordingPlacedLocked();
    void KeepManualRecordingPlacedLocked();
    void TellRecordFileLost(const std::string& folder) const;
    // Makes the folder (again) and sees that it takes a file
    // (ReadyRecordFolder); the first of a run of failures says why, in the
    // log and in FAILED.
    bool MakeRecordFolderLocked(const std::string& folder, std::atomic<int32_t>& failed);
    static bool FolderTurnedReadOnly(const std::string& folder);
    // A manual recording's next file in m_strManualFolder; its id (fileId
    // when reserved), or <= 0.
    int32_t BeginManualFileLocked(int32_t fileId = 0);
    static constexpr uint32_t kPlaceCheckMs = 1000;
    void FeedRenders(int kind, const uint8_t* frame, int32_t length, const MediaFrameHeader& header);

    // Panes and renders.
    QPointer<CWnd> m_pOwnerPane;
    QPointer<CWnd> m_pAlarmPane;
    CRtspPullCtrl* m_pRtspPullCtrl = nullptr;
    CAviRecordCtrl* m_pAviRecordCtrl = nullptr;
    CAviRecordEvents* m_pAviRecordEvents = nullptr;
    // Set under m_cs and m_renderLock; read under either.
    QPointer<CStreamPlayerCtrl> m_pMainRender;
    QPointer<CStreamPlayerCtrl> m_pAlarmRender;
    std::mutex m_renderLock;   // taken last: the pull's thread feeds the panes under it
    std::atomic<int32_t> m_bPanesTapped{0};   // the pull's thread feeds them (TapPanes)
    std::atomic<uint32_t> m_dwTappedTick[2] = {0, 0};   // the tap's latest sound [0] and video [1]
    LiveRelayFeed* m_pRelaySession = nullptr;     // under m_cs
    std::atomic<int32_t> m_bRelayFeeding{0};
    std::atomic<int32_t> m_bRelayRequested{0};

    // Parameters: written by the UI thread, copied by the thread and the
    // scheduler, always under m_paramLock. m_pollWaitLock may be taken
    // inside it (a change handed over with its generation), never around it.
    mutable std::mutex m_paramLock;
    VideoParam m_VideoParam{};
    AudioParam m_AudioParam{};
    VideoParam m_RawVideoParam{};   // the block as received, for change detection
    qelm::PulledSizes m_PulledSizes;   // the size the pull found for each SPS it brought
    std::atomic<uint32_t> m_nParamGen{0};   // bumped by every accepted change

    // Recording; the MP4 part under m_recLock, shared with the thread.
    CMP4Writer* m_pMP4Writer = nullptr;
    mutable std::recursive_mutex m_recLock;
    std::atomic<int32_t> m_nBackEnd{0};
    uint32_t m_dwFileStartTime = 0;
    // Texts, not fixed arrays: a site makes two sinks per device at start-up
    // and most never record (their bounds: kMp4NameSize, kRecordFolderSize).
    std::string m_strMp4FileName;
    std::string m_strRecordFolder;
    int32_t m_bMp4Open = 0;
    uint32_t m_nFileParamGen = 0;          // parameter generation the plan's file (MP4 or AVI) was begun with
    std::vector<uint8_t> m_Mp4FileSps;     // first in-band SPS written to the open MP4 file
    int32_t m_bMp4FileVideo = 0;           // the open MP4 file has a video track
    int32_t m_bMp4NextFileDue = 0;         // a next file was asked for (RestartRecord)
    int32_t m_bMp4RotatePending = 0;       // parameters changed since the file was opened
    int32_t m_bMp4PendingVideo = 0;        // ... and the video part changed
    int32_t m_bMp4OpenFailed = 0;          // the last open failed; retried by the thread
    uint32_t m_dwLastOpenTry = 0;
    uint32_t m_nManualFileParamGen = 0;    // under m_recLock: the generation its file was begun with
    // The last open failed on a drive out of space: no further file is tried
    // until the drive has more free than then (the cleaner or the operator
    // freed some).
    int32_t m_bMp4DiskFull = 0;
    uint64_t m_nFreeAtFailure = 0;
    std::atomic<int32_t> m_bMp4RetryNow{0};
    int32_t m_nTimeLimit = 0;
    int32_t m_nSecondsPerFile = 0;
    std::atomic<int32_t> m_nRecordFileId{0};

    CRect m_rcMainRender;
    CRect m_rcAlarmRender;
    std::atomic<int32_t> m_bRenderMedia{0};
    std::atomic<int32_t> m_bPollRun{0};
    mutable std::mutex m_pollWaitLock;       // with m_pollWaitCv: a recorder's pause, ended by a stop
    std::condition_variable m_pollWaitCv;
    std::atomic<uint64_t> m_nTakeRequests{0}; // stops that asked for the queued frames
    uint64_t m_nTakesDone = 0;                // under m_pollWaitLock: requests the thread has served
    bool m_bReaderParked = false;             // under m_pollWaitLock (ParkWhilePanesAlone)
    HandedChange m_handedChange;              // under m_pollWaitLock
    bool m_bChangeMaking = false;             // under m_pollWaitLock: the thread makes one now
    std::vector<ManualOp> m_manualOps;        // under m_pollWaitLock
    bool m_bTakesManualOps = false;           // under m_pollWaitLock: the thread runs and takes them
    bool m_bManualMaking = false;             // under m_pollWaitLock: the thread makes one now
    std::atomic<bool> m_bManualOpsHanded{false};  // set under m_pollWaitLock: m_manualOps not empty
    std::atomic<int32_t> m_bManualWanted{0};  // what the last start or stop asked for
    int32_t m_nParkedStreamId = 0;            // likewise
    std::atomic<int32_t> m_bHasAudio{0};
    std::atomic<int32_t> m_bRecording{0};
    std::atomic<int32_t> m_bPollFinished{1};
    std::atomic<int32_t> m_bManualRecord{0};
    std::thread m_hRtspPoll;                 // start and join under m_threadLock
    mutable std::mutex m_threadLock;
    std::atomic<int32_t> m_bRecordAudio{0};   // the plan's recording; never the manual one's
    std::atomic<int32_t> m_bRecordWrite{0};   // likewise
    std::atomic<int32_t> m_nRecBufTime{0};
    // The pre-record an alarm plan armed (SetPreRecTime, or the stream opened
    // with one), apart from the seconds a recording began with: a scheduled
    // plan's restart passes some too, and arms nothing.
    std::atomic<int32_t> m_nArmedPreRec{0};
    // Under m_recLock; made at the first arming: most sinks never arm one.
    std::unique_ptr<PreRecordArming> m_pPreRecordArmed;
    // The pace of files begun for changed parameters, AVI (the plan's and
    // the manual recording share the control's stream) and MP4, the SPS of
    // the video the AVI control was last given, and the pictures the AVI
    // and MP4 files take. Under m_recLock; made at the first recording's
    // use: most sinks never record.
    struct FileParams {
        qelm::ParamSwitchPace aviPace;
        qelm::ParamSwitchPace mp4Pace;
        std::vector<uint8_t> aviSps;
        std::vector<uint8_t> aviWaitedSps;   // the last SPS a key picture waited for its event for
        qelm::PictureParamFilter aviPictures;
        qelm::PictureParamFilter mp4Pictures;
        int64_t leftOutUntold = 0;   // pictures left out since the last line that said so
        int64_t leftOutToldMs = 0;
        bool leftOutTold = false;
    };
    std::unique_ptr<FileParams> m_pFileParams;
    FileParams& FileParamsLocked();
    // Counts the pictures a filter left out; says so at most once a minute.
    void TellLeftOutLocked(qelm::PictureParamFilter& filter);
    bool VideoIsH265() const;
    std::atomic<uint32_t> m_nAviStreamEnds{0}; // EndStream calls to the AVI control
    std::atomic<int32_t> m_nStreamType{-1};
    int32_t m_nZoomMode = 0;
    int32_t m_nTalkState = 0;
    int32_t m_nBroadcastState = 0;
    std::atomic<int32_t> m_nAlarmRenderId{0};
    std::atomic<int32_t> m_nMainRenderId{0};
    std::atomic<int32_t> m_nStreamId{0};
    std::atomic<int32_t> m_nVideoParamLen{0};
    std::atomic<int32_t> m_nAudioParamLen{0};
    std::atomic<uint32_t> m_nNotRecordableTold{0};   // bits of the reasons logged for this stream
    int32_t m_nTalkMarkTarget = 2;
    std::atomic<int32_t> m_nDevType{0};
    int32_t m_nManualFileId = 0;           // under m_recLock
    std::string m_strManualFolder;         // under m_recLock
    uint32_t m_dwLastPlaceCheck = 0;       // the thread's
    std::atomic<int32_t> m_bRecordFolderFailed{0};
    std::atomic<int32_t> m_bManualFolderFailed{0};
    char m_szDevId[390] = {};
    std::atomic<int32_t> m_bReceivedVideo{0};
    int32_t m_bUseProfileSize = 0;
    StreamProfile m_StreamProfile{};
    CRITICAL_SECTION m_cs;   // the renders and the relay session, against the thread

    // under m_pollWaitLock; a test's, set on few sinks: boxed, as every sink pays for its room
    std::unique_ptr<std::function<void(MediaSwitchStep)>> m_pMediaSwitchHook;

    std::mutex m_useLock;
    std::condition_variable m_useCv;
    int32_t m_nUses = 0;   // under m_useLock
    int32_t m_nAdviseCookie = 0;

    // Status events past the repeat filter wait for one delivery per burst,
    // which finds their records in one walk of the device list (a site's
    // thousands of log-in streams failing at once each walked the whole list
    // before). UI thread only.
    struct PendingStatus {
        CRtspEvents* sink;   // null once the sink is gone
        int32_t streamId;
        int32_t status;
        std::string text;
        std::unique_ptr<_ALARM_INFO> alarm;   // status 7
    };
    static std::vector<PendingStatus>& PendingStatuses();
    static void DeliverPendingStatuses();
    void ForgetPendingStatuses();
};
