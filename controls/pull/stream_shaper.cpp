// The stream pull's packet shaping: access units, parameter sets, ADTS.
#include "controls/pull/stream_shaper.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace qelm {

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

void Append(std::vector<uint8_t>& out, const uint8_t* p, size_t len)
{
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), p, p + len);
}

const int kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

} // namespace

std::vector<std::pair<const uint8_t*, size_t>> SplitAnnexB(const uint8_t* d, size_t n)
{
    std::vector<std::pair<const uint8_t*, size_t>> out;
    SplitAnnexB(d, n, out);
    return out;
}

void SplitAnnexB(const uint8_t* d, size_t n, std::vector<std::pair<const uint8_t*, size_t>>& out)
{
    out.clear();
    auto findStart = [&](size_t from, size_t* scLen) -> size_t {
        for (size_t k = from; k + 3 <= n; ++k) {
            if (d[k] == 0 && d[k + 1] == 0) {
                if (d[k + 2] == 1) {
                    *scLen = 3;
                    return k;
                }
                if (k + 4 <= n && d[k + 2] == 0 && d[k + 3] == 1) {
                    *scLen = 4;
                    return k;
                }
            }
        }
        return n;
    };
    size_t sc = 0;
    size_t i = findStart(0, &sc);
    if (i == n) {   // no start code: take the block as one unit
        if (n)
            out.emplace_back(d, n);
        return;
    }
    while (i < n) {
        size_t begin = i + sc;
        size_t nextSc = 0;
        size_t next = findStart(begin, &nextSc);
        size_t end = next;
        while (end > begin && d[end - 1] == 0 && next != n)   // trailing zeros belong to the next start code
            --end;
        if (end > begin)
            out.emplace_back(d + begin, end - begin);
        i = next;
        sc = nextSc;
    }
}

VideoShaper::VideoShaper(PullVideoCodec codec)
    : m_hevc(codec == PullVideoCodec::kH265), m_nal(codec != PullVideoCodec::kOther)
{
}

void VideoShaper::SetExtradata(const uint8_t* d, size_t n)
{
    if (!m_nal || !d || n == 0 || d[0] == 1)   // avcC/hvcC: wait for in-band sets
        return;
    for (auto& [p, len] : SplitAnnexB(d, n))
        Remember(p, len);
}

size_t VideoShaper::Config(uint8_t* out, size_t cap) const
{
    size_t n = 0;
    for (const auto* set : {&m_vps, &m_sps, &m_pps}) {
        if (set->empty())
            continue;
        if (n + 4 + set->size() > cap)
            return 0;
        memcpy(out + n, kStartCode, 4);
        memcpy(out + n + 4, set->data(), set->size());
        n += 4 + set->size();
    }
    return n;
}

bool VideoShaper::Shape(const uint8_t* d, size_t n, std::vector<uint8_t>& out, bool* setsChanged)
{
    View view;
    const bool key = Shape(d, n, out, &view, setsChanged);
    if (view.data != out.data())
        out.assign(view.data, view.data + view.size);
    return key;
}

bool VideoShaper::Shape(const uint8_t* d, size_t n, std::vector<uint8_t>& out, View* view, bool* setsChanged)
{
    *setsChanged = false;
    *view = {d, n};
    if (!m_nal)
        return false;
    bool key = false, hasSps = false;
    SplitAnnexB(d, n, m_units);
    // In place: every unit right behind a 4-byte start code, each next one
    // right after it, delimiters only at the head.
    const uint8_t* next = d + 4;
    size_t head = 0;   // bytes of leading delimiters
    bool inPlace = true;
    for (auto& [p, len] : m_units) {
        int t = Type(p);
        if (IsSps(t))
            hasSps = true;
        if (IsKey(t))
            key = true;
        if (IsParamSet(t))
            *setsChanged |= Remember(p, len);
        inPlace = inPlace && p == next && memcmp(p - 4, kStartCode, 4) == 0 && (!IsAud(t) || head == size_t(p - 4 - d));
        if (inPlace && IsAud(t))
            head = size_t(p + len - d);
        next = p + len + 4;
    }
    const bool prepend = key && !hasSps && !(m_vps.empty() && m_sps.empty() && m_pps.empty());
    if (inPlace && !prepend && !m_units.empty() && next == d + n + 4) {
        *view = {d + head, n - head};
        return key;
    }
    out.clear();
    if (prepend)
        for (const auto* set : {&m_vps, &m_sps, &m_pps})
            if (!set->empty())
                Append(out, set->data(), set->size());
    for (auto& [p, len] : m_units)
        if (!IsAud(Type(p)))
            Append(out, p, len);
    *view = {out.data(), out.size()};
    return key;
}

