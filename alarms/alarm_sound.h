// The alarm panel's sound: one wave file at a time, looped until stopped or
// replaced. Files are RIFF/WAVE PCM; a missing or malformed file is logged
// and plays nothing. Output through qelm::MakeAudioOutput, or, when
// QELM2_ALARM_SOUND_FILE names a file, into that file (raw PCM, paced like
// a sound device). UI thread.
#pragma once

#include "media/audio_renderer.h"

#include <QTimer>

#include <memory>
#include <string>
#include <vector>

struct WaveData {
    PcmFormat format;
    std::vector<uint8_t> pcm;
};

// Reads a wave file; false with a reason when it is missing, not RIFF/WAVE
// PCM, or a chunk size runs past the file.
bool ReadWaveFile(const std::string& path, WaveData* out, std::string* why);

class AlarmSoundPlayer {
public:
    AlarmSoundPlayer();
    ~AlarmSoundPlayer();

    // Stops what plays and starts the file, looping.
    void Play(const std::string& path);
    void Stop();
    bool Playing() const { return m_pOut != nullptr; }
    const std::string& Current() const { return m_current; }

private:
    void Feed();

    std::unique_ptr<IAudioOutput> m_pOut;
    WaveData m_wave;
    std::string m_current;
    QTimer m_feed;
};
