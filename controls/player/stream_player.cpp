// Stand-in of the stream player control: per-render libavcodec decoders fed
// from any thread (or queued for the render's own decoding thread), the
// latest picture handed to the UI thread for painting.
#include "controls/player/stream_player.h"

#include "controls/player/codec_names.h"
#include "controls/journal.h"
#include "controls/picture/picture_view.h"
#include "controls/player/snapshot_path.h"
#include "controls/player/sound_output.h"
#include "controls/spare_buffers.h"
#include "platform/logsink.h"

#include <QFile>
#include <QMouseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace qelm {

// A decoder's packet and frame, kept between calls instead of made per frame.
struct DecodeScratch {
    DecodeScratch() : packet(av_packet_alloc()), frame(av_frame_alloc()) {}
    DecodeScratch(const DecodeScratch&) = delete;
    DecodeScratch& operator=(const DecodeScratch&) = delete;
    ~DecodeScratch()
    {
        av_buffer_unref(&data);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    bool Ready() const { return packet && frame; }

    AVPacket* packet;
    AVFrame* frame;
    AVBufferRef* data = nullptr;  // the packet's bytes, grown as needed
    size_t capacity = 0;
};

// Posts "a new picture" to the control's UI thread. The control clears
// target before it goes, under the lock, so a late decoding thread posts
// nothing; a post already queued dies with the control's object.
struct PictureNotice {
    std::mutex lock;
    QObject* target = nullptr;
    std::function<void()> handler;  // run on the target's thread

    void Post()
    {
        std::lock_guard g(lock);
        if (target)
            QMetaObject::invokeMethod(target, handler, Qt::QueuedConnection);
    }
    void Detach()
    {
        std::lock_guard g(lock);
        target = nullptr;
    }
};

// The frames of a render that decodes on its own thread, waiting for it,
// and how a render that falls behind gives way (StreamPlayerControl::
// DecodeOnOwnThread). Under the render's queue lock.
class DecodeBacklog {
public:
    struct Frame {
        int32_t kind = 0;
        std::vector<uint8_t> data;
        MediaFrameHeader header{};
        bool Video() const { return kind == StreamPlayerControl::kVideo; }
        bool Key() const { return Video() && header.keyFrame != 0; }
    };

    // Queues f, or leaves it out; true when this begins an episode of
    // falling behind.
    bool Push(Frame&& f)
    {
        if (f.Video() && m_awaitKey) {
            if (!f.Key()) {
                ++m_skipped;
                return false;
            }
            m_awaitKey = false;
        }
        bool began = false;
        if (Over(f)) {
            if (!f.Video())
                return false;   // sound waits for no picture: this frame goes
            began = GiveWay(f);
            if (m_awaitKey) {
                ++m_skipped;
                return began;
            }
        }
        m_bytes += f.data.size();
        m_frames.push_back(std::move(f));
        return began;
    }

    bool Pop(Frame& f)
    {
        if (m_frames.empty())
            return false;
        f = std::move(m_frames.front());
        m_frames.pop_front();
        m_bytes -= f.data.size();
        // A key picture's group decoded without a skip ends the episode.
        if (f.Key()) {
            if (!m_skippedInGroup)
                m_behind = false;
            m_skippedInGroup = false;
        }
        return true;
    }

    bool Empty() const { return m_frames.empty(); }
    int64_t Skipped() const { return m_skipped; }

    SpareBuffers& Spare() { return m_spare; }   // decoded frames' buffers, for later ones

private:
    bool Over(const Frame& f) const
    {
        if (m_frames.size() + 1 > StreamPlayerControl::kMaxQueuedFrames ||
            m_bytes + f.data.size() > StreamPlayerControl::kMaxQueuedBytes)
            return true;
        if (!f.Video())
            return false;
        for (const Frame& q : m_frames)
            if (q.Video())   // stamps that go back (a new session) say nothing of a lag
                return f.header.timeStamp - q.header.timeStamp > StreamPlayerControl::kMaxLagMs;
        return false;
    }

    // Leaves out what comes before the newest key picture queued, or all and
    // the pictures up to the next key picture when that is not enough.
    bool GiveWay(const Frame& f)
    {
        const bool began = !m_behind;
        m_behind = true;
        m_skippedInGroup = true;
        auto key = std::find_if(m_frames.rbegin(), m_frames.rend(), [](const Frame& q) { return q.Key(); });
        if (key != m_frames.rend()) {
            DropFront(m_frames.rend() - key - 1);
            if (!Over(f))
                return began;
        }
        DropFront(m_frames.size());
        m_awaitKey = !f.Key();
        return began;
    }

