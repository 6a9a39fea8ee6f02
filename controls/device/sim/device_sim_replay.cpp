// The device simulator's replays: a device file, or a recorder channel's
// files from a time, read from their real source files with libavformat and
// streamed as paced replay blocks (event 5) from a worker thread.
#include "controls/device/sim/device_sim.h"

#include "controls/journal.h"
#include "controls/media_params.h"

#include <QByteArray>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>

namespace {

using Clock = std::chrono::steady_clock;
using CorePtr = std::shared_ptr<ISimSessions>;

// Each replay block starts with this many bytes, zero except for the kind at kKindByte. The media
// data follows directly.
constexpr int kHeadSize = 20;
constexpr int kKindByte = 14;
constexpr int kReplayDataType = 4;      // event 5 type of replay blocks
constexpr int kNvrEndCode = 7;          // event 7: the recorder replay ended
constexpr int kCmdContinue = 1, kCmdPause = 2, kCmdStop = 3, kCmdFast = 4, kCmdStopReplay = 7, kCmdSlow = 8,
              kCmdSeek = 9, kCmdNormal = 12;

std::string Str(const char* s)
{
    // Constructing std::string from a null pointer is undefined, so null becomes an empty string,
    // which then matches or parses like any other text.
    return s ? std::string(s) : std::string();
}

// Seconds since midnight of "YYYYmmdd HH:MM:SS"; -1 when malformed.
int StartSecond(const std::string& t)
{
    int h = 0, m = 0, s = 0;
    // Offset 9 skips the eight date digits and the space. "01:02:03" there gives 3600 + 120 + 3 =
    // 3723.
    if (t.size() < 17 || std::sscanf(t.c_str() + 9, "%2d:%2d:%2d", &h, &m, &s) != 3)
        return -1;
    return h * 3600 + m * 60 + s;
}

// "YYYYmmddHHMMSS" -> date "YYYYmmdd" and second of the day; false when malformed.
bool ParseTime(const std::string& t, std::string* date, int* second)
{
    int h = 0, m = 0, s = 0;
    // The range check rejects times such as 24:00:00. The outputs are written only after it has
    // passed, so on failure the caller's values stay untouched.
    if (t.size() < 14 || std::sscanf(t.c_str() + 8, "%2d%2d%2d", &h, &m, &s) != 3 || h > 23 || m > 59 || s > 59)
        return false;
    *date = t.substr(0, 8);
    *second = h * 3600 + m * 60 + s;
    return true;
}

// One open source: its streams, the bitstream filter that turns the video
// into Annex B, and the parameters a player needs.
struct Source {
    // Both pointers are owned and released by the destructor, so a Source must not be copied. A
    // null bsf means packets go out as they are read.
    AVFormatContext* fc = nullptr;
    AVBSFContext* bsf = nullptr;
    // -1 marks a stream the file doesn't have. Packet stream indexes are never negative, so the
    // comparisons in Stream then simply fail.
    int video = -1, audio = -1;
    VideoParam vp{};
    AudioParam ap{};
    int seconds = 0;

    ~Source()
    {
        // Both calls accept a null pointer, so this also cleans up after an Open that failed
        // halfway.
        av_bsf_free(&bsf);
        avformat_close_input(&fc);
    }

