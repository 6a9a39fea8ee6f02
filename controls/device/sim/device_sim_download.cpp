// The simulated devices' downloads: a device file copied from its source, and
// a recorder channel's time span remuxed from its sources into one MP4.
#include "controls/device/sim/device_sim.h"

#include "controls/journal.h"
#include "platform/logsink.h"

#include <QDateTime>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>
#include <thread>
#include <vector>

namespace {

using CorePtr = std::shared_ptr<ISimSessions>;

// A worker thread and the flag that asks it to end. The thread holds its own reference to the
// flag, so the Job can be moved between a local and a map while the worker runs. Finish must come
// before destruction: destroying a joinable std::thread terminates the program.
struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// Blocks until the worker has returned, which happens soon after it next polls the flag. A Job
// whose thread was never started passes straight through.
void Finish(Job& job)
{
    job.stop->store(true);
    if (job.thread.joinable())
        job.thread.join();
}

SimEvent StatusEvent(int32_t type, std::string text = {}) { return simdetail::TextEvent(1, type, std::move(text)); }

SimEvent ProgressEvent(int32_t value) { return simdetail::TextEvent(8, value); }

std::string ProgressText(uint64_t done, uint64_t total)
{
    return "<RESPONSE_PARAM start=\"" + std::to_string(done) + "\" filesize=\"" + std::to_string(total) + "\" />";
}

// Copies src to dst in blocks, reporting each; ends with 16 or 17, or silently when stopped.
void CopyFile(const CorePtr& core, int32_t id, std::string src, std::string dst,
              std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<int32_t>> percent)
{
    std::ifstream in(src, std::ios::binary);
    std::error_code ec;
    const uintmax_t size = in ? std::filesystem::file_size(src, ec) : 0;
    const uint64_t total = ec ? 0 : uint64_t(size);
    std::ofstream out;
    if (in && !dst.empty())
        out.open(dst, std::ios::binary | std::ios::trunc);
    if (!in || !out) {
        PLATFORM_LOG(kLogError, "Device simulator: download of %s to %s failed to open", src.c_str(), dst.c_str());
        percent->store(-1);
        simdetail::PostEvent(core, id, StatusEvent(kDevStatusDownloadFailed));
        return;
    }
    std::vector<char> block(256 * 1024);
    uint64_t done = 0;
    bool ok = true;
    while (!stop->load()) {
        // The last read usually comes up short and sets eof and fail together, so the bytes in
        // gcount are written before the stream state is tested. A 600 KB file goes as 256, 256 and
        // 88 KB, and percent reads 42, 85, 100.
        in.read(block.data(), std::streamsize(block.size()));
        const std::streamsize n = in.gcount();
        if (n > 0) {
            out.write(block.data(), n);
            if (!out) {
                ok = false;
                break;
            }
            done += uint64_t(n);
            percent->store(total ? int32_t(done * 100 / total) : 0);
            simdetail::PostEvent(core, id, StatusEvent(kDevStatusDownloadProgress, ProgressText(done, total)));
        }
        // Reaching eof is the normal end; a failed read without it turns the copy into a failed
        // one. An empty source ends here on the first pass and gives an empty file.
        if (!in) {
            ok = in.eof();
            break;
        }
    }
    // Closing flushes what is still buffered, so a full disk may show up only now; out.fail() has
    // to be read after this.
    out.close();
    if (stop->load() || !ok || out.fail()) {
        // A partial copy must not pass for the file.
        std::filesystem::remove(dst, ec);
        if (stop->load())
            return;
        percent->store(-1);
        simdetail::PostEvent(core, id, StatusEvent(kDevStatusDownloadFailed));
        return;
    }
    // Stored before the event goes out, so a receiver that asks for the progress at once already
    // reads 100.
    percent->store(100);
    simdetail::PostEvent(core, id, StatusEvent(kDevStatusDownloadDone));
}

// Seconds since the epoch (UTC arithmetic, so days without DST jumps) of
// "YYYYmmddHHMMSS" or "YYYYmmdd HH:MM:SS"; -1 when malformed.
int64_t EpochOf(const std::string& text)
{
    QDateTime t = QDateTime::fromString(QString::fromStdString(text), text.size() == 14 ? "yyyyMMddHHmmss" : "yyyyMMdd HH:mm:ss");
    if (!t.isValid())
        return -1;
    // The parsed clock fields are taken over as UTC without conversion. The same clock time one
    // day later is therefore 86400 seconds away, which keeps spans and file lengths comparable.
    return QDateTime(t.date(), t.time(), Qt::UTC).toSecsSinceEpoch();
}

struct SpanFile {
    std::string source;
    int64_t start = 0; // epoch seconds
    int32_t seconds = 0;
};

// Remuxes the files' packets inside [spanStart, spanEnd) into one MP4.
bool WriteSpan(const CorePtr& core, int32_t id, const std::vector<SpanFile>& files, int64_t spanStart,
               int64_t spanEnd, const std::string& dst, const std::atomic<bool>& stop)
{
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, "mp4", dst.c_str()) < 0 || !out)
        return false;
    struct OutStream {
        int index;
        AVMediaType type;
        AVCodecID codec;
        int64_t lastDts = INT64_MIN;
    };
    std::vector<OutStream> streams;
    bool headerWritten = false, failed = false;
    double shift = -1; // output time of the first packet written, in seconds
    int lastPercent = -1;
    const double spanLength = double(spanEnd - spanStart);
    AVPacket* pkt = av_packet_alloc();

    for (const SpanFile& f : files) {
        if (stop.load() || failed)
            break;
        AVFormatContext* in = nullptr;
        // A source that cannot be opened or probed is skipped, and the span is built from the
        // remaining files.
        if (avformat_open_input(&in, f.source.c_str(), nullptr, nullptr) < 0)
            continue;
        if (avformat_find_stream_info(in, nullptr) < 0) {
            avformat_close_input(&in);
            continue;
        }
        // The first file lays out the output; later ones map onto it by kind and codec.
        std::vector<int> map(in->nb_streams, -1);
        // Streams that are neither video nor audio keep -1 and their packets are dropped. So is a
        // later file's stream without a counterpart, because no stream can be added once the
        // header is written.
        for (unsigned i = 0; i < in->nb_streams; ++i) {
            const AVCodecParameters* par = in->streams[i]->codecpar;
            if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO)
                continue;
            for (const OutStream& o : streams)
                if (o.type == par->codec_type && o.codec == par->codec_id)
                    map[i] = o.index;
            if (map[i] < 0 && !headerWritten) {
                AVStream* s = avformat_new_stream(out, nullptr);
                if (!s || avcodec_parameters_copy(s->codecpar, par) < 0)
                    continue;
                // The tag belongs to the source's container; 0 lets the MP4 muxer choose one that
                // it accepts.
                s->codecpar->codec_tag = 0;
                s->time_base = in->streams[i]->time_base;
                streams.push_back({s->index, par->codec_type, par->codec_id});
                map[i] = s->index;
            }
        }
        if (!headerWritten) {
            if (streams.empty() || avio_open(&out->pb, dst.c_str(), AVIO_FLAG_WRITE) < 0 ||
                avformat_write_header(out, nullptr) < 0) {
                avformat_close_input(&in);
                failed = true;
                break;
            }
            headerWritten = true;
        }
        // Say the span starts at 1000 and lasts 30 s, and a 120 s file starts at 940. Then offset
        // is -60, clipFrom 60 and clipTo min(120, 30 + 60) = 90, so seconds 60 to 90 of the file
        // are wanted. A file starting at 1010 has offset 10 and is read from its beginning.
        const double offset = double(f.start - spanStart);           // file start in the span
        const double clipFrom = std::max(0.0, -offset);               // seconds into the file
        const double clipTo = std::min(double(f.seconds) > 0 ? double(f.seconds) : 1e12, spanLength - offset);
        // Stream -1 makes the target count in AV_TIME_BASE units, so 60 s is 60000000. The
        // backward flag lands at or before the target, which gives the video a key frame to start
        // from.
        if (clipFrom > 0)
            av_seek_frame(in, -1, int64_t(clipFrom * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
        std::vector<bool> started(in->nb_streams, false);
        while (!stop.load() && av_read_frame(in, pkt) >= 0) {
            const int si = pkt->stream_index;
            const AVStream* is = in->streams[si];
            const int o = si < int(map.size()) ? map[si] : -1;
            const int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            if (o < 0 || pts == AV_NOPTS_VALUE) {
                av_packet_unref(pkt);
                continue;
            }
            const int64_t base = is->start_time != AV_NOPTS_VALUE ? is->start_time : 0;
            const double t = double(pts - base) * av_q2d(is->time_base);
            // Video past the end finishes this file. Audio past it is merely dropped, since video
            // that still belongs to the clip may be interleaved behind it.
            if (t >= clipTo) {
                av_packet_unref(pkt);
                if (is->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                    break;
                continue;
            }
            // Video starts at a key frame; audio where the clip starts.
            if (!started[si]) {
                const bool video = is->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
                // Video packets ahead of the first key frame could not be decoded. Audio has a
                // tolerance of 0.05 s: with clipFrom at 60, a packet at 59.95 is taken and one at
                // 59.90 is not.
                if ((video && !(pkt->flags & AV_PKT_FLAG_KEY)) || (!video && t < clipFrom - 0.05)) {
                    av_packet_unref(pkt);
                    continue;
                }
                started[si] = true;
            }
            const double outTime = offset + t;
            if (shift < 0)
                shift = outTime;
            AVStream* os = out->streams[o];
            const int64_t delta = pkt->dts != AV_NOPTS_VALUE ? pkt->pts - pkt->dts : 0;
            int64_t dts = av_rescale_q(int64_t((outTime - shift) * AV_TIME_BASE), AV_TIME_BASE_Q, os->time_base) -
                          av_rescale_q(delta, is->time_base, os->time_base);
            OutStream& st = *std::find_if(streams.begin(), streams.end(), [o](const OutStream& s) { return s.index == o; });
            // The muxer refuses decode times that do not rise within a stream, as can happen where
            // two files overlap. After 3000, a computed 2990 is written as 3001.
            if (st.lastDts != INT64_MIN && dts <= st.lastDts)
                dts = st.lastDts + 1;
            st.lastDts = dts;
            pkt->dts = dts;
            pkt->pts = dts + av_rescale_q(delta, is->time_base, os->time_base);
            pkt->duration = av_rescale_q(pkt->duration, is->time_base, os->time_base);
            pkt->stream_index = o;
            pkt->pos = -1;
            // This call takes over the packet's data and leaves pkt blank, so the loop can reuse
            // it without an unref on success.
            if (av_interleaved_write_frame(out, pkt) < 0) {
                failed = true;
                av_packet_unref(pkt);
                break;
            }
            // Held to 99 because the DownloadByTime worker posts 100 once the file is finished.
            // Events go out when a new step of five is reached: after 12, a 14 is silent and a 15
            // is posted.
            const int percent = spanLength > 0 ? std::clamp(int(outTime * 100 / spanLength), 0, 99) : 0;
            if (percent / 5 > lastPercent / 5) { // presentation order may step back
                lastPercent = percent;
                simdetail::PostEvent(core, id, ProgressEvent(percent));
            }
        }
        avformat_close_input(&in);
        if (failed)
            break;
    }
    av_packet_free(&pkt);
    const bool wrote = headerWritten && !failed && shift >= 0;
    // Once a header has been written, libavformat needs the trailer to release the muxer's state,
    // even after a failed write. A stopped span gets its trailer too and, unlike a stopped file
    // copy, keeps the packets written so far.
    if (headerWritten && av_write_trailer(out) < 0)
        failed = true;
    if (out->pb)
        avio_closep(&out->pb);
    avformat_free_context(out);
    if (!wrote || failed) {
        std::error_code ec;
        std::filesystem::remove(dst, ec);
        return false;
    }
    return true;
}

} // namespace

