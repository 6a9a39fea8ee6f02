// Tests of the stream player stand-in: real H.264/H.265 streams made by
// ffmpeg, fed from worker threads, checked on the painted widget.
#include "controls/player/stream_player.h"

#include "controls/journal.h"
#include "controls/player/sound_output.h"
#include "tests/controls/paint_regions.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_for.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QRegion>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using Bytes = std::vector<uint8_t>;

// Left half red, right half blue: position and mirror are easy to see.
constexpr int kPlayerW = 160;
// At 160x120 the picture is 4:3, and the tests work out their pixel positions from that: the red
// half is columns 0 to 79, the blue half columns 80 to 159.
constexpr int kPlayerH = 120;

// Made once for the whole suite and only read by the tests, apart from the directory, where the
// snapshot test also writes its files. Deleting this object removes the directory with everything
// in it.
struct PlayerMedia {
    QTemporaryDir dir;
    std::vector<Bytes> h264, h265, aacAdts;
    Bytes mulaw, alaw;
    Bytes mulawPcm, alawPcm;  // as ffmpeg decodes them: 16-bit mono
};

// Set from SetUpTestSuite to TearDownTestSuite and null outside that span, so it must not be read
// while static objects are set up.
PlayerMedia* g_media = nullptr;

// True only if the shell reports exit status 0. The suite setup ignores the result: if ffmpeg is
// missing or lacks an encoder, the media lists stay empty, and it is the size checks in the tests
// that report it.
bool RunCmd(const std::string& cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Access units (or audio frames) as the raw demuxer's parser cuts them.
std::vector<Bytes> ReadPackets(const std::string& path)
{
    // A file that can't be opened gives an empty list, just like a stream without packets, so
    // callers have to check the size themselves.
    std::vector<Bytes> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return out;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        // The bytes are copied because the unref on the next line lets go of the packet's buffer,
        // and the same packet is filled again by the next read.
        out.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

Bytes ReadBytes(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray a = f.readAll();
    return Bytes(a.begin(), a.end());
}

class StreamPlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_media = new PlayerMedia;
        const std::string d = g_media->dir.path().toStdString();
        // An 80x120 red source padded on the right with blue up to 160x120. 30 frames at 25 per
        // second make 1.2 seconds, enough to hold a second key picture.
        const std::string src = "ffmpeg -y -f lavfi -i \"color=c=red:s=80x120:r=25,pad=160:120:0:0:blue\" -frames:v 30 "
                                "-pix_fmt yuv420p ";
        // Without B-frames the pictures are coded in the order they are shown, so the index of a
        // unit is also its place in time. A key interval of 25 puts key pictures at 0 and 25; the
        // key flags given to Feed and the skipping test rely on exactly these places.
        RunCmd(src + "-c:v libx264 -bf 0 -g 25 -f h264 " + d + "/v.h264");
        RunCmd(src + "-c:v libx265 -x265-params bframes=0:keyint=25:log-level=none -f hevc " + d + "/v.h265");
        // G.711 has one byte per sample, so one second at 8000 Hz is about 8000 bytes, which the
        // audio tests cut into frames of 160 bytes, 20 ms each.
        RunCmd("ffmpeg -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 -f mulaw " + d + "/a.ul");
        RunCmd("ffmpeg -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t 1 -ac 1 -c:a aac -f adts " + d + "/a.aac");
        g_media->h264 = ReadPackets(d + "/v.h264");
        g_media->h265 = ReadPackets(d + "/v.h265");
        g_media->aacAdts = ReadPackets(d + "/a.aac");
        g_media->mulaw = ReadBytes(d + "/a.ul");
        RunCmd("ffmpeg -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 -f alaw " + d + "/a.al");
        g_media->alaw = ReadBytes(d + "/a.al");
        // The reference samples come from ffmpeg's own decoder. The raw files have no header, so
        // rate and channel count have to be given on the input side, before -i.
        RunCmd("ffmpeg -y -f mulaw -ar 8000 -ac 1 -i " + d + "/a.ul -f s16le " + d + "/ul.raw");
        RunCmd("ffmpeg -y -f alaw -ar 8000 -ac 1 -i " + d + "/a.al -f s16le " + d + "/al.raw");
        g_media->mulawPcm = ReadBytes(d + "/ul.raw");
        g_media->alawPcm = ReadBytes(d + "/al.raw");
    }
    static void TearDownTestSuite()
    {
        delete g_media;
        g_media = nullptr;
    }

    // Zeroing the record first leaves configLength at 0, which means no parameter sets are handed
    // over, and copying one byte less than the field keeps the name terminated.
    static VideoParam Video(const char* codec)
    {
        VideoParam v;
        memset(&v, 0, sizeof v);
        strncpy(v.codecName, codec, sizeof v.codecName - 1);
        v.width = kPlayerW;
        v.height = kPlayerH;
        v.frameRate = 25;
        return v;
    }
    // Same scheme as Video: a zeroed record with a terminated name. Only codec and rate vary; the
    // rest is 16-bit mono, as the sources were made.
    static AudioParam Audio(const char* codec, int rate)
    {
        AudioParam a;
        memset(&a, 0, sizeof a);
        strncpy(a.codecName, codec, sizeof a.codecName - 1);
        a.sampleRate = rate;
        a.bitsPerSample = 16;
        a.channels = 1;
        return a;
    }

    // Runs the event loop while it waits, so queued notices and paints arrive only through it;
    // call it from the UI thread. The condition is tested before the clock, so one that already
    // holds succeeds without handling any event. On a timeout it returns false, and callers that
    // ignore this rely on a later check to fail.
    static bool WaitFor(const std::function<bool()>& pred, int ms = qelmtest::kStateWaitMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Wraps one frame in a header with key flag and time stamp and returns what InputData answers:
    // 0 when the frame was taken, -1 when it was refused. The header lives on this stack frame, so
    // its pointer is valid only during the call.
    static int32_t Feed(StreamPlayerControl& p, int32_t kind, int32_t id, const Bytes& frame, double ts = 0,
                        int key = 0)
    {
        MediaFrameHeader h{key, 0, ts};
        return p.InputData(kind, id, frame.data(), int32_t(frame.size()), reinterpret_cast<const uint8_t*>(&h),
                           int32_t(sizeof h));
    }

    // Feeds every access unit from a worker thread, as the frame-pull thread does.
    static void FeedFromThread(StreamPlayerControl& p, int32_t id, const std::vector<Bytes>& aus,
                               std::atomic<int>* failures)
    {
        // The lambda holds references to the arguments, which is fine because the thread is joined
        // before the function returns. Stamps go up by 40 ms, the distance of pictures at 25 per
        // second, and the key flag is set at 0 and 25, where the encoder put its key pictures.
        std::thread t([&] {
            for (size_t i = 0; i < aus.size(); ++i)
                if (Feed(p, StreamPlayerControl::kVideo, id, aus[i], double(i) * 40, i % 25 == 0) != 0)
                    ++*failures;
        });
        t.join();
    }

    // Wide limits instead of exact values, since lossy coding, conversion from YUV and scaling all
    // shift the colours a little.
    static bool IsRed(QRgb c) { return qRed(c) > 180 && qGreen(c) < 80 && qBlue(c) < 80; }
    static bool IsBlue(QRgb c) { return qBlue(c) > 180 && qRed(c) < 80 && qGreen(c) < 80; }
};

// The stream is named by a pointer to member, so a table row refers to a list in g_media without
// copying it.
struct VideoCase {
    const char* codec;
    std::vector<Bytes> PlayerMedia::*aus;
};

TEST_F(StreamPlayerTest, DecodesAndPaintsFromWorkerThread)
{
    const VideoCase cases[] = {{"H264", &PlayerMedia::h264}, {"H.264", &PlayerMedia::h264}, {"H265", &PlayerMedia::h265},
                               {"H.265", &PlayerMedia::h265}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        const auto& aus = g_media->*c.aus;
        ASSERT_GE(aus.size(), 25u) << "ffmpeg made no stream";
        StreamPlayerControl p;
        p.resize(320, 240);
        p.show();
        const int32_t id = p.CreateRender("TEST");
        ASSERT_GT(id, 0);
        VideoParam v = Video(c.codec);
        ASSERT_EQ(p.SetupDecoder(StreamPlayerControl::kVideo, id, reinterpret_cast<const uint8_t*>(&v), sizeof v), 0);
        std::atomic<int> failures{0};
        FeedFromThread(p, id, aus, &failures);
        EXPECT_EQ(failures, 0);
        ASSERT_TRUE(WaitFor([&] { return p.HasPicture(); }));
        EXPECT_GE(p.DecodedPictures(id), int64_t(aus.size()) - 2);  // the decoder may hold the last ones back

        const QImage shot = p.grab().toImage();
        ASSERT_EQ(shot.size(), QSize(320, 240));
        // The 320x240 pane has the shape of the picture, so there are no bars and the colours meet
        // at column 160; 60 and 260 lie well clear of that edge on either side.
        EXPECT_TRUE(IsRed(shot.pixel(60, 120))) << std::hex << shot.pixel(60, 120);
        EXPECT_TRUE(IsBlue(shot.pixel(260, 120))) << std::hex << shot.pixel(260, 120);

        // Flip mirrors left and right; a second flip restores.
        EXPECT_EQ(p.Flip(7, 2), 0);
        // Nothing is fed between the flips, so the mirroring has to act on the picture already
        // held and not just on the next one.
        const QImage flipped = p.grab().toImage();
        EXPECT_TRUE(IsBlue(flipped.pixel(60, 120)));
        EXPECT_TRUE(IsRed(flipped.pixel(260, 120)));
        p.Flip(7, 2);
        EXPECT_TRUE(IsRed(p.grab().toImage().pixel(60, 120)));
    }
}

TEST_F(StreamPlayerTest, KeepAspectLetterboxesAndFillStretches)
{
    StreamPlayerControl p;
    p.resize(480, 120);  // 4:1 pane for a 4:3 picture
    const int32_t id = p.CreateRender("TEST");
    VideoParam v = Video("H264");
    p.SetupDecoder(1, id, reinterpret_cast<const uint8_t*>(&v), sizeof v);
    for (const Bytes& au : g_media->h264)
        Feed(p, 1, id, au);
    ASSERT_TRUE(WaitFor([&] { return p.HasPicture(); }));
    // At a height of 120 the picture keeps its 160 columns and sits in the middle of the 480:
    // columns 160 to 319. So 20 falls in the left bar, 200 in the red half and 280 in the blue
    // half.
    QImage img = p.grab().toImage();
    EXPECT_EQ(qGray(img.pixel(20, 60)), 0) << "keep aspect leaves black bars";
    EXPECT_TRUE(IsRed(img.pixel(200, 60)));
    EXPECT_TRUE(IsBlue(img.pixel(280, 60)));

    p.SetFullDisplay(1);
    for (const Bytes& au : g_media->h264)  // the next pictures are scaled to the pane
        Feed(p, 1, id, au);
    // Columns 20 and 460 lay in the bars before. Finding red and blue there shows that the picture
    // now reaches across the pane.
    img = p.grab().toImage();
    EXPECT_TRUE(IsRed(img.pixel(20, 60)));
    EXPECT_TRUE(IsBlue(img.pixel(460, 60)));
}

TEST_F(StreamPlayerTest, FilledPanesOfOddSizesShowBothHalves)
{
    // The planes are scaled before conversion: odd and tiny sizes round the
    // chroma planes and must still fill the pane with the right colours.
    const QSize panes[] = {{321, 241}, {97, 53}, {159, 119}, {3, 3}, {1, 1}, {1201, 7}};
    for (const QSize& size : panes) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        StreamPlayerControl p;
        p.resize(size);
        p.SetFullDisplay(1);
        const int32_t id = p.CreateRender("TEST");
        VideoParam v = Video("H264");
        p.SetupDecoder(1, id, reinterpret_cast<const uint8_t*>(&v), sizeof v);
        for (const Bytes& au : g_media->h264)
            ASSERT_EQ(Feed(p, 1, id, au), 0);
        ASSERT_TRUE(WaitFor([&] { return p.HasPicture(); }));
        const QImage img = p.grab().toImage();
        ASSERT_EQ(img.size(), size);
        // A pane one pixel wide can't show two colours, so there only the size of the grab is
        // checked, along with the fact that scaling to it works at all.
        if (size.width() >= 3) {
            EXPECT_TRUE(IsRed(img.pixel(0, size.height() / 2))) << std::hex << img.pixel(0, size.height() / 2);
            EXPECT_TRUE(IsBlue(img.pixel(size.width() - 1, size.height() / 2)));
        }
    }
}

