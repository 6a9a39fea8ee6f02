/*
 * Passes live device video on to remote clients. A request names a row; one of its two sinks gets
 * the device stream, or already carries it, and a session for the client joins the group hung on
 * that sink. The sink hands codec parameters and frames to the group, which passes them to each
 * session under its lock, and the sessions report them to the library. An end finds the group
 * through g_groups by its sink and takes the session out by handle. The stream outlives its last
 * client only where something else still uses it.
 */
#include "relay/live_relay_session.h"

#include "core/devinfo.h"
#include "core/log.h"
#include "mainwnd/login_globals.h"
#include "media/control_wrappers.h"
#include "media/onvif_stream.h"
#include "media/rtsp_events.h"
#include "relay/relay_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// --- CLiveRelaySession ---------------------------------------------------------

void CLiveRelaySession::Init(CRtspEvents* owner)
{
    m_pOwner = owner;
    m_szName[0] = 0;
    m_bAnswered = 0;
    m_nLiveHandle = 0;
    m_nVideoSeq = 1;
    m_nAudioSeq = 1;
}

void CLiveRelaySession::SetRequest(const char* name, int streamType, int channel, int peer, int handle)
{
    std::snprintf(m_szName, sizeof m_szName, "%s", name ? name : "");
    m_nStreamType = streamType;
    m_nChannel = channel;
    m_nPeer = peer;
    m_nHandle = handle;
}

void CLiveRelaySession::RspDeviceVideo(const VideoParam* video, const AudioParam* audio)
{
    if (m_bAnswered)
        return;
    const bool hasVideo = video && video->codecName[0];
    const bool hasAudio = audio && audio->codecName[0];
    // Parameters not known yet: the answer waits for them (an answer without
    // them would leave the client with frames it cannot decode).
    if (!hasVideo && !hasAudio)
        return;
    m_nLiveHandle = TS_RspDeviceVideo(0, m_szName, m_nStreamType, m_nChannel, m_nPeer, m_nHandle,
                                      hasVideo ? video : nullptr, hasAudio ? audio : nullptr);
    // Set even when the library returned 0, so a refused request is not answered twice; the zero
    // live handle then keeps its frames back.
    m_bAnswered = 1;
}

void CLiveRelaySession::SendVideo(const uint8_t* frame, int32_t length, const MediaFrameHeader* header)
{
    if (!m_nLiveHandle)
        return; // not answered yet, or refused
    if (header) {
        m_frameInfo.nKeyFrame = header->keyFrame;
        m_frameInfo.dTimeStamp = header->timeStamp;
        // The number moves only for frames sent with a header once the request is answered, so a
        // client's first such picture bears 1. Sound has its own counter: picture, sound, picture
        // go out as 1, 1, 2.
        m_frameInfo.nSeq = m_nVideoSeq++;
    }
    TS_ReportAVData(m_nLiveHandle, m_szName, m_nStreamType, m_nChannel, 0, reinterpret_cast<const char*>(frame),
                    length, &m_frameInfo);
}

void CLiveRelaySession::SendAudio(const uint8_t* frame, int32_t length, const MediaFrameHeader* header)
{
    if (!m_nLiveHandle)
        return;
    if (header) {
        m_frameInfo.nKeyFrame = header->keyFrame;
        m_frameInfo.dTimeStamp = header->timeStamp;
        m_frameInfo.nSeq = m_nAudioSeq++;
    }
    TS_ReportAVData(m_nLiveHandle, m_szName, m_nStreamType, m_nChannel, 1, reinterpret_cast<const char*>(frame),
                    length, &m_frameInfo);
}

void CLiveRelaySession::Close()
{
    // The library needs the live handle, so its session is closed before the handle is cleared. A
    // second Close, such as the destructor's, then finds 0 and leaves the library alone.
    if (m_nLiveHandle)
        TS_CloseDeviceVideo(m_nLiveHandle);
    m_nLiveHandle = 0;
    Init(nullptr);
}

// --- the feed a sink carries: every client's session on that stream ------------