    void DropFront(size_t n)
    {
        for (; n > 0; --n) {
            m_skipped += m_frames.front().Video();
            m_bytes -= m_frames.front().data.size();
            m_frames.pop_front();
        }
    }

    std::deque<Frame> m_frames;
    SpareBuffers m_spare;
    size_t m_bytes = 0;
    int64_t m_skipped = 0;
    bool m_awaitKey = false;        // pictures are left out up to the next key picture
    bool m_behind = false;          // in an episode of falling behind
    bool m_skippedInGroup = false;  // since the last key picture taken
};

// One render: its decoders and its latest picture. Shared between the
// control and the threads that feed it, so a render destroyed during
// InputData lives until that call returns.
struct StreamPlayerRender {
    explicit StreamPlayerRender(int32_t renderId) : id(renderId) {}
    ~StreamPlayerRender()
    {
        StopDecoder();
        CloseVideo();
        CloseAudio();
    }
    void StopDecoder()
    {
        {
            std::lock_guard g(queueMutex);
            stopDecoding = true;
        }
        queueCv.notify_all();
        if (decoder.joinable())
            decoder.join();
    }

    void CloseVideo()
    {
        avcodec_free_context(&video);
        scaler.Free();
        av_frame_free(&lastVideo);
    }
    void CloseAudio()
    {
        avcodec_free_context(&audio);
        pcmConverter.Free();
    }

    const int32_t id;

    std::mutex decodeMutex;  // one decode at a time per render; guards the fields below
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    PictureScaler scaler;
    AVFrame* lastVideo = nullptr;  // last decoded picture, for snapshots
    PcmConverter pcmConverter;     // decoded audio to interleaved 16-bit PCM
    DecodeScratch scratch;         // one decode at a time: shared by video and audio

    std::mutex soundMutex;  // guards the PCM queue for the sound output
    QByteArray pcm;
    int pcmRate = 0;
    int pcmChannels = 0;
    std::atomic<int64_t> soundBytes{0};

    // Written by the UI thread, read by the decoding threads.
    std::atomic<int> viewWidth{0};
    std::atomic<int> viewHeight{0};
    std::atomic<bool> fill{false};
    std::atomic<bool> zoomed{false};
    std::atomic<bool> sound{false};

    std::mutex pictureMutex;  // guards picture
    Picture picture;
    std::atomic<bool> newPicture{false};  // set with one notice posted, cleared by the UI thread
    std::shared_ptr<PictureNotice> notice;
    std::atomic<int64_t> pictures{0};
    std::atomic<int64_t> audioFrames{0};
    std::atomic<int64_t> skipped{0};

    // Its own decoding thread, once asked for (DecodeOnOwnThread).
    std::mutex queueMutex;
    std::condition_variable queueCv;
    DecodeBacklog backlog;      // under queueMutex
    bool stopDecoding = false;  // under queueMutex
    std::thread decoder;        // started under queueMutex

    // Runs before each picture is decoded, on the decoding thread; for tests.
    std::mutex gateMutex;
    std::function<void(int32_t)> gate;
    void PassGate()
    {
        std::function<void(int32_t)> g;
        {
            std::lock_guard lock(gateMutex);
            g = gate;
        }
        if (g)
            g(id);
    }
};

} // namespace qelm

using qelm::StreamPlayerRender;

namespace {

using qelm::FixedText;
using qelm::VideoCodecId;

std::atomic<int32_t> g_nextRenderId{1};

constexpr int kMaxSide = qelm::kMaxPictureSide;




bool SetExtradata(AVCodecContext* ctx, const uint8_t* data, size_t size)
{
    if (size == 0)
        return true;
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata)
        return false;
    memcpy(ctx->extradata, data, size);
    ctx->extradata_size = int(size);
    return true;
}

AVCodecContext* OpenVideoDecoder(AVCodecID id, const VideoParam& v)
{
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec)
        return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx)
        return nullptr;
    if (v.width > 0 && v.height > 0 && v.width <= kMaxSide && v.height <= kMaxSide) {
        ctx->width = v.width;
        ctx->height = v.height;
    }
    const size_t n = size_t(std::clamp<int>(v.configLength, 0, int(sizeof(v.config))));
    const bool ok = SetExtradata(ctx, v.config, n);
    ctx->thread_count = 1;  // one render per stream: keep latency and thread count low
    if (!ok || avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return nullptr;
    }
    return ctx;
}

