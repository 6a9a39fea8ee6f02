// The device leaves of a tree by record name (see dev_tree_leaves.h).
#include "devices/dev_tree_leaves.h"

#include "devices/dev_tree.h"

#include <QAbstractItemModel>
#include <QTreeWidget>

namespace {
// The mark by which Of finds the index again. The constructor has to set this same name, or each
// call of Of would make another index.
const char kObjectName[] = "qelm2-dev-tree-leaves";
} // namespace

DevTreeLeaves& DevTreeLeaves::Of(QTreeWidget* tree)
{
    // The cast rests on the object name alone, so no other direct child of the tree may use it.
    if (auto* found = tree->findChild<QObject*>(QLatin1String(kObjectName), Qt::FindDirectChildrenOnly))
        return *static_cast<DevTreeLeaves*>(found);
    // Not a leak: the constructor passes the tree as parent, and the tree deletes its children.
    return *new DevTreeLeaves(tree);
}

DevTreeLeaves::DevTreeLeaves(QTreeWidget* tree) : QObject(tree), m_tree(tree)
{
    setObjectName(QLatin1String(kObjectName));
    QAbstractItemModel* model = tree->model();
    // The signals just set a flag. Filling a tree with thousands of rows therefore costs one walk
    // at the next lookup, not one per row.
    const auto stale = [this] { m_stale = true; };
    connect(model, &QAbstractItemModel::rowsInserted, this, stale);
    connect(model, &QAbstractItemModel::rowsRemoved, this, stale);
    connect(model, &QAbstractItemModel::rowsMoved, this, stale);
    connect(model, &QAbstractItemModel::modelReset, this, stale);
    connect(model, &QAbstractItemModel::layoutChanged, this, stale);
    // An icon change leaves the index as it is; a new key or kind does not.
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                // An empty list of roles means that anything may have changed, so it counts as a
                // key change.
                if (roles.isEmpty())
                    m_stale = true;
                for (int role : roles)
                    if (devtree::IsKeyRole(role))
                        m_stale = true;
            });
}

void DevTreeLeaves::Rebuild()
{
    m_all.clear();
    m_byName.clear();
    // The rows below the first top row, as the refreshes have always walked.
    std::vector<QTreeWidgetItem*> todo;
    if (QTreeWidgetItem* root = m_tree->topLevelItem(0))
        for (int i = root->childCount() - 1; i >= 0; --i)
            todo.push_back(root->child(i));
    // Depth first, in tree order, without recursion.
    while (!todo.empty()) {
        QTreeWidgetItem* item = todo.back();
        todo.pop_back();
        ++m_walked;
        if (item->childCount() > 0) {
            // Pushed last to first, so that the first child is popped next and tree order is kept.
            for (int i = item->childCount() - 1; i >= 0; --i)
                todo.push_back(item->child(i));
            continue;
        }
        if (devtree::ItemKind(item) != TreeData::Device)
            continue;
        m_all.push_back(item);
        m_byName[devtree::ItemDevName(item)].push_back(item);
    }
    m_stale = false;
}

// The reference is good until the next rebuild. A loop over it may change icons but must not add
// or remove rows.
const std::vector<QTreeWidgetItem*>& DevTreeLeaves::ByName(const QString& name)
{
    static const std::vector<QTreeWidgetItem*> kNone;
    if (m_stale)
        Rebuild();
    auto it = m_byName.constFind(name);
    return it == m_byName.cend() ? kNone : *it;
}

const std::vector<QTreeWidgetItem*>& DevTreeLeaves::All()
{
    if (m_stale)
        Rebuild();
    return m_all;
}
