// Tests of the AVI record file reader: round trips through the writer, the
// per-second key table, crafted and damaged files, key-frame rules, and the
// record control's files read back as the record search reads them.
#include "media/avi_reader.h"

#include "controls/avi/avi_record.h"
#include "platform/clock.h"
#include "tests/controls/avi_test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

using namespace avitest;

namespace {

// One chunk as the tests compare it. WriteAvi fills it from what it handed to the writer and
// ReadAll from what the reader gave back. An audio chunk carries key = true on both sides, since
// that is how the reader is expected to report it.
struct Chunk {
    bool video;
    bool key;
    std::vector<uint8_t> data;
};

// Writes a file with the writer; returns the chunks as the file holds them
// (the first video chunk with the configuration in front). With stepMs, each
// picture comes that long after the last by the program's clock, and the
// file stays open 20 s after the last.
std::vector<Chunk> WriteAvi(const std::string& path, const char* codec, const std::vector<Frame>& video,
                            const std::vector<Frame>& audio, int rate = 25, const std::vector<uint8_t>& config = {},
                            int scale = 0, int stepMs = 0)
{
    // Value-initialized, so the strncpy below, which stops one byte short of the array, leaves a
    // terminated name.
    AviVideoDesc v{};
    strncpy(v.codec, codec, sizeof(v.codec) - 1);
    v.width = 176;
    v.height = 144;
    v.frameRate = rate;
    v.frameScale = scale;
    v.bitRate = 256000;
    // The description holds at most 256 bytes of configuration, while the expected first chunk
    // further down takes config whole. Keep config within 256 bytes, or the returned chunks differ
    // from the file.
    if (!config.empty())
        memcpy(v.config, config.data(), std::min<size_t>(config.size(), 256));
    v.configLength = int32_t(std::min<size_t>(config.size(), 256));
    AviAudioDesc a{};
    strcpy(a.codec, "G711");
    a.sampleRate = 8000;
    a.bitsPerSample = 16;
    a.channels = 1;
    if (stepMs > 0) {
        // Freezing makes the program's clock stand still between the steps below, so the pictures
        // lie exactly stepMs apart however long the writes take.
        qelm::ResetTestClock();
        qelm::FreezeTestClock();
    }
    CWriteAviFile w;
    w.SetFileName(0, path.c_str());
    w.SetMediaParam(!audio.empty(), 0, &a, &v);
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which does not compile
    // in a function that returns one. A failure here is reported and the function runs on.
    EXPECT_EQ(w.Start(), 1);
    std::vector<Chunk> chunks;
    // Runs to the longer of the two lists, so one may end before the other. Each turn writes the
    // picture first and then the sound; OddSizedChunksAndSmallBuffers relies on that order when it
    // counts reads.
    for (size_t i = 0; i < std::max(video.size(), audio.size()); ++i) {
        if (i < video.size()) {
            // True until a video chunk has been taken. Audio chunks already in the list do not
            // count, so the configuration goes to the first picture even when sound came before
            // it.
            const bool first = chunks.empty() || std::none_of(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.video; });
            // A frame counts as written only when the writer returns 0. A refused one is left out
            // of the expected chunks, so callers that need all of them check the size of the
            // result.
            if (w.WriteVideoFrame(video[i].key, video[i].data.data(), int(video[i].data.size())) == 0) {
                Chunk c{true, video[i].key, {}};
                if (first)
                    c.data = config;
                c.data.insert(c.data.end(), video[i].data.begin(), video[i].data.end());
                chunks.push_back(std::move(c));
            }
        }
        if (i < audio.size() && w.WriteAudioFrame(audio[i].data.data(), int(audio[i].data.size())) == 0)
            chunks.push_back({false, true, audio[i].data});
        if (stepMs > 0)
            qelm::AdvanceTestClock(std::chrono::milliseconds(stepMs));
    }
    // The wait must not lengthen the recording. With 5 pictures 6 s apart the last comes at 24 s,
    // the loop ends at 30 s and Stop runs at 50 s, yet the length expected of the file is 30 s.
    if (stepMs > 0)
        qelm::AdvanceTestClock(std::chrono::seconds(20));
    EXPECT_EQ(w.Stop(), 1);
    if (stepMs > 0)
        qelm::ResetTestClock();
    return chunks;
}

// Tiny H.264-like frames: an IDR every `gop` frames, P slices between.
std::vector<Frame> FakeH264(size_t n, size_t gop, size_t size = 24)
{
    // Size must be at least 6, since bytes 0 to 5 are overwritten with the start code, the NAL
    // header and the first slice byte. From byte 6 on the fill stays the picture's number, modulo
    // 256, which is how a test tells from buf[6] which picture it got.
    std::vector<Frame> frames;
    for (size_t i = 0; i < n; ++i) {
        Frame f;
        f.key = i % gop == 0;
        f.data.assign(size, uint8_t(i));
        f.data[0] = f.data[1] = f.data[2] = 0;
        f.data[3] = 1;
        f.data[4] = f.key ? 0x65 : 0x41;
        f.data[5] = f.key ? 0x88 : 0x9A; // first_mb 0; I slice / P slice
        frames.push_back(std::move(f));
    }
    return frames;
}