TEST_F(StreamPlayerTest, SlightlyShrunkPicturesFitFillAndFlip)
{
    // Panes a little smaller than the 160x120 stream: the picture fits or
    // fills with its colours in place, mirrored when flipped.
    struct Case {
        QSize pane;
        bool fill;
    };
    // Fitted into 150x100, the height limits: scale 100/120 gives about 133x100 and bars at the
    // sides. In 140x110 the width limits: scale 140/160 gives 140x105 and thin bars above and
    // below. The filled 151x119 case has none.
    const Case cases[] = {{{150, 100}, false}, {{151, 119}, true}, {{140, 110}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pane.width() << "x" << c.pane.height() << (c.fill ? " filled" : ""));
        StreamPlayerControl p;
        p.resize(c.pane);
        p.SetFullDisplay(c.fill ? 1 : 0);
        const int32_t id = p.CreateRender("TEST");
        VideoParam v = Video("H264");
        p.SetupDecoder(1, id, reinterpret_cast<const uint8_t*>(&v), sizeof v);
        for (const Bytes& au : g_media->h264)
            ASSERT_EQ(Feed(p, 1, id, au), 0);
        ASSERT_TRUE(WaitFor([&] { return p.HasPicture(); }));
        // The samples are placed by the fitted rectangle and not by the pane, so they land in the
        // middle of the red and the blue half whatever the margins are. toAlignedRect rounds
        // outward to whole pixels.
        const QRect pic = qelm::FitPicture(QRectF(QPoint(0, 0), c.pane), QSize(160, 120), c.fill).toAlignedRect();
        const int y = c.pane.height() / 2;
        const int left = pic.left() + pic.width() / 4, right = pic.left() + pic.width() * 3 / 4;
        QImage img = p.grab().toImage();
        ASSERT_EQ(img.size(), c.pane);
        EXPECT_TRUE(IsRed(img.pixel(left, y))) << std::hex << img.pixel(left, y);
        EXPECT_TRUE(IsBlue(img.pixel(right, y))) << std::hex << img.pixel(right, y);
        // The outward rounding can make the edge pixel a mixed one, so the margin is only tested
        // where at least two whole columns lie outside the picture.
        if (!c.fill && pic.left() > 1) {
            EXPECT_EQ(qGray(img.pixel(0, y)), 0) << "the margin stays black";
        }
        if (!c.fill && pic.top() > 1) {
            EXPECT_EQ(qGray(img.pixel(c.pane.width() / 2, 0)), 0) << "the margin stays black";
        }
        p.Flip(7, 2);
        img = p.grab().toImage();
        EXPECT_TRUE(IsBlue(img.pixel(left, y)));
        EXPECT_TRUE(IsRed(img.pixel(right, y)));
    }
}

