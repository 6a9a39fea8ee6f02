// The per-stream media sink: status and parameter events, renders, the
// frame-pull thread, MP4/AVI recording with rotation, and the relay feed.
#include "media/rtsp_events.h"

#include "controls/alarm_info.h"
#include "controls/record_file_end.h"
#include "core/devinfo.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "media/mp4_writer.h"
#include "media/rec_scheme_manager.h"
#include "media/rec_targets.h"
#include "media/stream_rec_index.h"
#include "platform/clock.h"
#include "platform/fixed_field.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "res/strings.h"

#include <QCoreApplication>
#include <QThread>

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

namespace {

// The repeated-line key of what a stream's camera can make us say over and
// over (its parameters changing with every key picture): once a minute per
// stream and kind.
std::string StreamKey(const char* kind, int32_t streamId)
{
    return std::string(kind) + " " + std::to_string(streamId);
}

constexpr int32_t kFrameBufferSize = 0x17D000;
// Longest sleep of a frame reader with nothing queued: its stall reports and
// heartbeat run between waits.
constexpr int32_t kPollWaitMs = 100;
// Longest a frame waits in the pull's queue for a reader that only records:
// together with the MP4 writer's journal interval, a crash still loses at
// most the last second.
constexpr int32_t kRecordBatchMs = 100;
// How long a stop waits for the thread to take the frames that came before it.
constexpr int32_t kTakeWaitMs = 150;

// The sink whose frame-pull thread this is, if any.
thread_local const CRtspEvents* t_pollingSink = nullptr;
constexpr int32_t kHeaderLength = sizeof(MediaFrameHeader);
// How long the thread waits for the parameter event of a stream whose
// in-band parameter sets changed before it rotates the MP4 file anyway.
constexpr int kParamWaitMs = 1000;
// A change handed over at a picture of its parameters: all before it taken.
constexpr uint64_t kAllTaken = UINT64_MAX;
// A failed open on a drive with less free than this counts as a full drive;
// the next try waits until this much more is free than at the failure.
constexpr uint64_t kFullDriveBytes = 4u << 20;
constexpr uint64_t kSpaceToRetry = 1u << 20;

// The (stream id, status) pair of the last status event of any sink.
int32_t g_nLastStatusStreamId = 0;
int32_t g_nLastStatusCode = 0;
bool g_bHaveLastStatus = false;

bool OnUiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

template <class Fn>
void RunOnUi(Fn fn)
{
    if (OnUiThread()) {
        fn();
        return;
    }
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Stream statuses found in one delivery, posted in their order: one alone as
// WM_STREAM_STATUS, several as one WM_STREAM_STATUS_BATCH.
class StatusPoster {
public:
    void Add(const char* devId, int32_t code)
    {
        StreamStatusBatch::Entry e{};
        qelm::CopyZeroFilled(e.devId, sizeof e.devId, devId);
        e.code = code;
        m_entries.push_back(e);
    }

    void Flush()
    {
        if (m_entries.empty())
            return;
        IMediaSinkTargets* targets = GetMediaSinkTargets();
        HWND hMain = targets ? targets->MainWnd() : nullptr;
        if (m_entries.size() == 1) {
            char* block = new char[128]();
            qelm::CopyZeroFilled(block, 128, m_entries.front().devId);
            if (!PostMessage(hMain, WM_STREAM_STATUS, reinterpret_cast<WPARAM>(block), m_entries.front().code,
                             [](WPARAM w, LPARAM) { delete[] reinterpret_cast<char*>(w); }))
                delete[] block;
        } else {
            auto* batch = new StreamStatusBatch{std::move(m_entries)};
            if (!PostMessage(hMain, WM_STREAM_STATUS_BATCH, reinterpret_cast<WPARAM>(batch), 0,
                             [](WPARAM w, LPARAM) { delete reinterpret_cast<StreamStatusBatch*>(w); }))
                delete batch;
        }
        m_entries.clear();
    }

private:
    std::vector<StreamStatusBatch::Entry> m_entries;
};

// What a status other than a stream's state posts: an NVR's channel states
// (77), a device alarm (7, with its record) or a PTZ answer (10).
void PostOtherStatus(int32_t status, const std::string& text, const _ALARM_INFO* alarm, const char* devId,
                     int32_t p2pLoginId)
{
    IMediaSinkTargets* targets = GetMediaSinkTargets();
    HWND hMain = targets ? targets->MainWnd() : nullptr;
    if (status == 77) {
        qelm::PostText(hMain, WM_CHANNEL_STATES,
                       static_cast<WPARAM>(static_cast<uint32_t>(p2pLoginId)) | kChannelStatesFromStream,
                       text.c_str());
    } else if (status == 7) {
        if (!alarm)
            return;
        auto* source = new _ALARM_SOURCE{};
        source->kind = kAlarmSourceDevId;
        qelm::CopyZeroFilled(source->devId, sizeof(source->devId), devId);
        auto* info = new _ALARM_INFO;
        memcpy(info, alarm, sizeof(_ALARM_INFO));
        if (!PostMessage(hMain, WM_DEV_ALARM, reinterpret_cast<WPARAM>(source), reinterpret_cast<LPARAM>(info),
                         [](WPARAM w, LPARAM l) {
                             delete reinterpret_cast<_ALARM_SOURCE*>(w);
                             delete reinterpret_cast<_ALARM_INFO*>(l);
                         })) {
            delete source;
            delete info;
        }
    } else if (status == 10) {
        if (!text.empty()) {
            PtzAnswerSource who;
            who.kind = PtzAnswerSource::kStream;
            qelm::CopyZeroFilled(who.devId, sizeof(who.devId), devId);
            qelm::PostPtzAnswer(targets ? targets->PtzPanelWnd() : nullptr, who, text.c_str());
        }
    }
}

} // namespace

// --- CSinkRenderWnd ---------------------------------------------------------------

CSinkRenderWnd::~CSinkRenderWnd()
{
    if (CRtspEvents* sink = m_pSink.exchange(nullptr))
        sink->OnRenderGone(this);
}

// --- construction -------------------------------------------------------------------

CRtspEvents::CRtspEvents(CWnd* pOwnerPane, CRtspPullCtrl* pRtspPullCtrl)
    : m_pOwnerPane(pOwnerPane), m_pRtspPullCtrl(pRtspPullCtrl)
{
    InitializeCriticalSection(&m_cs);
    m_pAviRecordCtrl = new CAviRecordCtrl;
    if (!m_pAviRecordCtrl->CreateDispatch()) {
        delete m_pAviRecordCtrl;
        m_pAviRecordCtrl = nullptr;
    } else {
        m_pAviRecordEvents = new CAviRecordEvents;
        m_pAviRecordCtrl->Advise(m_pAviRecordEvents);
    }
    if (pOwnerPane)
        pOwnerPane->GetClientRect(&m_rcMainRender);
    if (m_pRtspPullCtrl)
        m_nAdviseCookie = m_pRtspPullCtrl->Advise(this);
}

CRtspEvents::~CRtspEvents()
{
    ForgetPendingStatuses();
    {
        std::unique_lock<std::mutex> g(m_useLock);
        m_useCv.wait(g, [this] { return m_nUses == 0; });
    }
    if (m_pRtspPullCtrl && m_nAdviseCookie)
        m_pRtspPullCtrl->Unadvise(m_nAdviseCookie);
    m_nAdviseCookie = 0;
    // text as the system gives it
    WriteLog(kLogInfo, "CRtspEvents: Stop RTSP poll thread.");
    DeleteStream();
    // text as the system gives it
    WriteLog(kLogInfo, "CRtspEvents: Close video & audio decoder");
    CloseAllDecoder();
    CloseAlarmActPlayer();   // no render may keep a link to a deleted sink
    CloseLiveRelay();
    // text as the system gives it
    WriteLog(kLogInfo, "CRtspEvents: delete m_pAviRecordEvents");
    if (m_pAviRecordCtrl)
        m_pAviRecordCtrl->Unadvise();
    delete m_pAviRecordEvents;
    m_pAviRecordEvents = nullptr;
    // text as the system gives it
    WriteLog(kLogInfo, "CRtspEvents: delete m_pAviRecordCtrl");
    delete m_pAviRecordCtrl;
    m_pAviRecordCtrl = nullptr;
    delete m_pMP4Writer;
    m_pMP4Writer = nullptr;
    DeleteCriticalSection(&m_cs);
}

void CRtspEvents::AddUse()
{
    std::lock_guard<std::mutex> g(m_useLock);
    ++m_nUses;
}

void CRtspEvents::ReleaseUse()
{
    std::lock_guard<std::mutex> g(m_useLock);
    if (--m_nUses == 0)
        m_useCv.notify_all();
}

void CRtspEvents::ResetStatusFilter()
{
    g_bHaveLastStatus = false;
    g_nLastStatusStreamId = 0;
    g_nLastStatusCode = 0;
}

VideoParam CRtspEvents::GetVideoParam() const
{
    std::lock_guard<std::mutex> g(m_paramLock);
    return m_VideoParam;
}

AudioParam CRtspEvents::GetAudioParam() const
{
    std::lock_guard<std::mutex> g(m_paramLock);
    return m_AudioParam;
}

CRtspEvents::StoredParams CRtspEvents::StoredParamsNow() const
{
    std::lock_guard<std::mutex> g(m_paramLock);
    return {m_VideoParam, m_AudioParam, m_nParamGen};
}

std::string CRtspEvents::GetMp4FileName() const
{
    std::lock_guard<std::recursive_mutex> g(m_recLock);
    return m_bMp4Open ? m_strMp4FileName : std::string();
}

int32_t CRtspEvents::GetMp4VideoFrames() const
{
    std::lock_guard<std::recursive_mutex> g(m_recLock);
    return m_bMp4Open && m_pMP4Writer ? m_pMP4Writer->GetWritedVideoFrameCount() : 0;
}

CStreamPlayerCtrl* CRtspEvents::GetMainRender()
{
    qelm::CsLock lock(m_cs);
    return m_pMainRender.data();
}

CStreamPlayerCtrl* CRtspEvents::GetAlarmRender()
{
    qelm::CsLock lock(m_cs);
    return m_pAlarmRender.data();
}

// An operator must never take a frozen picture for live video: unless the
// user chose to keep the last picture, a stream that stops or is lost leaves
// its panes empty. The decoder, set up again, shows the return of the stream
// from its next key frame (the pull control sends no new parameters then).
void CRtspEvents::ShowLossMark(bool lost)
{
    const std::string text = lost ? LoadResString(kStrVideoLost) : std::string();
    for (CStreamPlayerCtrl* render : {GetMainRender(), GetAlarmRender()})
        if (render)
            render->SetLossMark(text.c_str());
    // The pane's render area says it too: a stream opened again after the
    // loss has no render until its camera answers.
    if (m_pOwnerPane)
        m_pOwnerPane->SetWindowText(text.c_str());
}

void CRtspEvents::ClearPicturesUnlessKept(bool setupAgain)
{
    if (g_DispInfoSetting.ShowLastFrame)
        return;
    const VideoParam video = GetVideoParam();
    const bool known = setupAgain && m_nVideoParamLen != 0;
    const std::pair<CStreamPlayerCtrl*, int32_t> renders[] = {{GetMainRender(), m_nMainRenderId.load()},
                                                             {GetAlarmRender(), m_nAlarmRenderId.load()}};
    for (const auto& [render, id] : renders) {
        if (!render || id == 0)
            continue;
        render->CloseDecoder(1, id);
        if (known)
            render->SetupDecoder(1, id, reinterpret_cast<const uint8_t*>(&video), sizeof video);
    }
}

// --- events ---------------------------------------------------------------------------

void CRtspEvents::OnStreamStatus(int32_t streamId, int32_t status, const char* text, const void* data)
{
    // Every sink hears every stream's events, and the repeat filter below
    // lets only the first through: a lost stream is handled by its own sink.
    if (status == 6 && streamId != 0 && streamId == m_nStreamId)
        ClearPicturesUnlessKept(true);
    if (streamId != 0 && streamId == m_nStreamId && (status == 5 || status == 6 || status == 75))
        ShowLossMark(status != 5);
    if (g_bHaveLastStatus && g_nLastStatusStreamId == streamId && g_nLastStatusCode == status)
        return;
    g_bHaveLastStatus = true;
    g_nLastStatusStreamId = streamId;
    g_nLastStatusCode = status;

    PendingStatus p{this, streamId, status, text ? text : "", nullptr};
    if (status == 7 && data) {
        p.alarm = std::make_unique<_ALARM_INFO>();
        memcpy(p.alarm.get(), data, sizeof(_ALARM_INFO));
    }
    std::vector<PendingStatus>& pending = PendingStatuses();
    pending.push_back(std::move(p));
    if (pending.size() > 1)
        return; // a delivery is queued already
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [] { DeliverPendingStatuses(); }, Qt::QueuedConnection);
    else
        DeliverPendingStatuses();
}

std::vector<CRtspEvents::PendingStatus>& CRtspEvents::PendingStatuses()
{
    static std::vector<PendingStatus> pending;
    return pending;
}