// Stops at the first result that is not a positive size. That includes -3 for a chunk that does
// not fit, so a caller who must know that the data really ended passes last and checks it for -2.
std::vector<Chunk> ReadAll(CReadAviFile& r, int* last = nullptr)
{
    std::vector<Chunk> chunks;
    std::vector<uint8_t> buf(CReadAviFile::kMaxFrameSize);
    while (true) {
        // Start at -1, so that an output the reader leaves unset is not taken for a flag that was
        // set.
        int video = -1, key = -1;
        const int n = r.ReadOneFrame(buf.data(), int(buf.size()), &video, &key);
        if (n <= 0) {
            if (last)
                *last = n;
            break;
        }
        // Copies just the n bytes of this chunk: the buffer is reused and still holds the tail of
        // longer chunks read before.
        chunks.push_back({video == 1, key == 1, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
    }
    return chunks;
}

// Split once, at the first call, and shared by the tests, so the reference stays good for the
// whole run. Tests that need other data copy the frames instead of changing them.
const std::vector<Frame>& H264Frames()
{
    static const std::vector<Frame> f = SplitStream(Streams::Get().H264(4), "h264");
    return f;
}

// 320 bytes are 40 ms of mu-law at 8000 one-byte samples a second, the time of one picture at 25 a
// second. So the sound pairs up with H264Frames one to one.
const std::vector<Frame>& MulawFrames()
{
    static const std::vector<Frame> f = SplitRaw(Streams::Get().Mulaw(4), 320);
    return f;
}

// Overwrites four bytes in place and never grows the vector: at + 4 must not pass its end.
void Patch32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    qelm::StoreLE32(&b[at], v);
}

} // namespace

TEST(AviReader, RoundTripOfARecordingWithAudio)
{
    TempDir dir;
    const std::string path = dir / "rec.avi";
    const auto& video = H264Frames();
    // The expectations below rest on this count: 100 pictures at 25 a second give the 4 s, and
    // second s starts at picture s * 25.
    ASSERT_EQ(video.size(), 100u);
    const std::vector<uint8_t> config = ParameterSets(video[0].data, false);
    ASSERT_FALSE(config.empty());
    const std::vector<Chunk> written = WriteAvi(path, "H264", video, MulawFrames(), 25, config);

    CReadAviFile r;
    ASSERT_EQ(r.Open(path.c_str()), 1);
    EXPECT_FALSE(r.IndexRebuilt());
    // 17 is the type with sound; the files without sound in the other tests give 16.
    EXPECT_EQ(r.GetMediaType(), 17);
    EXPECT_EQ(r.GetAllTime(), 4);
    uint8_t type = 0;
    VideoParam vp;
    AudioParam ap;
    ASSERT_EQ(r.GetMediaParam(&type, &vp, &ap), 0);
    EXPECT_EQ(type, 17);
    EXPECT_STREQ(vp.codecName, "H264");
    EXPECT_EQ(vp.width, 176);
    EXPECT_EQ(vp.height, 144);
    EXPECT_EQ(vp.extra, 0);
    EXPECT_EQ(vp.frameRate, 25);
    EXPECT_EQ(vp.bitRate, 256000);
    ASSERT_EQ(vp.configLength, int16_t(config.size())); // the parameter sets, parsed
    EXPECT_TRUE(std::equal(config.begin(), config.end(), vp.config));
    EXPECT_STREQ(ap.codecName, "G711");
    EXPECT_EQ(ap.sampleRate, 8000);
    EXPECT_EQ(ap.bitsPerSample, 16);
    EXPECT_EQ(ap.channels, 1);
    // GetAudioInfo gives the same two numbers as eight and bitRate. 64000 is 8000 samples of 8
    // bits, the coded rate, although bitsPerSample says 16.
    EXPECT_EQ(ap.extra1, 8);
    EXPECT_EQ(ap.extra2, 64000);

    int last = 0;
    const std::vector<Chunk> read = ReadAll(r, &last);
    // -2 marks the end of the data. It differs from the -1 of a closed reader and the -3 of a
    // chunk that could not be handed out.
    EXPECT_EQ(last, -2);
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i].video, written[i].video);
        EXPECT_EQ(read[i].key, written[i].key);
        EXPECT_EQ(read[i].data, written[i].data);
    }

    // Seeking by the per-second key table.
    std::vector<uint8_t> buf(CReadAviFile::kMaxFrameSize);
    // Out of order on purpose: the seek has to work backwards as well as forwards, and after the
    // reader has run to its end.
    for (int s : {2, 0, 3}) {
        SCOPED_TRACE(s);
        ASSERT_EQ(r.SeekToTime(s), 0);
        EXPECT_EQ(r.GetCurTime(), s);
        int isVideo = 0, key = 0;
        const int n = r.ReadOneFrame(buf.data(), int(buf.size()), &isVideo, &key);
        EXPECT_EQ(isVideo, 1);
        EXPECT_EQ(key, 1);
        // The first chunk of the file has the configuration in front, so second 0 is compared with
        // the written chunk. The later key frames are the stream's pictures unchanged.
        const std::vector<uint8_t>& want = s == 0 ? written[0].data : video[size_t(s) * 25].data;
        ASSERT_EQ(n, int(want.size()));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
        // Once the key frame is read, the cursor's second is that of the next key frame: reading
        // at second 2 leaves 3. After the key frame of second 3 there is none, hence -1.
        EXPECT_EQ(r.GetCurTime(), s + 1 < 4 ? s + 1 : -1);
    }
    // The seconds that can be sought run from 0 to GetAllTime() - 1, so the length itself is
    // already out of range.
    EXPECT_EQ(r.SeekToTime(4), -1);
    EXPECT_EQ(r.SeekToTime(-1), -1);
    ASSERT_EQ(r.SeekToTime(1), 0);
    const double pos1 = r.GetPlayPos();
    EXPECT_EQ(r.MoveNextKeyFrame(), 0);
    EXPECT_EQ(r.GetCurTime(), 2);
    EXPECT_GT(r.GetPlayPos(), pos1);
    EXPECT_LE(r.GetPlayPos(), 1.0);
    ASSERT_EQ(r.SeekToTime(3), 0);
    // No key frame follows the one at second 3, which gives -4 rather than a move to the end.
    EXPECT_EQ(r.MoveNextKeyFrame(), -4);
    EXPECT_EQ(r.Close(), 1);
    // After Close each call answers with its failure value instead of the last file's data: -1
    // from the reads, seeks and parameters, 0.0 from the position.
    EXPECT_EQ(r.ReadOneFrame(buf.data(), int(buf.size()), nullptr, nullptr), -1);
    EXPECT_EQ(r.SeekToTime(0), -1);
    EXPECT_EQ(r.GetPlayPos(), 0.0);
    EXPECT_EQ(r.GetMediaParam(&type, &vp, &ap), -1);
}

