// Replays served over the relay transport to a remote client on 127.0.0.1,
// each frame's arrival set against its time in the file: a recording
// without pictures is paced by its sound frames' own times as one with
// pictures is by its pictures, at normal and faster speeds, by file and by
// date, and a pause holds it. A loaded machine can only make a replay
// slower, so each frame is held to come no earlier after the request than
// 90 % of its time in the file at the replay's rate; how close to its length
// a replay comes is measured by bench/relay_replay_pace_bench.py.
#include "relay_test_util.h"

#include <algorithm>
#include <mutex>
#include <sstream>

using namespace relaytest;
namespace net = qelm::ts::net;

namespace {

int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A replay frame as the client received it.
struct Arrival {
    int media = 0; // 0 picture, 1 sound
    uint32_t seq = 0;
    double ms = 0; // its time in the file
    int64_t atUs = 0;
    int64_t clockMs = 0; // the program's clock when it came
};

enum class Kind { Mulaw, Aac, Pictures };

class ReplayPaceTest : public RecordPlanTest {
public:
    static constexpr int kSeconds = 4;

    void SetUp() override
    {
        RecordPlanTest::SetUp();
        served.viewer.SetClientTap([this](int, const net::Frame& f) { Heard(f); });
        served.Serve(8);
    }
    void TearDown() override
    {
        qelm::ResetTestClock();
        served.End();
        Pump(50); // the ends the transport posted
        RecordPlanTest::TearDown();
    }

    // A recording of kSeconds in the day folder, starting at 10:00:00:
    // its path, and its frames that drive the pace.
    std::pair<std::string, int> Write(Kind kind)
    {
        const std::string path = day + "100000-av-1.mp4";
        if (kind == Kind::Pictures) {
            WriteMp4Frames(path, kSeconds, true);
            return {path, kSeconds * 25};
        }
        return {path, WriteMp4Sound(path, kind == Kind::Mulaw ? Sound::Mulaw : Sound::Aac, kSeconds)};
    }

    // Starts a replay of the file by file, steers it to the speed once it
    // is answered, as a client does; the time the request went.
    int64_t ReplayByFile(const std::string& path, int speed)
    {
        TsReplayRequest r{};
        std::snprintf(r.szName, sizeof r.szName, "%s", Name("10.0.0.3").c_str());
        std::snprintf(r.szPath, sizeof r.szPath, "%s", path.c_str());
        r.nPeer = served.login;
        const int64_t asked = NowUs();
        served.Send(net::kReplayStart, r);
        EXPECT_TRUE(WaitFor([&] { return Answers() == 1; }));
        Steer(net::kReplaySpeed, path, speed);
        return asked;
    }
    void Steer(uint16_t kind, const std::string& path, int value)
    {
        TsReplayControl c{};
        std::snprintf(c.szPath, sizeof c.szPath, "%s", path.c_str());
        c.nValue = value;
        served.Send(kind, c);
    }
    // The day from 10:00:00 at that speed; the time the request went.
    int64_t ReplayByDate(int speed)
    {
        TsReplayByDateRequest r{};
        std::snprintf(r.szName, sizeof r.szName, "%s", Name("10.0.0.3").c_str());
        r.nYear = 2026;
        r.nMonth = 3;
        r.nDay = 1;
        r.nStartSec = 36000;
        r.nPeer = served.login;
        const int64_t asked = NowUs();
        served.Send(net::kByDateStart, r);
        TsReplayByDateControl c{};
        std::snprintf(c.szName, sizeof c.szName, "%s", r.szName);
        c.nValue = speed;
        served.Send(net::kByDateSpeed, c);
        return asked;
    }

    std::vector<Arrival> Frames()
    {
        std::lock_guard<std::mutex> g(mu);
        return frames;
    }
    size_t FrameCount()
    {
        std::lock_guard<std::mutex> g(mu);
        return frames.size();
    }
    int Answers()
    {
        std::lock_guard<std::mutex> g(mu);
        return answers;
    }
    int Stops()
    {
        std::lock_guard<std::mutex> g(mu);
        return stops;
    }
    void Forget()
    {
        std::lock_guard<std::mutex> g(mu);
        frames.clear();
        answers = stops = 0;
    }
    // The number of frames once none came for a while (those already on
    // their way when the replay was held).
    size_t Settled()
    {
        size_t last = FrameCount();
        for (int i = 0; i < 50; ++i) {
            Pump(300);
            if (FrameCount() == last)
                return last;
            last = FrameCount();
        }
        return last;
    }

    ServedRelay served;

private:
    void Heard(const net::Frame& f)
    {
        const int64_t at = NowUs();
        std::lock_guard<std::mutex> g(mu);
        if (f.kind == net::kReplayData) {
            net::ReplayDataHead h;
            std::memcpy(&h, f.payload.data(), sizeof h);
            frames.push_back({h.nKind, h.info.nSeq, h.info.dTimeStamp, at, qelm::SteadyMs()});
        } else if (f.kind == net::kByDateData) {
            auto h = std::make_unique<net::ByDateDataHead>();
            std::memcpy(h.get(), f.payload.data(), sizeof *h);
            frames.push_back({h->nKind, h->info.nSeq, h->info.dTimeStamp, at, qelm::SteadyMs()});
        } else if (f.kind == net::kReplayStartRsp) {
            ++answers;
        } else if (f.kind == net::kReplayStopped || f.kind == net::kByDateStopped) {
            ++stops;
        }
    }

