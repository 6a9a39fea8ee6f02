// CDevTree: the device trees by group and by online state, the relay
// branches, icon refreshes, alarm blinking and the search.
#include "core/dev_index.h"
#include "core/log.h"
#include "core/textutil.h"
#include "devices/dev_tree.h"
#include "devices/dev_tree_leaves.h"
#include "res/strings.h"

#include <QTreeWidget>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using devtree::GetItemImage;
using devtree::SetItemImage;

namespace {

// Decides whether a record that is not an NVR, video server or camera gets a row. showAll or page
// 4 lets it in; otherwise it takes page 3 with sub-page 0 or 4, or sub-page 3 in the group view.
// So on page 3, sub-page 3, with showAll 0, InitDevTree shows such a device and
// InitOnlineOfflineTree does not.
bool ShowOtherTypes(int showAll, bool groupView)
{
    if (showAll || g_nCurPage == 4)
        return true;
    if (g_nCurPage != 3)
        return false;
    return g_nCfgSubPage == 0 || g_nCfgSubPage == 4 || (groupView && g_nCfgSubPage == 3);
}

// Visits the leaves below start in the tree's order.
void WalkLeaves(QTreeWidgetItem* start, const std::function<bool(QTreeWidgetItem*)>& leaf)
{
    // A std::function, because the lambda has to call itself by name. A false from leaf passes up
    // through each level and ends the whole walk, not just the current branch.
    std::function<bool(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* item) {
        for (int i = 0; i < item->childCount(); ++i) {
            QTreeWidgetItem* c = item->child(i);
            // Having no children is the whole test, so an empty server or branch row is handed to
            // leaf as well. Callbacks must check that the row has a record behind it.
            if (c->childCount() > 0) {
                if (!walk(c))
                    return false;
            } else if (!leaf(c)) {
                return false;
            }
        }
        return true;
    };
    walk(start);
}

// Name and id of a record as one key (neither holds a 0 byte).
std::string DeviceKey(std::string_view name, std::string_view id)
{
    std::string key;
    key.reserve(name.size() + id.size() + 1);
    // The 0 byte keeps the two parts apart: without it, name "ab" with id "c" and name "a" with id
    // "bc" would give the same key.
    key.append(name).push_back('\0');
    key.append(id);
    return key;
}

// Looks only at the direct children of the first top row and compares with a fixed text, not a
// string resource. The tree builders insert the relay branch there under the same literal, so the
// two have to change together.
QTreeWidgetItem* FindVss(QTreeWidget* tree)
{
    QTreeWidgetItem* root = tree->topLevelItem(0);
    if (!root)
        return nullptr;
    for (int i = 0; i < root->childCount(); ++i)
        if (root->child(i)->text(0) == QLatin1String("VSS"))
            return root->child(i);
    return nullptr;
}

} // namespace

