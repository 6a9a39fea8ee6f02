// A button's menu opens beside the button and on the screen, with the size it
// has once it shows.
#include "platform/button_menu.h"
#include "tests/support/wait_for.h"

#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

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

} // namespace
