// CSearchRecDlg: the search target, the search button, the result pages and
// the device and recorder answers.
#include "playback/search_rec_dlg.h"

#include "core/log.h"
#include "core/recinfo.h"
#include "core/userinfo.h"
#include "media/control_wrappers.h"
#include "media/rec_scheme_manager.h"
#include "media/sink_targets.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "playback/dev_rec_request.h"
#include "playback/local_rec_search.h"
#include "playback/playback_toll_bar.h"
#include "res/strings.h"
#include "ui/report_ctrl.h"
#include "ui/skin_widgets.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QLineEdit>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

namespace {

// Texts cut at a character boundary to the field (and to limit bytes).
void CopyText(char* dst, size_t size, const char* src, size_t limit = SIZE_MAX)
{
    // The extra byte is room for the terminator: a limit of 31 allows min(size, 32) bytes of
    // buffer. The default is tested first because SIZE_MAX + 1 wraps to 0 and would leave no room
    // at all.
    qelm::CopyBounded(dst, std::min(size, limit == SIZE_MAX ? size : limit + 1), src);
}

// Rounds up, so a part page counts as a page: if a page had 20 rows, 41 files would give (41 + 19)
// / 20 = 3. Zero and negative counts give 0.
int PagesOf(int count)
{
    return count <= 0 ? 0 : (count + CSearchRecDlg::kRowsPerPage - 1) / CSearchRecDlg::kRowsPerPage;
}

} // namespace

// ---------------------------------------------------------------------------
// Target

void CSearchRecDlg::SetSearchDevInfo(DeviceInfo* pDevInfo)
{
    // The download flag is tested before anything is touched, so a refused call leaves the device,
    // the rows and m_strDownloadPath as they were.
    if (m_bDownload) {
        // text as the system gives it
        WriteLog(kLogInfo, "SetSearchDevInfo: search record refused. m_bDownload=true.");
        return;
    }
    if (!pDevInfo)
        return;
    // The rest works from this copy, so nothing below depends on the caller's struct staying
    // unchanged.
    const DeviceInfo dev = *pDevInfo;
    // Both by-time buttons need an AuxPtzId and a channel of at least 1; a device with channel 0
    // turns them off.
    const bool byTime = dev.AuxPtzId >= 1 && dev.CurNVRChannel >= 1;
    GetDlgItem(IDC_BTN_DL_BYTIME)->setEnabled(byTime);
    GetDlgItem(IDC_BTN_DL_STOP)->setEnabled(byTime);

    // Day mode goes its own way: it fills a slot of the time bar and leaves m_oDevInfo, the file
    // list and the download folder alone.
    if (m_bSearchByDate) {
        SelectByDate(dev);
        return;
    }

    // After a relay source the combo gets back the two entries that the search button tells apart
    // by index: 0 for local files, 1 for files on the device. Signals are blocked during the
    // refill, so the change handler is called by hand once the index is settled.
    if (m_bRelaySource) {
        const QSignalBlocker block(m_pSource);
        m_pSource->clear();
        for (UINT id : {466u, 467u})
            m_pSource->addItem(QString::fromStdWString(LoadResStringW(id)));
        m_pSource->setCurrentIndex(0);
    }
    if (m_bRelaySource)
        OnCbnSelchangeSource();
    // The play marks are row numbers of the list emptied below, so they go with it.
    ResetPlayRows();
    GetDlgItem(IDC_BTN_PREV)->setEnabled(false);
    GetDlgItem(IDC_BTN_NEXT)->setEnabled(false);
    SetStatus("");
    DeleteAllRows();

    m_oDevInfo = dev;
    if (auto* s = GetDlgItemT<CTransparentStatic>(IDC_STATIC_TARGET)) {
        s->SetText(m_oDevInfo.DevName);
        s->PaintText();
    }
    UpdateDownloadFolder(dev);
    if (GetDlgItemText(IDC_STATIC_HINT).empty())
        if (auto* s = GetDlgItemT<CTransparentStatic>(IDC_STATIC_HINT))
            s->SetTextW(LoadResStringW(484).c_str()); // "Double click record to playback!"
    // Cleared last, so that OnCbnSelchangeSource above still saw the relay mode. From here on the
    // search button serves the device just chosen.
    m_bRelaySource = 0;
}

