#include "controls/picture/yuv_rgb.h"

#include "controls/picture/cpu_features.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QELM2_YUV_AVX2 1
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qelm {

namespace {

// Fixed point in 16-bit lanes, colours with 5 fraction bits: a sample
// shifted into the high byte times a coefficient scaled by 2^13, high half.
// Luma is unsigned (mulhi_epu16), chroma signed around 128; the luma term
// carries the offset of limited-range black and the rounding of the final
// shift.
struct Coefficients {
    uint16_t y;
    int16_t yAdd, rv, gu, gv, bu;
};
// BT.601: limited range scales luma by 255/219 and chroma by 255/224.
constexpr Coefficients kLimited{9539, -16 * 9539 / 256 + 16, 13075, 3209, 6660, 16525};
constexpr Coefficients kFull{8192, 16, 11485, 2819, 5850, 14516};

inline int LumaTerm(int y, const Coefficients& k)
{
    return ((y << 8) * int(k.y) >> 16) + k.yAdd;
}

inline int ChromaTerm(int c, int coefficient)
{
    return ((c - 128) * 256 * coefficient) >> 16;
}

inline uint8_t Clamp5(int c)
{
    return uint8_t(std::clamp(c >> 5, 0, 255));
}

// The vector code's arithmetic, one pixel at a time.
void PixelsScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, int from, int to,
                  const Coefficients& k)
{
    for (int x = from; x < to; ++x) {
        const int luma = LumaTerm(y[x], k);
        const int cu = u[x / 2], cv = v[x / 2];
        out[4 * x + 0] = Clamp5(luma + ChromaTerm(cu, k.bu));
        out[4 * x + 1] = Clamp5(luma - (ChromaTerm(cu, k.gu) + ChromaTerm(cv, k.gv)));
        out[4 * x + 2] = Clamp5(luma + ChromaTerm(cv, k.rv));
        out[4 * x + 3] = 255;
    }
}

#if defined(__SSE2__)
struct Vectors {
    explicit Vectors(const Coefficients& k)
        : y(_mm_set1_epi16(int16_t(k.y))), yAdd(_mm_set1_epi16(k.yAdd)), rv(_mm_set1_epi16(k.rv)),
          gu(_mm_set1_epi16(k.gu)), gv(_mm_set1_epi16(k.gv)), bu(_mm_set1_epi16(k.bu))
    {
    }
    __m128i y, yAdd, rv, gu, gv, bu;
};

// Both halves of a chroma term's lanes, each doubled up for two pixels,
// added to the luma terms, shifted and packed to 16 bytes.
inline __m128i Channel(__m128i lumaLo, __m128i lumaHi, __m128i term)
{
    const __m128i lo = _mm_add_epi16(lumaLo, _mm_unpacklo_epi16(term, term));
    const __m128i hi = _mm_add_epi16(lumaHi, _mm_unpackhi_epi16(term, term));
    return _mm_packus_epi16(_mm_srai_epi16(lo, 5), _mm_srai_epi16(hi, 5));
}

// Sixteen pixels from an even position.
inline void Pixels16(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, const Vectors& k)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i ys = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i lumaLo = _mm_add_epi16(_mm_mulhi_epu16(_mm_unpacklo_epi8(zero, ys), k.y), k.yAdd);
    const __m128i lumaHi = _mm_add_epi16(_mm_mulhi_epu16(_mm_unpackhi_epi8(zero, ys), k.y), k.yAdd);
    // (c - 128) << 8 as a signed lane is c << 8 with its top bit flipped.
    const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
    const __m128i cu =
        _mm_xor_si128(_mm_unpacklo_epi8(zero, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u))), flip);
    const __m128i cv =
        _mm_xor_si128(_mm_unpacklo_epi8(zero, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v))), flip);
    const __m128i b8 = Channel(lumaLo, lumaHi, _mm_mulhi_epi16(cu, k.bu));
    const __m128i g8 = Channel(lumaLo, lumaHi,
                               _mm_sub_epi16(zero, _mm_add_epi16(_mm_mulhi_epi16(cu, k.gu), _mm_mulhi_epi16(cv, k.gv))));
    const __m128i r8 = Channel(lumaLo, lumaHi, _mm_mulhi_epi16(cv, k.rv));
    const __m128i a8 = _mm_set1_epi8(char(0xff));
    const __m128i bgLo = _mm_unpacklo_epi8(b8, g8), bgHi = _mm_unpackhi_epi8(b8, g8);
    const __m128i raLo = _mm_unpacklo_epi8(r8, a8), raHi = _mm_unpackhi_epi8(r8, a8);
    auto* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o + 0, _mm_unpacklo_epi16(bgLo, raLo));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(bgLo, raLo));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(bgHi, raHi));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(bgHi, raHi));
}
#endif


