// The playback control's worker: the thread that plays a record file read with
// libavformat, or a stream its owner feeds, decoding and pacing the frames by
// their times, and what it shares with the widget (playback_worker.h says why
// the two are apart).
#include "controls/player/playback_worker.h"

#include "controls/player/codec_names.h"
#include "controls/media_params.h"
#include "controls/player/sound_output.h"
#include "platform/logsink.h"
#include "platform/regular_file.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

using Clock = std::chrono::steady_clock;

namespace qelm {

// What the UI thread and the worker share.
struct PlayBackShared {
    ~PlayBackShared()
    {
        av_frame_free(&last);
        avformat_close_input(&fmt);
    }

    std::mutex m;
    std::condition_variable cv;

    // UI thread to worker.
    bool quit = false;
    bool paused = false;
    int stepRequests = 0;
    int32_t rate = 1;            // 1 normal, >1 factor, <-1 divisor
    bool rateChanged = false;
    int64_t seekMs = -1;         // pending seek in a file
    int32_t posBase = 0;         // stream: seconds the owner set for the next frame
    bool rebase = true;
    QSize view;                  // picture area
    bool fill = false;
    bool zoomed = false;

    // Worker to UI thread.
    qelm::Picture picture;
    AVFrame* last = nullptr;     // the frame shown, at the video size, for snapshots
    PlayBackPace shown;          // the time of the frame shown and its pacing
    int64_t frames = 0;
    int64_t audioFrames = 0;
    bool repaintPosted = false;

    // The file, handed to the worker.
    AVFormatContext* fmt = nullptr;
    int videoIndex = -1;
    int audioIndex = -1;

    // Sound, decoded by the worker while on and handed to the output by the
    // UI thread once the pictures reach its time.
    using Sound = PlayBackSound;
    std::deque<Sound> sound;
    qsizetype soundBytes = 0;
    bool soundOn = false;
    bool videoClock = true;      // false: a stream without video, its sound goes as it comes
    int64_t soundFrom = INT64_MIN;  // sound before the frame a step showed is not played

