// Stand-in of the AVI record control: per-stream parameters, a pre-record
// buffer, and recordings written as AVI record files with rotation.
#include "controls/avi/avi_record.h"

#include "controls/avi/avi_file.h"
#include "controls/journal.h"
#include "controls/record_file_end.h"
#include "platform/clock.h"
#include "platform/fixed_field.h"
#include "platform/logsink.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

// Turns the frames handed in for each stream into .avi files that carry a .tmp name until they are
// finished. WriteFrame stamps a frame with its arrival time, offers it to the stream's pre-record
// buffer and passes it to Feed for the stream's recordings; Feed decides when a file ends
// (CloseFile) and when the next begins (OpenFile). BeginRecordFile needs a stream that BeginStream
// made, and replays the buffer through the same Feed. m_mutex guards streams, recordings and names
// still waiting; the event sink has its own mutex in a shared slot, so that queued events can
// outlive the control.
struct AviRecordControl::SinkSlot {
    // Recursive, because a sink may call Advise or Unadvise from inside its own callback, on the
    // thread that already holds it here.
    std::recursive_mutex mutex;
    IAviRecordEvents* sink = nullptr;

    // The mutex is held during the callback, so Unadvise on another thread waits for a running
    // event and none reaches the old sink after it returns.
    void Deliver(int kind, int32_t a, int32_t b)
    {
        // Indexed by kind without a check: kind must be 0 to 3, and the order must match the
        // switch below.
        static const char* const kNames[] = {"", "CAviRecordEvents::RecordFileOpened",
                                             "CAviRecordEvents::RecordFileClosed", "CAviRecordEvents::RecordError"};
        qelm::Journal::Event(kNames[kind], {a, b});
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (!sink)
            return;
        switch (kind) {
        case 1: sink->RecordFileOpened(a, b); break;
        case 2: sink->RecordFileClosed(a, b); break;
        case 3: sink->RecordError(a, b); break;
        default: break;
        }
    }
};

namespace {

constexpr int64_t kRetryMs = 1000; // between attempts to create a file after a failure

AviVideoDesc VideoDescOf(const VideoParam& v)
{
    // Zeroed first, so frameScale stays 0 and frameRate is read as whole pictures a second.
    AviVideoDesc d{};
    qelm::CopyZeroFilled(d.codec, v.codecName);
    d.width = v.width;
    d.height = v.height;
    d.frameRate = v.frameRate;
    d.bitRate = v.bitRate;
    // The length comes from the caller's raw bytes: -5 becomes 0 and 300 becomes 256, which keeps
    // the copy within d.config.
    const int n = std::clamp<int>(v.configLength, 0, int(sizeof(d.config)));
    memcpy(d.config, v.config, size_t(n));
    d.configLength = n;
    return d;
}

AviAudioDesc AudioDescOf(const AudioParam& a)
{
    // bitRate and eight stay 0 here; they are values that the reader fills in.
    AviAudioDesc d{};
    qelm::CopyZeroFilled(d.codec, a.codecName);
    d.sampleRate = a.sampleRate;
    d.bitsPerSample = a.bitsPerSample;
    d.channels = a.channels;
    return d;
}

// True for an entry of any type, a folder too. Every failure of access, not just a missing name,
// counts as absent.
bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

} // namespace

AviRecordControl::AviRecordControl() : m_slot(std::make_shared<SinkSlot>()) {}

AviRecordControl::~AviRecordControl()
{
    // Events of a released control reach nobody (they are still journaled).
    Unadvise();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [id, r] : m_recordings)
        CloseFile(r, kReleased);
    m_recordings.clear();
}

void AviRecordControl::Advise(IAviRecordEvents* sink)
{
    std::lock_guard<std::recursive_mutex> lock(m_slot->mutex);
    m_slot->sink = sink;
}

void AviRecordControl::Unadvise()
{
    std::lock_guard<std::recursive_mutex> lock(m_slot->mutex);
    m_slot->sink = nullptr;
}

// Queued even when called on the application's own thread, so the sink never runs inside a caller
// that still holds m_mutex. The lambda holds the slot by shared_ptr and not the control, which may
// be gone by the time the event is delivered.
void AviRecordControl::Post(int kind, int32_t a, int32_t b)
{
    std::shared_ptr<SinkSlot> slot = m_slot;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        slot->Deliver(kind, a, b); // no UI thread to hand it to
        return;
    }
    QMetaObject::invokeMethod(app, [slot, kind, a, b] { slot->Deliver(kind, a, b); }, Qt::QueuedConnection);
}

