// Tests of the clip cutting dialog: the range copied from key frame to key
// frame, the clip's header form and name, the completion message, and what
// happens on bad ranges and failures.
#include "media/clip_cut_dlg.h"

#include "controls/avi/avi_file.h"
#include "core/helpers.h"
#include "media/avi_reader.h"
#include "platform/clock.h"
#include "res/strings.h"
#include "tests/controls/avi_test_util.h"
#include "ui/res_msg_dlg.h"

#include <QLabel>
#include <QPushButton>
#include <QTimeEdit>

#include <gtest/gtest.h>

#include <cstring>

using namespace avitest;

namespace {

// A recording of `seconds` seconds: H.264 (a key frame every 25 frames) and
// mu-law audio, or H.265 alone.
std::string MakeSource(const std::string& path, int seconds, bool hevc = false)
{
    // Both streams run at 25 frames a second, so a source of n seconds holds 25 * n video frames,
    // which the frame counts in the tests below rely on.
    const std::vector<Frame> video =
        hevc ? SplitStream(Streams::Get().H265(seconds), "hevc") : SplitStream(Streams::Get().H264(seconds), "h264");
    // Mu-law takes one byte a sample, so 320 bytes at 8000 Hz last 40 ms, the length of one video
    // frame at 25 frames a second. That gives one audio chunk for each video frame.
    const std::vector<Frame> audio = hevc ? std::vector<Frame>() : SplitRaw(Streams::Get().Mulaw(seconds), 320);
    AviVideoDesc v{};
    strcpy(v.codec, hevc ? "H265" : "H264");
    v.width = 176;
    v.height = 144;
    v.frameRate = 25;
    // The first frame must carry the parameter sets. The copy and the stated length have the same
    // cap of 256 bytes, so the length never runs past the data copied.
    if (!video.empty()) {
        const std::vector<uint8_t> ps = ParameterSets(video[0].data, hevc);
        memcpy(v.config, ps.data(), std::min<size_t>(ps.size(), 256));
        v.configLength = int32_t(std::min<size_t>(ps.size(), 256));
    }
    AviAudioDesc a{};
    strcpy(a.codec, "G711");
    a.sampleRate = 8000;
    a.channels = 1;
    a.bitsPerSample = 16;
    CWriteAviFile w;
    w.SetFileName(0, path.c_str());
    // The audio flag follows from the chunks, so the H.265 source declares no audio although the
    // description is passed in both cases.
    w.SetMediaParam(!audio.empty(), seconds, &a, &v);
    EXPECT_EQ(w.Start(), 1);
    // Each audio chunk is written right after its video frame, which keeps the two streams
    // interleaved. If the audio is shorter, the video goes on alone; audio chunks beyond the last
    // video frame are not written.
    for (size_t i = 0; i < video.size(); ++i) {
        w.WriteVideoFrame(video[i].key, video[i].data.data(), int(video[i].data.size()));
        if (i < audio.size())
            w.WriteAudioFrame(audio[i].data.data(), int(audio[i].data.size()));
    }
    w.Stop();
    return path;
}

// The directory order is unspecified, so the tests take element 0 only after checking that there
// is exactly one file.
std::vector<std::string> Files(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    return names;
}

// Holds a temporary folder with an output folder inside it and one dialog per test. A test calls
// Open first, as Range and Cut work on controls that exist only once the dialog has been created.
class ClipCutTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The completion message is expected to carry this title, so it is set before any cut.
        g_strTitle = "Corvane";
        fs::create_directory(out);
    }

    void Open(const std::string& source)
    {
        // The source goes in before Create, because the tests read its duration from the controls
        // straight afterwards. A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_EQ(dlg.SetSourceFile(source.c_str()), 0);
        ASSERT_TRUE(dlg.Create(CCropDlg::IDD));
    }
    void Range(QTime start, QTime end)
    {
        dlg.GetDlgItemT<QTimeEdit>(CCropDlg::IDC_TIME_START)->setTime(start);
        dlg.GetDlgItemT<QTimeEdit>(CCropDlg::IDC_TIME_END)->setTime(end);
    }
    void Cut()
    {
        // The output folder is written anew on each call, so a test that needs another folder, or
        // none, has to click the button itself.
        dlg.SetDlgItemText(CCropDlg::IDC_EDIT_OUTDIR, out.c_str());
        dlg.GetDlgItemT<QPushButton>(CCropDlg::IDC_BTN_CUT)->click();
    }
    CResMsgDlg* Message() const
    {
        // A hidden box does not count, so a null result means that no message is on screen at the
        // moment of the call.
        for (QObject* child : dlg.children())
            if (auto* box = dynamic_cast<CResMsgDlg*>(child); box && box->isVisible())
                return box;
        return nullptr;
    }

    // The order matters: out is built from dir, and dlg, declared last, is destroyed before the
    // folder it worked in.
    TempDir dir;
    std::string out = dir / "clips";
    CCropDlg dlg;
};

} // namespace

