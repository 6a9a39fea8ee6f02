// The record search page's local playback: player choice, the result-list
// double click, local days chained file after file, the time-line double
// click, the status column, the synchronous start and the clip cutter.
#include "playback/search_rec_dlg.h"

#include "core/log.h"
#include "devices/device_list_dlg.h"
#include "media/clip_cut_dlg.h"
#include "platform/text.h"
#include "playback/playback_toll_bar.h"
#include "platform/regular_file.h"
#include "res/strings.h"
#include "ui/report_ctrl.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// A regular file only: opening a pipe to test it would wait for a writer.
bool CanRead(const std::string& path)
{
    const int fd = qelm::OpenRegularFile(path);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The scan runs over all kDayMinutes entries and does not stop at a terminator, so the map must be
// at least that long. Both kMapNone and a zero byte count as nothing recorded, so a zeroed map
// that was never filled also gives false.
bool MapHasRecords(const char* map)
{
    for (int i = 0; i < kDayMinutes; ++i)
        if (map[i] != kMapNone && map[i] != '\0')
            return true;
    return false;
}

} // namespace

void CSearchRecDlg::InitPlayback()
{
    // The list is also the context object, so the connection ends with the list. The lambda
    // captures this, so the page must live as long as the list can emit.
    if (m_pList)
        QObject::connect(m_pList, &QTreeWidget::itemDoubleClicked, m_pList, [this] { OnDblclkRecordList(); });
}

int CSearchRecDlg::ChooseDirectPlayer(bool bDeviceFile) const
{
    // For a device file the selected window is taken only if it lies within the first
    // m_nPlayerCount players. Other files may use any selected slot that is idle.
    const bool selOk = !bDeviceFile || m_nSelPlayer < m_nPlayerCount;
    if (selOk) {
        CPlayBackAtl* sel = GetPlayer(m_nSelPlayer);
        if (sel && !sel->IsPlaying())
            return m_nSelPlayer;
    }
    // The fallback takes the lowest idle slot out of all kSlots. It looks only at IsPlaying, not
    // at the row bindings that ChooseDayPlayer respects, and -1 means that every existing player
    // is busy.
    for (int i = 0; i < kSlots; ++i)
        if (m_pPlayer[i] && !m_pPlayer[i]->IsPlaying())
            return i;
    return -1;
}

// Picks a player for a time-line row. A player bound to a row stays reserved even while it is not
// playing, because progress and end messages are matched to rows by player index.
int CSearchRecDlg::ChooseDayPlayer() const
{
    CPlayBackAtl* sel = GetPlayer(m_nSelPlayer);
    // An idle selected player settles the choice: if a row has reserved it, the result is -1 and
    // no other slot is tried. The scan below runs only when the selection is busy or names no
    // player.
    if (sel && !sel->IsPlaying())
        return IsPlayerReserved(m_nSelPlayer) ? -1 : m_nSelPlayer;
    for (int i = 0; i < kSlots; ++i)
        if (m_pPlayer[i] && !m_pPlayer[i]->IsPlaying() && !IsPlayerReserved(i))
            return i;
    return -1;
}

void CSearchRecDlg::EmptyPlayStatus(int nRow)
{
    // Column 3 holds the play status. The range test lets callers pass -1, the value for a player
    // without a list row.
    if (m_pList && nRow >= 0 && nRow < m_pList->GetItemCount())
        m_pList->SetItemText(nRow, 3, "");
}

int CSearchRecDlg::PlayerIndex(const CPlayBackAtl* player) const
{
    // The null test belongs in the comparison: without it a null argument would match the first
    // empty slot instead of giving -1.
    for (int i = 0; i < kSlots; ++i)
        if (player && m_pPlayer[i] == player)
            return i;
    return -1;
}