TEST_F(StreamPlayerTest, ZoomInShowsTheSelectedPartAndOffRestores)
{
    StreamPlayerControl p;
    p.resize(320, 240);
    const int32_t id = p.CreateRender("TEST");
    VideoParam v = Video("H264");
    p.SetupDecoder(1, id, reinterpret_cast<const uint8_t*>(&v), sizeof v);
    for (const Bytes& au : g_media->h264)
        Feed(p, 1, id, au);
    p.grab();  // paint once so the control knows the picture's size
    ASSERT_EQ(p.SetZoomMode(id, StreamPlayerControl::kZoomIn), 0);
    // sendEvent delivers at once, so the selection is complete when the last call returns. A
    // release reports the left button as the cause but no button as still held, the way Qt
    // describes a real one.
    auto mouse = [&](QEvent::Type type, QPoint pt) {
        QMouseEvent e(type, QPointF(pt), QPointF(p.mapToGlobal(pt)), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&p, &e);
    };
    // Select the red left quarter of the picture.
    mouse(QEvent::MouseButtonPress, {10, 60});
    // The pane shows the picture at twice its size, so dragging from 10,60 to 70,180 selects
    // columns 5 to 35 and rows 30 to 90 of the stream, all of it inside the red half.
    mouse(QEvent::MouseMove, {70, 180});
    mouse(QEvent::MouseButtonRelease, {70, 180});
    for (const Bytes& au : g_media->h264)
        Feed(p, 1, id, au);
    // Without zoom, pane column 300 is stream column 150 and therefore blue. Red here can only
    // come from the zoomed part, and after kZoomOff the same column has to turn blue again.
    QImage img = p.grab().toImage();
    EXPECT_TRUE(IsRed(img.pixel(300, 120))) << "zoomed into the red half";

    EXPECT_EQ(p.SetZoomMode(id, StreamPlayerControl::kZoomOff), 0);
    for (const Bytes& au : g_media->h264)
        Feed(p, 1, id, au);
    img = p.grab().toImage();
    EXPECT_TRUE(IsBlue(img.pixel(300, 120)));
    // An unknown mode is refused for a good render, and a known mode for an id that no render has.
    EXPECT_EQ(p.SetZoomMode(id, 9), -1);
    EXPECT_EQ(p.SetZoomMode(id + 1000, 1), -1);
}

