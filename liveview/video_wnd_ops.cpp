// CVideoWnd: sound, talk, snapshot, manual recording, stream switches, flip
// and PTZ commands of one pane.
#include "liveview/video_wnd.h"
#include "media/relay_stream_player.h"

#include "core/log.h"
#include "liveview/live_view_host.h"
#include "liveview/video_manager_dlg.h"
#include "media/rtsp_events.h"
#include "platform/text.h"

#include <cstdio>
#include <cstring>

namespace {
// Carries out the user's commands on one video pane: sound, talk, snapshot, manual recording,
// stream switch, picture flip and camera movement. Commands look up the pane's device record in
// the shared device list by matching m_DevInfo, then act on one of its two sinks, usually the one
// that is rendering. Talk has two halves, a request here and a later status call, joined by
// m_bTalkPending. The switches between main and sub stream go through ReopenWithKey, which starts
// the watch again with another Resolution key: empty for main, "cif" for sub. A pane showing relay
// video takes its own branch or refuses.
bool TextEquals(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
} // namespace

// Looks the record up afresh on each call and prefers the first sink when both render. Null means
// that the record has left the list or that neither sink is rendering, so callers must expect it.
CRtspEvents* CVideoWnd::RenderingSink() const
{
    // Only sinks of a record still in the list are touched.
    DeviceInfo* d = FindListed(m_DevInfo);
    if (!d)
        return nullptr;
    if (d->pRtspEvent1 && d->pRtspEvent1->IsRenderMedia())
        return d->pRtspEvent1;
    if (d->pRtspEvent2 && d->pRtspEvent2->IsRenderMedia())
        return d->pRtspEvent2;
    return nullptr;
}

// Alarm and map panes have their own open and close pairs, and the alarm test comes first. A null
// sink counts as success (0), so callers may pass RenderingSink() unchecked and still update their
// flags.
int CVideoWnd::SinkSoundOn(CRtspEvents* s, bool on) const
{
    if (!s)
        return 0;
    if (m_bAlarmPane)
        return on ? s->OpenAlarmPaneSound() : s->CloseAlarmPaneSound();
    if (m_bMapPane)
        return on ? s->OpenMapPaneSound() : s->CloseMapPaneSound();
    return on ? s->OpenSound() : s->CloseSound();
}

// Works as a toggle despite its name: sound that is on is closed, otherwise it is opened. The flag
// changes after the sink or player has reported 0, so a failed call leaves the state as it was and
// can be repeated. Returns -1 when the pane shows nothing.
int CVideoWnd::OpenSound()
{
    if (!m_bWatching && !m_bRelayOn)
        return -1;
    // Relay sound has its own flag, m_bRelaySound, and its own player; this branch returns before
    // m_bSoundOn or the device sinks are reached.
    if (m_bRelayOn) {
        CRelayStreamPlayer* player = m_RelayNode.pPlayer;
        if (!player)
            return -1;
        const int err = m_bRelaySound ? player->CloseSound() : player->OpenSound();
        if (err == 0)
            m_bRelaySound = m_bRelaySound ? 0 : 1;
        return err;
    }
    if (m_bSoundOn) {
        const int err = SinkSoundOn(RenderingSink(), false);
        if (err != 0) {
            // text as the system gives it
            WriteLog(kLogError, "CVideoWnd::OpenSound(): close sound failed, error=%d, DevName=%s", err, m_DevInfo.DevName);
            return err;
        }
        m_bSoundOn = 0;
        // text as the system gives it
        WriteLog(kLogInfo, "CVideoWnd::OpenSound(): close sound success, DevName=%s", m_DevInfo.DevName);
        return 0;
    }
    const int err = SinkSoundOn(RenderingSink(), true);
    if (err != 0) {
        // text as the system gives it
        WriteLog(kLogError, "CVideoWnd::OpenSound(): open sound failed, error=%d, DevName=%s", err, m_DevInfo.DevName);
        return err;
    }
    m_bSoundOn = 1;
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoWnd::OpenSound(): open sound success, DevName=%s", m_DevInfo.DevName);
    return 0;
}

// Asks for talk to start or stop, depending on m_bTalkOn. With nPltDev 1 the request goes through
// the pull control and m_bTalkOn changes at once. Otherwise it goes through the auxiliary control
// and m_bTalkOn waits for SetSpeakStatus, so a start is a request and not yet a running talk. The
// return value is that of the request, or -1 when there was no control to send it.
int CVideoWnd::ToggleSpeak()
{
    if (!m_bWatching)
        return -1;
    DeviceInfo* d = FindListed(m_DevInfo);
    CRtspEvents* e1 = d ? d->pRtspEvent1 : nullptr;
    CRtspEvents* e2 = d ? d->pRtspEvent2 : nullptr;
    const int streamId = e1 && e1->IsRenderMedia() ? m_DevInfo.StreamId1 : m_DevInfo.StreamId2;
    CRtspPullCtrl* pull = e1 ? e1->GetPullCtrl() : nullptr;
    CAuxPtzCtrl* aux = d ? d->pAuxPtzCtrl : nullptr;
    int ret = -1;
    if (m_bTalkOn) {
        if (m_DevInfo.nPltDev == 1) {
            ret = pull ? pull->Speak(streamId, 0) : -1;
            m_bTalkOn = 0;
        } else {
            ret = aux ? aux->Speak(m_DevInfo.AuxPtzId, 0) : -1;
        }
        // text as the system gives it
        WriteLog(kLogInfo, "CVideoWnd: Request stop speak, DevName=%s, auxPtzId=%ld, ret=%d", m_DevInfo.DevName,
                 long(m_DevInfo.AuxPtzId), ret);
        // The local sound is closed and the sink's speak status reset without waiting for the
        // device to confirm the stop.
        if (CRtspEvents* s = RenderingSink()) {
            SinkSoundOn(s, false);
            s->SetSpeakStatus(0);
            // text as the system gives it
            WriteLog(kLogInfo, s == e1 ? "CVideoWnd: RtspEvent1 close player sound, DevName=%s, auxPtzId=%ld"
                                : "CVideoWnd: RtspEvent2 close player sound, DevName=%s, auxPtzId=%ld",
                     m_DevInfo.DevName, long(m_DevInfo.AuxPtzId));
        }
        if (m_DevInfo.DevType == kDevTypeNvr)
            LiveViewHost()->ReleaseAudioCodec(0);
        m_bTalkPending = 0;
        m_bSoundOn = 0;
        return ret;
    }
    (void)e2;
    if (m_DevInfo.nPltDev == 1) {
        // OpenSound toggles, so it may be called here only while sound is off; otherwise starting
        // to talk would mute the pane.
        if (!m_bSoundOn) {
            OpenSound();
            m_bSoundOn = 1;
        }
        ret = pull ? pull->Speak(streamId, 1) : -1;
        m_bTalkOn = 1;
    } else {
        ret = aux ? aux->Speak(m_DevInfo.AuxPtzId, 1) : -1;
    }
    // Lets SetSpeakStatus tell an answer to this request from a status nobody here asked for.
    m_bTalkPending = 1;
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoWnd: Request start speak , DevName=%s, auxPtzId=%ld, ret=%d", m_DevInfo.DevName,
             long(m_DevInfo.AuxPtzId), ret);
    return ret;
}