void CRtspEvents::DeliverPendingStatuses()
{
    std::vector<PendingStatus> batch;
    batch.swap(PendingStatuses());
    if (batch.empty())
        return;
    // The first record that carries each stream, through the index by
    // stream id: the list is read again at most once per delivery.
    struct Found {
        bool found = false;
        std::string devId;
        int32_t p2pLoginId = 0;
    };
    std::unordered_map<int32_t, Found> records;
    {
        qelm::CsLock lock(g_csDevList);
        StreamRecords().NewRound();
        for (const PendingStatus& p : batch) {
            auto [r, fresh] = records.emplace(p.streamId, Found{});
            if (!fresh)
                continue;
            if (const DeviceInfo* d = StreamRecords().First(p.streamId))
                r->second = Found{true, std::string(d->DevId, strnlen(d->DevId, sizeof d->DevId)), d->P2pLoginId};
        }
    }
    StatusPoster statuses;
    for (PendingStatus& p : batch) {
        const Found& f = records[p.streamId];
        if (p.sink)
            qelm::CopyZeroFilled(p.sink->m_szDevId, sizeof(p.sink->m_szDevId), f.devId.c_str());
        if (!f.found)
            continue;
        if (p.status == 5 || p.status == 6 || (p.status >= 63 && p.status <= 75)) {
            statuses.Add(f.devId.c_str(), p.status);
            continue;
        }
        statuses.Flush(); // what came before goes first
        PostOtherStatus(p.status, p.text, p.alarm.get(), f.devId.c_str(), f.p2pLoginId);
    }
    statuses.Flush();
}

void CRtspEvents::ForgetPendingStatuses()
{
    for (PendingStatus& p : PendingStatuses())
        if (p.sink == this)
            p.sink = nullptr;
}

void CRtspEvents::MediaRecv(int32_t streamId, int32_t mediaType, const StreamMediaParam* param, int32_t)
{
    if (streamId != m_nStreamId || streamId == 0)
        return;
    // text as the system gives it
    WriteLogRepeated(StreamKey("media recv", streamId).c_str(), kLogInfo,
                     "CRtspEvents::MediaRecv(): StreamId=%ld, MediaType=%x", long(streamId), unsigned(mediaType));
    if (mediaType != StreamPullControl::kMediaTypeParams || !param || !HasStreamMediaMarker(*param))
        return;

    AudioParam newAudio{};
    if (param->hasAudio)
        newAudio = param->audio;
    bool videoChanged = false;
    bool audioChanged = false;
    bool sameDecoder = false;
    int32_t storedRate = 0;
    {
        std::lock_guard<std::mutex> g(m_paramLock);
        // Sets of other bytes for the same pictures (a rewritten VUI field,
        // another set id) are no change: they come in band with the pictures,
        // which go on into the running files and the pane's decoder.
        const bool alike = qelm::VideoStatedAlike(param->video, m_RawVideoParam);
        if (param->hasVideo)
            m_PulledSizes.Told(param->video);
        videoChanged = param->hasVideo && m_VideoParam.width != 0 && !alike;
        sameDecoder = param->hasVideo && m_nVideoParamLen != 0 && alike;
        audioChanged = memcmp(&newAudio, &m_AudioParam, sizeof(AudioParam)) != 0;
        storedRate = m_AudioParam.sampleRate;
    }
    const bool changed = videoChanged || audioChanged;
    IMediaSinkTargets* targets = GetMediaSinkTargets();
    if (audioChanged && storedRate != 0) {
        PostMessage(targets ? targets->MainWnd() : nullptr, WM_STOP_TALK, static_cast<WPARAM>(streamId), 0);
        char codec[sizeof(newAudio.codecName) + 1];
        qelm::CopyZeroFilled(codec, sizeof(codec), newAudio.codecName);
        // text as the system gives it
        WriteLogRepeated(StreamKey("audio changed", streamId).c_str(), kLogInfo,
                         "CRtspEvents::MediaRecv():Notify GUI audio parameter changed.StreamId=%ld, AudioParam=%s",
                         long(streamId), codec);
    }

    // The sound's parameters first: a render made below gets both decoders
    // before the frame-pull thread can feed it.
    m_bHasAudio = 0;
    // The generation changes with the parameters it names, before they count
    // as recordable: a recording that begins meanwhile opens its file with
    // them and its generation, and is not rotated to a second file at once.
    {
        std::lock_guard<std::mutex> g(m_paramLock);
        m_AudioParam = newAudio;
        if (changed && !param->hasVideo)
            NextGenerationLocked(false);
    }
    m_nAudioParamLen = param->hasAudio ? sizeof(AudioParam) : 0;
    m_bHasAudio = param->hasAudio ? 1 : 0;
    bool madeRender = false;
    if (param->hasVideo) {
        VideoParam video = param->video;
        {
            std::lock_guard<std::mutex> g(m_paramLock);
            m_RawVideoParam = param->video;
            if (m_bUseProfileSize) {
                video.width = m_StreamProfile.width;
                video.height = m_StreamProfile.height;
                if (video.frameRate == 0)
                    video.frameRate = 25;
            }
            m_VideoParam = video;
            if (changed)
                NextGenerationLocked(videoChanged);
        }
        m_nVideoParamLen = sizeof(VideoParam);
        char codec[sizeof(video.codecName) + 1];
        qelm::CopyZeroFilled(codec, sizeof(codec), video.codecName);
        // text as the system gives it
        WriteLogRepeated(StreamKey("video param", streamId).c_str(), kLogInfo,
                         "CRtspEvents::MediaRecv(): VideoParam=%s, stramId=%ld", codec, long(streamId));
        if (m_bRenderMedia) {
            // Set up again, a decoder would lose the pictures up to the next
            // key picture: the one that brought the sets may be in it already.
            madeRender = CreatMediaRenderCtrl();
            if (!madeRender && !sameDecoder)
                SetupMpeg4Decoder();
        } else if (StartPollThread()) {
            // text as the system gives it
            WriteLog(kLogInfo, "CRtspEvents::MediaRecv(): StreamId = %d, RTSPDataPollThread create. m_hRtspPoll=%x",
                     int(streamId), PollHandle());
        }
    } else if (param->hasAudio && m_nVideoParamLen == 0 && StartPollThread()) {
        // Sound alone: its frames are pulled for the recorders and the relay
        // just as a stream's video is (a pane gets its render with video).
        QLOG(kLogInfo, "sound-only stream, frame-pull thread started. StreamId=%d", int(streamId));
    }

    if (param->hasAudio) {
        char codec[sizeof(newAudio.codecName) + 1];
        qelm::CopyZeroFilled(codec, sizeof(codec), newAudio.codecName);
        // text as the system gives it
        WriteLogRepeated(StreamKey("audio param", streamId).c_str(), kLogInfo,
                         "CRtspEvents::MediaRecv(): AudioParam=%s, stramId=%ld", codec, long(streamId));
        if (m_bRenderMedia && !madeRender)
            SetupG711Decoder();
    }
    if (changed)
        m_nNotRecordableTold = 0;

    // What the record files need done (the queued pictures into the old
    // ones, the next ones begun, the pre-record armed again) is done by the
    // sink's thread, which writes them: a slow disk never holds this one.
    HandChangeToThread();

    const VideoParam video = GetVideoParam();
    const AudioParam audio = GetAudioParam();
    qelm::CsLock lock(m_cs);
    if (m_bRelayRequested && m_pRelaySession) {
        m_bRelayFeeding = 1;
        ResumeReader();
        if (!m_pRelaySession->IsAnswered())
            m_pRelaySession->RspDeviceVideo(&video, &audio);
    }
}

void CRtspEvents::OnVideoData(int32_t streamId, const uint8_t* data, int32_t length, const MediaFrameHeader* header,
                              int32_t headerLength)
{
    if (streamId == m_nStreamId && streamId != 0) {
        qelm::CsLock lock(m_cs);
        const uint8_t* hdr = reinterpret_cast<const uint8_t*>(header);
        if (m_pMainRender && m_bRenderMedia)
            m_pMainRender->InputData(1, m_nMainRenderId, data, length, hdr, headerLength);
        else if (m_pOwnerPane)
            m_pOwnerPane->Invalidate();
        if (m_pAlarmRender)
            m_pAlarmRender->InputData(1, m_nAlarmRenderId, data, length, hdr, headerLength);
        else if (m_pAlarmPane)
            m_pAlarmPane->Invalidate();
    }
    if (AviTakes(true))
        m_pAviRecordCtrl->WriteVideo(streamId, data, length, reinterpret_cast<const uint8_t*>(header), headerLength);
}

void CRtspEvents::OnAudioData(int32_t streamId, const uint8_t* data, int32_t length, const MediaFrameHeader* header,
                              int32_t headerLength)
{
    if (streamId == m_nStreamId && streamId != 0) {
        qelm::CsLock lock(m_cs);
        const uint8_t* hdr = reinterpret_cast<const uint8_t*>(header);
        if (m_pMainRender && m_bRenderMedia)
            m_pMainRender->InputData(0, m_nMainRenderId, data, length, hdr, headerLength);
        if (m_pAlarmRender)
            m_pAlarmRender->InputData(0, m_nAlarmRenderId, data, length, hdr, headerLength);
    }
    if (AviTakes(false))
        m_pAviRecordCtrl->WriteAudio(streamId, data, length, reinterpret_cast<const uint8_t*>(header), headerLength);
}

// --- renders ----------------------------------------------------------------------------

CSinkRenderWnd* CRtspEvents::NewRender(CWnd* parent, const CRect& rect)
{
    auto* wnd = new CSinkRenderWnd;
    if (!parent || !wnd->Create(parent, rect)) {
        delete wnd;
        return nullptr;
    }
    return wnd;
}

void CRtspEvents::OnRenderGone(CSinkRenderWnd* wnd)
{
    qelm::CsLock lock(m_cs);
    std::lock_guard<std::mutex> renders(m_renderLock);
    if (m_pMainRender.data() == wnd) {
        m_pMainRender.clear();
        m_nMainRenderId = 0;
    }
    if (m_pAlarmRender.data() == wnd) {
        m_pAlarmRender.clear();
        m_nAlarmRenderId = 0;
    }
}

bool CRtspEvents::CloseRender(QPointer<CStreamPlayerCtrl>& render, std::atomic<int32_t>& renderId)
{
    QPointer<CStreamPlayerCtrl> wnd;
    int32_t id = 0;
    {
        qelm::CsLock lock(m_cs);
        std::lock_guard<std::mutex> renders(m_renderLock);
        wnd = render;   // a copy: safe on any thread
        id = renderId.exchange(0);
        render.clear();
        if (auto* sinkWnd = static_cast<CSinkRenderWnd*>(wnd.data()))
            sinkWnd->m_pSink = nullptr;
    }
    if (!wnd)
        return false;
    RunOnUi([wnd, id]() {
        if (!wnd)
            return;
        wnd->CloseDecoder(1, id);
        wnd->CloseDecoder(0, id);
        wnd->DestroyRender(id);
        wnd->DestroyWindow();
        delete wnd.data();
    });
    return true;
}

bool CRtspEvents::CreatMediaRenderCtrl()
{
    bool made = false;
    if (!GetMainRender() && m_pOwnerPane) {
        // The pane may have changed size since the stream was opened (panes
        // reopened at start-up, then laid out): take its size now.
        m_pOwnerPane->GetClientRect(&m_rcMainRender);
        CSinkRenderWnd* wnd = NewRender(m_pOwnerPane, m_rcMainRender);
        if (wnd) {
            const int32_t streamId = m_nStreamId;
            const int32_t renderId = wnd->CreateRender("TEST");
            // Fed from the pull's thread (TapPanes), which must never wait
            // for a picture: the pane decodes apart, and gives way.
            wnd->DecodeOnOwnThread(renderId);
            wnd->SetFullDisplay(g_DispInfoSetting.FilpMode);
            wnd->SetZoomMode(renderId, m_nZoomMode);
            wnd->SetShowLastFrame(g_DispInfoSetting.ShowLastFrame);
            if (m_bRecording || m_bManualWanted)
                wnd->SetRecordMark(streamId, 1);
            if (m_nBroadcastState == 1)
                wnd->SetTalkMark(streamId, 1);
            wnd->SetBufferTick(g_DispInfoSetting.BufferTick);
            wnd->SetBufferCount(g_DispInfoSetting.BufferCount);
            // text as the system gives it
            WriteLog(kLogInfo, "CRtspEvents::CreatMediaRenderCtrl(): Create stream player,StreamId=%d, RenderId=%d",
                     int(streamId), int(renderId));
            // Its decoders first: a frame fed to a render without one is
            // dropped, and a dropped key frame (the pull queues the first
            // ones before the parameters arrive) leaves the pane empty until
            // the camera's next.
            SetupVideoDecoderOf(wnd, renderId);
            if (m_nAudioParamLen != 0)
                SetupAudioDecoderOf(wnd, renderId);
            // Visible to the thread only once it is set up.
            qelm::CsLock lock(m_cs);
            std::lock_guard<std::mutex> renders(m_renderLock);
            wnd->m_pSink = this;
            m_pMainRender = wnd;
            m_nMainRenderId = renderId;
            made = true;
        }
    }
    if (StartPollThread()) {
        // text as the system gives it
        WriteLog(kLogInfo, "CRtspEvents::CreatMediaRenderCtrl(): RTSPDataPollThread create. StreamId=%d, m_hRtspPoll=%x",
                 int(m_nStreamId), PollHandle());
    }
    return made;
}

int32_t CRtspEvents::SetupMpeg4Decoder()
{
    CStreamPlayerCtrl* render = GetMainRender();
    return render ? SetupVideoDecoderOf(render, m_nMainRenderId) : -1;
}

int32_t CRtspEvents::SetupG711Decoder()
{
    CStreamPlayerCtrl* render = GetMainRender();
    return render ? SetupAudioDecoderOf(render, m_nMainRenderId) : -1;
}

int32_t CRtspEvents::SetupVideoDecoderOf(CStreamPlayerCtrl* render, int32_t renderId)
{
    VideoParam video;
    {
        std::lock_guard<std::mutex> g(m_paramLock);
        if (m_VideoParam.width == 0)
            m_VideoParam.width = 1920;
        if (m_VideoParam.height == 0)
            m_VideoParam.height = 1080;
        if (m_VideoParam.frameRate == 0)
            m_VideoParam.frameRate = 25;
        video = m_VideoParam;
    }
    const int32_t ret = render->SetupDecoder(1, renderId, reinterpret_cast<const uint8_t*>(&video), m_nVideoParamLen);
    // text as the system gives it
    WriteLogRepeated(StreamKey("video decoder", m_nStreamId).c_str(), kLogInfo,
                     "CRtspEvents::SetupMpeg4Decoder():Setup video decoder, StreamId=%d, RenderId=%d, Ret=%d",
                     int(m_nStreamId), int(renderId), int(ret));
    return ret;
}

