// Relay video in a pane: a channel of a parent relay server, fed by the relay
// library's data callback into a CRelayStreamPlayer over the render area.
#include "controls/relaylib/ts_relay.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "devices/device_services.h"
#include "liveview/live_view_host.h"
#include "liveview/video_manager_dlg.h"
#include "liveview/video_wnd.h"
#include "media/relay_stream_player.h"
#include "platform/sync.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Library thread: the player is the registration's user value and lives
// until the registration is gone (TS_InviteCloseDeviceVideo or a null
// callback returns only when no call is running).
int RelayRealData(const char*, int, int, int kind, const char* data, int len, const TsFrameInfo* info, void* user)
{
    // Frames for a registration without a player are dropped. The result is 1 either way.
    if (auto* player = static_cast<CRelayStreamPlayer*>(user))
        player->InputData(kind, reinterpret_cast<const uint8_t*>(data), len, info);
    return 1;
}

// Marks an entry as shown while keeping which of two state pairs it belongs to: 1 becomes 2, and 3
// becomes 4. ClosedState is the way back, 2 to 1 and 4 to 3.
void ShownState(RelayDevItem& n)
{
    n.State = (n.State == 3 || n.State == 4) ? 4 : 2;
}

void ClosedState(RelayDevItem& n)
{
    n.State = (n.State == 3 || n.State == 4) ? 3 : 1;
}

bool Same(const char* a, const char* b)
{
    return std::strcmp(a, b) == 0;
}

} // namespace

// Builds the "Mac:Ip" name under which the library knows the channel. The same text must be used
// to register, invite and close, so it has to be taken while m_RelayNode is still filled.
std::string CVideoWnd::RelayName() const
{
    char name[260];
    std::snprintf(name, sizeof name, "%s:%s", m_RelayNode.Mac, m_RelayNode.Ip);
    return name;
}

// Finds the login of the server whose device list has a top entry (ParentIndex 0) with this Mac.
// Returns 0 for a null or unknown Mac. The list is walked under its lock.
int CVideoWnd::GetRelayServerHandle(const char* mac)
{
    if (!mac)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(g_csRelayServer);
    for (const Qelm2Node& s : g_lstRelayServer) {
        if (!s.pDevList)
            continue;
        for (const RelayDevItem& r : *s.pDevList)
            if (r.ParentIndex == 0 && Same(r.Mac, mac))
                return s.LoginId;
    }
    return 0;
}

// Shows a relay channel in this pane with a new player. Whatever the pane was showing or waiting
// for is ended first. The result is 1 even for a null node or a player that fails to open, so
// callers must look at IsRelayOn to learn whether video is on.
int CVideoWnd::AttachRelayVideo(RelayDevItem* node, int streamType, int channel, const VideoParam* video,
                                const AudioParam* audio)
{
    if (!node)
        return 1;
    m_relayAwait.reset();
    if (m_bWatching || m_bConnecting)
        ClearWatchInfo();
    if (m_bRelayOn)
        CloseRelayVideo();
    auto* player = new CRelayStreamPlayer();
    // On failure the node and the pane's relay fields are still untouched, so deleting the player
    // is all the cleanup needed.
    if (player->Open(m_pRenderArea ? m_pRenderArea : this) != 0) {
        QLOG(kLogError, "no player for %s:%s", node->Mac, node->Ip);
        delete player;
        return 1;
    }
    if (video)
        player->SetVideoParam(video);
    if (audio && audio->codecName[0])
        player->SetAudioParam(audio);
    player->SetZoomMode(m_nZoomMode);
    node->pPlayer = player;
    m_nRelayStreamType = streamType;
    m_nRelayChannel = channel;
    m_bRelayOn = 1;
    ShownState(*node);
    // Copied after the player and state are set, so that the pane's copy holds the same player
    // pointer as the list entry. CloseRelayVideo compares the two.
    m_RelayNode = *node;
    const std::string name = RelayName();
    // Registered last, because frames may arrive on the library's thread from here on and the
    // player must already have its parameters.
    TS_SetRealDataCallback(&RelayRealData, name.c_str(), streamType, channel, player);
    QLOG(kLogInfo, "%s stream %d channel %d in pane %d", name.c_str(), streamType, channel, m_nWndIndex);
    LiveViewHost()->UpdateDevTreeStatus();
    return 1;
}

