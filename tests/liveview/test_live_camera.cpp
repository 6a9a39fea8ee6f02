// Live video from the RTSP camera fixture on 127.0.0.1 in a grid hosted in a
// test window: decoded pictures in the pane, one stream for a second pane,
// the watched panes saved and reopened by a new grid, and a camera that
// sends sound alone.
#include "liveview/video_manager_dlg.h"

#include "tests/liveview/liveview_test_util.h"
#include "tests/media/audio_test_util.h"
#include "tests/peers/rtsp_camera.h"

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace lvtest;

// A missing sink, render or control counts as zero pictures, so the waits can poll this from the
// moment a watch is asked for, before the stream has a render.
int64_t Pictures(CRtspEvents* s)
{
    CStreamPlayerCtrl* r = s ? s->GetMainRender() : nullptr;
    return r && r->GetControl() ? r->GetControl()->DecodedPictures(s->GetMainRenderId()) : 0;
}

// Either of the device's two sinks may carry the pane's stream. The second is returned without a
// check of its own when the first has no render, which is why Pictures tests the render again.
CRtspEvents* ShowingSink(DeviceInfo* d)
{
    return d->pRtspEvent1->GetMainRender() ? d->pRtspEvent1 : d->pRtspEvent2;
}

// Distinct colours in a picture: a pane showing video is not uniform.
size_t Colours(const QImage& img)
{
    // Each third pixel in both directions is enough to tell video from a plain pane, and the
    // margin of four keeps the pane's edge out of the count. An image of eight pixels or less in
    // either direction yields zero.
    std::set<QRgb> seen;
    for (int y = 4; y < img.height() - 4; y += 3)
        for (int x = 4; x < img.width() - 4; x += 3)
            seen.insert(img.pixel(x, y));
    return seen.size();
}

// Members are destroyed in reverse order, so the devices go before the host and the journal, and
// the camera they stream from goes last. A test's own GridHost is a local of the test body and is
// gone before TearDown runs.
class LiveCamera : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cam.Running() || cam.Start(0));
        cam.Warm({"/mpeg4", "/mpeg4cif"});  // the tests open both at once
        // The saved panes are a global list. Entries left by another test would upset the count of
        // two in the reopening test and would be reopened with its own.
        g_lstSurStatus.clear();
    }
    void TearDown() override
    {
        devs.Clear();
        g_lstSurStatus.clear();
        g_DispInfoSetting = DispInfoSetting{};
    }
    // The name serves as the device's id too, so each camera of a test needs its own. An empty res
    // selects the main stream and "cif" the sub-stream.
    DeviceInfo* Camera(const char* name, const char* res = "")
    {
        return devs.Add(name, name, "127.0.0.1", cam.Port(), 1, 0, res);
    }
    qelmtest::RtspCamera cam{0, {"--width", "640", "--height", "360"}};
    Journal journal;
    Host host;
    Devices devs;
};

TEST_F(LiveCamera, PaneShowsDecodedVideoAndASecondPaneTakesTheStreamOver)
{
    GridHost gh(800, 600, 4);
    host.main = gh.grid;
    CVideoManagerDlg& g = *gh.grid;
    DeviceInfo* d = Camera("Gate");
    ASSERT_EQ(g.AddWatch(0, d, 1, 0, 0, 1, 0, 1), 0);
    ASSERT_TRUE(WaitFor([&] { return Pictures(ShowingSink(d)) > 5; }, 20000)) << "no pictures decoded";
    // Decoded is not yet painted: the event loop has to run a little before the grab can hold a
    // picture.
    Pump(200);
    const QImage pic = g.GetPane(0)->grab().toImage();
    EXPECT_GT(Colours(pic), 8u);
    EXPECT_EQ(journal.Calls("StreamPullControl::AddStream").size(), 1u);

    // The same stream in pane 1: no second stream, pane 0 is free again.
    ASSERT_EQ(g.AddWatch(1, d, 1, 0, 0, 1, 0, 0), 0);
    EXPECT_FALSE(g.GetPane(0)->IsWatching());
    EXPECT_TRUE(g.GetPane(1)->IsWatching());
    EXPECT_EQ(journal.Calls("StreamPullControl::AddStream").size(), 1u);
    // The count is read after the takeover, so five more pictures prove that the stream still runs
    // for pane 1 and are not left over from pane 0.
    const int64_t before = Pictures(ShowingSink(d));
    ASSERT_TRUE(WaitFor([&] { return Pictures(ShowingSink(d)) > before + 5; }, 20000));
    CStreamPlayerCtrl* render = ShowingSink(d)->GetMainRender();
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(CVideoWnd::FromRenderArea(render), g.GetPane(1));
    EXPECT_GT(Colours(g.GetPane(1)->grab().toImage()), 8u);

    EXPECT_EQ(g.StopWatch(1, 1), 0);
    // Pane 1 was the last to use the stream, so this stop closes it. The takeover had closed
    // nothing, hence exactly one call.
    EXPECT_EQ(journal.Calls("StreamPullControl::DelStream").size(), 1u);
    EXPECT_EQ(d->WatchFlag, 0);
}

