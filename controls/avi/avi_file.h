// AVI record files: the fixed header layout that recordings and clips share,
// the media descriptions that travel with them, and CWriteAviFile.
#pragma once

#include "platform/byte_order.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Video description of an AVI record file (what the writer is given and the
// reader fills).
struct AviVideoDesc {
    int32_t reserved;        // 0
    char codec[32];          // "MPEG4", "MP4V", "H264", "H.264", "H265", "H.265"
    int32_t width;
    int32_t height;
    int32_t frameRate;       // pictures every frameScale seconds
    int32_t frameScale;      // 0 or 1: frameRate is whole pictures a second
    int32_t bitRate;         // bits per second
    uint8_t config[256];     // parameter sets (Annex-B) or the MPEG-4 header
    int32_t configLength;
};
static_assert(sizeof(AviVideoDesc) == 316);
static_assert(offsetof(AviVideoDesc, codec) == 4);
static_assert(offsetof(AviVideoDesc, width) == 36);
static_assert(offsetof(AviVideoDesc, frameRate) == 44);
static_assert(offsetof(AviVideoDesc, frameScale) == 48);
static_assert(offsetof(AviVideoDesc, bitRate) == 52);
static_assert(offsetof(AviVideoDesc, config) == 56);
static_assert(offsetof(AviVideoDesc, configLength) == 312);

// Audio description of an AVI record file.
struct AviAudioDesc {
    int32_t reserved;        // 0
    char codec[32];          // "G711", "AAC", "MPEG4-GENERIC", "AACG4-GENERIC", "MP4A"
    int32_t sampleRate;
    int32_t bitsPerSample;
    int32_t channels;
    int32_t bitRate;         // the reader: 64000 for G.711, channels x rate for AAC
    int32_t eight;           // the reader: 8
};
static_assert(sizeof(AviAudioDesc) == 56);
static_assert(offsetof(AviAudioDesc, sampleRate) == 36);
static_assert(offsetof(AviAudioDesc, channels) == 44);
static_assert(offsetof(AviAudioDesc, eight) == 52);