    bool Open(const std::string& path)
    {
        if (path.empty() || avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0)
            return false;
        if (avformat_find_stream_info(fc, nullptr) < 0)
            return false;
        video = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        audio = av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        // A file with either video or audio is enough. Only one with neither is refused.
        if (video < 0 && audio < 0)
            return false;
        // The duration is in microseconds and is cut to whole seconds: 12.9 s gives 12. An unknown
        // duration is negative and leaves 0, which StartFileReplay takes as a cue to keep the
        // recorded length.
        if (fc->duration > 0)
            seconds = int(fc->duration / AV_TIME_BASE);
        if (video >= 0) {
            const AVCodecParameters* par = fc->streams[video]->codecpar;
            // Other codecs get an empty name. StartNvrReplay tests the first character of this
            // name to decide whether it has parameters to post.
            const char* name = par->codec_id == AV_CODEC_ID_H264   ? "H264"
                               : par->codec_id == AV_CODEC_ID_HEVC ? "H265"
                               : par->codec_id == AV_CODEC_ID_MPEG4 ? "MPEG4"
                                                                    : "";
            std::snprintf(vp.codecName, sizeof vp.codecName, "%s", name);
            vp.width = par->width;
            vp.height = par->height;
            const AVRational fr = fc->streams[video]->avg_frame_rate;
            // Integer division cuts 30000/1001 to 29, and rates below one frame per second are
            // raised to 1. Without a usable rate, 25 is assumed.
            vp.frameRate = fr.den > 0 ? std::max(1, fr.num / fr.den) : 25;
            // FFmpeg's bit rate has 64 bits, so it is capped before narrowing to avoid wrapping to
            // a wrong value.
            vp.bitRate = int32_t(std::min<int64_t>(par->bit_rate, INT32_MAX));
            const char* filter = par->codec_id == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
                                 : par->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
                                                                     : nullptr;
            const AVBitStreamFilter* f = filter ? av_bsf_get_by_name(filter) : nullptr;
            if (f && av_bsf_alloc(f, &bsf) == 0) {
                avcodec_parameters_copy(bsf->par_in, par);
                bsf->time_base_in = fc->streams[video]->time_base;
                // Freeing also resets the pointer to null, so after a failed init the code below
                // and Stream both fall back to the unfiltered path.
                if (av_bsf_init(bsf) < 0)
                    av_bsf_free(&bsf);
            }
            // The filter fills par_out during init, so it can be read only after that. The config
            // is copied only when it begins with two zero bytes, as an Annex B start code does. An
            // MP4 style record, which begins with a version byte of 1, is left out.
            const AVCodecParameters* out = bsf ? bsf->par_out : par;
            if (out->extradata && out->extradata_size >= 4 && out->extradata[0] == 0 && out->extradata[1] == 0) {
                // Longer parameter sets are cut to the size of the fixed array.
                const int n = std::min(out->extradata_size, int(sizeof vp.config));
                std::memcpy(vp.config, out->extradata, size_t(n));
                vp.configLength = int16_t(n);
            }
        }
        if (audio >= 0) {
            const AVCodecParameters* par = fc->streams[audio]->codecpar;
            const bool alaw = par->codec_id == AV_CODEC_ID_PCM_ALAW;
            const bool g711 = par->codec_id == AV_CODEC_ID_PCM_MULAW || alaw;
            std::snprintf(ap.codecName, sizeof ap.codecName, "%s",
                          alaw ? "G711A" : g711 ? "G711" : par->codec_id == AV_CODEC_ID_AAC ? "AAC" : "");
            ap.sampleRate = par->sample_rate;
            // G.711 carries 8 bits per sample. Every other codec is reported with 16.
            ap.bitsPerSample = g711 ? 8 : 16;
            ap.channels = par->ch_layout.nb_channels;
        }
        return true;
    }

    // Milliseconds of a packet of stream s.
    int64_t Ms(const AVPacket* pkt) const
    {
        // The presentation time is preferred, then the decoding time. A packet with neither counts
        // as time 0.
        const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (ts == AV_NOPTS_VALUE)
            return 0;
        const AVStream* st = fc->streams[pkt->stream_index];
        int64_t ms = av_rescale_q(ts, st->time_base, AVRational{1, 1000});
        // Makes times relative to the stream's start: with a start at 5000 ms, a packet at 5040 ms
        // yields 40. The clamp below catches packets lying before the start.
        if (st->start_time != AV_NOPTS_VALUE)
            ms -= av_rescale_q(st->start_time, st->time_base, AVRational{1, 1000});
        return std::max<int64_t>(0, ms);
    }

