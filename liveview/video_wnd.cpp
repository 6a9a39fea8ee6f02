// CVideoWnd: the pane window, opening a watch and ending it.
#include "liveview/video_wnd.h"

#include "controls/media_params.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "liveview/live_view_host.h"
#include "liveview/pane_sink_targets.h"
#include "liveview/video_manager_dlg.h"
#include "media/rtsp_events.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "ui/res_msg_dlg.h"

#include <QLabel>
#include <QFont>
#include <QPainter>

#include <algorithm>
#include <cstring>

namespace {

// Exact, case-sensitive comparison; both arguments must be non-null, terminated strings.
bool SameText(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// The render area: a black static the sinks draw into.
class CPaneRenderArea : public CWnd {
public:
    explicit CPaneRenderArea(CWnd* parent) : CWnd(parent)
    {
        // Qt paints the palette's Window colour only when this flag is set, so black needs both
        // the flag and the palette below.
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, Qt::black);
        setPalette(pal);
    }

protected:
    // Its text (the stream sink's "Video lost") in the pane's text colour
    // 0x2171F7 (red 0xF7, green 0x71, blue 0x21) on its black.
    void paintEvent(QPaintEvent* e) override
    {
        CWnd::paintEvent(e);
        const QString text = windowTitle();
        if (text.isEmpty())
            return;
        QPainter p(this);
        QFont font = p.font();
        font.setBold(true);
        // The size follows the tighter dimension but never drops below 10 pixels. At 640 x 360 it
        // is min(360 / 8, 640 / 12) = min(45, 53) = 45; at 100 x 60 the result of 7 is raised to
        // 10.
        font.setPixelSize(std::max(10, std::min(height() / 8, width() / 12)));
        p.setFont(font);
        p.setPen(QColor(0xF7, 0x71, 0x21));
        p.drawText(rect(), Qt::AlignCenter, text);
    }
};

} // namespace

// The two flags pick the pane's kind, and the alarm flag wins if both are 1. Only a pane that is
// neither alarm nor map takes its owner as the video manager; the cast leaves m_pVideoMgr null
// when the owner is of another type.
CVideoWnd::CVideoWnd(CWnd* pOwner, int isAlarmPane, int isMapPane) : CDialog(IDD, pOwner)
{
    SetChildStyle(true);
    if (isAlarmPane == 1)
        m_bAlarmPane = 1;
    else if (isMapPane == 1) {
        m_bMapPane = 1;
        m_pMapDlg = pOwner;
    } else
        m_pVideoMgr = dynamic_cast<CVideoManagerDlg*>(pOwner);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
}

CVideoWnd::~CVideoWnd()
{
    // A query still running posts to a handle that is gone: its answer is
    // freed, never delivered.
    DropProfileQuery();
    JoinProfileQueries(true);
    // The message window was created in OnInitDialog and belongs to the pane: its window is
    // destroyed first, then the object is deleted.
    if (m_pMsgDlg) {
        m_pMsgDlg->DestroyWindow();
        delete m_pMsgDlg;
        m_pMsgDlg = nullptr;
    }
}

// The render area starts as an empty rectangle; MoveVideoWnd gives it a real size.
void CVideoWnd::CreateControls()
{
    auto* area = new CPaneRenderArea(this);
    area->Create(this, CRect(2, 2, 2, 2), IDC_RENDER);
    m_pRenderArea = area;
}

BOOL CVideoWnd::OnInitDialog()
{
    CDialog::OnInitDialog();
    RegisterLiveViewSinkTargets();
    // The test keeps a repeated initialisation from replacing, and so losing, the existing dialog.
    if (!m_pMsgDlg) {
        m_pMsgDlg = new CResMsgDlg();
        m_pMsgDlg->Create(CResMsgDlg::IDD, this);
    }
    return TRUE;
}

