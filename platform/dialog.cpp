// Modal and modeless dialogs.
#include "platform/dialog.h"

#include <QEventLoop>
#include <QKeyEvent>
#include <QPushButton>

CDialog::CDialog(UINT nIDTemplate, CWnd* pParent) : m_pParentWnd(pParent), m_nIDTemplate(nIDTemplate) {}

CDialog::~CDialog()
{
    if (m_pModalLoop)
        m_pModalLoop->exit();
}

void CDialog::CreateControls() {}

BOOL CDialog::OnInitDialog()
{
    return TRUE;
}

void CDialog::OnOK()
{
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

void CDialog::OnClose()
{
    OnCancel();
}

bool CDialog::Build(CWnd* parent)
{
    if (parent)
        m_pParentWnd = parent;
    if (m_bChild && m_pParentWnd)
        setParent(m_pParentWnd, Qt::Widget);
    else if (m_bFrameless)
        setParent(m_pParentWnd, Qt::Window | Qt::FramelessWindowHint);
    else // a dialog's frame: caption, system menu and close box, no minimise or maximise
        setParent(m_pParentWnd, (m_bToolWindow ? Qt::Tool : Qt::Dialog) | Qt::CustomizeWindowHint |
                                    Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    if (!m_bControlsBuilt) {
        m_bControlsBuilt = true;
        CreateControls();
    }
    CreateHandle();
    return OnInitDialog() != FALSE;
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd)
{
    if (m_hWnd)
        return FALSE;
    if (nIDTemplate)
        m_nIDTemplate = nIDTemplate;
    m_bEndRequested = false;
    Build(pParentWnd);
    return m_hWnd ? TRUE : FALSE;
}

INT_PTR CDialog::DoModal()
{
    if (m_hWnd)
        return -1;
    m_bEndRequested = false;
    m_nModalResult = IDCANCEL;
    Build(nullptr);
    // OnInitDialog may already have ended the dialog, or destroyed it.
    if (!m_bEndRequested && m_hWnd) {
        if (!m_bBlocksNothing)
            setWindowModality(Qt::ApplicationModal);
        // A dialog that placed itself nowhere opens centred, as dialogs do.
        if (isWindow() && pos() == QPoint(0, 0))
            CenterWindow();
        show();
        raise();
        activateWindow();
        QEventLoop loop;
        m_pModalLoop = &loop;
        loop.exec(QEventLoop::DialogExec);
        m_pModalLoop = nullptr;
    }
    const int result = m_nModalResult;
    CWnd::DestroyWindow();
    setWindowModality(Qt::NonModal);
    return result;
}

void CDialog::EndDialog(int nResult)
{
    m_nModalResult = nResult;
    m_bEndRequested = true;
    if (m_pModalLoop)
        m_pModalLoop->exit();
    else
        hide();
}

BOOL CDialog::DestroyWindow()
{
    if (m_pModalLoop) {
        m_bEndRequested = true;
        m_pModalLoop->exit();
    }
    return CWnd::DestroyWindow();
}

BOOL CDialog::PreTranslateMessage(MSG* pMsg)
{
    const bool key = pMsg->message == WM_KEYDOWN;
    if (key && pMsg->wParam == VK_ESCAPE) {
        if (m_bEscapeCancels && !m_bChild) {
            OnCancel();
            return TRUE;
        }
        if (m_bChild && HolderCancelsOnEscape())
            return FALSE; // on up the walk, to the window that cancels
    }
    if (m_bKeysKeepOpen && key && (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE))
        return TRUE;
    return CWnd::PreTranslateMessage(pMsg);
}

bool CDialog::KeepsKeyFromOwner(const MSG& msg) const
{
    // The owner's filters are for its own windows: one that swallows Space
    // (the main window) would otherwise leave a box's focused button unpressed.
    const UINT m = msg.message;
    const bool key = m == WM_KEYDOWN || m == WM_KEYUP || m == WM_CHAR || m == WM_SYSKEYDOWN || m == WM_SYSKEYUP;
    return key && isWindow();
}

bool CDialog::HolderCancelsOnEscape() const
{
    for (CWnd* w = GetParent(); w; w = w->GetParent()) {
        const auto* d = dynamic_cast<const CDialog*>(w);
        if (!d)
            continue;
        if (!d->m_bChild)
            return d->m_bEscapeCancels;
    }
    return false;
}

void CDialog::keyPressEvent(QKeyEvent* e)
{
    if (m_bKeysKeepOpen) {
        const int k = e->key();
        if (k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Escape) {
            e->accept();
            return;
        }
    }
    if (m_bChild || e->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) {
        e->ignore();
        return;
    }
    switch (e->key()) {
    case Qt::Key_Escape: OnCancel(); break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A button does not take Enter itself: Cancel or No with the focus
        // would otherwise answer OK or Yes.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->isVisible() && button->isEnabled())
            button->click();
        else
            OnOK();
        break;
    default: e->ignore(); break;
    }
}