// Gives the .tmp path, since the final name does not exist while the file is open. Empty for an
// unknown id and between two files.
std::string AviRecordControl::CurrentFile(int32_t fileId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_recordings.find(fileId);
    return it != m_recordings.end() && it->second.writer ? it->second.tmpPath : std::string();
}

// With an open file the writer checks its name; between files only the folder can be lost, so that
// is checked instead. An unknown id counts as not lost.
bool AviRecordControl::FileLost(int32_t fileId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_recordings.find(fileId);
    if (it == m_recordings.end())
        return false;
    const Recording& r = it->second;
    struct stat st {};
    return r.writer ? r.writer->NameLost() : ::stat(r.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

// True from a failed OpenFile until a later one succeeds, so it also holds during the pauses
// between attempts.
bool AviRecordControl::FileRefused(int32_t fileId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_recordings.find(fileId);
    return it != m_recordings.end() && !it->second.writer && it->second.createFailed;
}

// Retries the renames that CloseFile could not do. A name whose .tmp file has vanished (ENOENT) is
// dropped, other failures stay in the list. The final name is not given away meanwhile, because
// OpenFile skips a candidate whose .tmp exists.
void AviRecordControl::NameWaitingFiles()
{
    // Under m_mutex. Quiet while a folder still refuses: it was said once.
    std::vector<WaitingName> left;
    for (WaitingName& w : m_waitingNames) {
        if (rename(w.tmpPath.c_str(), w.finalPath.c_str()) == 0)
            PLATFORM_LOG(kLogInfo, "%s named at last", w.finalPath.c_str());
        else if (errno != ENOENT)
            left.push_back(std::move(w));
    }
    m_waitingNames.swap(left);
}

int32_t AviRecordControl::BeginStream(int32_t streamId)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Creates the stream if it is new. One that was ended but still has recordings is revived
        // with its parameters intact.
        m_streams[streamId].ended = false;
    }
    qelm::Journal::Call("CAviRecordCtrl::BeginStream", {streamId}, 0);
    return 0;
}

// Call under m_mutex, and last: once the stream is erased, a Stream reference the caller holds is
// dangling.
void AviRecordControl::DropStreamIfUnused(int32_t streamId)
{
    for (const auto& [id, r] : m_recordings)
        if (r.streamId == streamId)
            return;
    m_streams.erase(streamId);
}

int32_t AviRecordControl::EndStream(int32_t streamId)
{
    int32_t result = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_streams.find(streamId);
        if (it != m_streams.end()) {
            // Recordings of the stream keep their files; the pre-record buffer goes.
            Stream& s = it->second;
            // With recordings left the stream only carries this mark and goes on feeding them;
            // WriteFrame or StopRecordFile removes it after the last one is gone.
            s.ended = true;
            s.preRecordSeconds = 0;
            s.buffer.clear();
            s.bufferBytes = 0;
            DropStreamIfUnused(streamId);
            result = 0;
        }
    }
    qelm::Journal::Call("CAviRecordCtrl::EndStream", {streamId}, result);
    return result;
}

// Takes the struct as raw bytes and only at its exact size. A file already open keeps its
// description; OpenFile reads the new one for the next file.
int32_t AviRecordControl::SetVideoParam(int32_t streamId, const uint8_t* param, int32_t length)
{
    int32_t result = -1;
    if (param && length == int32_t(sizeof(VideoParam))) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_streams.find(streamId);
        if (it != m_streams.end()) {
            memcpy(&it->second.video, param, sizeof(VideoParam));
            // The bytes may lack a terminator, and the name is later read as text.
            it->second.video.codecName[sizeof(it->second.video.codecName) - 1] = 0;
            result = 0;
        }
    }
    qelm::Journal::Call("CAviRecordCtrl::SetVideoParam", {streamId, param, length}, result);
    return result;
}

