#include "controls/picture/plane_scale.h"

#include "controls/picture/cpu_features.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QELM2_PLANE_SCALE_SSSE3 1
#endif

namespace qelm {

namespace {

constexpr int kGroup = 8;       // outputs per vector step
constexpr int kGroupBytes = 16; // source bytes one step can reach

// Two source rows blended into one; the loop the compiler vectorises.
void BlendRowsFrom(const uint8_t* __restrict a, const uint8_t* __restrict b, uint8_t* __restrict d, int x, int n,
                   int weightOfB)
{
    const int wa = 64 - weightOfB;
    for (; x < n; ++x)
        d[x] = uint8_t((a[x] * wa + b[x] * weightOfB + 32) >> 6);
}

#ifdef QELM2_PLANE_SCALE_SSSE3
// 32 samples a step: the two rows' bytes interleaved into pairs, each pair
// multiplied by its two weights and summed in one instruction. Weights are
// at most 64, so they fit the instruction's signed bytes.
__attribute__((target("avx2"))) int BlendRowsAvx2(const uint8_t* a, const uint8_t* b, uint8_t* d, int n,
                                                  int weightOfB)
{
    const __m256i weights = _mm256_set1_epi16(int16_t(((weightOfB & 0xff) << 8) | (64 - weightOfB)));
    const __m256i round = _mm256_set1_epi16(32);
    int x = 0;
    for (; x + 32 <= n; x += 32) {
        const __m256i ra = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x));
        const __m256i rb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x));
        // The unpacks and the pack all stay within 128-bit halves, so the
        // samples come out in order.
        const __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(ra, rb), weights);
        const __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(ra, rb), weights);
        const __m256i out = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, round), 6),
                                                _mm256_srli_epi16(_mm256_add_epi16(hi, round), 6));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), out);
    }
    return x;
}
#endif

void BlendRows(const uint8_t* a, const uint8_t* b, uint8_t* d, int n, int weightOfB)
{
    int x = 0;
#ifdef QELM2_PLANE_SCALE_SSSE3
    if (HasAvx2())
        x = BlendRowsAvx2(a, b, d, n, weightOfB);
#endif
    BlendRowsFrom(a, b, d, x, n, weightOfB);
}

#ifdef QELM2_PLANE_SCALE_SSSE3

// One group: an unaligned load, a shuffle putting each output's two samples
// side by side, and a multiply-add of them by their weights.
__attribute__((target("ssse3"))) inline __m128i ScaleGroup(const uint8_t* src, int32_t start, const uint8_t* pick,
                                                           const uint8_t* weight)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + start));
    const __m128i pairs = _mm_shuffle_epi8(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pick)));
    const __m128i sums = _mm_maddubs_epi16(pairs, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weight)));
    return _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(32)), 6);
}

// Four groups a step: two groups' source bytes side by side in the 128-bit
// halves, which the shuffle and the multiply-add keep apart.
__attribute__((target("avx2"))) inline __m256i ScaleGroupPair(const uint8_t* src, const int32_t* start,
                                                              const uint8_t* pick, const uint8_t* weight)
{
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + start[0]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + start[1])), 1);
    const __m256i pairs = _mm256_shuffle_epi8(bytes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pick)));
    const __m256i sums = _mm256_maddubs_epi16(pairs, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight)));
    return _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(32)), 6);
}

__attribute__((target("avx2"))) size_t ScaleGroupsAvx2(const uint8_t* src, uint8_t* dst, const int32_t* start,
                                                        const uint8_t* pick, const uint8_t* weight, size_t groups)
{
    size_t g = 0;
    for (; g + 4 <= groups; g += 4) {
        const __m256i a = ScaleGroupPair(src, start + g, pick + g * 16, weight + g * 16);
        const __m256i b = ScaleGroupPair(src, start + g + 2, pick + (g + 2) * 16, weight + (g + 2) * 16);
        // The pack interleaves the halves (groups 0, 2, 1, 3): put them in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xd8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + g * kGroup), packed);
    }
    return g;
}

__attribute__((target("ssse3"))) void ScaleGroups(const uint8_t* src, uint8_t* dst, const int32_t* start,
                                                   const uint8_t* pick, const uint8_t* weight, size_t groups)
{
    size_t g = HasAvx2() ? ScaleGroupsAvx2(src, dst, start, pick, weight, groups) : 0;
    for (; g + 1 < groups; g += 2) {
        const __m128i a = ScaleGroup(src, start[g], pick + g * 16, weight + g * 16);
        const __m128i b = ScaleGroup(src, start[g + 1], pick + (g + 1) * 16, weight + (g + 1) * 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + g * kGroup), _mm_packus_epi16(a, b));
    }
    if (g < groups) {
        const __m128i last = ScaleGroup(src, start[g], pick + g * 16, weight + g * 16);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + g * kGroup), _mm_packus_epi16(last, last));
    }
}
#endif

} // namespace

bool PlaneScaler::Suits(int srcW, int srcH, int dstW, int dstH)
{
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
        pos = std::max<int64_t>(pos, 0);
        int64_t first = pos >> 6;
        int weight = int(pos & 63);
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
    ScaleRow(y, src, srcStride, out, m_row.data());
}

void PlaneScaler::ScaleRow(int y, const uint8_t* src, int srcStride, uint8_t* out, uint8_t* scratch) const
{
    const int32_t first = m_y.first[size_t(y)];
    const int w = m_y.weight[size_t(y)];
    const uint8_t* row = src + size_t(first) * size_t(srcStride);
    if (w) {
        BlendRows(row, row + srcStride, scratch, m_srcW, w);
        row = scratch;
    }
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
