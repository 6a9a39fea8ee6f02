/*
 * Asks for a map's name and picture and hands both to the owning map view. The file path can only
 * come from the browse dialog, since its field is disabled for typing. Add checks both fields,
 * hides the dialog and calls AddMap on the owner, which does the storing. The dialog is hidden and
 * reused rather than destroyed, so the owner calls ClearFields before showing it again.
 */
#include "alarms/map/map_add_dlg.h"

#include "alarms/map/map_dlg.h"
#include "core/helpers.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "res/strings.h"
#include "ui/gdip_button.h"
#include "ui/res_msg_dlg.h"
#include "ui/skin_draw.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

CAddMapDlg::CAddMapDlg(CMapDlg* owner) : CDialog(IDD, owner), m_pOwner(owner)
{
    // Makes it a window of its own although it has a parent, so the owner places it in screen
    // coordinates.
    setWindowFlags(Qt::Dialog);
}

CAddMapDlg::~CAddMapDlg() = default;

void CAddMapDlg::CreateControls()
{
    resize(320, 150);
    auto* nameLabel = new QLabel(this);
    qelm::SetControlId(nameLabel, IDC_STATIC_NAME);
    nameLabel->setGeometry(15, 20, 80, 24);
    m_pName = new QLineEdit(this);
    qelm::SetControlId(m_pName, IDC_EDIT_MAP_NAME);
    m_pName->setGeometry(100, 20, 200, 24);
    auto* fileLabel = new QLabel(this);
    qelm::SetControlId(fileLabel, IDC_STATIC_FILE);
    fileLabel->setGeometry(15, 56, 80, 24);
    m_pFile = new QLineEdit(this);
    qelm::SetControlId(m_pFile, IDC_EDIT_MAP_FILE);
    m_pFile->setGeometry(100, 56, 140, 24);
    // One row per button: control id, place and handler. The ids are used again in OnInitDialog to
    // set the texts.
    struct {
        UINT id;
        QRect at;
        void (CAddMapDlg::*fn)();
    } buttons[] = {
        {IDC_BTN_BROWSE, {245, 56, 55, 24}, &CAddMapDlg::OnBnClickedBrowse},
        {IDC_BTN_ADD, {100, 100, 90, 28}, &CAddMapDlg::OnBnClickedAdd},
        {IDC_BTN_CANCEL, {210, 100, 90, 28}, &CAddMapDlg::OnBnClickedCancel},
    };
    for (const auto& b : buttons) {
        auto* button = new CGdipButton(this);
        qelm::SetControlId(button, b.id);
        button->LoadImageResource(189, "PNG");
        button->setGeometry(b.at);
        // The handler pointer is copied into the lambda because the table is gone when this
        // function returns.
        connect(button, &QPushButton::clicked, this, [this, fn = b.fn] { (this->*fn)(); });
    }
}

BOOL CAddMapDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_pMsgDlg = new CResMsgDlg(this);
    m_pMsgDlg->Create(CResMsgDlg::IDD, this);
    SetWindowText(LoadResString(1010).c_str()); // "Add Map"
    SetDlgItemText(IDC_STATIC_NAME, LoadResString(1011).c_str()); // "Map Name"
    SetDlgItemText(IDC_STATIC_FILE, LoadResString(1012).c_str()); // "Map File"
    for (auto [id, text] : {std::pair{IDC_BTN_BROWSE, 1013}, {IDC_BTN_ADD, 1014}, {IDC_BTN_CANCEL, 1015}})
        if (auto* b = GetDlgItemT<CGdipButton>(id))
            b->SetButtonTextW(LoadResStringW(text).c_str());
    // Limits typing to 30 characters; AddMap itself checks no length.
    m_pName->setMaxLength(kMaxNameChars);
    // Disabled for the user only: setText from the browse handler still works.
    m_pFile->setEnabled(false);
    return TRUE;
}

// Return is swallowed so that it cannot press a button while the name is being typed. Escape still
// goes to the base class.
BOOL CAddMapDlg::PreTranslateMessage(MSG* pMsg)
{
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_RETURN)
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

void CAddMapDlg::OnPaint()
{
    QPainter p(this);
    CGdiManger().DrawImageFile(qelm::MakePath("%s\\Images\\Pagebk.jpg", GetAppDir().c_str()).c_str(),
                               CRect(0, 0, width(), height()), &p);
}

// The null tests allow a call before CreateControls has made the fields.
void CAddMapDlg::ClearFields()
{
    if (m_pName)
        m_pName->clear();
    if (m_pFile)
        m_pFile->clear();
}

void CAddMapDlg::OnBnClickedBrowse()
{
    QFileDialog dlg(this, QString(), QString(), QStringLiteral("File(*.jpg)"));
    // Qt's own dialog is needed: the searches below find child widgets, and a native file dialog
    // has none. If a child is not found, it just gets no control id.
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setDefaultSuffix(QStringLiteral("jpg"));
    if (auto* name = dlg.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        qelm::SetControlId(name, IDC_BROWSE_NAME);
    if (auto* box = dlg.findChild<QDialogButtonBox*>())
        if (QPushButton* open = box->button(QDialogButtonBox::Open))
            qelm::SetControlId(open, IDC_BROWSE_ACCEPT);
    // Cancelling keeps the path chosen earlier.
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return;
    m_pFile->setText(dlg.selectedFiles().front());
}

// The name is checked first, so with both fields empty only the name message appears. Either
// message leaves the dialog open with its contents.
void CAddMapDlg::OnBnClickedAdd()
{
    const std::string name = qelm::FromQ(m_pName->text());
    const std::string path = qelm::FromQ(m_pFile->text());
    if (name.empty()) {
        m_pMsgDlg->ShowMsgW(LoadResStringW(1008).c_str(), CResMsgDlg::MODE_INFO); // "Please enter the map name!"
        return;
    }
    if (path.empty()) {
        m_pMsgDlg->ShowMsgW(LoadResStringW(1009).c_str(), CResMsgDlg::MODE_INFO); // "please select the map!"
        return;
    }
    // Hidden before AddMap, which may show a message of its own when the name is already in use.
    hide();
    if (m_pOwner)
        m_pOwner->AddMap(name.c_str(), path.c_str());
}

// Nothing is cleared here; the next opening does that.
void CAddMapDlg::OnBnClickedCancel()
{
    hide();
}
