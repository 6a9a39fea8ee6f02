// PTZ codes of a pane that shows relay video, sent to the parent relay
// server that lists its node.
#include "controls/relaylib/ts_relay.h"
#include "devices/device_services.h"
#include "liveview/video_manager_dlg.h"
#include "liveview/video_wnd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Gives the LoginId of the first relay server whose device list holds a node with the same Ip and
// Mac. Both must match. Servers without a list are skipped, and -1 means that no list names the
// node.
int LoginIdOf(const RelayDevItem& node)
{
    for (const Qelm2Node& s : g_lstRelayServer) {
        if (!s.pDevList)
            continue;
        for (const RelayDevItem& r : *s.pDevList)
            if (std::strcmp(r.Ip, node.Ip) == 0 && std::strcmp(r.Mac, node.Mac) == 0)
                return s.LoginId;
    }
    return -1;
}

int ChannelOf(const RelayDevItem& node)
{
    // A node of any other Type has no channel in its name and uses 0.
    if (node.Type != 0)
        return 0;
    // The channel is read from the last character of the name alone: "Cam3" gives 3, a name ending
    // in a letter gives 0. The length test keeps an empty name from being indexed before its
    // start.
    const size_t n = strnlen(node.DevName, sizeof node.DevName);
    return n ? std::atoi(node.DevName + n - 1) : 0;
}

} // namespace

int CVideoWnd::RelayPtzDirection(int code, int pan, int tilt)
{
    if (!m_bRelayOn)
        return -1;
    char name[260];
    // The relay library is given the node as "Mac:Ip", both taken from the node this pane shows.
    std::snprintf(name, sizeof name, "%s:%s", m_RelayNode.Mac, m_RelayNode.Ip);
    return TS_SetPtzDirection(LoginIdOf(m_RelayNode), name, m_nRelayStreamType, ChannelOf(m_RelayNode), code, pan,
                              tilt);
}

int CVideoWnd::RelayPtzAdvance(int code)
{
    if (!m_bRelayOn)
        return -1;
    char name[260];
    std::snprintf(name, sizeof name, "%s:%s", m_RelayNode.Mac, m_RelayNode.Ip);
    return TS_SetPtzAdvance(LoginIdOf(m_RelayNode), name, m_nRelayStreamType, ChannelOf(m_RelayNode), code);
}

void CVideoManagerDlg::SetRelayPtzDirection(int code, int pan, int tilt)
{
    // GetPane may give null, and then the code is dropped.
    if (CVideoWnd* pane = GetPane(m_nSelected))
        pane->RelayPtzDirection(code, pan, tilt);
}

void CVideoManagerDlg::SetRelayPtzAdvance(int code)
{
    if (CVideoWnd* pane = GetPane(m_nSelected))
        pane->RelayPtzAdvance(code);
}