    void SeekMs(int64_t ms)
    {
        // Stream index -1 makes the timestamp count in AV_TIME_BASE units, hence the rescale. The
        // backward flag lands at or before the target, which lets Stream find a key frame to begin
        // with.
        av_seek_frame(fc, -1, av_rescale(ms, AV_TIME_BASE, 1000), AVSEEK_FLAG_BACKWARD);
        if (bsf)
            av_bsf_flush(bsf);
    }
};

std::string ParamsXml(const VideoParam& v, const AudioParam& a, int seconds)
{
    // The structs travel as their raw bytes in base64, so whoever decodes them needs the same
    // struct layout.
    const QByteArray vb = QByteArray(reinterpret_cast<const char*>(&v), sizeof v).toBase64();
    const QByteArray ab = QByteArray(reinterpret_cast<const char*>(&a), sizeof a).toBase64();
    return "<xml><VideoParam>" + vb.toStdString() + "</VideoParam><AudioParam>" + ab.toStdString() +
           "</AudioParam><VideoSeconds>" + std::to_string(seconds) + "</VideoSeconds></xml>";
}


} // namespace

// One streaming replay and its worker.
struct ReplaySession {
    // Set by the control's calls, read by the worker.
    std::mutex mutex;
    // Notified by Command. The worker waits on it in WaitUntil, both while paused and between
    // packets.
    std::condition_variable cv;
    bool stop = false;
    bool paused = false;
    // Speed as a fraction: 4/1 is four times as fast, 1/4 a quarter of normal.
    int speedNum = 1, speedDen = 1;
    // Any value of 0 or more is a pending seek, and WaitUntil refuses to go on while one is
    // pending. Run must reset it to -1 when it takes the seek over.
    int64_t seekSecond = -1;     // recorder: second of the day; file: second of the file

    // The fields from here to startSecond are filled in before the worker starts and not changed
    // afterwards, so the worker reads them without the lock.
    CorePtr core;
    int32_t id = 0;
    bool nvr = false;
    int32_t channel = 0;
    std::string address;
    int32_t port = 0;
    std::vector<SimRecordFile> files;  // file replay: one; recorder: the channel's day in time order
    int64_t startSecond = 0;           // recorder: second of the day to start from
    std::thread worker;

