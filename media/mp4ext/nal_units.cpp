// Annex-B splitting, RBSP unescaping, the picture format an SPS states and
// the H.265 parameter-set fields of hvcC, from one reading of each SPS.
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

// An H.265 SPS up to its bit depths, read once for the picture format and
// the "hvcC" record alike. Fields past the end read as 0 with failed set.
struct H265SpsHead {
    unsigned maxSubLayersMinus1 = 0;
    unsigned temporalIdNesting = 0;
    int profile = 0;
    uint32_t chromaFormat = 0;
    bool separatePlanes = false;
    int64_t width = 0, height = 0;
    int64_t window[4] = {};   // conformance window: left, right, top, bottom
    uint32_t bitDepthLumaMinus8 = 0, bitDepthChromaMinus8 = 0;
    bool failed = false;
};

H265SpsHead ReadH265SpsHead(const std::vector<uint8_t>& rbsp)
{
    H265SpsHead h;
    BitReader br(rbsp);
    br.Skip(4); // sps_video_parameter_set_id
    h.maxSubLayersMinus1 = br.Bits(3);
    h.temporalIdNesting = br.Bits(1);
    br.Skip(3); // general profile space and tier
    h.profile = int(br.Bits(5));
    br.Skip(96 - 8); // the rest of the general profile, tier and level
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (unsigned i = 0; i < h.maxSubLayersMinus1; ++i) {
        profilePresent[i] = br.Bits(1);
        levelPresent[i] = br.Bits(1);
    }
    if (h.maxSubLayersMinus1 > 0)
        br.Skip(2 * (8 - h.maxSubLayersMinus1));
    for (unsigned i = 0; i < h.maxSubLayersMinus1; ++i)
        br.Skip((profilePresent[i] ? 88 : 0) + (levelPresent[i] ? 8 : 0));
    br.Ue(); // sps_seq_parameter_set_id
    h.chromaFormat = br.Ue();
    h.separatePlanes = h.chromaFormat == 3 && br.Bits(1) != 0;
    h.width = br.Ue();
    h.height = br.Ue();
    if (br.Bits(1))
        for (int64_t& w : h.window)
            w = br.Ue();
    h.bitDepthLumaMinus8 = br.Ue();
    h.bitDepthChromaMinus8 = br.Ue();
    h.failed = br.failed;
    return h;
}

bool ReadH265Format(const std::vector<uint8_t>& rbsp, PictureFormat& f)
{
    const H265SpsHead h = ReadH265SpsHead(rbsp);
    f.profile = h.profile;
    f.chromaFormat = int(std::min<uint32_t>(h.chromaFormat, 4));
    f.bitDepthLuma = 8 + int(std::min<uint32_t>(h.bitDepthLumaMinus8, 64));
    f.bitDepthChroma = 8 + int(std::min<uint32_t>(h.bitDepthChromaMinus8, 64));
    if (h.failed || f.chromaFormat > 3)
        return false;
    const bool mono = f.chromaFormat == 0 || h.separatePlanes;
    const int64_t unitX = !mono && f.chromaFormat != 3 ? 2 : 1;
    const int64_t unitY = !mono && f.chromaFormat == 1 ? 2 : 1;
    return CroppedSize(h.width, h.height, unitX * (h.window[0] + h.window[1]), unitY * (h.window[2] + h.window[3]),
                       f);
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
    if (!info.hasPtl) {
        memcpy(info.ptl, rbsp.data() + 1, 12);
        info.hasPtl = true;
    }
    const H265SpsHead h = ReadH265SpsHead(rbsp);
    info.numTemporalLayers = uint8_t(h.maxSubLayersMinus1 + 1);
    info.temporalIdNested = uint8_t(h.temporalIdNesting);
    if (h.failed || h.chromaFormat > 3 || h.bitDepthLumaMinus8 > 7 || h.bitDepthChromaMinus8 > 7)
        return true; // the profile fields are still good
    info.hasSps = true;
    info.chromaFormat = uint8_t(h.chromaFormat);
    info.bitDepthLumaMinus8 = uint8_t(h.bitDepthLumaMinus8);
    info.bitDepthChromaMinus8 = uint8_t(h.bitDepthChromaMinus8);
    return true;
}

} // namespace nal
