// CDevTree: the user, role, plan, channel, patrol and map trees.
#include "core/dev_index.h"
#include "core/recinfo.h"
#include "core/userinfo.h"
#include "devices/dev_tree.h"
#include "res/strings.h"

#include <QTreeWidget>

#include <cstdio>
#include <cstring>

namespace {

// Pre-order from the root, stopping when the walk comes back to it.
template <class F>
QTreeWidgetItem* PreOrderFind(QTreeWidgetItem* root, F match)
{
    // Rows still to visit, with the next one at the back. The root itself is not tested, so a
    // search for its text finds nothing.
    std::vector<QTreeWidgetItem*> stack;
    for (int i = root->childCount() - 1; i >= 0; --i)
        stack.push_back(root->child(i));
    while (!stack.empty()) {
        QTreeWidgetItem* item = stack.back();
        stack.pop_back();
        // Tested before its children are pushed, so a parent wins over a row below it with the
        // same text, and of two equal rows the upper one is returned.
        if (match(item))
            return item;
        for (int i = item->childCount() - 1; i >= 0; --i)
            stack.push_back(item->child(i));
    }
    return nullptr;
}

// Compares the whole text: "hall" fits "Hall" but not "Hall 2".
bool SameTextNoCase(const QTreeWidgetItem* item, const char* text)
{
    return item->text(0).compare(QString::fromUtf8(text), Qt::CaseInsensitive) == 0;
}

// Text of a channel row in the plan and channel lists.
std::string ChannelText(const DeviceInfo& d)
{
    // These lists have no parent row to tell which NVR a channel belongs to, so the id goes in
    // front: DevId "N1" with DevName "Channel 2" gives "N1-Channel 2".
    if (d.DevType == kDevTypeNvr && d.CurNVRChannel > 0)
        return std::string(d.DevId) + "-" + d.DevName;
    return d.DevName;
}

} // namespace

int CDevTree::InitUserTree(QTreeWidget* tree)
{
    if (!tree)
        return 0;
    tree->clear();
    QTreeWidgetItem* root = InsertItem(tree, nullptr, LoadResString(322), 0); // "User List"
    if (g_lstUserInfo.empty() && g_lstGroupInfo.empty())
        return 0;
    // Walks all users once per group, so they keep their list order inside it. A user whose
    // GroupName equals no group's name, case included, gets no row.
    for (UserGroup& g : g_lstGroupInfo) {
        QTreeWidgetItem* group = InsertItem(tree, root, g.GroupName, 1, TreeData::UserGroup, &g);
        for (User& u : g_lstUserInfo)
            if (std::strcmp(u.GroupName, g.GroupName) == 0)
                InsertItem(tree, group, u.UserName, 0, TreeData::User, &u);
    }
    ExpandAllSelectRoot(tree, root);
    return 0;
}

int CDevTree::InitRoleTree(QTreeWidget* tree)
{
    if (!tree)
        return 0;
    tree->clear();
    QTreeWidgetItem* root = InsertItem(tree, nullptr, LoadResString(323), 0); // "Role List"
    if (g_lstRoleInfo.empty())
        return 0;
    for (Role& r : g_lstRoleInfo)
        InsertItem(tree, root, r.RoleName, 0, TreeData::Role, &r);
    ExpandAllSelectRoot(tree, root);
    return 0;
}

int CDevTree::InitRecStrategyTree(QTreeWidget* tree)
{
    if (!tree)
        return 0;
    tree->clear();
    QTreeWidgetItem* root = InsertItem(tree, nullptr, LoadResString(327), 0); // "Record strategy"
    qelm::CsLock lock(g_csDevList);
    if (g_lstRecSchemeInfo.empty())
        return 0;
    // Built once under the lock, so that the members of all plans are looked up without a scan of
    // the list for each. The filter turns down an NVR's own record, with CurNVRChannel 0, as
    // InitChannelList does.
    const DevFirstByKey records(DevFirstByKey::Key::NameAndId,
                                [](const DeviceInfo& d) { return !(d.DevType == kDevTypeNvr && d.CurNVRChannel == 0); });
    for (RecScheme* plan : g_lstRecSchemeInfo) {
        if (!plan)
            continue;
        QTreeWidgetItem* item = InsertItem(tree, root, plan->SchemeName, 1, TreeData::Plan, plan);
        for (const DeviceInfo* member : plan->lstDev) {
            // A plan's member serves only as a key. The row is made from the record now in the
            // device list, so name and icon are current, and a member whose device is gone gets no
            // row.
            if (DeviceInfo* d = member ? records.Find(member->DevName, member->DevId) : nullptr)
                InsertItem(tree, item, ChannelText(*d), IconRuleA(*d), TreeData::Device, d);
        }
    }
    ExpandAllSelectRoot(tree, root);
    return 0;
}