// The mutex guards the maps, not the work: workers store into their atomic counters and poll their
// stop flags without taking it.
struct SimWorkers::Downloads {
    std::mutex mutex;
    std::map<int32_t, Job> files;                          // by AuxPtzId
    std::map<int32_t, std::shared_ptr<std::atomic<int32_t>>> percent;
    std::map<std::pair<int32_t, int32_t>, Job> spans;      // by AuxPtzId and channel

    ~Downloads()
    {
        std::map<int32_t, Job> f;
        std::map<std::pair<int32_t, int32_t>, Job> s;
        {
            std::lock_guard<std::mutex> lock(mutex);
            f.swap(files);
            s.swap(spans);
        }
        for (auto& [id, job] : f)
            Finish(job);
        for (auto& [key, job] : s)
            Finish(job);
    }

    // Takes the Job out of the map under the lock but joins it outside, so GetDownloadProgress
    // does not have to wait for a worker to wind down. An unknown key returns at once.
    template <class Key>
    static void StopOne(std::mutex& m, std::map<Key, Job>& jobs, const Key& key)
    {
        Job job;
        {
            std::lock_guard<std::mutex> lock(m);
            auto it = jobs.find(key);
            if (it == jobs.end())
                return;
            job = std::move(it->second);
            jobs.erase(it);
        }
        Finish(job);
    }
};

