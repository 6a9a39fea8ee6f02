// A button's menu opens beside the button and on the screen, with the size it
// has once it shows. Every menu keeps a frame around its items: the row a
// right click opened it on, and a pixel or two below a button, hold no item,
// wherever on the screen it opened; a click there runs nothing, and a click
// on the first item's top row runs it.
#include "platform/popup_menu.h"
#include "tests/support/wait_for.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include <vector>

namespace {

using qelmtest::kStateWaitMs;

TEST(ButtonMenuPlace, BesideTheButtonAndOnTheScreen)
{
    const QRect area(0, 0, 1920, 1080);
    const QSize menu(150, 120);
    struct Case {
        const char* what;
        QRect button;
        QPoint place;
    } cases[] = {
        {"room everywhere: below, left edges aligned", QRect(500, 20, 26, 17), QPoint(500, 37)},
        {"at the right edge: moved left as far as it takes", QRect(1810, 0, 26, 17), QPoint(1770, 17)},
        {"flush with the right edge", QRect(1894, 0, 26, 17), QPoint(1770, 17)},
        {"at the left edge of a screen to the right", QRect(-4, 20, 26, 17), QPoint(0, 37)},
        {"just fits below", QRect(500, 943, 26, 17), QPoint(500, 960)},
        {"a pixel short below: above", QRect(500, 944, 26, 17), QPoint(500, 824)},
        {"at the bottom right corner: above, moved left", QRect(1894, 1063, 26, 17), QPoint(1770, 943)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QPoint at = qelm::ButtonMenuPlace(c.button, menu, area);
        EXPECT_EQ(at, c.place);
        const QRect placed(at, menu);
        EXPECT_FALSE(placed.intersects(c.button)) << "the menu lies over its button";
        EXPECT_TRUE(area.contains(placed)) << "the menu leaves the screen";
    }
    // Taller than the room on either side: the roomier side, still not over the button.
    const QRect low(500, 700, 26, 17);
    EXPECT_EQ(qelm::ButtonMenuPlace(low, QSize(150, 800), area), QPoint(500, 700 - 800));
    const QRect high(500, 300, 26, 17);
    EXPECT_EQ(qelm::ButtonMenuPlace(high, QSize(150, 800), area), QPoint(500, 317));
}

// A button at the top right of a window, as the main window's gear is, whose
// click opens its menu.
class ButtonMenuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        top.setWindowFlags(Qt::FramelessWindowHint);
        button = new QPushButton(&top);
        button->setGeometry(kWidth - 110, 0, 26, 17);
        QObject::connect(button, &QPushButton::clicked, [this] {
            menu = new QMenu(&top);
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->addAction(QStringLiteral("x"));
            // It grows as it opens, as a menu that takes its texts then.
            QObject::connect(menu, &QMenu::aboutToShow, [this] {
                menu->actions().front()->setText(QStringLiteral("Automatic login, a long text"));
                for (int i = 0; i < 8; ++i)
                    menu->addAction(QStringLiteral("More"));
            });
            qelm::PopupButtonMenu(menu, button);
        });
        MoveTo(Qt::AlignTop);
        top.show();
        top.activateWindow(); // activation closes popups: it comes first
        ASSERT_TRUE(QTest::qWaitForWindowActive(&top));
    }

    // The window at the screen's right edge, at its top or its bottom.
    void MoveTo(Qt::Alignment edge)
    {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const int y = edge == Qt::AlignTop ? screen.top() : screen.bottom() + 1 - kHeight;
        top.setGeometry(screen.right() + 1 - kWidth, y, kWidth, kHeight);
    }

    QRect ButtonOnScreen() const { return QRect(button->mapToGlobal(QPoint(0, 0)), button->size()); }

    bool Open()
    {
        QTest::mouseClick(top.windowHandle(), Qt::LeftButton, {}, button->geometry().center());
        return qelmtest::WaitFor([&] { return menu && QApplication::activePopupWidget() == menu; }, kStateWaitMs);
    }

    static constexpr int kWidth = 300;
    static constexpr int kHeight = 60;
    QWidget top;
    QPushButton* button = nullptr;
    QPointer<QMenu> menu;
};

TEST_F(ButtonMenuTest, OpensBesideItsButtonWithTheSizeItShows)
{
    for (Qt::Alignment edge : {Qt::AlignTop, Qt::AlignBottom}) {
        SCOPED_TRACE(edge == Qt::AlignTop ? "at the screen's top: below the button" : "at its bottom: above");
        MoveTo(edge);
        ASSERT_TRUE(Open());
        const QRect placed = menu->geometry();
        const QRect area = menu->screen()->availableGeometry();
        EXPECT_FALSE(placed.intersects(ButtonOnScreen())) << "the menu lies over its button";
        EXPECT_EQ(placed.topLeft(), qelm::ButtonMenuPlace(ButtonOnScreen(), placed.size(), area));
        EXPECT_TRUE(area.contains(placed)) << "the menu leaves the screen";
        menu->close();
    }
}

// The action of `menu` at a screen point, or none.
QAction* ItemAt(QMenu* menu, QPoint global)
{
    return menu->actionAt(menu->mapFromGlobal(global));
}