// Takes the talk status reported for the pane. A nonzero value starts talk when a request is
// pending and talk is not yet on; zero ends talk that is on. Other combinations change nothing but
// the pending mark. For example, after ToggleSpeak through the auxiliary control (pending 1, talk
// 0), nValue 1 opens the sound and sets m_bTalkOn.
void CVideoWnd::SetSpeakStatus(int nValue)
{
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoWnd: set speak status, nValue=%d, DevName=%s", nValue, m_DevInfo.DevName);
    DeviceInfo* d = FindListed(m_DevInfo);
    CRtspEvents* e1 = d ? d->pRtspEvent1 : nullptr;
    if (nValue != 0 && !m_bTalkOn && m_bTalkPending) {
        CRtspEvents* s = RenderingSink();
        SinkSoundOn(s, true);
        m_bTalkOn = 1;
        if (s) {
            s->SetSpeakStatus(1);
            // text as the system gives it
            WriteLog(kLogInfo, s == e1 ? "CVideoWnd: RtspEvent1 start speak success, DevName=%s, auxPtzId=%ld"
                                : "CVideoWnd: RtspEvent2 start speak success, DevName=%s, auxPtzId=%ld",
                     m_DevInfo.DevName, long(m_DevInfo.AuxPtzId));
        }
    } else if (nValue == 0 && m_bTalkOn) {
        m_bTalkOn = 0;
        CRtspEvents* s = RenderingSink();
        SinkSoundOn(s, false);
        if (s) {
            s->SetSpeakStatus(0);
            // text as the system gives it
            WriteLog(kLogInfo, s == e1 ? "CVideoWnd: RtspEvent1 close speak sound, DevName=%s, auxPtzId=%ld"
                                : "CVideoWnd: RtspEvent2 close speak sound, DevName=%s, auxPtzId=%ld",
                     m_DevInfo.DevName, long(m_DevInfo.AuxPtzId));
        }
    }
    // One status uses up the request, whatever its value. A second nonzero status after a refusal
    // therefore starts nothing.
    m_bTalkPending = 0;
}

