// What both relay benches serve with: a window that takes every login and
// every video request of the relay transport's server half, answering with a
// 1080p25 H.264 stream and handing on each live session, and the sink's poll
// loop that reads a pulled stream's video frames.
#pragma once

#include "controls/media_params.h"
#include "controls/pull/stream_pull.h"
#include "controls/relaylib/ts_net_transport.h"
#include "controls/relaylib/ts_relay.h"
#include "platform/message.h"
#include "platform/wnd.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace relaybench {

class AcceptingWnd : public CWnd {
public:
    AcceptingWnd(qelm::ts::net::Transport& server, std::function<void(int live)> onLive)
        : m_server(server), m_onLive(std::move(onLive))
    {
    }

protected:
    LRESULT OnLoginCheck(WPARAM, LPARAM) { return 0; }
    LRESULT OnVideoReq(WPARAM w, LPARAM l)
    {
        auto* req = reinterpret_cast<TsVideoRequest*>(w);
        VideoParam v{};
        std::snprintf(v.codecName, sizeof v.codecName, "H264");
        v.width = 1920;
        v.height = 1080;
        v.frameRate = 25;
        const int live = m_server.RspDeviceVideo(0, req->szName, req->nStreamType, req->nChannel, req->nPeer,
                                                 int(l), &v, nullptr);
        if (live > 0)
            m_onLive(live);
        TS_Delete(req, TS_DELETE_RECORD);
        return 0;
    }
    LRESULT OnOther(WPARAM w, LPARAM) { return TS_Delete(reinterpret_cast<void*>(w), TS_DELETE_RECORD); }
    DECLARE_MESSAGE_MAP()

private:
    qelm::ts::net::Transport& m_server;
    std::function<void(int)> m_onLive;
};

BEGIN_MESSAGE_MAP(AcceptingWnd, CWnd)
    ON_MESSAGE(WM_TS_LOGIN_CHECK, &AcceptingWnd::OnLoginCheck)
    ON_MESSAGE(WM_TS_VIDEO_REQ, &AcceptingWnd::OnVideoReq)
    ON_MESSAGE(WM_TS_VIDEO_CLOSE, &AcceptingWnd::OnOther)
    ON_MESSAGE(WM_TS_VIDEO_REQ_END, &AcceptingWnd::OnOther)
END_MESSAGE_MAP()

// Waits for and reads stream id's video frames until run turns false,
// handing each to onFrame, as a device sink's poll thread does.
inline void PullVideoFrames(StreamPullControl& pull, int32_t id, const std::atomic<bool>& run,
                            const std::function<void(const uint8_t*, int32_t, const MediaFrameHeader&)>& onFrame)
{
    std::vector<uint8_t> buf(0x17D000);
    while (run) {
        if (pull.WaitFrame(id, id, 100, 0) < 0) {
            usleep(5000);
            continue;
        }
        int32_t len = int32_t(buf.size());
        MediaFrameHeader h{};
        int32_t hl = sizeof h;
        if (pull.ReadVideoFrame(id, id, buf.data(), &len, reinterpret_cast<uint8_t*>(&h), &hl) != 0 || len < 1)
            continue;
        onFrame(buf.data(), len, h);
    }
}

} // namespace relaybench
