// The device simulator's replays: a device file and a recorder channel's day
// streamed from real source files as replay blocks with their frame headers.
#include "controls/device/device_control.h"
#include "controls/device/sim/device_sim.h"

#include "controls/media_params.h"
#include "tests/controls/device_events_util.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Replays simulated device files and a recorder channel from a short generated clip, and checks
// the blocks, parameters and end events that DeviceControl hands to its sink. The sink copies what
// each callback brings, so a test can wait for enough blocks and look at them afterwards. Each
// test logs in one device and starts a replay by file name, or by channel and start time. Replays
// run on workers, so a stop or the control's end has to join them.
struct Block {
    int32_t id, type;
    std::vector<uint8_t> data;
    MediaFrameHeader header;
};

class ReplaySink : public IgnoredDeviceEvents {
public:
    std::vector<Block> blocks;
    std::vector<std::pair<int32_t, std::string>> params;   // kind, xml
    std::vector<std::pair<int32_t, int32_t>> ends;         // code, channel
    void StatusEvent(int32_t, int32_t type, const char*) override { statuses.push_back(type); }
    void MediaDataRecv(int32_t id, const uint8_t* data, int32_t length, const int32_t* value, int32_t type) override
    {
        Block b{id, type, std::vector<uint8_t>(data, data + length), {}};
        // The header arrives as a pointer to int32_t and is copied bytewise; the sender must
        // supply at least sizeof(MediaFrameHeader) bytes.
        std::memcpy(&b.header, value, sizeof b.header);
        blocks.push_back(std::move(b));
    }
    void MediaParamRecv(int32_t, const char* xml, int32_t kind) override { params.emplace_back(kind, xml); }
    void NvrReplayEnd(int32_t, int32_t code, int32_t channel) override { ends.emplace_back(code, channel); }
    std::vector<int32_t> statuses;

    // Byte 14 of the 20-byte head holds the kind: the tests look for 0 in file replays and 2 in
    // recorder replays. Shorter blocks are skipped, which keeps the index in range. The pointers
    // lead into blocks and can dangle once another block is added, so don't run the event loop
    // while holding them.
    std::vector<const Block*> OfKind(int kind) const
    {
        std::vector<const Block*> out;
        for (const Block& b : blocks)
            if (b.data.size() >= 20 && b.data[14] == kind)
                out.push_back(&b);
        return out;
    }
};

bool ReplayWaitFor(const std::function<bool()>& done, int ms = 20000)
{
    return qelmtest::WaitFor(done, ms);
}

// A 3-second 160x120 H.264 clip at 10 frames a second, a key frame each second.
std::string MakeClip(const std::string& dir, const char* name)
{
    const std::string path = dir + "/" + name;
    // Gives 30 frames, with key frames at 0, 10 and 20. Without B-frames the frames are stored in
    // display order, so their stamps rise from one to the next. Input comes from /dev/null to keep
    // ffmpeg off the terminal.
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 3 -c:v libx264 -g 10 -bf 0 "
                            "-pix_fmt yuv420p '" + path + "' </dev/null";
    EXPECT_EQ(0, std::system(cmd.c_str()));
    return path;
}

class DeviceSimReplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // On failure this leaves SetUp before the control exists; TearDown still runs then, which
        // is one reason for its null check.
        ASSERT_TRUE(dir.isValid());
        clip = MakeClip(dir.path().toStdString(), "clip.mp4");
        DeviceSimulator::Instance().Clear();
        ctrl = std::make_unique<DeviceControl>();
        ctrl->Advise(&sink);
    }
    void TearDown() override
    {
        if (ctrl)
            ctrl->Unadvise();
        ctrl.reset();
        DeviceSimulator::Instance().Clear();
    }
    // Takes the device by value and fills in the address and login, so tests set only what matters
    // to them. The wait accepts any status event and the list is never cleared, so it works for
    // one login per test.
    int32_t Login(SimDevice d)
    {
        d.address = "127.0.0.1";
        d.port = 5000;
        d.user = "admin";
        d.password = "pw";
        DeviceSimulator::Instance().AddDevice(d);
        const int32_t id = ctrl->AddDevice("127.0.0.1", 5000, "admin", "pw");
        EXPECT_TRUE(ReplayWaitFor([&] { return !sink.statuses.empty(); }));
        return id;
    }

    // The folder is deleted with the fixture, after TearDown has ended the control, so the clip
    // outlives any worker reading it.
    QTemporaryDir dir;
    std::string clip;
    ReplaySink sink;
    std::unique_ptr<DeviceControl> ctrl;
};

