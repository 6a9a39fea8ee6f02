// AVI record files their writer never finished: index and header from the
// chunks they hold.
#include "controls/avi/avi_cut_file.h"

#include <algorithm>
#include <cstring>

namespace avi {

namespace {

// The chunks a record file holds, and in which form.
struct ChunkRule {
    uint32_t code;
    bool inVideoOnly; // a video-only file declares no sound: "01wb" there is not the writer's
};
constexpr ChunkRule kChunkRules[] = {
    {kVideoChunk, true},
    {kAudioChunk, false},
};

constexpr size_t kFixedPartBytes = 88; // through the main header's reserved fields

// Must give the size IndexTail really produces, since the size limit and the RIFF size are both
// worked out from it before the tail exists. For 1001 data bytes: 3 of padding, 8 for the index
// head, then the entries.
uint64_t TailBytes(size_t entries, uint64_t dataLength)
{
    if (entries == 0)
        return 0;
    return (4 - dataLength % 4) % 4 + 8 + uint64_t(entries) * kIndexEntrySize;
}

} // namespace

// Rounds to the nearest grid step, by adding half the divisor before dividing. For 149/10 the step
// is 12 and n = (149 x 24 + 10) / 20 = 179, so the result is 179/12, about 14.92.
FrameRate PlayerGridRate(FrameRate r)
{
    if (r.rate == 0 || r.scale == 0 || r.rate < r.scale)
        return r;
    constexpr uint64_t kTwelfths = 12;
    constexpr uint64_t kTwelfthsUpTo = 30; // pictures a second
    // Multiplied out to stay in integers; exactly 30 still gets twelfths.
    const uint64_t step = uint64_t(r.rate) > kTwelfthsUpTo * r.scale ? 1 : kTwelfths;
    const uint64_t n = (uint64_t(r.rate) * step * 2 + r.scale) / (uint64_t(r.scale) * 2);
    // HeaderRate takes anything above INT32_MAX as no rate, hence the clamp.
    return HeaderRate(uint32_t(std::min<uint64_t>(std::max<uint64_t>(n, 1), INT32_MAX)), uint32_t(step));
}

std::optional<HeaderForm> ReadHeaderForm(const uint8_t* data, size_t length)
{
    if (!data || length < kFixedPartBytes || qelm::LoadLE32(data) != FourCC("RIFF") ||
        qelm::LoadLE32(data + 8) != FourCC("AVI "))
        return std::nullopt;
    const uint32_t streams = qelm::LoadLE32(data + kStreamCountAt);
    if (streams != 1 && streams != 2)
        return std::nullopt;
    HeaderForm f;
    f.withAudio = streams == 2;
    f.size = f.withAudio ? kHeaderSizeAV : kHeaderSizeV;
    f.moviAt = f.withAudio ? kMoviCodeAtAV : kMoviCodeAtV;
    // The length test comes first because the two loads after it read near the end of the header.
    if (length < f.size || qelm::LoadLE32(data + f.moviAt) != FourCC("movi") ||
        qelm::LoadLE32(data + f.moviAt - 8) != FourCC("LIST"))
        return std::nullopt;
    return f;
}

bool HeaderFinished(const uint8_t* header, const HeaderForm& form, uint64_t fileSize)
{
    // The RIFF size alone is not enough: the template already holds the bare header's size there,
    // so a file cut right after its header would match. The template's movi size is still 0.
    return uint64_t(qelm::LoadLE32(header + kRiffSizeAt)) + 8 == fileSize &&
           qelm::LoadLE32(header + form.moviAt - 4) != 0;
}

std::optional<uint32_t> WholeChunkLength(const uint8_t* head, uint64_t pos, uint64_t moviAt, uint64_t fileSize,
                                         bool withAudio)
{
    const uint32_t code = qelm::LoadLE32(head);
    const uint32_t length = qelm::LoadLE32(head + 4);
    const auto rule = std::find_if(std::begin(kChunkRules), std::end(kChunkRules),
                                   [code](const ChunkRule& r) { return r.code == code; });
    if (rule == std::end(kChunkRules) || (!withAudio && !rule->inVideoOnly))
        return std::nullopt;
    // The first test keeps the subtraction in the last one from wrapping, and the 64-bit sums do
    // the same for a length near UINT32_MAX.
    if (pos < moviAt + 4 || pos + 8 + uint64_t(length) > fileSize || pos + 8 - moviAt + length > UINT32_MAX)
        return std::nullopt;
    // Zero is a valid length, so callers test the optional and not its value.
    return length;
}

std::optional<AviCutFile> AviCutFile::Begin(const uint8_t* header, size_t length, uint64_t fileSize,
                                            KeyRule keyRule)
{
    const std::optional<HeaderForm> form = ReadHeaderForm(header, length);
    if (!form || fileSize < form->size)
        return std::nullopt;
    AviCutFile f;
    f.m_form = *form;
    f.m_header.assign(header, header + form->size);
    f.m_keyRule = std::move(keyRule);
    f.m_fileSize = fileSize;
    f.m_finished = HeaderFinished(header, *form, fileSize);
    f.m_next = form->moviAt + 4;
    return f;
}

// Once this returns false the walk is over for good. The refused chunk changes no count and no
// index entry, so Tail and FinishedHeader describe just the chunks taken before it.
bool AviCutFile::Take(const uint8_t* bytes, size_t length)
{
    if (!m_walking)
        return false;
    const std::optional<uint32_t> chunk =
        length >= 8 ? WholeChunkLength(bytes, m_next, m_form.moviAt, m_fileSize, m_form.withAudio) : std::nullopt;
    // The tail is counted with one more entry, the one this chunk would add.
    const uint64_t end = m_next + 8 + (chunk ? *chunk : 0);
    // The finished file's sizes are 32-bit, as the writer keeps them.
    if (!chunk || end + TailBytes(m_index.size() + 1, end - m_form.moviAt - 4) > kMaxFileSize) {
        m_walking = false;
        return false;
    }
    const uint32_t code = qelm::LoadLE32(bytes);
    const uint8_t* data = bytes + 8;
    // Bounded by the chunk too, so that the next chunk's head is never read as this one's data:
    // with 72 bytes given and a 20-byte chunk, probe is 20.
    const size_t probe = std::min<size_t>(std::min<size_t>(length - 8, kProbeBytes), *chunk);
    uint32_t flags = kIndexFlagKey;
    if (code == kVideoChunk) {
        // The writer's first picture is always a key frame (it waits for one).
        if (m_videoFrames > 0 && !(m_keyRule && m_keyRule(data, probe)))
            flags = 0;
        ++m_videoFrames;
    } else {
        ++m_audioChunks;
        m_audioBytes += *chunk;
        // AacSamplesOf looks no further than 11 bytes in, so the probe is enough. Both sound
        // counts are kept, and AudioSamples picks one by the header's handler.
        m_aacSamples += AacSamplesOf(data, uint32_t(probe));
    }
    // Offsets count from the "movi" code, so the first chunk's is 4, as in
    // CWriteAviFile::WriteChunk.
    m_index.push_back({code, flags, uint32_t(m_next - m_form.moviAt), *chunk});
    m_next = end;
    return true;
}

uint32_t AviCutFile::AudioSamples() const
{
    if (!m_form.withAudio)
        return 0;
    if (qelm::LoadLE32(&m_header[kAudioHandlerAt]) != kG711Handler)
        return uint32_t(std::min<uint64_t>(m_aacSamples, UINT32_MAX));
    // A header stating 0 channels counts as one, which also avoids dividing by zero.
    const uint64_t channels = std::max<uint16_t>(qelm::LoadLE16(&m_header[kAudioChannelsAt]), 1);
    return uint32_t(std::min<uint64_t>(m_audioBytes / channels, UINT32_MAX));
}

std::vector<uint8_t> AviCutFile::FinishedHeader() const
{
    std::vector<uint8_t> h = m_header;
    const uint64_t dataLength = m_next - m_form.moviAt - 4;
    const uint64_t fileSize = m_next + TailBytes(m_index.size(), dataLength);
    // IndexTail adds no padding when there are no entries, so none is counted then.
    const uint64_t padded = m_index.empty() ? dataLength : dataLength + (4 - dataLength % 4) % 4;
    const uint32_t samples = AudioSamples();
    uint32_t soundMs = 0;
    if (m_form.withAudio) {
        const uint32_t rate = qelm::LoadLE32(&h[kAudioRateAt]);
        soundMs = uint32_t(std::min<uint64_t>(uint64_t(samples) * 1000 / (rate ? rate : 8000), UINT32_MAX));
    }
    const FrameRate described = HeaderRate(qelm::LoadLE32(&h[kVideoRateAt]), qelm::LoadLE32(&h[kVideoScaleAt]));
    // No clock survives a crash: the pictures' own time is their sound's,
    // which tells their rate no finer than the chunks the cut lost.
    const FrameRate timed = FinishedFrameRate(described, m_videoFrames, 0, soundMs);
    // A described rate that still holds is kept as it is; just a measured one goes to the grid.
    // With 25 described, 149 pictures over 10 s of sound give 149/10, written as 179/12.
    const FrameRate rate = timed == described ? timed : PlayerGridRate(timed);
    FinishHeader(h, uint32_t(fileSize), m_videoFrames, rate, uint32_t(padded + 4), samples);
    return h;
}

} // namespace avi