// At 25 frames a second with a key frame every 25, second 10 falls on key frame 250 and second 20
// on key frame 500, so neither end has to be moved.
TEST_F(ClipCutTest, CutsFromTheKeyFrameOfTheStartToThatOfTheEnd)
{
    const std::string src = MakeSource(dir / "source.avi", 30);
    Open(src);
    EXPECT_EQ(dlg.GetDuration(), 30);
    EXPECT_EQ(dlg.GetDlgItemText(CCropDlg::IDC_STATIC_DURATION_VALUE), "00:00:30");
    EXPECT_EQ(dlg.GetDlgItemT<QTimeEdit>(CCropDlg::IDC_TIME_END)->time(), QTime(0, 0, 30));
    EXPECT_EQ(dlg.GetDlgItemText(CCropDlg::IDC_EDIT_SRC), src);
    // Until a folder is entered, clips go to the folder of the source, given with a trailing
    // slash.
    EXPECT_EQ(dlg.GetOutputFolder(), dir.path() + "/");
    EXPECT_EQ(dlg.GetWindowText(), LoadResString(1531));
    EXPECT_EQ(dlg.GetDlgItemText(CCropDlg::IDC_STATIC_END), LoadResString(1538));

    const std::tm before = qelm::LocalNow();
    Range(QTime(0, 0, 10), QTime(0, 0, 20));
    Cut();
    const std::vector<std::string> files = Files(out);
    ASSERT_EQ(files.size(), 1u);
    const std::string& name = files[0];
    EXPECT_EQ(dlg.GetLastClip(), out + "/" + name);
    char prefix[32];
    // Only the date is compared digit by digit; the time of day is checked just by the length of
    // the name.
    snprintf(prefix, sizeof(prefix), "crop_%d%02d%02d_", before.tm_year + 1900, before.tm_mon + 1, before.tm_mday);
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    EXPECT_EQ(name.size(), strlen("crop_20240101_101010.avi"));

    // The source has audio, so the clip declares it.
    const std::string clip = out + "/" + name;
    const AviLayout L = CheckAviLayout(clip);
    EXPECT_TRUE(L.errors.empty()) << Join(L.errors);
    EXPECT_TRUE(L.withAudio);
    // The key frame of the end is included: 500 - 250 + 1 = 251.
    EXPECT_EQ(L.videoFrames, 251u); // frames 250 to 500
    ASSERT_FALSE(L.chunks.empty());
    EXPECT_EQ(L.chunks[0].code, avi::kVideoChunk);
    EXPECT_EQ(L.index[0].flags, 16u);

    const std::vector<bool> keys = ProbeVideoKeyFlags(clip);
    ASSERT_FALSE(keys.empty());
    EXPECT_TRUE(keys.front());
    const double duration = std::stod(Probe(clip, "", "format=duration")["duration"]);
    // 251 frames at 25 a second last 10.04 s, hence a range here and not an exact value; the
    // reader below gives whole seconds.
    EXPECT_GE(duration, 10.0);
    EXPECT_LE(duration, 11.0);
    EXPECT_EQ(Probe(clip, "a:0", "stream=codec_name")["codec_name"], "pcm_mulaw");
    EXPECT_EQ(DecodeErrors(clip), "");

    CReadAviFile r;
    ASSERT_EQ(r.Open(clip.c_str()), 1);
    EXPECT_EQ(r.GetAllTime(), 10);
    // A clip with audio gives 17; the H.265 clip further down, without audio, gives 16.
    EXPECT_EQ(r.GetMediaType(), 17);

    // The click has already returned while the box is still open, so showing the message does not
    // block the caller.
    CResMsgDlg* box = Message();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->GetDlgItemText(CResMsgDlg::IDC_TEXT), LoadResString(1502));
    EXPECT_EQ(box->GetWindowText(), "Corvane");
    EXPECT_TRUE(dlg.isVisible() || !dlg.IsModal()); // the dialog stays
}

TEST_F(ClipCutTest, RangesThatCutNothing)
{
    const std::string src = MakeSource(dir / "source.avi", 4);
    Open(src);
    struct Case {
        QTime start, end;
    };
    // A start at or after the end cuts nothing.
    for (const Case& c : {Case{QTime(0, 0, 3), QTime(0, 0, 2)}, Case{QTime(0, 0, 2), QTime(0, 0, 2)},
                          Case{QTime(0, 0, 0), QTime(0, 0, 0)}}) {
        // Nothing is checked inside the loop. No step removes a clip or closes a message, so the
        // checks after the attempt without a folder cover all four attempts.
        Range(c.start, c.end);
        Cut();
    }
    dlg.SetDlgItemText(CCropDlg::IDC_EDIT_OUTDIR, "");
    Range(QTime(0, 0, 0), QTime(0, 0, 4));
    dlg.GetDlgItemT<QPushButton>(CCropDlg::IDC_BTN_CUT)->click(); // no output folder
    EXPECT_TRUE(Files(out).empty());
    EXPECT_EQ(Message(), nullptr);

    // A start beyond the duration is taken back to its last second; a range
    // to the end of the recording takes its last frames too.
    Range(QTime(0, 0, 9), QTime(0, 0, 9));
    // The start is moved back to second 3 before it is compared with the end; otherwise 9 to 9
    // would be refused just as 2 to 2 is above.
    Cut();
    ASSERT_EQ(Files(out).size(), 1u);
    CReadAviFile r;
    ASSERT_EQ(r.Open((out + "/" + Files(out)[0]).c_str()), 1);
    // Four seconds hold frames 0 to 99. Second 3 starts at frame 75, which leaves 25 frames, each
    // with its own audio chunk.
    EXPECT_EQ(r.GetVideoChunks(), 25); // frames 75 to 99
    EXPECT_EQ(r.GetAudioChunks(), 25);
}

