// Every popup menu of the program opens through here: a right click's menu at
// the pointer (PopupMenuAt), a button's menu (the main window's gear) beside
// its button (PopupButtonMenu).
//
// A menu keeps a frame of kMenuFrameWidth pixels around its items, as the
// desktop's own menus do (the style the program runs with gives menus none:
// UseFramedMenus mends that for every menu of the application, Qt's own
// edit-box menus too). A right click's menu opens with its top-left corner at
// the pointer, so the pointer's row lies on the frame: a second click there,
// at any distance to the right, lands on no item. A button's menu lies flush
// beside its button, never over it, so a click on the button's edge, or a
// pixel or two past it, lands on the frame or outside the menu. A click on
// the frame closes the menu and runs nothing, wherever on it it lands.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QMenu;
class QWidget;

namespace qelm {

// Pixels between a menu's edge and its items, the frame's line included.
constexpr int kMenuFrameWidth = 4;

// Gives every menu of the application its frame (the application's style
// wrapped, nothing else of it changed). Once is enough; later calls do
// nothing. Needs the QApplication.
void UseFramedMenus();

// The top-left corner, in screen coordinates, of a menu of size `menu` that
// belongs to the button at `button` on a screen whose free part is `area`:
// below the button, or above it when it only fits there; its left edge at
// the button's, moved left and right only as far as it takes to stay inside
// the area. A menu taller than the room on both sides opens on the roomier.
QPoint ButtonMenuPlace(const QRect& button, const QSize& menu, const QRect& area);

// Opens `menu` at `pointer` (screen coordinates), a right click's spot (UI
// thread): its top-left corner there, or flipped to the pointer's left or
// above it where it does not fit on the screen.
void PopupMenuAt(QMenu* menu, QPoint pointer);

// Opens `menu` beside `button` (UI thread), placed with the size it has once
// its aboutToShow handlers have set its texts and items.
void PopupButtonMenu(QMenu* menu, QWidget* button);

} // namespace qelm