// Starts the selected result in one of three ways: a relay recording is requested from its server,
// a device recording is replayed from the device unless a downloaded copy exists, and anything
// else is opened as a local file. Nothing happens unless one of the first m_nPlayerCount players
// is idle.
void CSearchRecDlg::OnDblclkRecordList()
{
    if (!m_pList || HasIdlePlayer() != 1)
        return;
    const int row = m_pList->GetNextSelectedItem(0);
    if (row < 0)
        return;
    std::string path = m_pList->GetItemText(row, 0);
    if (path.size() > 1023)
        path.resize(1023);

    // A relay file is only requested here; no player is picked and m_nPlayRow stays as it is. The
    // request is dropped when all kSlots players are busy.
    if (m_bRelaySource && !path.empty()) {
        int busy = 0;
        for (CPlayBackAtl* p : m_pPlayer)
            busy += p && p->IsPlaying() ? 1 : 0;
        if (busy == kSlots)
            return;
        {
            // A path already listed in m_szRelayReplay is not requested a second time. The lock is
            // released before the request goes out.
            std::lock_guard<std::mutex> lock(m_csRelay);
            for (const char* name : m_szRelayReplay)
                if (path == name)
                    return;
        }
        char relayName[260];
        std::snprintf(relayName, sizeof relayName, "%s:%s", m_oRelayDev.Mac, m_oRelayDev.Ip);
        const int login = m_pDevListDlg ? m_pDevListDlg->FindVssLoginId(&m_oRelayDev) : -1;
        const size_t n = strnlen(m_oRelayDev.DevName, sizeof m_oRelayDev.DevName);
        // For type 0 the channel is the digit that ends the device name, so "Cam3" gives 3. Other
        // types and empty names use channel 0.
        const int channel = m_oRelayDev.Type == 0 && n > 0 ? m_oRelayDev.DevName[n - 1] - '0' : 0;
        TS_InviteReplayStart(login, relayName, m_oRelayDev.StreamFlag, channel, 1, path.c_str());
        return;
    }

    // Device paths begin with '/'; local paths may too, so the source decides.
    const auto* source = GetDlgItemT<QComboBox>(IDC_COMBO_SOURCE);
    if (!path.empty() && path[0] == '/' && source && source->currentIndex() == 1) {
        const std::string leaf = CSearchRecDlg::SafeFileName(path);
        // The folder and the leaf are joined without a separator, so m_strDownloadPath has to end
        // with one. An empty leaf leaves copy empty, which counts as having no copy.
        const std::string copy = leaf.empty() ? std::string() : m_strDownloadPath + leaf;
        const bool haveCopy = !copy.empty() && CanRead(copy);
        const bool picture = path.size() >= 4 && path.compare(path.size() - 4, 4, ".jpg") == 0;
        // Pictures never reach a player: the downloaded copy is opened by the desktop's own
        // viewer, and the parent window is minimised first.
        if (picture) {
            if (!haveCopy) {
                ShowMsgId(493); // "Please download the file and then play!"
                return;
            }
            if (CWnd* top = GetParent())
                top->ShowWindow(SW_MINIMIZE);
            QLOG(kLogInfo, "open %s", copy.c_str());
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(copy)));
            return;
        }
        // Without a copy the device streams the file itself. The row is passed along, and the
        // status timer is started only if the replay did not fail with -1.
        if (!haveCopy) {
            if (StartDeviceFileReplay(path.c_str(), row) == -1)
                ShowMsgId(493); // "Please download the file and then play!"
            else
                SetTimer(kStatusTimer, 1000);
            return;
        }
        // With a copy on disk the device path is replaced, and the code below plays it like any
        // local file.
        path = copy;
    }

    const int i = ChooseDirectPlayer(false);
    if (i >= 0) {
        CPlayBackAtl* p = m_pPlayer[i];
        p->Control(3, 0);
        p->Control(9, 0);
        p->OpenFile(path.c_str());
        qelm::CopyBounded(m_szPlayFile[i], sizeof m_szPlayFile[i], path.c_str());
        // The row this player served before must be cleared before m_nPlayRow changes. Afterwards
        // OnTimer no longer visits that row, and its "Playing..." text would stay.
        EmptyPlayStatus(m_nPlayRow[i]);
        m_nPlayRow[i] = row;
    }
    SetTimer(kStatusTimer, 1000);
}

