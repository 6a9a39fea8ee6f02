// Keys pressed in a window as the window system delivers them, and an owner
// window that swallows Esc and Enter for its own sake, as the main window and
// the pages that must not close do: the dialog tests of every layer.
#pragma once

#include "platform/dialog.h"

#include <QApplication>
#include <QKeyEvent>

namespace qelmtest {

class KeySwallowingOwner : public CDialog {
public:
    KeySwallowingOwner()
    {
        Create(0, nullptr);
        show();
    }
    BOOL PreTranslateMessage(MSG* pMsg) override
    {
        if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_ESCAPE || pMsg->wParam == VK_RETURN)) {
            ++swallowed;
            return TRUE;
        }
        return CDialog::PreTranslateMessage(pMsg);
    }
    int swallowed = 0;
};

// A press of key at target, going on up from there while nobody takes it. Each
// press is an event of its own: the input filter offers each event once.
inline void PressKey(QWidget* target, Qt::Key key)
{
    static quint64 stamp = 0;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    press.setTimestamp(++stamp);
    QApplication::sendEvent(target, &press);
}

// Where a press in window lands: its control with the focus, else the window.
inline QWidget* KeyTarget(QWidget* window)
{
    QWidget* focus = window->focusWidget();
    return focus ? focus : window;
}

} // namespace qelmtest
