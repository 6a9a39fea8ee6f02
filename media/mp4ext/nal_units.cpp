// Annex-B splitting, RBSP unescaping and the H.265 parameter-set fields of hvcC.
#include "media/mp4ext/nal_units.h"

#include <algorithm>
#include <cstring>

namespace nal {

namespace {

// The first "00 00 01" at or after p, or end.
const uint8_t* FindStartCode(const uint8_t* p, const uint8_t* end)
{
    if (end - p < 3)
        return end;
    const uint8_t* q = p + 2;
    while (q < end) {
        q = static_cast<const uint8_t*>(memchr(q, 1, size_t(end - q)));
        if (!q)
            return end;
        if (q[-1] == 0 && q[-2] == 0)
            return q - 2;
        ++q;
    }
    return end;
}

// Exp-Golomb and fixed-width reads over an RBSP; reading past the end sets failed.
class BitReader {
public:
    BitReader(const std::vector<uint8_t>& d) : m_data(d) {}
    bool failed = false;

    uint32_t Bits(unsigned n)
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            if (m_pos >= m_data.size() * 8) {
                failed = true;
                return 0;
            }
            v = (v << 1) | ((m_data[m_pos / 8] >> (7 - m_pos % 8)) & 1);
            ++m_pos;
        }
        return v;
    }
    void Skip(unsigned n) { Bits(n); }
    uint32_t Ue()
    {
        unsigned zeros = 0;
        while (!failed && Bits(1) == 0)
            if (++zeros > 31) {
                failed = true;
                return 0;
            }
        return zeros ? ((1u << zeros) - 1 + Bits(zeros)) : 0;
    }
    int64_t Se()
    {
        const uint32_t k = Ue();
        return k & 1 ? int64_t(k / 2) + 1 : -int64_t(k / 2);
    }

private:
    const std::vector<uint8_t>& m_data;
    size_t m_pos = 0;
};

// H.264 profiles whose SPS carries the chroma format, bit depths and scaling
// lists: those of the standard's SPS syntax, and 144, the High 4:4:4 of its
// 2005 edition, which had the same fields (its 4:4:4 flag then named the
// residual colour transform) and which decoders still read so.
bool H264HighProfile(int profile)
{
    static const int kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135, 144};
    for (int p : kHigh)
        if (p == profile)
            return true;
    return false;
}

