/*
 * Runs the log-in dialog and, when m_nVerify is 1, the same dialog as a password check of the
 * current user before an exit or an unlock. CreateControls has to build the widgets before
 * OnInitDialog fills them from the login history. OnBnClickedOk turns the fields into a digest and
 * hands it to the local user check or to CloudLogin; on success both save the history, set
 * g_szLoginUser and g_szLoginPsw and end the dialog with IDOK. The password field may hold a
 * stored digest instead of a password, which m_bPswIsDigest and m_strDigestUser keep track of.
 */
#include "mainwnd/login_dlg.h"

#include "core/app_init.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "mainwnd/cloud_login.h"
#include "mainwnd/login_globals.h"
#include "mainwnd/login_logic.h"
#include "platform/message.h"
#include "platform/monitor.h"
#include "platform/netguard.h"
#include "platform/text.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"
#include "ui/skin_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QRegularExpressionValidator>
#include <QScreen>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// Posted to itself so the verify layout runs once the window has its size.
constexpr UINT WM_LOGIN_LAYOUT = 0x0005; // the number of a size message

// The watchdog's program name beside ours.
constexpr const char kWatchProcess[] = "Watch";

// Texts of the empty login-server fields (the table's other texts speak of
// rights and passwords).
constexpr UINT IDS_LOGIN_SVR_EMPTY = 1590;
constexpr UINT IDS_LOGIN_PORT_EMPTY = 1591;
// A label's text to its field, where a label is widened to its text.
constexpr int kLabelGap = 6;

// One control of the template. CreateControls picks the kind of widget by id and converts the
// place to pixels through Dlu.
struct TemplateItem {
    UINT id;
    int x, y, w, h; // dialog units
};

// Template 130: 235 x 127 dialog units.
constexpr TemplateItem kTemplate[] = {
    {1004, 7, 45, 40, 8},    {1002, 51, 43, 100, 97},  {1005, 7, 61, 40, 8},    {1003, 51, 58, 100, 13},
    {1012, 157, 45, 76, 10}, {1006, 157, 61, 76, 10},  {1015, 7, 76, 40, 8},    {1014, 51, 73, 100, 13},
    {1013, 157, 76, 77, 10}, {1418, 11, 89, 112, 10},  {1000, 138, 92, 41, 14}, {1001, 181, 92, 41, 14},
    {1011, 14, 103, 71, 10}, {1007, 14, 115, 31, 8},   {1008, 50, 112, 104, 13}, {1009, 160, 114, 17, 8},
    {1010, 181, 112, 39, 13},
};

// CRect takes right and bottom edges, not a size: an item at 51, 58 of 100 x 13 becomes the
// rectangle 51, 58, 151, 71 before the conversion.
CRect Dlu(int x, int y, int w, int h)
{
    return qelm::DialogUnitsToPixels(CRect(x, y, x + w, y + h));
}

std::string Upper(std::string s)
{
    // The lambda takes an unsigned char because toupper is undefined for negative values, which a
    // plain char can give for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

// The history's texts sit in fixed arrays; the length is bounded by the array, so one filled to
// its last byte without a terminator is still read correctly.
std::string Field(const char* text, std::size_t size)
{
    return std::string(text, strnlen(text, size));
}

} // namespace

BEGIN_MESSAGE_MAP(CLoginDlg, CDialog)
    ON_BN_CLICKED(CLoginDlg::IDC_BTN_LOGIN, &CLoginDlg::OnBnClickedOk)
    ON_BN_CLICKED(CLoginDlg::IDC_BTN_CANCEL, &CLoginDlg::OnBnClickedCancel)
    ON_CBN_SELCHANGE(CLoginDlg::IDC_COMBO_USER, &CLoginDlg::OnCbnSelchangeComboUser)
    ON_BN_CLICKED(CLoginDlg::IDC_CHECK_LOGIN_SVR, &CLoginDlg::OnBnClickedCheckLoginSvr)
    ON_BN_CLICKED(CLoginDlg::IDC_CHECK_AUTO_LOGIN, &CLoginDlg::OnBnClickedCheckAutoLogin)
    ON_BN_CLICKED(CLoginDlg::IDC_CHECK_SAVE_PSW, &CLoginDlg::OnBnClickedCheckSavePsw)
    ON_BN_CLICKED(CLoginDlg::IDC_CHECK_CLOUD, &CLoginDlg::OnBnClickedCheckCloud)
    ON_BN_CLICKED(CLoginDlg::IDC_CHECK_NO_PROMPT, &CLoginDlg::OnBnClickedCheckNoPrompt)
    ON_MESSAGE(WM_LOGIN_LAYOUT, &CLoginDlg::OnLayout)
