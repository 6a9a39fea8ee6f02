/*
 * Runs compressed units through a libavcodec decoder until one picture comes out, then reads the
 * picture size from the decoder context. PictureSize holds a probe only while a size is being
 * learnt and drops it at the first picture, so ordinary units cost no decoding.
 */
#include "controls/pull/video_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>

namespace qelm::rtsp {

VideoProbe::VideoProbe(AVCodecID codec, const uint8_t* extradata, size_t extradataSize, bool strict)
    : m_strict(strict)
{
    const AVCodec* dec = avcodec_find_decoder(codec);
    m_ctx = dec ? avcodec_alloc_context3(dec) : nullptr;
    m_pkt = av_packet_alloc();
    m_frame = av_frame_alloc();
    if (!m_ctx || !m_pkt || !m_frame)
        return;
    // Frame threads would each hold a picture back, so a single thread lets the first one out as
    // early as the stream allows.
    m_ctx->thread_count = 1;
    if (strict) {
        m_ctx->err_recognition |= AV_EF_EXPLODE;
        // The offset is added to each message's level: an error (16) is logged at 16 + 32 = 48,
        // the debug level.
        m_ctx->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;   // what it is tried on may well be junk
    }
    if (extradataSize > 0) {
        // The decoder may read past the end of the data, hence the zeroed padding;
        // avcodec_free_context frees this buffer with the context.
        m_ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradataSize + AV_INPUT_BUFFER_PADDING_SIZE));
        if (m_ctx->extradata) {
            memcpy(m_ctx->extradata, extradata, extradataSize);
            m_ctx->extradata_size = int(extradataSize);
        }
    }
    m_open = avcodec_open2(m_ctx, dec, nullptr) == 0;
}

VideoProbe::~VideoProbe()
{
    av_frame_free(&m_frame);
    av_packet_free(&m_pkt);
    avcodec_free_context(&m_ctx);
}

bool VideoProbe::Feed(const uint8_t* d, size_t n)
{
    if (!m_open || m_got || av_new_packet(m_pkt, int(n)) != 0)
        return m_got;
    memcpy(m_pkt->data, d, n);
    // A picture the decoder holds back for reordering makes the receive fail here; it comes out on
    // a later Feed or in Flush.
    if (avcodec_send_packet(m_ctx, m_pkt) == 0 && avcodec_receive_frame(m_ctx, m_frame) == 0)
        m_got = !m_strict || (m_frame->decode_error_flags == 0 && !(m_frame->flags & AV_FRAME_FLAG_CORRUPT));
    av_frame_unref(m_frame);
    av_packet_unref(m_pkt);
    return m_got;
}

bool VideoProbe::Flush()
{
    if (!m_open || m_got || avcodec_send_packet(m_ctx, nullptr) != 0)
        return m_got;
    while (!m_got && avcodec_receive_frame(m_ctx, m_frame) == 0) {
        m_got = !m_strict || (m_frame->decode_error_flags == 0 && !(m_frame->flags & AV_FRAME_FLAG_CORRUPT));
        av_frame_unref(m_frame);
    }
    return m_got;
}

int VideoProbe::Width() const { return m_open ? m_ctx->width : 0; }
int VideoProbe::Height() const { return m_open ? m_ctx->height : 0; }
int VideoProbe::ReorderDepth() const { return m_open ? m_ctx->has_b_frames : 0; }

PictureSize::~PictureSize() = default;

void PictureSize::Start(int width, int height, const uint8_t* sets, size_t setsSize)
{
    m_width = width;
    m_height = height;
    m_probe.reset();
    if (width <= 0 || height <= 0)
        m_probe = std::make_unique<VideoProbe>(m_codec, sets, setsSize);
}

bool PictureSize::Unit(const uint8_t* d, size_t n, bool setsChanged)
{
    if (setsChanged)   // the unit brings its sets: a decoder of its own
        m_probe = std::make_unique<VideoProbe>(m_codec, nullptr, 0);
    if (!m_probe)
        return false;
    // A key unit alone: what the decoder holds back comes out at its end.
    const bool got = m_probe->Feed(d, n) || (setsChanged && m_probe->Flush());
    if (!got) {
        // A drained decoder takes no more packets, so later units need a new one.
        if (setsChanged)   // flushed: the next key unit brings the sets again
            m_probe = std::make_unique<VideoProbe>(m_codec, nullptr, 0);
        return false;
    }
    // From 1280x720 to 1920x1080 gives true; new sets with the same size give false.
    const bool changed = m_probe->Width() != m_width || m_probe->Height() != m_height;
    m_width = m_probe->Width();
    m_height = m_probe->Height();
    m_probe.reset();
    return changed;
}

} // namespace qelm::rtsp
