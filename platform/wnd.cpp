// CWnd, the handle table, control ids and notifications, and the input filter
// that offers key and mouse input to PreTranslateMessage and keeps a menu
// opened at the pointer from taking the click that was aimed beneath it.
#include "platform/wnd.h"

#include "platform/clock.h"
#include "platform/message_internal.h"
#include "platform/text.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QTextEdit>
#include <QThread>
#include <QVariant>
#include <cxxabi.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <unordered_map>

namespace {

// Control id and handle live as dynamic properties, because a plain Qt control has no CWnd fields
// to hold them. ControlId and HandleOf read these names for CWnds and plain controls alike.
const char* const kIdProperty = "qelm_id";
const char* const kHandleProperty = "qelm_hwnd";

// A CWnd registers itself in both fields, a plain control leaves wnd null. So a handle can pass
// IsWindow and still give null from CWnd::FromHandle.
struct HandleEntry {
    QWidget* widget;
    CWnd* wnd; // null for a plain control
};

// Hold HandleMutex around each access. The function-local static is built on first use, so a
// handle can be registered during static initialization too.
std::unordered_map<std::uintptr_t, HandleEntry>& HandleTable()
{
    static std::unordered_map<std::uintptr_t, HandleEntry> table;
    return table;
}

// Guarded by HandleMutex. Values go up by 4 (0x10000, 0x10004, ...) and are not handed out again,
// so a stale handle finds no entry instead of finding a newer window.
std::uintptr_t g_nextHandle = 0x10000;

// Stand-ins for the insert-after values of SetWindowPos; only compared.
alignas(CWnd) char g_topMarker[1];
alignas(CWnd) char g_topMostMarker[1];
alignas(CWnd) char g_noTopMostMarker[1];

// Packs Qt's button and modifier state into an MK_ mask; the left button with Shift gives
// MK_LBUTTON | MK_SHIFT. On a release Qt has already taken the released button out of buttons(),
// so its bit is clear.
UINT MouseFlags(Qt::MouseButtons buttons, Qt::KeyboardModifiers mods)
{
    UINT f = 0;
    if (buttons & Qt::LeftButton) f |= MK_LBUTTON;
    if (buttons & Qt::RightButton) f |= MK_RBUTTON;
    if (buttons & Qt::MiddleButton) f |= MK_MBUTTON;
    if (mods & Qt::ShiftModifier) f |= MK_SHIFT;
    if (mods & Qt::ControlModifier) f |= MK_CONTROL;
    return f;
}

// Qt reports fractional positions; the casts cut toward zero, so 12.7 becomes 12 and -0.4 becomes
// 0.
CPoint LocalPoint(const QMouseEvent* e)
{
    const QPointF p = e->position();
    return CPoint(static_cast<int>(p.x()), static_cast<int>(p.y()));
}

} // namespace

// These point at bare storage, not at CWnd objects, so they must not be dereferenced. SetWindowPos
// compares against all three before it calls anything through its insert-after pointer.
CWnd* const wndTop = reinterpret_cast<CWnd*>(g_topMarker);
CWnd* const wndTopMost = reinterpret_cast<CWnd*>(g_topMostMarker);
CWnd* const wndNoTopMost = reinterpret_cast<CWnd*>(g_noTopMostMarker);

// --- handle table ------------------------------------------------------------------