// Output size of the scaler for the render's view.
QSize OutputSize(const StreamPlayerRender& r, int srcW, int srcH)
{
    return qelm::ViewPictureSize(QSize(r.viewWidth.load(), r.viewHeight.load()), r.fill.load(), r.zoomed.load(),
                                 QSize(srcW, srcH));
}

// Sends one packet and drains the decoder, handing each frame to onFrame;
// returns the number of frames, or -1 on a decoder error. The packet, its
// buffer and the frame are the render's, reused from call to call.
template <class OnFrame>
int Decode(AVCodecContext* ctx, qelm::DecodeScratch& sc, const uint8_t* data, int32_t length, int64_t pts,
           OnFrame onFrame)
{
    if (length <= 0 || !sc.Ready())
        return -1;
    const size_t need = size_t(length) + AV_INPUT_BUFFER_PADDING_SIZE;
    // The decoder may still hold the last packet's buffer: take a new one then.
    if (!sc.data || !av_buffer_is_writable(sc.data) || size_t(sc.data->size) < need) {
        av_buffer_unref(&sc.data);
        sc.data = av_buffer_alloc(std::max<size_t>(need, size_t(sc.capacity)));
        if (!sc.data)
            return -1;
        sc.capacity = std::max(sc.capacity, sc.data->size);
    }
    memcpy(sc.data->data, data, size_t(length));
    memset(sc.data->data + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    AVPacket* pkt = sc.packet;
    pkt->buf = av_buffer_ref(sc.data);
    if (!pkt->buf)
        return -1;
    pkt->data = sc.data->data;
    pkt->size = length;
    pkt->pts = pts;
    int frames = -1;
    const int rc = avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    if (rc >= 0 || rc == AVERROR(EAGAIN)) {
        frames = 0;
        while (avcodec_receive_frame(ctx, sc.frame) >= 0) {
            onFrame(sc.frame);
            av_frame_unref(sc.frame);
            ++frames;
        }
    }
    return frames;
}

// Queues a decoded audio frame as interleaved 16-bit PCM for the sound
// output; at most two seconds wait, older sound is dropped.
void QueueSound(StreamPlayerRender& r, AVFrame* f)
{
    QByteArray chunk;
    if (!r.pcmConverter.Convert(f, chunk))
        return;
    const int channels = f->ch_layout.nb_channels;
    std::lock_guard lock(r.soundMutex);
    if (r.pcmRate != f->sample_rate || r.pcmChannels != channels)
        r.pcm.clear();
    r.pcmRate = f->sample_rate;
    r.pcmChannels = channels;
    r.pcm.append(chunk);
    const qsizetype limit = qsizetype(f->sample_rate) * channels * 2 * 2;
    if (r.pcm.size() > limit)
        r.pcm.remove(0, r.pcm.size() - limit);
    r.soundBytes += chunk.size();
}

// Decodes one picture into the render's latest picture and announces it;
// 0 done, -1 no decoder or a decoder error.
int32_t DecodeVideo(StreamPlayerRender& r, const uint8_t* frame, int32_t length, const MediaFrameHeader& h)
{
    int32_t result = -1;
    qelm::Picture img;
    r.PassGate();
    {
        std::lock_guard lock(r.decodeMutex);
        if (r.video) {
            if (!r.lastVideo)
                r.lastVideo = av_frame_alloc();
            AVFrame* last = r.lastVideo;
            const int n = last ? Decode(r.video, r.scratch, frame, length, int64_t(h.timeStamp),
                                        [last](AVFrame* f) {
                                            av_frame_unref(last);
                                            av_frame_move_ref(last, f);
                                        })
                               : -1;
            result = n < 0 ? -1 : 0;
            if (n > 0) {
                img = qelm::FrameToPicture(r.scaler, r.lastVideo, OutputSize(r, r.lastVideo->width, r.lastVideo->height));
                r.pictures += n;
            }
        }
    }
    if (!img.isNull()) {
        {
            std::lock_guard lock(r.pictureMutex);
            r.picture = std::move(img);
        }
        if (!r.newPicture.exchange(true))
            r.notice->Post();
    }
    return result;
}

// Decodes one sound frame into the render's PCM queue when its sound is on.
int32_t DecodeAudio(StreamPlayerRender& r, const uint8_t* frame, int32_t length, const MediaFrameHeader& h)
{
    std::lock_guard lock(r.decodeMutex);
    if (!r.audio)
        return -1;
    const int32_t skip = r.audio->codec_id == AV_CODEC_ID_AAC ? qelm::AacPayloadOffset(frame, length) : 0;
    const int n = Decode(r.audio, r.scratch, frame + skip, length - skip, int64_t(h.timeStamp), [&r](AVFrame* f) {
        if (r.sound)
            QueueSound(r, f);
    });
    if (n > 0)
        r.audioFrames += n;
    return n < 0 ? -1 : 0;
}

// A render with its own decoding thread takes the frame into its queue;
// false for a render that decodes on the caller's thread.
bool QueueFrame(StreamPlayerRender& r, int32_t kind, const uint8_t* frame, int32_t length, const MediaFrameHeader& h)
{
    bool began = false;
    {
        std::lock_guard g(r.queueMutex);
        if (!r.decoder.joinable())
            return false;
        qelm::DecodeBacklog::Frame f;
        f.kind = kind;
        f.data = r.backlog.Spare().Take();
        f.data.assign(frame, frame + length);
        f.header = h;
        began = r.backlog.Push(std::move(f));
        r.skipped = r.backlog.Skipped();
    }
    r.queueCv.notify_one();
    if (began)
        PLATFORM_LOG(kLogWarning, "render %d falls behind its stream: pictures left out up to a key picture", r.id);
    return true;
}

// The render's own decoding thread: its queue's frames in order, until the
// render goes.
void DecodeLoop(StreamPlayerRender* r)
{
    pthread_setname_np(pthread_self(), "render decode");
    qelm::DecodeBacklog::Frame f;
    for (;;) {
        {
            std::unique_lock g(r->queueMutex);
            r->queueCv.wait(g, [r] { return r->stopDecoding || !r->backlog.Empty(); });
            if (r->stopDecoding)
                return;
            r->backlog.Spare().Give(std::move(f.data));
            r->backlog.Pop(f);
        }
        const int32_t length = int32_t(f.data.size());
        if (f.Video())
            DecodeVideo(*r, f.data.data(), length, f.header);
        else
            DecodeAudio(*r, f.data.data(), length, f.header);
    }
}

bool WriteYuv(const AVFrame* f, const char* path)
{
    SwsContext* sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                     AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws)
        return false;
    uint8_t* planes[4] = {};
    int strides[4] = {};
    const int size = av_image_alloc(planes, strides, f->width, f->height, AV_PIX_FMT_YUV420P, 1);
    bool ok = false;
    if (size > 0) {
        sws_scale(sws, f->data, f->linesize, 0, f->height, planes, strides);
        QFile file(QString::fromUtf8(path));
        ok = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
             file.write(reinterpret_cast<const char*>(planes[0]), size) == size;
        av_freep(&planes[0]);
    }
    sws_freeContext(sws);
    return ok;
}

} // namespace

