// CSearchRecDlg: searching the recordings of a parent relay server's channel
// (by file: a file list from the peer; by date: one day's minute map).
#include "playback/search_rec_dlg.h"

#include "core/log.h"
#include "core/recinfo.h"
#include "devices/device_services.h"
#include "media/rec_scheme_manager.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "playback/playback_toll_bar.h"
#include "res/strings.h"
#include "ui/report_ctrl.h"
#include "ui/skin_widgets.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QLineEdit>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Builds the "Mac:Ip" name used in requests to the server. OnRelaySearchByDateResponse compares
// the returned name with the stored one, so both must have exactly this form.
std::string RelayNameOf(const RelayDevItem& e)
{
    char name[260];
    std::snprintf(name, sizeof name, "%s:%s", e.Mac, e.Ip);
    return name;
}

// What the form and the time line call the channel: the name the operator
// picked in the tree; the relay name only for an entry without one.
std::string RelayLabelOf(const RelayDevItem& e)
{
    // The length is bounded by the array, so a name that fills DevName without a terminator is
    // still read correctly.
    const size_t len = strnlen(e.DevName, sizeof e.DevName);
    return len ? std::string(e.DevName, len) : RelayNameOf(e);
}

// Only type 0 entries carry a channel, taken from the last character of the name: "Gate4" gives 4,
// and a name not ending in a digit gives 0.
int RelayChannelOf(const RelayDevItem& e)
{
    if (e.Type != 0)
        return 0;
    const size_t len = strnlen(e.DevName, sizeof e.DevName);
    const char last = len ? e.DevName[len - 1] : 0;
    return last >= '0' && last <= '9' ? last - '0' : 0;
}

// The login id of the server that lists the entry, and its name.
int LoginOf(const RelayDevItem& e, std::string* serverName)
{
    // The first entry with the same Mac and Ip decides. If there is none, the result is -1 and
    // serverName keeps the caller's text, which lets the caller preset a default.
    for (const Qelm2Node& s : g_lstRelayServer) {
        if (!s.pDevList)
            continue;
        for (const RelayDevItem& r : *s.pDevList)
            if (std::strcmp(r.Mac, e.Mac) == 0 && std::strcmp(r.Ip, e.Ip) == 0) {
                if (serverName)
                    *serverName = s.DevName;
                return s.LoginId;
            }
    }
    return -1;
}

TsSystemTime ToSystemTime(const QDateTime& t)
{
    TsSystemTime st{};
    st.wYear = uint16_t(t.date().year());
    st.wMonth = uint16_t(t.date().month());
    // Qt counts Monday as 1 and Sunday as 7, while this structure starts with Sunday as 0; the
    // remainder changes only Sunday.
    st.wDayOfWeek = uint16_t(t.date().dayOfWeek() % 7);
    st.wDay = uint16_t(t.date().day());
    st.wHour = uint16_t(t.time().hour());
    st.wMinute = uint16_t(t.time().minute());
    st.wSecond = uint16_t(t.time().second());
    return st;
}

double ToOleDate(const QDateTime& t)
{
    // Whole days since 30 December 1899 plus the fraction of the day: noon on 1 January 2024 is
    // 45292.5.
    const qint64 days = QDate(1899, 12, 30).daysTo(t.date());
    return double(days) + t.time().msecsSinceStartOfDay() / 86400000.0;
}

// "-1" means no limit, which the request carries as -2.
int64_t SizeValue(const QString& text)
{
    // Text that is empty or does not start with a number gives 0.
    const long long v = std::strtoll(text.trimmed().toStdString().c_str(), nullptr, 10);
    return v == -1 ? -2 : v;
}

} // namespace