// The length is pictures * scale / rate, rounded down but never below 1. 10 pictures at 5/2 last
// 10 * 2 / 5 = 4 s, 30 at 25 last 1 s, and 10 at 25, only 0.4 s, still count as 1. A scale of 0
// given to the writer counts as 1.
TEST(AviReader, SecondCountAndKeyTable)
{
    struct Case {
        size_t chunks;
        int rate;
        int seconds;
        int scale = 0;  // the rate's: pictures every `scale` seconds
    };
    TempDir dir;
    for (const Case& c : {Case{1625, 25, 65}, Case{10, 25, 1}, Case{30, 25, 1}, Case{50, 25, 2}, Case{12, 1, 12},
                          Case{12, 1, 72, 6}, Case{5, 1, 50, 10}, Case{10, 5, 4, 2}, Case{1, 1, 5400, 5400}}) {
        SCOPED_TRACE(std::to_string(c.chunks) + " at " + std::to_string(c.rate) + "/" + std::to_string(c.scale));
        const std::string path = dir / "n.avi";
        // A key frame every c.rate pictures, which is not one for every second once the scale
        // exceeds 1. The single picture of 5400 s has to serve all its seconds.
        WriteAvi(path, "H264", FakeH264(c.chunks, size_t(c.rate)), {}, c.rate, {}, c.scale);
        CReadAviFile r;
        ASSERT_EQ(r.Open(path.c_str()), 1);
        EXPECT_EQ(r.GetMediaType(), 16);
        EXPECT_EQ(r.GetAllTime(), c.seconds);
        // The last second must be seekable even when no key frame starts in it; one further is
        // refused.
        EXPECT_EQ(r.SeekToTime(c.seconds - 1), 0);
        EXPECT_EQ(r.SeekToTime(c.seconds), -1);
    }
}

// RIFF pads a chunk of odd length to an even offset without counting the pad byte. The reader has
// to step over that byte and keep it out of the data, or every chunk after the first odd one is
// misread.
TEST(AviReader, OddSizedChunksAndSmallBuffers)
{
    TempDir dir;
    const std::string path = dir / "odd.avi";
    std::vector<Frame> video = FakeH264(6, 3, 8);
    for (size_t i = 0; i < video.size(); ++i) {
        video[i].data.resize(7 + i * 2); // odd lengths
        video[i].data[5] = video[i].key ? 0x88 : 0x9A;
    }
    // Two sound chunks against six pictures, so the file starts with video of 7 bytes, audio of 5,
    // video of 9, audio of 1, and then holds video alone. The reads with the small buffer below
    // follow this sequence.
    const std::vector<Frame> audio = {{{1, 2, 3, 4, 5}, true}, {{9}, true}};
    const std::vector<Chunk> written = WriteAvi(path, "H264", video, audio);
    CReadAviFile r;
    ASSERT_EQ(r.Open(path.c_str()), 1);
    const std::vector<Chunk> read = ReadAll(r);
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ(read[i].data, written[i].data) << i;

    // A buffer too small for a chunk: -3 and the chunk is passed over.
    ASSERT_EQ(r.SeekToTime(0), 0);
    // Eight bytes hold the first two chunks (7 and 5) but not the third (9).
    uint8_t small[8];
    int video1 = 0, key = 0;
    EXPECT_EQ(r.ReadOneFrame(small, sizeof(small), &video1, &key), 7); // video 0 fits
    EXPECT_EQ(r.ReadOneFrame(small, sizeof(small), &video1, &key), 5); // audio
    EXPECT_EQ(r.ReadOneFrame(small, sizeof(small), &video1, &key), -3); // video 1, 9 bytes
    EXPECT_EQ(r.ReadOneFrame(small, sizeof(small), &video1, &key), 1);  // audio, the next chunk
    // Without a buffer the answer is the same as for one that is too small, whatever length is
    // passed.
    EXPECT_EQ(r.ReadOneFrame(nullptr, 100, &video1, &key), -3);
}