// Saves a picture from the rendering sink into the folder. Relay video is refused with -1, as is a
// pane whose record has no rendering sink; otherwise the sink's own result is returned.
int CVideoWnd::SnapShot(const char* folder)
{
    if (!m_bWatching && !m_bRelayOn) {
        // text as the system gives it
        WriteLog(kLogInfo, "Action: SnapShot refused. the select window is NULL.");
        return -1;
    }
    if (m_bRelayOn)
        return -1;
    int ret;
    DeviceInfo* d = FindListed(m_DevInfo);
    if (d && d->pRtspEvent1 && d->pRtspEvent1->IsRenderMedia())
        ret = d->pRtspEvent1->SnapShot(folder);
    else if (d && d->pRtspEvent2 && d->pRtspEvent2->IsRenderMedia())
        ret = d->pRtspEvent2->SnapShot(folder);
    else {
        // text as the system gives it
        WriteLog(kLogError, "Action SnapShot failed. RtspEvent is NULL.");
        return -1;
    }
    if (ret != 0)
        // text as the system gives it
        WriteLog(kLogError, "Action SnapShot failed. DeviceName = %s", m_DevInfo.DevName);
    else
        // text as the system gives it
        WriteLog(kLogInfo, "Action SnapShot Success. DeviceName = %s", m_DevInfo.DevName);
    return ret;
}

namespace {
// Finds the list row to record from. An NVR row must match by both id and name, a camera row by id
// alone. Other device types match nothing, which makes StartManualRec return 0 for them.
DeviceInfo* FindRecordRow(const DeviceInfo& c)
{
    for (DeviceInfo& d : g_lstDevInfo) {
        if (c.DevType == kDevTypeNvr && d.DevType == kDevTypeNvr && TextEquals(d.DevId, c.DevId) && TextEquals(d.DevName, c.DevName))
            return &d;
        if (c.DevType == kDevTypeCamera && d.DevType == kDevTypeCamera && TextEquals(d.DevId, c.DevId))
            return &d;
    }
    return nullptr;
}
} // namespace

// Returns a positive file id on success, -1 when the pane is not watching, and 0 when there is no
// row, folder or recordable sink. An id of 0 or below from the sink is passed on as the failure
// code.
int CVideoWnd::StartManualRec(const char* folder)
{
    if (!m_bWatching)
        return -1;
    // Cleared before the checks that follow, so a start that fails does not leave the folder of an
    // earlier recording behind.
    m_szRecordFolder[0] = 0;
    DeviceInfo* d = FindRecordRow(m_DevInfo);
    if (!d || !folder)
        return 0;
    // The pane's sink: the one with a picture render, else a sound-only one
    // (which has none), so that the readiness test says why it is not recorded.
    using R = CRtspEvents::RecordReadiness;
    auto rendered = [](CRtspEvents* e) { return e && e->GetStreamId() != 0 && e->GetMainRender(); };
    auto soundOnly = [](CRtspEvents* e) {
        return e && e->GetStreamId() != 0 && e->Recordable(0, 1) == R::kSoundOnlyNotHeld;
    };
    // Both sinks are tried for a picture before either is tried for sound alone. If the first
    // carries sound only and the second has a main render, the second is chosen.
    CRtspEvents* s = rendered(d->pRtspEvent1)   ? d->pRtspEvent1
                     : rendered(d->pRtspEvent2) ? d->pRtspEvent2
                     : soundOnly(d->pRtspEvent1) ? d->pRtspEvent1
                     : soundOnly(d->pRtspEvent2) ? d->pRtspEvent2
                                                 : nullptr;
    if (!s)
        return 0;
    const char* sinkName = s == d->pRtspEvent1 ? "pRtspEvent1" : "pRtspEvent2";
    // Manual recordings are AVI files, which cannot hold sound alone.
    if (s->CheckRecordable(0, 1, d->DevName) == R::kSoundOnlyNotHeld)
        return 0;
    const int32_t fileId = s->StartManualRecord(folder);
    if (fileId <= 0) {
        // text as the system gives it
        WriteLog(kLogError, "CVideoWnd::StartManualRec: DevName=%s, %s start manual record failed. fileid=%ld", d->DevName,
                 sinkName, long(fileId));
        return fileId;
    }
    qelm::CopyBounded(m_szRecordFolder, sizeof m_szRecordFolder, folder);
    m_bManualRecord = 1;
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoWnd::StartManualRec: DevName=%s, %s start manual record success. fileid=%ld, SavePath=%s",
             d->DevName, sinkName, long(fileId), folder);
    return fileId;
}

