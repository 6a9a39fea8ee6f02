// The relay client: logins to parent relay servers, their device lists, the
// lost connection, channel states, and the answers of the relay library
// handed to panes, the PTZ panel, the alarm list and the record search page.
#include "relay/relay_client.h"
#include "relay/parent_list.h"

#include "core/config_store.h"
#include "core/devinfo.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "devices/dev_tree.h"
#include "liveview/video_manager_dlg.h"
#include "liveview/video_wnd.h"
#include "mainwnd/ipc_client_dlg.h"
#include "mainwnd/main_pages.h"
#include "media/relay_stream_player.h"
#include "media/sink_targets.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "platform/netguard.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "playback/search_rec_dlg.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <tinyxml.h>

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace {

// A relay name's longest text ("%s:%s" of a MAC text and an address).
constexpr std::size_t kRelayNameMax = 259;

constexpr const char* kVssTemplate = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<VssList>\n</VssList>";

bool Same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// The pending list and its lock.
std::mutex g_csPendingRelayLogin;
std::list<Qelm2Node> g_lstPendingRelayLogin;

// The record search page the library threads reach, and its lock.
std::mutex g_csRelayPage;
CSearchRecDlg* g_pRelayPage = nullptr;

bool MainClosing()
{
    return !g_pMainDlg || g_pMainDlg->IsClosing();
}

// Splits a relay name at its first ':' into MAC and address.
bool SplitNameToMacIp(const char* name, std::string& mac, std::string& ip)
{
    if (!name)
        return false;
    const char* colon = std::strchr(name, ':');
    if (!colon || colon == name)
        return false;
    mac.assign(name, colon);
    ip.assign(colon + 1);
    return true;
}

// Every answer of a parent names its channel "MAC:address" and is read here.
// A name without a MAC part names no channel the trees list (such channels
// are left out, their cause on the parent's row); what is dropped is said
// once a minute per kind of answer.
bool ReadAnswerName(const char* field, size_t size, const char* what, std::string& mac, std::string& ip)
{
    const std::string name(field, strnlen(field, size));
    if (SplitNameToMacIp(name.c_str(), mac, ip))
        return true;
    QLOG_REPEATED((std::string("Relay answer without MAC part ") + what).c_str(), kLogError,
                  "Relay %s for \"%s\" dropped: the name has no MAC part (its server has no MAC text; start it "
                  "with QELM2_MAC)",
                  what, name.c_str());
    return false;
}

std::string RelayNameOf(const RelayDevItem& e)
{
    char name[260];
    std::snprintf(name, sizeof name, "%s:%s", e.Mac, e.Ip);
    return name;
}

std::string ResolveV4(const char* host)
{
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) == 1)
        return host;
    if (!qelm::NetAllowedHost(host, "CQelm2Login::Run()"))
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return {};
    const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr);
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    freeaddrinfo(res);
    return text;
}

std::vector<CVideoManagerDlg*> AllGrids()
{
    std::vector<CVideoManagerDlg*> grids;
    if (!g_pMainDlg)
        return grids;
    if (CVideoManagerDlg* m = g_pMainDlg->MainGrid())
        grids.push_back(m);
    for (const MonitorInfo& mi : g_pMainDlg->Monitors())
        if (mi.pVideoManager)
            grids.push_back(mi.pVideoManager);
    return grids;
}

void ShowMainMsg(const std::string& text)
{
    if (g_pMainDlg)
        if (CResMsgDlg* box = g_pMainDlg->MsgDlg())
            box->ShowMsg(text.c_str(), CResMsgDlg::MODE_INFO);
}

void Reload()
{
    if (g_pMainDlg)
        g_pMainDlg->ReloadDevTrees();
}

// A pane shows relay video of entry (same MAC and address).
bool ShowsEntry(CVideoWnd* p, const RelayDevItem& e)
{
    return p && p->IsRelayOn() && Same(p->RelayCopy().Mac, e.Mac) && Same(p->RelayCopy().Ip, e.Ip);
}

// The player leaves its registration before it goes.
void DropPlayer(RelayDevItem& e, int streamType, int channel)
{
    if (!e.pPlayer)
        return;
    const std::string name = RelayNameOf(e);
    TS_SetRealDataCallback(nullptr, name.c_str(), streamType, channel, nullptr);
    e.pPlayer->Close();
    delete e.pPlayer;
    e.pPlayer = nullptr;
}

class CRelayLoginWorker : public MainWorker {
public:
    CRelayLoginWorker(HWND owner, unsigned intervalMs) : m_owner(owner), m_interval(intervalMs)
    {
        m_running = true;
        m_thread = std::thread([this] { Run(); });
        // The main window reads the thread's id at once.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_tid.load() != 0; });
    }
    ~CRelayLoginWorker() override { Stop(); }
    unsigned long ThreadId() const override { return m_tid.load(); }
    bool IsRunning() const override { return m_running.load(); }
    void Stop() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            m_thread.join();
    }

private:
    void Run()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const unsigned long id = GetCurrentThreadId();
            m_tid = id ? id : 1;
        }
        m_cv.notify_all();
        auto last = std::chrono::steady_clock::now() - std::chrono::milliseconds(m_interval);
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= std::chrono::milliseconds(m_interval)) {
                last = now;
                lock.unlock();
                qelm::relay::RelayLoginPass(m_owner);
                lock.lock();
                continue;
            }
            // Asleep until the next pass is due or a stop.
            m_cv.wait_until(lock, last + std::chrono::milliseconds(m_interval), [this] { return m_stop; });
        }
        m_running = false;
    }

    HWND m_owner;
    unsigned m_interval;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::atomic<unsigned long> m_tid{0};
    std::atomic<bool> m_running{false};
};

void PostLoginRecord(HWND owner, UINT msg, const Qelm2Node& node)
{
    auto* rec = new Qelm2Node(node);
    rec->pDevList = nullptr;
    if (!PostMessage(owner, msg, reinterpret_cast<WPARAM>(rec), 0))
        delete rec;
}

} // namespace

// ---------------------------------------------------------------------------
// Logins

