// RTP payloads back into the units the stream pull hands on: H.264 (single
// NAL unit, STAP-A, FU-A) and H.265 (single, AP, FU) access units in Annex-B
// form, MPEG-4 part 2 (MP4V-ES) frames, G.711 mu-law packets and AAC frames
// (mpeg4-generic AU headers). A unit touched by a sequence gap is dropped
// whole, never handed on broken; a unit that begins cleanly right after a
// finished one is kept, since over the RTSP connection a gap there mostly
// means the camera numbers otherwise (one counter over its tracks). No I/O:
// packets in, units out.
#pragma once

#include "controls/pull/rtsp_wire.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelm::rtsp {

class UnitSink {
public:
    virtual ~UnitSink() = default;
    // One whole unit; ts on the track's clock, unwrapped. key: an MPEG-4
    // I-VOP (H.264/H.265 keys are the shaper's to find, audio is always key).
    virtual void Unit(const uint8_t* data, size_t size, int64_t ts, bool key) = 0;
    // A unit grew past the limit and was dropped with the rest of its time
    // stamp; bytes = what it had reached.
    virtual void Oversized(size_t bytes) = 0;
};

// A track's order by its sequence numbers. A step of one follows on, a
// small step forward is a gap (packets lost), a step back is a late or
// repeated packet. A jump of more than kMaxGap either way, or kLateRun late
// packets in a row that follow one another, is a new numbering (an encoder
// restarted within the session): it becomes the base, as after a gap. Else a
// single jump would leave every later packet "late" until the numbers came
// round again.
class RtpSequence {
public:
    enum class Order { kNext, kGap, kLate };
    static constexpr int kMaxGap = 3000;
    static constexpr int kLateRun = 4;

    Order Next(uint16_t seq);

private:
    bool m_have = false;
    uint16_t m_last = 0;
    int m_lateRun = 0;   // late packets in a row, each one after the one before
    uint16_t m_lateLast = 0;
};

class Depacketizer {
public:
    // A 4K key frame at a high bit rate is 1-2 MB; a unit growing past this
    // is a peer that never ends its fragments.
    static constexpr size_t kMaxUnit = 4u << 20;
    static constexpr int kAacFrameSamples = 1024;

    explicit Depacketizer(const SdpMedia& media, size_t maxUnit = kMaxUnit);

    void Packet(const RtpPacket& p, UnitSink& sink);
    // Units dropped for gaps or malformed payloads so far.
    uint64_t Dropped() const { return m_dropped; }

private:
    void AfterGap(const RtpPacket& p, int64_t ts);
    void Video(const RtpPacket& p, UnitSink& sink);
    void Aac(const RtpPacket& p, int64_t ts, UnitSink& sink);
    void H264Payload(const uint8_t* d, size_t n);
    void H265Payload(const uint8_t* d, size_t n);
    void AppendNal(const uint8_t* header, size_t headerSize, const uint8_t* d, size_t n, bool startCode);
    void Finish(UnitSink& sink);
    void Drop();

    Codec m_codec;
    size_t m_max;
    TimestampUnwrapper m_unwrap;
    RtpSequence m_sequence;

    // The unit being collected.
    std::vector<uint8_t> m_unit;
    int64_t m_ts = 0;
    bool m_open = false;      // m_unit holds a unit of m_ts that goes on in the next packets
    bool m_broken = false;    // the unit of m_ts is dropped
    bool m_fuOpen = false;    // a fragmented NAL unit is under way
    size_t m_aacExpected = 0; // AAC: the size of a fragmented frame
    uint64_t m_dropped = 0;
};

// Whether a payload of the codec begins a unit (a whole NAL unit, an
// aggregate or a fragment's start, a start code): after a gap that is kept.
bool BeginsUnit(Codec codec, const uint8_t* d, size_t n);

// Whether an MPEG-4 part 2 frame holds an I-VOP.
bool Mpeg4IsKey(const uint8_t* d, size_t n);

} // namespace qelm::rtsp
