// CVideoManagerDlg: talk, sound, snapshot, manual recording and PTZ commands
// of the selected pane, with the rules that span the grid's panes.
#include "liveview/video_manager_dlg.h"

#include "controls/journal.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "liveview/live_view_host.h"
#include "media/sink_targets.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "platform/text.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"

#include <QThread>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
// A device that takes no PTZ keyboard commands.
constexpr UINT kStrKeyboardRefused = 1760;


bool Eq(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Hands out the list's own record, not a copy, so callers read the current Online value. Null when
// no id matches.
DeviceInfo* FindById(const char* devId)
{
    for (DeviceInfo& d : g_lstDevInfo)
        if (Eq(d.DevId, devId))
            return &d;
    return nullptr;
}

// Callers append names straight after the result, so it must end in exactly the separator they
// need: "a/b" becomes "a/b/", "a/b/" stays as it is, and an empty folder becomes "/".
std::string WithSeparator(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

// A configured save path replaces the whole default, sub included: with "/data" set, "Picture" and
// "Video" both give "/data/". Only without one does sub separate snapshots from recordings.
std::string BaseFolder(const char* sub)
{
    std::string base = LiveViewHost()->SavePath();
    if (base.empty())
        base = GetAppDir() + sub;
    return WithSeparator(base);
}

} // namespace

// One entry for both directions: it ends the selected pane's talk if it is on and starts it
// otherwise. Returns -1 when refused, else what ToggleSpeak gave.
int CVideoManagerDlg::OnSpeak()
{
    CVideoWnd* pane = GetPane(m_nSelected);
    if (!pane)
        return -1;
    // The pane works on its own copy of the device record, so Online is refreshed from the list
    // before it decides anything. A device no longer listed skips this check and goes on.
    if (DeviceInfo* d = FindById(pane->DevCopy().DevId)) {
        pane->DevCopy().Online = d->Online;
        if (d->Online == 0) {
            // text as the system gives it
            WriteLog(kLogInfo, "CVideoManagerDlg::OnSpeak: the DevName=%s  offline, speak refuse!", d->DevName);
            return -1;
        }
    }
    // One talk per grid. The selected pane is left out of the test, or a second press could not
    // end its own talk.
    for (CVideoWnd* other : m_pVideoWnd)
        if (other && other != pane && other->IsTalkOn()) {
            // text as the system gives it
            WriteLog(kLogInfo, "CVideoManagerDlg::OnSpeak: The speak windows is not the focus window");
            return -1;
        }
    ILiveViewHost* host = LiveViewHost();
    // OpenSound toggles, so calling it while sound is on turns it off. Panes with a non-zero
    // nPltDev keep their sound during talk.
    if (pane->IsSoundOn() && pane->DevCopy().nPltDev == 0) {
        pane->OpenSound();
        m_bSoundOn = 0;
        host->SetSoundButtonImage(kImgSoundOff);
    }
    const int ret = pane->ToggleSpeak();
    // The flag and button follow what the pane reports afterwards, since the toggle may not have
    // taken effect.
    m_bTalkOn = pane->IsTalkOn();
    host->SetTalkButtonImage(m_bTalkOn ? kImgTalkOn : kImgTalkOff);
    return ret;
}

// Finds the talk by device name, whichever pane is selected. Returns -1 for a null name or when no
// pane of that name is talking.
int CVideoManagerDlg::OnStopSpeak(const char* name)
{
    if (!name)
        return -1;
    for (CVideoWnd* pane : m_pVideoWnd) {
        if (!pane || !pane->IsTalkOn() || !Eq(pane->DevCopy().DevName, name))
            continue;
        // text as the system gives it
        WriteLog(kLogInfo, "CVideoManagerDlg::OnStopSpeak(): DevName=%s", name);
        pane->ToggleSpeak();
        m_bTalkOn = 0;
        LiveViewHost()->SetTalkButtonImage(kImgTalkOff);
        // text as the system gives it
        WriteLog(kLogInfo, "CVideoManagerDlg::OnStopSpeak(): End.");
        return 0;
    }
    return -1;
}

// Takes over a talk state decided elsewhere instead of toggling it. An NVR channel's key is
// IPAddr, a dash and DevName; other devices use DevName alone. The patrol's keys have a colon
// there, so the two forms are not interchangeable. Only the first matching pane is set.
int CVideoManagerDlg::SetSpeakStatus(const char* key, int nValue)
{
    if (!key)
        return -1;
    for (CVideoWnd* pane : m_pVideoWnd) {
        if (!pane)
            continue;
        const DeviceInfo& d = pane->DevCopy();
        std::string own = d.DevType == kDevTypeNvr ? std::string(d.IPAddr) + "-" + d.DevName : std::string(d.DevName);
        if (own != key)
            continue;
        pane->SetSpeakStatus(nValue);
        if (nValue != 0) {
            m_bTalkOn = 1;
            LiveViewHost()->SetTalkButtonImage(kImgTalkOn);
        } else if (m_bTalkOn) {
            m_bTalkOn = 0;
            LiveViewHost()->SetTalkButtonImage(kImgTalkOff);
        }
        return 0;
    }
    return -1;
}

// Toggles the selected pane's sound. Unlike OnSpeak, a missing pane or an offline device gives 0,
// not -1.
int CVideoManagerDlg::OnSound()
{
    CVideoWnd* pane = GetPane(m_nSelected);
    if (!pane)
        return 0;
    if (DeviceInfo* d = FindById(pane->DevCopy().DevId)) {
        pane->DevCopy().Online = d->Online;
        if (d->Online == 0) {
            // text as the system gives it
            WriteLog(kLogInfo, "CVideoManagerDlg::OnSpeak: the DevName=%s  offline, open sound refuse!", d->DevName);
            return 0;
        }
    }
    ILiveViewHost* host = LiveViewHost();
    // Sound and talk exclude each other across the whole grid, so a talk in any pane ends first.
    // Stopping at the first is enough because OnSpeak refuses a second one.
    for (CVideoWnd* p : m_pVideoWnd)
        if (p && p->IsTalkOn()) {
            p->ToggleSpeak();
            m_bTalkOn = 0;
            host->SetTalkButtonImage(kImgTalkOff);
            break;
        }
    const int ret = pane->OpenSound();
    // A pane showing a relayed camera has its own sound flag; either one lights the button.
    m_bSoundOn = pane->IsSoundOn() || pane->IsRelaySoundOn();
    host->SetSoundButtonImage(m_bSoundOn ? kImgSoundOn : kImgSoundOff);
    return ret;
}

// Only builds the path; SnapShot creates it. An NVR channel "Cam1" gets DevId/Cam1/ when nPltDev
// is 1 and IPAddr/Cam1/ otherwise, which keeps equal channel names of different recorders apart.
std::string CVideoManagerDlg::SnapshotFolder(const DeviceInfo& dev) const
{
    std::string folder = BaseFolder("Picture");
    if (dev.DevType == kDevTypeNvr) {
        folder += dev.nPltDev == 1 ? dev.DevId : dev.IPAddr;
        folder += "/";
        folder += dev.DevName;
        folder += "/";
    } else {
        // Every device gets a folder of its own, which must exist before
        // the player writes into it.
        folder += dev.DevName;
        folder += "/";
    }
    return folder;
}

// Builds base, recorder, camera and day: channel "Cam1" of recorder "Gate" lands in Gate/Cam1/
// plus the day's folder. ToggleManualRecord creates it.
std::string CVideoManagerDlg::ManualRecordFolder(const DeviceInfo& dev) const
{
    std::string folder = BaseFolder("Video");
    if (dev.DevType == kDevTypeNvr) {
        // The recorder's own row shares the channel's DevId and has CurNVRChannel 0; its name
        // becomes the outer folder. If no such row is listed, that level is left out.
        qelm::CsLock lock(g_csDevList);
        for (const DeviceInfo& d : g_lstDevInfo)
            if (d.DevType == kDevTypeNvr && Eq(d.DevId, dev.DevId) && d.CurNVRChannel == 0) {
                folder += d.DevName;
                folder += "/";
                break;
            }
    }
    const std::time_t now = qelm::WallNow();
    std::tm tm{};
    localtime_r(&now, &tm);
    char date[40];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions: tm_mon 0 with tm_mday 7
    // ends the name in 0107. Zero padding keeps the folders in date order when sorted by name.
    std::snprintf(date, sizeof date, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    folder += dev.DevName;
    folder += "/";
    folder += date;
    folder += "/";
    return folder;
}

int CVideoManagerDlg::SnapShot()
{
    CVideoWnd* pane = GetPane(m_nSelected);
    if (!pane)
        return -1;
    const std::string folder = SnapshotFolder(pane->DevCopy());
    // An idle pane gets no folder, so a failed attempt leaves no empty directories behind.
    if (pane->IsWatching())
        CreateDirTree(folder.c_str());
    const int ret = pane->SnapShot(folder.c_str());
    std::wstring text;
    if (ret == 0) {
        std::wstring path;
        AnsiToWide(folder, path);
        text = LoadResStringW(kStrSavePath) + path;
    } else {
        text = LoadResStringW(kStrCaptureFailure);
    }
    ShowMsgW(text);
    return ret;
}

int CVideoManagerDlg::ToggleManualRecord()
{
    CVideoWnd* pane = GetPane(m_nSelected);
    if (!pane)
        return -1;
    ILiveViewHost* host = LiveViewHost();
    if (pane->IsManualRecord()) {
        // Read while the recording still runs, because the message after the stop has to name it.
        const std::string folder = pane->RecordFolder();
        pane->StopManualRec();
        host->SetRecordButton(kImgRecordOff, kStrRecordStart);
        std::wstring path;
        AnsiToWide(folder, path);
        ShowMsgW(LoadResStringW(kStrSavePath) + path);
        return -1;
    }
    if (!pane->IsWatching())
        return -1;
    const std::string folder = ManualRecordFolder(pane->DevCopy());
    CreateDirTree(folder.c_str());
    // Here a positive value means success, whereas the pane's SnapShot reports it with 0. The
    // button stays unchanged otherwise.
    if (pane->StartManualRec(folder.c_str()) > 0)
        host->SetRecordButton(kImgRecordOn, kStrRecordStop);
    return -1;
}

int CVideoManagerDlg::SendPtzCmdToSelected(const char* cmd)
{
    CVideoWnd* pane = GetPane(m_nSelected);
    return pane ? pane->SendPtzCmd(cmd) : -1;
}

// Touches panes and shows messages, so it runs on the UI thread only; other threads go through
// SendPtzCmd.
void CVideoManagerDlg::SendPtzCmdNow(const char* cmd)
{
    auto send = [&](CVideoWnd* pane) {
        if (pane->SendPtzCmd(cmd) != CVideoWnd::kPtzRefused)
            return;
        // A device that takes none of the keyboard's commands is said once,
        // not once per piece.
        const DeviceInfo& d = pane->DevCopy();
        // insert().second is false for an id already in the set, which silences repeats. The
        // strnlen bounds keep the read inside the fields even if one is filled without a
        // terminator.
        if (!m_kbRefusalShown.insert(std::string(d.DevId, strnlen(d.DevId, sizeof d.DevId))).second)
            return;
        const std::string text = std::string(d.DevName, strnlen(d.DevName, sizeof d.DevName)) + ": " +
                                 LoadResString(kStrKeyboardRefused);
        QLOG(kLogError, "the PTZ keyboard's commands do not reach %s", d.DevName);
        qelm::Journal::Event("CVideoManagerDlg::KeyboardRefused", {d.DevId});
        std::wstring wide;
        AnsiToWide(text, wide);
        ShowMsgW(wide);
    };
    // Mode 1 sends the command to every watching pane, any other mode to the selected one alone.
    if (g_DispInfoSetting.KbConfigMode == 1) {
        for (CVideoWnd* pane : m_pVideoWnd)
            if (pane && pane->IsWatching())
                send(pane);
    } else if (CVideoWnd* pane = GetPane(m_nSelected); pane && pane->IsWatching()) {
        send(pane);
    }
}

void CVideoManagerDlg::SendPtzCmd(const char* cmd)
{
    if (!cmd)
        return;
    // The keyboard reader calls from its own thread; panes are touched on
    // the UI thread only.
    if (QThread::currentThread() == thread()) {
        SendPtzCmdNow(cmd);
        return;
    }
    // Counting before testing keeps the limit exact with several callers. With a limit of 2, those
    // that see 0 and 1 may post; one that sees 2 takes its count back and drops the command.
    if (m_nQueuedPtzTexts.fetch_add(1) >= kMaxQueuedPtzTexts) {
        m_nQueuedPtzTexts.fetch_sub(1);
        const long dropped = ++m_nDroppedPtzTexts;
        QLOG_REPEATED("grid-ptz-dropped", kLogError,
                      "PTZ keyboard commands come faster than they are sent, %ld dropped so far",
                      dropped);
        qelm::Journal::Event("CVideoManagerDlg::PtzTextDropped", {dropped});
        return;
    }
    // A text that was not posted never reaches OnGridPtzCmd, so its place in the queue is given
    // back here.
    if (!qelm::PostText(GetSafeHwnd(), WM_GRID_PTZ_CMD, 0, cmd))
        m_nQueuedPtzTexts.fetch_sub(1);
}

// Counterpart of the post in SendPtzCmd: each message gives back one queue place and frees its
// text. The free comes after the send, which still reads the text.
LRESULT CVideoManagerDlg::OnGridPtzCmd(WPARAM, LPARAM lParam)
{
    m_nQueuedPtzTexts.fetch_sub(1);
    char* text = reinterpret_cast<char*>(lParam);
    SendPtzCmdNow(text);
    qelm::FreeText(text);
    return 0;
}

// 0 also stands for no pane or one that is not watching.
int CVideoManagerDlg::GetSelectedPtzAddr()
{
    CVideoWnd* pane = GetPane(m_nSelected);
    return pane && pane->IsWatching() ? pane->DevCopy().PtzAddr : 0;
}

// Applies to all panes, idle ones included, then returns the keyboard focus to the selected pane.
int CVideoManagerDlg::SetDigitalZoomMode(int mode)
{
    for (CVideoWnd* pane : m_pVideoWnd)
        if (pane)
            pane->SetDigitalZoomMode(mode);
    if (CVideoWnd* pane = GetPane(m_nSelected))
        pane->setFocus();
    return 0;
}

// Skips free panes. The result is that of the last pane in use, or 0 when all are free;
// ApplyKeepLastFrame works the same way.
int CVideoManagerDlg::ApplyFullDisplay()
{
    int ret = 0;
    for (CVideoWnd* pane : m_pVideoWnd)
        if (pane && !pane->IsFree())
            ret = pane->ApplyFullDisplay();
    return ret;
}

int CVideoManagerDlg::ApplyKeepLastFrame()
{
    int ret = 0;
    for (CVideoWnd* pane : m_pVideoWnd)
        if (pane && !pane->IsFree())
            ret = pane->ApplyShowLastFrame();
    return ret;
}

int CVideoManagerDlg::OnVideoFlip()
{
    CVideoWnd* pane = GetPane(m_nSelected);
    return pane && pane->IsWatching() ? pane->OnVideoFlip() : -1;
}
