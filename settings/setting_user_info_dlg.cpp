#include "settings/setting_user_info_dlg.h"

#include "core/app_init.h"
#include "core/helpers.h"
#include "devices/device_services.h"
#include "mainwnd/login_globals.h"
#include "mainwnd/login_logic.h"
#include "platform/msgbox.h"
#include "platform/text.h"
#include "res/strings.h"
#include "ui/gdip_button.h"
#include "ui/res_msg_dlg.h"
#include "ui/skin_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPainter>

#include <algorithm>
#include <cstring>

namespace {

constexpr const char kConfirmCaption[] = "Corvane";
// The skinned buttons: their picture's size where their captions fit, and
// room for the rounded ends where a caption widens one.
constexpr int kButtonW = 77;
constexpr int kButtonH = 28;
constexpr int kUserWidenedPad = 8;
constexpr int kRightsGap = 6;

enum UserKind { kUserLabel, kUserGroup, kUserEdit, kUserPassword, kUserCombo, kUserCheck, kUserButton };

struct Ctrl {
    UINT id;
    UserKind kind;
    UINT text;
};

// Template 144; places come from the size handler.
constexpr Ctrl kControls[] = {
    {1076, kUserGroup, 650},  {1097, kUserLabel, 651},  {1099, kUserEdit, 0},     {1098, kUserLabel, 652},
    {1079, kUserCombo, 0},    {1080, kUserButton, 653}, {1081, kUserButton, 654}, {1082, kUserButton, 655},
    {1077, kUserGroup, 656},  {1100, kUserLabel, 657},  {1083, kUserEdit, 0},     {1101, kUserLabel, 658},
    {1085, kUserCombo, 0},    {1102, kUserLabel, 659},  {1084, kUserPassword, 0}, {1103, kUserLabel, 660},
    {1086, kUserPassword, 0}, {1087, kUserButton, 661}, {1088, kUserButton, 662}, {1089, kUserButton, 663},
    {1078, kUserGroup, 664},  {1104, kUserLabel, 665},  {1106, kUserEdit, 0},     {1105, kUserLabel, 666},
    {1006, kUserCheck, 667},  {1011, kUserCheck, 668},  {1090, kUserCheck, 669},  {1091, kUserCheck, 670},
    {1092, kUserCheck, 671},  {1093, kUserCheck, 672},  {1094, kUserButton, 673}, {1095, kUserButton, 674},
    {1096, kUserButton, 675}, {1353, kUserGroup, 720},  {1354, kUserLabel, 721},  {1048, kUserEdit, 0},
    {1352, kUserButton, 722},
};

std::string UserField(const char* text, std::size_t size)
{
    return std::string(text, strnlen(text, size));
}

template <std::size_t N>
std::string Get(const char (&field)[N])
{
    return UserField(field, N);
}

} // namespace

BEGIN_MESSAGE_MAP(CSettingUserInfoDlg, CDialog)
    ON_BN_CLICKED(CSettingUserInfoDlg::IDC_BTN_ADD_GROUP, &CSettingUserInfoDlg::OnBnClickedBtnAddGroup)
    ON_BN_CLICKED(CSettingUserInfoDlg::IDC_BTN_DEL_GROUP, &CSettingUserInfoDlg::OnBnClickedBtnDelGroup)
    ON_BN_CLICKED(CSettingUserInfoDlg::IDC_BTN_MODIFY_GROUP, &CSettingUserInfoDlg::OnBnClickedBtnModifyGroup)
    ON_BN_CLICKED(CSettingUserInfoDlg::IDC_BTN_ADD_USER, &CSettingUserInfoDlg::OnBnClickedBtnAddUser)
    ON_BN_CLICKED(CSettingUserInfoDlg::IDC_BTN_DEL_USER, &CSettingUserInfoDlg::OnBnClickedBtnDelUser)
    ON_BN_CLICKED(CSettingUserInfoDlg::IDC_BTN_MODIFY_USER, &CSettingUserInfoDlg::OnBnClickedBtnModifyUser)
    ON_BN_CLICKED(CSettingUserInfoDlg::IDC_BTN_ADD_ROLE, &CSettingUserInfoDlg::OnBnClickedBtnAddRole)
    ON_BN_CLICKED(CSettingUserInfoDlg::IDC_BTN_DEL_ROLE, &CSettingUserInfoDlg::OnBnClickedBtnDelRole)
    ON_BN_CLICKED(CSettingUserInfoDlg::IDC_BTN_MODIFY_ROLE, &CSettingUserInfoDlg::OnBnClickedBtnModifyRole)
    ON_BN_CLICKED(CSettingUserInfoDlg::IDC_BTN_SAVE_TITLE, &CSettingUserInfoDlg::OnBnClickedBtnSaveTitle)