StreamPlayerControl::StreamPlayerControl(QWidget* parent) : QWidget(parent), m_sound("StreamPlayer", this)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(false);
    // Pictures are announced by the decoding threads; the timer only pumps
    // sound, and runs while a render plays it.
    m_notice = std::make_shared<qelm::PictureNotice>();
    m_notice->target = this;
    m_notice->handler = [this] { PollPictures(); };
    m_poll.setInterval(15);
    connect(&m_poll, &QTimer::timeout, this, [this] { PumpSound(); });
    qelm::Journal::Call("StreamPlayer::Create", {}, 0);
}

StreamPlayerControl::~StreamPlayerControl()
{
    m_notice->Detach();
    m_poll.stop();
    StopSound();
    std::lock_guard lock(m_mutex);
    m_renders.clear();  // a feeding thread keeps its render alive until its call returns
    qelm::Journal::Call("StreamPlayer::Destroy", {}, 0);
}

std::shared_ptr<StreamPlayerRender> StreamPlayerControl::FindRender(int32_t renderId) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_renders.find(renderId);
    return it == m_renders.end() ? nullptr : it->second;
}

int32_t StreamPlayerControl::SetupDecoder(int32_t kind, int32_t renderId, const uint8_t* param, int32_t length)
{
    int32_t result = -1;
    std::string codec;
    auto r = FindRender(renderId);
    if (r && param && kind == kVideo && length == int32_t(sizeof(VideoParam))) {
        VideoParam v;
        memcpy(&v, param, sizeof v);
        codec = FixedText(v.codecName, sizeof v.codecName);
        const AVCodecID id = VideoCodecId(codec);
        if (id != AV_CODEC_ID_NONE) {
            std::lock_guard lock(r->decodeMutex);
            r->CloseVideo();
            r->video = OpenVideoDecoder(id, v);
            result = r->video ? 0 : -1;
        }
    } else if (r && param && kind == kAudio && length == int32_t(sizeof(AudioParam))) {
        AudioParam a;
        memcpy(&a, param, sizeof a);
        codec = FixedText(a.codecName, sizeof a.codecName);
        const AVCodecID id = qelm::AudioCodecId(codec);
        if (id != AV_CODEC_ID_NONE) {
            std::lock_guard lock(r->decodeMutex);
            r->CloseAudio();
            r->audio = qelm::OpenAudioDecoder(id, a.sampleRate, a.channels);
            result = r->audio ? 0 : -1;
        }
    }
    if (result != 0)
        PLATFORM_LOG(kLogError, "SetupDecoder failed, kind=%d, RenderId=%d, codec=%s, length=%d", kind,
                     renderId, codec.c_str(), length);
    qelm::Journal::Call("CStreamPlayerCtrl::SetupDecoder", {kind, renderId, codec, length}, result);
    return result;
}