TEST(AviReader, CraftedAndDamagedFiles)
{
    TempDir dir;
    const std::string good = dir / "good.avi";
    std::vector<Frame> video = FakeH264(50, 25, 40);
    video[30].data.assign(600000, 0x11); // a chunk beyond what a reader hands out
    video[30].data[3] = 1;
    video[30].data[4] = 0x41;
    WriteAvi(good, "H264", video, {});
    const std::vector<uint8_t> base = ReadFile(good);
    const size_t movi = avi::kMoviCodeAtV;
    const uint32_t moviSize = qelm::LoadLE32(&base[avi::kMoviSizeAtV]);
    // A RIFF list's size counts from its four-letter code on, so adding it to the position of that
    // code gives the end of the list, where the index begins. The check below makes sure of it
    // before the damage functions patch relative to idx1.
    const size_t idx1 = movi + moviSize;
    ASSERT_EQ(qelm::LoadLE32(&base[idx1]), avi::kIndexCode);

    // What one damaged copy must give: the result of Open, whether the index had to be made anew
    // from the chunks, the video chunks found (the oversized one included) and the length in
    // seconds. For a refused file only open is looked at.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        int open;
        bool rebuilt;
        int videoChunks;
        int seconds;
    };
    // An index that is cut or claims more than the file holds is rebuilt from the chunks, and so
    // is one the movi size no longer leads to. A rate of 0 or -1 reads as 25, so 50 pictures keep
    // their 2 s. The huge rate gives 0 s by division and is raised to 1.
    const std::vector<Case> cases = {
        {"intact", [](auto&) {}, 1, false, 50, 2},
        {"stream count 3", [](auto& b) { Patch32(b, 56, 3); }, 0, false, 0, 0},
        {"stream count 0", [](auto& b) { Patch32(b, 56, 0); }, 0, false, 0, 0},
        {"idx1 size 0xFFFFFFF0", [&](auto& b) { Patch32(b, idx1 + 4, 0xFFFFFFF0); }, 1, true, 50, 2},
        {"idx1 cut short", [&](auto& b) { b.resize(idx1 + 8 + 16 * 10); }, 1, true, 50, 2},
        {"frame rate -1", [](auto& b) { Patch32(b, 132, 0xFFFFFFFF); }, 1, false, 50, 2},
        {"frame rate 0", [](auto& b) { Patch32(b, 132, 0); }, 1, false, 50, 2},
        {"frame rate huge", [](auto& b) { Patch32(b, 132, 0x7FFFFFFF); }, 1, false, 50, 1},
        {"frame scale -1", [](auto& b) { Patch32(b, avi::kVideoScaleAt, 0xFFFFFFFF); }, 1, false, 50, 2},
        {"unfinished",
         [&](auto& b) {
             // Template values, no index, the last chunk cut in the middle.
             Patch32(b, 4, avi::kHeaderSizeV - 8);
             // With no movi size there is nothing to say where the data ends, so the reader must
             // walk the chunks. The resize drops the index and the last 10 bytes before it, which
             // leaves the 40-byte last chunk incomplete: 49 pictures remain, and 49 / 25 rounds
             // down to 1 s.
             Patch32(b, avi::kMoviSizeAtV, 0);
             b.resize(idx1 - 10);
         },
         1, true, 49, 1},
        {"movi size past the end", [&](auto& b) { Patch32(b, avi::kMoviSizeAtV, 0x7FFFFFF0); }, 1, true, 50, 2},
        {"index entries outside the data",
         [&](auto& b) {
             // Index entries are 16 bytes each and start 8 bytes after the idx1 code. Every second
             // one gets an offset beyond the file and is dropped on its own: 25 of 50 pictures
             // stay, 1 s, and the index still counts as usable, not rebuilt.
             for (size_t e = idx1 + 8; e + 16 <= b.size(); e += 16)
                 if (((e - idx1 - 8) / 16) % 2)
                     Patch32(b, e + 8, 0xFFFFFF00);
         },
         1, false, 25, 1},
        {"no movi code", [](auto& b) { Patch32(b, avi::kMoviCodeAtV, avi::FourCC("junk")); }, 0, false, 0, 0},
        {"header cut", [](auto& b) { b.resize(4000); }, 0, false, 0, 0},
        {"87 bytes", [](auto& b) { b.resize(87); }, 0, false, 0, 0},
        {"audio entries only",
         [&](auto& b) {
             // Turns each entry into an audio one. The index is well formed but names no picture,
             // and a file without video is refused.
             for (size_t e = idx1 + 8; e + 16 <= b.size(); e += 16)
                 Patch32(b, e, avi::kAudioChunk);
         },
         0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy of the good file for each case, so that damages do not add up.
        std::vector<uint8_t> b = base;
        c.damage(b);
        const std::string path = dir / "damaged.avi";
        WriteFile(path, b);
        CReadAviFile r;
        ASSERT_EQ(r.Open(path.c_str()), c.open);
        if (!c.open)
            continue;
        EXPECT_EQ(r.IndexRebuilt(), c.rebuilt);
        EXPECT_EQ(r.GetVideoChunks(), c.videoChunks);
        EXPECT_EQ(r.GetAllTime(), c.seconds);
        // Every chunk reads; the big one is passed over with -3.
        std::vector<uint8_t> buf(CReadAviFile::kMaxFrameSize);
        int frames = 0, oversized = 0, n = 0;
        // The bound ends the test should the reader ever stop moving on. In that case n is not -2
        // and the check after the loop fails.
        for (int guard = 0; guard < 1000; ++guard) {
            int video1 = 0, key = 0;
            n = r.ReadOneFrame(buf.data(), int(buf.size()), &video1, &key);
            if (n == -3) {
                ++oversized;
                continue;
            }
            if (n <= 0)
                break;
            ++frames;
        }
        EXPECT_EQ(n, -2);
        if (std::string(c.name) != "index entries outside the data") {
            EXPECT_EQ(oversized, 1);
            // One less than the video chunks: the 600000-byte picture is in the index and in the
            // count but is never handed out.
            EXPECT_EQ(frames, c.videoChunks - 1);
        }
        for (int s = 0; s < r.GetAllTime(); ++s)
            EXPECT_EQ(r.SeekToTime(s), 0);
    }
    CReadAviFile r;
    EXPECT_EQ(r.Open((dir / "missing.avi").c_str()), 0);
    EXPECT_EQ(r.Open(nullptr), 0);
    EXPECT_EQ(r.Open(dir.path().c_str()), 0); // a folder
}