END_MESSAGE_MAP()

CSettingUserInfoDlg::CSettingUserInfoDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(pParent != nullptr);
}

CSettingUserInfoDlg::~CSettingUserInfoDlg()
{
    delete m_pMsgDlg;
}

void CSettingUserInfoDlg::CreateControls()
{
    QFont font = this->font();
    font.setPointSize(8);
    setFont(font);
    for (const Ctrl& c : kControls) {
        QWidget* w = nullptr;
        switch (c.kind) {
        case kUserLabel: w = new CTransparentStatic(this); break;
        case kUserGroup: w = new QGroupBox(this); break;
        case kUserEdit: w = new QLineEdit(this); break;
        case kUserPassword: {
            auto* e = new QLineEdit(this);
            e->setEchoMode(QLineEdit::Password);
            // Anything typed is a new password, never the shown digest.
            QObject::connect(e, &QLineEdit::textEdited, this, [this] { m_bPswShown = false; });
            w = e;
            break;
        }
        case kUserCombo: {
            auto* combo = new QComboBox(this);
            w = combo;
            break;
        }
        case kUserCheck: w = new QCheckBox(this); break;
        case kUserButton: {
            auto* b = new CGdipButton(this);
            b->SetFaceWidens(true); // the layout widens a button to its caption
            w = b;
            break;
        }
        }
        qelm::SetControlId(w, c.id);
    }
    GetDlgItem(IDC_CHECK_HIGH)->hide(); // hidden by the template, read and written all the same
    resize(1000, 600);
}

BOOL CSettingUserInfoDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    if (!m_pMsgDlg) {
        m_pMsgDlg = new CResMsgDlg(this);
        m_pMsgDlg->Create(CResMsgDlg::IDD, this);
    }
    FillRoleCombo();
    FillGroupCombo();
    for (const Ctrl& c : kControls) {
        if (!c.text)
            continue;
        if (c.kind == kUserButton) {
            auto* b = GetDlgItemT<CGdipButton>(c.id);
            b->LoadImageResource(190, "PNG");
            b->SetButtonTextW(LoadResStringW(c.text).c_str());
        } else {
            SetDlgItemText(c.id, LoadResString(c.text).c_str());
        }
    }
    // The fields hold 255 characters of a name and 99 of a password.
    for (UINT id : {IDC_EDIT_GROUP, IDC_EDIT_USER, IDC_EDIT_ROLE})
        GetDlgItemT<QLineEdit>(id)->setMaxLength(kNameChars);
    for (UINT id : {IDC_EDIT_PSW, IDC_EDIT_PSW2})
        GetDlgItemT<QLineEdit>(id)->setMaxLength(kPasswordChars);
    SetDlgItemText(IDC_EDIT_TITLE, g_strDispInfo.c_str());
    m_bInitialised = true;
    CRect rc;
    GetClientRect(&rc);
    Layout(rc.Width(), rc.Height());
    return TRUE;
}

BOOL CSettingUserInfoDlg::PreTranslateMessage(MSG* pMsg)
{
    // A child page must never close itself.
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_ESCAPE || pMsg->wParam == VK_RETURN))
        return TRUE;
    if (pMsg->wParam == VK_F4 && (pMsg->lParam & (1 << 29)))
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

void CSettingUserInfoDlg::OnPaint()
{
    QPainter painter(this);
    CRect rc;
    GetClientRect(&rc);
    m_gdi.DrawImageFile((GetAppDir() + "Images\\Pagebk.jpg").c_str(), rc, &painter);
}

void CSettingUserInfoDlg::OnSize(UINT nType, int cx, int cy)
{
    CDialog::OnSize(nType, cx, cy);
    if (m_bInitialised)
        Layout(cx, cy);
}