END_MESSAGE_MAP()

CLoginDlg::CLoginDlg(CWnd* pParent, int nVerify, int nUnlock)
    : CDialog(IDD, pParent), m_nVerify(nVerify), m_nUnlock(nUnlock)
{
    SetFramelessStyle(true); // draws its own caption, over the splash
}

CLoginDlg::~CLoginDlg()
{
    // Null if OnInitDialog never ran, which delete accepts.
    delete m_pMsgDlg;
}

void CLoginDlg::CreateControls()
{
    const CRect size = Dlu(0, 0, 235, 127);
    resize(size.Width(), size.Height());
    QFont font = this->font(); // the template's 8-point dialog font
    font.setPointSize(8);
    setFont(font);
    int label = 0;
    for (const TemplateItem& t : kTemplate) {
        QWidget* w = nullptr;
        switch (t.id) {
        case IDC_STATIC_USER:
        case IDC_STATIC_PSW:
        case IDC_STATIC_CLOUD_SVR:
        case IDC_STATIC_SVR:
        case IDC_STATIC_PORT: {
            auto* s = new CTransparentStatic(this);
            if (t.id == IDC_STATIC_USER || t.id == IDC_STATIC_PSW)
                s->SetStyle(SS_RIGHT);
            // Filled in the table's order, not by id; another label case needs room in m_pLabels
            // too.
            m_pLabels[label++] = s;
            w = s;
            break;
        }
        case IDC_COMBO_USER:
            m_pComboUser = new QComboBox(this);
            m_pComboUser->setEditable(true);
            // A name typed and confirmed with Enter must not become a list entry; the list shows
            // the login history only.
            m_pComboUser->setInsertPolicy(QComboBox::NoInsert);
            w = m_pComboUser;
            break;
        case IDC_EDIT_PSW:
            m_pEditPsw = new QLineEdit(this);
            m_pEditPsw->setEchoMode(QLineEdit::Password);
            // Whatever the user types is a password, never a stored digest.
            QObject::connect(m_pEditPsw, &QLineEdit::textEdited, this, [this] {
                // textEdited comes from the user's typing and not from setText, so the digest that
                // SetStoredDigest puts in the field does not reset its own mark.
                m_bPswIsDigest = false;
                m_strDigestUser.clear();
            });
            w = m_pEditPsw;
            break;
        case IDC_EDIT_CLOUD_SVR:
        case IDC_EDIT_SVR:
            w = new QLineEdit(this);
            break;
        case IDC_EDIT_PORT: {
            auto* e = new QLineEdit(this);
            // Lets in digits and the empty text; ResolveLoginServer turns the empty one away.
            e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
            w = e;
            break;
        }
        case IDC_BTN_LOGIN:
            m_pBtnLogin = new CGdipButton(this);
            w = m_pBtnLogin;
            break;
        case IDC_BTN_CANCEL:
            m_pBtnCancel = new CGdipButton(this);
            w = m_pBtnCancel;
            break;
        case IDC_CHECK_NO_PROMPT:
            m_pCheckNoPrompt = new QCheckBox(this);
            w = m_pCheckNoPrompt;
            break;
        default:
            w = new QCheckBox(this);
            break;
        }
        // The combo's height is its drop-down list's; the box itself is one line.
        const CRect r = Dlu(t.x, t.y, t.w, t.id == IDC_COMBO_USER ? 13 : t.h);
        w->setGeometry(r.ToQ());
        // GetDlgItem finds the widget by this id, so it has to be set before the loop below and
        // before OnInitDialog.
        qelm::SetControlId(w, t.id);
    }
    // The login-server row starts hidden. OnBnClickedCheckLoginSvr later shows the labels and
    // fields, but not the check box itself.
    for (UINT id : {IDC_CHECK_LOGIN_SVR, IDC_STATIC_SVR, IDC_EDIT_SVR, IDC_STATIC_PORT, IDC_EDIT_PORT})
        GetDlgItem(id)->hide();
}