    // The fed stream.
    struct Fed {
        std::vector<uint8_t> data;
        bool video = false;
        bool key = false;
        double ms = 0;
    };
    std::deque<Fed> queue;
    size_t queueBytes = 0;
    size_t queuedVideo = 0;
    bool needKey = true;         // after an overflow, until the next key frame
    bool input = true;           // EnableStreamInput
    bool sourceHeld = false;     // the owner was asked to pause the source
    bool holdPosted = false;
    PlayBackNotify notify;       // set before the worker starts
    VideoParam video{};
    AudioParam audio{};
    bool hasVideo = false;
    bool hasAudio = false;
};

namespace {

constexpr size_t kMaxQueueFrames = 2048;
constexpr size_t kMaxQueueBytes = 64u << 20;
// Past this many queued frames (about 13 s of 25 fps video with G.711) a
// stream is shown without waiting, to catch up.
constexpr size_t kCatchUpFrames = 1024;

// Worker- and feeder-side notifications.
using Notify = PlayBackNotify;

// A paused stream asks its source to pause once this many frames wait, and
// to run again when a step leaves fewer than kStepRefill.
constexpr size_t kHoldFrames = 50;
constexpr size_t kStepRefill = 3;
// Sound is handed to the output this far ahead of the picture shown, to
// cover the time between two pictures.
constexpr int64_t kSoundLeadMs = 120;
// Decoded sound waiting for its pictures, at most (seconds).
constexpr int kSoundQueueSeconds = 4;

double RateFactor(int32_t rate) { return rate >= 1 ? double(rate) : 1.0 / double(-rate); }

// A decoder for a file's stream, or for a fed stream's video parameters.
AVCodecContext* OpenDecoder(const AVCodecParameters* par, AVCodecID id, const VideoParam* v)
{
    const AVCodec* codec = avcodec_find_decoder(par ? par->codec_id : id);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx)
        return nullptr;
    bool ok = true;
    if (par) {
        ok = avcodec_parameters_to_context(ctx, par) >= 0;
        // One thread keeps up with up to 1080p at twice the rate and costs the
        // least CPU in all; larger pictures get every core.
        ctx->thread_count = int64_t(par->width) * par->height <= 1920 * 1088 ? 1 : 0;
    } else if (v) {
        const size_t n = size_t(std::clamp<int>(v->configLength, 0, int(sizeof v->config)));
        if (n > 0) {
            ctx->extradata = static_cast<uint8_t*>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
            ok = ctx->extradata != nullptr;
            if (ok) {
                memcpy(ctx->extradata, v->config, n);
                ctx->extradata_size = int(n);
            }
        }
        ctx->thread_count = 1;  // stream frames come one by one: keep latency low
    }
    if (!ok || avcodec_open2(ctx, codec, nullptr) < 0)
        avcodec_free_context(&ctx);
    return ctx;
}

void ClearSound(PlayBackShared& sh)
{
    sh.sound.clear();
    sh.soundBytes = 0;
    sh.soundFrom = INT64_MIN;
}

// Sound of frames that steps passed over; a clock that jumped back by more
// than kStepSoundWindowMs is another clock, whose sound plays.
constexpr int64_t kStepSoundWindowMs = 10'000;
bool SteppedOver(const PlayBackShared& sh, int64_t ms)
{
    return sh.soundFrom != INT64_MIN && ms < sh.soundFrom && ms > sh.soundFrom - kStepSoundWindowMs;
}

// A step showed the frame at ms: the sound before it is dropped, as it is
// never played while stepping.
void StepSoundTo(PlayBackShared& sh, int64_t ms)
{
    sh.soundFrom = ms;
    while (!sh.sound.empty() && SteppedOver(sh, sh.sound.front().ms)) {
        sh.soundBytes -= sh.sound.front().pcm.size();
        sh.sound.pop_front();
    }
}

// Size of the picture the worker makes for the view.
QSize OutputSize(const PlayBackShared& sh, int w, int h)
{
    return qelm::ViewPictureSize(sh.view, sh.fill, sh.zoomed, QSize(w, h));
}

// Pacing and presentation of decoded frames, shared by files and streams.
// Converts a decoded audio frame and queues it for the output while sound is
// on; the oldest sound goes when the pictures do not move on.
void QueueSound(PlayBackShared& sh, qelm::PcmConverter& converter, AVFrame* f, int64_t ms)
{
    {
        std::lock_guard lk(sh.m);
        if (!sh.soundOn)
            return;
    }
    PlayBackShared::Sound chunk;
    if (!converter.Convert(f, chunk.pcm))
        return;
    chunk.ms = ms;
    chunk.rate = f->sample_rate;
    chunk.channels = f->ch_layout.nb_channels;
    const qsizetype limit = qsizetype(chunk.rate) * chunk.channels * 2 * kSoundQueueSeconds;
    std::lock_guard lk(sh.m);
    if (!sh.soundOn || sh.seekMs >= 0 || SteppedOver(sh, ms))
        return;  // off, of the place a seek leaves, or stepped over
    sh.soundBytes += chunk.pcm.size();
    sh.sound.push_back(std::move(chunk));
    while (sh.soundBytes > limit && !sh.sound.empty()) {
        sh.soundBytes -= sh.sound.front().pcm.size();
        sh.sound.pop_front();
    }
}

class Presenter {
public:
    enum Result { kShown, kDropped, kQuit };

    Presenter(PlayBackShared& sh, Notify notify, bool stream) : m_sh(sh), m_notify(std::move(notify)), m_stream(stream) {}

    // After a seek: the frame on screen at ms (the first at or after it when
    // frames state no length) is shown even when paused.
    void SkipUntil(int64_t ms)
    {
        m_skipUntil = ms;
        m_anchorMs = -1;
        m_lastSecond = -1;
    }
    bool KeyOnly() const { return m_rate >= 4; }
    int32_t Rate() const { return m_rate; }
    // The time a seek skips to, -1 when not skipping.
    int64_t SkipTarget() const { return m_skipUntil; }