// Climbs the parent chain to the nearest pane and accepts it only if wnd is that pane's render
// area or lies inside it. Any other child of a pane gives null, as does a null wnd. The takeover
// code uses this to learn which pane a sink's main player is drawing in.
CVideoWnd* CVideoWnd::FromRenderArea(CWnd* wnd)
{
    for (QWidget* w = wnd; w; w = w->parentWidget()) {
        if (auto* pane = dynamic_cast<CVideoWnd*>(w))
            return pane->m_pRenderArea && (wnd == pane->m_pRenderArea || pane->m_pRenderArea->isAncestorOf(wnd))
                       ? pane
                       : nullptr;
    }
    return nullptr;
}

// Places the pane and keeps a 2-pixel margin around the render area for the frame that DrawFrame
// paints: a 320 x 240 pane gets a 316 x 236 area at (2, 2). The open sinks resize their renders
// only after both windows have their new size.
void CVideoWnd::MoveVideoWnd(int x, int y, int w, int h)
{
    if (m_pRenderArea)
        m_pRenderArea->MoveWindow(2, 2, w - 4, h - 4, TRUE);
    MoveWindow(x, y, w, h, TRUE);
    for (CRtspEvents* sink : {m_DevInfo.pRtspEvent1, m_DevInfo.pRtspEvent2}) {
        // The copy's sinks are only touched while the device is still listed.
        if (m_bWatching && sink && FindListed(m_DevInfo) && sink->GetStreamId() != 0)
            sink->ResizeRenders();
    }
    if (m_pRenderArea) {
        m_pRenderArea->Invalidate();
        if (m_pConnectLabel)
            m_pConnectLabel->setGeometry(0, 0, m_pRenderArea->width(), m_pRenderArea->height());
    }
    // Remembered for GetWndPos, which reports this rectangle rather than asking the window.
    m_x = x;
    m_y = y;
    m_w = w;
    m_h = h;
}

void CVideoWnd::GetWndPos(CRect* rc) const
{
    if (rc)
        *rc = CRect(m_x, m_y, m_x + m_w, m_y + m_h);
}

void CVideoWnd::SetSelected(uint8_t selected)
{
    m_bSelected = selected;
    update();
}

void CVideoWnd::DrawFrame()
{
    QPainter p(this);
    QPen pen(qelm::ToQColor(m_bSelected ? kFrameSelected : kFrameNormal));
    pen.setWidth(2);
    p.setPen(pen);
    // The client rectangle shrunk by one, its right and bottom exclusive:
    // the 2-pixel pen covers the outermost two pixels on every side.
    const int r = width() - 1, b = height() - 1;
    // In a pane 100 pixels wide r is 99, so the pen centred on 1 and 99 fills columns 0, 1, 98 and
    // 99. The fifth point repeats the first because a polyline does not close itself.
    const QPoint pts[5] = {QPoint(1, 1), QPoint(r, 1), QPoint(r, b), QPoint(1, b), QPoint(1, 1)};
    p.drawPolyline(pts, 5);
}

void CVideoWnd::OnPaint() { DrawFrame(); }


// A device is identified by its name and id together. The result points into the global list, so
// writing through it changes the record that all panes share, while m_DevInfo is only this pane's
// copy. Null means the device is no longer listed.
DeviceInfo* CVideoWnd::FindListed(const DeviceInfo& r) const
{
    for (DeviceInfo& d : g_lstDevInfo)
        if (SameText(d.DevName, r.DevName) && SameText(d.DevId, r.DevId))
            return &d;
    return nullptr;
}

// Like FindListed for the pane's own device, but a record lacking either sink does not count.
// StopWatch and ReleaseWithoutWait use both sinks of the result without testing them again.
DeviceInfo* CVideoWnd::FindByNameAndSinks() const
{
    for (DeviceInfo& d : g_lstDevInfo)
        if (SameText(d.DevName, m_DevInfo.DevName) && d.pRtspEvent1 && d.pRtspEvent2 && SameText(d.DevId, m_DevInfo.DevId))
            return &d;
    return nullptr;
}

