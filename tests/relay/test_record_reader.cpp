// The reader the relay sessions play recordings through: AVI and MP4 files
// give the same pictures, key frames, seconds and moves, a file that is no
// recording is refused, and a buffer too small for the samples ends a file
// instead of spinning on it.
#include "relay/record_reader.h"
#include "relay_test_util.h"

using namespace relaytest;

namespace {

// Each test writes its recordings into a temporary folder of its own, which goes with the fixture,
// so no test can open a file that another one left.
class RecordReaderTest : public testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = dir.path().toStdString() + "/";
    }
    QTemporaryDir dir;
    std::string root;
};

TEST_F(RecordReaderTest, AviAndMp4RecordingsReadAlike)
{
    WriteAviStream(root + "100000-vv-1.avi", 2);
    WriteMp4Frames(root + "100000-vv-1.mp4", 2, false);
    for (const char* name : {"100000-vv-1.avi", "100000-vv-1.mp4"}) {
        SCOPED_TRACE(name);
        CRecordFileReader reader;
        ASSERT_TRUE(reader.Open(root + name));
        EXPECT_EQ(reader.Seconds(), 2);
        EXPECT_EQ(reader.MediaType(), CRecordFileReader::kVideoOnly);
        EXPECT_STREQ(reader.Video().codecName, "H264");
        EXPECT_EQ(reader.Video().frameRate, 25);
        std::vector<uint8_t> buffer(2 * 1024 * 1024);
        std::vector<int> keys;
        // The start below zero lets a first frame at 0 ms pass the strictly rising time check.
        double last = -1;
        int frames = 0, isVideo = 0, isKey = 0;
        while (reader.ReadFrame(buffer.data(), int(buffer.size()), &isVideo, &isKey) > 0) {
            EXPECT_EQ(isVideo, 1);
            if (isKey)
                keys.push_back(frames);
            EXPECT_GT(reader.FrameTimeMs(), last) << frames;
            last = reader.FrameTimeMs();
            ++frames;
        }
        // Two seconds at 25 frames each give 50 pictures, and the key frames at 0 and 25 are the
        // first picture of each second.
        EXPECT_EQ(frames, 50);
        EXPECT_EQ(keys, (std::vector<int>{0, 25}));

        // To second 1: its key frame comes next.
        reader.SeekToSecond(1);
        ASSERT_GT(reader.ReadFrame(buffer.data(), int(buffer.size()), &isVideo, &isKey), 0);
        EXPECT_EQ(isKey, 1);
        EXPECT_EQ(reader.CurrentSecond(), 1);
        // The reader is back at the key frame of second 0, yet the move goes on to the one after
        // it, so the read gives picture 25, which lies in second 1.
        reader.SeekToSecond(0);
        reader.MoveNextKeyFrame();
        ASSERT_GT(reader.ReadFrame(buffer.data(), int(buffer.size()), &isVideo, &isKey), 0);
        EXPECT_EQ(isKey, 1);
        EXPECT_EQ(reader.CurrentSecond(), 1);
    }
}

TEST_F(RecordReaderTest, WhatIsNoRecordingIsRefused)
{
    pbtest::WriteBytes(root + "bytes.mp4", 100);
    pbtest::WriteBytes(root + "empty.avi", 0);
    pbtest::WriteBytes(root + "empty.mp4", 0);
    WriteMp4Frames(root + "renamed.avi", 1, false); // an MP4 named as an AVI
    for (const char* name : {"bytes.mp4", "empty.avi", "empty.mp4", "missing.mp4", "renamed.avi"}) {
        CRecordFileReader reader;
        EXPECT_FALSE(reader.Open(root + name)) << name;
        // A refused file must leave the reader closed too, not half open.
        EXPECT_FALSE(reader.IsOpen()) << name;
    }
}

TEST_F(RecordReaderTest, SamplesLargerThanTheBufferEndTheFile)
{
    WriteMp4Frames(root + "100000-av-1.mp4", 2, true);
    CRecordFileReader reader;
    ASSERT_TRUE(reader.Open(root + "100000-av-1.mp4"));
    EXPECT_EQ(reader.MediaType(), CRecordFileReader::kAudioVideo);
    EXPECT_STREQ(reader.Audio().codecName, "G711");
    // Sixteen bytes are meant to be too few for the samples. The loop passes over kSkipped
    // results, and its cap of 10000 calls turns a reader that never ends into a failed check
    // instead of a hung test.
    uint8_t small[16];
    int isVideo = 0, isKey = 0, calls = 0, n = 0;
    while ((n = reader.ReadFrame(small, int(sizeof small), &isVideo, &isKey)) == CRecordFileReader::kSkipped &&
           calls < 10000)
        ++calls;
    EXPECT_LE(n, 0);
    EXPECT_NE(n, CRecordFileReader::kSkipped);
    EXPECT_LT(calls, 1000);
}

} // namespace
