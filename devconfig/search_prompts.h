// The two credential prompts of the camera search: the log-in asked for a
// found camera before it is added, and the ONVIF credentials of an address
// change, kept for the rest of the run.
#pragma once

#include "platform/dialog.h"

class QLineEdit;

// The ONVIF credentials of the last address change ("admin" and the default
// device password until the first one).
extern char g_szAuthUser[256];
extern char g_szAuthPassword[256];

class CInputPasswordDlg : public CDialog {
public:
    enum {
        IDD = 371,
        IDC_STATIC_ADDR = 1486,
        IDC_EDIT_USER = 1049,
        IDC_EDIT_PASSWORD = 1048,
        IDC_LABEL_USER = 1487,
        IDC_LABEL_PASSWORD = 1485,
    };
    // user, password: the caller's 256-byte buffers, filled as the edits change.
    CInputPasswordDlg(const char* address, char* user, char* password, CWnd* pParent = nullptr);
    BOOL OnInitDialog() override;
    void OnEnChangePassword();
    void OnEnChangeUser();

protected:
    void CreateControls() override;
    DECLARE_MESSAGE_MAP()

private:
    std::string m_address;
    char* m_pUser;
    char* m_pPassword;
};

class AuthenticationDlg : public CDialog {
public:
    enum {
        IDD = 366,
        IDC_EDIT_USER = 1048,
        IDC_EDIT_PASSWORD = 1049,
        IDC_LABEL_USER = 1482,
        IDC_LABEL_PASSWORD = 1483,
    };
    explicit AuthenticationDlg(CWnd* pParent = nullptr);
    BOOL OnInitDialog() override;
    void OnOK() override;

protected:
    void CreateControls() override;
    DECLARE_MESSAGE_MAP()
};
