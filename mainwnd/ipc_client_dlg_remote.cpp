// Config/RemoteDevInfo.xml: the parents' channels in this program's panes at
// close, and at the next start each pane awaiting its channel again, as a
// pane does after its parent's restart: one path brings them back after
// either restart (relay/relay_client.cpp, InviteAwaitedPanes).
#include "mainwnd/ipc_client_dlg.h"

#include "core/config_store.h"
#include "core/log.h"
#include "core/remote_dev_info.h"
#include "devices/device_services.h"
#include "liveview/video_manager_dlg.h"
#include "liveview/video_wnd.h"
#include "mainwnd/main_hooks.h"
#include "platform/paths.h"
#include "platform/text.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using qelm::cfg::RemoteDevPane;

namespace {
namespace remote { // unity builds join this file with others

constexpr const char* kRemoteDevTemplate = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<DevList>\n</DevList>";

bool Same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

std::vector<CVideoManagerDlg*> Grids(const CIPCClientDlg& dlg)
{
    std::vector<CVideoManagerDlg*> grids;
    if (dlg.MainGrid())
        grids.push_back(dlg.MainGrid());
    for (const MonitorInfo& mi : dlg.Monitors())
        if (mi.pVideoManager)
            grids.push_back(mi.pVideoManager);
    return grids;
}

// A pane shows ch (its MAC, address and name): its place and stream in p.
void FindShowingPane(const std::vector<CVideoManagerDlg*>& grids, const RelayDevItem& ch, RemoteDevPane& p)
{
    for (CVideoManagerDlg* g : grids)
        for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i) {
            const CVideoWnd* w = g->GetPane(i);
            if (!w || !w->IsRelayOn())
                continue;
            const RelayDevItem& shown = w->RelayCopy();
            if (Same(shown.Mac, ch.Mac) && Same(shown.Ip, ch.Ip) && Same(shown.DevName, ch.DevName)) {
                p.monitor = g->GetMonitorNum();
                p.pane = i;
                p.stream = w->GetRelayStreamType();
                p.channel = w->GetRelayChannel();
                return;
            }
        }
}

// 1. The channels shown now (states 2 and 4), each with its pane.
void AddShown(const std::vector<CVideoManagerDlg*>& grids, std::vector<RemoteDevPane>& out)
{
    for (const Qelm2Node& server : g_lstRelayServer) {
        if (!server.pDevList)
            continue;
        for (const RelayDevItem& ch : *server.pDevList) {
            if (ch.State != 2 && ch.State != 4)
                continue;
            RemoteDevPane p;
            p.parentIp = server.IPAddr;
            p.parentPort = server.nPort;
            p.myIp = ch.Ip;
            p.mac = ch.Mac;
            p.devName = ch.DevName;
            FindShowingPane(grids, ch, p);
            out.push_back(std::move(p));
        }
    }
}

// 2. The channels panes still await (their parent away, or its list not
// come since the start): kept for the next start too.
void AddAwaited(const std::vector<CVideoManagerDlg*>& grids, std::vector<RemoteDevPane>& out)
{
    for (CVideoManagerDlg* g : grids)
        for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i) {
            const CVideoWnd* w = g->GetPane(i);
            const CVideoWnd::RelayAwait* a = w ? w->AwaitedRelay() : nullptr;
            if (!a)
                continue;
            RemoteDevPane p;
            p.parentIp = a->parentIp;
            p.parentPort = a->parentPort;
            p.myIp = a->node.Ip;
            p.mac = a->node.Mac;
            p.devName = a->node.DevName;
            p.monitor = g->GetMonitorNum();
            p.pane = i;
            p.stream = a->streamType;
            p.channel = a->channel;
            out.push_back(std::move(p));
        }
}

bool HasParentList(const RemoteDevPane& r)
{
    for (const Qelm2Node& server : g_lstRelayServer)
        if (server.pDevList && r.parentIp == server.IPAddr && server.nPort == r.parentPort)
            return true;
    return false;
}

bool Open(const CVideoWnd* w) { return w && w->IsFree() && !w->AwaitedRelay(); }

