// Tests of the relay stream renderer: a real stream player in a pane fed with
// H.264 and G.711 frames the way the relay library's thread hands them over.
#include "media/relay_stream_player.h"

#include "controls/control_registry.h"
#include "controls/journal.h"
#include "core/userinfo.h"
#include "tests/media/media_test_util.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPointer>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/wait_for.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

using namespace mp4test;

namespace {

using qelmtest::kStateWaitMs;

using Line = std::vector<std::string>;

// Points the journal at a file of its own for the scope; Lines() reads it.
class ScopedJournal {
public:
    // The members initialise in declaration order: the path needs the directory and the
    // environment variable needs the path, so the three fields must not be reordered.
    ScopedJournal() : m_path(m_dir / "journal.txt"), m_env("QELM2_JOURNAL", m_path.c_str()) {}
    // Reads the whole file afresh on each call, so a later call also sees lines written since. A
    // file that can't be opened gives an empty list, which is how a quiet journal looks too.
    std::vector<Line> Lines() const
    {
        std::vector<Line> lines;
        QFile f(QString::fromStdString(m_path));
        if (f.open(QIODevice::ReadOnly))
            while (!f.atEnd())
                lines.push_back(qelm::Journal::ParseLine(f.readLine().toStdString()));
        return lines;
    }
    // Calls whose name and first arguments are these, in journal order.
    std::vector<Line> Calls(const Line& prefix) const
    {
        // In a matching line, field 0 is "call", field 1 the name and the arguments start at field
        // 2. Requiring more fields than the prefix has keeps std::equal inside the line: a
        // two-part prefix needs at least three fields.
        std::vector<Line> out;
        for (const Line& l : Lines())
            if (l.size() > prefix.size() && l[0] == "call" && std::equal(prefix.begin(), prefix.end(), l.begin() + 1))
                out.push_back(l);
        return out;
    }

private:
    // Destroyed last, after the environment object, so the directory outlasts the variable that
    // points into it.
    TempDir m_dir;
    std::string m_path;
    qelmtest::ScopedEnv m_env;
};

// Runs the event loop on the calling thread between checks, so painting and deferred deletion can
// happen while a test waits. Call it on the UI thread. The condition is tested before the clock,
// so it's tried at least once even with a wait of zero.
bool RelayWaitFor(const std::function<bool()>& pred, int ms = kStateWaitMs)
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

// A pane's render area: a top-level window of the given size.
struct Pane : CWnd {
    // The window is shown at once because the tests check the visibility of a child, and a Qt
    // child isn't visible until its parent is.
    Pane(int w, int h)
    {
        Create(nullptr, CRect(0, 0, w, h));
        show();
    }
};

// The third argument fills the middle field of the header, so the order here differs from that of
// the struct.
MediaFrameHeader Info(int32_t key, double ts, int32_t reserved = 0)
{
    return MediaFrameHeader{key, reserved, ts};
}

// The limits are loose because H.264 and JPEG both shift colours a little: (254, 0, 0) counts as
// red, while a blend such as (128, 0, 127) is neither red nor blue.
bool IsRed(QRgb c) { return qRed(c) > 180 && qGreen(c) < 80 && qBlue(c) < 80; }
bool IsBlue(QRgb c) { return qBlue(c) > 180 && qRed(c) < 80 && qGreen(c) < 80; }

// The encoded frames are made once and shared by the whole suite, so tests must treat them as
// read-only. The global display settings are saved and restored around each test.
class RelayStreamPlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The factories and the control class must be in place before a test opens a player.
        qelm::RegisterStandInFactories();
        qelm::EnableControlClass(qelm::kClsidStreamPlayer);
        // Left half red, right half blue, 160x120: position is easy to check.
        const std::string video = mp4test::Streams::Get().Make(
            "relay-red-blue.h264", "-f lavfi -i \"color=c=red:s=80x120:r=25,pad=160:120:0:0:blue\" -frames:v 50 "
                                   "-c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p -f h264");
        // With no B-frames the decoding order is the display order, and a key frame comes at least
        // every 25 frames, so the 50 frames can be fed straight through or looped.
        s_video = new std::vector<Frame>(SplitStream(video, "h264"));
        // G.711 takes one byte a sample, so 160 bytes at 8000 samples a second are 20 ms of sound.
        s_audio = new std::vector<Frame>(SplitRaw(mp4test::Streams::Get().Mulaw(), 160));
    }
    static void TearDownTestSuite()
    {
        delete s_video;
        delete s_audio;
        s_video = s_audio = nullptr;
    }
    void SetUp() override
    {
        // These are fatal checks: a failure here skips the test body, which indexes the vectors
        // without checking. The size check must also come before the look at frame 0.
        ASSERT_GE(s_video->size(), 50u) << "ffmpeg made no video";
        ASSERT_GE(s_audio->size(), 10u) << "ffmpeg made no audio";
        // Decoding has to begin at a key frame, and many tests feed frame 0 first.
        ASSERT_TRUE((*s_video)[0].key);
        m_saved = g_DispInfoSetting;
    }
    // Several tests change the global settings; putting them back keeps the result independent of
    // test order.
    void TearDown() override { g_DispInfoSetting = m_saved; }

    static VideoParam H264Param()
    {
        // Zeroing the struct first matters: strncpy copies at most one byte less than the array,
        // so the last byte stays zero and ends the string.
        VideoParam v{};
        strncpy(v.codecName, "H264", sizeof v.codecName - 1);
        v.width = 160;
        v.height = 120;
        v.frameRate = 25;
        return v;
    }
    // An empty codec name is allowed and leaves codecName empty, which the player treats as no
    // audio decoder to set up.
    static AudioParam AudioParamOf(const char* codec)
    {
        AudioParam a{};
        strncpy(a.codecName, codec, sizeof a.codecName - 1);
        a.sampleRate = 8000;
        a.bitsPerSample = 16;
        a.channels = 1;
        return a;
    }
    // Passes on the player's own result: 0 for an accepted frame, -1 for a refused one. The
    // information pointer may be null.
    static int32_t Feed(CRelayStreamPlayer& p, int32_t kind, const Frame& f, const MediaFrameHeader* info)
    {
        return p.InputData(kind, f.data.data(), int32_t(f.data.size()), info);
    }
    // The video frames from first to last, each with its key flag and a 40 ms step.
    static int FeedVideo(CRelayStreamPlayer& p, size_t first, size_t last)
    {
        // Returns how many frames were refused, so 0 means all went in. The end is exclusive and
        // is cut to the number of frames there are.
        int failures = 0;
        for (size_t i = first; i < last && i < s_video->size(); ++i) {
            // The time comes from the frame's index, not from the start of the call: frame 30 is
            // at 1200 ms. A stream fed in two parts therefore keeps one continuous time line.
            const MediaFrameHeader h = Info((*s_video)[i].key ? 1 : 0, double(i) * 40);
            failures += Feed(p, 0, (*s_video)[i], &h) != 0;
        }
        return failures;
    }
    // Gives -1 without a player, which differs from 0, a player that has decoded nothing yet.
    static int64_t Pictures(CRelayStreamPlayer& p)
    {
        return p.GetPlayer() ? p.GetPlayer()->GetControl()->DecodedPictures(p.GetRenderId()) : -1;
    }

    static inline std::vector<Frame>* s_video = nullptr;
    static inline std::vector<Frame>* s_audio = nullptr;
    DispInfoSetting m_saved;
};

