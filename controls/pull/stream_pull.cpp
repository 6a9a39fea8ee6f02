// Stand-in of the closed stream pull control: our own RTSP session
// (rtsp_session.h) for RTP over RTSP, libavformat's RTSP client for the rest,
// or a registered scheme handler pulls each stream, reconnects on loss, and
// hands frames to the readers through bounded queues. An RTSP stream's connection
// attempts run on the shared AttemptPool; only a connected stream keeps a
// thread, so thousands of failing streams cost a few threads. A stream with
// nothing to run fails at once without a thread. libavformat's steps are
// bounded by what they read as well as by time (kChecksPerStep).
#include "controls/pull/stream_pull.h"

#include "controls/pull/attempt_pool.h"
#include "controls/journal.h"
#include "controls/media_limits.h"
#include "controls/rtsp_times.h"
#include "controls/spare_buffers.h"
#include "controls/pull/media_watch.h"
#include "controls/pull/rtsp_session.h"
#include "controls/pull/stream_shaper.h"
#include "controls/pull/video_probe.h"
#include "platform/clock.h"
#include "platform/logsink.h"
#include "platform/netguard.h"
#include "platform/tcp_connect.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <pthread.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Pause before the next connection attempt: 1 s after a loss, doubling
// while attempts fail up to 4 s, so a camera that comes back is seen again
// within a few seconds. Only when thousands of streams fail does the cap grow
// (up to 32 s), so that together they make about kAttemptsPerSecond attempts.
// A camera that answers and refuses the stream (an error status at DESCRIBE
// or SETUP) is up and says no: asking every 4 s changes nothing, so its
// pause doubles on to the crowd's 32 s.
constexpr int kRetryMs = 1000;
constexpr int kRetryCapMs = 4000;
constexpr int kCrowdRetryCapMs = 32000;
constexpr int kRefusedRetryCapMs = kCrowdRetryCapMs;
constexpr std::size_t kAttemptsPerSecond = 300;
// No media handed on for this long is lost, once the stream's pace is known
// (media_watch.h: a slower stream has longer); our session's connect and
// keep-alive send.
constexpr auto kIoTimeout = std::chrono::seconds(5);
static_assert(kIoTimeout == qelm::rtsp::kConnectTime, "the connect time the device log-in also gives");
// The set-up is several requests (OPTIONS, DESCRIBE, a SETUP per medium, PLAY),
// all of them within this time, whichever reader: a camera that builds its
// stream before it answers DESCRIBE (seconds when it is busy) connects at the
// first attempt. The first pictures have as long again (media_watch.h). The
// device control's log-in gives its check the same (controls/rtsp_times.h).
constexpr auto kSetupTimeout = qelm::rtsp::kSetupTime;
// A camera moved onto its RTSP connection off UDP (KeptOffUdp) whose every
// attempt there for this long was answered and none played (one that answers
// 500 to what it does not serve) is read over UDP again: never left dark.
constexpr auto kMovedUnplayedFor = std::chrono::seconds(60);

std::mutex g_schemeLock;
std::map<std::string, StreamSchemeHandler>& Schemes()
{
    static std::map<std::string, StreamSchemeHandler> m;
    return m;
}

std::atomic<int32_t> g_nextStreamId{1};

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return s;
}

std::string SchemeOf(const std::string& url)
{
    size_t p = url.find("://");
    return p == std::string::npos ? std::string() : Lower(url.substr(0, p));
}

std::string PercentEncode(const std::string& s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// rtsp://host/... with user and password put in front of the host, unless the
// URL carries its own.
std::string WithCredentials(const std::string& url, const std::string& user, const std::string& password)
{
    size_t p = url.find("://");
    if (user.empty() || p == std::string::npos)
        return url;
    size_t hostStart = p + 3;
    size_t hostEnd = url.find('/', hostStart);
    std::string authority = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    if (authority.find('@') != std::string::npos)
        return url;
    return url.substr(0, hostStart) + PercentEncode(user) + ":" + PercentEncode(password) + "@" + url.substr(hostStart);
}

// The URL with its host name replaced by the name's address that answered
// last (tcp_connect.h): libavformat resolves the name itself and would start
// at its first address again, one that may take the connection and never answer.
std::string AtServedAddress(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    size_t hostStart = scheme + 3;
    const size_t authorityEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
    const size_t at = url.rfind('@', authorityEnd - 1);
    if (at != std::string::npos && at >= hostStart)
        hostStart = at + 1;
    const size_t hostEnd = url[hostStart] == '['
                               ? url.find(']', hostStart) + 1
                               : std::min(url.find(':', hostStart), authorityEnd);
    const std::string host = url.substr(hostStart, hostEnd - hostStart);
    const size_t portAt = hostEnd < authorityEnd && url[hostEnd] == ':' ? hostEnd + 1 : authorityEnd;
    const int port = portAt < authorityEnd ? atoi(url.substr(portAt, authorityEnd - portAt).c_str()) : 554;
    const std::string literal = host.empty() || host[0] == '[' ? std::string() : qelm::ServedLiteral(host, port);
    return literal.empty() ? url : url.substr(0, hostStart) + literal + url.substr(hostEnd);
}

struct Frame {
    std::vector<uint8_t> data;
    MediaFrameHeader hdr;
    int64_t receivedMs;   // off the network (qelm::SteadyMs)
    uint64_t order = 0;   // of queuing, video and sound together
};

} // namespace

struct StreamPullControl::Shared {
    std::mutex lock;
    std::map<int32_t, IStreamPullEvents*> sinks;
    // Which sink a stream's events go to, and back (a sink owns one stream).
    std::map<int32_t, int32_t> ownerOf;  // stream id -> cookie
    std::map<int32_t, int32_t> streamOf; // cookie -> stream id
    int32_t nextCookie = 1;

    void Unbind(int32_t cookie)
    {
        auto it = streamOf.find(cookie);
        if (it == streamOf.end())
            return;
        auto owner = ownerOf.find(it->second);
        if (owner != ownerOf.end() && owner->second == cookie)
            ownerOf.erase(owner);
        streamOf.erase(it);
    }