// Files of slow cameras written at their own pace, and of whole rates: the
// reader's length is ffprobe's and the time the pictures cover, a second
// seeks to the key frame at or before the picture shown at that second, and
// the cursor's second is the first that shows it. A header with a scale of
// 0 (another writer's) reads as a scale of 1.
TEST(AviReader, SlowAndFractionalRatesLastTheTimeTheirPicturesCover)
{
    const std::vector<Frame>& video = H264Frames();
    ASSERT_EQ(video.size(), 100u);
    TempDir dir;
    struct Case {
        int stepMs;
        size_t pictures;
        bool zeroScale;
    };
    for (const Case& c : {Case{6000, 5, false}, Case{10000, 5, false}, Case{10000, 30, false}, Case{400, 100, false},
                          Case{1000, 12, false}, Case{40, 100, false}, Case{40, 100, true}}) {
        SCOPED_TRACE(std::to_string(c.pictures) + " pictures " + std::to_string(c.stepMs) + " ms apart" +
                     (c.zeroScale ? ", scale 0" : ""));
        const std::string path = dir / "paced.avi";
        const std::vector<Frame> sent(video.begin(), video.begin() + std::ptrdiff_t(c.pictures));
        ASSERT_EQ(WriteAvi(path, "H264", sent, {}, 25, ParameterSets(video[0].data, false), 0, c.stepMs).size(),
                  c.pictures);
        if (c.zeroScale) {
            std::vector<uint8_t> b = ReadFile(path);
            // 40 ms apart is 25/1, so the scale in the file is already 1. Only because of that may
            // the patched 0, read as 1, leave all the lengths below unchanged.
            ASSERT_EQ(qelm::LoadLE32(&b[avi::kVideoScaleAt]), 1u);
            Patch32(b, avi::kVideoScaleAt, 0);
            WriteFile(path, b);
        }
        // Whole seconds of pictures * stepMs: 100 pictures 400 ms apart cover 40 s, 30 pictures 10
        // s apart cover 300 s.
        const int covered = int(c.pictures * size_t(c.stepMs) / 1000);
        const double probed = std::atof(Probe(path, "v:0", "stream=duration")["duration"].c_str());
        EXPECT_NEAR(probed, covered, covered / 10.0);

        CReadAviFile r;
        ASSERT_EQ(r.Open(path.c_str()), 1);
        EXPECT_EQ(r.GetAllTime(), covered);
        EXPECT_NEAR(r.GetAllTime(), probed, 1);
        VideoParam vp{};
        ASSERT_EQ(r.GetMediaParam(nullptr, &vp, nullptr), 0);
        // The parameter block carries a whole rate only, rounded and at least 1. 400 ms gives 2.5,
        // which lround takes to 3; 6000 ms gives 0.17, which would be 0 and becomes 1. The exact
        // fraction comes from GetFrameRate.
        EXPECT_EQ(vp.frameRate, std::max(1, int(std::lround(1000.0 / c.stepMs))));

        // The picture shown at second s, and the key frame a seek there lands on.
        auto shownAt = [&](int s) { return std::min(c.pictures - 1, size_t(s) * 1000 / size_t(c.stepMs)); };
        // Walks back from a shown picture to its key frame, or to picture 0 if it meets none. At
        // 400 ms a picture, second 11 shows picture 11 * 1000 / 400 = 27; with a key frame at 25
        // the seek lands there.
        auto keyOf = [&](size_t f) {
            while (f > 0 && !video[f].key)
                --f;
            return f;
        };
        std::vector<uint8_t> buf(CReadAviFile::kMaxFrameSize);
        for (int s = 0; s < r.GetAllTime(); ++s) {
            SCOPED_TRACE("second " + std::to_string(s));
            ASSERT_EQ(r.SeekToTime(s), 0);
            // Several seconds can share one key frame, and the cursor then names the earliest of
            // them. At 400 ms, picture 25 appears at 10 s, so a seek to second 11 reports 10:
            // second 9 still shows picture 22, which belongs to an earlier key frame.
            int first = s;
            while (first > 0 && keyOf(shownAt(first - 1)) == keyOf(shownAt(s)))
                --first;
            EXPECT_EQ(r.GetCurTime(), first);
            int isVideo = 0, isKey = 0;
            const int n = r.ReadOneFrame(buf.data(), int(buf.size()), &isVideo, &isKey);
            const std::vector<uint8_t>& want = video[keyOf(shownAt(s))].data;
            // The first chunk has the parameter sets in front, so it is longer than the stream's
            // picture. The comparison takes the last want.size() bytes, and this check keeps its
            // start offset from going negative.
            ASSERT_GE(n, int(want.size()));
            EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + (n - int(want.size()))));
        }
        EXPECT_EQ(r.SeekToTime(r.GetAllTime()), -1);

        // A copy made as the clip cutter makes one, from the reader's
        // description, lasts as long.
        const std::string copy = dir / "copy.avi";
        {
            // The copy is written without pacing, so its length has to come from the rate and
            // scale that GetVideoInfo puts into the description. A rounded whole rate would not
            // do: 2.5 pictures a second taken as 3 would shorten 40 s to 33.
            AviVideoDesc v{};
            r.GetVideoInfo(&v);
            CWriteAviFile w;
            w.SetFileName(0, copy.c_str());
            w.SetMediaParam(0, 0, nullptr, &v);
            ASSERT_EQ(w.Start(), 1);
            // The seeks above left the cursor at the last key frame; without going back, the copy
            // would hold only the end of the file.
            ASSERT_EQ(r.SeekToTime(0), 0);
            int isVideo = 0, isKey = 0;
            for (int n; (n = r.ReadOneFrame(buf.data(), int(buf.size()), &isVideo, &isKey)) > 0;)
                ASSERT_EQ(w.WriteVideoFrame(isKey, buf.data(), n), 0);
            ASSERT_EQ(w.Stop(), 1);
        }
        CReadAviFile again;
        ASSERT_EQ(again.Open(copy.c_str()), 1);
        EXPECT_EQ(again.GetAllTime(), covered);
        EXPECT_EQ(again.GetFrameRate(), r.GetFrameRate());
    }
}