TEST_F(RelayStreamPlayerTest, OpenMakesOneRenderOverTheParentWithTheSettings)
{
    g_DispInfoSetting.FilpMode = 1;
    g_DispInfoSetting.ShowLastFrame = 1;
    Pane pane(320, 240);
    CRelayStreamPlayer p;
    // Made before Open, so that the calls Open itself makes are recorded.
    ScopedJournal journal;
    ASSERT_EQ(p.Open(&pane), 0);
    ASSERT_NE(p.GetPlayer(), nullptr);
    const int32_t id = p.GetRenderId();
    EXPECT_GT(id, 0);
    EXPECT_EQ(p.GetPlayer()->parentWidget(), &pane);
    EXPECT_EQ(p.GetPlayer()->geometry(), QRect(0, 0, 320, 240));
    EXPECT_TRUE(p.GetPlayer()->isVisible());
    EXPECT_EQ(journal.Calls({"CStreamPlayerCtrl::CreateRender", "TEST"}).size(), 1u);
    EXPECT_EQ(journal.Calls({"CStreamPlayerCtrl::SetFullDisplay", "1"}).size(), 1u);
    EXPECT_EQ(journal.Calls({"CStreamPlayerCtrl::SetZoomMode", std::to_string(id), "0"}).size(), 1u);
    EXPECT_EQ(journal.Calls({"CStreamPlayerCtrl::SetShowLastFrame", "1"}).size(), 1u);

    // Opening again replaces the window; a null parent leaves none.
    QPointer<CStreamPlayerCtrl> first(p.GetPlayer());
    // The QPointer turns null when its object is destroyed, so the next check proves that the old
    // window is gone by the time Open returns, not merely replaced.
    ASSERT_EQ(p.Open(&pane), 0);
    EXPECT_TRUE(first.isNull());
    EXPECT_NE(p.GetRenderId(), id);
    QPointer<CStreamPlayerCtrl> second(p.GetPlayer());
    // A failed Open doesn't keep the earlier player: the old window is closed although no new one
    // is made.
    EXPECT_EQ(p.Open(nullptr), -1);
    EXPECT_EQ(p.GetPlayer(), nullptr);
    EXPECT_TRUE(second.isNull());
}