void CSettingUserInfoDlg::Layout(int W, int H)
{
    const int A = (H - 55) / 4, B = (2 * H - 110) / 4, C = (3 * H - 165) / 4;
    auto move = [this](UINT id, int x, int y, int w, int h) {
        if (QWidget* c = GetDlgItem(id)) {
            c->setGeometry(x, y, w, h);
            c->update();
        }
    };
    move(1076, 3, 0, W - 14, A);
    move(1097, 10, 30, 130, 23);
    move(1099, 145, 30, 130, 23);
    move(1098, 290, 30, 160, 23);
    move(1079, 450, 30, 150, 23); // the drop-down's list opens below it
    PlaceButtonRow({1082, 1081, 1080}, 70);
    move(1077, 3, A + 25, W - 14, A);
    // The user form's fields start a reading gap right of their captions'
    // texts; a longer caption moves its field and the column after it on.
    const int nameX = std::max(95, 14 + std::max(qelm::TextWidthNeeded(GetDlgItem(1100)),
                                                 qelm::TextWidthNeeded(GetDlgItem(1102))) + qelm::kCaptionGap);
    const int shift = nameX - 95;
    move(1100, 14, A + 55, std::max(60, nameX - 14 - qelm::kCaptionGap), 23);
    move(1083, nameX, A + 55, 150, 23);
    move(1101, 250 + shift, A + 55, 131, 23); // up to its field
    move(1085, 385 + shift, A + 55, 150, 23);
    move(1102, 14, A + 85, std::max(80, nameX - 14 - qelm::kCaptionGap), 23);
    move(1084, nameX, A + 85, 150, 23);
    move(1103, 250 + shift, A + 85, 131, 23);
    move(1086, 385 + shift, A + 85, 150, 23);
    PlaceButtonRow({1089, 1088, 1087}, A + 125);
    move(1078, 3, B + 50, W - 14, A);
    move(1104, 14, B + 80, 100, 23);
    move(1106, 120, B + 80, 150, 23);
    PlaceRightsRow(B + 110);
    PlaceButtonRow({1096, 1095, 1094}, B + 150);
    move(1353, 3, C + 75, W - 14, 100);
    // The title's edit starts a reading gap after its label's text, if that is further.
    const int titleW = std::max(80, qelm::TextWidthNeeded(GetDlgItem(1354)));
    const int titleX = std::max(95, 14 + titleW + qelm::kCaptionGap);
    move(1354, 14, C + 103, titleW, 25);
    move(1048, titleX, C + 105, W - 75 - titleX, 23);
    move(1352, W - 70, C + 105, 50, 23);
}

// The rights label and its check boxes at their places while their texts
// fit; a wider text widens its control and moves the ones after it on.
void CSettingUserInfoDlg::PlaceRightsRow(int y)
{
    const UINT rights[6] = {1105, 1006, 1011, 1090, 1092, 1091};
    const bool wide = g_nScreenWidth >= 1280;
    const int wideX[6] = {14, 170, 320, 470, 660, 850}, wideW[6] = {150, 150, 150, 150, 190, 190};
    const int narrowX[6] = {14, 120, 220, 320, 460, 600}, narrowW[6] = {100, 100, 100, 100, 140, 140};
    int end = 0;
    for (int i = 0; i < 6; ++i) {
        QWidget* c = GetDlgItem(rights[i]);
        if (!c)
            continue;
        const int x = std::max(wide ? wideX[i] : narrowX[i], end + kRightsGap);
        const int w = std::max(wide ? wideW[i] : narrowW[i], qelm::TextWidthNeeded(c));
        c->setGeometry(x, y, w, 23);
        end = x + w;
    }
}

// A row of skinned buttons from the form's left edge, each as wide as its
// caption needs.
void CSettingUserInfoDlg::PlaceButtonRow(std::initializer_list<UINT> ids, int y)
{
    int x = 19;
    for (UINT id : ids) {
        QWidget* c = GetDlgItem(id);
        if (!c)
            continue;
        const int need = qelm::TextWidthNeeded(c);
        const int w = need <= kButtonW ? kButtonW : need + kUserWidenedPad;
        c->setGeometry(x, y, w, kButtonH);
        x += w + 5;
    }
}

void CSettingUserInfoDlg::ShowMsgId(UINT id)
{
    if (m_pMsgDlg)
        m_pMsgDlg->ShowMsgW(LoadResStringW(id).c_str(), 2, 0);
}

bool CSettingUserInfoDlg::Confirm(UINT id)
{
    return MessageBoxA(m_hWnd, LoadResString(id).c_str(), kConfirmCaption, MB_OKCANCEL | MB_ICONEXCLAMATION) == IDOK;
}

bool CSettingUserInfoDlg::Fits(const std::string& text, std::size_t fieldSize)
{
    if (text.size() < fieldSize)
        return true;
    ShowMsgId(1592); // "The text is too long, please enter again!"
    return false;
}

