// When a stream counts as lost for want of media, for both readers of the
// stream pull: nothing handed on for the limit, however many packets came
// meanwhile. What counts is a picture for a stream with video and a sound
// frame for a sound-only one (our session's pictures by PictureCheck below),
// so a camera whose packets give nothing usable
// (or whose pictures stop while its sound goes on) is reconnected as one that
// went quiet is, and says why.
//
// The limit follows the stream's own pace: until two have come (a camera
// whose video starts at a key picture seconds after PLAY, one that sends a
// picture every few seconds) it is the set-up time; from then on a few times
// the longest gap between them so far, at least the floor and at most the
// set-up time. No I/O: the caller gives the time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qelm::rtsp {

class MediaWatch {
public:
    using Clock = std::chrono::steady_clock;
    using ms = std::chrono::milliseconds;

    // A gap this many times the longest so far ends the stream: a camera's
    // pace wavers, a stream whose pictures stopped is told from it.
    static constexpr int kPaceTimes = 3;

    MediaWatch(ms floor, ms setup, bool video, Clock::time_point now)
        : m_floor(floor), m_setup(std::max(floor, setup)), m_video(video), m_last(now)
    {
    }

    // A packet of a track the stream reads came.
    void Packet() { m_packets = true; }
    // The stream handed on a picture (video) or a sound frame. Those a reader
    // read while it analysed the stream (held: libavformat's analysis) come
    // together, long after they came: their pace is the least step between
    // their stamps (ms; one may jump while the stream's clock is set), as is
    // the gap from the last of them to the next. Our session hands on what
    // it held while it probed as it came instead.
    void Handed(bool video, Clock::time_point now, bool held = false, double stampMs = 0)
    {
        if (video != m_video)
            return;
        if (held && m_heldStamp && stampMs > *m_heldStamp) {
            const ms step(int64_t(std::min(stampMs - *m_heldStamp, double(m_setup.count()))));
            m_heldStep = m_heldStep.count() > 0 ? std::min(m_heldStep, step) : step;
        } else if (!held && m_handed > 0) {
            // After a held one, whose time is when the analysis let it go,
            // the gap is its stamp's (the next may be read at once after it).
            ms gap = std::chrono::duration_cast<ms>(now - m_last);
            if (m_heldStamp && stampMs > *m_heldStamp)
                gap = std::max(gap, ms(int64_t(std::min(stampMs - *m_heldStamp, double(m_setup.count())))));
            m_longest = std::max(m_longest, gap);
        }
        m_handed = std::min(m_handed + 1, 2u);
        m_last = now;
        m_heldStamp = held ? std::optional<double>(stampMs) : std::nullopt;
        m_packets = false;
    }
    // None, one, or two and more handed on; the last one's time (the start
    // before one).
    unsigned Count() const { return m_handed; }
    Clock::time_point Last() const { return m_last; }
    ms Floor() const { return m_floor; }
    ms Limit() const
    {
        if (m_handed < 2)
            return m_setup;   // no pace yet
        return std::clamp(ms(std::max(m_longest, m_heldStep) * kPaceTimes), m_floor, m_setup);
    }
    Clock::time_point Deadline() const { return m_last + Limit(); }
    // A reason without its limit: the same want of media whatever the limit
    // was when it was said.
    static std::string Kind(const std::string& why) { return why.substr(0, why.rfind(" for ")); }
    // Why the stream counts as lost at now; empty while it does not.
    std::string Lost(Clock::time_point now) const
    {
        if (now < Deadline())
            return {};
        const std::string limit = std::to_string((Limit().count() + 999) / 1000) + " s";
        if (!m_packets)
            return "no media for " + limit;
        return std::string("packets but no ") + (m_video ? "picture" : "sound") + " for " + limit;
    }

private:
    ms m_floor;
    ms m_setup;
    bool m_video;                 // pictures count, else sound frames
    Clock::time_point m_last;     // the last one handed on, or the start
    unsigned m_handed = 0;        // up to 2
    std::optional<double> m_heldStamp;   // the last one's stamp, when it was held
    ms m_heldStep{0};             // the least step between held ones' stamps
    ms m_longest{0};              // the longest gap between two handed on
    bool m_packets = false;       // packets came since then
};

// Whether a stream's video units are pictures, for the watch: a unit counts
// as a picture the source brought, not as a unit handed on. Now and then (at
// most once every kCheckEvery) a key picture is decoded alone: until one
// fails to make a whole picture the units count, and from then on until one
// makes one. A source that sends junk under a key picture's header in place
// of pictures then counts as one that sends none, and is lost at the watch's
// limit. No I/O: the caller decodes and gives the time.
class PictureCheck {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kCheckEvery{5};

    // Whether the key picture that came now is to be decoded.
    bool Due(Clock::time_point now) const { return !m_checked || now - m_last >= kCheckEvery; }
    void Checked(bool whole, Clock::time_point now)
    {
        m_checked = true;
        m_last = now;
        m_good = whole;
    }
    bool Counts() const { return m_good; }

private:
    bool m_checked = false;
    Clock::time_point m_last;
    bool m_good = true;
};

} // namespace qelm::rtsp
