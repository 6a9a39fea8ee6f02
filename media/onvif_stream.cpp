/*
 * Picks the entry of a camera's ONVIF profile table that serves a stream and copies its address
 * and picture size out. OnvifStreamOfType turns the stream type into an index and leaves the
 * bounded copy to GetOnvifStreamProfile. It then accepts the result only if the address is neither
 * empty nor without an end, and clears the profile otherwise.
 */
#include "media/onvif_stream.h"

#include "platform/fixed_field.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

bool IsOnvifStreamSource(const DeviceInfo& d) { return d.OnvifDev == 1; }

int GetOnvifStreamProfile(const _OVF_DEV_INFO* info, int index, StreamProfile* profile)
{
    if (!info || !profile)
        return -1;
    // The count comes from the camera: never index past the block's table.
    const int count = std::clamp<int>(info->ProfileCount, 0, static_cast<int>(std::size(info->Profiles)));
    // Type 0 asks for index 1; on a camera with one profile that is out of range, so the
    // sub-stream gets profile 0.
    if (index < 0 || index >= count)
        index = 0;
    const OvfProfileEntry& p = info->Profiles[index];
    *profile = StreamProfile{};
    qelm::CopyZeroFilled(profile->uri, std::string_view(p.StreamUri, strnlen(p.StreamUri, sizeof p.StreamUri)));
    profile->width = p.Width;
    profile->height = p.Height;
    return 0;
}

bool OnvifStreamOfType(const _OVF_DEV_INFO& info, int streamType, StreamProfile* profile)
{
    if (!profile)
        return false;
    *profile = StreamProfile{};
    if (info.ProfileCount <= 0)
        return false;
    GetOnvifStreamProfile(&info, streamType == 1 ? 0 : 1, profile);
    // A full field has no end: no address either.
    const size_t n = strnlen(profile->uri, sizeof profile->uri);
    if (n == 0 || n == sizeof profile->uri) {
        *profile = StreamProfile{};
        return false;
    }
    return true;
}
