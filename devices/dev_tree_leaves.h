// DevTreeLeaves: the device rows below a tree's first top row that have no
// rows below them, by their record's name, so that a status change or an
// alarm blink reaches its rows without walking the tree (10,000 rows a tick
// kept the UI from answering while a thousand cameras went and came back).
//
// It lives as a child of its tree and keeps item pointers: rows inserted,
// removed, moved or reset (every rebuild, drag and delete), and a changed
// record key of a row, make it stale, and it is rebuilt by one walk on the
// next lookup. UI thread only.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <cstddef>
#include <vector>

class QTreeWidget;
class QTreeWidgetItem;

class DevTreeLeaves : public QObject {
public:
    // The index of tree, made on first use.
    static DevTreeLeaves& Of(QTreeWidget* tree);

    // Leaves whose record name is name, in tree order.
    const std::vector<QTreeWidgetItem*>& ByName(const QString& name);
    // Every device leaf, in tree order.
    const std::vector<QTreeWidgetItem*>& All();

    // Rows read by rebuilds, for tests.
    std::size_t RowsWalked() const { return m_walked; }

private:
    explicit DevTreeLeaves(QTreeWidget* tree);
    void Rebuild();

    QTreeWidget* m_tree;
    bool m_stale = true;
    std::vector<QTreeWidgetItem*> m_all;
    QHash<QString, std::vector<QTreeWidgetItem*>> m_byName;
    std::size_t m_walked = 0;
};