// Rebuilds the whole tree by group. The root row goes in before the check for empty lists, so a
// system without devices still shows its title row. The list lock is held to the end, because the
// rows are made from pointers into the lists.
void CDevTree::InitDevTree(QTreeWidget* tree, int showAll)
{
    if (!tree)
        return;
    tree->clear();
    QTreeWidgetItem* root = InsertItem(tree, nullptr, LoadResString(324), 0); // "Device List"
    qelm::CsLock lock(g_csDevList);
    // Parent servers' channels show even without a device of our own.
    if (g_lstDevInfo.empty() && g_lstDevGroupInfo.empty() && g_lstRelayServer.empty()) {
        // text as the system gives it
        WriteLog(kLogInfo, "CDevTree::InitDevTree(): g_lstDevInfo.size() == 0 && g_lstDevGroupInfo.size() == 0, init dev "
                    "tree refused.");
        return;
    }
    const bool streams = StreamRowsShown();
    std::string lastNode;
    QTreeWidgetItem* node = nullptr;
    // Each group's records in list order, from one walk of the list.
    std::unordered_map<std::string, std::vector<DeviceInfo*>> byGroup;
    // The map holds pointers into g_lstDevInfo, so the list must not change while it is in use. A
    // record whose GroupName matches no entry of g_lstDevGroupInfo stays in the map and gets no
    // row.
    for (DeviceInfo& d : g_lstDevInfo)
        byGroup[d.GroupName].push_back(&d);
    // Gives the loop below something to refer to for a group without records, which keeps its row
    // but gets no children. Being an object that lives on, it lets both sides of the choice be
    // references, so no vector is copied.
    static const std::vector<DeviceInfo*> kNone;
    for (DevGroupInfo& g : g_lstDevGroupInfo) {
        QTreeWidgetItem* group = InsertItem(tree, root, g.GroupName, 1, TreeData::Group, &g);
        auto members = byGroup.find(g.GroupName);
        for (DeviceInfo* rec : members == byGroup.end() ? kNone : members->second) {
            DeviceInfo& d = *rec;
            if (d.DevType == kDevTypeNvr || d.DevType == kDevTypeVideoServer) {
                // Records that follow each other with the same DevId share one parent row. The
                // test of node covers a first record with an empty DevId, which would equal the
                // initial lastNode and leave no parent to insert under.
                if (lastNode != d.DevId || !node) {
                    lastNode = d.DevId;
                    // An NVR goes by its name and falls back to its id when the name is empty. A
                    // video server's parent row carries the id, as its names label the stream rows
                    // below.
                    const char* text = d.DevType == kDevTypeNvr && d.DevName[0] ? d.DevName : d.DevId;
                    int image = d.DevType == kDevTypeNvr && d.Online == -1 ? 12 : 0;
                    node = InsertItem(tree, group, text, image, TreeData::Device, &d);
                }
                // The record that opened the parent row can also get a row below it. An NVR with
                // records for channels 0, 1 and 2 gives one parent and two children, since channel
                // 0 stands for the NVR itself.
                if (d.DevType == kDevTypeNvr && d.CurNVRChannel > 0)
                    InsertItem(tree, node, d.DevName, IconRuleA(d), TreeData::Device, &d);
                else if (d.DevType == kDevTypeVideoServer && streams)
                    InsertItem(tree, node, devtree::RightChars(d.DevName, 7), IconRuleA(d), TreeData::Device, &d);
            } else if (d.DevType == kDevTypeCamera || ShowOtherTypes(showAll, true)) {
                InsertItem(tree, group, d.DevName, IconRuleC(d), TreeData::Device, &d);
            }
        }
    }
    if (!g_lstRelayServer.empty()) {
        QTreeWidgetItem* vss = InsertItem(tree, root, "VSS", 1);
        for (Qelm2Node& s : g_lstRelayServer) {
            QTreeWidgetItem* server = InsertRelayServer(tree, vss, s);
            // Starts at the entries whose ParentIndex is 0; the 1 asks for offline entries too,
            // where InitOnlineDevTree passes 0.
            AddRelayDevItems(s.pDevList, tree, server, 0, 1);
        }
    }
    ExpandAllSelectRoot(tree, root);
}

// Gives the string id for a refusal, or 0 when there is nothing to tell. RelayRefusalNote turns
// that 0 into an empty note, and InsertRelayServer then adds no note row.
UINT CDevTree::RelayRefusalText(RelayRefusal refusal)
{
    switch (refusal) {
    case RelayRefusal::SameMac:
        return kStrRelaySameMac;
    case RelayRefusal::NoMac:
        return kStrRelayNoMac;
    default:
        return 0;
    }
}

std::string CDevTree::RelayRefusalNote(const Qelm2Node& server)
{
    const UINT id = RelayRefusalText(server.Refusal);
    // The text comes from a language file: its "%s" is replaced, never used as a format.
    std::string text = id ? LoadResString(id) : std::string();
    // Only the first "%s" is filled in; a translation without one is shown as it stands.
    if (const size_t at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, server.DevName);
    return text;
}

// Returns the server's row, not the note's, so that callers can hang the server's devices below
// it.
QTreeWidgetItem* CDevTree::InsertRelayServer(QTreeWidget* tree, QTreeWidgetItem* vss, const Qelm2Node& server)
{
    QTreeWidgetItem* row = InsertItem(tree, vss, server.DevName, 1);
    const std::string note = RelayRefusalNote(server);
    if (!note.empty()) {
        // The tree is narrow: the row starts with the cause, the tooltip holds it all.
        const QString text = QString::fromUtf8(note.c_str());
        row->setToolTip(0, text);
        // Not a channel: no relay entry behind it, so clicks and drags pass it by.
        InsertItem(tree, row, note, kRefusedIcon)->setToolTip(0, text);
    }
    return row;
}