    // Runs fn on the UI thread for the sink that owns the stream, or, for a
    // stream no sink has claimed, for the first advised sink only: sinks
    // handle an unclaimed stream alike, and one each event is enough. A sink
    // unadvised before delivery is skipped. Handing every event to every
    // sink made thousands of streams cost thousands squared calls.
    template <class Fn>
    static void Post(const std::shared_ptr<Shared>& self, int32_t streamId, Fn fn)
    {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [self, streamId, fn = std::move(fn)]() {
                IStreamPullEvents* sink = nullptr;
                {
                    std::lock_guard<std::mutex> g(self->lock);
                    auto owner = self->ownerOf.find(streamId);
                    auto it = owner != self->ownerOf.end() ? self->sinks.find(owner->second) : self->sinks.begin();
                    if (it != self->sinks.end())
                        sink = it->second;
                }
                // Unadvise runs on this thread too, so the sink stays until fn returns.
                if (sink)
                    fn(sink);
            },
            Qt::QueuedConnection);
    }
};

struct StreamPullControl::Stream : StreamPullFeed {
    int32_t id = 0;
    std::string url, user, password;
    bool tcp = false;
    bool ownRtsp = false;   // each attempt asks our own session first (rtsp_session.h)
    std::shared_ptr<Shared> shared;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread thread;             // a scheme handler's; RTSP streams use the pool
    bool pooled = false;
    bool active = false;            // an attempt runs now (under waitLock)
    int retryMs = kRetryMs;         // the pool's attempts only
    // The attempts' failures since the stream last connected (the worker
    // only): the log says each new reason once and the recovery once.
    unsigned failures = 0;
    std::string lastFailure;
    bool refused = false;           // the last attempt was refused by the camera
    // Moved onto its RTSP connection: since when every attempt there was
    // answered and none played (the worker only).
    std::optional<std::chrono::steady_clock::time_point> unplayedSince;

    std::mutex waitLock;
    std::condition_variable waitCv;
    qelm::rtsp::StopSignal stopSignal;   // ends the own RTSP reader's wait at once

    struct Queue {
        std::deque<Frame> frames;
        size_t bytes = 0;
    };
    std::mutex qLock;
    std::condition_variable frameCv;  // a frame queued, or the stream stopped
    Queue video, audio;
    uint64_t dropped = 0;
    uint64_t queued = 0;   // frames queued so far (under qLock)
    // Held from a frame's queuing to its tap's return, so a tap set meanwhile
    // sees each frame once, and one taken away is called no more.
    std::mutex tapLock;
    std::shared_ptr<IStreamFrameTap> tap;   // under tapLock
    qelm::SpareBuffers spare;   // under qLock
    std::atomic<bool> readerPaused{false};   // set under qLock (SetReaderPaused)

    // Touched by the worker only.
    StreamMediaParam lastParams{};
    bool paramsSent = false;
    int32_t lastStatus = 0;

    int32_t StreamId() const override { return id; }
    bool Stopped() const override { return stop.load(); }

    void OpenFailed(const std::string& why, bool wasRefused) override
    {
        refused = wasRefused;
        ++failures;
        if (stop || qelm::rtsp::MediaWatch::Kind(why) == lastFailure)
            return;   // a camera that stays down fails this on every attempt
        lastFailure = qelm::rtsp::MediaWatch::Kind(why);
        PLATFORM_LOG(kLogError, "stream %d open failed: %s", id, why.c_str());
    }

    void Lost(const std::string& why) override
    {
        if (stop)
            return;
        // The reconnection failing for the same reason, whatever its limit
        // then, says nothing more.
        lastFailure = qelm::rtsp::MediaWatch::Kind(why);
        // A camera that drops each connection at once makes this per attempt.
        PLATFORM_LOG_REPEATED("stream lost " + std::to_string(id) + " " + lastFailure, kLogError, "stream %d lost: %s",
                              id, why.c_str());
    }

    bool Wait(int ms) override
    {
        std::unique_lock<std::mutex> g(waitLock);
        waitCv.wait_for(g, std::chrono::milliseconds(ms), [&] { return stop.load(); });
        return !stop.load();
    }

    bool Idle()
    {
        std::lock_guard<std::mutex> g(waitLock);
        return !active;
    }

    void WaitIdle()
    {
        std::unique_lock<std::mutex> g(waitLock);
        waitCv.wait(g, [&] { return !active; });
    }

    void RequestStop()
    {
        {
            std::lock_guard<std::mutex> g(waitLock);
            stop = true;
        }
        waitCv.notify_all();
        stopSignal.Raise();
        {
            // Under the queue's lock, so a reader between its check and its wait
            // cannot miss it.
            std::lock_guard<std::mutex> g(qLock);
        }
        frameCv.notify_all();
    }

    void Status(int32_t status, const std::string& text) override
    {
        // A running stream keeps the pool's thread that connected it, whichever
        // reader connected it.
        if (status == kStatusConnected) {
            qelm::AttemptPool::Detach("stream pull");
            if (failures > 0 && !stop)
                PLATFORM_LOG_REPEATED("stream connected after " + std::to_string(id), kLogInfo,
                                      "stream %d connected after %u failed attempts", id, failures);
            failures = 0;
            lastFailure.clear();
            refused = false;
        }
        if (stop || (status == lastStatus && status == kStatusFailed))
            return;   // one failure report per outage
        lastStatus = status;
        qelm::Journal::Event("StreamPullControl::OnStreamStatus", {id, status, text});
        int32_t sid = id;
        Shared::Post(shared, sid, [sid, status, text](IStreamPullEvents* s) {
            s->OnStreamStatus(sid, status, text.c_str(), nullptr);
        });
    }

    void Params(const StreamMediaParam& p) override
    {
        if (stop || (paramsSent && memcmp(&p, &lastParams, sizeof p) == 0))
            return;
        lastParams = p;
        paramsSent = true;
        qelm::Journal::Event("StreamPullControl::MediaRecv",
                             {id, int32_t(kMediaTypeParams), p.hasVideo ? p.video.codecName : "",
                              p.video.width, p.video.height, p.video.frameRate, p.video.configLength,
                              p.hasAudio ? p.audio.codecName : "", p.audio.sampleRate, p.audio.channels});
        int32_t sid = id;
        Shared::Post(shared, sid, [sid, p](IStreamPullEvents* s) { s->MediaRecv(sid, kMediaTypeParams, &p, 0); });
    }

