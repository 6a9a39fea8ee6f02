// YUV 4:2:0 rows to BGRA pixels (BT.601, as swscale converts by default):
// the last step of a scaled picture, done row by row while the row is still
// in the cache instead of through a whole picture of planes.
#pragma once

#include <cstdint>

namespace qelm {

// Converts n pixels: y holds n samples, u and v (n + 1) / 2, each chroma
// sample serving two pixels. fullRange for JPEG-range sources (0..255 luma),
// otherwise 16..235. Alpha is opaque.
void YuvToBgraRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* bgra, int n, bool fullRange);

} // namespace qelm
