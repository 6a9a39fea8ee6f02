// The stream pull's no-media limit (media_watch.h) follows the stream's own
// pace: the set-up time until two pictures came, then three times the longest
// gap between them, within the floor and the set-up time.
#include "controls/pull/media_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using qelm::rtsp::MediaWatch;
using ms = std::chrono::milliseconds;

constexpr ms kFloor{5000};
constexpr ms kSetup{20000};

struct PaceCase {
    const char* name;
    std::vector<int> handedAtMs;          // pictures handed on, from the start
    int limitMs;                          // the limit after them
    std::vector<double> heldStampsMs = {};   // the first ones were held (an analysis read them), with these stamps
    std::vector<double> liveStampsMs = {};   // the stamps of the ones after them
};

TEST(MediaWatch, LimitFollowsThePace)
{
    const PaceCase cases[] = {
        {"no picture yet", {}, 20000},
        {"one picture", {300}, 20000},
        {"25 a second", {0, 40, 80, 120}, 5000},
        {"a gap of 2 s once", {0, 40, 2040, 2080}, 6000},
        {"one every 6 s", {0, 6000, 12000}, 18000},
        {"one every 10 s", {0, 10000, 20000}, 20000},
        {"held 25 a second, one stamp jumping", {1000, 1000, 1000, 1000}, 5000, {0, 40, 5040, 5080}},
        {"held 6 s apart, then one 6 s on", {12000, 12000, 18000}, 18000, {0, 6000}},
        {"one held", {1000}, 20000, {0}},
        // The analysis read the next picture's first packet only: it goes on
        // when it is read, at once, but came 10 s after the held one.
        {"one held, the next read at once, 10 s on", {1000, 1131}, 20000, {0}, {10000}},
        {"one held, the next read at once, 40 ms on", {1000, 1040}, 5000, {0}, {40}},
    };
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = MediaWatch::Clock::now();
        MediaWatch w(kFloor, kSetup, true, start);
        const size_t held = c.heldStampsMs.size();
        for (size_t i = 0; i < c.handedAtMs.size(); ++i) {
            const double stamp = i < held ? c.heldStampsMs[i] : i - held < c.liveStampsMs.size() ? c.liveStampsMs[i - held] : 0;
            w.Handed(true, start + ms(c.handedAtMs[i]), i < held, stamp);
        }
        EXPECT_EQ(w.Limit(), ms(c.limitMs));
        const auto last = c.handedAtMs.empty() ? start : start + ms(c.handedAtMs.back());
        EXPECT_EQ(w.Deadline(), last + ms(c.limitMs));
        EXPECT_EQ(w.Lost(w.Deadline() - ms(1)), "");
        EXPECT_EQ(w.Lost(w.Deadline()), "no media for " + std::to_string(c.limitMs / 1000) + " s");
    }
}

// Packets that give nothing say so; what a stream does not count (sound of a
// stream with video) neither feeds nor sets the pace.
TEST(MediaWatch, SaysWhatCameAndCountsOnlyItsKind)
{
    const auto start = MediaWatch::Clock::now();
    MediaWatch video(kFloor, kSetup, true, start);
    video.Packet();
    video.Handed(false, start + ms(100));
    EXPECT_EQ(video.Count(), 0u);
    EXPECT_EQ(video.Lost(start + kSetup), "packets but no picture for 20 s");

    MediaWatch sound(kFloor, kSetup, false, start);
    for (int i = 0; i < 10; ++i)
        sound.Handed(false, start + ms(20 * i));
    sound.Packet();
    EXPECT_EQ(sound.Lost(start + ms(180) + kFloor), "packets but no sound for 5 s");
    EXPECT_EQ(MediaWatch::Kind("packets but no sound for 5 s"), MediaWatch::Kind("packets but no sound for 20 s"));
    EXPECT_NE(MediaWatch::Kind("no media for 5 s"), MediaWatch::Kind("packets but no sound for 5 s"));
}

} // namespace