TEST_F(RelayStreamPlayerTest, WithoutPlayerEveryOperationRefusesAndNothingReachesAControl)
{
    const VideoParam v = H264Param();
    const AudioParam a = AudioParamOf("G711");
    const MediaFrameHeader h = Info(1, 40);
    struct State {
        const char* name;
        bool openFirst;
    };
    // A closed player must behave just like one never opened, so both go through the same checks.
    for (const State& s : {State{"never opened", false}, State{"opened and closed", true}}) {
        SCOPED_TRACE(s.name);
        Pane pane(160, 120);
        CRelayStreamPlayer p;
        ScopedJournal journal;
        int32_t id = 0;
        QPointer<CStreamPlayerCtrl> window;
        if (s.openFirst) {
            ASSERT_EQ(p.Open(&pane), 0);
            id = p.GetRenderId();
            window = p.GetPlayer();
            p.Close();
            EXPECT_TRUE(window.isNull()) << "the window is destroyed";
            // Decoders first, then the render.
            std::vector<Line> order;
            for (const Line& l : journal.Lines())
                if (l.size() > 1 && (l[1] == "CStreamPlayerCtrl::CloseDecoder" || l[1] == "CStreamPlayerCtrl::DestroyRender"))
                    order.push_back(Line(l.begin() + 1, l.end() - 1));
            const std::string rid = std::to_string(id);
            // Kind 1 is the player's video and kind 0 its audio. Both decoders belong to the
            // render, so they're closed before it is destroyed.
            EXPECT_EQ(order, (std::vector<Line>{{"CStreamPlayerCtrl::CloseDecoder", "1", rid},
                                                {"CStreamPlayerCtrl::CloseDecoder", "0", rid},
                                                {"CStreamPlayerCtrl::DestroyRender", rid}}));
        }
        // Taken after Close, whose own calls are in the journal already; any line added from here
        // on is a call that slipped through.
        const size_t linesBefore = journal.Lines().size();
        EXPECT_EQ(p.GetPlayer(), nullptr);
        EXPECT_EQ(Feed(p, 0, (*s_video)[0], &h), -1);
        EXPECT_EQ(Feed(p, 1, (*s_audio)[0], &h), -1);
        EXPECT_EQ(Feed(p, 0, (*s_video)[0], nullptr), -1);
        EXPECT_EQ(p.SnapShot("/tmp/never.jpg"), -1);
        EXPECT_EQ(p.SetFullDisplay(1), -1);
        EXPECT_EQ(p.SetShowLastFrame(), -1);
        EXPECT_EQ(p.OpenSound(), -1);
        EXPECT_EQ(p.CloseSound(), -1);
        // The two setters return nothing, so only the unchanged line count below shows that they
        // did nothing to a control.
        p.SetVideoParam(&v);
        p.SetAudioParam(&a);
        // Resize and SetZoomMode are the exceptions: they report success without a player, and the
        // zoom mode is remembered.
        EXPECT_EQ(p.Resize(), 0);
        EXPECT_EQ(p.SetZoomMode(2), 0);
        EXPECT_EQ(p.GetZoomMode(), 2);
        p.Close();  // twice is harmless
        EXPECT_EQ(journal.Lines().size(), linesBefore) << "no call reached a control";
        EXPECT_FALSE(QFile::exists("/tmp/never.jpg"));
    }
}

