// The camera search of the device page: the merged private and ONVIF result
// list, the batch add of checked cameras and the camera network tools.
#include "devconfig/setting_dev_info_dlg.h"

#include "controls/onvif/onvif.h"
#include "core/dev_index.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "devconfig/devcfg_pages.h"
#include "devconfig/search_prompts.h"
#include "devices/dev_teardown.h"
#include "devices/dev_tree.h"
#include "devices/device_access.h"
#include "devices/device_services.h"
#include "devices/first_run.h"
#include "devices/onvif_profile.h"
#include "devices/search_dialogs.h"
#include "mainwnd/login_globals.h"
#include "media/control_wrappers.h"
#include "media/rtsp_events.h"
#include "platform/text.h"
#include "res/strings.h"
#include "ui/gdip_button.h"
#include "ui/report_ctrl.h"
#include "ui/res_msg_dlg.h"

#include <QCheckBox>
#include <QTreeWidget>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// ONVIF rows are filled with this user and password. A private camera that reports exactly this
// pair is added without a log-in prompt.
constexpr const char* kDefaultUser = "admin";
constexpr const char* kDefaultPassword = "580317";
// Goes into the model field of ONVIF rows; the restore button compares against it to leave such
// rows alone.
constexpr const char* kOnvifModel = "ONVIF_DEV";
// Enabled while a search runs and disabled when it stops, the reverse of the two protocol checks
// and the one-key button.
constexpr UINT kSearchTools[] = {CSettingDevInfoDlg::IDC_BTN_MODIFY_CAMERA, CSettingDevInfoDlg::IDC_BTN_DEFAULT_CFG,
                                 CSettingDevInfoDlg::IDC_BTN_AUTO_GAIN, CSettingDevInfoDlg::IDC_BTN_BATCH_ADDR};

// A text field of a search block, which may fill its field without an end.
template <std::size_t N>
std::string Field(const char (&field)[N])
{
    // strnlen stops at N, so a field filled to its last byte gives N characters instead of a read
    // past the array.
    return std::string(field, strnlen(field, N));
}

// The next address after the devices already listed, or 0 once that would pass 255: 3 rows give 4,
// 254 give 255, 255 give 0.
int PtzAddrFor(std::size_t count)
{
    return count + 1 > 255 ? 0 : static_cast<int>(count + 1);
}

// Accepts four numbers of 0 to 255 and nothing after them. out is written only on success, so
// callers can preset it.
bool ParseQuad(const std::string& text, int out[4])
{
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        return false;
    out[0] = int(a), out[1] = int(b), out[2] = int(c), out[3] = int(d);
    return true;
}

std::string Quad(const std::string& text)
{
    int q[4] = {0, 0, 0, 0};
    if (!ParseQuad(text, q))
        return "0.0.0.0";
    char out[32];
    std::snprintf(out, sizeof out, "%d.%d.%d.%d", q[0], q[1], q[2], q[3]);
    return out;
}

} // namespace

// --- search -------------------------------------------------------------------

SearchResult* CSettingDevInfoDlg::RowRecord(int item) const
{
    // The item data is a plain pointer to a record owned by m_searchRows. It has to be removed or
    // overwritten whenever that record is destroyed.
    return reinterpret_cast<SearchResult*>(m_pResultList->GetItemData(item));
}

// One button for both actions; m_bSearching decides which one a click means.
void CSettingDevInfoDlg::OnBnClickedBtnIpcSearch()
{
    if (!m_pSearchCtrl) {
        // text as the system gives it
        WriteLog(kLogInfo, "CSettingDevInfoDlg::OnBnClickedBtnIpcSearch(): m_pSearchCtrl is null.");
        return;
    }
    if (m_bSearching)
        OnStopSearch();
    else
        OnBeginSearch();
}

// Starts the checked searches, which gather their results on their own; the timer then collects
// what is new. Old results and read counters are cleared first, so the first poll starts at entry
// 0.
void CSettingDevInfoDlg::OnBeginSearch()
{
    // text as the system gives it
    WriteLog(kLogInfo, "CSettingDevInfoDlg::OnBeginSearch(): Begin IPC search.");
    ClearSearchResults();
    m_lstPicked.clear();
    if (IsDlgButtonChecked(IDC_CHECK_PRIVATE) && m_pSearchCtrl)
        m_pSearchCtrl->StartSearch();
    if (IsDlgButtonChecked(IDC_CHECK_ONVIF))
        OVF_StartSearch();
    GetDlgItemT<CGdipButton>(IDC_BTN_SEARCH)->SetButtonText(LoadResString(626).c_str()); // "Stop search"
    for (UINT id : kSearchTools)
        Enable(id, true);
    // The protocol checks stay locked during a search because the poll and the stop read them
    // again to know which searches are running.
    for (UINT id : {IDC_CHECK_PRIVATE, IDC_CHECK_ONVIF, IDC_BTN_ONE_KEY_ADD})
        Enable(id, false);
    SetTimer(TIMER_SEARCH, kSearchPollMs);
    m_bSearching = 1;
}