// Stops the first sink found recording and leaves the other alone, matching StartManualRec, which
// starts one. The flag is cleared even when the row is gone or no sink is recording, so the pane
// cannot stay marked as recording.
int CVideoWnd::StopManualRec()
{
    if (!m_bManualRecord)
        return 0;
    DeviceInfo* d = FindRecordRow(m_DevInfo);
    if (!d) {
        m_bManualRecord = 0;
        return 0;
    }
    for (int i = 0; i < 2; ++i) {
        CRtspEvents* s = i == 0 ? d->pRtspEvent1 : d->pRtspEvent2;
        if (s && s->GetStreamId() != 0 && s->IsManualRecording()) {
            s->StopManualRecord();
            // text as the system gives it
            WriteLog(kLogInfo, i == 0 ? "CVideoWnd::StopManualRec: DevName=%s, pRtspEvent1 stop manual record success."
                               : "CVideoWnd::StopManualRec: DevName=%s, pRtspEvent2 stop manual record success.",
                     d->DevName);
            break;
        }
    }
    m_bManualRecord = 0;
    return 0;
}

// Shared last step of the stream switches. Stores the key in m_DevInfo, drops digital zoom back to
// mode 0 and watches the same device again. Returns what AddWatch returns.
int CVideoWnd::ReopenWithKey(const char* key)
{
    qelm::CopyBounded(m_DevInfo.Resolution, sizeof m_DevInfo.Resolution, key);
    // Zoom is reset at the widest level that takes it: the host first, then the grid when the host
    // returns false, and the pane itself when it has no grid.
    if (m_nZoomMode != 0 && !LiveViewHost()->SetDigitalZoomMode(0)) {
        if (m_pVideoMgr)
            m_pVideoMgr->SetDigitalZoomMode(0);
        else
            SetDigitalZoomMode(0);
    }
    // AddWatch gets a local copy, so its input stays intact even if the pane's own m_DevInfo is
    // changed during the restart.
    DeviceInfo copy = m_DevInfo;
    return AddWatch(&copy, 0);
}

// The manual switch between main and sub stream. Relay panes return 1 even when nothing is
// switched; device panes return 0 after a switch, without passing on the result of the reopen, and
// -1 when refused.
int CVideoWnd::SwitchCifD1()
{
    if (m_bRelayOn) {
        // The other relay stream is invited; a video server's channel has one.
        if (m_RelayNode.Type == 0)
            return 1;
        m_nRelayStreamType == 0 ? RelaySwitchMainStream() : RelaySwitchSubStream();
        // These two must follow the relay switch: closing the relay video sets
        // m_bAutoSwitchAllowed to 1, and RelaySwitchMainStream sets m_bZoomSwitch to 1. Cleared
        // earlier, both would be set again and the manual choice would not hold.
        m_bZoomSwitch = 0;
        m_bAutoSwitchAllowed = 0;
        return 1;
    }
    if (!m_bWatching || m_DevInfo.DevType == kDevTypeVideoServer)
        return -1;
    const bool toMain = TextEquals(m_DevInfo.Resolution, "cif");
    // text as the system gives it
    WriteLog(kLogInfo, toMain ? "Action: switch CIF to D1" : "Action: switch D1 to CIF");
    ReopenWithKey(toMain ? "" : "cif");
    m_bZoomSwitch = 0;
    m_bAutoSwitchAllowed = 0;
    return 0;
}

