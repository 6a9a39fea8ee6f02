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

// The parameter sets of one picture that ffmpeg encodes with these options;
// with asProfile, its H.264 SPS names that profile_idc.
Encoded EncodeOne(const std::string& name, const std::string& size, const std::string& options, bool h265,
                  int asProfile = 0)
{
    const std::string path = mp4test::Streams::Get().Make(
        "format-" + name + (h265 ? ".hevc" : ".h264"),
        "-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v 1 " + options + (h265 ? " -f hevc" : " -f h264"));
    Encoded e;
    if (path.empty())
        return e;
    std::vector<uint8_t> stream = mp4test::ReadFile(path);
    if (asProfile)
        stream = mp4test::WithH264Profile(stream, asProfile);
    std::vector<std::vector<uint8_t>> sets;
    for (const auto& unit : mp4test::NalUnits(stream)) {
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
    int asProfile = 0;   // the SPS rewritten to name this profile_idc
};

// Every profile whose SPS carries the chroma format, bit depths and scaling
// matrices: x264 writes 100, 110, 122 and 244; the others have the same
// syntax, so a High SPS renamed is one of theirs (and 144, the 2005 High
// 4:4:4, a High 4:4:4 Predictive one renamed).
constexpr const char* kHigh = "-c:v libx264 -pix_fmt yuv420p";
constexpr const char* kHigh444 = "-c:v libx264 -preset ultrafast -pix_fmt yuv444p";
constexpr const char* kHigh444x10 = "-c:v libx264 -pix_fmt yuv444p10le";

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
    {"420-10bit", "320x240", "-c:v libx264 -pix_fmt yuv420p10le", false, {110, 1, 10, 10, 320, 240}},
    {"high444-as144", "322x242", kHigh444, false, {144, 3, 8, 8, 322, 242}, 144},
    {"high444-as144-640", "640x480", kHigh444, false, {144, 3, 8, 8, 640, 480}, 144},
    {"high-as144", "320x240", kHigh, false, {144, 1, 8, 8, 320, 240}, 144},
    {"high444-10bit-as144", "640x480", kHigh444x10, false, {144, 3, 10, 10, 640, 480}, 144},
    {"high-as44", "320x240", kHigh, false, {44, 1, 8, 8, 320, 240}, 44},
    {"high-as83", "320x240", kHigh, false, {83, 1, 8, 8, 320, 240}, 83},
    {"high-as86", "320x240", kHigh, false, {86, 1, 8, 8, 320, 240}, 86},
    {"high-as118", "320x240", kHigh, false, {118, 1, 8, 8, 320, 240}, 118},
    {"high-as128", "320x240", kHigh, false, {128, 1, 8, 8, 320, 240}, 128},
    {"high-as138", "320x240", kHigh, false, {138, 1, 8, 8, 320, 240}, 138},
    {"high-as139", "320x240", kHigh, false, {139, 1, 8, 8, 320, 240}, 139},
    {"high-as134", "320x240", kHigh, false, {134, 1, 8, 8, 320, 240}, 134},
    {"high-as135", "320x240", kHigh, false, {135, 1, 8, 8, 320, 240}, 135},
};