namespace avi {

constexpr uint32_t FourCC(const char (&s)[5]) { return qelm::LoadLE32(s); }

// The two header forms.
constexpr uint32_t kHeaderSizeAV = 9896;     // audio and video, two streams
constexpr uint32_t kHeaderSizeV = 5672;      // video only, one stream
constexpr uint32_t kMoviSizeAtAV = 9888;     // size field of the movi list
constexpr uint32_t kMoviSizeAtV = 5664;
constexpr uint32_t kMoviCodeAtAV = 9892;     // the "movi" code; chunks follow it
constexpr uint32_t kMoviCodeAtV = 5668;

// Fixed offsets that readers rely on.
constexpr uint32_t kRiffSizeAt = 4;
constexpr uint32_t kUsPerFrameAt = 32;
constexpr uint32_t kMaxBytesPerSecAt = 36;
constexpr uint32_t kTotalFramesAt = 48;
constexpr uint32_t kStreamCountAt = 56;
constexpr uint32_t kWidthAt = 64;
constexpr uint32_t kHeightAt = 68;
constexpr uint32_t kVideoHandlerAt = 112;
constexpr uint32_t kVideoScaleAt = 128;
constexpr uint32_t kVideoRateAt = 132;
constexpr uint32_t kVideoLengthAt = 140;
constexpr uint32_t kAudioHandlerAt = 4360;
constexpr uint32_t kAudioRateAt = 4380;
constexpr uint32_t kAudioFormatAt = 4420;
constexpr uint32_t kAudioChannelsAt = 4422;
constexpr uint32_t kAudioSamplesPerSecAt = 4424;
constexpr uint32_t kAudioBytesPerSecAt = 4428;
constexpr uint32_t kAudioBlockAlignAt = 4432;
constexpr uint32_t kAudioBitsAt = 4434;
constexpr uint32_t kAudioLengthAt = 4388;

constexpr uint32_t kVideoChunk = FourCC("00dc");
constexpr uint32_t kAudioChunk = FourCC("01wb");
constexpr uint32_t kIndexCode = FourCC("idx1");
constexpr uint32_t kIndexFlagKey = 16;
constexpr uint32_t kIndexEntrySize = 16;
constexpr uint32_t kG711Handler = 1;

// Template values until the file is finished.
constexpr uint32_t kTemplateVideoLength = 1801;
constexpr uint32_t kTemplateAudioLength = 480256;

// Video types the writer knows, from the codec text.
enum VideoType : int { kVideoMpeg4 = 0, kVideoH264 = 1, kVideoH265 = 2 };
enum AudioType : int { kAudioG711 = 0, kAudioAac = 1 };
int VideoTypeOf(const char* codec);
int AudioTypeOf(const char* codec);

// A video stream's rate as its stream header states it: rate / scale
// pictures a second (1/6 is a picture every 6 s, 5/2 is 2.5 a second).
struct FrameRate {
    uint32_t rate = 25;
    uint32_t scale = 1;
    bool operator==(const FrameRate&) const = default;
};
// The main header's microseconds per frame for that rate (1000000 / rate for
// whole rates, as it always was); UINT32_MAX where a picture lasts longer.
uint32_t UsPerFrame(FrameRate r);
// A stream header's rate and scale as read: a rate of 0 (or above INT32_MAX)
// is 25 a second, a scale of 0 (or above INT32_MAX) is 1; files of whole
// rates carry 1.
FrameRate HeaderRate(uint32_t rate, uint32_t scale);
// The rate a description states (25 when it states none), and the
// description's fields for a rate.
FrameRate DescribedRate(const AviVideoDesc& video);
void Describe(AviVideoDesc& video, FrameRate r);
// The nearest whole rate, at least 1: for records that hold only that.
int32_t WholeRate(FrameRate r);
// Seconds that `frames` pictures last: frames x scale / rate, whole seconds.
uint64_t SecondsOf(uint64_t frames, FrameRate r);
// How many whole seconds start within the first `frames` pictures: the
// seconds whose picture is one of them.
uint64_t SecondsStartedBy(uint64_t frames, FrameRate r);

// The header of either form, filled from the descriptions (missing video
// values take the defaults 704 x 576, 2,097,152 b/s, 25 fps).
std::vector<uint8_t> BuildHeader(bool withAudio, int videoType, int audioType, const AviVideoDesc& video,
                                 const AviAudioDesc& audio);

// The values written into the header when the file is finished; the audio
// length (samples) only goes into the audio-and-video form.
void FinishHeader(std::vector<uint8_t>& header, uint32_t fileSize, uint32_t videoFrames, FrameRate rate,
                  uint32_t moviListSize, uint32_t audioSamples);

// One idx1 entry.
struct IndexEntry {
    uint32_t code;
    uint32_t flags;
    uint32_t offset; // of the chunk's code, from the "movi" code
    uint32_t length;
};
static_assert(sizeof(IndexEntry) == kIndexEntrySize);

// The bytes after the last chunk: 0xFF up to a multiple of 4 of the data,
// then "idx1" with its entries; none without an entry.
std::vector<uint8_t> IndexTail(const std::vector<IndexEntry>& index, uint64_t dataLength);

// Samples of one AAC chunk: 1,024 a frame, times the raw blocks an ADTS
// header announces (also after 4 leading bytes).
uint32_t AacSamplesOf(const uint8_t* data, uint32_t length);

// The sound's samples a second the header gives (8,000 where none is described).
uint32_t SampleRateOf(const AviAudioDesc& audio);

// The rate written when a file is finished: the pictures' own, frames over
// the time they cover, as a fraction, so that they play over that time
// however slowly they came. The described rate where less than a second was
// covered, where the pictures came at least that fast, or where it accounts
// for them to within one picture (the count can tell no finer). soundMs: the
// time the file's sound covers, 0 without sound. Where it covers a second or
// more, the pictures cover at least that time, and pictures that came faster
// than described play faster too: the camera's video fell behind its sound
// and caught up, and plays with the sound, as in an MP4 file.
FrameRate FinishedFrameRate(FrameRate described, uint32_t videoFrames, uint32_t coveredMs, uint32_t soundMs);

// RIFF sizes are 32-bit: a file never grows beyond this.
constexpr uint64_t kMaxFileSize = 0xFFFFFF00u;

} // namespace avi