// Ends relay video in a fixed order: close the invitation, detach the player from the list entry,
// remove the callback, then delete the player. Deleting sooner could leave the library's thread
// feeding freed memory. A pane without relay video only loses its awaited one.
int CVideoWnd::CloseRelayVideo()
{
    // A stop waits for nothing more, shown or awaited.
    m_relayAwait.reset();
    if (!m_bRelayOn)
        return 0;
    const std::string name = RelayName();
    // Ends the channel's frames before the player goes.
    TS_InviteCloseDeviceVideo(GetRelayServerHandle(m_RelayNode.Mac), name.c_str(), m_nRelayStreamType,
                              m_nRelayChannel);
    m_bRelaySound = 0;
    // The pane closes its own player; the entry lets go of it when it is
    // the one the entry holds.
    CRelayStreamPlayer* closed = m_RelayNode.pPlayer;
    {
        std::lock_guard<std::recursive_mutex> lock(g_csRelayServer);
        for (Qelm2Node& s : g_lstRelayServer) {
            if (!s.pDevList)
                continue;
            bool found = false;
            for (RelayDevItem& r : *s.pDevList) {
                if (!Same(r.Mac, m_RelayNode.Mac) || !Same(r.Ip, m_RelayNode.Ip) ||
                    !Same(r.DevName, m_RelayNode.DevName))
                    continue;
                found = true;
                // The entry may already hold the player of another pane showing the same channel.
                // Its pointer and state are then left alone.
                if (r.pPlayer && r.pPlayer == closed) {
                    r.pPlayer = nullptr;
                    ClosedState(r);
                }
                break;
            }
            if (found)
                break;
        }
    }
    if (closed) {
        // Removing the callback waits for a running call to end, so the player can be closed and
        // deleted right after it.
        TS_SetRealDataCallback(nullptr, name.c_str(), m_nRelayStreamType, m_nRelayChannel, nullptr);
        closed->Close();
        delete closed;
    }
    QLOG(kLogInfo, "%s closed in pane %d", name.c_str(), m_nWndIndex);
    m_nRelayStreamType = -1;
    m_nRelayChannel = -1;
    m_bRelayOn = 0;
    m_RelayNode = RelayDevItem{};
    m_bAutoSwitchAllowed = 1;
    LiveViewHost()->UpdateDevTreeStatus();
    update();
    return 0;
}

// Forgets the relay video without closing the player or telling the library. The player must have
// been closed or handed on before, since the pane's pointer to it is lost here.
void CVideoWnd::ClearRelayInfo()
{
    m_relayAwait.reset();
    m_nRelayStreamType = -1;
    m_nRelayChannel = -1;
    m_bRelayOn = 0;
    m_bRelaySound = 0;
    m_RelayNode = RelayDevItem{};
    m_bAutoSwitchAllowed = 1;
    update();
}

// Turns the relay video shown here into an awaited one, to be recognised by FindRelayAnswerWnd
// when the channel answers again.
void CVideoWnd::AwaitRelayParent(const char* parentIp, int parentPort)
{
    RelayAwait await;
    await.parentIp = parentIp ? parentIp : "";
    await.parentPort = parentPort;
    await.node = m_RelayNode;
    // The wait can outlast the player, so its pointer is not kept.
    await.node.pPlayer = nullptr;
    await.streamType = m_nRelayStreamType;
    await.channel = m_nRelayChannel;
    // Comes after the fields are saved, because it wipes them, and before AwaitRelay, because it
    // also resets m_relayAwait.
    ClearRelayInfo();
    AwaitRelay(std::move(await));
}

// Takes over a running player from a node copy. The player moves to this pane's window, and the
// library's registration can stay, since its user value is the player and not the pane. Nothing
// the pane showed before is closed here.
int CVideoWnd::TakeOverRelayVideo(const RelayDevItem* nodeCopy, int streamType, int channel)
{
    if (!nodeCopy)
        return 1;
    m_relayAwait.reset();
    if (nodeCopy->pPlayer)
        nodeCopy->pPlayer->SetParentWnd(m_pRenderArea ? m_pRenderArea : this);
    m_RelayNode = *nodeCopy;
    m_nRelayStreamType = streamType;
    m_nRelayChannel = channel;
    m_bRelayOn = 1;
    return 1;
}

namespace {

// Swaps the stream by closing the current one and inviting the other; toMain doubles as the stream
// type, 1 for main and 0 for sub. The pane is without relay video until the invited stream is
// attached.
int RelaySwitch(CVideoWnd* pane, int toMain)
{
    // Node, channel and name are read before the close, which empties the pane's node and sets the
    // channel to -1.
    const RelayDevItem node = pane->RelayCopy();
    if (pane->GetZoomMode() != 0)
        LiveViewHost()->SetDigitalZoomMode(0);
    const int handle = CVideoWnd::GetRelayServerHandle(node.Mac);
    const int channel = pane->GetRelayChannel();
    const std::string name = pane->RelayName();
    pane->CloseRelayVideo();
    TS_InviteDeviceVideo(handle, name.c_str(), toMain, channel);
    QLOG(kLogInfo, "%s stream: %s channel %d", toMain ? "main" : "sub", name.c_str(), channel);
    return 1;
}

} // namespace

int CVideoWnd::RelaySwitchMainStream()
{
    // A video server's channel has one stream only.
    if (!m_bRelayOn || m_RelayNode.Type == 0)
        return 1;
    RelaySwitch(this, 1);
    // Set after the switch, so the mark stands once the old stream is closed. SwitchCifD1 clears
    // it again for a manual choice.
    m_bZoomSwitch = 1;
    return 1;
}

