// The relay server's request handlers: login check, device list, PTZ,
// presets and record search; live video and the sessions live in their own
// files and are reached from the dispatch at the end.
#include "relay/relay_server.h"

#include "core/devinfo.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "devices/device_services.h"
#include "mainwnd/ipc_client_dlg.h"
#include "mainwnd/login_globals.h"
#include "mainwnd/main_hooks.h"
#include "media/control_wrappers.h"
#include "media/rec_scheme_manager.h"
#include "media/rtsp_events.h"
#include "platform/fixed_field.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "playback/dev_rec_request.h"
#include "playback/local_rec_search.h"
#include "playback/search_rec_dlg.h"
#include "ptz/ptz_texts.h"
#include "relay/live_relay_session.h"
#include "relay/relay_sessions.h"

#include <algorithm>
#include <dirent.h>
#include <map>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

namespace relaysrv {

namespace {

// Guards the two fallback values below, which are set from outside and read by LocalMac and
// SessionEndWindow when there is no main window to ask.
std::mutex g_stateLock;
std::string g_localMac;
HWND g_sessionEndWnd = nullptr;

// Reads at most max bytes, so a fixed field without a terminator is no problem. The cast to
// unsigned char matters: toupper is undefined for negative char values, which bytes above 127 can
// be.
std::string Upper(const char* s, size_t max)
{
    std::string out(s, strnlen(s, max));
    for (char& c : out)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool Eq(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// The relay name of a request record, always terminated.
std::string NameOf(const char* field) { return std::string(field, strnlen(field, kTsNameSize)); }

} // namespace

// The main window's text wins whenever the window exists; the value from SetLocalMac counts only
// without one. An empty result makes RowOfRelayName refuse every name.
std::string LocalMac()
{
    if (g_pMainDlg)
        return g_pMainDlg->LocalMac();
    std::lock_guard<std::mutex> g(g_stateLock);
    return g_localMac;
}

void SetLocalMac(const char* mac)
{
    std::lock_guard<std::mutex> g(g_stateLock);
    g_localMac = mac ? mac : "";
}

// A dialog object whose window handle is still null is passed over too, so the caller gets the
// handle set by hand, which may itself be null.
HWND SessionEndWindow()
{
    if (g_pMainDlg && g_pMainDlg->m_hWnd)
        return g_pMainDlg->m_hWnd;
    std::lock_guard<std::mutex> g(g_stateLock);
    return g_sessionEndWnd;
}

void SetSessionEndWindow(HWND hWnd)
{
    std::lock_guard<std::mutex> g(g_stateLock);
    g_sessionEndWnd = hWnd;
}

// Cuts at the first colon, so the MAC text must hold none while the address may. "A1B2:cam7" gives
// "A1B2" and "cam7". A name without a colon or with nothing before it is refused, but an empty
// address after the colon passes. On false the two buffers are left untouched.
bool SplitRelayName(const char* name, char* mac, size_t macSize, char* addr, size_t addrSize)
{
    if (!name || !mac || !addr || macSize == 0 || addrSize == 0)
        return false;
    const char* colon = std::strchr(name, ':');
    if (!colon || colon == name)
        return false;
    const size_t left = size_t(colon - name);
    const size_t right = std::strlen(colon + 1);
    // Both tests refuse equality because the terminator needs a byte as well: a 40-byte buffer
    // takes at most 39 characters.
    if (left >= macSize || right >= addrSize)
        return false;
    std::memcpy(mac, name, left);
    mac[left] = 0;
    std::memcpy(addr, colon + 1, right + 1);
    return true;
}

// The channel is read from the row's name. "Gate-12" gives 12 by the number after the last dash.
// In "Yard-Stream3" a letter follows that dash, so a video server falls through to its last digit,
// 3, while an NVR row gives 0. Renaming a row can therefore change the channel peers must ask for.
int RowChannel(const DeviceInfo& row)
{
    if (row.DevType != kDevTypeVideoServer && row.DevType != kDevTypeNvr)
        return 0;
    const size_t len = strnlen(row.DevName, sizeof row.DevName);
    const std::string name(row.DevName, len);
    const size_t dash = name.rfind('-');
    if (dash != std::string::npos && dash + 1 < name.size() && std::isdigit(static_cast<unsigned char>(name[dash + 1])))
        return std::atoi(name.c_str() + dash + 1);
    // A video server's stream rows are "<name>-Stream1".."Stream5": both
    // sides take the trailing digit.
    if (row.DevType == kDevTypeVideoServer && len > 0 && std::isdigit(static_cast<unsigned char>(name[len - 1])))
        return name[len - 1] - '0';
    return 0;
}

// Several rows may share one address. For video servers and NVRs the channel picks among them; for
// other types the first row with the address is taken and the channel is ignored. The result
// points into g_lstDevInfo itself, so it must not be kept beyond the row's life there.
DeviceInfo* FindRelayTarget(const char* addr, int channel, bool onlineOnly)
{
    if (!addr)
        return nullptr;
    for (DeviceInfo& d : g_lstDevInfo) {
        if (!Eq(d.IPAddr, addr))
            continue;
        // An NVR row with channel 0 is no target, even if the number in its name equals the
        // channel asked for.
        if (d.DevType == kDevTypeNvr && d.CurNVRChannel == 0)
            continue;
        if (onlineOnly && d.Online == 0)
            continue;
        if (d.DevType != kDevTypeVideoServer && d.DevType != kDevTypeNvr)
            return &d;
        if (RowChannel(d) == channel)
            return &d;
    }
    return nullptr;
}

// Turns a peer's "<mac>:<address>" into one of this program's own rows, or null. The MAC text is
// compared exactly, including upper and lower case, so it must be spelled as BuildDeviceList sent
// it.
DeviceInfo* RowOfRelayName(const char* name, int channel, bool onlineOnly)
{
    char mac[kTsNameSize];
    char addr[kTsNameSize];
    if (!SplitRelayName(name, mac, sizeof mac, addr, sizeof addr))
        return nullptr;
    const std::string local = LocalMac();
    if (local.empty() || local != mac)
        return nullptr; // one hop: another client's devices are not served from here
    return FindRelayTarget(addr, channel, onlineOnly);
}

// Returns 0 to accept and 1 to refuse. The cascade test comes before the credentials, so a client
// in that position refuses even a correct user and password.
int LoginCheck(const char* user, const char* digest)
{
    if (!user || !digest)
        return 1;
    // A client below a cascaded server accepts no clients of its own.
    for (const Qelm2Node& server : g_lstRelayServer) {
        // A server whose list has not arrived does not count as cascaded, so the answer can change
        // once the list is here.
        if (!server.pDevList)
            continue;
        // Type 3 marks a server entry, as BuildDeviceList writes it, and parent 0 marks the top
        // level of the list. Such an item means the parent server has a parent of its own.
        for (const RelayDevItem& item : *server.pDevList)
            if (item.Type == 3 && item.ParentIndex == 0) {
                // Guessers are checked at the name's pace and more: once a minute, with a count.
                QLOG_REPEATED("Relay login refused cascaded", kLogInfo,
                              "Relay login refused: this client has a cascaded parent");
                return 1;
            }
    }
    // The transport hands a response to its nonce, not the digest itself.
    const std::string u = Upper(user, 256);
    const std::string myUser = Upper(g_szLoginUser, sizeof g_szLoginUser);
    const std::string myPsw(g_szLoginPsw, strnlen(g_szLoginPsw, sizeof g_szLoginPsw));
    // User names are compared without regard to case, but the password goes into the digest test
    // as it is stored. The empty test comes first because otherwise an empty name from a peer
    // would equal an empty name here.
    if (myUser.empty() || u != myUser || !qelm::ts::LoginDigestMatches(digest, myPsw.c_str())) {
        // The transport's tally names the addresses; the user names a guesser makes up would flood the log.
        QLOG_REPEATED("Relay login refused", kLogInfo, "Relay login refused: user %s", user);
        return 1;
    }
    return 0;
}

namespace {

// Copies the items of one parent list reachable from key, re-numbered.
void WalkParentList(const std::list<RelayDevItem>& list, int key, int newParent, int& counter,
                    std::vector<RelayDevRecord>& out, std::set<const RelayDevItem*>& taken)
{
    // Goes depth first, so a parent is written before its children and its new number is known
    // when they need it. With counter and newParent at 10, a server item numbered 5 becomes 11
    // under 10, and an item whose parent was 5 becomes 12 under 11. Items whose chain of parents
    // does not lead to key are left out.
    for (const RelayDevItem& item : list) {
        if (item.ParentIndex != key || taken.count(&item))
            continue;
        taken.insert(&item); // a list naming itself as its parent ends here
        RelayDevRecord rec{};
        qelm::ts::PackRelayDevItem(item, "", &rec);
        // The new numbers go into the packed copy only. The item keeps the numbers its own server
        // gave it, which the recursion below still needs to find the children.
        rec.ParentIndex = newParent;
        rec.Index = ++counter;
        out.push_back(rec);
        if (item.Type == 3)
            WalkParentList(list, item.Index, rec.Index, counter, out, taken);
    }
}

} // namespace

// Builds one flat list: own devices first, then each parent server followed by its tree. One
// counter runs through all of it, so numbers are unique and 0 stays free to mean "no parent". With
// two own devices and a server that lists one device, the devices get 1 and 2, the server 3, and
// its device 4 with parent 3.
std::vector<RelayDevRecord> BuildDeviceList()
{
    const std::string mac = LocalMac();
    std::vector<RelayDevRecord> items;
    int counter = 0;
    if (mac.empty() && !g_lstDevInfo.empty())
        // Names without a MAC part reach no device: every peer leaves them out.
        QLOG_REPEATED("Relay device list without MAC text", kLogError,
                      "Relay device list: this program has no MAC text (no network card found), so peers cannot "
                      "play its devices; start it with QELM2_MAC");
    {
        for (const DeviceInfo& d : g_lstDevInfo) {
            if (d.DevType == kDevTypeDecoder || d.DevType == kDevTypeMultiDecoder)
                continue;
            // A peer names the row "<mac>:<address>" in 40 bytes.
            if (mac.size() + 1 + strnlen(d.IPAddr, sizeof d.IPAddr) >= kTsNameSize) {
                // At each peer's ask for the list: once a minute per device.
                QLOG_REPEATED(("Relay device list name " + std::string(d.DevName)).c_str(), kLogError,
                              "Relay device list: the name of %s does not fit, left out", d.DevName);
                // The counter has not moved yet, so a row left out makes no gap in the numbers.
                // With a 12-character MAC text, an address of 27 characters is already too long:
                // 12 + 1 + 27 is 40, and the terminator needs the last byte.
                continue;
            }
            RelayDevItem item;
            item.Type = d.DevType;
            qelm::CopyZeroFilled(item.Ip, d.IPAddr);
            qelm::CopyZeroFilled(item.DevName, d.DevName);
            qelm::CopyZeroFilled(item.Mac, mac.c_str());
            item.ParentIndex = 0;
            item.Index = ++counter;
            // Offline is 0 whatever the recording flag says; an online row is 3 while the flag is
            // set and 1 otherwise.
            item.State = d.Online == 0 ? 0 : (d.RecFlag ? 3 : 1);
            // Only the exact text "cif" gives 0. Any other text, an empty one or "CIF" included,
            // gives 1.
            item.StreamFlag = std::strcmp(d.DefRes, "cif") != 0 ? 1 : 0;
            RelayDevRecord rec{};
            qelm::ts::PackRelayDevItem(item, d.DevSN, &rec);
            items.push_back(rec);
        }
        for (const Qelm2Node& server : g_lstRelayServer) {
            RelayDevItem entry;
            entry.Type = 3;
            qelm::CopyZeroFilled(entry.Ip, server.IPAddr);
            qelm::CopyZeroFilled(entry.DevName, server.DevName);
            entry.Index = ++counter;
            RelayDevRecord rec{};
            qelm::ts::PackRelayDevItem(entry, "", &rec);
            items.push_back(rec);
            // A server without a list is still sent as an entry, just with nothing below it.
            if (server.pDevList) {
                // The set is new for each server because it only has to stop loops and repeats
                // within one list. The walk starts at key 0, the top level of that list, and hangs
                // those items under the server's entry.
                std::set<const RelayDevItem*> taken;
                WalkParentList(*server.pDevList, 0, entry.Index, counter, items, taken);
            }
        }
    }
    return items;
}

// Returns the number of records sent. Running out of memory while building is caught so that the
// peer still gets an answer, with status 1 and no records; the return value is then 0, as for an
// empty list.
int AnswerDeviceList(int handle)
{
    std::vector<RelayDevRecord> items;
    try {
        items = BuildDeviceList();
    } catch (const std::bad_alloc&) {
        TS_RspDeviceList(1, handle, nullptr, 0);
        return 0;
    }
    // Only what was filled goes out: unreached items leave no empty slots.
    TS_RspDeviceList(0, handle, items.empty() ? nullptr : items.data(), int(items.size()));
    return int(items.size());
}

// Accepts a time with or without seconds: "2026-3-5 14:07:30" fills all eight parts, and
// "2026/03/05 14:07" takes 0 for the seconds. The outputs are written only on success, so a caller
// must not read them after false.
bool ParseRequestTime(const char* text, size_t size, int* y, int* mo, int* d, int* h, int* mi, int* s)
{
    const std::string t(text, strnlen(text, size));
    int Y = 0, M = 0, D = 0, H = 0, N = 0, S = 0;
    char sep1 = 0, sep2 = 0;
    int used = 0;
    int n = std::sscanf(t.c_str(), "%4d%c%2d%c%2d %2d:%2d:%2d%n", &Y, &sep1, &M, &sep2, &D, &H, &N, &S, &used);
    // %n stores how many characters were used and is not part of the count. Comparing it with the
    // length refuses trailing text such as "14:07:30x".
    if (n == 8 && size_t(used) != t.size())
        return false;
    // The first attempt stops early when the seconds are absent, so the text is read again with
    // the shorter pattern. The length test keeps half-written seconds out: "14:07:" matches seven
    // parts but leaves the last colon unused.
    if (n != 8) {
        used = 0;
        S = 0;
        n = std::sscanf(t.c_str(), "%4d%c%2d%c%2d %2d:%2d%n", &Y, &sep1, &M, &sep2, &D, &H, &N, &used);
        if (n != 7 || size_t(used) != t.size())
            return false;
    }
    // %c takes any character, so the separators are checked here. Both must be the same dash or
    // slash; "2026-03/05" is refused.
    if (sep1 != sep2 || (sep1 != '-' && sep1 != '/'))
        return false;
    // The lower bounds are needed too, since %2d also reads a signed number such as "-5".
    if (Y < 1970 || Y > 9999 || M < 1 || M > 12 || D < 1 || D > 31 || H > 23 || N > 59 || S > 59 || H < 0 ||
        N < 0 || S < 0)
        return false;
    *y = Y, *mo = M, *d = D, *h = H, *mi = N, *s = S;
    return true;
}

// A null row is allowed, so the result of a lookup can be passed straight in. True means that the
// text was handed to the PTZ control, not that the device obeyed.
bool SendPtzAdvance(DeviceInfo* row, int code)
{
    if (!row || !row->pAuxPtzCtrl)
        return false;
    const std::string text = ptztext::RelayAdvanceText(code);
    row->pAuxPtzCtrl->PtzControl(row->AuxPtzId, text.c_str());
    return true;
}

} // namespace relaysrv

namespace {

using namespace relaysrv;

// Gives a request record back to the library. The handlers below call it as their last step on
// every path, because they read the record's fields until then.
void ReleaseRec(void* rec)
{
    if (rec)
        TS_Delete(rec, TS_DELETE_RECORD);
}

// The row is looked up with onlineOnly false, so a device marked offline is tried as well. A name
// that leads to no row, or a row without PTZ control, drops the command without an answer to the
// peer.
void OnPtz(TsPtzRequest* req)
{
    DeviceInfo* row = RowOfRelayName(NameOf(req->szName).c_str(), req->nChannel, false);
    if (row && row->pAuxPtzCtrl) {
        const std::string text = ptztext::RelayDirectionText(req->nCode, req->nPanSpeed, req->nTiltSpeed);
        row->pAuxPtzCtrl->PtzControl(row->AuxPtzId, text.c_str());
    }
    ReleaseRec(req);
}

// Only passes the question on to the device; nothing is sent back to the peer from here.
void OnPresetListReq(TsNameRecord* req)
{
    DeviceInfo* row = RowOfRelayName(NameOf(req->szName).c_str(), req->nChannel, false);
    if (row && row->pAuxPtzCtrl)
        row->pAuxPtzCtrl->PtzControl(row->AuxPtzId, ptztext::PresetListRequest().c_str());
    ReleaseRec(req);
}

void OnPtzAdvance(TsPtzAdvanceRequest* req)
{
    SendPtzAdvance(RowOfRelayName(NameOf(req->szName).c_str(), req->nChannel, false), req->nCode);
    ReleaseRec(req);
}

void OnPreset(TsPresetRecord* req)
{
    DeviceInfo* row = RowOfRelayName(NameOf(req->szName).c_str(), req->nChannel, false);
    if (row) {
        const std::string command(req->szText, strnlen(req->szText, sizeof req->szText));
        // An NVR serves several channels behind one address, so its command gets the channel
        // prefix. The prefix is added before the size test and counts towards the limit.
        std::string text = row->DevType == kDevTypeNvr ? ptztext::NvrPrefix(row->CurNVRChannel) + command : command;
        if (text.size() >= kTsPresetTextSize) {
            // A cut command would be another command.
            QLOG_REPEATED(("Relay preset text " + std::string(row->DevName)).c_str(), kLogError,
                          "Relay preset for %s: text of %zu bytes dropped", row->DevName, text.size());
        } else if (row->VisitMod == 3) {
            // With VisitMod 3 the command travels over the RTSP streams that are open. A slot
            // without a stream or pull control is skipped, and when neither is usable nothing is
            // sent: the PTZ control is not tried instead.
            for (CRtspEvents* sink : {row->pRtspEvent1, row->pRtspEvent2})
                if (sink && sink->GetStreamId() != 0 && sink->GetPullCtrl())
                    sink->GetPullCtrl()->SendPtzCommand(sink->GetStreamId(), text.c_str());
        } else if (row->pAuxPtzCtrl) {
            row->pAuxPtzCtrl->PtzControl(row->AuxPtzId, text.c_str());
        }
    }
    ReleaseRec(req);
}

// --- record search ---------------------------------------------------------------

// The plan's folders searched for an address: the first plan holding a member
// with it, its members with it up to the first that is not a video server.
struct LocalSearchJob {
    std::vector<std::string> devFolders;
    std::vector<std::string> storage;
};

bool FindSearchJob(const char* addr, LocalSearchJob& job)
{
    // Held while the plans and their member pointers are walked. The job receives strings, not
    // pointers, so the slow search on disk can run after the lock is released.
    qelm::CsLock lock(g_csDevList);
    for (const RecScheme* plan : g_lstRecSchemeInfo) {
        if (!plan)
            continue;
        bool any = false;
        for (const DeviceInfo* m : plan->lstDev) {
            if (!m || !Eq(m->IPAddr, addr))
                continue;
            any = true;
            job.devFolders.push_back(RecDeviceFolderName(*m));
            // A video server has one row per stream, each adding its own folder, so the loop goes
            // on for it. For other types one row is enough.
            if (m->DevType != kDevTypeVideoServer)
                break;
        }
        if (any) {
            for (const char* p : {plan->StoragePath1, plan->StoragePath2, plan->StoragePath3})
                if (p[0])
                    job.storage.emplace_back(p);
            return true;
        }
    }
    // Without a plan for the address the search finds no rows, and OnSearch reports that to the
    // peer as a failure.
    return false;
}

// Numbered sub-folders ("2026", "3") of a folder.
std::vector<int> NumberedFolders(const std::string& folder)
{
    std::vector<int> out;
    DIR* dir = opendir(folder.c_str());
    // A folder that does not exist is an ordinary case here and gives an empty list.
    if (!dir)
        return out;
    while (const dirent* e = readdir(dir)) {
        const char* n = e->d_name;
        // Skips "." and "..", names over four characters and names with a leading zero. Callers
        // rebuild the path from the number, so "03" would turn into "3" and point to another
        // folder.
        if (!*n || *n == '0' || std::strlen(n) > 4 || !std::all_of(n, n + std::strlen(n), ::isdigit))
            continue;
        out.push_back(std::atoi(n));
    }
    closedir(dir);
    return out;
}

// The day folders under base between two dates (YYYYMMDD), visiting only
// what exists: a span of years costs nothing.
std::vector<int> ExistingDays(const std::string& base, int fromDate, int toDate)
{
    std::vector<int> out;
    for (int y : NumberedFolders(base)) {
        if (y < fromDate / 10000 || y > toDate / 10000)
            continue;
        const std::string yDir = base + std::to_string(y) + "/";
        for (int m : NumberedFolders(yDir)) {
            // Dividing the date 20251230 by 100 gives 202512, which compares with year and month
            // joined. The test against 12 is not covered by the range: between 20251230 and
            // 20260102 a folder "99" would give 202599, which lies between 202512 and 202601. The
            // day test against 31 below has the same reason.
            if (m > 12 || y * 100 + m < fromDate / 100 || y * 100 + m > toDate / 100)
                continue;
            for (int d : NumberedFolders(yDir + std::to_string(m) + "/")) {
                const int date = (y * 100 + m) * 100 + d;
                if (d <= 31 && date >= fromDate && date <= toDate)
                    out.push_back(date);
            }
        }
    }
    // readdir gives folders in no fixed order, so the days are sorted at the end.
    std::sort(out.begin(), out.end());
    return out;
}

void SearchLocalRecForRelay(const char* addr, const recsearch::ByFileFilter& filter, std::list<RecFileItem>& out)
{
    LocalSearchJob job;
    if (!FindSearchJob(addr, job))
        return;
    // Stays empty for a kind that has no folder, and the search then finds nothing.
    std::vector<int> kinds;
    if (filter.kind == recsearch::kKindAll)
        kinds = {recsearch::kKindSchedule, recsearch::kKindIO, recsearch::kKindMotion};
    else if (recsearch::KindFolder(filter.kind))
        kinds = {filter.kind};
    // The keys have the form YYYYMMDDHHMMSS, so dividing by 1000000 drops the time of day:
    // 20260305140730 becomes 20260305.
    const int fromDate = int(filter.startKey / 1000000), toDate = int(filter.endKey / 1000000);
    for (const std::string& devFolder : job.devFolders) {
        // Days in order, then storage path, then kind.
        struct Folder {
            std::string path;
            std::string root;
        };
        // Keyed by date, so the files of one day stand together even when they lie on different
        // storage paths. The map is made anew for each device folder, so with several folders the
        // days start over for each.
        std::map<int, std::vector<Folder>> days;
        for (const std::string& sp : job.storage) {
            const std::string root = qelm::ResolveDrivePath(sp);
            for (int kind : kinds) {
                const std::string base = qelm::MakePath("%s\\%s\\Local\\%s\\", RecordRootFolder(sp.c_str()).c_str(),
                                                        devFolder.c_str(), recsearch::KindFolder(kind));
                // The date is taken apart again without leading zeros, the only form
                // NumberedFolders lets through: 20260305 becomes "2026/3/5/".
                for (int date : ExistingDays(base, fromDate, toDate))
                    days[date].push_back({base + std::to_string(date / 10000) + "/" + std::to_string(date / 100 % 100) +
                                              "/" + std::to_string(date % 100) + "/",
                                          root});
            }
        }
        for (const auto& [date, folders] : days)
            for (const Folder& f : folders) {
                // AVI and MP4 alike: the sessions read both, as the day map counts both.
                recsearch::FindRecFile(f.path, date / 10000, date / 100 % 100, date % 100, filter, out, f.root);
            }
    }
}

// Only sends the question; the recordings arrive later. True means that the write was accepted.
// The first row with this address and a PTZ control carries the request, whatever its type or
// channel, and auxPtzId receives the id it was sent under.
bool QueryNvrRecForRelay(const char* addr, const recsearch::ByFileFilter& filter, int page, int32_t* auxPtzId)
{
    DeviceInfo* row = nullptr;
    for (DeviceInfo& d : g_lstDevInfo)
        if (Eq(d.IPAddr, addr) && d.pAuxPtzCtrl) {
            row = &d;
            break;
        }
    if (!row)
        return false;
    recsearch::FileSearchForm form;
    form.recordType = filter.kind;
    // Writes a key as date and time: 20260305140730 becomes "20260305 14:07:30". Each remainder by
    // 100 cuts out one pair of digits.
    auto keyText = [](int64_t key) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%08lld %02lld:%02lld:%02lld", (long long)(key / 1000000),
                      (long long)(key / 10000 % 100), (long long)(key / 100 % 100), (long long)(key % 100));
        return std::string(buf);
    };
    form.startTime = keyText(filter.startKey);
    form.endTime = keyText(filter.endKey);
    form.mediaType = filter.media;
    form.streamIndex = filter.stream;
    form.minSize = std::to_string(filter.minSize);
    form.maxSize = std::to_string(filter.maxSize);
    const std::string text = recsearch::BuildFileSearchRequest(form, page);
    *auxPtzId = row->AuxPtzId;
    return row->pAuxPtzCtrl->WriteAUXStringEx(row->AuxPtzId, "SYSTEM_CONTROL_MESSAGE", 1021, 0, text.c_str()) == 0;
}

void OnSearch(TsSearchRequest* req, int handle)
{
    // The one way to refuse: status 1, no rows and no text. The peer gets the same answer for a
    // bad request, a foreign name and an empty result.
    auto fail = [&] { TS_RspReplaySearch(1, req->nPeer, handle, req, req->nMedia, req->nSource, 0, nullptr); };
    recsearch::ByFileFilter filter;
    filter.stream = req->nStream == 2 ? 0 : req->nStream == 1 ? 1 : 2;
    filter.media = req->nMedia == 3 ? 0 : req->nMedia == 1 ? 1 : 2;
    // The peer counts kinds from 1 and the filter from 0. A request with 0 becomes -1 and one with
    // 5 becomes 4, and the range test below refuses both.
    filter.kind = req->nKind - 1;
    // The peer's -2 becomes the filter's -1; other sizes pass unchanged.
    filter.minSize = req->llMinSize == -2 ? -1 : req->llMinSize;
    filter.maxSize = req->llMaxSize == -2 ? -1 : req->llMaxSize;
    int y, mo, d, h, mi, s;
    bool ok = ParseRequestTime(req->szStart, sizeof req->szStart, &y, &mo, &d, &h, &mi, &s);
    if (ok)
        filter.startKey = recsearch::TimeKey(y, mo, d, h, mi, s);
    // The end is parsed only if the start was good, and the six numbers are used only after a
    // success, since a failed parse leaves them unset.
    ok = ok && ParseRequestTime(req->szEnd, sizeof req->szEnd, &y, &mo, &d, &h, &mi, &s);
    if (ok)
        filter.endKey = recsearch::TimeKey(y, mo, d, h, mi, s);
    char mac[kTsNameSize], addr[kTsNameSize];
    const std::string name = NameOf(req->szName);
    // Equal start and end are allowed; only a reversed span is refused.
    if (!ok || filter.kind < 0 || filter.kind > 3 || filter.startKey > filter.endKey) {
        QLOG_REPEATED("Relay search refused", kLogError, "Relay search of %s refused: bad span or kind", name.c_str());
        fail();
    } else if (!SplitRelayName(name.c_str(), mac, sizeof mac, addr, sizeof addr) || LocalMac() != mac) {
        fail();
    } else if (req->nSource == 1) {
        // Source 1 is answered at once from this program's own disks. Other sources go to the
        // device and are answered later through the search page.
        std::list<RecFileItem> rows;
        SearchLocalRecForRelay(addr, filter, rows);
        std::string text;
        if (rows.empty() || !recsearch::BuildRelayAnswerText(rows, text) || text.empty())
            fail();
        else
            TS_RspReplaySearch(0, req->nPeer, handle, req, req->nMedia, req->nSource, int(rows.size()),
                               text.c_str());
    } else {
        int32_t auxPtzId = 0;
        auto* page = g_pMainDlg ? dynamic_cast<CSearchRecDlg*>(g_pMainDlg->Page("CSearchRecDlg")) : nullptr;
        // The order matters: without a page no query goes out, as there would be nothing to queue
        // it on. The id filled in by the query is handed to the page together with the peer's
        // handle.
        if (page && QueryNvrRecForRelay(addr, filter, req->nPage, &auxPtzId))
            page->QueueRelaySearch(req, handle, auxPtzId);
        else
            fail();
    }
    ReleaseRec(req);
}

// Answers with status 0 in every case. If the date or name is refused, no search runs: the map
// goes back without results, and a bad date is replaced by 1 January 1970.
void OnSearchByDate(TsSearchByDateRequest* req, int handle)
{
    RecDayMap map;
    map.wYear = uint16_t(req->nYear);
    map.wMonth = uint16_t(req->nMonth);
    map.byDay = uint8_t(req->nDay);
    map.nChannel = req->nChannel;
    char mac[kTsNameSize], addr[kTsNameSize];
    const std::string name = NameOf(req->szName);
    // Tests the request's own numbers, not the narrower fields of the map: a day of 257 would have
    // become 1 in the byte and passed.
    const bool dateOk = req->nYear >= 1970 && req->nYear <= 9999 && req->nMonth >= 1 && req->nMonth <= 12 &&
                        req->nDay >= 1 && req->nDay <= 31;
    // An address that does not fit the key with its terminator skips the search; a shortened one
    // could match another device.
    if (dateOk && SplitRelayName(name.c_str(), mac, sizeof mac, addr, sizeof addr) && LocalMac() == mac &&
        std::strlen(addr) < sizeof map.szKey) {
        std::memcpy(map.szKey, addr, std::strlen(addr) + 1);
        recsearch::SearchLocalRecByDate(map);
    }
    // tm counts years from 1900 and months from 0, so March 2026 is 126 and 2. The -1 lets mktime
    // work out daylight saving, and the result is local midnight of that day.
    std::tm day{};
    day.tm_year = (dateOk ? req->nYear : 1970) - 1900;
    day.tm_mon = (dateOk ? req->nMonth : 1) - 1;
    day.tm_mday = dateOk ? req->nDay : 1;
    day.tm_isdst = -1;
    const int64_t date = int64_t(std::mktime(&day));
    TS_RspReplaySearchByDate(0, req->nPeer, handle, req, req->nChannel, map.szMinuteMap, date);
    ReleaseRec(req);
}

} // namespace