namespace {

// Which handle names the session an end takes out.
enum class LiveRelayEnd { ByLive, ByRequest };

class CLiveRelayGroup;
std::mutex g_groupsLock;
// Finds a sink's group again without asking the sink. The pointers own nothing: a group enters
// itself when made and takes itself out when destroyed.
std::map<CRtspEvents*, CLiveRelayGroup*> g_groups;

// Stands as a single feed on the sink for several clients. m_lock is held through each fan-out, so
// a session cannot be destroyed while it is being handed a frame; removals move sessions out under
// the lock and let them close after it is released, so frames do not wait for the library's close
// call.
class CLiveRelayGroup : public LiveRelayFeed {
public:
    explicit CLiveRelayGroup(CRtspEvents* sink) : m_pSink(sink)
    {
        std::lock_guard<std::mutex> g(g_groupsLock);
        g_groups[sink] = this;
    }
    ~CLiveRelayGroup() override
    {
        Close();
        std::lock_guard<std::mutex> g(g_groupsLock);
        auto it = g_groups.find(m_pSink);
        // The constructor overwrites an earlier entry for the same sink. When a newer group has
        // taken the place, the old one must leave that entry alone, or ends could no longer find
        // the new group.
        if (it != g_groups.end() && it->second == this)
            g_groups.erase(it);
    }
    int IsAnswered() const override
    {
        std::lock_guard<std::mutex> g(m_lock);
        // One client yet to be answered makes this 0, so a newcomer on a running stream turns it
        // back from 1 and the caller can tell that parameters are wanted again. With no sessions
        // it is 1.
        return std::all_of(m_sessions.begin(), m_sessions.end(), [](const auto& s) { return s->IsAnswered(); })
                   ? 1
                   : 0;
    }
    void RspDeviceVideo(const VideoParam* video, const AudioParam* audio) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Sessions that have answered return at once, so only the newcomers send an answer.
        for (auto& s : m_sessions)
            s->RspDeviceVideo(video, audio);
    }
    void SendVideo(const uint8_t* frame, int32_t length, const MediaFrameHeader* header) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& s : m_sessions)
            s->SendVideo(frame, length, header);
    }
    void SendAudio(const uint8_t* frame, int32_t length, const MediaFrameHeader* header) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& s : m_sessions)
            s->SendAudio(frame, length, header);
    }
    void Close() override
    {
        std::vector<std::unique_ptr<CLiveRelaySession>> gone;
        {
            std::lock_guard<std::mutex> g(m_lock);
            gone.swap(m_sessions);
        }
        gone.clear(); // each closes its library session
    }

    void Add(std::unique_ptr<CLiveRelaySession> s)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_sessions.push_back(std::move(s));
    }
    // Takes out the session an end names, by its live or its request handle
    // (clients' own ids may be equal); the number left.
    size_t RemoveClient(LiveRelayEnd by, int handle, int* removed)
    {
        // Declared outside the locked block so that the sessions taken out live until the function
        // returns; their destructors call the library with m_lock free.
        std::vector<std::unique_ptr<CLiveRelaySession>> gone;
        size_t left = 0;
        {
            std::lock_guard<std::mutex> g(m_lock);
            for (auto it = m_sessions.begin(); it != m_sessions.end();) {
                // Each session still waiting for its answer has live handle 0, as has a refused
                // one. Asking ByLive for 0 would take them all out, which is why EndLiveRelay
                // turns away handles of 0 and below.
                if ((by == LiveRelayEnd::ByLive ? (*it)->LiveHandle() : (*it)->Handle()) == handle) {
                    gone.push_back(std::move(*it));
                    it = m_sessions.erase(it);
                } else {
                    ++it;
                }
            }
            left = m_sessions.size();
        }
        *removed = int(gone.size());
        return left;
    }
    size_t Count() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_sessions.size();
    }

private:
    CRtspEvents* m_pSink;
    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<CLiveRelaySession>> m_sessions;
};

CLiveRelayGroup* GroupOf(CRtspEvents* sink)
{
    // The lock covers the lookup alone; the pointer stays good only while nobody destroys the
    // group, so callers belong on the UI thread, where relays are ended.
    std::lock_guard<std::mutex> g(g_groupsLock);
    auto it = g_groups.find(sink);
    return it == g_groups.end() ? nullptr : it->second;
}