// Opens one stream on a sink already chosen by FreeSinkForNewStream. The address and login come
// from the request r, while the new id is written to the listed record d, in StreamId1 or
// StreamId2 according to slot. Returns 0 on success and -1 on failure, with the sink's render
// switched off again.
int CVideoWnd::OpenNewStream(DeviceInfo* d, const DeviceInfo* r, CRtspEvents* sink, int slot, const std::string& url,
                             const char* streamName, const void* profile, bool recordingSide)
{
    if (profile)
        sink->SetStreamProfile(static_cast<const StreamProfile*>(profile));
    sink->SetZoomMode(m_nZoomMode);
    sink->SetMediaRenderMod(m_pRenderArea, 1);
    // A stream opened beside a recording skips this, as it also skips the receive status entry at
    // the end.
    if (!recordingSide)
        sink->ClearReceivedVideo();
    CRtspPullCtrl* pull = sink->GetPullCtrl();
    // Stays -1 when the sink has no pull control, so that case takes the failure branch below.
    int32_t id = -1;
    if (pull) {
        // With VisitMod 2 the stream is requested by DevSN, port and stream name instead of a URL.
        // A profile overrides this: its stream is requested by URL whatever the VisitMod.
        if (r->VisitMod == 2 && !profile)
            id = pull->AddStreamEx(r->DevSN, static_cast<uint16_t>(r->VideoPort), streamName, r->LoginName,
                                   r->LoginPsw, r->RtpOverRtsp);
        else
            id = pull->AddStream(url.c_str(), r->LoginName, r->LoginPsw, r->RtpOverRtsp);
    }
    const char* sinkName = slot == 1 ? "pRtspEvent1" : "pRtspEvent2";
    // Zero is a failure too, because an id of 0 stands for "no stream" throughout this class.
    if (id <= 0) {
        // No stream: the sink must not look open.
        QLOG(kLogError, "Add a surveillance stream failed, Url=%s, DevName=%s, %s error=%ld",
             url.c_str(), r->DevName, sinkName, long(id));
        sink->SetMediaRenderMod(m_pRenderArea, 0);
        (slot == 1 ? d->StreamId1 : d->StreamId2) = 0;
        return -1;
    }
    (slot == 1 ? d->StreamId1 : d->StreamId2) = id;
    // The kind handed over is WatchStreamType, which AddWatch has set from the requested
    // resolution before any stream is opened.
    sink->SetStreamInfo(id, d->WatchStreamType, 0, 0);
    // text as the system gives it
    WriteLog(kLogInfo,
             recordingSide ? " CVideoWnd::AddWatch():Add a surveillance stream, Url=%s, DevName=%s, %s set StreamId=%ld"
                           : "CVideoWnd::AddWatch(): Add a surveillance stream, Url=%s, DevName=%s, %s set StreamId=%ld",
             url.c_str(), r->DevName, sinkName, long(id));
    // StopWatch flushes this entry again, under the same nPltDev condition.
    if (!recordingSide && d->nPltDev != 0)
        LiveViewHost()->AppendRcvStatus(d->DevId, d, slot, d->UseP2P == 0 ? 1 : 0, GetTickCount());
    return 0;
}