// Builds a nested branch from a flat list. Each call takes the entries whose ParentIndex is its
// own and calls itself for each server among them. An entry of Type 3 with Index 5 and ParentIndex
// 0 gets a row in the first call; a second pass over the list then puts the entries with
// ParentIndex 5 below it.
void CDevTree::AddRelayDevItems(std::list<RelayDevItem>* list, QTreeWidget* tree, QTreeWidgetItem* parent,
                                int parentIndex, int showOffline)
{
    if (!list)
        return;
    const bool streams = StreamRowsShown();
    std::string lastIp;
    QTreeWidgetItem* node = nullptr;
    for (RelayDevItem& e : *list) {
        if (e.ParentIndex != parentIndex)
            continue;
        int icon = RelayStateIcon(e.State);
        // A negative icon means the state has no picture, and such an entry gets no device row.
        // State 0 also needs showOffline.
        bool shown = icon >= 0 && (e.State != 0 || showOffline);
        // Servers get their row whatever shown says, since the entries below them may have to be
        // shown.
        if (e.Type == 3) {
            QTreeWidgetItem* sub = InsertItem(tree, parent, e.DevName, 1);
            if (e.Index != parentIndex) // a server listed as its own parent would recurse forever
                AddRelayDevItems(list, tree, sub, e.Index, showOffline);
        } else if (e.Type == 0) {
            // Type 0 and Type 4 share lastIp and node, so a parent row lasts until an entry of
            // either type brings another Ip. Here the entry that opens the row goes on to get its
            // own stream row.
            if (lastIp != e.Ip || !node) {
                lastIp = e.Ip;
                node = InsertItem(tree, parent, e.Ip, 0);
            }
            if (streams && shown)
                InsertItem(tree, node, devtree::RightChars(e.DevName, 7), icon, TreeData::Relay, &e);
        } else if (e.Type == 4) {
            // Unlike Type 0, the entry that opens the row names it and gets no child row. Three
            // entries in a run with one Ip give one parent and two children.
            if (lastIp != e.Ip || !node) {
                lastIp = e.Ip;
                node = InsertItem(tree, parent, e.DevName, 0);
            } else if (streams && shown) {
                InsertItem(tree, node, e.DevName, icon, TreeData::Relay, &e);
            }
        } else if (shown) {
            InsertItem(tree, parent, e.DevName, icon, TreeData::Relay, &e);
        }
    }
}

// Rebuilds the tree with one online and one offline branch for our own devices, and another such
// pair below each relay server. Online 1 counts as online; any other value, -1 included, goes to
// the offline side.
void CDevTree::InitOnlineOfflineTree(QTreeWidget* tree, int showAll)
{
    if (!tree)
        return;
    tree->clear();
    const std::string onText = LoadResString(325), offText = LoadResString(326); // "Online", "Offline"
    QTreeWidgetItem* root = InsertItem(tree, nullptr, LoadResString(324), 0); // "Device List"
    // Both branches exist before the lists are checked, so with empty lists they stay visible with
    // their plain titles. The counts are added after the loop, when they are known.
    QTreeWidgetItem* online = InsertItem(tree, root, onText, 1);
    QTreeWidgetItem* offline = InsertItem(tree, root, offText, 1);
    qelm::CsLock lock(g_csDevList);
    if (g_lstDevInfo.empty() && g_lstDevGroupInfo.empty() && g_lstRelayServer.empty())
        return;
    const bool streams = StreamRowsShown();
    int nOnline = 0, nOffline = 0;
    std::string lastNode;
    QTreeWidgetItem* node = nullptr;
    // Each record is counted by its state first, and the NVR channel cases below take their count
    // back. An online NVR with three channel records thus adds one to the online count, whatever
    // state its channels are in.
    for (DeviceInfo& d : g_lstDevInfo) {
        (d.Online == 1 ? nOnline : nOffline)++;
        if (d.DevType == kDevTypeNvr) {
            // A channel is told by "Channel" in its name here, not by CurNVRChannel, and goes
            // under the latest parent row. The list therefore has to hold an NVR's own record
            // ahead of its channel records.
            if (std::strstr(d.DevName, "Channel") && node) {
                (d.Online == 1 ? nOnline : nOffline)--;
                InsertItem(tree, node, d.DevName, d.Online == 1 ? 3 : 2, TreeData::Device, &d);
            } else if (!std::strstr(d.DevName, "Channel")) {
                node = InsertItem(tree, d.Online == 1 ? online : offline, d.DevId, d.Online == -1 ? 12 : 0,
                                  TreeData::Device, &d);
            } else {
                (d.Online == 1 ? nOnline : nOffline)--; // a channel row without its NVR row
            }
            if (node)
                node->setExpanded(true);
        } else if (d.DevType == kDevTypeVideoServer) {
            // The first record of a run picks the branch for the parent row. Later records with
            // the same DevId go below it whatever their own state, and only their icons tell them
            // apart.
            if (lastNode != d.DevId || !node) {
                lastNode = d.DevId;
                node = InsertItem(tree, d.Online == 1 ? online : offline, d.DevId, 0, TreeData::Device, &d);
            }
            if (streams)
                InsertItem(tree, node, devtree::RightChars(d.DevName, 7), IconRuleA(d), TreeData::Device, &d);
        } else if (d.DevType == kDevTypeCamera || ShowOtherTypes(showAll, false)) {
            if (d.Online == 1)
                InsertItem(tree, online, d.DevName, IconRuleA(d), TreeData::Device, &d);
            else
                InsertItem(tree, offline, d.DevName, IconRuleC(d), TreeData::Device, &d);
        }
    }
    // With twelve devices online the title reads "Online(12)". The relay servers' devices are not
    // in these numbers; they are counted on the branches below each server.
    online->setText(0, QString::fromUtf8("%1(%2)").arg(QString::fromStdString(onText)).arg(nOnline));
    offline->setText(0, QString::fromUtf8("%1(%2)").arg(QString::fromStdString(offText)).arg(nOffline));
    if (!g_lstRelayServer.empty()) {
        QTreeWidgetItem* vss = InsertItem(tree, root, "VSS", 1);
        for (Qelm2Node& s : g_lstRelayServer) {
            QTreeWidgetItem* server = InsertRelayServer(tree, vss, s);
            QTreeWidgetItem* on = InsertItem(tree, server, onText, 1);
            QTreeWidgetItem* off = InsertItem(tree, server, offText, 1);
            AddRelayDevItemsByState(s.pDevList, tree, on, off);
        }
    }
    ExpandAllSelectRoot(tree, root);
}