    void Command(int code, int value, int64_t seek)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            switch (code) {
            case kCmdContinue: paused = false; break;
            case kCmdPause: paused = true; break;
            case kCmdStop:
            case kCmdStopReplay: stop = true; break;
            case kCmdFast:
                // Value 0 pauses and 1 resumes, both without touching the speed. Larger values set
                // the factor, capped at 32.
                if (value == 0)
                    paused = true;
                else if (value == 1)
                    paused = false;
                else if (value > 1)
                    speedNum = std::min(value, 32), speedDen = 1;
                break;
            case kCmdSlow:
                if (value > 1)
                    speedNum = 1, speedDen = std::min(value, 32);
                break;
            // Restores the speed only. A paused replay stays paused until a continue.
            case kCmdNormal: speedNum = speedDen = 1; break;
            case kCmdSeek: seekSecond = seek; break;
            default: break;
            }
        }
        // Wakes a worker that is paused or waiting for the next packet, so a command takes effect
        // at once instead of when that packet is due.
        cv.notify_all();
    }

    void Stop()
    {
        Command(kCmdStop, 0, -1);
        // Joining means no event of this replay is posted after Stop returns. It must not run on
        // the worker itself, which can't join itself. The check allows a second call and a session
        // that was never started.
        if (worker.joinable())
            worker.join();
    }

    // Waits until media time `ms` (scaled by the speed) is due; false on stop
    // or a seek.
    bool WaitUntil(Clock::time_point& base, int64_t& baseMs, int64_t ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // Tested before the pause, so a paused replay can still be stopped or moved. The seek
            // is only looked at here, and Run clears it.
            if (stop || seekSecond >= 0)
                return false;
            if (paused) {
                cv.wait(lock);
                // Restarts the clock at the current packet. Without this the time spent paused
                // would count as elapsed, and the following packets would rush out to catch up.
                base = Clock::now();
                baseMs = ms;
                continue;
            }
            // A packet 400 ms after the base is due after 100 ms at speed 4/1 and after 800 ms at
            // 1/2. Multiplying before dividing keeps the microseconds.
            const auto due = base + std::chrono::microseconds((ms - baseMs) * 1000 * speedDen / speedNum);
            if (Clock::now() >= due)
                return true;
            // May wake early through Command, so the loop checks stop, seek, pause and the
            // possibly changed speed again.
            cv.wait_until(lock, due);
        }
    }

    void Send(int kind, const uint8_t* data, int size, int keyFrame, double stampMs)
    {
        SimEvent e;
        e.kind = 5;
        e.a = 0;
        e.b = kReplayDataType;
        e.bytes.assign(kHeadSize, 0);
        e.bytes[kKindByte] = uint8_t(kind);
        // The payload is copied behind the head, so the caller may release its packet as soon as
        // Send returns.
        e.bytes.insert(e.bytes.end(), data, data + size);
        MediaFrameHeader h{};
        h.keyFrame = keyFrame;
        h.timeStamp = stampMs;
        e.header.resize(sizeof h);
        // The frame header travels as the raw bytes of the struct. Fields not set above are zero.
        std::memcpy(e.header.data(), &h, sizeof h);
        simdetail::PostEvent(core, id, std::move(e));
    }

    // Streams one source from offsetMs; false when stopped. A seek leaves
    // seekSecond set for the caller.
    bool Stream(Source& src, int64_t offsetMs, int64_t dayBaseMs)
    {
        // Seeking first lets Run call Stream again on the same open source after a seek.
        src.SeekMs(offsetMs);
        AVPacket* pkt = av_packet_alloc();
        Clock::time_point base = Clock::now();
        int64_t baseMs = -1;
        bool ok = true;
        // Any negative result ends the loop, so a read error is treated like the end of the file
        // and Stream returns true.
        while (av_read_frame(src.fc, pkt) >= 0) {
            const bool isVideo = pkt->stream_index == src.video;
            const bool isAudio = pkt->stream_index == src.audio;
            if (!isVideo && !isAudio) {
                av_packet_unref(pkt);
                continue;
            }
            const int64_t ms = src.Ms(pkt);
            // The backward seek may land early. Packets before the offset are dropped, except
            // video key frames, which a decoder needs to start from: with an offset of 5000 ms, a
            // key frame at 4000 is sent, but audio at 4500 is not.
            if (ms < offsetMs && !(isVideo && (pkt->flags & AV_PKT_FLAG_KEY))) {
                av_packet_unref(pkt);
                continue;
            }
            // The first packet kept sets the media base, so it is due immediately and later ones
            // are paced relative to it.
            if (baseMs < 0)
                baseMs = ms;
            if (!WaitUntil(base, baseMs, ms)) {
                av_packet_unref(pkt);
                ok = false;
                break;
            }
            // Has to be read before the filter gets the packet, because a successful send moves
            // its content away and leaves it blank.
            const int key = pkt->flags & AV_PKT_FLAG_KEY ? 1 : 0;
            // Recorder replays mark video as 2 and audio as 3, file replays use 0 and 1.
            const int kind = nvr ? (isVideo ? 2 : 3) : (isVideo ? 0 : 1);
            if (isVideo && src.bsf) {
                // After a successful send the blank packet is free to receive the output. The
                // inner loop drains the filter, since it may give any number of packets for one
                // input.
                if (av_bsf_send_packet(src.bsf, pkt) == 0)
                    while (av_bsf_receive_packet(src.bsf, pkt) == 0) {
                        // For a recorder the stamp is the time of day: a file starting at 01:00:00
                        // stamps its packet at 40 ms with 3600040. File replays pass 0 as the day
                        // base and so count from the file's start.
                        Send(kind, pkt->data, pkt->size, key, double(dayBaseMs + ms));
                        av_packet_unref(pkt);
                    }
            } else {
                Send(kind, pkt->data, pkt->size, key, double(dayBaseMs + ms));
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        return ok;
    }

    void Run()
    {
        if (!nvr) {
            Source src;
            if (!files.empty() && src.Open(files[0].source)) {
                for (;;) {
                    int64_t offset = 0;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        // The seek is taken and cleared under one lock. Left set, it would make
                        // the next WaitUntil fail at once.
                        if (seekSecond >= 0)
                            offset = seekSecond * 1000, seekSecond = -1;
                    }
                    // True means the file played to its end, so the worker finishes. A file replay
                    // posts no end event.
                    if (Stream(src, offset, 0))
                        break;
                    std::lock_guard<std::mutex> lock(mutex);
                    if (stop)
                        break;
                }
            }
            return;
        }
        int64_t from = startSecond;
        for (;;) {
            bool restarted = false;
            for (const SimRecordFile& f : files) {
                const int start = StartSecond(f.start);
                // Skips files that end at or before the wanted second: a start at 3600 with 600
                // seconds is over for a from of 4200. An unreadable start time is skipped too.
                if (start < 0 || start + f.seconds <= from)
                    continue;
                Source src;
                if (!src.Open(f.source))
                    continue;
                // From 3900 in a file starting at 3600 gives 300000 ms. If the file starts later
                // than the wanted second, it plays from its beginning, so gaps in the recording
                // are jumped over.
                const int64_t offset = from > start ? (from - start) * 1000 : 0;
                if (!Stream(src, offset, int64_t(start) * 1000)) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (stop)
                        return;
                    // A false from Stream without a stop means a seek. The walk restarts at the
                    // first file, because the new time may lie before the current one.
                    from = seekSecond;
                    seekSecond = -1;
                    restarted = true;
                    break;
                }
                // Moves on to where this file ended. If the next one overlaps, for example
                // starting at 4190 when this ended at 4200, it begins 10 seconds in.
                from = start + f.seconds;
            }
            // A full pass without a seek means the day's files are used up.
            if (!restarted)
                break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A replay that was stopped ends silently. The end event below is only for one that
            // ran out of files.
            if (stop)
                return;
        }
        simdetail::PostEvent(core, id, SimEvent{7, kNvrEndCode, channel, {}, {}, {}});
    }
};