    // Waits for the frame's time, then shows it; lastsMs is how long the
    // frame says it lasts (0 unknown).
    Result Present(AVFrame* f, int64_t t, int64_t lastsMs)
    {
        if (m_skipUntil >= 0) {
            // Frames before the time are passed over, but for the one still
            // on screen at it (a slow camera's picture lasts seconds).
            if (t < m_skipUntil && t + lastsMs <= m_skipUntil)
                return kDropped;
            m_seekMs = std::max(t, m_skipUntil);
            m_skipUntil = -1;
            m_showOnce = true;
        }
        std::unique_lock lk(m_sh.m);
        if (const Result r = WaitForTurn(lk, t); r != kShown)
            return r;
        m_shownLastsMs = lastsMs;
        Show(lk, f, t);
        return kShown;
    }

private:
    // Waits (the lock held, released while waiting) until the frame at t is
    // due: at once after a seek, when a step asks for it while paused, else
    // at its time at the rate. kShown when it is to be shown now.
    Result WaitForTurn(std::unique_lock<std::mutex>& lk, int64_t t)
    {
        for (;;) {
            if (m_sh.quit)
                return kQuit;
            if (m_sh.seekMs >= 0)
                return kDropped;
            if (m_sh.rateChanged) {
                m_sh.rateChanged = false;
                const bool wasKeyOnly = KeyOnly();
                m_rate = m_sh.rate;
                m_anchorMs = -1;
                // Leaving key frames only: decode again from here to have
                // every reference picture.
                if (wasKeyOnly && !KeyOnly()) {
                    m_sh.seekMs = t;
                    return kDropped;
                }
            }
            if (m_showOnce) {
                // Playing on, the clock runs from the time sought: the next
                // picture comes when it is due after that time.
                m_showOnce = false;
                return m_sh.paused ? ShowOffTheClock() : StartClock(m_seekMs, Clock::now());
            }
            if (m_sh.paused) {
                if (m_sh.stepRequests > 0) {
                    --m_sh.stepRequests;
                    StepSoundTo(m_sh, t);
                    return ShowOffTheClock();
                }
                m_anchorMs = -1;
                m_sh.cv.wait(lk);
                continue;
            }
            const auto now = Clock::now();
            const bool catchUp = m_stream && m_sh.queue.size() > kCatchUpFrames;
            if (m_anchorMs < 0 || catchUp || t < m_anchorMs)
                return StartClock(t, now);
            const auto due = m_anchorWall + std::chrono::microseconds(int64_t(double(t - m_anchorMs) * 1000.0 /
                                                                              RateFactor(m_stream ? 1 : m_rate)));
            // Far behind (a busy machine, a stalled source) or a jump in the
            // stream's clock: start counting again from this frame. A frame
            // after one that says it lasts longer (a camera's picture every
            // few seconds) is no jump while within that time.
            const double lasts = double(m_shownLastsMs) / RateFactor(m_stream ? 1 : m_rate);
            const auto ahead = std::max<std::chrono::steady_clock::duration>(
                std::chrono::seconds(3), std::chrono::microseconds(int64_t(lasts * 1000.0)));
            if (now > due + std::chrono::seconds(1) || due > now + ahead)
                return StartClock(t, now);
            if (now >= due) {
                m_due = due;
                m_at = now;
                return kShown;
            }
            m_sh.cv.wait_until(lk, due);
        }
    }

    // A new run of the clock from the frame at t, shown now.
    Result StartClock(int64_t t, Clock::time_point now)
    {
        m_anchorMs = t;
        m_anchorWall = m_due = m_at = now;
        ++m_run;
        return kShown;
    }

    // A frame shown at once and on no run of the clock: after a seek or by a
    // step. The next frame starts the clock again.
    Result ShowOffTheClock()
    {
        m_anchorMs = -1;
        m_due = m_at = Clock::now();
        ++m_run;
        return kShown;
    }

