// What the full and the compact PTZ panel do alike: the popup placement, the
// mouse routing, the protocol library's texts and the preset answer's relay copy.
#pragma once

#include "controls/relaylib/ts_relay.h"
#include "core/log.h"
#include "media/sink_targets.h"
#include "platform/dialog.h"
#include "ptz/ptz_host.h"

#include <cstring>
#include <string>

namespace ptzpanel {

// A panel that pops up stands centred on its owner, above other windows.
inline void PopUpOverOwner(CDialog* panel, CWnd* owner)
{
    if (owner) {
        CRect o;
        owner->GetWindowRect(&o);
        panel->move(o.left + (o.Width() - panel->width()) / 2, o.top + (o.Height() - panel->height()) / 2);
    }
    panel->SetWindowPos(wndTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
}

// Enter and Escape leave the panel open; a left press or release goes to onMouse(down, x, y).
// True when the message is swallowed.
template <class OnMouse>
bool RouteMessage(const MSG* msg, OnMouse onMouse)
{
    switch (msg->message) {
    case WM_KEYDOWN:
        return msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE;
    case WM_LBUTTONDOWN:
        // text as the system gives it
        WriteLog(kLogInfo, "PTZDlg: Left button down...");
        onMouse(1, msg->pt.x, msg->pt.y);
        return false;
    case WM_LBUTTONUP:
        // text as the system gives it
        WriteLog(kLogInfo, "PTZDlg: Left button up...");
        onMouse(0, msg->pt.x, msg->pt.y);
        return false;
    default:
        return false;
    }
}

// The loaded protocol library's text for a named action; empty, logged as missingLog, when the
// library gives no entry point.
inline std::string LibraryText(const char* name, int v1, int v2, const char* missingLog)
{
    PtzProtocolFn fn = PtzHost()->PtzLibraryFn();
    if (!fn) {
        WriteLog(kLogInfo, "%s", missingLog);
        return {};
    }
    char buffer[256] = {};
    fn(PtzHost()->SelPanePtzAddr(), name, v1, v2, buffer);
    buffer[sizeof buffer - 1] = '\0';
    if (!buffer[0])
        QLOG_REPEATED("ptz-library-none", kLogInfo, "PTZ protocol: no device command for %s", name);
    return buffer;
}

// Relay peers that asked for this channel get the preset answer too; a parent server's answer
// goes to nobody.
inline void ForwardAnswer(const PtzAnswerSource* who, const char* text)
{
    if (!who || who->kind == PtzAnswerSource::kRelay)
        return;
    const bool byId = who->kind == PtzAnswerSource::kStream;
    const std::string devId(who->devId, strnlen(who->devId, sizeof who->devId));
    for (const PtzAnswerPeer& peer : PtzHost()->AnswerPeers(who->auxPtzId, byId ? devId.c_str() : nullptr))
        TS_RspInvitePreset(peer.relayName.c_str(), 0, peer.channel, text ? text : "");
}

} // namespace ptzpanel
