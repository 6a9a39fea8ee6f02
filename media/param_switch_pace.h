// How often a stream's changing parameters may begin its recordings' next
// files, and which pictures a file takes meanwhile. A camera that changes
// its parameters at every picture would otherwise make a file per picture.
// A change counts by what a file states of the pictures (codec, size,
// profile, chroma format, bit depth), not by the bytes of the parameter
// sets: a camera that sends sets of other bytes for the same pictures (a
// rewritten VUI field, another set id) goes on in the running file with its
// sets in band. The size the stream pull found by decoding a set's pictures
// outranks what the set reads to: where they disagree, the change counts.
// No I/O and no clock of its own: the caller gives the time.
#pragma once

#include "controls/media_params.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace qelm {

// The first SPS of an Annex-B block (H.264 type 7, H.265 type 33), without
// its start code; empty when there is none.
std::vector<uint8_t> FindSps(const uint8_t* d, int32_t n, bool hevc);

// An SPS and the size the stream pull found for its pictures by decoding
// them (0 where the pull has not told): what the pull says outranks what
// the SPS reads to.
struct PulledSps {
    std::vector<uint8_t> sps;
    int width = 0;
    int height = 0;
};

// Whether pictures under SPS a go into a file begun under SPS b: pulled
// sizes that differ never; else the same bytes, or the same picture format
// where both read and neither reads to another size than the pull found
// (a set that cannot be read, or that the pull contradicts, is alike only
// to its own bytes). An empty SPS is no evidence and goes.
bool SpsStateAlike(const PulledSps& a, const PulledSps& b, bool hevc);
inline bool SpsStateAlike(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, bool hevc)
{
    return SpsStateAlike(PulledSps{a}, PulledSps{b}, hevc);
}

// The size of the pictures under an SPS: the one the pull found, else the
// one the SPS reads to; false when neither is known.
bool PicturesSize(const PulledSps& s, bool hevc, int& width, int& height);

// Whether two video parameter blocks state the same in a record file: the
// same fields, and parameter sets of the same picture format (H.264/H.265),
// each read to the size its block gives, or of the same bytes (other
// codecs, or sets that do not read or that their block's size contradicts).
bool VideoStatedAlike(const VideoParam& a, const VideoParam& b);

// The sizes the stream pull reported with each SPS it brought (its media
// parameter events), for the pictures that carry those sets in band. Holds
// the latest kKept sets: a camera that turns between a few keeps them all,
// one that makes new sets at every picture cannot grow it.
class PulledSizes {
public:
    static constexpr size_t kKept = 16;
    // A parameter block the pull reported: an H.264/H.265 one's SPS with
    // its size (none while the pull has not found it yet).
    void Told(const VideoParam& video);
    // An SPS the pull said nothing of in time: heard of, with no size, so
    // that nothing waits for its word again.
    void NoWord(const std::vector<uint8_t>& sps);
    // The SPS with the size the pull gave for it, if it did.
    PulledSps Of(const std::vector<uint8_t>& sps) const;
    bool Knows(const std::vector<uint8_t>& sps) const;
    // The pull reports the stream's sets with its blocks (a source whose
    // blocks carry none gives no word to wait for).
    bool ReportsSets() const { return m_reportsSets; }

private:
    void Keep(PulledSps told);
    std::vector<PulledSps> m_told;   // the latest first
    bool m_reportsSets = false;
};

// H.264 or H.265, by the codec names the pull and the files use.
bool IsNalVideo(const char* codec);
bool IsH265(const char* codec);

class ParamSwitchPace {
public:
    // Changes after steady parameters that begin their files at once (an
    // operator who sets a camera's size twice in a row loses no picture)...
    static constexpr int kBurst = 3;
    // ...then one more every kHoldMs; further changes wait meanwhile.
    static constexpr int64_t kHoldMs = 10000;

    // A change of the stream's parameters came: true when the recordings
    // begin their next files now; else the change waits.
    bool Change(int64_t nowMs)
    {
        if (Holding(nowMs)) {
            m_waiting = true;
            return false;
        }
        Began(nowMs);
        return true;
    }
    // Files were begun for changed parameters (a waiting change among them).
    void Began(int64_t nowMs)
    {
        m_begun = true;
        m_fullAtMs = std::max(m_fullAtMs, nowMs) + kHoldMs;
        m_waiting = false;
    }
    // No file may be begun for a change now.
    bool Holding(int64_t nowMs) const { return m_begun && nowMs < m_fullAtMs - (kBurst - 1) * kHoldMs; }
    // A change waits: the files go on with the parameters they began with.
    bool Waiting() const { return m_waiting; }
    // A waiting change whose hold ran out: the next files begin now.
    bool Due(int64_t nowMs) const { return m_waiting && !Holding(nowMs); }
    // The files have the stream's parameters again: nothing waits.
    void Settled() { m_waiting = false; }

private:
    // When every change of the burst may begin files again.
    int64_t m_fullAtMs = std::numeric_limits<int64_t>::min() / 2;
    bool m_begun = false;
    bool m_waiting = false;
};

// The pictures a record file takes: a key picture whose SPS states other
// pictures than the file's is left out, with the pictures that depend on
// it, so every file decodes whole with what it states. Counts what it
// leaves out, for the log.
class PictureParamFilter {
public:
    bool Takes(bool key, const std::vector<uint8_t>& pictureSps, const std::vector<uint8_t>& fileSps, bool hevc)
    {
        return Takes(key, PulledSps{pictureSps}, PulledSps{fileSps}, hevc);
    }
    bool Takes(bool key, const PulledSps& pictureSps, const PulledSps& fileSps, bool hevc)
    {
        if (key)
            m_taking = SpsStateAlike(pictureSps, fileSps, hevc);
        if (!m_taking)
            ++m_leftOut;
        return m_taking;
    }
    // Pictures left out since the last call.
    int TakeLeftOut() { return std::exchange(m_leftOut, 0); }

private:
    bool m_taking = true;
    int m_leftOut = 0;
};

} // namespace qelm