int CQelm2Login::Run()
{
    const std::string path = ConfigFilePath("VssInfo.xml");
    TiXmlDocument doc;
    const qelm::cfg::LoadResult loaded = qelm::cfg::LoadXmlFile(path, doc);
    if (loaded != qelm::cfg::LoadResult::Ok || !doc.RootElement()) {
        // The exact text: a padded block is not an XML file for every reader.
        std::string kept;
        qelm::cfg::ReplaceWithTemplate(path, loaded, kVssTemplate, &kept);
        QLOG(kLogInfo, "%s created%s%s", path.c_str(), kept.empty() ? "" : ", damaged file kept as ", kept.c_str());
    } else {
        for (const TiXmlElement* e = doc.RootElement()->FirstChildElement(); e; e = e->NextSiblingElement()) {
            Qelm2Node node;
            qelm::cfg::CopyField(node.DevName, 256, qelm::cfg::Attr(e, "DevName"), "DevName");
            qelm::cfg::CopyField(node.IPAddr, 256, qelm::cfg::Attr(e, "IPAddr"), "IPAddr");
            qelm::cfg::CopyField(node.LoginName, 260, qelm::cfg::Attr(e, "LoginName"), "LoginName");
            qelm::cfg::CopyField(node.Password, sizeof node.Password, qelm::cfg::Attr(e, "Password"), "Password");
            node.nPort = qelm::cfg::ParseDecimal(qelm::cfg::Attr(e, "nPort").c_str());
            const std::string addr = ResolveV4(node.IPAddr);
            if (addr.empty()) {
                // Retried like a refused login: a name that resolves later is not lost.
                QLOG(kLogError, "cannot resolve %s, retried later", node.IPAddr);
                PostLoginRecord(m_hOwner, WM_VSS_LOGIN_FAILED, node);
                continue;
            }
            node.LoginId = TS_Login(addr.c_str(), node.nPort, node.LoginName, node.Password);
            QLOG(kLogInfo, "login %s:%d -> %d", addr.c_str(), node.nPort, node.LoginId);
            PostLoginRecord(m_hOwner, node.LoginId != 0 ? WM_VSS_LOGIN_OK : WM_VSS_LOGIN_FAILED, node);
        }
    }
    PostMessage(m_hOwner, WM_VSS_LOGIN_OK, 0, 1);
    return 0;
}

namespace qelm::relay {

int AddPendingRelayLogin(const Qelm2Node* node)
{
    if (!node)
        return -1;
    std::lock_guard<std::mutex> lock(g_csPendingRelayLogin);
    for (const Qelm2Node& p : g_lstPendingRelayLogin)
        if (Same(p.IPAddr, node->IPAddr) && p.nPort == node->nPort)
            return 0;
    Qelm2Node copy = *node;
    copy.pDevList = nullptr;
    g_lstPendingRelayLogin.push_back(copy);
    return 0;
}

int RemovePendingRelayLogin(const Qelm2Node* node)
{
    if (!node)
        return -1;
    std::lock_guard<std::mutex> lock(g_csPendingRelayLogin);
    for (auto it = g_lstPendingRelayLogin.begin(); it != g_lstPendingRelayLogin.end(); ++it)
        if (Same(it->IPAddr, node->IPAddr) && it->nPort == node->nPort) {
            g_lstPendingRelayLogin.erase(it);
            return 0;
        }
    return -2;
}

std::vector<Qelm2Node> PendingRelayLogins()
{
    std::lock_guard<std::mutex> lock(g_csPendingRelayLogin);
    return {g_lstPendingRelayLogin.begin(), g_lstPendingRelayLogin.end()};
}

void ClearPendingRelayLogins()
{
    std::lock_guard<std::mutex> lock(g_csPendingRelayLogin);
    g_lstPendingRelayLogin.clear();
}

void RelayLoginPass(HWND owner)
{
    for (Qelm2Node node : PendingRelayLogins()) {
        const std::string addr = ResolveV4(node.IPAddr);
        if (addr.empty())
            continue;
        const int id = TS_Login(addr.c_str(), node.nPort, node.LoginName, node.Password);
        if (id <= 0)
            continue;
        // Deleted on the device page while this pass logged in: it stays gone.
        if (RemovePendingRelayLogin(&node) != 0) {
            QLOG(kLogInfo, "%s:%d deleted meanwhile, logged out", addr.c_str(), node.nPort);
            TS_LoginOut(id);
            continue;
        }
        QLOG(kLogInfo, "login %s:%d again -> %d", addr.c_str(), node.nPort, id);
        node.LoginId = id;
        PostLoginRecord(owner, WM_VSS_LOGIN_OK, node);
    }
}

std::unique_ptr<MainWorker> StartRelayLoginWorker(HWND owner, unsigned intervalMs)
{
    return std::make_unique<CRelayLoginWorker>(owner, intervalMs);
}

// ---------------------------------------------------------------------------
// Device lists

namespace {

// The keys an old entry is matched by: an IPC entry by address and MAC, a
// DVS or NVR entry by those and its name, others never.
std::string MatchKey(const RelayDevItem& e, bool withName)
{
    std::string k = std::string(e.Ip) + '\n' + e.Mac;
    if (withName)
        k += std::string("\n") + e.DevName;
    return k;
}

// What the list merge does with a parent's item.
enum class ItemFate {
    Keep,
    Own,       // this program's own device, relayed back
    Duplicate, // another parent lists it, or it is a local device on the same inner network
    SameMac,   // named with this program's MAC text but none of its devices: a copy with the same MAC text
    NoMac,     // named without MAC text: no relay name reaches it
};

// The one rule for IsDuplicateRelayItem and the list merge, with the other
// parents' entries and the local addresses looked up once per list. A
// parent's own channels sit at its top level and carry its MAC text; this
// program's devices come back only below a cascaded-server entry.
class ItemSieve {
public:
    ItemSieve(int loginId, int inner) : m_inner(inner != 0)
    {
        for (const Qelm2Node& s : g_lstRelayServer)
            if (s.LoginId != loginId && s.pDevList)
                for (const RelayDevItem& e : *s.pDevList)
                    m_elsewhere.insert(MatchKey(e, false));
        {
            qelm::CsLock lock(g_csDevList);
            for (const DeviceInfo& d : g_lstDevInfo)
                m_local.insert(d.IPAddr);
        }
        if (g_pMainDlg)
            m_own = g_pMainDlg->LocalMac();
    }

