// CMP4Writer's read side: positioning by second and key frame, times and
// lengths, files made by ffmpeg, small buffers, damaged files.
#include "controls/media_params.h"
#include "media/mp4_writer.h"
#include "mp4/mp4.h"
#include "tests/media/media_test_util.h"
#include "tests/mp4/mp4_box_util.h"

#include <gtest/gtest.h>

using namespace mp4test;

namespace {

// One read from the file. `size` holds the last return value of `ReadOneFrame`, so zero means
// nothing was left and a negative value is an error; in both cases of a failed size query `data`
// stays empty.
struct ReadFrame {
    int size = 0;
    int isVideo = 0;
    int64_t ts = 0;
    int64_t duration = 0;
    int key = 0;
    std::vector<uint8_t> data;
};

// Reads one frame in two steps: a call with a null buffer returns the size and leaves the position
// alone, then a second call copies the bytes and moves on. Tests that check positions rely on this
// advancing by exactly one frame.
ReadFrame Next(CMP4Writer& r)
{
    ReadFrame f;
    int len = 0;
    f.size = r.ReadOneFrame(f.isVideo, nullptr, len, f.ts, f.duration, f.key);
    if (f.size <= 0)
        return f;
    f.data.resize(size_t(f.size));
    // `len` goes in as the capacity of the buffer, so it must be set again after the size query,
    // which ran with zero.
    len = f.size;
    f.size = r.ReadOneFrame(f.isVideo, f.data.data(), len, f.ts, f.duration, f.key);
    return f;
}

// The next video frame (audio frames in between are read and dropped).
ReadFrame NextVideo(CMP4Writer& r)
{
    // The limit keeps a reader that never reaches video or the end from hanging the test. A
    // recording here has only 100 audio frames, so the limit is not met in normal use.
    for (int i = 0; i < 1000; ++i) {
        ReadFrame f = Next(r);
        if (f.size <= 0 || f.isVideo)
            return f;
    }
    return ReadFrame{};
}

// 4 s of H.264 (key frames every 25) and G.711, recorded by CMP4Writer.
std::string Recording(const std::string& dir, bool withVideo = true, bool withAudio = true)
{
    // The name depends on the tracks, so different kinds of recording can share one directory,
    // while a second call with the same tracks writes the same file again.
    const std::string name = dir + (withVideo ? (withAudio ? "/av.mp4" : "/v.mp4") : "/a.mp4");
    const auto aus = SplitStream(mp4test::Streams::Get().H264(), "h264");
    // 320 bytes of 8 kHz mu-law last 40 ms, the same as one video frame at 25 per second, so both
    // tracks can use the time `i * 40`.
    const auto pcm = SplitRaw(mp4test::Streams::Get().Mulaw(), 320);
    VideoParam v = H264Param();
    AudioParam a = G711Param();
    CMP4Writer w;
    EXPECT_EQ(0, w.OpenWrite(name.c_str(), withVideo ? &v : nullptr, withAudio ? &a : nullptr));
    // 100 frames of 40 ms give the 4 s the tests expect. With a key frame every 25 frames, the key
    // frames fall at 0, 1000, 2000 and 3000 ms.
    for (size_t i = 0; i < 100; ++i) {
        if (withVideo)
            w.WriteOneFrame(1, aus[i].data.data(), int(aus[i].data.size()), int64_t(i) * 40, aus[i].key);
        if (withAudio)
            w.WriteOneFrame(0, pcm[i].data.data(), 320, int64_t(i) * 40, 1);
    }
    // The file only gets its final name when it is closed, so this must come before a test opens
    // the returned name.
    w.CloseFile();
    return name;
}

TEST(Mp4ReaderTest, SeeksAndKeyFrameMoves)
{
    TempDir dir;
    const std::string name = Recording(dir.path());
    CMP4Writer r;
    EXPECT_EQ(-1, r.SeekToFile(0)) << "not open";
    EXPECT_EQ(-1, r.MoveNextKeyFrame());
    EXPECT_EQ(-1, r.GetAllTime());
    EXPECT_EQ(0, r.GetTimeScale());
    VideoParam vp{};
    AudioParam ap{};
    // A null video parameter is refused with -1 even for a good file, and the same object can
    // still open the file afterwards.
    EXPECT_EQ(-1, r.OpenRead(name.c_str(), nullptr, &ap));
    ASSERT_EQ(0, r.OpenRead(name.c_str(), &vp, &ap));
    EXPECT_EQ(4, r.GetAllTime());
    EXPECT_EQ(0, r.GetNowTime());
    EXPECT_EQ(90000, r.GetTimeScale());
    EXPECT_EQ(25, vp.frameRate);
    EXPECT_GT(vp.bitRate, 0);

    // At equal times the video frame comes first.
    ReadFrame f = Next(r);
    EXPECT_EQ(1, f.isVideo);
    EXPECT_EQ(0, f.ts);
    EXPECT_EQ(1, f.key);
    EXPECT_EQ(40, f.duration);
    f = Next(r);
    EXPECT_EQ(0, f.isVideo);
    EXPECT_EQ(0, f.ts);
    EXPECT_EQ(40, f.duration);

    // Seeking takes whole seconds, while frame times are in milliseconds. Second 1 is exactly
    // frame 25, a key frame, so the next video frame read must have time 1000.
    ASSERT_EQ(0, r.SeekToFile(1));
    EXPECT_EQ(1, r.GetNowTime());
    f = Next(r);
    EXPECT_EQ(1, f.isVideo);
    EXPECT_EQ(1000, f.ts);
    EXPECT_EQ(1, f.key);
    f = Next(r);
    EXPECT_EQ(0, f.isVideo);
    EXPECT_EQ(1000, f.ts) << "audio is positioned at the same second";

    ASSERT_EQ(0, r.SeekToFile(0));
    EXPECT_EQ(0, NextVideo(r).ts);
    // Next key frame: from frame 0 to 25, then 50.
    ASSERT_EQ(0, r.MoveNextKeyFrame());
    // Reading frame 25 leaves the video position at frame 26. The move back below therefore finds
    // frame 25 again rather than frame 0.
    f = NextVideo(r);
    EXPECT_EQ(1000, f.ts);
    EXPECT_EQ(1, f.key);
    // Back onto the key frame just read: the frame after it is not a sync sample.
    ASSERT_EQ(0, r.MovePrevKeyFrame());
    EXPECT_EQ(1000, NextVideo(r).ts);
    // The position is at frame 26 again, so the next two moves reach frames 50 and 75. After frame
    // 75 is read, only frames 76 to 99 remain and none of them is a key frame.
    ASSERT_EQ(0, r.MoveNextKeyFrame());
    EXPECT_EQ(2000, NextVideo(r).ts);
    ASSERT_EQ(0, r.MoveNextKeyFrame());
    EXPECT_EQ(3000, NextVideo(r).ts);
    EXPECT_EQ(-1, r.MoveNextKeyFrame()) << "no key frame after the last one";

    // Past the end: nothing more to read.
    ASSERT_EQ(0, r.SeekToFile(10));
    // At the end a size query returns 0, but a call with a real buffer returns -2. `Next` asks for
    // the size first, so its callers see the end as 0.
    int isVideo = 0, len = 0, key = 0;
    int64_t ts = 0, dur = 0;
    EXPECT_EQ(0, r.ReadOneFrame(isVideo, nullptr, len, ts, dur, key));
    uint8_t byte = 0;
    len = 1;
    EXPECT_EQ(-2, r.ReadOneFrame(isVideo, &byte, len, ts, dur, key));
    // Having run past the end is not final: a seek back to the start still succeeds.
    EXPECT_EQ(0, r.SeekToFile(0));
    r.CloseFile();
    EXPECT_EQ(-1, r.GetNowTime());
}

TEST(Mp4ReaderTest, BufferSizeIsChecked)
{
    TempDir dir;
    const std::string name = Recording(dir.path());
    CMP4Writer r;
    VideoParam vp{};
    AudioParam ap{};
    ASSERT_EQ(0, r.OpenRead(name.c_str(), &vp, &ap));
    int isVideo = 0, len = 0, key = 0;
    int64_t ts = 0, dur = 0;
    const int size = r.ReadOneFrame(isVideo, nullptr, len, ts, dur, key);
    ASSERT_GT(size, 100);
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    // One byte too few is the closest failing case. The call must report the needed size through
    // `len` and leave the position where it was, so that a caller can enlarge its buffer and try
    // again.
    len = size - 1;
    EXPECT_EQ(-2, r.ReadOneFrame(isVideo, buf.data(), len, ts, dur, key));
    EXPECT_EQ(size, len) << "the size needed is reported";
    len = size;
    EXPECT_EQ(size, r.ReadOneFrame(isVideo, buf.data(), len, ts, dur, key)) << "the position did not move";
    EXPECT_EQ(1, isVideo);
}

TEST(Mp4ReaderTest, RecordLengths)
{
    TempDir dir;
    CMP4Writer r;
    // The length is found by opening the file, and the result is in whole seconds. The failures
    // are kept apart: -1 for a null name, -2 for a file that cannot be opened, -3 for a file with
    // no usable track.
    EXPECT_EQ(4, r.GetRecordTimeFromFile(Recording(dir.path()).c_str()));
    EXPECT_EQ(4, r.GetAllTime()) << "the file stays open for reading";
    EXPECT_EQ(4, r.GetRecordTimeFromFile(Recording(dir.path(), false, true).c_str())) << "audio only";
    EXPECT_EQ(-1, r.GetRecordTimeFromFile(nullptr));
    EXPECT_EQ(-2, r.GetRecordTimeFromFile((dir / "missing.mp4").c_str()));
    // A file with neither track.
    const std::string empty = dir / "empty.mp4";
    // Creating and closing at once leaves a file that opens but holds no tracks, which separates
    // the -3 case from the -2 of a missing file.
    MP4Close(MP4CreateProviderEx(empty.c_str()));
    EXPECT_EQ(-3, r.GetRecordTimeFromFile(empty.c_str()));
    VideoParam vp{};
    AudioParam ap{};
    EXPECT_EQ(-3, r.OpenRead(empty.c_str(), &vp, &ap));
    EXPECT_EQ(-2, r.OpenRead((dir / "missing.mp4").c_str(), &vp, &ap));

    // Audio only: key-frame moves step through the audio.
    ASSERT_EQ(0, r.OpenRead(Recording(dir.path(), false, true).c_str(), &vp, &ap));
    // An empty codec name is how the caller learns that a track is absent.
    EXPECT_EQ(0, vp.codecName[0]);
    EXPECT_STREQ("G711", ap.codecName);
    // The audio frames lie at 0, 40 and 80 ms. Reading the first leaves the position at 40, and
    // the move goes one further to 80. After that frame is read, the move back returns to 80.
    EXPECT_EQ(0, Next(r).ts);
    EXPECT_EQ(0, r.MoveNextKeyFrame());
    EXPECT_EQ(80, Next(r).ts);
    EXPECT_EQ(0, r.MovePrevKeyFrame());
    EXPECT_EQ(80, Next(r).ts);
}

// Files that ffmpeg muxed open and read back as Annex-B.
TEST(Mp4ReaderTest, OpensFilesMadeByFfmpeg)
{
    TempDir dir;
    mp4test::Streams& s = mp4test::Streams::Get();
    struct Case {
        std::string args;
        const char* video;
        const char* audio;
        int rate, channels;
    } cases[] = {
        {"-i '" + s.H264() + "' -i '" + s.Aac(16000, 1) + "'", "H264", "AAC", 16000, 1},
        {"-i '" + s.H265() + "' -i '" + s.Aac(32000, 2) + "' -tag:v hvc1", "H265", "AAC", 32000, 2},
        {"-i '" + s.H265() + "' -tag:v hev1", "H265", "", 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = dir / ("ff" + std::to_string(n++) + ".mp4");
        const auto mux = mp4test::Run("ffmpeg -nostdin -v error -y " + c.args + " -c copy -f mp4 '" + name + "'");
        ASSERT_EQ(0, mux.status) << mux.err;
        // ffprobe prints one line for each packet of either track, so the number of newlines is
        // the number of frames the reader has to deliver.
        const auto packets = mp4test::Run("ffprobe -v error -show_entries packet=codec_type -of csv=p=0 '" + name + "'");
        const size_t expected = size_t(std::count(packets.out.begin(), packets.out.end(), '\n'));
        CMP4Writer r;
        VideoParam vp{};
        AudioParam ap{};
        ASSERT_EQ(0, r.OpenRead(name.c_str(), &vp, &ap)) << name;
        EXPECT_STREQ(c.video, vp.codecName);
        EXPECT_STREQ(c.audio, ap.codecName);
        EXPECT_EQ(176, vp.width);
        EXPECT_EQ(25, vp.frameRate);
        // A rate of 0 in the table marks a file without audio, where there is no rate or channel
        // count to compare.
        if (c.rate) {
            EXPECT_EQ(c.rate, ap.sampleRate);
            EXPECT_EQ(c.channels, ap.channels);
        }
        size_t frames = 0;
        int64_t last = INT64_MIN;
        // The loop also stops on an error, and the frame count compared after it is what shows a
        // reader that stopped early.
        for (ReadFrame f = Next(r); f.size > 0; f = Next(r)) {
            ++frames;
            if (f.isVideo) {
                ASSERT_GE(f.data.size(), 5u);
                EXPECT_EQ(0, memcmp(f.data.data(), "\0\0\0\1", 4));
                EXPECT_FALSE(NalUnits(f.data).empty());
            }
            // Times may step back by at most 1 ms between frames: after 41, a frame at 40 passes
            // and one at 39 fails.
            EXPECT_GE(f.ts + 1, last);
            last = f.ts;
        }
        EXPECT_EQ(expected, frames) << name;
    }
}

// Damaged files: every reader call fails cleanly or reads what is there.
TEST(Mp4ReaderTest, DamagedFiles)
{
    TempDir dir;
    const std::string good = Recording(dir.path());
    const auto bytes = ReadFile(good);
    // The log level is global to the library. It is silenced because damaged input is expected
    // here, and set back at the end for the tests that follow.
    MP4LogSetLevel(MP4_LOG_NONE);
    // Writes the bytes to a file and runs the whole read side over it, returning the number of
    // frames read, or 0 when the file does not open. The results of the seeks and moves are
    // ignored, since on damaged input only getting through them matters.
    const auto walk = [&](const std::vector<uint8_t>& b) {
        const std::string name = dir / "bad.mp4";
        WriteFile(name, b);
        CMP4Writer r;
        VideoParam vp{};
        AudioParam ap{};
        if (r.OpenRead(name.c_str(), &vp, &ap) != 0)
            return 0;
        int frames = 0;
        // Damaged tables can claim far more samples than exist, so the walk is cut off at 1000
        // frames; the good file has 200.
        for (ReadFrame f = Next(r); f.size > 0 && frames < 1000; f = Next(r))
            ++frames;
        r.SeekToFile(2);
        r.MoveNextKeyFrame();
        r.MovePrevKeyFrame();
        r.GetAllTime();
        r.GetNowTime();
        r.GetTimeScale();
        Next(r);
        return frames;
    };
    // The undamaged file is the control: 100 video and 100 audio frames.
    EXPECT_EQ(200, walk(bytes));
    const boxtest::Box moov = boxtest::Find(bytes, "moov");
    // Cuts the file at every eleventh byte from the start of `moov`, so that tables and box
    // headers end at many different places.
    for (size_t len = moov.offset; len < bytes.size(); len += 11)
        walk(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(len)));
    // A fixed seed makes each round damage the same bits on every run, so a failure can be
    // repeated. The unsigned multiplication wraps, which is well defined.
    uint32_t seed = 99;
    for (int round = 0; round < 200; ++round) {
        auto b = bytes;
        for (int k = 0; k < 4; ++k) {
            seed = seed * 1103515245 + 12345;
            // Flips one bit inside `moov`: the upper bits of the seed choose the byte and three
            // lower ones the bit, 0 to 7. Each round starts from a fresh copy, so damage does not
            // build up.
            b[moov.offset + (seed >> 8) % moov.size] ^= uint8_t(1 << ((seed >> 3) & 7));
        }
        walk(b);
    }
    // Zero time scales: the reader falls back to its defaults.
    auto zero = bytes;
    for (const char* path : {"moov.trak[0].mdia.mdhd", "moov.trak[1].mdia.mdhd"}) {
        const boxtest::Box mdhd = boxtest::Find(zero, path);
        // A size of zero means there is no such box, and the write below would then hit an
        // unrelated place.
        ASSERT_NE(0u, mdhd.size);
        // In a version 0 `mdhd` the time scale follows the version and flags and two 4-byte times,
        // hence offset 12.
        boxtest::PutBe32(zero, mdhd.payload() + 12, 0);
    }
    EXPECT_EQ(200, walk(zero));
    MP4LogSetLevel(MP4_LOG_ERROR);
}

} // namespace
