// Writing, reading and recovering MP4 files: sample data goes straight to the
// file behind a small buffer, the movie box is built in memory and written at
// the end; a journal beside the file lets an interrupted file be finished.
#include "mp4/mp4_file.h"
#include "platform/byte_order.h"
#include "platform/file_place.h"
#include "platform/record_write_stall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace mp4 {

namespace {

// Samples of at least half this size skip the buffer (see AppendData and SampleSpace), so changing
// it also moves the point where direct writes begin: 524288 bytes at the present value.
constexpr size_t kWriteBufferSize = 1 << 20;
// Read compares the declared payload size with this before it allocates, so a damaged size field
// cannot ask for more than 1 GiB.
constexpr uint64_t kMaxMoovSize = uint64_t(1) << 30;
constexpr char kJournalMagic[8] = {'Q', 'M', 'P', '4', 'J', 'N', 'L', '1'};
constexpr uint32_t kJournalVersion = 1;
constexpr size_t kJournalHeaderSize = 32;
// Sample and duration records share this size: 16 bytes of fields and a 4-byte checksum over them.
// Recovery steps through the journal by it, so both kinds must keep the same length.
constexpr size_t kSampleRecordSize = 20;
// One tag byte padded to four, then the payload length and the payload checksum, four bytes each.
// The boxes of the snapshot follow directly.
constexpr size_t kMovieRecordHead = 12;

// The 32-bit FNV-1a hash, used as the checksum of journal records. Recovery recomputes it to find
// where a torn tail begins, so another constant or order of steps would make existing journals
// unreadable.
uint32_t Fnv1a(const uint8_t* p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

// Reads exactly size bytes or throws; a short read is continued from where it stopped, and
// reaching the end of the file counts as failure. The descriptor's own position is neither used
// nor moved.
void PreadAll(int fd, uint64_t offset, void* dst, size_t size)
{
    auto* p = static_cast<uint8_t*>(dst);
    while (size) {
        const ssize_t n = pread(fd, p, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Throw("read at %llu failed: %s", static_cast<unsigned long long>(offset),
                  n < 0 ? strerror(errno) : "end of file");
        p += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
}

// Writes all bytes; false on failure, with *written the bytes that did get written.
bool PwriteAll(int fd, uint64_t offset, const void* data, size_t size, size_t* written = nullptr)
{
    qelm::RecordWritePause();
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    bool ok = true;
    while (done < size) {
        const ssize_t n = pwrite(fd, p + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // A result of zero also ends the loop, since retrying it could spin forever. After a
        // failure errno is still that of pwrite, and callers put it in their messages.
        if (n <= 0) {
            ok = false;
            break;
        }
        done += size_t(n);
    }
    if (written)
        *written = done;
    return ok;
}

// Converts a time between two time scales, rounding down: 1001 units at 30000 become 20 at 600,
// from 600600 / 30000 = 20.02. A source scale of zero returns the time unchanged instead of
// dividing by it.
uint64_t ScaleTime(uint64_t t, uint32_t from, uint32_t to)
{
    if (from == 0 || from == to)
        return t;
    // The product of a 64-bit time and a 32-bit scale can need 96 bits, so it is formed in 128 and
    // only the quotient is clamped to 64.
    const unsigned __int128 v = static_cast<unsigned __int128>(t) * to / from;
    return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(v);
}

// Gives null for a null parent, a missing child and a child of another class alike, so one test by
// the caller covers all three.
template <class T> T* FindChild(MP4Atom* parent, const char* type)
{
    return dynamic_cast<T*>(parent ? parent->FindChildAtom(type) : nullptr);
}

} // namespace

// --- MP4Track ---

MP4Track::MP4Track(MP4File& file, MP4Atom* trak) : m_file(file), m_trak(trak)
{
    // The track keeps plain pointers into the box tree, so the tree must outlive it and boxes it
    // points to may only be replaced together with the pointer, as FinishWrite does. AddTrack
    // therefore builds the complete set of boxes before constructing the track.
    m_tkhd = Need("tkhd");
    m_mdhd = Need("mdia.mdhd");
    MP4Atom* hdlr = Need("mdia.hdlr");
    MP4Property* ht = nullptr;
    if (hdlr->FindProperty("handlerType", &ht))
        m_type = static_cast<MP4StringProperty*>(ht)->GetValue();
    // The type is forced to exactly four characters, padded with zero bytes or cut, so comparisons
    // over four characters have something to read even when the handler box named none.
    m_type.resize(4, '\0');
    m_stbl = Need("mdia.minf.stbl");
    m_stsd = Need("mdia.minf.stbl.stsd");
    m_stts = FindChild<MP4SttsAtom>(m_stbl, "stts");
    m_ctts = FindChild<MP4CttsAtom>(m_stbl, "ctts");
    m_stss = FindChild<MP4StssAtom>(m_stbl, "stss");
    m_stsz = FindChild<MP4StszAtom>(m_stbl, "stsz");
    // Sample sizes may come in either of two box types and chunk offsets likewise; whichever is
    // present is used through the same pointer, so later code need not ask which one it was.
    if (!m_stsz)
        m_stsz = FindChild<MP4StszAtom>(m_stbl, "stz2");
    m_stsc = FindChild<MP4StscAtom>(m_stbl, "stsc");
    m_stco = FindChild<MP4ChunkOffsetAtom>(m_stbl, "stco");
    if (!m_stco)
        m_stco = FindChild<MP4ChunkOffsetAtom>(m_stbl, "co64");
    if (!m_stts || !m_stsz || !m_stsc || !m_stco)
        Throw("track %u: sample tables missing", GetId());
    // Without a stss box every sample counts as a sync sample. The flag stays true until
    // AppendSample meets the first sample that is not one.
    m_allSync = m_stss == nullptr;
}

MP4Atom* MP4Track::Need(const char* path)
{
    MP4Atom* a = m_trak->FindChildAtom(path);
    if (!a)
        Throw("track: no %s box", path);
    return a;
}

MP4TrackId MP4Track::GetId() const
{
    return MP4TrackId(GetIntegerProperty(m_tkhd, "trackId"));
}

uint32_t MP4Track::GetTimeScale() const
{
    return uint32_t(GetIntegerProperty(m_mdhd, "timeScale"));
}

// While writing, the duration box is stale until FinishWrite stores the sum, so the running total
// answers instead.
MP4Duration MP4Track::GetDuration() const
{
    return m_file.IsWriting() ? m_durationSum : GetIntegerProperty(m_mdhd, "duration");
}

// Enters one sample in the tables; its bytes are already placed at offset by the caller. The time,
// offset and sync tables are kept run-length coded or sparse as they grow, and RemoveLastSample
// and SetLastSampleDuration undo or alter exactly this last step, so a change here must be matched
// there.
void MP4Track::AppendSample(uint64_t offset, uint32_t size, MP4Duration duration, MP4Duration renderingOffset,
                            bool sync)
{
    if (duration > 0xFFFFFFFFu)
        Throw("sample duration %llu too large", static_cast<unsigned long long>(duration));
    // Sample ids are 32-bit and start at 1. Stopping at this count keeps both the new id and the
    // count + 1 used in FinishWrite from wrapping to zero.
    if (m_stsz->sizes.size() >= 0xFFFFFFFEu)
        Throw("too many samples");
    const uint32_t id = uint32_t(m_stsz->sizes.size()) + 1;
    const uint32_t delta = uint32_t(duration);
    // The unsigned duration type carries a signed offset here: -100 arrives as 2^64 - 100 and the
    // casts bring it back to -100.
    const auto ro = int32_t(int64_t(renderingOffset));

    // A chunk goes on as long as this track's samples lie back to back. After 100 bytes at offset
    // 48, a sample at 148 joins the chunk; one at 300, with another track's data between, opens a
    // new one.
    if (m_chunkFirstSample.empty() || offset != m_chunkEnd) {
        m_stco->offsets.push_back(offset);
        m_chunkFirstSample.push_back(id);
    }
    m_chunkEnd = offset + size;
    m_stsz->sizes.push_back(size);

    // Equal neighbouring durations share one entry: 10, 10, 20 is stored as two of 10 and one of
    // 20.
    if (!m_stts->entries.empty() && m_stts->entries.back().delta == delta)
        ++m_stts->entries.back().count;
    else
        m_stts->entries.push_back({1, delta});

    // The offset table is created only when the first nonzero offset comes. The samples before it
    // then need an entry of zeros, or the new offset would apply to sample 1: if sample 5 is the
    // first with an offset, the table starts with four zeros.
    if (ro != 0 && !m_ctts) {
        m_ctts = new MP4CttsAtom(m_file);
        m_stbl->InsertChildAtom(m_ctts, 2); // after stsd and stts
        if (id > 1)
            m_ctts->entries.push_back({id - 1, 0});
    }
    if (m_ctts) {
        if (!m_ctts->entries.empty() && m_ctts->entries.back().offset == ro)
            ++m_ctts->entries.back().count;
        else
            m_ctts->entries.push_back({1, ro});
    }

    // The first sample that is not a sync sample ends the implicit rule that all are, so the
    // earlier ones must now be listed. If sample 4 is the first such one, the list becomes 1, 2, 3
    // and sample 4 stays out of it.
    if (!sync && m_allSync) {
        if (!m_stss) {
            m_stss = new MP4StssAtom(m_file);
            m_stbl->InsertChildAtom(m_stss, m_stbl->GetNumberOfChildAtoms());
        }
        m_stss->ids.clear();
        for (uint32_t i = 1; i < id; ++i)
            m_stss->ids.push_back(i);
        m_allSync = false;
    } else if (sync && !m_allSync) {
        m_stss->ids.push_back(id);
    }

    m_durationSum += delta;
    m_totalBytes += size;
    m_maxSampleSize = std::max(m_maxSampleSize, size);
}

// Takes the last sample out of its run and puts it back with the new duration. With three samples
// of 10, setting 25 gives two of 10 and one of 25; setting 10 again merges them back into three of
// 10. Returns false when the track has no samples.
bool MP4Track::SetLastSampleDuration(MP4Duration duration)
{
    if (duration > 0xFFFFFFFFu)
        Throw("sample duration %llu too large", static_cast<unsigned long long>(duration));
    if (m_stsz->sizes.empty() || m_stts->entries.empty())
        return false;
    auto& entries = m_stts->entries;
    const uint32_t delta = uint32_t(duration);
    m_durationSum = m_durationSum - entries.back().delta + delta;
    if (--entries.back().count == 0)
        entries.pop_back();
    if (!entries.empty() && entries.back().delta == delta)
        ++entries.back().count;
    else
        entries.push_back({1, delta});
    return true;
}

// Reverses AppendSample for the newest sample, for bytes that never reached the file. It only ever
// strips the tails of the tables, so several samples must be removed newest first.
void MP4Track::RemoveLastSample()
{
    if (m_stsz->sizes.empty())
        return;
    const uint32_t id = uint32_t(m_stsz->sizes.size());
    m_totalBytes -= m_stsz->sizes.back();
    m_stsz->sizes.pop_back();
    if (!m_stts->entries.empty()) {
        m_durationSum -= m_stts->entries.back().delta;
        if (--m_stts->entries.back().count == 0)
            m_stts->entries.pop_back();
    }
    if (m_ctts && !m_ctts->entries.empty() && --m_ctts->entries.back().count == 0)
        m_ctts->entries.pop_back();
    // The list holds sync samples only, so its last id goes only if it is the removed sample's.
    if (m_stss && !m_allSync && !m_stss->ids.empty() && m_stss->ids.back() == id)
        m_stss->ids.pop_back();
    // If the sample opened a chunk, that chunk is now empty and goes with it; otherwise the chunk
    // stays with one sample fewer.
    if (!m_chunkFirstSample.empty() && m_chunkFirstSample.back() == id) {
        m_chunkFirstSample.pop_back();
        m_stco->offsets.pop_back();
    }
    m_chunkEnd = ~uint64_t(0); // the next sample starts a chunk
}

// Turns the state gathered by AppendSample into the final tables and header values. It runs once,
// after the last sample, since it may clear the list of sample sizes on which appending and
// removing depend.
void MP4Track::FinishWrite(uint32_t movieTimeScale, bool computeBitrate)
{
    const uint32_t count = uint32_t(m_stsz->sizes.size());

    // stsc from the chunks' first samples.
    m_stsc->entries.clear();
    // An entry is written only where the number of samples per chunk changes. Chunks starting at
    // samples 1, 4 and 7 of 8 hold 3, 3 and 2 samples, which gives the entries (chunk 1, 3
    // samples) and (chunk 3, 2 samples). The last chunk ends at count + 1.
    for (size_t c = 0; c < m_chunkFirstSample.size(); ++c) {
        const uint32_t next = c + 1 < m_chunkFirstSample.size() ? m_chunkFirstSample[c + 1] : count + 1;
        const uint32_t n = next - m_chunkFirstSample[c];
        if (m_stsc->entries.empty() || m_stsc->entries.back().samplesPerChunk != n)
            m_stsc->entries.push_back({uint32_t(c + 1), n, 1});
    }

    // An empty sync table would say that no sample is a sync sample, while a missing one says that
    // all are, so the box has to go.
    if (m_allSync && m_stss) {
        m_stbl->DeleteChildAtom(m_stss);
        m_stss = nullptr;
    }

    // 64-bit chunk offsets only when needed.
    const bool large = !m_stco->offsets.empty() && m_stco->offsets.back() > 0xFFFFFFFFu;
    if (large != m_stco->Is64()) {
        auto* replacement = new MP4ChunkOffsetAtom(m_file, large ? "co64" : "stco");
        // The offsets move over before the old box is deleted, and the position is looked up while
        // that box is still in the tree, so the replacement takes the same place among its
        // siblings.
        replacement->offsets.swap(m_stco->offsets);
        size_t index = 0;
        while (m_stbl->GetChildAtom(index) != m_stco)
            ++index;
        m_stbl->DeleteChildAtom(m_stco);
        m_stbl->InsertChildAtom(replacement, index);
        m_stco = replacement;
    }

    const uint32_t timeScale = GetTimeScale();
    SetHeaderTime(m_mdhd, "duration", m_durationSum);
    SetHeaderTime(m_tkhd, "duration", ScaleTime(m_durationSum, timeScale, movieTimeScale));

    if (computeBitrate) {
        MP4Atom* esds = m_stsd->FindChildAtom("*.esds");
        if (auto* e = dynamic_cast<MP4EsdsAtom*>(esds); e && timeScale) {
            // Peak rate: the bytes of samples are summed by the whole second in which each starts.
            // With a time scale of 1000 and durations of 400, samples start at 0, 400, 800 and
            // 1200, so three fall in second 0 and the fourth in second 1. This reads the size list
            // and so must come before the compact form clears it.
            uint64_t maxPerSecond = 0, bucketBytes = 0, bucket = 0, t = 0;
            size_t sample = 0;
            for (const auto& run : m_stts->entries) {
                for (uint32_t k = 0; k < run.count && sample < count; ++k, ++sample) {
                    const uint64_t b = t / timeScale;
                    if (b != bucket) {
                        maxPerSecond = std::max(maxPerSecond, bucketBytes);
                        bucket = b;
                        bucketBytes = 0;
                    }
                    bucketBytes += m_stsz->sizes[sample];
                    t += run.delta;
                }
            }
            // The last second is not followed by a change of bucket, so it is compared here.
            maxPerSecond = std::max(maxPerSecond, bucketBytes);
            const uint64_t avg = m_durationSum ? m_totalBytes * 8 * timeScale / m_durationSum : 0;
            e->Set("decConfigDescr.avgBitrate", std::min<uint64_t>(avg, 0xFFFFFFFFu));
            e->Set("decConfigDescr.maxBitrate", std::min<uint64_t>(maxPerSecond * 8, 0xFFFFFFFFu));
            // The buffer size is a 24-bit field in the decoder configuration, hence the lower
            // limit than for the two rates.
            e->Set("decConfigDescr.bufferSizeDB", std::min<uint32_t>(m_maxSampleSize, 0xFFFFFF));
        }
    }

    // All samples of one size: the compact form.
    if (count > 0 && std::all_of(m_stsz->sizes.begin(), m_stsz->sizes.end(),
                                 [&](uint32_t s) { return s == m_stsz->sizes[0]; }) &&
        m_stsz->sizes[0] > 0) {
        // A nonzero common size replaces the whole list. Zero is excluded above because a
        // sampleSize of zero is the mark for sizes listed one by one, as PrepareRead reads it.
        m_stsz->sampleSize = m_stsz->sizes[0];
        m_stsz->sampleCount = count;
        m_stsz->sizes.clear();
        m_stsz->sizes.shrink_to_fit();
    }
}

// Checks the tables of an opened file and builds the lookup arrays that the sample queries search.
// Until it has run, those arrays are empty and the offset and time lookups throw.
void MP4Track::PrepareRead(uint64_t fileSize)
{
    const uint32_t n = m_stsz->Count();
    // With one common size the sample count is a bare number with no table behind it, so the file
    // size has to bound it: 1000 bytes and samples of 100 allow at most 11.
    if (m_stsz->sampleSize && uint64_t(n) > fileSize / m_stsz->sampleSize + 1)
        Throw("track %u: %u samples of %u bytes cannot be in a file of %llu bytes", GetId(), n,
              m_stsz->sampleSize, static_cast<unsigned long long>(fileSize));

    // Where each chunk's samples start, from the chunk map. Variable sample
    // sizes get an offset per sample (their size table bounds the count);
    // one size for all is computed from the chunk on demand.
    for (size_t i = 0; i < m_stsc->entries.size(); ++i) {
        const uint32_t first = m_stsc->entries[i].firstChunk;
        // Chunk numbers start at 1 and must rise strictly, because the walk below moves through
        // the entries in step with the chunks and never goes back.
        if (first == 0 || (i > 0 && first <= m_stsc->entries[i - 1].firstChunk))
            Throw("track %u: bad chunk map", GetId());
    }
    const size_t chunks = m_stco->offsets.size();
    // Chunks not reached by the walk start at n, one past the last 0-based sample. That keeps the
    // array sorted and lets no lookup land on them.
    m_chunkStart.assign(chunks, n);
    m_chunkCount.assign(chunks, 0);
    uint64_t sample = 0; // 0-based
    size_t run = 0;
    // Each chunk takes its count from the latest entry that begins at or before it. Entries (1, 3
    // samples) and (3, 2 samples) with three chunks and 8 samples give starts 0, 3, 6 and counts
    // 3, 3, 2.
    for (size_t c = 1; c <= chunks && sample < n && !m_stsc->entries.empty(); ++c) {
        while (run + 1 < m_stsc->entries.size() && m_stsc->entries[run + 1].firstChunk <= c)
            ++run;
        m_chunkStart[c - 1] = uint32_t(sample);
        // Chunks before the first entry's chunk number hold no samples; they keep a count of zero
        // and share their start with the next chunk.
        if (m_stsc->entries[run].firstChunk > c)
            continue;
        // The file's figure is cut to the samples that remain, so the indexes built from it cannot
        // run past the size table.
        const uint64_t count = std::min<uint64_t>(m_stsc->entries[run].samplesPerChunk, n - sample);
        m_chunkCount[c - 1] = uint32_t(count);
        sample += count;
    }
    m_sampleOffsets.clear();
    if (m_stsz->sampleSize == 0) {
        // The highest 64-bit value marks a sample with no place in the file; samples that no chunk
        // covers keep it, and GetSampleOffset throws on it.
        m_sampleOffsets.assign(n, ~uint64_t(0));
        for (size_t c = 0; c < chunks; ++c) {
            uint64_t offset = m_stco->offsets[c];
            for (uint32_t k = 0; k < m_chunkCount[c]; ++k) {
                const uint32_t s = m_chunkStart[c] + k;
                const uint32_t size = m_stsz->sizes[s];
                if (offset > fileSize || size > fileSize - offset) {
                    // The mark is itself greater than the file size, so the remaining samples of
                    // this chunk fail the same test and stay unplaced. The next chunk starts
                    // afresh from its own offset.
                    offset = ~uint64_t(0); // past the end: reading this sample fails
                } else {
                    m_sampleOffsets[s] = offset;
                    offset += size;
                }
            }
        }
    }
    m_totalBytes = 0;
    m_maxSampleSize = 0;
    for (uint32_t i = 0; i < m_stsz->sizes.size(); ++i) {
        m_totalBytes += m_stsz->sizes[i];
        m_maxSampleSize = std::max(m_maxSampleSize, m_stsz->sizes[i]);
    }
    if (m_stsz->sampleSize) {
        m_totalBytes = uint64_t(m_stsz->sampleSize) * n;
        m_maxSampleSize = m_stsz->sampleSize;
    }

    // Times: first sample, start and end of each stts entry.
    const size_t e = m_stts->entries.size();
    m_sttsFirst.resize(e);
    m_sttsStart.resize(e);
    m_sttsEnd.resize(e);
    // Entries of two samples of 10 and one of 20 give first ids 1 and 3, starts 0 and 20, ends 20
    // and 40. Sums beyond 64 bits stay at the maximum, which keeps the ends in ascending order for
    // the binary search.
    uint64_t id = 1, t = 0;
    for (size_t i = 0; i < e; ++i) {
        const auto& entry = m_stts->entries[i];
        m_sttsFirst[i] = id;
        m_sttsStart[i] = t;
        id += entry.count;
        const unsigned __int128 end = static_cast<unsigned __int128>(t) + uint64_t(entry.count) * entry.delta;
        t = end > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(end);
        m_sttsEnd[i] = t;
    }
    if (m_ctts) {
        m_cttsFirst.resize(m_ctts->entries.size());
        uint64_t cid = 1;
        for (size_t i = 0; i < m_ctts->entries.size(); ++i) {
            m_cttsFirst[i] = cid;
            cid += m_ctts->entries[i].count;
        }
    }
    // IsSyncSample and GetSampleIdFromTime search this list by halves, which needs ascending
    // order; a file may hold it in another order.
    if (m_stss && !std::is_sorted(m_stss->ids.begin(), m_stss->ids.end()))
        std::sort(m_stss->ids.begin(), m_stss->ids.end());
}

void MP4Track::CheckId(MP4SampleId id) const
{
    if (id == 0 || id > m_stsz->Count())
        Throw("track %u: sample id %u out of range", GetId(), id);
}

// While reading, the offset lookup is made only for its exception: a sample outside the file is
// refused here, before a caller sizes a buffer for it.
uint32_t MP4Track::GetSampleSize(MP4SampleId id) const
{
    CheckId(id);
    if (!m_file.IsWriting())
        GetSampleOffset(id); // a sample that is not in the file has no size to offer
    return m_stsz->SizeOf(id - 1);
}

// Returns the stored offset when sizes vary and computes it from the chunk when they are all
// equal; both ways throw unless the whole sample lies inside the file.
uint64_t MP4Track::GetSampleOffset(MP4SampleId id) const
{
    CheckId(id);
    const uint32_t s = id - 1;
    if (m_stsz->sampleSize == 0) {
        if (s >= m_sampleOffsets.size() || m_sampleOffsets[s] == ~uint64_t(0))
            Throw("track %u: sample %u is not in the file", GetId(), id);
        return m_sampleOffsets[s];
    }
    // Finds the last chunk that starts at or before s. Empty chunks share their start with the
    // following one, and the last of equals is taken: with starts 0, 3, 3 and counts 3, 0, 2,
    // sample index 3 lands on the third chunk.
    auto it = std::upper_bound(m_chunkStart.begin(), m_chunkStart.end(), s);
    if (it != m_chunkStart.begin()) {
        const size_t c = size_t(it - m_chunkStart.begin()) - 1;
        if (s - m_chunkStart[c] < m_chunkCount[c]) {
            const uint64_t offset = m_stco->offsets[c] + uint64_t(s - m_chunkStart[c]) * m_stsz->sampleSize;
            // The first comparison catches a sum that wrapped around 64 bits; the other two are
            // arranged so that the check itself cannot overflow.
            if (offset >= m_stco->offsets[c] && offset <= m_file.GetFileSize() &&
                m_stsz->sampleSize <= m_file.GetFileSize() - offset)
                return offset;
        }
    }
    Throw("track %u: sample %u is not in the file", GetId(), id);
}

// Finds the run that holds the sample and counts on from its start. Either output may be null. A
// sample beyond the last run throws, since the time table may cover fewer samples than the size
// table.
void MP4Track::GetSampleTimes(MP4SampleId id, MP4Timestamp* start, MP4Duration* duration) const
{
    CheckId(id);
    auto it = std::upper_bound(m_sttsFirst.begin(), m_sttsFirst.end(), uint64_t(id));
    if (it == m_sttsFirst.begin())
        Throw("track %u: sample %u has no time", GetId(), id);
    const size_t i = size_t(it - m_sttsFirst.begin()) - 1;
    const auto& entry = m_stts->entries[i];
    const uint64_t k = id - m_sttsFirst[i];
    if (k >= entry.count)
        Throw("track %u: sample %u has no time", GetId(), id);
    if (start)
        *start = m_sttsStart[i] + k * entry.delta;
    if (duration)
        *duration = entry.delta;
}

MP4Duration MP4Track::GetRenderingOffset(MP4SampleId id) const
{
    CheckId(id);
    if (!m_ctts || m_cttsFirst.empty())
        return 0;
    auto it = std::upper_bound(m_cttsFirst.begin(), m_cttsFirst.end(), uint64_t(id));
    const size_t i = size_t(it - m_cttsFirst.begin()) - 1;
    if (id - m_cttsFirst[i] >= m_ctts->entries[i].count)
        return 0;
    // Widening through the signed type keeps the sign, so a stored -100 comes back as 2^64 - 100
    // and the caller must cast it to signed. Samples that the table does not cover have offset 0.
    return MP4Duration(int64_t(m_ctts->entries[i].offset));
}

bool MP4Track::IsSyncSample(MP4SampleId id) const
{
    CheckId(id);
    if (!m_stss)
        return true;
    return std::binary_search(m_stss->ids.begin(), m_stss->ids.end(), id);
}

// Finds the sample that is playing at a decoding time; rendering offsets are not considered. With
// wantSync the answer is the first sync sample at or after it, and having none is an error.
MP4SampleId MP4Track::GetSampleIdFromTime(MP4Timestamp when, bool wantSync) const
{
    // The first run that ends after the time holds it. With runs of two samples of 10 and one of
    // 20, time 15 gives 1 + 15 / 10 = 2, and time 20 falls in the second run and gives sample 3.
    auto it = std::upper_bound(m_sttsEnd.begin(), m_sttsEnd.end(), when);
    if (it == m_sttsEnd.end())
        Throw("track %u: time %llu out of range", GetId(), static_cast<unsigned long long>(when));
    const size_t i = size_t(it - m_sttsEnd.begin());
    const auto& entry = m_stts->entries[i]; // end > when >= start, so delta > 0
    const uint64_t id = m_sttsFirst[i] + (when - m_sttsStart[i]) / entry.delta;
    if (id == 0 || id > m_stsz->Count())
        Throw("track %u: time %llu out of range", GetId(), static_cast<unsigned long long>(when));
    if (!wantSync || !m_stss)
        return MP4SampleId(id);
    auto s = std::lower_bound(m_stss->ids.begin(), m_stss->ids.end(), uint32_t(id));
    // The list comes from the file and may name samples that do not exist, so the found id is
    // checked against the count as well.
    if (s == m_stss->ids.end() || *s > m_stsz->Count())
        Throw("track %u: no sync sample after %llu", GetId(), static_cast<unsigned long long>(id));
    return *s;
}

// --- MP4File ---

MP4File::MP4File() = default;

// Only closes the descriptors. A file being written that was not closed with Close is left without
// its movie box, and its journal stays for RecoverFromJournal.
MP4File::~MP4File()
{
    CloseFd();
}

// May be called repeatedly, as each descriptor is set to -1 once closed. Closing the data file
// also gives up the lock that RecoverFromJournal and FinishedSamples test for.
void MP4File::CloseFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (m_journalFd >= 0)
        ::close(m_journalFd);
    m_journalFd = -1;
}

MP4Atom* MP4File::Moov()
{
    MP4Atom* moov = m_root ? m_root->FindChildAtom("moov") : nullptr;
    if (!moov)
        Throw("no movie box");
    return moov;
}

void MP4File::InitMovie(bool addIods)
{
    MP4Atom* moov = m_root->AddNewChildAtom("moov");
    moov->AddNewChildAtom("mvhd");
    if (addIods)
        moov->AddNewChildAtom("iods");
}

void MP4File::Create(const char* name, uint32_t flags, bool addFtyp, bool addIods, const char* majorBrand,
                     uint32_t minorVersion, char** brands, uint32_t brandCount)
{
    if (!name || !*name)
        Throw("no file name");
    m_name = name;
    // Neither a link nor a pipe at that name is written through or waited on.
    m_fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (m_fd < 0)
        Throw("cannot create %s: %s", name, strerror(errno));
    if (struct stat st {}; fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
        Throw("%s is not a regular file", name);
    // Tells a recovery run in this or another process that the file is live.
    flock(m_fd, LOCK_EX | LOCK_NB);
    m_writing = true;
    m_root = std::make_unique<MP4ContainerAtom>(*this, "");

    MP4Output head;
    if (addFtyp) {
        auto* ftyp = static_cast<MP4FtypAtom*>(m_root->AddNewChildAtom("ftyp"));
        // Minor version and compatible brands are used only together with a major brand; otherwise
        // the box keeps its own defaults. The default brands are cleared first so that the list
        // holds just those passed in.
        if (majorBrand && *majorBrand) {
            SetIntegerProperty(ftyp, "minorVersion", minorVersion);
            static_cast<MP4StringProperty*>(ftyp->FindOwnProperty("majorBrand"))->SetValue(majorBrand);
            ftyp->compatibleBrands.clear();
            for (uint32_t i = 0; brands && i < brandCount; ++i)
                if (brands[i])
                    ftyp->compatibleBrands.emplace_back(brands[i]);
        }
        ftyp->Write(head);
    }
    InitMovie(addIods);

    // A free box that becomes the 64-bit mdat header when the data outgrows
    // 32 bits, then the mdat header itself.
    m_mdatPos = head.Position();
    // Both forms take 16 bytes, so sample data starts at the same place whichever is chosen and
    // FinishMovie can switch form by overwriting the header. Recovery also counts on the distance
    // of 16. Until then the header describes an empty mdat.
    m_largeMdat = (flags & MP4_CREATE_64BIT_DATA) != 0;
    if (m_largeMdat) {
        head.WriteUInt32(1);
        head.WriteBytes("mdat", 4);
        head.WriteUInt64(16);
    } else {
        head.WriteUInt32(8);
        head.WriteBytes("free", 4);
        head.WriteUInt32(8);
        head.WriteBytes("mdat", 4);
    }
    m_dataStart = head.Position();
    if (!PwriteAll(m_fd, 0, head.Bytes().data(), head.Position()))
        Throw("cannot write %s: %s", name, strerror(errno));
    m_dataEnd = m_flushedEnd = m_dataStart;
    m_buffer.resize(kWriteBufferSize);
}

// Walks the top-level boxes by their headers and loads only the first movie box and a small ftyp;
// sample data is skipped, not read. Tracks are then built from the movie box.
void MP4File::Read(const char* name)
{
    if (!name || !*name)
        Throw("no file name");
    m_name = name;
    // Non-blocking: a pipe in a file's place fails the check below instead of
    // waiting for a writer; a regular file reads as ever.
    m_fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0)
        Throw("cannot open %s: %s", name, strerror(errno));
    struct stat st {};
    if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
        Throw("%s is not a regular file", name);
    m_fileSize = uint64_t(st.st_size);
    m_writing = false;
    m_root = std::make_unique<MP4ContainerAtom>(*this, "");

    bool haveMoov = false;
    uint64_t pos = 0;
    while (pos + 8 <= m_fileSize) {
        uint8_t h[16];
        PreadAll(m_fd, pos, h, 8);
        uint64_t size = LoadBE32(h);
        char type[5] = {};
        memcpy(type, h + 4, 4);
        uint64_t header = 8;
        // A size of 1 means that the real size follows as 64 bits after the type, and 0 means that
        // the box extends to the end of the file.
        if (size == 1) {
            if (pos + 16 > m_fileSize)
                break;
            PreadAll(m_fd, pos + 8, h + 8, 8);
            size = LoadBE64(h + 8);
            header = 16;
        } else if (size == 0) {
            size = m_fileSize - pos;
        }
        // Sample data cut short is tolerated once the movie box is known: samples beyond the end
        // are refused one by one later. Before it, the same damage is an error, since the movie
        // box could not be found past it.
        if (size > m_fileSize - pos && size >= header && haveMoov)
            break; // a truncated box after the movie box
        if (size < header || size > m_fileSize - pos)
            Throw("box \"%s\" at %llu runs past the end of the file", FourCCText(type).c_str(),
                  static_cast<unsigned long long>(pos));
        const bool isMoov = memcmp(type, "moov", 4) == 0;
        const bool isFtyp = memcmp(type, "ftyp", 4) == 0;
        if ((isMoov && !haveMoov) || (isFtyp && size <= 4096)) {
            if (size - header > kMaxMoovSize)
                Throw("movie box too large");
            std::vector<uint8_t> payload(size_t(size - header));
            PreadAll(m_fd, pos + header, payload.data(), payload.size());
            MP4Atom* atom = MP4Atom::CreateAtom(*this, m_root.get(), type);
            m_root->AddChildAtom(atom);
            MP4Input in(payload.data(), payload.size());
            atom->Read(in, 1);
            haveMoov |= isMoov;
        }
        pos += size;
    }
    if (!haveMoov)
        Throw("%s has no movie box", name);

    MP4Atom* moov = Moov();
    for (size_t i = 0; i < moov->GetNumberOfChildAtoms(); ++i) {
        MP4Atom* trak = moov->GetChildAtom(i);
        if (!trak->IsType("trak"))
            continue;
        // One unusable track does not make the file unreadable. It joins the list only after
        // PrepareRead succeeded, so its id is unknown to GetTrack, though its box remains in the
        // tree.
        try {
            auto track = std::make_unique<MP4Track>(*this, trak);
            track->PrepareRead(m_fileSize);
            m_tracks.push_back(std::move(track));
        } catch (const MP4Error& e) {
            Log(MP4_LOG_WARNING, "%s: track skipped: %s", name, e.what());
        }
    }
}

MP4Atom* MP4File::FindAtom(const char* name)
{
    return m_root ? m_root->FindChildAtom(name) : nullptr;
}

MP4Property* MP4File::FindProperty(const char* name)
{
    MP4Property* p = nullptr;
    if (!m_root || !m_root->FindProperty(name, &p))
        Throw("no such property - %s", name);
    return p;
}

uint32_t MP4File::GetTimeScale()
{
    return uint32_t(GetIntegerProperty(Moov(), "mvhd.timeScale"));
}

void MP4File::SetTimeScale(uint32_t value)
{
    if (value == 0)
        Throw("invalid time scale 0");
    SetIntegerProperty(Moov(), "mvhd.timeScale", value);
    ConfigChanged();
}

MP4Duration MP4File::GetDuration()
{
    return GetIntegerProperty(Moov(), "mvhd.duration");
}

// Builds the whole box tree of a new track. The id comes from the movie header, which is advanced
// only after the boxes exist. Samples cannot be described until a caller adds an entry to the stsd
// box, as the video and audio variants do.
MP4TrackId MP4File::AddTrack(const char* type, uint32_t timeScale)
{
    if (!m_writing)
        Throw("file not open for writing");
    if (!type || strlen(type) != 4)
        Throw("bad track type");
    MP4Atom* moov = Moov();
    MP4Atom* mvhd = moov->FindChildAtom("mvhd");
    const auto trackId = MP4TrackId(GetIntegerProperty(mvhd, "nextTrackId"));

    MP4Atom* trak = moov->AddNewChildAtom("trak");
    MP4Atom* tkhd = trak->AddNewChildAtom("tkhd");
    SetIntegerProperty(tkhd, "trackId", trackId);
    MP4Atom* mdia = trak->AddNewChildAtom("mdia");
    SetIntegerProperty(mdia->AddNewChildAtom("mdhd"), "timeScale", timeScale);
    MP4Atom* hdlr = mdia->AddNewChildAtom("hdlr");
    static_cast<MP4StringProperty*>(hdlr->FindOwnProperty("handlerType"))->SetValue(type);
    const bool video = strcmp(type, MP4_VIDEO_TRACK_TYPE) == 0;
    const bool audio = strcmp(type, MP4_AUDIO_TRACK_TYPE) == 0;
    static_cast<MP4StringProperty*>(hdlr->FindOwnProperty("name"))
        ->SetValue(video ? "VideoHandler" : audio ? "SoundHandler" : "");
    MP4Atom* minf = mdia->AddNewChildAtom("minf");
    if (video)
        minf->AddNewChildAtom("vmhd");
    if (audio) {
        minf->AddNewChildAtom("smhd");
        SetIntegerProperty(tkhd, "volume", 0x0100);
    }
    minf->AddNewChildAtom("dinf")->AddNewChildAtom("dref");
    MP4Atom* stbl = minf->AddNewChildAtom("stbl");
    // The MP4Track constructor throws if one of these is missing. AppendSample counts on stsd and
    // stts coming first when it inserts an offset table at position 2.
    for (const char* t : {"stsd", "stts", "stsz", "stsc", "stco"})
        stbl->AddNewChildAtom(t);

    SetIntegerProperty(mvhd, "nextTrackId", trackId + 1);
    if (auto* iods = dynamic_cast<MP4IodsAtom*>(moov->FindChildAtom("iods")))
        iods->trackIds.push_back(trackId);
    m_tracks.push_back(std::make_unique<MP4Track>(*this, trak));
    ConfigChanged();
    return trackId;
}

MP4TrackId MP4File::AddVideoTrack(uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                  uint16_t height, const char* entryType)
{
    const MP4TrackId id = AddTrack(MP4_VIDEO_TRACK_TYPE, timeScale);
    MP4Track* track = GetTrack(id);
    MP4Atom* stsd = track->GetTrakAtom()->FindChildAtom("mdia.minf.stbl.stsd");
    MP4Atom* entry = stsd->AddNewChildAtom(entryType);
    SetIntegerProperty(entry, "width", width);
    SetIntegerProperty(entry, "height", height);
    MP4Atom* tkhd = track->GetTrakAtom()->FindChildAtom("tkhd");
    // The track header stores sizes as 16.16 fixed point, so 1920 becomes 0x07800000. The cast
    // comes before the shift because a width of 32768 or more would overflow a 32-bit int.
    SetIntegerProperty(tkhd, "width", uint64_t(width) << 16);
    SetIntegerProperty(tkhd, "height", uint64_t(height) << 16);
    track->SetFixedSampleDuration(sampleDuration);
    return id;
}

MP4TrackId MP4File::AddAudioTrack(uint32_t timeScale, MP4Duration sampleDuration, const char* entryType)
{
    const MP4TrackId id = AddTrack(MP4_AUDIO_TRACK_TYPE, timeScale);
    MP4Track* track = GetTrack(id);
    MP4Atom* stsd = track->GetTrakAtom()->FindChildAtom("mdia.minf.stbl.stsd");
    MP4Atom* entry = stsd->AddNewChildAtom(entryType);
    // Rates above 65535 are clamped in this field only: 96000 is stored as 65535, while the media
    // header keeps the full scale, which is the one GetTimeScale returns.
    SetIntegerProperty(entry, "timeScale", std::min<uint32_t>(timeScale, 0xFFFF));
    track->SetFixedSampleDuration(sampleDuration);
    return id;
}

MP4Track* MP4File::GetTrack(MP4TrackId id)
{
    for (auto& t : m_tracks)
        if (t->GetId() == id)
            return t.get();
    Throw("track id %u does not exist", id);
}

// The index is 0-based and counts only tracks of the given type, or all tracks when type is null.
// Running out of tracks returns the invalid id and does not throw.
MP4TrackId MP4File::FindTrackId(uint16_t index, const char* type)
{
    uint16_t seen = 0;
    for (auto& t : m_tracks) {
        if (type && strncmp(t->GetType().c_str(), type, 4) != 0)
            continue;
        if (seen++ == index)
            return t->GetId();
    }
    return MP4_INVALID_TRACK_ID;
}

MP4Atom* MP4File::FindTrackAtom(MP4TrackId id, const char* name)
{
    return GetTrack(id)->GetTrakAtom()->FindChildAtom(name);
}

MP4Property* MP4File::FindTrackProperty(MP4TrackId id, const char* name)
{
    MP4Property* p = nullptr;
    if (!GetTrack(id)->GetTrakAtom()->FindProperty(name, &p))
        Throw("no such property - %s", name);
    return p;
}

// --- sample data ---

void MP4File::WriteAt(uint64_t offset, const void* data, size_t size)
{
    ++m_counts.writeCalls;
    if (!PwriteAll(m_fd, offset, data, size))
        Throw("write to %s failed: %s", m_name.c_str(), strerror(errno));
}

// Validates the sample, stores its bytes, enters it in the track's tables and notes it for the
// journal, in that order. The duration and offset checks come before the bytes are stored, so a
// sample refused by them leaves neither data nor table entries behind.
void MP4File::WriteSample(MP4TrackId id, const uint8_t* bytes, uint32_t size, MP4Duration duration,
                          MP4Duration renderingOffset, bool sync)
{
    if (!m_writing || m_fd < 0)
        Throw("file not open for writing");
    if (size && !bytes)
        Throw("no sample bytes");
    MP4Track* track = GetTrack(id);
    if (duration == MP4_INVALID_DURATION)
        duration = track->GetFixedSampleDuration();
    if (duration > 0xFFFFFFFFu)
        Throw("sample duration %llu too large", static_cast<unsigned long long>(duration));
    if (int64_t(renderingOffset) > INT32_MAX || int64_t(renderingOffset) < INT32_MIN)
        Throw("rendering offset out of range");

    // Recovery needs the track descriptions to make sense of sample records. A changed
    // configuration is therefore queued before this sample's record.
    if (m_journalFd >= 0 && m_journalGeneration != m_configGeneration)
        QueueMovieSnapshot();

    // The offset is taken before AppendData moves the end. The table entry follows only after the
    // bytes were accepted, so a failed write does not leave an entry for this sample.
    const uint64_t offset = m_dataEnd;
    AppendData(bytes, size);
    track->AppendSample(offset, size, duration, renderingOffset, sync);

    SampleRecord r{TrackIndex(track), uint8_t(sync ? 1 : 0), size, uint32_t(duration),
                   int32_t(int64_t(renderingOffset))};
    // A record may enter the journal queue only when its bytes have been written to the file. An
    // empty buffer here means nothing is pending; otherwise the record waits in m_unflushed until
    // FlushData succeeds.
    if (m_bufferUsed == 0)
        QueueSampleRecord(r); // written through already
    else
        m_unflushed.push_back(r);

    if (m_journalFd >= 0 && std::chrono::steady_clock::now() - m_lastDurable >= m_journalInterval)
        DurableFlush();
}

// Indexes start at 1 because recovery treats 0 as invalid. The track must belong to this file, as
// the search has no end test.
uint8_t MP4File::TrackIndex(const MP4Track* track) const
{
    size_t index = 0;
    while (m_tracks[index].get() != track)
        ++index;
    return uint8_t(std::min<size_t>(index + 1, 255));
}

bool MP4File::SetLastSampleDuration(MP4TrackId id, MP4Duration duration)
{
    if (!m_writing || m_fd < 0)
        Throw("file not open for writing");
    MP4Track* track = GetTrack(id);
    if (!track->SetLastSampleDuration(duration))
        return false;
    const uint8_t index = TrackIndex(track);
    // The track's last sample is the last of its records, held back with
    // its bytes or queued for the journal already.
    for (auto it = m_unflushed.rbegin(); it != m_unflushed.rend(); ++it) {
        if (it->trackIndex == index) {
            it->duration = uint32_t(duration);
            return true;
        }
    }
    // The sample's own record has already left m_unflushed, so a correcting record is queued
    // behind it for recovery to apply.
    QueueDurationRecord(index, uint32_t(duration));
    return true;
}

// Lends out the free end of the write buffer so that a caller can build a sample there without a
// copy. Passing the same pointer to WriteSample completes it; another sample written in between
// would use the same space. Null means the sample is too large, the file is not being written or a
// flush failed, and the caller must use its own memory.
uint8_t* MP4File::SampleSpace(uint32_t size)
{
    if (!m_writing || m_fd < 0 || size >= m_buffer.size() / 2)
        return nullptr;
    if (size > m_buffer.size() - m_bufferUsed && !FlushData())
        return nullptr;
    return m_buffer.data() + m_bufferUsed;
}

// Keeps m_dataEnd equal to m_flushedEnd plus m_bufferUsed on every path. With 1000000 bytes
// buffered, 48576 are free, so a sample of 60000 flushes first and is then copied to the start of
// the buffer.
void MP4File::AppendData(const uint8_t* bytes, uint32_t size)
{
    if (size && bytes == m_buffer.data() + m_bufferUsed && size <= m_buffer.size() - m_bufferUsed) {
        // Built in place (SampleSpace).
        m_bufferUsed += size;
        m_dataEnd += size;
        return;
    }
    const bool direct = size >= m_buffer.size() / 2;
    // Direct samples flush too: the buffered bytes belong before them in the file, and only
    // afterwards does m_flushedEnd name the place where the new sample goes.
    if (direct || size > m_buffer.size() - m_bufferUsed) {
        if (!FlushData())
            Throw("write to %s failed: %s", m_name.c_str(), strerror(errno));
    }
    if (direct) {
        // Large samples go straight to the file.
        WriteAt(m_flushedEnd, bytes, size);
        m_flushedEnd += size;
        m_dataEnd = m_flushedEnd;
        return;
    }
    if (size)
        memcpy(m_buffer.data() + m_bufferUsed, bytes, size);
    m_counts.copiedBytes += size;
    m_bufferUsed += size;
    m_dataEnd += size;
}

// Writes the buffer out and releases the waiting records to the journal queue. On failure it
// returns false with errno set, having rolled the file state and the track tables back to the last
// sample that was written whole.
bool MP4File::FlushData()
{
    if (m_bufferUsed == 0)
        return true;
    size_t written = 0;
    ++m_counts.writeCalls;
    if (!PwriteAll(m_fd, m_flushedEnd, m_buffer.data(), m_bufferUsed, &written)) {
        const int err = errno;
        // Keep the samples whose bytes all made it; the rest are dropped.
        size_t kept = 0, keptBytes = 0;
        // With waiting samples of 100, 200 and 300 bytes and 350 written, the first two are kept
        // and the third is dropped. The file end moves by 300, so the next write covers the 50
        // stray bytes.
        while (kept < m_unflushed.size() && keptBytes + m_unflushed[kept].size <= written)
            keptBytes += m_unflushed[kept++].size;
        Log(MP4_LOG_ERROR, "write to %s failed: %s; %zu samples dropped", m_name.c_str(), strerror(err),
            m_unflushed.size() - kept);
        m_flushedEnd += keptBytes;
        for (size_t i = 0; i < kept; ++i)
            QueueSampleRecord(m_unflushed[i]);
        m_unflushed.erase(m_unflushed.begin(), m_unflushed.begin() + long(kept));
        DropUnflushedSamples();
        // Logging and the clean-up may change errno, so the value from the failed write is put
        // back for the caller's message.
        errno = err;
        return false;
    }
    m_flushedEnd += m_bufferUsed;
    m_bufferUsed = 0;
    for (const SampleRecord& r : m_unflushed)
        QueueSampleRecord(r);
    m_unflushed.clear();
    return true;
}

void MP4File::DropUnflushedSamples()
{
    // Newest first, because RemoveLastSample can only take off the end of a track's tables.
    // Resetting the end afterwards lets new samples reuse the space.
    for (auto it = m_unflushed.rbegin(); it != m_unflushed.rend(); ++it)
        if (it->trackIndex >= 1 && it->trackIndex <= m_tracks.size())
            m_tracks[it->trackIndex - 1]->RemoveLastSample();
    m_unflushed.clear();
    m_bufferUsed = 0;
    m_dataEnd = m_flushedEnd;
}

// Fields are little-endian at fixed places: tag, track index and sync flag, then size, duration
// and rendering offset, then the checksum. No file offset is stored; recovery derives it by adding
// up the sizes, so records must be queued in file order.
void MP4File::QueueSampleRecord(const SampleRecord& r)
{
    if (m_journalFd < 0)
        return;
    uint8_t rec[kSampleRecordSize] = {};
    rec[0] = 'S';
    rec[1] = r.trackIndex;
    rec[2] = r.sync;
    qelm::StoreLE32(rec + 4, r.size);
    qelm::StoreLE32(rec + 8, r.duration);
    qelm::StoreLE32(rec + 12, uint32_t(r.renderingOffset));
    qelm::StoreLE32(rec + 16, Fnv1a(rec, 16));
    m_journalQueue.insert(m_journalQueue.end(), rec, rec + kSampleRecordSize);
}

// 'D': the last sample record of a track before it gets another duration.
void MP4File::QueueDurationRecord(uint8_t trackIndex, uint32_t duration)
{
    if (m_journalFd < 0)
        return;
    uint8_t rec[kSampleRecordSize] = {};
    rec[0] = 'D';
    rec[1] = trackIndex;
    qelm::StoreLE32(rec + 8, duration);
    qelm::StoreLE32(rec + 16, Fnv1a(rec, 16));
    m_journalQueue.insert(m_journalQueue.end(), rec, rec + kSampleRecordSize);
}

// Serialises the current movie configuration as one journal record. Recovery uses the last
// complete one, so a later snapshot replaces the earlier ones.
void MP4File::QueueMovieSnapshot()
{
    MP4Output out;
    out.configOnly = true;
    MP4Atom* moov = Moov();
    // The children are written without the enclosing box header because recovery creates that box
    // itself and has it read just this payload.
    for (size_t i = 0; i < moov->GetNumberOfChildAtoms(); ++i)
        moov->GetChildAtom(i)->Write(out); // the payload of the movie box
    uint8_t head[kMovieRecordHead] = {};
    head[0] = 'M';
    qelm::StoreLE32(head + 4, uint32_t(out.Position()));
    qelm::StoreLE32(head + 8, Fnv1a(out.Bytes().data(), out.Position()));
    m_journalQueue.insert(m_journalQueue.end(), head, head + kMovieRecordHead);
    m_journalQueue.insert(m_journalQueue.end(), out.Bytes().begin(), out.Bytes().end());
    m_journalGeneration = m_configGeneration;
}

// Appends the queue to the journal at the descriptor's current position. A failure ends journaling
// but not the recording: with the descriptor at -1 the queue functions do nothing from then on.
void MP4File::WriteJournal()
{
    if (m_journalFd < 0 || m_journalQueue.empty())
        return;
    const uint8_t* p = m_journalQueue.data();
    size_t left = m_journalQueue.size();
    ++m_counts.writeCalls;
    while (left) {
        const ssize_t n = ::write(m_journalFd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A torn record at the end is ignored by recovery; stop journaling.
            Log(MP4_LOG_ERROR, "journal %s: write failed: %s", m_journalPath.c_str(), strerror(errno));
            ::close(m_journalFd);
            m_journalFd = -1;
            break;
        }
        p += n;
        left -= size_t(n);
    }
    m_journalQueue.clear();
}

// Makes everything up to now recoverable. The timer is reset before the work, so a failed attempt
// is not repeated on the very next sample but after another interval.
void MP4File::DurableFlush()
{
    m_lastDurable = std::chrono::steady_clock::now();
    if (!FlushData())
        return;
    if (m_journalQueue.empty())
        return;
    // The data first, so a record never describes bytes that are not on disk.
    if (m_journalSync) {
        fdatasync(m_fd);
        ++m_counts.syncCalls;
    }
    WriteJournal();
    if (m_journalSync && m_journalFd >= 0) {
        fdatasync(m_journalFd);
        ++m_counts.syncCalls;
    }
}

bool MP4File::NameLost() const
{
    return m_writing && !qelm::FileStillNamed(m_fd, m_name.c_str());
}

// Starts a journal that ties itself to this data file by storing where the mdat header and the
// sample data begin. It must be called after Create and, to cover every sample, before the first
// WriteSample.
void MP4File::EnableJournal(const char* path, uint32_t intervalMs, bool syncToDisk)
{
    if (!m_writing || m_fd < 0)
        Throw("file not open for writing");
    if (m_journalFd >= 0)
        Throw("journal already enabled");
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0)
        Throw("cannot create journal %s: %s", path, strerror(errno));
    if (struct stat st {}; fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        Throw("journal %s is not a regular file", path);
    }
    uint8_t head[kJournalHeaderSize] = {};
    memcpy(head, kJournalMagic, 8);
    qelm::StoreLE32(head + 8, kJournalVersion);
    qelm::StoreLE32(head + 12, uint32_t(kJournalHeaderSize));
    qelm::StoreLE64(head + 16, m_mdatPos);
    qelm::StoreLE64(head + 24, m_dataStart);
    // The header is written by position, which does not move the descriptor, while WriteJournal
    // appends sequentially. Without the seek the first record would overwrite the header.
    if (!PwriteAll(fd, 0, head, sizeof(head)) || lseek(fd, off_t(sizeof(head)), SEEK_SET) < 0) {
        ::close(fd);
        ::unlink(path);
        Throw("cannot write journal %s", path);
    }
    m_journalFd = fd;
    m_journalPath = path;
    m_journalInterval = std::chrono::milliseconds(intervalMs);
    m_journalSync = syncToDisk;
    m_lastDurable = std::chrono::steady_clock::now();
    // Unless the configuration generation is also 0, the next WriteSample sees a difference and
    // puts a snapshot ahead of its sample record.
    m_journalGeneration = 0;
    // Samples written before the journal existed are not in it.
    if (!m_tracks.empty() && m_dataEnd != m_dataStart)
        Log(MP4_LOG_WARNING, "journal %s started after the first samples", path);
}

// Writes the movie box after the sample data and only then fills in the mdat header. Until that
// last write the header still describes an empty mdat, so FinishedSamples does not take an
// interrupted file for a finished one. Buffered data must be flushed or dropped beforehand.
void MP4File::FinishMovie(bool computeBitrate)
{
    MP4Atom* moov = Moov();
    const uint32_t movieTimeScale = GetTimeScale();
    uint64_t duration = 0;
    for (auto& t : m_tracks) {
        t->FinishWrite(movieTimeScale, computeBitrate);
        // The movie lasts as long as its longest track. The track header values are already in the
        // movie time scale, so they can be compared directly.
        duration = std::max(duration, GetIntegerProperty(t->GetTrakAtom(), "tkhd.duration"));
    }
    SetHeaderTime(moov->FindChildAtom("mvhd"), "duration", duration);

    MP4Output out;
    moov->Write(out);
    WriteAt(m_dataEnd, out.Bytes().data(), out.Position());

    // Counts from the reserved header to the end of the data, so 1000 bytes of samples give 1016.
    // The 32-bit form spends 8 of these on the free box and gives mdat 1008; the 64-bit form
    // covers all 1016 with one box.
    const uint64_t mdatSize = m_dataEnd - m_mdatPos;
    uint8_t h[16];
    if (m_largeMdat || mdatSize - 8 > 0xFFFFFFFFu) {
        StoreBE32(h, 1);
        memcpy(h + 4, "mdat", 4);
        StoreBE64(h + 8, mdatSize);
        WriteAt(m_mdatPos, h, 16);
    } else {
        StoreBE32(h, 8);
        memcpy(h + 4, "free", 4);
        StoreBE32(h + 8, uint32_t(mdatSize - 8));
        memcpy(h + 12, "mdat", 4);
        WriteAt(m_mdatPos, h, 16);
    }
    // Cuts off whatever lies behind the movie box, such as the rest of a partial write or sample
    // bytes that recovery did not keep. Boxes must chain exactly to the end for FinishedSamples.
    if (ftruncate(m_fd, off_t(m_dataEnd + out.Position())) != 0)
        Log(MP4_LOG_WARNING, "%s: cannot trim: %s", m_name.c_str(), strerror(errno));
}

void MP4File::Close(uint32_t flags, bool keepJournal)
{
    if (!m_writing || m_fd < 0) {
        CloseFd();
        return;
    }
    // Closes the descriptors on every way out, also when FinishMovie throws. In that case the
    // unlink below is not reached, so the journal file remains for a recovery.
    struct Closer {
        MP4File* f;
        ~Closer()
        {
            f->CloseFd();
            f->m_writing = false;
        }
    } closer{this};
    // A failed flush has already taken the lost samples out of the tables, so the movie box
    // written next describes just the samples that are in the file.
    FlushData();
    FinishMovie((flags & MP4_CLOSE_DO_NOT_COMPUTE_BITRATE) == 0);
    if (m_journalFd >= 0) {
        // The finished file is synced before the journal is removed, since from then on nothing
        // else could restore it.
        fdatasync(m_fd);
        ::close(m_journalFd);
        m_journalFd = -1;
        if (!keepJournal)
            ::unlink(m_journalPath.c_str());
    }
}

// The caller provides room for size bytes and normally takes size from GetSampleSize. A sample
// outside the file throws in the offset lookup before anything is read.
void MP4File::ReadSampleBytes(MP4Track& track, MP4SampleId id, uint8_t* dst, uint32_t size)
{
    if (m_writing)
        Throw("file not open for reading");
    PreadAll(m_fd, track.GetSampleOffset(id), dst, size);
}

// --- recovery ---

uint32_t MP4File::RecoverFromJournal(const char* dataPath, const char* journalPath, bool removeJournal)
{
    // Rebuilds the movie box from the last journaled configuration and replays the sample records
    // through AppendSample, as in normal writing. The return value is the number of samples kept.
    // The lock taken below is held until the data file is closed, so neither a live writer nor a
    // second recovery can work on it meanwhile.
    MP4File f;
    f.m_name = dataPath;
    f.m_fd = ::open(dataPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (f.m_fd < 0)
        Throw("cannot open %s: %s", dataPath, strerror(errno));
    struct stat st {};
    if (fstat(f.m_fd, &st) != 0)
        Throw("cannot read the size of %s", dataPath);
    if (!S_ISREG(st.st_mode))
        Throw("%s is not a regular file", dataPath);
    if (flock(f.m_fd, LOCK_EX | LOCK_NB) != 0)
        Throw("%s is being written", dataPath);
    const uint64_t fileSize = uint64_t(st.st_size);

    const int jfd = ::open(journalPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (jfd < 0)
        Throw("cannot open journal %s: %s", journalPath, strerror(errno));
    std::vector<uint8_t> journal;
    {
        struct stat js {};
        // The journal is loaded into memory whole, so its size is limited to 2 GiB. Movie
        // snapshots are later read in place from that memory.
        const bool ok = fstat(jfd, &js) == 0 && S_ISREG(js.st_mode) && uint64_t(js.st_size) <= (uint64_t(1) << 31);
        if (ok) {
            journal.resize(size_t(js.st_size));
            try {
                PreadAll(jfd, 0, journal.data(), journal.size());
            } catch (...) {
                ::close(jfd);
                throw;
            }
        }
        ::close(jfd);
        if (!ok)
            Throw("journal %s unreadable", journalPath);
    }
    // Used where the journal holds nothing to rebuild from: the data file stays as it is and 0
    // samples are reported.
    auto nothingToKeep = [&] {
        if (removeJournal)
            ::unlink(journalPath);
        return 0u;
    };
    // A writer killed while creating its journal leaves part of the header.
    const size_t magic = std::min(journal.size(), sizeof(kJournalMagic));
    if (journal.size() < kJournalHeaderSize && (magic == 0 || memcmp(journal.data(), kJournalMagic, magic) == 0))
        return nothingToKeep();
    if (journal.size() < kJournalHeaderSize || memcmp(journal.data(), kJournalMagic, 8) != 0 ||
        qelm::LoadLE32(journal.data() + 8) != kJournalVersion)
        Throw("%s is not a journal", journalPath);
    const uint32_t headerSize = qelm::LoadLE32(journal.data() + 12);
    f.m_mdatPos = qelm::LoadLE64(journal.data() + 16);
    f.m_dataStart = qelm::LoadLE64(journal.data() + 24);
    // Create always leaves 16 bytes between the two positions, so another distance shows a journal
    // that is not from this writer. The last test also keeps the later subtraction of the end from
    // the file size from going below zero.
    if (headerSize < kJournalHeaderSize || headerSize > journal.size() || f.m_dataStart != f.m_mdatPos + 16 ||
        f.m_dataStart > fileSize)
        Throw("journal %s does not match %s", journalPath, dataPath);

    // The last complete movie snapshot and every complete sample record.
    const uint8_t* movie = nullptr;
    size_t movieSize = 0;
    std::vector<SampleRecord> samples;
    std::vector<size_t> lastOfTrack(256, 0); // 1-based position in samples of each track's last record
    size_t pos = headerSize;
    // Reads records until the first that is incomplete or fails its checksum. Nothing after it is
    // used, because a lost sample size would shift the offset of every later sample.
    while (pos < journal.size()) {
        const uint8_t* p = journal.data() + pos;
        const size_t left = journal.size() - pos;
        if (p[0] == 'S' && left >= kSampleRecordSize && qelm::LoadLE32(p + 16) == Fnv1a(p, 16)) {
            samples.push_back(
                {p[1], p[2], qelm::LoadLE32(p + 4), qelm::LoadLE32(p + 8), int32_t(qelm::LoadLE32(p + 12))});
            lastOfTrack[p[1]] = samples.size();
            pos += kSampleRecordSize;
        } else if (p[0] == 'D' && left >= kSampleRecordSize && qelm::LoadLE32(p + 16) == Fnv1a(p, 16)) {
            // Changes the track's latest sample record in place; a correction for a track with no
            // record so far is ignored. The list has 256 places, one for each value of the index
            // byte.
            if (lastOfTrack[p[1]] != 0)
                samples[lastOfTrack[p[1]] - 1].duration = qelm::LoadLE32(p + 8);
            pos += kSampleRecordSize;
        } else if (p[0] == 'M' && left >= kMovieRecordHead) {
            const uint32_t len = qelm::LoadLE32(p + 4);
            // The length is compared with what remains before the payload is hashed, so a damaged
            // length cannot lead the checksum past the end of the journal.
            if (len > left - kMovieRecordHead || qelm::LoadLE32(p + 8) != Fnv1a(p + kMovieRecordHead, len))
                break;
            movie = p + kMovieRecordHead;
            movieSize = len;
            pos += kMovieRecordHead + len;
        } else {
            break; // torn or damaged tail
        }
    }
    if (!movie)
        return nothingToKeep(); // killed before the first write-out: no sample was journaled

    f.m_writing = true;
    f.m_root = std::make_unique<MP4ContainerAtom>(f, "");
    MP4Atom* moov = MP4Atom::CreateAtom(f, f.m_root.get(), "moov");
    f.m_root->AddChildAtom(moov);
    MP4Input in(movie, movieSize);
    moov->Read(in, 1);
    // Track indexes in the records follow the order of the trak boxes. A track that cannot be
    // built therefore stops the recovery instead of being skipped as in Read, since skipping would
    // shift the indexes of all later ones.
    for (size_t i = 0; i < moov->GetNumberOfChildAtoms(); ++i)
        if (moov->GetChildAtom(i)->IsType("trak"))
            f.m_tracks.push_back(std::make_unique<MP4Track>(f, moov->GetChildAtom(i)));

    uint64_t end = f.m_dataStart;
    uint32_t kept = 0;
    for (const SampleRecord& r : samples) {
        // Samples lie back to back, so the first one that does not fit ends the replay. With data
        // from 48 in a file of 1000 bytes, samples of 500 and 400 end at 948; a third of 100
        // exceeds the remaining 52, and two are kept.
        if (r.trackIndex == 0 || r.trackIndex > f.m_tracks.size() || r.size > fileSize - end)
            break;
        f.m_tracks[r.trackIndex - 1]->AppendSample(end, r.size, r.duration,
                                                    MP4Duration(int64_t(r.renderingOffset)), r.sync != 0);
        end += r.size;
        ++kept;
    }
    f.m_dataEnd = f.m_flushedEnd = end;
    f.m_largeMdat = false;
    {
        uint8_t h[16];
        // The header on disk tells which form Create reserved, and FinishMovie then writes the
        // 64-bit form again or chooses by size.
        PreadAll(f.m_fd, f.m_mdatPos, h, 16);
        f.m_largeMdat = LoadBE32(h) == 1 && memcmp(h + 4, "mdat", 4) == 0;
    }
    f.FinishMovie(true);
    // As in Close, the repaired file is synced before the journal may go, so an interruption in
    // between can still be followed by another recovery.
    fdatasync(f.m_fd);
    f.CloseFd();
    if (removeJournal)
        ::unlink(journalPath);
    return kept;
}

// Tells a completely finished file from an interrupted or foreign one and returns its number of
// samples, or -1 if it is not finished, cannot be opened or is locked by a writer. Errors thrown
// while reading also give -1.
int64_t MP4File::FinishedSamples(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    // Holds the descriptor, and with it the lock, until the function returns. Read opens the file
    // a second time but takes no lock, so the two do not block each other.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0)
        return -1; // a writer holds it
    try {
        // The boxes a finished file of ours has, chained exactly to its end.
        // A file still being written has an empty mdat and sample bytes after it.
        const uint64_t fileSize = uint64_t(st.st_size);
        uint64_t pos = 0;
        int movies = 0;
        while (pos < fileSize) {
            uint8_t h[16];
            if (fileSize - pos < 8)
                return -1;
            PreadAll(fd, pos, h, 8);
            uint64_t size = LoadBE32(h);
            uint64_t header = 8;
            if (size == 1) {
                if (fileSize - pos < 16)
                    return -1;
                PreadAll(fd, pos + 8, h + 8, 8);
                size = LoadBE64(h + 8);
                header = 16;
            }
            // Stricter than Read: a size of 0, meaning up to the end of the file, is refused here
            // as smaller than the header, because FinishMovie writes explicit sizes.
            if (size < header || size > fileSize - pos)
                return -1;
            const char* type = reinterpret_cast<const char*>(h + 4);
            // The first box must be ftyp, so a file created without one is reported as not
            // finished even when it is complete.
            if (pos == 0 && memcmp(type, "ftyp", 4) != 0)
                return -1;
            if (memcmp(type, "moov", 4) == 0)
                ++movies;
            else if (memcmp(type, "ftyp", 4) != 0 && memcmp(type, "free", 4) != 0 &&
                     memcmp(type, "skip", 4) != 0 && memcmp(type, "mdat", 4) != 0)
                return -1;
            pos += size;
        }
        // Exactly one movie box is expected. None means that the file was never finished, although
        // its other boxes may chain correctly.
        if (movies != 1)
            return -1;
        MP4File f;
        f.Read(path);
        int64_t samples = 0;
        for (const auto& t : f.m_tracks)
            samples += t->GetNumberOfSamples();
        return samples;
    } catch (...) {
        return -1;
    }
}

} // namespace mp4
