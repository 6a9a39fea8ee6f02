// What a record file states of a stream's video, by its parameter sets.
#include "media/param_switch_pace.h"

#include "media/mp4ext/nal_units.h"

#include <cstddef>
#include <cstring>

namespace qelm {

namespace {

bool ReadFormat(const std::vector<uint8_t>& sps, bool hevc, nal::PictureFormat& format)
{
    return nal::ReadPictureFormat(sps.data(), sps.size(), hevc, format);
}

} // namespace

bool IsH265(const char* codec)
{
    return strcmp(codec, "H265") == 0 || strcmp(codec, "H.265") == 0;
}

bool IsNalVideo(const char* codec)
{
    return IsH265(codec) || strcmp(codec, "H264") == 0 || strcmp(codec, "H.264") == 0;
}

std::vector<uint8_t> FindSps(const uint8_t* d, int32_t n, bool hevc)
{
    std::vector<uint8_t> sps;
    int32_t start = -1;
    for (int32_t i = 0; i + 3 < n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
            continue;
        const int32_t nal = i + 3;
        if (start >= 0) {
            int32_t end = i;
            while (end > start && d[end - 1] == 0)
                --end;
            sps.assign(d + start, d + end);
            return sps;
        }
        const int type = hevc ? (d[nal] >> 1) & 0x3F : d[nal] & 0x1F;
        if (type == (hevc ? 33 : 7))
            start = nal;
        i += 2;
    }
    if (start >= 0)
        sps.assign(d + start, d + n);
    return sps;
}

bool SpsStateAlike(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, bool hevc)
{
    if (a.empty() || b.empty() || a == b)
        return true;
    nal::PictureFormat fa, fb;
    return ReadFormat(a, hevc, fa) && ReadFormat(b, hevc, fb) && fa == fb;
}

bool VideoStatedAlike(const VideoParam& a, const VideoParam& b)
{
    if (memcmp(&a, &b, offsetof(VideoParam, config)) != 0)
        return false;
    const auto bytes = [](const VideoParam& v) {
        const size_t n = size_t(std::clamp<int32_t>(v.configLength, 0, int32_t(sizeof v.config)));
        return std::vector<uint8_t>(v.config, v.config + n);
    };
    const std::vector<uint8_t> ca = bytes(a), cb = bytes(b);
    if (ca == cb)
        return true;
    char codec[sizeof a.codecName + 1] = {};
    memcpy(codec, a.codecName, sizeof a.codecName);
    if (!IsNalVideo(codec))
        return false;
    const bool hevc = IsH265(codec);
    const std::vector<uint8_t> sa = FindSps(ca.data(), int32_t(ca.size()), hevc);
    const std::vector<uint8_t> sb = FindSps(cb.data(), int32_t(cb.size()), hevc);
    // A block with sets against one without is a change, as before.
    if (sa.empty() || sb.empty())
        return false;
    nal::PictureFormat fa, fb;
    return ReadFormat(sa, hevc, fa) && ReadFormat(sb, hevc, fb) && fa == fb;
}

} // namespace qelm