int32_t CRtspEvents::SetupAudioDecoderOf(CStreamPlayerCtrl* render, int32_t renderId)
{
    const AudioParam audio = GetAudioParam();
    const int32_t ret = render->SetupDecoder(0, renderId, reinterpret_cast<const uint8_t*>(&audio), m_nAudioParamLen);
    // text as the system gives it
    WriteLogRepeated(StreamKey("audio decoder", m_nStreamId).c_str(), kLogInfo,
                     "CRtspEvents::SetupG711Decoder():Setup audio decoder, StreamId=%d, RenderId=%d, Ret=%d",
                     int(m_nStreamId), int(renderId), int(ret));
    return ret;
}

void CRtspEvents::SetStreamInfo(int32_t streamId, int32_t streamType, int32_t preRecSeconds, int32_t recordAudio)
{
    m_nStreamId = streamId;
    if (m_pRtspPullCtrl && m_nAdviseCookie)
        m_pRtspPullCtrl->SetEventSink(streamId, m_nAdviseCookie); // this stream's events come here only
    m_nStreamType = streamType;
    m_nRecBufTime = preRecSeconds;
    m_nArmedPreRec = preRecSeconds;
    m_bRecordAudio = recordAudio;
    ResumeReader();
}

void CRtspEvents::SetStreamProfile(const StreamProfile* profile)
{
    if (!profile)
        return;
    std::lock_guard<std::mutex> g(m_paramLock);
    m_StreamProfile = *profile;
}

void CRtspEvents::SetMediaRenderMod(CWnd* pane, int32_t flag)
{
    m_bRenderMedia = flag;
    if (flag == 0) {
        CloseAllDecoder();
        IMediaSinkTargets* targets = GetMediaSinkTargets();
        if (m_pOwnerPane && m_pOwnerPane.data() != pane && targets)
            targets->ResetWatchInfo(m_pOwnerPane);
    }
    m_pOwnerPane = pane;
    if (pane)
        pane->GetClientRect(&m_rcMainRender);
    // text as the system gives it
    WriteLog(kLogInfo, "CRtspEvents: SetMediaRenderMod m_bRenderMedia=%d, streamid=%ld", int(flag), long(m_nStreamId));
}

void CRtspEvents::DisplayMediaStream(CWnd* pane, int32_t reset)
{
    IMediaSinkTargets* targets = GetMediaSinkTargets();
    CWnd* previous = m_pOwnerPane;
    const bool previousIsAlarm = previous && targets && targets->IsAlarmPane(previous);
    if (reset && previous && !previousIsAlarm && targets)
        targets->ResetWatchInfo(previous);

    m_pOwnerPane = pane;
    m_rcMainRender = CRect();
    if (pane)
        pane->GetClientRect(&m_rcMainRender);
    if (previousIsAlarm && previous != pane) {
        CloseAllDecoder();
        if (!CreatMediaRenderCtrl()) {
            SetupMpeg4Decoder();
            SetupG711Decoder();
        }
        m_bRenderMedia = 1;
        CreateAlarmActPlayer(previous);
    } else {
        CStreamPlayerCtrl* render = GetMainRender();
        if (render && pane) {
            render->SetParentWnd(pane);
            render->MoveWindow(m_rcMainRender, FALSE);
        } else {
            CloseAllDecoder();
            if (!CreatMediaRenderCtrl()) {
                SetupMpeg4Decoder();
                SetupG711Decoder();
            }
        }
        m_bRenderMedia = 1;
    }
    // text as the system gives it
    WriteLog(kLogInfo, "CRtspEvents: DisplayMediaStream m_bRenderMedia=TRUE, streamid=%ld", long(m_nStreamId));
}

void CRtspEvents::CreateAlarmActPlayer(CWnd* window)
{
    if (GetAlarmRender() || !window)
        return;
    m_pAlarmPane = window;
    window->GetClientRect(&m_rcAlarmRender);
    CSinkRenderWnd* wnd = NewRender(window, m_rcAlarmRender);
    if (!wnd)
        return;
    const int32_t streamId = m_nStreamId;
    const int32_t renderId = wnd->CreateRender("TEST");
    wnd->DecodeOnOwnThread(renderId);   // as the main render: never holds back the pull's thread
    wnd->SetFullDisplay(g_DispInfoSetting.FilpMode);
    wnd->SetShowLastFrame(g_DispInfoSetting.ShowLastFrame);
    if (m_bRecording || m_bManualWanted)
        wnd->SetRecordMark(streamId, 1);
    // text as the system gives it
    WriteLog(kLogInfo, "StreamId=%d, Create alarm act player, RenderId=%d", int(streamId), int(renderId));
    if (m_nVideoParamLen) {
        const VideoParam video = GetVideoParam();
        const int32_t ret = wnd->SetupDecoder(1, renderId, reinterpret_cast<const uint8_t*>(&video), sizeof video);
        // text as the system gives it
        WriteLog(kLogInfo, "Setup video decoder, StreamId=%d, RenderId=%d, Ret=%d", int(streamId), int(renderId), int(ret));
    }
    if (m_nAudioParamLen) {
        const AudioParam audio = GetAudioParam();
        const int32_t ret = wnd->SetupDecoder(0, renderId, reinterpret_cast<const uint8_t*>(&audio), sizeof audio);
        // text as the system gives it
        WriteLog(kLogInfo, "Setup audio decoder, StreamId=%d, RenderId=%d, Ret=%d", int(streamId), int(renderId), int(ret));
    }
    qelm::CsLock lock(m_cs);
    std::lock_guard<std::mutex> renders(m_renderLock);
    wnd->m_pSink = this;
    m_pAlarmRender = wnd;
    m_nAlarmRenderId = renderId;
}

void CRtspEvents::CloseAlarmActPlayer()
{
    CloseRender(m_pAlarmRender, m_nAlarmRenderId);
}

void CRtspEvents::CloseAllDecoder()
{
    if (CloseRender(m_pMainRender, m_nMainRenderId))
        // text as the system gives it
        WriteLog(kLogInfo, "CRtspEvents: CloseAllDecoder m_bRenderMedia=FALSE, streamid=%ld", long(m_nStreamId));
    m_bRenderMedia = 0;
}

void CRtspEvents::SetZoomMode(int32_t mode)
{
    m_nZoomMode = mode;
    if (CStreamPlayerCtrl* render = GetMainRender())
        render->SetZoomMode(m_nMainRenderId, mode);
}

void CRtspEvents::SetFullDisplay(int32_t flag)
{
    if (CStreamPlayerCtrl* render = GetMainRender())
        render->SetFullDisplay(flag);
    if (CStreamPlayerCtrl* render = GetAlarmRender())
        render->SetFullDisplay(flag);
}

void CRtspEvents::SetShowLastFrame()
{
    if (CStreamPlayerCtrl* render = GetMainRender())
        render->SetShowLastFrame(g_DispInfoSetting.ShowLastFrame);
    if (CStreamPlayerCtrl* render = GetAlarmRender())
        render->SetShowLastFrame(g_DispInfoSetting.ShowLastFrame);
}

void CRtspEvents::ResizeRenders()
{
    for (CStreamPlayerCtrl* render : {GetMainRender(), GetAlarmRender()}) {
        if (!render)
            continue;
        CRect rc;
        if (CWnd* parent = render->GetParent())
            parent->GetClientRect(&rc);
        render->MoveWindow(rc, TRUE);
        if (render == GetMainRender())
            m_rcMainRender = rc;
        else
            m_rcAlarmRender = rc;
    }
}

int32_t CRtspEvents::SoundOn(CStreamPlayerCtrl* render, int32_t renderId, int32_t on)
{
    return render ? render->SetSound(renderId, on) : -1;
}

int32_t CRtspEvents::OpenSound() { return SoundOn(GetMainRender(), m_nMainRenderId, 1); }
int32_t CRtspEvents::CloseSound() { return SoundOn(GetMainRender(), m_nMainRenderId, 0); }

int32_t CRtspEvents::OpenAlarmPaneSound()
{
    if (CStreamPlayerCtrl* alarm = GetAlarmRender())
        return SoundOn(alarm, m_nAlarmRenderId, 1);
    return SoundOn(GetMainRender(), m_nMainRenderId, 1);
}

int32_t CRtspEvents::CloseAlarmPaneSound()
{
    if (CStreamPlayerCtrl* alarm = GetAlarmRender())
        return SoundOn(alarm, m_nAlarmRenderId, 0);
    return SoundOn(GetMainRender(), m_nMainRenderId, 0);
}

int32_t CRtspEvents::OpenMapPaneSound()
{
    IMediaSinkTargets* targets = GetMediaSinkTargets();
    CStreamPlayerCtrl* main = GetMainRender();
    if (main && m_pOwnerPane && targets && targets->IsMapPane(m_pOwnerPane))
        return SoundOn(main, m_nMainRenderId, 1);
    if (CStreamPlayerCtrl* alarm = GetAlarmRender())
        return SoundOn(alarm, m_nAlarmRenderId, 1);
    return SoundOn(main, m_nMainRenderId, 1);
}

int32_t CRtspEvents::CloseMapPaneSound()
{
    IMediaSinkTargets* targets = GetMediaSinkTargets();
    CStreamPlayerCtrl* main = GetMainRender();
    if (main && m_pOwnerPane && targets && targets->IsMapPane(m_pOwnerPane))
        return SoundOn(main, m_nMainRenderId, 0);
    if (CStreamPlayerCtrl* alarm = GetAlarmRender())
        return SoundOn(alarm, m_nAlarmRenderId, 0);
    return SoundOn(main, m_nMainRenderId, 0);
}

int32_t CRtspEvents::SnapShot(const char* path)
{
    CStreamPlayerCtrl* render = GetMainRender();
    if (!render)
        return -1;
    render->SnapShot(m_nMainRenderId, g_DispInfoSetting.CapturePicFmt, path);
    return 0;
}

void CRtspEvents::VideoFlip()
{
    if (CStreamPlayerCtrl* render = GetMainRender())
        render->Flip(m_nStreamId, 2);
}

void CRtspEvents::ReleaseWithoutWait()
{
    if (CStreamPlayerCtrl* render = GetMainRender())
        render->ReleaseWithoutWait();
}

int32_t CRtspEvents::SetSpeakStatus(int32_t state)
{
    m_nTalkState = state;
    CStreamPlayerCtrl* target = nullptr;
    if (m_nTalkMarkTarget == 1)
        target = GetAlarmRender();
    if (!target)
        target = GetMainRender();
    if (!target)
        return 0;
    m_nTalkMarkTarget = 2;
    return target->SetTalkMark(m_nStreamId, state);
}

void CRtspEvents::SetBroadcastStatus(int32_t state)
{
    m_nBroadcastState = state;
    if (CStreamPlayerCtrl* render = GetMainRender())
        render->SetTalkMark(m_nStreamId, state);
}

void CRtspEvents::SetRecordMarkOnMain(int32_t on)
{
    QPointer<CStreamPlayerCtrl> render;
    {
        qelm::CsLock lock(m_cs);
        render = m_pMainRender;
    }
    if (!render)
        return;
    const int32_t streamId = m_nStreamId;
    RunOnUi([render, streamId, on]() {
        if (render)
            render->SetRecordMark(streamId, on);
    });
}

// --- relay ------------------------------------------------------------------------------

void CRtspEvents::InstallLiveRelay(LiveRelayFeed* session)
{
    LiveRelayFeed* old = nullptr;
    {
        qelm::CsLock lock(m_cs);
        old = m_pRelaySession;
        m_pRelaySession = session;
        m_bRelayRequested = 1;
        m_bRelayFeeding = session ? 1 : 0;
        if (old && old != session)
            old->Close();
    }
    ResumeReader();
    if (old != session)
        delete old;
}

void CRtspEvents::CloseLiveRelay()
{
    qelm::CsLock lock(m_cs);
    if (!m_pRelaySession)
        return;
    m_pRelaySession->Close();
    delete m_pRelaySession;
    m_pRelaySession = nullptr;
    m_bRelayFeeding = 0;
}

// --- frame-pull thread ------------------------------------------------------------------------

bool CRtspEvents::StartPollThread()
{
    std::lock_guard<std::mutex> g(m_threadLock);
    // A stream deleted meanwhile (on the scheduler's thread) gets no thread.
    if (m_hRtspPoll.joinable() || m_nStreamId == 0)
        return false;
    m_bPollRun = 1;
    // Cleared here, not in the thread: DeleteStream must see a running thread
    // as running from the moment it exists.
    m_bPollFinished = 0;
    m_hRtspPoll = std::thread(&CRtspEvents::RTSPDataPollThread, this);
    return true;
}

unsigned CRtspEvents::PollHandle()
{
    std::lock_guard<std::mutex> g(m_threadLock);
    return m_hRtspPoll.joinable() ? unsigned(m_hRtspPoll.native_handle()) : 0u;
}

// Under m_renderLock alone: the pull's thread calls it, and must not wait
// for what the UI thread does under m_cs.
void CRtspEvents::FeedPanes(int kind, const uint8_t* frame, int32_t length, const MediaFrameHeader& header)
{
    const uint8_t* hdr = reinterpret_cast<const uint8_t*>(&header);
    std::lock_guard<std::mutex> renders(m_renderLock);
    if (m_pMainRender && m_bRenderMedia)
        m_pMainRender->InputData(kind, m_nMainRenderId, frame, length, hdr, kHeaderLength);
    if (m_pAlarmRender)
        m_pAlarmRender->InputData(kind, m_nAlarmRenderId, frame, length, hdr, kHeaderLength);
}