// Centres the dialog, then splits by mode: the verify mode sets up its few controls and returns
// early, while the log-in mode restores the last user and may log in at once.
BOOL CLoginDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        QRect r(QPoint(0, 0), size());
        r.moveCenter(s->geometry().center());
        move(r.topLeft());
    }
    if (!m_pMsgDlg) {
        m_pMsgDlg = new CResMsgDlg(nullptr);
        m_pMsgDlg->Create(CResMsgDlg::IDD, this);
    }
    SetWindowText(g_strTitle.c_str());
    SetCtrlTextW(this, IDC_STATIC_USER, LoadResStringW(217).c_str()); // "Username"
    SetCtrlTextW(this, IDC_STATIC_PSW, LoadResStringW(218).c_str()); // "Password"
    SetCtrlTextW(this, IDC_CHECK_CLOUD, LoadResStringW(1434).c_str()); // "Sign Platform"
    m_pBtnLogin->LoadImageResource(kButtonFace, "PNG");
    m_pBtnCancel->LoadImageResource(kButtonFace, "PNG");
    m_pBtnCancel->SetButtonTextW(LoadResStringW(222).c_str()); // "Cancel"
    m_pComboUser->setEnabled(true);

    if (m_nVerify == 1) {
        m_pComboUser->clear();
        m_pComboUser->setEditText(QString::fromUtf8(g_szLoginUser));
        // The confirmation is for the user now logged in, so the name is filled in and cannot be
        // changed.
        m_pComboUser->setEnabled(false);
        if (m_nUnlock == 1) {
            m_pBtnLogin->SetButtonTextW(LoadResStringW(291).c_str()); // "UnLock"
            m_pCheckNoPrompt->hide();
        } else {
            m_pCheckNoPrompt->show();
            m_pBtnLogin->SetButtonTextW(LoadResStringW(271).c_str()); // "Exit"
        }
        for (UINT id : {IDC_CHECK_AUTO_LOGIN, IDC_CHECK_SAVE_PSW, IDC_CHECK_CLOUD, IDC_STATIC_CLOUD_SVR,
                        IDC_EDIT_CLOUD_SVR})
            GetDlgItem(id)->hide();
        SetCtrlTextW(this, IDC_CHECK_NO_PROMPT, LoadResStringW(1464).c_str()); // "Don't ask again"
        ::PostMessage(m_hWnd, WM_LOGIN_LAYOUT, 0, 0);
        return TRUE;
    }

    m_pBtnLogin->SetButtonTextW(LoadResStringW(221).c_str()); // "Login"
    // LoginType 1 means the cloud log-in; its address field can be edited only in that case.
    CheckDlgButton(IDC_CHECK_CLOUD, g_DispInfoSetting.LoginType == 1 ? 1 : 0);
    GetDlgItem(IDC_EDIT_CLOUD_SVR)->setEnabled(g_DispInfoSetting.LoginType == 1);
    m_pCheckNoPrompt->hide();
    SetCtrlTextW(this, IDC_CHECK_AUTO_LOGIN, LoadResStringW(219).c_str()); // "Automatic Login"
    SetCtrlTextW(this, IDC_CHECK_SAVE_PSW, LoadResStringW(220).c_str()); // "Save Password"
    SetCtrlTextW(this, IDC_STATIC_CLOUD_SVR, LoadResStringW(231).c_str()); // "Server Address"
    SetCtrlTextW(this, IDC_CHECK_LOGIN_SVR, LoadResStringW(230).c_str()); // "Select login server"
    SetCtrlTextW(this, IDC_STATIC_SVR, LoadResStringW(231).c_str()); // "Server Address"
    SetCtrlTextW(this, IDC_STATIC_PORT, LoadResStringW(232).c_str()); // "Port"
    // Measures the label texts, so it has to follow the SetCtrlTextW calls above.
    FitLabelColumn();
    FillHistoryCombo();

    // The last user's name is restored in any case, but the digest only if the entry was saved
    // with SaveFlg 1 or the program was started with the auto-login argument.
    if (const _LOGIN_INFO* last = login::LastUsedEntry(g_lstLoginInfo)) {
        const std::string user = Field(last->UserName, sizeof last->UserName);
        m_pComboUser->setEditText(QString::fromUtf8(user.c_str()));
        if (last->SaveFlg == 1) {
            SetStoredDigest(last->Password, user);
            CheckDlgButton(IDC_CHECK_SAVE_PSW, 1);
            CheckDlgButton(IDC_CHECK_LOGIN_SVR, last->LoginSvrFlg ? 1 : 0);
            SetDlgItemText(IDC_EDIT_CLOUD_SVR, Field(last->SvrIp, sizeof last->SvrIp).c_str());
            SetDlgItemText(IDC_EDIT_PORT, Field(last->SvrPort, sizeof last->SvrPort).c_str());
            // Called directly to bring the fields' visibility and g_bUseLoginSvr in line with the
            // box just set.
            OnBnClickedCheckLoginSvr();
        }
        if (g_bAutoLoginArg) {
            SetStoredDigest(last->Password, user);
            SetDlgItemText(IDC_EDIT_CLOUD_SVR, Field(last->SvrIp, sizeof last->SvrIp).c_str());
            SetDlgItemText(IDC_EDIT_PORT, Field(last->SvrPort, sizeof last->SvrPort).c_str());
        }
    }

    if (g_bAutoLogin == 1 || g_bAutoLoginArg) {
        if (g_bAutoLogin == 1)
            CheckDlgButton(IDC_CHECK_AUTO_LOGIN, 1);
        // Without a stored name and password (a restart after a login whose
        // password was not saved) the operator types them: no error box.
        const bool noName = login::TrimBlanks(qelm::FromQ(m_pComboUser->currentText())).empty();
        const bool noPassword = login::TrimBlanks(qelm::FromQ(m_pEditPsw->text())).empty();
        if (noName)
            m_pComboUser->setFocus();
        else if (noPassword)
            m_pEditPsw->setFocus();
        else
            OnBnClickedOk(); // a success ends the dialog before it shows
    }
    return TRUE;
}