TEST_F(StreamPlayerTest, SnapShotWritesPicturesOfTheStreamSize)
{
    StreamPlayerControl p;
    p.resize(320, 240);
    const int32_t id = p.CreateRender("TEST");
    const QString dir = g_media->dir.path();
    const std::string none = (dir + "/none.jpg").toStdString();
    // The render exists but has no decoder and no picture yet. The call has to leave no file
    // behind, not even an empty one.
    p.SnapShot(id, 1, none.c_str());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(none))) << "no picture yet, no file";

    VideoParam v = Video("H265");
    p.SetupDecoder(1, id, reinterpret_cast<const uint8_t*>(&v), sizeof v);
    for (const Bytes& au : g_media->h265)
        Feed(p, 1, id, au);
    // Format 1 writes JPEG and 2 writes BMP; the unknown 5 falls back to JPEG, as SnapshotFilePath
    // does with its extension.
    struct {
        int format;
        const char* name;
        const char* readAs;
    } cases[] = {{1, "shot.jpg", "jpeg"}, {2, "shot.bmp", "bmp"}, {5, "other.jpg", "jpeg"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir + "/" + c.name).toStdString();
        p.SnapShot(id, c.format, path.c_str());
        QImageReader reader(QString::fromStdString(path));
        EXPECT_EQ(reader.format().toStdString(), c.readAs);
        const QImage img = reader.read();
        // The pane is 320x240, so a size of 160x120 shows that the snapshot comes from the decoded
        // picture and not from what is painted.
        ASSERT_EQ(img.size(), QSize(kPlayerW, kPlayerH));
        EXPECT_TRUE(IsRed(img.pixel(20, 60)));
        EXPECT_TRUE(IsBlue(img.pixel(140, 60)));
    }
    // Format 0: raw planar YUV 4:2:0 of the picture.
    const std::string yuv = (dir + "/shot.yuv").toStdString();
    p.SnapShot(id, 0, yuv.c_str());
    const Bytes raw = ReadBytes(yuv);
    ASSERT_EQ(raw.size(), size_t(kPlayerW * kPlayerH * 3 / 2));
    // The file holds 19200 bytes of Y, then 4800 of U, then 4800 of V, 28800 in all. U starts at
    // 160 * 120 = 19200 and V at 19200 * 5 / 4 = 24000. A chroma row has 80 bytes, so row 10,
    // column 10 is offset 810, inside the red half, which spans the first 40 columns.
    const size_t redChroma = size_t(10 * (kPlayerW / 2) + 10);  // row 10, column 10 of a chroma plane
    EXPECT_LT(raw[size_t(kPlayerW * kPlayerH) + redChroma], 128) << "U of red is low";
    EXPECT_GT(raw[size_t(kPlayerW * kPlayerH * 5 / 4) + redChroma], 200) << "V of red is high";
}

TEST_F(StreamPlayerTest, DestroyingRendersWhileAThreadFeedsIsSafe)
{
    // Rounds 4 to 7: renders that decode on their own thread.
    for (int round = 0; round < 8; ++round) {
        // Held by a plain pointer because the order at the end of the round matters: the feeder is
        // stopped and joined first, and only then is the control deleted.
        auto* p = new StreamPlayerControl;
        p->resize(160, 120);
        const int32_t id = p->CreateRender("TEST");
        if (round >= 4) {
            ASSERT_EQ(p->DecodeOnOwnThread(id), 0);
        }
        VideoParam v = Video("H264");
        p->SetupDecoder(1, id, reinterpret_cast<const uint8_t*>(&v), sizeof v);
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        // The feeder holds the control pointer the way the sink does: it
        // stops before the control itself is deleted, but renders go away
        // under it at any time.
        std::thread feeder([&] {
            // Runs through the 30 units over and over until told to stop. The result of Feed is
            // not looked at, since a refusal is expected once the render is gone.
            for (size_t i = 0; !stop; i = (i + 1) % g_media->h264.size()) {
                Feed(*p, 1, id, g_media->h264[i]);
                ++calls;
            }
        });
        // The number of calls to wait for grows with the round, more than 5, 12, 19 and 26, so the
        // render goes away at different points of the stream.
        WaitFor([&] { return calls > 5 + round % 4 * 7; });
        // Even rounds destroy this one render, odd rounds release through ReleaseWithoutWait. As
        // the switch to an own decode thread comes at round 4, each way is tried both with and
        // without that thread.
        if (round % 2 == 0)
            EXPECT_EQ(p->DestroyRender(id), 0);
        else
            EXPECT_EQ(p->ReleaseWithoutWait(), 0);
        // A call that was already under way may still finish. Waiting for at least four more makes
        // sure that the feeder also calls in with an id that no longer exists.
        const int after = calls;
        WaitFor([&] { return calls > after + 3; });
        EXPECT_EQ(Feed(*p, 1, id, g_media->h264[0]), -1) << "render is gone";
        EXPECT_EQ(p->DecodedPictures(id), -1);
        stop = true;
        feeder.join();
        delete p;
    }
}

