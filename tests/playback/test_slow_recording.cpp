// A recording of a camera that sends a picture every few seconds, as the
// record search and its players take it: the search gives the time its
// pictures cover, and a player shows that length on its slider, seeks by
// second to the picture of that second and shows each picture its time
// after the one before.
#include "controls/avi/avi_file.h"
#include "controls/player/playback_control.h"
#include "controls/player/playback_worker.h"
#include "platform/clock.h"
#include "playback/local_rec_search.h"
#include "tests/media/media_test_util.h"
#include "tests/support/wait_for.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

namespace {

// Written as the record control writes a camera's pictures: each when it
// came, by the program's clock, the file closed a while after the last.
void WriteSlowAvi(const std::string& path, int stepMs, int pictures)
{
    static const std::vector<mp4test::Frame> aus = mp4test::SplitStream(mp4test::Streams::Get().H264(), "h264");
    ASSERT_FALSE(aus.empty());
    ASSERT_TRUE(aus[0].key);
    AviVideoDesc v{};
    std::strncpy(v.codec, "H264", sizeof(v.codec) - 1);
    v.width = 176;
    v.height = 144;
    v.frameRate = 25;
    qelm::ResetTestClock();
    qelm::FreezeTestClock();
    CWriteAviFile w;
    w.SetFileName(0, path.c_str());
    w.SetMediaParam(0, 0, nullptr, &v);
    ASSERT_EQ(1, w.Start());
    for (int i = 0; i < pictures; ++i) {
        // A key picture each time (the first carries the parameter sets), so
        // that every one decodes alone.
        ASSERT_EQ(0, w.WriteVideoFrame(1, aus[0].data.data(), int(aus[0].data.size())));
        qelm::AdvanceTestClock(std::chrono::milliseconds(stepMs));
    }
    qelm::AdvanceTestClock(std::chrono::seconds(30));
    ASSERT_EQ(1, w.Stop());
    qelm::ResetTestClock();
}

bool SlowWaitFor(const std::function<bool()>& done)
{
    return qelmtest::WaitFor(done, qelmtest::kStateWaitMs);
}

void ClickAt(QWidget* w, QPoint at)
{
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent e(type, QPointF(at), QPointF(w->mapToGlobal(at)), Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }
}

// The media time between pictures shown against the time the player's clock
// had them due, over pairs of one run of that clock: a busy machine delays
// pictures and starts new runs, never the schedule of a run.
struct Paced {
    int64_t mediaMs = 0;
    double dueMs = 0;
    std::vector<int64_t> steps;
};

Paced WatchPace(const PlayBackControl& ctl, int64_t mediaMs)
{
    Paced sum;
    qelm::PlayBackPace last = ctl.ShownPace();
    SlowWaitFor([&] {
        const qelm::PlayBackPace now = ctl.ShownPace();
        if ((now.ms != last.ms || now.run != last.run) && now.run == last.run && last.ms >= 0) {
            sum.mediaMs += now.ms - last.ms;
            sum.dueMs += std::chrono::duration<double, std::milli>(now.due - last.due).count();
            sum.steps.push_back(now.ms - last.ms);
        }
        last = now;
        return sum.mediaMs >= mediaMs;
    });
    return sum;
}

TEST(SlowRecording, SearchLengthSliderSeekAndPaceFollowThePictures)
{
    struct Case {
        int stepMs;
        int pictures;
        int seekTo;      // a second between pictures
        int64_t shownMs; // the picture shown there
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Case& c : {Case{6000, 5, 13, 12000}, Case{10000, 4, 25, 20000}, Case{400, 50, 7, 6800}}) {
        SCOPED_TRACE(std::to_string(c.pictures) + " pictures " + std::to_string(c.stepMs) + " ms apart");
        const std::string path = dir.filePath("slow.avi").toStdString();
        WriteSlowAvi(path, c.stepMs, c.pictures);
        const int seconds = c.pictures * c.stepMs / 1000;
        EXPECT_EQ(recsearch::GetAviFileSeconds(path), seconds);

        PlayBackControl ctl;
        ctl.resize(640, 400);
        ctl.show();
        ASSERT_EQ(ctl.OpenFile(path.c_str()), 0);
        ASSERT_TRUE(SlowWaitFor([&] { return ctl.FramesShown() > 0; }));

        // Pace: each picture its time after the last, on the player's clock.
        const Paced paced = WatchPace(ctl, c.stepMs);
        ASSERT_GE(paced.mediaMs, c.stepMs) << "the pictures' time never passed";
        for (int64_t step : paced.steps)
            EXPECT_EQ(step, c.stepMs);
        EXPECT_NEAR(paced.dueMs, double(paced.mediaMs), 1);

        // A second between pictures shows the picture of that second.
        EXPECT_EQ(ctl.SetPlaySeconds(1, c.seekTo), 0);
        ASSERT_TRUE(SlowWaitFor([&] { return ctl.ShownTime() == c.shownMs; })) << ctl.ShownTime();

        // The slider spans the whole length: its right end is the last second.
        const QRect slider = ctl.SliderRect();
        ClickAt(&ctl, QPoint(slider.right(), slider.center().y()));
        EXPECT_EQ(ctl.GetMediaState(2), seconds);
        ctl.Close();
    }
}

} // namespace