void CLoginDlg::FillHistoryCombo()
{
    m_pComboUser->clear();
    for (const _LOGIN_INFO& e : g_lstLoginInfo)
        m_pComboUser->addItem(QString::fromUtf8(Field(e.UserName, sizeof e.UserName).c_str()));
    // Sorting makes the list order differ from g_lstLoginInfo, so an entry must be looked up by
    // name, as OnCbnSelchangeComboUser does, and not by index.
    m_pComboUser->model()->sort(0);
    // No name is preselected; OnInitDialog puts the last user's name in the edit line afterwards.
    m_pComboUser->setCurrentIndex(-1);
}

// Puts a digest in the password field and remembers whose it is. An empty digest clears the field,
// the mark and the user, so what is in the field then counts as typed text.
void CLoginDlg::SetStoredDigest(const char* digest, const std::string& user)
{
    m_pEditPsw->setText(QString::fromUtf8(digest));
    m_bPswIsDigest = digest[0] != '\0';
    m_strDigestUser = m_bPswIsDigest ? user : std::string();
}

// A digest is good only for the user it was stored with. If it was set for "admin" and the name is
// changed to "guest", this gives false and LoginDigest is told that the field holds no digest.
bool CLoginDlg::FieldHoldsStoredDigest(const std::string& name) const
{
    return m_bPswIsDigest && name == m_strDigestUser;
}

void CLoginDlg::ShowMsg(UINT id)
{
    m_pMsgDlg->ShowMsgW(LoadResStringW(id).c_str(), CResMsgDlg::MODE_INFO, 0);
}

void CLoginDlg::RefuseLogin(const std::string& name, UINT msg)
{
    // Who tried and why, for whoever reads the log later; never the password.
    constexpr std::size_t kLoggedNameMax = 64;
    QLOG(kLogError, "%s of user \"%s\" refused: %s", m_nVerify == 1 ? "exit confirmation" : "log-in",
         name.substr(0, kLoggedNameMax).c_str(), LoadResString(msg).c_str());
    ShowMsg(msg);
}

void CLoginDlg::ShowMsgText(const std::string& text)
{
    // These texts are put together at run time, so they are widened here instead of being loaded
    // wide as in ShowMsg.
    std::wstring wide;
    AnsiToWide(text, wide);
    m_pMsgDlg->ShowMsgW(wide.c_str(), CResMsgDlg::MODE_INFO, 0);
}

void CLoginDlg::OnOK()
{
    OnBnClickedOk();
}

void CLoginDlg::OnCancel()
{
    // Esc never closes the dialog; only the cancel button does.
}

