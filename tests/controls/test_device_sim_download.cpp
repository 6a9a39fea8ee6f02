// Downloads of the device simulator: file copies with their progress texts
// and end events, stops, and a recorder channel's span written as one MP4.
#include "controls/device/device_control.h"
#include "controls/device/sim/device_sim.h"
#include "tests/controls/device_events_util.h"
#include "tests/support/wait_for.h"
#include "tests/support/media_clips.h"
#include "tests/support/pipe_source.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs DeviceControl's two kinds of download against simulated devices whose files are backed by
// real files or by a pipe in a temporary folder. The sink keeps status events and span progress in
// one list in order of arrival, with a kind of 1 or 8 to tell them apart, and the tests poll that
// list until an end shows up. File copies end with a done or failed status, spans with a progress
// of 100 or -1. The end checks scan the whole list, so it has to be cleared before each new
// download.
struct DownloadEv {
    int kind;
    int32_t id, a;
    std::string text;
};

class DownloadSink : public IgnoredDeviceEvents {
public:
    std::vector<DownloadEv> events;
    void StatusEvent(int32_t id, int32_t type, const char* text) override { events.push_back({1, id, type, text}); }
    void TimeDownloadProgress(int32_t id, int32_t value) override { events.push_back({8, id, value, {}}); }

    // Keeps the order of arrival, so the first element is the earliest and back() the latest. The
    // kind is compared too, since a progress value could equal a status number.
    std::vector<DownloadEv> Status(int32_t type) const
    {
        std::vector<DownloadEv> out;
        for (const DownloadEv& e : events)
            if (e.kind == 1 && e.a == type)
                out.push_back(e);
        return out;
    }
    // True for either outcome, so a failed copy ends the wait at once rather than at the timeout;
    // the tests then check which one came.
    bool Ended() const { return !Status(kDevStatusDownloadDone).empty() || !Status(kDevStatusDownloadFailed).empty(); }
    bool SpanEnded() const
    {
        for (const DownloadEv& e : events)
            if (e.kind == 8 && (e.a == 100 || e.a == -1))
                return true;
        return false;
    }
};

// A condition that is always false turns this into a plain pause of the given length, used to give
// late events time to arrive.
bool DownloadWaitFor(const std::function<bool()>& done, int ms = 30000)
{
    return qelmtest::WaitFor(done, ms);
}

using qelmtest::ReadAll;

using qelmtest::PipeSource;
using qelmtest::WriteRandom;

using qelmtest::MakeClip;

using qelmtest::ProbeDuration;

class DeviceSimDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pipe writers below outlive the copy's reading end.
        std::signal(SIGPIPE, SIG_IGN);
        // The process id keeps test runs going on side by side out of each other's folders; a
        // folder left by an earlier process with the same id is removed first.
        m_dir = fs::temp_directory_path() / ("devsim_dl_" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "src");
        fs::create_directories(m_dir / "down");
        DeviceSimulator::Instance().Clear();
        m_ctrl = std::make_unique<DeviceControl>();
        m_ctrl->Advise(&m_sink);
    }
    void TearDown() override
    {
        // This call has no null check, so a test that destroys the control must put a new one in
        // its place.
        m_ctrl->Unadvise();
        m_ctrl.reset();
        DeviceSimulator::Instance().Clear();
        fs::remove_all(m_dir);
    }
    // The device must be in the simulator before the control logs in to it. Clearing the list
    // afterwards keeps login events out of the checks, and lets the wait of a later login start
    // from nothing.
    int32_t Login(const SimDevice& d)
    {
        DeviceSimulator::Instance().AddDevice(d);
        const int32_t id = m_ctrl->AddDevice(d.address.c_str(), d.port, d.user.c_str(), d.password.c_str());
        EXPECT_TRUE(DownloadWaitFor([&] { return !m_sink.Status(kDevStatusLoggedIn).empty(); }));
        m_sink.events.clear();
        return id;
    }
    static SimDevice Device(int type = 0)
    {
        SimDevice d;
        d.address = "127.0.0.1";
        d.port = 5100;
        d.user = "admin";
        d.password = "pw";
        d.type = type;
        // Type 4 is the recorder, whose files are spread over channels; the span test needs
        // channel 2.
        d.channels = type == 4 ? 4 : 1;
        return d;
    }
    std::string Src(const std::string& name) const { return (m_dir / "src" / name).string(); }
    std::string Down(const std::string& name) const { return (m_dir / "down" / name).string(); }

    fs::path m_dir;
    // Declared before the control, so it is destroyed after it: the control holds a pointer to
    // this sink from Advise on.
    DownloadSink m_sink;
    std::unique_ptr<DeviceControl> m_ctrl;
};

