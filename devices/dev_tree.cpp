// CDevTree: the single object, its icons, device registration at start-up
// and the P2P status thread.
#include "devices/dev_tree.h"

#include "core/cloud_client.h"
#include "core/dev_index.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "core/userinfo.h"
#include "devices/dev_teardown.h"
#include "devices/device_access.h"
#include "media/aux_ptz_events.h"
#include "media/control_wrappers.h"
#include "media/rtsp_events.h"
#include "platform/message.h"
#include "platform/text.h"
#include "platform/xml_guard.h"
#include "res/resources.h"
#include "res/strings.h"

#include <QBitmap>
#include <QImage>
#include <QPixmap>
#include <QTreeWidget>

#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Connects the records of g_lstDevInfo to the device-control and pull drivers, asks the cloud for
// the state of the P2P ones, and holds the item data and icon rules that device trees share. Init
// creates the drivers, hands each record two stream sinks and registers it; P2P records also leave
// a query in m_lstP2PDev. A worker thread answers these queries, writes the states back under
// g_csDevList and posts WM_DEVLIST_RELOAD. While it runs, the query list and its index belong to
// it without a lock, so it must be joined before either is touched. Tree items hold bare pointers,
// which the item helpers check against the live lists for devices, groups and plans.
CAuxPtzCtrl* g_pAuxPtzCtrl = nullptr;
CAuxPTZEvents* g_pAuxPTZEvents = nullptr;
CRtspPullCtrl* g_pRtspPullCtrl = nullptr;

// Overwrites both sink pointers without looking at them, so a record that already has sinks must
// go through RetireDeviceSinks first or they are lost. The sinks take g_pRtspPullCtrl as it is
// now, which is null until Init has run.
void GiveDeviceSinks(DeviceInfo& d, bool onvifProfile)
{
    d.pAuxPtzCtrl = g_pAuxPtzCtrl;
    d.pAuxPTZEvents = g_pAuxPTZEvents;
    d.pRtspEvent1 = new CRtspEvents(nullptr, g_pRtspPullCtrl);
    d.pRtspEvent2 = new CRtspEvents(nullptr, g_pRtspPullCtrl);
    if (onvifProfile) {
        d.pRtspEvent1->SetUseProfileSize(1);
        d.pRtspEvent2->SetUseProfileSize(1);
    }
}

int g_nCurPage = 0;
int g_bVideoTab = 0;
int g_nCfgSubPage = 0;
std::string g_strRClickText;
std::list<Qelm2Node> g_lstRelayServer;
std::recursive_mutex g_csRelayServer;

namespace {
// Stands in until SetDeviceServices is called, so DeviceServices() never returns null and its
// callers need no test.
NoDeviceServices g_noServices;
IDeviceServices* g_pServices = nullptr;

constexpr int kImageRole = Qt::UserRole;
constexpr int kKindRole = Qt::UserRole + 1;
constexpr int kPtrRole = Qt::UserRole + 2;
constexpr int kNameRole = Qt::UserRole + 3;
constexpr int kIdRole = Qt::UserRole + 4;
constexpr int kP2PBufferSize = 20480;
constexpr int kCloudRefused = -8378952;
} // namespace

void SetDeviceServices(IDeviceServices* services)
{
    g_pServices = services;
}

IDeviceServices* DeviceServices()
{
    return g_pServices ? g_pServices : &g_noServices;
}