struct SimWorkers::Replays {
    std::mutex mutex;
    // The map keeps a session until it is taken out, even when its worker has already finished, so
    // the thread is still joined later.
    std::map<std::pair<int32_t, int32_t>, std::shared_ptr<ReplaySession>> sessions; // (id, channel; 0 file)

    ~Replays()
    {
        // Every worker must be joined here, since destroying a std::thread that is still joinable
        // terminates the program.
        for (auto& [key, s] : sessions)
            End(s);
    }

    static void End(const std::shared_ptr<ReplaySession>& s)
    {
        // Accepts null so that the result of Take can be passed straight in.
        if (!s)
            return;
        s->Stop();
        // Releases the count taken in Start, and only after the worker has ended, so the device
        // counts as busy until then.
        if (s->nvr)
            DeviceSimulator::Instance().SetActivity(s->address, s->port, DeviceSimulator::kActivityNvrReplay, false);
    }

    std::shared_ptr<ReplaySession> Take(int32_t id, int32_t channel)
    {
        // Only the removal happens under the lock. The caller joins the worker afterwards, so
        // other replays aren't blocked while it ends.
        std::lock_guard<std::mutex> lock(mutex);
        auto it = sessions.find({id, channel});
        if (it == sessions.end())
            return nullptr;
        auto s = it->second;
        sessions.erase(it);
        return s;
    }