// Runs one library message and returns true when it was dealt with, so that the caller can offer
// others elsewhere. In most requests w is the record and l the handle for the answer. The login
// check differs: both are texts, and its verdict goes back through result, which no other case
// writes.
bool HandleRelayServerMessage(UINT msg, WPARAM w, LPARAM l, LRESULT* result)
{
    const int handle = int(l);
    switch (msg) {
    case WM_TS_LOGIN_CHECK: {
        const int r = LoginCheck(reinterpret_cast<const char*>(w), reinterpret_cast<const char*>(l));
        if (result)
            *result = r;
        return true;
    }
    case WM_TS_DEVLIST_REQ:
        AnswerDeviceList(handle);
        return true;
    case WM_TS_VIDEO_REQ:
        OnLiveRelayRequest(reinterpret_cast<TsVideoRequest*>(w), handle);
        return true;
    case WM_TS_VIDEO_CLOSE:
        OnLiveRelayClose(reinterpret_cast<TsVideoRequest*>(w), int(l));
        return true;
    case WM_TS_VIDEO_REQ_END:
        OnLiveRelayRequestEnd(reinterpret_cast<TsVideoRequest*>(w), handle);
        return true;
    case WM_TS_PTZ:
        OnPtz(reinterpret_cast<TsPtzRequest*>(w));
        return true;
    case WM_TS_PRESET_LIST_REQ:
        OnPresetListReq(reinterpret_cast<TsNameRecord*>(w));
        return true;
    case WM_TS_PRESET:
        OnPreset(reinterpret_cast<TsPresetRecord*>(w));
        return true;
    case WM_TS_PTZ_ADVANCE:
        OnPtzAdvance(reinterpret_cast<TsPtzAdvanceRequest*>(w));
        return true;
    case WM_TS_SEARCH:
        OnSearch(reinterpret_cast<TsSearchRequest*>(w), handle);
        return true;
    case WM_TS_SEARCH_BYDATE:
        OnSearchByDate(reinterpret_cast<TsSearchByDateRequest*>(w), handle);
        return true;
    // Replay and download belong to the sessions. Start, control and end messages go there with w
    // and l unchanged, and the session code decides whether they count as handled.
    case WM_TS_REPLAY_START:
    case WM_TS_REPLAY_CTRL:
    case WM_TS_REPLAY_SEEK:
    case WM_TS_REPLAY_SPEED:
    case WM_TS_DLOAD_START:
    case WM_TS_DLOAD_STOP:
    case WM_TS_REPLAY_BYDATE_START:
    case WM_TS_REPLAY_BYDATE_CTRL:
    case WM_TS_REPLAY_BYDATE_SEEK:
    case WM_TS_REPLAY_BYDATE_SPEED:
    case WM_REPLAY_END:
    case WM_DOWNLOAD_END:
    case WM_REPLAY_BYDATE_END:
        return HandleRelaySessionMessage(msg, w, l);
    default:
        return false;
    }
}
