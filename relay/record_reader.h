// One record file read frame by frame for a relay replay: AVI recordings
// through the AVI reader, MP4 recordings through the MP4 recorder's read
// side (the reader the local players' file search uses). The sessions see
// one reader whatever the plan recorded.
#pragma once

#include "controls/media_params.h"
#include "media/avi_reader.h"
#include "media/mp4_writer.h"

#include <cstdint>
#include <string>

class CRecordFileReader {
public:
    // Media types, as the AVI reader gives them.
    enum : uint8_t { kAudioVideo = CReadAviFile::kAudioVideo, kVideoOnly = CReadAviFile::kVideoOnly };

    // Whether a record name (or path) is one of the kinds read here.
    static bool IsMp4Name(const std::string& name);

    // An open reader is closed first. False when the file cannot be read
    // (then nothing is open).
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_kind != Kind::None; }

    // The media type (audio and video, or video only) and the parameters
    // sent to a client.
    uint8_t MediaType() const { return m_nMediaType; }
    const VideoParam& Video() const { return m_video; }
    const AudioParam& Audio() const { return m_audio; }
    // Whole seconds, at least 1 for an open file.
    int Seconds() const { return m_nSeconds; }

    // To the key frame of that second (clamped into the file).
    void SeekToSecond(int second);
    // On to the next key frame after the last one read.
    void MoveNextKeyFrame();
    // The next frame into buffer: its length; 0 or less at the end of the
    // data (or a frame that cannot be read); kSkipped for a frame larger than
    // the buffer, which is passed over.
    static constexpr int kSkipped = -3;
    int ReadFrame(uint8_t* buffer, int capacity, int* isVideo, int* isKey);
    // Where the reader stands: the second, and the time of the last frame
    // read in ms from the file's start.
    int CurrentSecond() const;
    double FrameTimeMs() const;
    // Whether the file has pictures. An AVI recording always has (its layout
    // has a video stream); an MP4 one may hold sound alone.
    bool HasPictures() const;
    // The last frame's own duration in ms, as an MP4 file's sample table
    // gives it. AVI chunks carry none (0): an AVI recording is paced by its
    // header's rate.
    double FrameDurationMs() const;
    // Whether the pictures state their own durations (an MP4 file's samples:
    // a slow camera's pictures seconds apart, however its rate rounds).
    bool PicturesTimed() const { return m_kind == Kind::Mp4 && HasPictures(); }
    // How long one picture lasts by the file's rate, whole ms: an AVI
    // header's exact rate (a picture every 6 s is 6,000, 2.5 a second 400),
    // an MP4 file's whole rate.
    int PictureMs() const;

private:
    enum class Kind { None, Avi, Mp4 };
    int ReadMp4Frame(uint8_t* buffer, int capacity, int* isVideo, int* isKey);

    Kind m_kind = Kind::None;
    CReadAviFile m_avi;
    // The MP4 reader's calls are not const; the time queries read through it.
    mutable CMP4Writer m_mp4;
    uint8_t m_nMediaType = 0;
    VideoParam m_video{};
    AudioParam m_audio{};
    int m_nSeconds = 0;
    int64_t m_llMp4FrameMs = 0; // the last MP4 frame's stamp (or where a move put the reader)
    int64_t m_llMp4DurationMs = 0; // the last MP4 frame's duration
    static constexpr int kMaxSkipped = 64; // oversized MP4 samples in a row before the file counts as ended
    int m_nSkipped = 0;
};