// Moves a pane from main to sub stream. A nonempty Resolution means it is not on the main stream,
// so it is refused with -1.
int CVideoWnd::AutoSwitchCIF()
{
    if (!m_bWatching || m_DevInfo.DevType == kDevTypeVideoServer || m_DevInfo.Resolution[0] != 0)
        return -1;
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoWnd::AutoSwitchCIF(): switch main-stream to sub-stream");
    // Remembers that the step down was automatic; RestoreMainStream refuses to go back up without
    // this mark.
    m_bAutoSwitchedToSub = 1;
    return ReopenWithKey("cif");
}

int CVideoWnd::AutoSwitchMainStream()
{
    if (!m_bWatching) {
        // text as the system gives it
        WriteLog(kLogInfo, "Action: switch CIF/D1 refused. the select window is NULL.");
        return -1;
    }
    if (m_DevInfo.DevType == kDevTypeVideoServer || !TextEquals(m_DevInfo.Resolution, "cif"))
        return -1;
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoWnd::AutoSwitchMainStream(): switch sub-stream to main-stream");
    return ReopenWithKey("");
}

// Goes up to the main stream for a zoom and marks it, so that OnRecoverSubStream can undo it. With
// nPltDev 1 it returns 0 and switches nothing; a pane not on "cif" gets -1 and no mark.
int CVideoWnd::ZoomSwitchMainStream()
{
    if (m_DevInfo.nPltDev == 1)
        return 0;
    if (!m_bWatching) {
        // text as the system gives it
        WriteLog(kLogInfo, "Action: switch CIF/D1 refused. the select window is NULL.");
        return -1;
    }
    if (m_DevInfo.DevType == kDevTypeVideoServer || !TextEquals(m_DevInfo.Resolution, "cif"))
        return -1;
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoWnd::AutoSwitchMainStream(): switch sub-stream to main-stream");
    m_bZoomSwitch = 1;
    return ReopenWithKey("");
}

// Undoes ZoomSwitchMainStream. Without its mark nothing happens, so a main stream chosen by hand,
// which clears the mark in SwitchCifD1, is kept.
int CVideoWnd::OnRecoverSubStream()
{
    if (!m_bZoomSwitch)
        return -1;
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoWnd::OnRecoverSubStream(): switch mian-stream to sub-stream");
    m_bZoomSwitch = 0;
    return ReopenWithKey("cif");
}

// Undoes AutoSwitchCIF. The mark is used up before the reopen, so a second call returns -1 even if
// the first reopen failed.
int CVideoWnd::RestoreMainStream()
{
    if (!m_bWatching || m_DevInfo.DevType == kDevTypeVideoServer || !m_bAutoSwitchedToSub)
        return -1;
    // text as the system gives it
    WriteLog(kLogInfo, "Action: switch cif to D1");
    m_bAutoSwitchedToSub = 0;
    const int ret = ReopenWithKey("");
    if (ret == 0) {
        CVideoManagerDlg* main = LiveViewHost()->MainGrid();
        // The talk and sound buttons follow the selected pane of the main grid, so they are reset
        // when this pane is that one. Restarting another pane must not touch them.
        if (main && main->GetSelectedIndex() == m_nWndIndex) {
            main->ClearTalkSoundFlags();
            LiveViewHost()->SetTalkButtonImage(kImgTalkOff);
            LiveViewHost()->SetSoundButtonImage(kImgSoundOff);
        }
    }
    return ret;
}

// Flips the picture of the first row with the pane's device name. One sink is flipped, the first
// that has a stream id, and the result is 0 even when no row or stream was found.
int CVideoWnd::OnVideoFlip()
{
    for (DeviceInfo& d : g_lstDevInfo) {
        if (!TextEquals(d.DevName, m_DevInfo.DevName))
            continue;
        if (d.pRtspEvent1 && d.pRtspEvent1->GetStreamId() != 0)
            d.pRtspEvent1->VideoFlip();
        else if (d.pRtspEvent2 && d.pRtspEvent2->GetStreamId() != 0)
            d.pRtspEvent2->VideoFlip();
        break;
    }
    return 0;
}