namespace devtree {

void SetItemImage(QTreeWidgetItem* item, int image)
{
    if (!item)
        return;
    // Unchanged: setting it again would still repaint the row.
    const QVariant now = item->data(0, kImageRole);
    // The isValid test matters for image 0: an item without an image also converts to 0 and would
    // otherwise never get its icon.
    if (now.isValid() && now.toInt() == image)
        return;
    item->setData(0, kImageRole, image);
    const auto& icons = CDevTree::GetInstance()->m_ImageList;
    // An index outside the strip is still stored in the role, but the row keeps the icon it had.
    if (image >= 0 && image < static_cast<int>(icons.size()))
        item->setIcon(0, icons[image]);
}

int GetItemImage(const QTreeWidgetItem* item)
{
    // A null item gives -1, while an item whose image was never set gives 0, the same as image 0.
    return item ? item->data(0, kImageRole).toInt() : -1;
}

// Unlike the readers below, this needs a non-null item. The pointer is kept as a plain number: the
// item neither owns the record nor learns of its removal.
void SetItemData(QTreeWidgetItem* item, TreeData kind, const void* data)
{
    item->setData(0, kKindRole, static_cast<int>(kind));
    item->setData(0, kPtrRole, QVariant::fromValue(reinterpret_cast<quintptr>(data)));
    if (kind == TreeData::Device && data) {
        // The record's key, for lookups that must not trust the pointer.
        const auto* d = static_cast<const DeviceInfo*>(data);
        item->setData(0, kNameRole, QString::fromUtf8(d->DevName));
        item->setData(0, kIdRole, QString::fromUtf8(d->DevId));
    }
}

TreeData ItemKind(const QTreeWidgetItem* item)
{
    // An item that was never given data reads as 0, which is TreeData::None.
    return item ? static_cast<TreeData>(item->data(0, kKindRole).toInt()) : TreeData::None;
}

void* ItemPtr(const QTreeWidgetItem* item)
{
    return item ? reinterpret_cast<void*>(item->data(0, kPtrRole).value<quintptr>()) : nullptr;
}

DeviceInfo* ItemDevice(const QTreeWidgetItem* item)
{
    // The kind is checked before the cast, because the same role holds pointers to records,
    // groups, plans and relay items.
    if (ItemKind(item) != TreeData::Device)
        return nullptr;
    auto* p = static_cast<DeviceInfo*>(ItemPtr(item));
    // A record erased since the tree was built must not be touched, and a
    // new record at the same address is not the item's record.
    qelm::CsLock lock(g_csDevList);
    // Holds only looks the address up, so p is not read until it is known to be a current record.
    // The lock ends with the return: a caller on another thread must hold g_csDevList itself for
    // as long as it uses the result.
    if (!DevIndex().Holds(p))
        return nullptr;
    return item->data(0, kIdRole).toString() == QString::fromUtf8(p->DevId) ? p : nullptr;
}

QString ItemDevName(const QTreeWidgetItem* item)
{
    return item ? item->data(0, kNameRole).toString() : QString();
}

QString ItemDevId(const QTreeWidgetItem* item)
{
    return item ? item->data(0, kIdRole).toString() : QString();
}

bool IsKeyRole(int role)
{
    // kImageRole is left out: a new icon changes how a row looks, not which record it stands for.
    return role == kKindRole || role == kPtrRole || role == kNameRole || role == kIdRole;
}

DevGroupInfo* ItemGroup(const QTreeWidgetItem* item)
{
    if (ItemKind(item) != TreeData::Group)
        return nullptr;
    auto* p = static_cast<DevGroupInfo*>(ItemPtr(item));
    qelm::CsLock lock(g_csDevList);
    // Addresses are compared first, so a stale pointer is never followed. The name then tells a
    // new group at a reused address from the old one; it also means a renamed group yields null
    // until the row's text is updated.
    for (DevGroupInfo& g : g_lstDevGroupInfo)
        if (&g == p)
            return item->text(0) == QString::fromUtf8(g.GroupName) ? p : nullptr;
    return nullptr;
}

RecScheme* ItemPlan(const QTreeWidgetItem* item)
{
    if (ItemKind(item) != TreeData::Plan)
        return nullptr;
    auto* p = static_cast<RecScheme*>(ItemPtr(item));
    qelm::CsLock lock(g_csDevList);
    for (RecScheme* plan : g_lstRecSchemeInfo)
        if (plan && plan == p)
            return item->text(0) == QString::fromUtf8(plan->SchemeName) ? p : nullptr;
    return nullptr;
}

RelayDevItem* ItemRelay(const QTreeWidgetItem* item)
{
    // Returned as stored, with no lookup in a list: the relay items must outlive the tree rows
    // that point to them.
    return ItemKind(item) == TreeData::Relay ? static_cast<RelayDevItem*>(ItemPtr(item)) : nullptr;
}

std::string RightChars(const char* text, int n)
{
    QString s = QString::fromUtf8(text ? text : "");
    // Counts QString units rather than UTF-8 bytes. "Stream12" with n = 2 gives "12"; a text
    // shorter than n comes back whole, and null counts as empty.
    return s.right(n).toStdString();
}

} // namespace devtree

