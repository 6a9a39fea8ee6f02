// The pictures' plane scaler: its vector steps against the one-sample
// arithmetic, the rows it may read, and the sizes it takes.
#include "controls/picture/plane_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The output sample by sample: the centre of output i sits at
// (i + 0.5) * src / dst - 0.5 source samples, rounded to a 64th.
// One output row sample by sample: the centre of output i sits at
// (i + 0.5) * src / dst - 0.5 source samples, rounded to a 64th; rows are
// blended first, then columns, each rounded.
void At(int i, int src, int dst, int& first, int& weight)
{
    long long pos = ((2LL * i + 1) * src * 64 + dst) / (2LL * dst) - 32;
    pos = std::max(pos, 0LL);
    first = int(pos >> 6);
    weight = int(pos & 63);
    if (first >= src - 1) {
        first = src - 1;
        weight = 0;
    }
}

std::vector<uint8_t> ExpectedRow(const uint8_t* p, int srcW, int srcH, int dstW, int dstH, int y)
{
    int fy, wy;
    At(y, srcH, dstH, fy, wy);
    std::vector<uint8_t> blended(p + size_t(fy) * size_t(srcW), p + size_t(fy + 1) * size_t(srcW));
    if (wy)
        for (int c = 0; c < srcW; ++c)
            blended[size_t(c)] = qelm::PlaneScaler::Blend(blended[size_t(c)], p[size_t(fy + 1) * size_t(srcW) + size_t(c)], wy);
    if (srcW == dstW)
        return blended;
    std::vector<uint8_t> row(static_cast<size_t>(dstW));
    for (int x = 0; x < dstW; ++x) {
        int fx, wx;
        At(x, srcW, dstW, fx, wx);
        row[size_t(x)] = qelm::PlaneScaler::Blend(blended[size_t(fx)], blended[size_t(std::min(fx + 1, srcW - 1))], wx);
    }
    return row;
}

} // namespace

TEST(PlaneScaler, VectorStepsMatchTheSampleArithmetic)
{
    struct Case {
        int srcW, srcH, dstW, dstH;
    };
    // Fitted 1080p and sub-stream panes, exactly half, odd and tiny sizes,
    // enlargements, one side unchanged.
    const Case cases[] = {{1920, 1080, 1672, 940}, {960, 540, 836, 470}, {640, 360, 476, 268}, {640, 360, 320, 180},
                          {35, 17, 18, 9},        {17, 16, 9, 16},      {352, 288, 1000, 800}, {5, 3, 640, 360},
                          {704, 576, 704, 400},   {1, 1, 3, 2},         {33, 7, 31, 7},        {64, 2, 32, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " to " << c.dstW << "x" << c.dstH);
        ASSERT_TRUE(qelm::PlaneScaler::Suits(c.srcW, c.srcH, c.dstW, c.dstH));
        // One block whose last row ends at the allocation's end: a read past
        // the plane is caught by the address sanitizer.
        std::unique_ptr<uint8_t[]> block(new uint8_t[size_t(c.srcW) * size_t(c.srcH)]);
        unsigned seed = 12345u + unsigned(c.srcW);
        for (size_t i = 0; i < size_t(c.srcW) * size_t(c.srcH); ++i) {
            seed = seed * 1103515245u + 12345u;
            block[i] = uint8_t(seed >> 16);
        }
        qelm::PlaneScaler scaler;
        ASSERT_TRUE(scaler.Plan(c.srcW, c.srcH, c.dstW, c.dstH));
        std::vector<uint8_t> out(size_t(c.dstW) * size_t(c.dstH), 0xcd);
        scaler.Scale(block.get(), c.srcW, out.data(), c.dstW);
        int wrong = 0;
        for (int y = 0; y < c.dstH; ++y) {
            const std::vector<uint8_t> want = ExpectedRow(block.get(), c.srcW, c.srcH, c.dstW, c.dstH, y);
            for (int x = 0; x < c.dstW; ++x)
                if (out[size_t(y) * size_t(c.dstW) + size_t(x)] != want[size_t(x)] && ++wrong <= 5)
                    ADD_FAILURE() << "at " << x << "," << y;
        }
        EXPECT_EQ(wrong, 0);
        // A second picture of the same sizes reuses the plan.
        ASSERT_TRUE(scaler.Plan(c.srcW, c.srcH, c.dstW, c.dstH));
        std::vector<uint8_t> again(out.size());
        scaler.Scale(block.get(), c.srcW, again.data(), c.dstW);
        EXPECT_EQ(again, out);
    }
}

TEST(PlaneScaler, FlatPlanesStayFlat)
{
    // A flat plane scales to itself, black and white included (the weights
    // sum to exactly one).
    for (const uint8_t v : {uint8_t(0), uint8_t(16), uint8_t(235), uint8_t(255)}) {
        std::vector<uint8_t> src(size_t(1920) * 1080, v);
        qelm::PlaneScaler scaler;
        ASSERT_TRUE(scaler.Plan(1920, 1080, 1000, 562));
        std::vector<uint8_t> out(size_t(1000) * 562);
        scaler.Scale(src.data(), 1920, out.data(), 1000);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [v](uint8_t o) { return o == v; })) << int(v);
    }
}

TEST(PlaneScaler, RefusesShrinkingBelowHalf)
{
    struct Case {
        int srcW, srcH, dstW, dstH;
        bool suits;
    };
    const Case cases[] = {{1920, 1080, 960, 540, true},  {1920, 1080, 959, 540, false}, {1920, 1080, 960, 539, false},
                          {640, 360, 238, 134, false},   {0, 360, 10, 10, false},       {640, 360, 0, 10, false},
                          {641, 361, 321, 181, true}};
    for (const Case& c : cases) {
        qelm::PlaneScaler scaler;
        EXPECT_EQ(qelm::PlaneScaler::Suits(c.srcW, c.srcH, c.dstW, c.dstH), c.suits)
            << c.srcW << "x" << c.srcH << " to " << c.dstW << "x" << c.dstH;
        EXPECT_EQ(scaler.Plan(c.srcW, c.srcH, c.dstW, c.dstH), c.suits);
    }
}