TEST_F(DeviceSimReplayTest, FileReplaySendsTheSourceParametersAndEveryFrameWithItsHeader)
{
    SimDevice d;
    d.files.push_back({"/mnt/sd1/a.mp4", 1000, "20261210 10:00:00", 3, 1, 'A', clip});
    const int32_t id = Login(d);
    // The answer is 1 when the device allows direct replay, and 0 when it doesn't or the id is
    // unknown.
    ASSERT_EQ(1u, ctrl->Dispatch23(id));
    ASSERT_EQ(0, ctrl->StartFileReplay(id, "/mnt/sd1/a.mp4"));
    ASSERT_TRUE(ReplayWaitFor([&] { return sink.OfKind(0).size() >= 30; }));

    ASSERT_EQ(1u, sink.params.size());
    EXPECT_EQ(1, sink.params[0].first);
    const std::string xml = sink.params[0].second;
    // 12 is the length of "<VideoParam>", so a is where the Base64 text begins. It holds the bytes
    // of a VideoParam struct, and the size is checked before they are copied into one.
    const size_t a = xml.find("<VideoParam>") + 12, b = xml.find("</VideoParam>");
    const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(xml.substr(a, b - a)));
    ASSERT_EQ(int(sizeof(VideoParam)), raw.size());
    VideoParam v;
    std::memcpy(&v, raw.data(), sizeof v);
    EXPECT_STREQ("H264", v.codecName);
    EXPECT_EQ(160, v.width);
    EXPECT_EQ(120, v.height);
    EXPECT_NE(std::string::npos, xml.find("<VideoSeconds>3</VideoSeconds>"));

    const auto video = sink.OfKind(0);
    EXPECT_EQ(30u, video.size());
    EXPECT_EQ(4, video[0]->type);
    // Annex B after the 20-byte head, a key frame first, stamps rising by 100 ms.
    const std::vector<uint8_t>& first = video[0]->data;
    // Makes the reads up to index 23 valid. The start code may be 00 00 01 or 00 00 00 01.
    ASSERT_GT(first.size(), 24u);
    EXPECT_TRUE(first[20] == 0 && first[21] == 0 && (first[22] == 1 || (first[22] == 0 && first[23] == 1)));
    EXPECT_EQ(1, video[0]->header.keyFrame);
    // Key frames come every ten frames, so the second one cannot be a key frame.
    EXPECT_EQ(0, video[1]->header.keyFrame);
    for (size_t i = 1; i < video.size(); ++i)
        EXPECT_NEAR(video[i - 1]->header.timeStamp + 100, video[i]->header.timeStamp, 1) << i;
}

TEST_F(DeviceSimReplayTest, StopEndsTheStreamAndDestructionJoinsARunningReplay)
{
    SimDevice d;
    d.files.push_back({"/mnt/sd1/a.mp4", 1000, "20261210 10:00:00", 3, 1, 'A', clip});
    d.files.push_back({"/mnt/sd1/b.mp4", 1000, "20261210 11:00:00", 3, 1, 'A', clip});
    const int32_t id = Login(d);
    ASSERT_EQ(0, ctrl->StartFileReplay(id, "/mnt/sd1/a.mp4"));
    ASSERT_TRUE(ReplayWaitFor([&] { return !sink.OfKind(0).empty(); }));
    ctrl->ControlReplay(id, 7, 0);  // returns once the worker is gone
    // Its last blocks are queued events by now: deliver them, however late.
    QCoreApplication::sendPostedEvents();
    const size_t stopped = sink.blocks.size();
    ReplayWaitFor([] { return false; }, 500);  // a block the stop let through would show here
    EXPECT_EQ(stopped, sink.blocks.size());
    // The whole clip would give 30 blocks, so fewer shows that the stop cut the stream short.
    EXPECT_LT(stopped, 30u);

    // A replay still running when the control goes away.
    ASSERT_EQ(0, ctrl->StartFileReplay(id, "/mnt/sd1/b.mp4"));
    ASSERT_TRUE(ReplayWaitFor([&] { return sink.blocks.size() > stopped; }));
    // With the control gone, the short wait that follows lets events still queued run, where one
    // that reached for the destroyed control could show up.
    ctrl->Unadvise();
    ctrl.reset();
    ReplayWaitFor([] { return false; }, 100);
}