int32_t AviRecordControl::SetAudioParam(int32_t streamId, const uint8_t* param, int32_t length)
{
    int32_t result = -1;
    if (param && length == int32_t(sizeof(AudioParam))) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_streams.find(streamId);
        if (it != m_streams.end()) {
            Stream& s = it->second;
            memcpy(&s.audio, param, sizeof(AudioParam));
            s.audio.codecName[sizeof(s.audio.codecName) - 1] = 0;
            // An empty codec name means no sound. BeginRecordFile copies this and the parameters,
            // so a running recording keeps its choice across all its files.
            s.hasAudio = s.audio.codecName[0] != 0;
            result = 0;
        }
    }
    qelm::Journal::Call("CAviRecordCtrl::SetAudioParam", {streamId, param, length}, result);
    return result;
}

int32_t AviRecordControl::SetPreRecord(int32_t streamId, const char* text, int32_t seconds, int32_t reserved1,
                                       int32_t reserved2)
{
    int32_t result = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_streams.find(streamId);
        if (it != m_streams.end()) {
            Stream& s = it->second;
            // Negative seconds count as 0, which turns buffering off and frees what was kept. text
            // and the reserved values are only journaled.
            s.preRecordSeconds = std::max(0, seconds);
            if (s.preRecordSeconds == 0) {
                s.buffer.clear();
                s.bufferBytes = 0;
            }
            result = 0;
        }
    }
    qelm::Journal::Call("CAviRecordCtrl::SetPreRecord", {streamId, text, seconds, reserved1, reserved2}, result);
    return result;
}

void AviRecordControl::Buffer(Stream& s, const Frame& f)
{
    // The buffer always begins with a video key frame.
    if (s.buffer.empty() && !(f.video && f.key))
        return;
    s.buffer.push_back(f);
    s.bufferBytes += f.data.size();

    // Drop whole groups from the front while the next key frame is still
    // old enough to reach back the full time, or the buffer is too big.
    const int64_t cutoff = f.tick - int64_t(s.preRecordSeconds) * 1000;
    while (true) {
        // The search starts at the second entry because the first is itself a key frame; next is
        // therefore where the front group ends.
        auto next = std::find_if(s.buffer.begin() + 1, s.buffer.end(), [](const Frame& x) { return x.video && x.key; });
        if (next == s.buffer.end())
            break;
        if (next->tick > cutoff && s.bufferBytes <= kMaxPreRecordBytes)
            break;
        for (auto it = s.buffer.begin(); it != next; ++it)
            s.bufferBytes -= it->data.size();
        s.buffer.erase(s.buffer.begin(), next);
    }
    // No later key frame is left to cut at, so everything goes, and the first check in this method
    // then ignores frames until the next key frame.
    if (s.bufferBytes > kMaxPreRecordBytes) { // a single group larger than the cap
        s.buffer.clear();
        s.bufferBytes = 0;
    }
}

int32_t AviRecordControl::WriteVideo(int32_t streamId, const uint8_t* frame, int32_t length, const uint8_t* header,
                                     int32_t headerLength)
{
    return WriteFrame("CAviRecordCtrl::WriteVideo", true, streamId, frame, length, header, headerLength);
}

int32_t AviRecordControl::WriteAudio(int32_t streamId, const uint8_t* frame, int32_t length, const uint8_t* header,
                                     int32_t headerLength)
{
    return WriteFrame("CAviRecordCtrl::WriteAudio", false, streamId, frame, length, header, headerLength);
}

// Uses the arrival tick that follows the MediaFrameHeader when the header is long enough,
// otherwise the present moment. Both results describe the same instant, on the steady clock and on
// the wall clock.
AviRecordControl::FrameTime AviRecordControl::ArrivalOf(const uint8_t* header, int32_t headerLength)
{
    const int64_t now = qelm::SteadyMs();
    int64_t tick = now;
    if (header && headerLength >= kReceivedHeaderLength) {
        memcpy(&tick, header + sizeof(MediaFrameHeader), sizeof tick);
        // Never from the future, nor from before the clock began.
        tick = std::clamp<int64_t>(tick, 0, now);
    }
    // The wall clock has whole seconds: the arrival's, to the nearest one.
    return {tick, qelm::WallNow() - std::time_t((now - tick + 500) / 1000)};
}