    void Push(Queue& q, size_t maxFrames, size_t maxBytes, const uint8_t* data, size_t len,
              const MediaFrameHeader& hdr, int64_t receivedMs)
    {
        if (!data || !len)
            return;
        if (len > maxBytes) {
            PLATFORM_LOG_REPEATED("stream frame over queue " + std::to_string(id), kLogError,
                                  "stream %d frame of %zu bytes dropped, over the queue's %zu", id, len, maxBytes);
            std::lock_guard<std::mutex> g(qLock);
            ++dropped;
            return;
        }
        // A paused reader (its tap takes every frame) costs no copy.
        Frame f{{}, hdr, receivedMs};
        if (!readerPaused) {
            {
                std::lock_guard<std::mutex> g(qLock);
                f.data = spare.Take();
            }
            f.data.assign(data, data + len);   // the copy outside the lock
        }
        std::lock_guard<std::mutex> tapped(tapLock);
        if (!f.data.empty() && Enqueue(q, maxFrames, maxBytes, std::move(f)))
            frameCv.notify_all();   // after the lock: a reader woken under it would block on it at once
        if (tap)
            tap->OnFrame(&q == &video, data, int32_t(len), hdr);
    }

    // False when the reader was paused meanwhile: the frame is not queued.
    bool Enqueue(Queue& q, size_t maxFrames, size_t maxBytes, Frame&& f)
    {
        uint64_t droppedNow = 0;
        {
            std::lock_guard<std::mutex> g(qLock);
            if (readerPaused) {
                spare.Give(std::move(f.data));
                return false;
            }
            const uint64_t before = dropped;
            const size_t len = f.data.size();
            while (!q.frames.empty() && (q.frames.size() >= maxFrames || q.bytes + len > maxBytes)) {
                q.bytes -= q.frames.front().data.size();   // nobody reads: keep the newest
                spare.Give(std::move(q.frames.front().data));
                q.frames.pop_front();
                ++dropped;
            }
            droppedNow = dropped != before ? dropped : 0;
            f.order = ++queued;
            q.bytes += len;
            q.frames.push_back(std::move(f));
        }
        // A reader that falls behind loses frames: said, once a minute.
        if (droppedNow)
            PLATFORM_LOG_REPEATED("stream queue full " + std::to_string(id), kLogWarning,
                                  "stream %d: its reader is behind, %llu frames dropped so far", id,
                                  static_cast<unsigned long long>(droppedNow));
        return true;
    }

    // Drops what waits for the reader; under qLock.
    void DropQueuedLocked()
    {
        for (Queue* q : {&video, &audio}) {
            for (Frame& f : q->frames)
                spare.Give(std::move(f.data));
            q->frames.clear();
            q->bytes = 0;
        }
    }
    void PushVideo(const uint8_t* data, size_t len, const MediaFrameHeader& hdr) override
    {
        PushVideo(data, len, hdr, qelm::SteadyMs());
    }
    void PushAudio(const uint8_t* data, size_t len, const MediaFrameHeader& hdr) override
    {
        PushAudio(data, len, hdr, qelm::SteadyMs());
    }
    void PushVideo(const uint8_t* data, size_t len, const MediaFrameHeader& hdr, int64_t receivedMs) override
    {
        Push(video, kMaxVideoFrames, kMaxVideoBytes, data, len, hdr, receivedMs);
    }
    void PushAudio(const uint8_t* data, size_t len, const MediaFrameHeader& hdr, int64_t receivedMs) override
    {
        Push(audio, kMaxAudioFrames, kMaxAudioBytes, data, len, hdr, receivedMs);
    }
};

namespace {

using Stream = StreamPullControl::Stream;

// libavformat asks the interrupt callback before every read call and every
// wait for its socket, and reads an RTSP answer's header a byte a call: two
// checks a byte, each a wait and a read. A camera that answers it with header
// lines without end (or junk where a frame should begin) kept a core busy
// until the time limit. The checks of one step (the set-up, the probe, one
// frame) are bounded instead: an honest step makes a few per packet, a few
// tens of thousands for the largest picture.
constexpr unsigned kChecksPerStep = 1u << 16;

// One step of libavformat's work: its time limit, and its checks so far.
struct Interrupt {
    Stream* stream;
    Clock::time_point deadline;
    unsigned checks = 0;
    bool overrun = false;   // the step made more than kChecksPerStep checks
    bool timedOut = false;  // the step's time ran out (libavformat then names another error)

