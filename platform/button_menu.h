// The menu of a button (the main window's gear) opens beside its button, as a
// Qt button's own menu does, never over it: a second click aimed at the
// button lands outside the menu, which closes it and runs nothing. Menus
// opened by a right click open at the pointer instead (see
// PreTranslateMessage in platform/wnd.h).
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QMenu;
class QWidget;

namespace qelm {

// The top-left corner, in screen coordinates, of a menu of size `menu` that
// belongs to the button at `button` on a screen whose free part is `area`:
// below the button, or above it when it only fits there; its left edge at
// the button's, moved left and right only as far as it takes to stay inside
// the area. A menu taller than the room on both sides opens on the roomier.
QPoint ButtonMenuPlace(const QRect& button, const QSize& menu, const QRect& area);

// Opens `menu` beside `button` (UI thread), placed with the size it has once
// its aboutToShow handlers have set its texts and items.
void PopupButtonMenu(QMenu* menu, QWidget* button);

} // namespace qelm