bool CSettingUserInfoDlg::FitsLogin(const std::string& name, const std::string& psw, bool pswShown)
{
    // What the login dialog refuses is never saved: that would lock the user out.
    if (!login::FitsLoginField(name)) {
        ShowMsgId(1600); // "The user name is too long, it must be at most..."
        return false;
    }
    if (!pswShown && !login::FitsLoginField(psw)) {
        ShowMsgId(1601); // "The password is too long, it must be at most..."
        return false;
    }
    return true;
}

bool CSettingUserInfoDlg::IsRoleExist(const std::string& name) const
{
    for (const Role& r : g_lstRoleInfo)
        if (Get(r.RoleName) == name)
            return true;
    return false;
}

bool CSettingUserInfoDlg::IsGroupExist(const std::string& name) const
{
    for (const UserGroup& g : g_lstGroupInfo)
        if (Get(g.GroupName) == name)
            return true;
    return false;
}

std::string CSettingUserInfoDlg::GetGroupRole(const std::string& name) const
{
    for (const UserGroup& g : g_lstGroupInfo)
        if (Get(g.GroupName) == name)
            return Get(g.RoleName);
    return std::string();
}

namespace {

// A sorted drop-down list: entries in alphabetical order, entry 0 selected.
void FillSorted(QComboBox* combo, QStringList names)
{
    names.sort(Qt::CaseInsensitive);
    combo->clear();
    combo->addItems(names);
    combo->setCurrentIndex(names.isEmpty() ? -1 : 0);
}

void SelectExact(QComboBox* combo, const std::string& text)
{
    const QString t = QString::fromStdString(text);
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemText(i) == t) {
            combo->setCurrentIndex(i);
            return;
        }
    }
}

} // namespace

void CSettingUserInfoDlg::FillRoleCombo()
{
    QStringList names;
    for (const Role& r : g_lstRoleInfo)
        names << QString::fromStdString(Get(r.RoleName));
    FillSorted(GetDlgItemT<QComboBox>(IDC_COMBO_GROUP_ROLE), names);
}

void CSettingUserInfoDlg::FillGroupCombo()
{
    QStringList names;
    for (const UserGroup& g : g_lstGroupInfo)
        names << QString::fromStdString(Get(g.GroupName));
    FillSorted(GetDlgItemT<QComboBox>(IDC_COMBO_USER_GROUP), names);
}

void CSettingUserInfoDlg::ShowUser(const User* user)
{
    m_user = user ? *user : User{};
    SetDlgItemText(IDC_EDIT_USER, m_user.UserName);
    SelectExact(GetDlgItemT<QComboBox>(IDC_COMBO_USER_GROUP), Get(m_user.GroupName));
    SetDlgItemText(IDC_EDIT_PSW, m_user.Password);
    SetDlgItemText(IDC_EDIT_PSW2, m_user.Password);
    m_bPswShown = true;
    const bool admin = Get(m_user.UserName) == "admin";
    GetDlgItem(IDC_EDIT_USER)->setEnabled(!admin);
    GetDlgItem(IDC_COMBO_USER_GROUP)->setEnabled(!admin);
}

void CSettingUserInfoDlg::ShowGroup(const UserGroup* group)
{
    m_group = group ? *group : UserGroup{};
    SetDlgItemText(IDC_EDIT_GROUP, m_group.GroupName);
    SelectExact(GetDlgItemT<QComboBox>(IDC_COMBO_GROUP_ROLE), Get(m_group.RoleName));
    SelectExact(GetDlgItemT<QComboBox>(IDC_COMBO_USER_GROUP), Get(m_group.GroupName));
    SetDlgItemText(IDC_EDIT_USER, "");
    SetDlgItemText(IDC_EDIT_PSW, "");
    SetDlgItemText(IDC_EDIT_PSW2, "");
    m_bPswShown = false;
    GetDlgItem(IDC_EDIT_USER)->setEnabled(true);
    GetDlgItem(IDC_COMBO_USER_GROUP)->setEnabled(true);
    const bool builtin = Get(m_group.GroupName) == "Default";
    GetDlgItem(IDC_BTN_MODIFY_GROUP)->setEnabled(!builtin);
    GetDlgItem(IDC_BTN_DEL_GROUP)->setEnabled(!builtin);
}