class CRtspEvents::PaneFeed : public IStreamFrameTap {
public:
    explicit PaneFeed(CRtspEvents* sink) : m_sink(sink) {}
    void OnFrame(bool video, const uint8_t* data, int32_t length, const MediaFrameHeader& header) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_sink)
            return;
        m_sink->FeedPanes(video ? 1 : 0, data, length, header);
        m_sink->NoteTapped(video);
    }
    // A stream the pull retired before the tap could be taken away may still
    // run a while: it reaches the sink no more.
    void Detach()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_sink = nullptr;
    }

private:
    std::mutex m_lock;
    CRtspEvents* m_sink;
};

std::shared_ptr<CRtspEvents::PaneFeed> CRtspEvents::TapPanes(int32_t streamId)
{
    {
        std::lock_guard<std::mutex> renders(m_renderLock);
        if (!(m_pMainRender && m_bRenderMedia) && !m_pAlarmRender)
            return nullptr;
    }
    // The frames queued now reach the panes from the tap; this thread hands
    // none of them to the panes after.
    auto feed = std::make_shared<PaneFeed>(this);
    if (!m_pRtspPullCtrl || m_pRtspPullCtrl->SetFrameTap(streamId, feed) != 0) {
        feed->Detach();
        return nullptr;
    }
    m_bPanesTapped = 1;
    return feed;
}

void CRtspEvents::UntapPanes(int32_t streamId, const std::shared_ptr<PaneFeed>& feed)
{
    if (!feed)
        return;
    ResumeReader();   // a stream that outlives this thread queues for the next one
    if (m_pRtspPullCtrl)
        m_pRtspPullCtrl->SetFrameTap(streamId, nullptr);
    feed->Detach();
    m_bPanesTapped = 0;
}

void CRtspEvents::FeedRenders(int kind, const uint8_t* frame, int32_t length, const MediaFrameHeader& header)
{
    // The panes first: whatever the relay hand-off costs, the picture here
    // does not wait for it.
    if (!m_bPanesTapped)
        FeedPanes(kind, frame, length, header);
    qelm::CsLock lock(m_cs);
    if (m_bRelayFeeding && m_pRelaySession) {
        if (!m_pRelaySession->IsAnswered()) {
            VideoParam video;
            AudioParam audio;
            {
                std::lock_guard<std::mutex> g(m_paramLock);
                video = m_VideoParam;
                audio = m_AudioParam;
            }
            m_pRelaySession->RspDeviceVideo(&video, &audio);
        }
        if (kind == 1)
            m_pRelaySession->SendVideo(frame, length, &header);
        else
            m_pRelaySession->SendAudio(frame, length, &header);
    }
}

bool CRtspEvents::FeedsLive()
{
    qelm::CsLock lock(m_cs);
    const bool panes = (m_pMainRender && m_bRenderMedia) || m_pAlarmRender;
    return (m_bRelayFeeding && m_pRelaySession) || (panes && !m_bPanesTapped);
}

void CRtspEvents::PauseForBatch()
{
    std::unique_lock<std::mutex> g(m_pollWaitLock);
    m_pollWaitCv.wait_for(g, std::chrono::milliseconds(kRecordBatchMs),
                          [this] { return !m_bPollRun || m_nTakeRequests != m_nTakesDone || !m_manualOps.empty(); });
}

bool CRtspEvents::PanesAlone() const
{
    return m_bPanesTapped && !m_bLeadInWanted && (StreamUses() & ~(kUsePane | kUseAlarmPane)) == 0;
}

void CRtspEvents::NoteTapped(bool video)
{
    m_dwTappedTick[video ? 1 : 0] = GetTickCount();
    if (video && !m_bReceivedVideo)
        m_bReceivedVideo = 1;
}

bool CRtspEvents::ParkWhilePanesAlone(int32_t streamId, uint32_t waitMs)
{
    std::unique_lock<std::mutex> g(m_pollWaitLock);
    // A change handed over is taken on a pass of its own (TakeQueued).
    if (!PanesAlone() || m_handedChange.pending || !m_manualOps.empty()) {
        // A use that began without ResumeReader: queue for it from now on.
        if (m_bReaderParked) {
            m_pRtspPullCtrl->SetReaderPaused(streamId, streamId, 0);
            m_bReaderParked = false;
        }
        return false;
    }
    if (!m_bReaderParked) {
        m_pRtspPullCtrl->SetReaderPaused(streamId, streamId, 1);
        m_nParkedStreamId = streamId;
        m_bReaderParked = true;
    }
    m_pollWaitCv.wait_for(g, std::chrono::milliseconds(waitMs),
                          [this] {
                              return !m_bPollRun || !m_bReaderParked || m_handedChange.pending ||
                                     !m_manualOps.empty();
                          });
    return true;
}

void CRtspEvents::ResumeReader()
{
    {
        std::lock_guard<std::mutex> g(m_pollWaitLock);
        if (!m_bReaderParked)
            return;
        m_bReaderParked = false;
        if (m_pRtspPullCtrl)
            m_pRtspPullCtrl->SetReaderPaused(m_nParkedStreamId, m_nParkedStreamId, 0);
    }
    m_pollWaitCv.notify_all();
}

void CRtspEvents::TakeQueuedFrames(int32_t waitMs)
{
    if (t_pollingSink == this || !m_bPollRun || (!m_bRecording && !m_bManualRecord))
        return;
    std::unique_lock<std::mutex> g(m_pollWaitLock);
    const uint64_t want = ++m_nTakeRequests;
    m_pollWaitCv.notify_all();
    m_pollWaitCv.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return !m_bPollRun || m_nTakesDone >= want; });
}

void CRtspEvents::NoteReachedNewParams()
{
    NoteTaken(m_nTakeRequests);
}

void CRtspEvents::NoteTaken(uint64_t request)
{
    if (request <= m_nTakesDone)
        return;
    {
        std::lock_guard<std::mutex> g(m_pollWaitLock);
        m_nTakesDone = request;
    }
    m_pollWaitCv.notify_all();
}

void CRtspEvents::HandChangeLocked(bool changed, bool videoChanged)
{
    HandedChange& c = m_handedChange;
    c.pending = true;
    c.changed = c.changed || changed;
    c.video = c.video || videoChanged;
    // Served once the thread took what is queued now, which came before.
    c.takeRequest = ++m_nTakeRequests;
}

void CRtspEvents::NextGenerationLocked(bool videoChanged)
{
    {
        std::lock_guard<std::mutex> g(m_pollWaitLock);
        HandChangeLocked(true, videoChanged);
    }
    ++m_nParamGen;
}

void CRtspEvents::HandChangeToThread()
{
    // Parameters come again with each reconnect: unchanged, they may still
    // need the pre-record armed again (the stream ended on the control).
    const bool arm = m_nBackEnd == 0 && m_pAviRecordCtrl && m_nRecBufTime > 0;
    {
        std::lock_guard<std::mutex> g(m_pollWaitLock);
        if (!m_handedChange.pending && !arm)
            return;
        if (!m_handedChange.pending)
            HandChangeLocked(false, false);
    }
    m_pollWaitCv.notify_all();
}

void CRtspEvents::WaitForHandedChange(uint32_t gen)
{
    std::unique_lock<std::mutex> g(m_pollWaitLock);
    m_pollWaitCv.wait_for(g, std::chrono::milliseconds(kParamWaitMs),
                          [&] { return !m_bPollRun || m_handedChange.pending || m_nParamGen != gen; });
}

void CRtspEvents::ApplyHandedChange(uint64_t taken)
{
    if (t_pollingSink != this)
        return;   // the files are the sink's thread's
    HandedChange c;
    std::function<void(MediaSwitchStep)> hook;
    {
        std::lock_guard<std::mutex> g(m_pollWaitLock);
        if (!m_handedChange.pending || m_handedChange.takeRequest > taken)
            return;
        c = std::exchange(m_handedChange, HandedChange{});
        m_bChangeMaking = true;
        if (m_pMediaSwitchHook)
            hook = *m_pMediaSwitchHook;
    }
    MakeHandedChange(c, hook);
    {
        std::lock_guard<std::mutex> g(m_pollWaitLock);
        m_bChangeMaking = false;
    }
}

void CRtspEvents::MakeHandedChange(const HandedChange& c, const std::function<void(MediaSwitchStep)>& hook)
{
    // After the event stored them (the change is handed over with the
    // generation, under the parameters' lock).
    const StoredParams stored = StoredParamsNow();
    const int32_t streamId = m_nStreamId;
    // The scheduler may stop or restart the recording meanwhile: both halves
    // of the AVI file switch check the recordings under their lock.
    std::unique_lock<std::recursive_mutex> recGuard(m_recLock);
    const NextFilesNow next = c.changed ? NextFilesForChangeLocked(streamId, stored.gen) : NextFilesNow{false, false};
    const int32_t stoppedFileId = next.avi ? EndAviFilesForNewParamsLocked(streamId) : 0;
    recGuard.unlock();
    if (c.changed && hook) {
        hook(MediaSwitchStep::kOldFilesEnded);
        hook(MediaSwitchStep::kNewParamsStored);
    }
    recGuard.lock();
    if (next.avi)
        BeginAviFilesForNewParamsLocked(streamId, stoppedFileId, stored);
    if (m_bRecording && m_nBackEnd != 0) {
        // The MP4 file carries one sample entry: it is closed and the next
        // one opened with the new parameters at the right key frame.
        if (next.mp4 && m_bMp4Open && m_nFileParamGen != stored.gen) {
            m_bMp4RotatePending = 1;
            m_bMp4PendingVideo = m_bMp4PendingVideo || c.video;
        }
        m_bMp4RetryNow = 1;   // a file that could not be opened may open now
    }
    if (m_nBackEnd == 0 && m_pAviRecordCtrl && m_nRecBufTime > 0)
        ArmPreRecordLocked(WantedPreRecordLocked(m_nRecBufTime));
}

bool CRtspEvents::IsChangePending() const
{
    std::lock_guard<std::mutex> g(m_pollWaitLock);
    return m_handedChange.pending || m_bChangeMaking || !m_manualOps.empty() || m_bManualMaking;
}

bool CRtspEvents::HandManualOp(ManualOp op)
{
    {
        std::lock_guard<std::mutex> g(m_pollWaitLock);
        if (!m_bTakesManualOps || t_pollingSink == this)
            return false;
        m_bManualWanted = op.start ? 1 : 0;
        // A stop is made once what is queued now, which came before it, is
        // taken; a start at the thread's next frame, which it records.
        op.takeRequest = op.start ? 0 : ++m_nTakeRequests;
        m_manualOps.push_back(std::move(op));
        m_bManualOpsHanded = true;
    }
    m_pollWaitCv.notify_all();
    return true;
}

void CRtspEvents::ApplyManualOps(uint64_t taken)
{
    for (;;) {
        ManualOp op;
        {
            std::lock_guard<std::mutex> g(m_pollWaitLock);
            if (m_manualOps.empty() || m_manualOps.front().takeRequest > taken) {
                m_bManualOpsHanded = !m_manualOps.empty();
                m_bManualMaking = false;
                return;
            }
            op = std::move(m_manualOps.front());
            m_manualOps.erase(m_manualOps.begin());
            m_bManualMaking = true;
        }
        std::lock_guard<std::recursive_mutex> g(m_recLock);
        if (!op.start)
            StopManualRecordLocked();
        else if (m_nStreamId != 0)
            StartManualRecordLocked(op.folder, op.fileId);
        else
            m_bManualWanted = m_bManualRecord.load();   // the stream went first
    }
}

void CRtspEvents::EndManualOps()
{
    {
        std::lock_guard<std::mutex> g(m_pollWaitLock);
        m_bTakesManualOps = false;
    }
    ApplyManualOps(UINT64_MAX);
}

void CRtspEvents::SetMediaSwitchHook(std::function<void(MediaSwitchStep)> hook)
{
    std::lock_guard<std::mutex> g(m_pollWaitLock);
    m_pMediaSwitchHook = hook ? std::make_unique<std::function<void(MediaSwitchStep)>>(std::move(hook)) : nullptr;
}

void CRtspEvents::RequestPollStop()
{
    {
        std::lock_guard<std::mutex> g(m_pollWaitLock);
        m_bPollRun = 0;
    }
    m_pollWaitCv.notify_all();
}

bool CRtspEvents::AviTakes(bool video) const
{
    if (!m_pAviRecordCtrl)
        return false;
    const bool plan = m_bRecording && m_nBackEnd == 0 && (m_bRecordWrite || m_nRecBufTime > 0);
    // An armed pre-record fills the control's buffer before anything
    // records, or the alarm's file could hold no second from before it.
    const bool armed = (StreamUses() & kUsePreRecord) != 0;
    // The manual recording always takes the sound; the control writes it only
    // into the recordings that were begun with sound.
    return m_bManualRecord || ((plan || armed) && (video || m_bRecordAudio));
}

// One frame from the pull to the renders, the relay and the recorders; false
// when none was queued.
bool CRtspEvents::TakeFrame(bool video, uint8_t* buffer, MediaFrameHeader& header)
{
    const int32_t streamId = m_nStreamId;
    int32_t length = kFrameBufferSize;
    // With the time the frame came off the network, for the recorders.
    ReceivedFrameHeader received{};
    int32_t headerLength = sizeof received;
    uint8_t* hdr = reinterpret_cast<uint8_t*>(&received);
    const int32_t ret = video ? m_pRtspPullCtrl->ReadVideoFrame(streamId, streamId, buffer, &length, hdr, &headerLength)
                              : m_pRtspPullCtrl->ReadAudioFrame(streamId, streamId, buffer, &length, hdr, &headerLength);
    if (ret != 0 || length < 1)
        return false;
    if (headerLength < int32_t(sizeof received))
        received.receivedMs = qelm::SteadyMs();
    header = received.header;
    FeedRenders(video ? 1 : 0, buffer, length, header);
    if (RecordFrame(video, buffer, length, received))
        WriteMp4Frame(video ? 1 : 0, buffer, length, received);
    if (video)
        m_bReceivedVideo = 1;
    return true;
}