TEST_F(DeviceSimDownloadTest, FilesAreCopiedWithProgressThenCompleteOrFailed)
{
    SimDevice d = Device();
    // An empty file, a small one and one of 716,800 bytes.
    const size_t sizes[] = {0, 1000, 700 * 1024};
    for (int i = 0; i < 3; ++i) {
        WriteRandom(Src("f" + std::to_string(i)), sizes[i], unsigned(i + 1));
        d.files.push_back({"/mnt/sd1/f" + std::to_string(i) + ".avi", sizes[i], "20261210 10:00:00", 60, 1, 'A',
                           Src("f" + std::to_string(i))});
    }
    // Two entries the device lists but cannot deliver: one has no source path, the other names a
    // source that was never written.
    d.files.push_back({"/mnt/sd1/nosource.avi", 10, "20261210 11:00:00", 60, 1, 'A', ""});
    d.files.push_back({"/mnt/sd1/gone.avi", 10, "20261210 12:00:00", 60, 1, 'A', Src("missing")});
    const int32_t id = Login(d);

    for (int i = 0; i < 3; ++i) {
        m_sink.events.clear();
        const std::string local = Down("f" + std::to_string(i) + ".avi");
        ASSERT_EQ(m_ctrl->DownloadFile(id, 0, ("/mnt/sd1/f" + std::to_string(i) + ".avi").c_str(), local.c_str()), 0);
        ASSERT_TRUE(DownloadWaitFor([&] { return m_sink.Ended(); }));
        EXPECT_EQ(m_sink.Status(kDevStatusDownloadDone).size(), 1u) << i;
        EXPECT_TRUE(m_sink.Status(kDevStatusDownloadFailed).empty()) << i;
        EXPECT_EQ(ReadAll(local), ReadAll(Src("f" + std::to_string(i)))) << i;
        // The progress texts count up to the whole size before the end.
        const std::vector<DownloadEv> progress = m_sink.Status(kDevStatusDownloadProgress);
        // The empty file is let off here, as it has no bytes to report progress on; it must still
        // complete and read 100 below.
        if (sizes[i] > 0) {
            ASSERT_FALSE(progress.empty()) << i;
            // For the 1000-byte file the last text is start="1000" filesize="1000".
            EXPECT_EQ(progress.back().text, "<RESPONSE_PARAM start=\"" + std::to_string(sizes[i]) + "\" filesize=\"" +
                                                std::to_string(sizes[i]) + "\" />");
            EXPECT_EQ(m_sink.events.back().a, kDevStatusDownloadDone);
        }
        // The figure stays readable after the copy has ended: 100 after a success, -1 after the
        // failures below.
        EXPECT_EQ(m_ctrl->GetDownloadProgress(id), 100);
    }

    struct Case {
        const char* remote;
        std::string local;
    } failing[] = {
        {"/mnt/sd1/unknown.avi", Down("u.avi")},
        {"/mnt/sd1/nosource.avi", Down("n.avi")},
        {"/mnt/sd1/gone.avi", Down("g.avi")},
        {"/mnt/sd1/f1.avi", (m_dir / "no-such-folder" / "f1.avi").string()},
        {"/mnt/sd1/f1.avi", ""},
    };
    // The call itself returns 0 in all five cases and the failure comes later as an event. The
    // last two ask for f1, which was copied above, so there it is the local path that fails.
    for (const Case& c : failing) {
        m_sink.events.clear();
        EXPECT_EQ(m_ctrl->DownloadFile(id, 0, c.remote, c.local.c_str()), 0);
        ASSERT_TRUE(DownloadWaitFor([&] { return m_sink.Ended(); })) << c.remote;
        EXPECT_EQ(m_sink.Status(kDevStatusDownloadFailed).size(), 1u) << c.remote << " " << c.local;
        EXPECT_TRUE(m_sink.Status(kDevStatusDownloadDone).empty()) << c.remote << " " << c.local;
        EXPECT_EQ(m_ctrl->GetDownloadProgress(id), -1);
    }
    // Only a device id that was not handed out is refused by the call itself.
    EXPECT_EQ(m_ctrl->DownloadFile(id + 100, 0, "/mnt/sd1/f1.avi", Down("x").c_str()), -1);
}