// Starts from a default folder on D: and replaces it with the storage of a record scheme that
// lists a device of the same name. The loop runs on after a match, so with several such schemes
// the last one that has a storage path wins.
void CSearchRecDlg::UpdateDownloadFolder(const DeviceInfo& dev)
{
    // The names are user and cloud texts: made into one folder name each, as
    // the recorder makes them.
    const std::string devFolder = RecDeviceFolderName(dev);
    std::string path = qelm::MakePath("D:\\Record\\%s\\Remotion\\", RecSafeFolderName(dev.DevId).c_str());
    {
        qelm::CsLock lock(g_csDevList);
        for (const RecScheme* plan : g_lstRecSchemeInfo) {
            if (!plan)
                continue;
            bool member = false;
            for (const DeviceInfo* m : plan->lstDev)
                if (m && std::strcmp(m->DevName, dev.DevName) == 0) {
                    member = true;
                    break;
                }
            if (!member)
                continue;
            // The first path that is not empty counts: with StoragePath1 empty and StoragePath2
            // set to "E:", the folder lies under E:\Record. If all three are empty, the path found
            // so far stays.
            const char* storage = plan->StoragePath1[0]   ? plan->StoragePath1
                                  : plan->StoragePath2[0] ? plan->StoragePath2
                                                          : plan->StoragePath3;
            if (storage[0])
                path = qelm::MakePath("%s\\Record\\%s\\Remotion\\", storage, devFolder.c_str());
        }
    }
    // The folder is made after the lock is released, so the device list is not held during disk
    // work.
    m_strDownloadPath = qelm::ResolveDrivePath(path);
    CRecSchemeManager::CreateDirPath(m_strDownloadPath.c_str());
}

// Puts one channel on the time bar: picks a slot, starts the search for the chosen day and then
// writes the slot's identity. Up to the duplicate check in step 3 only m_nNextSlot changes, so a
// refused channel leaves the rows as they are.
void CSearchRecDlg::SelectByDate(const DeviceInfo& dev)
{
    // 1. Slot: the channel's own, else a free one, else one not playing.
    int slot = -1;
    // The loops share the test slot < 0, which makes them a priority order: a later one runs only
    // if the earlier ones found nothing. With no match and no free slot, slot 0 playing and slot 1
    // idle, slot 1 is reused.
    for (int i = 0; i < kSlots && slot < 0; ++i)
        if (std::strcmp(m_oPBStatus[i].szDevKey, dev.IPAddr) == 0 &&
            m_oPBStatus[i].oDayMap.nChannel == dev.CurNVRChannel)
            slot = i;
    for (int i = 0; i < kSlots && slot < 0; ++i)
        if (!m_oPBStatus[i].szDevKey[0])
            slot = i;
    for (int i = 0; i < kSlots && slot < 0; ++i)
        if (!m_oPBStatus[i].bPlaying)
            slot = i;
    // Reached when all slots are playing: the request is dropped and no playback is disturbed.
    if (slot < 0)
        return;
    m_nNextSlot = slot;

    // 2. Channel number.
    int channel = 0;
    // For this type the last character of the name is the channel: "Cam4" gives 4, while an empty
    // name or one ending in a letter gives 0. Types other than the two tested keep 0.
    if (dev.DevType == kDevTypeVideoServer) {
        const size_t len = strnlen(dev.DevName, sizeof dev.DevName);
        const char last = len ? dev.DevName[len - 1] : 0;
        channel = last >= '0' && last <= '9' ? last - '0' : 0;
    } else if (dev.DevType == kDevTypeNvr) {
        channel = dev.CurNVRChannel;
    }

    // 3. A cloud login keys the slots by DevId: a channel holds one slot.
    const bool cloud = g_DispInfoSetting.LoginType != 0;
    if (cloud) {
        // An nIndex of -1 marks a slot without a row, so a key and channel left over in it do not
        // count as a match.
        for (const PlayBackStatus& c : m_oPBStatus)
            if (c.nIndex != -1 && std::strcmp(c.szDevKey, dev.DevId) == 0 && c.oDayMap.nChannel == channel) {
                // text as the system gives it
                WriteLog(kLogInfo, "SetSearchDevInfo: search record refused. the device in m_oPBStatus list.");
                return;
            }
    } else if (dev.DevType == kDevTypeNvr) {
        m_oNvrDevInfo = dev;
        char label[64] = {};
        if (dev.DevId[0])
            CopyText(label, sizeof label, (std::string(dev.DevId) + "_" + dev.DevName).c_str());
        if (auto* s = GetDlgItemT<CTransparentStatic>(IDC_STATIC_NVRCHANNEL)) {
            s->SetText(label);
            s->PaintText();
        }
    }

    // 4. The relay slot of this index gives up its row.
    RelayDayStatus& relay = m_oRelayDayStatus[slot];
    if (relay.nIndex == slot) {
        relay.nIndex = -1;
        relay.szName[0] = 0;
    }

    // 5. A new day record.
    PlayBackStatus& cell = m_oPBStatus[slot];
    const QDate day = m_pQueryDate->date();
    RecDayMap& map = cell.oDayMap;
    // The map is reset before its date, key and channel are written. OnDaySearchDone later
    // compares exactly these fields to decide whether a result still belongs to the slot.
    map.Reset();
    map.wYear = uint16_t(day.year());
    map.wMonth = uint16_t(day.month());
    map.byDay = uint8_t(day.day());
    CopyText(map.szKey, sizeof map.szKey, dev.IPAddr, 31);
    map.nChannel = channel;
    CopyText(map.szDevSN, sizeof map.szDevSN, dev.DevSN);

    // 6. The recorder answers later (its row is drawn then); local days are
    // read and drawn now.
    if (dev.DevType == kDevTypeNvr) {
        SearchNVRRecByDate(&dev, map);
    } else {
        StartLocalDaySearch(slot, map, dev.DevName);
        // The row appears at once with the map as just reset; OnDaySearchDone replaces it when the
        // background search has the minutes.
        if (m_pTimeBar) {
            m_pTimeBar->RemoveRow(slot);
            m_pTimeBar->SetRow(map.szMinuteMap, dev.DevName, slot);
            m_pTimeBar->SetRowDate(slot, map.wYear, map.wMonth, map.byDay);
        }
    }

    // 7. The cell owns its row.
    cell.nIndex = slot;
    CopyText(cell.szDevKey, sizeof cell.szDevKey, cloud ? dev.DevId : map.szKey);
    cell.bPlaying = 0;
    cell.nPlayer = -1;
    cell.nYear = map.wYear;
    cell.nMonth = map.wMonth;
    cell.nDay = map.byDay;
    ++m_nNextSlot;
}