int CVideoWnd::RelaySwitchSubStream()
{
    if (!m_bRelayOn || m_RelayNode.Type == 0)
        return 1;
    RelaySwitch(this, 0);
    m_bZoomSwitch = 0;
    return 1;
}

// --- the grid's side ----------------------------------------------------------

bool CVideoManagerDlg::FindRelayAnswerWnd(const RelayDevItem& entry, int channel, int* index)
{
    // The entry's name as a patrol point names it.
    char key[1024];
    // Type 4 entries have the Ip in the middle, "Mac:Ip:DevName"; others are "Mac:DevName". A
    // patrol pane with this name wins over a pane that is waiting for the channel.
    if (entry.Type == 4)
        std::snprintf(key, sizeof key, "%s:%s:%s", entry.Mac, entry.Ip, entry.DevName);
    else
        std::snprintf(key, sizeof key, "%s:%s", entry.Mac, entry.DevName);
    if (FindPatrolWnd(key, index) && *index >= 0)
        return true;
    // Panes outside the shown layout are searched too. The channel must match as well as the
    // names, since one device can be awaited on several channels.
    for (int i = 0; i < kPaneCount; ++i) {
        const CVideoWnd* p = m_pVideoWnd[i];
        const CVideoWnd::RelayAwait* a = p ? p->AwaitedRelay() : nullptr;
        if (a && a->channel == channel && Same(a->node.Mac, entry.Mac) && Same(a->node.Ip, entry.Ip) &&
            Same(a->node.DevName, entry.DevName)) {
            *index = i;
            return true;
        }
    }
    return false;
}

int CVideoManagerDlg::AttachRelayVideo(int index, RelayDevItem* node, int streamType, int channel,
                                       const VideoParam* video, const AudioParam* audio)
{
    // Picks a pane for the relay video and attaches it there. Returns 0 when there is no node or
    // pane, or when a shown pane already has this channel.
    if (!node)
        return 0;
    const int count = std::max(GetShownCount(), 1);
    // Mac, Ip and channel decide what is a duplicate; the stream type is not compared, so the
    // other stream of a shown channel is refused too.
    for (int i = 0; i < count && i < kPaneCount; ++i) {
        CVideoWnd* p = m_pVideoWnd[i];
        if (p && p->IsRelayOn() && Same(p->RelayCopy().Mac, node->Mac) && Same(p->RelayCopy().Ip, node->Ip) &&
            p->GetRelayChannel() == channel)
            return 0;
    }
    if (index < 0 || index >= kPaneCount)
        index = m_nSelected;
    // A busy selected pane gives way to a free one, searched from the selection onwards and then
    // from the start. With pane 2 of 4 selected, the order is 2, 3, then 0, 1. If none is free,
    // the selected pane is reused.
    if (count != 1 && index == m_nSelected && m_pVideoWnd[index] && !m_pVideoWnd[index]->IsFree()) {
        int freeIdx = -1;
        for (int i = m_nSelected; i < count && freeIdx < 0; ++i)
            if (m_pVideoWnd[i] && m_pVideoWnd[i]->IsFree())
                freeIdx = i;
        for (int i = 0; i < count && freeIdx < 0; ++i)
            if (m_pVideoWnd[i] && m_pVideoWnd[i]->IsFree())
                freeIdx = i;
        if (freeIdx >= 0)
            index = freeIdx;
    }
    CVideoWnd* pane = GetPane(index);
    if (!pane)
        return 0;
    if (m_bSoundOn)
        OnSound();
    if (count == 1 && pane->IsRelayOn())
        pane->CloseRelayVideo();
    // StopManualRec finds its record through the pane's m_DevInfo, so it runs before the attach
    // clears the watch.
    if (pane->IsManualRecord())
        pane->StopManualRec();
    if (IsPatrolActive(index))
        StopPatrol(index);
    SelectWnd(index);
    LiveViewHost()->SetActiveVideoMgr(this);
    return pane->AttachRelayVideo(node, streamType, channel, video, audio);
}

int CVideoManagerDlg::AttachRelayVideoAt(int index, RelayDevItem* node, int streamType, int channel,
                                         const VideoParam* video, const AudioParam* audio)
{
    // Attaches to exactly the given pane: no search for a free one, no duplicate check and no
    // change of selection.
    CVideoWnd* pane = GetPane(index);
    if (!pane || !node)
        return 0;
    if (pane->IsRelayOn())
        pane->CloseRelayVideo();
    if (pane->IsWatching()) {
        {
            // The device list is locked just for giving the camera back; the block ends before
            // StopWatch runs.
            qelm::CsLock devLock(g_csDevList);
            GiveBackTakenCamera(index);
        }
        // Tested again because giving the camera back may already have ended the watch.
        if (pane->IsWatching())
            pane->StopWatch(1);
    }
    if (pane->IsManualRecord())
        pane->StopManualRec();
    return pane->AttachRelayVideo(node, streamType, channel, video, audio);
}
