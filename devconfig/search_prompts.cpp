// The credential prompts of the camera search.
#include "devconfig/search_prompts.h"

#include "core/helpers.h"
#include "platform/text.h"
#include "res/strings.h"

#include <QLabel>
#include <QLineEdit>
#include <QLineEdit>
#include <QPushButton>

#include <cstring>

char g_szAuthUser[256] = "admin";
char g_szAuthPassword[256] = "580317";

namespace {

// The parent owns the new widget through Qt, so nothing here deletes it. The id is what the later
// GetDlgItem and SetDlgItemText calls name it by.
QLineEdit* Edit(QWidget* parent, UINT id, int x, int y, bool secret)
{
    auto* e = new QLineEdit(parent);
    e->setGeometry(x, y, 170, 23);
    if (secret)
        e->setEchoMode(QLineEdit::Password);
    qelm::SetControlId(e, id);
    return e;
}

// Leaves the label without text; OnInitDialog fills it in by id.
void Label(QWidget* parent, UINT id, int x, int y, int w)
{
    auto* l = new QLabel(parent);
    l->setGeometry(x, y, w, 20);
    qelm::SetControlId(l, id);
}

void Buttons(QWidget* parent, int y)
{
    auto* ok = new QPushButton(parent);
    ok->setGeometry(60, y, 80, 26);
    // The default button of a Qt dialog is the one that Enter presses.
    ok->setDefault(true);
    qelm::SetControlId(ok, IDOK);
    auto* cancel = new QPushButton(parent);
    cancel->setGeometry(170, y, 80, 26);
    qelm::SetControlId(cancel, IDCANCEL);
}

} // namespace

// The class declares no OnOK of its own, so IDOK reaches the inherited one. By then the input has
// already left through the two edit handlers.
BEGIN_MESSAGE_MAP(CInputPasswordDlg, CDialog)
    ON_EN_CHANGE(IDC_EDIT_PASSWORD, &CInputPasswordDlg::OnEnChangePassword)
    ON_EN_CHANGE(IDC_EDIT_USER, &CInputPasswordDlg::OnEnChangeUser)
    ON_BN_CLICKED(IDOK, &CInputPasswordDlg::OnOK)
    ON_BN_CLICKED(IDCANCEL, &CInputPasswordDlg::OnCancel)
END_MESSAGE_MAP()

CInputPasswordDlg::CInputPasswordDlg(const char* address, char* user, char* password, CWnd* pParent)
    : CDialog(IDD, pParent), m_address(address ? address : ""), m_pUser(user), m_pPassword(password)
{
}

void CInputPasswordDlg::CreateControls()
{
    resize(320, 170);
    Label(this, IDC_STATIC_ADDR, 20, 14, 280);
    Label(this, IDC_LABEL_USER, 20, 48, 110);
    Edit(this, IDC_EDIT_USER, 130, 46, false);
    Label(this, IDC_LABEL_PASSWORD, 20, 84, 110);
    Edit(this, IDC_EDIT_PASSWORD, 130, 82, true);
    Buttons(this, 126);
}

BOOL CInputPasswordDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(g_strTitle.c_str());
    SetDlgItemText(IDC_LABEL_PASSWORD, LoadResString(1523).c_str()); // "Please enter the password:"
    SetDlgItemText(IDC_LABEL_USER, LoadResString(1525).c_str()); // "Please enter the user name:"
    SetDlgItemText(IDOK, LoadResString(850).c_str()); // "OK"
    SetDlgItemText(IDCANCEL, LoadResString(851).c_str()); // "Cancel"
    SetDlgItemText(IDC_STATIC_ADDR, m_address.c_str());
    // Both edits start blank; what the caller's buffers hold on entry is not shown.
    SetDlgItemText(IDC_EDIT_USER, "");
    SetDlgItemText(IDC_EDIT_PASSWORD, "");
    if (QWidget* user = GetDlgItem(IDC_EDIT_USER))
        user->setFocus();
    return TRUE;
}

void CInputPasswordDlg::OnEnChangePassword()
{
    // Copies on each change and not on OK, so text typed before a Cancel stays in the caller's
    // buffer. The caller has to go by the dialog's result. With a null pointer the input is
    // dropped.
    if (m_pPassword)
        qelm::CopyBounded(m_pPassword, 256, GetDlgItemText(IDC_EDIT_PASSWORD));
}

void CInputPasswordDlg::OnEnChangeUser()
{
    if (m_pUser)
        qelm::CopyBounded(m_pUser, 256, GetDlgItemText(IDC_EDIT_USER));
}

BEGIN_MESSAGE_MAP(AuthenticationDlg, CDialog)
    ON_BN_CLICKED(IDOK, &AuthenticationDlg::OnOK)
    ON_BN_CLICKED(IDCANCEL, &AuthenticationDlg::OnCancel)
END_MESSAGE_MAP()

AuthenticationDlg::AuthenticationDlg(CWnd* pParent) : CDialog(IDD, pParent) {}

// The edit ids are numbered the other way round than in CInputPasswordDlg: 1048 is the user name
// here and the password there. Use them by name within their own class.
void AuthenticationDlg::CreateControls()
{
    resize(320, 140);
    Label(this, IDC_LABEL_USER, 20, 18, 110);
    Edit(this, IDC_EDIT_USER, 130, 16, false);
    Label(this, IDC_LABEL_PASSWORD, 20, 54, 110);
    Edit(this, IDC_EDIT_PASSWORD, 130, 52, true);
    Buttons(this, 96);
}

BOOL AuthenticationDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(LoadResString(1507).c_str()); // "Device Authentication"
    SetDlgItemText(IDC_LABEL_USER, LoadResString(217).c_str()); // "Username"
    SetDlgItemText(IDC_LABEL_PASSWORD, LoadResString(218).c_str()); // "Password"
    SetDlgItemText(IDOK, LoadResString(850).c_str()); // "OK"
    SetDlgItemText(IDCANCEL, LoadResString(851).c_str()); // "Cancel"
    // Filled from the globals, so an accepted entry comes back when the prompt is next opened.
    SetDlgItemText(IDC_EDIT_USER, g_szAuthUser);
    SetDlgItemText(IDC_EDIT_PASSWORD, g_szAuthPassword);
    return TRUE;
}

void AuthenticationDlg::OnOK()
{
    // Cleared first, so a shorter entry leaves no tail of a longer earlier one. Cancel does not
    // pass through here and keeps the old pair.
    std::memset(g_szAuthUser, 0, sizeof g_szAuthUser);
    std::memset(g_szAuthPassword, 0, sizeof g_szAuthPassword);
    qelm::CopyBounded(g_szAuthUser, sizeof g_szAuthUser, GetDlgItemText(IDC_EDIT_USER));
    qelm::CopyBounded(g_szAuthPassword, sizeof g_szAuthPassword, GetDlgItemText(IDC_EDIT_PASSWORD));
    // Comes last, because the base call ends the dialog and the edits have to be read before that.
    CDialog::OnOK();
}