CDevTree* CDevTree::GetInstance()
{
    // Never destroyed: trees of pages that outlive the main window still use its icons.
    static CDevTree* instance = new CDevTree;
    return instance;
}

CDevTree::CDevTree()
{
    // Builds pixmaps, so the first GetInstance call must come after the Qt application object
    // exists, on the UI thread.
    LoadImageList();
}

void CDevTree::LoadImageList()
{
    m_ImageList.clear();
    QImage strip;
    if (const AppResource* r = FindAppResource("BITMAP", 143))
        strip.loadFromData(r->data, static_cast<int>(r->size), "BMP");
    for (int i = 0; i < 14; ++i) {
        // Icon i is the 16-pixel column starting at i * 16, so icon 13 starts at x = 208. If the
        // bitmap cannot be loaded, grey squares take the place of all fourteen, which keeps every
        // index of the icon rules valid.
        QImage piece = strip.isNull() ? QImage(16, 16, QImage::Format_RGB32) : strip.copy(i * 16, 0, 16, 16);
        if (strip.isNull())
            piece.fill(Qt::gray);
        QPixmap pm = QPixmap::fromImage(piece);
        // Pure magenta marks the transparent pixels of the strip.
        pm.setMask(QBitmap::fromImage(piece.createMaskFromColor(qRgb(255, 0, 255), Qt::MaskInColor)));
        m_ImageList.emplace_back(pm);
    }
}

QTreeWidgetItem* CDevTree::InsertItem(QTreeWidget* tree, QTreeWidgetItem* parent, const std::string& text, int image,
                                      TreeData kind, const void* data)
{
    // The new item belongs to its parent, or to the tree when parent is null; with a parent given,
    // tree is not used.
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
    item->setText(0, QString::fromUtf8(text.c_str()));
    devtree::SetItemImage(item, image);
    devtree::SetItemData(item, kind, data);
    if (kind == TreeData::Device && data)
        if (const QString note = StateNote(*static_cast<const DeviceInfo*>(data)); !note.isEmpty())
            item->setToolTip(0, note);
    return item;
}

QString CDevTree::StateNote(const DeviceInfo& d)
{
    if (!d.Guarded)
        return {};
    // The text comes from a language file: its "%s" is replaced, never used as a format.
    QString text = QString::fromStdString(LoadResString(kStrGuardedHost));
    return text.replace(QLatin1String("%s"), QString::fromUtf8(d.IPAddr));
}

namespace {

// pairs fresh pairs of stream sinks, all alike until given to a record.
std::vector<CRtspEvents*> MakeStreamSinks(std::size_t pairs)
{
    // Two sinks per record, laid out in pairs: 3 records give 6 entries, and the record at
    // position k takes 2k and 2k + 1.
    std::vector<CRtspEvents*> sinks(2 * pairs);
    for (CRtspEvents*& sink : sinks)
        sink = new CRtspEvents(nullptr, g_pRtspPullCtrl);
    return sinks;
}

// The P2P log-in URL of a cloud record, empty when it has none.
std::string P2PLoginUrl(const DeviceInfo& d)
{
    if (d.DevType == kDevTypeCamera)
        return std::string("p2p://") + d.DevId + "@" + d.p2pSvr + "/mpeg4cif#" + d.p2pSvrList + "\r\nonlylogin=true";
    // Only the recorder itself (channel 0) logs in, with "-0" after its server list. Its channel
    // rows get an empty URL and so no log-in stream.
    if (d.DevType == kDevTypeNvr && d.CurNVRChannel == 0)
        return std::string("p2p://") + d.DevId + "@" + d.p2pSvr + "/mpeg4cif#" + d.p2pSvrList + "-" +
               std::to_string(d.CurNVRChannel) + "\r\nonlylogin=true";
    return {};
}

} // namespace