// A header whose picture lasts 68 years: the length stops at the largest
// second, and the table costs nothing per second.
TEST(AviReader, AHugeScaleReadsWithoutATableEntryASecond)
{
    TempDir dir;
    const std::string path = dir / "huge.avi";
    WriteAvi(path, "H264", FakeH264(50, 25), {});
    std::vector<uint8_t> b = ReadFile(path);
    Patch32(b, avi::kVideoScaleAt, 0x7FFFFFFF);
    WriteFile(path, b);
    CReadAviFile r;
    ASSERT_EQ(r.Open(path.c_str()), 1);
    // 50 pictures * 0x7FFFFFFF / 25 is twice INT_MAX, so the length is held at INT_MAX instead of
    // overflowing.
    EXPECT_EQ(r.GetAllTime(), INT_MAX);
    EXPECT_EQ(r.GetFrameRate(), (avi::FrameRate{25, 0x7FFFFFFF}));
    std::vector<uint8_t> buf(1024);
    int video = 0, key = 0;
    // The first and the last second that can be sought. Second INT_MAX - 1 still shows picture 24,
    // whose key frame is picture 0, so both seeks land on the same chunk.
    for (int second : {0, INT_MAX - 1}) {
        ASSERT_EQ(r.SeekToTime(second), 0) << second;
        EXPECT_EQ(r.GetCurTime(), 0) << second; // picture 0 is on screen for 2.7 years
        ASSERT_EQ(r.ReadOneFrame(buf.data(), int(buf.size()), &video, &key), 24);
        EXPECT_EQ(buf[6], 0) << second;
    }
    // The next key frame, picture 25, shows from second INT_MAX on.
    EXPECT_EQ(r.MoveNextKeyFrame(), 0);
    // Picture 25 starts at 25 * 0x7FFFFFFF / 25 s, exactly INT_MAX. That is one past the last
    // second of the range, a place the cursor can reach by moving to the next key frame.
    EXPECT_EQ(r.GetCurTime(), INT_MAX);
    ASSERT_EQ(r.ReadOneFrame(buf.data(), int(buf.size()), &video, &key), 24);
    EXPECT_EQ(buf[6], 25);
}

TEST(AviReader, FramesBeforeTheFirstKeyFrameSeekToTheFirstChunk)
{
    TempDir dir;
    const std::string path = dir / "nokey.avi";
    WriteAvi(path, "H264", FakeH264(60, 25), {});
    std::vector<uint8_t> b = ReadFile(path);
    // The first video entry is not flagged as a key frame.
    const size_t idx1 = avi::kMoviCodeAtV + qelm::LoadLE32(&b[avi::kMoviSizeAtV]);
    // Skips the 8 bytes of the index's code and size, then the 4-byte chunk code of the first
    // entry, and clears that entry's flags. The next flagged picture is number 25.
    Patch32(b, idx1 + 8 + 4, 0);
    WriteFile(path, b);
    CReadAviFile r;
    ASSERT_EQ(r.Open(path.c_str()), 1);
    ASSERT_EQ(r.SeekToTime(0), 0);
    std::vector<uint8_t> buf(1024);
    int video = 0, key = 0;
    EXPECT_EQ(r.ReadOneFrame(buf.data(), int(buf.size()), &video, &key), 24);
    EXPECT_EQ(video, 1);
    EXPECT_EQ(buf[4], 0x65);
}

TEST(AviReader, AudioDescriptionFromTheHeader)
{
    TempDir dir;
    const std::string path = dir / "a.avi";
    WriteAvi(path, "H264", FakeH264(25, 25), {{{1, 2, 3}, true}});
    std::vector<uint8_t> b = ReadFile(path);
    // G.711 is always 8 kHz mono, whatever the header says.
    Patch32(b, 4424, 44100);
    // The channel count is a 16-bit field. The value 2 stays in b for the second half of the test,
    // where it is expected to show.
    qelm::StoreLE16(&b[4422], 2);
    WriteFile(path, b);
    CReadAviFile r;
    ASSERT_EQ(r.Open(path.c_str()), 1);
    AviAudioDesc a{};
    r.GetAudioInfo(&a);
    EXPECT_STREQ(a.codec, "G711");
    EXPECT_EQ(a.sampleRate, 8000);
    EXPECT_EQ(a.channels, 1);
    EXPECT_EQ(a.bitRate, 64000);
    EXPECT_EQ(a.eight, 8);

    // Any other handler is AAC with the header's rate and channels.
    Patch32(b, 4360, avi::FourCC("MP4A"));
    Patch32(b, 4424, 16000);
    WriteFile(path, b);
    // Opens over a file that is still open: the reader must drop the first file's description and
    // take the new one.
    ASSERT_EQ(r.Open(path.c_str()), 1);
    AudioParam ap;
    ASSERT_EQ(r.GetMediaParam(nullptr, nullptr, &ap), 0);
    EXPECT_STREQ(ap.codecName, "AAC");
    EXPECT_EQ(ap.sampleRate, 16000);
    EXPECT_EQ(ap.channels, 2);
    EXPECT_EQ(ap.bitsPerSample, 16);
    EXPECT_EQ(ap.extra1, 8);
    EXPECT_EQ(ap.extra2, 32000);
}