    void Step(Clock::duration limit) { StepUntil(Clock::now() + limit); }
    void StepUntil(Clock::time_point until)
    {
        deadline = until;
        checks = 0;
        timedOut = false;   // an earlier step's (the probe may end on its time) is not this one's
    }
};

static_assert(qelm::AccessUnitAssembler::kNoTimeStamp == AV_NOPTS_VALUE);

int InterruptCb(void* p)
{
    auto* i = static_cast<Interrupt*>(p);
    if (++i->checks > kChecksPerStep)
        i->overrun = true;
    if (Clock::now() > i->deadline)
        i->timedOut = true;
    return i->overrun || i->stream->stop.load() || i->timedOut;
}

// Why a step of libavformat's failed, for the log.
std::string OverrunWhy(const char* what)
{
    return std::string(what) + " read a byte at a time past " + std::to_string(kChecksPerStep / 2) + " bytes";
}

// libavformat's codes for an RTSP answer with an error status.
bool AnsweredWithRefusal(int averror)
{
    switch (averror) {
    case AVERROR_HTTP_BAD_REQUEST:
    case AVERROR_HTTP_UNAUTHORIZED:
    case AVERROR_HTTP_FORBIDDEN:
    case AVERROR_HTTP_NOT_FOUND:
    case AVERROR_HTTP_OTHER_4XX:
    case AVERROR_HTTP_SERVER_ERROR:
        return true;
    default:
        return false;
    }
}

double ToMs(int64_t ts, AVRational tb)
{
    return static_cast<double>(ts) * 1000.0 * tb.num / tb.den;
}

int RoundRate(AVRational r)
{
    if (r.num <= 0 || r.den <= 0)
        return 0;
    double v = av_q2d(r);
    return v >= 1 && v <= 240 ? static_cast<int>(v + 0.5) : 0;
}

// H.264/H.265 over RTP come a NAL unit (or a piece of one) a packet, each
// with its picture's stamp, and the assembler joins them by stamp.
// libavformat's parser would join them itself, but finds a picture's end only
// in the next picture: it hands each on when the next one comes (the first
// without a stamp), and the assembler then held it until the one after. At a
// picture every 10 s the first went on 20 s after it came. Without the parser
// a picture goes on when the next one begins (its stamp, or its first slice):
// libavformat passes on neither RTP's marker nor a fragment's end, so nothing
// in its packets says a picture is whole sooner. Set before the analysis, which
// makes the parsers; other video (MPEG-4 part 2, whose packets are not whole
// pictures) keeps its parser.
void NoParserForNalVideo(AVFormatContext* fc)
{
    for (unsigned i = 0; i < fc->nb_streams; ++i) {
        const AVCodecParameters* cp = fc->streams[i]->codecpar;
        if (cp->codec_type == AVMEDIA_TYPE_VIDEO && cp->codec_id != AV_CODEC_ID_H264 && cp->codec_id != AV_CODEC_ID_HEVC)
            return;
    }
    fc->flags |= AVFMT_FLAG_NOPARSE;
}

// One connection: true when it got as far as status 5.
bool PullOnce(Stream& s, const std::string& url, bool overConnection)
{
    AVFormatContext* fc = avformat_alloc_context();
    if (!fc)
        return false;
    Interrupt intr{&s, {}};
    intr.Step(kSetupTimeout);
    fc->interrupt_callback.callback = InterruptCb;
    fc->interrupt_callback.opaque = &intr;
    fc->max_analyze_duration = 1000000;
    fc->probesize = 1 << 20;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "rtsp_transport", overConnection ? "tcp" : "udp", 0);
    // The socket's own limit, in µs: no shorter than the media watch's longest,
    // which bounds each read (a camera may send nothing between its pictures).
    av_dict_set_int(&opts, "timeout", std::chrono::duration_cast<std::chrono::microseconds>(kSetupTimeout).count(), 0);
    av_dict_set(&opts, "allowed_media_types", "video+audio", 0);   // no data or text sections
    av_dict_set_int(&opts, "max_streams", StreamPullControl::kMaxMediaStreams, 0);
    int r = avformat_open_input(&fc, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        if (!s.stop) {
            char err[128];
            av_strerror(r, err, sizeof err);
            const std::string ranOut =
                "the set-up time (" + std::to_string(std::chrono::seconds(kSetupTimeout).count()) + " s) ran out";
            s.OpenFailed(intr.overrun ? OverrunWhy("an answer") : intr.timedOut ? ranOut : err, AnsweredWithRefusal(r));
        }
        return false;   // fc was freed by avformat_open_input
    }
    NoParserForNalVideo(fc);
    intr.Step(kSetupTimeout);
    if (avformat_find_stream_info(fc, nullptr) < 0 || s.stop) {
        if (intr.overrun && !s.stop)
            s.OpenFailed(OverrunWhy("the first media"), false);
        avformat_close_input(&fc);
        return false;
    }

    int vi = -1, ai = -1;
    for (unsigned i = 0; i < fc->nb_streams; ++i) {
        const AVCodecParameters* cp = fc->streams[i]->codecpar;
        if (vi < 0 && cp->codec_type == AVMEDIA_TYPE_VIDEO &&
            (cp->codec_id == AV_CODEC_ID_H264 || cp->codec_id == AV_CODEC_ID_HEVC || cp->codec_id == AV_CODEC_ID_MPEG4))
            vi = static_cast<int>(i);
        if (ai < 0 && cp->codec_type == AVMEDIA_TYPE_AUDIO &&
            (cp->codec_id == AV_CODEC_ID_PCM_MULAW || cp->codec_id == AV_CODEC_ID_AAC))
            ai = static_cast<int>(i);
    }
    if (vi < 0 && ai < 0) {
        PLATFORM_LOG(kLogError, "stream %d has no usable media", s.id);
        avformat_close_input(&fc);
        return false;
    }

    StreamMediaParam mp{};
    memcpy(mp.marker, kStreamMediaMarker, sizeof kStreamMediaMarker);
    const AVCodecID vcodec = vi >= 0 ? fc->streams[vi]->codecpar->codec_id : AV_CODEC_ID_NONE;
    const AVRational vtb = vi >= 0 ? fc->streams[vi]->time_base : AVRational{1, 1000};
    qelm::AccessUnitAssembler assembler(vcodec == AV_CODEC_ID_H264   ? qelm::PullVideoCodec::kH264
                                        : vcodec == AV_CODEC_ID_HEVC ? qelm::PullVideoCodec::kH265
                                                                     : qelm::PullVideoCodec::kOther,
                                        vtb.num, vtb.den);
    // A first picture libavformat's analysis never saw whole (video that
    // starts after its second of sound, or any H.264/H.265 one: without a
    // parser it reads a NAL unit a packet), and the pictures of new
    // parameter sets: the size comes from the picture.
    qelm::rtsp::PictureSize pictureSize(vcodec);
    auto fillVideo = [&] {
        if (vi < 0)
            return;
        const AVStream* st = fc->streams[vi];
        const AVCodecParameters* cp = st->codecpar;
        mp.hasVideo = 1;
        const char* name = cp->codec_id == AV_CODEC_ID_H264 ? "H264" : cp->codec_id == AV_CODEC_ID_HEVC ? "H265" : "MPEG4";
        snprintf(mp.video.codecName, sizeof mp.video.codecName, "%s", name);
        mp.video.width = pictureSize.Width();
        mp.video.height = pictureSize.Height();
        mp.video.frameRate = RoundRate(st->avg_frame_rate) ? RoundRate(st->avg_frame_rate) : RoundRate(st->r_frame_rate);
        mp.video.bitRate = static_cast<int32_t>(std::clamp<int64_t>(cp->bit_rate, 0, INT32_MAX));
        memset(mp.video.config, 0, sizeof mp.video.config);
        if (cp->codec_id == AV_CODEC_ID_MPEG4) {
            size_t n = cp->extradata_size > 0 ? static_cast<size_t>(cp->extradata_size) : 0;
            if (n <= sizeof mp.video.config) {
                if (n)
                    memcpy(mp.video.config, cp->extradata, n);
                mp.video.configLength = static_cast<int16_t>(n);
            }
        } else {
            mp.video.configLength =
                static_cast<int16_t>(assembler.Shaper().Config(mp.video.config, sizeof mp.video.config));
        }
    };
    qelm::AdtsFramer adts;
    if (vi >= 0 && fc->streams[vi]->codecpar->extradata_size > 0)
        assembler.Shaper().SetExtradata(fc->streams[vi]->codecpar->extradata,
                                        static_cast<size_t>(fc->streams[vi]->codecpar->extradata_size));
    if (vi >= 0) {
        const AVCodecParameters* cp = fc->streams[vi]->codecpar;
        pictureSize.Start(cp->width, cp->height, cp->extradata,
                          cp->extradata_size > 0 ? size_t(cp->extradata_size) : 0);
    }
    fillVideo();
    if (vi >= 0) {
        // B-frames: the demuxer's probe tells how far pictures run ahead of their showing.
        const int rate = mp.video.frameRate > 0 ? mp.video.frameRate : 25;
        assembler.SetReorderDepth(fc->streams[vi]->codecpar->video_delay, 1000.0 / rate);
    }
    if (ai >= 0) {
        const AVCodecParameters* cp = fc->streams[ai]->codecpar;
        mp.hasAudio = 1;
        bool aac = cp->codec_id == AV_CODEC_ID_AAC;
        snprintf(mp.audio.codecName, sizeof mp.audio.codecName, "%s", aac ? "AAC" : "G711");
        mp.audio.sampleRate = cp->sample_rate;
        mp.audio.bitsPerSample = 16;
        mp.audio.channels = cp->ch_layout.nb_channels;
        if (aac)
            adts.Configure(cp->extradata_size > 0 ? (cp->extradata[0] >> 3) : 2, cp->sample_rate,
                           cp->ch_layout.nb_channels);
    }

