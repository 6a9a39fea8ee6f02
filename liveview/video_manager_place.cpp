// CVideoManagerDlg: which pane shows what, the panes reopened at start, stops
// and swapping panes by drag and drop.
#include "liveview/video_manager_dlg.h"

#include "core/log.h"
#include "core/recover.h"
#include "core/userinfo.h"
#include "liveview/live_view_host.h"
#include "liveview/video_wnd_coord.h"
#include "platform/text.h"

#include <cstring>

namespace {
bool SameName(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
bool SameDevice(const DeviceInfo& a, const DeviceInfo& b) { return SameName(a.DevName, b.DevName) && SameName(a.DevId, b.DevId); }
} // namespace

int CVideoManagerDlg::FirstFreePane(int from) const
{
    for (int i = from; i < m_nShownCount && i < kPaneCount; ++i)
        if (m_pVideoWnd[i] && m_pVideoWnd[i]->IsFree())
            return i;
    return -1;
}

int CVideoManagerDlg::AddWatch(int index, DeviceInfo* r, int saveRecover, int moveToFreePane, int keepOld, int,
                               int checkRange, int autoMainStream)
{
    if (checkRange && index > m_nShownCount - 1)
        return -100;
    if (index < 0 || index >= kPaneCount || !r || !m_pVideoWnd[index])
        return -1;
    const int count = m_nShownCount;
    if (autoMainStream && r->nPltDev == 0 && (count == 1 || count == 4 || count == 6 || count == 8)) {
        for (CVideoWnd* pane : m_pVideoWnd)
            if (pane && pane->IsWatching() && SameName(pane->DevCopy().DevName, r->DevName)) {
                pane->ClearWatchInfo();
                break;
            }
        if (g_DispInfoSetting.AutoSwitchStream)
            r->Resolution[0] = 0;
    }
    if (count != 1 && moveToFreePane && index == m_nSelected && !m_pVideoWnd[index]->IsFree()) {
        int free = FirstFreePane(m_nSelected);
        if (free < 0)
            free = FirstFreePane(0);
        if (free >= 0)
            index = free;
    }
    if (m_bSoundOn)
        OnSound();
    CVideoWnd* target = m_pVideoWnd[index];
    if (target->IsManualRecord())
        target->StopManualRec();
    const DeviceInfo want = *r;   // r may be a pane's copy that the stops below clear
    for (int i = 0; i < kPaneCount; ++i) {
        CVideoWnd* pane = m_pVideoWnd[i];
        if (!pane)
            continue;
        if (i != index && pane->IsManualRecord() && SameDevice(pane->DevCopy(), want)) {
            pane->StopManualRec();
            break;
        }
        if (moveToFreePane && pane->IsWatching() && SameDevice(pane->DevCopy(), want))
            pane->StopWatch(1);
    }
    ILiveViewHost* host = LiveViewHost();
    host->SetRecordButton(kImgRecordOff, kStrRecordStart);
    if (IsPatrolActive(index))
        StopPatrol(index);
    host->SetPatrolButtonImage(kImgPatrolOff);
    if (CVideoWnd* sel = GetPane(m_nSelected))
        sel->SetSelected(0);
    target->SetSelected(1);
    m_nSelected = index;
    host->SetActiveVideoMgr(this);
    if (m_bTalkOn)
        OnSpeak();
    DeviceInfo req = want;
    const int ret = target->AddWatch(&req, keepOld);
    if (ret == 0 && saveRecover) {
        SaveSurStatus();
        SaveRecoverInfo();
    }
    return ret;
}

int CVideoManagerDlg::HasFreeWnd()
{
    if (CVideoWnd* sel = GetPane(m_nSelected); sel && sel->IsFree())
        return 1;
    return FirstFreePane(0) >= 0 ? 1 : 0;
}

int CVideoManagerDlg::SaveSurStatus()
{
    // The last session's panes not yet reopened stay, but for a pane the
    // operator has filled since: a placement before the recovery loses none.
    g_lstSurStatus.remove_if([this](const SurStauts& s) {
        return s.MonitorNum == m_nMonitorNum && (!s.Pending || WatchingPane(s.WndNo));
    });
    // A stored layout that is none of the twelve still saves at most the 64 panes.
    const int layout = m_nDisplayMode < 0 ? 0 : (m_nDisplayMode > kPaneCount ? kPaneCount : m_nDisplayMode);
    for (int i = 0; i < layout; ++i) {
        CVideoWnd* pane = m_pVideoWnd[i];
        if (!pane || !pane->IsWatching())
            continue;
        SurStauts s{};
        s.WndNo = i;
        qelm::CopyBounded(s.DevId, sizeof s.DevId, pane->DevCopy().DevId);
        qelm::CopyBounded(s.DevName, sizeof s.DevName, pane->DevCopy().DevName);
        s.MonitorNum = m_nMonitorNum;
        s.DispMode = m_nDisplayMode;
        g_lstSurStatus.push_back(s);
    }
    return 0;
}

int CVideoManagerDlg::RecoverSurveillance()
{
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoManagerDlg: Recover recently surveillance status.");
    int layout = g_DispInfoSetting.DefDisplayMode;
    // Entries are copied first: a placement saves and rewrites the list.
    const std::list<SurStauts> entries = g_lstSurStatus;
    for (const SurStauts& s : entries) {
        if (s.MonitorNum != m_nMonitorNum)
            continue;
        DeviceInfo* d = nullptr;
        for (DeviceInfo& e : g_lstDevInfo)
            if (SameName(e.DevId, s.DevId) && SameName(e.DevName, s.DevName)) {
                d = &e;
                break;
            }
        if (!d)
            continue;
        // Values from the file: a pane number or layout outside the grid is skipped.
        if (s.WndNo < 0 || s.WndNo >= kPaneCount || !CVideoWndCoord::IsLayout(s.DispMode)) {
            QLOG(kLogError, "Recover entry out of range, WndNo=%d, DispMode=%d, DevName=%s",
                 int(s.WndNo), int(s.DispMode), d->DevName);
            continue;
        }
        // A pane the operator filled since the start keeps what is there.
        if (WatchingPane(s.WndNo))
            continue;
        m_nShownCount = s.DispMode;
        layout = s.DispMode;
        if (d->DevType == kDevTypeCamera)
            qelm::CopyBounded(d->Resolution, sizeof d->Resolution, d->DefRes);
        AddWatch(s.WndNo, d, 0, 0, 0, 1, 0, 1);
    }
    // What was not reopened goes at the grid's next save.
    for (SurStauts& s : g_lstSurStatus)
        if (s.MonitorNum == m_nMonitorNum)
            s.Pending = false;
    SetDisplayMode(layout, 0, 0);
    return 0;
}

bool CVideoManagerDlg::WatchingPane(int index) const
{
    return index >= 0 && index < kPaneCount && m_pVideoWnd[index] && m_pVideoWnd[index]->IsWatching();
}

int CVideoManagerDlg::StopWatch(int index, int refresh)
{
    CVideoWnd* pane = GetPane(index);
    if (!pane)
        return -1;
    const int ret = pane->StopWatch(refresh);
    if (ret == 0) {
        SaveSurStatus();
        SaveRecoverInfo();
    }
    return ret;
}

int CVideoManagerDlg::StopSelectedWatch()
{
    CVideoWnd* pane = GetPane(m_nSelected);
    if (!pane)
        return -1;
    if (m_bTalkOn)
        OnSpeak();
    if (m_bSoundOn)
        OnSound();
    ILiveViewHost* host = LiveViewHost();
    // A patrol's end may give the pane's camera back to the pane it came
    // from, which changes what is on screen too.
    const bool patrolled = IsPatrolActive(m_nSelected);
    if (patrolled) {
        StopPatrol(m_nSelected);
        host->SetPatrolButtonImage(kImgPatrolOff);
    }
    if (pane->IsManualRecord()) {
        pane->StopManualRec();
        host->SetRecordButton(kImgRecordOff, kStrRecordStart);
    }
    pane->CloseRelayVideo();
    const int ret = pane->StopWatch(1);
    if (ret == 0 || patrolled) {
        SaveSurStatus();
        SaveRecoverInfo();
    }
    return ret;
}

int CVideoManagerDlg::RemoveAllWatch()
{
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoManagerDlg: Begin remove all watch.");
    ILiveViewHost* host = LiveViewHost();
    if (m_bTalkOn) {
        for (CVideoWnd* pane : m_pVideoWnd)
            if (pane && pane->IsTalkOn()) {
                // text as the system gives it
                WriteLog(kLogInfo, "RemoveAllWatch(): Stop the speak, DevName=%s", pane->DevCopy().DevName);
                pane->ToggleSpeak();
                break;
            }
        m_bTalkOn = 0;
        host->SetTalkButtonImage(kImgTalkOff);
    }
    if (m_bSoundOn) {
        for (CVideoWnd* pane : m_pVideoWnd)
            if (pane && pane->IsSoundOn()) {
                // text as the system gives it
                WriteLog(kLogInfo, "RemoveAllWatch(): Close the sound, DevName=%s", pane->DevCopy().DevName);
                pane->OpenSound();
                break;
            }
        m_bSoundOn = 0;
        host->SetSoundButtonImage(kImgSoundOff);
    }
    // Patrols end first: a taken camera goes back before the streams are let go.
    for (int i = 0; i < kPaneCount; ++i)
        if (IsPatrolActive(i))
            StopPatrol(i);
    for (CVideoWnd* pane : m_pVideoWnd)
        if (pane)
            pane->ReleaseWithoutWait();
    for (CVideoWnd* pane : m_pVideoWnd) {
        if (!pane)
            continue;
        pane->StopWatch(1);
        pane->CloseRelayVideo();
    }
    host->SetPatrolButtonImage(kImgPatrolOff);
    host->SetRecordButton(kImgRecordOff, kStrRecordStart);
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoManagerDlg: End remove all watch.");
    return 0;
}

CVideoWnd* CVideoManagerDlg::PaneOfWindow(CWnd* wnd, CVideoManagerDlg** grid)
{
    auto match = [wnd](CVideoWnd* pane) {
        if (!pane || !wnd)
            return false;
        // The pane, its render area, or a player window inside the area.
        if (wnd == pane)
            return true;
        CWnd* parent = wnd->GetParent();
        return parent && (parent == pane || parent->GetParent() == pane);
    };
    for (CVideoWnd* pane : m_pVideoWnd)
        if (match(pane)) {
            *grid = this;
            return pane;
        }
    return nullptr;
}

int CVideoManagerDlg::ChangeDispWnd(CWnd* source, CWnd* target)
{
    if (!source || !target || !target->GetParent())
        return 0;
    CVideoManagerDlg* dstGrid = nullptr;
    CVideoManagerDlg* srcGrid = nullptr;
    CVideoWnd* dst = PaneOfWindow(target, &dstGrid);
    CVideoWnd* src = PaneOfWindow(source, &srcGrid);
    ILiveViewHost* host = LiveViewHost();
    if (!dst)
        for (CVideoManagerDlg* g : host->ExtGrids())
            if (g && g != this && (dst = g->PaneOfWindow(target, &dstGrid)))
                break;
    if (!dst)
        if (CVideoManagerDlg* main = host->MainGrid(); main && main != this)
            dst = main->PaneOfWindow(target, &dstGrid);
    if (!dst || !src)
        return 0;
    if (m_bSoundOn)
        OnSound();
    if (dst == src || dst->IsDragging())
        return 0;
    dst->StopManualRec();
    src->StopManualRec();
    host->SetRecordButton(kImgRecordOff, kStrRecordStart);
    if (dst->IsTalkOn())
        dst->ToggleSpeak();
    if (src->IsTalkOn())
        src->ToggleSpeak();
    m_bTalkOn = 0;
    if (dstGrid)
        dstGrid->m_bTalkOn = 0;
    host->SetTalkButtonImage(kImgTalkOff);
    // A patrolling target ends its patrol before the swap: the camera it took
    // goes home, and the target takes the dragged picture as a free pane.
    if (dstGrid->IsPatrolActive(dst->GetWndIndex())) {
        dstGrid->StopPatrol(dst->GetWndIndex());
        host->SetPatrolButtonImage(kImgPatrolOff);
    }
    const int dstNo = dst->GetWndIndex(), srcNo = src->GetWndIndex();
    const std::string dstName = dst->DevCopy().DevName, srcName = src->DevCopy().DevName;
    if (!dst->IsFree()) {
        if (dst->IsRelayOn()) {
            // The target's relay video goes to the source; no relay call,
            // the streams continue.
            const RelayDevItem dstNode = dst->RelayCopy();
            const int dstType = dst->GetRelayStreamType(), dstChannel = dst->GetRelayChannel();
            dst->ClearRelayInfo();
            if (src->IsRelayOn()) {
                dst->TakeOverRelayVideo(&src->RelayCopy(), src->GetRelayStreamType(), src->GetRelayChannel());
                src->ClearRelayInfo();
            } else if (src->IsWatching()) {
                DeviceInfo srcDev = src->DevCopy();
                dstGrid->AddWatch(dstNo, &srcDev, 1, 0, 1, 0, 0, 1);
                src->ResetWatchInfo();
            }
            src->TakeOverRelayVideo(&dstNode, dstType, dstChannel);
        } else if (dst->IsWatching()) {
            DeviceInfo dstDev = dst->DevCopy();
            if (src->IsRelayOn()) {
                dst->ResetWatchInfo();
                dst->TakeOverRelayVideo(&src->RelayCopy(), src->GetRelayStreamType(), src->GetRelayChannel());
                src->ClearRelayInfo();
            } else if (src->IsWatching()) {
                DeviceInfo srcDev = src->DevCopy();
                dstGrid->AddWatch(dstNo, &srcDev, 1, 0, 1, 0, 0, 0);
            }
            srcGrid->AddWatch(srcNo, &dstDev, 1, 0, 1, 0, 0, 0);
        }
    } else if (src->IsRelayOn()) {
        dst->TakeOverRelayVideo(&src->RelayCopy(), src->GetRelayStreamType(), src->GetRelayChannel());
        src->ClearRelayInfo();
    } else if (src->IsWatching()) {
        DeviceInfo srcDev = src->DevCopy();
        dstGrid->AddWatch(dstNo, &srcDev, 1, 0, 0, 0, 0, 1);
        src->ResetWatchInfo();
        if (srcGrid != dstGrid) {
            srcGrid->SaveSurStatus();
            SaveRecoverInfo();
        }
    }
    // text as the system gives it
    WriteLog(kLogInfo, "ChangeDispWnd: nDestNo=%d, DestDevName=%s, nSrcNo=%d, SrcDevName=%s", dstNo, dstName.c_str(), srcNo,
             srcName.c_str());
    return 0;
}

int CVideoManagerDlg::GetSelectedDevice(DeviceInfo** out)
{
    CVideoWnd* pane = GetPane(m_nSelected);
    if (!pane || !out)
        return -1;
    qelm::CsLock lock(g_csDevList);
    for (DeviceInfo& d : g_lstDevInfo)
        if (SameName(d.DevId, pane->DevCopy().DevId)) {
            *out = &d;
            return 0;
        }
    return -1;
}