std::shared_ptr<SimWorkers::Downloads> SimWorkers::NewDownloads()
{
    return std::make_shared<Downloads>();
}


int32_t SimWorkers::DownloadFile(int32_t auxPtzId, int32_t flag, const char* remotePath, const char* localPath)
{
    const std::optional<SimDevice> dev = simdetail::OnlineDevice(*m_core, auxPtzId);
    const int32_t result = dev ? 0 : -1;
    qelm::Journal::Call("CAuxPtzCtrl::DownloadFile", {auxPtzId, flag, remotePath, localPath}, result);
    if (!dev)
        return result; // refused: no transfer, no end event
    // One transfer per session: a new one replaces the last.
    Downloads::StopOne(m_downloads->mutex, m_downloads->files, auxPtzId);
    // A fresh counter per transfer makes the progress start again at 0. It is shared, so the
    // worker can keep storing into it even if the map entry is replaced.
    auto percent = std::make_shared<std::atomic<int32_t>>(0);
    {
        std::lock_guard<std::mutex> lock(m_downloads->mutex);
        m_downloads->percent[auxPtzId] = percent;
    }
    // This path has no source file: the content comes from the device's state. The job shares the
    // files map, so StopDownload ends it the same way.
    if (remotePath && std::string(remotePath) == simmaint::kConfigPath) {
        Job job;
        job.thread = std::thread(simmaint::DownloadConfig, m_core, auxPtzId, *dev,
                                 std::string(localPath ? localPath : ""), job.stop, percent);
        std::lock_guard<std::mutex> lock(m_downloads->mutex);
        m_downloads->files[auxPtzId] = std::move(job);
        return result;
    }
    std::string source;
    for (const SimRecordFile& f : dev->files)
        if (remotePath && f.path == remotePath) {
            source = f.source;
            break;
        }
    // An unknown path still returns 0, as the request itself was accepted. The failure shows as
    // progress -1 and an event, and no thread is started.
    if (source.empty()) {
        percent->store(-1);
        simdetail::PostEvent(m_core, auxPtzId, StatusEvent(kDevStatusDownloadFailed));
        return result;
    }
    Job job;
    job.thread = std::thread(CopyFile, m_core, auxPtzId, source, std::string(localPath ? localPath : ""), job.stop,
                             percent);
    std::lock_guard<std::mutex> lock(m_downloads->mutex);
    m_downloads->files[auxPtzId] = std::move(job);
    return result;
}

