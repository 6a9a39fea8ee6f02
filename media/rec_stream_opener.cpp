// The recording stream opener: CRecSchemeManager::AddWatch opens a stream
// for a recording on one of the device's two sinks.
#include "media/rec_scheme_manager.h"

#include "core/log.h"
#include "media/control_wrappers.h"
#include "media/onvif_stream.h"
#include "media/rec_targets.h"
#include "media/rtsp_events.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr int kMaxUrl = 255;

// Formats into out; false when the text is empty or longer than the URL limit.
__attribute__((format(printf, 2, 3))) bool FormatUrl(std::string& out, const char* fmt, ...)
{
    // One character past the limit plus the terminator fits, yet acceptance rests on n, the length
    // vsnprintf needed before any cut: 255 characters pass, 256 are refused rather than shortened.
    char buf[kMaxUrl + 2];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n <= 0 || n > kMaxUrl)
        return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

} // namespace

// DevType and VisitMod of d choose the form; r gives only the address, port and channel of an NVR
// in modes 0 to 2. A false result leaves url empty. byName follows VisitMod alone, so it is true
// for mode 2 even where the URL is a full address or none was built.
bool BuildRecordUrl(const DeviceInfo& d, const DeviceInfo& r, int streamType, std::string& url, bool& byName)
{
    url.clear();
    byName = d.VisitMod == 2;
    // Any type other than 1 takes the cif form. A video server ignores streamType: its Resolution
    // text picks the path.
    const bool main = streamType == 1;
    const bool cif = std::strcmp(d.Resolution, "cif") == 0;
    switch (d.DevType) {
    case kDevTypeCamera:
        switch (d.VisitMod) {
        case 0:
            return FormatUrl(url, main ? "rtsp://%s:%d/mpeg4" : "rtsp://%s:%d/mpeg4cif", d.IPAddr, int(d.VideoPort));
        case 1:
            return FormatUrl(url, main ? "dovra://%s:%d/mpeg4" : "dovra://%s:%d/mpeg4cif", d.IPAddr,
                             int(d.VideoPort));
        case 2:
            url = main ? "mpeg4" : "mpeg4cif";
            return true;
        case 3:
            return FormatUrl(url, main ? "p2p://%s@%s/mpeg4#%s" : "p2p://%s@%s/mpeg4cif#%s", d.DevId, d.p2pSvr,
                             d.p2pSvrList);
        default:
            return false;
        }
    case kDevTypeVideoServer:
        switch (d.VisitMod) {
        case 0:
            return cif ? FormatUrl(url, "rtsp://%s:%d/h264cif", d.IPAddr, int(d.VideoPort))
                       : FormatUrl(url, "rtsp://%s:%d/h264-%s", d.IPAddr, int(d.VideoPort), d.Resolution);
        case 1:
            return cif ? FormatUrl(url, "dovra://%s:%d/h264cif", d.IPAddr, int(d.VideoPort))
                       : FormatUrl(url, "dovra://%s:%d/h264-%s", d.IPAddr, int(d.VideoPort), d.Resolution);
        case 2:
            return cif ? FormatUrl(url, "h264cif") : FormatUrl(url, "h264-%s", d.Resolution);
        default:
            return false;
        }
    case kDevTypeNvr:
        switch (d.VisitMod) {
        case 3:
            return FormatUrl(url, main ? "p2p://%s@%s/mpeg4#%s-%d" : "p2p://%s@%s/mpeg4cif#%s-%d", d.DevId,
                             d.p2pSvr, d.p2pSvrList, int(d.CurNVRChannel));
        case 0:
        case 1:
        case 2:
            // For port 8000, channel 3 and streamType 2 this ends in ":8000/mpeg4cif-3".
            return FormatUrl(url, "dovra://%s:%d/mpeg4%s-%d", r.IPAddr, int(r.VideoPort), main ? "" : "cif",
                             int(r.CurNVRChannel));
        default:
            return false;
        }
    default:
        return false;
    }
}

int CRecSchemeManager::AddWatch(DeviceInfo* dev, int streamType, int preRecSeconds, int recordAudio)
{
    // Declared outside the lock's block because the queued jobs keep a pointer into st.applies: st
    // must live until RunWork returns, and RunWork must start after g_csDevList is released.
    PassState st(m_index);
    Jobs jobs;
    int result;
    {
        qelm::CsLock lock(g_csDevList);
        result = AddWatchLocked(dev, streamType, preRecSeconds, recordAudio, st, jobs);
    }
    RunWork(st, jobs);
    return result;
}