// A render that decodes on its own thread and falls behind its stream (its
// decoding held back here at the first picture) gives way: a second of
// pictures by their stamps waits; one past it leaves out the pictures before
// the newest key picture queued or, with none queued, all and those up to
// the next key picture; so does one frame past the queue's bound in frames.
// Each episode is said once in the log.
TEST_F(StreamPlayerTest, RenderBehindItsStreamSkipsToAKeyPicture)
{
    constexpr double kStep = 40;   // ms between pictures
    struct Fed {
        int au;   // key pictures at 0 and 25
        double ts;
        size_t junk = 0;   // else this many bytes of no picture
    };
    // Both ends are included, and each stamp is the picture's index times the step: run(1, 26, 40)
    // gives 26 pictures stamped 40 to 1040.
    auto run = [](int from, int to, double step) {
        std::vector<Fed> v;
        for (int i = from; i <= to; ++i)
            v.push_back({i, i * step});
        return v;
    };
    auto join = [](std::vector<Fed> a, const std::vector<Fed>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<Fed> cap;   // no stamps: only the bound in frames counts
    int newestKey = 0;      // where the last key picture (25) stands in it
    // 1 + i % 29 runs through units 1 to 29 and leaves out 0, so unit 25 is the only key picture
    // in the queue. Its index equals the number of frames queued before it, which is why newestKey
    // can serve as the expected count of skipped pictures.
    for (size_t i = 0; i < StreamPlayerControl::kMaxQueuedFrames; ++i) {
        cap.push_back({int(1 + i % 29), 0});
        newestKey = cap.back().au == 25 ? int(i) : newestKey;
    }
    // Half the allowed number of frames, each with its share of the allowed bytes, so the bound in
    // bytes is reached long before the one in frames. They are fed without a key flag, and nothing
    // in this queue can be kept as a starting point.
    constexpr size_t kBig = StreamPlayerControl::kMaxQueuedFrames / 2;   // frames that fill the bound in bytes
    const std::vector<Fed> full(kBig, Fed{1, 0, StreamPlayerControl::kMaxQueuedBytes / kBig});
    // Worked through for the stamps: up to picture 26 the queue spans 40 to 1040, exactly 1000 ms,
    // and stays. Picture 27 at 1080 makes it 1040 ms, so 1 to 24 go and 0, 25, 26 and 27 are
    // decoded. In the third case 26 at 1100 finds no key picture queued: 1 to 24, 26 and the
    // following 27 go, 26 in all, until 25 arrives.
    const struct Case {
        const char* what;
        std::vector<Fed> fed;   // after picture 0, which is held back
        int64_t skipped;
        int64_t decoded;        // -1: not counted (a stream cut up at random)
    } cases[] = {
        {"a second behind waits", run(1, 26, kStep), 0, 27},
        {"just past a second: from the newest key picture queued", run(1, 27, kStep), 24, 4},
        {"none queued: up to the next key picture",
         join(run(1, 24, kStep), {{26, 1100}, {27, 1140}, {25, 1200}, {26, 1240}, {27, 1280}}), 26, 4},
        {"the bound in frames waits", cap, 0, -1},
        {"one frame past it gives way", join(cap, {{1, 0}}), newestKey, -1},
        {"the bound in bytes waits", full, 0, -1},
        {"one frame past it gives way, to the next key picture", join(full, {full[0]}), int64_t(kBig) + 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case, so the count further down covers this case's messages
        // alone.
        qelmtest::LogCapture log;
        // The gate's state outlives the player: its decode thread may pass
        // the gate again until the player joins it.
        std::mutex lock;
        std::condition_variable cv;
        bool open = false;
        int held = 0;
        StreamPlayerControl p;
        const int32_t id = p.CreateRender("TEST");
        VideoParam v = Video("H264");
        ASSERT_EQ(p.SetupDecoder(StreamPlayerControl::kVideo, id, reinterpret_cast<const uint8_t*>(&v), sizeof v), 0);
        // Here the decoder is set up before the switch to an own thread, in the destroying test
        // after it; both orders have to work.
        ASSERT_EQ(p.DecodeOnOwnThread(id), 0);
        // Runs on the render's decode thread and stops it there until the gate opens. It is set
        // before the first frame is fed, or picture 0 could slip through. Once open it lets
        // everything pass at once.
        p.SetDecodeGate([&](int32_t) {
            std::unique_lock<std::mutex> g(lock);
            ++held;
            cv.wait(g, [&] { return open; });
        });
        // The flag changes under the mutex, so the waiting thread can't miss the change between
        // its test and its sleep. Calling this a second time does no harm, which the guard below
        // depends on.
        auto letGo = [&] {
            {
                std::lock_guard<std::mutex> g(lock);
                open = true;
            }
            cv.notify_all();
        };
        // Declared after the player and so destroyed before it. If an ASSERT leaves the test
        // early, the gate still opens first; otherwise the player would wait for good for a decode
        // thread stuck at the gate.
        struct OpenAtEnd {
            std::function<void()> f;
            ~OpenAtEnd() { f(); }
        } openAtEnd{letGo};

        ASSERT_EQ(Feed(p, StreamPlayerControl::kVideo, id, g_media->h264[0], 0, 1), 0);
        // Picture 0 must have left the queue and be standing at the gate before more is fed. The
        // expected counts take it as held and not as queued, and would be off by one otherwise.
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> g(lock);
            return held == 1;
        }));
        // The gate is still shut, so the queue can only grow or be cut by the feeding itself. That
        // makes the number skipped exact and independent of how fast the decoder is. Junk frames
        // never carry the key flag.
        for (const Fed& f : c.fed)
            ASSERT_EQ(Feed(p, StreamPlayerControl::kVideo, id, f.junk ? Bytes(f.junk, 0) : g_media->h264[size_t(f.au)],
                           f.ts, f.au % 25 == 0 && !f.junk),
                      0);
        EXPECT_EQ(p.SkippedPictures(id), c.skipped);
        // One message for a whole episode: pictures dropped later while waiting for the key
        // picture add no further line.
        EXPECT_EQ(log.Count("falls behind"), c.skipped > 0 ? 1 : 0) << log.Text();
        letGo();
        if (c.decoded < 0)
            continue;
        ASSERT_TRUE(WaitFor([&] { return p.DecodedPictures(id) >= c.decoded; })) << p.DecodedPictures(id);
        // A last key picture in line: once it is decoded, so is all that
        // came before, and nothing more was.
        ASSERT_EQ(Feed(p, StreamPlayerControl::kVideo, id, g_media->h264[0], c.fed.back().ts + kStep, 1), 0);
        ASSERT_TRUE(WaitFor([&] { return p.DecodedPictures(id) >= c.decoded + 1; }));
        EXPECT_EQ(p.DecodedPictures(id), c.decoded + 1);
        EXPECT_EQ(p.SkippedPictures(id), c.skipped);
    }
}

TEST_F(StreamPlayerTest, EachPictureRepaintsThePaneAndAQueuedNoticeDiesWithIt)
{
    // Decoding threads announce a picture to the UI thread: every fed
    // picture is painted, and a control deleted with an announcement still
    // queued is gone before it could be run.
    struct PaintCounter : QObject {
        int paints = 0;
        // Returning false passes the event on, so the control still paints and is merely counted.
        bool eventFilter(QObject*, QEvent* e) override
        {
            paints += e->type() == QEvent::Paint;
            return false;
        }
    };
    const auto& aus = g_media->h264;
    ASSERT_GE(aus.size(), 12u);
    for (bool deleteWithNoticeQueued : {false, true}) {
        SCOPED_TRACE(deleteWithNoticeQueued ? "deleted with a notice queued" : "painted");
        auto* p = new StreamPlayerControl;
        PaintCounter counter;
        p->installEventFilter(&counter);
        p->resize(160, 120);
        p->show();
        const int32_t id = p->CreateRender("TEST");
        VideoParam v = Video("H264");
        ASSERT_EQ(p->SetupDecoder(StreamPlayerControl::kVideo, id, reinterpret_cast<const uint8_t*>(&v), sizeof v), 0);
        WaitFor([&] { return counter.paints > 0; });  // the first show
        for (size_t i = 0; i < 10; ++i) {
            const int64_t decoded = p->DecodedPictures(id);
            const int paints = counter.paints;
            // The join blocks the UI thread, so no event is handled between decoding and the lines
            // that follow. A notice sent by the worker is therefore still queued when the loop
            // breaks off to delete the control.
            std::thread([&] { Feed(*p, StreamPlayerControl::kVideo, id, aus[i], double(i) * 40, i == 0); }).join();
            if (p->DecodedPictures(id) == decoded)
                continue;  // held back by the decoder: nothing new to show
            if (deleteWithNoticeQueued)
                break;
            EXPECT_TRUE(WaitFor([&] { return counter.paints > paints; })) << "picture " << i;
        }
        if (deleteWithNoticeQueued) {
            EXPECT_GT(p->DecodedPictures(id), 0);
        }
        delete p;
        // Running the event loop after the delete would call into the dead control if its notice
        // had stayed in the queue.
        for (int k = 0; k < 5; ++k)
            QApplication::processEvents();
    }
}