// Plays row nRow from nSecond, counted from midnight. A relay slot comes first, then an NVR
// channel, then a day of local files. A row that is already playing keeps its player and only
// moves to the new position.
void CSearchRecDlg::OpenReplay(int nRow, int nSecond)
{
    if (nRow < 0 || nRow >= kSlots)
        return;
    bool relayRow;
    {
        std::lock_guard<std::mutex> lock(m_csRelay);
        // A relay slot owns the row when its nIndex equals the row number; a free slot holds -1.
        relayRow = m_oRelayDayStatus[nRow].nIndex == nRow;
    }
    if (relayRow) {
        RelayDayStatus& slot = m_oRelayDayStatus[nRow];
        const int login = FindRelayLoginId(slot.szName);
        if (slot.bPlaying) {
            TS_InviteReplaySeekByDate(login, slot.szName, slot.nChannel, nSecond);
            return;
        }
        // The player is chosen before the server is asked, so a full page sends no request.
        const int i = ChooseDayPlayer();
        if (i < 0)
            return;
        // OLE date of the slot's day at midnight.
        const QDate day(slot.nYear, slot.nMonth, slot.nDay);
        // This counts days from 30 December 1899, so 1 January 2024 becomes 45292.0. The time of
        // day travels separately as nSecond, and an invalid date becomes 0.
        const double date = day.isValid() ? double(QDate(1899, 12, 30).daysTo(day)) : 0.0;
        TS_InviteReplayStartByDate(login, slot.szName, slot.nChannel, date, nSecond);
        // The lock is taken only after the library call has returned, since the relay library's
        // threads use the same lock. The binding to player i is what OnPlayBackMessage later looks
        // up.
        std::lock_guard<std::mutex> lock(m_csRelay);
        slot.nPlayer = i;
        slot.bPlaying = 1;
        slot.nSeekSec = nSecond;
        return;
    }

    PlayBackStatus& cell = m_oPBStatus[nRow];
    if (cell.nIndex == -1) {
        // text as the system gives it
        WriteLog(kLogInfo, "OpenReplay:m_oPBStatus[%d].nIndex == -1, OpenReplay refused.", nRow);
        return;
    }
    // Channel numbers from 1 up mark an NVR row; a local day has a smaller number.
    if (cell.oDayMap.nChannel >= 1) {
        if (cell.bPlaying) {
            const int ch = cell.oDayMap.nChannel;
            char text[32];
            // The target is written as fourteen digits, date then time: second 5405 on 5 March
            // 2024 gives "20240305013005".
            std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", cell.nYear, cell.nMonth, cell.nDay,
                          nSecond / 3600, nSecond % 3600 / 60, nSecond % 60);
            for (const DeviceInfo& d : g_lstDevInfo)
                if (std::strcmp(d.IPAddr, cell.szDevKey) == 0 && d.DevType == kDevTypeNvr && d.CurNVRChannel == ch &&
                    d.pAuxPtzCtrl)
                    d.pAuxPtzCtrl->ControlNvrReplay(d.AuxPtzId, ch, 9, nSecond, text);
            // The start is rounded down to a multiple of kBlockSeconds. OnPlayBackMessage adds the
            // player's progress to this value to place the marker.
            cell.nFileStartSec = nSecond - nSecond % kBlockSeconds;
            return;
        }
        const int i = OnNVRReplay(cell, nSecond);
        if (i != -1) {
            cell.nPlayer = i;
            cell.bPlaying = 1;
            cell.nFileStartSec = nSecond - nSecond % kBlockSeconds;
        }
        return;
    }

    // Local day: the file holding the second, the next one after a gap.
    const RecDayFile* file = nullptr;
    int offset = 0;
    int n = 1;
    auto& files = cell.oDayMap.lstFile;
    // A second before the first recording starts that file from its beginning, so offset stays 0.
    if (!files.empty() && files.front().nStartSec > nSecond) {
        file = &files.front();
        if (cell.oDayMap.nCurFile != 1)
            cell.nFileStartSec = file->nStartSec;
        cell.oDayMap.nCurFile = 1;
    } else {
        for (const RecDayFile& f : files) {
            // The list must be in ascending start order, because the first file that ends at or
            // after the second wins. With files at 0 and 900, each 600 long, second 700 falls in
            // the gap and picks the second file at offset 0, while second 1000 picks it at offset
            // 100. The end is inclusive, so second 600 still belongs to the first file.
            if (nSecond < f.nStartSec || nSecond <= f.nStartSec + f.nDuration) {
                file = &f;
                // nCurFile counts from 1, with 0 for none. It and nFileStartSec have to change
                // together, since one finds the next file and the other places the marker.
                if (cell.oDayMap.nCurFile != n) {
                    cell.oDayMap.nCurFile = n;
                    cell.nFileStartSec = f.nStartSec;
                }
                offset = nSecond > f.nStartSec ? nSecond - f.nStartSec : 0;
                break;
            }
            ++n;
        }
    }
    // A second after the last recording matches no file; the row and any running playback are left
    // alone.
    if (!file)
        return;
    if (cell.bPlaying) {
        CPlayBackAtl* p = GetPlayer(cell.nPlayer);
        if (!p)
            return;
        // A playing row stays on its own player, which is stopped before the new file is opened.
        // The offset is set after OpenFile because it refers to that file.
        p->Stop();
        p->Control(9, 1);
        p->OpenFile(file->strPath.c_str());
        p->SetPlaySeconds(1, offset);
        qelm::CopyBounded(m_szPlayFile[cell.nPlayer], sizeof m_szPlayFile[0], file->strPath.c_str());
    } else {
        const int i = ChooseDayPlayer();
        if (i < 0)
            return;
        CPlayBackAtl* p = m_pPlayer[i];
        p->Control(3, 0);
        p->Control(9, 1);
        p->OpenFile(file->strPath.c_str());
        p->SetPlaySeconds(1, offset);
        qelm::CopyBounded(m_szPlayFile[i], sizeof m_szPlayFile[i], file->strPath.c_str());
        // The row is bound only once a player has been found, so a failed choice leaves it free
        // for another try.
        cell.nPlayer = i;
        cell.bPlaying = 1;
    }
    // text as the system gives it
    WriteLog(kLogInfo, "OpenReplay: SetPlaySeconds. ProgressSeconds=%d,StartSeconds=%d", offset, cell.nFileStartSec);
}