// Returns -1 for a null or empty frame or an unknown stream. It returns 0 even if a recording
// failed to write the frame; that is reported through an event.
int32_t AviRecordControl::WriteFrame(const char* name, bool video, int32_t streamId, const uint8_t* frame,
                                     int32_t length, const uint8_t* header, int32_t headerLength)
{
    int32_t result = -1;
    if (frame && length > 0) {
        MediaFrameHeader h{};
        if (header && headerLength >= int32_t(sizeof(h)))
            memcpy(&h, header, sizeof(h));
        const bool key = video && h.keyFrame != 0;
        // Taken before the lock, so that waiting for m_mutex does not make a frame without its own
        // tick look later than it was.
        const FrameTime when = ArrivalOf(header, headerLength);
        const int64_t tick = when.tick;
        const std::time_t wall = when.wall;

        std::lock_guard<std::mutex> lock(m_mutex);
        auto sit = m_streams.find(streamId);
        if (sit != m_streams.end()) {
            Stream& s = sit->second;
            if (s.preRecordSeconds > 0)
                Buffer(s, Frame{std::vector<uint8_t>(frame, frame + length), video, key, tick, wall});
            for (auto it = m_recordings.begin(); it != m_recordings.end();) {
                // Feed returns false when the recording reached its time limit and closed its
                // file; the recording is then erased here, and erase gives the next iterator.
                if (it->second.streamId == streamId &&
                    !Feed(it->second, s, video, key, frame, uint32_t(length), tick, wall))
                    it = m_recordings.erase(it);
                else
                    ++it;
            }
            if (s.ended)
                DropStreamIfUnused(streamId);
            result = 0;
        }
    }
    qelm::Journal::Call(name, {streamId, frame, length, header, headerLength}, result);
    return result;
}

// Names the file after the wall time of its first frame, which for a pre-recorded start lies
// before the request. On failure r.writer stays empty and the recording lives on, so Feed can try
// again.
bool AviRecordControl::OpenFile(Recording& r, Stream& s, std::time_t wall, int64_t tick)
{
    std::tm tm{};
    localtime_r(&wall, &tm);
    // HHMMSS-av-1.avi; a name that is taken gets a number after the marker,
    // so that a recording is never overwritten.
    char base[32];
    snprintf(base, sizeof(base), "%02d%02d%02d-%s", tm.tm_hour, tm.tm_min, tm.tm_sec, r.audio ? "av" : "vv");
    std::string finalPath;
    // At 14:05:09 with sound and kind 1 the names tried are 140509-av-1.avi, 140509-av_2-1.avi and
    // so on up to 999. The .tmp name is checked too, because an unfinished recording exists only
    // under that one.
    for (int n = 1; n < 1000; ++n) {
        char name[64];
        if (n == 1)
            snprintf(name, sizeof(name), "%s-%d.avi", base, int(r.kind));
        else
            snprintf(name, sizeof(name), "%s_%d-%d.avi", base, n, int(r.kind));
        const std::string candidate = r.folder + name;
        if (!Exists(candidate) && !Exists(candidate + ".tmp")) {
            finalPath = candidate;
            break;
        }
    }
    auto writer = std::make_unique<CWriteAviFile>("AviRecord");
    const AviVideoDesc video = VideoDescOf(s.video);
    const AviAudioDesc audio = AudioDescOf(r.audioParam);
    const std::string tmpPath = finalPath + ".tmp";
    // SetFileName deletes a file of the given name, so it must only get a path that the loop found
    // free.
    if (!finalPath.empty()) {
        writer->SetFileName(uint32_t(tick), tmpPath.c_str());
        writer->SetMediaParam(r.audio ? 1 : 0, r.secondsPerFile, &audio, &video);
    }
    if (finalPath.empty() || writer->Start() != 1) {
        // The first of a run of failures says so, once a minute per folder:
        // the retries are quiet, and a folder that flips would say it at every file.
        if (!r.createFailed)
            PLATFORM_LOG_REPEATED(("rec-create " + r.folder).c_str(), kLogError, "cannot create a record file in %s",
                                  r.folder.c_str());
        // lastFailTick starts the pause that Feed keeps before the next attempt. The event goes
        // out for each failed attempt, unlike the log line.
        r.lastFailTick = tick;
        r.failedOnce = true;
        r.createFailed = true;
        Post(3, r.fileId, kCreateFailed);
        return false;
    }
    r.createFailed = false;
    // A file could just be created, so a folder that refused names before may accept them now.
    NameWaitingFiles();
    r.writer = std::move(writer);
    r.tmpPath = tmpPath;
    r.finalPath = finalPath;
    r.fileStartTick = tick;
    Post(1, r.fileId, r.streamId);
    return true;
}