// Enter is taken before the focused control sees it, so it confirms the dialog even with the focus
// on the cancel button. Returning TRUE stops the key from going further.
BOOL CLoginDlg::PreTranslateMessage(MSG* pMsg)
{
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_RETURN) {
        OnBnClickedOk();
        return TRUE;
    }
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_ESCAPE)
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

// Checks run from cheap to costly, and each failure leaves the dialog open with a message. In
// verify mode only the name and password are compared with the logged-in user's; nothing is saved
// or changed.
void CLoginDlg::OnBnClickedOk()
{
    const std::string name = login::TrimBlanks(qelm::FromQ(m_pComboUser->currentText()));
    const std::string password = login::TrimBlanks(qelm::FromQ(m_pEditPsw->text()));
    // In verify mode the field is only ever typed into.
    const std::string digest = login::LoginDigest(password, m_nVerify != 1 && FieldHoldsStoredDigest(name));

    if (m_nVerify == 1) {
        if (name != g_szLoginUser) {
            RefuseLogin(name, 227);
            return;
        }
        // The same limit as the login: nothing longer can be the password.
        if (!login::FitsLoginField(password)) {
            RefuseLogin(name, 234);
            return;
        }
        // Both digests are raised to upper case, so the same digest matches whichever letter case
        // it was written in.
        if (Upper(digest) != Upper(g_szLoginPsw)) {
            RefuseLogin(name, 226);
            return;
        }
        EndDialog(IDOK);
        return;
    }

    // The checks return 0 for success and otherwise the string id of the reason, which RefuseLogin
    // logs and shows.
    if (UINT msg = login::CheckLoginFields(name, password)) {
        RefuseLogin(name, msg);
        return;
    }
    // CloudLogin ends the dialog itself on success, so neither the login server nor the local user
    // table is consulted after it.
    if (g_DispInfoSetting.LoginType == 1) {
        CloudLogin(name, digest);
        return;
    }
    // A false result has already shown its message, so none is added here.
    if (g_bUseLoginSvr && !ResolveLoginServer())
        return;
    if (UINT msg = login::CheckLocalUser(name, digest, g_UserRights)) {
        RefuseLogin(name, msg);
        return;
    }
    // The history takes its values from the controls, so it is saved while the dialog is still
    // open.
    SaveLoginHistory(digest);
    qelm::CopyBounded(g_szLoginUser, sizeof g_szLoginUser, name);
    qelm::CopyBounded(g_szLoginPsw, sizeof g_szLoginPsw, digest);
    SetLogUserName(g_szLoginUser);
    QLOG(kLogInfo, "user %s logged in, rights %d %d %d %d %d %d %d", g_szLoginUser, g_UserRights[0],
         g_UserRights[1], g_UserRights[2], g_UserRights[3], g_UserRights[4], g_UserRights[5], g_UserRights[6]);
    EndDialog(IDOK);
}

// Logs in through the cloud server. The server and cloud account globals are set before the
// exchange, g_szLoginUser and g_szLoginPsw only after it succeeds.
void CLoginDlg::CloudLogin(const std::string& name, const std::string& digest)
{
    std::string text = GetDlgItemText(IDC_EDIT_CLOUD_SVR);
    // An empty address gives no message; the focus just moves to the field to be filled.
    if (text.empty()) {
        GetDlgItem(IDC_EDIT_CLOUD_SVR)->setFocus();
        return;
    }
    // Cut to the size of the global first, so that the host split from it fits there with its
    // terminator.
    if (text.size() >= sizeof g_szCloudServer) {
        char cut[sizeof g_szCloudServer];
        qelm::CopyBounded(cut, sizeof cut, text);
        text = cut;
    }
    std::string host;
    // Stays at 80 unless SplitCloudHost writes another port.
    int port = 80;
    login::SplitCloudHost(text, &host, &port);
    qelm::CopyBounded(g_szCloudServer, sizeof g_szCloudServer, host);
    g_nCloudPort = port;
    qelm::CopyBounded(g_szCloudUser, sizeof g_szCloudUser, name);
    qelm::CopyBounded(g_szCloudPsw, sizeof g_szCloudPsw, digest);

    // Keeps a second confirmation from starting another exchange while one is running;
    // OnBnClickedCancel tests the same flag.
    if (m_bCloudBusy)
        return;
    m_bCloudBusy = true;
    const cloudlogin::Outcome outcome = cloudlogin::LoginAndImport(g_szCloudServer, port, name, digest);
    m_bCloudBusy = false;
    // Two kinds of failure: a non-zero code gives the general failure text, while a non-zero err
    // is refused and logged with the message that verify mode uses for a wrong password.
    if (outcome.code != 0) {
        std::string msg = LoadResString(1443); // "Login Failed"
        if (g_nLanguage == 0) {
            char code[64];
            // For language 0 the number is added to the text, so code 7 appends ",错误代码7".
            std::snprintf(code, sizeof code, ",错误代码%d", outcome.code);
            msg += code;
        }
        ShowMsgText(msg);
        return;
    }
    if (outcome.err != 0) {
        RefuseLogin(name, 226);
        return;
    }
    SaveLoginHistory(digest);
    qelm::CopyBounded(g_szLoginUser, sizeof g_szLoginUser, name);
    qelm::CopyBounded(g_szLoginPsw, sizeof g_szLoginPsw, digest);
    // The local user table is not asked on this path, so a cloud user gets every right.
    for (std::int32_t& right : g_UserRights)
        right = 1;
    SetLogUserName(g_szLoginUser);
    EndDialog(IDOK);
}