namespace qelm::detail {

// Not recursive: a thread that holds it must use the ...Locked lookups, since IsWindow,
// FromHandle, WidgetFromHandle, RegisterHandle and UnregisterHandle each lock it themselves and
// would deadlock.
std::mutex& HandleMutex()
{
    static std::mutex m;
    return m;
}

HWND RegisterHandle(QWidget* w, CWnd* wnd)
{
    std::lock_guard<std::mutex> lock(HandleMutex());
    const std::uintptr_t value = g_nextHandle;
    g_nextHandle += 4;
    HandleTable()[value] = HandleEntry{w, wnd};
    return reinterpret_cast<HWND>(value);
}

// Erasing an unknown or null handle does nothing, so a repeated call does no harm.
void UnregisterHandle(HWND h)
{
    std::lock_guard<std::mutex> lock(HandleMutex());
    HandleTable().erase(reinterpret_cast<std::uintptr_t>(h));
}

// The caller holds HandleMutex. The lock covers the table, not the widget's lifetime, so the
// pointer is good only as long as the widget itself lives.
QWidget* LookupWidgetLocked(HWND h)
{
    auto it = HandleTable().find(reinterpret_cast<std::uintptr_t>(h));
    return it == HandleTable().end() ? nullptr : it->second.widget;
}

CWnd* LookupWndLocked(HWND h)
{
    auto it = HandleTable().find(reinterpret_cast<std::uintptr_t>(h));
    return it == HandleTable().end() ? nullptr : it->second.wnd;
}

// Offers msg to `from` and then to each CWnd above it, innermost first, skipping those without a
// handle. True means a filter consumed the message, and InputFilter then withholds the event from
// the widget. Since GetParent follows parentWidget across top-level windows, a dialog's owner gets
// its turn as well.
bool PreTranslateWalk(CWnd* from, MSG* msg)
{
    // Look each level up through the handle: a filter may destroy windows.
    std::vector<HWND> chain;
    for (CWnd* w = from; w; w = w->GetParent())
        if (w->m_hWnd)
            chain.push_back(w->m_hWnd);
    for (HWND h : chain) {
        CWnd* w = CWnd::FromHandle(h);
        if (w && w->PreTranslateMessage(msg))
            return true;
        // Looked up a second time because PreTranslateMessage may have destroyed this very window.
        // When it keeps the key, the walk ends with false: the owners don't see the message, but
        // the widget still receives it.
        w = CWnd::FromHandle(h);
        if (w && w->KeepsKeyFromOwner(*msg))
            return false;
    }
    return false;
}

namespace {

// Letters and digits map by offset onto their ASCII codes, so Key_C gives 'A' + 2 = 'C'. A key not
// listed gives 0, and its message still goes out with wParam 0.
UINT QtKeyToVk(int key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<UINT>('A' + (key - Qt::Key_A));
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<UINT>('0' + (key - Qt::Key_0));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return VK_F1 + static_cast<UINT>(key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Tab: return VK_TAB;
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_End: return VK_END;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt: return VK_MENU;
    default: return 0;
    }
}

// Input to a popup (a menu, a combo's list, a calendar) that `owner` opened is
// the popup's own until it closes, as in a menu's own loop: the owner's
// filters would otherwise take Escape from a menu and leave it open under the
// pointer, or open a second context menu on a right click inside the first.
bool InOpenPopup(const QWidget* widget, const CWnd* owner)
{
    // The second test lets through a CWnd that is itself the popup or sits inside it: the two
    // share one window(), so its own filters still see the input.
    const QWidget* top = widget->window();
    return top->windowType() == Qt::Popup && top != owner->window();
}

// Offers key and mouse input to PreTranslateMessage before the widget sees it.
class InputFilter : public QObject {
protected:
    // Turns a Qt input event into a MSG and runs it through PreTranslateWalk. Returning true makes
    // Qt drop the event; false lets it go on to the widget.
    bool eventFilter(QObject* obj, QEvent* ev) override
    {
        // Stays 0 for the mouse types, which is how the code below tells mouse from key; the mouse
        // message itself is worked out later.
        UINT message = 0;
        switch (ev->type()) {
        case QEvent::KeyPress: message = WM_KEYDOWN; break;
        case QEvent::KeyRelease: message = WM_KEYUP; break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove: break;
        default: return false;
        }
        // A filter on the application also sees events addressed to QWindow objects, for which the
        // cast to QWidget below would be invalid.
        if (!obj->isWidgetType())
            return false;
        // Qt offers an unaccepted event to each parent in turn; a message is
        // translated once. A key event travels up as itself, a mouse event as
        // a fresh copy per parent: the copy has the same time and screen
        // point and goes to an ancestor of the widget that saw it first.
        auto* input = static_cast<QInputEvent*>(ev);
        auto* widget = static_cast<QWidget*>(obj);
        const bool mouse = message == 0;
        const QPointF global = mouse ? static_cast<QMouseEvent*>(ev)->globalPosition() : QPointF();
        // Take a click on a label that ignores it: the label's event is recorded, then the dialog
        // gets a copy with the same stamp, type and screen point. The dialog is an ancestor of the
        // label, so the copy is passed over. The record is left as it was, so copies to parents
        // further up match it too.
        if (input->timestamp() == m_lastStamp && ev->type() == m_lastType) {
            if (ev == m_last)
                return false;
            if (mouse && global == m_lastGlobal && m_lastWidget && widget->isAncestorOf(m_lastWidget))
                return false;
        }
        // Recorded ahead of the early returns below, so an event that yields no message is still
        // recognized when it reaches the parents.
        m_last = ev;
        m_lastStamp = input->timestamp();
        m_lastType = ev->type();
        m_lastGlobal = global;
        m_lastWidget = widget;

        CWnd* wnd = qelm::OwningWnd(widget);
        if (!wnd || InOpenPopup(widget, wnd))
            return false;
        MSG msg;
        // Names the control under the input when it has a handle of its own, otherwise the CWnd
        // around it. A plain control's handle gives null from CWnd::FromHandle, so filters need
        // WidgetFromHandle or HandleOf to identify it.
        msg.hwnd = qelm::HandleOf(widget);
        if (!msg.hwnd)
            msg.hwnd = wnd->m_hWnd;
        msg.time = timeGetTime();
        if (message == WM_KEYDOWN || message == WM_KEYUP) {
            auto* ke = static_cast<QKeyEvent*>(ev);
            msg.message = message;
            msg.wParam = QtKeyToVk(ke->key());
            // The context bit: Alt was down with the key.
            if (ke->modifiers() & Qt::AltModifier)
                msg.lParam = LPARAM(1) << 29;
        } else {
            auto* me = static_cast<QMouseEvent*>(ev);
            // ButtonMessage gives 0 for buttons other than left and right; those go straight to
            // the widget without being offered to the filters.
            msg.message = ev->type() == QEvent::MouseMove ? WM_MOUSEMOVE : ButtonMessage(me);
            if (!msg.message)
                return false;
            msg.wParam = MouseFlags(me->buttons(), me->modifiers());
            const QPointF p = me->position();
            // Each coordinate is cut to 16 bits, so an x of -3, possible while the mouse is
            // captured, is stored as 0xFFFD. Readers must take the halves back as signed values.
            msg.lParam = MAKELPARAM(static_cast<WORD>(static_cast<int>(p.x())), static_cast<WORD>(static_cast<int>(p.y())));
            const QPointF g = me->globalPosition();
            msg.pt.x = static_cast<LONG>(g.x());
            msg.pt.y = static_cast<LONG>(g.y());
        }
        return PreTranslateWalk(wnd, &msg);
    }

private:
    // Compared by address and not dereferenced, since the event may be long gone. An address can
    // be reused, which is why the stamp and type must match as well.
    const QEvent* m_last = nullptr;
    quint64 m_lastStamp = 0;
    QEvent::Type m_lastType = QEvent::None;
    QPointF m_lastGlobal;
    // A QPointer turns null when the widget is deleted, so the ancestor test can't touch a dead
    // widget.
    QPointer<QWidget> m_lastWidget;
};

} // namespace

// Called whenever a handle is made. Without a QApplication it returns and leaves the work to a
// later call; once installed, the filter belongs to qApp and further calls do nothing.
void EnsureInputFilter()
{
    static InputFilter* filter = nullptr;
    if (filter || !qApp)
        return;
    filter = new InputFilter;
    filter->setParent(qApp);
    qApp->installEventFilter(filter);
}

} // namespace qelm::detail

