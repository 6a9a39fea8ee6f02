/*
 * Resizes 8-bit planes by blending two neighbouring samples along each axis, with weights in
 * 64ths. Plan turns the sizes into source indices and weights for each output, plus shuffle tables
 * for groups of eight, and the scaling methods read those, so a successful Plan must come first.
 * Scale walks the output rows; one that falls between two source rows is blended into a scratch
 * row, then resampled across, by vector groups where the processor has them and singly for the
 * rest. The scratch row belongs to the object, so two threads must not scale through the same one.
 */
#include "controls/plane_scale.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define QELM2_PLANE_SCALE_SSSE3 1
#endif

namespace qelm {

namespace {

constexpr int kGroup = 8;       // outputs per vector step
constexpr int kGroupBytes = 16; // source bytes one step can reach

// Two source rows blended into one; the loop the compiler vectorises, for
// 256-bit lanes too where the processor has them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void BlendRows(const uint8_t* __restrict a, const uint8_t* __restrict b, uint8_t* __restrict d, int n, int weightOfB)
{
    // The weights sum to 64, so the largest sum is 255 * 64 + 32 = 16352, which shifts down to 255
    // and needs no clamp. The 32 rounds to nearest.
    const int wa = 64 - weightOfB;
    for (int x = 0; x < n; ++x)
        d[x] = uint8_t((a[x] * wa + b[x] * weightOfB + 32) >> 6);
}

#ifdef QELM2_PLANE_SCALE_SSSE3
bool HasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

// One group: an unaligned load, a shuffle putting each output's two samples
// side by side, and a multiply-add of them by their weights.
__attribute__((target("ssse3"))) inline __m128i ScaleGroup(const uint8_t* src, int32_t start, const uint8_t* pick,
                                                           const uint8_t* weight)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + start));
    const __m128i pairs = _mm_shuffle_epi8(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pick)));
    // The weights are the signed operand here; at most 64, they fit, and a pair's sum of at most
    // 255 * 64 = 16320 stays clear of 16-bit saturation.
    const __m128i sums = _mm_maddubs_epi16(pairs, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weight)));
    return _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(32)), 6);
}

__attribute__((target("ssse3"))) void ScaleGroups(const uint8_t* src, uint8_t* dst, const int32_t* start,
                                                   const uint8_t* pick, const uint8_t* weight, size_t groups)
{
    size_t g = 0;
    for (; g + 1 < groups; g += 2) {
        const __m128i a = ScaleGroup(src, start[g], pick + g * 16, weight + g * 16);
        const __m128i b = ScaleGroup(src, start[g + 1], pick + (g + 1) * 16, weight + (g + 1) * 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + g * kGroup), _mm_packus_epi16(a, b));
    }
    // An odd group stores only its low 8 bytes; a full 16-byte store could run past the end of the
    // output row.
    if (g < groups) {
        const __m128i last = ScaleGroup(src, start[g], pick + g * 16, weight + g * 16);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + g * kGroup), _mm_packus_epi16(last, last));
    }
}
#endif

} // namespace

bool PlaneScaler::Suits(int srcW, int srcH, int dstW, int dstH)
{
    // Below half size a blend of two neighbours would skip source samples: 1920 to 960 passes,
    // 1920 to 959 does not. The 64-bit products keep large sizes from overflowing.
    return srcW > 0 && srcH > 0 && dstW > 0 && dstH > 0 && int64_t(dstW) * 2 >= srcW && int64_t(dstH) * 2 >= srcH;
}