// Sorts one server's entries into its two branches. ParentIndex is not looked at, so devices of
// nested servers appear flat beside the others. A null list leaves both branches empty but still
// writes their titles, with a count of 0.
void CDevTree::AddRelayDevItemsByState(std::list<RelayDevItem>* list, QTreeWidget* tree, QTreeWidgetItem* online,
                                       QTreeWidgetItem* offline)
{
    int nOnline = 0, nOffline = 0;
    if (list) {
        const bool streams = StreamRowsShown();
        std::string lastIp;
        QTreeWidgetItem* node = nullptr;
        for (RelayDevItem& e : *list) {
            // Channels of a Type 4 device are left out of the counts, so that the device counts
            // once and not once per channel.
            if (!(e.Type == 4 && std::strstr(e.DevName, "Channel")))
                (e.State != 0 ? nOnline : nOffline)++;
            int icon = RelayStateIcon(e.State);
            if (e.Type == 4) {
                // The entry that opens the parent row decides its branch, and the ones that follow
                // with the same Ip stay with it.
                if (lastIp != e.Ip || !node) {
                    lastIp = e.Ip;
                    node = InsertItem(tree, e.State != 0 ? online : offline, e.Ip, 0);
                } else if (streams && icon >= 0) {
                    InsertItem(tree, node, e.DevName, icon, TreeData::Relay, &e);
                }
            } else if (e.Type == 0) {
                if (lastIp != e.Ip || !node) {
                    lastIp = e.Ip;
                    node = InsertItem(tree, e.State == 1 ? online : offline, e.Ip, 0);
                }
                if (streams && icon >= 0)
                    InsertItem(tree, node, devtree::RightChars(e.DevName, 7), icon, TreeData::Relay, &e);
            } else if (e.State >= 1 && e.State <= 4) {
                // States 1 to 4 are listed as online and 0 as offline; an entry with any other
                // state gets no row here.
                InsertItem(tree, online, e.DevName, icon, TreeData::Relay, &e);
            } else if (e.State == 0) {
                InsertItem(tree, offline, e.DevName, 2, TreeData::Relay, &e);
            }
        }
    }
    // "Online"
    online->setText(0, QString::fromUtf8("%1(%2)").arg(QString::fromStdString(LoadResString(325))).arg(nOnline));
    // "Offline"
    offline->setText(0, QString::fromUtf8("%1(%2)").arg(QString::fromStdString(LoadResString(326))).arg(nOffline));
}

// A device row's icon and the note that says why it is offline.
void CDevTree::ShowRowState(QTreeWidgetItem* row, const DeviceInfo& d)
{
    SetItemImage(row, IconRuleB(d));
    // The tooltip is written only when it differs. A note that has become empty still differs from
    // the old one, so the old cause is cleared from the row.
    if (const QString note = StateNote(d); row->toolTip(0) != note)
        row->setToolTip(0, note);
}