// The pane it was in, unless something else is there now; else (a file
// written before panes were kept, or the pane taken) the main grid's first
// open pane.
CVideoWnd* PaneFor(const std::vector<CVideoManagerDlg*>& grids, const RemoteDevPane& r)
{
    if (r.pane >= 0 && r.pane < CVideoManagerDlg::kPaneCount)
        for (CVideoManagerDlg* g : grids)
            if (g->GetMonitorNum() == r.monitor && Open(g->GetPane(r.pane)))
                return g->GetPane(r.pane);
    if (grids.empty())
        return nullptr;
    const int shown = std::clamp(grids.front()->GetShownCount(), 1, int(CVideoManagerDlg::kPaneCount));
    for (int i = 0; i < shown; ++i)
        if (Open(grids.front()->GetPane(i)))
            return grids.front()->GetPane(i);
    return nullptr;
}

CVideoWnd::RelayAwait AwaitOf(const RemoteDevPane& r)
{
    CVideoWnd::RelayAwait a;
    a.parentIp = r.parentIp;
    a.parentPort = r.parentPort;
    qelm::CopyBounded(a.node.Mac, r.mac);
    qelm::CopyBounded(a.node.Ip, r.myIp);
    qelm::CopyBounded(a.node.DevName, r.devName);
    a.streamType = r.stream;
    a.channel = r.channel;
    return a;
}

} // namespace remote
} // namespace

void CIPCClientDlg::SaveRemoteDevInfo()
{
    // Rewritten whole.
    const std::vector<CVideoManagerDlg*> grids = remote::Grids(*this);
    std::vector<RemoteDevPane> panes;
    remote::AddShown(grids, panes);
    remote::AddAwaited(grids, panes);
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "gb2312", ""));
    auto* root = new TiXmlElement("DevList");
    doc.LinkEndChild(root);
    for (const RemoteDevPane& p : panes)
        qelm::cfg::AppendRemoteDevPane(root, p);
    const std::string path = ConfigFilePath("RemoteDevInfo.xml");
    if (!qelm::cfg::SaveXmlFile(path, doc))
        QLOG(kLogError, "cannot write %s", path.c_str());
}

void CIPCClientDlg::OnTimerRemoteVideo()
{
    KillTimer(kTimerRemoteVideo);
    // Where the close writes it (the configuration folder), not beside the program.
    const std::string path = ConfigFilePath("RemoteDevInfo.xml");
    TiXmlDocument doc;
    if (qelm::cfg::LoadXmlFile(path, doc) != qelm::cfg::LoadResult::Ok || !doc.RootElement()) {
        if (FILE* f = std::fopen(path.c_str(), "w+")) {
            std::fputs(remote::kRemoteDevTemplate, f);
            std::fclose(f);
        }
        return;
    }
    const std::vector<CVideoManagerDlg*> grids = remote::Grids(*this);
    int placed = 0, left = 0;
    for (const RemoteDevPane& r : qelm::cfg::ReadRemoteDevPanes(doc.RootElement())) {
        CVideoWnd* pane = remote::PaneFor(grids, r);
        if (!pane) {
            ++left;
            continue;
        }
        pane->AwaitRelay(remote::AwaitOf(r));
        ++placed;
        // A parent logging in slowly (or later, by the retry worker) sends its list after this.
        if (!remote::HasParentList(r))
            QLOG(kLogInfo, "%s %s waits for the list of %s:%d", r.mac.c_str(), r.devName.c_str(), r.parentIp.c_str(),
                 r.parentPort);
    }
    if (!placed && !left)
        return;
    QLOG(kLogInfo, "%d remembered parent channels await their panes, %d found no open pane", placed, left);
    // A parent whose list is here is asked now; one logging in later (or
    // again, by the retry worker) when its first list comes.
    if (MainHooks().inviteAwaitedRelayPanes)
        MainHooks().inviteAwaitedRelayPanes();
    else
        QLOG(kLogError, "no relay client: the remembered parent channels are not asked for");
}
