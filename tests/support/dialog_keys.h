// Keys pressed in a window as the window system delivers them, and an owner
// window that swallows Esc, Enter and Space for its own sake, as the main
// window, the video toolbar and the pages that must not close do: the dialog
// tests of every layer.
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
        const WPARAM k = pMsg->wParam;
        if (pMsg->message == WM_KEYDOWN && (k == VK_ESCAPE || k == VK_RETURN || k == VK_SPACE)) {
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

// A press and a release of key at target, with the text it types: a button
// answers Space on its release, once the press has put it down.
inline void ClickKey(QWidget* target, Qt::Key key, const QString& text = QString())
{
    static quint64 stamp = 1u << 30; // apart from PressKey's
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    press.setTimestamp(++stamp);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    release.setTimestamp(++stamp);
    QApplication::sendEvent(target, &release);
}

// Where a press in window lands: its control with the focus, else the window.
inline QWidget* KeyTarget(QWidget* window)
{
    QWidget* focus = window->focusWidget();
    return focus ? focus : window;
}

} // namespace qelmtest
