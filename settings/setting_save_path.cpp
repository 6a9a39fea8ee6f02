/*
 * Lets the logged-in user choose the folder for recordings and snapshots. The page keeps two
 * values apart: the edit's text, which typing, browsing and Cancel change, and m_strSavePath, the
 * folder in force. Opening the page fills both from the user's login record. Only Save carries the
 * edit's text over, after trimming and checking it, and then hands it to the login record and the
 * record search players.
 */
#include "settings/setting_save_path.h"

#include "core/helpers.h"
#include "core/log.h"
#include "core/login_save_path.h"
#include "core/userinfo.h"
#include "media/control_wrappers.h"
#include "platform/text.h"
#include "res/strings.h"
#include "settings/page_layout.h"
#include "settings/sys_setting_host.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

BEGIN_MESSAGE_MAP(CSettingSavePath, CDialog)
    ON_BN_CLICKED(CSettingSavePath::IDC_BTN_BROWSE, &CSettingSavePath::OnBnClickedBrowse)
    ON_BN_CLICKED(CSettingSavePath::IDC_BTN_SAVE, &CSettingSavePath::OnBnClickedSave)
    ON_BN_CLICKED(CSettingSavePath::IDC_BTN_CANCEL, &CSettingSavePath::OnBnClickedCancel)
END_MESSAGE_MAP()

namespace {

constexpr PagePlace kSavePathLayout[] = {
    {CSettingSavePath::IDC_STATIC_PATH, 20, 16, 600, 22},
    {CSettingSavePath::IDC_EDIT_PATH, 20, 44, 520, 26},
    {CSettingSavePath::IDC_BTN_BROWSE, 550, 43, 100, 28},
    {CSettingSavePath::IDC_BTN_SAVE, 20, 90, 100, 28},
    {CSettingSavePath::IDC_BTN_CANCEL, 136, 90, 100, 28},
};

// The edit has no entry here because its text is the stored folder, not a string resource.
constexpr PageText kSavePathTexts[] = {
    {CSettingSavePath::IDC_STATIC_PATH, 951},
    {CSettingSavePath::IDC_BTN_BROWSE, 952},
    {CSettingSavePath::IDC_BTN_SAVE, 953},
    {CSettingSavePath::IDC_BTN_CANCEL, 954},
};

// Blanks at both ends go (spaces and tabs, as typed or pasted).
std::string Trim(const std::string& s)
{
    const char* blanks = " \t\r\n";
    // For two spaces, "/rec" and a tab, first is 2 and the last non-blank is at 5, so 5 - 2 + 1 =
    // 4 characters are kept. An all-blank text has no first position and must leave before this
    // arithmetic.
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

} // namespace

CSettingSavePath::CSettingSavePath(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(pParent != nullptr);
    SetKeysKeepOpen(true);
    m_chooseFolder = [](CSettingSavePath* page) -> std::optional<std::string> {
        // Folders of the file system only; Qt's own dialog, so that its
        // controls carry ids like every other window's.
        // "Path Set"
        QFileDialog dlg(page, QString::fromStdWString(LoadResStringW(955)), qelm::ToQ(page->m_strSavePath));
        dlg.setOption(QFileDialog::DontUseNativeDialog, true);
        dlg.setOption(QFileDialog::ShowDirsOnly, true);
        dlg.setFileMode(QFileDialog::Directory);
        dlg.setAcceptMode(QFileDialog::AcceptOpen);
        // Both lookups reach into Qt's own widgets, which exist only in the non-native dialog. If
        // one finds nothing, the dialog still works and that control just gets no id.
        if (auto* name = dlg.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            qelm::SetControlId(name, IDC_BROWSE_NAME);
        if (auto* box = dlg.findChild<QDialogButtonBox*>())
            for (QAbstractButton* b : box->buttons())
                if (box->buttonRole(b) == QDialogButtonBox::AcceptRole)
                    qelm::SetControlId(b, IDC_BROWSE_ACCEPT);
        // An accepted dialog with no selection counts as cancelled, which also keeps front() below
        // off an empty list.
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
            return std::nullopt;
        return qelm::FromQ(dlg.selectedFiles().front());
    };
}

void CSettingSavePath::CreateControls()
{
    BuildPageControls(this, kWidth, kHeight, kSavePathLayout, [this](UINT id) -> QWidget* {
        if (id == IDC_STATIC_PATH)
            return new QLabel(this);
        if (id == IDC_EDIT_PATH)
            return m_pEdit = new QLineEdit(this);
        return new QPushButton(this);
    });
    // The login record's field holds 1,024 bytes of the file's encoding.
    m_pEdit->setMaxLength(1023);
}

BOOL CSettingSavePath::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(LoadResStringW(950).c_str()); // "Storage Path Config"
    SetPageTexts(this, kSavePathTexts);
    // A user without a login record starts with an empty edit and an empty stored folder.
    if (const _LOGIN_INFO* entry = FindLoginEntry(g_szUserName)) {
        m_strSavePath = entry->SavePath;
        m_pEdit->setText(qelm::ToQ(m_strSavePath));
    }
    return TRUE;
}

void CSettingSavePath::RestoreStoredPath()
{
    m_pEdit->setText(qelm::ToQ(m_strSavePath));
}

void CSettingSavePath::OnBnClickedBrowse()
{
    if (!m_chooseFolder)
        return;
    // A cancelled chooser leaves the typed text alone, and a chosen folder is not stored until
    // Save.
    if (std::optional<std::string> folder = m_chooseFolder(this))
        m_pEdit->setText(qelm::ToQ(*folder));
}

void CSettingSavePath::OnBnClickedSave()
{
    ISysSettingHost* host = SysSettingHost();
    const std::string text = Trim(qelm::FromQ(m_pEdit->text()));
    if (text.empty()) {
        host->ShowMainMsg(LoadResStringW(956)); // "The save path is empty,please input again!"
        return;
    }
    // A folder the login record cannot hold whole is refused, never cut.
    if (text.size() >= sizeof(_LOGIN_INFO::SavePath)) {
        // The edit's limit counts UTF-16 units, but this test counts bytes: 400 characters of
        // three bytes each pass the edit and make 1200 here. A text of exactly the field's size is
        // refused too, leaving room for the closing zero.
        host->ShowMainMsg(LoadResStringW(kStrTooLong));
        return;
    }
    m_strSavePath = text;
    // The result only selects the closing message. The page and the players take the new folder
    // even when no login record could keep it.
    const bool kept = SetCurrentSavePath(text);
    const int flag = g_nLanguage == 1 ? 1 : 0;
    for (CPlayBackAtl* player : host->SearchRecPlayers())
        player->SetCapturePath(flag, m_strSavePath.c_str());
    if (kept) {
        host->ShowMainMsg(LoadResStringW(723)); // "Save Success!"
        return;
    }
    QLOG(kLogInfo, "user %s has no login record, the folder %s lasts for this run",
         g_szUserName, m_strSavePath.c_str());
    host->ShowMainMsg(LoadResStringW(kStrRunOnly));
}

// Pressing Save straight after this is refused as empty; RestoreStoredPath brings the stored
// folder back into the edit.
void CSettingSavePath::OnBnClickedCancel()
{
    // Only the edit: the stored folder and the user's record stay.
    m_pEdit->setText(QString());
}