    s.Status(StreamPullControl::kStatusConnected, "connected");
    s.Params(mp);

    // Shaped video units go to the queue; new parameter sets, or a size
    // learnt from a picture, refresh the block.
    qelm::rtsp::MediaWatch watch(kIoTimeout, kSetupTimeout, vi >= 0, Clock::now());
    struct VideoOut : qelm::AccessUnitAssembler::Output {
        Stream& s;
        qelm::rtsp::MediaWatch& watch;
        bool held = false;   // the packet came from the analysis, read before
        std::function<void(const uint8_t*, size_t, bool)> refresh;
        VideoOut(Stream& s_, qelm::rtsp::MediaWatch& w, std::function<void(const uint8_t*, size_t, bool)> r)
            : s(s_), watch(w), refresh(std::move(r))
        {
        }
        void Unit(const uint8_t* data, size_t size, const MediaFrameHeader& hdr, bool setsChanged) override
        {
            refresh(data, size, setsChanged);
            s.PushVideo(data, size, hdr);
            watch.Handed(true, Clock::now(), held, hdr.timeStamp);
        }
        void Oversized(size_t bytes) override
        {
            PLATFORM_LOG_REPEATED("stream oversized " + std::to_string(s.id), kLogError,
                                  "stream %d access unit of over %zu bytes dropped", s.id, bytes);
        }
    } videoOut(s, watch, [&](const uint8_t* data, size_t size, bool setsChanged) {
        if (!pictureSize.Unit(data, size, setsChanged) && !setsChanged)
            return;
        fillVideo();
        s.Params(mp);
    });

