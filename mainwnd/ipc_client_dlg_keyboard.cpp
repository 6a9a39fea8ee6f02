// The main window's serial PTZ keyboard reader: made at start-up when the
// keyboard settings page found the switch on, or later by a save with
// "Enable"; ended before the pages go.
#include "core/log.h"
#include "mainwnd/close_steps.h"
#include "mainwnd/ipc_client_dlg.h"

IKeyboardCtrl* CIPCClientDlg::CreateKeyboardCtrl()
{
    if (m_pKeyboardCtrl)
        return m_pKeyboardCtrl.get();
    if (!MainHooks().makeKeyboardCtrl)
        return nullptr;
    m_pKeyboardCtrl = MainHooks().makeKeyboardCtrl();
    if (m_pKeyboardCtrl && !m_nKeyboardCloseStep)
        // Its thread hands texts to the grids: it ends before they do.
        m_nKeyboardCloseStep =
            RegisterCloseStep(CloseStage::BeforePages, "PTZ keyboard", [this] { DeleteKeyboardCtrl(); });
    return m_pKeyboardCtrl.get();
}

void CIPCClientDlg::InitKeyboardCtrl()
{
    if (g_nKeyboardSwitch == 0)
        return;
    IKeyboardCtrl* kb = CreateKeyboardCtrl();
    if (!kb)
        return;
    // text as the system gives it
    WriteLog(kLogInfo, "CIPCClientDlg::OnInitDialog(): Begin init PTZ keyboard");
    kb->StartHandleKCMsg();
    std::string params;
    kb->GetKeyboardParams(params);
    kb->SetKeyboardControlParams(params.c_str());
    // text as the system gives it
    WriteLog(kLogInfo, "CIPCClientDlg::OnInitDialog(): End init PTZ keyboard");
}

void CIPCClientDlg::DeleteKeyboardCtrl()
{
    if (m_nKeyboardCloseStep) {
        UnregisterCloseStep(m_nKeyboardCloseStep);
        m_nKeyboardCloseStep = 0;
    }
    // The destructor stops and joins the reader and lets the port go.
    m_pKeyboardCtrl.reset();
}