TEST_F(DeviceSimDownloadTest, StopEndsWithoutAnEventAndRemovesThePartialCopy)
{
    // A pipe as the source: the copy waits for data the test gives, so the
    // stop surely comes while it runs, and its size reads as 0.
    PipeSource pipe(Src("pipe"));
    SimDevice d = Device();
    d.files.push_back({"/mnt/sd1/live.avi", 0, "20261210 10:00:00", 60, 1, 'A', pipe.Path()});
    const int32_t id = Login(d);

    const std::string local = Down("live.avi");
    ASSERT_EQ(m_ctrl->DownloadFile(id, 0, "/mnt/sd1/live.avi", local.c_str()), 0);
    // The first progress event shows that the worker has opened the pipe and is inside the copy
    // before the stop is sent.
    ASSERT_TRUE(DownloadWaitFor([&] { return !m_sink.Status(kDevStatusDownloadProgress).empty(); }));
    // Without a size the percentage is 0, not a division by zero.
    EXPECT_NE(m_sink.Status(kDevStatusDownloadProgress)[0].text.find("filesize=\"0\""), std::string::npos);
    EXPECT_EQ(m_ctrl->GetDownloadProgress(id), 0);

    // The test's thread sits in join() meanwhile and runs no event loop, so the stop has to finish
    // without any help from it.
    std::thread stopper([&] { m_ctrl->StopDownload(id); });
    stopper.join(); // returns once the worker is gone
    // Closed only after the stop has returned, so it was the stop and not the end of the source
    // that ended the copy.
    pipe.Close();
    // Events from before the stop are dropped; an end event delivered in the next 200 ms would
    // fail the test.
    m_sink.events.clear();
    DownloadWaitFor([] { return false; }, 200);
    EXPECT_FALSE(m_sink.Ended());
    EXPECT_FALSE(fs::exists(local));
}

TEST_F(DeviceSimDownloadTest, DestroyingTheControlJoinsARunningCopy)
{
    PipeSource pipe(Src("pipe2"));
    SimDevice d = Device();
    d.files.push_back({"/mnt/sd1/live.avi", 0, "20261210 10:00:00", 60, 1, 'A', pipe.Path()});
    const int32_t id = Login(d);
    ASSERT_EQ(m_ctrl->DownloadFile(id, 0, "/mnt/sd1/live.avi", Down("live.avi").c_str()), 0);
    ASSERT_TRUE(DownloadWaitFor([&] { return !m_sink.Status(kDevStatusDownloadProgress).empty(); }));
    m_ctrl->Unadvise();
    m_ctrl.reset();
    // As in the stop test, the pipe stays open until the control is gone, so the copy cannot have
    // ended by itself.
    pipe.Close();
    EXPECT_FALSE(fs::exists(Down("live.avi")));
    // TearDown calls Unadvise on the control without checking it, so there must be one again.
    m_ctrl = std::make_unique<DeviceControl>();
}