void CSettingUserInfoDlg::ShowRole(const Role* role)
{
    m_role = role ? *role : Role{};
    SetDlgItemText(IDC_EDIT_ROLE, m_role.RoleName);
    CheckDlgButton(IDC_CHECK_SURPTZ, m_role.SurPTZ ? 1 : 0);
    CheckDlgButton(IDC_CHECK_RECORD, m_role.Record ? 1 : 0);
    CheckDlgButton(IDC_CHECK_ALARM, m_role.Alarm ? 1 : 0);
    CheckDlgButton(IDC_CHECK_PTZ, m_role.PTZ ? 1 : 0);
    CheckDlgButton(IDC_CHECK_USERMGR, m_role.UserManager ? 1 : 0);
    CheckDlgButton(IDC_CHECK_HIGH, m_role.HighLeve ? 1 : 0);
    const bool builtin = Get(m_role.RoleName) == "AdminRole";
    GetDlgItem(IDC_BTN_DEL_ROLE)->setEnabled(!builtin);
    GetDlgItem(IDC_BTN_MODIFY_ROLE)->setEnabled(!builtin);
}

// ---- groups ----

void CSettingUserInfoDlg::OnBnClickedBtnAddGroup()
{
    const std::string name = login::TrimBlanks(GetDlgItemText(IDC_EDIT_GROUP));
    const std::string role = GetDlgItemText(IDC_COMBO_GROUP_ROLE);
    if (name.empty()) {
        ShowMsgId(676); // "Please input user group name to be added!"
        return;
    }
    if (!IsRoleExist(role)) {
        ShowMsgId(677); // "The user role to be added not exist!"
        return;
    }
    if (IsGroupExist(name)) {
        ShowMsgId(678); // "The user group already exist!"
        return;
    }
    UserGroup g{};
    if (!Fits(name, sizeof g.GroupName) || !Fits(name, sizeof User{}.GroupName))
        return;
    qelm::CopyBounded(g.GroupName, name);
    qelm::CopyBounded(g.RoleName, role);
    g_lstGroupInfo.push_back(g);
    m_group = g;
    FillGroupCombo();
    DeviceServices()->RefreshUserTree();
    ShowMsgId(679); // "Add user group success!"
    SaveUserInfo();
}

void CSettingUserInfoDlg::OnBnClickedBtnDelGroup()
{
    const std::string name = GetDlgItemText(IDC_EDIT_GROUP);
    if (name.empty()) {
        ShowMsgId(680); // "Please input user group name to be removed!"
        return;
    }
    if (name == "default") {
        ShowMsgId(719); // "Not allowed to delete default group."
        return;
    }
    if (!IsGroupExist(name)) {
        ShowMsgId(683); // "The user group to be removed not exist!"
        return;
    }
    // Removing the group would remove the administrator with it.
    for (const User& u : g_lstUserInfo) {
        if (Get(u.GroupName) == name && Get(u.UserName) == "admin") {
            ShowMsgId(695); // "Not allow to remove administrator!"
            return;
        }
    }
    if (!Confirm(681))
        return;
    g_lstUserInfo.remove_if([&name](const User& u) { return Get(u.GroupName) == name; });
    SetDlgItemText(IDC_EDIT_GROUP, "");
    GetDlgItemT<QComboBox>(IDC_COMBO_GROUP_ROLE)->setCurrentIndex(0);
    for (auto it = g_lstGroupInfo.begin(); it != g_lstGroupInfo.end(); ++it) {
        if (Get(it->GroupName) == name) {
            g_lstGroupInfo.erase(it);
            break;
        }
    }
    FillGroupCombo();
    DeviceServices()->RefreshUserTree();
    ShowMsgId(682); // "Remove user group success!"
    SaveUserInfo();
}