// A pane's manual recording is an AVI file, which cannot hold sound alone:
// a sound-only camera's pane says so once in the log rather than nothing.
TEST(LiveSoundOnly, ManualRecordingSaysOnceWhyNot)
{
    audiotest::ScopedLog log("live_sound_only");
    qelmtest::RtspCamera cam{0, {"--sound-only", "ulaw"}};
    ASSERT_TRUE(cam.Running());
    Journal journal;
    Host host;
    Devices devs;
    GridHost gh(800, 600, 4);
    host.main = gh.grid;
    DeviceInfo* d = devs.Add("Mic", "Mic", "127.0.0.1", cam.Port(), 1, 0, "");
    ASSERT_EQ(gh.grid->AddWatch(0, d, 1, 0, 0, 1, 0, 1), 0);
    using R = CRtspEvents::RecordReadiness;
    // Until the camera's tracks are known, Recordable gives another answer. Waiting for this one
    // ensures that the recording is refused for the sound-only reason and not because the stream
    // is still opening.
    auto soundOnly = [&] {
        for (CRtspEvents* s : {d->pRtspEvent1, d->pRtspEvent2})
            if (s && s->Recordable(0, 1) == R::kSoundOnlyNotHeld)
                return true;
        return false;
    };
    ASSERT_TRUE(WaitFor(soundOnly, 20000));
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString() + "/";
    static const char kWhy[] = "DevName=Mic: the stream has sound only and AVI files cannot hold sound alone";
    EXPECT_EQ(gh.grid->GetPane(0)->StartManualRec(folder.c_str()), 0);
    EXPECT_EQ(gh.grid->GetPane(0)->StartManualRec(folder.c_str()), 0);
    const std::string text = log.Text();
    // Equal first and last positions mean at most one occurrence, but they are also equal when the
    // text is absent, as both are then npos. The next check rules that out.
    EXPECT_EQ(text.find(kWhy), text.rfind(kWhy)) << text;
    EXPECT_NE(text.find(kWhy), std::string::npos) << text;
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
    // There is no fixture here to do this in TearDown, so the devices are cleared while the grid
    // and the camera still exist.
    devs.Clear();
}

TEST_F(LiveCamera, SavedPanesAreReopenedByANewGrid)
{
    DeviceInfo* a = Camera("Gate");
    DeviceInfo* b = Camera("Yard", "cif");
    {
        GridHost gh(800, 600, 9);
        host.main = gh.grid;
        ASSERT_EQ(gh.grid->AddWatch(2, a, 1, 0, 0, 1, 0, 1), 0);
        ASSERT_EQ(gh.grid->AddWatch(7, b, 1, 0, 0, 1, 0, 1), 0);
        ASSERT_EQ(g_lstSurStatus.size(), 2u);
        // This ends the watches but must leave g_lstSurStatus filled, since RecoverSurveillance
        // reads the panes back from there.
        gh.grid->RemoveAllWatch();
        // The grid is destroyed at the end of this block, and the host must not keep a pointer to
        // it.
        host.main = nullptr;
    }
    EXPECT_EQ(a->WatchFlag, 0);
    EXPECT_EQ(a->pRtspEvent1->GetStreamId(), 0);
    // Sixteen panes differ on purpose from the nine that were saved, so the check for nine below
    // shows that the layout is restored too.
    GridHost gh(800, 600, 16);
    host.main = gh.grid;
    gh.grid->RecoverSurveillance();
    EXPECT_EQ(gh.grid->GetDisplayMode(), 9);
    EXPECT_TRUE(gh.grid->GetPane(2)->IsWatching());
    EXPECT_TRUE(gh.grid->GetPane(7)->IsWatching());
    EXPECT_STREQ(gh.grid->GetPane(7)->DevCopy().DevName, "Yard");
    EXPECT_TRUE(WaitFor([&] { return Pictures(ShowingSink(a)) > 3 && Pictures(ShowingSink(b)) > 3; }, 20000));
    gh.grid->RemoveAllWatch();
}