// While a plan waits for the stream, under the recording lock, so that its
// recording begun meanwhile writes the lead-in before the frames after it,
// and none twice.
bool CRtspEvents::RecordFrame(bool video, const uint8_t* frame, int32_t length, const ReceivedFrameHeader& header)
{
    std::unique_lock<std::recursive_mutex> g(m_recLock, std::defer_lock);
    if (m_bLeadInWanted) {
        g.lock();
        KeepLeadInLocked(video, frame, length, header);
    }
    if (AviTakes(video))
        WriteAviFrame(video, frame, length, header, !g.owns_lock());
    return m_bRecording && m_nBackEnd != 0;
}

void CRtspEvents::WriteAviFrame(bool video, const uint8_t* frame, int32_t length, const ReceivedFrameHeader& header,
                                bool mayWait)
{
    static_assert(sizeof header == AviRecordControl::kReceivedHeaderLength);
    const uint8_t* hdr = reinterpret_cast<const uint8_t*>(&header);
    if (!video)
        m_pAviRecordCtrl->WriteAudio(m_nStreamId, frame, length, hdr, int32_t(sizeof header));
    else if (AviTakesPicture(frame, length, header.header.keyFrame != 0, mayWait))
        m_pAviRecordCtrl->WriteVideo(m_nStreamId, frame, length, hdr, int32_t(sizeof header));
}

void CRtspEvents::KeepLeadInLocked(bool video, const uint8_t* frame, int32_t length, const ReceivedFrameHeader& header)
{
    const bool key = video && header.header.keyFrame != 0;
    const bool taken = m_bRecording || m_bManualRecord || m_nRecBufTime > 0 || !m_bLeadInWanted;
    if (taken || key || m_leadInBytes + size_t(length) > kLeadInBytes) {
        m_leadIn.clear();
        m_leadInBytes = 0;
    }
    if (taken || (m_leadIn.empty() && !key) || size_t(length) > kLeadInBytes)
        return;
    m_leadIn.push_back({video, std::vector<uint8_t>(frame, frame + length), header});
    m_leadInBytes += size_t(length);
}

// Right after a plan's recording began with nothing taking the stream's
// frames before: the pane's latest picture and what followed it go first.
void CRtspEvents::WriteLeadInLocked()
{
    std::vector<LeadFrame> frames;
    frames.swap(m_leadIn);
    m_leadInBytes = 0;
    for (const LeadFrame& f : frames) {
        if (m_nBackEnd != 0)
            WriteMp4Frame(f.video ? 1 : 0, f.data.data(), int32_t(f.data.size()), f.header);
        else if (AviTakes(f.video))
            WriteAviFrame(f.video, f.data.data(), int32_t(f.data.size()), f.header, false);
    }
}

namespace {

// The frame-pull thread's heartbeat and stall reports, and how long a
// parked thread may sleep before one is due.
class PollWatch {
public:
    static constexpr uint32_t kHeartbeatMs = 30000;
    static constexpr uint32_t kStallReportMs = 10000;

    PollWatch() : m_lastVideo(GetTickCount()), m_lastBeat(m_lastVideo) {}

    void Beat(int32_t streamId)
    {
        const uint32_t now = GetTickCount();
        if (now - m_lastBeat > kHeartbeatMs) {
            // text as the system gives it
            WriteLog(kLogError, "RTSPDataPollThread Read Frame data , StreamId=%ld", long(streamId));
            m_lastBeat = now;
        }
    }

    // A pass that took gotVideo/gotAudio; a sound-only stream stalls when
    // its sound stops, not for want of video.
    void Took(bool gotVideo, bool gotAudio, bool hasAudio, bool soundOnly)
    {
        if (gotVideo || (gotAudio && soundOnly)) {
            m_failedVideo = 0;
            m_lastVideo = GetTickCount();
        } else {
            ++m_failedVideo;
        }
        if (gotAudio)
            m_failedAudio = 0;
        else if (hasAudio)
            ++m_failedAudio;
    }

    void ReportStall(int32_t streamId, bool hasAudio)
    {
        if (GetTickCount() - m_lastVideo <= kStallReportMs)
            return;
        // text as the system gives it
        WriteLog(kLogError,
                 "RTSPDataPollThread Read Frame data failed. streamId=%ld,  ReadVideoFailedCount=%d "
                 ",ReadAudioFailedCount=%d, bHaveAudio=%d",
                 long(streamId), int(m_failedVideo), int(m_failedAudio), int(hasAudio));
        m_failedVideo = 0;
        m_failedAudio = 0;
        m_lastVideo = GetTickCount();
    }

    // Until the next heartbeat or stall report.
    uint32_t ParkMs() const
    {
        const uint32_t now = GetTickCount();
        const uint32_t beat = kHeartbeatMs - std::min(kHeartbeatMs, now - m_lastBeat);
        const uint32_t stall = kStallReportMs - std::min(kStallReportMs, now - m_lastVideo);
        return std::min(beat, stall) + 1;
    }

private:
    uint32_t m_lastVideo;
    uint32_t m_lastBeat;
    int32_t m_failedVideo = 0;
    int32_t m_failedAudio = 0;
};

} // namespace

void CRtspEvents::RTSPDataPollThread(CRtspEvents* pRtspEvent)
{
    pthread_setname_np(pthread_self(), "stream sink");  // told apart in a profile or top
    t_pollingSink = pRtspEvent;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kFrameBufferSize]);
    if (!buffer) {
        // text as the system gives it
        WriteLog(kLogError, "RTSPDataPollThread malloc memory exception!");
        return;
    }
    CRtspEvents* s = pRtspEvent;
    {
        std::lock_guard<std::mutex> g(s->m_pollWaitLock);
        s->m_bTakesManualOps = true;
    }
    const int32_t streamId = s->m_nStreamId;
    int32_t ret = s->m_pRtspPullCtrl ? s->m_pRtspPullCtrl->RegisterReader(streamId, streamId) : -1;
    // text as the system gives it
    WriteLog(kLogInfo, "RTSPDataPollThread: RtspPullCtrl register reader, ret=%d, StreamId=ReaderId=%ld", int(ret),
             long(streamId));

    PollWatch watch;
    bool tookFrames = false;
    std::shared_ptr<PaneFeed> paneFeed;
    while (s->m_bPollRun) {
        if (!s->m_pRtspPullCtrl) {
            // text as the system gives it
            WriteLog(kLogError, "pRtspEvent->m_pRtspPullCtrl is NULL, streamId=%x", unsigned(streamId));
            Sleep(5);
            continue;
        }
        watch.Beat(streamId);
        const uint32_t tapped[2] = {s->m_dwTappedTick[0], s->m_dwTappedTick[1]};
        if (paneFeed && s->ParkWhilePanesAlone(streamId, watch.ParkMs())) {
            // The tap feeds the panes and nothing else takes a frame: no
            // pass reads the stream, which queues nothing meanwhile.
            watch.Took(s->m_dwTappedTick[1] != tapped[1], s->m_dwTappedTick[0] != tapped[0], s->m_bHasAudio,
                       s->m_nVideoParamLen == 0);
            watch.ReportStall(streamId, s->m_bHasAudio);
            tookFrames = false;
            continue;
        }
        s->WaitForFrames(streamId, tookFrames);
        if (!s->m_bPollRun)
            break;

        s->KeepRecordingsPlaced();
        if (!paneFeed)
            paneFeed = s->TapPanes(streamId);
        bool gotVideo = false, gotAudio = false;
        s->TakeQueued(gotVideo, gotAudio, buffer.get());
        tookFrames = gotVideo || gotAudio;
        watch.Took(gotVideo, gotAudio, s->m_bHasAudio, s->m_nVideoParamLen == 0);
        watch.ReportStall(streamId, s->m_bHasAudio);
    }

    s->EndManualOps();   // a stop handed over still finishes its file
    s->UntapPanes(streamId, paneFeed);
    if (s->m_pRtspPullCtrl)
        s->m_pRtspPullCtrl->UnregisterReader(streamId, streamId);
    // text as the system gives it
    WriteLog(kLogInfo, "RTSPDataPollThread: RtspPullCtrl Unregister reader, StreamId=ReaderId=%ld", long(streamId));
    buffer.reset();
    s->m_bPollFinished = 1;
    // text as the system gives it
    WriteLog(kLogInfo, "RTSPDataPollThread finish.");
}

void CRtspEvents::WaitForFrames(int32_t streamId, bool tookFrames)
{
    if (tookFrames && !FeedsLive()) {
        // Only recorders take these frames: they wait in the pull's queue
        // and are taken together, not with a wake-up each.
        PauseForBatch();
        return;
    }
    // Sleep until the pull control queues a frame; the bounded wait keeps
    // the heartbeat and stall reports going while nothing comes.
    if (m_pRtspPullCtrl->WaitFrame(streamId, streamId, kPollWaitMs, m_bHasAudio ? 1 : 0) < 0) {
        // The stream is gone or stopping: nothing to wait on, the owner is
        // about to stop this thread.
        Sleep(5);
    }
}

void CRtspEvents::TakeQueued(bool& gotVideo, bool& gotAudio, uint8_t* buffer)
{
    // Everything queued, a video and an audio frame in turn.
    const uint64_t request = m_nTakeRequests;
    MediaFrameHeader header{};
    for (bool more = true; more && m_bPollRun;) {
        if (m_bManualOpsHanded)
            ApplyManualOps(0);   // a start, before the next frame
        const bool video = TakeFrame(true, buffer, header);
        const bool audio = m_bHasAudio && TakeFrame(false, buffer, header);
        gotVideo |= video;
        gotAudio |= audio;
        more = video || audio;
    }
    NoteTaken(request);
    // What was queued when a change was handed over is in the files it
    // belongs to: the change now.
    ApplyHandedChange(request);
    ApplyManualOps(request);
}

void CRtspEvents::WriteMp4Frame(int isVideo, const uint8_t* frame, int32_t length, const ReceivedFrameHeader& received)
{
    const MediaFrameHeader& header = received.header;
    std::unique_lock<std::recursive_mutex> g(m_recLock);
    if (!m_bRecording || m_nBackEnd == 0)
        return;
    const bool key = header.keyFrame != 0;
    const std::vector<uint8_t> sps = isVideo && key ? PictureSps(frame, length) : std::vector<uint8_t>();
    const bool hevc = isVideo && key && VideoIsH265();
    bool paramsChanged = false;
    if (m_bMp4Open && isVideo && key) {
        AwaitPulledSizeLocked(g, sps, m_Mp4FileSps);
        if (!m_bRecording || m_nBackEnd == 0)
            return;
        const bool otherSps = !qelm::SpsStateAlike(PulledOf(sps), PulledOf(m_Mp4FileSps), hevc);
        const int64_t now = qelm::SteadyMs();
        qelm::ParamSwitchPace& pace = FileParamsLocked().mp4Pace;
        if (!otherSps && pace.Due(now))
            pace.Settled();   // the stream came back to the file's parameters
        if (otherSps && (m_bMp4RotatePending || !pace.Holding(now))) {
            // The stream changed its parameters: give their event a moment to
            // arrive so the next file is opened with them (without holding up
            // the scheduler meanwhile). Within the pace's hold the picture is
            // left out below instead.
            const uint32_t fileGen = m_nFileParamGen;
            g.unlock();
            NoteReachedNewParams();
            WaitForHandedChange(fileGen);
            ApplyHandedChange(kAllTaken);   // this picture begins the next file
            g.lock();
            if (!m_bRecording || m_nBackEnd == 0)
                return;
            paramsChanged = m_bMp4Open && m_nFileParamGen == fileGen;
        } else if (!otherSps && m_bMp4RotatePending &&
                   (!m_bMp4PendingVideo || m_Mp4FileSps.empty() || sps.empty())) {
            paramsChanged = true;
        }
        if (paramsChanged) {
            // A rotation the change's event asked for was counted by it.
            if (!m_bMp4RotatePending)
                pace.Began(now);
            QLOG_REPEATED(StreamKey("mp4 next params", m_nStreamId).c_str(), kLogInfo,
                          "media parameters changed, next MP4 file. StreamId=%ld", long(m_nStreamId));
        }
    }
    if (m_bMp4Open && (paramsChanged || Mp4NextFileDueLocked()) && Mp4FileMayEndAtLocked(isVideo != 0, key))
        CloseRecordFileLocked();
    if (!m_bMp4Open) {
        // Reopen (after a rotation, or a failed open) with the stored recording
        // settings; after a failure, again at once when new parameters came,
        // else once a second.
        const uint32_t now = GetTickCount();
        if (!m_bMp4RetryNow && m_bMp4OpenFailed && now - m_dwLastOpenTry < 1000)
            return;
        std::string folder = m_strRecordFolder;
        if (!m_bMp4RetryNow && m_bMp4OpenFailed && m_bMp4DiskFull) {
            // A full drive is asked for its space, not tried with another file.
            m_dwLastOpenTry = now;
            const auto free = qelm::DriveFreeBytes(folder);
            if (free && *free < m_nFreeAtFailure + kSpaceToRetry)
                return;
        }
        m_bMp4RetryNow = 0;
        m_dwLastOpenTry = now;
        StartRecordLocked(m_nStreamId, m_nTimeLimit, m_nSecondsPerFile, folder.c_str(), m_nBackEnd, m_nRecBufTime,
                          isVideo ? sps : std::vector<uint8_t>());
        m_bMp4OpenFailed = !m_bMp4Open;
        if (!m_bMp4Open) {
            const auto free = qelm::DriveFreeBytes(folder);
            const bool full = free && *free < kFullDriveBytes;
            if (full && !m_bMp4DiskFull)
                QLOG(kLogError, "no space left on the drive of %s, recording waits for space. StreamId=%ld",
                     folder.c_str(), long(m_nStreamId));
            m_bMp4DiskFull = full;
            m_nFreeAtFailure = free ? *free : 0;
            return;
        }
        if (m_bMp4DiskFull)
            QLOG(kLogInfo, "space is back, recording goes on. StreamId=%ld", long(m_nStreamId));
        m_bMp4DiskFull = 0;
    }
    if (isVideo && key)
        TellLeftOutLocked(FileParamsLocked().mp4Pictures);
    if (isVideo && !FileParamsLocked().mp4Pictures.Takes(key, PulledOf(sps), PulledOf(m_Mp4FileSps), hevc))
        return;
    if (isVideo && key && m_Mp4FileSps.empty())
        m_Mp4FileSps = sps;
    if (m_pMP4Writer)
        m_pMP4Writer->WriteOneFrame(isVideo, frame, length, static_cast<int64_t>(header.timeStamp), header.keyFrame,
                                    isVideo ? header.renderOffsetUs : 0, received.receivedMs);
}