int32_t StreamPlayerControl::InputData(int32_t kind, int32_t renderId, const uint8_t* frame, int32_t length,
                                       const uint8_t* header, int32_t headerLength)
{
    int32_t result = -1;
    MediaFrameHeader h{};
    const bool valid = frame && length > 0 && header && headerLength == int32_t(sizeof(MediaFrameHeader)) &&
                       (kind == kVideo || kind == kAudio);
    if (valid)
        memcpy(&h, header, sizeof h);
    auto r = valid ? FindRender(renderId) : nullptr;
    if (r && !QueueFrame(*r, kind, frame, length, h))
        result = kind == kVideo ? DecodeVideo(*r, frame, length, h) : DecodeAudio(*r, frame, length, h);
    else if (r)
        result = 0;
    qelm::Journal::Call("CStreamPlayerCtrl::InputData", {kind, renderId, frame, length, header, headerLength}, result);
    return result;
}

int32_t StreamPlayerControl::DecodeOnOwnThread(int32_t renderId)
{
    auto r = FindRender(renderId);
    if (r) {
        std::lock_guard g(r->queueMutex);
        if (!r->decoder.joinable() && !r->stopDecoding)
            r->decoder = std::thread(DecodeLoop, r.get());   // the render joins it before it goes
    }
    const int32_t result = r ? 0 : -1;
    qelm::Journal::Call("CStreamPlayerCtrl::DecodeOnOwnThread", {renderId}, result);
    return result;
}

int32_t StreamPlayerControl::CloseDecoder(int32_t kind, int32_t renderId)
{
    int32_t result = -1;
    auto r = kind == kVideo || kind == kAudio ? FindRender(renderId) : nullptr;
    if (r) {
        {
            std::lock_guard lock(r->decodeMutex);
            if (kind == kVideo)
                r->CloseVideo();
            else
                r->CloseAudio();
        }
        if (kind == kVideo && !m_showLastFrame) {
            {
                std::lock_guard lock(r->pictureMutex);
                r->picture = qelm::Picture();
            }
            if (!r->newPicture.exchange(true))
                r->notice->Post();
        }
        result = 0;
    }
    qelm::Journal::Call("CStreamPlayerCtrl::CloseDecoder", {kind, renderId}, result);
    return result;
}

int32_t StreamPlayerControl::CreateRender(const char* name)
{
    auto r = std::make_shared<StreamPlayerRender>(g_nextRenderId++);
    r->notice = m_notice;
    {
        std::lock_guard lock(m_mutex);
        r->gate = m_decodeGate;
        m_renders.emplace(r->id, r);
    }
    PushTargetSize();
    qelm::Journal::Call("CStreamPlayerCtrl::CreateRender", {name}, r->id);
    return r->id;
}