// Frees the row in both tables and removes it from the time bar. nRow is used unchecked as an
// index, so the caller must have tested its range, as OnTimeBarDblClk does.
void CSearchRecDlg::ReleaseRow(int nRow)
{
    PlayBackStatus& cell = m_oPBStatus[nRow];
    if (cell.bPlaying) {
        CPlayBackAtl* p = GetPlayer(cell.nPlayer);
        if (p && p->GetPlayState() != PlayBackControl::kClosed && p->GetPlayState() != PlayBackControl::kStopped)
            p->Stop();
    }
    cell.bPlaying = 0;
    cell.nPlayer = -1;
    cell.szDevKey[0] = '\0';
    cell.nIndex = -1;
    {
        // The lock covers both the stop and the reset, so other holders of it see the slot either
        // fully bound or empty.
        std::lock_guard<std::mutex> lock(m_csRelay);
        RelayDayStatus& slot = m_oRelayDayStatus[nRow];
        if (slot.bPlaying) {
            CPlayBackAtl* p = GetPlayer(slot.nPlayer);
            if (p && p->GetPlayState() != PlayBackControl::kClosed && p->GetPlayState() != PlayBackControl::kStopped)
                p->Stop();
        }
        slot.bPlaying = 0;
        slot.nPlayer = -1;
        slot.szName[0] = '\0';
        slot.szLabel[0] = '\0';
        slot.nIndex = -1;
    }
    if (m_pTimeBar)
        m_pTimeBar->RemoveRow(nRow);
}