bool VideoShaper::Remember(const uint8_t* p, size_t len)
{
    int t = Type(p);
    std::vector<uint8_t>* set = nullptr;
    if (m_hevc)
        set = t == 32 ? &m_vps : t == 33 ? &m_sps : t == 34 ? &m_pps : nullptr;
    else
        set = t == 7 ? &m_sps : t == 8 ? &m_pps : nullptr;
    if (!set || len > kMaxParamSet || (set->size() == len && memcmp(set->data(), p, len) == 0))
        return false;
    set->assign(p, p + len);
    return true;
}

void DecodeClock::Reset(int depth, double frameMs)
{
    m_depth = std::clamp(depth, 0, kMaxDepth);
    m_frameMs = frameMs > 0 ? frameMs : 40;
    m_heap.clear();
    m_haveLast = false;
}

double DecodeClock::Offset(double presentationMs)
{
    constexpr double kRestartMs = 1000;   // a stamp this far back: the source restarted
    if (m_haveLast && presentationMs < m_lastDecode - kRestartMs) {
        m_heap.clear();
        m_haveLast = false;
    }
    if (m_haveLast && presentationMs < m_lastDecode && m_depth < kMaxDepth)
        ++m_depth;
    const auto later = std::greater<double>();
    m_heap.push_back(presentationMs);
    std::push_heap(m_heap.begin(), m_heap.end(), later);
    double decode;
    if (m_heap.size() > size_t(m_depth)) {
        std::pop_heap(m_heap.begin(), m_heap.end(), later);
        decode = m_heap.back();
        m_heap.pop_back();
    } else {
        decode = m_heap.front() - double(size_t(m_depth) + 1 - m_heap.size()) * m_frameMs;
    }
    if (m_haveLast && decode <= m_lastDecode)
        decode = std::min(m_lastDecode + m_frameMs / 8, presentationMs);   // decode times only go forward
    m_lastDecode = std::max(decode, m_haveLast ? m_lastDecode : decode);
    m_haveLast = true;
    return std::max(0.0, presentationMs - decode);
}

AccessUnitAssembler::AccessUnitAssembler(PullVideoCodec codec, int tbNum, int tbDen, size_t maxUnit)
    : m_shaper(codec), m_nal(codec != PullVideoCodec::kOther), m_hevc(codec == PullVideoCodec::kH265), m_tbNum(tbNum), m_tbDen(tbDen), m_max(maxUnit)
{
}

double AccessUnitAssembler::ToMs(int64_t ts) const
{
    if (ts == kNoTimeStamp || m_tbDen <= 0)
        return m_lastMs;
    return static_cast<double>(ts) * 1000.0 * m_tbNum / m_tbDen + m_shiftMs;
}

AccessUnitAssembler::Nals AccessUnitAssembler::Inspect(const uint8_t* d, size_t n)
{
    Nals r;
    // A packet without a start code goes on a fragmented NAL unit.
    const bool startCode = n >= 4 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1));
    if (!m_nal || !startCode)
        return r;
    SplitAnnexB(d, n, m_nals);
    for (size_t k = 0; k < m_nals.size(); ++k) {
        const uint8_t* p = m_nals[k].first;
        const size_t len = m_nals[k].second;
        bool slice, first, leads;
        if (m_hevc) {
            const int t = (p[0] >> 1) & 0x3f;
            slice = t <= 31;
            first = slice && len > 2 && (p[2] & 0x80) != 0;   // first_slice_segment_in_pic_flag
            leads = (t >= 32 && t <= 35) || t == 39;           // VPS, SPS, PPS, delimiter, prefix SEI
        } else {
            const int t = p[0] & 0x1f;
            slice = t >= 1 && t <= 5;
            first = (t == 1 || t == 2 || t == 5) && len > 1 && (p[1] & 0x80) != 0;   // first_mb_in_slice 0
            leads = (t >= 6 && t <= 9) || (t >= 14 && t <= 18);   // SEI, SPS, PPS, delimiter, ...
        }
        r.leads |= k == 0 && leads;
        r.first |= first;
        r.more |= slice && !first;
    }
    return r;
}