void CSettingUserInfoDlg::OnBnClickedBtnModifyGroup()
{
    const std::string oldName = Get(m_group.GroupName);
    const std::string name = GetDlgItemText(IDC_EDIT_GROUP);
    const std::string role = GetDlgItemText(IDC_COMBO_GROUP_ROLE);
    if (oldName.empty()) {
        ShowMsgId(684); // "Please select device user group to be modified!"
        return;
    }
    if (name.empty()) {
        ShowMsgId(685); // "Please input user group name!"
        return;
    }
    if (name != oldName && IsGroupExist(name)) {
        ShowMsgId(678); // "The user group already exist!"
        return;
    }
    if (name == "default" || oldName == "default") {
        ShowMsgId(718); // "Not allowed to modify default group."
        return;
    }
    if (!IsRoleExist(role)) {
        ShowMsgId(686); // "The user group role not exist!"
        return;
    }
    UserGroup* group = nullptr;
    for (UserGroup& g : g_lstGroupInfo) {
        if (Get(g.GroupName) == oldName) {
            group = &g;
            break;
        }
    }
    if (!group) {
        ShowMsgId(688); // "The user group to be modified not exist!"
        return;
    }
    if (!Fits(name, sizeof group->GroupName))
        return;
    qelm::CopyBounded(group->GroupName, name);
    qelm::CopyBounded(group->RoleName, role);
    FillGroupCombo();
    for (User& u : g_lstUserInfo) {
        if (Get(u.GroupName) == oldName) {
            qelm::CopyBounded(u.GroupName, name);
            qelm::CopyBounded(u.RoleName, role);
        }
    }
    DeviceServices()->RefreshUserTree();
    ShowMsgId(687); // "Modify user group success!"
    SaveUserInfo();
}

// ---- users ----

void CSettingUserInfoDlg::OnBnClickedBtnAddUser()
{
    const std::string name = login::TrimBlanks(GetDlgItemText(IDC_EDIT_USER));
    const std::string psw = login::TrimBlanks(GetDlgItemText(IDC_EDIT_PSW));
    const std::string psw2 = login::TrimBlanks(GetDlgItemText(IDC_EDIT_PSW2));
    const std::string group = GetDlgItemText(IDC_COMBO_USER_GROUP);
    if (name.empty()) {
        ShowMsgId(689); // "Please input user name to be added!"
        return;
    }
    if (psw.empty() || psw2.empty()) {
        ShowMsgId(690); // "Please confirm new password!"
        return;
    }
    if (!IsGroupExist(group)) {
        ShowMsgId(691); // "The user group to be added not exist!"
        return;
    }
    if (psw != psw2) {
        ShowMsgId(229); // "The comfirm password error, please input again!"
        return;
    }
    if (!FitsLogin(name, psw, false))
        return;
    for (const User& u : g_lstUserInfo) {
        if (Get(u.UserName) == name) {
            ShowMsgId(692); // "The user already exist!"
            return;
        }
    }
    User user{};
    if (!Fits(name, sizeof user.UserName) || !Fits(psw, sizeof user.Password))
        return;
    qelm::CopyBounded(user.UserName, name);
    qelm::CopyBounded(user.Password, psw);
    user.PwdIsDigest = 0; // typed: the file gets its digest, whatever its length
    qelm::CopyBounded(user.RoleName, GetGroupRole(group));
    qelm::CopyBounded(user.GroupName, group);
    g_lstUserInfo.push_back(user);
    m_user = user;
    DeviceServices()->RefreshUserTree();
    ShowMsgId(693); // "Add user success!"
    SaveUserInfo();
}

void CSettingUserInfoDlg::OnBnClickedBtnDelUser()
{
    const std::string name = GetDlgItemText(IDC_EDIT_USER);
    if (name.empty()) {
        ShowMsgId(694); // "Please input username to be removed"
        return;
    }
    if (name == "admin") {
        ShowMsgId(695); // "Not allow to remove administrator!"
        return;
    }
    auto it = g_lstUserInfo.begin();
    while (it != g_lstUserInfo.end() && Get(it->UserName) != name)
        ++it;
    if (it == g_lstUserInfo.end()) {
        ShowMsgId(697); // "The user to be removed not exist!"
        return;
    }
    g_lstUserInfo.erase(it);
    DeviceServices()->RefreshUserTree();
    ShowMsgId(696); // "Remove user success!"
    SaveUserInfo();
    SetDlgItemText(IDC_EDIT_USER, "");
    SetDlgItemText(IDC_EDIT_PSW, "");
    SetDlgItemText(IDC_EDIT_PSW2, "");
    m_bPswShown = false;
    GetDlgItemT<QComboBox>(IDC_COMBO_USER_GROUP)->setCurrentIndex(0);
}