TEST_F(ClipCutTest, FailedCutWritesNoClipAndShowsNoMessage)
{
    const std::string src = MakeSource(dir / "source.avi", 4);
    Open(src);
    // The dialog read the file while it existed, so the range below is valid and the failure
    // arises in the cut itself.
    fs::remove(src); // gone after it was chosen
    Range(QTime(0, 0, 1), QTime(0, 0, 3));
    Cut();
    EXPECT_TRUE(Files(out).empty());
    EXPECT_EQ(Message(), nullptr);

    // An output folder that cannot be written.
    MakeSource(src, 4);
    // The source has been written again and the range of 1 to 3 seconds still stands, so the
    // missing folder is the one thing left that can stop this cut.
    dlg.SetDlgItemText(CCropDlg::IDC_EDIT_OUTDIR, (dir / "missing").c_str());
    dlg.GetDlgItemT<QPushButton>(CCropDlg::IDC_BTN_CUT)->click();
    EXPECT_EQ(Message(), nullptr);
    // Neither failure may leave a clip name behind.
    EXPECT_TRUE(dlg.GetLastClip().empty());
}

TEST_F(ClipCutTest, H265RecordingGivesAClipWithVideo)
{
    const std::string src = MakeSource(dir / "hevc.avi", 4, true);
    const std::string clip = out + "/clip.avi";
    // CutFile needs no open dialog: it takes both paths and whole seconds. The range runs from
    // frame 25 to frame 75, both included, which makes the 51 frames expected below.
    ASSERT_TRUE(CCropDlg::CutFile(src, clip, 1, 3));
    CReadAviFile r;
    ASSERT_EQ(r.Open(clip.c_str()), 1);
    EXPECT_EQ(r.GetVideoChunks(), 51);
    EXPECT_EQ(r.GetMediaType(), 16);
    EXPECT_EQ(Probe(clip, "v:0", "stream=codec_name")["codec_name"], "hevc");
    EXPECT_EQ(ProbeVideoKeyFlags(clip).front(), true);
    EXPECT_EQ(DecodeErrors(clip), "");
}

TEST_F(ClipCutTest, LongRecordingShowsHoursMinutesSeconds)
{
    // 3,700 one-frame seconds.
    const std::string src = dir / "long.avi";
    AviVideoDesc v{};
    strcpy(v.codec, "H264");
    // One frame a second makes the number of frames equal the duration, so 3,700 tiny frames stand
    // for 3600 + 60 + 40 seconds, or 01:01:40.
    v.frameRate = 1;
    CWriteAviFile w;
    w.SetFileName(0, src.c_str());
    w.SetMediaParam(0, 0, nullptr, &v);
    ASSERT_EQ(w.Start(), 1);
    const uint8_t idr[8] = {0, 0, 0, 1, 0x65, 0x88, 0x80, 0};
    // Each frame is written as a key frame with the same bytes, since only the count matters here.
    for (int i = 0; i < 3700; ++i)
        w.WriteVideoFrame(1, idr, sizeof(idr));
    w.Stop();
    Open(src);
    EXPECT_EQ(dlg.GetDlgItemText(CCropDlg::IDC_STATIC_DURATION_VALUE), "01:01:40");
    // The range starts out as the whole recording, from zero to the duration.
    EXPECT_EQ(dlg.GetDlgItemT<QTimeEdit>(CCropDlg::IDC_TIME_END)->time(), QTime(1, 1, 40));
    EXPECT_EQ(dlg.GetDlgItemT<QTimeEdit>(CCropDlg::IDC_TIME_START)->time(), QTime(0, 0, 0));
}

TEST(ClipCut, SourcePathLimits)
{
    CCropDlg dlg;
    EXPECT_EQ(dlg.SetSourceFile(nullptr), -1);
    EXPECT_EQ(dlg.SetSourceFile(""), -1);
    // The longest path accepted is 259 characters, which with its terminating null fills 260. No
    // file has the accepted name, so this call does not depend on the file being there.
    EXPECT_EQ(dlg.SetSourceFile(std::string(260, 'a').c_str()), -1);
    EXPECT_EQ(dlg.SetSourceFile(std::string(259, 'a').c_str()), 0);
    EXPECT_EQ(dlg.GetSourceFile().size(), 259u);
}
