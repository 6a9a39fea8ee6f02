// The parameter block a stream pull hands a sink for an H.264 stream, for
// tests that feed sinks without a camera.
#pragma once

#include "controls/media_params.h"

#include <cstdio>
#include <cstring>

namespace qelmtest {

inline StreamMediaParam H264Params(int width = 320, int height = 240, int frameRate = 25)
{
    StreamMediaParam p{};
    memcpy(p.marker, kStreamMediaMarker, sizeof kStreamMediaMarker);
    p.hasVideo = 1;
    snprintf(p.video.codecName, sizeof p.video.codecName, "H264");
    p.video.width = width;
    p.video.height = height;
    p.video.frameRate = frameRate;
    return p;
}

} // namespace qelmtest