    AVPacket* pkt = av_packet_alloc();
    std::vector<uint8_t> out;
    double lastAudioTs = 0;
    std::string lost;
    while (pkt && !s.stop && lost.empty()) {
        // A read waits as long as the stream may go without a picture: the
        // least limit once its pace is known to be fast (the loss is then
        // seen after the packet that comes past it), else the watch's.
        if (watch.Limit() > kIoTimeout)
            intr.StepUntil(watch.Deadline());
        else
            intr.Step(kIoTimeout);
        if (av_read_frame(fc, pkt) < 0) {
            if (intr.overrun)
                PLATFORM_LOG_REPEATED("stream pull overrun " + std::to_string(s.id), kLogError,
                                      "stream %d: %s", s.id, OverrunWhy("a message inside the stream:").c_str());
            else if (!s.stop)
                lost = watch.Lost(Clock::now());
            break;
        }
        // A packet the analysis read is handed on without a read: it came
        // long ago, with the others, and its stamp tells the pace (media_watch.h).
        const bool held = intr.checks == 0;
        videoOut.held = held;
        watch.Packet();
        const AVStream* st = fc->streams[pkt->stream_index];
        int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (pkt->stream_index == vi && pkt->size > 0) {
            assembler.Add(pkt->data, static_cast<size_t>(pkt->size), ts, (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                          videoOut);
        } else if (pkt->stream_index == ai && pkt->size > 0) {
            MediaFrameHeader h{};
            h.keyFrame = (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
            h.timeStamp = ts != AV_NOPTS_VALUE ? ToMs(ts, st->time_base) : lastAudioTs;
            lastAudioTs = h.timeStamp;
            if (adts.Enabled()) {   // raw AAC: give it an ADTS header so it stands alone
                if (adts.Frame(pkt->data, static_cast<size_t>(pkt->size), out)) {
                    s.PushAudio(out.data(), out.size(), h);
                    watch.Handed(false, Clock::now(), held, h.timeStamp);
                }
            } else {
                s.PushAudio(pkt->data, static_cast<size_t>(pkt->size), h);
                watch.Handed(false, Clock::now(), held, h.timeStamp);
            }
        }
        av_packet_unref(pkt);
        lost = watch.Lost(Clock::now());
    }
    if (!lost.empty())
        s.Lost(lost);
    av_packet_free(&pkt);
    avformat_close_input(&fc);
    return true;
}

// Why a stream has nothing a worker could run (an address refused, a scheme
// without a peer), or empty when it has: such a stream fails at once and gets
// no thread, so a site of thousands of P2P log-ins keeps no thread per camera.
std::string Unrunnable(const Stream& s)
{
    const std::string scheme = SchemeOf(s.url);
    if (scheme == "rtsp") {
        if (qelm::NetAllowedUrl(s.url, "stream pull"))
            return {};
        PLATFORM_LOG(kLogError, "stream %d refused: %s", s.id, s.url.c_str());
        return "address refused";
    }
    {
        std::lock_guard<std::mutex> g(g_schemeLock);
        if (Schemes().count(scheme))
            return {};
    }
    // Every device of a cloud site has such a stream: once a minute per scheme.
    PLATFORM_LOG_REPEATED("stream pull no peer " + scheme, kLogError, "stream %d: no peer for \"%s\"",
                          s.id, scheme.c_str());
    return "no peer for " + scheme;
}

void Attempt(const std::shared_ptr<Stream>& sp);

// One connection: RTP over the RTSP connection or over UDP is read by our own
// session; what it does not read, libavformat does, for this attempt only (the camera may change what it
// sends). An answer our session cannot read at all is a failed attempt, never
// libavformat's: it would read the same answer a byte a call. word: the
// camera is moved onto its RTSP connection, set to UDP, and what it said of
// that connection goes there. Our session read the camera over UDP, so what
// it hands back is the connection's (SETUP answered 461) and libavformat
// would only be refused again; it reads such a camera only when asked to
// (QELM2_RTSP_READER=ffmpeg), and tells an answer from none only.
bool PullOver(Stream& s, bool overConnection, qelm::rtsp::InterleavedWord* word)
{
    using qelm::rtsp::InterleavedWord;
    using qelm::rtsp::PullResult;
    if (s.ownRtsp) {
        qelm::rtsp::PullLimits limits{kSetupTimeout, kIoTimeout, StreamPullControl::kMaxMediaStreams};
        if (word) {
            limits.firstMedia = kIoTimeout;   // its pictures came at once over UDP
            limits.word = word;
        }
        const auto transport = overConnection ? qelm::rtsp::Transport::kTcp : qelm::rtsp::Transport::kUdp;
        const PullResult r = qelm::rtsp::PullLive(s, s.url, s.user, s.password, limits, transport, s.stopSignal);
        if (r != PullResult::kFallback || word)
            return r == PullResult::kConnected;
    }
    const bool connected = PullOnce(s, WithCredentials(AtServedAddress(s.url), s.user, s.password), overConnection);
    if (word)
        *word = connected   ? InterleavedWord::kPlayed
                : s.refused ? InterleavedWord::kAnswered
                            : InterleavedWord::kNoAnswer;
    return connected;
}

// Why a camera moved onto its RTSP connection goes back to UDP after an
// attempt there that began at `began` and did not play: its own word that it
// serves no RTP there, or every attempt answered and none played for
// kMovedUnplayedFor. Empty while it stays: one that does not answer or is
// busy is down, and its next attempt goes over the connection again.
std::string BackOnUdpWhy(Stream& s, qelm::rtsp::InterleavedWord word, Clock::time_point began)
{
    using qelm::rtsp::InterleavedWord;
    switch (word) {
    case InterleavedWord::kRefused:
        return "refuses RTP over its RTSP connection";
    case InterleavedWord::kSilent:
        return "played and sent no picture over its RTSP connection";
    case InterleavedWord::kBusy:
    case InterleavedWord::kAnswered:
        if (!s.unplayedSince)
            s.unplayedSince = began;
        if (Clock::now() - *s.unplayedSince < kMovedUnplayedFor)
            return {};
        return "answered every attempt for " + std::to_string(kMovedUnplayedFor.count()) +
               " s and played none over its RTSP connection";
    case InterleavedWord::kNoAnswer:
    case InterleavedWord::kPlayed:
        break;
    }
    s.unplayedSince.reset();
    return {};
}

// RTP over the RTSP connection as the device is set, or once a second source
// brought pictures into one of the camera's UDP sessions (KeptOffUdp). Such a
// camera goes back to UDP, at once and for good, only on its own word
// (BackOnUdpWhy), said once per camera.
bool PullRtsp(Stream& s)
{
    if (s.tcp || !qelm::rtsp::KeptOffUdp(s.url))
        return PullOver(s, s.tcp, nullptr);
    const auto began = Clock::now();
    auto word = qelm::rtsp::InterleavedWord::kNoAnswer;
    const bool connected = PullOver(s, true, &word);
    if (connected)
        s.unplayedSince.reset();
    if (connected || s.stop)
        return connected;
    const std::string why = BackOnUdpWhy(s, word, began);
    if (why.empty())
        return false;
    s.unplayedSince.reset();   // a camera moved again later starts afresh
    if (qelm::rtsp::BackOnUdp(s.url))
        PLATFORM_LOG(kLogWarning, "stream %d: the camera %s: read over UDP again from now on", s.id, why.c_str());
    return PullOver(s, false, nullptr);
}

int RetryCapMs(bool refused)
{
    const std::size_t waiting = qelm::AttemptPool::Streams().Queued();
    const std::size_t crowd = waiting * 1000 / kAttemptsPerSecond;
    return static_cast<int>(std::clamp<std::size_t>(crowd, refused ? kRefusedRetryCapMs : kRetryCapMs, kCrowdRetryCapMs));
}

void QueueAttempt(const std::shared_ptr<Stream>& sp, Clock::time_point when)
{
    qelm::AttemptPool::Streams().Post(when, [sp] { Attempt(sp); });
}

// One connection of an RTSP stream, on a pool worker (the stream's own thread
// once it runs); the next attempt is queued after the back-off. A stop seen
// here, under waitLock, means no attempt starts after it.
void Attempt(const std::shared_ptr<Stream>& sp)
{
    Stream& s = *sp;
    {
        std::lock_guard<std::mutex> g(s.waitLock);
        if (s.stop)
            return;
        s.active = true;
    }
    bool again = false;
    const bool connected = PullRtsp(s);   // refused addresses never get here
    if (!s.stop) {
        s.Status(StreamPullControl::kStatusFailed, connected ? "stream lost" : "connect failed");
        if (connected)
            s.retryMs = kRetryMs;
        QueueAttempt(sp, Clock::now() + std::chrono::milliseconds(s.retryMs));
        s.retryMs = std::min(s.retryMs * 2, RetryCapMs(!connected && s.refused));
        again = true;
    }
    {
        std::lock_guard<std::mutex> g(s.waitLock);
        s.active = false;
    }
    s.waitCv.notify_all();
    if (!again)
        s.done = true;
}

// A scheme handler's stream, on a thread of its own.
void RunStream(const std::shared_ptr<Stream>& sp)
{
    Stream& s = *sp;
    std::string scheme = SchemeOf(s.url);
    StreamSchemeHandler handler;
    {
        std::lock_guard<std::mutex> g(g_schemeLock);
        auto it = Schemes().find(scheme);
        if (it != Schemes().end())
            handler = it->second;
    }
    if (!handler) {   // unregistered since the stream was added
        PLATFORM_LOG(kLogError, "stream %d: no peer for \"%s\"", s.id, scheme.c_str());
        s.Status(StreamPullControl::kStatusFailed, "no peer for " + scheme);
        return;
    }
    handler(s, s.url, s.user, s.password);
}

} // namespace

StreamPullControl::StreamPullControl() : m_shared(std::make_shared<Shared>())
{
    qelm::LimitMediaAllocations();
}

StreamPullControl::~StreamPullControl()
{
    StopAll();
    std::lock_guard<std::mutex> g(m_shared->lock);
    m_shared->sinks.clear();
    m_shared->ownerOf.clear();
    m_shared->streamOf.clear();
}

int32_t StreamPullControl::Advise(IStreamPullEvents* sink)
{
    if (!sink)
        return 0;
    std::lock_guard<std::mutex> g(m_shared->lock);
    int32_t c = m_shared->nextCookie++;
    m_shared->sinks[c] = sink;
    return c;
}

void StreamPullControl::Unadvise(int32_t cookie)
{
    std::lock_guard<std::mutex> g(m_shared->lock);
    m_shared->Unbind(cookie);
    m_shared->sinks.erase(cookie);
}

void StreamPullControl::SetEventSink(int32_t streamId, int32_t cookie)
{
    std::lock_guard<std::mutex> g(m_shared->lock);
    m_shared->Unbind(cookie);
    if (streamId == 0 || !m_shared->sinks.count(cookie))
        return;
    auto previous = m_shared->ownerOf.find(streamId);
    if (previous != m_shared->ownerOf.end())
        m_shared->streamOf.erase(previous->second);
    m_shared->ownerOf[streamId] = cookie;
    m_shared->streamOf[cookie] = streamId;
}

void StreamPullControl::ReapRetired(bool all)
{
    // Called under m_lock.
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        if (all || ((*it)->pooled ? (*it)->Idle() : (*it)->done.load())) {
            if ((*it)->thread.joinable())
                (*it)->thread.join();
            (*it)->WaitIdle();
            it = m_retired.erase(it);
        } else {
            ++it;
        }
    }
}