// Shows a camera in this pane, trying the sources in order: a stream already being watched, the
// recording's stream, any open stream of the wanted kind, and last a new one. Returns -1 when the
// request is refused or fails. A result of 0 does not prove there is a picture: it is also
// returned while a profile query is still running.
int CVideoWnd::AddWatch(DeviceInfo* r, int keepOld)
{
    if (!r || !r->pRtspEvent1 || !r->pRtspEvent2)
        return -1;
    // A pane given a camera of its own awaits no lost parent's channel.
    m_relayAwait.reset();
    // In login server mode a VisitMod 2 device is addressed by its DevSN, so an empty one is
    // refused before anything is changed.
    if (LiveViewHost()->IsLoginServerMode() && r->DevSN[0] == 0 && r->VisitMod == 2)
        return -1;
    DeviceInfo* d = FindListed(*r);
    if (!d) {
        // A record that is not listed has no stream to show.
        QLOG(kLogError, "device not in the list, refused. DevName=%s", r->DevName);
        return -1;
    }
    // R may be this pane's own copy: keep what the steps below read.
    DeviceInfo req = *r;
    DropProfileQuery();
    // With keepOld set, whatever the pane showed before is left as it is; otherwise the relay
    // video and the old watch end before the new camera is attached.
    if ((m_bWatching || m_bRelayOn) && keepOld == 0) {
        if (m_bRelayOn)
            CloseRelayVideo();
        ClearWatchInfo();
    }
    // Only the exact text "cif" gives kind 0; every other resolution gives kind 1. The steps below
    // compare this value with each sink's GetStreamType, so it must be set before them.
    d->WatchStreamType = SameText(req.Resolution, "cif") ? 0 : 1;

    // NotYet lets the next step try. Shown, Pending and Failed each end the search, because every
    // later step runs only on NotYet.
    Attach a = TakeOverShownStream(d, req, keepOld) ? Attach::Shown : Attach::NotYet;
    if (a == Attach::NotYet && d->RecFlag != 0)
        a = ShowRecordingStream(d, req, keepOld);
    if (a == Attach::NotYet && ShowOpenStreamOfKind(d))
        a = Attach::Shown;
    if (a == Attach::NotYet)
        a = OpenWatchStream(d, req, keepOld);
    if (a == Attach::Failed)
        return -1;
    // A Pending result skips this, so the pane is not marked as watching until a stream is really
    // attached.
    if (a == Attach::Shown)
        FinishWatch(d, req);
    return 0;
}

void CVideoWnd::ShowSinkStream(DeviceInfo* d, CRtspEvents* s)
{
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoWnd::AddWatch(): %s open media render. DevName=%s",
             s == d->pRtspEvent1 ? "RtspEvent1" : "RtspEvent2", d->DevName);
    s->DisplayMediaStream(m_pRenderArea, 0);
    s->SetZoomMode(m_nZoomMode);
}

// Reuses a stream that is already being watched, provided the request matches the resolution of
// the grid's watch or of the alarm pane's. Returns false, having changed nothing, when the device
// is not watched, neither resolution matches or no open sink carries the wanted kind.
bool CVideoWnd::TakeOverShownStream(DeviceInfo* d, const DeviceInfo& req, int keepOld)
{
    if (!d->WatchFlag || (!SameText(d->Resolution, req.Resolution) && !SameText(d->AlarmRes, req.Resolution)))
        return false;
    CRtspEvents* e1 = d->pRtspEvent1;
    CRtspEvents* e2 = d->pRtspEvent2;
    const int choice = d->WatchStreamType;
    CRtspEvents* s = nullptr;
    if (e1->GetStreamId() != 0 && e1->GetStreamType() == choice)
        s = e1;
    else if (e2->GetStreamId() != 0 && e2->GetStreamType() == choice)
        s = e2;
    if (!s)
        return false; // no sink carries it (it closed meanwhile): opened anew
    // An alarm pane takes the stream through the sink's separate alarm player and records its
    // resolution in AlarmRes, leaving the grid's Resolution alone.
    if (m_bAlarmPane) {
        s->CreateAlarmActPlayer(m_pRenderArea);
        qelm::CopyBounded(d->AlarmRes, sizeof d->AlarmRes, req.Resolution);
        return true;
    }
    CVideoWnd* owner = nullptr;
    if (CStreamPlayerCtrl* main = s->GetMainRender())
        owner = FromRenderArea(main->GetParent());
    // The stream is about to move here from another grid pane. A talk running there is ended
    // first, and the talk button's picture is set back to off.
    if (owner && owner != this && !owner->m_bAlarmPane && owner->m_bTalkOn) {
        owner->ToggleSpeak();
        LiveViewHost()->SetTalkButtonImage(kImgTalkOff);
    }
    s->DisplayMediaStream(m_pRenderArea, keepOld == 0 ? 1 : 0);
    return true;
}