TEST_F(StreamPlayerTest, ANewPictureInItsPlaceRepaintsOnlyThatPlace)
{
    // A letterboxed picture: once the pane was painted whole, each new
    // picture in the same place asks for that place alone, so the bars are
    // not filled and sent again with every picture. A new layout, or an
    // overlay's change, repaints the whole pane.
    const auto& aus = g_media->h264;
    ASSERT_GE(aus.size(), 20u);
    StreamPlayerControl p;
    PaintRegions paints;
    p.installEventFilter(&paints);
    p.resize(480, 120);  // the 160x120 picture between two bars
    p.show();
    const int32_t id = p.CreateRender("TEST");
    VideoParam v = Video("H264");
    ASSERT_EQ(p.SetupDecoder(StreamPlayerControl::kVideo, id, reinterpret_cast<const uint8_t*>(&v), sizeof v), 0);
    ASSERT_TRUE(WaitFor([&] { return !paints.regions.empty(); }));  // the first show
    const QRegion whole(p.rect());
    // The 480 columns less 160 for the picture leave 320, or 160 on either side, so the picture
    // starts at column 160 and fills the full height.
    const QRegion place(QRect(160, 0, 160, 120));
    size_t next = 0;
    // The region of the paint that showed the next decoded picture.
    auto paintNext = [&]() -> QRegion {
        while (next < aus.size()) {
            const int64_t decoded = p.DecodedPictures(id);
            const size_t painted = paints.regions.size();
            const size_t i = next++;
            std::thread([&] { Feed(p, StreamPlayerControl::kVideo, id, aus[i], double(i) * 40, i == 0); }).join();
            if (p.DecodedPictures(id) == decoded)
                continue;  // held back by the decoder
            if (!WaitFor([&] { return paints.regions.size() > painted; }))
                return {};
            return paints.regions.back();
        }
        return {};
    };
    EXPECT_EQ(paintNext(), whole) << "the first picture lays the pane out";
    EXPECT_EQ(paintNext(), place);
    EXPECT_EQ(paintNext(), place);
    QImage shot = p.grab().toImage();
    EXPECT_EQ(qGray(shot.pixel(20, 60)), 0);
    EXPECT_TRUE(IsRed(shot.pixel(200, 60)));
    EXPECT_TRUE(IsBlue(shot.pixel(280, 60)));

    // After a grab (a picture of the pane, not the window) the next picture
    // still repaints its place alone.
    EXPECT_EQ(paintNext(), place);

    // The paint count is read after the change was made and before any event is handled, so this
    // relies on the change queuing its repaint and not painting on the spot.
    auto paintedWhole = [&] {
        const size_t painted = paints.regions.size();
        return WaitFor([&] { return paints.regions.size() > painted && paints.regions.back() == whole; });
    };
    p.SetLossMark("Video lost");
    ASSERT_TRUE(paintedWhole());
    EXPECT_EQ(paintNext(), place);
    p.SetLossMark("");
    ASSERT_TRUE(paintedWhole());

    // Filled, the next pictures are scaled to the pane: a new place.
    p.SetFullDisplay(1);
    ASSERT_TRUE(paintedWhole());
    EXPECT_EQ(paintNext(), whole);
    shot = p.grab().toImage();
    EXPECT_TRUE(IsRed(shot.pixel(20, 60)));
    EXPECT_TRUE(IsBlue(shot.pixel(460, 60)));
}

// What the sound output of a control was given, in place of an audio device.
struct PlayerSoundRecorder : qelm::SoundTap {
    // The tap belongs to SoundOutput as a whole and not to one control, so only one recorder can
    // be in use at a time. The destructor takes it out again, leaving no pointer to a dead
    // recorder.
    PlayerSoundRecorder() { qelm::SoundOutput::SetTap(this); }
    ~PlayerSoundRecorder() override { qelm::SoundOutput::SetTap(nullptr); }
    // Chunks are joined in the order they arrive, so a test can compare the whole run of samples
    // however it was split. Rate and channels are those of the latest chunk.
    void OnSound(const void* owner, int r, int c, const QByteArray& pcm) override
    {
        owners.push_back(owner);
        rate = r;
        channels = c;
        all.insert(all.end(), pcm.begin(), pcm.end());
    }
    std::vector<const void*> owners;
    int rate = 0, channels = 0;
    Bytes all;
};

TEST_F(StreamPlayerTest, LiveG711ReachesTheSoundOutputAsItsSamples)
{
    // G711 alone stands for mu-law and G711A for A-law. Each is checked against the samples ffmpeg
    // made from the same bytes, so mixing up the two laws would show.
    struct Case {
        const char* codec;
        const Bytes* source;
        const Bytes* pcm;
    } cases[] = {{"G711", &g_media->mulaw, &g_media->mulawPcm}, {"G711A", &g_media->alaw, &g_media->alawPcm}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        // With empty media the comparison at the end would hold without any sound having been
        // made.
        ASSERT_FALSE(c.source->empty() || c.pcm->empty());
        // Declared before the player, so it outlives it and can still receive sound while the
        // player is being destroyed.
        PlayerSoundRecorder rec;
        StreamPlayerControl p;
        const int32_t id = p.CreateRender("TEST");
        AudioParam a = Audio(c.codec, 8000);
        ASSERT_EQ(p.SetupDecoder(0, id, reinterpret_cast<const uint8_t*>(&a), sizeof a), 0);
        ASSERT_EQ(p.SetSound(id, 1), 0);
        // Rounded down to whole frames of 160 bytes, since the feeding leaves out a shorter rest.
        // Each byte becomes one 16-bit sample, so twice as many bytes of PCM are expected.
        const size_t whole = c.source->size() / 160 * 160;
        for (size_t at = 0; at < whole; at += 160)
            ASSERT_EQ(Feed(p, 0, id, Bytes(c.source->begin() + long(at), c.source->begin() + long(at + 160))), 0);
        ASSERT_TRUE(WaitFor([&] { return rec.all.size() >= whole * 2; }));
        EXPECT_EQ(rec.rate, 8000);
        EXPECT_EQ(rec.channels, 1);
        EXPECT_EQ(rec.owners.front(), &p);
        EXPECT_TRUE(rec.all == Bytes(c.pcm->begin(), c.pcm->begin() + long(whole * 2)));
    }
}