    std::mutex mu;
    std::vector<Arrival> frames;
    int answers = 0;
    int stops = 0;
};

// The first frame of that medium from `from` on that came sooner after
// `sinceUs` than 90 % of its time past the first one's at the rate; "" when
// none did.
std::string TooSoon(const std::vector<Arrival>& frames, size_t from, int media, int64_t sinceUs, double rate)
{
    const Arrival* first = nullptr;
    for (size_t i = from; i < frames.size(); ++i) {
        const Arrival& f = frames[i];
        if (f.media != media)
            continue;
        if (!first)
            first = &f;
        const double soonestUs = 0.9 * (f.ms - first->ms) * 1000.0 / rate;
        if (double(f.atUs - sinceUs) < soonestUs) {
            std::ostringstream s;
            s << "frame " << f.seq << " (" << f.ms << " ms in the file, " << (f.ms - first->ms) / rate
              << " ms at the rate) came " << (f.atUs - sinceUs) / 1000.0 << " ms after its start";
            return s.str();
        }
    }
    return "";
}

size_t CountOf(const std::vector<Arrival>& frames, int media)
{
    return size_t(std::count_if(frames.begin(), frames.end(), [&](const Arrival& f) { return f.media == media; }));
}

} // namespace

// Sound-only recordings (mu-law in 20 ms frames, AAC in 64 ms frames) and a
// recording with pictures beside them, at normal speed and faster, by file
// and by date: every frame that drives the pace comes, in order, no sooner
// than its time allows; the replay ends with its stop notice.
TEST_F(ReplayPaceTest, EachReplayTakesItsLengthAtItsSpeed)
{
    struct Case {
        const char* what;
        Kind kind;
        int speed; // the client's speed code
        double rate;
        bool byDate;
    } cases[] = {
        {"mu-law at 1x", Kind::Mulaw, 1, 1, false},     {"mu-law at 2x", Kind::Mulaw, 2, 2, false},
        {"mu-law at 4x", Kind::Mulaw, 3, 4, false},     {"mu-law at 8x", Kind::Mulaw, 4, 8, false},
        {"AAC at 1x", Kind::Aac, 1, 1, false},          {"AAC at 2x", Kind::Aac, 2, 2, false},
        {"AAC at 4x", Kind::Aac, 3, 4, false},          {"pictures at 1x", Kind::Pictures, 1, 1, false},
        {"pictures at 4x", Kind::Pictures, 3, 4, false}, {"mu-law by date at 1x", Kind::Mulaw, 1, 1, true},
        {"AAC by date at 2x", Kind::Aac, 2, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Forget();
        const auto [path, driving] = Write(c.kind);
        const int media = c.kind == Kind::Pictures ? 0 : 1;
        const int64_t asked = c.byDate ? ReplayByDate(c.speed) : ReplayByFile(path, c.speed);
        const double lengthMs = kSeconds * 1000.0 / c.rate;
        ASSERT_TRUE(WaitFor([&] { return Stops() == 1; }, int(3 * lengthMs) + 30000));
        ASSERT_TRUE(AllEnded());
        const std::vector<Arrival> got = Frames();
        EXPECT_EQ(CountOf(got, media), size_t(driving)) << "every frame that drives the pace";
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].seq, i + 1);
            if (i > 0) {
                EXPECT_GE(got[i].ms, got[i - 1].ms) << got[i].seq;
            }
        }
        EXPECT_EQ(TooSoon(got, 0, media, asked, c.rate), "");
        if (!got.empty()) {
            EXPECT_LT(got.back().atUs - asked, int64_t(3 * lengthMs * 1000) + 5000000) << "far slower than its length";
        }
        std::error_code ec;
        fs::remove(path, ec);
    }
}

// A pause holds a sound-only replay (no frame comes while it lasts), speed
// 0 sends one frame and holds it again, and a continue resumes it at its
// pace to its end.
TEST_F(ReplayPaceTest, APauseHoldsASoundOnlyReplayAndContinueResumesItsPace)
{
    const auto [path, driving] = Write(Kind::Mulaw);
    ReplayByFile(path, 1);
    ASSERT_TRUE(WaitFor([&] { return FrameCount() >= 50; }));
    Steer(net::kReplayCtrl, path, 3);
    const size_t held = Settled();
    EXPECT_LT(held, size_t(driving)) << "the whole file came before the pause";
    Pump(1000);
    EXPECT_EQ(FrameCount(), held) << "frames while paused";

    Steer(net::kReplaySpeed, path, 0); // one frame, then held again
    ASSERT_TRUE(WaitFor([&] { return FrameCount() > held; }));
    EXPECT_EQ(Settled(), held + 1);
    Pump(500);
    EXPECT_EQ(FrameCount(), held + 1);

    const int64_t resumed = NowUs();
    Steer(net::kReplayCtrl, path, 4);
    ASSERT_TRUE(WaitFor([&] { return Stops() == 1; }, 3 * kSeconds * 1000 + 30000));
    const std::vector<Arrival> got = Frames();
    EXPECT_EQ(got.size(), size_t(driving));
    EXPECT_EQ(TooSoon(got, held + 1, 1, resumed, 1.0), "") << "after the continue";
}