// Ends the searches but keeps the list and its records, so cameras found so far can still be
// checked and added.
void CSettingDevInfoDlg::OnStopSearch()
{
    // text as the system gives it
    WriteLog(kLogInfo, "CSettingDevInfoDlg::OnStopSearch(): Stop IPC search.");
    // The timer goes before the counters: a poll after they are back at 0 would read the results
    // from the start and list them twice.
    KillTimer(TIMER_SEARCH);
    if (IsDlgButtonChecked(IDC_CHECK_ONVIF))
        OVF_StopSearch();
    if (!m_pSearchCtrl)
        return;
    if (IsDlgButtonChecked(IDC_CHECK_PRIVATE))
        m_pSearchCtrl->StopSearch();
    m_nPrivateRead = 0;
    m_nOnvifRead = 0;
    m_bSearching = 0;
    GetDlgItemT<CGdipButton>(IDC_BTN_SEARCH)->SetButtonText(LoadResString(616).c_str()); // "Begin to search"
    for (UINT id : kSearchTools)
        Enable(id, false);
    for (UINT id : {IDC_CHECK_PRIVATE, IDC_CHECK_ONVIF, IDC_BTN_ONE_KEY_ADD})
        Enable(id, true);
}

void CSettingDevInfoDlg::OnShowWindow(BOOL bShow, UINT nStatus)
{
    CDialog::OnShowWindow(bShow, nStatus);
    // Leaving the page (or its manager being hidden) ends the search.
    if (!bShow && m_bSearching)
        OnStopSearch();
}

// Fixes the column order: address, mask, gateway, DNS 1, DNS 2, model, serial, MAC. The click
// handler and the network change rely on columns 0 to 4 standing in this order. The serial is
// changed in the record itself, so the batch add compares the upper-case form.
void CSettingDevInfoDlg::WriteRowCells(int item, SearchResult* r)
{
    IpcSearchInfo& b = r->info;
    // The serial is kept upper-cased.
    for (std::size_t i = 0; i < sizeof b.serial && b.serial[i]; ++i)
        b.serial[i] = char(std::toupper(static_cast<unsigned char>(b.serial[i])));
    const std::string cells[8] = {Field(b.address), Field(b.mask), Field(b.gateway), Field(b.dns1),
                                  Field(b.dns2),    Field(b.model), Field(b.serial), Field(b.mac)};
    for (int c = 0; c < 8; ++c)
        m_pResultList->SetItemText(item, c, cells[c].c_str());
    // For a replaced row this is what drops the pointer to the old record, which ReplaceRowRecord
    // has already destroyed.
    m_pResultList->SetItemData(item, reinterpret_cast<DWORD_PTR>(r));
}

// Destroys old after moving the pointers to it over to repl. The caller still owns repl and must
// then rewrite the row's item data, which this method does not touch.
void CSettingDevInfoDlg::ReplaceRowRecord(SearchResult* old, SearchResult* repl)
{
    // The current row and the pick list follow the replacement.
    if (m_pCurSearch == old)
        m_pCurSearch = repl;
    std::replace(m_lstPicked.begin(), m_lstPicked.end(), old, repl);
    m_searchRows.erase(std::remove_if(m_searchRows.begin(), m_searchRows.end(),
                                      [old](const std::unique_ptr<SearchResult>& p) { return p.get() == old; }),
                       m_searchRows.end());
}

// Searches the list control, not m_searchRows, because callers need the item number. Gives -1 when
// no ONVIF row has the address.
int CSettingDevInfoDlg::FindOnvifRowByIp(const char* ip) const
{
    for (int i = 0; i < m_pResultList->GetItemCount(); ++i) {
        const SearchResult* r = RowRecord(i);
        if (r && r->onvif == 1 && Field(r->info.address) == ip)
            return i;
    }
    return -1;
}

// Counterpart used by the ONVIF poll. Together the two lookups keep a camera that answers both
// searches on one row, with the private record winning whichever answer comes first.
int CSettingDevInfoDlg::FindPrivateRowByIp(const char* ip) const
{
    for (int i = 0; i < m_pResultList->GetItemCount(); ++i) {
        const SearchResult* r = RowRecord(i);
        if (r && r->onvif == 0 && Field(r->info.address) == ip)
            return i;
    }
    return -1;
}