using namespace qelm::detail;

// True for plain controls with an id as well as for CWnds. It turns false at DestroyWindow, even
// though the C++ object lives on.
BOOL IsWindow(HWND hWnd)
{
    if (!hWnd)
        return FALSE;
    std::lock_guard<std::mutex> lock(HandleMutex());
    return LookupWidgetLocked(hWnd) ? TRUE : FALSE;
}

// --- CWnd --------------------------------------------------------------------------

CWnd::CWnd(QWidget* parent) : QWidget(parent) {}

CWnd::~CWnd()
{
    // Too late for OnDestroy: the derived part is gone. Releasing the handle
    // first makes later posts fail; ~QObject then frees the pending ones.
    ReleaseHandle();
}

// Root of the map chain: a table with just its terminator, and no base getter. FindHandler stops a
// table at a null pfn and the chain at a null pfnGetBaseMap.
const MsgMap* CWnd::GetThisMessageMap()
{
    static const MsgMapEntry entries[] = {{0, 0, 0, 0, nullptr}};
    static const MsgMap map = {nullptr, &entries[0]};
    return &map;
}

const MsgMap* CWnd::GetMessageMap() const
{
    return GetThisMessageMap();
}

// Null for a null or released handle, and also for the handle of a plain control.
CWnd* CWnd::FromHandle(HWND hWnd)
{
    if (!hWnd)
        return nullptr;
    std::lock_guard<std::mutex> lock(HandleMutex());
    return LookupWndLocked(hWnd);
}

// Keeps a handle that already exists. The property mirrors m_hWnd so that HandleOf works without
// knowing it was given a CWnd; ReleaseHandle clears the two together.
void CWnd::CreateHandle()
{
    if (m_hWnd)
        return;
    EnsureInputFilter();
    m_hWnd = RegisterHandle(this, this);
    setProperty(kHandleProperty, QVariant::fromValue<qulonglong>(reinterpret_cast<std::uintptr_t>(m_hWnd)));
}

// Timers go first, ahead of the handle test, so none keeps firing into a window without a handle.
// Both DestroyWindow and the destructor come here; the second call finds nothing left to do.
void CWnd::ReleaseHandle()
{
    for (auto& [id, qtId] : m_timers)
        killTimer(qtId);
    m_timers.clear();
    if (!m_hWnd)
        return;
    UnregisterHandle(m_hWnd);
    m_hWnd = nullptr;
    setProperty(kHandleProperty, QVariant());
}

// Fails while a handle exists, but the same object can be created again after DestroyWindow and
// then gets a new handle. A null pParent leaves the present parent in place, and an nID of 0
// leaves the id alone.
BOOL CWnd::Create(CWnd* pParent, const CRect& rect, UINT nID, const char* text)
{
    if (m_hWnd)
        return FALSE;
    if (pParent)
        setParent(pParent);
    setGeometry(rect.ToQ());
    if (nID)
        SetDlgCtrlID(nID);
    if (text)
        SetWindowText(text);
    // The handle must exist before show(): OnShowWindow runs from there, and a SetTimer call in it
    // returns 0 without a handle.
    CreateHandle();
    show();
    return TRUE;
}

// Ends the window but does not delete the object. OnDestroy runs first, while the handle, timers
// and children still work; the children follow, each with its own OnDestroy, and the handle goes
// after them. Calling it again returns FALSE.
BOOL CWnd::DestroyWindow()
{
    if (!m_hWnd)
        return FALSE;
    OnDestroy();
    // Children go with their parent, as they would on the system.
    for (QObject* child : children()) {
        if (auto* w = dynamic_cast<CWnd*>(child))
            w->DestroyWindow();
    }
    ReleaseHandle();
    // By now m_hWnd is null, so the OnShowWindow(FALSE) that hiding a visible window brings runs
    // without a handle.
    hide();
    return TRUE;
}

// Searches the most derived map first and then each base; the first matching entry wins. Returns
// false with *pResult untouched when nothing matches.
bool CWnd::FindHandler(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    UINT code = 0;
    UINT id = 0;
    if (message == WM_COMMAND) {
        // Notify packs the id low and the code high: wParam 0x030003E9 splits into code 0x0300 and
        // id 0x03E9, which is 1001.
        code = HIWORD(wParam);
        id = LOWORD(wParam);
    } else if (message == WM_NOTIFY) {
        const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
        if (!hdr)
            return false;
        code = hdr->code;
        id = static_cast<UINT>(hdr->idFrom);
    }
    const bool keyed = message == WM_COMMAND || message == WM_NOTIFY;
    for (const MsgMap* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const MsgMapEntry* e = map->lpEntries; e && e->pfn; ++e) {
            if (e->nMessage != message)
                continue;
            // An entry covers the inclusive range nID to nLastID, so one meant for a single id
            // holds it in both. Other messages match on the number alone.
            if (keyed && (e->nCode != code || id < e->nID || id > e->nLastID))
                continue;
            *pResult = e->pfn(this, message, wParam, lParam);
            return true;
        }
        if (map->pfnGetBaseMap == nullptr)
            break;
    }
    return false;
}