int32_t StreamPullControl::AddStream(const std::string& url, const std::string& user, const std::string& password,
                                     int32_t rtpOverRtsp)
{
    std::shared_ptr<Stream> s = MakeStream(url, user, password, rtpOverRtsp);
    qelm::Journal::Call("StreamPullControl::AddStream", {url, user, password.empty() ? "" : "***", rtpOverRtsp}, s->id);
    return StartStream(s);
}

std::shared_ptr<StreamPullControl::Stream> StreamPullControl::MakeStream(const std::string& url,
                                                                       const std::string& user,
                                                                       const std::string& password,
                                                                       int32_t rtpOverRtsp)
{
    auto s = std::make_shared<Stream>();
    s->id = g_nextStreamId++;
    s->url = url;
    s->user = user;
    s->password = password;
    s->tcp = rtpOverRtsp != 0;
    s->ownRtsp = qelm::rtsp::OwnReaderEnabled();
    s->shared = m_shared;
    s->pooled = SchemeOf(url) == "rtsp";
    return s;
}

// After the call is journaled, so a stream that fails at once still shows
// its call before its event.
int32_t StreamPullControl::StartStream(const std::shared_ptr<Stream>& s)
{
    const std::string refusal = Unrunnable(*s);
    std::lock_guard<std::mutex> g(m_lock);
    ReapRetired(false);
    if (!refusal.empty()) {
        s->Status(kStatusFailed, refusal);
        s->done = true;
        m_streams[s->id] = s;
        return s->id;
    }
    if (s->pooled) {
        m_streams[s->id] = s;
        QueueAttempt(s, Clock::now());
        return s->id;
    }
    try {
        s->thread = std::thread([s] {
            pthread_setname_np(pthread_self(), "stream pull");  // told apart in a profile or top
            RunStream(s);
            s->done = true;
        });
    } catch (const std::system_error&) {
        PLATFORM_LOG(kLogError, "cannot start stream %d", s->id);
        s->Status(kStatusFailed, "no thread");
        s->done = true;
    }
    m_streams[s->id] = s;
    return s->id;
}

int32_t StreamPullControl::AddStreamEx(const std::string& host, uint16_t port, const std::string& streamName,
                                       const std::string& user, const std::string& password, int32_t rtpOverRtsp)
{
    bool v6 = host.find(':') != std::string::npos && host.front() != '[';
    std::string url = "rtsp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" + streamName;
    std::shared_ptr<Stream> s = MakeStream(url, user, password, rtpOverRtsp);
    qelm::Journal::Call("StreamPullControl::AddStreamEx",
                        {host, port, streamName, user, password.empty() ? "" : "***", rtpOverRtsp}, s->id);
    return StartStream(s);
}

int32_t StreamPullControl::DelStream(int32_t streamId)
{
    std::shared_ptr<Stream> s;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_streams.find(streamId);
        if (it != m_streams.end()) {
            s = it->second;
            m_streams.erase(it);
            s->RequestStop();
            m_retired.push_back(s);   // joined later: the call must not wait
        }
        ReapRetired(false);
    }
    qelm::Journal::Call("StreamPullControl::DelStream", {streamId}, s ? 0 : -1);
    return s ? 0 : -1;
}

int32_t StreamPullControl::StopAll()
{
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& [id, s] : m_streams) {
        s->RequestStop();
        m_retired.push_back(s);
    }
    m_streams.clear();
    ReapRetired(true);
    qelm::Journal::Call("StreamPullControl::StopAll", {}, 0);
    return 0;
}