    ItemFate Fate(const RelayDevItem& e) const
    {
        if (!e.Mac[0])
            return e.Type == 3 ? ItemFate::Keep : ItemFate::NoMac; // a server entry has no MAC text
        if (!m_own.empty() && m_own == e.Mac)
            return e.ParentIndex != 0 && m_local.count(e.Ip) ? ItemFate::Own : ItemFate::SameMac;
        if (!e.Ip[0])
            return ItemFate::Keep;
        if (m_elsewhere.count(MatchKey(e, false)) || (m_inner && m_local.count(e.Ip)))
            return ItemFate::Duplicate;
        return ItemFate::Keep;
    }

private:
    bool m_inner;
    std::unordered_set<std::string> m_elsewhere, m_local;
    std::string m_own;
};

} // namespace

bool IsDuplicateRelayItem(const char* ip, const char* mac, int loginId, int inner)
{
    if (!ip || !mac || !ip[0] || !mac[0])
        return false;
    RelayDevItem e{};
    e.Type = 1;
    std::snprintf(e.Ip, sizeof e.Ip, "%s", ip);
    std::snprintf(e.Mac, sizeof e.Mac, "%s", mac);
    const ItemFate fate = ItemSieve(loginId, inner).Fate(e);
    return fate == ItemFate::Own || fate == ItemFate::Duplicate || fate == ItemFate::SameMac;
}

namespace {

// One list request in flight per parent: change notices that come meanwhile
// ask once more when its answer is in. A parent that never answers is asked
// again after kListAnswerWait. A parent's notices ask at most once every
// kListAskGapMs, later ones when that is over: each list costs this program
// a tree rebuild, and a parent may send a notice after each answer. UI thread only.
struct ListAsk {
    std::chrono::steady_clock::time_point since;
    std::int64_t askedMs = 0; // qelm::SteadyMs() of the last ask
    bool inFlight = false;
    bool again = false;
    bool timed = false; // a deferred ask is waiting
};
std::map<int, ListAsk> s_listAsks; // login id ->
constexpr auto kListAnswerWait = std::chrono::seconds(30);
constexpr std::int64_t kListAskGapMs = 1000;

int AskDeviceList(int loginId)
{
    ListAsk& a = s_listAsks[loginId];
    a.inFlight = true;
    a.again = false;
    a.since = std::chrono::steady_clock::now();
    a.askedMs = qelm::SteadyMs();
    return TS_InviteDeviceList(loginId);
}

// Asks now, or once kListAskGapMs have passed since the last ask.
void AskDeviceListPaced(int loginId)
{
    ListAsk& a = s_listAsks[loginId];
    const std::int64_t left = a.askedMs ? a.askedMs + kListAskGapMs - qelm::SteadyMs() : 0;
    if (left <= 0) {
        AskDeviceList(loginId);
        return;
    }
    if (a.timed || !g_pMainDlg)
        return;
    a.timed = true;
    QTimer::singleShot(int(left), g_pMainDlg, [loginId] {
        auto it = s_listAsks.find(loginId);
        if (it == s_listAsks.end())
            return; // the parent is gone
        it->second.timed = false;
        if (!it->second.inFlight)
            AskDeviceListPaced(loginId);
    });
}

void OnDevListChanged(int loginId)
{
    auto it = s_listAsks.find(loginId);
    if (it != s_listAsks.end() && it->second.inFlight &&
        std::chrono::steady_clock::now() - it->second.since < kListAnswerWait) {
        it->second.again = true;
        return;
    }
    AskDeviceListPaced(loginId);
}

// True when a notice came while the answer was awaited.
bool ListAnswered(int loginId)
{
    auto it = s_listAsks.find(loginId);
    if (it == s_listAsks.end())
        return false;
    const bool again = it->second.again;
    it->second.inFlight = it->second.again = false;
    return again;
}

// The items the trees list: duplicates and this program's own devices go
// without a word; channels this program cannot play go with their cause.
std::vector<RelayDevItem> SiftItems(std::vector<RelayDevItem> items, int loginId, int inner, RelayRefusal* refusal,
                                    int* refused)
{
    const ItemSieve sieve(loginId, inner);
    *refusal = RelayRefusal::None;
    *refused = 0;
    std::vector<RelayDevItem> out;
    out.reserve(items.size());
    for (RelayDevItem& e : items) {
        const ItemFate fate = sieve.Fate(e);
        if (fate == ItemFate::Keep) {
            out.push_back(e);
        } else if (fate == ItemFate::SameMac || fate == ItemFate::NoMac) {
            ++*refused;
            if (*refusal == RelayRefusal::None)
                *refusal = fate == ItemFate::SameMac ? RelayRefusal::SameMac : RelayRefusal::NoMac;
        }
    }
    return out;
}

// Each kept entry takes the state and player of the first old entry that
// matches it; the panes of old entries nobody matches close.
void CarryOver(std::vector<RelayDevItem>& fresh, const std::list<RelayDevItem>& old)
{
    std::unordered_map<std::string, const RelayDevItem*> byAddr, byName;
    for (const RelayDevItem& o : old) {
        if (o.Type == 1)
            byAddr.emplace(MatchKey(o, false), &o);
        else if (o.Type == 0 || o.Type == 4)
            byName.emplace(MatchKey(o, true), &o);
    }
    std::unordered_map<const RelayDevItem*, std::size_t> order;
    for (const RelayDevItem& o : old)
        order.emplace(&o, order.size());
    std::unordered_set<const RelayDevItem*> matched;
    for (RelayDevItem& item : fresh) {
        const RelayDevItem* best = nullptr;
        if (auto a = byAddr.find(MatchKey(item, false)); a != byAddr.end())
            best = a->second;
        if (auto n = byName.find(MatchKey(item, true)); n != byName.end() && (!best || order[n->second] < order[best]))
            best = n->second;
        if (best) {
            item.State = best->State;
            item.pPlayer = best->pPlayer;
        }
    }
    // An old entry is kept when any new item matches it by its own rule.
    std::unordered_set<std::string> freshAddr, freshName;
    for (const RelayDevItem& item : fresh) {
        freshAddr.insert(MatchKey(item, false));
        freshName.insert(MatchKey(item, true));
    }
    for (const RelayDevItem& o : old) {
        if (!o.pPlayer)
            continue;
        const bool kept = o.Type == 1 ? freshAddr.count(MatchKey(o, false)) != 0
                          : (o.Type == 0 || o.Type == 4) ? freshName.count(MatchKey(o, true)) != 0
                                                         : false;
        if (!kept)
            StopQelm2Watch(o);
    }
}

bool SameEntries(const std::vector<RelayDevItem>& fresh, const std::list<RelayDevItem>& old)
{
    if (fresh.size() != old.size())
        return false;
    auto o = old.begin();
    for (const RelayDevItem& n : fresh) {
        if (n.Type != o->Type || n.ParentIndex != o->ParentIndex || n.Index != o->Index || n.State != o->State ||
            n.StreamFlag != o->StreamFlag || n.pPlayer != o->pPlayer || !Same(n.Ip, o->Ip) || !Same(n.Mac, o->Mac) ||
            !Same(n.DevName, o->DevName))
            return false;
        ++o;
    }
    return true;
}

constexpr UINT kStrDevListAdded = 1067; // "Device list added"

// The causes whose box a log-in's operator was shown (bits of 1 << RelayRefusal),
// per login id: the parent chooses how often its list changes, not how often
// the box comes. A log-in starts afresh with its first list.
std::map<int, unsigned> s_refusalsShown;

void ForgetShownRefusals(int loginId)
{
    for (auto it = s_refusalsShown.begin(); it != s_refusalsShown.end();) {
        const bool live = std::any_of(g_lstRelayServer.begin(), g_lstRelayServer.end(),
                                      [&](const Qelm2Node& s) { return s.LoginId == it->first; });
        it = live && it->first != loginId ? std::next(it) : s_refusalsShown.erase(it);
    }
}

// The parent's row says why its channels are left out (the trees read
// Refusal). The log says it at each change, folded per parent and cause (a
// parent can flip its list at will); the text returned is the box's, once per
// cause per log-in, empty otherwise.
std::string NoteRefusal(Qelm2Node& server, RelayRefusal refusal, int refused)
{
    if (refusal == server.Refusal)
        return {};
    const std::string parent = "Relay parent " + std::string(server.IPAddr) + ":" + std::to_string(server.nPort);
    if (refusal == RelayRefusal::SameMac)
        QLOG_REPEATED((parent + " same MAC").c_str(), kLogError,
                      "Relay parent %s (%s:%d): %d channels left out: they carry this program's own MAC text %s, so "
                      "a copy of this program on this machine serves them and no relay name tells the two apart; "
                      "start each copy with its own QELM2_MAC",
                      server.DevName, server.IPAddr, server.nPort, refused, g_pMainDlg ? g_pMainDlg->LocalMac() : "");
    else if (refusal == RelayRefusal::NoMac)
        QLOG_REPEATED((parent + " no MAC").c_str(), kLogError,
                      "Relay parent %s (%s:%d): %d channels left out: they carry no MAC text (the parent found no "
                      "network card), so no relay name reaches them; start the parent with QELM2_MAC",
                      server.DevName, server.IPAddr, server.nPort, refused);
    else
        QLOG_REPEATED((parent + " again").c_str(), kLogInfo,
                      "Relay parent %s (%s:%d): its channels can be relayed again", server.DevName, server.IPAddr,
                      server.nPort);
    {
        std::lock_guard<std::recursive_mutex> lock(g_csRelayServer);
        server.Refusal = refusal;
    }
    const unsigned bit = 1u << unsigned(refusal);
    unsigned& shown = s_refusalsShown[server.LoginId];
    if (refusal == RelayRefusal::None || (shown & bit))
        return {};
    shown |= bit;
    return CDevTree::RelayRefusalNote(server);
}

// The parent's items as the client keeps them: checked as a tree (a hostile
// list's loops and dangling indices would recurse the trees), bounded, and
// without duplicates.
std::vector<RelayDevItem> TakeParentItems(const TsDevListRecord* rec, Qelm2Node& server, int inner,
                                          std::string* box)
{
    std::vector<RelayDevItem> items;
    const int count = rec->pItems ? std::max(rec->nCount, 0) : 0;
    items.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i)
        items.push_back(qelm::ts::UnpackRelayDevItem(rec->pItems[i]));
    ParentListCheck check;
    items = CheckParentList(items, &check);
    // A parent may send its list again and again: once a minute per parent, with a count.
    const std::string parent = "Relay list of " + std::string(server.IPAddr) + ":" + std::to_string(server.nPort);
    if (check.repeated || check.unreached)
        QLOG_REPEATED((parent + " left out").c_str(), kLogError,
                      "Relay list of %s:%d: %d entries with a repeated index and %d no entry leads to left out",
                      server.IPAddr, server.nPort, check.repeated, check.unreached);
    if (check.overLimit)
        QLOG_REPEATED((parent + " over").c_str(), kLogError, "Relay list of %s:%d: %zu entries taken, %d more left out",
                      server.IPAddr, server.nPort, kMaxParentEntries, check.overLimit);
    RelayRefusal refusal = RelayRefusal::None;
    int refused = 0;
    items = SiftItems(std::move(items), server.LoginId, inner, &refusal, &refused);
    *box = NoteRefusal(server, refusal, refused);
    return items;
}

// A pane that showed a parent's channel when the parent was lost, or when
// this program closed, asks for it again once the parent lists it online
// (recorded there or not) after the log-in; the answer finds the pane
// (CVideoManagerDlg::FindRelayAnswerWnd). A channel no longer listed leaves
// its pane empty.
enum class AwaitFate { NotOurs, Invited, Offline, Gone };

// The stream a channel remembered without one opens on: the entry's own, the
// main stream where the layout's panes are large and the operator wants it.
int EntryStartStream(const RelayDevItem& e)
{
    const CVideoManagerDlg* main = g_pMainDlg ? g_pMainDlg->MainGrid() : nullptr;
    const int shown = main ? main->GetShownCount() : 0;
    if ((shown == 1 || shown == 4 || shown == 6) && g_DispInfoSetting.AutoSwitchStream)
        return 1;
    return e.StreamFlag;
}

// An await from an older RemoteDevInfo.xml names no stream or channel: the
// listed entry's, kept in the pane where its answer looks for them.
const CVideoWnd::RelayAwait* MadeWhole(CVideoWnd* p, const CVideoWnd::RelayAwait* a, const RelayDevItem& listed)
{
    if (a->streamType >= 0 && a->channel >= 0)
        return a;
    CVideoWnd::RelayAwait whole = *a;
    if (whole.streamType < 0)
        whole.streamType = EntryStartStream(listed);
    if (whole.channel < 0)
        whole.channel = qelm::relay::RelayEntryChannel(listed);
    p->AwaitRelay(std::move(whole));
    return p->AwaitedRelay();
}

AwaitFate InviteAwaited(CVideoWnd* p, const Qelm2Node& server, const RelayDevItem* only)
{
    const CVideoWnd::RelayAwait* a = p ? p->AwaitedRelay() : nullptr;
    if (!a || !server.pDevList || a->parentIp != server.IPAddr || a->parentPort != server.nPort)
        return AwaitFate::NotOurs;
    const auto listed = std::find_if(server.pDevList->begin(), server.pDevList->end(), [a](const RelayDevItem& e) {
        return Same(e.Mac, a->node.Mac) && Same(e.Ip, a->node.Ip) && Same(e.DevName, a->node.DevName);
    });
    if (listed == server.pDevList->end()) {
        p->ForgetAwaitedRelay();
        return AwaitFate::Gone;
    }
    if (only && &*listed != only)
        return AwaitFate::NotOurs;
    // An offline channel is asked for when the parent says it is online.
    if (listed->State == 0)
        return AwaitFate::Offline;
    a = MadeWhole(p, a, *listed);
    TS_InviteDeviceVideo(server.LoginId, RelayNameOf(*listed).c_str(), a->streamType, a->channel);
    return AwaitFate::Invited;
}

// The parent's first list after a log-in: every pane that awaits it.
void InviteAwaitedPanes(const Qelm2Node& server)
{
    int fates[int(AwaitFate::Gone) + 1] = {};
    for (CVideoManagerDlg* g : AllGrids())
        for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i)
            ++fates[int(InviteAwaited(g->GetPane(i), server, nullptr))];
    const int invited = fates[int(AwaitFate::Invited)], offline = fates[int(AwaitFate::Offline)],
              gone = fates[int(AwaitFate::Gone)];
    // Once per log-in, which the retry worker paces.
    if (invited || offline || gone)
        QLOG(kLogInfo, "Relay parent %s (%s:%d) back: %d panes ask for their channels again, %d wait for theirs to "
             "come online, %d channels no longer listed",
             server.DevName, server.IPAddr, server.nPort, invited, offline, gone);
}