// Takes the channel picked in the tree. In by-date mode it claims a day slot and asks for that
// day's map at once. Otherwise it only prepares the form, and SearchRelayRecFile sends the query
// later. It does nothing during a download.
void CSearchRecDlg::SetSearchRemoteDevInfo(RelayDevItem* pItem)
{
    if (m_bDownload || !pItem)
        return;
    const RelayDevItem item = *pItem;
    const std::string name = RelayNameOf(item);
    const int channel = RelayChannelOf(item);

    if (m_bSearchByDate) {
        // Slots are handed out in turn: with eight slots, an m_nNextSlot of 9 gives slot 1.
        int i = m_nNextSlot % kSlots;
        int tried = 0;
        // A slot is skipped while either its local or its relay row is playing. After kSlots tries
        // all are known to be busy, and the pick is dropped.
        while (m_oPBStatus[i].bPlaying || m_oRelayDayStatus[i].bPlaying) {
            if (++tried >= kSlots)
                return;
            ++m_nNextSlot;
            i = m_nNextSlot % kSlots;
        }
        const QDate day = m_pQueryDate->date();
        // A channel that already holds a slot is not asked for again; the day plays no part in
        // this comparison.
        for (const RelayDayStatus& r : m_oRelayDayStatus)
            if (r.nIndex != -1 && name == r.szName && r.nChannel == channel)
                return;
        // The row number is shared by both tables, so an idle local day gives up its cell before
        // the relay slot takes the row.
        if (m_oPBStatus[i].nIndex != -1) {
            m_oPBStatus[i].nIndex = -1;
            m_oPBStatus[i].szDevKey[0] = 0;
        }
        TsSystemTime st = ToSystemTime(QDateTime(day, QTime(0, 0)));
        TS_InviteReplaySearchByDate(LoginOf(item, nullptr), name.c_str(), channel, &st);
        {
            // The answer finds its slot by szName and nChannel, so they are stored exactly as they
            // were sent. The label is for display only.
            std::lock_guard<std::mutex> lock(m_csRelay);
            RelayDayStatus& slot = m_oRelayDayStatus[i];
            slot.nIndex = i;
            qelm::CopyBounded(slot.szName, sizeof slot.szName, name.c_str());
            qelm::CopyBounded(slot.szLabel, sizeof slot.szLabel, RelayLabelOf(item).c_str());
            slot.nChannel = channel;
        }
        ++m_nNextSlot;
        return;
    }

    {
        // Clearing and refilling the combo would emit index changes; the blocker holds them back
        // until the end of this scope.
        const QSignalBlocker block(m_pSource);
        m_pSource->clear();
        m_pSource->addItem(QString::fromStdWString(LoadResStringW(466))); // "Local Record"
        m_pSource->setCurrentIndex(0);
    }
    GetDlgItem(IDC_BTN_BYDATE)->setEnabled(true);
    ResetPlayRows();
    GetDlgItem(IDC_BTN_PREV)->setEnabled(false);
    GetDlgItem(IDC_BTN_NEXT)->setEnabled(false);
    SetStatus("");
    DeleteAllRows();

    m_oRelayDev = item;
    m_oRelayDev.pPlayer = nullptr; // a copy: the pane owns the player
    if (auto* s = GetDlgItemT<CTransparentStatic>(IDC_STATIC_TARGET)) {
        s->SetText(RelayLabelOf(item).c_str());
        s->PaintText();
    }
    // The hint is written only if the field is still empty, so a text already there survives.
    if (GetDlgItemText(IDC_STATIC_HINT).empty())
        if (auto* s = GetDlgItemT<CTransparentStatic>(IDC_STATIC_HINT))
            s->SetTextW(LoadResStringW(484).c_str()); // "Double click record to playback!"
    FillMediaCombo(false);
    // This flag sends a double click in the result list through the relay request in
    // OnDblclkRecordList.
    m_bRelaySource = 1;
    GetDlgItem(IDC_BTN_DOWNLOAD)->setEnabled(true);

    // "NoName" covers both a channel that no server lists and a server whose name is empty.
    std::string server = "NoName";
    LoginOf(item, &server);
    if (server.empty())
        server = "NoName";
    // Server and channel names are other clients' texts: one folder name each.
    const std::string serverFolder = RecSafeFolderName(server.c_str());
    const std::string devFolder = RecSafeFolderName(item.DevName);
    // Both path patterns end with a separator because the playback code appends the file name
    // directly.
    std::string path = qelm::MakePath("D:\\Record\\VSS\\%s\\%s\\", serverFolder.c_str(), devFolder.c_str());
    // The loop runs to its end, so the last plan with a storage path decides. Within a plan the
    // first non-empty path of the three counts, and with none at all the default above stays.
    for (const RecScheme* plan : g_lstRecSchemeInfo) {
        if (!plan)
            continue;
        const char* storage = plan->StoragePath1[0]   ? plan->StoragePath1
                              : plan->StoragePath2[0] ? plan->StoragePath2
                                                      : plan->StoragePath3;
        if (storage[0])
            path = qelm::MakePath("%s\\Record\\VSS\\%s\\%s\\", storage, serverFolder.c_str(), devFolder.c_str());
    }
    m_strDownloadPath = qelm::ResolveDrivePath(path);
    m_oDevInfo = DeviceInfo{};
}