void HangSession(CRtspEvents* sink, const TsVideoRequest* req, int handle)
{
    auto session = std::make_unique<CLiveRelaySession>();
    session->Init(sink);
    const std::string name(req->szName, strnlen(req->szName, kTsNameSize));
    session->SetRequest(name.c_str(), req->nStreamType, req->nChannel, req->nPeer, handle);
    CLiveRelayGroup* group = GroupOf(sink);
    if (group) {
        group->Add(std::move(session));
        sink->SetRelayRequested(1);
    } else {
        group = new CLiveRelayGroup(sink);
        // Added before the group is installed: an empty group reports itself answered, and the
        // sink would see one if it asked in between.
        group->Add(std::move(session));
        sink->InstallLiveRelay(group);
    }
}

// The key after "h264-": a video server's row keeps its channel key in
// Resolution, other rows take the stream suffix.
const char* MainKey(const DeviceInfo& row, const char* suffix)
{
    // Only the main stream asks for this key, with an empty suffix. A video server whose
    // Resolution is "2" gives h264-2; one that holds "cif" there, or another device type that gets
    // here, gives h264- with nothing after it.
    return row.DevType == kDevTypeVideoServer && std::strcmp(row.Resolution, "cif") != 0 ? row.Resolution : suffix;
}

} // namespace

std::string LiveRelayUrl(const DeviceInfo& row, int streamType, std::string* streamName)
{
    if (IsOnvifStreamSource(row)) {
        StreamProfile profile{};
        return OnvifStreamOfType(row.OnvifInfo, streamType, &profile)
                   ? std::string(profile.uri, strnlen(profile.uri, sizeof profile.uri))
                   : std::string();
    }
    const char* suffix = streamType == 0 ? "cif" : "";
    char url[1024] = {};
    switch (row.VisitMod) {
    case 0:
        if (row.DevType == kDevTypeCamera)
            std::snprintf(url, sizeof url, "rtsp://%s:%d/mpeg4%s", row.IPAddr, row.VideoPort, suffix);
        else if (std::strcmp(suffix, "cif") == 0)
            std::snprintf(url, sizeof url, "rtsp://%s:%d/h264cif", row.IPAddr, row.VideoPort);
        else
            std::snprintf(url, sizeof url, "rtsp://%s:%d/h264-%s", row.IPAddr, row.VideoPort, MainKey(row, suffix));
        break;
    case 1:
        if (row.DevType == kDevTypeNvr)
            std::snprintf(url, sizeof url, "dovra://%s:%d/mpeg4%s-%d", row.IPAddr, row.VideoPort, suffix,
                          row.CurNVRChannel);
        else if (row.DevType == kDevTypeCamera)
            std::snprintf(url, sizeof url, "dovra://%s:%d/mpeg4%s", row.IPAddr, row.VideoPort, suffix);
        else if (std::strcmp(suffix, "cif") == 0)
            std::snprintf(url, sizeof url, "dovra://%s:%d/h264cif", row.IPAddr, row.VideoPort);
        else
            std::snprintf(url, sizeof url, "dovra://%s:%d/h264-%s", row.IPAddr, row.VideoPort, MainKey(row, suffix));
        break;
    // The address stays empty here; OpenLiveRelay passes streamName with the serial number to
    // AddStreamEx instead.
    case 2:
        if (row.DevType == kDevTypeCamera)
            *streamName = std::string("mpeg4") + suffix;
        else
            *streamName = std::strcmp(suffix, "cif") == 0 ? "mpeg4cif" : "mpeg4";
        break;
    default:
        break; // P2P rows open with an empty address
    }
    return url;
}