int32_t StreamPullControl::RegisterReader(int32_t streamId, int32_t readerId)
{
    qelm::Journal::Call("StreamPullControl::RegisterReader", {streamId, readerId}, 0);
    return 0;
}

int32_t StreamPullControl::UnregisterReader(int32_t streamId, int32_t readerId)
{
    qelm::Journal::Call("StreamPullControl::UnregisterReader", {streamId, readerId}, 0);
    return 0;
}

int32_t StreamPullControl::ReadFrame(bool video, int32_t streamId, uint8_t* buffer, int32_t* length,
                                     uint8_t* header, int32_t* headerLength)
{
    if (!buffer || !length || !header || !headerLength || *length <= 0 ||
        *headerLength < static_cast<int32_t>(sizeof(MediaFrameHeader)))
        return -2;
    std::shared_ptr<Stream> s;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_streams.find(streamId);
        if (it == m_streams.end())
            return -1;
        s = it->second;
    }
    Frame f;
    {
        std::lock_guard<std::mutex> g(s->qLock);
        auto& q = video ? s->video : s->audio;
        if (q.frames.empty())
            return -1;
        f = std::move(q.frames.front());
        q.frames.pop_front();
        q.bytes -= f.data.size();
    }
    const size_t size = f.data.size();
    const bool fits = size <= static_cast<size_t>(*length);
    if (fits) {
        memcpy(buffer, f.data.data(), size);
        *length = static_cast<int32_t>(size);
        if (*headerLength >= static_cast<int32_t>(sizeof(ReceivedFrameHeader))) {
            const ReceivedFrameHeader received{f.hdr, f.receivedMs};
            memcpy(header, &received, sizeof received);
            *headerLength = sizeof received;
        } else {
            memcpy(header, &f.hdr, sizeof f.hdr);
            *headerLength = sizeof f.hdr;
        }
    }
    {
        std::lock_guard<std::mutex> g(s->qLock);
        s->spare.Give(std::move(f.data));
    }
    if (!fits) {
        PLATFORM_LOG_REPEATED("stream frame over buffer " + std::to_string(streamId), kLogError,
                              "stream %d frame of %zu bytes dropped, buffer %d", streamId, size, *length);
        return -3;
    }
    if (qelm::Journal::Enabled())
        qelm::Journal::Call(video ? "StreamPullControl::ReadVideoFrame" : "StreamPullControl::ReadAudioFrame",
                            {streamId, *length, f.hdr.keyFrame, f.hdr.timeStamp}, 0);
    return 0;
}

int32_t StreamPullControl::ReadVideoFrame(int32_t streamId, int32_t, uint8_t* buffer, int32_t* length,
                                          uint8_t* header, int32_t* headerLength)
{
    return ReadFrame(true, streamId, buffer, length, header, headerLength);
}

int32_t StreamPullControl::ReadAudioFrame(int32_t streamId, int32_t, uint8_t* buffer, int32_t* length,
                                          uint8_t* header, int32_t* headerLength)
{
    return ReadFrame(false, streamId, buffer, length, header, headerLength);
}

int32_t StreamPullControl::WaitFrame(int32_t streamId, int32_t, int32_t timeoutMs, int32_t withAudio)
{
    std::shared_ptr<Stream> s;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_streams.find(streamId);
        if (it == m_streams.end())
            return -1;
        s = it->second;
    }
    std::unique_lock<std::mutex> g(s->qLock);
    const auto ready = [&] { return s->stop.load() || !s->video.frames.empty() || (withAudio && !s->audio.frames.empty()); };
    if (!s->frameCv.wait_for(g, std::chrono::milliseconds(std::max(0, timeoutMs)), ready))
        return 1;
    return s->stop.load() ? -1 : 0;
}

int32_t StreamPullControl::SendPtzCommand(int32_t streamId, const std::string& xml)
{
    qelm::Journal::Call("StreamPullControl::SendPtzCommand", {streamId, xml}, 0);
    return 0;
}

int32_t StreamPullControl::SetFrameTap(int32_t streamId, std::shared_ptr<IStreamFrameTap> tap)
{
    std::shared_ptr<Stream> s;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_streams.find(streamId);
        if (it != m_streams.end())
            s = it->second;
    }
    const bool set = tap != nullptr;
    if (s) {
        std::lock_guard<std::mutex> tapped(s->tapLock);
        if (tap) {
            // What waits for the reader now, in the order it was queued.
            std::vector<std::pair<bool, Frame>> queued;
            {
                std::lock_guard<std::mutex> g(s->qLock);
                for (const Frame& f : s->video.frames)
                    queued.push_back({true, f});
                for (const Frame& f : s->audio.frames)
                    queued.push_back({false, f});
            }
            std::sort(queued.begin(), queued.end(),
                             [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
            for (const auto& [video, f] : queued)
                tap->OnFrame(video, f.data.data(), int32_t(f.data.size()), f.hdr);
        }
        s->tap = std::move(tap);
    }
    qelm::Journal::Call("StreamPullControl::SetFrameTap", {streamId, int32_t(set)}, s ? 0 : -1);
    return s ? 0 : -1;
}

int32_t StreamPullControl::SetReaderPaused(int32_t streamId, int32_t, int32_t paused)
{
    std::shared_ptr<Stream> s;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_streams.find(streamId);
        if (it != m_streams.end())
            s = it->second;
    }
    if (s) {
        std::lock_guard<std::mutex> g(s->qLock);
        s->readerPaused = paused != 0;
        if (paused)
            s->DropQueuedLocked();
    }
    qelm::Journal::Call("StreamPullControl::SetReaderPaused", {streamId, paused}, s ? 0 : -1);
    return s ? 0 : -1;
}

int32_t StreamPullControl::Speak(int32_t streamId, int32_t on)
{
    qelm::Journal::Call("StreamPullControl::Speak", {streamId, on}, 0);
    return 0;
}

void StreamPullControl::RegisterSchemeHandler(const std::string& scheme, StreamSchemeHandler handler)
{
    std::lock_guard<std::mutex> g(g_schemeLock);
    Schemes()[Lower(scheme)] = std::move(handler);
}

void StreamPullControl::UnregisterSchemeHandler(const std::string& scheme)
{
    std::lock_guard<std::mutex> g(g_schemeLock);
    Schemes().erase(Lower(scheme));
}