// The caller holds g_csDevList. Returns -1 for a refused request, 0 when no open was tried, and
// otherwise 1 or 2 for the sink chosen. That number also comes back when the pull control gave no
// stream; only a success sets the stream id and CurStreamType.
int CRecSchemeManager::AddWatchLocked(DeviceInfo* r, int streamType, int preRecSeconds, int recordAudio,
                                      PassState& st, Jobs& jobs)
{
    if (!r) {
        // text as the system gives it
        WriteLog(kLogError, "CRecSchemeManager Action AddWatch refused. decive info is NULL");
        return -1;
    }
    IRecordTargets* targets = GetRecordTargets();
    if (targets && targets->IsLoginServerMode() && r->DevSN[0] == 0 && r->VisitMod == 2)
        return -1;

    DeviceInfo* d = nullptr;
    // The stream belongs to the listed record, which may be another object than r. A name is
    // enough for other types, but an NVR entry must also match DevId and channel: a request for
    // channel 2 passes over the entry of channel 1. The first match wins.
    for (DeviceInfo* e : st.index.ByName(r->DevName)) {
        if (e->DevType != kDevTypeNvr || (std::strcmp(e->DevId, r->DevId) == 0 && e->CurNVRChannel == r->CurNVRChannel)) {
            d = e;
            break;
        }
    }
    if (!d || d->Online == 0)
        return 0;

    std::string url;
    bool byName = false;
    const bool haveUrl = BuildRecordUrl(*d, *r, streamType, url, byName);
    StreamProfile profile{};
    const bool onvif = IsOnvifStreamSource(*d);
    if (onvif) {
        if (d->OnvifInfo.ProfileCount <= 0) {
            // The description is a network query: fetch it outside the lock
            // and open the stream in a later pass.
            if (targets && m_onvifPending.insert(d).second) {
                // Copied under the lock, since the job runs after it is released and the record
                // may change meanwhile. The insert above keeps a second call from queuing the same
                // query.
                std::string addr = d->OnvifSerAddr, user = d->LoginName, psw = d->LoginPsw;
                Applies* applies = &st.applies;
                jobs.push_back([this, d, addr, user, psw, targets, applies] {
                    auto info = std::make_shared<_OVF_DEV_INFO>();
                    *info = _OVF_DEV_INFO{};
                    const int rc = targets->OvfGetDevInfo(addr.c_str(), user.c_str(), psw.c_str(), info.get());
                    // The pending mark goes whatever rc says, so a failed query can be asked
                    // again. Listed comes before the first use of d, which may have left the list
                    // during the query, and the address check drops an answer fetched for a former
                    // address.
                    applies->push_back([this, d, addr, info, rc](RecDevIndex& index, Jobs&) {
                        m_onvifPending.erase(d);
                        if (rc == 0 && index.Listed(d) && addr == d->OnvifSerAddr)
                            d->OnvifInfo = *info;
                    });
                });
            }
            return 0;
        }
        // A description without the profile's address leaves no URL.
        url.clear();
        if (OnvifStreamOfType(d->OnvifInfo, streamType, &profile))
            if (const size_t n = strnlen(profile.uri, sizeof profile.uri); n <= size_t(kMaxUrl))
                url.assign(profile.uri, n);
    }

    int which;
    CRtspEvents* sink;
    // A sink is free while its stream id is 0: with id 7 on the first and 0 on the second, which
    // becomes 2.
    if (d->pRtspEvent1 && d->pRtspEvent1->GetStreamId() != 0) {
        if (d->pRtspEvent2 && d->pRtspEvent2->GetStreamId() != 0) {
            // text as the system gives it
            WriteLog(kLogInfo, "CRecSchemeManager:Add stream refused,RtspEvent1 and RtspEvent2 is using. URL=%s", url.c_str());
            return 0;
        }
        which = 2;
        sink = d->pRtspEvent2;
    } else {
        which = 1;
        sink = d->pRtspEvent1;
    }
    if (!sink)
        return 0;
    if ((!onvif && !haveUrl) || url.empty()) {
        // No form for this device, or a field too long for a stream address.
        QLOG(kLogInfo, "Add stream refused, no stream URL, DevName=%s", d->DevName);
        return 0;
    }

    CRtspPullCtrl* pull = sink->GetPullCtrl();
    // Stays -1 without a pull control, which then ends in the failure branch below.
    int32_t id = -1;
    if (pull) {
        // Opening by name needs the serial number, port and login of r. An ONVIF profile brings a
        // complete address, so it takes the plain call even in mode 2.
        if (byName && !onvif)
            id = pull->AddStreamEx(r->DevSN, static_cast<uint16_t>(r->VideoPort), url.c_str(), r->LoginName,
                                   r->LoginPsw, r->RtpOverRtsp);
        else
            id = pull->AddStream(url.c_str(), d->LoginName, d->LoginPsw, d->RtpOverRtsp);
    }
    // Zero is a failure too, because a sink with stream id 0 counts as free.
    if (id <= 0) {
        // text as the system gives it
        WriteLog(kLogInfo, "CRecSchemeManager:Add stream failed, error=%d, URL=%s", int(id), url.c_str());
        return which;
    }
    // Goes before SetStreamInfo: from then on MediaRecv accepts this stream's events, and it may
    // take the picture size from the profile.
    if (onvif)
        sink->SetStreamProfile(&profile);
    (which == 1 ? d->StreamId1 : d->StreamId2) = id;
    sink->SetStreamInfo(id, streamType, preRecSeconds, recordAudio);
    d->CurStreamType = streamType;
    r->CurStreamType = streamType;
    // A record owns its own sinks: another record's sink and stream id are
    // not copied into R (its teardown would delete a sink it does not own).
    // text as the system gives it
    WriteLog(kLogInfo, "CRecSchemeManager:Add stream success, URL=%s, %s set StreamId=%ld, CurStreamType=%d", url.c_str(),
             which == 1 ? "pRtspEvent1" : "pRtspEvent2", long(id), streamType);
    return which;
}