// Called only while the device's RecFlag is set. A camera or NVR whose recording has the wanted
// kind shares that stream. Any other device type shares whichever stream is recording, whatever
// its kind. A camera recording the other kind needs a second stream, already open or new.
CVideoWnd::Attach CVideoWnd::ShowRecordingStream(DeviceInfo* d, const DeviceInfo& req, int keepOld)
{
    CRtspEvents* e1 = d->pRtspEvent1;
    CRtspEvents* e2 = d->pRtspEvent2;
    const bool camera = d->DevType == kDevTypeCamera || d->DevType == kDevTypeNvr;
    if (camera && d->WatchStreamType == d->CurStreamType) {
        ShowSinkStream(d, e1->IsRecording() ? e1 : e2);
        return Attach::Shown;
    }
    if (!camera) {
        CRtspEvents* s = e1->IsRecording() ? e1 : (e2->IsRecording() ? e2 : nullptr);
        // RecFlag is set but neither sink is recording: AddWatch goes on to its later steps.
        if (!s)
            return Attach::NotYet;
        ShowSinkStream(d, s);
        return Attach::Shown;
    }
    // A camera recording the other stream: an open stream of the pane's
    // kind is shown (an alarm plan's armed one, a relay client's), else this
    // one opens beside the recording's, never in place of either.
    if (ShowOpenStreamOfKind(d))
        return Attach::Shown;
    PaneStreamSource src;
    // Here Shown means only that src has been filled; nothing is on screen yet. Pending and Failed
    // are passed straight up to AddWatch.
    if (const Attach a = FindStreamSource(d, req, keepOld, true, src); a != Attach::Shown)
        return a;
    int slot = 0;
    CRtspEvents* s = FreeSinkForNewStream(d, &slot);
    if (!s || OpenNewStream(d, &req, s, slot, src.url, src.name.c_str(), src.onvif ? &src.profile : nullptr, true) != 0)
        return Attach::Failed;
    s->SetDeviceType(d->DevType);
    return Attach::Shown;
}

// When both sinks match, the first one wins.
bool CVideoWnd::ShowOpenStreamOfKind(DeviceInfo* d)
{
    // An open stream of the wanted kind (kept for a relay client or the
    // alarm pane) is shown.
    for (CRtspEvents* s : {d->pRtspEvent1, d->pRtspEvent2})
        if (s->GetStreamId() != 0 && s->GetStreamType() == d->WatchStreamType) {
            ShowSinkStream(d, s);
            return true;
        }
    return false;
}

// Translates the source lookup into an Attach value: Shown when out is ready for use, Pending when
// the camera must first be asked for its profiles, and Failed, with a log entry, when there is no
// address.
CVideoWnd::Attach CVideoWnd::FindStreamSource(DeviceInfo* d, const DeviceInfo& req, int keepOld, bool recordingSide,
                                              PaneStreamSource& out)
{
    switch (FindPaneStreamSource(*d, req, recordingSide, out)) {
    case PaneSourceFound::Ready:
        return Attach::Shown;
    case PaneSourceFound::NeedsProfiles:
        // With m_bNoProfileQuery set no query is started, and a source that would need one counts
        // as failed.
        if (!m_bNoProfileQuery) {
            // A slow camera must not hold the UI: the stream opens when its
            // answer comes.
            StartProfileQuery(*d, req, keepOld);
            return Attach::Pending;
        }
        break;
    case PaneSourceFound::None:
        break;
    }
    QLOG(kLogError, "no stream address, DevName=%s", req.DevName);
    return Attach::Failed;
}

// The source is looked up before a sink is chosen. FreeSinkForNewStream may close a running
// stream, and that must not happen for a request that then turns out to have no address or has to
// wait.
CVideoWnd::Attach CVideoWnd::OpenWatchStream(DeviceInfo* d, const DeviceInfo& req, int keepOld)
{
    PaneStreamSource src;
    if (const Attach a = FindStreamSource(d, req, keepOld, false, src); a != Attach::Shown)
        return a;
    int slot = 0;
    CRtspEvents* s = FreeSinkForNewStream(d, &slot);
    if (!s || OpenNewStream(d, &req, s, slot, src.url, src.name.c_str(), src.onvif ? &src.profile : nullptr, false) != 0)
        return Attach::Failed;
    s->SetDeviceType(d->DevType);
    return Attach::Shown;
}

