// How often a stream's changing parameters may begin its recordings' next
// files, and which pictures a file takes meanwhile. A camera that changes
// its parameters at every picture would otherwise make a file per picture.
// No I/O and no clock of its own: the caller gives the time.
#pragma once

#include <cstdint>
#include <vector>

namespace qelm {

class ParamSwitchPace {
public:
    // After a file begun for changed parameters, further changes wait this
    // long for the next one.
    static constexpr int64_t kHoldMs = 10000;

    // A change of the stream's parameters came: true when the recordings
    // begin their next files now (the first change after steady ones); else
    // the change waits.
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
        m_lastBegunMs = nowMs;
        m_waiting = false;
    }
    // Within the hold of the last file begun for changed parameters.
    bool Holding(int64_t nowMs) const { return m_begun && nowMs - m_lastBegunMs < kHoldMs; }
    // A change waits: the files go on with the parameters they began with.
    bool Waiting() const { return m_waiting; }
    // A waiting change whose hold ran out: the next files begin now.
    bool Due(int64_t nowMs) const { return m_waiting && !Holding(nowMs); }
    // The files have the stream's parameters again: nothing waits.
    void Settled() { m_waiting = false; }

private:
    int64_t m_lastBegunMs = 0;
    bool m_begun = false;
    bool m_waiting = false;
};

// The pictures a record file takes: a key picture whose SPS is not the
// file's is left out, with the pictures that depend on it, so every file
// decodes whole with the parameters it was begun with. An empty SPS (the
// file's or the picture's) is no evidence and takes the picture.
class PictureParamFilter {
public:
    bool Takes(bool key, const std::vector<uint8_t>& pictureSps, const std::vector<uint8_t>& fileSps)
    {
        if (key)
            m_taking = pictureSps.empty() || fileSps.empty() || pictureSps == fileSps;
        return m_taking;
    }

private:
    bool m_taking = true;
};

} // namespace qelm