void SkipScalingList(BitReader& br, int size)
{
    int64_t last = 8, next = 8;
    for (int j = 0; j < size && !br.failed; ++j) {
        if (next != 0)
            next = (last + br.Se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

void SkipH264PicOrderCount(BitReader& br)
{
    const uint32_t type = br.Ue();
    if (type == 0) {
        br.Ue(); // log2_max_pic_order_cnt_lsb_minus4
    } else if (type == 1) {
        br.Skip(1);
        br.Se();
        br.Se();
        const uint32_t cycle = br.Ue();
        for (uint32_t i = 0; i < cycle && i < 256 && !br.failed; ++i)
            br.Se();
    }
}

// Picture size after the cropping window, in luma samples; false when the
// numbers make no picture.
bool CroppedSize(int64_t width, int64_t height, int64_t cropX, int64_t cropY, PictureFormat& f)
{
    constexpr int64_t kMaxSide = 1 << 16;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || cropX < 0 || cropY < 0 ||
        cropX >= width || cropY >= height)
        return false;
    f.width = int(width - cropX);
    f.height = int(height - cropY);
    return true;
}

bool ReadH264Format(const std::vector<uint8_t>& rbsp, PictureFormat& f)
{
    BitReader br(rbsp);
    f.profile = int(br.Bits(8));
    br.Skip(16); // constraint flags, level
    br.Ue();     // seq_parameter_set_id
    bool separatePlanes = false;
    if (H264HighProfile(f.profile)) {
        f.chromaFormat = int(std::min<uint32_t>(br.Ue(), 4));
        if (f.chromaFormat == 3)
            separatePlanes = br.Bits(1) != 0;
        f.bitDepthLuma = 8 + int(std::min<uint32_t>(br.Ue(), 64));
        f.bitDepthChroma = 8 + int(std::min<uint32_t>(br.Ue(), 64));
        br.Skip(1); // qpprime_y_zero_transform_bypass_flag
        if (br.Bits(1))
            for (int i = 0; i < (f.chromaFormat != 3 ? 8 : 12) && !br.failed; ++i)
                if (br.Bits(1))
                    SkipScalingList(br, i < 6 ? 16 : 64);
    }
    br.Ue(); // log2_max_frame_num_minus4
    SkipH264PicOrderCount(br);
    br.Ue();    // max_num_ref_frames
    br.Skip(1); // gaps_in_frame_num_value_allowed_flag
    const int64_t widthMbs = int64_t(br.Ue()) + 1;
    const int64_t heightUnits = int64_t(br.Ue()) + 1;
    const int64_t frameMbsOnly = br.Bits(1);
    if (!frameMbsOnly)
        br.Skip(1); // mb_adaptive_frame_field_flag
    br.Skip(1);     // direct_8x8_inference_flag
    int64_t crop[4] = {};
    if (br.Bits(1))
        for (int64_t& c : crop)
            c = br.Ue();
    if (br.failed || f.chromaFormat > 3)
        return false;
    const bool mono = f.chromaFormat == 0 || separatePlanes;
    const int64_t unitX = mono || f.chromaFormat == 3 ? 1 : 2;
    const int64_t unitY = (mono || f.chromaFormat != 1 ? 1 : 2) * (2 - frameMbsOnly);
    return CroppedSize(widthMbs * 16, heightUnits * 16 * (2 - frameMbsOnly), unitX * (crop[0] + crop[1]),
                       unitY * (crop[2] + crop[3]), f);
}

bool ReadH265Format(const std::vector<uint8_t>& rbsp, PictureFormat& f)
{
    BitReader br(rbsp);
    br.Skip(4); // sps_video_parameter_set_id
    const unsigned maxSubLayersMinus1 = br.Bits(3);
    br.Skip(1 + 3); // temporal id nesting, general profile space and tier
    f.profile = int(br.Bits(5));
    br.Skip(96 - 8); // the rest of the general profile, tier and level
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = br.Bits(1);
        levelPresent[i] = br.Bits(1);
    }
    if (maxSubLayersMinus1 > 0)
        br.Skip(2 * (8 - maxSubLayersMinus1));
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i)
        br.Skip((profilePresent[i] ? 88 : 0) + (levelPresent[i] ? 8 : 0));
    br.Ue(); // sps_seq_parameter_set_id
    f.chromaFormat = int(std::min<uint32_t>(br.Ue(), 4));
    const bool separatePlanes = f.chromaFormat == 3 && br.Bits(1) != 0;
    const int64_t width = br.Ue();
    const int64_t height = br.Ue();
    int64_t window[4] = {};
    if (br.Bits(1))
        for (int64_t& w : window)
            w = br.Ue();
    f.bitDepthLuma = 8 + int(std::min<uint32_t>(br.Ue(), 64));
    f.bitDepthChroma = 8 + int(std::min<uint32_t>(br.Ue(), 64));
    if (br.failed || f.chromaFormat > 3)
        return false;
    const bool mono = f.chromaFormat == 0 || separatePlanes;
    const int64_t unitX = !mono && f.chromaFormat != 3 ? 2 : 1;
    const int64_t unitY = !mono && f.chromaFormat == 1 ? 2 : 1;
    return CroppedSize(width, height, unitX * (window[0] + window[1]), unitY * (window[2] + window[3]), f);
}

} // namespace