int CDevTree::Init()
{
    // text as the system gives it
    WriteLog(kLogInfo, "CDevTree::Init(): Begin initialize... ... ");
    // Must come first: the old thread uses m_lstP2PDev without a lock, and assigning a new
    // std::thread over one not yet joined would end the program.
    StopP2PStatusThread();
    m_hNotifyWnd = DeviceServices()->MainWnd();

    // A second Init keeps the existing drivers and only retries CreateDispatch where there is no
    // control yet. The event sink is advised once, when it is made, so it is not attached twice.
    if (!g_pAuxPtzCtrl)
        g_pAuxPtzCtrl = new CAuxPtzCtrl;
    if (!g_pAuxPtzCtrl->GetControl())
        g_pAuxPtzCtrl->CreateDispatch();
    if (!g_pAuxPTZEvents) {
        g_pAuxPTZEvents = new CAuxPTZEvents;
        g_pAuxPtzCtrl->Advise(g_pAuxPTZEvents);
    }
    if (!g_pRtspPullCtrl)
        g_pRtspPullCtrl = new CRtspPullCtrl;
    if (!g_pRtspPullCtrl->GetControl())
        g_pRtspPullCtrl->CreateDispatch();

    // A thread stopped early returns without emptying the list, so its leftover queries are
    // dropped here.
    m_lstP2PDev.clear();
    std::size_t records = 0;
    {
        qelm::CsLock lock(g_csDevList);
        records = g_lstDevInfo.size();
    }
    // Made before the lock is taken again: a site's thousands of sinks are
    // memory first touched, and workers walking the list need not wait.
    std::vector<CRtspEvents*> sinks = MakeStreamSinks(records);

    // Workers may walk the list while the records' fields change.
    char lastServer[256] = "";
    qelm::CsLock lock(g_csDevList);
    std::size_t next = 0;
    for (DeviceInfo& d : g_lstDevInfo) {
        // A row the device page added before this first pass has sinks
        // made without the pull control: set them aside, not lose them.
        RetireDeviceSinks(d);
        // True while a whole pair is left. With 3 records counted there are 6 sinks: a fourth
        // record finds next = 6 and has its own made, while if only 2 records remain, next ends at
        // 4 and sinks 4 and 5 are deleted below.
        if (next + 1 < sinks.size()) {
            d.pAuxPtzCtrl = g_pAuxPtzCtrl;
            d.pAuxPTZEvents = g_pAuxPTZEvents;
            d.pRtspEvent1 = sinks[next++];
            d.pRtspEvent2 = sinks[next++];
        } else {
            GiveDeviceSinks(d); // a record no worker counted
        }
        RegisterDevice(d, lastServer, sizeof lastServer);
    }
    DevListChanged(); // the records hold their registrations now
    for (; next < sinks.size(); ++next)
        delete sinks[next]; // records gone since they were counted

    if (!m_lstP2PDev.empty()) {
        {
            std::lock_guard<std::mutex> g(m_stopMutex);
            // Still true after an earlier stop; left so, the new thread would return from its
            // first wait at once.
            m_bStop = false;
        }
        m_p2pThread = std::thread([this] { P2PStatusThread(); });
    }
    return 0;
}