// Sends the query for one result page. True means only that the request went out; the files arrive
// through OnRelaySearchFinished. It returns false without a chosen channel, for a reversed time
// range, or when the source is not the first entry.
bool CSearchRecDlg::SearchRelayRecFile(int nPage)
{
    if (!m_oRelayDev.Ip[0] && !m_oRelayDev.Mac[0])
        return false;
    const std::string name = RelayNameOf(m_oRelayDev);
    const int login = LoginOf(m_oRelayDev, nullptr);
    const int channel = RelayChannelOf(m_oRelayDev);
    const QDateTime start = m_pStart->dateTime(), end = m_pEnd->dateTime();
    if (start > end) {
        ShowMsgId(491); // "Wrong time range,please reset!"
        return false;
    }
    if (m_pSource->currentIndex() != 0)
        return false;
    // The tables map combo positions to request values, so their order must follow the order of
    // the combo entries. A position outside a table, including -1 for no selection, uses the same
    // value as position 0.
    static const int kStream[] = {2, 1, 0};
    static const int kMedia[] = {3, 1};
    static const int kKind[] = {1, 2, 3, 4};
    const int si = m_pStream->currentIndex(), mi = m_pMedia->currentIndex(), ki = m_pRecType->currentIndex();
    const int stream = si >= 0 && si < 3 ? kStream[si] : 2;
    const int media = mi >= 0 && mi < 2 ? kMedia[mi] : 3;
    const int kind = ki >= 0 && ki < 4 ? kKind[ki] : 1;
    const TsSystemTime stEnd = ToSystemTime(end);
    // The two ends of the range travel in different forms: the start as an OLE date, the end as a
    // system time structure.
    TS_InviteReplaySearch(login, name.c_str(), stream, channel, media, kind, 1, nPage, ToOleDate(start), &stEnd,
                          SizeValue(m_pMinSize->text()), SizeValue(m_pMaxSize->text()));
    QLOG(kLogInfo, "%s channel %d page %d", name.c_str(), channel, nPage);
    return true;
}

// Splits a text of the form "a.avi?120|b.avi?90|" into paths and sizes, here two items. An item is
// stored only when its "|" arrives, so an unfinished tail is dropped. A null text leaves the old
// list in place, while an empty one clears it.
void CSearchRecDlg::ParseRelayFileList(const char* text)
{
    if (!text)
        return;
    m_lstRecFile.clear();
    RecFileItem item;
    bool inSize = false;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (c == '|') {
            if (!inSize) {
                // No "?": the whole item is its size.
                item.szSize = item.szPath.substr(0, RecFileItem::kMaxSize);
                item.szPath.clear();
            }
            m_lstRecFile.push_back(item);
            item = RecFileItem{};
            // Only the first "?" of an item separates; a later one becomes part of the size text.
            inSize = false;
        } else if (c == '?' && !inSize) {
            inSize = true;
        } else if (inSize) {
            // Characters beyond the limit are discarded but still consumed, so an overlong item
            // cannot shift the ones after it.
            if (item.szSize.size() < RecFileItem::kMaxSize)
                item.szSize.push_back(c);
        } else if (item.szPath.size() < RecFileItem::kMaxPath) {
            item.szPath.push_back(c);
        }
    }
}