// Reads only the entries that arrived since the last poll: with 3 read and a count of 5, entries 3
// and 4 are fetched and the counter becomes 5.
void CSettingDevInfoDlg::UpdateSearchResults()
{
    if (!m_pSearchCtrl)
        return;
    const int n = m_pSearchCtrl->GetDeviceCount();
    if (n <= m_nPrivateRead)
        return;
    for (int i = m_nPrivateRead; i < n; ++i) {
        auto row = std::make_unique<SearchResult>();
        // Fields the control leaves unwritten then read as empty text, and onvif stays 0, which
        // marks a private row.
        std::memset(row.get(), 0, sizeof(SearchResult));
        // The control's own number for the camera. The network tools pass it back to the control;
        // the list row can differ, since entries may be skipped or merged.
        row->index = i;
        // A failed entry gets no row. The counter still moves past it below, so it is not asked
        // for again in this search.
        if (m_pSearchCtrl->GetDevice(i, reinterpret_cast<uint8_t*>(&row->info), int32_t(sizeof row->info)) != 0)
            continue;
        const std::string ip = Field(row->info.address);
        int item = FindOnvifRowByIp(ip.c_str());
        if (item >= 0 && item < m_pResultList->GetItemCount()) {
            // The private answer takes over the ONVIF row of the same address, since it brings the
            // mask, gateway, DNS and serial cells that an ONVIF row leaves blank.
            ReplaceRowRecord(RowRecord(item), row.get());
        } else {
            item = m_pResultList->InsertItem(m_pResultList->GetItemCount(), "");
        }
        WriteRowCells(item, row.get());
        // Moving the unique_ptr does not move the record, so the pointer just stored in the item
        // data stays valid.
        m_searchRows.push_back(std::move(row));
    }
    m_nPrivateRead = n;
}

// Same counting as the private poll, but an ONVIF answer is only a service URL: the address is cut
// out of it, and the log-in and model are filled with the fixed values.
void CSettingDevInfoDlg::UpdateOnvifSearchResults()
{
    const int n = OVF_GetSearchCount();
    if (n <= m_nOnvifRead)
        return;
    for (int i = m_nOnvifRead; i < n; ++i) {
        char url[256] = {};
        OVF_GetSearchInfo(url, i);
        // Ends the text even if the call filled the whole buffer.
        url[sizeof url - 1] = 0;
        char ip[128] = {};
        GetIpFromUrl(url, ip);
        ip[sizeof ip - 1] = 0;
        // Already listed by the private search with fuller data, so the ONVIF answer is dropped.
        if (FindPrivateRowByIp(ip) >= 0)
            continue;
        auto row = std::make_unique<SearchResult>();
        std::memset(row.get(), 0, sizeof(SearchResult));
        row->onvif = 1;
        row->index = i;
        qelm::CopyBounded(row->serviceAddr, url);
        qelm::CopyBounded(row->info.address, ip);
        // A second mark inside info: this block is copied into the device's SearchRecord, while
        // the outer flag stays with the search row.
        row->info.onvif = 1;
        qelm::CopyBounded(row->info.user, kDefaultUser);
        qelm::CopyBounded(row->info.password, kDefaultPassword);
        qelm::CopyBounded(row->info.model, kOnvifModel);
        // Column 0 comes from the insert and column 5 is set next; the others stay blank.
        const int item = m_pResultList->InsertItem(m_pResultList->GetItemCount(), ip);
        m_pResultList->SetItemText(item, 5, kOnvifModel);
        m_pResultList->SetItemData(item, reinterpret_cast<DWORD_PTR>(row.get()));
        m_searchRows.push_back(std::move(row));
    }
    m_nOnvifRead = n;
}

// The list items go before the records they point at. Resetting both counters makes the next poll
// read from entry 0.
void CSettingDevInfoDlg::ClearSearchResults()
{
    // Keeps the list from repainting while its rows are removed.
    m_pResultList->setUpdatesEnabled(false);
    m_pResultList->DeleteAllItems();
    m_pResultList->setUpdatesEnabled(true);
    // Rows own their records: nothing may point at them any more.
    m_lstPicked.clear();
    m_searchRows.clear();
    SetDlgItemText(IDC_STATIC_COUNT, "");
    for (UINT id : {IDC_EDIT_IP, IDC_EDIT_MASK, IDC_EDIT_GATEWAY, IDC_EDIT_DNS1, IDC_EDIT_DNS2})
        SetDlgItemText(id, "");
    m_pCurSearch = nullptr;
    m_nCurSearchIndex = 0;
    m_nPrivateRead = 0;
    m_nOnvifRead = 0;
}

// Makes the clicked row the target of the restore and modify buttons and loads its addresses for
// editing. With no selected row the earlier target stays.
void CSettingDevInfoDlg::OnNMClickSearchList(NMHDR*, LRESULT* pResult)
{
    if (pResult)
        *pResult = 0;
    const int item = m_pResultList->GetNextSelectedItem(0);
    if (item < 0)
        return;
    m_pCurSearch = RowRecord(item);
    m_nCurSearchIndex = item;
    // Cells 0..4: IP, mask, gateway, DNS 1, DNS 2 into their fields.
    const UINT fields[5] = {IDC_EDIT_IP, IDC_EDIT_MASK, IDC_EDIT_GATEWAY, IDC_EDIT_DNS1, IDC_EDIT_DNS2};
    for (int c = 0; c < 5; ++c) {
        const std::string cell = m_pResultList->GetItemText(item, c);
        SetDlgItemText(fields[c], cell.substr(0, 255).c_str());
    }
}