// One record with the controls; g_csDevList held. lastServer is the video
// server registered last: its further stream rows share its registration.
void CDevTree::RegisterDevice(DeviceInfo& d, char* lastServer, std::size_t serverSize)
{
    const DispInfoSetting& cfg = g_DispInfoSetting;
    // The cloud log-in comes before the LoginType test, so it happens for every login type. What
    // follows that test, both device-control registration and the P2P state query, is for
    // LoginType 0 only.
    if (d.nPltDev == 1 || d.UseP2P != 0) {
        // Sized for the longest fields: a cut URL would log in elsewhere.
        const std::string url = P2PLoginUrl(d);
        if (!url.empty())
            d.P2pLoginId = g_pRtspPullCtrl->AddStream(url.c_str(), d.LoginName, d.LoginPsw, d.RtpOverRtsp);
    }
    if (cfg.LoginType != 0)
        return;

    if (d.UseP2P != 0) {
        // Channel rows of an NVR are queued too, although they are not asked about themselves: the
        // answer for channel 0 fills in their states.
        if (d.DevType == kDevTypeCamera || d.DevType == kDevTypeNvr)
            m_lstP2PDev.push_back(
                P2PQuery{d.DevType, d.CurNVRChannel, d.Online, d.DevId, d.DevDomainName, d.LoginName, d.LoginPsw});
        return;
    }
    if (d.OnvifDev == 1) {
        // Sinks made in bulk by Init are all alike, so the profile size is set here, once the
        // record is known to be ONVIF.
        d.pRtspEvent1->SetUseProfileSize(1);
        d.pRtspEvent2->SetUseProfileSize(1);
        DeviceServices()->AddOnvifEntry(&d);
        // PTZ and maintenance reach the camera through the device control.
        RegisterOnvifCamera(g_pAuxPtzCtrl, d);
        if (d.AuxPtzId > 0)
            g_pAuxPtzCtrl->SetTimeSync(d.AuxPtzId, cfg.SyncTimeEnable, cfg.SyncTimeDiff, cfg.SyncTimeInterval);
        QLOG(kLogInfo, "Add an ONVIF camera, DevName=%s, AuxPtzId=%ld, ip=%s, name=%s", d.DevName,
             static_cast<long>(d.AuxPtzId), d.IPAddr, d.LoginName);
        return;
    }
    // Only the last server is remembered, so stream rows share a registration when they stand
    // together in the list: rows A, A, B register A, skip the second A, then register B. A skipped
    // row's AuxPtzId is left as it was.
    if (d.DevType == kDevTypeVideoServer && std::strcmp(d.IPAddr, lastServer) == 0)
        return; // a further stream row of the server just registered
    d.AuxPtzId = d.VisitMod == 2
                     ? g_pAuxPtzCtrl->AddDeviceEx(d.IPAddr, static_cast<uint16_t>(d.PtzPort), d.LoginName, d.LoginPsw)
                     : g_pAuxPtzCtrl->AddDevice(d.IPAddr, d.PtzPort, d.LoginName, d.LoginPsw);
    GiveDeviceControlStream(g_pAuxPtzCtrl, d);
    // The password stays out of the log and its network copy.
    // text as the system gives it
    WriteLog(kLogInfo, "CDevTree::Init():Add a device channel, DevName=%s, AuxPtzId=%ld, ip=%s, port=%d, name=%s",
             d.DevName, static_cast<long>(d.AuxPtzId), d.IPAddr, d.PtzPort, d.LoginName);
    // Returns before SetTimeSync, so a video server is not given the time settings here.
    if (d.DevType == kDevTypeVideoServer) {
        qelm::CopyBounded(lastServer, serverSize, d.IPAddr);
        return;
    }
    g_pAuxPtzCtrl->SetTimeSync(d.AuxPtzId, cfg.SyncTimeEnable, cfg.SyncTimeDiff, cfg.SyncTimeInterval);
}