// A listed channel came online: the panes that await it ask for it.
void InviteAwaitedChannel(int loginId, const RelayDevItem& entry)
{
    for (const Qelm2Node& s : g_lstRelayServer)
        if (s.LoginId == loginId)
            for (CVideoManagerDlg* g : AllGrids())
                for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i)
                    InviteAwaited(g->GetPane(i), s, &entry);
}

void OnDevList(TsDevListRecord* rec, int loginId)
{
    const int inner = TS_IsInnerIp(loginId);
    Qelm2Node* server = nullptr;
    for (Qelm2Node& s : g_lstRelayServer)
        if (s.LoginId == loginId) {
            server = &s;
            break;
        }
    bool first = false, changed = true;
    std::string box; // what the message box says, if anything
    if (server) {
        const RelayRefusal refusal = server->Refusal;
        if (!server->pDevList)
            ForgetShownRefusals(loginId);
        std::vector<RelayDevItem> fresh = TakeParentItems(rec, *server, inner, &box);
        if (!server->pDevList) {
            first = true;
            auto list = std::make_unique<std::list<RelayDevItem>>(fresh.begin(), fresh.end());
            std::lock_guard<std::recursive_mutex> lock(g_csRelayServer);
            server->pDevList = list.release();
        } else {
            // Panes of entries that vanished close while the old list still
            // holds their players.
            CarryOver(fresh, *server->pDevList);
            changed = !SameEntries(fresh, *server->pDevList) || server->Refusal != refusal;
            if (changed) {
                auto list = std::make_unique<std::list<RelayDevItem>>(fresh.begin(), fresh.end());
                std::lock_guard<std::recursive_mutex> lock(g_csRelayServer);
                delete server->pDevList;
                server->pDevList = list.release();
            }
        }
    }
    if (rec->pItems) {
        TS_Delete(rec->pItems, TS_DELETE_ARRAY);
        rec->pItems = nullptr;
    }
    TS_Delete(rec, TS_DELETE_RECORD);
    if (ListAnswered(loginId) && server)
        AskDeviceListPaced(loginId);
    if (!server)
        return;
    // The same list again (a parent re-sends it) rebuilds no tree.
    if (changed)
        Reload();
    if (first)
        InviteAwaitedPanes(*server);
    // Where the operator looks, as a lost connection is told; the operator
    // who just added the parent reads why its cameras are left out.
    if (!box.empty())
        ShowMainMsg(box);
    else if (first && g_nCurPage == 3 && g_nCfgSubPage == 0)
        ShowMainMsg(LoadResString(kStrDevListAdded));
}