int OpenLiveRelay(DeviceInfo* row, const TsVideoRequest* req, int handle)
{
    if (!row || !req || !row->pRtspEvent1 || !row->pRtspEvent2)
        return 0;
    if (g_bUseLoginSvr && row->DevSN[0] == 0 && row->VisitMod == 2)
        return 0;
    const int type = req->nStreamType;
    const char* suffix = type == 0 ? "cif" : "";
    // A sink that already streams this type takes the client as well, so a second client costs no
    // second device stream.
    for (CRtspEvents* sink : {row->pRtspEvent1, row->pRtspEvent2})
        if (sink->GetStreamId() != 0 && sink->GetStreamType() == type) {
            HangSession(sink, req, handle);
            return 1;
        }

    // A video server's rows keep their channel key in Resolution: the relay
    // builds its address from that key and leaves it alone.
    std::string streamName;
    const std::string url = LiveRelayUrl(*row, type, &streamName);
    CRtspEvents* sink = nullptr;
    int slot = 1;
    if (row->pRtspEvent1->GetStreamId() == 0)
        sink = row->pRtspEvent1;
    else if (row->pRtspEvent2->GetStreamId() == 0)
        sink = row->pRtspEvent2, slot = 2;
    else {
        // Both busy with the other stream type: a stream is closed before
        // its sink carries the new one, never one that records (its file
        // would stop).
        slot = !row->pRtspEvent1->Records() ? 1 : (!row->pRtspEvent2->Records() ? 2 : 0);
        if (slot == 0) {
            QLOG_REPEATED(("relay live stream " + std::string(row->DevName)).c_str(), kLogError,
                          "both streams of %s busy and recording, no stream for the relay", row->DevName);
            return 0;
        }
        sink = slot == 1 ? row->pRtspEvent1 : row->pRtspEvent2;
        // The relay of the other type ends before its stream goes. The row's id is zeroed at once,
        // so that a failed open further down leaves no id of a deleted stream behind.
        sink->CloseLiveRelay();
        sink->DeleteStream();
        (slot == 1 ? row->StreamId1 : row->StreamId2) = 0;
    }
    // An ONVIF camera's sink takes its profile, as a pane's and a recording's do.
    if (StreamProfile profile{}; IsOnvifStreamSource(*row) && OnvifStreamOfType(row->OnvifInfo, type, &profile))
        sink->SetStreamProfile(&profile);
    CRtspPullCtrl* pull = sink->GetPullCtrl();
    int32_t id = -1;
    if (pull) {
        // An ONVIF row goes by address even with VisitMod 2, since LiveRelayUrl gave it a profile
        // address and no stream name.
        if (row->VisitMod == 2 && !IsOnvifStreamSource(*row))
            id = pull->AddStreamEx(row->DevSN, uint16_t(row->VideoPort), streamName.c_str(), row->LoginName,
                                   row->LoginPsw, row->RtpOverRtsp);
        else
            id = pull->AddStream(url.c_str(), row->LoginName, row->LoginPsw, row->RtpOverRtsp);
    }
    if (id <= 0) {
        // At each peer's live request: once a minute per device, with a count.
        QLOG_REPEATED(("relay live stream " + std::string(row->DevName)).c_str(), kLogError,
                      "the stream of %s could not be opened (%s), error=%ld", row->DevName, url.c_str(), long(id));
        return 0;
    }
    (slot == 1 ? row->StreamId1 : row->StreamId2) = id;
    sink->SetStreamInfo(id, type, 0, 0);
    sink->SetDeviceType(row->DevType);
    HangSession(sink, req, handle);
    if (row->DevType != kDevTypeVideoServer)
        std::snprintf(row->Resolution, sizeof row->Resolution, "%s", suffix);
    return 1;
}

void OnLiveRelayRequest(TsVideoRequest* req, int handle)
{
    if (!req)
        return;
    const std::string name(req->szName, strnlen(req->szName, kTsNameSize));
    DeviceInfo* row = relaysrv::RowOfRelayName(name.c_str(), req->nChannel, true);
    // Only a failure is answered here. A hung session answers by itself once the sink has codec
    // parameters.
    if (!row || OpenLiveRelay(row, req, handle) == 0)
        TS_RspDeviceVideo(1, name.c_str(), req->nStreamType, req->nChannel, req->nPeer, handle, nullptr, nullptr);
    TS_Delete(req, TS_DELETE_RECORD);
}

