// CTVWallDlg: the play lists sent to a monitor's decoder (one dropped camera,
// or the decoder's tour) and the decoder patrol.
#include "core/config_store.h"
#include "core/devinfo.h"
#include "core/log.h"
#include "liveview/patrol_tours.h"
#include "liveview/tvwall/tvwall_dlg.h"
#include "media/control_wrappers.h"
#include "media/onvif_stream.h"
#include "platform/sync.h"

#include <cstring>

// Builds the XML play lists that a wall monitor's decoder is told to play, and sends them. A
// dropped camera gives a list with one entry, while OnPatrol switches the decoder's tour on or
// off. Both paths turn a device record into an entry through MakePlayEntryFor and hand the
// finished text to SendPlayList. They hold g_csDevList for as long as they use the decoder record,
// and they keep the outcome in the monitor's Status, which SaveTVWall then stores.
std::string EscapeXmlAttr(std::string_view text)
{
    std::string out;
    // Copying byte by byte into a new string means the ampersand that begins each escape is not
    // escaped a second time.
    out.reserve(text.size());
    for (char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += ch; break;
        }
    }
    return out;
}

// A playIndex of 0 leaves the PlayIndex attribute out. A video server ignores subStream and goes
// by playIndex: 3 gives h264cif, while 0 gives h264- followed by its Resolution.
std::string CTVWallDlg::MakePlayEntryFor(const DeviceInfo& dev, bool subStream, int playIndex)
{
    std::string url;
    if (IsOnvifStreamSource(dev)) {
        // An ONVIF camera streams where its profiles say; its port fields are
        // not its own. Until the camera told them, there is nothing to play.
        StreamProfile profile{};
        if (!OnvifStreamOfType(dev.OnvifInfo, subStream ? 0 : 1, &profile))
            return {};
        // The length is bounded because the text may fill the whole array without a terminator.
        url.assign(profile.uri, strnlen(profile.uri, sizeof profile.uri));
    } else {
        std::string path;
        if (dev.DevType == kDevTypeVideoServer)
            path = playIndex >= 1 ? "h264cif" : "h264-" + std::string(dev.Resolution);
        else
            path = subStream ? "mpeg4cif" : "mpeg4";
        url = "rtsp://" + std::string(dev.IPAddr) + ":" + std::to_string(dev.VideoPort) + "/" + path;
    }
    std::string entry = "<PlayEntry  ";
    if (playIndex >= 1)
        entry += "PlayIndex=\"" + std::to_string(playIndex) + "\" ";
    // The URL is escaped too, since an ONVIF address may carry a query with ampersands, which
    // would break the attribute.
    entry += "Username=\"" + EscapeXmlAttr(dev.LoginName) + "\" Password=\"" + EscapeXmlAttr(dev.LoginPsw) +
             "\" Url=\"" + EscapeXmlAttr(url) + "\"  RtspOverTcp=\"" + std::to_string(dev.RtpOverRtsp) +
             "\" PtzPort=\"" + std::to_string(dev.PtzPort) + "\" />";
    return entry;
}

// Null or empty text and a name that no device bears give an empty string, so callers can append
// the result without a test.
std::string CTVWallDlg::MakePlayEntry(const char* text, int playIndex)
{
    if (!text || !*text)
        return {};
    char name[TextSize(256) + 16] = {};
    int sub = 1;
    ParseStreamName(text, name, &sub, sizeof name);
    std::string result;
    // OnPatrol already holds this lock when it gets here, so the lock must let the same thread
    // enter again.
    qelm::CsLock lock(g_csDevList);
    for (const DeviceInfo& d : g_lstDevInfo) {
        // A recorder's channel is named in tours by its recorder's address too.
        const bool byName = std::strcmp(d.DevName, name) == 0;
        const bool byChannel = d.CurNVRChannel > 0 && std::string(d.IPAddr) + ":" + d.DevName == name;
        // The loop goes on after a match: if several records fit the name, the last one in the
        // list decides.
        if (byName || byChannel)
            result = MakePlayEntryFor(d, sub != 0, playIndex);
    }
    return result;
}

// The result is empty for a null decoder or when no tour bears its name. If several tours do, each
// starts the text anew and the last one stays.
std::string CTVWallDlg::BuildPatrolPlayList(const DeviceInfo* decoder, const std::list<PatrolTour>& tours)
{
    if (!decoder)
        return {};
    std::string result;
    for (const PatrolTour& tour : tours) {
        if (std::strcmp(tour.name, decoder->DevName) != 0)
            continue;
        result = "<PlayListConfig>";
        for (const PatrolPoint& point : tour.points) {
            result += "<SchemeEntry SchemeMode=\"" + EscapeXmlAttr(point.DispMode) + "\" PlayTime=\"" +
                      EscapeXmlAttr(point.StayTime) + "\">";
            const int mode = qelm::cfg::ParseDecimal(point.DispMode);
            // The number of pictures follows the mode: 1 gives four, 9 nine, 16 sixteen, and other
            // values one. DevName must therefore have at least 16 slots.
            const int count = mode == 1 ? 4 : mode == 9 ? 9 : mode == 16 ? 16 : 1;
            const bool indexed = count > 1;
            // An empty slot adds nothing, but the later ones keep their number: in mode 1 with
            // slots 0 and 2 filled, the entries carry PlayIndex 1 and 3.
            for (int k = 0; k < count; ++k)
                result += MakePlayEntry(point.DevName[k], indexed ? k + 1 : 0);
            result += "</SchemeEntry>";
        }
        result += "</PlayListConfig>";
    }
    return result;
}