void CSettingDevInfoDlg::OnBnClickedCheckAll()
{
    const BOOL on = IsDlgButtonChecked(IDC_CHECK_ALL) ? TRUE : FALSE;
    for (int i = 0; i < m_pResultList->GetItemCount(); ++i)
        m_pResultList->SetCheck(i, on);
    // The two boxes exclude each other: using one clears the other.
    CheckDlgButton(IDC_CHECK_INVERT, 0);
}

// Flips the marks only when the box becomes checked: rows on, off, on become off, on, off.
// Unchecking it leaves the rows as they are.
void CSettingDevInfoDlg::OnBnClickedCheckInvert()
{
    CheckDlgButton(IDC_CHECK_ALL, 0);
    if (!IsDlgButtonChecked(IDC_CHECK_INVERT))
        return;
    for (int i = 0; i < m_pResultList->GetItemCount(); ++i)
        m_pResultList->SetCheck(i, m_pResultList->GetCheck(i) ? FALSE : TRUE);
}

// The private results are read first, so a camera that both searches report in the same tick gets
// its private row at once and the ONVIF poll skips it.
void CSettingDevInfoDlg::OnTimerSearch()
{
    if (IsDlgButtonChecked(IDC_CHECK_PRIVATE))
        UpdateSearchResults();
    if (IsDlgButtonChecked(IDC_CHECK_ONVIF))
        UpdateOnvifSearchResults();
    char text[64];
    std::snprintf(text, sizeof text, "%d %s", m_pResultList->GetItemCount(), LoadResString(625).c_str()); // "."
    SetDlgItemText(IDC_STATIC_COUNT, text);
    // Draws the new count now instead of at the next pass of the event loop.
    if (QWidget* w = GetDlgItem(IDC_STATIC_COUNT))
        w->repaint();
}

// --- batch add ----------------------------------------------------------------

int CSettingDevInfoDlg::IsIpAddrUsed(const char* ip) const
{
    // A missing address counts as not used.
    if (!ip)
        return 0;
    qelm::CsLock lock(g_csDevList);
    for (const DeviceInfo& d : g_lstDevInfo)
        if (std::strcmp(d.IPAddr, ip) == 0)
            return 1;
    return 0;
}

// Returns 0 when the camera was added, -1 without a row and -2 when a device already has the
// address. The batch add turns 0 and -2 into its added and present results.
int CSettingDevInfoDlg::AddOnvifSearchDevice(const SearchResult* row)
{
    if (!row)
        return -1;
    const std::string ip = Field(row->info.address);
    if (IsIpAddrUsed(ip.c_str()))
        return -2;
    char defGroup[256] = {};
    GetDefaultGroupName(defGroup);
    DeviceInfo d{};
    // The address serves as id, name and IP address alike, as the search gives no other name.
    qelm::CopyBounded(d.DevId, ip);
    qelm::CopyBounded(d.DevName, ip);
    qelm::CopyBounded(d.IPAddr, ip);
    // The group chosen on the page, or the default group when none is chosen.
    qelm::CopyBounded(d.GroupName, m_GroupInfo.GroupName[0] ? m_GroupInfo.GroupName : defGroup);
    qelm::CopyBounded(d.LoginName, Field(row->info.user));
    qelm::CopyBounded(d.LoginPsw, Field(row->info.password));
    d.OnvifDev = 1;
    qelm::CopyBounded(d.OnvifSerAddr, Field(row->serviceAddr));
    // A raw copy sized by the source, so SearchRecord must be at least as large as the info block.
    std::memcpy(d.SearchRecord, &row->info, sizeof row->info);
    d.DevType = kDevTypeCamera;
    {
        qelm::CsLock lock(g_csDevList);
        d.PtzAddr = PtzAddrFor(g_lstDevInfo.size());
    }
    d.RtpOverRtsp = 1;
    qelm::CopyBounded(d.Resolution, "cif");
    qelm::CopyBounded(d.DefRes, "cif");
    // The media parameters come from the camera's ONVIF profile.
    GiveDeviceSinks(d, true);
    {
        qelm::CsLock lock(g_csDevList);
        // The list keeps a copy of d, so the sinks had to be set before this line.
        g_lstDevInfo.push_back(d);
        // The name indexes depend on the list, so they are told inside the same lock that covers
        // the insert.
        DevListChanged();
    }
    DeviceServices()->AddOnvifEntry(&d);
    return 0;
}

namespace {

const char* const kBatchAdd = "CSettingDevInfoDlg::OnBnClickedBtnIpcAdd()";

} // namespace