int32_t StreamPlayerControl::DestroyRender(int32_t renderId)
{
    std::shared_ptr<StreamPlayerRender> r;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_renders.find(renderId);
        if (it != m_renders.end()) {
            r = std::move(it->second);
            m_renders.erase(it);
        }
    }
    const int32_t result = r ? 0 : -1;
    if (r && m_soundRender == renderId)
        StopSound();
    r.reset();  // freed here, or by the thread that is still decoding into it
    update();
    qelm::Journal::Call("CStreamPlayerCtrl::DestroyRender", {renderId}, result);
    return result;
}

int32_t StreamPlayerControl::SetSound(int32_t renderId, int32_t on)
{
    // One render of a control plays at a time; its decoding threads queue
    // PCM and the UI thread hands it to the audio sink.
    int32_t result = -1;
    if (auto r = FindRender(renderId)) {
        if (on) {
            if (m_soundRender != renderId) {
                if (auto old = FindRender(m_soundRender))
                    old->sound = false;
                StopSound();
            }
            m_soundRender = renderId;
            m_poll.start();
        } else if (m_soundRender == renderId) {
            StopSound();
        }
        r->sound = on != 0;
        if (!on) {
            std::lock_guard lock(r->soundMutex);
            r->pcm.clear();
        }
        result = 0;
    }
    qelm::Journal::Call("CStreamPlayerCtrl::SetSound", {renderId, on}, result);
    return result;
}

void StreamPlayerControl::StopSound()
{
    m_poll.stop();
    m_sound.Stop();
    m_soundRender = 0;
}

void StreamPlayerControl::PumpSound()
{
    if (m_soundRender == 0)
        return;
    auto r = FindRender(m_soundRender);
    if (!r) {
        StopSound();
        return;
    }
    QByteArray pcm;
    int rate = 0, channels = 0;
    {
        std::lock_guard lock(r->soundMutex);
        pcm.swap(r->pcm);
        rate = r->pcmRate;
        channels = r->pcmChannels;
    }
    m_sound.Write(pcm, rate, channels);
    m_sound.Pump();
}

int64_t StreamPlayerControl::SoundBytes(int32_t renderId) const
{
    auto r = FindRender(renderId);
    return r ? r->soundBytes.load() : -1;
}

int32_t StreamPlayerControl::SetZoomMode(int32_t renderId, int32_t mode)
{
    int32_t result = -1;
    if (FindRender(renderId) && mode >= kZoomOff && mode <= kZoomMove) {
        m_zoom.SetMode(mode);
        PushTargetSize();
        update();
        result = 0;
    }
    qelm::Journal::Call("CStreamPlayerCtrl::SetZoomMode", {renderId, mode}, result);
    return result;
}

void StreamPlayerControl::SetShowLastFrame(int32_t show)
{
    m_showLastFrame = show != 0;
    qelm::Journal::Call("CStreamPlayerCtrl::SetShowLastFrame", {show});
}

void StreamPlayerControl::SnapShot(int32_t renderId, int32_t format, const char* path)
{
    bool ok = false;
    auto r = FindRender(renderId);
    if (r && path && *path) {
        AVFrame* f = av_frame_alloc();
        {
            std::lock_guard lock(r->decodeMutex);
            if (f && r->lastVideo && r->lastVideo->width > 0 && av_frame_ref(f, r->lastVideo) < 0)
                av_frame_unref(f);
        }
        if (f && f->width > 0) {
            // A folder gets a picture named after the time.
            const std::string file = qelm::SnapshotFilePath(path, format);
            if (format == kPicYuv) {
                ok = WriteYuv(f, file.c_str());
            } else {
                ok = qelm::SaveFrameSnapshot(f, QString::fromUtf8(file.c_str()), format == kPicBmp ? "BMP" : "JPG");
            }
        }
        av_frame_free(&f);
    }
    if (!ok)
        PLATFORM_LOG(kLogError, "SnapShot failed, RenderId=%d, format=%d, path=%s", renderId, format, path ? path : "");
    qelm::Journal::Call("CStreamPlayerCtrl::SnapShot", {renderId, format, path});
}

int32_t StreamPlayerControl::SetRecordMark(int32_t streamId, int32_t on)
{
    m_recordMark = on != 0;
    update();
    qelm::Journal::Call("CStreamPlayerCtrl::SetRecordMark", {streamId, on}, 0);
    return 0;
}