void OnParentLost(int loginId)
{
    if (MainClosing())
        return;
    auto it = g_lstRelayServer.begin();
    for (; it != g_lstRelayServer.end(); ++it)
        if (it->LoginId == loginId)
            break;
    if (it == g_lstRelayServer.end())
        return;
    Qelm2Node& server = *it;
    s_listAsks.erase(loginId);
    AddPendingRelayLogin(&server);
    // Nothing more comes from this login; its callbacks end here.
    TS_LoginOut(loginId);
    if (server.pDevList) {
        for (RelayDevItem& e : *server.pDevList) {
            int streamType = -1, channel = -1;
            for (CVideoManagerDlg* g : AllGrids())
                for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i) {
                    CVideoWnd* p = g->GetPane(i);
                    if (ShowsEntry(p, e)) {
                        streamType = p->GetRelayStreamType();
                        channel = p->GetRelayChannel();
                        // A patrol reopens its own pane.
                        if (g->IsPatrolActive(i))
                            p->ClearRelayInfo();
                        else
                            p->AwaitRelayParent(server.IPAddr, server.nPort);
                    }
                }
            DropPlayer(e, streamType, channel);
        }
        for (const RelayDevItem& e : *server.pDevList) {
            char name[260];
            std::snprintf(name, sizeof name, "%s:%s", e.Mac, e.Ip);
            if (e.Type == 1) {
                TS_ReportDeviceState(name, 0, 0);
            } else if (e.Type == 0 || (e.Type == 4 && std::strncmp(e.DevName, "Channel", 7) == 0)) {
                const char* dash = std::strrchr(e.DevName, '-');
                TS_ReportDeviceState(name, dash ? std::atoi(dash + 1) : 0, 0);
            }
        }
    }
    // The text comes from a language file: its "%s" is replaced, never used
    // as a format.
    std::string text = LoadResString(1068); // "The connection to the remote client %s was lost"
    if (const size_t at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, server.DevName);
    QLOG(kLogError, "%s", text.c_str());
    {
        std::lock_guard<std::recursive_mutex> lock(g_csRelayServer);
        delete server.pDevList;
        server.pDevList = nullptr;
        g_lstRelayServer.erase(it);
    }
    Reload();
    ShowMainMsg(text);
}

constexpr int kAnyChannel = -1;

struct NamedEntry {
    RelayDevItem* entry = nullptr;
    int loginId = 0;
};

// The listed entry an answer names. For a DVS or NVR channel entry the
// channel must be its own (kAnyChannel: the first entry of the name); of
// other types the last one of the name answers.
NamedEntry FindNamedEntry(const std::string& mac, const std::string& ip, int channel)
{
    NamedEntry found;
    for (Qelm2Node& s : g_lstRelayServer) {
        if (!s.pDevList)
            continue;
        for (RelayDevItem& e : *s.pDevList) {
            if (e.Mac != mac || e.Ip != ip)
                continue;
            if (channel == kAnyChannel)
                return {&e, s.LoginId};
            if (e.Type != 0 && e.Type != 4) {
                found = {&e, s.LoginId};
                continue;
            }
            if (e.Type == 4 && std::strncmp(e.DevName, "Channel", 7) != 0)
                continue;
            if (qelm::relay::RelayEntryChannel(e) == channel)
                return {&e, s.LoginId};
        }
    }
    return found;
}