// Returns a sink with no open stream and sets slot to 1 or 2 to match, preferring the first. If
// both are busy it closes one that does not record. For example, with stream 7 recording on the
// first sink and stream 9 only shown on the second, slot becomes 2 and stream 9 is closed. If both
// record, the result is null and slot is 0.
CRtspEvents* CVideoWnd::FreeSinkForNewStream(DeviceInfo* d, int* slot)
{
    CRtspEvents* e1 = d->pRtspEvent1;
    CRtspEvents* e2 = d->pRtspEvent2;
    *slot = e1->GetStreamId() == 0 ? 1 : (e2->GetStreamId() == 0 ? 2 : 0);
    if (*slot != 0)
        return *slot == 1 ? e1 : e2;
    // Both sinks busy: the first one's stream is closed before it carries
    // the new one, so nothing is left running unseen; never a stream that
    // records (a plan's recording, a manual one, an alarm plan's pre-record),
    // whose file would stop.
    *slot = !e1->Records() ? 1 : (!e2->Records() ? 2 : 0);
    if (*slot == 0) {
        QLOG(kLogError, "both streams busy and recording, no stream for the pane. DevName=%s", d->DevName);
        return nullptr;
    }
    CRtspEvents* s = *slot == 1 ? e1 : e2;
    // Another pane may be showing the stream about to be closed. It is made to forget its camera,
    // so it does not go on believing that it watches; ResetWatchInfo touches no sink, and the
    // closing is done below.
    if (CStreamPlayerCtrl* main = s->GetMainRender())
        if (CVideoWnd* owner = FromRenderArea(main->GetParent()); owner && owner != this)
            owner->ResetWatchInfo();
    QLOG(kLogInfo, "both streams busy, close stream id=%d, DevName=%s", int(s->GetStreamId()), d->DevName);
    s->CloseAlarmActPlayer();
    s->CloseAllDecoder();
    s->DeleteStream();
    (*slot == 1 ? d->StreamId1 : d->StreamId2) = 0;
    return s;
}

// Last step of a successful attach. The resolution goes into the shared record before the record
// is copied to m_DevInfo, so the copy carries it along with the stream id. The device tree is
// refreshed after WatchFlag is set.
void CVideoWnd::FinishWatch(DeviceInfo* d, const DeviceInfo& req)
{
    if (m_bAlarmPane)
        qelm::CopyBounded(d->AlarmRes, sizeof d->AlarmRes, req.Resolution);
    else
        qelm::CopyBounded(d->Resolution, sizeof d->Resolution, req.Resolution);
    m_DevInfo = *d;
    d->WatchFlag = 1;
    LiveViewHost()->UpdateDevTreeStatus();
    m_bWatching = 1;
}

// Takes the pane off both sinks of d, which must not be null. A sink that renders nothing is
// skipped; one that records only loses its render; any other has its decoders closed and, unless
// someone else still uses it, its stream deleted. The two text arguments serve the log alone.
void CVideoWnd::LeaveSinks(DeviceInfo* d, const char* caller, const char* secondSinkName)
{
    static const char* const kSinkNames[2] = {"RtspEvent1", "RtspEvent2"};
    const char* const stopNames[2] = {"RtspEvent1", secondSinkName};
    CRtspEvents* sinks[2] = {d->pRtspEvent1, d->pRtspEvent2};
    for (int i = 0; i < 2; ++i) {
        CRtspEvents* s = sinks[i];
        if (!s->IsRenderMedia())
            continue;
        if (s->Records()) {
            s->SetMediaRenderMod(m_pRenderArea, 0);
            // text as the system gives it
            WriteLog(kLogInfo, "%s: p%s close media render.", caller, kSinkNames[i]);
            continue;
        }
        // text as the system gives it
        WriteLog(kLogInfo, "%s: %s Stop decoder delete stream id=%d, DevName=%s", caller, stopNames[i],
                 int(s->GetStreamId()), d->DevName);
        // An alarm pane or a relay client still takes the stream: it runs
        // on, and the record keeps its id.
        const bool keep = s->GetAlarmRender() || s->IsRelayFeeding();
        if (!keep)
            s->DeleteStream();
        s->CloseAllDecoder();
        if (!keep)
            (i == 0 ? d->StreamId1 : d->StreamId2) = 0;
    }
    // Checked after both sinks have been handled: the device stays marked as watched while an
    // alarm pane shows either stream.
    if (!sinks[0]->GetAlarmRender() && !sinks[1]->GetAlarmRender())
        d->WatchFlag = 0;
}

