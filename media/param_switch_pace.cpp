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

bool SizeKnown(const PulledSps& s)
{
    return s.width > 0 && s.height > 0;
}

// Read, and not to another size than the pull found for its pictures.
bool ReadAsPulled(const PulledSps& s, bool hevc, nal::PictureFormat& format)
{
    return ReadFormat(s.sps, hevc, format) &&
           (!SizeKnown(s) || (format.width == s.width && format.height == s.height));
}

std::vector<uint8_t> ConfigBytes(const VideoParam& v)
{
    // A negative length gives no bytes and one beyond the field is cut to the field, so the copy
    // stays inside the block.
    const size_t n = size_t(std::clamp<int32_t>(v.configLength, 0, int32_t(sizeof v.config)));
    return std::vector<uint8_t>(v.config, v.config + n);
}

// The SPS of an H.264/H.265 block with the block's size; none for other codecs.
PulledSps SpsOfBlock(const VideoParam& v, bool& hevc)
{
    // One byte longer than the field and zeroed, so a name that fills the field still ends for
    // strcmp.
    char codec[sizeof v.codecName + 1] = {};
    memcpy(codec, v.codecName, sizeof v.codecName);
    hevc = IsH265(codec);
    if (!IsNalVideo(codec))
        return {};
    const std::vector<uint8_t> config = ConfigBytes(v);
    return PulledSps{FindSps(config.data(), int32_t(config.size()), hevc), v.width, v.height};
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

// Walks the start codes until the one that follows the first SPS; the unit ends there, or at the
// end of the block if none follows. A start code with no byte after it is ignored, as there is no
// header to read.
std::vector<uint8_t> FindSps(const uint8_t* d, int32_t n, bool hevc)
{
    std::vector<uint8_t> sps;
    int32_t start = -1;
    for (int32_t i = 0; i + 3 < n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
            continue;
        const int32_t nal = i + 3;
        if (start >= 0) {
            // A following 00 00 00 01 matches at its second zero, so its first zero would be taken
            // for the unit's last byte; stepping back drops it. A NAL unit never ends in a zero
            // byte, so nothing of the SPS is lost.
            int32_t end = i;
            while (end > start && d[end - 1] == 0)
                --end;
            sps.assign(d + start, d + end);
            return sps;
        }
        const int type = hevc ? (d[nal] >> 1) & 0x3F : d[nal] & 0x1F;
        // H.264 header 0x67 gives 0x67 & 0x1F = 7; H.265 header 0x42 gives 0x42 >> 1 = 33.
        if (type == (hevc ? 33 : 7))
            start = nal;
        i += 2;
    }
    if (start >= 0)
        sps.assign(d + start, d + n);
    return sps;
}

bool SpsStateAlike(const PulledSps& a, const PulledSps& b, bool hevc)
{
    if (a.sps.empty() || b.sps.empty())
        return true;
    // Tested before the bytes, because the pull may have found different sizes under one and the
    // same SPS, and equal bytes would then hide the change.
    if (SizeKnown(a) && SizeKnown(b) && (a.width != b.width || a.height != b.height))
        return false;
    if (a.sps == b.sps)
        return true;
    nal::PictureFormat fa, fb;
    return ReadAsPulled(a, hevc, fa) && ReadAsPulled(b, hevc, fb) && fa == fb;
}

bool PicturesSize(const PulledSps& s, bool hevc, int& width, int& height)
{
    nal::PictureFormat f;
    if (SizeKnown(s)) {
        width = s.width;
        height = s.height;
    } else if (!s.sps.empty() && ReadFormat(s.sps, hevc, f)) {
        width = f.width;
        height = f.height;
    } else {
        return false;
    }
    return true;
}

bool VideoStatedAlike(const VideoParam& a, const VideoParam& b)
{
    // Compares the raw bytes of all that is declared before config, padding included; a field
    // declared after config takes no part here.
    if (memcmp(&a, &b, offsetof(VideoParam, config)) != 0)
        return false;
    if (ConfigBytes(a) == ConfigBytes(b))
        return true;
    bool hevc = false;
    const PulledSps sa = SpsOfBlock(a, hevc);
    const PulledSps sb = SpsOfBlock(b, hevc);
    // Other codecs by their bytes; a block with sets against one without
    // is a change, as before.
    if (sa.sps.empty() || sb.sps.empty())
        return false;
    nal::PictureFormat fa, fb;
    return ReadAsPulled(sa, hevc, fa) && ReadAsPulled(sb, hevc, fb) && fa == fb;
}

void PulledSizes::Told(const VideoParam& video)
{
    bool hevc = false;
    PulledSps told = SpsOfBlock(video, hevc);
    m_reportsSets = !told.sps.empty();
    if (m_reportsSets)
        Keep(std::move(told));
}

void PulledSizes::NoWord(const std::vector<uint8_t>& sps)
{
    // Without the test for a known set, this entry without a size would replace one whose size the
    // pull had given.
    if (!sps.empty() && !Knows(sps))
        Keep(PulledSps{sps});
}

// Keeps one entry per SPS: the old one with equal bytes is erased and the new one goes to the
// front, so the resize drops the sets told longest ago. The erase must come before the move, as it
// compares with told.
void PulledSizes::Keep(PulledSps told)
{
    if (!SizeKnown(told))
        told.width = told.height = 0;
    const auto same = [&](const PulledSps& s) { return s.sps == told.sps; };
    m_told.erase(std::remove_if(m_told.begin(), m_told.end(), same), m_told.end());
    m_told.insert(m_told.begin(), std::move(told));
    if (m_told.size() > kKept)
        m_told.resize(kKept);
}

PulledSps PulledSizes::Of(const std::vector<uint8_t>& sps) const
{
    for (const PulledSps& s : m_told)
        if (s.sps == sps)
            return s;
    // An unknown set comes back with size 0x0, the same as a set heard of without a size; Knows
    // tells the two apart.
    return PulledSps{sps};
}

bool PulledSizes::Knows(const std::vector<uint8_t>& sps) const
{
    return std::any_of(m_told.begin(), m_told.end(), [&](const PulledSps& s) { return s.sps == sps; });
}

} // namespace qelm
