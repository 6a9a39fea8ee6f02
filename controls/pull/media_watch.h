// When a stream counts as lost for want of media, for both readers of the
// stream pull: nothing handed on for the limit, however many packets came
// meanwhile. What counts is a picture for a stream with video and a sound
// frame for a sound-only one, so a camera whose packets give nothing usable
// (or whose pictures stop while its sound goes on) is reconnected as one that
// went quiet is, and says why. No I/O: the caller gives the time.
#pragma once

#include <chrono>
#include <string>

namespace qelm::rtsp {

class MediaWatch {
public:
    using Clock = std::chrono::steady_clock;

    MediaWatch(std::chrono::milliseconds limit, bool video, Clock::time_point now)
        : m_limit(limit), m_video(video), m_last(now)
    {
    }

    // A packet of a track the stream reads came.
    void Packet() { m_packets = true; }
    // The stream handed on a picture (video) or a sound frame.
    void Handed(bool video, Clock::time_point now)
    {
        if (video != m_video)
            return;
        m_last = now;
        m_packets = false;
    }
    Clock::time_point Deadline() const { return m_last + m_limit; }
    // Why the stream counts as lost at now; empty while it does not.
    std::string Lost(Clock::time_point now) const
    {
        if (now < Deadline())
            return {};
        const std::string limit = std::to_string((m_limit.count() + 999) / 1000) + " s";
        if (!m_packets)
            return "no media for " + limit;
        return std::string("packets but no ") + (m_video ? "picture" : "sound") + " for " + limit;
    }

private:
    std::chrono::milliseconds m_limit;
    bool m_video;                 // pictures count, else sound frames
    Clock::time_point m_last;     // the last one handed on, or the start
    bool m_packets = false;       // packets came since then
};

} // namespace qelm::rtsp