TEST_F(LiveCamera, DraggingAPaneOntoAnotherSwapsOrMoves)
{
    GridHost gh(800, 600, 4);
    host.main = gh.grid;
    CVideoManagerDlg& g = *gh.grid;
    DeviceInfo* a = Camera("A");
    DeviceInfo* b = Camera("B", "cif");
    // Pane 5 is used below and does not exist in the layout of four the grid was made with.
    g.SetDisplayMode(9, 0, 0);
    ASSERT_EQ(g.AddWatch(0, a, 1, 0, 0, 1, 0, 1), 0);
    ASSERT_EQ(g.AddWatch(1, b, 1, 0, 0, 1, 0, 1), 0);
    ASSERT_TRUE(WaitFor([&] { return Pictures(ShowingSink(a)) > 2 && Pictures(ShowingSink(b)) > 2; }, 20000));
    // The two streams opened above must not count: from here on any stream opened or closed is an
    // error.
    journal.Reset();
    // Onto a busy pane: the two swap without reopening.
    g.ChangeDispWnd(g.GetPane(0), g.GetPane(1)->GetRenderArea());
    EXPECT_STREQ(g.GetPane(0)->DevCopy().DevName, "B");
    EXPECT_STREQ(g.GetPane(1)->DevCopy().DevName, "A");
    // Onto a free pane: it moves.
    g.ChangeDispWnd(g.GetPane(1), g.GetPane(5));
    EXPECT_FALSE(g.GetPane(1)->IsWatching());
    EXPECT_STREQ(g.GetPane(5)->DevCopy().DevName, "A");
    // Onto itself: nothing.
    g.ChangeDispWnd(g.GetPane(5), g.GetPane(5));
    EXPECT_STREQ(g.GetPane(5)->DevCopy().DevName, "A");
    EXPECT_TRUE(journal.Calls("StreamPullControl::AddStream").empty());
    EXPECT_TRUE(journal.Calls("StreamPullControl::DelStream").empty());
    // Camera A went from pane 0 to 1 and then to 5, and its sink's render has to have followed,
    // not just the pane's copy of the device.
    EXPECT_EQ(CVideoWnd::FromRenderArea(ShowingSink(a)->GetMainRender()), g.GetPane(5));
    g.RemoveAllWatch();
}

// Pictures of grids with video, for looking at by hand
// (QELM2_LIVEVIEW_SHOTS names the folder).
TEST_F(LiveCamera, GridPictures)
{
    const char* out = getenv("QELM2_LIVEVIEW_SHOTS");
    if (!out)
        GTEST_SKIP() << "QELM2_LIVEVIEW_SHOTS not set";
    for (int layout : {4, 9, 16}) {
        for (auto [w, h] : {std::pair{1920, 1080}, {1024, 768}}) {
            GridHost gh(w, h, layout);
            host.main = gh.grid;
            std::vector<DeviceInfo*> ds;
            for (int i = 0; i < layout; ++i) {
                const std::string name = "Cam" + std::to_string(i);
                ds.push_back(Camera(name.c_str(), "cif"));
                gh.grid->AddWatch(i, ds.back(), 0, 0, 0, 1, 0, 0);
                // The first camera has to deliver a picture before the other panes are opened, up
                // to 16 of them on the same fixture.
                if (i == 0)
                    WaitFor([&] { return Pictures(ShowingSink(ds[0])) > 0; }, 20000);
            }
            gh.grid->SelectWnd(1);
            // The result is not checked, so after 30 seconds the picture is saved even if some
            // panes are still without video.
            WaitFor([&] {
                for (DeviceInfo* d : ds)
                    if (Pictures(ShowingSink(d)) < 3)
                        return false;
                return true;
            }, 30000);
            Pump(300);
            gh.window.grab().save(QString("%1/grid%2_%3x%4.png").arg(out).arg(layout).arg(w).arg(h));
            gh.grid->RemoveAllWatch();
            host.main = nullptr;
            // The next round uses the names from Cam0 on again, so this round's devices have to go
            // first.
            devs.Clear();
        }
    }
}

} // namespace
