#include "platform/button_menu.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace qelm {

QPoint ButtonMenuPlace(const QRect& button, const QSize& menu, const QRect& area)
{
    const int roomBelow = area.bottom() - button.bottom();
    const int roomAbove = button.top() - area.top();
    const bool below = menu.height() <= roomBelow || (menu.height() > roomAbove && roomBelow >= roomAbove);
    const int y = below ? button.bottom() + 1 : button.top() - menu.height();
    // The right edge first, so that a menu wider than the area keeps its left edge on it.
    const int x = std::max(std::min(button.left(), area.right() + 1 - menu.width()), area.left());
    return QPoint(x, y);
}

namespace {

QRect GlobalRect(const QWidget* w)
{
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

QRect ScreenArea(const QWidget* button)
{
    const QRect rect = GlobalRect(button);
    QScreen* screen = QGuiApplication::screenAt(rect.center());
    if (!screen)
        screen = button->screen();
    return screen ? screen->availableGeometry() : rect;
}

const char* const kFilterName = "qelm_button_menu";

// Lives on the menu (its child); a menu opened again gets a fresh one.
class ButtonMenuFilter : public QObject {
public:
    ButtonMenuFilter(QMenu* menu, QWidget* button) : QObject(menu), m_button(button)
    {
        setObjectName(QLatin1String(kFilterName));
    }

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override
    {
        // Not a menu any more while it is being destroyed.
        auto* menu = qobject_cast<QMenu*>(obj);
        if (!menu || !m_button)
            return false;
        // Its texts are set by now (aboutToShow runs before), so its size is final.
        if (ev->type() == QEvent::Show)
            menu->move(ButtonMenuPlace(GlobalRect(m_button), menu->size(), ScreenArea(m_button)));
        return false;
    }

private:
    QPointer<QWidget> m_button;
};

} // namespace

void PopupButtonMenu(QMenu* menu, QWidget* button)
{
    delete menu->findChild<QObject*>(QLatin1String(kFilterName), Qt::FindDirectChildrenOnly);
    menu->installEventFilter(new ButtonMenuFilter(menu, button));
    menu->popup(ButtonMenuPlace(GlobalRect(button), menu->sizeHint(), ScreenArea(button)));
}

} // namespace qelm