// Ends the watch and forgets the camera, unlike ClearWatchInfo, which keeps m_DevInfo. Returns -1
// if the pane was neither connecting nor watching. Pass refresh as 0 to leave out the device tree
// updates made here; the alarm pane's own path updates the tree regardless.
int CVideoWnd::StopWatch(int refresh)
{
    m_relayAwait.reset();
    // While connecting there is no stream of this request to close yet; dropping the query is
    // enough.
    if (m_bConnecting) {
        DropProfileQuery();
        if (refresh)
            LiveViewHost()->UpdateDevTreeStatus();
        return 0;
    }
    if (!m_bWatching)
        return -1;
    if (m_bTalkOn)
        ToggleSpeak();
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoWnd::StopWatch(): Stop watch, DevName=%s", m_DevInfo.DevName);
    // A manual recording must end before the sinks are left: LeaveSinks keeps the stream of any
    // sink that still records.
    StopManualRec();
    // If the device has left the list, its sinks are not touched and only the pane's own state is
    // reset below.
    if (DeviceInfo* d = FindByNameAndSinks()) {
        if (d->nPltDev != 0)
            LiveViewHost()->FlushRcvStatus(d->DevId);
        if (m_bAlarmPane && StopAlarmPaneStream(d))
            return 0;
        LeaveSinks(d, "CVideoWnd::StopWatch()", "pRtspEvent2");
        if (refresh)
            LiveViewHost()->UpdateDevTreeStatus();
        if (m_pRenderArea)
            m_pRenderArea->Invalidate();
    }
    m_bSoundOn = m_bTalkOn = m_bWatching = 0;
    LiveViewHost()->ClearPresetCombos();
    m_DevInfo = DeviceInfo{};
    m_bAutoSwitchAllowed = 1;
    return 0;
}

// Handles the first sink that has an alarm player and returns true. False means that neither has
// one, and the callers then go on to LeaveSinks as for an ordinary pane.
bool CVideoWnd::LeaveAlarmSink(DeviceInfo* d)
{
    for (int i = 0; i < 2; ++i) {
        CRtspEvents* s = i == 0 ? d->pRtspEvent1 : d->pRtspEvent2;
        if (!s->GetAlarmRender())
            continue;
        // The stream is given up only when no grid pane shows it and no relay client takes it. If
        // a grid pane still does, just the alarm player is closed, and the stream id and WatchFlag
        // stay.
        if (!s->GetMainRender() && !s->IsRelayFeeding()) {
            // A recording goes on with its stream; nothing shows it any more.
            if (!s->Records()) {
                s->DeleteStream();
                (i == 0 ? d->StreamId1 : d->StreamId2) = 0;
            }
            d->WatchFlag = 0;
        }
        s->CloseAlarmActPlayer();
        return true;
    }
    return false;
}

// StopWatch's path for an alarm pane. False means no alarm player was found and nothing was
// changed.
bool CVideoWnd::StopAlarmPaneStream(DeviceInfo* d)
{
    if (!LeaveAlarmSink(d))
        return false;
    m_bSoundOn = m_bTalkOn = m_bWatching = 0;
    m_DevInfo = DeviceInfo{};
    LiveViewHost()->UpdateDevTreeStatus();
    if (m_pRenderArea)
        m_pRenderArea->Invalidate();
    return true;
}