std::string CTVWallDlg::BuildPatrolPlayList(const DeviceInfo* decoder)
{
    return BuildPatrolPlayList(decoder, PatrolTours());
}

// The caller must hold g_csDevList, because decoder is a record of the device list.
int CTVWallDlg::SendPlayList(DeviceInfo& decoder, int command, const std::string& text)
{
    if (!decoder.pAuxPtzCtrl) {
        QLOG(kLogError, "decoder %s has no device control, command %d not sent.", decoder.DevName, command);
        return -1;
    }
    return decoder.pAuxPtzCtrl->WriteAUXStringEx(decoder.AuxPtzId, "SYSTEM_CONTROL_MESSAGE", command, kPlayFlag,
                                                 text.c_str());
}

// Returns 0 when the point is on no monitor and 1 otherwise, even if nothing was sent. The monitor
// hit becomes the selected one before its decoder is checked.
int CTVWallDlg::OnDecodeStreaming(CPoint screenPt, DeviceInfo* camera)
{
    CPoint pt = screenPt;
    ScreenToClient(&pt);
    const int t = MonitorAt(pt);
    if (t < 0)
        return 0;
    TVWallMonitor& m = m_lstMonitor[std::size_t(t)];
    SelectMonitor(m);
    qelm::CsLock lock(g_csDevList);
    DeviceInfo* decoder = Resolve(m.decoder);
    if (!decoder || m.Status < 2 || m.Status > 4) {
        Invalidate();
        SaveTVWall();
        return 1;
    }
    if (decoder->AuxPtzId <= 0) {
        // text as the system gives it
        WriteLog(kLogError, " CTVWallDlg::OnDecodeStreaming() failed, lAuxPtzId=%ld", long(decoder->AuxPtzId));
        Invalidate();
        return 1;
    }
    // A reference is kept instead of the pointer, since the camera's record may go while the
    // monitor still shows its name.
    m.camera = RefOf(camera);
    // Built from the dropped record itself: names can repeat across recorders.
    const std::string entry = camera ? MakePlayEntryFor(*camera, false, 0) : std::string();
    const std::string list = "<PlayListConfig><SchemeEntry SchemeMode=\"0\" PlayTime=\"30\">" + entry +
                             "</SchemeEntry></PlayListConfig>";
    SendPlayList(*decoder, kCmdPlayStart, list);
    // This also ends a patrol in the monitor's state (4), so the next OnPatrol starts the tour
    // instead of stopping it.
    m.Status = 3;
    ShowPatrolImage(kImgPatrolOff, false);
    Invalidate();
    SaveTVWall();
    return 1;
}

// Works on the selected monitor and returns 0 when the tour was started or stopped, -1 otherwise.
int CTVWallDlg::OnPatrol()
{
    int t = -1;
    // The selection is kept as a rectangle, so the monitor is found by comparing places; an empty
    // rectangle means nothing is selected.
    for (std::size_t i = 0; i < m_lstMonitor.size(); ++i)
        if (MonitorRect(m_lstMonitor[i]) == m_rcSelected && !m_rcSelected.IsRectEmpty()) {
            t = int(i);
            break;
        }
    if (t < 0)
        return -1;
    TVWallMonitor& m = m_lstMonitor[std::size_t(t)];
    qelm::CsLock lock(g_csDevList);
    DeviceInfo* decoder = Resolve(m.decoder);
    if (!decoder || m.Status < 2 || m.Status > 4) {
        ShowMessage(921);
        return -1;
    }
    if (decoder->AuxPtzId < 1) {
        // text as the system gives it
        WriteLog(kLogError, " CTVWallDlg::OnPatrol() failed, lAuxPtzId=%ld", long(decoder->AuxPtzId));
        return -1;
    }
    if (m.Status == 4) {
        SendPlayList(*decoder, kCmdPlayStop, "");
        // The monitor goes back to merely bound, even if a dropped camera was playing before the
        // patrol.
        m.Status = 2;
        ShowPatrolImage(kImgPatrolOff, true);
        SaveTVWall();
        Invalidate();
        return 0;
    }
    const std::string list = BuildPatrolPlayList(decoder);
    // A tour whose devices are all unknown still yields the surrounding elements, so an empty text
    // is not the only sign that there is nothing to play.
    if (list.empty() || list.find("PlayEntry") == std::string::npos) {
        ShowMessage(920);
        return -1;
    }
    SendPlayList(*decoder, kCmdPlayStart, list);
    // text as the system gives it
    WriteLog(kLogInfo, "CTVWallDlg::OnPatrol(): begin patrol xml: %s", list.c_str());
    m.Status = 4;
    ShowPatrolImage(kImgPatrolOn, true);
    SaveTVWall();
    Invalidate();
    return 0;
}