int CDevTree::InitChannelList(QTreeWidget* tree)
{
    if (!tree)
        return 0;
    tree->clear();
    QTreeWidgetItem* root = InsertItem(tree, nullptr, LoadResString(324), 0); // "Device List"
    qelm::CsLock lock(g_csDevList);
    if (g_lstDevInfo.empty())
        return 0;
    for (DeviceInfo& d : g_lstDevInfo) {
        // Leaves out decoders and the record of the NVR itself: an NVR with records for channels
        // 0, 1 and 2 gives two rows.
        if (d.DevType == kDevTypeDecoder || d.DevType == kDevTypeMultiDecoder || (d.DevType == kDevTypeNvr && d.CurNVRChannel == 0))
            continue;
        InsertItem(tree, root, ChannelText(d), IconRuleA(d), TreeData::Device, &d);
    }
    ExpandAllSelectRoot(tree, root);
    return 0;
}

int CDevTree::InitOnlineDevTree(QTreeWidget* tree)
{
    if (!tree)
        return 0;
    tree->clear();
    QTreeWidgetItem* root = InsertItem(tree, nullptr, LoadResString(324), 0); // "Device List"
    qelm::CsLock lock(g_csDevList);
    if (g_lstDevInfo.empty() && g_lstDevGroupInfo.empty())
        return 0;
    std::string lastNode;
    QTreeWidgetItem* node = nullptr;
    for (DeviceInfo& d : g_lstDevInfo) {
        // NVR records pass in any state, so that an offline NVR still gets its parent row. Other
        // devices need Online 1.
        if (d.Online != 1 && d.DevType != kDevTypeNvr)
            continue;
        if (d.DevType == kDevTypeNvr || d.DevType == kDevTypeVideoServer) {
            // Consecutive records of one DevId share a parent row; the test of node covers a first
            // record with an empty id.
            if (lastNode != d.DevId || !node) {
                lastNode = d.DevId;
                node = InsertItem(tree, root, d.DevId, 0, TreeData::Device, &d);
            }
            // Since NVR records skipped the check above, their channels are checked here: Online 0
            // is left out, while 1 and -1 both get a row.
            if (d.DevType == kDevTypeNvr && d.CurNVRChannel > 0 && d.Online != 0)
                InsertItem(tree, node, d.DevName, IconRuleA(d), TreeData::Device, &d);
            else if (d.DevType == kDevTypeVideoServer)
                InsertItem(tree, node, devtree::RightChars(d.DevName, 7), IconRuleA(d), TreeData::Device, &d);
        } else if (d.DevType == kDevTypeCamera) {
            InsertItem(tree, root, d.DevName, IconRuleA(d), TreeData::Device, &d);
        }
    }
    if (!g_lstRelayServer.empty()) {
        QTreeWidgetItem* vss = InsertItem(tree, root, "VSS", 1);
        for (Qelm2Node& s : g_lstRelayServer) {
            QTreeWidgetItem* server = InsertRelayServer(tree, vss, s);
            // The last 0 leaves out relay entries in State 0; rows for nested servers still
            // appear.
            AddRelayDevItems(s.pDevList, tree, server, 0, 0);
        }
    }
    ExpandAllSelectRoot(tree, root);
    return 0;
}

int CDevTree::InitSceneTree(QTreeWidget* tree)
{
    if (!tree)
        return 0;
    tree->clear();
    InsertItem(tree, nullptr, LoadResString(329), 0); // "Map List"
    // Each map is hung below a row that must already exist, so a parent has to come before its
    // children in Maps(). One listed too early lands under the root, which FindItemByText returns
    // when nothing fits.
    for (const MapEntry& m : DeviceServices()->Maps())
        InsertItem(tree, FindItemByText(tree, m.parent.c_str()), m.name, 0);
    tree->expandAll();
    return 0;
}

// Finds a row by its whole text, ignoring case. A null text or a text that no row has gives the
// root, so the result is null only without a tree or a top row.
QTreeWidgetItem* CDevTree::FindItemByText(QTreeWidget* tree, const char* text)
{
    QTreeWidgetItem* root = tree ? tree->topLevelItem(0) : nullptr;
    if (!root || !text)
        return root;
    root->setExpanded(true);
    QTreeWidgetItem* found = PreOrderFind(root, [&](QTreeWidgetItem* i) { return SameTextNoCase(i, text); });
    return found ? found : root;
}

// Adds one map to the tree as it stands and selects it. A null parentName means the root. A name
// that no row below the root has adds nothing, where InitSceneTree would fall back to the root.
// The result is 0 either way, so it does not tell whether a row was added.
int CDevTree::InsertSceneItem(QTreeWidget* tree, const char* name, const char* parentName)
{
    QTreeWidgetItem* root = tree ? tree->topLevelItem(0) : nullptr;
    if (!root || !name)
        return 0;
    QTreeWidgetItem* parent = root;
    if (parentName) {
        parent = PreOrderFind(root, [&](QTreeWidgetItem* i) { return SameTextNoCase(i, parentName); });
        if (!parent)
            return 0;
    }
    QTreeWidgetItem* item = InsertItem(tree, parent, name, 0);
    parent->setExpanded(true);
    tree->scrollToItem(item, QAbstractItemView::PositionAtTop);
    tree->setCurrentItem(item);
    root->setExpanded(true);
    return 0;
}