// --- recording ----------------------------------------------------------------------------------

void CRtspEvents::SetRecordAudio(int32_t flag)
{
    m_bRecordAudio = flag;
    m_bRecordWrite = 1;
}

int32_t CRtspEvents::MakeRecordFileName(const char* folder, char* out, size_t outSize)
{
    if (!folder || !out || outSize == 0)
        return -1;
    std::string sysDir = qelm::NormalizePath(folder);
    if (!sysDir.empty() && sysDir.back() != '/')
        sysDir += "/";
    const std::tm tm = qelm::LocalNow();
    const bool withAudio = m_bRecordAudio && m_bHasAudio;
    char base[32];
    snprintf(base, sizeof base, "%02d%02d%02d-%s", tm.tm_hour, tm.tm_min, tm.tm_sec, withAudio ? "av" : "vv");
    const int kind = 2 - m_nStreamType;
    for (int n = 1; n < 1000; ++n) {
        char name[64];
        if (n == 1)
            snprintf(name, sizeof name, "%s-%d.mp4", base, kind);
        else
            snprintf(name, sizeof name, "%s_%d-%d.mp4", base, n, kind);
        if (FileExists(sysDir + name) || FileExists(sysDir + name + ".tmp"))
            continue;
        const std::string full = sysDir + name + ".tmp";
        if (full.size() + 1 > outSize)
            return -1;
        memcpy(out, full.c_str(), full.size() + 1);
        return 0;
    }
    return -1;
}

CRtspEvents::RecordReadiness CRtspEvents::Recordable(int32_t backEnd, int32_t recordAudio) const
{
    if (m_nVideoParamLen > 0)
        return RecordReadiness::kReady;
    if (m_nAudioParamLen == 0)
        return RecordReadiness::kWaiting;
    if (!recordAudio)
        return RecordReadiness::kSoundNotRecorded;
    return backEnd == 0 ? RecordReadiness::kSoundOnlyNotHeld : RecordReadiness::kReady;
}

CRtspEvents::RecordReadiness CRtspEvents::CheckRecordable(int32_t backEnd, int32_t recordAudio, const char* devName)
{
    const RecordReadiness r = Recordable(backEnd, recordAudio);
    if (r == RecordReadiness::kWaiting) {
        m_bLeadInWanted = 1;   // the stream's first pictures may come before it is ready
        ResumeReader();
    }
    if (r == RecordReadiness::kWaiting || r == RecordReadiness::kReady)
        return r;
    const uint32_t bit = 1u << static_cast<unsigned>(r);
    if (m_nNotRecordableTold.fetch_or(bit) & bit)
        return r;
    if (r == RecordReadiness::kSoundNotRecorded)
        QLOG(kLogError, "DevName=%s: the stream has sound only and the recording leaves sound out, nothing is "
                        "recorded. StreamId=%ld",
             devName ? devName : "", long(m_nStreamId));
    else
        QLOG(kLogError, "DevName=%s: the stream has sound only and AVI files cannot hold sound alone, nothing is "
                        "recorded (the MP4 back end can). StreamId=%ld",
             devName ? devName : "", long(m_nStreamId));
    return r;
}

int32_t CRtspEvents::StartRecord(int32_t streamId, int32_t timeLimit, int32_t secondsPerFile, const char* folder,
                                 int32_t backEnd, int32_t preRecSeconds)
{
    std::lock_guard<std::recursive_mutex> g(m_recLock);
    // Frames kept for a recording that begins: none when one took them.
    const bool leadIn = !m_bRecording && !m_bManualRecord && m_nRecBufTime == 0 && preRecSeconds == 0;
    const int32_t fileId = StartRecordLocked(streamId, timeLimit, secondsPerFile, folder, backEnd, preRecSeconds);
    if (fileId > 0 && leadIn)
        WriteLeadInLocked();
    m_bLeadInWanted = 0;
    return fileId;
}

int32_t CRtspEvents::StartRecordLocked(int32_t streamId, int32_t timeLimit, int32_t secondsPerFile,
                                       const char* folder, int32_t backEnd, int32_t preRecSeconds,
                                       const std::vector<uint8_t>& openingSps)
{
    m_nBackEnd = backEnd;
    m_nTimeLimit = timeLimit;
    m_nRecBufTime = preRecSeconds;
    m_nSecondsPerFile = secondsPerFile;
    m_strRecordFolder.assign(folder ? folder : "", folder ? strnlen(folder, kRecordFolderSize - 1) : 0);
    // Every file begins in its folder made (again): a folder removed since
    // the last file, or meanwhile, is there once more.
    if (!MakeRecordFolderLocked(m_strRecordFolder, m_bRecordFolderFailed))
        return 0;
    VideoParam video;
    AudioParam audio;
    uint32_t gen;
    {
        std::lock_guard<std::mutex> pg(m_paramLock);
        video = m_VideoParam;
        audio = m_AudioParam;
        gen = m_nParamGen;
    }

    if (backEnd == 0) {
        if (!m_pAviRecordCtrl || Recordable(backEnd, m_bRecordAudio) == RecordReadiness::kSoundOnlyNotHeld)
            return 0;
        m_pAviRecordCtrl->BeginStream(m_nStreamId);
        if (video.frameRate == 0)
            video.frameRate = 25;
        if (!AviDescriptionKeptLocked())
            DescribeAviVideoLocked(m_nStreamId, video);
        // text as the system gives it
        WriteLog(kLogInfo, "CRtspEvents::StartRecord(): AviRecord set video param and begin stream, streamid=%ld",
                 long(m_nStreamId));
        SetPlanAviSoundLocked(m_nStreamId, audio, "CRtspEvents::StartRecord()");
        const int32_t fileId = m_pAviRecordCtrl->BeginRecordFile(streamId, m_strRecordFolder.c_str(), preRecSeconds,
                                                                 timeLimit, secondsPerFile, 2 - m_nStreamType);
        if (fileId <= 0)
            return 0;
        m_nRecordFileId = fileId;
        m_nFileParamGen = gen;
        m_bRecording = 1;
        ResumeReader();
        m_bRecordFolderFailed = 0;
        SetRecordMarkOnMain(1);
        return fileId;
    }

    // MP4 writer.
    // A failure leaves the recording state as it was: a running recording
    // (rotation) stays on and the thread tries again; a new one is not started.
    m_bMp4Open = 0;
    char fileName[kMp4NameSize];
    if (MakeRecordFileName(m_strRecordFolder.c_str(), fileName, sizeof fileName) != 0) {
        m_strMp4FileName.clear();
        return 0;
    }
    m_strMp4FileName = fileName;
    if (video.frameRate <= 0)
        video.frameRate = 25;
    // The file states the size of the pictures it begins with: the stream's
    // latest parameters may be those of a change that came after them.
    int openingWidth = 0, openingHeight = 0;
    if (!m_bUseProfileSize && qelm::PicturesSize(PulledOf(openingSps), qelm::IsH265(video.codecName), openingWidth,
                                                 openingHeight)) {
        video.width = openingWidth;
        video.height = openingHeight;
    }
    const bool haveVideo = video.codecName[0] && video.width > 0 && video.height > 0;
    const bool haveAudio = m_bHasAudio && m_bRecordAudio && audio.codecName[0];
    // Made by the first MP4 recording: most of a site's sinks never record.
    if (!m_pMP4Writer)
        m_pMP4Writer = new CMP4Writer;
    const int result = m_pMP4Writer->OpenWrite(m_strMp4FileName.c_str(), haveVideo ? &video : nullptr,
                                               haveAudio ? &audio : nullptr);
    if (result != 0)
        return 0;
    m_bMp4Open = 1;
    m_bMp4FileVideo = haveVideo ? 1 : 0;
    m_bMp4NextFileDue = 0;
    m_bMp4OpenFailed = 0;
    m_bRecording = 1;
    ResumeReader();
    m_bRecordFolderFailed = 0;
    m_dwFileStartTime = GetTickCount();
    m_nFileParamGen = gen;
    m_Mp4FileSps.clear();
    m_bMp4RotatePending = 0;
    m_bMp4PendingVideo = 0;
    const int32_t fileId = static_cast<int32_t>(reinterpret_cast<uintptr_t>(m_pMP4Writer) & 0x7FFFFFFF);
    m_nRecordFileId = fileId ? fileId : 1;
    SetRecordMarkOnMain(1);
    return m_nRecordFileId;
}

int32_t CRtspEvents::CloseRecordFile()
{
    std::lock_guard<std::recursive_mutex> g(m_recLock);
    return CloseRecordFileLocked();
}

int32_t CRtspEvents::RestartRecord(int32_t streamId, int32_t timeLimit, int32_t secondsPerFile, const char* folder,
                                   int32_t backEnd, int32_t preRecSeconds)
{
    std::lock_guard<std::recursive_mutex> g(m_recLock);
    if (NextFileLocked(timeLimit, secondsPerFile, folder, backEnd))
        return m_nRecordFileId;
    CloseRecordFileLocked();
    return StartRecordLocked(streamId, timeLimit, secondsPerFile, folder, backEnd, preRecSeconds);
}

bool CRtspEvents::NextFileLocked(int32_t timeLimit, int32_t secondsPerFile, const char* folder, int32_t backEnd)
{
    const bool open = backEnd == 0 ? m_nRecordFileId > 0 && m_pAviRecordCtrl : m_bMp4Open != 0;
    if (!m_bRecording || m_nBackEnd != backEnd || !open)
        return false;
    std::string next(folder ? folder : "", folder ? strnlen(folder, kRecordFolderSize - 1) : 0);
    if (!MakeRecordFolderLocked(next, m_bRecordFolderFailed))
        return false;   // the start then waits for the folder, as a first start does
    if (backEnd == 0 && m_pAviRecordCtrl->NextRecordFile(m_nRecordFileId, next.c_str(), timeLimit, secondsPerFile) != 0)
        return false;
    m_nTimeLimit = timeLimit;
    m_nSecondsPerFile = secondsPerFile;
    m_strRecordFolder = std::move(next);
    m_bMp4NextFileDue = backEnd != 0;
    return true;
}

bool CRtspEvents::Mp4NextFileDueLocked() const
{
    return m_bMp4NextFileDue ||
           (m_nSecondsPerFile > 0 && GetTickCount() - m_dwFileStartTime >= uint32_t(m_nSecondsPerFile) * 1000u);
}

bool CRtspEvents::Mp4FileMayEndAtLocked(bool video, bool key) const
{
    const bool holdsPictures = m_pMP4Writer && m_pMP4Writer->GetWritedVideoFrameCount() > 0;
    return qelm::RecordFileMayEndAt(m_bMp4FileVideo != 0, holdsPictures, video, key);
}

int32_t CRtspEvents::CloseRecordFileLocked()
{
    if (m_nBackEnd != 0) {
        if (m_pMP4Writer)
            m_pMP4Writer->CloseFile();
        m_bMp4Open = 0;
    } else if (m_pAviRecordCtrl) {
        m_pAviRecordCtrl->StopRecordFile(m_nRecordFileId);
        m_nRecordFileId = 0;   // the next start gives the next one
    }
    return 0;
}

int32_t CRtspEvents::StopRecord()
{
    TakeQueuedFrames(kTakeWaitMs);
    std::lock_guard<std::recursive_mutex> g(m_recLock);
    m_bRecordWrite = 0;
    m_bRecordAudio = 0;
    m_bRecording = 0;
    if (m_nBackEnd != 0) {
        if (m_pMP4Writer)
            m_pMP4Writer->CloseFile();
        m_bMp4Open = 0;
    } else if (m_pAviRecordCtrl) {
        m_pAviRecordCtrl->StopRecordFile(m_nRecordFileId);
        EndAviStreamIfUnusedLocked();
    }
    m_nRecordFileId = 0;
    m_bRecordFolderFailed = 0;
    if (!m_bManualWanted)
        SetRecordMarkOnMain(0);
    return 0;
}

int32_t CRtspEvents::SetPreRecTime(int32_t seconds, int32_t recordAudio)
{
    // The stream's description on the control is the one the next recording
    // begins with: never changed between another's description and its begin.
    std::lock_guard<std::recursive_mutex> g(m_recLock);
    m_nRecBufTime = seconds;
    m_nArmedPreRec = seconds;
    m_bRecordAudio = recordAudio;
    ResumeReader();
    // The scheduler calls on every pass: said once per stream and change.
    const PreRecordArming wanted = WantedPreRecordLocked(seconds);
    if (PreRecordArmedAsLocked(wanted))
        return 0;
    // text as the system gives it
    WriteLog(kLogInfo, "CRtspEvents::SetPreRecTime(): m_nRecBufTime=%d", int(seconds));
    ArmPreRecordLocked(wanted);
    return 0;
}

