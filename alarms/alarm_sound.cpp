/*
 * Loads a PCM wave file and repeats it until it is stopped. Play reads the file, opens an output
 * and writes the first round; a timer then tops the output up from the samples kept in memory. The
 * output is either the sound device or a file that imitates a device's playing speed, chosen by an
 * environment variable. A new Play ends the previous output before it loads anything, so at most
 * one sound exists at a time.
 */
#include "alarms/alarm_sound.h"

#include "controls/journal.h"
#include "core/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Raw PCM into a file, played at the format's byte rate.
class FileAudioOutput final : public IAudioOutput {
public:
    explicit FileAudioOutput(std::string path) : m_path(std::move(path)) {}
    bool CreateBuffer(const PcmFormat& format, int) override
    {
        // A format without a byte rate falls back to 16000, so the playing position in Queued
        // still advances.
        m_rate = format.avgBytesPerSec ? format.avgBytesPerSec : 16000;
        return true;
    }
    void Play() override
    {
        m_start = qelm::SteadyMs();
        m_written = 0;
    }
    bool Write(const uint8_t* pcm, int n) override
    {
        std::FILE* f = std::fopen(m_path.c_str(), "ab");
        if (!f)
            return false;
        const bool ok = std::fwrite(pcm, 1, size_t(n), f) == size_t(n);
        std::fclose(f);
        m_written += n;
        return ok;
    }
    int Queued() override
    {
        // Derives what a real device would have played from the elapsed time: at 16000 bytes per
        // second, 500 ms consume 8000, so 20000 written bytes leave 12000 queued.
        const int64_t played = (qelm::SteadyMs() - m_start) * int64_t(m_rate) / 1000;
        return int(std::max<int64_t>(0, m_written - played));
    }
    void Reset() override {}
    void SetVolume(int) override {}
    void Stop() override {}

private:
    std::string m_path;
    uint32_t m_rate = 16000;
    int64_t m_start = 0;
    int64_t m_written = 0;
};

std::unique_ptr<IAudioOutput> MakeOutput()
{
    // An unset or empty variable selects the real sound device.
    const char* file = std::getenv("QELM2_ALARM_SOUND_FILE");
    if (file && *file)
        return std::make_unique<FileAudioOutput>(file);
    return qelm::MakeAudioOutput();
}

} // namespace

// Walks the chunks until it finds the samples. On failure the reason is in why, and the format
// part of out may already be filled, so the caller must not use it.
bool ReadWaveFile(const std::string& path, WaveData* out, std::string* why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = "cannot open";
        return false;
    }
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) {
        *why = "not a RIFF/WAVE file";
        return false;
    }
    // Added in 64 bits, so a size field near 4 GiB cannot wrap round and pass the test.
    if (uint64_t(qelm::LoadLE32(b.data() + 4)) + 8 > b.size()) {
        *why = "RIFF size runs past the file";
        return false;
    }
    bool haveFmt = false;
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const uint32_t size = qelm::LoadLE32(b.data() + pos + 4);
        const uint8_t* body = b.data() + pos + 8;
        if (uint64_t(pos) + 8 + size > b.size()) {
            *why = "chunk size runs past the file";
            return false;
        }
        if (!std::memcmp(b.data() + pos, "fmt ", 4)) {
            // 16 bytes cover the fields read below; a longer chunk is accepted and its extra bytes
            // are ignored.
            if (size < 16) {
                *why = "short fmt chunk";
                return false;
            }
            out->format.formatTag = qelm::LoadLE16(body);
            out->format.channels = qelm::LoadLE16(body + 2);
            out->format.samplesPerSec = qelm::LoadLE32(body + 4);
            out->format.avgBytesPerSec = qelm::LoadLE32(body + 8);
            out->format.blockAlign = qelm::LoadLE16(body + 12);
            out->format.bitsPerSample = qelm::LoadLE16(body + 14);
            // Tag 1 is plain PCM in the wave format; compressed files end here.
            if (out->format.formatTag != 1 || !out->format.channels || !out->format.samplesPerSec ||
                !out->format.blockAlign) {
                *why = "not PCM";
                return false;
            }
            haveFmt = true;
        } else if (!std::memcmp(b.data() + pos, "data", 4)) {
            if (!haveFmt) {
                *why = "data before fmt";
                return false;
            }
            out->pcm.assign(body, body + size);
            if (out->pcm.empty()) {
                *why = "no samples";
                return false;
            }
            return true;
        }
        // Chunks start at even offsets, so an odd size has a padding byte: a body of 5 bytes moves
        // the position by 14.
        pos += 8 + size + (size & 1);
    }
    *why = haveFmt ? "no data chunk" : "no fmt chunk";
    return false;
}

AlarmSoundPlayer::AlarmSoundPlayer()
{
    m_feed.setInterval(100);
    QObject::connect(&m_feed, &QTimer::timeout, [this] { Feed(); });
}

AlarmSoundPlayer::~AlarmSoundPlayer()
{
    Stop();
}

void AlarmSoundPlayer::Play(const std::string& path)
{
    // A new sound replaces the playing one; only Stop ends the sound.
    m_feed.stop();
    if (m_pOut) {
        m_pOut->Stop();
        m_pOut.reset();
    }
    WaveData wave;
    std::string why;
    // The previous sound has already ended at this point, so an unreadable file leaves silence,
    // not the old sound.
    if (!ReadWaveFile(path, &wave, &why)) {
        QLOG_REPEATED(("alarm-sound:" + path).c_str(), 3, "alarm sound %s not played: %s", path.c_str(), why.c_str());
        qelm::Journal::Event("AlarmSound", {"failed", path, why});
        m_current.clear();
        return;
    }
    std::unique_ptr<IAudioOutput> out = MakeOutput();
    // Two rounds of the file in the ring, so that the loop never runs dry.
    if (!out || !out->CreateBuffer(wave.format, int(wave.pcm.size()) * 2)) {
        QLOG_REPEATED("alarm-sound-device", kLogError, "no sound device for the alarm sound.");
        qelm::Journal::Event("AlarmSound", {"failed", path, "no sound device"});
        return;
    }
    // The members are set only once the output has its buffer; until then a failure leaves no
    // half-started sound behind.
    m_wave = std::move(wave);
    m_pOut = std::move(out);
    m_current = path;
    // Comes before the first Write because FileAudioOutput resets its byte count in Play; the
    // other way round, Queued would miss the first round.
    m_pOut->Play();
    m_pOut->Write(m_wave.pcm.data(), int(m_wave.pcm.size()));
    qelm::Journal::Event("AlarmSound", {"start", path});
    m_feed.start();
}

void AlarmSoundPlayer::Feed()
{
    // Adds a whole round once less than half of one is left. With 16000 bytes of samples that
    // happens below 8000, so the total stays under 24000 and fits the buffer of 32000.
    if (m_pOut && m_pOut->Queued() < int(m_wave.pcm.size()) / 2)
        m_pOut->Write(m_wave.pcm.data(), int(m_wave.pcm.size()));
}

void AlarmSoundPlayer::Stop()
{
    m_feed.stop();
    // Without an output there is nothing to end, so a repeated Stop writes no second "stop" event.
    if (!m_pOut)
        return;
    m_pOut->Stop();
    m_pOut.reset();
    qelm::Journal::Event("AlarmSound", {"stop", m_current});
    m_current.clear();
}
