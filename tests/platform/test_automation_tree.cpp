// The automation endpoint's tree requests: an item found by its texts from
// the top gets its box ticked or cleared and is made current; a row's place
// is reported where it shows, so that a click at its centre lands on it.
#include "automation_client.h"
#include "platform/wnd.h"

#include <QJsonArray>
#include <QListWidget>
#include <QTreeWidget>

namespace {

// Sends JSON requests to the automation endpoint and checks the answers against live Qt widgets.
// The fixture builds a shown window holding a tree of two branches, one with checkable items and
// one too long for the tree's height. The tests then call Request and compare the result with the
// widget: the tree-item command through check state and current item, the item-rect command by
// mapping the returned rectangle back to a row. Window title, control ids and the order of the
// rows are shared state that the requests rely on.
class AutomationTree : public qelmtest::AutomationClientTest {
protected:
    void SetUp() override
    {
        AutomationClientTest::SetUp();
        window.setObjectName("TreeHost");
        window.setWindowTitle("TreeHost");
        tree = new QTreeWidget(&window);
        qelm::SetControlId(tree, 1142);
        auto* root = new QTreeWidgetItem(tree, QStringList("Device List"));
        for (const char* name : {"Gate", "Yard"}) {
            auto* c = new QTreeWidgetItem(root, QStringList(name));
            c->setCheckState(0, Qt::Unchecked);
        }
        // Enough rows that the last needs scrolling to in a small tree.
        auto* far = new QTreeWidgetItem(tree, QStringList("Far"));
        for (int i = 0; i < 60; ++i)
            new QTreeWidgetItem(far, QStringList(QStringLiteral("Cam %1").arg(i)));
        // Comes after the rows are added, since it expands only the items present at that time; a
        // row under a collapsed parent has no place to hit.
        tree->expandAll();
        window.resize(300, 200);
        tree->setGeometry(10, 10, 200, 150);
        window.show();
    }

    // Parent of the tree, and so the one that deletes it; the raw pointer below is not an owner.
    CWnd window;
    QTreeWidget* tree = nullptr;
};

TEST_F(AutomationTree, TicksAndSelectsANestedItem)
{
    QJsonObject req{{"cmd", "tree-item"}, {"window", "TreeHost"}, {"id", 1142},
                    {"path", QJsonArray{"Device List", "Yard"}}, {"check", true}, {"select", true}};
    const QJsonObject answer = Request(req);
    EXPECT_TRUE(answer.value("ok").toBool()) << answer.value("error").toString().toStdString();
    QTreeWidgetItem* yard = tree->topLevelItem(0)->child(1);
    EXPECT_EQ(yard->checkState(0), Qt::Checked);
    EXPECT_EQ(tree->currentItem(), yard);
    // The sibling must stay as SetUp left it, so the path has to pick one item and not the whole
    // branch.
    EXPECT_EQ(tree->topLevelItem(0)->child(0)->checkState(0), Qt::Unchecked);

    req["check"] = false;
    // Without select, the same request now only clears the box.
    req.remove("select");
    EXPECT_TRUE(Request(req).value("ok").toBool());
    EXPECT_EQ(yard->checkState(0), Qt::Unchecked);

    req["path"] = QJsonArray{"Device List", "Dock"};
    EXPECT_EQ(Request(req).value("error").toString(), "no such item");
    // The path still names the missing "Dock", so this answer also shows that the control is
    // looked up before the item.
    req["id"] = 9999;
    EXPECT_EQ(Request(req).value("error").toString(), "no such control");
}

// The row under the control's point (x, y), as a click there would find it.
QModelIndex RowAt(QAbstractItemView* view, const QJsonObject& rect)
{
    const QPoint centre(rect.value("x").toInt() + rect.value("w").toInt() / 2,
                        rect.value("y").toInt() + rect.value("h").toInt() / 2);
    // indexAt expects viewport coordinates, while the rectangle is relative to the whole control;
    // without mapFrom the tree's header and frame would shift the hit to another row.
    return view->indexAt(view->viewport()->mapFrom(view, centre));
}

TEST_F(AutomationTree, ItemRectIsWhereTheRowShows)
{
    struct Case {
        const char* what;
        QJsonObject where;
        QTreeWidgetItem* item;
    };
    QTreeWidgetItem* far = tree->topLevelItem(1);
    // An index counts rows from top to bottom, children right after their parent: Device List 0,
    // Gate 1, Yard 2, Far 3, Cam 0 is 4 and so Cam 59 is 4 + 59 = 63.
    const Case cases[] = {
        {"a child by path", {{"path", QJsonArray{"Device List", "Yard"}}}, tree->topLevelItem(0)->child(1)},
        {"a top-level item by index", {{"index", 3}}, far},
        {"a child by its place in items", {{"index", 2}}, tree->topLevelItem(0)->child(1)},
        {"a row out of view, scrolled to", {{"path", QJsonArray{"Far", "Cam 59"}}}, far->child(59)},
        {"the same row by index", {{"index", 63}}, far->child(59)},
    };
    for (const Case& c : cases) {
        QJsonObject req = c.where;
        req["cmd"] = "item-rect";
        req["window"] = "TreeHost";
        req["id"] = 1142;
        const QJsonObject answer = Request(req);
        ASSERT_TRUE(answer.value("ok").toBool()) << c.what << ": " << answer.value("error").toString().toStdString();
        // Checked apart from the hit below, because a rectangle of no height at the row's top
        // would still find the row.
        EXPECT_GT(answer.value("h").toInt(), 0) << c.what;
        EXPECT_EQ(tree->itemFromIndex(RowAt(tree, answer)), c.item) << c.what;
    }
    // One past the last child, one past the last row (63), a negative index, and a request with
    // neither path nor index.
    for (const QJsonObject& bad : {QJsonObject{{"path", QJsonArray{"Far", "Cam 60"}}}, QJsonObject{{"index", 64}},
                                   QJsonObject{{"index", -1}}, QJsonObject{}}) {
        QJsonObject req = bad;
        req["cmd"] = "item-rect";
        req["window"] = "TreeHost";
        req["id"] = 1142;
        EXPECT_EQ(Request(req).value("error").toString(), "no such item");
    }
}

TEST_F(AutomationTree, ItemRectOfAListRowByIndex)
{
    auto* list = new QListWidget(&window);
    qelm::SetControlId(list, 1143);
    list->setGeometry(220, 10, 70, 60);
    for (int i = 0; i < 30; ++i)
        list->addItem(QStringLiteral("Row %1").arg(i));
    // A child added to a window already on screen stays hidden until it is shown itself.
    list->show();
    const QJsonObject answer =
        Request({{"cmd", "item-rect"}, {"window", "TreeHost"}, {"id", 1143}, {"index", 25}});
    ASSERT_TRUE(answer.value("ok").toBool()) << answer.value("error").toString().toStdString();
    EXPECT_EQ(RowAt(list, answer).row(), 25);
    // The control still exists under its id, so the same request must now fail for the item's
    // visibility and not as an unknown control.
    list->hide();
    EXPECT_EQ(Request({{"cmd", "item-rect"}, {"window", "TreeHost"}, {"id", 1143}, {"index", 25}}).value("error").toString(),
              "the item is not shown");
    EXPECT_EQ(Request({{"cmd", "item-rect"}, {"window", "TreeHost"}, {"id", 1141}, {"index", 0}}).value("error").toString(),
              "no such control");
}

} // namespace