#ifdef QELM2_YUV_AVX2
__attribute__((target("avx2"))) inline __m256i Channel32(__m256i lumaLo, __m256i lumaHi, __m256i term)
{
    const __m256i lo = _mm256_add_epi16(lumaLo, _mm256_unpacklo_epi16(term, term));
    const __m256i hi = _mm256_add_epi16(lumaHi, _mm256_unpackhi_epi16(term, term));
    return _mm256_packus_epi16(_mm256_srai_epi16(lo, 5), _mm256_srai_epi16(hi, 5));
}

// The same per 32 pixels. The 256-bit unpacks work within 128-bit halves:
// luma's low terms are pixels 0-7 and 16-23, which chroma samples 0-3 and
// 8-11 doubled up serve, and the packs put the pixels back in order; only
// the final BGRA quarters are swapped into place.
__attribute__((target("avx2"))) int PixelsAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out,
                                                int n, const Coefficients& c)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ky = _mm256_set1_epi16(int16_t(c.y)), kyAdd = _mm256_set1_epi16(c.yAdd);
    const __m256i krv = _mm256_set1_epi16(c.rv), kgu = _mm256_set1_epi16(c.gu), kgv = _mm256_set1_epi16(c.gv),
                  kbu = _mm256_set1_epi16(c.bu);
    const __m256i flip = _mm256_set1_epi16(int16_t(0x8000));
    const __m256i alpha = _mm256_set1_epi8(char(0xff));
    int x = 0;
    for (; x + 32 <= n; x += 32) {
        const __m256i ys = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x));
        const __m256i lumaLo = _mm256_add_epi16(_mm256_mulhi_epu16(_mm256_unpacklo_epi8(zero, ys), ky), kyAdd);
        const __m256i lumaHi = _mm256_add_epi16(_mm256_mulhi_epu16(_mm256_unpackhi_epi8(zero, ys), ky), kyAdd);
        const __m256i cu = _mm256_xor_si256(
            _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2))), 8),
            flip);
        const __m256i cv = _mm256_xor_si256(
            _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2))), 8),
            flip);
        const __m256i b8 = Channel32(lumaLo, lumaHi, _mm256_mulhi_epi16(cu, kbu));
        const __m256i g8 = Channel32(
            lumaLo, lumaHi,
            _mm256_sub_epi16(zero, _mm256_add_epi16(_mm256_mulhi_epi16(cu, kgu), _mm256_mulhi_epi16(cv, kgv))));
        const __m256i r8 = Channel32(lumaLo, lumaHi, _mm256_mulhi_epi16(cv, krv));
        const __m256i bgLo = _mm256_unpacklo_epi8(b8, g8), bgHi = _mm256_unpackhi_epi8(b8, g8);
        const __m256i raLo = _mm256_unpacklo_epi8(r8, alpha), raHi = _mm256_unpackhi_epi8(r8, alpha);
        const __m256i p0 = _mm256_unpacklo_epi16(bgLo, raLo), p1 = _mm256_unpackhi_epi16(bgLo, raLo);
        const __m256i p2 = _mm256_unpacklo_epi16(bgHi, raHi), p3 = _mm256_unpackhi_epi16(bgHi, raHi);
        auto* o = reinterpret_cast<__m256i*>(out + 4 * x);
        _mm256_storeu_si256(o + 0, _mm256_permute2x128_si256(p0, p1, 0x20));
        _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
        _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
        _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
    }
    return x;
}
#endif

} // namespace

void YuvToBgraRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* bgra, int n, bool fullRange)
{
    const Coefficients& k = fullRange ? kFull : kLimited;
    int x = 0;
#ifdef QELM2_YUV_AVX2
    if (HasAvx2()) {
        x = PixelsAvx2(y, u, v, bgra, n, k);
        // The rest as one more block over the row's last pixels from an even
        // start: pixels converted twice come out the same, and a row's tail
        // one pixel at a time costs as much as the block.
        if (x < n - 1 && n >= 32) {
            const int start = (n - 32) & ~1;
            PixelsAvx2(y + start, u + start / 2, v + start / 2, bgra + 4 * start, 32, k);
            x = start + 32;
        }
    }
#endif
#if defined(__SSE2__)
    const Vectors vk(k);
    for (; x + 16 <= n; x += 16)
        Pixels16(y + x, u + x / 2, v + x / 2, bgra + 4 * x, vk);
    if (x < n - 1 && n >= 16) {
        const int start = (n - 16) & ~1;
        Pixels16(y + start, u + start / 2, v + start / 2, bgra + 4 * start, vk);
        x = start + 16;
    }
#endif
    PixelsScalar(y, u, v, bgra, x, n, k);
}

} // namespace qelm