int32_t StreamPlayerControl::SetFullDisplay(int32_t fill)
{
    m_fill = fill != 0;
    PushTargetSize();
    update();
    qelm::Journal::Call("CStreamPlayerCtrl::SetFullDisplay", {fill}, 0);
    return 0;
}

int32_t StreamPlayerControl::ReleaseWithoutWait()
{
    std::map<int32_t, std::shared_ptr<StreamPlayerRender>> renders;
    {
        std::lock_guard lock(m_mutex);
        renders.swap(m_renders);
    }
    StopSound();
    renders.clear();
    update();
    qelm::Journal::Call("CStreamPlayerCtrl::ReleaseWithoutWait", {}, 0);
    return 0;
}

int32_t StreamPlayerControl::SetTalkMark(int32_t streamId, int32_t on)
{
    m_talkMark = on != 0;
    update();
    qelm::Journal::Call("CStreamPlayerCtrl::SetTalkMark", {streamId, on}, 0);
    return 0;
}

int32_t StreamPlayerControl::SetLossMark(const char* text)
{
    m_lossMark = QString::fromUtf8(text ? text : "");
    update();
    qelm::Journal::Call("CStreamPlayerCtrl::SetLossMark", {text ? text : ""}, 0);
    return 0;
}

int32_t StreamPlayerControl::Flip(int32_t streamId, int32_t mode)
{
    // Each call turns the left-right mirror on or off.
    int32_t result = -1;
    if (mode == 2) {
        m_flip = !m_flip;
        update();
        result = 0;
    }
    qelm::Journal::Call("CStreamPlayerCtrl::Flip", {streamId, mode}, result);
    return result;
}

int32_t StreamPlayerControl::SetBufferTick(int32_t tick)
{
    // Frames are shown as they are decoded; the buffer settings are kept for
    // the journal only.
    qelm::Journal::Call("CStreamPlayerCtrl::SetBufferTick", {tick}, 0);
    return 0;
}

int32_t StreamPlayerControl::SetBufferCount(int32_t count)
{
    qelm::Journal::Call("CStreamPlayerCtrl::SetBufferCount", {count}, 0);
    return 0;
}

void StreamPlayerControl::SetDecodeGate(std::function<void(int32_t)> gate)
{
    std::lock_guard lock(m_mutex);
    m_decodeGate = gate;
    for (auto& [id, r] : m_renders) {
        std::lock_guard g(r->gateMutex);
        r->gate = gate;
    }
}

int64_t StreamPlayerControl::DecodedPictures(int32_t renderId) const
{
    auto r = FindRender(renderId);
    return r ? r->pictures.load() : -1;
}

int64_t StreamPlayerControl::DecodedAudioFrames(int32_t renderId) const
{
    auto r = FindRender(renderId);
    return r ? r->audioFrames.load() : -1;
}

int64_t StreamPlayerControl::SkippedPictures(int32_t renderId) const
{
    auto r = FindRender(renderId);
    return r ? r->skipped.load() : -1;
}

bool StreamPlayerControl::HasPicture() const
{
    std::lock_guard lock(m_mutex);
    for (const auto& [id, r] : m_renders) {
        std::lock_guard pl(r->pictureMutex);
        if (!r->picture.isNull())
            return true;
    }
    return false;
}

void StreamPlayerControl::PushTargetSize()
{
    const bool zoomed = m_zoom.Zoomed();
    std::lock_guard lock(m_mutex);
    for (const auto& [id, r] : m_renders) {
        r->viewWidth = width();
        r->viewHeight = height();
        r->fill = m_fill;
        r->zoomed = zoomed;
    }
}

void StreamPlayerControl::PollPictures()
{
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, r] : m_renders)
            changed |= r->newPicture.exchange(false);
    }
    if (!changed)
        return;
    std::vector<QRect> places;
    for (const QRectF& place : PicturePlaces(CurrentPictures()))
        places.push_back(place.toAlignedRect());
    if (places.empty() || places != m_paintedPlaces) {
        update();
        return;
    }
    for (const QRect& place : places)
        update(place);
}

std::vector<qelm::Picture> StreamPlayerControl::CurrentPictures() const
{
    std::vector<qelm::Picture> pictures;
    std::lock_guard lock(m_mutex);
    for (const auto& [id, r] : m_renders) {
        std::lock_guard pl(r->pictureMutex);
        if (!r->picture.isNull())
            pictures.push_back(r->picture);  // shared, not copied
    }
    return pictures;
}