// Turns the entered server into an IPv4 text in g_szLoginSvrIp and the port into g_nLoginSvrPort.
// Every false return comes after a message box, so the caller can simply stop.
bool CLoginDlg::ResolveLoginServer()
{
    const std::string address = GetDlgItemText(IDC_EDIT_SVR);
    const std::string port = GetDlgItemText(IDC_EDIT_PORT);
    if (address.empty()) {
        ShowMsg(IDS_LOGIN_SVR_EMPTY);
        return false;
    }
    if (port.empty()) {
        ShowMsg(IDS_LOGIN_PORT_EMPTY);
        return false;
    }
    // Counts characters, not bytes: 63 are accepted and 64 are refused.
    if (qelm::Utf8CharCount(address) >= 64) {
        ShowMsg(235); // "Server address is too long, it should less th..."
        return false;
    }
    g_nLoginSvrPort = std::atoi(port.c_str());
    // text as the system gives it
    WriteLog(kLogInfo, "begin get login host by name, input address=%s", address.c_str());
    in_addr found{};
    int err = 0;
    // A dotted IPv4 address is taken as it stands; anything else is treated as a name to look up.
    if (::inet_pton(AF_INET, address.c_str(), &found) != 1) {
        // In loopback mode only names that stay on this machine are looked up.
        if (!qelm::NetAllowedHost(address.c_str(), "login server")) {
            // A refused name is reported like an unknown one, so both leave through the same error
            // message below.
            err = EAI_NONAME;
        } else {
            addrinfo hints{};
            // Only IPv4 results are wanted, because the answer is read as a sockaddr_in and kept
            // in an in_addr.
            hints.ai_family = AF_INET;
            addrinfo* list = nullptr;
            err = ::getaddrinfo(address.c_str(), nullptr, &hints, &list);
            if (err == 0 && list) {
                // The first answer is taken and copied out before the list that holds it is freed.
                found = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
                ::freeaddrinfo(list);
            } else if (err == 0) {
                // A lookup that succeeds without any entry counts as a name not found, otherwise
                // the zeroed address would be stored.
                err = EAI_NONAME;
            }
        }
    }
    if (err != 0) {
        char msg[512];
        // "domain resolution failed, error code"
        std::snprintf(msg, sizeof msg, "%s=%d", LoadResString(236).c_str(), err);
        ShowMsgText(msg);
        return false;
    }
    // INET_ADDRSTRLEN is 16: the longest dotted address has 15 characters, plus the terminator.
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &found, ip, sizeof ip);
    qelm::CopyBounded(g_szLoginSvrIp, sizeof g_szLoginSvrIp, ip);
    // text as the system gives it
    WriteLog(kLogInfo, "get host by name success, svrIP=%s", g_szLoginSvrIp);
    // text as the system gives it
    WriteLog(kLogInfo, "begin get login host by name end");
    return true;
}