void CDevTree::RefreshDevTreeState(QTreeWidget* tree)
{
    // No key list means that every device leaf is looked at again.
    RefreshDevTreeState(tree, nullptr);
}

// Updates icons and notes without rebuilding the tree. With a key list it reads just the rows of
// those names; with a null list it goes over every device leaf, and an empty list touches no row.
// Only leaves are reached, so a device row with channel or stream rows below it keeps what it
// shows.
void CDevTree::RefreshDevTreeState(QTreeWidget* tree, const DevKeys* changed)
{
    QTreeWidgetItem* root = tree ? tree->topLevelItem(0) : nullptr;
    if (!root)
        return;
    root->setExpanded(true);
    qelm::CsLock lock(g_csDevList);
    // The item's record may be gone: find it by key, never through the pointer.
    const bool skipServers = g_nCurPage == 3 && g_nCfgSubPage != 2;
    DevTreeLeaves& leaves = DevTreeLeaves::Of(tree);
    if (changed) {
        for (const DevKey& k : *changed) {
            // The first record of the key, as the list has it.
            const DeviceInfo* rec = nullptr;
            // Takes the first record that fits and ignores the rest. Video servers are passed over
            // while skipServers holds, so a later record of another type with the same key can
            // still be taken.
            const auto first = [&](const DeviceInfo& d) {
                if (!rec && k.name == d.DevName && k.id == d.DevId && !(d.DevType == kDevTypeVideoServer && skipServers))
                    rec = &d;
            };
            if (k.id.empty()) // no index holds an empty id
                for (const DeviceInfo& d : g_lstDevInfo)
                    first(d);
            for (const DeviceInfo* d : DevIndex().ByDevId(k.id))
                first(*d);
            // The device has left the list: its rows stay as they are until the tree is rebuilt.
            if (!rec)
                continue;
            const QString id = QString::fromUtf8(k.id);
            // Devices may share a name, so the name narrows the rows down and the id then decides.
            // The loop runs on after a hit, because one device can have more than one row.
            for (QTreeWidgetItem* leaf : leaves.ByName(QString::fromUtf8(k.name))) {
                ++m_stateRowsRead;
                if (devtree::ItemDevId(leaf) == id)
                    ShowRowState(leaf, *rec);
            }
        }
        return;
    }
    // One map of the list, not a scan of it per item.
    std::unordered_map<std::string, const DeviceInfo*> byKey;
    byKey.reserve(g_lstDevInfo.size());
    for (const DeviceInfo& d : g_lstDevInfo) {
        if (d.DevType == kDevTypeVideoServer && skipServers)
            continue;
        // Through QString as the items hold them, so that any text matches as it did.
        byKey.emplace(DeviceKey(QString::fromUtf8(d.DevName).toStdString(), QString::fromUtf8(d.DevId).toStdString()),
                      &d);   // the first of a key, as the list has it
    }
    // A leaf whose key is not in the map, such as a video server's row while skipServers holds,
    // keeps its icon and tooltip.
    for (QTreeWidgetItem* leaf : leaves.All()) {
        ++m_stateRowsRead;
        auto it = byKey.find(DeviceKey(devtree::ItemDevName(leaf).toStdString(), devtree::ItemDevId(leaf).toStdString()));
        if (it != byKey.end())
            ShowRowState(leaf, *it->second);
    }
}

// Redraws the relay rows from the State of their entries. These are read through the pointer kept
// with the row, so the lists behind the rows must still exist when this runs.
void CDevTree::RefreshVssTreeState(QTreeWidget* tree)
{
    QTreeWidgetItem* vss = tree ? FindVss(tree) : nullptr;
    if (!vss || vss->childCount() == 0)
        return;
    WalkLeaves(vss, [](QTreeWidgetItem* leaf) {
        if (RelayDevItem* e = devtree::ItemRelay(leaf)) {
            // A state without a picture gives a negative number, and the row then keeps its last
            // icon.
            int icon = RelayStateIcon(e->State);
            if (icon >= 0)
                SetItemImage(leaf, icon);
        }
        return true;
    });
}