// Gathers the checked rows first, then adds them one by one. Saving, the default plan, the tree
// reload and the message come once after the loop, however many cameras were added. m_lstPicked is
// kept afterwards: the network change looks in it for a camera's serial.
void CSettingDevInfoDlg::OnBnClickedBtnIpcAdd()
{
    char defGroup[256] = {};
    GetDefaultGroupName(defGroup);
    const std::string group = m_GroupInfo.GroupName[0] ? m_GroupInfo.GroupName : defGroup;
    m_lstPicked.clear();
    for (int i = 0; i < m_pResultList->GetItemCount(); ++i)
        if (m_pResultList->GetCheck(i))
            m_lstPicked.push_back(RowRecord(i));

    bool added = false, present = false, decoderAdded = false;
    // Collects the rows of cameras that moved to a new address. They are taken out under the
    // device lock and reported after the loop, when it is released.
    std::vector<RemovedDevice> removed;
    for (SearchResult* row : m_lstPicked) {
        if (!row)
            continue;
        if (row->onvif == 1) {
            const int rc = AddOnvifSearchDevice(row);
            added = added || rc == 0;
            present = present || rc == -2;
            continue;
        }
        switch (AddPrivateSearchDevice(*row, group, &removed)) {
        case BatchAdd::Present: present = true; break;
        case BatchAdd::Skipped: break;
        // A decoder also counts as added; the extra flag only asks for its group.
        case BatchAdd::Decoder: decoderAdded = true; [[fallthrough]];
        case BatchAdd::Added: added = true; break;
        }
    }
    ReportRemovedDevices(removed);
    if (decoderAdded)
        EnsureDecoderGroup();
    // Removed rows alone are reason enough to save: a moved camera whose log-in prompt was
    // cancelled has lost its old rows without getting new ones.
    if (!added && removed.empty()) {
        // Only cameras that are already devices: nothing to save.
        if (present)
            ShowMsg(1476); // "The device has already been added!"
        return;
    }
    SaveDevInfo();
    EnsureDefaultPlan();
    DeviceServices()->ReloadDevTrees();
    ShowMsg(609); // "Add device success!"
    DeviceServices()->TsNotifyUpdateDeviceList();
}

// The order matters. The presence check comes first, so nobody is asked for the log-in of a device
// already listed, and it may remove old rows, so the count for the new address is taken after it.
CSettingDevInfoDlg::BatchAdd CSettingDevInfoDlg::AddPrivateSearchDevice(const SearchResult& row,
                                                                       const std::string& group,
                                                                       std::vector<RemovedDevice>* removed)
{
    const std::string ip = Field(row.info.address);
    if (IsPresentOrMoved(Field(row.info.serial), ip, removed))
        return BatchAdd::Present;
    std::string user = Field(row.info.user), password = Field(row.info.password);
    // Asks only when the reported pair differs from the default one, even if just the password
    // does. A cancelled prompt skips this camera and the batch goes on.
    if ((user != kDefaultUser || password != kDefaultPassword) && !AskSearchLogin(ip, &user, &password))
        return BatchAdd::Skipped;
    std::size_t count;
    {
        qelm::CsLock lock(g_csDevList);
        count = g_lstDevInfo.size();
    }
    DeviceInfo d = DiscoveryEntry(row.info, group.c_str(), PtzAddrFor(count));
    d.SearchIndex = row.index;
    // Put in after the entry is built, so a log-in typed at the prompt replaces the one the search
    // reported.
    qelm::CopyBounded(d.LoginName, user);
    qelm::CopyBounded(d.LoginPsw, password);
    std::vector<DeviceInfo> rows;
    const bool decoder = d.DevType == kDevTypeDecoder || d.DevType == kDevTypeMultiDecoder;
    // A video server becomes one device row per stream; other types get a single row.
    if (d.DevType == kDevTypeVideoServer) {
        for (int s = 0; s < kVideoServerStreams; ++s)
            rows.push_back(VideoServerStreamRow(d, s));
    } else {
        rows.push_back(d);
    }
    for (DeviceInfo& r : rows)
        RegisterSearchRow(r, decoder);
    return decoder ? BatchAdd::Decoder : BatchAdd::Added;
}