// Writes one AVI record file: the header of the chosen form, the frames as
// "00dc"/"01wb" chunks, then padding, the idx1 index and the final header.
// One thread at a time.
class CWriteAviFile {
public:
    explicit CWriteAviFile(const char* name = "");
    ~CWriteAviFile();
    CWriteAviFile(const CWriteAviFile&) = delete;
    CWriteAviFile& operator=(const CWriteAviFile&) = delete;

    // Keeps the path and deletes a file of that name; ignored for a null or
    // empty path or one longer than 256 characters.
    void SetFileName(uint32_t tick, const char* path);
    // Copies the descriptions; the audio one only when audio is enabled.
    void SetMediaParam(int audioEnabled, int seconds, const AviAudioDesc* audio, const AviVideoDesc* video);
    // 1 started (also when started already), -1 no path, -101 no header,
    // -102 no index, -103 the file cannot be created or written.
    int Start();
    // 0 written; -1 no open file, before the first key frame, bad arguments,
    // no room left in the file, or a failed write. tick: when the picture
    // came (GetTickCount's clock), which the time the file's pictures cover
    // is measured by; without it, the time of the call.
    int WriteVideoFrame(int key, const uint8_t* data, int length);
    int WriteVideoFrame(int key, const uint8_t* data, int length, uint32_t tick);
    // 0 written; -1 as above, or audio not enabled.
    int WriteAudioFrame(const uint8_t* data, int length);
    // Pads, writes the index and the final header, closes: 1 when started
    // (also after a failed write), 0 when not started. The header's rate is
    // that of the pictures over the time they cover (PicturesMs), not over
    // the time the file stood open.
    int Stop();

    // A write failed on the way (the file was closed then).
    bool Failed() const { return m_bFailed; }
    // The open file lost its name: removed, alone or with its folder, or
    // moved away, so that nothing written to it can be read. One fstat and
    // one stat.
    bool NameLost() const;
    bool IsStarted() const { return m_bStarted; }
    // Whether a chunk of this many bytes still fits a 32-bit RIFF file.
    bool HasRoomFor(uint32_t length) const;
    uint32_t VideoFrames() const { return m_nVideoFrames; }
    uint32_t AudioFrames() const { return m_nAudioFrames; }
    const std::string& FileName() const { return m_strPath; }
    int VideoType() const { return m_nVideoType; }
    const std::string& Name() const { return m_strName; }

private:
    int WriteChunk(uint32_t code, bool key, const uint8_t* prefix, uint32_t prefixLength, const uint8_t* data,
                   uint32_t length, uint32_t tick = 0);
    bool WriteAll(const void* data, size_t length);
    void Fail();
    // The audio stream's length in samples, for the finished header.
    uint32_t AudioSamples() const;
    // The time the file's pictures cover (ms), for its finished frame rate.
    uint32_t PicturesMs() const;
    // The time the file's sound covers (ms), 0 without sound.
    uint32_t SoundMs() const;

    std::string m_strName;
    std::string m_strPath;
    std::FILE* m_pFile = nullptr;
    std::vector<uint8_t> m_header;
    bool m_bAudio = false;
    int m_nVideoType = avi::kVideoMpeg4;
    int m_nAudioType = avi::kAudioG711;
    AviVideoDesc m_video{};
    AviAudioDesc m_audio{};
    bool m_bStarted = false;
    bool m_bKeySeen = false;
    bool m_bFailed = false;
    uint32_t m_nVideoFrames = 0;
    uint32_t m_nAudioFrames = 0;
    uint64_t m_nVideoBytes = 0;   // each chunk with its 8-byte head
    uint64_t m_nAudioBytes = 0;
    uint64_t m_nAacSamples = 0;   // AAC only: G.711 counts by bytes
    std::vector<avi::IndexEntry> m_index;
    uint32_t m_nStartTick = 0;
    uint32_t m_nStopTick = 0;
    uint32_t m_nFirstVideoTick = 0;
    uint32_t m_nLastVideoTick = 0;
};