void CLoginDlg::SaveLoginHistory(const std::string& digest)
{
    login::HistoryUpdate update;
    update.name = login::TrimBlanks(qelm::FromQ(m_pComboUser->currentText()));
    update.digest = digest;
    // The entry's SvrIp is the cloud server field, not the login server's; OnInitDialog reads it
    // back into the same field, so the two places must change together.
    update.svrIp = GetDlgItemText(IDC_EDIT_CLOUD_SVR);
    update.svrPort = GetDlgItemText(IDC_EDIT_PORT);
    // With g_bAutoRun the password is saved whatever the box says, and g_bAutoLogin keeps its
    // value.
    if (g_bAutoRun) {
        update.saveFlag = 1;
    } else {
        update.saveFlag = IsDlgButtonChecked(IDC_CHECK_SAVE_PSW) ? 1 : 0;
        g_bAutoLogin = IsDlgButtonChecked(IDC_CHECK_AUTO_LOGIN) ? 1 : 0;
    }
    update.loginSvrFlag = IsDlgButtonChecked(IDC_CHECK_LOGIN_SVR) ? 1 : 0;
    login::UpdateLoginHistory(g_lstLoginInfo, update);
    SaveUserInfo();
}

void CLoginDlg::OnBnClickedCancel()
{
    if (m_bCloudBusy)
        return; // the account's answer decides; it comes within the exchange's time-out
    // Only giving up the login ends the program and so its watchdog; the
    // exit confirmation and the unlock leave the client running.
    if (m_nVerify != 1) {
        // text as the system gives it
        WriteLog(kLogAlert, "TerminProcessByName Watch.exe start...");
        TerminProcessByName(kWatchProcess);
        // text as the system gives it
        WriteLog(kLogAlert, "TerminProcessByName Watch.exe end...");
    }
    EndDialog(IDCANCEL);
}

void CLoginDlg::OnCbnSelchangeComboUser()
{
    const std::string user = qelm::FromQ(m_pComboUser->currentText());
    if (const _LOGIN_INFO* e = login::SavedEntry(g_lstLoginInfo, user)) {
        SetStoredDigest(e->Password, user);
        CheckDlgButton(IDC_CHECK_SAVE_PSW, 1);
    } else {
        // Without a saved entry the field is emptied, so the digest of the user chosen before does
        // not stay behind under the new name.
        SetStoredDigest("", user);
        CheckDlgButton(IDC_CHECK_SAVE_PSW, 0);
    }
}

// Runs on a click and also from OnInitDialog. g_bUseLoginSvr decides whether OnBnClickedOk
// resolves the server before the local check.
void CLoginDlg::OnBnClickedCheckLoginSvr()
{
    const bool on = IsDlgButtonChecked(IDC_CHECK_LOGIN_SVR) != 0;
    for (UINT id : {IDC_STATIC_SVR, IDC_EDIT_SVR, IDC_STATIC_PORT, IDC_EDIT_PORT})
        GetDlgItem(id)->setVisible(on);
    g_bUseLoginSvr = on ? 1 : 0;
}

// Logging in automatically needs a stored password, so ticking this box ticks the save box, and
// OnBnClickedCheckSavePsw clears this one when saving is turned off.
void CLoginDlg::OnBnClickedCheckAutoLogin()
{
    if (IsDlgButtonChecked(IDC_CHECK_AUTO_LOGIN))
        CheckDlgButton(IDC_CHECK_SAVE_PSW, 1);
}

void CLoginDlg::OnBnClickedCheckSavePsw()
{
    if (!IsDlgButtonChecked(IDC_CHECK_SAVE_PSW))
        CheckDlgButton(IDC_CHECK_AUTO_LOGIN, 0);
}

void CLoginDlg::OnBnClickedCheckCloud()
{
    const bool on = IsDlgButtonChecked(IDC_CHECK_CLOUD) != 0;
    // Takes effect at the click, not at the log-in, so the choice stays even if the dialog is then
    // cancelled.
    g_DispInfoSetting.LoginType = on ? 1 : 0;
    GetDlgItem(IDC_EDIT_CLOUD_SVR)->setEnabled(on);
}

void CLoginDlg::OnBnClickedCheckNoPrompt()
{
    // The sense is reversed: a tick means no more questions, so ExitConfirm becomes 0.
    g_DispInfoSetting.ExitConfirm = IsDlgButtonChecked(IDC_CHECK_NO_PROMPT) ? 0 : 1;
}