// Recordings of slow cameras (a picture every 6 s, 2.5 a second) and of
// whole rates, by file and by date, on the program's clock held still and
// moved by the test: each picture comes when its time is due, not a
// millisecond sooner, and no later. A whole-rate file by file keeps the
// interval it always had (1000 / rate - 2 ms); a day's replay follows each
// file's own rate. AVI files are paced by their header's exact rate, MP4
// ones by their samples' times.
TEST_F(ReplayPaceTest, EachPictureOfASlowRecordingComesAtItsTime)
{
    constexpr avi::FrameRate kMp4{0, 0}; // an MP4 recording of a picture every 6 s
    struct Case {
        const char* what;
        avi::FrameRate rate;
        bool byDate;
        int gapMs; // between pictures
    } cases[] = {
        {"AVI, a picture every 6 s", {1, 6}, false, 5998},
        {"AVI, 2.5 pictures a second", {5, 2}, false, 398},
        {"AVI, 25 a second, as ever", {25, 1}, false, 38},
        {"AVI, 3 a second, as ever", {3, 1}, false, 331},
        {"AVI by date, a picture every 6 s", {1, 6}, true, 6000},
        {"AVI by date, 2.5 pictures a second", {5, 2}, true, 400},
        {"AVI by date, 10 a second", {10, 1}, true, 100},
        {"AVI by date, 25 a second, as ever", {25, 1}, true, 40},
        {"MP4, a picture every 6 s", kMp4, false, 6000},
        {"MP4 by date, a picture every 6 s", kMp4, true, 6000},
    };
    constexpr int kPictures = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Forget();
        const bool mp4 = c.rate == kMp4;
        const std::string path = day + (mp4 ? "100000-vv-1.mp4" : "100000-vv-1.avi");
        if (mp4)
            WriteMp4Frames(path, kPictures * 6, false, 6000);
        else
            WriteAviFrames(path, kPictures, c.rate);

        qelm::FreezeTestClock();
        TsReplayRequest r{};
        std::snprintf(r.szName, sizeof r.szName, "%s", Name("10.0.0.3").c_str());
        r.nPeer = served.login;
        if (c.byDate) {
            TsReplayByDateRequest d{};
            std::snprintf(d.szName, sizeof d.szName, "%s", r.szName);
            d.nYear = 2026, d.nMonth = 3, d.nDay = 1, d.nStartSec = 36000, d.nPeer = served.login;
            served.Send(net::kByDateStart, d);
            ASSERT_TRUE(WaitFor([] { return RelaySessionMap().ReplayByDateCount() == 1; }));
        } else {
            std::snprintf(r.szPath, sizeof r.szPath, "%s", path.c_str());
            served.Send(net::kReplayStart, r);
            ASSERT_TRUE(WaitFor([&] { return Answers() == 1; }));
        }
        // The session's clock started at the request: past its start (by
        // file 600 ms) and one whole gap late, the first picture comes at once.
        qelm::AdvanceTestClock(std::chrono::milliseconds(600 + c.gapMs + 1000));
        ASSERT_TRUE(WaitFor([&] { return FrameCount() == 1; }));
        for (int k = 2; k <= kPictures; ++k) {
            const int64_t due = qelm::SteadyMs() + c.gapMs;
            qelm::AdvanceTestClock(std::chrono::milliseconds(c.gapMs - 1));
            // Nothing yet: a picture that is not due cannot come, however
            // long this waits (a loaded machine only makes it wait longer).
            EXPECT_FALSE(WaitFor([&] { return FrameCount() >= size_t(k); }, 300))
                << "picture " << k << " came " << c.gapMs - 1 << " ms after the one before";
            qelm::AdvanceTestClock(std::chrono::milliseconds(1));
            ASSERT_TRUE(WaitFor([&] { return FrameCount() >= size_t(k); })) << "picture " << k << " at its time";
            const std::vector<Arrival> got = Frames();
            ASSERT_EQ(got.size(), size_t(k));
            EXPECT_GE(got.back().clockMs, due) << "picture " << k;
        }
        // One gap after the last picture the file has ended.
        qelm::AdvanceTestClock(std::chrono::milliseconds(c.gapMs));
        ASSERT_TRUE(WaitFor([&] { return Stops() == 1; }));
        EXPECT_EQ(FrameCount(), size_t(kPictures));
        ASSERT_TRUE(AllEnded());
        qelm::ResetTestClock();
        std::error_code ec;
        fs::remove(path, ec);
    }
}