TEST(PictureFormat, ReadsWhatTheSpsSaysOfItsPictures)
{
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        const Encoded e = EncodeOne(c.name, c.size, c.options, c.h265, c.asProfile);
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

// Cameras of the 2005 High 4:4:4 (144), whose sets carry the chroma fields:
// two sizes are two kinds of pictures, sets of other bytes for the same
// pictures are not.
TEST(PictureFormat, TheSizesOfTheOldHigh444ProfileTellItsPicturesApart)
{
    const Encoded small = EncodeOne("high444-10bit-as144-small", "320x240", kHigh444x10, false, 144);
    const Encoded large = EncodeOne("high444-10bit-as144-large", "640x480", kHigh444x10, false, 144);
    const Encoded vui = EncodeOne("high444-10bit-as144-vui", "320x240",
                                  std::string(kHigh444x10) + " -color_primaries bt709", false, 144);
    for (const Encoded* e : {&small, &large, &vui})
        ASSERT_FALSE(e->sps.empty());
    ASSERT_NE(small.sps, vui.sps);
    EXPECT_FALSE(qelm::SpsStateAlike(small.sps, large.sps, false));
    EXPECT_FALSE(qelm::VideoStatedAlike(ParamsOf(small, 320, 240), ParamsOf(large, 320, 240)));
    EXPECT_TRUE(qelm::SpsStateAlike(small.sps, vui.sps, false));
    EXPECT_TRUE(qelm::VideoStatedAlike(ParamsOf(small, 320, 240), ParamsOf(vui, 320, 240)));
}

// The size the pull found by decoding the pictures outranks what their sets
// read to: sets it contradicts, or that do not read, are alike only to
// their own bytes; a size it has not told is no evidence.
TEST(PictureFormat, TheSizeThePullFoundOutranksTheSetsReading)
{
    const Encoded plain = EncodeOne("plain", "320x240", "-c:v libx264", false);
    const Encoded vui = EncodeOne("vui709", "320x240", "-c:v libx264 -color_primaries bt709", false);
    ASSERT_FALSE(plain.sps.empty());
    ASSERT_FALSE(vui.sps.empty());
    const std::vector<uint8_t> cut(plain.sps.begin(), plain.sps.begin() + 6);
    using P = qelm::PulledSps;
    struct Pair {
        const char* name;
        P a, b;
        bool alike;
    };
    const Pair pairs[] = {
        {"both read to the pulled size", {plain.sps, 320, 240}, {vui.sps, 320, 240}, true},
        {"a size not told yet", {plain.sps}, {vui.sps, 320, 240}, true},
        {"pulled sizes that differ", {plain.sps, 320, 240}, {plain.sps, 640, 480}, false},
        {"readings the pull contradicts", {plain.sps, 640, 480}, {vui.sps, 640, 480}, false},
        {"one reading the pull contradicts", {plain.sps, 320, 240}, {vui.sps, 640, 480}, false},
        {"its own bytes", {plain.sps, 640, 480}, {plain.sps, 640, 480}, true},
        {"sets that do not read", {cut, 320, 240}, {plain.sps, 320, 240}, false},
        {"no SPS", {{}, 640, 480}, {plain.sps, 320, 240}, true},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(qelm::SpsStateAlike(p.a, p.b, false), p.alike);
        EXPECT_EQ(qelm::SpsStateAlike(p.b, p.a, false), p.alike);
    }
    // The pull's blocks: sets of a size their block contradicts are a change.
    EXPECT_FALSE(qelm::VideoStatedAlike(ParamsOf(plain, 640, 480), ParamsOf(vui, 640, 480)));
    EXPECT_TRUE(qelm::VideoStatedAlike(ParamsOf(plain, 640, 480), ParamsOf(plain, 640, 480)));
    EXPECT_TRUE(qelm::VideoStatedAlike(ParamsOf(plain, 0, 0), ParamsOf(vui, 0, 0))) << "no size found yet";
}

// The sink's record of what the pull told with each SPS: the latest size,
// none while it found none, and only the latest sets a camera brought.
TEST(PulledSizes, KeepsTheSizeThePullToldWithEachOfTheLatestSets)
{
    const Encoded plain = EncodeOne("plain", "320x240", "-c:v libx264", false);
    const Encoded larger = EncodeOne("larger", "640x480", "-c:v libx264", false);
    ASSERT_FALSE(plain.sps.empty());
    ASSERT_FALSE(larger.sps.empty());
    qelm::PulledSizes pulled;
    EXPECT_FALSE(pulled.Knows(plain.sps));
    EXPECT_EQ(pulled.Of(plain.sps).width, 0);
    EXPECT_FALSE(pulled.ReportsSets());
    pulled.Told(ParamsOf(plain, 320, 240));
    EXPECT_TRUE(pulled.ReportsSets());
    pulled.Told(ParamsOf(larger, 0, 0));
    EXPECT_TRUE(pulled.Knows(larger.sps));
    EXPECT_EQ(pulled.Of(plain.sps).width, 320);
    EXPECT_EQ(pulled.Of(plain.sps).height, 240);
    EXPECT_EQ(pulled.Of(larger.sps).width, 0) << "none found yet";
    pulled.Told(ParamsOf(larger, 640, 480));
    EXPECT_EQ(pulled.Of(larger.sps).width, 640);
    pulled.NoWord(larger.sps);
    EXPECT_EQ(pulled.Of(larger.sps).width, 640) << "what it told stays";
    VideoParam mpeg4 = ParamsOf(plain, 640, 480);
    strcpy(mpeg4.codecName, "MPEG4");
    pulled.Told(mpeg4);
    EXPECT_EQ(pulled.Of(plain.sps).width, 320) << "no SPS of another codec";
    EXPECT_FALSE(pulled.ReportsSets()) << "its latest block carries none";

    // A camera that makes new sets at every picture.
    std::vector<uint8_t> made;
    for (size_t i = 0; i < qelm::PulledSizes::kKept; ++i) {
        made = {0x67, 0x42, 0x00, 0x1e, uint8_t(i)};
        pulled.NoWord(made);
    }
    EXPECT_TRUE(pulled.Knows(made));
    EXPECT_FALSE(pulled.Knows(plain.sps)) << "the oldest goes";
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