// Does nothing without an open file, so callers need not check. The closed event is posted after
// the rename, so a receiver normally finds the file under its final name.
void AviRecordControl::CloseFile(Recording& r, int32_t reason)
{
    if (!r.writer)
        return;
    // Must be asked before Stop, which closes the file that the check looks at.
    const bool lost = r.writer->NameLost();   // nothing left to name
    r.writer->Stop();
    r.writer.reset();
    // Finished (or as far as it got): the record search may list it now. A
    // folder that refuses the name (read-only) gets it asked again later.
    if (!lost && rename(r.tmpPath.c_str(), r.finalPath.c_str()) != 0) {
        // Said once a minute per folder: a folder that flips would say it at every file.
        const int err = errno;
        const std::string key = "rec-rename " + r.tmpPath.substr(0, r.tmpPath.rfind('/'));
        PLATFORM_LOG_REPEATED(key.c_str(), kLogError, "cannot rename %s: %s; it is named when its folder lets it",
                              r.tmpPath.c_str(), strerror(err));
        m_waitingNames.push_back({r.tmpPath, r.finalPath});
    }
    r.tmpPath.clear();
    r.finalPath.clear();
    r.nextFileDue = false;
    Post(2, r.fileId, reason);
}

// Needs an open writer. With secondsPerFile 600 and a first frame at tick 5000 the file is due
// from tick 605000; 0 or less means no limit by time. The room asked for is the frame plus
// 67,108,864 bytes.
bool AviRecordControl::FileDue(const Recording& r, uint32_t length, int64_t tick) const
{
    // Leave room for a group of pictures before the 32-bit limit.
    return r.nextFileDue || (r.secondsPerFile > 0 && tick - r.fileStartTick >= int64_t(r.secondsPerFile) * 1000) ||
           !r.writer->HasRoomFor(length + (64u << 20));
}

// Returns false only at the time limit, and the caller must then erase the recording. Failures to
// open or write return true, so that recording resumes at a later key frame.
bool AviRecordControl::Feed(Recording& r, Stream& s, bool video, bool key, const uint8_t* data, uint32_t length,
                            int64_t tick, std::time_t wall)
{
    // Pre-recorded frames are older than startTick, give a negative difference and so do not use
    // up the time limit. They do count towards secondsPerFile, which is measured from the file's
    // first frame.
    if (r.timeLimit > 0 && tick - r.startTick >= int64_t(r.timeLimit) * 1000) {
        CloseFile(r, kTimeLimit);
        return false;
    }
    // A file begins at a key frame, so an open one always holds pictures.
    if (r.writer && FileDue(r, length, tick) && qelm::RecordFileMayEndAt(true, true, video, key))
        CloseFile(r, kNextFile);
    // The hard limit: without room for this frame the file closes wherever it is, and frames are
    // then skipped until a key frame opens the next one.
    if (r.writer && !r.writer->HasRoomFor(length))
        CloseFile(r, kNextFile);
    if (!r.writer) {
        // A file starts with a video key frame.
        if (!video || !key || (r.failedOnce && tick - r.lastFailTick < kRetryMs))
            return true;
        if (!OpenFile(r, s, wall, tick))
            return true;
    }
    if (video)
        r.writer->WriteVideoFrame(key ? 1 : 0, data, int(length), uint32_t(tick));
    else if (r.audio)
        r.writer->WriteAudioFrame(data, int(length));
    // Asked in place of the write's return value, which is also -1 for refusals that leave the
    // file usable. The log line comes before CloseFile, which clears tmpPath.
    if (r.writer->Failed()) {
        PLATFORM_LOG(kLogError, "writing %s failed", r.tmpPath.c_str());
        CloseFile(r, kWriteFailed);
        r.lastFailTick = tick;
        r.failedOnce = true;
        Post(3, r.fileId, kWriteError);
    }
    return true;
}

// A recording's folder, made, with its closing slash; "" when it cannot
// take files.
static std::string RecordFolder(const char* folder)
{
    std::string dir = folder ? qelm::ResolveDrivePath(folder) : std::string();
    if (dir.empty())
        return dir;
    if (dir.back() != '/')
        dir += '/';
    std::error_code ec;
    // The error is ignored because access decides: creating files needs both write and search
    // permission on the folder. Callers do this before taking m_mutex, so slow folder work does
    // not hold up frames.
    fs::create_directories(dir, ec);
    return access(dir.c_str(), W_OK | X_OK) == 0 ? dir : std::string();
}