std::vector<QRectF> StreamPlayerControl::PicturePlaces(const std::vector<qelm::Picture>& pictures) const
{
    const bool zoomed = m_zoom.Zoomed();
    std::vector<QRectF> places;
    for (const qelm::Picture& img : pictures) {
        const QRectF fit = PictureRect(img.size());
        places.push_back(zoomed ? fit : qelm::PlacePicture(fit, img.size(), m_fill));
    }
    return places;
}

QRectF StreamPlayerControl::PictureRect(const QSize& source) const
{
    return qelm::FitPicture(QRectF(rect()), source, m_fill);
}

void StreamPlayerControl::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    const std::vector<qelm::Picture> pictures = CurrentPictures();
    const bool zoomed = m_zoom.Zoomed();
    m_shownSize = pictures.empty() ? QSize() : pictures.back().size();
    const std::vector<QRectF> places = PicturePlaces(pictures);
    std::vector<QRect> aligned;
    for (const QRectF& place : places)
        aligned.push_back(place.toAlignedRect());
    if (!qelm::PaintsOnWindow(p)) {
        // A grab: the window keeps what it showed.
    } else if ((QRegion(rect()) - event->region()).isEmpty()) {
        m_paintedPlaces = std::move(aligned);
    } else if (aligned != m_paintedPlaces) {
        m_paintedPlaces.clear();  // the part left unpainted shows another layout
    }
    qelm::FillAroundPictures(p, rect(), places.data(), places.size());
    for (size_t k = 0; k < pictures.size(); ++k) {
        const qelm::Picture& img = pictures[k];
        const QRectF& dst = places[k];
        // While zoomed the picture has the source size; otherwise it was
        // scaled to the pane already and only a resize race makes it differ.
        const QRectF src = zoomed ? m_zoom.SourceRect(img.size()) : QRectF(QPointF(0, 0), img.size());
        p.save();
        if (m_flip) {
            p.translate(dst.center().x() * 2, 0);
            p.scale(-1, 1);
        }
        if (zoomed)
            p.drawImage(dst, img.Image(), src);
        else
            qelm::DrawPicture(p, dst, img);
        p.restore();
    }
    if (const QRect frame = m_zoom.DragFrame(); !frame.isNull()) {
        p.setPen(QPen(Qt::green, 1, Qt::DashLine));
        p.drawRect(frame);
    }
    const int d = std::max(6, std::min(width(), height()) / 24);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    if (m_recordMark) {
        p.setBrush(QColor(230, 30, 30));
        p.drawEllipse(QRect(width() - 2 * d, d, d, d));
    }
    if (m_talkMark) {
        p.setBrush(QColor(40, 200, 60));
        p.drawEllipse(QRect(width() - 2 * d - (m_recordMark ? 2 * d : 0), d, d, d));
    }
    if (!m_lossMark.isEmpty()) {
        // The pane's text colour (0x2171F7 as the pane gives it: blue 0x21,
        // green 0x71, red 0xF7) on a dark band, over whatever picture is kept.
        QFont font = p.font();
        font.setBold(true);
        font.setPixelSize(std::max(10, std::min(height() / 8, width() / 12)));
        p.setFont(font);
        const QFontMetrics fm(font);
        const int w = std::min(width(), fm.horizontalAdvance(m_lossMark) + fm.height());
        const QRect band((width() - w) / 2, (height() - fm.height() * 3 / 2) / 2, w, fm.height() * 3 / 2);
        p.setBrush(QColor(0, 0, 0, 200));
        p.drawRect(band);
        p.setPen(QColor(0xF7, 0x71, 0x21));
        p.drawText(band, Qt::AlignCenter, m_lossMark);
    }
}

void StreamPlayerControl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    PushTargetSize();
}

void StreamPlayerControl::mousePressEvent(QMouseEvent* event)
{
    if (!m_zoom.Press(event->position().toPoint(), event->button() == Qt::LeftButton))
        QWidget::mousePressEvent(event);
}

void StreamPlayerControl::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_zoom.Move(event->position().toPoint(), PictureRect(m_shownSize), m_flip)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    PushTargetSize();
    update();
}

void StreamPlayerControl::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_zoom.Release(event->position().toPoint(), PictureRect(m_shownSize), m_flip)) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    PushTargetSize();
    update();
}