int32_t SimWorkers::GetDownloadProgress(int32_t auxPtzId)
{
    int32_t result = 0;
    {
        std::lock_guard<std::mutex> lock(m_downloads->mutex);
        // The entry outlives its transfer: after a stop this still gives the last percentage,
        // after a failure -1. A session that has not downloaded anything reads 0.
        if (auto it = m_downloads->percent.find(auxPtzId); it != m_downloads->percent.end())
            result = it->second->load();
    }
    qelm::Journal::Call("CAuxPtzCtrl::GetDownloadProgress", {auxPtzId}, result);
    return result;
}

int32_t SimWorkers::StopDownload(int32_t auxPtzId)
{
    Downloads::StopOne(m_downloads->mutex, m_downloads->files, auxPtzId);
    qelm::Journal::Call("CAuxPtzCtrl::StopDownload", {auxPtzId}, 0);
    return 0;
}

int32_t SimWorkers::DownloadByTime(int32_t auxPtzId, int32_t channel, const char* start, const char* end,
                                      const char* localPath)
{
    const std::optional<SimDevice> dev = simdetail::OnlineDevice(*m_core, auxPtzId);
    const int64_t from = EpochOf(start ? start : ""), to = EpochOf(end ? end : "");
    const std::string address = dev ? dev->address : std::string();
    const int32_t port = dev ? dev->port : 0;
    int32_t result = 0;
    // A malformed start gives -1 and is caught by from < 0. A malformed end also gives -1 and is
    // caught by to <= from, which refuses empty and reversed spans as well.
    if (!dev || from < 0 || to <= from)
        result = -1;
    else if (DeviceSimulator::Instance().HasActivity(address, port, DeviceSimulator::kActivityNvrReplay))
        result = -5;
    qelm::Journal::Call("CAuxPtzCtrl::DownloadByTime", {auxPtzId, channel, start, end, localPath}, result);
    if (result != 0)
        return result;

    std::vector<SpanFile> files;
    for (const SimRecordFile& f : dev->files) {
        // Keeps files that overlap the span. For 1000 to 1030, a 120 s file from 940 stays, since
        // 940 < 1030 and 1060 > 1000; a 60 s one from 940 ends exactly at 1000 and is left out. A
        // length of 0 counts as one second.
        const int64_t s = EpochOf(f.start);
        if (f.channel != channel || f.source.empty() || s < 0 || s >= to || s + std::max(1, f.seconds) <= from)
            continue;
        files.push_back({f.source, s, f.seconds});
    }
    std::sort(files.begin(), files.end(), [](const SpanFile& a, const SpanFile& b) { return a.start < b.start; });

    const std::pair<int32_t, int32_t> key{auxPtzId, channel};
    // Must come before the activity is set below: the old worker clears that same activity as it
    // ends, and would otherwise wipe out the mark of the new download.
    Downloads::StopOne(m_downloads->mutex, m_downloads->spans, key);
    Job job;
    DeviceSimulator::Instance().SetActivity(address, port, DeviceSimulator::kActivityTimeDownload, true);
    job.thread = std::thread([core = m_core, auxPtzId, files, from, to, dst = std::string(localPath ? localPath : ""),
                              stop = job.stop, address, port] {
        const bool ok = !dst.empty() && WriteSpan(core, auxPtzId, files, from, to, dst, *stop);
        // Cleared before the final event and on a stop as well, so the mark is already gone when
        // the client hears the result or StopOne returns.
        DeviceSimulator::Instance().SetActivity(address, port, DeviceSimulator::kActivityTimeDownload, false);
        if (stop->load())
            return; // a stop ends it without a word
        simdetail::PostEvent(core, auxPtzId, ProgressEvent(ok ? 100 : -1));
    });
    std::lock_guard<std::mutex> lock(m_downloads->mutex);
    m_downloads->spans[key] = std::move(job);
    return result;
}

int32_t SimWorkers::StopDownloadByTime(int32_t auxPtzId, int32_t channel)
{
    Downloads::StopOne(m_downloads->mutex, m_downloads->spans, std::pair<int32_t, int32_t>{auxPtzId, channel});
    qelm::Journal::Call("CAuxPtzCtrl::StopDownloadByTime", {auxPtzId, channel}, 0);
    return 0;
}