bool ReadPictureFormat(const uint8_t* unit, size_t size, bool h265, PictureFormat& format)
{
    const size_t header = h265 ? 2 : 1;
    if (!unit || size <= header || (h265 ? H265Type(unit[0]) != kH265Sps : H264Type(unit[0]) != kH264Sps))
        return false;
    const std::vector<uint8_t> rbsp = Unescape(unit + header, size - header);
    PictureFormat f;
    if (!(h265 ? ReadH265Format(rbsp, f) : ReadH264Format(rbsp, f)))
        return false;
    format = f;
    return true;
}

bool StartsWithStartCode(const uint8_t* data, size_t size)
{
    size_t zeros = 0;
    while (zeros < size && data[zeros] == 0)
        ++zeros;
    return zeros >= 2 && zeros < size && data[zeros] == 1;
}

size_t SplitAnnexB(const uint8_t* data, size_t size, std::vector<Unit>& out)
{
    out.clear();
    const uint8_t* end = data + size;
    const uint8_t* sc = FindStartCode(data, end);
    while (sc < end) {
        const uint8_t* start = sc + 3;
        const uint8_t* next = FindStartCode(start, end);
        const uint8_t* stop = next;
        while (stop > start && stop[-1] == 0)
            --stop;
        if (stop > start)
            out.push_back({size_t(start - data), size_t(stop - start)});
        sc = next;
    }
    return out.size();
}

std::vector<uint8_t> Unescape(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> out;
    out.reserve(size);
    unsigned zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

bool ParseHevcVps(const uint8_t* unit, size_t size, HevcHeaderInfo& info)
{
    if (size < 3)
        return false;
    // After the 2-byte header: vps id (4), base layer flags (2), max layers (6),
    // max sub-layers (3), temporal id nesting (1), reserved 0xFFFF (16), then
    // the general profile, tier and level.
    const std::vector<uint8_t> rbsp = Unescape(unit + 2, size - 2);
    if (rbsp.size() < 4 + 12)
        return false;
    memcpy(info.ptl, rbsp.data() + 4, 12);
    info.hasPtl = true;
    return true;
}

bool ParseHevcSps(const uint8_t* unit, size_t size, HevcHeaderInfo& info)
{
    if (size < 3)
        return false;
    const std::vector<uint8_t> rbsp = Unescape(unit + 2, size - 2);
    if (rbsp.size() < 1 + 12)
        return false;
    BitReader br(rbsp);
    br.Skip(4); // sps_video_parameter_set_id
    const unsigned maxSubLayersMinus1 = br.Bits(3);
    const unsigned nesting = br.Bits(1);
    if (!info.hasPtl) {
        memcpy(info.ptl, rbsp.data() + 1, 12);
        info.hasPtl = true;
    }
    br.Skip(96); // general profile_tier_level
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = br.Bits(1);
        levelPresent[i] = br.Bits(1);
    }
    if (maxSubLayersMinus1 > 0)
        for (unsigned i = maxSubLayersMinus1; i < 8; ++i)
            br.Skip(2);
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i])
            br.Skip(88);
        if (levelPresent[i])
            br.Skip(8);
    }
    br.Ue(); // sps_seq_parameter_set_id
    const uint32_t chroma = br.Ue();
    if (chroma == 3)
        br.Skip(1);
    br.Ue(); // width
    br.Ue(); // height
    if (br.Bits(1)) { // conformance window
        br.Ue();
        br.Ue();
        br.Ue();
        br.Ue();
    }
    const uint32_t luma = br.Ue();
    const uint32_t chromaDepth = br.Ue();
    info.numTemporalLayers = uint8_t(maxSubLayersMinus1 + 1);
    info.temporalIdNested = uint8_t(nesting);
    if (br.failed || chroma > 3 || luma > 7 || chromaDepth > 7)
        return true; // the profile fields are still good
    info.hasSps = true;
    info.chromaFormat = uint8_t(chroma);
    info.bitDepthLumaMinus8 = uint8_t(luma);
    info.bitDepthChromaMinus8 = uint8_t(chromaDepth);
    return true;
}

} // namespace nal
