// Bilinear scaling of one 8-bit picture plane, for the pictures' YUV planes.
// swscale's general scaler spends about 0.45 ns per sample on a 1080p picture
// fitted into a pane; this one, planned once per size, a third of that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelm {

class PlaneScaler {
public:
    // Whether this scaler serves a step: any enlargement, and shrinking to no
    // less than half on each side (below that bilinear samples skip source
    // pixels, and the caller halves first or takes an averaging scaler).
    static bool Suits(int srcW, int srcH, int dstW, int dstH);

    // Plans a step (a plan for the same sizes is kept); false when unsuited.
    bool Plan(int srcW, int srcH, int dstW, int dstH);

    // Scales a plane of the planned source size into one of the planned
    // output size. Reads no byte outside the source's rows.
    void Scale(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride);

    // One output row of the planned size: what Scale writes at row y.
    void ScaleRow(int y, const uint8_t* src, int srcStride, uint8_t* out);

    // The same with a row of scratch of SourceWidth() bytes the caller
    // owns, so one plan may serve several threads at once.
    void ScaleRow(int y, const uint8_t* src, int srcStride, uint8_t* out, uint8_t* scratch) const;

    int SourceWidth() const { return m_srcW; }
    int SourceHeight() const { return m_srcH; }
    int OutWidth() const { return m_dstW; }
    int OutHeight() const { return m_dstH; }

    // Exact arithmetic of one output sample, for checking the vector code.
    static uint8_t Blend(uint8_t a, uint8_t b, int weightOfB)
    {
        return uint8_t((a * (64 - weightOfB) + b * weightOfB + 32) >> 6);
    }

private:
    // For each output position: its first source sample and the weight, in
    // 64ths, of the sample after it.
    struct Axis {
        std::vector<int32_t> first;
        std::vector<uint8_t> weight;
    };
    static void PlanAxis(Axis& axis, int src, int dst);
    void ScaleColumns(const uint8_t* src, uint8_t* dst) const;

    int m_srcW = 0, m_srcH = 0, m_dstW = 0, m_dstH = 0;
    Axis m_x, m_y;
    // Outputs in groups of eight: where each group's 16 source bytes start,
    // which two of them each output takes, and their weights. Groups whose
    // bytes would pass the row's end are done one sample at a time.
    std::vector<int32_t> m_groupStart;
    std::vector<uint8_t> m_groupPick;
    std::vector<uint8_t> m_groupWeight;
    size_t m_vectorGroups = 0;
    std::vector<uint8_t> m_row;  // two source rows blended
};

} // namespace qelm