bool CRtspEvents::PreRecordArming::operator==(const PreRecordArming& o) const
{
    return streamId == o.streamId && seconds == o.seconds && streamEnds == o.streamEnds && sound == o.sound &&
           qelm::VideoStatedAlike(video, o.video) && memcmp(&audio, &o.audio, sizeof audio) == 0;
}

CRtspEvents::PreRecordArming CRtspEvents::WantedPreRecordLocked(int32_t seconds) const
{
    PreRecordArming a;
    a.streamId = m_nStreamId;
    a.seconds = seconds;
    if (!m_pAviRecordCtrl || seconds <= 0)
        return a;   // nothing goes to the control
    a.streamEnds = m_nAviStreamEnds;
    a.video = GetVideoParam();
    a.sound = m_bRecordAudio && m_bHasAudio;
    if (a.sound)
        a.audio = GetAudioParam();
    return a;
}

bool CRtspEvents::PreRecordArmedAsLocked(const PreRecordArming& wanted) const
{
    return m_pPreRecordArmed && *m_pPreRecordArmed == wanted;
}

void CRtspEvents::ArmPreRecordLocked(const PreRecordArming& wanted)
{
    // Armed again once the waiting change begins the next files.
    if (PreRecordArmedAsLocked(wanted) || AviDescriptionKeptLocked())
        return;
    if (!m_pPreRecordArmed)
        m_pPreRecordArmed = std::make_unique<PreRecordArming>();
    *m_pPreRecordArmed = wanted;
    if (!m_pAviRecordCtrl || wanted.seconds <= 0)
        return;
    const int32_t streamId = wanted.streamId;
    m_pAviRecordCtrl->BeginStream(streamId);
    m_pAviRecordCtrl->SetPreRecord(streamId, "", wanted.seconds, 0, 0);
    DescribeAviVideoLocked(streamId, wanted.video);
    if (wanted.sound)
        m_pAviRecordCtrl->SetAudioParam(streamId, reinterpret_cast<const uint8_t*>(&wanted.audio),
                                        sizeof wanted.audio);
}

void CRtspEvents::EndAviStream(int32_t streamId)
{
    m_pAviRecordCtrl->EndStream(streamId);
    // After the end: an arming that read the count before it is told again.
    ++m_nAviStreamEnds;
}

int32_t CRtspEvents::StartManualRecord(const char* folder)
{
    if (!m_pAviRecordCtrl || Recordable(0, 1) == RecordReadiness::kSoundOnlyNotHeld) {
        std::lock_guard<std::recursive_mutex> g(m_recLock);
        m_nManualFileId = 0;
        return 0;
    }
    ManualOp op;
    op.start = true;
    op.folder = folder ? folder : "";
    op.fileId = m_pAviRecordCtrl->ReserveFileId();
    const int32_t fileId = op.fileId;
    if (fileId <= 0)
        return fileId;
    if (HandManualOp(op)) {
        SetRecordMarkOnMain(1);
        return fileId;
    }
    std::lock_guard<std::recursive_mutex> g(m_recLock);
    const int32_t result = StartManualRecordLocked(op.folder, fileId);
    if (result > 0) {
        m_bManualWanted = 1;
        SetRecordMarkOnMain(1);
    }
    return result;
}

int32_t CRtspEvents::StartManualRecordLocked(const std::string& folder, int32_t fileId)
{
    m_nManualFileId = 0;
    // A manual recording takes the sound, whatever a plan recording of the
    // stream takes: the two never share a flag (the plan's are its own).
    const int32_t streamId = m_nStreamId;
    const StoredParams stored = StoredParamsNow();
    const VideoParam& video = stored.video;
    const AudioParam& audio = stored.audio;
    m_pAviRecordCtrl->BeginStream(streamId);
    if (!AviDescriptionKeptLocked())
        DescribeAviVideoLocked(streamId, video);
    // text as the system gives it
    WriteLog(kLogInfo, "CRtspEvents::StartManualRecord(): AviRecord set video param and begin stream, streamid=%ld",
             long(streamId));
    if (m_bHasAudio) {
        m_pAviRecordCtrl->SetAudioParam(streamId, reinterpret_cast<const uint8_t*>(&audio), sizeof audio);
        // text as the system gives it
        WriteLog(kLogInfo, "CRtspEvents::StartManualRecord(): AviRecord set audio param and begin stream, streamid=%ld",
                 long(streamId));
    }
    m_strManualFolder = folder;
    m_nManualFileParamGen = stored.gen;
    const int32_t result = BeginManualFileLocked(fileId);
    // Handed over, the start was answered already: the recording waits for
    // its folder, as for one lost while recording (the check says why, once).
    const bool handed = t_pollingSink == this;
    if (result <= 0 && !handed)
        return result;
    if (result <= 0) {
        QLOG(kLogError, "the manual recording could not begin its file in %s; it tries again each second. StreamId=%ld",
             m_strManualFolder.c_str(), long(streamId));
        MakeRecordFolderLocked(m_strManualFolder, m_bManualFolderFailed);
    } else {
        m_bManualFolderFailed = 0;
    }
    m_bManualRecord = 1;
    ResumeReader();
    m_nManualFileId = std::max<int32_t>(result, 0);
    return result;
}

int32_t CRtspEvents::BeginManualFileLocked(int32_t fileId)
{
    // A month at most, in files of half an hour.
    return m_pAviRecordCtrl->BeginRecordFile(m_nStreamId, m_strManualFolder.c_str(), 0, 2592000, 1800,
                                             2 - m_nStreamType, fileId);
}