TEST_F(DeviceSimDownloadTest, SpanOfAChannelBecomesOneMp4)
{
    ASSERT_TRUE(MakeClip(Src("a.mp4"), 10));
    ASSERT_TRUE(MakeClip(Src("b.mp4"), 10));
    ASSERT_TRUE(MakeClip(Src("other.mp4"), 10));
    SimDevice d = Device(4);
    // On channel 2 the two files join without a gap, 10:00:00 to 10:00:10 and on to 10:00:20. The
    // one on channel 1 covers the same time as the first, and would lengthen the result if
    // channels were mixed.
    d.files.push_back({"/rec/2/a.mp4", 1, "20261210 10:00:00", 10, 2, 'A', Src("a.mp4")});
    d.files.push_back({"/rec/2/b.mp4", 1, "20261210 10:00:10", 10, 2, 'A', Src("b.mp4")});
    d.files.push_back({"/rec/1/o.mp4", 1, "20261210 10:00:00", 10, 1, 'A', Src("other.mp4")});
    const int32_t id = Login(d);

    // Only recorded time counts: the third span is 18 seconds long but starts 10 seconds before
    // the first file, which leaves 8.
    struct Case {
        const char *start, *end;
        double seconds;
    } cases[] = {
        {"20261210100000", "20261210100020", 20},  // both files
        {"20261210100005", "20261210100015", 10},  // the end of one and the start of the next
        {"20261210095950", "20261210100008", 8},   // before the first file
    };
    for (const Case& c : cases) {
        m_sink.events.clear();
        const std::string out = Down(std::string(c.start) + ".mp4");
        ASSERT_EQ(m_ctrl->DownloadByTime(id, 2, c.start, c.end, out.c_str()), 0);
        ASSERT_TRUE(DownloadWaitFor([&] { return m_sink.SpanEnded(); })) << c.start;
        ASSERT_FALSE(m_sink.events.empty());
        EXPECT_EQ(m_sink.events.back().a, 100) << c.start;
        int last = -1;
        for (const DownloadEv& e : m_sink.events) {
            // Equal values may follow each other; a fall, such as a late -1, fails.
            EXPECT_GE(e.a, last) << c.start;  // progress only grows
            last = e.a;
        }
        const double seconds = ProbeDuration(out);
        EXPECT_NEAR(seconds, c.seconds, 1.15) << c.start;  // key frames a second apart
    }

    // Nothing recorded in the span, a span that is not one, a replay under way.
    m_sink.events.clear();
    // An empty span is accepted and fails through the event, while a span whose start equals its
    // end is refused by the call.
    ASSERT_EQ(m_ctrl->DownloadByTime(id, 2, "20261210110000", "20261210110100", Down("none.mp4").c_str()), 0);
    ASSERT_TRUE(DownloadWaitFor([&] { return m_sink.SpanEnded(); }));
    EXPECT_EQ(m_sink.events.back().a, -1);
    EXPECT_FALSE(fs::exists(Down("none.mp4")));
    EXPECT_EQ(m_ctrl->DownloadByTime(id, 2, "20261210100010", "20261210100010", Down("eq.mp4").c_str()), -1);
    // Sets the mark directly instead of running a replay, so the refusal does not depend on
    // timing. The span is one that succeeded above, which leaves the mark as the only reason for
    // -5.
    DeviceSimulator::Instance().SetActivity(d.address, d.port, DeviceSimulator::kActivityNvrReplay, true);
    EXPECT_EQ(m_ctrl->DownloadByTime(id, 2, "20261210100000", "20261210100020", Down("busy.mp4").c_str()), -5);
    DeviceSimulator::Instance().SetActivity(d.address, d.port, DeviceSimulator::kActivityNvrReplay, false);
    EXPECT_FALSE(DeviceSimulator::Instance().HasActivity(d.address, d.port, DeviceSimulator::kActivityNvrReplay));
}

} // namespace
