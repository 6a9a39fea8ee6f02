// CReadAviFile: opens AVI record files by their fixed header layout, builds
// the per-second key table from idx1 (or from the chunks when idx1 is
// missing) and reads chunks sequentially.
#include "media/avi_reader.h"

#include "controls/avi/avi_cut_file.h"
#include "platform/fixed_field.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {


// One NAL unit of an Annex-B buffer: its first byte and its length.
struct Nal {
    // Points into the caller's buffer; nothing is copied, so a Nal must not outlive that buffer.
    const uint8_t* data;
    size_t size;
    bool complete; // ends before the end of the buffer (or the buffer is the whole frame)
};

// Position just after the next start code (00 00 01) at or after from, or n.
size_t NextStart(const uint8_t* p, size_t n, size_t from)
{
    // Written as i + 3 <= n because n - 3 would wrap for buffers shorter than three bytes. A start
    // code that ends exactly at n also returns n, which callers read as no further unit.
    for (size_t i = from; i + 3 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            return i + 3;
    return n;
}

// Calls f(nal) for each NAL unit in order until f returns false.
template <class F>
void ForEachNal(const uint8_t* p, size_t n, bool wholeFrame, F f)
{
    size_t start = NextStart(p, n, 0);
    while (start < n) {
        const size_t next = NextStart(p, n, start);
        // Steps back over 00 00 01. For 00 00 00 01 67 AA 00 00 00 01 68, start is 4 and next is
        // 10, so end is 7; the loop below then drops the zero at 6 and leaves the unit 67 AA. The
        // last unit ends at n and keeps its trailing zeros.
        size_t end = next < n ? next - 3 : n;
        const bool complete = next < n || wholeFrame;
        while (end > start && p[end - 1] == 0 && next < n)
            --end; // the leading zero of a 4-byte start code
        if (!f(Nal{p + start, end - start, complete}))
            return;
        start = next;
    }
}

// Unsigned Exp-Golomb code at bit position pos; false when it runs out.
bool ReadUe(const uint8_t* p, size_t n, size_t& pos, uint32_t& v)
{
    // Counts the zeros before the first 1 bit, then reads that many more bits. The bits 00101 give
    // two zeros and a rest of 1, so v = 4 - 1 + 1 = 4.
    int zeros = 0;
    auto bit = [&](uint32_t& b) {
        if (pos >= n * 8)
            return false;
        b = (p[pos / 8] >> (7 - pos % 8)) & 1;
        ++pos;
        return true;
    };
    uint32_t b = 0;
    while (true) {
        if (!bit(b))
            return false;
        if (b)
            break;
        // At most 31 zeros keep the shift and the sum below within 32 bits.
        if (++zeros > 31)
            return false;
    }
    uint32_t rest = 0;
    for (int i = 0; i < zeros; ++i) {
        if (!bit(b))
            return false;
        rest = rest << 1 | b;
    }
    v = (uint32_t(1) << zeros) - 1 + rest;
    return true;
}

// Index entries are read in blocks of this many, so the memory used does not grow with the length
// of the recording.
constexpr uint64_t kIndexBlockEntries = 4096;
// How far into the first picture ReadConfig looks for parameter sets.
constexpr size_t kConfigWindow = 4096;

} // namespace

// The first unit that is not empty, a delimiter or SEI decides. A parameter set counts as key
// because it precedes a picture that can be decoded on its own.
bool CReadAviFile::IsH264KeyFrame(const uint8_t* data, int length)
{
    if (!data || length < 7)
        return false;
    bool key = false;
    ForEachNal(data, size_t(length), true, [&](const Nal& nal) {
        if (nal.size == 0)
            return true;
        // The type is the low five bits of the first byte: 0x65 gives 5, an IDR slice, and 0x41
        // gives 1, a non-IDR slice.
        const int type = nal.data[0] & 0x1F;
        if (type == 9 || type == 6)
            return true; // delimiter, SEI: look at the next unit
        if (type == 5 || type == 7 || type == 8) {
            key = true;
        } else if (type == 1) {
            // An I or SI slice coded as a non-IDR picture.
            size_t pos = 0;
            uint32_t firstMb = 0, sliceType = 0;
            if (ReadUe(nal.data + 1, nal.size - 1, pos, firstMb) &&
                ReadUe(nal.data + 1, nal.size - 1, pos, sliceType))
                key = sliceType % 5 == 2 || sliceType % 5 == 4;
        }
        // Ends the walk: units after the deciding one are not looked at, and a type not handled
        // above leaves key false.
        return false;
    });
    return key;
}