void CSettingUserInfoDlg::OnBnClickedBtnModifyUser()
{
    const std::string oldName = Get(m_user.UserName);
    if (oldName.empty()) {
        ShowMsgId(698); // "Please select user to be modified!"
        return;
    }
    const std::string name = login::TrimBlanks(GetDlgItemText(IDC_EDIT_USER));
    const std::string psw = login::TrimBlanks(GetDlgItemText(IDC_EDIT_PSW));
    const std::string psw2 = login::TrimBlanks(GetDlgItemText(IDC_EDIT_PSW2));
    const std::string group = GetDlgItemText(IDC_COMBO_USER_GROUP);
    if (name.empty()) {
        ShowMsgId(699); // "Please input username to be modified!"
        return;
    }
    if (psw.empty() || psw2.empty()) {
        ShowMsgId(700); // "Please confirm new password!"
        return;
    }
    if (!IsGroupExist(group)) {
        ShowMsgId(701); // "The user group to be modified not exist!"
        return;
    }
    if (name == "admin" && UserField(g_szUserName, sizeof g_szUserName) != "admin") {
        ShowMsgId(715); // "Not allowed to modfiy admin user."
        return;
    }
    if (psw != psw2) {
        ShowMsgId(229); // "The comfirm password error, please input again!"
        return;
    }
    // Untouched edits still hold what ShowUser showed: the stored digest.
    const bool shown = m_bPswShown && psw == Get(m_user.Password);
    if (!FitsLogin(name, psw, shown))
        return;
    if (name != oldName) {
        for (const User& u : g_lstUserInfo) {
            if (Get(u.UserName) == name) {
                ShowMsgId(692); // "The user already exist!"
                return;
            }
        }
    }
    User* user = nullptr;
    for (User& u : g_lstUserInfo) {
        if (Get(u.UserName) == oldName) {
            user = &u;
            break;
        }
    }
    if (!user) {
        ShowMsgId(703); // "The user to be modified not exist!"
        return;
    }
    if (!Fits(name, sizeof user->UserName) || !Fits(psw, sizeof user->Password))
        return;
    qelm::CopyBounded(user->UserName, name);
    qelm::CopyBounded(user->GroupName, group);
    qelm::CopyBounded(user->Password, psw);
    user->PwdIsDigest = shown ? m_user.PwdIsDigest : 0;
    qelm::CopyBounded(user->RoleName, GetGroupRole(group));
    // The exit confirmation and the unlock ask the logged-in user for the
    // password he has now, not the one he logged in with.
    if (oldName == UserField(g_szLoginUser, sizeof g_szLoginUser) && g_DispInfoSetting.LoginType != 1) {
        std::string digest = Get(user->Password);
        if (!user->PwdIsDigest) {
            char hashed[33];
            Md5HexUpper(user->Password, hashed);
            digest = hashed;
        }
        qelm::CopyBounded(g_szLoginPsw, sizeof g_szLoginPsw, digest);
    }
    DeviceServices()->RefreshUserTree();
    ShowMsgId(702); // "Modify user success!"
    SaveUserInfo();
}

// ---- roles ----

void CSettingUserInfoDlg::OnBnClickedBtnAddRole()
{
    const std::string name = login::TrimBlanks(GetDlgItemText(IDC_EDIT_ROLE));
    if (name.empty()) {
        ShowMsgId(704); // "Please input role name to be added!"
        return;
    }
    if (IsRoleExist(name)) {
        ShowMsgId(705); // "The role already exist!"
        return;
    }
    Role role{};
    if (!Fits(name, sizeof role.RoleName))
        return;
    qelm::CopyBounded(role.RoleName, name);
    role.SurPTZ = IsDlgButtonChecked(IDC_CHECK_SURPTZ) ? 1 : 0;
    role.Record = IsDlgButtonChecked(IDC_CHECK_RECORD) ? 1 : 0;
    role.Alarm = IsDlgButtonChecked(IDC_CHECK_ALARM) ? 1 : 0;
    role.PTZ = IsDlgButtonChecked(IDC_CHECK_PTZ) ? 1 : 0;
    role.UserManager = IsDlgButtonChecked(IDC_CHECK_USERMGR) ? 1 : 0;
    role.HighLeve = IsDlgButtonChecked(IDC_CHECK_HIGH) ? 1 : 0;
    g_lstRoleInfo.push_back(role);
    m_role = role;
    FillRoleCombo();
    DeviceServices()->RefreshRoleTree();
    ShowMsgId(706); // "Add role success!"
    SaveUserInfo();
}