TEST_F(DeviceSimReplayTest, DirectReplayIsOnUnlessTheDeviceSaysOtherwise)
{
    SimDevice d;
    d.directReplay = false;
    const int32_t id = Login(d);
    EXPECT_EQ(0u, ctrl->Dispatch23(id));
    EXPECT_EQ(0u, ctrl->Dispatch23(id + 100));
}

TEST_F(DeviceSimReplayTest, RecorderReplayStreamsTheChannelsFilesStampedInMsOfTheDayThenEnds)
{
    SimDevice d;
    d.type = 4;
    d.channels = 4;
    // Channel 2 has two 3-second files with a 7-second gap between them; the file on channel 3
    // must not get in.
    d.files.push_back({"/c2/a.mp4", 1000, "20261210 10:00:00", 3, 2, 'A', clip});
    d.files.push_back({"/c2/b.mp4", 1000, "20261210 10:00:10", 3, 2, 'A', clip});
    d.files.push_back({"/c3/x.mp4", 1000, "20261210 10:00:00", 3, 3, 'A', clip});
    const int32_t id = Login(d);
    ASSERT_EQ(0, ctrl->StartNvrReplay(id, 2, "20261210100001"));
    ctrl->ControlNvrReplay(id, 2, 4, 8, nullptr);  // x8
    ASSERT_TRUE(ReplayWaitFor([&] { return !sink.ends.empty(); }));
    // Code 7 with channel 2 is the end that comes by itself once the channel's files are through.
    EXPECT_EQ(std::make_pair(7, 2), sink.ends[0]);
    ASSERT_FALSE(sink.params.empty());
    EXPECT_EQ(4, sink.params[0].first);

    const auto video = sink.OfKind(2);
    // Starting a second in leaves 20 frames of the first file and 30 of the second, 50 in all; 40
    // allows for some missing.
    ASSERT_GE(video.size(), 40u);
    // From the key frame at 10:00:01 through the second file.
    EXPECT_DOUBLE_EQ(36001000.0, video.front()->header.timeStamp);
    // 10:00:10 is 36,010,000 ms into the day, so the last frame comes from the second file. That
    // file ends at 10:00:13, hence the bound of 36,013,000 below.
    EXPECT_GE(video.back()->header.timeStamp, 36010000.0);
    for (const Block* b : video)
        EXPECT_LT(b->header.timeStamp, 36013000.0);
}

TEST_F(DeviceSimReplayTest, RecorderRefusesAReplayDuringADownloadByTime)
{
    SimDevice d;
    d.type = 4;
    d.files.push_back({"/c1/a.mp4", 1000, "20261210 10:00:00", 3, 1, 'A', clip});
    const int32_t id = Login(d);
    // Sets the mark by hand in place of a real download. The same call succeeds once it is
    // cleared, so the mark alone caused the -6.
    DeviceSimulator::Instance().SetActivity("127.0.0.1", 5000, DeviceSimulator::kActivityTimeDownload, true);
    EXPECT_EQ(-6, ctrl->StartNvrReplay(id, 1, "20261210100000"));
    DeviceSimulator::Instance().SetActivity("127.0.0.1", 5000, DeviceSimulator::kActivityTimeDownload, false);
    EXPECT_EQ(0, ctrl->StartNvrReplay(id, 1, "20261210100000"));
    // The start sets the replay's own mark before it returns, and command 7, the stop, has cleared
    // it by its return; neither check waits.
    EXPECT_TRUE(DeviceSimulator::Instance().HasActivity("127.0.0.1", 5000, DeviceSimulator::kActivityNvrReplay));
    ctrl->ControlNvrReplay(id, 1, 7, 0, nullptr);
    EXPECT_FALSE(DeviceSimulator::Instance().HasActivity("127.0.0.1", 5000, DeviceSimulator::kActivityNvrReplay));
}

} // namespace
