// The stream addresses a pane opens: an ONVIF camera's profiles, else the
// forms of the access mode and device type.
#include "liveview/video_wnd.h"

#include "media/onvif_stream.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Formats into out; false (out empty) when the text does not fit limit.
__attribute__((format(printf, 3, 4))) bool Format(std::string& out, size_t limit, const char* fmt, ...)
{
    // Holds kMaxUrl characters and the terminating zero, so limit must not go beyond kMaxUrl + 1.
    // vsnprintf returns the length the full text would have, which is how a text that was cut
    // short is noticed and refused below.
    char buf[CVideoWnd::kMaxUrl + 2];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) > limit) {
        out.clear();
        return false;
    }
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

} // namespace

// VisitMod chooses the form: mode 2 fills only name, the others only url. Both are emptied first,
// so a false result leaves nothing behind.
bool BuildPaneStreamUrl(const DeviceInfo& r, bool recordingSide, std::string& url, std::string& name)
{
    url.clear();
    name.clear();
    const size_t U = CVideoWnd::kMaxUrl;
    const char* host = r.IPAddr;
    const int port = r.VideoPort;
    const char* key = r.Resolution;
    const bool cif = std::strcmp(key, "cif") == 0;
    const bool ipc = r.DevType == kDevTypeCamera;
    const bool nvr = r.DevType == kDevTypeNvr;
    switch (r.VisitMod) {
    case 0:
        if (ipc)
            return Format(url, U, "rtsp://%s:%d/mpeg4%s", host, port, key);
        // "cif" is joined without a dash, other keys with one: "h264cif" but "h264-" followed by
        // the key.
        return cif ? Format(url, U, "rtsp://%s:%d/h264cif", host, port)
                   : Format(url, U, "rtsp://%s:%d/h264-%s", host, port, key);
    case 1:
        if (nvr)
            return Format(url, U, "dovra://%s:%d/mpeg4%s-%d", host, port, key, int(r.CurNVRChannel));
        if (ipc)
            return Format(url, U, "dovra://%s:%d/mpeg4%s", host, port, key);
        // In this mode the recording side has addresses only for the two device types handled
        // above.
        if (recordingSide)
            return false;
        return cif ? Format(url, U, "dovra://%s:%d/h264cif", host, port)
                   : Format(url, U, "dovra://%s:%d/h264-%s", host, port, key);
    case 2:
        if (ipc)
            return Format(name, CVideoWnd::kMaxStreamName, "mpeg4%s", key);
        return Format(name, CVideoWnd::kMaxStreamName, "%s", cif ? "mpeg4cif" : "mpeg4");
    case 3:
        // Takes the cif stream whatever Resolution says, and adds the channel at the end.
        if (nvr)
            return Format(url, U, "p2p://%s@%s/mpeg4%s#%s-%d", r.DevId, r.p2pSvr, "cif", r.p2pSvrList,
                          int(r.CurNVRChannel));
        // Only "cif" is ever named here; on the live side another Resolution leaves nothing after
        // "mpeg4".
        return Format(url, U, "p2p://%s@%s/mpeg4%s#%s", r.DevId, r.p2pSvr, (recordingSide || cif) ? "cif" : "",
                      r.p2pSvrList);
    default:
        return false;
    }
}

// d decides whether ONVIF is used and supplies the profiles, while req carries the resolution and
// address fields wanted for this request.
PaneSourceFound FindPaneStreamSource(const DeviceInfo& d, const DeviceInfo& req, bool recordingSide,
                                     PaneStreamSource& out)
{
    out = PaneStreamSource{};
    if (!IsOnvifStreamSource(d))
        return BuildPaneStreamUrl(req, recordingSide, out.url, out.name) ? PaneSourceFound::Ready
                                                                          : PaneSourceFound::None;
    out.onvif = true;
    const int streamType = std::strcmp(req.Resolution, "cif") == 0 ? 0 : 1;
    // out.onvif is already set and url still empty when the profiles are reported as needed.
    if (!OnvifStreamOfType(d.OnvifInfo, streamType, &out.profile))
        return PaneSourceFound::NeedsProfiles;
    // strnlen keeps the read inside the array even when uri is filled to its last byte.
    out.url.assign(out.profile.uri, strnlen(out.profile.uri, sizeof out.profile.uri));
    return PaneSourceFound::Ready;
}