// Sends one PTZ command and returns kPtzSent or kPtzRefused by the control's result. It returns -1
// when nothing was sent because the pane, the record, the auxiliary control or the command is
// missing, or the text is too long.
int CVideoWnd::SendPtzCmd(const char* cmd)
{
    DeviceInfo* d = m_bWatching ? FindListed(m_DevInfo) : nullptr;
    if (!cmd || !d || !m_DevInfo.pAuxPtzCtrl) {
        // text as the system gives it
        WriteLog(kLogInfo, "Action: ptz action refused. the select window is NULL.");
        return -1;
    }
    std::string text;
    if (m_DevInfo.DevType == kDevTypeNvr) {
        char prefix[48];
        // The channel number is sent counted from zero: CurNVRChannel 5 gives
        // "<channelid>4</channelid>" and a newline, 25 characters. The longest int still fits the
        // 48 bytes, so n is the real length of the prefix.
        const int n = std::snprintf(prefix, sizeof prefix, "<channelid>%d</channelid>\n", int(m_DevInfo.CurNVRChannel) - 1);
        // Prefix and command are measured together, and a sum equal to kPtzBufSize is refused as
        // well, which leaves room for the terminating zero.
        if (n < 0 || static_cast<size_t>(n) + std::strlen(cmd) >= kPtzBufSize) {
            // The command and its channel prefix do not fit the command buffer.
            QLOG(kLogError, "ptz action refused. command too long, DevName=%s", m_DevInfo.DevName);
            return -1;
        }
        text.assign(prefix, static_cast<size_t>(n));
        text += cmd;
    } else {
        if (std::strlen(cmd) >= kPtzBufSize) {
            QLOG(kLogError, "ptz action refused. command too long, DevName=%s", m_DevInfo.DevName);
            return -1;
        }
        text = cmd;
    }
    int ret = 0;
    // With VisitMod 3 the command travels over the pull control of the rendering sinks, under the
    // stream id that belongs to each sink. If both are rendering, both get it and the later result
    // counts.
    if (m_DevInfo.VisitMod == 3) {
        for (CRtspEvents* s : {d->pRtspEvent1, d->pRtspEvent2})
            if (s && s->IsRenderMedia() && s->GetPullCtrl())
                ret = s->GetPullCtrl()->SendPtzCommand(s == d->pRtspEvent1 ? m_DevInfo.StreamId1 : m_DevInfo.StreamId2,
                                                       text.c_str());
    } else {
        ret = m_DevInfo.pAuxPtzCtrl->PtzControl(m_DevInfo.AuxPtzId, text.c_str());
    }
    if (std::strstr(cmd, "<cmd>trans</cmd>")) {
        // The keyboard's pieces come by the hundred: repeats are counted.
        const std::string key = std::string(ret == 0 ? "ptz-trans-ok:" : "ptz-trans-failed:") + m_DevInfo.DevId;
        // text as the system gives it
        WriteLogRepeated(key.c_str(), kLogInfo,
                         ret == 0 ? "Action: ptz action success, DevName=%s, PtzCmd=%s"
                                  : "Action: ptz action failed, DevName=%s, PtzCmd=%s",
                         m_DevInfo.DevName, cmd);
    } else {
        // text as the system gives it
        WriteLog(kLogInfo, ret == 0 ? "Action: ptz action success, DevName=%s, PtzCmd=%s"
                             : "Action: ptz action failed, DevName=%s, PtzCmd=%s",
                 m_DevInfo.DevName, cmd);
    }
    return ret == 0 ? kPtzSent : kPtzRefused;
}

// The mode is kept even when nothing is being watched, because a relay player created later in
// AttachRelayVideo takes it from m_nZoomMode.
void CVideoWnd::SetDigitalZoomMode(int mode)
{
    m_nZoomMode = mode;
    if (DeviceInfo* d = m_bWatching ? FindListed(m_DevInfo) : nullptr)
        for (CRtspEvents* s : {d->pRtspEvent1, d->pRtspEvent2})
            if (s && s->IsRenderMedia())
                s->SetZoomMode(mode);
}
