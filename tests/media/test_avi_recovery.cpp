// Crash recovery of AVI record files: a recording killed with SIGKILL in the
// middle of a file leaves "*.avi.tmp" with the template header and no index;
// the next start finishes it from the chunks it holds into a file every
// reader plays to its end, or names it in the log and leaves it as it is.
#include "media/avi_recovery.h"

#include "controls/avi/avi_cut_file.h"
#include "media/avi_reader.h"
#include "tests/controls/avi_test_util.h"
#include "tests/media/kill_child.h"
#include "tests/media/media_test_util.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using mp4test::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> FilesEndingIn(const std::string& folder, const std::string& end)
{
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string p = e.path().string();
        if (p.size() >= end.size() && p.compare(p.size() - end.size(), end.size(), end) == 0)
            out.push_back(p);
    }
    return out;
}

// The program's player on a file: every chunk read to the end of the data
// (the pictures counted), and a seek to its last second.
struct PlayedToEnd {
    bool opened = false;
    bool indexRebuilt = false;
    int pictures = 0;
    int seconds = 0;
    bool seekedToLast = false;
};
PlayedToEnd Play(const std::string& path)
{
    PlayedToEnd p;
    CReadAviFile r;
    p.opened = r.Open(path.c_str()) == 1;
    if (!p.opened)
        return p;
    p.indexRebuilt = r.IndexRebuilt();
    std::vector<uint8_t> buffer(CReadAviFile::kMaxFrameSize);
    for (;;) {
        int video = 0, key = 0;
        const int n = r.ReadOneFrame(buffer.data(), int(buffer.size()), &video, &key);
        if (n == -1 || n == -2)
            break;
        p.pictures += n > 0 && video;
    }
    p.seconds = r.GetAllTime();
    p.seekedToLast = r.SeekToTime(p.seconds - 1) == 0;
    return p;
}

struct KilledCase {
    const char* what;
    const char* how;   // the child's recording: "avi" a plan's, "manual"
    bool sound;
};

void PrintTo(const KilledCase& c, std::ostream* os)
{
    *os << c.what;
}

class KilledAviRecording : public ::testing::TestWithParam<KilledCase> {};

// The sink records as the program does (a plan's AVI, a manual recording,
// with and without G.711 sound) and is killed 2.4 s into its file.
TEST_P(KilledAviRecording, IsFinishedAtTheNextStartAndPlaysToItsEnd)
{
    const KilledCase& c = GetParam();
    const std::string video = mp4test::Streams::Get().Make(
        "crash-320x240.h264", "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -c:v libx264 -preset ultrafast "
                              "-bf 0 -g 25 -pix_fmt yuv420p -x264-params repeat-headers=1 -f h264");
    const std::string sound = avitest::Streams::Get().Mulaw(4);
    constexpr int kFramesPerSecond = 25;
    constexpr int kKillAt = 60;
    constexpr int kSlack = 5;
    TempDir dir;
    const std::string folder = dir / "cam/20260102/";
    fs::create_directories(folder);
    std::vector<std::string> args{mp4test::ChildPath("sink_record_child"), folder, video, c.how};
    if (c.sound)
        args.push_back(sound);
    const int pushed = mp4test::RunUntilKilled(args, kKillAt);
    ASSERT_GE(pushed, kKillAt) << "the sink did not record";
    const std::vector<std::string> temps = FilesEndingIn(dir.path(), ".avi.tmp");
    ASSERT_EQ(1u, temps.size());

    qelmtest::ProgramLogFile log(dir / "program.log");
    EXPECT_EQ(1, avirecovery::RecoverTempFiles(dir.path(), 3));
    const std::string name = temps[0].substr(0, temps[0].size() - 4);
    ASSERT_TRUE(fs::exists(name));
    EXPECT_TRUE(FilesEndingIn(dir.path(), ".tmp").empty());
    EXPECT_EQ(1, log.Count("AVI recovered " + name));

    const avitest::AviLayout layout = avitest::CheckAviLayout(name);
    EXPECT_TRUE(layout.errors.empty()) << ::testing::PrintToString(layout.errors);
    EXPECT_EQ(c.sound, layout.withAudio);
    EXPECT_EQ("", mp4test::DecodeErrors(name));
    const auto streams = mp4test::ProbeStreams(name);
    const mp4test::Fields* v = mp4test::FindStream(streams, "video");
    ASSERT_TRUE(v);
    const int frames = atoi(v->at("nb_read_frames").c_str());
    EXPECT_LE(frames, pushed);
    EXPECT_GE(frames, pushed - kFramesPerSecond - kSlack) << "more than the last second lost";
    const mp4test::Fields* a = mp4test::FindStream(streams, "audio");
    EXPECT_EQ(c.sound, a != nullptr);
    if (a)
        EXPECT_EQ("pcm_mulaw", a->at("codec_name"));

    const PlayedToEnd played = Play(name);
    ASSERT_TRUE(played.opened);
    EXPECT_FALSE(played.indexRebuilt) << "the player reads the index the recovery wrote";
    EXPECT_EQ(frames, played.pictures);
    EXPECT_EQ(frames / kFramesPerSecond, played.seconds);
    EXPECT_TRUE(played.seekedToLast);
}

