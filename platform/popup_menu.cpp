#include "platform/popup_menu.h"

#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QProxyStyle>
#include <QScreen>
#include <QStyleFactory>
#include <QWidget>
#include <algorithm>
#include <functional>

namespace qelm {

namespace {

// The application's style with a frame around every menu's items; a style
// whose menus have a wider frame keeps it. Nothing else changes (a combo
// box's list asks for the same measures and keeps its own).
class FramedMenuStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        const int own = QProxyStyle::pixelMetric(metric, option, widget);
        if (!qobject_cast<const QMenu*>(widget))
            return own;
        switch (metric) {
        case PM_MenuPanelWidth: return std::max(own, 1); // the line the style draws
        case PM_MenuHMargin:
        case PM_MenuVMargin: return std::max(own, kMenuFrameWidth - PanelWidth(option, widget));
        default: return own;
        }
    }

private:
    int PanelWidth(const QStyleOption* option, const QWidget* widget) const
    {
        return pixelMetric(PM_MenuPanelWidth, option, widget);
    }
};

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

const char* const kFilterName = "qelm_popup_menu";

// Lives on the menu (its child); a menu opened again gets a fresh one.
// A button's menu moves beside its button as it shows. A click on the frame
// (on no item) closes the menu, wherever on the frame it lands: Qt closes it
// only once the pointer is some way from where the menu opened. The release
// of the press that opened the menu, which did not start on it, passes.
class PopupMenuFilter : public QObject {
public:
    PopupMenuFilter(QMenu* menu, QWidget* button) : QObject(menu), m_button(button)
    {
        setObjectName(QLatin1String(kFilterName));
    }

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override
    {
        // Not a menu any more while it is being destroyed.
        auto* menu = qobject_cast<QMenu*>(obj);
        if (!menu)
            return false;
        switch (ev->type()) {
        case QEvent::Show:
            // Its texts are set by now (aboutToShow runs before), so its size is final.
            if (m_button)
                menu->move(ButtonMenuPlace(GlobalRect(m_button), menu->size(), ScreenArea(m_button)));
            m_pressOnFrame = false;
            return false;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: m_pressOnFrame = OnFrame(menu, ev); return false;
        case QEvent::MouseButtonRelease:
            if (!m_pressOnFrame || !OnFrame(menu, ev))
                return false;
            m_pressOnFrame = false;
            menu->close();
            return true;
        default: return false;
        }
    }

private:
    static bool OnFrame(QMenu* menu, QEvent* ev)
    {
        const QPoint at = static_cast<QMouseEvent*>(ev)->position().toPoint();
        return menu->rect().contains(at) && !menu->actionAt(at);
    }

    QPointer<QWidget> m_button; // none for a menu at the pointer
    bool m_pressOnFrame = false;
};

// Every menu opens here, framed; `place` gives its corner once the frame is
// there, so a size it measures is the framed one. `button`: the button a
// menu belongs to, or none.
void Popup(QMenu* menu, QWidget* button, const std::function<QPoint()>& place)
{
    UseFramedMenus();
    delete menu->findChild<QObject*>(QLatin1String(kFilterName), Qt::FindDirectChildrenOnly);
    menu->installEventFilter(new PopupMenuFilter(menu, button));
    menu->popup(place());
}

} // namespace

void UseFramedMenus()
{
    if (!qApp || dynamic_cast<FramedMenuStyle*>(QApplication::style()))
        return;
    // A fresh copy of the style in use as the base: the proxy owns its base,
    // and the application deletes the style it replaces.
    QApplication::setStyle(new FramedMenuStyle(QStyleFactory::create(QApplication::style()->name())));
}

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

void PopupMenuAt(QMenu* menu, QPoint pointer)
{
    Popup(menu, nullptr, [pointer] { return pointer; });
}

void PopupButtonMenu(QMenu* menu, QWidget* button)
{
    Popup(menu, button,
          [menu, button] { return ButtonMenuPlace(GlobalRect(button), menu->sizeHint(), ScreenArea(button)); });
}

} // namespace qelm