void CSearchRecDlg::OnRelaySearchFinished(const TsSearchEnd* pRecord)
{
    // On a failed search the previous m_lstRecFile is kept; only the status and the message
    // change.
    if (!pRecord || pRecord->nResult != 0) {
        SetStatus("");
        ShowMsgId(489); // "Query result is empty!"
        return;
    }
    ParseRelayFileList(pRecord->pText ? pRecord->pText : "");
    // The pages are what arrived, whatever count the peer announced.
    m_nTotalCount = int32_t(m_lstRecFile.size());
    if (pRecord->nCount != m_nTotalCount)
        QLOG(kLogWarning, "%d files announced, %d received", pRecord->nCount, m_nTotalCount);
    // The page number counts from 1, but the index and the first row count from 0. All three are
    // reset before the first page is drawn, so it starts at the top of the new list.
    m_nCurPage = 1;
    m_nPageIndex = 0;
    m_nFirstRow = 0;
    ShowFirstResultPage();
}

// Stores a day's map in the slot that asked for it and draws its row. An answer whose name and
// channel match no claimed slot is ignored.
void CSearchRecDlg::OnRelaySearchByDateResponse(const char* szName, int nChannel, const char* pMinuteMap, int nYear,
                                                int nMonth, int nDay)
{
    if (!szName)
        return;
    int slot = -1;
    {
        std::lock_guard<std::mutex> lock(m_csRelay);
        for (int i = 0; i < kSlots; ++i) {
            RelayDayStatus& r = m_oRelayDayStatus[i];
            if (r.nIndex != -1 && std::strcmp(r.szName, szName) == 0 && r.nChannel == nChannel) {
                slot = i;
                r.nYear = nYear;
                r.nMonth = nMonth;
                r.nDay = nDay;
                // The map is first filled with kMapNone, so a short answer leaves the rest of the
                // day empty: 600 characters cover minutes 0 to 599. The copy stops at the text's
                // end and never exceeds kDayMinutes.
                std::memset(r.szMinuteMap, kMapNone, sizeof r.szMinuteMap);
                if (pMinuteMap)
                    std::memcpy(r.szMinuteMap, pMinuteMap, strnlen(pMinuteMap, kDayMinutes));
                break;
            }
        }
    }
    // Without a time bar the map is still kept in the slot, where OnBnClickedSyncPlay reads it.
    if (slot < 0 || !m_pTimeBar)
        return;
    {
        // The recorded stretches, for the log: "A 61-62" is plan minutes 61 and 62.
        std::string runs;
        const char* m = m_oRelayDayStatus[slot].szMinuteMap;
        for (int a = 0; a < kDayMinutes;) {
            int b = a;
            while (b + 1 < kDayMinutes && m[b + 1] == m[a])
                ++b;
            // Once the text has reached 200 characters no further stretch is added, which keeps
            // the log entry short for a broken-up day.
            if (m[a] != kMapNone && runs.size() < 200)
                runs += (runs.empty() ? "" : ", ") + std::string(1, m[a]) + " " + std::to_string(a) + "-" +
                        std::to_string(b);
            a = b + 1;
        }
        QLOG(kLogInfo, "%s channel %d %04d-%02d-%02d: %s", szName, nChannel,
             nYear, nMonth, nDay, runs.empty() ? "nothing recorded" : runs.c_str());
    }
    // The local copies let the time bar be called without the lock. Both start zeroed and are
    // copied one character short, so they stay terminated.
    char map[kDayMinutes + 1] = {};
    char label[sizeof m_oRelayDayStatus[slot].szLabel] = {};
    {
        std::lock_guard<std::mutex> lock(m_csRelay);
        std::memcpy(map, m_oRelayDayStatus[slot].szMinuteMap, kDayMinutes);
        std::memcpy(label, m_oRelayDayStatus[slot].szLabel, sizeof label - 1);
    }
    // The old row is removed first, so a repeated answer replaces it; the date is set once the new
    // row exists.
    m_pTimeBar->RemoveRow(slot);
    m_pTimeBar->SetRow(map, label[0] ? label : szName, slot);
    m_pTimeBar->SetRowDate(slot, nYear, nMonth, nDay);
}