    std::shared_ptr<ReplaySession> Find(int32_t id, int32_t channel)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = sessions.find({id, channel});
        // The returned shared pointer keeps the session alive even if another thread takes it out
        // of the map meanwhile.
        return it == sessions.end() ? nullptr : it->second;
    }

    void Start(const std::shared_ptr<ReplaySession>& s)
    {
        // Ends a running replay with the same key first, so its last events come before those of
        // the new one and its activity count is given back.
        End(Take(s->id, s->nvr ? s->channel : 0));
        if (s->nvr)
            DeviceSimulator::Instance().SetActivity(s->address, s->port, DeviceSimulator::kActivityNvrReplay, true);
        // The lambda holds its own reference, so the session lives at least as long as the worker
        // runs.
        s->worker = std::thread([s] { s->Run(); });
        std::lock_guard<std::mutex> lock(mutex);
        sessions[{s->id, s->nvr ? s->channel : 0}] = s;
    }
};

namespace {

// Counted, so that two downloads on one device each hold it busy. Never
// destroyed: workers may still end after static destruction began.
struct ActivityTable {
    std::mutex mutex;
    std::map<std::tuple<std::string, int32_t, int32_t>, int32_t> count;
};
ActivityTable& Activities()
{
    static ActivityTable* table = new ActivityTable;
    return *table;
}

std::shared_ptr<SimWorkers::Replays>& ReplaysOf(std::shared_ptr<SimWorkers::Replays>& r)
{
    // Created on the first replay. The control methods check for null instead of calling this, as
    // there is nothing to control before that.
    if (!r)
        r = std::make_shared<SimWorkers::Replays>();
    return r;
}

} // namespace

void DeviceSimulator::SetActivity(const std::string& address, int32_t port, Activity what, bool on)
{
    ActivityTable& t = Activities();
    std::lock_guard<std::mutex> lock(t.mutex);
    int32_t& n = t.count[{address, port, int32_t(what)}];
    // Two starts and one end leave 1, so the device is still busy. An end without a start stays at
    // 0 instead of going negative and swallowing a later start.
    n = std::max(0, n + (on ? 1 : -1));
}

bool DeviceSimulator::HasActivity(const std::string& address, int32_t port, Activity what) const
{
    ActivityTable& t = Activities();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Uses find rather than operator[], so that merely asking adds no entry to the table.
    auto it = t.count.find({address, port, int32_t(what)});
    return it != t.count.end() && it->second > 0;
}

int32_t SimWorkers::StartFileReplay(int32_t auxPtzId, const char* remotePath)
{
    const std::optional<SimDevice> dev = simdetail::OnlineDevice(*m_core, auxPtzId);
    const SimRecordFile* file = nullptr;
    if (dev)
        for (const SimRecordFile& f : dev->files)
            if (f.path == Str(remotePath))
                file = &f;
    const int32_t result = file ? 0 : -1;
    // Journaled before the early return, so refused calls are recorded too.
    qelm::Journal::Call("CAuxPtzCtrl::StartFileReplay", {auxPtzId, remotePath}, result);
    if (!file)
        return result;
    auto s = std::make_shared<ReplaySession>();
    s->core = m_core;
    s->id = auxPtzId;
    s->files.push_back(*file);
    s->address = dev->address;
    s->port = dev->port;
    // Opened here only to read the parameters and length. The worker opens the file again for
    // itself.
    Source src;
    VideoParam v{};
    AudioParam a{};
    int seconds = file->seconds;
    if (src.Open(file->source)) {
        v = src.vp;
        a = src.ap;
        if (src.seconds > 0)
            seconds = src.seconds;
    } else {
        // No real source: parameters only, as a device without the file's media would.
        std::snprintf(v.codecName, sizeof v.codecName, "%s", "H264");
        v.width = 1280;
        v.height = 720;
        v.frameRate = 25;
    }
    // Posted before the worker starts, so that the parameters are on their way ahead of the first
    // block.
    simdetail::PostEvent(m_core, auxPtzId, simdetail::TextEvent(6, 1, ParamsXml(v, a, seconds)));
    // Without a source file there is nothing to stream, yet the call still succeeds and the
    // parameters have been sent.
    if (!file->source.empty())
        ReplaysOf(m_replays)->Start(s);
    return result;
}