// Runs the message map, then the fallbacks: notifications climb from parent to parent, while
// WM_CLOSE and WM_TIMER end in their virtual handlers. A message nobody takes gives 0.
LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    // Kept in a local because a handler may delete this object, after which m_hWnd can't be read.
    // The destructor unregisters the handle, so the lookup at the end fails and m_bLastHandled
    // isn't written into freed memory.
    HWND self = m_hWnd;
    bool handled = FindHandler(message, wParam, lParam, &result);
    if (!handled && (message == WM_COMMAND || message == WM_NOTIFY)) {
        // Unhandled notifications go to the parent window.
        if (CWnd* parent = GetParent()) {
            result = parent->WindowProc(message, wParam, lParam);
            // The parent's own flag already covers any climb above it, so the answer passes back
            // down one level at a time.
            handled = parent->LastMessageHandled();
        }
    } else if (!handled && message == WM_CLOSE) {
        OnClose();
        handled = true;
    } else if (!handled && message == WM_TIMER) {
        OnTimer(wParam);
        handled = true;
    }
    // The handler may have destroyed this window.
    if (self && CWnd::FromHandle(self) == this)
        m_bLastHandled = handled;
    return result;
}

// The :: is needed: inside the class the bare name finds this member, which takes no handle.
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::SendMessage(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::PostMessage(m_hWnd, message, wParam, lParam);
}

// FALSE passes the message on to the next CWnd up and finally to the widget; an override returns
// TRUE to swallow it.
BOOL CWnd::PreTranslateMessage(MSG*)
{
    return FALSE;
}

// An override returning true ends PreTranslateWalk at this window. It is asked about mouse
// messages too, so it must check the message before it answers.
bool CWnd::KeepsKeyFromOwner(const MSG&) const
{
    return false;
}

void CWnd::OnTimer(UINT_PTR) {}
// The default ends the window. An override that doesn't call DestroyWindow keeps it open, since
// closeEvent refuses Qt's own close.
void CWnd::OnClose() { DestroyWindow(); }
void CWnd::OnDestroy() {}
void CWnd::OnPaint() {}
void CWnd::OnSize(UINT, int, int) {}
void CWnd::OnMove(int, int) {}
void CWnd::OnShowWindow(BOOL, UINT) {}
void CWnd::OnMouseMove(UINT, CPoint) {}
void CWnd::OnLButtonDown(UINT, CPoint) {}
void CWnd::OnLButtonUp(UINT, CPoint) {}
void CWnd::OnLButtonDblClk(UINT, CPoint) {}
void CWnd::OnRButtonDown(UINT, CPoint) {}
void CWnd::OnRButtonUp(UINT, CPoint) {}
// FALSE makes wheelEvent ignore the event, so Qt offers it to the parent widget.
BOOL CWnd::OnMouseWheel(UINT, short, CPoint) { return FALSE; }
void CWnd::OnMouseLeave() {}

bool CWnd::event(QEvent* e)
{
    if (e->type() == PostedEventType()) {
        auto* ev = static_cast<PostedMsgEvent*>(e);
        // A message for an earlier life of this object is not delivered; the
        // event's destructor frees its payload.
        if (m_hWnd && ev->hwnd == m_hWnd)
            DeliverPosted(this, ev);
        return true;
    }
    if (e->type() == SentEventType()) {
        auto* ev = static_cast<SentMsgEvent*>(e);
        // Complete is called in either case, with 0 when the handle belongs to an earlier life of
        // this object, so a sent message doesn't end without a result.
        ev->Complete(m_hWnd && ev->hwnd == m_hWnd ? WindowProc(ev->msg, ev->wParam, ev->lParam) : 0);
        return true;
    }
    return QWidget::event(e);
}

void CWnd::paintEvent(QPaintEvent*)
{
    OnPaint();
}

void CWnd::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    UINT type = SIZE_RESTORED;
    if (windowState() & Qt::WindowMinimized)
        type = SIZE_MINIMIZED;
    else if (windowState() & Qt::WindowMaximized)
        type = SIZE_MAXIMIZED;
    OnSize(type, width(), height());
}

void CWnd::moveEvent(QMoveEvent* e)
{
    QWidget::moveEvent(e);
    OnMove(x(), y());
}

void CWnd::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    OnShowWindow(TRUE, 0);
}

void CWnd::hideEvent(QHideEvent* e)
{
    QWidget::hideEvent(e);
    OnShowWindow(FALSE, 0);
}

void CWnd::closeEvent(QCloseEvent* e)
{
    // The window decides through OnClose; Qt must not close it behind its back.
    e->ignore();
    // A window already destroyed has no handle and isn't asked a second time.
    if (m_hWnd)
        OnClose();
}

// Translates Qt's timer id back into the caller's and calls OnTimer directly, without a search of
// the message map.
void CWnd::timerEvent(QTimerEvent* e)
{
    for (const auto& [id, qtId] : m_timers) {
        if (qtId == e->timerId()) {
            OnTimer(id);
            // Leave at once: OnTimer may set or kill timers, which changes m_timers under the
            // loop, or even destroy the window.
            return;
        }
    }
    QWidget::timerEvent(e);
}

// Shares ButtonMessage with the input filter, so a handler and PreTranslateMessage agree on what a
// click is called.
void CWnd::DispatchButton(QMouseEvent* e)
{
    const UINT flags = MouseFlags(e->buttons(), e->modifiers());
    switch (qelm::ButtonMessage(e)) {
    case WM_LBUTTONDOWN: OnLButtonDown(flags, LocalPoint(e)); break;
    case WM_LBUTTONUP: OnLButtonUp(flags, LocalPoint(e)); break;
    case WM_LBUTTONDBLCLK: OnLButtonDblClk(flags, LocalPoint(e)); break;
    case WM_RBUTTONDOWN: OnRButtonDown(flags, LocalPoint(e)); break;
    case WM_RBUTTONUP: OnRButtonUp(flags, LocalPoint(e)); break;
    default: break;
    }
}