// The points of the screen row y that lie on the menu, every one of them.
std::vector<QPoint> RowOnMenu(const QMenu* menu, int y)
{
    std::vector<QPoint> row;
    const QRect g = menu->geometry();
    if (y >= g.top() && y <= g.bottom())
        for (int x = g.left(); x <= g.right(); ++x)
            row.emplace_back(x, y);
    return row;
}

// A menu as the device tree's: a few items, the first with a long text.
class PointerMenuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        top.setWindowFlags(Qt::FramelessWindowHint);
        top.setGeometry(Screen());
        top.show();
        top.activateWindow(); // activation closes popups: it comes first
        ASSERT_TRUE(QTest::qWaitForWindowActive(&top));
    }

    static QRect Screen() { return QGuiApplication::primaryScreen()->availableGeometry(); }

    bool OpenAt(QPoint at)
    {
        menu = new QMenu(&top);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(menu->addAction(QStringLiteral("Auto play the group's device")), &QAction::triggered,
                         [this] { ++chosen; });
        menu->addAction(QStringLiteral("Sort Descending"));
        menu->addAction(QStringLiteral("Delete All"));
        QCursor::setPos(at);
        qelm::PopupMenuAt(menu, at);
        return qelmtest::WaitFor([&] { return menu && QApplication::activePopupWidget() == menu; }, kStateWaitMs);
    }

    QWidget top;
    QPointer<QMenu> menu;
    int chosen = 0;
};

TEST_F(PointerMenuTest, ThePointersRowHoldsNoItemWhereverTheMenuOpens)
{
    const QRect screen = Screen();
    const struct {
        const char* what;
        QPoint at;
    } cases[] = {
        {"room everywhere", screen.center()},
        {"at the right edge: to the pointer's left", QPoint(screen.right() - 5, screen.center().y())},
        {"at the bottom: above the pointer", QPoint(screen.center().x(), screen.bottom() - 5)},
        {"at the bottom right corner", screen.bottomRight() - QPoint(5, 5)},
        {"at the top left corner", screen.topLeft()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(OpenAt(c.at));
        for (const QPoint& p : RowOnMenu(menu, c.at.y()))
            ASSERT_EQ(ItemAt(menu, p), nullptr) << "an item on the pointer's row at x " << p.x();
        menu->close();
    }
}

TEST_F(PointerMenuTest, AClickOnTheOpeningRowClosesTheMenuAndTheFirstItemStillRuns)
{
    const QPoint at = Screen().center();
    // Pixels right of the opening spot (Qt's drag distance is 10), then the menu's last column.
    for (int dx : {0, 3, 9, 11, 16, 24, 30, -1}) {
        ASSERT_TRUE(OpenAt(at));
        const QPoint spot(dx < 0 ? menu->geometry().right() : at.x() + dx, at.y());
        SCOPED_TRACE(spot.x() - at.x());
        QTest::mouseMove(menu, menu->mapFromGlobal(spot));
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->mapFromGlobal(spot));
        EXPECT_TRUE(qelmtest::WaitFor([&] { return !menu || !menu->isVisible(); }, kStateWaitMs))
            << "a click on the frame left the menu open";
        EXPECT_EQ(chosen, 0) << "a click on the opening row ran the first item";
        chosen = 0;
        if (menu)
            menu->close();
    }
    // Just past the frame: the first item's top row, after the pointer moved there.
    ASSERT_TRUE(OpenAt(at));
    const QPoint first(at.x() + 30, menu->geometry().top() + qelm::kMenuFrameWidth);
    EXPECT_EQ(ItemAt(menu, first), menu->actions().front());
    QTest::mouseMove(menu, menu->mapFromGlobal(first));
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->mapFromGlobal(first));
    EXPECT_TRUE(qelmtest::WaitFor([&] { return chosen == 1; }, kStateWaitMs)) << "the first item did not run";
}

TEST_F(ButtonMenuTest, OnePixelOrTwoBelowTheButtonHoldNoItem)
{
    ASSERT_TRUE(Open());
    const QRect b = ButtonOnScreen();
    for (int below : {1, 2})
        for (int x : {b.left(), b.center().x(), b.right()})
            EXPECT_EQ(ItemAt(menu, QPoint(x, b.bottom() + below)), nullptr)
                << below << " px below the button at x " << x;
    // Just past the frame, the first item.
    EXPECT_EQ(ItemAt(menu, QPoint(b.center().x(), menu->geometry().top() + qelm::kMenuFrameWidth)),
              menu->actions().front());
    menu->close();
}

TEST_F(PointerMenuTest, QtsOwnMenusKeepTheFrameToo)
{
    // An edit box's own menu opens at the pointer of the right click.
    qelm::UseFramedMenus();
    auto* edit = new QLineEdit(&top);
    edit->setGeometry(100, 100, 200, 24);
    edit->show();
    const QPoint local(20, 12);
    const QPoint global = edit->mapToGlobal(local);
    QContextMenuEvent ev(QContextMenuEvent::Mouse, local, global);
    QApplication::sendEvent(edit, &ev);
    QPointer<QMenu> own;
    ASSERT_TRUE(qelmtest::WaitFor(
        [&] { return (own = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }, kStateWaitMs));
    for (const QPoint& p : RowOnMenu(own, global.y()))
        ASSERT_EQ(ItemAt(own, p), nullptr) << "an item on the pointer's row at x " << p.x();
    own->close();
}

} // namespace