// True means leave the camera alone. False means it is new, or its old rows were just removed and
// the caller adds it again. The first row that matches by serial or by address decides.
bool CSettingDevInfoDlg::IsPresentOrMoved(const std::string& serial, const std::string& ip,
                                          std::vector<RemovedDevice>* removed)
{
    qelm::CsLock lock(g_csDevList);
    for (auto it = g_lstDevInfo.begin(); it != g_lstDevInfo.end(); ++it) {
        // An empty serial proves nothing, so such cameras are matched by address or name only.
        // Example: a serial stored at .20 and now found at .35 loses its .20 rows and is added at
        // .35.
        if (!serial.empty() && serial == it->DevSN && ip != it->IPAddr) {
            // Found at a new address: every row of the old record goes.
            const std::string oldIp = it->IPAddr;
            QLOG(kLogInfo, "%s: device %s moved from %s to %s", kBatchAdd, serial.c_str(), oldIp.c_str(), ip.c_str());
            // Starting here misses no row: an earlier one with this serial and the old address
            // would have ended the search there.
            auto next = it;
            // Each removal hands back the next row, so the erased iterator is not used again. The
            // old address is a copy because the row it came from is destroyed by the first
            // removal.
            while (next != g_lstDevInfo.end())
                next = serial == next->DevSN && oldIp == next->IPAddr ? RemoveDeviceRecord(next, removed, kBatchAdd)
                                                                      : std::next(next);
            return false;
        }
        // A device named after this address also counts as present, even if it sits at another
        // one.
        if (ip == it->IPAddr || ip == it->DevName)
            return true;
    }
    return false;
}

// Asks through m_promptLogin when that is set, otherwise with the dialog. The caller's user and
// password change only after OK, and count only when the result is true.
bool CSettingDevInfoDlg::AskSearchLogin(const std::string& ip, std::string* user, std::string* password)
{
    char u[256] = {}, p[256] = {};
    int rc;
    if (m_promptLogin) {
        rc = m_promptLogin(ip.c_str(), u, p);
    } else {
        CInputPasswordDlg dlg(ip.c_str(), u, p, this);
        rc = static_cast<int>(dlg.DoModal());
    }
    if (rc != IDOK)
        return false;
    // Guarantees an end before the buffers are turned into strings.
    u[sizeof u - 1] = p[sizeof p - 1] = 0;
    *user = u;
    *password = p;
    // The record keeps 40 bytes of each: a longer text would be cut and the
    // log-in refused.
    if (user->size() >= 40 || password->size() >= 40) {
        // 39 characters is the longest text that fits with its end mark; 40 or more counts as a
        // refused prompt and the camera is skipped.
        ShowMsg(1592); // "The text is too long, please enter again!"
        return false;
    }
    return true;
}

// Registers the row with the PTZ control and appends it to the device list. Everything set on r
// must be in place before the append, since the list stores a copy; that is how the listed row
// gets its AuxPtzId.
void CSettingDevInfoDlg::RegisterSearchRow(DeviceInfo& r, bool decoder)
{
    // Decoders get just the PTZ control and its events; the other types get the full set of sinks.
    if (decoder) {
        r.pAuxPtzCtrl = g_pAuxPtzCtrl;
        r.pAuxPTZEvents = g_pAuxPTZEvents;
    } else {
        GiveDeviceSinks(r, false);
    }
    // Without the PTZ control the row is still listed, just not registered with it.
    if (g_pAuxPtzCtrl) {
        r.AuxPtzId = g_pAuxPtzCtrl->AddDevice(r.IPAddr, r.PtzPort, r.LoginName, r.LoginPsw);
        GiveDeviceControlStream(g_pAuxPtzCtrl, r);
        // Clock settings go to cameras and recorders only.
        if (r.DevType == kDevTypeCamera || r.DevType == kDevTypeNvr) {
            const DispInfoSetting& cfg = g_DispInfoSetting;
            g_pAuxPtzCtrl->SetTimeSync(r.AuxPtzId, cfg.SyncTimeEnable, cfg.SyncTimeDiff, cfg.SyncTimeInterval);
        }
    }
    // The password stays out of the log.
    // text as the system gives it
    WriteLog(kLogInfo, "%s:Add a device channel, DevName=%s, AuxPtzId=%ld, ip=%s, port=%d, name=%s", kBatchAdd, r.DevName,
             static_cast<long>(r.AuxPtzId), r.IPAddr, r.PtzPort, r.LoginName);
    {
        qelm::CsLock lock(g_csDevList);
        g_lstDevInfo.push_back(r);
        DevListChanged();
    }
    // Decoders are kept out of the default recording plan.
    if (!decoder)
        OfferToDefaultPlan(r);
}

// The search and the insert share one lock, so two callers cannot both add the group. have stays
// false after an insert, which is what triggers the refill of the combo once the lock is released.
void CSettingDevInfoDlg::EnsureDecoderGroup()
{
    bool have = false;
    {
        qelm::CsLock lock(g_csDevList);
        for (const DevGroupInfo& g : g_lstDevGroupInfo)
            have = have || std::strcmp(g.GroupName, "Decoder") == 0;
        if (!have) {
            DevGroupInfo g{};
            qelm::CopyBounded(g.GroupName, "Decoder");
            g.nType = 0;
            g_lstDevGroupInfo.push_back(g);
        }
    }
    if (!have)
        FillGroupCombo();
}