// QWidget's own handler isn't called, because it would ignore the event and send it on to the
// parent. Left accepted, the click ends at this window; the release and double click work alike.
void CWnd::mousePressEvent(QMouseEvent* e)
{
    DispatchButton(e);
}

void CWnd::mouseReleaseEvent(QMouseEvent* e)
{
    DispatchButton(e);
}

void CWnd::mouseDoubleClickEvent(QMouseEvent* e)
{
    DispatchButton(e);
}

// Unless mouse tracking is on, Qt sends moves only while a button is held.
void CWnd::mouseMoveEvent(QMouseEvent* e)
{
    OnMouseMove(MouseFlags(e->buttons(), e->modifiers()), LocalPoint(e));
}

void CWnd::wheelEvent(QWheelEvent* e)
{
    // The wheel handler gets a screen point, unlike the other mouse handlers, which get local
    // ones. One notch of a common wheel is a delta of 120, positive when turned away from the
    // user.
    const QPointF g = e->globalPosition();
    if (!OnMouseWheel(MouseFlags(e->buttons(), e->modifiers()), static_cast<short>(e->angleDelta().y()),
                      CPoint(static_cast<int>(g.x()), static_cast<int>(g.y()))))
        e->ignore();
}

void CWnd::leaveEvent(QEvent* e)
{
    QWidget::leaveEvent(e);
    OnMouseLeave();
}

// Returns nIDEvent on success and 0 without a handle or when Qt can't start the timer. An id
// already in use has its timer replaced, so its period starts afresh.
UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse)
{
    if (!m_hWnd)
        return 0;
    // Qt timers must be started in the object's own thread, so the call is queued there. The
    // caller gets nIDEvent back before the timer runs and doesn't learn of a later failure.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, nIDEvent, nElapse] { SetTimer(nIDEvent, nElapse); }, Qt::QueuedConnection);
        return nIDEvent;
    }
    auto it = m_timers.find(nIDEvent);
    if (it != m_timers.end()) {
        killTimer(it->second);
        m_timers.erase(it);
    }
    // As on the system, shorter periods are raised to 10 ms.
    const int qtId = startTimer(static_cast<int>(std::max<UINT>(nElapse, 10)), Qt::PreciseTimer);
    if (qtId == 0)
        return 0;
    m_timers[nIDEvent] = qtId;
    return nIDEvent;
}

BOOL CWnd::KillTimer(UINT_PTR nIDEvent)
{
    // As in SetTimer the work is queued to the window's thread; TRUE here means it was passed on,
    // not that such a timer existed.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, nIDEvent] { KillTimer(nIDEvent); }, Qt::QueuedConnection);
        return TRUE;
    }
    auto it = m_timers.find(nIDEvent);
    if (it == m_timers.end())
        return FALSE;
    killTimer(it->second);
    m_timers.erase(it);
    return TRUE;
}

// Returns whether the window was visible before, not whether the call worked. Minimizing,
// maximizing and restoring apply to top-level windows; a child is just shown.
BOOL CWnd::ShowWindow(int nCmdShow)
{
    const BOOL wasVisible = isVisible();
    switch (nCmdShow) {
    case SW_HIDE: hide(); break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE: isWindow() ? showMinimized() : show(); break;
    case SW_SHOWMAXIMIZED: isWindow() ? showMaximized() : show(); break;
    case SW_RESTORE: isWindow() ? showNormal() : show(); break;
    default: show(); break;
    }
    return wasVisible;
}

// Returns TRUE when the window was disabled before the call. Qt also reports a window as disabled
// while one of its ancestors is.
BOOL CWnd::EnableWindow(BOOL bEnable)
{
    const BOOL wasDisabled = !isEnabled();
    setEnabled(bEnable != FALSE);
    return wasDisabled;
}

// Negative sizes, as from an inverted rectangle, become 0. The position is relative to the parent,
// or to the screen for a top-level window.
void CWnd::MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint)
{
    setGeometry(x, y, std::max(0, nWidth), std::max(0, nHeight));
    if (bRepaint)
        update();
}

void CWnd::MoveWindow(const CRect& rect, BOOL bRepaint)
{
    MoveWindow(rect.left, rect.top, rect.Width(), rect.Height(), bRepaint);
}

// Stacking comes first, then position, size and visibility, each under its own flag. A null
// pWndInsertAfter leaves the stacking alone, and if both show and hide are asked for, hide has the
// last word.
BOOL CWnd::SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags)
{
    if (!(nFlags & SWP_NOZORDER) && pWndInsertAfter) {
        if (pWndInsertAfter == wndTopMost || pWndInsertAfter == wndNoTopMost) {
            const bool wasVisible = isVisible();
            setWindowFlag(Qt::WindowStaysOnTopHint, pWndInsertAfter == wndTopMost);
            if (wasVisible)
                show(); // changing window flags hides a window
            raise();
        } else if (pWndInsertAfter == wndTop) {
            raise();
        } else if (pWndInsertAfter->parentWidget() == parentWidget()) {
            // Puts this window directly beneath the given one. Qt can stack only siblings, so a
            // window with another parent is passed over.
            stackUnder(const_cast<CWnd*>(pWndInsertAfter));
        }
    }
    if (!(nFlags & SWP_NOMOVE))
        move(x, y);
    if (!(nFlags & SWP_NOSIZE))
        resize(std::max(0, cx), std::max(0, cy));
    if (nFlags & SWP_SHOWWINDOW)
        show();
    if (nFlags & SWP_HIDEWINDOW)
        hide();
    return TRUE;
}

void CWnd::GetClientRect(CRect* pRect) const
{
    *pRect = CRect(0, 0, width(), height());
}

