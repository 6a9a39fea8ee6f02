// The first pictures of a stream decoded as libavformat's analysis of it
// would, for the sizes and the reorder depth of the parameter block: our own
// RTSP session probes its first pictures with it, and libavformat's reader a
// first picture its analysis never saw (video that starts after seconds of
// sound).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/codec_id.h>
}

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace qelm::rtsp {

class VideoProbe {
public:
    // strict: a picture with any error in it counts for nothing (a source on
    // trial must bring one whole, not one the decoder made up).
    VideoProbe(AVCodecID codec, const uint8_t* extradata, size_t extradataSize, bool strict = false);
    ~VideoProbe();
    VideoProbe(const VideoProbe&) = delete;
    VideoProbe& operator=(const VideoProbe&) = delete;

    // True once a picture came out.
    bool Feed(const uint8_t* d, size_t n);
    // The end of the stream: the pictures the decoder held back come out.
    // True once a picture came out.
    bool Flush();
    bool Got() const { return m_got; }
    int Width() const;
    int Height() const;
    int ReorderDepth() const;

private:
    AVCodecContext* m_ctx = nullptr;
    AVPacket* m_pkt = nullptr;
    AVFrame* m_frame = nullptr;
    bool m_open = false;
    bool m_got = false;
    bool m_strict = false;
};

// The picture size of a stream whose parameter sets may change (a camera set
// to another resolution): learnt again from the unit that brings new sets,
// decoded alone, or failing that from the first picture that decodes after
// it. Both readers hand their parameter blocks on with it.
class PictureSize {
public:
    explicit PictureSize(AVCodecID codec) : m_codec(codec) {}
    ~PictureSize();
    PictureSize(const PictureSize&) = delete;
    PictureSize& operator=(const PictureSize&) = delete;

    // The size known when the stream starts; none (0) is learnt from its
    // first pictures, decoded with these out-of-band sets.
    void Start(int width, int height, const uint8_t* sets, size_t setsSize);
    // One shaped unit; setsChanged when it brought new parameter sets. True
    // when the size changed with it.
    bool Unit(const uint8_t* d, size_t n, bool setsChanged);
    int Width() const { return m_width; }
    int Height() const { return m_height; }

private:
    AVCodecID m_codec;
    std::unique_ptr<VideoProbe> m_probe;   // while the size is being learnt
    int m_width = 0, m_height = 0;
};

} // namespace qelm::rtsp