TEST_F(RelayStreamPlayerTest, RelayKindsMapToThePlayersKinds)
{
    struct Case {
        int32_t relayKind;
        int32_t playerKind;  // -1: refused, nothing reaches the player
    };
    // The relay has video as 0 and audio as 1, the player the other way round. Passing the kind on
    // unchanged would send video to the audio decoder.
    const Case cases[] = {{0, 1}, {1, 0}, {2, -1}, {-1, -1}, {3, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relayKind);
        Pane pane(160, 120);
        CRelayStreamPlayer p;
        ASSERT_EQ(p.Open(&pane), 0);
        const VideoParam v = H264Param();
        const AudioParam a = AudioParamOf("G711");
        p.SetVideoParam(&v);
        p.SetAudioParam(&a);
        // Starts after the set-up, so it holds just what this one frame causes.
        ScopedJournal journal;
        const Frame& f = c.relayKind == 1 ? (*s_audio)[0] : (*s_video)[0];
        const MediaFrameHeader h = Info(1, 0);
        const int32_t result = Feed(p, c.relayKind, f, &h);
        const auto inputs = journal.Calls({"CStreamPlayerCtrl::InputData"});
        const auto control = p.GetPlayer()->GetControl();
        if (c.playerKind < 0) {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(inputs.empty());
            EXPECT_EQ(control->DecodedPictures(p.GetRenderId()), 0);
            EXPECT_EQ(control->DecodedAudioFrames(p.GetRenderId()), 0);
        } else {
            EXPECT_EQ(result, 0) << "the control's result";
            ASSERT_EQ(inputs.size(), 1u);
            // Fields 2, 3 and 5 of the recorded call are the player's kind, the render id and the
            // byte count.
            EXPECT_EQ(inputs[0][2], std::to_string(c.playerKind));
            EXPECT_EQ(inputs[0][3], std::to_string(p.GetRenderId()));
            EXPECT_EQ(inputs[0][5], std::to_string(f.data.size()));
            EXPECT_EQ(inputs[0][7], "16");
            if (c.playerKind == 0) {
                EXPECT_GT(control->DecodedAudioFrames(p.GetRenderId()), 0);
            }
        }
    }
}

TEST_F(RelayStreamPlayerTest, EmptyAudioCodecLeavesTheDecoderUnsetAndFramesStillReachThePlayer)
{
    Pane pane(160, 120);
    CRelayStreamPlayer p;
    ASSERT_EQ(p.Open(&pane), 0);
    const int32_t id = p.GetRenderId();
    StreamPlayerControl* control = p.GetPlayer()->GetControl();
    ScopedJournal journal;
    const AudioParam empty = AudioParamOf("");
    // An empty name and a null pointer end alike: no SetupDecoder call is made.
    p.SetAudioParam(&empty);
    p.SetAudioParam(nullptr);
    EXPECT_TRUE(journal.Calls({"CStreamPlayerCtrl::SetupDecoder"}).empty());

    const MediaFrameHeader h = Info(0, 20);
    // The -1 comes from the control and not from the player, as the five recorded calls below
    // show.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Feed(p, 1, (*s_audio)[size_t(i)], &h), -1) << "no decoder: the control refuses";
    const auto inputs = journal.Calls({"CStreamPlayerCtrl::InputData", "0", std::to_string(id)});
    EXPECT_EQ(inputs.size(), 5u) << "every audio frame reached the player";
    EXPECT_EQ(control->DecodedAudioFrames(id), 0);

    // A named codec sets the decoder up, and the same frames then decode.
    const AudioParam g711 = AudioParamOf("G711");
    // The codec can arrive late: no reopening is needed between the refused frames and the
    // accepted ones.
    p.SetAudioParam(&g711);
    EXPECT_EQ(journal.Calls({"CStreamPlayerCtrl::SetupDecoder", "0", std::to_string(id), "G711", "276"}).size(), 1u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Feed(p, 1, (*s_audio)[size_t(i)], &h), 0);
    EXPECT_GE(control->DecodedAudioFrames(id), 5);
}