namespace {

// Ends a sink's relay; its stream too when nothing else uses it (a pane, a
// recording).
void EndSinkRelay(DeviceInfo& row, CRtspEvents* sink, int slot)
{
    // Masking out the relay's own bit leaves the other uses: 0 means the relay was the last, and
    // the stream may go if no pane watches the row either. With another bit set, the stream runs
    // on without the relay.
    if (row.WatchFlag == 0 && (sink->StreamUses() & ~CRtspEvents::kUseRelay) == 0) {
        sink->CloseLiveRelay();
        sink->DeleteStream();
        (slot == 1 ? row.StreamId1 : row.StreamId2) = 0;
    }
    sink->CloseLiveRelay();
    sink->SetRelayRequested(0);
}

// The one way a session ends: it leaves its group, and the sink's relay
// (its device stream too when no pane shows it) ends with the last one.
void EndLiveRelay(const TsVideoRequest& req, LiveRelayEnd by, int handle)
{
    if (handle <= 0)
        return; // names no session
    char mac[kTsNameSize], addr[kTsNameSize];
    const std::string name(req.szName, strnlen(req.szName, kTsNameSize));
    if (!relaysrv::SplitRelayName(name.c_str(), mac, sizeof mac, addr, sizeof addr) || relaysrv::LocalMac() != mac)
        return;
    for (DeviceInfo& d : g_lstDevInfo) {
        if (std::strcmp(d.IPAddr, addr) != 0)
            continue;
        // Rows of a video server or NVR can share one address, so the address alone does not pick
        // the row; the channel has to match too.
        const bool multi = d.DevType == kDevTypeVideoServer || d.DevType == kDevTypeNvr;
        if (multi && d.DevType == kDevTypeNvr && std::strncmp(d.DevName, "Channel", 7) != 0)
            continue;
        if (multi && relaysrv::RowChannel(d) != req.nChannel)
            continue;
        CRtspEvents* sinks[] = {d.pRtspEvent1, d.pRtspEvent2};
        for (int i = 0; i < 2; ++i) {
            CRtspEvents* sink = sinks[i];
            if (!sink || sink->GetStreamType() != req.nStreamType)
                continue;
            CLiveRelayGroup* group = GroupOf(sink);
            if (!group)
                continue;
            int removed = 0;
            // With two clients on the sink, the first end leaves 1 and the stream runs on; the
            // second leaves 0 and the relay ends.
            if (group->RemoveClient(by, handle, &removed) == 0)
                EndSinkRelay(d, sink, i + 1);
        }
        break;
    }
}

} // namespace

namespace {

// The transport's record is freed here; the session ends from a copy.
void EndLiveRelayOf(TsVideoRequest* req, LiveRelayEnd by, int handle)
{
    if (!req)
        return;
    const TsVideoRequest copy = *req;
    TS_Delete(req, TS_DELETE_RECORD);
    EndLiveRelay(copy, by, handle);
}

} // namespace

void OnLiveRelayClose(TsVideoRequest* req, int liveHandle)
{
    EndLiveRelayOf(req, LiveRelayEnd::ByLive, liveHandle);
}

void OnLiveRelayRequestEnd(TsVideoRequest* req, int handle)
{
    EndLiveRelayOf(req, LiveRelayEnd::ByRequest, handle);
}

void CloseAllLiveRelays()
{
    for (DeviceInfo& d : g_lstDevInfo) {
        CRtspEvents* sinks[] = {d.pRtspEvent1, d.pRtspEvent2};
        // Either sign of a relay is enough: a group in the map, or a sink that still says it is
        // feeding one.
        for (int i = 0; i < 2; ++i)
            if (sinks[i] && (GroupOf(sinks[i]) || sinks[i]->IsRelayFeeding()))
                EndSinkRelay(d, sinks[i], i + 1);
    }
}

int LiveRelaySessionCount(CRtspEvents* sink)
{
    CLiveRelayGroup* group = GroupOf(sink);
    return group ? int(group->Count()) : 0;
}