// Flag 1 shows the alarm icon; any other value puts back the icon that fits the record's present
// state. Blinking comes from calling this with changing flags, and nothing about the alarm is
// stored here.
void CDevTree::SetDevAlarmIcon(QTreeWidget* tree, const char* name, int flag)
{
    QTreeWidgetItem* root = tree ? tree->topLevelItem(0) : nullptr;
    if (!root || !name)
        return;
    qelm::CsLock lock(g_csDevList);
    // Only rows keeping that name can hold a record of that name.
    for (QTreeWidgetItem* leaf : DevTreeLeaves::Of(tree).ByName(QString::fromUtf8(name))) {
        ++m_stateRowsRead;
        // The index goes by the name kept in the row, so the record's own name is compared as
        // well. Cameras react at any time, other types only while g_bVideoTab is 1.
        DeviceInfo* d = devtree::ItemDevice(leaf);
        if (d && std::strcmp(d->DevName, name) == 0 && (d->DevType == kDevTypeCamera || g_bVideoTab == 1))
            SetItemImage(leaf, flag == 1 ? 11 : IconRuleA(*d));
    }
}

// The relay counterpart of SetDevAlarmIcon. A channel is known by name and Mac together, as
// channels of different devices may have the same name.
void CDevTree::SetVssChannelIcon(QTreeWidget* tree, const char* devName, const char* mac, int flag)
{
    QTreeWidgetItem* vss = tree ? FindVss(tree) : nullptr;
    if (!vss || !devName || !mac)
        return;
    WalkLeaves(vss, [&](QTreeWidgetItem* leaf) {
        RelayDevItem* e = devtree::ItemRelay(leaf);
        // Here true means "not this row, go on"; rows without a relay entry, such as the refusal
        // note, end up here too.
        if (!e || std::strcmp(e->DevName, devName) != 0 || std::strcmp(e->Mac, mac) != 0)
            return true;
        int icon = flag == 1 ? 11 : RelayStateIcon(e->State);
        if (icon >= 0)
            SetItemImage(leaf, icon);
        // Ends the walk at the first row that fits, even when its state had no icon to set.
        return false;
    });
}

void CDevTree::SetMapAlarmIcon(QTreeWidget* tree, const char* name, int flag)
{
    if (!tree || !name)
        return;
    // A channel may be placed on several maps, so the loop does not stop at the first one. Icon 0
    // is the one InitSceneTree gives to map rows, so a cleared alarm looks as before.
    for (const MapPlacement& p : DeviceServices()->MapPlacements())
        if (p.channel == name)
            SetItemImage(FindItemByText(tree, p.map.c_str()), flag == 1 ? 11 : 0);
}

// Selects the next row that fits the key and returns 0, or -1 when there is none. The search
// starts behind the current row and wraps round, so repeated calls with one key step through the
// hits.
int CDevTree::FindInTree(QTreeWidget* tree, const char* key)
{
    QTreeWidgetItem* root = tree ? tree->topLevelItem(0) : nullptr;
    if (!root || !key)
        return -1;
    tree->scrollToItem(root);
    root->setExpanded(true);
    // Opens the root's children, which brings the rows two levels below the root into the search.
    // Deeper rows take part only if their parents are already expanded.
    for (int i = 0; i < root->childCount(); ++i)
        root->child(i)->setExpanded(true);

    // The visible items in order.
    std::vector<QTreeWidgetItem*> visible;
    // Gathers a row before its children and skips what lies below a collapsed row, so the order is
    // the one seen on screen.
    std::function<void(QTreeWidgetItem*)> collect = [&](QTreeWidgetItem* item) {
        visible.push_back(item);
        if (item->isExpanded())
            for (int i = 0; i < item->childCount(); ++i)
                collect(item->child(i));
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        collect(tree->topLevelItem(i));
    if (visible.empty())
        return -1;
    std::size_t at = 0;
    for (std::size_t i = 0; i < visible.size(); ++i)
        if (visible[i] == tree->currentItem()) {
            // With five visible rows and the current one at index 3, the rows are tried in the
            // order 4, 0, 1, 2, 3. The current row comes last, so a single hit is found again.
            // Without a visible current row the search starts at the top.
            at = (i + 1) % visible.size();
            break;
        }
    for (std::size_t n = 0; n < visible.size(); ++n) {
        QTreeWidgetItem* item = visible[(at + n) % visible.size()];
        std::string text = item->text(0).left(1023).toStdString();
        // A plain part of the text is enough as well, and there upper and lower case count. An
        // empty key is found in any text, so it just moves on to the next row.
        if (MatchPinyinKey(text.c_str(), key, '*') || text.find(key) != std::string::npos) {
            tree->setCurrentItem(item);
            tree->scrollToItem(item);
            return 0;
        }
    }
    return -1;
}