void OnChannelState(TsNameRecord* rec, int state)
{
    std::string mac, ip;
    const bool named = ReadAnswerName(rec->szName, kTsNameSize, "channel state", mac, ip);
    TS_Delete(rec, TS_DELETE_RECORD);
    if (!named || MainClosing())
        return;
    const NamedEntry found = FindNamedEntry(mac, ip, kAnyChannel);
    RelayDevItem* entry = found.entry;
    if (!entry)
        return;
    switch (state) {
    case 0:
        if (entry->State == 2 || entry->State == 4)
            if (CVideoManagerDlg* g = g_pMainDlg->MainGrid())
                for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i)
                    if (CVideoWnd* p = g->GetPane(i); ShowsEntry(p, *entry)) {
                        p->CloseRelayVideo();
                        break;
                    }
        entry->State = 0;
        break;
    case 1:
        if (entry->State == 0) {
            entry->State = 1;
            InviteAwaitedChannel(found.loginId, *entry);
        }
        break;
    case 2:
        entry->State = entry->State == 2 ? 4 : 3;
        break;
    case 3:
        entry->State = (entry->State == 4 || entry->State == 2) ? 2 : 1;
        break;
    default:
        break;
    }
    Reload();
}

void OnVideoAnswer(TsVideoAnswer* rec)
{
    const std::string name(rec->szName, strnlen(rec->szName, kTsNameSize));
    if ((!rec->video.codecName[0] && !rec->audio.codecName[0]) || MainClosing()) {
        if (!MainClosing())
            // A parent may refuse again and again: once a minute per channel.
            QLOG_REPEATED(("Relay video refused " + name + " " + std::to_string(rec->nChannel)).c_str(), kLogError,
                          "Relay video of %s channel %d refused by its parent", name.c_str(), rec->nChannel);
        TS_Delete(rec, TS_DELETE_RECORD);
        return;
    }
    std::string mac, ip;
    const NamedEntry found = ReadAnswerName(rec->szName, kTsNameSize, "video answer", mac, ip)
                                 ? FindNamedEntry(mac, ip, rec->nChannel)
                                 : NamedEntry{};
    RelayDevItem* entry = found.entry;
    const int loginId = found.loginId;
    if (!entry || !g_pMainDlg) {
        TS_Delete(rec, TS_DELETE_RECORD);
        return;
    }
    bool shown = false;
    std::vector<CVideoManagerDlg*> grids = AllGrids();
    // Further monitors first, the main grid last.
    if (!grids.empty())
        std::rotate(grids.begin(), grids.begin() + 1, grids.end());
    for (CVideoManagerDlg* g : grids) {
        int idx = -1;
        if (g->FindRelayAnswerWnd(*entry, rec->nChannel, &idx)) {
            g->AttachRelayVideoAt(idx, entry, rec->nStreamType, rec->nChannel, &rec->video, &rec->audio);
            shown = true;
            break;
        }
    }
    CVideoManagerDlg* main = g_pMainDlg->MainGrid();
    if (!shown && main && main->HasFreeWnd() && !g_pMainDlg->m_bRelayToExtGrid) {
        main->AttachRelayVideo(main->GetSelectedIndex(), entry, rec->nStreamType, rec->nChannel, &rec->video,
                               &rec->audio);
        shown = true;
    } else if (!shown) {
        if (g_DispInfoSetting.MonitorMode)
            for (const MonitorInfo& mi : g_pMainDlg->Monitors())
                if (mi.pVideoManager && mi.pVideoManager->HasFreeWnd()) {
                    mi.pVideoManager->AttachRelayVideo(mi.pVideoManager->GetSelectedIndex(), entry, rec->nStreamType,
                                                       rec->nChannel, &rec->video, &rec->audio);
                    shown = true;
                    break;
                }
        g_pMainDlg->m_bRelayToExtGrid = 0;
    }
    if (!shown || !entry->pPlayer) {
        // Nobody shows it: the parent must not keep sending it.
        if (!shown)
            TS_InviteCloseDeviceVideo(loginId, name.c_str(), rec->nStreamType, rec->nChannel);
        // A parent may answer again and again, asked or not: once a minute per channel.
        QLOG_REPEATED(("Relay video answer " + name + " " + std::to_string(rec->nChannel)).c_str(), kLogInfo,
                      "%s channel %d %s", name.c_str(), rec->nChannel, shown ? "shown" : "no pane");
    }
    TS_Delete(rec, TS_DELETE_RECORD);
}

void OnPresetList(TsPresetRecord* rec)
{
    std::string mac, ip;
    CVideoManagerDlg* g = g_pMainDlg ? g_pMainDlg->MainGrid() : nullptr;
    CVideoWnd* pane = g ? g->GetPane(g->GetSelectedIndex()) : nullptr;
    if (pane && pane->IsRelayOn() && ReadAnswerName(rec->szName, kTsNameSize, "preset list", mac, ip) &&
        mac == pane->RelayCopy().Mac && ip == pane->RelayCopy().Ip) {
        const RelayDevItem& n = pane->RelayCopy();
        const size_t len = strnlen(n.DevName, sizeof n.DevName);
        const bool dvs = n.Type == 0;
        if (!dvs || (len && n.DevName[len - 1] - '0' == rec->nChannel)) {
            const std::string text(rec->szText, strnlen(rec->szText, kTsPresetTextSize));
            if (CWnd* panel = g_pMainDlg->Page("CPTZDlg")) {
                PtzAnswerSource src;
                src.kind = PtzAnswerSource::kRelay;
                qelm::PostPtzAnswer(panel->m_hWnd, src, text.c_str());
            }
        }
    }
    TS_Delete(rec, TS_DELETE_RECORD);
}

CSearchRecDlg* UiPage()
{
    return g_pMainDlg ? dynamic_cast<CSearchRecDlg*>(g_pMainDlg->Page("CSearchRecDlg")) : nullptr;
}

} // namespace

int StopQelm2Watch(const RelayDevItem& entry)
{
    // text as the system gives it
    WriteLog(kLogInfo, "CIPCClientDlg::StopQelm2Watch(): Begin...");
    for (CVideoManagerDlg* g : AllGrids())
        for (int i = 0; i < CVideoManagerDlg::kPaneCount; ++i) {
            CVideoWnd* p = g->GetPane(i);
            if (p && p->IsRelayOn() && Same(p->RelayCopy().DevName, entry.DevName) &&
                Same(p->RelayCopy().Mac, entry.Mac)) {
                p->CloseRelayVideo();
                break;
            }
        }
    // text as the system gives it
    WriteLog(kLogInfo, "CIPCClientDlg::StopQelm2Watch(): End.");
    return 1;
}

void InviteAwaitedPanesOfListedParents()
{
    for (const Qelm2Node& s : g_lstRelayServer)
        if (s.pDevList)
            InviteAwaitedPanes(s);
}