TEST(AviReader, Mpeg4Configuration)
{
    struct Case {
        std::vector<uint8_t> head;
        int open;
        int configLength;
    };
    // The filler 0x22 can form no start code by chance, so the only one in the data is 0, 0, 1, 1
    // at the place set by hand: byte 0 here, byte 10 in late.
    std::vector<uint8_t> vol(40, 0x22);
    vol[0] = vol[1] = 0;
    vol[2] = vol[3] = 1;
    std::vector<uint8_t> late(40, 0x22);
    late[10] = late[11] = 0;
    late[12] = late[13] = 1;
    TempDir dir;
    // The configuration is cut from the front of the first picture, past the start code: 18 bytes
    // when it stands at 0, 29 when it stands at 10. Where the code is absent, as in the last two
    // cases, Open refuses the file.
    for (const Case& c : {Case{vol, 1, 18}, Case{late, 1, 29}, Case{std::vector<uint8_t>(40, 0x22), 0, 0},
                          Case{std::vector<uint8_t>(20, 0), 0, 0}}) {
        const std::string path = dir / "m4.avi";
        WriteAvi(path, "MPEG4", {{c.head, true}}, {});
        CReadAviFile r;
        ASSERT_EQ(r.Open(path.c_str()), c.open);
        if (!c.open)
            continue;
        AviVideoDesc v{};
        r.GetVideoInfo(&v);
        EXPECT_STREQ(v.codec, "MP4V");
        EXPECT_EQ(v.configLength, c.configLength);
        // The stored bytes start at the beginning of the picture and not at the start code, so in
        // late the filler before the code belongs to them.
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.begin() + c.configLength, v.config));
    }
}

TEST(AviReader, KeyFrameRules)
{
    using B = std::vector<uint8_t>;
    struct Case {
        B data;
        bool key;
    };
    const std::vector<Case> h264 = {
        {{0, 0, 0, 1, 0x65, 0x88, 0}, true},                          // IDR
        {{0, 0, 0, 1, 0x67, 0x42, 0}, true},                          // SPS
        {{0, 0, 0, 1, 0x68, 0xCE, 0}, true},                          // PPS
        {{0, 0, 0, 1, 0x41, 0x88, 0}, true},                          // non-IDR I slice (slice_type 7)
        {{0, 0, 0, 1, 0x41, 0xB8, 0}, true},                          // non-IDR I slice (slice_type 2)
        {{0, 0, 0, 1, 0x41, 0x9A, 0}, false},                         // P slice
        {{0, 0, 0, 1, 0x41, 0xEC, 0}, false},                         // P slice whose bits once passed for a key
        {{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0x88}, true},     // delimiter, then IDR
        {{0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x41, 0x9A}, false},    // SEI, then P
        {{0, 0, 1, 0x65, 0x88, 0, 0}, true},                          // 3-byte start code
        {{0, 0, 0, 1, 0x65, 0x88}, false},                            // too short
        {{1, 2, 3, 4, 5, 6, 7, 8}, false},                            // no start code
    };
    // H.265 keeps the NAL type in the six bits above the lowest one: 0x26 >> 1 is 19 and 0x42 >> 1
    // is 33. An H.264 IDR byte, 0x65, gives 50 by that rule, so it is no key frame here.
    const std::vector<Case> h265 = {
        {{0, 0, 0, 1, 0x40, 0x01, 0x0C}, true},                       // VPS (32)
        {{0, 0, 0, 1, 0x42, 0x01, 0x01}, true},                       // SPS (33)
        {{0, 0, 0, 1, 0x26, 0x01, 0xAF}, true},                       // IDR_W_RADL (19)
        {{0, 0, 0, 1, 0x2A, 0x01, 0xAF}, true},                       // CRA (21)
        {{0, 0, 0, 1, 0x02, 0x01, 0xD0}, false},                      // TRAIL_R (1)
        {{0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 0, 1, 0x26, 0x01}, true}, // delimiter, then IDR
        {{0, 0, 0, 1, 0x4E, 0x01, 0x05, 0, 0, 0, 1, 0x02, 0x01}, false}, // SEI, then TRAIL_R
        {{0, 0, 0, 1, 0x65, 0x88, 0}, false},                         // an H.264 IDR is none
    };
    for (size_t i = 0; i < h264.size(); ++i)
        EXPECT_EQ(CReadAviFile::IsH264KeyFrame(h264[i].data.data(), int(h264[i].data.size())), h264[i].key) << i;
    for (size_t i = 0; i < h265.size(); ++i)
        EXPECT_EQ(CReadAviFile::IsH265KeyFrame(h265[i].data.data(), int(h265[i].data.size())), h265[i].key) << i;
    // A null pointer is refused even though the length claims 100 bytes.
    EXPECT_FALSE(CReadAviFile::IsH264KeyFrame(nullptr, 100));
    EXPECT_FALSE(CReadAviFile::IsH265KeyFrame(nullptr, 100));
}