void AccessUnitAssembler::Add(const uint8_t* d, size_t n, int64_t ts, bool keyFlag, Output& out)
{
    if (!d || n == 0)
        return;
    // A new unit begins with a new stamp. Packets before the stream's first
    // stamp (RTSP gives the first slice of the first key frame none) belong
    // to the first stamped unit: flushed alone, that key frame would reach
    // the decoder in two broken halves.
    const Nals nals = Inspect(d, n);
    if (ts != kNoTimeStamp && ts != m_auTs && m_auTs != kNoTimeStamp) {
        if (!m_au.empty())
            Flush(out);
        m_dropping = false;
    } else if (nals.first && m_auSlice && !m_dropping && m_auTs != kNoTimeStamp) {
        // The next picture under the same stamp, with what led it in (a
        // delimiter, parameter sets, SEI): it cannot share its time.
        FlushHead(m_leadAt != kNoLead ? m_leadAt : m_au.size(), out);
        m_shiftMs += m_clock.FrameMs();
    }
    if (ts != kNoTimeStamp)
        m_auTs = ts;
    if (m_dropping)
        return;
    if (n > m_max - m_au.size()) {
        // Dropped at once: nothing of it is copied or queued, and the rest
        // of its fragments (same stamp) are skipped as they come.
        size_t reached = m_au.size() + n;
        m_au.clear();
        m_auSlice = false;
        m_leadAt = kNoLead;
        m_auKey = false;
        m_dropping = m_nal;
        out.Oversized(reached);
        return;
    }
    // Units that lead a picture in after a slice may be the next picture's
    // (or trail this one: a slice that goes on a picture keeps them in it).
    if (nals.first || nals.more)
        m_leadAt = kNoLead;
    else if (nals.leads && m_auSlice && m_leadAt == kNoLead)
        m_leadAt = m_au.size();
    m_auKey |= keyFlag;
    m_auSlice |= nals.first || nals.more;
    m_au.insert(m_au.end(), d, d + n);
    if (!m_nal)
        Flush(out);
}

void AccessUnitAssembler::AddWhole(const uint8_t* d, size_t n, int64_t ts, bool keyFlag, Output& out)
{
    if (!d || n == 0)
        return;
    if (ts == kNoTimeStamp) {
        Add(d, n, ts, keyFlag, out);
        return;
    }
    const bool joins = !m_au.empty() && (ts == m_auTs || m_auTs == kNoTimeStamp);
    if (joins || (m_dropping && ts == m_auTs) || n > m_max) {
        Add(d, n, ts, keyFlag, out);   // collected, or dropped, as Add does it
        if (m_nal && !m_au.empty())
            Flush(out);
        return;
    }
    if (!m_au.empty())
        Flush(out);
    m_dropping = false;
    m_auTs = ts;
    Emit(d, n, keyFlag, out);
}

void AccessUnitAssembler::Flush(Output& out)
{
    FlushHead(m_au.size(), out);
}

void AccessUnitAssembler::FlushHead(size_t bytes, Output& out)
{
    Emit(m_au.data(), bytes, m_auKey, out);
    m_au.erase(m_au.begin(), m_au.begin() + std::ptrdiff_t(bytes));
    m_auKey = false;
    m_auSlice = false;
    m_leadAt = kNoLead;
}

void AccessUnitAssembler::Emit(const uint8_t* d, size_t n, bool keyFlag, Output& out)
{
    bool changed = false;
    VideoShaper::View unit;
    bool key = m_shaper.Shape(d, n, m_out, &unit, &changed);
    MediaFrameHeader h{};
    h.keyFrame = (key || (!m_nal && keyFlag)) ? 1 : 0;
    h.timeStamp = ToMs(m_auTs);
    m_lastMs = h.timeStamp;
    const double offset = m_clock.Offset(h.timeStamp);
    h.renderOffsetUs = static_cast<int32_t>(std::min(offset * 1000.0 + 0.5, 2.0e9));
    if (unit.size)   // new sets always come with a unit: they are in it
        out.Unit(unit.data, unit.size, h, changed);
}

void AdtsFramer::Configure(int objectType, int sampleRate, int channels)
{
    if (objectType < 1 || objectType > 4)
        objectType = 2;
    int rateIndex = 4;
    for (int k = 0; k < 13; ++k)
        if (kAacRates[k] == sampleRate)
            rateIndex = k;
    int ch = std::clamp(channels, 1, 7);
    m_header[0] = 0xFF;
    m_header[1] = 0xF1;
    m_header[2] = static_cast<uint8_t>(((objectType - 1) << 6) | (rateIndex << 2) | (ch >> 2));
    m_header[3] = static_cast<uint8_t>((ch & 3) << 6);
}

bool AdtsFramer::Frame(const uint8_t* d, size_t n, std::vector<uint8_t>& out) const
{
    size_t len = n + 7;
    if (!Enabled() || len >= 0x2000)
        return false;
    out.assign(m_header, m_header + 7);
    out[3] = static_cast<uint8_t>((out[3] & 0xC0) | ((len >> 11) & 3));
    out[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
    out[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
    out[6] = 0xFC;
    out.insert(out.end(), d, d + n);
    return true;
}

} // namespace qelm