int RelayEntryChannel(const RelayDevItem& e)
{
    const size_t len = strnlen(e.DevName, sizeof e.DevName);
    if (e.Type == 0)
        return len && e.DevName[len - 1] >= '0' && e.DevName[len - 1] <= '9' ? e.DevName[len - 1] - '0' : 0;
    if (e.Type == 4)
        if (const char* dash = std::strrchr(e.DevName, '-'))
            return std::atoi(dash + 1);
    return 0;
}

namespace {

// The handlers of the library's window messages; each frees the records it
// was handed.

void OnLoginOk(UINT, WPARAM w, LPARAM)
{
    auto* rec = reinterpret_cast<Qelm2Node*>(w);
    if (!rec)
        return;
    bool known = false;
    for (const Qelm2Node& s : g_lstRelayServer)
        known = known || (Same(s.IPAddr, rec->IPAddr) && s.nPort == rec->nPort);
    if (known) {
        // Logged in already (the device page added it meanwhile).
        TS_LoginOut(rec->LoginId);
    } else if (AskDeviceList(rec->LoginId) == 1) {
        Qelm2Node copy = *rec;
        copy.pDevList = nullptr;
        std::lock_guard<std::recursive_mutex> lock(g_csRelayServer);
        g_lstRelayServer.push_back(copy);
    } else {
        // Not dropped for good: logged out and retried.
        QLOG(kLogError, "%s:%d gives no device list, retried later", rec->IPAddr, rec->nPort);
        TS_LoginOut(rec->LoginId);
        AddPendingRelayLogin(rec);
    }
    delete rec;
}

void OnLoginFailed(UINT, WPARAM w, LPARAM)
{
    auto* rec = reinterpret_cast<Qelm2Node*>(w);
    if (rec)
        AddPendingRelayLogin(rec);
    delete rec;
}

void OnDevListMsg(UINT, WPARAM w, LPARAM l)
{
    if (w)
        OnDevList(reinterpret_cast<TsDevListRecord*>(w), int(l));
}

void OnParentLostMsg(UINT, WPARAM, LPARAM l) { OnParentLost(int(l)); }

void OnChannelStateMsg(UINT, WPARAM w, LPARAM l)
{
    if (w)
        OnChannelState(reinterpret_cast<TsNameRecord*>(w), int(l));
}

void OnDevListChangedMsg(UINT, WPARAM, LPARAM l) { OnDevListChanged(int(l)); }

void OnVideoAnswerMsg(UINT, WPARAM w, LPARAM)
{
    if (w)
        OnVideoAnswer(reinterpret_cast<TsVideoAnswer*>(w));
}

void OnPresetListMsg(UINT, WPARAM w, LPARAM)
{
    if (w)
        OnPresetList(reinterpret_cast<TsPresetRecord*>(w));
}

void OnAlarmMsg(UINT, WPARAM w, LPARAM l)
{
    auto* rec = reinterpret_cast<TsNameRecord*>(w);
    auto* alarm = reinterpret_cast<_ALARM_INFO*>(l);
    std::string mac, ip;
    if (rec && alarm && g_pMainDlg && ReadAnswerName(rec->szName, kTsNameSize, "alarm", mac, ip))
        if (auto* list = dynamic_cast<IAlarmListForwards*>(g_pMainDlg->Page("CAlarmListDlg")))
            list->AddAlarm((mac + ":" + ip).c_str(), alarm);
    if (rec)
        TS_Delete(rec, TS_DELETE_RECORD);
    if (alarm)
        TS_Delete(alarm, TS_DELETE_RECORD);
}

void OnSearchEndMsg(UINT, WPARAM w, LPARAM)
{
    auto* rec = reinterpret_cast<TsSearchEnd*>(w);
    if (CSearchRecDlg* page = UiPage())
        page->OnRelaySearchFinished(rec);
    if (!rec)
        return;
    if (rec->pText) {
        TS_Delete(rec->pText, TS_DELETE_ARRAY);
        rec->pText = nullptr;
    }
    TS_Delete(rec, TS_DELETE_RECORD);
}

void OnSearchByDateAnswerMsg(UINT, WPARAM w, LPARAM)
{
    auto* rec = reinterpret_cast<TsSearchByDateAnswer*>(w);
    if (!rec)
        return;
    if (CSearchRecDlg* page = UiPage()) {
        const std::string name(rec->szName, strnlen(rec->szName, kTsNameSize));
        page->OnRelaySearchByDateResponse(name.c_str(), rec->nChannel, rec->pMinuteMap, rec->nYear, rec->nMonth,
                                          rec->nDay);
    }
    if (rec->pMinuteMap) {
        TS_Delete(rec->pMinuteMap, TS_DELETE_ARRAY);
        rec->pMinuteMap = nullptr;
    }
    TS_Delete(rec, TS_DELETE_RECORD);
}

void OnReplayStartAnswerMsg(UINT, WPARAM w, LPARAM l)
{
    auto* rec = reinterpret_cast<TsReplayStartAnswer*>(w);
    if (!rec)
        return;
    if (rec->nResult != 0)
        QLOG_REPEATED("Relay replay refused by the parent", kLogError, "Relay replay of %.*s refused by the parent",
                      int(strnlen(rec->szPath, kTsPathSize)), rec->szPath);
    if (rec->nResult == 0)
        if (CSearchRecDlg* page = UiPage()) {
            char path[kTsPathSize + 1] = {};
            std::memcpy(path, rec->szPath, kTsPathSize);
            page->OnRelayReplayStarted(rec->video, rec->audio, rec->nDuration, path, rec->key, int(l));
        }
    TS_Delete(rec, TS_DELETE_RECORD);
}

// A replay's end and a download's acknowledgement and end: one path record.
void OnPathEndMsg(UINT msg, WPARAM w, LPARAM)
{
    auto* rec = reinterpret_cast<TsPathRecord*>(w);
    if (!rec)
        return;
    char path[kTsPathSize + 1] = {};
    std::memcpy(path, rec->szPath, kTsPathSize);
    // A started download is acknowledged first; an end without it is a
    // refusal (a missing file, or the parent's session cap).
    static std::set<std::string> acked; // bounded: ends lost with their parent
    bool refused = false;
    if (msg == WM_TS_DLOAD_ACK) {
        if (acked.size() >= 64)
            acked.clear();
        acked.insert(path);
    } else if (msg == WM_TS_DLOAD_END) {
        refused = acked.erase(path) == 0;
    }
    if (CSearchRecDlg* page = UiPage()) {
        if (msg == WM_TS_REPLAY_STOPPED)
            page->OnRelayReplayStopped(path);
        else if (msg == WM_TS_DLOAD_END && refused)
            page->OnRelayDownloadRefused(path);
        else if (msg == WM_TS_DLOAD_END)
            page->OnRelayDownloadEnd(path);
    }
    TS_Delete(rec, TS_DELETE_RECORD);
}

void OnReplayByDateStoppedMsg(UINT, WPARAM w, LPARAM)
{
    auto* rec = reinterpret_cast<TsNameRecord*>(w);
    if (!rec)
        return;
    if (CSearchRecDlg* page = UiPage()) {
        const std::string name(rec->szName, strnlen(rec->szName, kTsNameSize));
        page->OnRelayReplayByDateStopped(name.c_str(), rec->nChannel);
    }
    TS_Delete(rec, TS_DELETE_RECORD);
}

struct ClientMessage {
    UINT msg;
    void (*handle)(UINT msg, WPARAM w, LPARAM l);
};

constexpr ClientMessage kClientMessages[] = {
    {WM_VSS_LOGIN_OK, &OnLoginOk},
    {WM_VSS_LOGIN_FAILED, &OnLoginFailed},
    {WM_TS_DEVLIST, &OnDevListMsg},
    {WM_TS_PARENT_LOST, &OnParentLostMsg},
    {WM_TS_CHANNEL_STATE, &OnChannelStateMsg},
    {WM_TS_DEVLIST_CHANGED, &OnDevListChangedMsg},
    {WM_TS_VIDEO_RSP, &OnVideoAnswerMsg},
    {WM_TS_PRESET_LIST, &OnPresetListMsg},
    {WM_TS_ALARM, &OnAlarmMsg},
    {WM_TS_SEARCH_END, &OnSearchEndMsg},
    {WM_TS_SEARCH_BYDATE_RSP, &OnSearchByDateAnswerMsg},
    {WM_TS_REPLAY_START_RSP, &OnReplayStartAnswerMsg},
    {WM_TS_REPLAY_STOPPED, &OnPathEndMsg},
    {WM_TS_DLOAD_END, &OnPathEndMsg},
    {WM_TS_DLOAD_ACK, &OnPathEndMsg},
    {WM_TS_REPLAY_BYDATE_STOPPED, &OnReplayByDateStoppedMsg},
};

} // namespace