LRESULT CSearchRecDlg::OnTimeBarDblClk(WPARAM wParam, LPARAM lParam)
{
    const int row = int(wParam);
    const int second = int(lParam);
    if (row < 0 || row >= kSlots)
        return 0;
    // A negative second is the time bar's request to drop the row, not a position.
    if (second < 0) {
        ReleaseRow(row);
        return 0;
    }
    bool relayPlays;
    {
        std::lock_guard<std::mutex> lock(m_csRelay);
        relayPlays = m_oRelayDayStatus[row].bPlaying != 0;
    }
    // A row that is already playing may pass even when no player is idle, because a seek reuses
    // its player.
    if (HasIdlePlayer() == 1 || m_oPBStatus[row].bPlaying || relayPlays)
        OpenReplay(row, second);
    return 0;
}

// Turns a player's messages into row updates. CreatePlayers numbers the controls from
// kFirstPlayerId, so the difference is the player index, and an id outside the slots is ignored.
void CSearchRecDlg::OnPlayBackMessage(int32_t ctrlId, int32_t type, const char* text)
{
    const int p = ctrlId - int(kFirstPlayerId);
    CPlayBackAtl* player = GetPlayer(p);
    if (!player)
        return;
    if (type == PlayBackControl::kEnded) {
        for (PlayBackStatus& cell : m_oPBStatus) {
            if (cell.nPlayer != p)
                continue;
            int n = 1;
            const RecDayFile* next = nullptr;
            for (const RecDayFile& f : cell.oDayMap.lstFile) {
                // The first position above nCurFile is the successor: after file 2 the loop stops
                // with n at 3, which becomes the new nCurFile.
                if (n > cell.oDayMap.nCurFile) {
                    next = &f;
                    break;
                }
                ++n;
            }
            if (next) {
                cell.oDayMap.nCurFile = n;
                // The new file's start has to replace the old one, or its progress, which counts
                // within the file, would be drawn at the previous file's place.
                cell.nFileStartSec = next->nStartSec;
                player->OpenFile(next->strPath.c_str());
                qelm::CopyBounded(m_szPlayFile[p], sizeof m_szPlayFile[p], next->strPath.c_str());
            } else {
                player->Stop();
                // The day is over, so the player is released, but nIndex stays. The row can
                // therefore be started again with a double click.
                cell.oDayMap.nCurFile = 0;
                cell.nFileStartSec = 0;
                cell.bPlaying = 0;
                cell.nPlayer = -1;
                if (m_pTimeBar)
                    m_pTimeBar->SetRowPos(cell.nIndex, 0);
            }
            return;
        }
        return;
    }
    if (type != PlayBackControl::kProgress || !text)
        return;
    const int t = std::atoi(text);
    for (int i = 0; i < kSlots; ++i) {
        const PlayBackStatus& cell = m_oPBStatus[i];
        if (cell.nPlayer == p && cell.bPlaying) {
            // Progress counts within the file, so the file's start is added: 65 seconds into a
            // file starting at 28800 puts the marker at 28865, which is 08:01:05.
            if (m_pTimeBar)
                m_pTimeBar->SetRowPos(cell.nIndex, t + cell.nFileStartSec);
            return;
        }
        bool relay = false;
        int index = -1, start = 0;
        {
            // The slot's values are copied under the lock, and the time bar is called after its
            // release.
            std::lock_guard<std::mutex> lock(m_csRelay);
            const RelayDayStatus& slot = m_oRelayDayStatus[i];
            if (slot.nPlayer == p && slot.bPlaying) {
                relay = true;
                index = slot.nIndex;
                start = slot.nStartSec;
            }
        }
        if (relay) {
            if (m_pTimeBar)
                m_pTimeBar->SetRowPos(index, t + start);
            return;
        }
    }
}

void CSearchRecDlg::OnPlayBackCommand(int32_t ctrlId, int32_t command, int32_t value)
{
    OnPlayerCommand(ctrlId, command, value);
}

