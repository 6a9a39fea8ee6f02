// YUV rows to BGRA against the BT.601 formula and against swscale's
// conversion, which pictures were converted with before: every pixel, both
// ranges, every tail length.
#include "controls/picture/yuv_rgb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

// Converts the same pseudo-random picture with YuvToBgraRow and with swscale and compares the
// colours byte by byte. A difference of 3 is allowed against swscale, 2 against the formula worked
// in floating point, and none in alpha, which must be 255. The widths lie around 16 and 32 pixels
// and end in a long even and a long odd row, so that full blocks and leftovers both occur in each
// range.
TEST(YuvToBgra, MatchesSwscaleOnEveryPixel)
{
    unsigned seed = 7;
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The result
    // comes from bit 16 upwards because the low bits of such a generator repeat after few steps.
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    for (const bool fullRange : {false, true}) {
        for (const int n : {1, 2, 15, 16, 17, 31, 32, 33, 1672, 1673}) {
            SCOPED_TRACE(testing::Message() << n << " pixels, " << (fullRange ? "full" : "limited") << " range");
            // One chroma sample serves two pixels, rounded up: 15 pixels need 8 samples, the last
            // one for a single pixel.
            const int c = (n + 1) / 2;
            // Two rows, so swscale takes one chroma row for both; extremes
            // first, then noise.
            std::vector<uint8_t> y(static_cast<size_t>(2 * n)), u(static_cast<size_t>(c)), v(static_cast<size_t>(c));
            for (int x = 0; x < 2 * n; ++x)
                y[size_t(x)] = x < 4 ? uint8_t(x % 2 ? 255 : 0) : next();
            for (int x = 0; x < c; ++x) {
                u[size_t(x)] = x < 2 ? uint8_t(x ? 255 : 0) : next();
                v[size_t(x)] = x < 2 ? uint8_t(x ? 0 : 255) : next();
            }
            // swscale writes both rows, 8 * n bytes, while ours holds only the first; the 64 bytes
            // are spare room behind them.
            std::vector<uint8_t> ours(size_t(4 * n)), ref(size_t(8 * n) + 64);
            qelm::YuvToBgraRow(y.data(), u.data(), v.data(), ours.data(), n, fullRange);
            // The J format is swscale's full-range variant of the same 4:2:0 layout, so the
            // reference follows fullRange too.
            SwsContext* sws = sws_getContext(n, 2, fullRange ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P, n, 2,
                                             AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
            ASSERT_TRUE(sws);
            const uint8_t* src[4] = {y.data(), u.data(), v.data(), nullptr};
            int srcStride[4] = {n, c, c, 0};
            uint8_t* dst[4] = {ref.data(), nullptr, nullptr, nullptr};
            int dstStride[4] = {4 * n, 0, 0, 0};
            sws_scale(sws, src, srcStride, 0, 2, dst, dstStride);
            sws_freeContext(sws);
            // swscale's last pixels of short odd rows are not its vector
            // code's: compare where it converts in whole blocks.
            int worst = 0;
            // For n = 15 this checks 14 pixels, or 56 bytes; for n = 1 it checks none, and the
            // formula below covers what is left out.
            for (int i = 0; i < 4 * (n % 2 && n < 64 ? n - 1 : n); ++i)
                worst = std::max(worst, std::abs(int(ours[size_t(i)]) - int(ref[size_t(i)])));
            EXPECT_LE(worst, 3);
            int exact = 0;
            for (int x = 0; x < n; ++x) {
                // Limited-range luma runs from 16 to 235: 16 gives 0 and 235 gives 255. Noise
                // outside that range overshoots and is clamped below.
                const double l = fullRange ? y[size_t(x)] : (y[size_t(x)] - 16) * 255.0 / 219;
                const double cu = (u[size_t(x / 2)] - 128) * (fullRange ? 1.0 : 255.0 / 224);
                const double cv = (v[size_t(x / 2)] - 128) * (fullRange ? 1.0 : 255.0 / 224);
                // Blue, green, red, in the byte order of BGRA, so that k indexes both arrays.
                const double want[3] = {l + 1.772 * cu, l - 0.344136 * cu - 0.714136 * cv, l + 1.402 * cv};
                for (int k = 0; k < 3; ++k) {
                    const int w = int(std::lround(std::clamp(want[k], 0.0, 255.0)));
                    exact = std::max(exact, std::abs(int(ours[size_t(4 * x + k)]) - w));
                }
            }
            EXPECT_LE(exact, 2);
            for (int x = 0; x < n; ++x)
                ASSERT_EQ(ours[size_t(4 * x + 3)], 255) << x;
        }
    }
}