// Hands over to the first-run discovery: this page's results are dropped, the live page is shown
// and the main window's search timer is set to 1500 ms.
void CSettingDevInfoDlg::OnBnClickedBtnOneKeyAdd()
{
    ClearSearchResults();
    DeviceServices()->ShowLivePage();
    DeviceServices()->SetMainTimer(CFirstRunDiscovery::kTimerSearch, 1500);
}

// --- network tools ------------------------------------------------------------

bool CSettingDevInfoDlg::SameNetwork(const std::string& ip, const std::string& mask, const std::string& gateway)
{
    // All three texts must parse. Address and gateway are then compared under the mask, part by
    // part. With a last mask part of 192, address 70 gives 64 and gateway 1 gives 0, so the two
    // are refused.
    int a[4], m[4], g[4];
    if (!ParseQuad(ip, a) || !ParseQuad(mask, m) || !ParseQuad(gateway, g))
        return false;
    for (int k = 0; k < 4; ++k)
        if ((g[k] & m[k]) != (a[k] & m[k]))
            return false;
    // A last part of 255 is refused whatever the mask.
    return a[3] != 255;
}

// Sends the record held for the clicked row back to the camera through the search control.
void CSettingDevInfoDlg::OnBnClickedBtnIpcRestore()
{
    if (!m_pCurSearch)
        return ShowMsg(637); // "Please select the device."
    // The index of an ONVIF row counts in the ONVIF results, so it would name the wrong camera to
    // this control.
    if (m_nCurSearchIndex < 0 || Field(m_pCurSearch->info.model) == kOnvifModel || !m_pSearchCtrl)
        return;
    const int32_t r = m_pSearchCtrl->ModifyDevice(m_pCurSearch->index, reinterpret_cast<uint8_t*>(&m_pCurSearch->info),
                                                  int32_t(sizeof m_pCurSearch->info));
    if (r != 0) {
        // text as the system gives it
        WriteLog(kLogError, "CSettingDevInfoDlg::OnBnClickedBtnIpcModify():Restore IPC failed. error = %ld", long(r));
        return;
    }
    ShowMsg(638); // "Restore success!"
}

// Checks the fields, stores the new addresses in the clicked record and sends them by the camera's
// own route: an ONVIF call with a log-in, or the search control by index. The first failed check
// shows its message and ends the call.
void CSettingDevInfoDlg::OnBnClickedBtnIpcModify()
{
    const std::string ip = Text(IDC_EDIT_IP), mask = Text(IDC_EDIT_MASK), gateway = Text(IDC_EDIT_GATEWAY),
                      dns1 = Text(IDC_EDIT_DNS1), dns2 = Text(IDC_EDIT_DNS2);
    if (ip.empty())
        return ShowMsg(618); // "IP address not allow blank!"
    if (mask.empty())
        return ShowMsg(619); // "Subnet mask not allow blank!"
    if (gateway.empty())
        return ShowMsg(620); // "Gateway not allow blank!"
    if (!m_pCurSearch)
        return ShowMsg(635); // "Please select the modify device!"
    if (m_nCurSearchIndex < 0)
        return;
    if (!SameNetwork(ip, mask, gateway))
        return ShowMsg(623); // "IP address and gateway must be in the same ne..."
    SearchResult* row = m_pCurSearch;
    IpcSearchInfo& b = row->info;
    // Order here is address, gateway, mask, DNS 1, DNS 2, which is not the column order of the
    // list. A blank DNS becomes 0.0.0.0.
    const std::string texts[5] = {Quad(ip), Quad(gateway), Quad(mask), dns1.empty() ? "0.0.0.0" : Quad(dns1),
                                  dns2.empty() ? "0.0.0.0" : Quad(dns2)};
    qelm::CopyBounded(b.address, texts[0]);
    qelm::CopyBounded(b.gateway, texts[1]);
    qelm::CopyBounded(b.mask, texts[2]);
    qelm::CopyBounded(b.dns1, texts[3]);
    qelm::CopyBounded(b.dns2, texts[4]);
    if (row->onvif == 1) {
        // The log-in for the ONVIF call below is read from g_szAuthUser and g_szAuthPassword, so
        // this prompt has to come first.
        const int rc = m_promptAuth ? m_promptAuth() : static_cast<int>(AuthenticationDlg(this).DoModal());
        if (rc != IDOK)
            return;
        int d[4] = {0, 0, 0, 0};
        const bool dnsSet = ParseQuad(texts[3], d) && d[0] && d[1] && d[2] && d[3];
        // dns stays empty when DNS 1 was left blank.
        char addr[256] = {}, msk[256] = {}, gw[256] = {}, dns[256] = {};
        qelm::CopyBounded(addr, texts[0]);
        qelm::CopyBounded(msk, texts[2]);
        qelm::CopyBounded(gw, texts[1]);
        if (dnsSet)
            qelm::CopyBounded(dns, texts[3]);
        char error[512] = {};
        const int r = OVF_SetNetworkInterface(row->serviceAddr, g_szAuthUser, g_szAuthPassword, addr, msk, gw, dns,
                                              error, sizeof error);
        error[sizeof error - 1] = 0;
        if (r == 0)
            ShowMsg(624); // "Modify IPC network config success!"
        else if (error[0])
            ShowText(error);
        return;
    }
    // Only private cameras get here; for them both DNS fields are required.
    if (dns1.empty() || dns2.empty())
        return ShowMsg(621); // "DNS address not allow blank!"
    if (!m_pSearchCtrl)
        return;
    const int32_t r =
        m_pSearchCtrl->SetNetParam(row->index, reinterpret_cast<const uint8_t*>(&b), int32_t(sizeof b));
    if (r != 0) {
        // text as the system gives it
        WriteLog(kLogError, "CSettingDevInfoDlg::OnBnClickedBtnIpcModify():Modify IPC failed. error = %ld", long(r));
        return;
    }
    for (SearchResult* picked : m_lstPicked) {
        if (!picked || Field(picked->info.serial) != Field(b.serial))
            continue;
        // The clicked record already has the new values; another record with the same serial gets
        // them here.
        if (picked != row) {
            qelm::CopyBounded(picked->info.address, texts[0]);
            qelm::CopyBounded(picked->info.gateway, texts[1]);
            qelm::CopyBounded(picked->info.mask, texts[2]);
            qelm::CopyBounded(picked->info.dns1, texts[3]);
            qelm::CopyBounded(picked->info.dns2, texts[4]);
        }
        // Rearranged to the column order, with the mask before the gateway.
        const std::string cells[5] = {texts[0], texts[2], texts[1], texts[3], texts[4]};
        if (m_nCurSearchIndex < m_pResultList->GetItemCount())
            for (int c = 0; c < 5; ++c)
                m_pResultList->SetItemText(m_nCurSearchIndex, c, cells[c].c_str());
        break;
    }
    ShowMsg(624); // "Modify IPC network config success!"
}