bool HandleRelayClientMessage(UINT msg, WPARAM w, LPARAM l, LRESULT* result)
{
    if (result)
        *result = 0;
    for (const ClientMessage& m : kClientMessages)
        if (m.msg == msg) {
            m.handle(msg, w, l);
            return true;
        }
    return false;
}

// ---------------------------------------------------------------------------
// Callbacks (library threads)

int TsGetUserIdCallback(const char* szName, void*)
{
    std::string mac, ip;
    if (!szName || !ReadAnswerName(szName, kRelayNameMax, "user id question", mac, ip))
        return 0;
    if (g_pMainDlg && mac == g_pMainDlg->LocalMac())
        return 0;
    std::lock_guard<std::recursive_mutex> lock(g_csRelayServer);
    for (const Qelm2Node& s : g_lstRelayServer) {
        if (!s.pDevList)
            continue;
        for (const RelayDevItem& e : *s.pDevList)
            if (e.ParentIndex == 0 && e.Mac == mac)
                return s.LoginId;
    }
    return 0;
}

void SetRelaySearchPage(CSearchRecDlg* page)
{
    std::lock_guard<std::mutex> lock(g_csRelayPage);
    g_pRelayPage = page;
}

int TsReplayDataCallback(int, const TsReplayKey*, int, int, int nKind, const char* pData, int nLen,
                         const TsFrameInfo* pInfo, const char* szPath, void*)
{
    if (MainClosing() || !pInfo)
        return 0;
    std::lock_guard<std::mutex> lock(g_csRelayPage);
    if (!g_pRelayPage)
        return 0;
    return g_pRelayPage->OnRelayReplayData(nKind, pData, nLen, *pInfo, szPath ? szPath : "");
}

int TsReplayByDateCallback(int, const char* szName, int nChannel, int nKind, const char* pData, int nLen,
                           const TsFrameInfo* pInfo, const VideoParam* pVideo, const AudioParam* pAudio,
                           int bNewFile, int nSeconds, int nFileStartSec, void*)
{
    if (MainClosing() || !pInfo || !szName)
        return 0;
    std::lock_guard<std::mutex> lock(g_csRelayPage);
    if (!g_pRelayPage)
        return 0;
    return g_pRelayPage->OnRelayReplayDataByDate(szName, nChannel, nKind, pData, nLen, *pInfo, pVideo, pAudio,
                                                 bNewFile, nSeconds, nFileStartSec);
}

int TsDownloadDataCallback(int, const char*, int, int, int, const char* pData, int nLen, int64_t llReceived,
                           int64_t llTotal, const char* szPath, void*)
{
    if (MainClosing())
        return 0;
    std::lock_guard<std::mutex> lock(g_csRelayPage);
    if (!g_pRelayPage)
        return 0;
    g_pRelayPage->OnRelayDownloadData(pData, nLen, llReceived, llTotal, szPath ? szPath : "");
    return 1;
}

void InstallRelayClient(MainWindowHooks& hooks)
{
    // A main window's relay client starts with no list asked (a deferred ask
    // of an earlier window went with it) and no box shown.
    s_listAsks.clear();
    s_refusalsShown.clear();
    hooks.makeRelayLogin = [](HWND owner) -> CThread* { return new CQelm2Login(owner); };
    hooks.startRelayLoginWorker = [](HWND owner) { return StartRelayLoginWorker(owner); };
    auto previous = hooks.relayMessage;
    hooks.relayMessage = [previous](UINT msg, WPARAM w, LPARAM l, LRESULT* r) {
        if (HandleRelayClientMessage(msg, w, l, r))
            return true;
        return previous ? previous(msg, w, l, r) : false;
    };
    hooks.pendingRelayServers = [] { return PendingRelayLogins(); };
    hooks.forgetPendingRelayServer = [](const Qelm2Node& node) { return RemovePendingRelayLogin(&node) == 0; };
    hooks.inviteAwaitedRelayPanes = [] { InviteAwaitedPanesOfListedParents(); };
    hooks.tsGetUserId = &TsGetUserIdCallback;
    hooks.tsReplayData = &TsReplayDataCallback;
    hooks.tsDownloadData = &TsDownloadDataCallback;
    hooks.tsReplayByDate = &TsReplayByDateCallback;
    RegisterPageFactory("CSearchRecDlg", [](CWnd* parent) -> CDialog* {
        auto* page = new CSearchRecDlg(parent);
        if (!page->Create(CSearchRecDlg::IDD, parent)) {
            delete page;
            return nullptr;
        }
        SetRelaySearchPage(page);
        QObject::connect(page, &QObject::destroyed, [] { SetRelaySearchPage(nullptr); });
        return page;
    });
}

} // namespace qelm::relay