int32_t SimWorkers::ControlReplay(int32_t auxPtzId, int32_t code, int32_t value)
{
    qelm::Journal::Call("CAuxPtzCtrl::ControlReplay", {auxPtzId, code, value}, 0);
    if (!m_replays)
        return 0;
    // Stopping takes the session out and waits for its worker. All other codes only change its
    // state and return at once.
    if (code == kCmdStopReplay || code == kCmdStop)
        Replays::End(m_replays->Take(auxPtzId, 0));
    else if (auto s = m_replays->Find(auxPtzId, 0))
        s->Command(code, value, code == kCmdSeek ? value : -1);
    return 0;
}

int32_t SimWorkers::StartNvrReplay(int32_t auxPtzId, int32_t channel, const char* time)
{
    const std::optional<SimDevice> dev = simdetail::OnlineDevice(*m_core, auxPtzId);
    std::string date;
    int second = 0;
    // Short-circuiting leaves the time unparsed when the device isn't online. Both cases give -1.
    int32_t result = dev && ParseTime(Str(time), &date, &second) ? 0 : -1;
    if (result == 0 && DeviceSimulator::Instance().HasActivity(dev->address, dev->port,
                                                               DeviceSimulator::kActivityTimeDownload))
        result = -6;
    qelm::Journal::Call("CAuxPtzCtrl::StartNvrReplay", {auxPtzId, channel, time}, result);
    if (result != 0)
        return result;
    auto s = std::make_shared<ReplaySession>();
    s->core = m_core;
    s->id = auxPtzId;
    s->nvr = true;
    s->channel = channel;
    s->address = dev->address;
    s->port = dev->port;
    s->startSecond = second;
    for (const SimRecordFile& f : dev->files)
        if (f.channel == channel && f.start.compare(0, 8, date) == 0 && !f.source.empty())
            s->files.push_back(f);
    // Run relies on this order as it moves from file to file. The start texts have a fixed width,
    // so comparing them as text orders them by time.
    std::sort(s->files.begin(), s->files.end(),
              [](const SimRecordFile& a, const SimRecordFile& b) { return a.start < b.start; });
    VideoParam v{};
    AudioParam a{};
    for (const SimRecordFile& f : s->files) {
        Source src;
        // The parameters come from the first file that reaches past the wanted second and can be
        // opened, the same test Run uses to pick its first file.
        if (StartSecond(f.start) + f.seconds > second && src.Open(f.source)) {
            v = src.vp;
            a = src.ap;
            break;
        }
    }
    // If no file supplied a codec name, no parameters are posted. The session starts all the same,
    // and with nothing to play its worker goes straight to the end event.
    if (v.codecName[0])
        simdetail::PostEvent(m_core, auxPtzId, simdetail::TextEvent(6, 4, ParamsXml(v, a, 0)));
    ReplaysOf(m_replays)->Start(s);
    return result;
}

int32_t SimWorkers::ControlNvrReplay(int32_t auxPtzId, int32_t a, int32_t b, int32_t c, const char* time)
{
    qelm::Journal::Call("CAuxPtzCtrl::ControlNvrReplay", {auxPtzId, a, b, c, time}, 0);
    if (!m_replays)
        return 0;
    if (b == kCmdStopReplay || b == kCmdStop) {
        // Here a selects the channel, b is the command code and c its value.
        Replays::End(m_replays->Take(auxPtzId, a));
        return 0;
    }
    auto s = m_replays->Find(auxPtzId, a);
    if (!s)
        return 0;
    std::string date;
    int second = -1;
    // A seek needs a full, valid time, but only its second of the day is used: the session holds
    // the files of one day. For other codes second stays -1 and is ignored.
    if (b == kCmdSeek && !ParseTime(Str(time), &date, &second))
        return 0;
    s->Command(b, c, second);
    return 0;
}