TEST_F(RelayStreamPlayerTest, NullFrameInformationKeepsTheLastKeyFlagAndTimeStampOfThatKind)
{
    Pane pane(160, 120);
    CRelayStreamPlayer p;
    ASSERT_EQ(p.Open(&pane), 0);
    const VideoParam v = H264Param();
    p.SetVideoParam(&v);
    auto same = [](const MediaFrameHeader& a, const MediaFrameHeader& b) {
        return a.keyFrame == b.keyFrame && a.renderOffsetUs == b.renderOffsetUs && a.timeStamp == b.timeStamp;
    };

    // Only the key flag and the time stamp are taken from the information.
    const MediaFrameHeader first = Info(1, 1234.5, 77);
    EXPECT_EQ(Feed(p, 0, (*s_video)[0], &first), 0);
    EXPECT_TRUE(same(p.GetVideoHeader(), Info(1, 1234.5)));
    ScopedJournal journal;
    // With null information the stored header stays at key flag 1 and 1234.5, whatever this frame
    // really is.
    EXPECT_EQ(Feed(p, 0, (*s_video)[1], nullptr), 0);
    EXPECT_TRUE(same(p.GetVideoHeader(), Info(1, 1234.5)));
    EXPECT_EQ(journal.Calls({"CStreamPlayerCtrl::InputData", "1"}).size(), 1u) << "the frame still went to the player";

    // Each kind keeps its own.
    const MediaFrameHeader audio = Info(0, 40);
    // The result isn't checked because no audio decoder was set up and the control refuses the
    // frame. The header is stored all the same.
    Feed(p, 1, (*s_audio)[0], &audio);
    Feed(p, 1, (*s_audio)[1], nullptr);
    EXPECT_TRUE(same(p.GetAudioHeader(), Info(0, 40)));
    EXPECT_TRUE(same(p.GetVideoHeader(), Info(1, 1234.5)));
    const MediaFrameHeader next = Info(0, 1274.5);
    EXPECT_EQ(Feed(p, 0, (*s_video)[2], &next), 0);
    EXPECT_TRUE(same(p.GetVideoHeader(), Info(0, 1274.5)));
    EXPECT_TRUE(same(p.GetAudioHeader(), Info(0, 40)));
}

TEST_F(RelayStreamPlayerTest, RelayedH264IsPaintedInThePaneAndFollowsItsParent)
{
    g_DispInfoSetting.FilpMode = 0;
    Pane pane(320, 240);
    CRelayStreamPlayer p;
    ASSERT_EQ(p.Open(&pane), 0);
    const VideoParam v = H264Param();
    p.SetVideoParam(&v);
    // Starts at -1 so that the check below can't pass unless the thread has run and stored a
    // count.
    int failures = -1;
    std::thread relay([&] { failures = FeedVideo(p, 0, 30); });
    // The UI thread is blocked here and handles no events, so InputData must finish without
    // waiting for it; otherwise this would hang.
    relay.join();
    EXPECT_EQ(failures, 0);
    StreamPlayerControl* control = p.GetPlayer()->GetControl();
    ASSERT_TRUE(RelayWaitFor([&] { return control->HasPicture(); }));
    // Of the 30 frames fed, 28 are enough, which leaves room for a decoder that holds back the
    // last ones.
    EXPECT_GE(Pictures(p), 28);
    ASSERT_TRUE(RelayWaitFor([&] {
        const QImage shot = pane.grab().toImage();
        // Picture and pane are both 4:3, so the colours meet at x = 160 in the 320 wide pane; 60
        // and 260 lie well to either side.
        return IsRed(shot.pixel(60, 120)) && IsBlue(shot.pixel(260, 120));
    })) << "left red, right blue";

    TempDir dir;
    const std::string jpg = dir / "snap.jpg";
    EXPECT_EQ(p.SnapShot(jpg.c_str()), 0);
    const QImage snap(QString::fromStdString(jpg), "JPG");
    ASSERT_FALSE(snap.isNull()) << "a JPEG picture";
    // The snapshot has the size of the video, not that of the 320x240 pane, so its colours meet at
    // x = 80.
    EXPECT_EQ(snap.size(), QSize(160, 120));
    EXPECT_TRUE(IsRed(snap.pixel(20, 60)));
    EXPECT_TRUE(IsBlue(snap.pixel(140, 60)));

    // The pane grows: Resize follows it.
    pane.resize(400, 300);
    EXPECT_EQ(p.Resize(), 0);
    EXPECT_EQ(p.GetPlayer()->geometry(), QRect(0, 0, 400, 300));

    // Moved into another pane without closing: frames keep coming.
    Pane other(200, 150);
    // Success is 1 here, unlike the 0 of the other calls.
    EXPECT_EQ(p.SetParentWnd(&other), 1);
    EXPECT_EQ(p.GetPlayer()->parentWidget(), &other);
    EXPECT_EQ(p.GetPlayer()->geometry(), QRect(0, 0, 200, 150));
    const int64_t before = Pictures(p);
    // Goes on from frame 30 without another SetVideoParam, so the decoder must have survived the
    // move.
    EXPECT_EQ(FeedVideo(p, 30, 50), 0);
    EXPECT_GT(Pictures(p), before);
    ASSERT_TRUE(RelayWaitFor([&] { return IsRed(other.grab().toImage().pixel(40, 75)); }));
    // A null parent is refused and changes nothing, whereas Open with null closes the player.
    EXPECT_EQ(p.SetParentWnd(nullptr), -1);
    EXPECT_EQ(p.GetPlayer()->parentWidget(), &other);
}