// Starts at the client origin and uses size(), so a title bar and border added by the window
// system are not included.
void CWnd::GetWindowRect(CRect* pRect) const
{
    *pRect = CRect(QRect(mapToGlobal(QPoint(0, 0)), size()));
}

// Maps the top left corner and moves the rectangle there. With the client origin at screen (100,
// 50), a corner at (130, 70) becomes (30, 20).
void CWnd::ScreenToClient(CRect* pRect) const
{
    const QPoint o = mapFromGlobal(QPoint(pRect->left, pRect->top));
    pRect->MoveToXY(o.x(), o.y());
}

void CWnd::ScreenToClient(CPoint* pPoint) const
{
    *pPoint = CPoint(mapFromGlobal(pPoint->ToQ()));
}

void CWnd::ClientToScreen(CRect* pRect) const
{
    const QPoint o = mapToGlobal(QPoint(pRect->left, pRect->top));
    pRect->MoveToXY(o.x(), o.y());
}

void CWnd::ClientToScreen(CPoint* pPoint) const
{
    *pPoint = CPoint(mapToGlobal(pPoint->ToQ()));
}

void CWnd::Invalidate(BOOL)
{
    update();
}

// Like Invalidate this only schedules a repaint: OnPaint runs later from the event loop, not
// before the call returns.
void CWnd::UpdateWindow()
{
    update();
}

// Centres on the given owner, else on the parent, else on the free area of the screen. A 400x300
// window over an owner at (200, 100) sized 800x600 lands at (400, 250). The result isn't held
// inside the screen.
void CWnd::CenterWindow(CWnd* pAlternateOwner)
{
    QRect area;
    QWidget* owner = pAlternateOwner ? pAlternateOwner : parentWidget();
    if (owner)
        area = QRect(owner->mapToGlobal(QPoint(0, 0)), owner->size());
    else if (QScreen* s = screen())
        area = s->availableGeometry();
    else
        return;
    QRect r(QPoint(0, 0), size());
    r.moveCenter(area.center());
    // The position was worked out in screen coordinates, but move() takes a child's in those of
    // its parent.
    move(isWindow() ? r.topLeft() : parentWidget()->mapFromGlobal(r.topLeft()));
}

void CWnd::SetWindowText(const char* text)
{
    setWindowTitle(QString::fromUtf8(text ? text : ""));
    update();
}

void CWnd::SetWindowText(const wchar_t* text)
{
    setWindowTitle(text ? QString::fromWCharArray(text) : QString());
    update();
}

std::string CWnd::GetWindowText() const
{
    return windowTitle().toStdString();
}

// Finds the nearest CWnd above, skipping plain Qt containers in between. A top-level window gives
// its owner, which lets notifications and PreTranslateWalk reach past a dialog.
CWnd* CWnd::GetParent() const
{
    for (QWidget* p = parentWidget(); p; p = p->parentWidget())
        if (auto* w = dynamic_cast<CWnd*>(p))
            return w;
    return nullptr;
}

// Returns the CWnd around the widget that had the focus, which may be the parent of a focused
// plain control, or null if nothing had it.
CWnd* CWnd::SetFocus()
{
    CWnd* previous = qelm::OwningWnd(QApplication::focusWidget());
    setFocus(Qt::OtherFocusReason);
    return previous;
}

void CWnd::BringWindowToTop()
{
    raise();
}

// Activation is a request the window system may refuse; TRUE is returned regardless.
BOOL CWnd::SetForegroundWindow()
{
    QWidget* top = window();
    if (top->isMinimized())
        top->showNormal();
    top->raise();
    top->activateWindow();
    return TRUE;
}

// The object name, such as "id:1001", is what GetDlgItem searches for, and the property is what
// ControlId reads. Both must change together, as they do in SetControlId for plain controls.
void CWnd::SetDlgCtrlID(UINT nID)
{
    m_nID = nID;
    setObjectName(QStringLiteral("id:%1").arg(nID));
    setProperty(kIdProperty, nID);
}

// Direct children come first, so an id repeated inside a nested page doesn't hide the window's own
// control. The second search covers every depth.
QWidget* CWnd::GetDlgItem(UINT nID) const
{
    const QString name = QStringLiteral("id:%1").arg(nID);
    if (auto* w = findChild<QWidget*>(name, Qt::FindDirectChildrenOnly))
        return w;
    return findChild<QWidget*>(name);
}

void CWnd::SetDlgItemText(UINT nID, const char* text)
{
    if (QWidget* w = GetDlgItem(nID))
        qelm::SetControlText(w, text ? text : "");
}

void CWnd::SetDlgItemText(UINT nID, const wchar_t* text)
{
    if (QWidget* w = GetDlgItem(nID))
        qelm::SetControlText(w, (text ? QString::fromWCharArray(text) : QString()).toStdString());
}

std::string CWnd::GetDlgItemText(UINT nID) const
{
    QWidget* w = GetDlgItem(nID);
    return w ? qelm::ControlText(w) : std::string();
}

void CWnd::SetDlgItemInt(UINT nID, int value)
{
    SetDlgItemText(nID, std::to_string(value).c_str());
}

// The whole text must be a number: "42" gives 42, while "42px" and an empty text give 0 with
// *pTrans FALSE. Without pTrans a failure looks the same as a real 0.
int CWnd::GetDlgItemInt(UINT nID, BOOL* pTrans) const
{
    const std::string text = GetDlgItemText(nID);
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    const bool ok = !text.empty() && end && *end == '\0';
    if (pTrans)
        *pTrans = ok ? TRUE : FALSE;
    return ok ? static_cast<int>(v) : 0;
}

