// What a record file states of a stream's parameter sets, and the pace of
// files begun when that changes.
#include "media/param_switch_pace.h"
#include "media/mp4ext/nal_units.h"
#include "tests/media/media_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Encoded {
    std::vector<uint8_t> sps;
    std::vector<uint8_t> config;   // the first picture's sets, Annex-B
};

// The parameter sets of one picture that ffmpeg encodes with these options.
Encoded EncodeOne(const std::string& name, const std::string& size, const std::string& options, bool h265)
{
    const std::string path = mp4test::Streams::Get().Make(
        "format-" + name + (h265 ? ".hevc" : ".h264"),
        "-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v 1 " + options + (h265 ? " -f hevc" : " -f h264"));
    Encoded e;
    if (path.empty())
        return e;
    std::vector<std::vector<uint8_t>> sets;
    for (const auto& unit : mp4test::NalUnits(mp4test::ReadFile(path))) {
        const int type = h265 ? mp4test::H265Type(unit) : mp4test::H264Type(unit);
        if (h265 ? (type >= 32 && type <= 34) : (type == 7 || type == 8))
            sets.push_back(unit);
        if (type == (h265 ? 33 : 7) && e.sps.empty())
            e.sps = unit;
    }
    e.config = mp4test::AnnexB(sets);
    return e;
}

struct FormatCase {
    const char* name;
    const char* size;
    const char* options;
    bool h265;
    nal::PictureFormat want;
};

const FormatCase kFormats[] = {
    {"qcif", "176x144", "-c:v libx264 -preset ultrafast", false, {66, 1, 8, 8, 176, 144}},
    {"cropped", "642x362", "-c:v libx264", false, {100, 1, 8, 8, 642, 362}},
    {"1080", "1920x1080", "-c:v libx264 -preset ultrafast", false, {66, 1, 8, 8, 1920, 1080}},
    {"interlaced", "320x240", "-c:v libx264 -x264-params interlaced=1", false, {100, 1, 8, 8, 320, 240}},
    {"matrices", "320x240", "-c:v libx264 -x264-params cqm=jvt", false, {100, 1, 8, 8, 320, 240}},
    {"422-10bit", "320x240", "-c:v libx264 -pix_fmt yuv422p10le", false, {122, 2, 10, 10, 320, 240}},
    {"444", "322x242", "-c:v libx264 -pix_fmt yuv444p", false, {244, 3, 8, 8, 322, 242}},
    {"hevc", "642x362", "-c:v libx265 -x265-params log-level=error", true, {1, 1, 8, 8, 642, 362}},
    {"hevc-10bit", "320x240", "-c:v libx265 -pix_fmt yuv420p10le -x265-params log-level=error", true,
     {2, 1, 10, 10, 320, 240}},
};

TEST(PictureFormat, ReadsWhatTheSpsSaysOfItsPictures)
{
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        const Encoded e = EncodeOne(c.name, c.size, c.options, c.h265);
        ASSERT_FALSE(e.sps.empty());
        nal::PictureFormat f;
        ASSERT_TRUE(nal::ReadPictureFormat(e.sps.data(), e.sps.size(), c.h265, f));
        EXPECT_EQ(f.profile, c.want.profile);
        EXPECT_EQ(f.chromaFormat, c.want.chromaFormat);
        EXPECT_EQ(f.bitDepthLuma, c.want.bitDepthLuma);
        EXPECT_EQ(f.bitDepthChroma, c.want.bitDepthChroma);
        EXPECT_EQ(f.width, c.want.width);
        EXPECT_EQ(f.height, c.want.height);
        // Cut before its size, it reads none.
        EXPECT_FALSE(nal::ReadPictureFormat(e.sps.data(), 6, c.h265, f));
    }
    const uint8_t pps[] = {0x68, 0xce, 0x38, 0x80};
    nal::PictureFormat f;
    EXPECT_FALSE(nal::ReadPictureFormat(pps, sizeof pps, false, f)) << "not an SPS";
}

VideoParam ParamsOf(const Encoded& e, int width, int height)
{
    VideoParam v{};
    strcpy(v.codecName, "H264");
    v.width = width;
    v.height = height;
    v.frameRate = 25;
    memcpy(v.config, e.config.data(), std::min(e.config.size(), sizeof v.config));
    v.configLength = int16_t(std::min(e.config.size(), sizeof v.config));
    return v;
}