TEST_F(RelayStreamPlayerTest, ForwardsSoundZoomAndDisplayCallsToItsRender)
{
    g_DispInfoSetting.ShowLastFrame = 1;
    Pane pane(160, 120);
    CRelayStreamPlayer p;
    ASSERT_EQ(p.Open(&pane), 0);
    const std::string id = std::to_string(p.GetRenderId());
    // Made after Open, which itself sets the zoom mode, full display and last-frame option;
    // recording those as well could upset the counts of one.
    ScopedJournal journal;
    EXPECT_EQ(p.OpenSound(), 0);
    EXPECT_EQ(p.CloseSound(), 0);
    EXPECT_EQ(p.SetZoomMode(3), 0);
    EXPECT_EQ(p.GetZoomMode(), 3);
    EXPECT_EQ(p.SetFullDisplay(1), 0);
    // Takes no argument: the 1 in the journal comes from the global ShowLastFrame set at the top.
    EXPECT_EQ(p.SetShowLastFrame(), 0);
    EXPECT_EQ(journal.Calls({"CStreamPlayerCtrl::SetSound", id, "1"}).size(), 1u);
    EXPECT_EQ(journal.Calls({"CStreamPlayerCtrl::SetSound", id, "0"}).size(), 1u);
    EXPECT_EQ(journal.Calls({"CStreamPlayerCtrl::SetZoomMode", id, "3"}).size(), 1u);
    EXPECT_EQ(journal.Calls({"CStreamPlayerCtrl::SetFullDisplay", "1"}).size(), 1u);
    EXPECT_EQ(journal.Calls({"CStreamPlayerCtrl::SetShowLastFrame", "1"}).size(), 1u);
}

TEST_F(RelayStreamPlayerTest, APaneDestroyedAroundThePlayerLeavesItForClose)
{
    // On the heap, so that it can be destroyed while the player is still open.
    auto* pane = new Pane(160, 120);
    CRelayStreamPlayer p;
    ASSERT_EQ(p.Open(pane), 0);
    const VideoParam v = H264Param();
    p.SetVideoParam(&v);
    QPointer<CStreamPlayerCtrl> window(p.GetPlayer());
    // Qt deletes child widgets with their parent, so the player's window has to be detached before
    // that happens.
    delete pane;
    ASSERT_FALSE(window.isNull()) << "the window outlives the pane until Close";
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(p.Resize(), 0);
    // Frames are still accepted while the window has no parent, so decoding doesn't depend on a
    // pane.
    EXPECT_EQ(FeedVideo(p, 0, 5), 0);

    Pane next(200, 150);
    // The new pane adopts the same window and shows it again; no new Open is needed.
    EXPECT_EQ(p.SetParentWnd(&next), 1);
    EXPECT_EQ(window->parentWidget(), &next);
    EXPECT_TRUE(window->isVisible());
    p.Close();
    EXPECT_TRUE(window.isNull());
}