// A push button is made checkable first, as setChecked has no effect otherwise. Any nonzero nCheck
// means checked. No clicked signal results, so the owner gets no BN_CLICKED.
void CWnd::CheckDlgButton(UINT nID, UINT nCheck)
{
    if (auto* b = dynamic_cast<QAbstractButton*>(GetDlgItem(nID))) {
        b->setCheckable(true);
        b->setChecked(nCheck != 0);
    }
}

UINT CWnd::IsDlgButtonChecked(UINT nID) const
{
    auto* b = dynamic_cast<QAbstractButton*>(GetDlgItem(nID));
    return b && b->isChecked() ? 1u : 0u;
}

// --- controls --------------------------------------------------------------------

namespace qelm {

// Returns 0 for other buttons and for moves, which callers take as nothing to send. The second
// press of a right double click counts as one more WM_RBUTTONDOWN.
UINT ButtonMessage(const QMouseEvent* e)
{
    const Qt::MouseButton button = e->button();
    if (button != Qt::LeftButton && button != Qt::RightButton)
        return 0;
    const bool left = button == Qt::LeftButton;
    switch (e->type()) {
    case QEvent::MouseButtonPress: return left ? WM_LBUTTONDOWN : WM_RBUTTONDOWN;
    case QEvent::MouseButtonDblClick: return left ? WM_LBUTTONDBLCLK : WM_RBUTTONDOWN;
    case QEvent::MouseButtonRelease: return left ? WM_LBUTTONUP : WM_RBUTTONUP;
    default: return 0;
    }
}

namespace {

// The search starts at the control's parent, so a control that is itself a CWnd would not notify
// itself. Nothing is sent while the owner has no handle, as during its setup before Create.
void Notify(QWidget* control, UINT code)
{
    CWnd* owner = OwningWnd(control->parentWidget());
    if (!owner || !owner->m_hWnd)
        return;
    // The id is read at the time of sending, so a control given a new id reports that one. It
    // travels in 16 bits, so ids must stay below 65536 to match in FindHandler.
    const UINT id = ControlId(control);
    owner->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), static_cast<WORD>(code)),
                       reinterpret_cast<LPARAM>(HandleOf(control)));
}

} // namespace

// Gives a plain Qt control an id, a handle and, for the kinds listed below, notifications to its
// owner. A second call changes the id alone; connecting again would send each notification twice.
void SetControlId(QWidget* control, UINT nID)
{
    if (auto* wnd = dynamic_cast<CWnd*>(control)) {
        wnd->SetDlgCtrlID(nID);
        return;
    }
    control->setObjectName(QStringLiteral("id:%1").arg(nID));
    control->setProperty(kIdProperty, nID);
    if (control->property(kHandleProperty).isValid())
        return; // bound already
    EnsureInputFilter();
    HWND h = RegisterHandle(control, nullptr);
    control->setProperty(kHandleProperty, QVariant::fromValue<qulonglong>(reinterpret_cast<std::uintptr_t>(h)));
    // Captures the handle and not the control, whose derived parts are already gone when destroyed
    // is emitted.
    QObject::connect(control, &QObject::destroyed, [h] { UnregisterHandle(h); });

    // Clicked and activated come from use of the control, but textChanged also fires when the
    // program sets a new text, so SetDlgItemText can bring EN_CHANGE to the owner before it
    // returns.
    if (auto* b = qobject_cast<QAbstractButton*>(control))
        QObject::connect(b, &QAbstractButton::clicked, b, [b] { Notify(b, BN_CLICKED); });
    else if (auto* e = qobject_cast<QLineEdit*>(control))
        QObject::connect(e, &QLineEdit::textChanged, e, [e] { Notify(e, EN_CHANGE); });
    else if (auto* t = qobject_cast<QTextEdit*>(control))
        QObject::connect(t, &QTextEdit::textChanged, t, [t] { Notify(t, EN_CHANGE); });
    else if (auto* c = qobject_cast<QComboBox*>(control))
        QObject::connect(c, &QComboBox::activated, c, [c] { Notify(c, CBN_SELCHANGE); });
}

UINT ControlId(const QWidget* w)
{
    if (!w)
        return 0;
    const QVariant v = w->property(kIdProperty);
    return v.isValid() ? v.toUInt() : 0;
}

// Null for a widget without a handle, including a CWnd after DestroyWindow: setting an invalid
// QVariant there removed the property.
HWND HandleOf(const QWidget* w)
{
    if (!w)
        return nullptr;
    const QVariant v = w->property(kHandleProperty);
    return v.isValid() ? reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v.toULongLong())) : nullptr;
}

QWidget* WidgetFromHandle(HWND h)
{
    std::lock_guard<std::mutex> lock(HandleMutex());
    return LookupWidgetLocked(h);
}

// The search includes w itself, so a CWnd is its own owner here. Callers wanting the window above
// it pass its parentWidget().
CWnd* OwningWnd(QWidget* w)
{
    for (; w; w = w->parentWidget())
        if (auto* wnd = dynamic_cast<CWnd*>(w))
            return wnd;
    return nullptr;
}

// Tests concrete types before the fallbacks: a "text" property, then the window title. Button
// captions come back with their & marks. SetControlText follows the same order, so text is written
// where it is read; keep the two in step.
std::string ControlText(const QWidget* w)
{
    if (!w)
        return {};
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text().toStdString();
    if (auto* l = qobject_cast<const QLabel*>(w)) return l->text().toStdString();
    if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text().toStdString();
    if (auto* t = qobject_cast<const QTextEdit*>(w)) return t->toPlainText().toStdString();
    if (auto* p = qobject_cast<const QPlainTextEdit*>(w)) return p->toPlainText().toStdString();
    if (auto* c = qobject_cast<const QComboBox*>(w)) return c->currentText().toStdString();
    if (auto* g = qobject_cast<const QGroupBox*>(w)) return g->title().toStdString();
    if (dynamic_cast<const CWnd*>(w)) return w->windowTitle().toStdString();
    const QVariant v = w->property("text");
    if (v.isValid()) return v.toString().toStdString();
    return w->windowTitle().toStdString();
}