void PlaneScaler::PlanAxis(Axis& axis, int src, int dst)
{
    axis.first.resize(size_t(dst));
    axis.weight.resize(size_t(dst));
    for (int i = 0; i < dst; ++i) {
        // The output sample's centre in source samples, in 64ths, rounded:
        // (i + 0.5) * src / dst - 0.5.
        int64_t pos = ((int64_t(2 * i + 1) * src * 64) + dst) / (int64_t(2) * dst) - 32;
        // Upscaling puts the first centres left of sample 0: 4 to 8 gives 16 - 32 = -16 for output
        // 0, held at 0.
        pos = std::max<int64_t>(pos, 0);
        int64_t first = pos >> 6;
        int weight = int(pos & 63);
        // At or past the last sample there is no further neighbour. Weight 0 also keeps ScaleRow
        // from reading a row below the plane.
        if (first >= src - 1) {
            first = src - 1;
            weight = 0;
        }
        axis.first[size_t(i)] = int32_t(first);
        axis.weight[size_t(i)] = uint8_t(weight);
    }
}

bool PlaneScaler::Plan(int srcW, int srcH, int dstW, int dstH)
{
    if (!Suits(srcW, srcH, dstW, dstH))
        return false;
    if (srcW == m_srcW && srcH == m_srcH && dstW == m_dstW && dstH == m_dstH)
        return true;
    m_srcW = srcW;
    m_srcH = srcH;
    m_dstW = dstW;
    m_dstH = dstH;
    PlanAxis(m_x, srcW, dstW);
    PlanAxis(m_y, srcH, dstH);
    m_row.assign(size_t(srcW), 0);
    m_groupStart.clear();
    m_groupPick.clear();
    m_groupWeight.clear();
    m_vectorGroups = 0;
    // Groups are built from the left without gaps, because ScaleColumns resumes with single
    // samples at m_vectorGroups * 8. Going from 16 to 8, output 7 starts at sample 14, so its pair
    // ends at offset 15 and the one group fits.
    for (int g = 0; g + kGroup <= dstW; g += kGroup) {
        const int32_t start = m_x.first[size_t(g)];
        // Shrinking to half at most, eight outputs span at most 16 samples;
        // the row's last group may not have all 16 bytes to load.
        if (start + kGroupBytes > srcW ||
            std::min(m_x.first[size_t(g + kGroup - 1)] + 1, srcW - 1) - start >= kGroupBytes)
            break;
        for (int k = 0; k < kGroup; ++k) {
            const int32_t first = m_x.first[size_t(g + k)];
            const int w = m_x.weight[size_t(g + k)];
            m_groupPick.push_back(uint8_t(first - start));
            m_groupPick.push_back(uint8_t(std::min(first + 1, srcW - 1) - start));
            m_groupWeight.push_back(uint8_t(64 - w));
            m_groupWeight.push_back(uint8_t(w));
        }
        m_groupStart.push_back(start);
        ++m_vectorGroups;
    }
    return true;
}

void PlaneScaler::ScaleColumns(const uint8_t* src, uint8_t* dst) const
{
    int x = 0;
#ifdef QELM2_PLANE_SCALE_SSSE3
    if (HasSsse3()) {
        ScaleGroups(src, dst, m_groupStart.data(), m_groupPick.data(), m_groupWeight.data(), m_vectorGroups);
        x = int(m_vectorGroups) * kGroup;
    }
#endif
    for (; x < m_dstW; ++x) {
        const int32_t first = m_x.first[size_t(x)];
        dst[x] = Blend(src[first], src[std::min(first + 1, m_srcW - 1)], m_x.weight[size_t(x)]);
    }
}

void PlaneScaler::ScaleRow(int y, const uint8_t* src, int srcStride, uint8_t* out)
{
    const int32_t first = m_y.first[size_t(y)];
    const int w = m_y.weight[size_t(y)];
    const uint8_t* row = src + size_t(first) * size_t(srcStride);
    if (w) {
        BlendRows(row, row + srcStride, m_row.data(), m_srcW, w);
        row = m_row.data();
    }
    // With equal widths PlanAxis gives output i position 64 * i, weight 0, so the row needs no
    // resampling.
    if (m_srcW == m_dstW)
        memcpy(out, row, size_t(m_dstW));
    else
        ScaleColumns(row, out);
}

void PlaneScaler::Scale(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride)
{
    for (int y = 0; y < m_dstH; ++y)
        ScaleRow(y, src, srcStride, dst + size_t(y) * size_t(dstStride));
}

} // namespace qelm