INSTANTIATE_TEST_SUITE_P(Recordings, KilledAviRecording,
                         ::testing::Values(KilledCase{"plan_video", "avi", false},
                                           KilledCase{"plan_video_and_G711", "avi", true},
                                           KilledCase{"manual_with_G711", "manual", true}),
                         [](const auto& info) { return std::string(info.param.what); });

// --- files cut at every kind of place ----------------------------------------------

// A finished file of the writer, 2 s of pictures (with sound: 320-byte G.711
// chunks between them), and the template header its writer began it with.
struct Written {
    std::vector<uint8_t> finished;
    std::vector<uint8_t> header;
    avitest::AviLayout layout;
};
// pictures: that many of the 2-s stream over again; soundBytes: the sound
// spread over them (0: 320 bytes a picture, its own time).
Written WriteFinished(const std::string& dir, bool sound, size_t pictures = 50, size_t soundBytes = 0)
{
    const std::vector<avitest::Frame> stream = avitest::SplitStream(avitest::Streams::Get().H264(2), "h264");
    std::vector<avitest::Frame> frames;
    for (size_t i = 0; i < pictures && !stream.empty(); ++i)
        frames.push_back(stream[i % stream.size()]);
    if (soundBytes == 0)
        soundBytes = 320 * frames.size();
    AviVideoDesc v{};
    strcpy(v.codec, "H264");
    v.width = 176;
    v.height = 144;
    v.frameRate = 25;
    AviAudioDesc a{};
    strcpy(a.codec, "G711");
    a.sampleRate = 8000;
    a.bitsPerSample = 16;
    a.channels = 1;
    const std::string path = dir + "/finished.avi";
    {
        CWriteAviFile w;
        w.SetFileName(0, path.c_str());
        w.SetMediaParam(sound ? 1 : 0, 0, &a, &v);
        EXPECT_EQ(1, w.Start());
        const std::vector<uint8_t> tone(soundBytes / frames.size() + 1, 0x55);
        for (size_t i = 0; i < frames.size(); ++i) {
            const avitest::Frame& f = frames[i];
            // Chunks a byte apart in size, soundBytes in all.
            const size_t bytes = soundBytes / frames.size() + (i < soundBytes % frames.size() ? 1 : 0);
            if (sound)
                EXPECT_EQ(0, w.WriteAudioFrame(tone.data(), int(bytes)));
            EXPECT_EQ(0, w.WriteVideoFrame(f.key, f.data.data(), int(f.data.size())));
        }
        EXPECT_EQ(1, w.Stop());
    }
    Written out;
    out.finished = avitest::ReadFile(path);
    out.header = avi::BuildHeader(sound, avi::kVideoH264, avi::kAudioG711, v, a);
    out.layout = avitest::CheckAviLayout(path);
    fs::remove(path);
    return out;
}

enum class Cut { kAtChunkEnd, kInsideChunk, kInsideChunkHead, kInsideIndex, kHeaderAlone, kInsideHeader };