// Changes folder and limits without ending the recording, and restarts its time limit. An open
// file still finishes in the old folder, because its paths were fixed when it was opened.
int32_t AviRecordControl::NextRecordFile(int32_t fileId, const char* folder, int32_t timeLimit, int32_t secondsPerFile)
{
    const std::string dir = RecordFolder(folder);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_recordings.find(fileId);
    if (dir.empty() || it == m_recordings.end())
        return -1;
    Recording& r = it->second;
    r.folder = dir;
    r.timeLimit = timeLimit;
    r.startTick = qelm::SteadyMs();
    r.secondsPerFile = secondsPerFile;
    // Without an open file nothing needs to be closed; the next key frame opens one in the new
    // folder anyway.
    r.nextFileDue = r.writer != nullptr;
    return 0;
}

int32_t AviRecordControl::ReserveFileId()
{
    int32_t id = m_nNextFileId.load();
    // A failed exchange loads the current value into id, so each caller gets a different number
    // without a lock. After INT32_MAX comes 1, as BeginRecordFile takes only ids above 0 as
    // reserved.
    while (!m_nNextFileId.compare_exchange_weak(id, id == INT32_MAX ? 1 : id + 1)) {
    }
    return id;
}

int32_t AviRecordControl::BeginRecordFile(int32_t streamId, const char* folder, int32_t preRecordSeconds,
                                          int32_t timeLimit, int32_t secondsPerFile, int32_t streamKind,
                                          int32_t reservedId)
{
    int32_t result = -1;
    const std::string dir = RecordFolder(folder);
    if (!dir.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto sit = m_streams.find(streamId);
        if (sit != m_streams.end()) {
            Stream& s = sit->second;
            // A new recording brings an ended stream back, so it is not dropped when this
            // recording stops.
            s.ended = false;
            const int32_t fileId = reservedId > 0 ? reservedId : ReserveFileId();
            Recording& r = m_recordings[fileId];
            r.fileId = fileId;
            r.streamId = streamId;
            r.folder = dir;
            r.timeLimit = timeLimit;
            r.secondsPerFile = secondsPerFile;
            r.kind = streamKind;
            r.audio = s.hasAudio;
            r.audioParam = s.audio;
            r.startTick = qelm::SteadyMs();
            result = fileId;

            // The file reaches back to the key frame that covers the
            // pre-record time.
            if (preRecordSeconds > 0 && !s.buffer.empty()) {
                // Started at 100000 with 5 seconds the cutoff is 95000; of key frames at 92000,
                // 94000 and 96000 the one at 94000 is chosen. If none is that old, the whole
                // buffer is used.
                const int64_t cutoff = r.startTick - int64_t(preRecordSeconds) * 1000;
                auto from = s.buffer.begin();
                for (auto it = s.buffer.begin(); it != s.buffer.end(); ++it)
                    if (it->video && it->key && it->tick <= cutoff)
                        from = it;
                bool alive = true;
                // Replayed under m_mutex, so no live frame can slip in among the older ones. The
                // opened event may therefore be posted before this call returns the id; a caller
                // with a reserved id knows it already.
                for (auto it = from; it != s.buffer.end() && alive; ++it)
                    alive = Feed(r, s, it->video, it->key, it->data.data(), uint32_t(it->data.size()), it->tick,
                                 it->wall);
                if (!alive)
                    m_recordings.erase(fileId);
            }
        }
    }
    qelm::Journal::Call("CAviRecordCtrl::BeginRecordFile",
                        {streamId, folder, preRecordSeconds, timeLimit, secondsPerFile, streamKind}, result);
    return result;
}

int32_t AviRecordControl::StopRecordFile(int32_t fileId)
{
    int32_t result = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_recordings.find(fileId);
        if (it != m_recordings.end()) {
            // Copied out, since the erase below destroys the recording that holds it.
            const int32_t streamId = it->second.streamId;
            CloseFile(it->second, kStopped);
            m_recordings.erase(it);
            auto sit = m_streams.find(streamId);
            if (sit != m_streams.end() && sit->second.ended)
                DropStreamIfUnused(streamId);
            result = 0;
        }
    }
    qelm::Journal::Call("CAviRecordCtrl::StopRecordFile", {fileId}, result);
    return result;
}