TEST_F(RelayStreamPlayerTest, CloseAndReopenWhileTheRelayThreadFeeds)
{
    Pane pane(320, 240);
    CRelayStreamPlayer p;
    // Must precede the first Open, because the count of closed renders at the end includes that
    // one.
    ScopedJournal journal;
    ASSERT_EQ(p.Open(&pane), 0);
    const VideoParam v = H264Param();
    p.SetVideoParam(&v);
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0}, dropped{0};
    std::thread relay([&] {
        // Loops over the stream until told to stop, wrapping from the last frame to frame 0, so
        // frames arrive at any point of a Close or Open.
        for (size_t i = 0; !stop; i = (i + 1) % s_video->size()) {
            const Frame& f = (*s_video)[i];
            // Every third index passes null instead of this header, so the stored header is used
            // under load as well.
            const MediaFrameHeader h = Info(f.key ? 1 : 0, double(i) * 40);
            (p.InputData(0, f.data.data(), int32_t(f.data.size()), i % 3 ? &h : nullptr) == 0 ? accepted : dropped)++;
            const MediaFrameHeader a = Info(0, double(i) * 40);
            p.InputData(1, (*s_audio)[i % s_audio->size()].data.data(), 160, &a);
        }
    });
    for (int round = 0; round < 40; ++round) {
        p.Close();
        QApplication::processEvents();
        ASSERT_EQ(p.Open(&pane), 0);
        p.SetVideoParam(&v);
        // Even rounds leave audio without a decoder and odd rounds set one up, so both paths meet
        // the running thread.
        const AudioParam a = AudioParamOf(round % 2 ? "G711" : "");
        p.SetAudioParam(&a);
        // Waiting for three more accepted frames makes the next Close hit a render that is really
        // being fed. A key frame has to come round first, since each new decoder starts empty.
        const int target = accepted + 3;
        RelayWaitFor([&] { return accepted >= target; }, kStateWaitMs);
    }
    // The thread must have ended before the last Close and before the journal is read, so that the
    // record is complete.
    stop = true;
    relay.join();
    p.Close();
    EXPECT_GT(accepted, 40);
    EXPECT_GT(dropped, 0) << "frames refused while closed or before a key frame";

    // No frame reached a render after Close began to take it down.
    std::set<std::string> closing;
    int late = 0;
    for (const Line& l : journal.Lines()) {
        if (l.size() > 3 && l[1] == "CStreamPlayerCtrl::CloseDecoder")
            closing.insert(l[3]);
        else if (l.size() > 3 && l[1] == "CStreamPlayerCtrl::InputData" && closing.count(l[3]))
            ++late;
    }
    // One render from the first Open and one from each of the 40 rounds. The exact count also
    // shows that no id was used twice, without which the search for late frames would mean
    // nothing.
    EXPECT_EQ(closing.size(), 41u);
    EXPECT_EQ(late, 0);
}

TEST_F(RelayStreamPlayerTest, CloseOffTheUiThreadDestroysTheWindowOnIt)
{
    Pane pane(160, 120);
    CRelayStreamPlayer p;
    ASSERT_EQ(p.Open(&pane), 0);
    QPointer<CStreamPlayerCtrl> window(p.GetPlayer());
    // The UI thread waits in join, so Close has to return without its help. Widgets may be
    // destroyed only on the UI thread, so the window itself goes later.
    std::thread([&] { p.Close(); }).join();
    EXPECT_EQ(p.GetPlayer(), nullptr);
    const MediaFrameHeader h = Info(1, 0);
    // Refused as soon as Close has returned, even if the window still exists.
    EXPECT_EQ(Feed(p, 0, (*s_video)[0], &h), -1);
    // The wait runs the event loop, which gives the UI thread the chance to destroy the window.
    EXPECT_TRUE(RelayWaitFor([&] { return window.isNull(); }));
}

} // namespace