struct CutCase {
    const char* what;
    bool sound;
    Cut cut;
    int videoKept;     // pictures of the finished file: -1 all, -2 all but the last; 0 left as it is
};

void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.what;
}

class CutAviFile : public ::testing::TestWithParam<CutCase> {};

// The cut file: the template header, then the finished file's bytes from its
// header's end to the cut.
std::vector<uint8_t> CutAt(const Written& w, Cut cut)
{
    const auto& chunks = w.layout.chunks;
    const avitest::AviLayout::Chunk& last = chunks.back();
    const uint64_t dataEnd = last.pos + 8 + last.length;
    uint64_t end = 0;
    switch (cut) {
    case Cut::kAtChunkEnd: end = dataEnd; break;
    case Cut::kInsideChunk: end = last.pos + 8 + last.length / 2; break;
    case Cut::kInsideChunkHead: end = last.pos + 5; break;
    case Cut::kInsideIndex: end = w.finished.size() - 20; break; // a crash while the index was written
    case Cut::kHeaderAlone: end = w.header.size(); break;
    case Cut::kInsideHeader: end = w.header.size() / 2; break;
    }
    std::vector<uint8_t> out(w.header.begin(), w.header.begin() + long(std::min<uint64_t>(end, w.header.size())));
    if (end > w.header.size())
        out.insert(out.end(), w.finished.begin() + long(w.header.size()), w.finished.begin() + long(end));
    return out;
}

TEST_P(CutAviFile, IsFinishedFromItsWholeChunksOrNamedInTheLogAndLeft)
{
    const CutCase& c = GetParam();
    TempDir dir;
    const Written w = WriteFinished(dir.path(), c.sound);
    ASSERT_TRUE(w.layout.errors.empty());
    const std::vector<uint8_t> cut = CutAt(w, c.cut);
    const std::string tmp = dir / "101010-vv-1.avi.tmp";
    const std::string name = dir / "101010-vv-1.avi";
    avitest::WriteFile(tmp, cut);

    qelmtest::ProgramLogFile log(dir / "program.log");
    const int named = avirecovery::RecoverTempFiles(dir.path(), 0);
    if (c.videoKept == 0) {
        EXPECT_EQ(0, named);
        EXPECT_EQ(cut, avitest::ReadFile(tmp)) << "a file that cannot be finished is left as it is";
        EXPECT_FALSE(fs::exists(name));
        EXPECT_EQ(1, log.Count("AVI recovery: " + tmp + " left as it is"));
        return;
    }
    ASSERT_EQ(1, named);
    EXPECT_FALSE(fs::exists(tmp));
    const avitest::AviLayout layout = avitest::CheckAviLayout(name);
    EXPECT_TRUE(layout.errors.empty()) << ::testing::PrintToString(layout.errors);
    const uint32_t all = w.layout.videoFrames;
    const bool lastIsVideo = w.layout.chunks.back().code == avi::kVideoChunk;
    const uint32_t expected = c.videoKept == -1 ? all : all - (lastIsVideo ? 1 : 0);
    EXPECT_EQ(expected, layout.videoFrames);
    // The key frames are flagged where the writer flagged them.
    for (size_t i = 0; i < layout.index.size(); ++i)
        EXPECT_EQ(w.layout.index[i].flags, layout.index[i].flags) << "entry " << i;
    EXPECT_EQ("", mp4test::DecodeErrors(name));
    const PlayedToEnd played = Play(name);
    EXPECT_TRUE(played.opened);
    EXPECT_EQ(int(expected), played.pictures);
    EXPECT_TRUE(played.seekedToLast);
    if (c.sound)  // the sound's length: a byte a sample
        EXPECT_EQ(layout.audioBytes, layout.audioLength);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CutAviFile,
    ::testing::Values(CutCase{"video_at_a_chunk_end", false, Cut::kAtChunkEnd, -1},
                      CutCase{"video_inside_a_chunk", false, Cut::kInsideChunk, -2},
                      CutCase{"video_inside_a_chunk_head", false, Cut::kInsideChunkHead, -2},
                      CutCase{"video_inside_its_index", false, Cut::kInsideIndex, -1},
                      CutCase{"sound_inside_a_chunk", true, Cut::kInsideChunk, -2},
                      CutCase{"sound_inside_its_index", true, Cut::kInsideIndex, -1},
                      CutCase{"video_header_alone", false, Cut::kHeaderAlone, 0},
                      CutCase{"sound_header_alone", true, Cut::kHeaderAlone, 0},
                      CutCase{"video_inside_its_header", false, Cut::kInsideHeader, 0}),
    [](const auto& info) { return std::string(info.param.what); });

