// Main and sub-stream choice by pane size: many small panes ask for
// sub-streams, few large or a zoomed pane for main streams, so that decoding
// follows what is visible. Hand toggles are left alone until the watch stops.
#include "core/log.h"
#include "core/userinfo.h"
#include "liveview/live_view_host.h"
#include "devices/device_services.h"
#include "liveview/video_manager_dlg.h"
#include "liveview/video_wnd.h"

#include <cstring>

namespace {

bool IsCif(const DeviceInfo& d) { return std::strcmp(d.Resolution, "cif") == 0; }

// A relay pane's sound is closed before its stream is invited again.
void CloseRelaySound(CVideoWnd* pane)
{
    if (pane->IsRelaySoundOn()) {
        pane->OpenSound();
        LiveViewHost()->SetSoundButtonImage(kImgSoundOff);
    }
}

} // namespace

// Talk, sound and manual recording must not run across a reopen.
void CVideoManagerDlg::StopPaneActivities(CVideoWnd* pane)
{
    if (!pane)
        return;
    ILiveViewHost* host = LiveViewHost();
    if (pane->IsTalkOn()) {
        pane->ToggleSpeak();
        m_bTalkOn = 0;
        host->SetTalkButtonImage(kImgTalkOff);
    }
    if (pane->IsSoundOn()) {
        pane->OpenSound();
        m_bSoundOn = 0;
        host->SetSoundButtonImage(kImgSoundOff);
    }
    if (pane->IsManualRecord()) {
        pane->StopManualRec();
        host->SetRecordButton(kImgRecordOff, kStrRecordStart);
    }
}

void CVideoManagerDlg::AutoSwitchStreams(int count, int toMain)
{
    if (!g_DispInfoSetting.AutoSwitchStream)
        return;
    for (int i = 0; i < kPaneCount && i < count; ++i) {
        CVideoWnd* pane = m_pVideoWnd[i];
        if (pane && pane->IsRelayOn()) {
            if (toMain && pane->GetRelayStreamType() == 0) {
                CloseRelaySound(pane);
                pane->RelaySwitchMainStream();
            } else if (!toMain && pane->GetRelayStreamType() == 1) {
                CloseRelaySound(pane);
                pane->RelaySwitchSubStream();
                pane->SetZoomSwitched(1);
            }
            continue;
        }
        if (!pane || !pane->IsWatching() || !pane->AutoSwitchAllowed())
            continue;
        const DeviceInfo& d = pane->DevCopy();
        if (toMain) {
            if (IsCif(d) && d.nPltDev == 0) {
                StopPaneActivities(pane);
                pane->AutoSwitchMainStream();
            }
        } else if (d.Resolution[0] == 0) {
            StopPaneActivities(pane);
            pane->AutoSwitchCIF();
        }
    }
}

// The layout rule; before is the shown pane count before the change.
void CVideoManagerDlg::OnLayoutApplied(int n, int before)
{
    switch (n) {
    case 4:
    case 6:
    case 8:
        AutoSwitchStreams(n, 1);
        break;
    case 1: {
        CVideoWnd* pane = GetPane(m_nSelected);
        if (pane && pane->IsWatching() && IsCif(pane->DevCopy()) && g_DispInfoSetting.AutoSwitchStream &&
            pane->DevCopy().nPltDev == 0) {
            StopPaneActivities(pane);
            pane->ZoomSwitchMainStream();
        } else if (pane && pane->IsRelayOn() && pane->RelayCopy().StreamFlag == 0 &&
                   g_DispInfoSetting.AutoSwitchStream) {
            CloseRelaySound(pane);
            pane->RelaySwitchMainStream();
        }
        break;
    }
    default:
        if (before < 9)
            AutoSwitchStreams(n, 0);
        break;
    }
}

void CVideoManagerDlg::OnPaneZoomed(int index, int before)
{
    CVideoWnd* pane = GetPane(index);
    if (pane && pane->IsRelayOn()) {
        if (g_DispInfoSetting.AutoSwitchStream && pane->GetRelayStreamType() == 0 && before > 8) {
            pane->RelaySwitchMainStream();
            if (GetMonitorNum() != 0)
                DeviceServices()->SetRelayTarget(1);
        }
        return;
    }
    if (!pane || !pane->IsWatching())
        return;
    const DeviceInfo& d = pane->DevCopy();
    if (IsCif(d) && g_DispInfoSetting.AutoSwitchStream && before > 8 && d.nPltDev == 0) {
        StopPaneActivities(pane);
        pane->ZoomSwitchMainStream();
    }
}

// No test of the option: a pane switched for the zoom always goes back.
void CVideoManagerDlg::OnZoomEnded(int index)
{
    CVideoWnd* pane = GetPane(index);
    if (!pane || !pane->ZoomSwitched())
        return;
    if (pane->IsWatching()) {
        StopPaneActivities(pane);
        pane->OnRecoverSubStream();
    } else if (pane->IsRelayOn()) {
        pane->RelaySwitchSubStream();
        if (GetMonitorNum() != 0)
            DeviceServices()->SetRelayTarget(1);
    }
}

int CVideoManagerDlg::SwitchCifD1()
{
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoManagerDlg: Begin switch stream.");
    int ret = -1;
    if (CVideoWnd* pane = GetPane(m_nSelected)) {
        ILiveViewHost* host = LiveViewHost();
        const char* name = pane->DevCopy().DevName;
        if (pane->IsTalkOn()) {
            // text as the system gives it
            WriteLog(kLogInfo, "SwitchCifD1(): Stop the speak, DevName=%s", name);
            pane->ToggleSpeak();
            m_bTalkOn = 0;
            host->SetTalkButtonImage(kImgTalkOff);
        }
        if (pane->IsSoundOn()) {
            // text as the system gives it
            WriteLog(kLogInfo, "SwitchCifD1(): Close the sound, DevName=%s", name);
            pane->OpenSound();
            m_bSoundOn = 0;
            host->SetSoundButtonImage(kImgSoundOff);
        }
        if (pane->IsManualRecord()) {
            // text as the system gives it
            WriteLog(kLogInfo, "SwitchCifD1(): Stop the manual record, DevName=%s", name);
            pane->StopManualRec();
            host->SetRecordButton(kImgRecordOff, kStrRecordStart);
        }
        ret = pane->SwitchCifD1();
    }
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoManagerDlg: End switch stream. ret=%d", ret);
    return ret;
}