int TextWidthNeeded(const QWidget* w)
{
    if (auto* l = qobject_cast<const QLabel*>(w))
        return TextWidthNeeded(w, l->text());
    if (auto* b = qobject_cast<const QAbstractButton*>(w))
        return TextWidthNeeded(w, b->text());
    return 0;
}

// Measures `shown` rather than the widget's present text, so a caption can be tried before it is
// set. Returns 0 for an empty text and for widgets other than labels and buttons.
int TextWidthNeeded(const QWidget* w, const QString& shown)
{
    // Whole pixels up: a text a fraction of a pixel wider than its place
    // wraps or loses its last glyph's edge.
    auto widest = [](const QFont& font, const QString& text) {
        const QFontMetricsF fm(font);
        qreal most = 0;
        // The widest line counts, not the sum: lines of 40.2 and 57.1 pixels need 58.
        for (const QString& line : text.split(QLatin1Char('\n')))
            most = std::max(most, fm.horizontalAdvance(line));
        return int(std::ceil(most));
    };
    if (shown.isEmpty())
        return 0;
    if (auto* l = qobject_cast<const QLabel*>(w)) {
        const QMargins frame = l->contentsMargins();
        // margin() applies on both sides, hence twice. A label's indent is negative by default,
        // meaning Qt picks it, and counts as 0 here.
        return widest(l->font(), shown) + 2 * l->margin() + std::max(0, l->indent()) + frame.left() +
               frame.right();
    }
    auto* b = qobject_cast<const QAbstractButton*>(w);
    if (!b)
        return 0;
    // The & marks a shortcut letter and isn't drawn, so it must not add to the width.
    const int text = widest(b->font(), QString(shown).remove(QLatin1Char('&')));
    const QStyle* st = b->style();
    if (qobject_cast<const QCheckBox*>(b))
        return st->pixelMetric(QStyle::PM_IndicatorWidth) + st->pixelMetric(QStyle::PM_CheckBoxLabelSpacing) + text;
    if (qobject_cast<const QRadioButton*>(b))
        return st->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) +
               st->pixelMetric(QStyle::PM_RadioButtonLabelSpacing) + text;
    // A push button's caption keeps the style's margin and frame inside its
    // border, as the style's own size of a button gives them; a skinned one
    // draws no frame and keeps a pixel or two either side.
    const int margins = b->property(kOwnFaceProperty).toBool()
                            ? 4
                            : st->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b) +
                                  2 * st->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b);
    // An icon takes its width and a gap of 4. A button with its own face, 57 pixels of text and a
    // 16 pixel icon needs 57 + 4 + 20 = 81.
    return text + margins + (b->icon().isNull() ? 0 : b->iconSize().width() + 4);
}

int ComboWidthNeeded(const QComboBox* c, const QString& text)
{
    // The style draws the shown text a pixel in from either side of the
    // field; an editable box shows it through a line edit with its margins.
    constexpr int kLabelInset = 1, kLineEditInset = 2;
    QStyleOptionComboBox opt;
    opt.initFrom(c);
    opt.editable = c->isEditable();
    opt.frame = c->hasFrame();
    opt.subControls = QStyle::SC_All;
    // The style is asked for the text field inside the box at its present size; what lies outside
    // it is arrow and frame, which the result adds back.
    const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
    const int inset = c->isEditable() ? kLineEditInset : kLabelInset;
    const qreal advance = QFontMetricsF(c->font()).horizontalAdvance(text);
    // For a box 120 wide with a field of 96, a text of 70.3 needs 71 + 2 + 24 = 97, or 99 when the
    // box is editable.
    return int(std::ceil(advance)) + 2 * inset + (c->width() - field.width());
}

// The width that fits the longest item; 0 for an empty list, with no allowance for the arrow.
int ComboWidthNeeded(const QComboBox* c)
{
    int most = 0;
    for (int i = 0; i < c->count(); ++i)
        most = std::max(most, ComboWidthNeeded(c, c->itemText(i)));
    return most;
}

// w must not be null, unlike in ControlText. A combo box gets the text in its edit field; no item
// is selected by it.
void SetControlText(QWidget* w, const std::string& utf8)
{
    const QString text = QString::fromUtf8(utf8);
    if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(text);
    else if (auto* l = qobject_cast<QLabel*>(w)) l->setText(text);
    else if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(text);
    else if (auto* t = qobject_cast<QTextEdit*>(w)) t->setPlainText(text);
    else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) p->setPlainText(text);
    else if (auto* c = qobject_cast<QComboBox*>(w)) c->setEditText(text);
    else if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(text);
    else if (auto* wnd = dynamic_cast<CWnd*>(w)) wnd->SetWindowText(utf8.c_str());
    else if (w->property("text").isValid()) w->setProperty("text", text);
    else w->setWindowTitle(text);
}

std::string WidgetClassName(const QWidget* w)
{
    if (!w)
        return {};
    // A stand-in page carries the class name of the page it stands for.
    if (const QVariant named = w->property("qelm2_class"); named.isValid())
        return named.toString().toStdString();
    // typeid on the dereferenced pointer gives the most derived type. __cxa_demangle returns
    // malloc'ed memory, hence std::free as the deleter; if it fails, the mangled name is returned.
    const char* mangled = typeid(*w).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

QColor ToQColor(COLORREF c)
{
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

// COLORREF has no place for alpha, so a translucent colour comes back opaque from ToQColor.
COLORREF FromQColor(const QColor& c)
{
    return RGB(c.red(), c.green(), c.blue());
}

} // namespace qelm