void CSearchRecDlg::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent != kStatusTimer) {
        CDialog::OnTimer(nIDEvent);
        return;
    }
    if (!m_pList)
        return;
    for (int i = 0; i < kSlots; ++i) {
        // Players with no row in the result list, such as those started from the time line, have
        // nothing to update.
        if (!m_pPlayer[i] || m_nPlayRow[i] == -1)
            continue;
        if (m_pPlayer[i]->IsPlaying()) {
            char text[64];
            // Windows are numbered from 1 for the user, so player 0 is shown as window 1.
            std::snprintf(text, sizeof text, "%s%d:%s", LoadResString(497).c_str(), i + 1, // "Window"
                          LoadResString(504).c_str()); // "Playing..."
            m_pList->SetItemText(m_nPlayRow[i], 3, text);
        } else {
            m_pList->SetItemText(m_nPlayRow[i], 3, "");
        }
    }
}

void CSearchRecDlg::StopAllPlayback()
{
    for (CPlayBackAtl* p : m_pPlayer) {
        if (!p)
            continue;
        p->GetPlayState();
        // The players are closed but stay allocated; DestroyPlayers deletes them.
        p->Close();
    }
}

void CSearchRecDlg::OnBnClickedCutClip()
{
    // A selection outside the slots falls back to the first window. If that window has no file
    // name, the cutter opens without a source.
    const int sel = m_nSelPlayer >= 0 && m_nSelPlayer < kSlots ? m_nSelPlayer : 0;
    // The cutter reads AVI recordings only: an MP4 one gets a word, not an
    // empty-handed dialog.
    if (m_szPlayFile[sel][0] && !CCropDlg::CanCut(m_szPlayFile[sel])) {
        QLOG(kLogInfo, "%s cannot be cut (AVI only)", m_szPlayFile[sel]);
        ShowMsgId(CCropDlg::kStrAviOnly);
        return;
    }
    CCropDlg dlg(this);
    if (m_szPlayFile[sel][0])
        dlg.SetSourceFile(m_szPlayFile[sel]);
    dlg.DoModal();
}

void CSearchRecDlg::OnBnClickedSyncPlay()
{
    auto* picker = GetDlgItemT<QDateTimeEdit>(IDC_TIME_SYNC);
    const QTime time = picker ? picker->time() : QTime(0, 0, 0);
    // The picked time becomes seconds since midnight: 13:05:30 gives 47130. Without a picker the
    // start is midnight.
    const int t = time.hour() * 3600 + time.minute() * 60 + time.second();
    int n = 0;
    // Counts the idle, unreserved players of the current layout; no more rows than this are
    // triggered below.
    for (int i = 0; i < m_nPlayerCount && i < kSlots; ++i)
        if (m_pPlayer[i] && !m_pPlayer[i]->IsPlaying() && !IsPlayerReserved(i))
            ++n;
    const int saved = m_nSelPlayer;
    // The value 200 lies outside the slots, so GetPlayer returns null and ChooseDayPlayer scans
    // for a free player for each row. With the real selection, an idle but reserved window would
    // end that choice with -1.
    m_nSelPlayer = 200;
    int started = 0;
    for (int l = 0; l < kSlots && started < n; ++l) {
        bool start = false;
        bool relayRow = false;
        {
            // A relay row is judged by the relay slot's own map.
            std::lock_guard<std::mutex> lock(m_csRelay);
            const RelayDayStatus& slot = m_oRelayDayStatus[l];
            if (slot.nIndex == l) {
                relayRow = true;
                start = !slot.bPlaying && MapHasRecords(slot.szMinuteMap);
            }
        }
        const PlayBackStatus& cell = m_oPBStatus[l];
        if (!relayRow && cell.nIndex == l)
            start = !cell.bPlaying && MapHasRecords(cell.oDayMap.szMinuteMap);
        if (!start)
            continue;
        // Each row takes the same path as a double click at second t, including the handling of
        // gaps between files.
        OnTimeBarDblClk(WPARAM(l), LPARAM(t));
        ++started;
    }
    m_nSelPlayer = saved;
}

int64_t CSearchRecDlg::FramesFed(int nPlayer) const
{
    // The counter is atomic and can be read without the lock; an index outside the slots gives 0.
    return nPlayer >= 0 && nPlayer < kSlots ? m_nFramesFed[nPlayer].load() : 0;
}