    // Makes the frame the picture shown (scaled while the lock is free) and
    // tells the widget of it and of a new second.
    void Show(std::unique_lock<std::mutex>& lk, AVFrame* f, int64_t t)
    {
        const QSize out = OutputSize(m_sh, f->width, f->height);
        lk.unlock();
        qelm::Picture img = qelm::FrameToPicture(m_scaler, f, out);
        lk.lock();
        if (!img.isNull())
            m_sh.picture = std::move(img);
        if (!m_sh.last)
            m_sh.last = av_frame_alloc();
        if (m_sh.last) {
            av_frame_unref(m_sh.last);
            if (av_frame_ref(m_sh.last, f) < 0)
                av_frame_unref(m_sh.last);
        }
        m_sh.shown = {t, m_due, m_at, m_run};
        ++m_sh.frames;
        int64_t second = t / 1000;
        if (m_stream) {
            if (m_sh.rebase) {
                m_sh.rebase = false;
                m_baseMs = t;
                m_lastSecond = -1;
            }
            second = m_sh.posBase + (t - m_baseMs) / 1000;
        }
        const bool repaint = !m_sh.repaintPosted;
        m_sh.repaintPosted = true;
        lk.unlock();
        if (repaint)
            m_notify(kNoteRepaint, 0);
        if (second != m_lastSecond) {
            m_lastSecond = second;
            m_notify(kNoteSecond, second);
        }
    }

    PlayBackShared& m_sh;
    Notify m_notify;
    bool m_stream;
    qelm::PictureScaler m_scaler;
    int32_t m_rate = 1;
    int64_t m_skipUntil = -1;
    int64_t m_seekMs = 0;  // the time the last seek showed
    bool m_showOnce = false;
    int64_t m_anchorMs = -1;
    Clock::time_point m_anchorWall;
    // The pacing of the frame let through, and the run of the clock.
    Clock::time_point m_due;
    Clock::time_point m_at;
    uint64_t m_run = 0;
    int64_t m_shownLastsMs = 0;  // how long the frame shown said it lasts
    int64_t m_baseMs = 0;
    int64_t m_lastSecond = -1;
};

// Sends one packet (null drains) and presents every frame; false when the
// worker must stop decoding this packet (quit or a new command).
template <class OnFrame>
bool DecodePacket(AVCodecContext* ctx, const AVPacket* pkt, AVFrame* f, OnFrame onFrame)
{
    const int rc = avcodec_send_packet(ctx, pkt);
    if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
        return true;  // a damaged packet: go on with the next one
    while (avcodec_receive_frame(ctx, f) >= 0) {
        const bool go = onFrame(f);
        av_frame_unref(f);
        if (!go)
            return false;
    }
    return true;
}

// Decodes one audio packet, hands each frame to onFrame and counts them.
template <class OnFrame>
void DecodeSound(PlayBackShared& sh, AVCodecContext* dec, const AVPacket* pkt, AVFrame* frame, OnFrame onFrame)
{
    int n = 0;
    DecodePacket(dec, pkt, frame, [&](AVFrame* f) {
        onFrame(f);
        return ++n, true;
    });
    std::lock_guard lk(sh.m);
    sh.audioFrames += n;
}

// A file's clock: milliseconds from its video's start, for its pictures and,
// on the pictures' clock, for its sound.
struct FileClock {
    FileClock(const AVStream* vs, const AVStream* as)
        : video(vs->time_base),
          audio(as ? as->time_base : AVRational{1, 1000}),
          start(vs->start_time != AV_NOPTS_VALUE ? vs->start_time : 0),
          startMs(av_rescale_q(start, vs->time_base, AVRational{1, 1000}))
    {
    }
    // A picture without a stamp counts as the start.
    int64_t PictureMs(const AVFrame* f) const
    {
        int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
        if (pts == AV_NOPTS_VALUE)
            pts = start;
        return av_rescale_q(pts - start, video, AVRational{1, 1000});
    }
    // How long the picture says it lasts (0 unknown).
    int64_t LastsMs(const AVFrame* f) const
    {
        return f->pkt_duration > 0 ? av_rescale_q(f->pkt_duration, video, AVRational{1, 1000}) : 0;
    }
    // -1 for sound without a stamp.
    int64_t SoundMs(const AVFrame* f) const
    {
        const int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
        return pts == AV_NOPTS_VALUE ? int64_t(-1) : av_rescale_q(pts, audio, AVRational{1, 1000}) - startMs;
    }
    // The video's stamp of a time, at or before it (a stamp of 10 s picks
    // no picture of 25 s up).
    int64_t VideoStamp(int64_t ms) const
    {
        return start + av_rescale_q_rnd(ms, AVRational{1, 1000}, video, AV_ROUND_DOWN);
    }