TEST_F(StreamPlayerTest, AudioDecodesG711AndAacInItsForms)
{
    StreamPlayerControl p;
    const int32_t id = p.CreateRender("TEST");
    ASSERT_FALSE(g_media->mulaw.empty());
    AudioParam g = Audio("G711", 8000);
    ASSERT_EQ(p.SetupDecoder(0, id, reinterpret_cast<const uint8_t*>(&g), sizeof g), 0);
    EXPECT_EQ(p.SetSound(id, 1), 0);
    for (size_t at = 0; at + 160 <= g_media->mulaw.size(); at += 160)
        EXPECT_EQ(Feed(p, 0, id, Bytes(g_media->mulaw.begin() + long(at), g_media->mulaw.begin() + long(at + 160))), 0);
    // Read right after feeding, without waiting: a render without its own thread has decoded the
    // frame when InputData returns. 8000 bytes make 50 frames.
    EXPECT_EQ(p.DecodedAudioFrames(id), int64_t(g_media->mulaw.size() / 160));

    // AAC as ADTS, ADTS behind 4 bytes, raw behind an RFC 3640 AU header, and raw.
    ASSERT_GT(g_media->aacAdts.size(), 10u);
    enum Form { kAdts, kPrefixedAdts, kAuHeader, kRaw };
    for (Form form : {kAdts, kPrefixedAdts, kAuHeader, kRaw}) {
        SCOPED_TRACE(int(form));
        for (const char* name : {"MPEG4-GENERIC", "AAC"}) {
            AudioParam a = Audio(name, 16000);
            // The same render is set up anew for each form and name, G.711 before them included,
            // so a setup has to replace the earlier decoder. The count of frames is compared with
            // its value just after the setup.
            ASSERT_EQ(p.SetupDecoder(0, id, reinterpret_cast<const uint8_t*>(&a), sizeof a), 0);
            const int64_t before = p.DecodedAudioFrames(id);
            for (const Bytes& adts : g_media->aacAdts) {
                // The lowest bit of the second ADTS byte says that there is no checksum: set, the
                // header has 7 bytes; clear, it has 9. What follows is the raw AAC frame.
                const size_t hdr = (adts[1] & 1) ? 7 : 9;
                Bytes raw(adts.begin() + long(hdr), adts.end());
                Bytes frame;
                switch (form) {
                case kAdts: frame = adts; break;
                case kPrefixedAdts: frame = {1, 2, 3, 4}; frame.insert(frame.end(), adts.begin(), adts.end()); break;
                case kAuHeader:
                    // The first two bytes give the length of the AU headers in bits, 16. The next
                    // two hold the frame size in 13 bits and an index of 3 zero bits. A size of
                    // 200 gives 200 >> 5 = 6 and (200 & 31) << 3 = 64, and 0x0640 >> 3 is 200
                    // again.
                    frame = {0x00, 0x10, uint8_t(raw.size() >> 5), uint8_t((raw.size() & 31) << 3)};
                    frame.insert(frame.end(), raw.begin(), raw.end());
                    break;
                case kRaw: frame = raw; break;
                }
                EXPECT_EQ(Feed(p, 0, id, frame), 0);
            }
            // More than half is enough, as a decoder may hold frames back at the start; an
            // unrecognised form would yield far fewer.
            EXPECT_GT(p.DecodedAudioFrames(id) - before, int64_t(g_media->aacAdts.size()) / 2);
        }
    }
}

TEST_F(StreamPlayerTest, SoundIsMadeOnlyForTheRenderWithSoundOn)
{
    StreamPlayerControl p;
    const int32_t a = p.CreateRender("TEST");
    const int32_t b = p.CreateRender("TEST");
    AudioParam g = Audio("G711", 8000);
    for (int32_t id : {a, b})
        ASSERT_EQ(p.SetupDecoder(0, id, reinterpret_cast<const uint8_t*>(&g), sizeof g), 0);
    auto feedSecond = [&](int32_t id) {
        std::thread t([&] {
            for (size_t at = 0; at + 160 <= g_media->mulaw.size(); at += 160)
                Feed(p, 0, id, Bytes(g_media->mulaw.begin() + long(at), g_media->mulaw.begin() + long(at + 160)));
        });
        t.join();
        // Let the UI thread hand the PCM to the output (or drop it without one).
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
        WaitFor([&] { return std::chrono::steady_clock::now() > end; });
    };
    feedSecond(a);
    EXPECT_EQ(p.SoundBytes(a), 0) << "sound is off";
    ASSERT_EQ(p.SetSound(a, 1), 0);
    feedSecond(a);
    EXPECT_EQ(p.SoundBytes(a), int64_t(g_media->mulaw.size() / 160 * 160 * 2)) << "16-bit PCM of every sample";
    const int64_t before = p.SoundBytes(a);
    // Turning on b silences a without a call for a. Both are then fed, and only the count of b may
    // grow.
    ASSERT_EQ(p.SetSound(b, 1), 0);  // one render plays at a time
    feedSecond(a);
    feedSecond(b);
    EXPECT_EQ(p.SoundBytes(a), before);
    EXPECT_GT(p.SoundBytes(b), 0);
    EXPECT_EQ(p.SetSound(b, 0), 0);
    EXPECT_EQ(p.SetSound(a + b + 1000, 1), -1);
    EXPECT_EQ(p.DestroyRender(b), 0);
}

