// Fuzz target: what a record file states of an SPS (picture size after its
// cropping, profile, chroma format, bit depths), read from a camera's
// parameter sets. The input: a byte choosing the codec (bit 0: H.265), then
// the SPS unit with its NAL header. A format read must describe a picture:
// both sides within 1..65536, a chroma format of 0..3, depths of 8 and more.
#include "media/mp4ext/nal_units.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool h265 = (data[0] & 1) != 0;
    nal::PictureFormat f;
    if (!nal::ReadPictureFormat(data + 1, size - 1, h265, f))
        return 0;
    if (f.width < 1 || f.width > 65536 || f.height < 1 || f.height > 65536 || f.chromaFormat < 0 ||
        f.chromaFormat > 3 || f.bitDepthLuma < 8 || f.bitDepthChroma < 8)
        abort();
    return 0;
}
