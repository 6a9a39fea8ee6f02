// RTP payloads (RFC 6184, 7798, 3016, 3551, 3640) back into whole units.
#include "controls/pull/rtp_depacketize.h"
#include "platform/byte_order.h"

#include <algorithm>
#include <cstdlib>

namespace qelm::rtsp {

namespace {

const uint8_t kStartCode[] = {0, 0, 0, 1};

enum H264Payload : int { kH264StapA = 24, kH264FuA = 28 };
enum H265Payload : int { kH265Ap = 48, kH265Fu = 49 };
constexpr int kH264LastNal = 23;
constexpr int kH265LastNal = 47;
constexpr int kH264Idr = 5;
constexpr int kH265FirstIrap = 16;
constexpr int kH265LastIrap = 23;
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

namespace {

// Steps from the last packet's number, in the 16-bit circle; any step outside
// these is a new numbering.
struct SequenceStep {
    int from, to;
    RtpSequence::Order order;
};
constexpr SequenceStep kSequenceSteps[] = {
    {1, 1, RtpSequence::Order::kNext},
    {2, RtpSequence::kMaxGap, RtpSequence::Order::kGap},
    {-RtpSequence::kMaxGap, 0, RtpSequence::Order::kLate},
};

} // namespace

RtpSequence::Order RtpSequence::Next(uint16_t seq)
{
    const int step = static_cast<int16_t>(static_cast<uint16_t>(seq - m_last));
    Order order = m_have ? Order::kGap : Order::kNext;   // kGap: unless a step below says otherwise, a new numbering
    if (m_have)
        for (const SequenceStep& s : kSequenceSteps)
            if (step >= s.from && step <= s.to)
                order = s.order;
    if (order == Order::kLate) {
        const bool runsOn = m_lateRun > 0 && static_cast<uint16_t>(seq - m_lateLast) == 1;
        m_lateRun = runsOn ? m_lateRun + 1 : 1;
        m_lateLast = seq;
        if (m_lateRun < kLateRun)
            return Order::kLate;
        order = Order::kGap;   // the numbering went back and runs on from there
    }
    m_have = true;
    m_last = seq;
    m_lateRun = 0;
    return order;
}

void RtpSourceHold::Expect(uint32_t ssrc)
{
    m_have = true;
    m_anyPort = true;
    m_held = {ssrc, 0};
}

bool RtpSourceHold::Matches(const RtpSource& s) const
{
    return s.ssrc == m_held.ssrc && (m_anyPort || s.port == m_held.port);
}

void RtpSourceHold::Named(const RtpStart& start, int clockRate)
{
    if (m_have || m_atOnce || (!start.haveSeq && !start.haveTime))
        return;
    m_named = true;
    m_start = start;
    m_timeAfter = int64_t(clockRate) * kTimeAfter.count();
    m_timeBefore = clockRate;   // a second: a picture or a few sent before the answer
}

bool RtpSourceHold::Continues(const RtpMark& mark) const
{
    if (m_start.haveSeq && std::abs(int(int16_t(uint16_t(mark.seq - m_start.seq)))) > kSeqSlack)
        return false;
    const int64_t ticks = int32_t(mark.time - m_start.time);
    return !m_start.haveTime || (ticks >= -m_timeBefore && ticks <= m_timeAfter);
}

bool RtpSourceHold::MayTakeOver(Clock::time_point now) const
{
    return m_start.haveSeq && m_start.haveTime && now - m_waitingSince < kTimeAfter;
}

RtpSourceHold::Verdict RtpSourceHold::Judge(const RtpSource& s, const RtpMark& mark, Clock::time_point now,
                                            size_t* trial, bool* fresh)
{
    if (m_atOnce) {
        const Verdict v = !m_have || s.ssrc == m_held.ssrc ? Verdict::kTake : Verdict::kNewSource;
        m_have = true;
        m_held = s;
        return v;
    }
    if (m_have && Matches(s))
        return Verdict::kTake;
    if (m_have && !m_byPicture)
        return Verdict::kDrop;
    if (m_named && SlotOf(s) == kTrials && Continues(mark) && (!m_have || MayTakeOver(now))) {
        // Judged by its first packet heard: a stranger's source cannot come
        // into the numbers later. It takes the stream from one held by its
        // picture after the numbers went unmatched.
        m_tookOver = m_have;
        m_have = true;
        m_byPicture = false;
        m_named = false;
        m_anyPort = false;
        m_held = s;
        for (Trial& t : m_trials)
            t.used = false;
        return Verdict::kNamed;
    }
    return TrySlot(s, now, trial, fresh);
}

RtpSourceHold::Verdict RtpSourceHold::TrySlot(const RtpSource& s, Clock::time_point now, size_t* trial, bool* fresh)
{
    size_t slot = SlotOf(s);
    const bool begins = slot == kTrials;
    if (begins) {
        slot = 0;   // a free slot, else the one heard least lately
        for (size_t i = 0; i < kTrials; ++i) {
            if (!m_trials[i].used) {
                slot = i;
                break;
            }
            if (m_trials[i].last < m_trials[slot].last)
                slot = i;
        }
        m_trials[slot] = {true, s, now};
    }
    m_trials[slot].last = now;
    if (trial)
        *trial = slot;
    if (fresh)
        *fresh = begins;
    return Verdict::kTry;
}

bool RtpSourceHold::MayProve(Clock::time_point now, bool* unmatched)
{
    if (unmatched)
        *unmatched = false;
    if (!m_named || m_unmatched)
        return true;
    if (!m_waiting) {
        m_waiting = true;
        m_waitingSince = now;
    }
    if (now - m_waitingSince < kUnmatchedFor)
        return false;
    m_unmatched = true;   // the numbers stay named: the camera's source may still come
    if (unmatched)
        *unmatched = true;
    return true;
}

RtpSource RtpSourceHold::Proved(size_t slot)
{
    m_have = true;
    m_anyPort = false;
    m_byPicture = true;
    m_held = m_trials[slot].source;
    for (Trial& t : m_trials)
        t.used = false;
    return m_held;
}

size_t RtpSourceHold::SlotOf(const RtpSource& s) const
{
    for (size_t i = 0; i < kTrials; ++i)
        if (m_trials[i].used && m_trials[i].source == s)
            return i;
    return kTrials;
}

int RtpSourceHold::TrialOf(uint32_t ssrc) const
{
    for (size_t i = 0; i < kTrials; ++i)
        if (m_trials[i].used && m_trials[i].source.ssrc == ssrc)
            return int(i);
    return -1;
}

void RtpSourceHold::Latch(int port)
{
    if (m_anyPort)
        m_held.port = port;
    m_anyPort = false;
}

bool BeginsDecoding(Codec codec, const uint8_t* d, size_t n)
{
    if (codec == Codec::kMpeg4)
        return Mpeg4IsKey(d, n);
    if (codec != Codec::kH264 && codec != Codec::kH265)
        return true;
    for (size_t i = 0; i + 3 < n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
            continue;
        const uint8_t h = d[i + 3];
        if (codec == Codec::kH264 && (h & 0x1F) == kH264Idr)
            return true;
        if (codec == Codec::kH265 && ((h >> 1) & 0x3F) >= kH265FirstIrap && ((h >> 1) & 0x3F) <= kH265LastIrap)
            return true;
    }
    return false;
}

bool BeginsUnit(Codec codec, const uint8_t* d, size_t n)
{
    switch (codec) {
    case Codec::kH264: {
        const int type = n >= 1 ? d[0] & 0x1F : 0;
        return (type >= 1 && type <= kH264StapA) || (type == kH264FuA && n >= 2 && (d[1] & kFuStart));
    }
    case Codec::kH265: {
        const int type = n >= 2 ? (d[0] >> 1) & 0x3F : -1;
        return (type >= 0 && type <= kH265Ap) || (type == kH265Fu && n >= 3 && (d[2] & kFuStart));
    }
    case Codec::kMpeg4:
        return n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1;
    case Codec::kPcmu:
    case Codec::kAac:   // a frame's piece without its head never makes up the frame's size
        return true;
    case Codec::kNone:
        break;
    }
    return false;
}

void Depacketizer::NewSource()
{
    if (m_open)
        Drop();
    m_sequence = RtpSequence();
    m_newSource = true;
}

void Depacketizer::Packet(const RtpPacket& p, UnitSink& sink)
{
    RtpSequence::Order order = m_sequence.Next(p.seq);
    if (m_newSource)
        order = RtpSequence::Order::kGap;   // its first packet: kept only when it begins a unit
    m_newSource = false;
    if (order == RtpSequence::Order::kLate || m_codec == Codec::kNone)
        return;
    const int64_t ts = m_unwrap.Unwrap(p.timestamp);
    if (order == RtpSequence::Order::kGap)
        AfterGap(p, ts);
    if (ts != m_ts) {
        if (m_open)
            Finish(sink);   // a camera that sets no marker ends its units so
        m_broken = false;
        m_ts = ts;
    }
    if (m_broken)
        return;
    switch (m_codec) {
    case Codec::kPcmu:
        if (p.payloadSize)
            sink.Unit(p.payload, p.payloadSize, ts, true);
        return;
    case Codec::kAac:
        Aac(p, ts, sink);
        return;
    default:
        Video(p, sink);
        return;
    }
}

// Lost packets may have been the tail of the open unit or the head of this
// one. The open unit is dropped; this one is kept when it begins a unit of its
// own and, for video, the unit before the gap had ended (else the lost packets
// may have held this picture's first NAL units). Sound frames stand alone.
void Depacketizer::AfterGap(const RtpPacket& p, int64_t ts)
{
    const bool keepable = !m_open || m_codec == Codec::kAac || m_codec == Codec::kPcmu;
    if (m_open)
        Drop();
    if (keepable && BeginsUnit(m_codec, p.payload, p.payloadSize))
        return;
    m_broken = true;
    m_ts = ts;
}

void Depacketizer::Video(const RtpPacket& p, UnitSink& sink)
{
    m_open = true;
    if (m_codec == Codec::kH264)
        H264Payload(p.payload, p.payloadSize);
    else if (m_codec == Codec::kH265)
        H265Payload(p.payload, p.payloadSize);
    else
        m_unit.insert(m_unit.end(), p.payload, p.payload + p.payloadSize);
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
    if (m_open) {
        // The next piece of a frame too large for one packet (of the same
        // time stamp: a new one ended the frame short).
        if (left > m_aacExpected - m_unit.size())
            return Drop();
        m_unit.insert(m_unit.end(), data, data + left);
        if (m_unit.size() == m_aacExpected) {
            sink.Unit(m_unit.data(), m_unit.size(), m_ts, true);
            m_unit.clear();
            m_aacExpected = 0;
            m_open = false;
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
            m_open = true;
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
    if (m_fuOpen || m_aacExpected) {
        Drop();   // its last fragment never came
        return;
    }
    if (!m_unit.empty()) {
        const bool key = m_codec == Codec::kMpeg4 && Mpeg4IsKey(m_unit.data(), m_unit.size());
        sink.Unit(m_unit.data(), m_unit.size(), m_ts, key);
    }
    m_unit.clear();
    m_open = false;
    m_fuOpen = false;
}

void Depacketizer::Drop()
{
    if (!m_unit.empty() || m_open)
        ++m_dropped;
    m_unit.clear();
    m_open = false;
    m_fuOpen = false;
    m_aacExpected = 0;
}

// ---- order over UDP ----

void RtpReorder::Packet(const uint8_t* d, size_t n, const RtpPacket& p, Clock::time_point now, UnitSink& sink)
{
    const int step = m_have ? static_cast<int16_t>(static_cast<uint16_t>(p.seq - m_next)) : 0;
    if (step < 0) {
        m_depack.Packet(p, sink);   // late, repeated, or a numbering gone back: the depacketizer's to judge
        // A run of them that follow one another is a new numbering, as the
        // depacketizer takes it: what waited for the old one never comes.
        m_lateRun = m_lateRun > 0 && static_cast<uint16_t>(p.seq - m_lateLast) == 1 ? m_lateRun + 1 : 1;
        m_lateLast = p.seq;
        if (m_lateRun >= RtpSequence::kLateRun || step < -RtpSequence::kMaxGap) {
            m_waiting.clear();
            m_next = static_cast<uint16_t>(p.seq + 1);
            m_lateRun = 0;
        }
        return;
    }
    m_lateRun = 0;
    if (step == 0) {
        Hand(p, sink);
        HandWaiting(false, sink);
        return;
    }
    // Ahead of missing packets.
    const bool betweenUnits = m_waiting.empty() && !m_depack.Open() &&
                              BeginsUnit(m_depack.CodecOf(), p.payload, p.payloadSize);
    if ((betweenUnits && m_skipsBetweenUnits) || step >= int(kWindow)) {
        HandWaiting(true, sink);
        Hand(p, sink);
        return;
    }
    if (m_waiting.empty()) {
        m_since = now;
        m_origin = m_next;
        m_waitBetweenUnits = betweenUnits;
    }
    m_waiting.emplace(static_cast<int16_t>(static_cast<uint16_t>(p.seq - m_origin)), std::vector<uint8_t>(d, d + n));
    if (m_waiting.size() >= kWindow)
        GiveUp(sink);
}

void RtpReorder::NewSource(UnitSink& sink)
{
    HandWaiting(true, sink);
    m_have = false;
    m_lateRun = 0;
    m_depack.NewSource();
}

void RtpReorder::Expire(Clock::time_point now, UnitSink& sink)
{
    if (!m_waiting.empty() && now >= m_since + kWait)
        GiveUp(sink);
}

// The missing packets never came: a gap between units that is never filled
// is a numbering that skips there (one counter over the camera's tracks), not
// to be waited for again.
void RtpReorder::GiveUp(UnitSink& sink)
{
    m_skipsBetweenUnits |= m_waitBetweenUnits;
    HandWaiting(true, sink);
}

RtpReorder::Clock::time_point RtpReorder::Deadline() const
{
    return m_waiting.empty() ? Clock::time_point::max() : m_since + kWait;
}

void RtpReorder::Hand(const RtpPacket& p, UnitSink& sink)
{
    m_have = true;
    m_next = static_cast<uint16_t>(p.seq + 1);
    m_depack.Packet(p, sink);
}

// The waiting packets that follow on from m_next, or (all) every one in
// order over the gaps.
void RtpReorder::HandWaiting(bool all, UnitSink& sink)
{
    while (!m_waiting.empty()) {
        const auto it = m_waiting.begin();
        RtpPacket p;
        if (ParseRtp(it->second.data(), it->second.size(), &p)) {
            const int step = static_cast<int16_t>(static_cast<uint16_t>(p.seq - m_next));
            if (step > 0 && !all)
                return;
            if (step >= 0)
                Hand(p, sink);   // else a repeat of one handed on
        }
        m_waiting.erase(it);
    }
}

} // namespace qelm::rtsp