void CSettingUserInfoDlg::OnBnClickedBtnDelRole()
{
    const std::string name = GetDlgItemText(IDC_EDIT_ROLE);
    if (name.empty()) {
        ShowMsgId(707); // "Please input role name to be removed!"
        return;
    }
    if (name == "default") {
        ShowMsgId(716); // "Not allowed to delete default role"
        return;
    }
    if (!IsRoleExist(name)) {
        ShowMsgId(710); // "The role to be removed not exist!"
        return;
    }
    // Removing the role would remove the administrator's group and him.
    for (const UserGroup& g : g_lstGroupInfo) {
        if (Get(g.RoleName) != name)
            continue;
        for (const User& u : g_lstUserInfo) {
            if (Get(u.GroupName) == Get(g.GroupName) && Get(u.UserName) == "admin") {
                ShowMsgId(695); // "Not allow to remove administrator!"
                return;
            }
        }
    }
    if (!Confirm(708))
        return;
    bool groupsRemoved = false;
    for (auto it = g_lstGroupInfo.begin(); it != g_lstGroupInfo.end();) {
        if (Get(it->RoleName) != name) {
            ++it;
            continue;
        }
        const std::string group = Get(it->GroupName);
        g_lstUserInfo.remove_if([&group](const User& u) { return Get(u.GroupName) == group; });
        it = g_lstGroupInfo.erase(it);
        groupsRemoved = true;
    }
    if (groupsRemoved) {
        FillGroupCombo();
        DeviceServices()->RefreshUserTree();
    }
    for (auto it = g_lstRoleInfo.begin(); it != g_lstRoleInfo.end(); ++it) {
        if (Get(it->RoleName) == name) {
            g_lstRoleInfo.erase(it);
            break;
        }
    }
    FillRoleCombo();
    DeviceServices()->RefreshRoleTree();
    ShowMsgId(709); // "Remove role success!"
    SaveUserInfo();
    SetDlgItemText(IDC_EDIT_ROLE, "");
    for (UINT id : {IDC_CHECK_SURPTZ, IDC_CHECK_RECORD, IDC_CHECK_ALARM, IDC_CHECK_PTZ, IDC_CHECK_USERMGR,
                    IDC_CHECK_HIGH})
        CheckDlgButton(id, 0);
}

void CSettingUserInfoDlg::OnBnClickedBtnModifyRole()
{
    const std::string oldName = Get(m_role.RoleName);
    const std::string name = GetDlgItemText(IDC_EDIT_ROLE);
    if (oldName.empty()) {
        ShowMsgId(711); // "Please select role to be modified!"
        return;
    }
    if (name.empty()) {
        ShowMsgId(712); // "Please input role name to be modified!"
        return;
    }
    if (name != oldName && IsRoleExist(name)) {
        ShowMsgId(705); // "The role already exist!"
        return;
    }
    if (name == "default" || oldName == "default") {
        ShowMsgId(717); // "Not allowed to modify default role."
        return;
    }
    Role* role = nullptr;
    for (Role& r : g_lstRoleInfo) {
        if (Get(r.RoleName) == oldName) {
            role = &r;
            break;
        }
    }
    if (!role) {
        ShowMsgId(714); // "The role to be modified not exist!"
        return;
    }
    if (!Fits(name, sizeof role->RoleName))
        return;
    qelm::CopyBounded(role->RoleName, name);
    role->SurPTZ = IsDlgButtonChecked(IDC_CHECK_SURPTZ) ? 1 : 0;
    role->Record = IsDlgButtonChecked(IDC_CHECK_RECORD) ? 1 : 0;
    role->Alarm = IsDlgButtonChecked(IDC_CHECK_ALARM) ? 1 : 0;
    role->PTZ = IsDlgButtonChecked(IDC_CHECK_PTZ) ? 1 : 0;
    role->UserManager = IsDlgButtonChecked(IDC_CHECK_USERMGR) ? 1 : 0;
    role->HighLeve = IsDlgButtonChecked(IDC_CHECK_HIGH) ? 1 : 0;
    for (User& u : g_lstUserInfo)
        if (Get(u.RoleName) == oldName)
            qelm::CopyBounded(u.RoleName, name);
    for (UserGroup& g : g_lstGroupInfo)
        if (Get(g.RoleName) == oldName)
            qelm::CopyBounded(g.RoleName, name);
    FillRoleCombo();
    DeviceServices()->RefreshRoleTree();
    ShowMsgId(713); // "Modify role success!"
    SaveUserInfo();
}

void CSettingUserInfoDlg::OnBnClickedBtnSaveTitle()
{
    const std::string text = GetDlgItemText(IDC_EDIT_TITLE);
    DeviceServices()->SetMarqueeText(text.c_str());
    g_strDispInfo = text; // what SaveUserInfo writes, also with no main window
    SaveUserInfo();
    ShowMsgId(723); // "Save Success!"
}