// Call it without g_csDevList held: the thread takes that lock to write its states back, and the
// join would then wait forever. A cloud request under way is not cut short, so the wait can last
// as long as that request.
void CDevTree::StopP2PStatusThread()
{
    if (!m_p2pThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(m_stopMutex);
        // Set under the mutex so that the change cannot fall between the thread's test of the flag
        // and its going to sleep, which would lose the wake-up.
        m_bStop = true;
    }
    m_stopCv.notify_all();
    m_p2pThread.join();
}

std::string CDevTree::P2PKey(int32_t type, int32_t channel, const char* devId)
{
    // Type 4, channel 2 and id "X1" give "4:2:X1". The numbers come first, so a colon inside the
    // id cannot make two keys alike.
    return std::to_string(type) + ":" + std::to_string(channel) + ":" + devId;
}

void CDevTree::QueryP2PDevice(P2PQuery& copy, char* buffer, int capacity)
{
    // The cloud host is the device's domain name without its first label: "a.b.c" gives "b.c", and
    // a name without a dot is used whole.
    const size_t dot = copy.DevDomainName.find('.');
    std::string host = dot != std::string::npos ? copy.DevDomainName.substr(dot + 1) : copy.DevDomainName;
    // Passed as the buffer's capacity and read back as the answer's length; a negative one is
    // taken as empty. On a failed request or unreadable answer, copy.Online keeps the state the
    // record had at Init.
    int length = capacity;
    if (CloudGetDevInfo(host.c_str(), m_nCloudPort, copy.DevId.c_str(), copy.LoginName.c_str(),
                        copy.LoginPsw.c_str(), buffer, &length) != 0)
        return;
    std::string body(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
    // Checked before the parse because TinyXML descends by recursion, and deep nesting could
    // exhaust the thread's stack.
    if (!qelm::XmlNestingWithin(body))
        return;
    TiXmlDocument doc;
    doc.Parse(body.c_str());
    const TiXmlElement* root = doc.RootElement();
    if (!root)
        return;
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const char* text = e->GetText() ? e->GetText() : "";
        if (e->ValueStr() == "err" && std::atoi(text) == kCloudRefused) {
            // -1 is kept apart from plain offline (0): IconRuleB and IconRuleC draw it with an
            // icon of its own.
            copy.Online = -1;
            return;
        }
        if (e->ValueStr() != "ls")
            continue;
        int channels = 0;
        std::string states;
        // All fields are collected before the channels are handled, so the order of the elements
        // in the answer does not matter.
        for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
            const char* t = c->GetText() ? c->GetText() : "";
            if (c->ValueStr() == "devisonline")
                copy.Online = std::atoi(t) > 0 ? 1 : 0;
            else if (c->ValueStr() == "devchannelcount")
                channels = std::atoi(t);
            else if (c->ValueStr() == "devchannelstate")
                states = std::string(t).substr(0, 127);
        }
        if (copy.DevType != kDevTypeNvr)
            continue;
        for (int i = 0; i < channels; ++i) {
            // One digit per channel. With 3 channels and states "10", channel 1 gets 1, channel 2
            // gets 0, and channel 3, past the end of the text, gets 0 as does any non-digit.
            int state = i < static_cast<int>(states.size()) && states[i] >= '0' && states[i] <= '9' ? states[i] - '0'
                                                                                                    : 0;
            // Channel rows count from 1, as channel 0 is the recorder, hence i + 1. Channels
            // without a queued row are skipped.
            auto ch = m_p2pIndex.find(P2PKey(4, i + 1, copy.DevId.c_str()));
            if (ch != m_p2pIndex.end())
                m_lstP2PDev[ch->second].Online = state;
        }
    }
}