// Fills the five fields from the search control; values 1 to 4 are mask, gateway, DNS 1 and DNS 2.
// Nothing is sent to a camera until the modify button is used.
void CSettingDevInfoDlg::OnBnClickedBtnAutoObtain()
{
    if (!m_pSearchCtrl)
        return;
    SetDlgItemText(IDC_EDIT_IP, m_pSearchCtrl->GetLocalNetInfo().c_str());
    SetDlgItemText(IDC_EDIT_MASK, m_pSearchCtrl->GetNetValue(1).c_str());
    SetDlgItemText(IDC_EDIT_GATEWAY, m_pSearchCtrl->GetNetValue(2).c_str());
    SetDlgItemText(IDC_EDIT_DNS1, m_pSearchCtrl->GetNetValue(3).c_str());
    SetDlgItemText(IDC_EDIT_DNS2, m_pSearchCtrl->GetNetValue(4).c_str());
}

// Changes the addresses of all checked cameras in one go, through m_runModifyIp when it is set and
// otherwise through the dialog. Both report how many were done.
void CSettingDevInfoDlg::OnBnClickedBtnBatchModifyIp()
{
    std::list<DeviceInfo> entries;
    for (int i = 0; i < m_pResultList->GetItemCount(); ++i) {
        // Unchecked rows and rows without a record are passed over alike.
        const SearchResult* r = m_pResultList->GetCheck(i) ? RowRecord(i) : nullptr;
        if (!r)
            continue;
        // Only a carrier for the search index and the raw block; its other fields stay zero and it
        // never enters the device list.
        DeviceInfo e{};
        e.SearchIndex = r->index;
        std::memcpy(e.SearchRecord, &r->info, sizeof r->info);
        entries.push_back(e);
    }
    if (entries.empty())
        return ShowMsg(635); // "Please select the modify device!"
    int done = 0;
    const int total = static_cast<int>(entries.size());
    if (m_runModifyIp) {
        done = m_runModifyIp(entries);
    } else {
        CModifyIPDlg dlg(this);
        // The dialog needs the entries and the control before it runs.
        dlg.SetDevList(entries);
        dlg.SetSearchCtrl(m_pSearchCtrl);
        dlg.DoModal();
        done = dlg.Done();
    }
    if (done >= total)
        return ShowMsg(1503); // "IP modification done, please search again!"
    // Fewer free addresses than cameras: say how many were changed.
    std::string text = LoadResString(1650); // "Changed the addresses of %d of %d devices (no..."
    // Each pass fills the first "%d" still left, so done must come before total: 3 and 5 read as 3
    // of 5. A text without the mark is left as it is.
    for (int value : {done, total})
        if (const std::size_t at = text.find("%d"); at != std::string::npos)
            text.replace(at, 2, std::to_string(value));
    ShowText(text);
}