TEST_F(StreamPlayerTest, RefusesWhatItCannotTake)
{
    StreamPlayerControl p;
    const int32_t id = p.CreateRender("TEST");
    VideoParam v = Video("H264");
    AudioParam a = Audio("G711", 8000);
    const auto* vb = reinterpret_cast<const uint8_t*>(&v);
    const auto* ab = reinterpret_cast<const uint8_t*>(&a);
    EXPECT_EQ(p.SetupDecoder(1, id, vb, 535), -1);
    EXPECT_EQ(p.SetupDecoder(1, id, ab, sizeof a), -1) << "audio record as video";
    EXPECT_EQ(p.SetupDecoder(0, id, vb, sizeof v), -1);
    EXPECT_EQ(p.SetupDecoder(1, id + 1000, vb, sizeof v), -1);
    EXPECT_EQ(p.SetupDecoder(1, id, nullptr, sizeof v), -1);
    VideoParam bad = Video("VP9");
    EXPECT_EQ(p.SetupDecoder(1, id, reinterpret_cast<const uint8_t*>(&bad), sizeof bad), -1);
    // The name fills its field to the last byte, so reading it must stop at the end of the field
    // and not run on into the next one.
    memset(bad.codecName, 'H', sizeof bad.codecName);  // no terminator
    EXPECT_EQ(p.SetupDecoder(1, id, reinterpret_cast<const uint8_t*>(&bad), sizeof bad), -1);

    // Without a decoder, with a short header or no data: nothing is taken.
    EXPECT_EQ(Feed(p, 1, id, g_media->h264[0]), -1);
    ASSERT_EQ(p.SetupDecoder(1, id, vb, sizeof v), 0);
    MediaFrameHeader h{};
    const Bytes& au = g_media->h264[0];
    // Good data with a header length of 8, then a full header with a data length of 0. Both are
    // refused although the decoder is ready.
    EXPECT_EQ(p.InputData(1, id, au.data(), int32_t(au.size()), reinterpret_cast<const uint8_t*>(&h), 8), -1);
    EXPECT_EQ(p.InputData(1, id, au.data(), 0, reinterpret_cast<const uint8_t*>(&h), 16), -1);
    // Garbage and a parameter set far larger than the record allows do not hurt.
    Bytes junk(5000);
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = uint8_t(i * 131 + 7);
    // The bytes 0, 0, 0, 1 are the start code of an H.264 unit, so the junk gets as far as the
    // parser and isn't just passed over. The rest is a fixed pattern, the same in every run.
    junk[0] = junk[1] = junk[2] = 0;
    junk[3] = 1;
    Feed(p, 1, id, junk);
    // vb points at this record, so the next setup sees the changed length. It still has to
    // succeed, and the stream, which carries its own parameter sets, has to decode.
    v.configLength = 30000;
    EXPECT_EQ(p.SetupDecoder(1, id, vb, sizeof v), 0);
    for (const Bytes& f : g_media->h264)
        Feed(p, 1, id, f);
    EXPECT_TRUE(p.HasPicture());
    EXPECT_EQ(p.CloseDecoder(1, id), 0);
    EXPECT_FALSE(p.HasPicture()) << "ShowLastFrame is off";
    EXPECT_EQ(p.DestroyRender(id), 0);
    // The id is forgotten with the first call, so destroying twice is answered with an error.
    EXPECT_EQ(p.DestroyRender(id), -1);
}

TEST_F(StreamPlayerTest, ShowLastFrameKeepsThePictureAfterClose)
{
    StreamPlayerControl p;
    p.resize(160, 120);
    const int32_t id = p.CreateRender("TEST");
    // The counterpart of the check in the test before: there closing the decoder takes the picture
    // away, here it stays and can still be painted.
    p.SetShowLastFrame(1);
    VideoParam v = Video("H264");
    p.SetupDecoder(1, id, reinterpret_cast<const uint8_t*>(&v), sizeof v);
    for (const Bytes& f : g_media->h264)
        Feed(p, 1, id, f);
    EXPECT_EQ(p.CloseDecoder(1, id), 0);
    EXPECT_TRUE(p.HasPicture());
    EXPECT_TRUE(IsRed(p.grab().toImage().pixel(20, 60)));
}

TEST_F(StreamPlayerTest, RecordAndTalkMarksArePainted)
{
    StreamPlayerControl p;
    p.resize(240, 240);
    p.CreateRender("TEST");
    auto markAt = [&](int x) { return p.grab().toImage().pixel(x, 15); };  // d = 10: marks at y 10..20
    // Taken before any mark is set. With no video the pane is black, so colour found later at
    // these places comes from the marks.
    EXPECT_EQ(qGray(markAt(225)), 0);
    p.SetRecordMark(3, 1);
    EXPECT_TRUE(IsRed(markAt(225)) || qRed(markAt(225)) > 200);
    p.SetTalkMark(3, 1);
    // The talk mark sits 20 pixels to the left of the record mark, so both can show at once
    // without covering each other.
    EXPECT_GT(qGreen(markAt(205)), 150);
    p.SetRecordMark(3, 0);
    p.SetTalkMark(3, 0);
    EXPECT_EQ(qGray(markAt(225)), 0);
}

TEST_F(StreamPlayerTest, CallsAreJournaled)
{
    QTemporaryDir dir;
    const QByteArray path = (dir.path() + "/journal.txt").toUtf8();
    // Set before the control is made, so its first call is already written. The inner block
    // destroys the control before the journal is read.
    setenv("QELM2_JOURNAL", path.constData(), 1);
    {
        StreamPlayerControl p;
        const int32_t id = p.CreateRender("TEST");
        VideoParam v = Video("H.265");
        p.SetupDecoder(1, id, reinterpret_cast<const uint8_t*>(&v), sizeof v);
        p.SetBufferTick(300);
        // An empty path and no picture: nothing can be written, yet the call itself has to appear
        // in the journal.
        p.SnapShot(id, 2, "");
    }
    unsetenv("QELM2_JOURNAL");
    QFile f(QString::fromUtf8(path));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    std::vector<std::vector<std::string>> lines;
    while (!f.atEnd())
        lines.push_back(qelm::Journal::ParseLine(f.readLine().toStdString()));
    // Compares only the leading fields, so a line may go on with ids or results the test doesn't
    // know. The size is tested first because std::equal reads as many fields as are wanted.
    auto has = [&](std::vector<std::string> want) {
        for (const auto& l : lines)
            if (l.size() >= want.size() && std::equal(want.begin(), want.end(), l.begin()))
                return true;
        return false;
    };
    EXPECT_TRUE(has({"call", "CStreamPlayerCtrl::CreateRender", "TEST"}));
    EXPECT_TRUE(has({"call", "CStreamPlayerCtrl::SetupDecoder", "1"}));
    EXPECT_TRUE(has({"call", "CStreamPlayerCtrl::SetBufferTick", "300", "=0"}));
    EXPECT_TRUE(has({"call", "CStreamPlayerCtrl::SnapShot"}));
}

} // namespace