// Runs the search in the calling thread and without a stop flag; StartLocalDaySearch runs the same
// search in the background.
int CSearchRecDlg::SearchLocalRecByDate(RecDayMap& map)
{
    return recsearch::SearchLocalRecByDate(map);
}

namespace {

// The job of one background search: filled on the UI thread, worked on by the search thread and
// handed back with WM_DAY_SEARCH_DONE. It has its own map and name, so the worker does not touch
// the dialog's slots.
struct DaySearchDone {
    int slot;
    // The slot's m_nDaySearchTicket when the search began. A newer search raises that counter,
    // which makes this result stale.
    uint32_t ticket;
    std::string devName;
    RecDayMap map;
};

} // namespace

void CSearchRecDlg::StartLocalDaySearch(int slot, const RecDayMap& map, const char* devName)
{
    // A day folder can hold many thousands of entries: the UI keeps running
    // while they are read.
    auto* job = new DaySearchDone{slot, ++m_nDaySearchTicket[slot], devName ? devName : "", map};
    // The worker gets the window handle and the flags by value and does not use the dialog object
    // itself.
    const HWND hwnd = GetSafeHwnd();
    std::shared_ptr<std::atomic<bool>> stop = m_pDaySearchStop;
    // Finished searches give up their threads here.
    for (auto it = m_lstDaySearch.begin(); it != m_lstDaySearch.end();) {
        // Only threads that have set their flag are joined, so the UI waits for a thread's last
        // steps at most and not for a disk search.
        if (!it->done->load()) {
            ++it;
            continue;
        }
        it->thread.join();
        it = m_lstDaySearch.erase(it);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([job, hwnd, stop, done] {
        recsearch::SearchLocalRecByDate(job->map, stop.get());
        // The job belongs to the worker until PostPayload succeeds, then to OnDaySearchDone. After
        // a stop or a failed post nobody will receive it, so it is deleted here.
        if (stop->load() || !PostPayload(hwnd, WM_DAY_SEARCH_DONE, 0, job))
            delete job;
        // Set last, when the job has been posted or deleted, because a true value lets the UI
        // thread join this thread.
        done->store(true);
    });
    m_lstDaySearch.push_back({std::move(t), done});
}

LRESULT CSearchRecDlg::OnDaySearchDone(WPARAM, LPARAM lParam)
{
    // The posted job is owned from here, so every return below frees it.
    std::unique_ptr<DaySearchDone> done(reinterpret_cast<DaySearchDone*>(lParam));
    // The slot number is checked against its range before it indexes the ticket array.
    if (!done || done->slot < 0 || done->slot >= kSlots || done->ticket != m_nDaySearchTicket[done->slot])
        return 0; // a later search of the slot replaced this one
    RecDayMap& map = m_oPBStatus[done->slot].oDayMap;
    const RecDayMap& found = done->map;
    // The ticket alone is not enough: giving the slot to a recorder channel resets its map without
    // starting a local search, so the ticket stays the same while key, channel or date differ.
    if (std::strcmp(map.szKey, found.szKey) != 0 || map.nChannel != found.nChannel || map.wYear != found.wYear ||
        map.wMonth != found.wMonth || map.byDay != found.byDay)
        return 0; // the slot moved on to another channel or day
    // Key, channel and date are already equal, so only the minutes and the file list are taken
    // over.
    std::memcpy(map.szMinuteMap, found.szMinuteMap, sizeof map.szMinuteMap);
    map.lstFile = std::move(done->map.lstFile);
    if (m_pTimeBar) {
        m_pTimeBar->RemoveRow(done->slot);
        m_pTimeBar->SetRow(map.szMinuteMap, done->devName.c_str(), done->slot);
        m_pTimeBar->SetRowDate(done->slot, map.wYear, map.wMonth, map.byDay);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Search button and result pages

void CSearchRecDlg::ReadSpan(int64_t* startKey, int64_t* endKey, std::string* startText, std::string* endText) const
{
    const QDateTime s = m_pStart->dateTime(), e = m_pEnd->dateTime();
    // Turns a moment into one number, so that start and end can be compared with a plain > as the
    // search button does.
    auto key = [](const QDateTime& t) {
        return recsearch::TimeKey(t.date().year(), t.date().month(), t.date().day(), t.time().hour(),
                                  t.time().minute(), t.time().second());
    };
    // Callers pass null for what they do not need: local searches take the keys, the device
    // request takes the texts.
    if (startKey)
        *startKey = key(s);
    if (endKey)
        *endKey = key(e);
    if (startText)
        *startText = s.toString("yyyyMMdd HH:mm:ss").toStdString();
    if (endText)
        *endText = e.toString("yyyyMMdd HH:mm:ss").toStdString();
}

// -1 stands for no row. Must run whenever the list gets other rows, or a stored row number would
// point at a different file.
void CSearchRecDlg::ResetPlayRows()
{
    for (int32_t& r : m_nPlayRow)
        r = -1;
}

// Painting is held back during the removal, so the list is redrawn once.
void CSearchRecDlg::DeleteAllRows()
{
    m_pList->setUpdatesEnabled(false);
    m_pList->DeleteAllItems();
    m_pList->setUpdatesEnabled(true);
}

// Shows one page of m_lstRecFile. The list has no index access, so the iterator walks to the first
// row; a start at or past the end leaves the page empty. Path and size go to columns 0 and 1,
// where MergeDevFileList reads them back.
void CSearchRecDlg::FillRows(int first)
{
    DeleteAllRows();
    auto it = m_lstRecFile.begin();
    for (int i = 0; i < first && it != m_lstRecFile.end(); ++i)
        ++it;
    for (int row = 0; row < kRowsPerPage && it != m_lstRecFile.end(); ++row, ++it) {
        const int n = m_pList->InsertItem(row, it->szPath.c_str());
        m_pList->SetItemText(n, 1, it->szSize.c_str());
    }
}

// With 3 pages and the second one showing, the English text reads "Total 3 Pages, Current Page 2
// Pages".
void CSearchRecDlg::ShowPageText()
{
    char text[256];
    std::snprintf(text, sizeof text, "%s %d %s, %s %d %s", LoadResString(486).c_str(), m_nPageCount, // "Total"
                  // "Pages", "Current Page", "Pages"
                  LoadResString(487).c_str(), LoadResString(488).c_str(), m_nCurPage, LoadResString(487).c_str());
    SetStatus(text);
}

// The checks come before any reset, so a refused click keeps the present result and page. Then the
// three sources part: a local search finishes within this call, while relay and device searches
// send a request and get their files in a later message.
void CSearchRecDlg::OnBnClickedBtnSearch()
{
    if (!m_oDevInfo.DevName[0] && !m_oRelayDev.Ip[0]) {
        ShowMsgId(485); // "Select device to be queried!"
        return;
    }
    int64_t startKey = 0, endKey = 0;
    ReadSpan(&startKey, &endKey, nullptr, nullptr);
    if (startKey > endKey) {
        ShowMsgId(491); // "Wrong time range,please reset!"
        return;
    }
    KillTimer(kStatusTimer);
    ResetPlayRows();
    GetDlgItem(IDC_BTN_PREV)->setEnabled(false);
    GetDlgItem(IDC_BTN_NEXT)->setEnabled(false);
    // These restart together: m_nCurPage counts from 1 for display, m_nPageIndex from 0 for the
    // device, and m_nFirstRow is a row offset into m_lstRecFile.
    m_nCurPage = 1;
    m_nPageIndex = 0;
    m_nFirstRow = 0;
    m_nPageCount = 0;
    SetStatus("");
    DeleteAllRows();
    SetStatus(LoadResString(507)); // "Searching, please waiting..."

    if (m_bRelaySource) {
        // The answer comes back through the main window (OnRelaySearchFinished).
        if (!SearchRelayRecFile(0))
            SetStatus("");
        return;
    }
    if (m_pSource->currentIndex() == 0) {
        // text as the system gives it
        WriteLog(kLogInfo, "CSearchRecDlg::OnBnClickedBtnSearch():Begin search local record file.");
        // SearchLocalRecFile has already told the user why it failed, so just the "Searching" text
        // is removed.
        if (SearchLocalRecFile() != 0) {
            SetStatus("");
            return;
        }
        ShowFirstResultPage();
        // A local result is complete in memory, so the length of the list gives the page count for
        // the text and the paging buttons.
        m_nPageCount = PagesOf(int(m_lstRecFile.size()));
        if (m_nPageCount == 0) {
            SetStatus("");
        } else {
            ShowPageText();
            if (m_lstRecFile.size() > size_t(kRowsPerPage)) {
                GetDlgItem(IDC_BTN_NEXT)->setEnabled(true);
            } else {
                GetDlgItem(IDC_BTN_PREV)->setEnabled(false);
                GetDlgItem(IDC_BTN_NEXT)->setEnabled(false);
            }
        }
        return;
    }

    // text as the system gives it
    WriteLog(kLogInfo, "CSearchRecDlg::OnBnClickedBtnSearch():Begin search remote record file.");
    if (m_oDevInfo.DevType == kDevTypeNvr && m_oDevInfo.CurNVRChannel > 0) {
        ShowMsgId(330); // "Search result is null!"
        SetStatus("");
    }
    // Both steer the chain of page requests in OnSearchRemoteRecFileResponse and have to be 0
    // before the first page is asked for.
    m_nDevPageCount = 0;
    m_nDevPageIndex = 0;
    if (SearchRemoteRecFile(0, 1) != 0) {
        ShowMsgId(490); // "Network connect timeout,please re-try!"
        SetStatus("");
    }
}

// Leaves its result in m_lstRecFile and returns 0, or shows a message and returns -1. An empty
// list is left to ShowFirstResultPage.
int CSearchRecDlg::SearchLocalRecFile()
{
    recsearch::ByFileFilter filter;
    ReadSpan(&filter.startKey, &filter.endKey, nullptr, nullptr);
    if (filter.startKey > filter.endKey) {
        ShowMsgId(491); // "Wrong time range,please reset!"
        return -1;
    }
    m_lstRecFile.clear();
    // A combo without a selection reports -1; raised to 0 it counts as its first entry. The same
    // holds for the two below.
    filter.kind = std::max(m_pRecType->currentIndex(), 0);
    filter.media = std::max(m_pMedia->currentIndex(), 0);
    filter.stream = std::max(m_pStream->currentIndex(), 0);
    filter.minSize = recsearch::ParseSizeText(m_pMinSize->text().toStdString().c_str());
    filter.maxSize = recsearch::ParseSizeText(m_pMaxSize->text().toStdString().c_str());
    if (recsearch::SearchLocalRecFile(m_oDevInfo, filter, m_lstRecFile) != 0) {
        ShowMsgId(492); // "Without record strategy,the device can't matc..."
        return -1;
    }
    return 0;
}

int CSearchRecDlg::ShowFirstResultPage()
{
    DeleteAllRows();
    if (m_lstRecFile.empty()) {
        ShowMsgId(489); // "Query result is empty!"
        SetStatus("");
        return -1;
    }
    FillRows(0);
    m_nPageCount = PagesOf(m_nTotalCount);
    if (m_nPageCount == 0) {
        SetStatus("");
        return -1;
    }
    if (m_nPageCount > 1 && m_nCurPage < m_nPageCount)
        GetDlgItem(IDC_BTN_NEXT)->setEnabled(true);
    if (m_nPageCount <= 1)
        GetDlgItem(IDC_BTN_PREV)->setEnabled(false);
    ShowPageText();
    return 0;
}

void CSearchRecDlg::OnBnClickedBtnNextPage()
{
    // On the device source a page is requested by its index and arrives later as a message.
    // Otherwise the files are in m_lstRecFile and the page is drawn at once.
    if (m_pSource->currentIndex() == 1 && !m_bRelaySource) {
        ++m_nPageIndex;
        ++m_nCurPage;
        SearchRemoteRecFile(m_nPageIndex, 1);
    } else {
        // If a page had 20 rows and there were 45 files, row 20 could move on (40 < 45) but row 40
        // could not (60 >= 45).
        if (size_t(m_nFirstRow) + kRowsPerPage >= m_lstRecFile.size())
            return; // no further page in memory
        ResetPlayRows();
        KillTimer(kStatusTimer);
        m_nFirstRow += kRowsPerPage;
        FillRows(m_nFirstRow);
        ++m_nCurPage;
    }
    ShowPageText();
    // Both buttons follow from the page number, so a single page turns both off.
    GetDlgItem(IDC_BTN_NEXT)->setEnabled(m_nCurPage < m_nPageCount);
    GetDlgItem(IDC_BTN_PREV)->setEnabled(m_nCurPage > 1);
}

void CSearchRecDlg::OnBnClickedBtnPrevPage()
{
    if (m_pSource->currentIndex() == 1 && !m_bRelaySource) {
        // Index 0 is the first page: nothing is requested and both counters stay.
        if (m_nPageIndex - 1 < 0)
            return;
        --m_nPageIndex;
        --m_nCurPage;
        SearchRemoteRecFile(m_nPageIndex, 1);
    } else {
        // m_nFirstRow moves by whole pages, so a value below kRowsPerPage means the first page is
        // showing.
        if (m_nFirstRow < kRowsPerPage)
            return;
        ResetPlayRows();
        KillTimer(kStatusTimer);
        m_nFirstRow -= kRowsPerPage;
        FillRows(m_nFirstRow);
        --m_nCurPage;
    }
    ShowPageText();
    GetDlgItem(IDC_BTN_NEXT)->setEnabled(m_nCurPage < m_nPageCount);
    GetDlgItem(IDC_BTN_PREV)->setEnabled(m_nCurPage > 1);
}

// ---------------------------------------------------------------------------
// Device file search (1021)

int CSearchRecDlg::SearchRemoteRecFile(int nPage, int bClearList)
{
    // 1 starts a new listing; the follow-up pages of one search pass 0 to keep the rows already
    // shown.
    if (bClearList == 1)
        DeleteAllRows();
    // Emptied in both cases: m_lstRecFile takes the files of one answer, while the visible list
    // gathers them over all pages.
    m_lstRecFile.clear();

    recsearch::FileSearchForm form;
    form.recordType = std::max(m_pRecType->currentIndex(), 0);
    ReadSpan(nullptr, nullptr, &form.startTime, &form.endTime);
    form.mediaType = std::max(m_pMedia->currentIndex(), 0);
    form.streamIndex = std::max(m_pStream->currentIndex(), 0);
    form.minSize = m_pMinSize->text().toStdString();
    form.maxSize = m_pMaxSize->text().toStdString();
    const std::string text = recsearch::BuildFileSearchRequest(form, nPage);

    // Sending needs the control object and a nonzero id. The send result goes back to the caller,
    // and the search button reports a nonzero one as a connection timeout.
    if (m_oDevInfo.pAuxPtzCtrl && m_oDevInfo.AuxPtzId != 0) {
        const int rc = m_oDevInfo.pAuxPtzCtrl->WriteAUXStringEx(m_oDevInfo.AuxPtzId, "SYSTEM_CONTROL_MESSAGE", 1021, 0,
                                                                text.c_str());
        // text as the system gives it
        WriteLog(kLogInfo, "WriteAUXStringEx: ReturnCode = %d, AuxPTZId = %ld, MsgType = SYSTEM_CONTROL_MESSAGE, Cmd = %s", rc,
                 long(m_oDevInfo.AuxPtzId), text.c_str());
        return rc;
    }
    // text as the system gives it
    WriteLog(kLogInfo, "Search remote record file failed. the device AuxPtzCtrl is NULL.");
    return 0;
}

// Stores a copy of the request, so the caller's may go away. The device id is what the answer is
// matched by later.
void CSearchRecDlg::QueueRelaySearch(const TsSearchRequest* pRequest, int nHandle, int32_t nAuxPtzId)
{
    if (!pRequest)
        return;
    m_lstRelaySearch.push_back({*pRequest, nHandle, nAuxPtzId});
}

// Result 0 goes out with a file text; 1 goes with a count of 0 and no text, for empty, failed or
// oversized answers alike.
void CSearchRecDlg::ServeRelaySearch(const RelaySearchWait& wait, int nResult, int nCount, const char* text)
{
    TS_RspReplaySearch(nResult, wait.request.nPeer, wait.nHandle, &wait.request, wait.request.nMedia,
                       wait.request.nSource, nCount, text);
}

LRESULT CSearchRecDlg::OnSearchRemoteRecFileResponse(WPARAM wParam, LPARAM lParam)
{
    char* text = reinterpret_cast<char*>(lParam);
    const int32_t auxPtzId = int32_t(wParam);
    // text as the system gives it
    WriteLog(kLogInfo, "CSearchRecDlg::OnSearchRemoteRecFileResponse(): recv remote rec file response,begin parse...");
    const recsearch::FileSearchAnswer answer = recsearch::ParseFileSearchAnswer(text);
    // The text came with the message and is released here, right after parsing; from now on only
    // the parsed answer is used.
    qelm::FreeText(text);
    // A relay client waits on this device only when its search went there.
    auto waiting = std::find_if(m_lstRelaySearch.begin(), m_lstRelaySearch.end(),
                                [&](const RelaySearchWait& w) { return w.nAuxPtzId == auxPtzId; });
    // New searches are appended and the first match is taken, so clients waiting on one device are
    // served in the order they asked.
    const bool relay = waiting != m_lstRelaySearch.end();
    if (!answer.parsed) {
        // text as the system gives it
        WriteLog(kLogInfo, "CSearchRecDlg::OnSearchRemoteRecFileResponse():Parse remote rec file failed.");
        SetStatus("");
        // A refused or unreadable answer: whoever searched is told, not left waiting.
        if (relay) {
            // Copied before the erase, which would leave the iterator and the entry behind it
            // invalid.
            const RelaySearchWait wait = *waiting;
            m_lstRelaySearch.erase(waiting);
            ServeRelaySearch(wait, 1, 0, nullptr);
        } else {
            ShowMsgId(kStrDeviceSearchFailed);
        }
        return -1;
    }
    m_nTotalCount = answer.totalCount;

    if (m_nTotalCount < 1) {
        if (relay) {
            const RelaySearchWait wait = *waiting;
            m_lstRelaySearch.erase(waiting);
            ServeRelaySearch(wait, 1, 0, nullptr);
            return 0;
        }
        ShowMsgId(489); // "Query result is empty!"
        SetStatus("");
        return 0;
    }

    // The answer's files, each once.
    auto append = [](std::list<RecFileItem>& list, const RecFileItem& item) {
        // Path and size together identify a file; the same path with another size is kept as a
        // second entry.
        const bool known = std::any_of(list.begin(), list.end(), [&](const RecFileItem& f) {
            return f.szPath == item.szPath && f.szSize == item.szSize;
        });
        if (!known)
            list.push_back(item);
    };

    if (relay) {
        // Only this answer's files go back, and the page's own results stay.
        const RelaySearchWait wait = *waiting;
        // The entry leaves the queue before the reply, so one queued search gets one answer.
        m_lstRelaySearch.erase(waiting);
        std::list<RecFileItem> files;
        for (const RecFileItem& item : answer.files)
            append(files, item);
        std::string reply;
        if (files.empty())
            ServeRelaySearch(wait, 1, 0, nullptr);
        else if (recsearch::BuildRelayAnswerText(files, reply))
            ServeRelaySearch(wait, 0, m_nTotalCount, reply.c_str());
        else
            ServeRelaySearch(wait, 1, 0, nullptr); // too long to send: the client must not wait
        return 0;
    }

    // The list was emptied when the request went out, so after this it holds the files of this
    // answer.
    for (const RecFileItem& item : answer.files)
        append(m_lstRecFile, item);
    // text as the system gives it
    WriteLog(kLogInfo, "CSearchRecDlg::OnSearchRemoteRecFileResponse(): recv remote rec file response,record file count=%d",
             m_nTotalCount);
    if (!m_lstRecFile.empty()) {
        GetDlgItem(IDC_BTN_DOWNLOAD)->setEnabled(true);
        MergeDevFileList();
    }
    // If a page had 20 rows, 45 files would make 3 pages: the answers raise the index to 1 and 2,
    // which request those pages, and at 3 the chain ends. It also ends when the answer's device is
    // no longer the selected one.
    m_nDevPageCount = PagesOf(m_nTotalCount);
    ++m_nDevPageIndex;
    // A page without files means the device has no more, whatever its count says.
    if (answer.hasRecordFile && m_nDevPageIndex < m_nDevPageCount && auxPtzId == m_oDevInfo.AuxPtzId)
        SearchRemoteRecFile(m_nDevPageIndex, 0);
    return 0;
}

void CSearchRecDlg::MergeDevFileList()
{
    // Seeded with the rows on screen, since earlier pages live only there by now.
    std::set<std::pair<std::string, std::string>> rows;
    for (int r = 0; r < m_pList->GetItemCount(); ++r)
        rows.insert({m_pList->GetItemText(r, 0), m_pList->GetItemText(r, 1)});
    for (const RecFileItem& item : m_lstRecFile) {
        // The insert fails for a pair already shown, so a page that arrives twice adds no rows.
        if (!rows.insert({item.szPath, item.szSize}).second)
            continue;
        const int n = m_pList->InsertItem(m_pList->GetItemCount(), item.szPath.c_str());
        m_pList->SetItemText(n, 1, item.szSize.c_str());
    }
    char status[128];
    // The number shown is the rows gathered so far, so it grows page by page and can be below the
    // total the device reports.
    std::snprintf(status, sizeof status, "%s: %d", LoadResString(1501).c_str(), m_pList->GetItemCount()); // "Total"
    SetStatus(status);
}

// ---------------------------------------------------------------------------
// Recorder day query (3001)

int CSearchRecDlg::SearchNVRRecByDate(const DeviceInfo* pDevInfo, const RecDayMap& map)
{
    if (!pDevInfo || !pDevInfo->pAuxPtzCtrl) {
        // text as the system gives it
        WriteLog(kLogInfo, "SearchNVRRecByDate:Search NVR record file failed. the device AuxPtzCtrl is NULL.");
        return 0;
    }
    // This only sends the question; the answer comes to OnQueryNVRRecFileResponse. Without a
    // control object nothing is sent and the result is 0.
    const std::string text = recsearch::BuildDayQueryRequest(map.nChannel, map.wYear, map.wMonth, map.byDay);
    return pDevInfo->pAuxPtzCtrl->WriteAUXStringEx(pDevInfo->AuxPtzId, "NVR_REPLAY_MESSAGE", 3001, 0, text.c_str());
}

// The message carries the device id in wParam and the channel in its text. Both are needed to find
// the device entry, and that entry gives the key and name of the row.
LRESULT CSearchRecDlg::OnQueryNVRRecFileResponse(WPARAM wParam, LPARAM lParam)
{
    char* text = reinterpret_cast<char*>(lParam);
    // text as the system gives it
    WriteLog(kLogInfo, "CSearchRecDlg::OnQueryNVRRecFileResponse(): recv remote NVR rec file response,begin parse...");
    const recsearch::DayQueryAnswer answer = recsearch::ParseDayQueryAnswer(text);
    qelm::FreeText(text);
    if (!answer.parsed) {
        // text as the system gives it
        WriteLog(kLogInfo, "CSearchRecDlg::OnQueryNVRRecFileResponse():Parse remote NVR rec file failed.");
        SetStatus("");
        ShowMsgId(kStrDeviceSearchFailed);
        return -1;
    }
    const int channel = answer.channel;
    // Key and name are copied out under the lock, so the row can be matched and drawn without
    // holding it.
    char key[sizeof(PlayBackStatus::szDevKey)] = {};
    char name[sizeof(DeviceInfo::DevName)] = {};
    bool found = false;
    {
        qelm::CsLock lock(g_csDevList);
        for (const DeviceInfo& d : g_lstDevInfo)
            if (d.AuxPtzId == int32_t(wParam) && d.DevType == kDevTypeNvr && d.CurNVRChannel == channel) {
                CopyText(key, sizeof key, d.IPAddr);
                CopyText(name, sizeof name, d.DevName);
                found = true;
                break;
            }
    }
    // If the device is no longer listed or the answer has no map, the row stays as it is.
    if (!found || !answer.hasMap)
        return 0;
    for (int i = 0; i < kSlots; ++i) {
        PlayBackStatus& cell = m_oPBStatus[i];
        if (std::strcmp(cell.szDevKey, key) != 0 || cell.oDayMap.nChannel != channel)
            continue;
        // The map has no terminator: never more than a day of letters.
        std::memcpy(cell.oDayMap.szMinuteMap, answer.map.data(),
                    std::min(answer.map.size(), sizeof cell.oDayMap.szMinuteMap));
        // A recorder's row first appears here, as SelectByDate sends the query without drawing
        // one.
        if (m_pTimeBar) {
            m_pTimeBar->RemoveRow(i);
            m_pTimeBar->SetRow(cell.oDayMap.szMinuteMap, name, i);
            m_pTimeBar->SetRowDate(i, cell.oDayMap.wYear, cell.oDayMap.wMonth, cell.oDayMap.byDay);
        }
        break;
    }
    return 0;
}
