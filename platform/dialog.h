// Dialog windows: modal with DoModal/EndDialog (a nested loop that keeps
// dispatching posted messages and timers), or modeless with Create.
#pragma once

#include "platform/wnd.h"

class QEventLoop;

class CDialog : public CWnd {
public:
    // nIDTemplate names the dialog resource; parent is the owner window.
    explicit CDialog(UINT nIDTemplate = 0, CWnd* pParent = nullptr);
    ~CDialog() override;

    // Modal: builds the dialog, runs OnInitDialog, shows it and returns the
    // result given to EndDialog. The window is destroyed on return; the
    // controls stay and are set up again by OnInitDialog at the next run.
    virtual INT_PTR DoModal();
    void EndDialog(int nResult);

    // Modeless: builds the dialog as a child (a page) or an owned top-level
    // window and runs OnInitDialog; the caller shows it.
    virtual BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);

    BOOL IsModal() const { return m_pModalLoop != nullptr; }
    UINT GetTemplateId() const { return m_nIDTemplate; }
    BOOL DestroyWindow() override;

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    void OnClose() override; // as Cancel
    BOOL PreTranslateMessage(MSG* pMsg) override;
    // A dialog window keeps every key aimed at it or its controls from its
    // owner, however the owner treats keys for its own sake: Esc and Enter it
    // answers itself (keyPressEvent), Space presses its focused button or
    // toggles its check box, a text field types what it is given. A page
    // (a child dialog) keeps nothing: its keys go on to the window holding it.
    bool KeepsKeyFromOwner(const MSG& msg) const override;

protected:
    // Builds the dialog's controls (the dialog template) once per object,
    // before the first OnInitDialog.
    virtual void CreateControls();

    // A page of another window instead of a window of its own.
    void SetChildStyle(bool child) { m_bChild = child; }
    // A top-level dialog that paints its own caption: no window-manager frame.
    void SetFramelessStyle(bool frameless) { m_bFrameless = frameless; }
    // A small floating panel (caption and close box only): window managers
    // give it no minimise or maximise, and keep it above its owner.
    void SetToolWindowStyle(bool tool) { m_bToolWindow = tool; }
    // Enter and Esc neither confirm nor cancel: only the dialog's own buttons
    // end it (pages whose frame must not close from the keyboard).
    void SetKeysKeepOpen(bool keep) { m_bKeysKeepOpen = keep; }
    // Esc cancels this window as its close box does, wherever the focus is
    // among its pages: a page that keeps the keys passes Esc up to the
    // window holding it when that window cancels on it. Enter still keeps a
    // window that also keeps the keys open.
    void SetEscapeCancels(bool cancels) { m_bEscapeCancels = cancels; }
    // DoModal runs its loop without blocking the other windows: the
    // application's own main dialog, whose parentless popups (the alarm
    // linkage window, pages on further monitors) must take input and may
    // stand above it.
    void SetModalBlocksNothing(bool none) { m_bBlocksNothing = none; }
    // Esc cancels a dialog window; Enter presses its push button that has
    // the focus, as the default one, else confirms (pages pass them up).
    void keyPressEvent(QKeyEvent* e) override;

    CWnd* m_pParentWnd = nullptr;
    UINT m_nIDTemplate = 0;

private:
    bool Build(CWnd* parent);
    // Whether the window holding this page cancels on Esc.
    bool HolderCancelsOnEscape() const;

    bool m_bChild = false;
    bool m_bFrameless = false;
    bool m_bToolWindow = false;
    bool m_bKeysKeepOpen = false;
    bool m_bEscapeCancels = false;
    bool m_bBlocksNothing = false;
    bool m_bControlsBuilt = false;
    bool m_bEndRequested = false;
    int m_nModalResult = -1;
    QEventLoop* m_pModalLoop = nullptr;
};