TEST(AviReader, H265RecordingHasKeyFramesAndParameterSets)
{
    const std::vector<Frame> video = SplitStream(Streams::Get().H265(4), "hevc");
    ASSERT_EQ(video.size(), 100u);
    // The flag asks for H.265 parameter sets; the H.264 tests pass false.
    const std::vector<uint8_t> config = ParameterSets(video[0].data, true);
    ASSERT_FALSE(config.empty());
    TempDir dir;
    const std::string path = dir / "hevc.avi";
    WriteAvi(path, "H265", video, {}, 25, config);
    auto v = Probe(path, "v:0", "stream=codec_name,nb_read_frames");
    EXPECT_EQ(v["codec_name"], "hevc");
    EXPECT_EQ(v["nb_read_frames"], "100");
    EXPECT_EQ(DecodeErrors(path), "");

    CReadAviFile r;
    ASSERT_EQ(r.Open(path.c_str()), 1);
    VideoParam vp;
    r.GetMediaParam(nullptr, &vp, nullptr);
    EXPECT_STREQ(vp.codecName, "H265");
    ASSERT_EQ(vp.configLength, int16_t(config.size()));
    EXPECT_TRUE(std::equal(config.begin(), config.end(), vp.config));
    const std::vector<Chunk> read = ReadAll(r);
    ASSERT_EQ(read.size(), 100u);
    // The reader's key flags must agree with the stream's own, picture by picture.
    for (size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ(read[i].key, video[i].key) << i;
}

TEST(AviReader, ReadsTheRecordControlsFiles)
{
    // What the record search does with a recording: its name and its length.
    const auto& video = H264Frames();
    TempDir dir;
    VideoParam vp{};
    // Written with the dot in the codec name; the file must read back as plain H264.
    strcpy(vp.codecName, "H.264");
    vp.width = 176;
    vp.height = 144;
    vp.frameRate = 25;
    const std::vector<uint8_t> config = ParameterSets(video[0].data, false);
    memcpy(vp.config, config.data(), config.size());
    vp.configLength = int16_t(config.size());
    AviRecordControl ctrl;
    ctrl.BeginStream(5);
    ctrl.SetVideoParam(5, reinterpret_cast<const uint8_t*>(&vp), sizeof(vp));
    // The last argument, 2, is the number that ends the file's name, checked below as "-2.avi".
    const int32_t id = ctrl.BeginRecordFile(5, dir.path().c_str(), 0, 0, 1800, 2);
    ASSERT_GT(id, 0);
    for (const Frame& f : video) {
        MediaFrameHeader h{};
        h.keyFrame = f.key;
        ctrl.WriteVideo(5, f.data.data(), int32_t(f.data.size()), reinterpret_cast<const uint8_t*>(&h), 16);
    }
    // While written, the file carries ".tmp": the search never opens it.
    const std::string tmp = ctrl.CurrentFile(id);
    // 19 is the shortest form of the name alone: six characters, "-vv" and the ten of
    // "-2.avi.tmp". It also keeps the substr below within the string. The name has to be asked for
    // before StopRecordFile, which takes the ".tmp" away.
    ASSERT_GE(tmp.size(), 19u);
    EXPECT_EQ(tmp.substr(tmp.size() - 10), "-2.avi.tmp");
    ctrl.StopRecordFile(id);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    // Exactly one file: the finished recording replaces the ".tmp" one instead of standing beside
    // it.
    ASSERT_EQ(names.size(), 1u);
    const std::string& name = names[0];
    EXPECT_EQ(name.substr(6, 3), "-vv");
    EXPECT_EQ(name.substr(name.size() - 6), "-2.avi");
    CReadAviFile r;
    ASSERT_EQ(r.Open((dir / name).c_str()), 1);
    EXPECT_EQ(r.GetAllTime(), 4);
    // No audio parameters were set for the stream, so the recording is of the type without sound.
    EXPECT_EQ(r.GetMediaType(), 16);
    VideoParam back;
    r.GetMediaParam(nullptr, &back, nullptr);
    EXPECT_STREQ(back.codecName, "H264");
    EXPECT_EQ(back.configLength, vp.configLength);
}

TEST(AviReader, AudioOfARecordingLastsAsLongAsItsHeaderSays)
{
    // 4 s of video with 40 ms of 8 kHz mu-law after each frame.
    const auto& video = H264Frames();
    const auto& audio = MulawFrames();
    ASSERT_EQ(video.size(), 100u);
    // The loop below indexes the sound by the picture's number, so there must be at least as many
    // sound chunks as pictures.
    ASSERT_GE(audio.size(), 100u);
    TempDir dir;
    VideoParam vp{};
    strcpy(vp.codecName, "H264");
    vp.width = 176;
    vp.height = 144;
    vp.frameRate = 25;
    const std::vector<uint8_t> config = ParameterSets(video[0].data, false);
    memcpy(vp.config, config.data(), config.size());
    vp.configLength = int16_t(config.size());
    AudioParam ap{};
    strcpy(ap.codecName, "G711");
    ap.sampleRate = 8000;
    ap.bitsPerSample = 16;
    ap.channels = 1;
    AviRecordControl ctrl;
    ctrl.BeginStream(6);
    ctrl.SetVideoParam(6, reinterpret_cast<const uint8_t*>(&vp), sizeof(vp));
    ctrl.SetAudioParam(6, reinterpret_cast<const uint8_t*>(&ap), sizeof(ap));
    const int32_t id = ctrl.BeginRecordFile(6, dir.path().c_str(), 0, 0, 0, 1);
    ASSERT_GT(id, 0);
    for (size_t i = 0; i < video.size(); ++i) {
        MediaFrameHeader h{};
        h.keyFrame = video[i].key;
        const auto* hb = reinterpret_cast<const uint8_t*>(&h);
        ctrl.WriteVideo(6, video[i].data.data(), int32_t(video[i].data.size()), hb, 16);
        // Picture and sound of a turn share one header block.
        ctrl.WriteAudio(6, audio[i].data.data(), int32_t(audio[i].data.size()), hb, 16);
    }
    ctrl.StopRecordFile(id);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    const std::string path = dir / names[0];

    CReadAviFile r;
    ASSERT_EQ(r.Open(path.c_str()), 1);
    AudioParam back{};
    ASSERT_EQ(r.GetMediaParam(nullptr, nullptr, &back), 0);
    size_t bytes = 0;
    for (const Chunk& c : ReadAll(r))
        if (!c.video)
            bytes += c.data.size();
    // 100 chunks of 320 bytes are 32000 bytes, and at 8000 a second exactly 4 s, which is why the
    // comparison may ask for equality.
    const double readSeconds = double(bytes) / back.sampleRate; // mu-law: a byte a sample
    EXPECT_DOUBLE_EQ(readSeconds, 4.0);
    EXPECT_EQ(r.GetAllTime(), 4);
    // The audio stream's length in the header, counted in samples. It must agree with the bytes
    // really stored, or players end the sound early or late.
    const uint32_t length = qelm::LoadLE32(&ReadFile(path)[4388]);
    EXPECT_DOUBLE_EQ(double(length) / back.sampleRate, readSeconds);
    EXPECT_EQ(Probe(path, "a:0", "stream=nb_frames")["nb_frames"], std::to_string(bytes));
}