// Sets of other bytes for the same pictures state the same; another size,
// profile or codec does not, nor sets against none.
TEST(PictureFormat, ParametersStateAlikeByTheirPicturesNotTheirBytes)
{
    const Encoded plain = EncodeOne("plain", "320x240", "-c:v libx264", false);
    const Encoded vui = EncodeOne("vui709", "320x240", "-c:v libx264 -color_primaries bt709", false);
    const Encoded id = EncodeOne("sps1", "320x240", "-c:v libx264 -x264-params sps-id=1", false);
    const Encoded larger = EncodeOne("larger", "640x480", "-c:v libx264", false);
    const Encoded baseline = EncodeOne("baseline", "320x240", "-c:v libx264 -profile:v baseline", false);
    for (const Encoded* e : {&plain, &vui, &id, &larger, &baseline})
        ASSERT_FALSE(e->sps.empty());
    ASSERT_NE(plain.sps, vui.sps);
    ASSERT_NE(plain.sps, id.sps);

    struct Pair {
        const char* name;
        const Encoded& other;
        bool alike;
    };
    const Pair pairs[] = {{"VUI colour description", vui, true},
                          {"set id", id, true},
                          {"size", larger, false},
                          {"profile", baseline, false}};
    const VideoParam mine = ParamsOf(plain, 320, 240);
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(qelm::SpsStateAlike(plain.sps, p.other.sps, false), p.alike);
        EXPECT_EQ(qelm::VideoStatedAlike(mine, ParamsOf(p.other, 320, 240)), p.alike);
    }
    EXPECT_TRUE(qelm::SpsStateAlike({}, plain.sps, false)) << "no SPS is no evidence";
    VideoParam other = ParamsOf(vui, 320, 240);
    other.width = 640;
    EXPECT_FALSE(qelm::VideoStatedAlike(mine, other)) << "the size the stream gives";
    other = ParamsOf(vui, 320, 240);
    strcpy(other.codecName, "H265");
    EXPECT_FALSE(qelm::VideoStatedAlike(mine, other));
    other.configLength = 0;
    strcpy(other.codecName, "H264");
    EXPECT_FALSE(qelm::VideoStatedAlike(mine, other)) << "sets against none";
    VideoParam mpeg4 = mine, mpeg4b = ParamsOf(vui, 320, 240);
    strcpy(mpeg4.codecName, "MPEG4");
    strcpy(mpeg4b.codecName, "MPEG4");
    EXPECT_FALSE(qelm::VideoStatedAlike(mpeg4, mpeg4b)) << "other codecs by their bytes";
}

// Changes at the given times (ms): which begin their files at once.
struct PaceCase {
    const char* name;
    std::vector<int64_t> changes;
    std::vector<bool> atOnce;
};

TEST(ParamSwitchPace, AFewChangesBeginFilesAtOnceThenOneEveryTenSeconds)
{
    const PaceCase cases[] = {
        {"once", {0}, {true}},
        {"twice, 5 s apart", {0, 5000}, {true, true}},
        {"three times within a second", {0, 400, 800}, {true, true, true}},
        {"four times within a second", {0, 40, 80, 120}, {true, true, true, false}},
        {"every 5 s", {0, 5000, 10000, 15000, 20000, 25000, 30000},
         {true, true, true, true, true, false, true}},
        {"a burst, then 10 s later", {0, 40, 80, 10080, 10120}, {true, true, true, true, false}},
    };
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        qelm::ParamSwitchPace pace;
        for (size_t i = 0; i < c.changes.size(); ++i)
            EXPECT_EQ(pace.Change(1000000 + c.changes[i]), c.atOnce[i]) << "change " << i;
    }
    // A waiting change is due once the hold runs out.
    qelm::ParamSwitchPace pace;
    for (int64_t t : {0, 40, 80, 120})
        pace.Change(t);
    EXPECT_TRUE(pace.Waiting());
    EXPECT_FALSE(pace.Due(5000));
    EXPECT_TRUE(pace.Due(10000));
    pace.Began(10000);
    EXPECT_FALSE(pace.Waiting());
    EXPECT_FALSE(pace.Change(10040)) << "the burst is spent";
}

// A file takes the pictures of its own format whatever their sets' bytes;
// a key picture of another leaves its group out, counted.
TEST(PictureParamFilter, LeavesOutTheGroupsOfOtherPicturesAndCountsThem)
{
    const Encoded plain = EncodeOne("plain", "320x240", "-c:v libx264", false);
    const Encoded vui = EncodeOne("vui709", "320x240", "-c:v libx264 -color_primaries bt709", false);
    const Encoded larger = EncodeOne("larger", "640x480", "-c:v libx264", false);
    qelm::PictureParamFilter filter;
    EXPECT_TRUE(filter.Takes(true, vui.sps, plain.sps, false));
    EXPECT_TRUE(filter.Takes(false, {}, plain.sps, false));
    EXPECT_FALSE(filter.Takes(true, larger.sps, plain.sps, false));
    EXPECT_FALSE(filter.Takes(false, {}, plain.sps, false));
    EXPECT_TRUE(filter.Takes(true, plain.sps, plain.sps, false));
    EXPECT_EQ(filter.TakeLeftOut(), 2);
    EXPECT_EQ(filter.TakeLeftOut(), 0);
}

} // namespace