bool CReadAviFile::IsH265KeyFrame(const uint8_t* data, int length)
{
    if (!data || length < 6)
        return false;
    bool key = false;
    ForEachNal(data, size_t(length), true, [&](const Nal& nal) {
        if (nal.size < 2)
            return true;
        // H.265 keeps the type in bits 1 to 6 of a two-byte unit header: 0x40 gives 32, a VPS, and
        // 0x26 gives 19, an IDR picture.
        const int type = (nal.data[0] >> 1) & 0x3F;
        if (type == 35 || type == 39 || type == 40)
            return true; // delimiter, SEI
        // 16 to 21 are the random access pictures, 32 to 34 the parameter sets VPS, SPS and PPS.
        key = (type >= 16 && type <= 21) || (type >= 32 && type <= 34);
        return false;
    });
    return key;
}

bool CReadAviFile::IsMpeg4KeyFrame(const uint8_t* data, int length)
{
    if (!data)
        return false;
    // The top two bits of the byte after the B6 code hold the coding type, and 00 means intra, so
    // a value below 64 is a key picture. The test goes by fixed offsets and does not search for
    // start codes.
    if (length >= 5 && data[3] == 0xB6 && data[4] < 64)
        return true; // an intra-coded VOP
    // Here 18 header bytes come first, which puts the B6 code at 21 and the coding type at 22.
    // ReadConfig stores the same 18 bytes.
    return length >= 23 && data[3] == 0x01 && data[21] == 0xB6 && data[22] < 64; // after its header
}

CReadAviFile::CReadAviFile() = default;

CReadAviFile::~CReadAviFile()
{
    Close();
}

// Open calls this first and again whenever it fails, so a failed Open leaves no descriptor, key
// table or counters behind. Calling it on a closed reader does no harm.
int CReadAviFile::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_strPath.clear();
    m_keyRuns.clear();
    // clear() alone would keep the memory of a long recording's table.
    m_keyRuns.shrink_to_fit();
    m_nKeySeconds = 0;
    m_rate = {};
    m_nMediaType = 0;
    m_video = {};
    m_audio = {};
    m_nFileSize = m_nMoviPos = m_nDataStart = m_nIndexPos = m_nDataEnd = m_nCursor = 0;
    m_nVideoChunks = m_nAudioChunks = 0;
    m_nSeconds = 0;
    m_bIndexRebuilt = false;
    m_nLastKey = m_nFirstVideo = 0;
    m_nFirstVideoLength = 0;
    m_nKeyIndex = 0;
    return 1;
}