// Ends what the pane shows but keeps m_DevInfo, so the pane still knows its last camera. AddWatch
// calls it before attaching a new one. The result is 0 on every path.
int CVideoWnd::ClearWatchInfo()
{
    if (m_bConnecting) {
        DropProfileQuery();
        return 0;
    }
    // text as the system gives it
    WriteLog(kLogInfo, "CVideoWnd::ClearWatchInfo(): clear watch info, DevName=%s", m_DevInfo.DevName);
    StopManualRec();
    if (m_bTalkOn)
        ToggleSpeak();
    if (m_bSoundOn)
        OpenSound();
    // FindListed does not look at the sinks, so both are tested before they are used.
    DeviceInfo* d = FindListed(m_DevInfo);
    if (d && d->pRtspEvent1 && d->pRtspEvent2) {
        // An alarm pane shows a stream a grid pane opened through its alarm
        // player, and one it opened itself like any pane.
        if (m_bAlarmPane && LeaveAlarmSink(d)) {
            LiveViewHost()->UpdateDevTreeStatus();
            m_bSoundOn = m_bTalkOn = m_bWatching = 0;
            if (m_pRenderArea)
                m_pRenderArea->Invalidate();
            return 0;
        }
        LeaveSinks(d, "CVideoWnd::ClearWatchInfo()", "RtspEvent2");
        LiveViewHost()->UpdateDevTreeStatus();
    }
    if (m_pRenderArea)
        m_pRenderArea->Invalidate(FALSE);
    m_bSoundOn = m_bTalkOn = m_bWatching = 0;
    return 0;
}

// Clears only the pane's own state and leaves the sinks and the shared record alone. Whoever calls
// it has to deal with the stream, as FreeSinkForNewStream does.
int CVideoWnd::ResetWatchInfo()
{
    DropProfileQuery();
    if (m_pRenderArea)
        m_pRenderArea->Invalidate();
    m_bSoundOn = m_bTalkOn = m_bWatching = 0;
    m_DevInfo = DeviceInfo{};
    return 0;
}

// Releases each sink that is rendering and not recording. Unlike StopWatch it leaves the pane's
// flags, m_DevInfo and the record's stream ids as they are. Returns -1 when the pane is not
// watching, and 0 otherwise, even if the device is no longer listed.
int CVideoWnd::ReleaseWithoutWait()
{
    if (!m_bWatching)
        return -1;
    DeviceInfo* d = FindByNameAndSinks();
    if (!d)
        return 0;
    if (d->pRtspEvent1->IsRenderMedia() && !d->pRtspEvent1->IsRecording()) {
        // text as the system gives it
        WriteLog(kLogInfo, "CVideoWnd:RtspEvent1 release without wait stream id=%d, DevName=%s",
                 int(d->pRtspEvent1->GetStreamId()), d->DevName);
        d->pRtspEvent1->ReleaseWithoutWait();
    }
    if (d->pRtspEvent2->IsRenderMedia() && !d->pRtspEvent2->IsRecording()) {
        // text as the system gives it
        WriteLog(kLogInfo, "CVideoWnd:pRtspEvent2 release without wait stream id=%d, DevName=%s",
                 int(d->pRtspEvent2->GetStreamId()), d->DevName);
        d->pRtspEvent2->ReleaseWithoutWait();
    }
    return 0;
}

// Passes the current global display setting to the open streams of the watched device. A pane
// showing only relay video also returns 0, but has no listed device here, so no sink is changed;
// -1 means the pane shows neither.
int CVideoWnd::ApplyFullDisplay()
{
    if (!m_bWatching && !m_bRelayOn)
        return -1;
    if (DeviceInfo* d = m_bWatching ? FindListed(m_DevInfo) : nullptr)
        for (CRtspEvents* s : {d->pRtspEvent1, d->pRtspEvent2})
            if (s && s->GetStreamId() != 0)
                s->SetFullDisplay(g_DispInfoSetting.FilpMode);
    return 0;
}

// Follows the same rules as ApplyFullDisplay: open streams only, 0 without effect for a pane with
// relay video alone, -1 when nothing is shown.
int CVideoWnd::ApplyShowLastFrame()
{
    if (!m_bWatching && !m_bRelayOn)
        return -1;
    if (DeviceInfo* d = m_bWatching ? FindListed(m_DevInfo) : nullptr)
        for (CRtspEvents* s : {d->pRtspEvent1, d->pRtspEvent2})
            if (s && s->GetStreamId() != 0)
                s->SetShowLastFrame();
    return 0;
}