void CLoginDlg::OnPaint()
{
    CRect client;
    GetClientRect(&client);
    if (client.Width() <= 0 || client.Height() <= 0)
        return;
    // Painted off-screen first, so the buttons can take their background from it.
    QImage canvas(client.Width(), client.Height(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents; the white shows wherever the picture does not cover it.
    canvas.fill(Qt::white);
    {
        // The painter's block ends it before the canvas is drawn and painted on again, as an image
        // takes one active painter at a time.
        QPainter mem(&canvas);
        const std::string path = login::LoginPicturePath(GetAppDir(), g_nLanguage, m_nVerify == 1);
        m_gdi.DrawImageFile(path.c_str(), client, &mem);
    }
    QPainter p(this);
    p.drawImage(0, 0, canvas);
    {
        QPainter mem(&canvas);
        m_pBtnLogin->CaptureBackground(&mem);
        m_pBtnCancel->CaptureBackground(&mem);
    }
    // The faces are loaded again after the capture, so that they are set with the new background
    // already taken.
    m_pBtnLogin->LoadImageResource(kButtonFace, "PNG");
    m_pBtnCancel->LoadImageResource(kButtonFace, "PNG");
}

// The labels before the three fields as wide as the widest one's text needs:
// the fields then start further right and keep their right edge.
void CLoginDlg::FitLabelColumn()
{
    // The two arrays go in pairs by index: each label stands before the field in the same
    // position.
    const UINT labels[] = {IDC_STATIC_USER, IDC_STATIC_PSW, IDC_STATIC_CLOUD_SVR};
    const UINT fields[] = {IDC_COMBO_USER, IDC_EDIT_PSW, IDC_EDIT_CLOUD_SVR};
    int need = 0;
    for (UINT id : labels)
        need = std::max(need, qelm::TextWidthNeeded(GetDlgItem(id)));
    // With the label at 10, a needed width of 90 and the gap of 6 the fields start at 106. If they
    // stood at 76 they move; a need of 40 would give 56, and nothing changes.
    const int fieldX = GetDlgItem(IDC_STATIC_CLOUD_SVR)->x() + need + kLabelGap;
    if (fieldX <= GetDlgItem(IDC_COMBO_USER)->x())
        return;
    for (int i = 0; i < 3; ++i) {
        QWidget* field = GetDlgItem(fields[i]);
        const QRect r = field->geometry();
        // QRect::right() is x + width - 1, hence the + 1. A field at 76 with a width of 150 moved
        // to 106 becomes 120 wide and still ends at 226.
        field->setGeometry(fieldX, r.y(), r.right() + 1 - fieldX, r.height());
        QWidget* label = GetDlgItem(labels[i]);
        label->setGeometry(label->x(), label->y(), fieldX - kLabelGap - label->x(), label->height());
    }
}

LRESULT CLoginDlg::OnLayout(WPARAM, LPARAM)
{
    CRect rc;
    GetClientRect(&rc);
    // Called by hand with the present client size, so the verify layout is applied even if no size
    // event follows the set-up.
    OnSize(SIZE_RESTORED, rc.Width(), rc.Height());
    return 0;
}

void CLoginDlg::OnSize(UINT nType, int cx, int cy)
{
    CDialog::OnSize(nType, cx, cy);
    // A size event can come before CreateControls has made the widgets; the log-in mode keeps the
    // template's places.
    if (!m_pEditPsw || m_nVerify != 1)
        return;
    QPainterPath round;
    round.addRoundedRect(QRectF(0, 0, width(), height()), 4.5, 4.5);
    setMask(QRegion(round.toFillPolygon().toPolygon()));
    for (const login::CtrlPlace& place : login::VerifyLayout(cx, cy, g_nLanguage, m_nUnlock == 1)) {
        QWidget* w = GetDlgItem(place.id);
        if (!w)
            continue;
        QRect r = place.rect.ToQ();
        // A label whose text is wider than its place here grows to the left,
        // keeping the right edge by its field.
        if (auto* label = dynamic_cast<CTransparentStatic*>(w)) {
            const int need = label->fontMetrics().horizontalAdvance(label->text()) + 2;
            // For a place at x 20 with width 40 and a need of 50, the left edge moves to 10 and
            // the right edge stays. It stops at 0 so the label does not start outside the dialog.
            if (need > r.width())
                r.setLeft(std::max(0, r.right() + 1 - need));
        }
        w->setGeometry(r);
    }
    update();
}