// All or nothing: short reads are continued, and reaching the end of the file before n bytes is a
// failure. pread leaves the descriptor's own offset alone, so index reads and frame reads do not
// disturb each other; the read position is m_nCursor.
bool CReadAviFile::ReadAt(uint64_t pos, void* buf, size_t n) const
{
    auto* p = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(m_fd, p + done, n - done, off_t(pos + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += size_t(r);
    }
    return true;
}

int CReadAviFile::Open(const char* path)
{
    Close();
    if (!path || !*path)
        return 0;
    m_strPath = path;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test below
    // then turns such a path away.
    m_fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (m_fd < 0 || fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Close();
        return 0;
    }
    m_nFileSize = uint64_t(st.st_size);

    uint8_t first[88];
    // The number of streams decides which of the two header sizes applies, so it is fetched from a
    // short first read. A file under 88 bytes is refused here.
    if (!ReadAt(0, first, sizeof(first))) {
        Close();
        return 0;
    }
    const uint32_t streams = qelm::LoadLE32(first + avi::kStreamCountAt);
    if (streams != 1 && streams != 2) {
        Close();
        return 0;
    }
    m_nMediaType = streams == 2 ? kAudioVideo : kVideoOnly;
    std::vector<uint8_t> header(streams == 2 ? avi::kHeaderSizeAV : avi::kHeaderSizeV);
    // The order matters: LoadHeader sets the codec, rate and chunk start that ReadIndex needs, and
    // ReadIndex finds the first picture that ReadConfig reads.
    if (!ReadAt(0, header.data(), header.size()) || !LoadHeader(header) || !ReadIndex() || !ReadConfig()) {
        Close();
        return 0;
    }
    m_nCursor = m_nDataStart;
    return 1;
}

bool CReadAviFile::LoadHeader(const std::vector<uint8_t>& h)
{
    const bool withAudio = m_nMediaType == kAudioVideo;
    m_nMoviPos = withAudio ? avi::kMoviCodeAtAV : avi::kMoviCodeAtV;
    // Only the fixed layout is read; anything else is not one of our files.
    if (qelm::LoadLE32(&h[m_nMoviPos]) != avi::FourCC("movi") ||
        qelm::LoadLE32(&h[m_nMoviPos - 8]) != avi::FourCC("LIST"))
        return false;
    m_nDataStart = m_nMoviPos + 4;

    const uint32_t handler = qelm::LoadLE32(&h[avi::kVideoHandlerAt]);
    // Any handler other than XVID and H265 is taken as H.264.
    const char* codec = "H264";
    m_codec = Codec::H264;
    if (handler == avi::FourCC("XVID")) {
        codec = "MP4V";
        m_codec = Codec::Mpeg4;
    } else if (handler == avi::FourCC("H265")) {
        codec = "H265";
        m_codec = Codec::H265;
    }
    memcpy(m_video.codec, codec, strlen(codec) + 1);
    m_video.width = int32_t(qelm::LoadLE32(&h[avi::kWidthAt]));
    m_video.height = int32_t(qelm::LoadLE32(&h[avi::kHeightAt]));
    // Bytes to bits, multiplied unsigned so that a damaged header value wraps instead of
    // overflowing a signed integer.
    m_video.bitRate = int32_t(qelm::LoadLE32(&h[avi::kMaxBytesPerSecAt]) * 8u);
    m_rate = avi::HeaderRate(qelm::LoadLE32(&h[avi::kVideoRateAt]), qelm::LoadLE32(&h[avi::kVideoScaleAt]));
    avi::Describe(m_video, m_rate);

    if (withAudio) {
        if (qelm::LoadLE32(&h[avi::kAudioHandlerAt]) == avi::kG711Handler) {
            memcpy(m_audio.codec, "G711", 5);
            // G.711 has fixed values and the header fields are not consulted: 8000 one-byte
            // samples a second make 64000 bits, while 16 is the sample size after decoding.
            m_audio.sampleRate = 8000;
            m_audio.bitsPerSample = 16;
            m_audio.channels = 1;
            m_audio.bitRate = 64000;
        } else {
            memcpy(m_audio.codec, "AAC", 4);
            m_audio.sampleRate = int32_t(qelm::LoadLE32(&h[avi::kAudioSamplesPerSecAt]));
            m_audio.channels = qelm::LoadLE16(&h[avi::kAudioChannelsAt]);
            m_audio.bitsPerSample = m_audio.channels * 8;
            m_audio.bitRate = int32_t(uint32_t(m_audio.channels) * uint32_t(m_audio.sampleRate));
        }
        m_audio.eight = 8;
    }
    const uint32_t moviSize = qelm::LoadLE32(&h[withAudio ? avi::kMoviSizeAtAV : avi::kMoviSizeAtV]);
    // A RIFF list size counts from its type code, so code position plus size is the first byte
    // after the list, where idx1 should stand. With the code at 500 and a size of 10004, that is
    // 10504. ReadIndex checks the value before relying on it.
    m_nIndexPos = m_nMoviPos + moviSize;
    return true;
}

void CReadAviFile::AddEntry(uint32_t code, uint32_t flags, uint32_t offset, uint32_t length)
{
    // Index offsets count from the movi code, so the first chunk has offset 4, which is
    // m_nDataStart. The 8 in the check below is the chunk's own head of code and length.
    const uint64_t pos = m_nMoviPos + offset;
    // Entries outside the chunk data are damage; leave them out.
    if (offset < 4 || pos + 8 + length > m_nIndexPos)
        return;
    if (code == avi::kAudioChunk) {
        ++m_nAudioChunks;
    } else if (code == avi::kVideoChunk) {
        if (m_nVideoChunks == 0) {
            m_nFirstVideo = pos;
            m_nFirstVideoLength = length;
        }
        if (flags & avi::kIndexFlagKey)
            m_nLastKey = pos;
        // table[s] is the last key frame at or before the picture of second
        // s; the second after those settled holds the latest key so far.
        ++m_nVideoChunks;
        const uint64_t settled = avi::SecondsStartedBy(m_nVideoChunks, m_rate);
        // Called twice on purpose: first the current second gets the latest key, then the newly
        // reached second gets the same key as a provisional value that later pictures may replace.
        // If m_nKeyIndex jumps from 3 to 5, second 4 is answered by the run that covers 3.
        SetKeySecond(m_nKeyIndex, m_nLastKey);
        if (settled > m_nKeyIndex)
            m_nKeyIndex = settled;
        SetKeySecond(m_nKeyIndex, m_nLastKey);
    } else {
        return;
    }
    // The start of the last accepted chunk, not its end; GetPlayPos measures against it.
    m_nDataEnd = pos;
}

bool CReadAviFile::ReadIndex()
{
    // Frames before the first key frame seek to the first chunk.
    m_nLastKey = m_nDataStart;
    uint8_t head[8];
    // The tests build on one another: the head is decoded only after it was read, and the last
    // subtraction cannot wrap because the position plus 8 was already found to lie within the
    // file.
    bool usable = m_nIndexPos >= m_nDataStart && m_nIndexPos + 8 <= m_nFileSize && ReadAt(m_nIndexPos, head, 8) &&
                  qelm::LoadLE32(head) == avi::kIndexCode && qelm::LoadLE32(head + 4) <= m_nFileSize - m_nIndexPos - 8;
    if (usable) {
        // The division drops an incomplete entry at the end.
        const uint64_t entries = qelm::LoadLE32(head + 4) / avi::kIndexEntrySize;
        std::vector<uint8_t> block(std::min(entries, kIndexBlockEntries) * avi::kIndexEntrySize);
        for (uint64_t done = 0; done < entries && usable;) {
            // 10000 entries are read as 4096, 4096 and 1808.
            const uint64_t n = std::min(entries - done, kIndexBlockEntries);
            if (!ReadAt(m_nIndexPos + 8 + done * avi::kIndexEntrySize, block.data(), n * avi::kIndexEntrySize)) {
                usable = false;
                break;
            }
            for (uint64_t i = 0; i < n; ++i) {
                const uint8_t* e = &block[i * avi::kIndexEntrySize];
                AddEntry(qelm::LoadLE32(e), qelm::LoadLE32(e + 4), qelm::LoadLE32(e + 8), qelm::LoadLE32(e + 12));
            }
            done += n;
        }
    }
    if (!usable) {
        // Unfinished or damaged: the chunks themselves are the index.
        m_nVideoChunks = m_nAudioChunks = 0;
        // A read that failed midway has already added entries. They must go before the walk, or
        // those chunks would be counted twice.
        m_keyRuns.clear();
        m_nKeySeconds = 0;
        m_nKeyIndex = 0;
        m_nLastKey = m_nDataStart;
        m_nFirstVideo = 0;
        m_nDataEnd = 0;
        WalkChunks();
    }
    // Without a picture there is nothing to seek to, and Open fails.
    if (m_nVideoChunks == 0)
        return false;
    // At least 1, so that second 0 of a recording shorter than a second passes the range check in
    // SeekToTime.
    m_nSeconds = int(std::clamp<uint64_t>(avi::SecondsOf(m_nVideoChunks, m_rate), 1, INT_MAX));
    return true;
}

void CReadAviFile::WalkChunks()
{
    m_bIndexRebuilt = true;
    uint64_t pos = m_nDataStart;
    m_nIndexPos = m_nFileSize; // bounds AddEntry while walking
    uint8_t head[8];
    uint8_t start[32];
    while (pos + 8 <= m_nFileSize && ReadAt(pos, head, 8)) {
        const uint32_t code = qelm::LoadLE32(head);
        // The chunks the recovery at start would keep.
        const std::optional<uint32_t> whole =
            avi::WholeChunkLength(head, pos, m_nMoviPos, m_nFileSize, m_nMediaType == kAudioVideo);
        if (!whole)
            break;
        const uint32_t length = *whole;
        // Stays as it is for audio, where AddEntry does not look at the flags.
        uint32_t flags = avi::kIndexFlagKey;
        if (code == avi::kVideoChunk) {
            const size_t n = std::min<size_t>(length, sizeof(start));
            // The first 32 bytes at most are judged, so the walk need not read whole pictures. An
            // unreadable start counts as not key.
            flags = ReadAt(pos + 8, start, n) && IsKey(start, int(n)) ? avi::kIndexFlagKey : 0;
        }
        AddEntry(code, flags, uint32_t(pos - m_nMoviPos), length);
        pos += 8 + uint64_t(length);
    }
    // The end of the last whole chunk now bounds ReadOneFrame, which keeps playback out of a torn
    // tail.
    m_nIndexPos = pos;
}

bool CReadAviFile::ReadConfig()
{
    m_video.configLength = 0;
    if (m_nFirstVideo == 0)
        return false;
    if (m_codec == Codec::Mpeg4) {
        uint8_t b[29];
        // 29 bytes is the longer of the two headers below, so the comparison at offset 10 stays
        // within b.
        if (m_nFirstVideoLength < sizeof(b) || !ReadAt(m_nFirstVideo + 8, b, sizeof(b)))
            return false;
        static const uint8_t kVol[4] = {0, 0, 1, 1};
        int n = 0;
        // The start code at 0 means a header of 18 bytes, at 10 one of 29. Neither means the
        // stream cannot be set up, and Open fails.
        if (memcmp(b, kVol, 4) == 0)
            n = 18;
        else if (memcmp(b + 10, kVol, 4) == 0)
            n = 29;
        else
            return false;
        memcpy(m_video.config, b, size_t(n));
        m_video.configLength = n;
        return true;
    }
    // H.264 / H.265: the parameter sets in front of the first picture.
    const size_t n = std::min<size_t>(m_nFirstVideoLength, kConfigWindow);
    std::vector<uint8_t> b(n);
    if (!ReadAt(m_nFirstVideo + 8, b.data(), n))
        return true; // no configuration; the frames carry their own
    // Tells whether the last unit ends with the picture or was cut by the window; a cut parameter
    // set must not be stored.
    const bool whole = n == m_nFirstVideoLength;
    const bool hevc = m_codec == Codec::H265;
    size_t used = 0;
    ForEachNal(b.data(), n, whole, [&](const Nal& nal) {
        if (nal.size == 0)
            return true;
        const int type = hevc ? (nal.data[0] >> 1) & 0x3F : nal.data[0] & 0x1F;
        const bool delimiterOrSei = hevc ? (type == 35 || type == 39 || type == 40) : (type == 9 || type == 6);
        if (delimiterOrSei)
            return true;
        const bool paramSet = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
        // The first unit that is not a parameter set ends the search, as does one that is cut off
        // or would overflow config. Sets stored before it are kept.
        if (!paramSet || !nal.complete || used + 4 + nal.size > sizeof(m_video.config))
            return false;
        // The configuration put in front of a frame that carries the same
        // sets: each set once.
        for (size_t at = 0; at < used;) {
            // Stored sets each follow a 4-byte start code, so the scan begins behind the one at
            // at. Sets of 10 and 4 bytes lie at 0 and 14, with used at 22; for the first, next
            // stops at 14 and 14 - 0 - 4 = 10 is its size.
            size_t next = at + 4;
            while (next + 4 <= used && !(m_video.config[next] == 0 && m_video.config[next + 1] == 0 &&
                                         m_video.config[next + 2] == 0 && m_video.config[next + 3] == 1))
                ++next;
            if (next + 4 > used)
                next = used;
            // An identical set is already stored: skip it and go on with the next unit.
            if (next - at - 4 == nal.size && memcmp(m_video.config + at + 4, nal.data, nal.size) == 0)
                return true;
            at = next;
        }
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        memcpy(m_video.config + used, kStart, 4);
        memcpy(m_video.config + used + 4, nal.data, nal.size);
        used += 4 + nal.size;
        return true;
    });
    m_video.configLength = int32_t(used);
    return true;
}

bool CReadAviFile::IsKey(const uint8_t* data, int length) const
{
    switch (m_codec) {
    case Codec::Mpeg4: return IsMpeg4KeyFrame(data, length);
    case Codec::H265: return IsH265KeyFrame(data, length);
    default: return IsH264KeyFrame(data, length);
    }
}

int CReadAviFile::GetMediaParam(uint8_t* mediaType, VideoParam* video, AudioParam* audio) const
{
    // Each of the three outputs may be null and is then left out.
    if (m_fd < 0)
        return -1;
    if (mediaType)
        *mediaType = m_nMediaType;
    if (video) {
        *video = {};
        const std::size_t n = strnlen(m_video.codec, sizeof m_video.codec - 1);
        qelm::CopyZeroFilled(video->codecName, std::string_view(m_video.codec, n));
        video->width = m_video.width;
        video->height = m_video.height;
        video->extra = 0;
        video->frameRate = avi::WholeRate(m_rate); // the record holds whole pictures a second
        video->bitRate = m_video.bitRate;
        video->configLength = int16_t(m_video.configLength);
        // A configuration above 256 bytes is reported by its length while the bytes stay zero;
        // GetVideoInfo hands out the full descriptor.
        if (m_video.configLength >= 1 && m_video.configLength <= 256)
            memcpy(video->config, m_video.config, sizeof(video->config));
    }
    if (audio) {
        *audio = {};
        const std::size_t n = strnlen(m_audio.codec, sizeof m_audio.codec - 1);
        qelm::CopyZeroFilled(audio->codecName, std::string_view(m_audio.codec, n));
        audio->sampleRate = m_audio.sampleRate;
        audio->bitsPerSample = m_audio.bitsPerSample;
        audio->channels = m_audio.channels;
        audio->extra1 = m_audio.eight;
        audio->extra2 = m_audio.bitRate;
    }
    return 0;
}

void CReadAviFile::GetVideoInfo(AviVideoDesc* out) const
{
    if (out)
        *out = m_video;
}

void CReadAviFile::GetAudioInfo(AviAudioDesc* out) const
{
    if (out)
        *out = m_audio;
}

// Moves the cursor to the last key frame at or before the second, so decoding can begin there; the
// next ReadOneFrame may therefore return a picture from earlier than asked. -1 means closed or
// outside the recording, -2 a second the key table does not reach.
int CReadAviFile::SeekToTime(int second)
{
    if (m_fd < 0 || second < 0 || second >= m_nSeconds)
        return -1;
    if (uint64_t(second) >= m_nKeySeconds)
        return -2;
    m_nCursor = KeyAt(uint64_t(second));
    return 0;
}

// Returns the chunk length, 0 for an unreadable, empty or unknown chunk, -1 when closed, -2 at the
// end and -3 when the chunk does not fit. isVideo and isKey are written only on the path that
// returns the length.
int CReadAviFile::ReadOneFrame(uint8_t* buffer, int capacity, int* isVideo, int* isKey)
{
    if (m_fd < 0)
        return -1;
    if (m_nCursor + 8 > m_nIndexPos)
        return -2;
    uint8_t head[8];
    if (!ReadAt(m_nCursor, head, 8)) {
        // With the cursor at the end, the next call returns -2 instead of failing here again.
        m_nCursor = m_nIndexPos;
        return 0;
    }
    const uint32_t code = qelm::LoadLE32(head);
    const uint32_t length = qelm::LoadLE32(head + 4);
    m_nCursor += 8;
    if (!buffer)
        capacity = 0;
    // Compared in 64 bits so that a negative capacity refuses the chunk instead of turning into a
    // huge unsigned value. A null buffer counts as capacity 0, so a chunk with content is skipped
    // with -3.
    if (length > uint32_t(kMaxFrameSize) || int64_t(length) > capacity) {
        // Skip a chunk that lies within the data; a damaged length only
        // consumes its head.
        if (m_nCursor + length <= m_nIndexPos)
            m_nCursor += length;
        return -3;
    }
    if (m_nCursor + length > m_nIndexPos || !ReadAt(m_nCursor, buffer, length)) {
        m_nCursor = m_nIndexPos;
        return 0;
    }
    m_nCursor += length;
    int video = 0, key = 0;
    if (code == avi::kVideoChunk) {
        video = 1;
        // Judged from the picture itself, not from the index flag.
        key = IsKey(buffer, int(length)) ? 1 : 0;
    } else if (code == avi::kAudioChunk) {
        key = 1;
    } else {
        return 0;
    }
    if (isVideo)
        *isVideo = video;
    if (isKey)
        *isKey = key;
    return int(length);
}

// Goes to the first key position strictly beyond the cursor. Only keys kept in the per-second
// table are found, so further key frames within one second are passed over. On failure the cursor
// stays put.
int CReadAviFile::MoveNextKeyFrame()
{
    if (m_fd < 0)
        return -1;
    if (m_nCursor >= m_nIndexPos)
        return -2;
    if (m_keyRuns.empty())
        return -3;
    // The binary search needs runs rising by position, as chunks indexed in file order give them.
    const auto next = std::upper_bound(m_keyRuns.begin(), m_keyRuns.end(), m_nCursor,
                                       [](uint64_t cursor, const KeyRun& r) { return cursor < r.pos; });
    if (next == m_keyRuns.end())
        return -4;
    m_nCursor = next->pos;
    return 0;
}

// With runs {0, 100} and {3, 900}, a cursor of 100 gives second 0, 500 gives 3, and 901 gives -1
// because no key follows.
int CReadAviFile::GetCurTime() const
{
    if (m_fd < 0)
        return -1;
    // The first second whose key position is at or beyond the cursor.
    const auto at = std::lower_bound(m_keyRuns.begin(), m_keyRuns.end(), m_nCursor,
                                     [](const KeyRun& r, uint64_t cursor) { return r.pos < cursor; });
    if (at == m_keyRuns.end())
        return -1;
    return int(std::min<uint64_t>(at->firstSecond, INT_MAX));
}

void CReadAviFile::SetKeySecond(uint64_t second, uint64_t pos)
{
    // Seconds are set in order; the last one may be set again.
    m_nKeySeconds = std::max(m_nKeySeconds, second + 1);
    // The table is stored as runs: a run holds from firstSecond until the next run begins. Keys
    // 100, 100, 100, 900, 900 for seconds 0 to 4 become {0, 100} and {3, 900}, while m_nKeySeconds
    // is 5.
    if (!m_keyRuns.empty() && m_keyRuns.back().firstSecond == second) {
        m_keyRuns.back().pos = pos;
        // The new value may equal that of the run before; the two are then merged, so neighbouring
        // runs keep different positions.
        if (m_keyRuns.size() > 1 && m_keyRuns[m_keyRuns.size() - 2].pos == pos)
            m_keyRuns.pop_back();
    } else if (m_keyRuns.empty() || m_keyRuns.back().pos != pos) {
        m_keyRuns.push_back({second, pos});
    }
}

uint64_t CReadAviFile::KeyAt(uint64_t second) const
{
    // Finds the first run that starts after the second; the one before it covers the second. With
    // runs {0, 100} and {3, 900}, second 2 gives 100 and second 4 gives 900.
    const auto after = std::upper_bound(m_keyRuns.begin(), m_keyRuns.end(), second,
                                        [](uint64_t s, const KeyRun& r) { return s < r.firstSecond; });
    return after == m_keyRuns.begin() ? m_nDataStart : std::prev(after)->pos;
}

double CReadAviFile::GetPlayPos() const
{
    if (m_fd < 0 || m_nDataEnd <= m_nDataStart)
        return 0.0;
    // A fraction by bytes, not by time: with data from 1000 to 11000, a cursor of 6000 gives 5001
    // / 10000 = 0.5001. As m_nDataEnd is the start of the last chunk, the result passes 1 once
    // that chunk has been read.
    const double pos = (double(m_nCursor) + 1 - double(m_nDataStart)) / double(m_nDataEnd - m_nDataStart);
    return pos > 0 ? pos : 0.0;
}