int32_t CRtspEvents::StopManualRecord()
{
    if (!m_pAviRecordCtrl || !m_bManualWanted)
        return 0;
    if (HandManualOp(ManualOp{})) {
        if (!m_bRecording)
            SetRecordMarkOnMain(0);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(m_recLock);
    m_bManualWanted = 0;
    StopManualRecordLocked();
    if (!m_bRecording)
        SetRecordMarkOnMain(0);
    return 0;
}

int32_t CRtspEvents::StopManualRecordLocked()
{
    if (!m_pAviRecordCtrl || !m_bManualRecord)
        return 0;
    if (m_nManualFileId > 0)   // none while its folder could not be made again
        m_pAviRecordCtrl->StopRecordFile(m_nManualFileId);
    m_nManualFileId = 0;
    m_bManualRecord = 0;
    // A plan's recording of the stream goes on untouched: its stream on the
    // control, its write and sound flags.
    EndAviStreamIfUnusedLocked();
    return 0;
}

// A plan's AVI files carry the stream's sound only where its "Record audio"
// is on; caller names the step in the log line.
void CRtspEvents::SetPlanAviSoundLocked(int32_t streamId, const AudioParam& audio, const char* caller)
{
    if (!m_bRecordAudio || !m_bHasAudio) {
        LeaveSoundOutLocked(streamId);
        return;
    }
    m_pAviRecordCtrl->SetAudioParam(streamId, reinterpret_cast<const uint8_t*>(&audio), sizeof audio);
    // text as the system gives it
    WriteLogRepeated(StreamKey("avi sound", streamId).c_str(), kLogInfo,
                     "%s: AviRecord set audio param and begin stream, streamid=%ld", caller, long(streamId));
}

void CRtspEvents::LeaveSoundOutLocked(int32_t streamId)
{
    // The stream's sound may be described for another recording of it (a
    // manual one): this one begins with an empty description, so without it.
    const AudioParam none{};
    m_pAviRecordCtrl->SetAudioParam(streamId, reinterpret_cast<const uint8_t*>(&none), sizeof none);
}

void CRtspEvents::EndAviStreamIfUnusedLocked()
{
    if (m_pAviRecordCtrl && !(StreamUses() & kAviUses))
        EndAviStream(m_nStreamId);
}

uint32_t CRtspEvents::StreamUses() const
{
    uint32_t uses = 0;
    if (m_bRecording)
        uses |= m_nBackEnd == 0 ? kUsePlanAvi : kUsePlanMp4;
    // As last asked for: a stop on its way still finishes its file, with the
    // stream deleted meanwhile too (EndManualOps).
    if (m_bManualWanted)
        uses |= kUseManualRecording;
    if (m_nArmedPreRec > 0 && m_pAviRecordCtrl)
        uses |= kUsePreRecord;
    if (m_bRenderMedia)
        uses |= kUsePane;
    if (m_nAlarmRenderId != 0)
        uses |= kUseAlarmPane;
    if (m_bRelayFeeding)
        uses |= kUseRelay;
    return uses;
}

// --- changed parameters: the AVI recordings' next files -----------------------------------------

int32_t CRtspEvents::EndAviFilesForNewParamsLocked(int32_t streamId)
{
    const bool plan = m_bRecording && m_nBackEnd == 0;
    if (!m_pAviRecordCtrl || (!plan && !m_bManualRecord))
        return 0;
    int32_t stopped = 0;
    if (plan) {
        stopped = m_nRecordFileId;
        // text as the system gives it
        WriteLogRepeated(StreamKey("avi stop params", streamId).c_str(), kLogInfo,
                         "CRtspEvents::MediaRecv(): Stop record file, because the media param changed. FileId=%ld, "
                         "StreamId=%ld",
                         long(m_nRecordFileId), long(streamId));
        m_pAviRecordCtrl->StopRecordFile(m_nRecordFileId);
    }
    if (m_bManualRecord && m_nManualFileId > 0) {
        QLOG_REPEATED(StreamKey("manual stop params", streamId).c_str(), kLogInfo,
                      "the manual recording's file ends: the stream's parameters changed. FileId=%ld, StreamId=%ld",
                      long(m_nManualFileId), long(streamId));
        m_pAviRecordCtrl->StopRecordFile(m_nManualFileId);
        m_nManualFileId = 0;
    }
    // No file is left on the stream: its description goes, and with it a
    // pre-record of the old parameters (armed again with the new ones).
    EndAviStream(streamId);
    return stopped;
}

void CRtspEvents::BeginAviFilesForNewParamsLocked(int32_t streamId, int32_t stoppedPlanFile, const StoredParams& p)
{
    // A recording the scheduler began once the new parameters were stored
    // has them already: a second file would lose the pictures up to its key
    // frame.
    const bool planHasThem = m_nRecordFileId != stoppedPlanFile && m_nFileParamGen == p.gen;
    const bool plan = m_bRecording && m_nBackEnd == 0 && !planHasThem;
    if (!m_pAviRecordCtrl || (!plan && !m_bManualRecord))
        return;
    m_pAviRecordCtrl->BeginStream(streamId);
    DescribeAviVideoLocked(streamId, p.video);
    // text as the system gives it
    WriteLogRepeated(StreamKey("avi video params", streamId).c_str(), kLogInfo,
                     "CRtspEvents::MediaRecv(): AviRecord set video param and begin stream, streamid=%ld",
                     long(streamId));
    if (plan)
        BeginPlanAviFileForNewParamsLocked(streamId, stoppedPlanFile, p);
    if (m_bManualRecord)
        BeginManualFileForNewParamsLocked(streamId, p);
}

void CRtspEvents::BeginPlanAviFileForNewParamsLocked(int32_t streamId, int32_t stoppedPlanFile, const StoredParams& p)
{
    // A recording the scheduler began meanwhile with the old parameters ends
    // here too: the file begun below replaces it, never runs beside it
    // unstopped.
    if (m_nRecordFileId != stoppedPlanFile)
        m_pAviRecordCtrl->StopRecordFile(m_nRecordFileId);
    SetPlanAviSoundLocked(streamId, p.audio, "CRtspEvents::MediaRecv()");
    const int32_t fileId = m_pAviRecordCtrl->BeginRecordFile(streamId, m_strRecordFolder.c_str(), m_nRecBufTime,
                                                             m_nTimeLimit, m_nSecondsPerFile, 2 - m_nStreamType);
    m_nRecordFileId = fileId;
    m_nFileParamGen = p.gen;
    if (fileId <= 0) {
        m_bRecording = 0;
        if (!m_bManualRecord)
            SetRecordMarkOnMain(0);
        // text as the system gives it
        WriteLogRepeated(StreamKey("avi begin params failed", streamId).c_str(), kLogError,
                         "CRtspEvents::MediaRecv(): begin record file failed, because the media param changed. "
                         "FileId=%ld, StreamId=%ld",
                         long(fileId), long(streamId));
        return;
    }
    // text as the system gives it
    WriteLogRepeated(StreamKey("avi begin params", streamId).c_str(), kLogInfo,
                     "CRtspEvents::MediaRecv(): begin record file success, because the media param changed. "
                     "FileId=%ld, StreamId=%ld",
                     long(fileId), long(streamId));
}

void CRtspEvents::BeginManualFileForNewParamsLocked(int32_t streamId, const StoredParams& p)
{
    // A file the once-a-second check began meanwhile has the old parameters.
    if (m_nManualFileId > 0)
        m_pAviRecordCtrl->StopRecordFile(m_nManualFileId);
    // The manual recording takes the stream's sound, whatever the plan's takes.
    if (m_bHasAudio)
        m_pAviRecordCtrl->SetAudioParam(streamId, reinterpret_cast<const uint8_t*>(&p.audio), sizeof p.audio);
    else
        LeaveSoundOutLocked(streamId);
    const int32_t fileId = BeginManualFileLocked();
    // None: the once-a-second check tries again.
    m_nManualFileId = std::max<int32_t>(fileId, 0);
    m_nManualFileParamGen = p.gen;
    QLOG_REPEATED(StreamKey("manual begin params", streamId).c_str(), fileId > 0 ? kLogInfo : kLogError,
                  "the manual recording goes on in a new file with the changed parameters: FileId=%ld, StreamId=%ld",
                  long(fileId), long(streamId));
}

// --- the pace of files begun for changed parameters -----------------------------------------------

CRtspEvents::NextFilesNow CRtspEvents::NextFilesForChangeLocked(int32_t streamId, uint32_t gen)
{
    const int64_t now = qelm::SteadyMs();
    // Files begun with the parameters stored now (a recording begun since
    // they came) need no next one, and count no change.
    const bool planStale = m_nFileParamGen != gen;
    const bool manualStale = m_bManualRecord && m_nManualFileParamGen != gen;
    const bool aviFiles = AviFilesRunLocked() && ((m_bRecording && m_nBackEnd == 0 && planStale) || manualStale);
    const bool mp4File = m_bRecording && m_nBackEnd != 0 && planStale;
    NextFilesNow next{false, false};
    if (!aviFiles && !mp4File)
        return next;
    FileParams& f = FileParamsLocked();
    next.avi = aviFiles && f.aviPace.Change(now);
    next.mp4 = mp4File && f.mp4Pace.Change(now);
    if ((aviFiles && !next.avi) || (mp4File && !next.mp4))
        QLOG_REPEATED(StreamKey("params keep changing", streamId).c_str(), kLogWarning,
                      "the stream keeps changing its parameters: its record files go on with those they began "
                      "with, a next file at most every %d s; pictures of other parameters are left out meanwhile. "
                      "StreamId=%ld",
                      int(qelm::ParamSwitchPace::kHoldMs / 1000), long(streamId));
    return next;
}

void CRtspEvents::BeginAviFilesForWaitingChangeLocked()
{
    const int32_t streamId = m_nStreamId;
    FileParamsLocked().aviPace.Began(qelm::SteadyMs());
    const int32_t stopped = EndAviFilesForNewParamsLocked(streamId);
    BeginAviFilesForNewParamsLocked(streamId, stopped, StoredParamsNow());
    if (m_nRecBufTime > 0)
        ArmPreRecordLocked(WantedPreRecordLocked(m_nRecBufTime));
}

void CRtspEvents::DescribeAviVideoLocked(int32_t streamId, const VideoParam& video)
{
    m_pAviRecordCtrl->SetVideoParam(streamId, reinterpret_cast<const uint8_t*>(&video), sizeof video);
    FileParams& f = FileParamsLocked();
    const int32_t configLength = std::clamp<int32_t>(video.configLength, 0, 256);
    f.aviSps = qelm::IsNalVideo(video.codecName)
                   ? qelm::FindSps(video.config, configLength, qelm::IsH265(video.codecName))
                   : std::vector<uint8_t>();
}

bool CRtspEvents::AviDescriptionKeptLocked() const
{
    return m_pFileParams && m_pFileParams->aviPace.Waiting() &&
           ((m_bRecording && m_nBackEnd == 0) || m_bManualRecord);
}

std::vector<uint8_t> CRtspEvents::PictureSps(const uint8_t* frame, int32_t length) const
{
    const VideoParam video = GetVideoParam();
    if (!qelm::IsNalVideo(video.codecName))
        return {};
    return qelm::FindSps(frame, length, qelm::IsH265(video.codecName));
}

qelm::PulledSps CRtspEvents::PulledOf(const std::vector<uint8_t>& sps) const
{
    std::lock_guard<std::mutex> g(m_paramLock);
    return m_PulledSizes.Of(sps);
}

void CRtspEvents::AwaitPulledSizeLocked(std::unique_lock<std::recursive_mutex>& g, const std::vector<uint8_t>& sps,
                                        const std::vector<uint8_t>& fileSps)
{
    // The pull reports new sets before it queues their picture: their event
    // is on its way, with the size the pull decoded, which outranks what the
    // sets read to.
    auto heard = [&] {
        std::lock_guard<std::mutex> pg(m_paramLock);
        return !m_PulledSizes.ReportsSets() || m_PulledSizes.Knows(sps);
    };
    if (sps.empty() || fileSps.empty() || sps == fileSps || heard())
        return;
    g.unlock();
    NoteReachedNewParams();
    for (int waited = 0; !heard() && waited < kParamWaitMs && m_bPollRun; waited += 5)
        Sleep(5);
    g.lock();
    std::lock_guard<std::mutex> pg(m_paramLock);
    m_PulledSizes.NoWord(sps);   // a source that never tells costs one wait per set
}

bool CRtspEvents::AviTakesPicture(const uint8_t* frame, int32_t length, bool key, bool mayWait)
{
    // The scheduler's thread writes a lead-in through here too.
    const std::vector<uint8_t> sps = key ? PictureSps(frame, length) : std::vector<uint8_t>();
    std::unique_lock<std::recursive_mutex> g(m_recLock);
    FileParams& f = FileParamsLocked();   // made once, never moved
    if (!key)
        return f.aviPictures.Takes(false, qelm::PulledSps{}, qelm::PulledSps{}, false);
    const bool hevc = VideoIsH265();
    TellLeftOutLocked(f.aviPictures);
    if (mayWait)
        AwaitPulledSizeLocked(g, sps, f.aviSps);
    auto otherSps = [&] { return !qelm::SpsStateAlike(PulledOf(sps), PulledOf(f.aviSps), hevc); };
    if (mayWait && t_pollingSink == this && otherSps()) {
        // The change this picture begins is handed over by its event: the
        // pictures before it are in the old files, the next files begin with
        // it. Its event is waited for once per set of parameters, as the MP4
        // file waits for it (on this thread: nothing else waits meanwhile).
        const bool wait = !f.aviPace.Holding(qelm::SteadyMs()) && !f.aviPace.Waiting() && sps != f.aviWaitedSps;
        if (wait)
            f.aviWaitedSps = sps;
        const uint32_t gen = m_nParamGen;
        g.unlock();
        if (wait) {
            NoteReachedNewParams();
            WaitForHandedChange(gen);
        }
        ApplyHandedChange(kAllTaken);
        g.lock();
    }
    if (f.aviPace.Due(qelm::SteadyMs())) {
        if (otherSps())
            BeginAviFilesForWaitingChangeLocked();
        else
            f.aviPace.Settled();   // the stream came back to the files' parameters
    }
    return f.aviPictures.Takes(true, PulledOf(sps), PulledOf(f.aviSps), hevc);
}

bool CRtspEvents::AviFilesRunLocked() const
{
    return m_pAviRecordCtrl && ((m_bRecording && m_nBackEnd == 0) || m_bManualRecord);
}

bool CRtspEvents::VideoIsH265() const
{
    const VideoParam video = GetVideoParam();
    return qelm::IsH265(video.codecName);
}

void CRtspEvents::TellLeftOutLocked(qelm::PictureParamFilter& filter)
{
    FileParams& f = FileParamsLocked();
    f.leftOutUntold += filter.TakeLeftOut();
    const int64_t now = qelm::SteadyMs();
    if (f.leftOutUntold == 0 || (f.leftOutTold && now - f.leftOutToldMs < int64_t(kLogRepeatMs)))
        return;
    QLOG(kLogWarning,
         "%lld pictures of other parameters were left out of the record files while their next files waited. "
         "StreamId=%ld",
         static_cast<long long>(f.leftOutUntold), long(m_nStreamId));
    f.leftOutUntold = 0;
    f.leftOutToldMs = now;
    f.leftOutTold = true;
}

CRtspEvents::FileParams& CRtspEvents::FileParamsLocked()
{
    if (!m_pFileParams)
        m_pFileParams = std::make_unique<FileParams>();
    return *m_pFileParams;
}

// --- record files that lose their place ----------------------------------------------------------

void CRtspEvents::KeepRecordingsPlaced()
{
    if (!m_bRecording && !m_bManualRecord)
        return;
    const uint32_t now = GetTickCount();
    if (now - m_dwLastPlaceCheck < kPlaceCheckMs)
        return;
    m_dwLastPlaceCheck = now;
    std::lock_guard<std::recursive_mutex> g(m_recLock);
    if (m_bRecording)
        KeepPlanRecordingPlacedLocked();
    if (m_bManualRecord)
        KeepManualRecordingPlacedLocked();
}

void CRtspEvents::KeepPlanRecordingPlacedLocked()
{
    const std::string folder = m_strRecordFolder;
    if (m_nBackEnd != 0) {
        // The next frame opens the next file, in its folder made again. A
        // folder turned read-only takes no next file and cannot name this
        // one: it is finished now (named when the folder lets it), so that
        // the storage counts as failed at once, not at the end of the file.
        if (m_bMp4Open && m_pMP4Writer && m_pMP4Writer->NameLost()) {
            TellRecordFileLost(folder);
            CloseRecordFileLocked();
        } else if (m_bMp4Open && FolderTurnedReadOnly(folder)) {
            CloseRecordFileLocked();
        }
        return;
    }
    if (!m_pAviRecordCtrl)
        return;
    if (m_nRecordFileId > 0 && m_pAviRecordCtrl->FileLost(m_nRecordFileId)) {
        TellRecordFileLost(folder);
        CloseRecordFileLocked();
    } else if (m_nRecordFileId > 0 &&
               (m_pAviRecordCtrl->FileRefused(m_nRecordFileId) || FolderTurnedReadOnly(folder))) {
        CloseRecordFileLocked();   // the start below tells why, once
    }
    // Also a recording whose folder could not be made again a second ago.
    if (m_nRecordFileId <= 0)
        StartRecordLocked(m_nStreamId, m_nTimeLimit, m_nSecondsPerFile, folder.c_str(), 0, m_nRecBufTime);
}

void CRtspEvents::KeepManualRecordingPlacedLocked()
{
    if (!m_pAviRecordCtrl)
        return;
    if (m_nManualFileId > 0 && m_pAviRecordCtrl->FileLost(m_nManualFileId)) {
        TellRecordFileLost(m_strManualFolder);
        m_pAviRecordCtrl->StopRecordFile(m_nManualFileId);
        m_nManualFileId = 0;
    } else if (m_nManualFileId > 0 && (m_pAviRecordCtrl->FileRefused(m_nManualFileId) ||
                                       FolderTurnedReadOnly(m_strManualFolder))) {
        m_pAviRecordCtrl->StopRecordFile(m_nManualFileId);   // the next begin tells why, once
        m_nManualFileId = 0;
    }
    if (m_nManualFileId <= 0 && MakeRecordFolderLocked(m_strManualFolder, m_bManualFolderFailed))
        m_nManualFileId = std::max<int32_t>(BeginManualFileLocked(), 0);
}

void CRtspEvents::TellRecordFileLost(const std::string& folder) const
{
    QLOG(kLogError, "the record file in %s lost its name (removed, alone or with its folder): a new file begins in "
                    "the folder made again. StreamId=%ld",
         folder.c_str(), long(m_nStreamId));
}

bool CRtspEvents::MakeRecordFolderLocked(const std::string& folder, std::atomic<int32_t>& failed)
{
    std::string why;
    const RecordFolderState state = ReadyRecordFolder(folder, &why);
    if (state == RecordFolderState::kReady) {
        failed = 0;
        return true;
    }
    if (failed.exchange(1))
        return false;
    // A folder that flips (a share's hiccups) fails again and again: said
    // once a minute, with a count.
    const std::string key = "rec-folder " + folder;
    if (state == RecordFolderState::kNotMade)
        QLOG_REPEATED(key.c_str(), kLogError,
                      "cannot make the record folder %s: %s; the recording waits for it. StreamId=%ld",
                      folder.c_str(), why.c_str(), long(m_nStreamId));
    else
        QLOG_REPEATED(key.c_str(), kLogError,
                      "the record folder %s takes no file: %s; the recording waits for it. StreamId=%ld",
                      folder.c_str(), why.c_str(), long(m_nStreamId));
    return false;
}

bool CRtspEvents::FolderTurnedReadOnly(const std::string& folder)
{
    return !folder.empty() && qelm::OnReadOnlyMount(qelm::ResolveDrivePath(folder));
}

void CRtspEvents::DeleteStream()
{
    const int32_t streamId = m_nStreamId;
    // text as the system gives it
    WriteLog(kLogInfo, "CRtspEvents: Stop all thread, RtspPullCtrl delete StreamId=%ld", long(streamId));
    if (m_pOwnerPane)
        m_pOwnerPane->SetWindowText("");  // no stream, no loss to tell
    if (m_pAviRecordCtrl)
        EndAviStream(streamId);
    if (m_pRtspPullCtrl && streamId)
        m_pRtspPullCtrl->DelStream(streamId);
    {
        std::lock_guard<std::mutex> g(m_paramLock);
        m_VideoParam = VideoParam{};
        m_AudioParam = AudioParam{};
        m_RawVideoParam = VideoParam{};
    }
    m_nVideoParamLen = 0;
    m_nAudioParamLen = 0;
    m_nNotRecordableTold = 0;
    m_nStreamId = 0;
    m_nStreamType = -1;
    m_nArmedPreRec = 0;   // armed on the stream, gone with it
    RequestPollStop();
    m_bRelayFeeding = 0;
    // No pause before the join: a sink that never ran a thread has nothing to
    // wait for (the close deletes thousands of those), and the join waits for
    // one that did.
    {
        // Held across the join (the thread never takes it), so a second
        // caller on another thread returns only once the thread has ended.
        std::lock_guard<std::mutex> g(m_threadLock);
        m_bPollRun = 0;
        if (m_hRtspPoll.joinable()) {
            m_hRtspPoll.join();
            m_bPollFinished = 1;
        }
    }
    EndManualOps();   // a thread that never ran one leaves its ops here
    {
        std::lock_guard<std::mutex> g(m_pollWaitLock);
        m_handedChange = HandedChange{};   // the stream's files went with it
    }
    ClearPicturesUnlessKept(false); // after the join: no frame can follow
    m_bHasAudio = 0;
}
