// RTP payloads (RFC 6184, 7798, 3016, 3551, 3640) back into whole units.
#include "controls/pull/rtp_depacketize.h"
#include "platform/byte_order.h"

namespace qelm::rtsp {

namespace {

const uint8_t kStartCode[] = {0, 0, 0, 1};

enum H264Payload : int { kH264StapA = 24, kH264FuA = 28 };
enum H265Payload : int { kH265Ap = 48, kH265Fu = 49 };
constexpr int kH264LastNal = 23;
constexpr int kH265LastNal = 47;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
constexpr uint8_t kMpeg4VopCode = 0xB6;
constexpr int kMpeg4IVop = 0;
constexpr size_t kAacHeaderBits = 16;   // 13 bits size, 3 bits index
constexpr int kAacSizeShift = 3;

} // namespace

bool Mpeg4IsKey(const uint8_t* d, size_t n)
{
    for (size_t i = 0; i + 4 < n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == kMpeg4VopCode)
            return (d[i + 4] >> 6) == kMpeg4IVop;
    return false;
}

Depacketizer::Depacketizer(const SdpMedia& media, size_t maxUnit) : m_codec(media.codec), m_max(maxUnit) {}

void Depacketizer::Packet(const RtpPacket& p, UnitSink& sink)
{
    bool gap = false;
    if (m_haveSeq) {
        const auto step = static_cast<int16_t>(p.seq - m_lastSeq);
        if (step <= 0)
            return;   // late or repeated
        gap = step > 1;
    }
    m_haveSeq = true;
    m_lastSeq = p.seq;
    const int64_t ts = m_unwrap.Unwrap(p.timestamp);
    switch (m_codec) {
    case Codec::kPcmu:
        if (p.payloadSize)
            sink.Unit(p.payload, p.payloadSize, ts, true);
        return;
    case Codec::kAac:
        if (gap && m_aacExpected)
            Drop();
        Aac(p, ts, sink);
        return;
    case Codec::kNone:
        return;
    default:
        break;
    }
    if (m_open && ts != m_ts)
        Finish(sink);   // a camera that sets no marker ends its units so
    if (m_broken && ts != m_ts)
        m_broken = false;
    if (gap) {
        // Lost packets may have been the tail of the open unit or the head
        // of this one: neither is handed on.
        if (m_open)
            Drop();
        m_broken = true;
        m_ts = ts;
    }
    if (m_broken)
        return;
    m_ts = ts;
    m_open = true;
    Video(p, ts, sink);
    if (m_broken)
        return;
    if (m_unit.size() > m_max) {
        sink.Oversized(m_unit.size());
        Drop();
        m_broken = true;
        return;
    }
    if (p.marker)
        Finish(sink);
}

void Depacketizer::Video(const RtpPacket& p, int64_t, UnitSink&)
{
    if (m_codec == Codec::kH264)
        H264Payload(p.payload, p.payloadSize);
    else if (m_codec == Codec::kH265)
        H265Payload(p.payload, p.payloadSize);
    else
        m_unit.insert(m_unit.end(), p.payload, p.payload + p.payloadSize);
}

void Depacketizer::AppendNal(const uint8_t* header, size_t headerSize, const uint8_t* d, size_t n, bool startCode)
{
    if (m_unit.size() + n > m_max + 1)
        n = m_max + 1 - std::min(m_unit.size(), m_max + 1);   // over the limit either way: copy no more
    if (startCode)
        m_unit.insert(m_unit.end(), kStartCode, kStartCode + sizeof kStartCode);
    m_unit.insert(m_unit.end(), header, header + headerSize);
    m_unit.insert(m_unit.end(), d, d + n);
}

void Depacketizer::H264Payload(const uint8_t* d, size_t n)
{
    if (n < 1)
        return;
    const int type = d[0] & 0x1F;
    if (type >= 1 && type <= kH264LastNal && !m_fuOpen) {
        AppendNal(nullptr, 0, d, n, true);
    } else if (type == kH264StapA && !m_fuOpen) {
        for (size_t pos = 1; pos < n;) {
            const size_t size = pos + 2 <= n ? LoadBE16(d + pos) : 0;
            if (size == 0 || size > n - pos - 2)
                return Drop(), void(m_broken = true);
            AppendNal(nullptr, 0, d + pos + 2, size, true);
            pos += 2 + size;
        }
    } else if (type == kH264FuA && n >= 2) {
        const uint8_t fu = d[1];
        const bool start = (fu & kFuStart) != 0;
        if (start == m_fuOpen)
            return Drop(), void(m_broken = true);   // a start inside a unit, or a piece without its start
        const uint8_t header = static_cast<uint8_t>((d[0] & 0xE0) | (fu & 0x1F));
        AppendNal(&header, start ? 1 : 0, d + 2, n - 2, start);
        m_fuOpen = (fu & kFuEnd) == 0;
    } else if (type != 0 && type < 30) {
        Drop();   // a payload of the interleaved mode, or a unit cut short
        m_broken = true;
    }
}

void Depacketizer::H265Payload(const uint8_t* d, size_t n)
{
    if (n < 2)
        return;
    const int type = (d[0] >> 1) & 0x3F;
    if (type <= kH265LastNal && !m_fuOpen) {
        AppendNal(nullptr, 0, d, n, true);
    } else if (type == kH265Ap && !m_fuOpen) {
        for (size_t pos = 2; pos < n;) {
            const size_t size = pos + 2 <= n ? LoadBE16(d + pos) : 0;
            if (size < 2 || size > n - pos - 2)
                return Drop(), void(m_broken = true);
            AppendNal(nullptr, 0, d + pos + 2, size, true);
            pos += 2 + size;
        }
    } else if (type == kH265Fu && n >= 3) {
        const uint8_t fu = d[2];
        const bool start = (fu & kFuStart) != 0;
        if (start == m_fuOpen)
            return Drop(), void(m_broken = true);
        const uint8_t header[2] = {static_cast<uint8_t>((d[0] & 0x81) | ((fu & 0x3F) << 1)), d[1]};
        AppendNal(header, start ? 2 : 0, d + 3, n - 3, start);
        m_fuOpen = (fu & kFuEnd) == 0;
    } else {
        Drop();   // PACI, or a unit cut short
        m_broken = true;
    }
}

void Depacketizer::Aac(const RtpPacket& p, int64_t ts, UnitSink& sink)
{
    const uint8_t* d = p.payload;
    const size_t n = p.payloadSize;
    if (n < 2)
        return;
    const size_t headerBits = LoadBE16(d);
    const size_t headerBytes = (headerBits + 7) / 8;
    const size_t count = headerBits / kAacHeaderBits;
    if (count == 0 || 2 + headerBytes > n)
        return Drop();
    const uint8_t* data = d + 2 + headerBytes;
    size_t left = n - 2 - headerBytes;
    if (m_aacExpected) {
        // The next piece of a frame too large for one packet.
        if (ts != m_ts || left > m_aacExpected - m_unit.size())
            return Drop();
        m_unit.insert(m_unit.end(), data, data + left);
        if (m_unit.size() == m_aacExpected) {
            sink.Unit(m_unit.data(), m_unit.size(), m_ts, true);
            m_unit.clear();
            m_aacExpected = 0;
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const size_t size = LoadBE16(d + 2 + 2 * i) >> kAacSizeShift;
        if (size > left) {
            if (count != 1)
                return Drop();
            m_unit.assign(data, data + left);   // the first piece of a fragmented frame
            m_aacExpected = size;
            m_ts = ts;
            return;
        }
        if (size)
            sink.Unit(data, size, ts + int64_t(i) * kAacFrameSamples, true);
        data += size;
        left -= size;
    }
}

void Depacketizer::Finish(UnitSink& sink)
{
    if (m_fuOpen) {
        Drop();   // its last fragment never came
    } else if (!m_unit.empty()) {
        const bool key = m_codec == Codec::kMpeg4 && Mpeg4IsKey(m_unit.data(), m_unit.size());
        sink.Unit(m_unit.data(), m_unit.size(), m_ts, key);
    }
    m_unit.clear();
    m_open = false;
    m_fuOpen = false;
}

void Depacketizer::Drop()
{
    if (!m_unit.empty() || m_open || m_aacExpected)
        ++m_dropped;
    m_unit.clear();
    m_open = false;
    m_fuOpen = false;
    m_aacExpected = 0;
}

} // namespace qelm::rtsp