    AVRational video;
    AVRational audio;
    int64_t start;
    int64_t startMs;
};

// Takes the seek asked for (-1 none) into seek; at the file's end it first
// waits for one. False when the worker is to quit.
bool TakeSeek(PlayBackShared& sh, bool ended, int64_t& seek)
{
    std::unique_lock lk(sh.m);
    if (ended)
        sh.cv.wait(lk, [&] { return sh.quit || sh.seekMs >= 0; });
    if (sh.quit)
        return false;
    std::swap(seek, sh.seekMs);
    return true;
}

// Goes to the key frame at or before the time (the file's start when there
// is none) with the decoders emptied and no sound waiting.
void SeekFileTo(PlayBackShared& sh, const FileClock& clock, AVCodecContext* vdec, AVCodecContext* adec, int64_t seek)
{
    AVFormatContext* fmt = sh.fmt;
    const int64_t ts = clock.VideoStamp(seek);
    if (av_seek_frame(fmt, sh.videoIndex, ts, AVSEEK_FLAG_BACKWARD) < 0)
        av_seek_frame(fmt, sh.videoIndex, clock.start, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(vdec);
    if (adec)
        avcodec_flush_buffers(adec);
    std::lock_guard lk(sh.m);
    ClearSound(sh);
}

bool SeekPending(PlayBackShared& sh)
{
    std::lock_guard lk(sh.m);
    return sh.seekMs >= 0;
}

void RunFile(std::shared_ptr<PlayBackShared> shared, Notify notify)
{
    PlayBackShared& sh = *shared;
    AVFormatContext* fmt = sh.fmt;
    AVStream* vs = fmt->streams[sh.videoIndex];
    AVCodecContext* vdec = OpenDecoder(vs->codecpar, AV_CODEC_ID_NONE, nullptr);
    AVStream* as = sh.audioIndex >= 0 ? fmt->streams[sh.audioIndex] : nullptr;
    AVCodecContext* adec = as ? OpenDecoder(as->codecpar, AV_CODEC_ID_NONE, nullptr) : nullptr;
    const FileClock clock(vs, as);
    qelm::PcmConverter converter;
    Presenter presenter(sh, notify, false);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ended = false;
    bool quit = !vdec || !pkt || !frame;
    if (!vdec)
        PLATFORM_LOG(kLogError, "no decoder for the file's video");
    auto show = [&](AVFrame* f) {
        const Presenter::Result r = presenter.Present(f, clock.PictureMs(f), clock.LastsMs(f));
        if (r == Presenter::kQuit)
            quit = true;
        return r != Presenter::kQuit && r != Presenter::kDropped;
    };
    while (!quit) {
        int64_t seek = -1;
        if (!TakeSeek(sh, ended, seek))
            break;
        if (seek >= 0) {
            SeekFileTo(sh, clock, vdec, adec, seek);
            presenter.SkipUntil(seek);
            ended = false;
        }
        const int rc = av_read_frame(fmt, pkt);
        if (rc < 0) {
            DecodePacket(vdec, nullptr, frame, show);
            avcodec_flush_buffers(vdec);
            if (quit)
                break;
            // A seek that came while draining wins over the end.
            if (!SeekPending(sh)) {
                ended = true;
                notify(kNoteEnded, 0);
            }
            continue;
        }
        if (pkt->stream_index == sh.videoIndex) {
            if (!presenter.KeyOnly() || (pkt->flags & AV_PKT_FLAG_KEY))
                DecodePacket(vdec, pkt, frame, show);
        } else if (adec && pkt->stream_index == sh.audioIndex && presenter.Rate() == 1) {
            DecodeSound(sh, adec, pkt, frame, [&](AVFrame* f) {
                const int64_t ms = clock.SoundMs(f);
                // Sound before a seek's target belongs to pictures that are skipped.
                if (ms >= 0 && ms >= presenter.SkipTarget())
                    QueueSound(sh, converter, f, ms);
            });
        }
        av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&vdec);
    avcodec_free_context(&adec);
}

void RunStream(std::shared_ptr<PlayBackShared> shared, Notify notify)
{
    PlayBackShared& sh = *shared;
    AVCodecContext* vdec =
        sh.hasVideo ? OpenDecoder(nullptr, VideoCodecId(FixedText(sh.video.codecName, 256)), &sh.video) : nullptr;
    AVCodecContext* adec = sh.hasAudio ? qelm::OpenAudioDecoder(AudioCodecId(FixedText(sh.audio.codecName, 256)),
                                                                sh.audio.sampleRate, sh.audio.channels)
                                       : nullptr;
    qelm::PcmConverter converter;
    Presenter presenter(sh, notify, true);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool quit = !pkt || !frame;
    while (!quit) {
        PlayBackShared::Fed fed;
        {
            std::unique_lock lk(sh.m);
            sh.cv.wait(lk, [&] { return sh.quit || !sh.queue.empty(); });
            if (sh.quit)
                break;
            fed = std::move(sh.queue.front());
            sh.queue.pop_front();
            sh.queueBytes -= fed.data.size();
            sh.queuedVideo -= fed.video ? 1 : 0;
        }
        AVCodecContext* dec = fed.video ? vdec : adec;
        const size_t skip = !fed.video && dec && dec->codec_id == AV_CODEC_ID_AAC
                                ? size_t(qelm::AacPayloadOffset(fed.data.data(), int32_t(fed.data.size())))
                                : 0;
        if (!dec || fed.data.size() <= skip || av_new_packet(pkt, int(fed.data.size() - skip)) < 0)
            continue;
        memcpy(pkt->data, fed.data.data() + skip, fed.data.size() - skip);
        pkt->pts = int64_t(fed.ms);
        if (fed.key)
            pkt->flags |= AV_PKT_FLAG_KEY;
        if (fed.video) {
            DecodePacket(dec, pkt, frame, [&](AVFrame* f) {
                const int64_t t = f->pts != AV_NOPTS_VALUE ? f->pts : int64_t(fed.ms);
                const Presenter::Result r = presenter.Present(f, t, 0); // fed frames state no length
                quit = r == Presenter::kQuit;
                return !quit;
            });
        } else {
            DecodeSound(sh, dec, pkt, frame, [&](AVFrame* f) {
                QueueSound(sh, converter, f, f->pts != AV_NOPTS_VALUE ? f->pts : int64_t(fed.ms));
            });
        }
        av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&vdec);
    avcodec_free_context(&adec);
}

// Changes what the worker reads under the lock, then wakes it.
template <class Change>
void Tell(PlayBackShared& sh, Change change)
{
    {
        std::lock_guard lk(sh.m);
        change(sh);
    }
    sh.cv.notify_all();
}

} // namespace

PlayBackWorker::PlayBackWorker(bool stream) : m_sh(std::make_shared<PlayBackShared>()), m_stream(stream) {}

// The widget stops a worker before it lets it go; a feeding thread may hold
// the last reference, and then there is no thread left to join.
PlayBackWorker::~PlayBackWorker() { Stop(); }

std::shared_ptr<PlayBackWorker> PlayBackWorker::OpenFile(const char* path)
{
    std::shared_ptr<PlayBackWorker> worker;
    AVFormatContext* fmt = nullptr;
    // Only a regular file: a pipe in a record's place would hold the reader
    // (and the window that opened it) for ever.
    std::string why;
    const bool regular = path && *path && qelm::IsRegularFile(path, {}, &why);
    if (path && *path && !regular)
        PLATFORM_LOG(kLogError, "%s is not opened: %s", path, why.c_str());
    if (regular && avformat_open_input(&fmt, path, nullptr, nullptr) == 0) {
        int video = -1;
        if (avformat_find_stream_info(fmt, nullptr) >= 0)
            video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (video >= 0 && avcodec_find_decoder(fmt->streams[video]->codecpar->codec_id)) {
            worker.reset(new PlayBackWorker(false));
            const auto& sh = worker->m_sh;
            sh->fmt = fmt;
            fmt = nullptr;
            sh->videoIndex = video;
            sh->audioIndex = av_find_best_stream(sh->fmt, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
            if (sh->audioIndex >= 0 && !avcodec_find_decoder(sh->fmt->streams[sh->audioIndex]->codecpar->codec_id))
                sh->audioIndex = -1;
            const int64_t duration = sh->fmt->duration != AV_NOPTS_VALUE ? sh->fmt->duration : 0;
            worker->m_fileSeconds = int32_t(duration / AV_TIME_BASE);
        }
    }
    avformat_close_input(&fmt);
    return worker;
}

std::shared_ptr<PlayBackWorker> PlayBackWorker::ForStream(const VideoParam* video, const AudioParam* audio,
                                                          int32_t position)
{
    std::shared_ptr<PlayBackWorker> worker(new PlayBackWorker(true));
    const auto& sh = worker->m_sh;
    if (video)
        sh->video = *video;
    if (audio)
        sh->audio = *audio;
    sh->hasVideo = video && sh->video.codecName[0];
    sh->hasAudio = audio && sh->audio.codecName[0];
    sh->videoClock = sh->hasVideo;
    const bool known = !sh->hasVideo || VideoCodecId(FixedText(sh->video.codecName, 256)) != AV_CODEC_ID_NONE;
    if (!known)
        return nullptr;
    if (position >= 0)
        sh->posBase = position;
    return worker;
}

void PlayBackWorker::Start(PlayBackNotify notify, bool sound)
{
    {
        std::lock_guard lk(m_sh->m);
        m_sh->notify = notify;
        m_sh->soundOn = sound;
    }
    auto shared = m_sh;
    m_thread = std::thread(m_stream ? RunStream : RunFile, std::move(shared), std::move(notify));
}

void PlayBackWorker::Stop()
{
    Tell(*m_sh, [](PlayBackShared& sh) {
        sh.quit = true;
        sh.notify = nullptr;
    });
    if (m_thread.joinable())
        m_thread.join();
}

void PlayBackWorker::SetView(QSize area, bool fill, bool zoomed)
{
    Tell(*m_sh, [&](PlayBackShared& sh) {
        sh.view = area;
        sh.fill = fill;
        sh.zoomed = zoomed;
    });
}

void PlayBackWorker::SetRate(int32_t rate)
{
    Tell(*m_sh, [&](PlayBackShared& sh) {
        sh.rate = rate;
        sh.rateChanged = true;
    });
}

void PlayBackWorker::SetSound(bool on)
{
    std::lock_guard lk(m_sh->m);
    m_sh->soundOn = on;
    if (!on)
        ClearSound(*m_sh);
}

void PlayBackWorker::SetPosition(int32_t seconds)
{
    Tell(*m_sh, [&](PlayBackShared& sh) {
        if (m_stream) {
            sh.posBase = seconds;
            sh.rebase = true;
        } else {
            sh.seekMs = int64_t(std::max(0, seconds)) * 1000;
            ClearSound(sh);
        }
    });
}

void PlayBackWorker::SetInput(bool on)
{
    std::lock_guard lk(m_sh->m);
    m_sh->input = on;
}

bool PlayBackWorker::TogglePause()
{
    bool paused = false;
    Tell(*m_sh, [&](PlayBackShared& sh) {
        sh.paused = !sh.paused;
        paused = sh.paused;
    });
    return paused;
}

void PlayBackWorker::Step()
{
    Tell(*m_sh, [](PlayBackShared& sh) {
        sh.paused = true;
        ++sh.stepRequests;
    });
}

void PlayBackWorker::Unpause()
{
    std::lock_guard lk(m_sh->m);
    m_sh->paused = false;
}

void PlayBackWorker::HoldPictures(bool paused)
{
    Tell(*m_sh, [&](PlayBackShared& sh) {
        sh.paused = paused;
        sh.stepRequests = 0;
        sh.sourceHeld = paused;
    });
}

// Frames enough wait: the source rests. Too few: it runs until kHoldFrames
// wait (kNoteHold) or the next step.
SourceAsk PlayBackWorker::StepStream()
{
    SourceAsk ask = SourceAsk::kNone;
    Tell(*m_sh, [&](PlayBackShared& sh) {
        sh.paused = true;
        ++sh.stepRequests;
        const bool enough = sh.queuedVideo >= kStepRefill;
        if (enough && !sh.sourceHeld && sh.input)
            ask = SourceAsk::kPause;
        else if (!enough && sh.sourceHeld)
            ask = SourceAsk::kContinue;
        if (ask != SourceAsk::kNone)
            sh.sourceHeld = ask == SourceAsk::kPause;
    });
    return ask;
}

bool PlayBackWorker::TakeHold()
{
    std::lock_guard lk(m_sh->m);
    m_sh->holdPosted = false;
    const bool hold = m_sh->paused && !m_sh->sourceHeld && m_sh->queuedVideo >= kHoldFrames;
    if (hold)
        m_sh->sourceHeld = true;
    return hold;
}

std::vector<PlayBackSound> PlayBackWorker::TakeDueSound(int32_t rate, bool paused)
{
    std::vector<PlayBackSound> due;
    std::lock_guard lk(m_sh->m);
    PlayBackShared& sh = *m_sh;
    if (rate != 1) {
        ClearSound(sh);  // no sound at another rate
    } else if (!paused && sh.seekMs < 0) {
        // Up to the picture shown and a little beyond.
        const int64_t clock = sh.shown.ms;
        while (!sh.sound.empty()) {
            PlayBackShared::Sound& next = sh.sound.front();
            if (sh.videoClock && (clock < 0 || next.ms > clock + kSoundLeadMs))
                break;
            sh.soundBytes -= next.pcm.size();
            due.push_back(std::move(next));
            sh.sound.pop_front();
        }
    }
    return due;
}

void PlayBackWorker::PictureNoticed()
{
    std::lock_guard lk(m_sh->m);
    m_sh->repaintPosted = false;
}

int32_t PlayBackWorker::Queue(bool video, const uint8_t* data, int32_t length, const MediaFrameHeader& h)
{
    PlayBackShared* sh = m_sh.get();
    {
        std::lock_guard lk(sh->m);
        if (!sh->input)
            return -1;
        if (sh->queue.size() >= kMaxQueueFrames || sh->queueBytes + size_t(length) > kMaxQueueBytes) {
            // Video then waits for a key frame: the frames it would follow are lost.
            if (video)
                sh->needKey = true;
            return -1;
        }
        if (video) {
            if (sh->needKey && !h.keyFrame)
                return -1;
            sh->needKey = false;
            ++sh->queuedVideo;
        }
        sh->queue.push_back({std::vector<uint8_t>(data, data + length), video, video && h.keyFrame != 0, h.timeStamp});
        sh->queueBytes += size_t(length);
        // Paused with frames enough for the steps to come: the source may rest.
        // Posted under the lock: Stop withdraws notify before the control can go.
        if (sh->paused && !sh->sourceHeld && !sh->holdPosted && sh->queuedVideo >= kHoldFrames && sh->notify) {
            sh->holdPosted = true;
            sh->notify(kNoteHold, 0);
        }
    }
    sh->cv.notify_all();
    return 0;
}

Picture PlayBackWorker::CurrentPicture() const
{
    std::lock_guard lk(m_sh->m);
    return m_sh->picture;  // shared, not copied
}

int64_t PlayBackWorker::FramesShown() const
{
    std::lock_guard lk(m_sh->m);
    return m_sh->frames;
}

int64_t PlayBackWorker::ShownTime() const
{
    std::lock_guard lk(m_sh->m);
    return m_sh->shown.ms;
}

PlayBackPace PlayBackWorker::ShownPace() const
{
    std::lock_guard lk(m_sh->m);
    return m_sh->shown;
}

// A reference to the frame shown (width 0 when there is none), or null.
AVFrame* PlayBackWorker::RefShownFrame() const
{
    AVFrame* f = av_frame_alloc();
    {
        std::lock_guard lk(m_sh->m);
        if (f && m_sh->last && m_sh->last->width > 0 && av_frame_ref(f, m_sh->last) < 0)
            av_frame_unref(f);
    }
    return f;
}

QImage PlayBackWorker::ShownImage() const
{
    AVFrame* f = RefShownFrame();
    QImage img;
    if (f && f->width > 0) {
        qelm::PictureScaler scaler;
        img = qelm::FrameToImage(scaler, f, QSize(f->width, f->height));
    }
    av_frame_free(&f);
    return img;
}

bool PlayBackWorker::SaveShown(const QString& path) const
{
    AVFrame* f = RefShownFrame();
    const bool ok = f && f->width > 0 && qelm::SaveFrameSnapshot(f, path, "JPG");
    av_frame_free(&f);
    return ok;
}

} // namespace qelm