// Pictures that came a little faster than their sound (a camera that sent
// those it made while nobody watched at once): the rate their sound gives
// is stated as players read rates, so that ffmpeg reads the file whole
// (556 pictures over 22.144 s of sound, a recording seen cut that way).
TEST(AviRecoveryTest, SoundTimedRateIsOnePlayersReadExactly)
{
    TempDir dir;
    const Written w = WriteFinished(dir.path(), true, 556, 177152);
    ASSERT_TRUE(w.layout.errors.empty());
    avitest::WriteFile(dir / "a-1.avi.tmp", CutAt(w, Cut::kAtChunkEnd));
    EXPECT_EQ(1, avirecovery::RecoverTempFiles(dir.path(), 0));
    const avitest::AviLayout layout = avitest::CheckAviLayout(dir / "a-1.avi");
    EXPECT_EQ(556u, layout.videoFrames);
    EXPECT_EQ((avi::FrameRate{301, 12}), (avi::FrameRate{layout.frameRate, layout.frameScale}));
    EXPECT_EQ("", mp4test::DecodeErrors(dir / "a-1.avi"));
}

TEST(AviRecoveryTest, PlayerGridRates)
{
    struct Case {
        avi::FrameRate in, out;
    };
    for (const Case& c : {Case{{17375, 692}, {301, 12}}, Case{{25, 1}, {25, 1}}, Case{{120000, 10999}, {131, 12}},
                          Case{{1, 6}, {1, 6}}, Case{{60, 1}, {60, 1}}, Case{{454, 10}, {45, 1}},
                          Case{{30000, 1001}, {30, 1}}, Case{{0, 1}, {0, 1}}})
        EXPECT_EQ(c.out, avi::PlayerGridRate(c.in)) << c.in.rate << "/" << c.in.scale;
}

// A finished file whose folder refused its name gets it; one whose name is
// taken, and anything that is no record file, stay as they are.
TEST(AviRecoveryTest, FinishedFilesAreNamedAndOthersLeftAlone)
{
    TempDir dir;
    const Written w = WriteFinished(dir.path(), false);
    avitest::WriteFile(dir / "a-1.avi.tmp", w.finished);
    avitest::WriteFile(dir / "b-1.avi.tmp", w.finished);
    avitest::WriteFile(dir / "b-1.avi", {1, 2, 3});
    avitest::WriteFile(dir / "c-1.avi.tmp", {'R', 'I', 'F', 'F'});
    fs::create_directories(dir / "deep/1/2/3");
    avitest::WriteFile(dir / "deep/1/2/3/d-1.avi.tmp", w.finished);

    qelmtest::ProgramLogFile log(dir / "program.log");
    EXPECT_EQ(1, avirecovery::RecoverTempFiles(dir.path(), 3));
    EXPECT_EQ(w.finished, avitest::ReadFile(dir / "a-1.avi"));
    EXPECT_EQ(1, log.Count(dir / "a-1.avi named at last"));
    EXPECT_EQ(w.finished, avitest::ReadFile(dir / "b-1.avi.tmp"));
    EXPECT_EQ(1, log.Count("b-1.avi.tmp left as it is: its name is taken"));
    EXPECT_TRUE(fs::exists(dir / "c-1.avi.tmp"));
    EXPECT_EQ(1, log.Count("c-1.avi.tmp left as it is"));
    EXPECT_TRUE(fs::exists(dir / "deep/1/2/3/d-1.avi.tmp")) << "deeper than the recorder writes";
}

} // namespace