void CDevTree::P2PStatusThread()
{
    {
        std::unique_lock<std::mutex> g(m_stopMutex);
        // Returns true only when a stop was asked for; when the delay runs out, the queries begin.
        if (m_stopCv.wait_for(g, std::chrono::milliseconds(m_nP2PDelayMs.load()), [this] { return m_bStop; }))
            return;
    }
    m_p2pIndex.clear();
    // The index holds positions in m_lstP2PDev, so the list must not grow or shrink while it is in
    // use. For equal keys emplace keeps the first entry.
    for (size_t i = 0; i < m_lstP2PDev.size(); ++i)
        m_p2pIndex.emplace(P2PKey(m_lstP2PDev[i].DevType, m_lstP2PDev[i].CurNVRChannel, m_lstP2PDev[i].DevId.c_str()),
                           i);
    auto buffer = std::make_unique<char[]>(kP2PBufferSize);
    for (P2PQuery& copy : m_lstP2PDev) {
        {
            std::lock_guard<std::mutex> g(m_stopMutex);
            if (m_bStop)
                return;
        }
        if (copy.DevType == kDevTypeNvr && copy.CurNVRChannel > 0)
            continue;
        QueryP2PDevice(copy, buffer.get(), kP2PBufferSize);
    }
    {
        // Each answer to the first record of its key, found through one map of
        // the list rather than a scan of it per answer.
        qelm::CsLock lock(g_csDevList);
        std::unordered_map<std::string, DeviceInfo*> records;
        records.reserve(g_lstDevInfo.size());
        for (DeviceInfo& d : g_lstDevInfo)
            records.emplace(P2PKey(d.DevType, d.CurNVRChannel, d.DevId), &d);
        for (const P2PQuery& copy : m_lstP2PDev) {
            auto it = records.find(P2PKey(copy.DevType, copy.CurNVRChannel, copy.DevId.c_str()));
            // A record removed since Init is not found, and its answer is dropped.
            if (it != records.end())
                it->second->Online = copy.Online;
        }
    }
    m_lstP2PDev.clear();
    m_p2pIndex.clear();
    // Posted last, after the lock is released, so the window finds the new states already in the
    // records.
    PostMessage(m_hNotifyWnd, WM_DEVLIST_RELOAD, 0, 0);
}

// --- icon rules ---

int CDevTree::IconRuleA(const DeviceInfo& d)
{
    // Anything but exactly 1 counts as offline here, whereas IconRuleB takes every positive state
    // as online. For an online record the icons are 3 idle, 6 recording, 7 watched and 10 both.
    if (d.Online != 1)
        return 2;
    if (d.WatchFlag == 1)
        return d.RecFlag == 1 ? 10 : 7;
    return d.RecFlag == 1 ? 6 : 3;
}

int CDevTree::IconRuleC(const DeviceInfo& d)
{
    int image = IconRuleA(d);
    // Online -1 always reaches here as 2, so only the offline icon is ever replaced.
    return image == 2 && d.Online == -1 ? 13 : image;
}

int CDevTree::IconRuleB(const DeviceInfo& d)
{
    // Tested before the NVR rule, so a recorder row that is both watched and recording shows 10.
    // One that is online and only watched falls through to the next test and shows 0, not 7.
    if (d.Online > 0 && d.WatchFlag == 1 && d.RecFlag == 1)
        return 10;
    if (d.DevType == kDevTypeNvr && d.CurNVRChannel == 0)
        return d.Online == -1 ? 12 : 0;
    if (d.Online > 0)
        return d.WatchFlag == 1 ? 7 : (d.RecFlag == 1 ? 6 : 3);
    return d.Online == -1 ? 13 : 2;
}

int CDevTree::RelayStateIcon(int state)
{
    // Uses the same images as the record rules: state 2 gives 7, state 3 gives 6 and state 4 gives
    // 10. States outside 0 to 4 give -1.
    static constexpr int kIcons[] = {2, 3, 7, 6, 10};
    return state >= 0 && state <= 4 ? kIcons[state] : -1;
}

bool CDevTree::StreamRowsShown()
{
    return g_bVideoTab == 1 || g_nCurPage == 4;
}

void CDevTree::ExpandAllSelectRoot(QTreeWidget* tree, QTreeWidgetItem* root)
{
    tree->expandAll();
    tree->setCurrentItem(root);
}
