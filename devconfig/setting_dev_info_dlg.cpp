// The device and group page: form, display operations, source/type/access
// reactions, group add/delete/rename, look and layout.
#include "devconfig/setting_dev_info_dlg.h"
#include "devconfig/dev_form_checks.h"

#include "controls/onvif/onvif.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "core/userinfo.h"
#include "devices/device_services.h"
#include "mainwnd/login_globals.h"
#include "media/control_wrappers.h"
#include "platform/msgbox.h"
#include "platform/text.h"
#include "res/strings.h"
#include "ui/gdip_button.h"
#include "ui/report_ctrl.h"
#include "ui/res_msg_dlg.h"
#include "ui/skin_draw.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRadioButton>
#include <QTreeWidget>

#include <cstring>

// Builds and runs the page that shows and edits devices and their groups. CreateControls must have
// made the widgets before OnInitDialog captions and fills them, because later code finds them by
// control id, mostly without a null check. The Display methods copy a record into m_DevInfo or
// m_GroupInfo and into the fields, and the source, type and access handlers then decide which
// fields are open and which defaults they hold. Group add, delete and rename check the typed name,
// change the shared lists under g_csDevList, then refill the group combo, reload the device trees,
// report and save.
BEGIN_MESSAGE_MAP(CSettingDevInfoDlg, CDialog)
    ON_BN_CLICKED(IDC_BTN_GROUP_ADD, &CSettingDevInfoDlg::OnBnClickedBtnGroupAdd)
    ON_BN_CLICKED(IDC_BTN_GROUP_DEL, &CSettingDevInfoDlg::OnBnClickedBtnGroupDel)
    ON_BN_CLICKED(IDC_BTN_GROUP_MODIFY, &CSettingDevInfoDlg::OnBnClickedBtnGroupModify)
    ON_BN_CLICKED(IDC_BTN_DEV_ADD, &CSettingDevInfoDlg::OnBnClickedBtnDevAdd)
    ON_BN_CLICKED(IDC_BTN_DEV_DEL, &CSettingDevInfoDlg::OnBnClickedBtnDevDel)
    ON_BN_CLICKED(IDC_BTN_DEV_MODIFY, &CSettingDevInfoDlg::OnBnClickedBtnDevModify)
    ON_BN_CLICKED(IDC_RADIO_LOCAL, &CSettingDevInfoDlg::OnBnClickedRadioLocal)
    ON_BN_CLICKED(IDC_RADIO_P2P, &CSettingDevInfoDlg::OnBnClickedRadioP2P)
    ON_BN_CLICKED(IDC_RADIO_ONVIF, &CSettingDevInfoDlg::OnBnClickedRadioOnvif)
    ON_CBN_SELCHANGE(IDC_COMBO_DEVTYPE, &CSettingDevInfoDlg::OnCbnSelchangeDevType)
    ON_CBN_SELCHANGE(IDC_COMBO_VISITMOD, &CSettingDevInfoDlg::OnCbnSelchangeVisitMode)
    ON_BN_CLICKED(IDC_BTN_SEARCH, &CSettingDevInfoDlg::OnBnClickedBtnIpcSearch)
    ON_BN_CLICKED(IDC_BTN_BATCH_ADD, &CSettingDevInfoDlg::OnBnClickedBtnIpcAdd)
    ON_BN_CLICKED(IDC_BTN_ONE_KEY_ADD, &CSettingDevInfoDlg::OnBnClickedBtnOneKeyAdd)
    ON_BN_CLICKED(IDC_BTN_DEFAULT_CFG, &CSettingDevInfoDlg::OnBnClickedBtnIpcRestore)
    ON_BN_CLICKED(IDC_BTN_MODIFY_CAMERA, &CSettingDevInfoDlg::OnBnClickedBtnIpcModify)
    ON_BN_CLICKED(IDC_BTN_AUTO_GAIN, &CSettingDevInfoDlg::OnBnClickedBtnAutoObtain)
    ON_BN_CLICKED(IDC_BTN_BATCH_ADDR, &CSettingDevInfoDlg::OnBnClickedBtnBatchModifyIp)
    ON_BN_CLICKED(IDC_CHECK_ALL, &CSettingDevInfoDlg::OnBnClickedCheckAll)
    ON_BN_CLICKED(IDC_CHECK_INVERT, &CSettingDevInfoDlg::OnBnClickedCheckInvert)
END_MESSAGE_MAP()

namespace {

// Labels and their string ids, as the init handler captions them.
const struct {
    UINT id;
    // String resource number that OnInitDialog passes to LoadResString.
    unsigned str;
} kLabels[] = {
    {CSettingDevInfoDlg::IDC_STATIC_GROUP, 567},     {CSettingDevInfoDlg::IDC_STATIC_DEVNAME, 568},
    {CSettingDevInfoDlg::IDC_STATIC_DEVTYPE, 570},   {CSettingDevInfoDlg::IDC_STATIC_ADDR, 572},
    {CSettingDevInfoDlg::IDC_STATIC_VIDEOPORT, 573}, {CSettingDevInfoDlg::IDC_STATIC_PTZPORT, 574},
    {CSettingDevInfoDlg::IDC_STATIC_PTZADDR, 636},   {CSettingDevInfoDlg::IDC_STATIC_LOGIN, 575},
    {CSettingDevInfoDlg::IDC_STATIC_PSW, 576},       {CSettingDevInfoDlg::IDC_STATIC_VISITMOD, 627},
    {CSettingDevInfoDlg::IDC_STATIC_PROTOCOL, 569},  {CSettingDevInfoDlg::IDC_STATIC_STREAM, 571},
    {CSettingDevInfoDlg::IDC_STATIC_SOURCE, 1435},   {CSettingDevInfoDlg::IDC_STATIC_NOTE, 577},
    {CSettingDevInfoDlg::IDC_STATIC_GROUPNAME, 562}, {CSettingDevInfoDlg::IDC_STATIC_GROUPCFG, 561},
    {CSettingDevInfoDlg::IDC_STATIC_CFGINFO, 566},   {CSettingDevInfoDlg::IDC_STATIC_IP, 578},
    {CSettingDevInfoDlg::IDC_STATIC_MASK, 579},      {CSettingDevInfoDlg::IDC_STATIC_GATEWAY, 580},
    {CSettingDevInfoDlg::IDC_STATIC_DEVNUM, 584},    {CSettingDevInfoDlg::IDC_STATIC_SEARCH_PROTO, 1539},
    {CSettingDevInfoDlg::IDC_STATIC_PLT, 1431},      {CSettingDevInfoDlg::IDC_STATIC_PLT_DOMAIN, 1430},
};

// CreateControls makes one line edit per entry. OnInitDialog sets length limits on several of them
// without a null check, so those ids must stay in this list.
const UINT kEdits[] = {
    CSettingDevInfoDlg::IDC_EDIT_DEVNAME,   CSettingDevInfoDlg::IDC_EDIT_ADDR,      CSettingDevInfoDlg::IDC_EDIT_VIDEOPORT,
    CSettingDevInfoDlg::IDC_EDIT_PTZPORT,   CSettingDevInfoDlg::IDC_EDIT_PTZADDR,   CSettingDevInfoDlg::IDC_EDIT_LOGIN,
    CSettingDevInfoDlg::IDC_EDIT_PSW,       CSettingDevInfoDlg::IDC_EDIT_GROUPNAME, CSettingDevInfoDlg::IDC_EDIT_IP,
    CSettingDevInfoDlg::IDC_EDIT_MASK,      CSettingDevInfoDlg::IDC_EDIT_GATEWAY,   CSettingDevInfoDlg::IDC_EDIT_DNS1,
    CSettingDevInfoDlg::IDC_EDIT_DNS2,      CSettingDevInfoDlg::IDC_EDIT_PLT_DOMAIN, CSettingDevInfoDlg::IDC_EDIT_PLT_USER,
    CSettingDevInfoDlg::IDC_EDIT_PLT_PSW,
};

// Skinned buttons: id, face PNG, caption string.
const struct {
    UINT id;
    // Image resource number that OnInitDialog loads as the button face.
    UINT png;
    unsigned str;
} kButtons[] = {
    {CSettingDevInfoDlg::IDC_BTN_GROUP_ADD, 190, 563},    {CSettingDevInfoDlg::IDC_BTN_GROUP_DEL, 190, 564},
    {CSettingDevInfoDlg::IDC_BTN_GROUP_MODIFY, 190, 565}, {CSettingDevInfoDlg::IDC_BTN_DEV_ADD, 189, 563},
    {CSettingDevInfoDlg::IDC_BTN_DEV_DEL, 189, 564},      {CSettingDevInfoDlg::IDC_BTN_DEV_MODIFY, 189, 565},
    {CSettingDevInfoDlg::IDC_BTN_SEARCH, 190, 582},       {CSettingDevInfoDlg::IDC_BTN_BATCH_ADD, 190, 583},
    {CSettingDevInfoDlg::IDC_BTN_BATCH_ADDR, 190, 1498},  {CSettingDevInfoDlg::IDC_BTN_MODIFY_CAMERA, 190, 581},
    {CSettingDevInfoDlg::IDC_BTN_DEFAULT_CFG, 190, 827},  {CSettingDevInfoDlg::IDC_BTN_AUTO_GAIN, 190, 631},
    {CSettingDevInfoDlg::IDC_BTN_ONE_KEY_ADD, 190, 1542}, {CSettingDevInfoDlg::IDC_BTN_PLT_ADD, 190, 563},
};

// Group add and rename share this test. A '#' at any position counts, so "A#1" is refused. An
// empty string passes, so both callers test for that themselves first.
bool NameHasHash(const std::string& s)
{
    return s.find('#') != std::string::npos;
}

} // namespace

// Only the child style is set here. The widgets come from CreateControls and their content from
// OnInitDialog.
CSettingDevInfoDlg::CSettingDevInfoDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(true);
}

// Teardown runs from activity to objects: queries and searches stop first, then the result data is
// dropped, and the message dialog and the search control go last. The search control has to
// outlive the StopSearch call. The child widgets can still be used in this body, because Qt
// deletes them in the base class destructor.
CSettingDevInfoDlg::~CSettingDevInfoDlg()
{
    // Comes first so that no ONVIF query is still at work on the members released below.
    JoinOnvifQueries();
    if (m_bSearching) {
        if (IsDlgButtonChecked(IDC_CHECK_ONVIF))
            OVF_StopSearch();
        if (m_pSearchCtrl)
            m_pSearchCtrl->StopSearch();
    }
    if (m_pResultList)
        m_pResultList->DeleteAllItems();
    m_lstPicked.clear();
    m_pCurSearch = nullptr;
    if (m_pMsgDlg) {
        m_pMsgDlg->DestroyWindow();
        delete m_pMsgDlg;
        // ShowText tests this pointer, so clearing it turns a later message into a no-op.
        m_pMsgDlg = nullptr;
    }
    if (m_pSearchCtrl) {
        // The dispatch made by CreateDispatch in OnInitDialog is given up before its wrapper
        // object is deleted.
        m_pSearchCtrl->ReleaseDispatch();
        delete m_pSearchCtrl;
        m_pSearchCtrl = nullptr;
    }
}

// Makes the widgets and gives them the ids by which the rest of the class finds them. Captions and
// combo entries follow in OnInitDialog. The dialog is passed as parent, so Qt owns these widgets
// and deletes them with it.
void CSettingDevInfoDlg::CreateControls()
{
    resize(791, 718);
    for (UINT id : {IDC_FRAME_TOP, IDC_FRAME_BOTTOM}) {
        auto* box = new QGroupBox(this);
        qelm::SetControlId(box, id);
    }
    for (const auto& l : kLabels) {
        auto* label = new QLabel(this);
        qelm::SetControlId(label, l.id);
    }
    // These labels have no entry in kLabels, so the caption loop in OnInitDialog does not reach
    // them. The two DNS labels get fixed texts there instead.
    for (UINT id : {IDC_STATIC_DNS1, IDC_STATIC_DNS2, IDC_STATIC_COUNT, IDC_STATIC_PLT_USER, IDC_STATIC_PLT_PSW,
                    IDC_STATIC_PLT_NOTE}) {
        auto* label = new QLabel(this);
        qelm::SetControlId(label, id);
    }
    for (UINT id : kEdits) {
        auto* edit = new QLineEdit(this);
        qelm::SetControlId(edit, id);
    }
    // Only the display is masked; the edit still holds the typed characters.
    GetDlgItemT<QLineEdit>(IDC_EDIT_PSW)->setEchoMode(QLineEdit::Password);
    for (UINT id : {IDC_COMBO_GROUP, IDC_COMBO_DEVTYPE, IDC_COMBO_VISITMOD, IDC_COMBO_PROTOCOL, IDC_COMBO_STREAM}) {
        auto* combo = new QComboBox(this);
        qelm::SetControlId(combo, id);
    }
    // With auto-exclusion off, Qt does not untick the other two buttons, so a source handler has
    // to set all three ticks itself. With it on, Qt would refuse to untick the button that is
    // currently ticked.
    for (UINT id : {IDC_RADIO_LOCAL, IDC_RADIO_P2P, IDC_RADIO_ONVIF}) {
        auto* radio = new QRadioButton(this);
        radio->setAutoExclusive(false); // ticked by the handlers, as the form shows a record
        qelm::SetControlId(radio, id);
    }
    for (UINT id : {IDC_CHECK_ALL, IDC_CHECK_INVERT, IDC_CHECK_PRIVATE, IDC_CHECK_ONVIF}) {
        auto* check = new QCheckBox(this);
        qelm::SetControlId(check, id);
    }
    for (const auto& b : kButtons) {
        auto* button = new CGdipButton(this);
        qelm::SetControlId(button, b.id);
        button->SetFaceWidens(true); // the layout widens a button to its caption
        // The pointers are stored in the order of kButtons, so entry i here belongs to entry i of
        // that table.
        m_buttons.push_back(button);
    }
    m_pResultList = new CReportCtrl(this);
    qelm::SetControlId(m_pResultList, IDC_LIST_RESULT);
    // A click on a row: the list selects it on the press (the selection
    // change) and a click on the selected row fills the fields again.
    QObject::connect(m_pResultList, &QTreeWidget::itemClicked, this,
                     [this](QTreeWidgetItem*, int) { OnNMClickSearchList(nullptr, nullptr); });
    // Both connections pass null for both arguments, so the handler has to work from the list's
    // own state. A click on a new row fires both, first the selection change and then the click,
    // so the handler must bear running twice for one click.
    QObject::connect(m_pResultList, &QTreeWidget::itemSelectionChanged, this,
                     [this] { OnNMClickSearchList(nullptr, nullptr); });
}

std::string CSettingDevInfoDlg::Text(UINT id) const
{
    return GetDlgItemText(id);
}

// Gives -1 both for a missing combo and for one with nothing selected. Callers that compare
// against fixed positions then match none of them.
int CSettingDevInfoDlg::ComboIndex(UINT id) const
{
    auto* c = GetDlgItemT<QComboBox>(id);
    return c ? c->currentIndex() : -1;
}

std::string CSettingDevInfoDlg::ComboText(UINT id) const
{
    auto* c = GetDlgItemT<QComboBox>(id);
    return c ? c->currentText().toStdString() : std::string();
}

// Replaces the entries and the selection in one go. A position past the end becomes -1, which
// leaves the combo blank: position 2 with two entries fails 2 < 2, and position 0 with an empty
// list fails 0 < 0. A negative position passes through and also means no selection. The combo must
// exist.
void CSettingDevInfoDlg::FillCombo(UINT id, const std::vector<std::string>& items, int select)
{
    auto* c = GetDlgItemT<QComboBox>(id);
    // Keeps the combo's own signals back while it is cleared and refilled, so a refill does not
    // look like a choice made by the user.
    const QSignalBlocker quiet(c);
    c->clear();
    for (const std::string& s : items)
        c->addItem(QString::fromStdString(s));
    c->setCurrentIndex(select < static_cast<int>(items.size()) ? select : -1);
}

// An id without a widget is skipped, unlike in the text and combo helpers that need the widget to
// exist.
void CSettingDevInfoDlg::Enable(UINT id, bool on)
{
    if (QWidget* w = GetDlgItem(id))
        w->setEnabled(on);
}

// DisplayDevInfo passes 628 when the address field holds a serial number and 572 when it holds an
// IP address.
void CSettingDevInfoDlg::SetAddrLabel(unsigned stringId)
{
    const std::string text = LoadResString(stringId);
    // Redrawn only when the text changes.
    if (Text(IDC_STATIC_ADDR) != text)
        SetDlgItemText(IDC_STATIC_ADDR, text.c_str());
}

// Any nonzero LoginType counts. OnInitDialog and DisplayGroupInfo use the answer to switch off
// buttons and fields.
bool CSettingDevInfoDlg::IsCloudLogin() const
{
    return g_DispInfoSetting.LoginType != 0;
}

// Returns nothing, so a void handler can write "return ShowMsg(id)" to report and leave in one
// statement.
void CSettingDevInfoDlg::ShowMsg(unsigned id)
{
    ShowText(LoadResString(id));
}

// The dialog is created in OnInitDialog; a text that arrives before that is dropped silently.
void CSettingDevInfoDlg::ShowText(const std::string& text)
{
    if (m_pMsgDlg)
        m_pMsgDlg->ShowMsg(text.c_str(), CResMsgDlg::MODE_INFO);
}

// The order matters at the end: the first layout has to run before the result list's columns are
// set up. The defaults filled in on the way describe a new local IPC reached by RTSP over TCP,
// with ports 554 and 8091, the same values DisplayDevInfo restores when it gets no device.
BOOL CSettingDevInfoDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    for (const auto& l : kLabels)
        SetDlgItemText(l.id, LoadResString(l.str).c_str());
    SetDlgItemText(IDC_STATIC_DNS1, "DNS1");
    SetDlgItemText(IDC_STATIC_DNS2, "DNS2");
    SetDlgItemText(IDC_RADIO_LOCAL, LoadResString(1436).c_str()); // "Local Device"
    SetDlgItemText(IDC_RADIO_P2P, LoadResString(1437).c_str()); // "P2P Device"
    SetDlgItemText(IDC_RADIO_ONVIF, LoadResString(1543).c_str()); // "ONVIF Device"
    SetDlgItemText(IDC_CHECK_ALL, LoadResString(585).c_str()); // "All"
    SetDlgItemText(IDC_CHECK_INVERT, LoadResString(586).c_str()); // "Invert"
    SetDlgItemText(IDC_CHECK_PRIVATE, LoadResString(1540).c_str()); // "Private"
    SetDlgItemText(IDC_CHECK_ONVIF, LoadResString(1541).c_str()); // "ONVIF"
    GetDlgItemT<QGroupBox>(IDC_FRAME_TOP)->setTitle(QString::fromStdString(LoadResString(560))); // "Device Management"
    // "Device Management"
    GetDlgItemT<QGroupBox>(IDC_FRAME_BOTTOM)->setTitle(QString::fromStdString(LoadResString(560)));

    // In the type, access mode, stream and protocol combos filled after this, the position of an
    // entry carries meaning. Type positions 0 to 5 are tested in OnCbnSelchangeDevType, and
    // DisplayDevInfo uses the record's VisitMod and RtpOverRtsp directly as positions, so entries
    // cannot be reordered or inserted without changing those places.
    FillGroupCombo();
    // "Video Switch Server/VSS"
    FillCombo(IDC_COMBO_DEVTYPE, {"DVS", "IPC", "Decoder", LoadResString(1082), "NVR/DVR", "NVR-DOVRA"}, 1);
    FillCombo(IDC_COMBO_STREAM, {LoadResString(594), LoadResString(598)}, 0); // "Sub Stream", "Main Stream"
    FillCombo(IDC_COMBO_PROTOCOL, {"UDP", "TCP"}, 1);
    SetDlgItemText(IDC_EDIT_VIDEOPORT, "554");
    SetDlgItemText(IDC_EDIT_PTZPORT, "8091");
    // Position 0 is RTSP, 1 is DOVRA and 2 is NAT. NAT has to stay last, because it is left out
    // when g_bUseLoginSvr is false and the other positions must not move.
    std::vector<std::string> modes{"RTSP", "DOVRA"};
    if (g_bUseLoginSvr)
        modes.push_back("NAT");
    FillCombo(IDC_COMBO_VISITMOD, modes, 0);
    SetDlgItemText(IDC_STATIC_VISITMOD, LoadResString(627).c_str()); // "Visit Mod"
    for (const auto& b : kButtons) {
        auto* button = GetDlgItemT<CGdipButton>(b.id);
        button->LoadImageResource(b.png, "PNG");
        button->SetButtonText(LoadResString(b.str).c_str());
    }
    SetDlgItemText(IDC_STATIC_PTZADDR, LoadResString(636).c_str()); // "PTZ Address"
    for (UINT id : {IDC_BTN_MODIFY_CAMERA, IDC_BTN_DEFAULT_CFG, IDC_BTN_AUTO_GAIN, IDC_BTN_BATCH_ADDR})
        Enable(id, false);
    // The name field takes what is typed or pasted whole; the add and modify
    // checks refuse a name that is too long.
    for (UINT id : {IDC_EDIT_GROUPNAME, IDC_EDIT_ADDR, IDC_EDIT_LOGIN, IDC_EDIT_PSW, IDC_EDIT_PLT_USER,
                    IDC_EDIT_PLT_PSW})
        GetDlgItemT<QLineEdit>(id)->setMaxLength(64);
    // Five characters are enough for 65535, the highest port. This limits the length only; 99999
    // still fits in the field.
    for (UINT id : {IDC_EDIT_VIDEOPORT, IDC_EDIT_PTZPORT})
        GetDlgItemT<QLineEdit>(id)->setMaxLength(5);
    // The null tests here and on the search control keep a second run of this handler from
    // creating the objects again.
    if (!m_pMsgDlg) {
        m_pMsgDlg = new CResMsgDlg(this);
        m_pMsgDlg->Create(CResMsgDlg::IDD, this);
    }
    if (!m_pSearchCtrl) {
        m_pSearchCtrl = new CZizevaVEDCtrl;
        // A failure is only logged and the object is kept, so a non-null m_pSearchCtrl does not
        // prove that the dispatch exists.
        if (!m_pSearchCtrl->CreateDispatch())
            QLOG(kLogError, "camera search control not created");
    }
    if (IsCloudLogin())
        for (UINT id : {IDC_BTN_SEARCH, IDC_BTN_DEV_ADD, IDC_BTN_GROUP_ADD, IDC_BTN_GROUP_MODIFY, IDC_BTN_PLT_ADD,
                        IDC_BTN_ONE_KEY_ADD})
            Enable(id, false);
    // Sets the ticks without running the source handler, so m_nDevSource keeps its initial value.
    // That value has to be kDevSourceLocal for tick and member to agree.
    CheckDlgButton(IDC_RADIO_LOCAL, 1);
    CheckDlgButton(IDC_RADIO_P2P, 0);
    // These controls are hidden, not deleted, so looking them up by id keeps working.
    for (UINT id : {IDC_STATIC_PLT, IDC_STATIC_PLT_DOMAIN, IDC_EDIT_PLT_DOMAIN, IDC_STATIC_PLT_USER,
                    IDC_STATIC_PLT_PSW, IDC_EDIT_PLT_USER, IDC_EDIT_PLT_PSW, IDC_BTN_PLT_ADD, IDC_STATIC_PLT_NOTE})
        GetDlgItem(id)->hide();
    CheckDlgButton(IDC_CHECK_PRIVATE, 1);
    // Set before OnSize is called by hand, so that this call already sees the flag.
    m_bLaidOut = true;
    OnSize(0, width(), height());
    // The columns are sized from the list's laid-out width.
    InitSearchResultList();
    return TRUE;
}

// Builds one "caption,width;" string for eight columns: address, mask, gateway, DNS1, DNS2, device
// type, serial number and MAC. The widths derive from a quarter of the list. With a list 400 wide
// they are 80, 70, 70, 65, 65, 110, 100 and 100, together 660, so the columns are wider than the
// list itself.
void CSettingDevInfoDlg::InitSearchResultList()
{
    const int w = m_pResultList->width();
    // snprintf stops at 512 bytes and still terminates the string; captions too long for it would
    // cost the last columns.
    char layout[512];
    std::snprintf(layout, sizeof layout, "%s,%d; %s,%d; %s,%d; DNS1,%d; DNS2,%d;%s,%d;%s,%d;MAC,%d",
                  // "IP Address", "Subnet Mask"
                  LoadResString(578).c_str(), w / 4 - 20, LoadResString(579).c_str(), w / 4 - 30,
                  // "Gateway Address", "Device Type"
                  LoadResString(580).c_str(), w / 4 - 30, w / 4 - 35, w / 4 - 35, LoadResString(570).c_str(),
                  w / 4 + 10, LoadResString(593).c_str(), w / 4, w / 4); // "Serial NO."
    m_pResultList->SetColumnLayout(layout);
    m_pResultList->SetCheckboxMode(1);
    m_pResultList->SetEditable(TRUE);
    m_pResultList->SetGridLines(TRUE);
    m_pResultList->m_bAllowSort = TRUE;
}

// Copies the names under the lock and fills the combo after releasing it, so no widget work
// happens while the list is held. The selection goes back to the first group, or to none when the
// list is empty.
void CSettingDevInfoDlg::FillGroupCombo()
{
    std::vector<std::string> names;
    {
        qelm::CsLock lock(g_csDevList);
        for (const DevGroupInfo& g : g_lstDevGroupInfo)
            names.emplace_back(g.GroupName);
    }
    FillCombo(IDC_COMBO_GROUP, names, 0);
}

// Selects the first entry that matches exactly, including case. Without a match the previous
// selection stays, so the combo may then show a group other than the one asked for. The name must
// not be null.
void CSettingDevInfoDlg::SelectGroupEntry(const char* name)
{
    auto* c = GetDlgItemT<QComboBox>(IDC_COMBO_GROUP);
    for (int i = 0; i < c->count(); ++i)
        if (c->itemText(i).toStdString() == name) {
            c->setCurrentIndex(i);
            return;
        }
}

// Shows a device, or a blank form when given null. The record picks one of three views: nPltDev is
// tested first and wins over OnvifDev, and what is left is local. In all three the matching source
// handler runs first and the record's values are written afterwards, since the handler changes
// labels, open fields and, for two sources, the login.
void CSettingDevInfoDlg::DisplayDevInfo(const DeviceInfo* dev)
{
    // text as the system gives it
    WriteLog(kLogInfo, "CSettingDevInfoDlg::DisplayDevInfo(): Begin...");
    for (UINT id : {IDC_EDIT_ADDR, IDC_EDIT_VIDEOPORT, IDC_EDIT_LOGIN, IDC_EDIT_PSW, IDC_COMBO_VISITMOD,
                    IDC_EDIT_PTZADDR, IDC_COMBO_DEVTYPE, IDC_COMBO_GROUP})
        Enable(id, true);
    // Cleared before the null test, so that after a blank form no earlier device lingers;
    // DisplayGroupInfo later reads OnvifDev from here. The argument must not point to m_DevInfo
    // itself, because it would be wiped before the copy.
    std::memset(&m_DevInfo, 0, sizeof m_DevInfo);
    auto* type = GetDlgItemT<QComboBox>(IDC_COMBO_DEVTYPE);
    auto* visit = GetDlgItemT<QComboBox>(IDC_COMBO_VISITMOD);
    if (!dev) {
        SetDlgItemText(IDC_EDIT_ADDR, "");
        visit->setCurrentIndex(0);
        FillCombo(IDC_COMBO_PROTOCOL, {"UDP", "TCP"}, 1);
        type->setCurrentIndex(1);
        SetDlgItemText(IDC_EDIT_VIDEOPORT, "554");
        SetDlgItemText(IDC_EDIT_PTZPORT, "8091");
        for (UINT id : {IDC_EDIT_DEVNAME, IDC_EDIT_LOGIN, IDC_EDIT_PSW})
            SetDlgItemText(id, "");
        for (UINT id : {IDC_COMBO_STREAM, IDC_EDIT_VIDEOPORT, IDC_EDIT_PTZPORT})
            Enable(id, true);
        return;
    }
    m_DevInfo = *dev;
    if (dev->nPltDev != 0) {
        // This handler writes a default login into the form, so it has to run before the record's
        // login name is put in.
        OnBnClickedRadioP2P();
        CheckDlgButton(IDC_RADIO_LOCAL, 0);
        CheckDlgButton(IDC_RADIO_P2P, 1);
        CheckDlgButton(IDC_RADIO_ONVIF, 0);
        Enable(IDC_BTN_DEV_MODIFY, true);
        SetDlgItemText(IDC_EDIT_ADDR, dev->DevDomainName);
        SetDlgItemText(IDC_EDIT_LOGIN, dev->LoginName);
        SelectGroupEntry(dev->GroupName);
        return;
    }
    if (dev->OnvifDev == 1) {
        // As in the branch above, the handler's default login is overwritten by the record's name
        // and password further down.
        OnBnClickedRadioOnvif();
        CheckDlgButton(IDC_RADIO_LOCAL, 0);
        CheckDlgButton(IDC_RADIO_P2P, 0);
        CheckDlgButton(IDC_RADIO_ONVIF, 1);
        Enable(IDC_COMBO_DEVTYPE, false);
        Enable(IDC_EDIT_VIDEOPORT, false);
        SetDlgItemText(IDC_EDIT_LOGIN, dev->LoginName);
        SetDlgItemText(IDC_EDIT_PSW, dev->LoginPsw);
        SetDlgItemText(IDC_EDIT_DEVNAME, dev->DevName);
        // Its port too, when it has one of its own: what is shown can be changed.
        SetDlgItemText(IDC_EDIT_ADDR, devform::OnvifAddressField(dev->IPAddr, dev->OnvifSerAddr).c_str());
        SelectGroupEntry(dev->GroupName);
        return;
    }
    // Opens the fields again that a P2P or ONVIF device shown earlier had closed.
    OnBnClickedRadioLocal();
    CheckDlgButton(IDC_RADIO_LOCAL, 1);
    CheckDlgButton(IDC_RADIO_P2P, 0);
    CheckDlgButton(IDC_RADIO_ONVIF, 0);
    Enable(IDC_BTN_DEV_MODIFY, true);
    // VisitMod is the position in the access mode combo. When NAT was not added the count is 2, so
    // a record with VisitMod 2 fails the range test and the combo goes blank.
    visit->setCurrentIndex(dev->VisitMod >= 0 && dev->VisitMod < visit->count() ? dev->VisitMod : -1);
    // Mode 2 is the NAT entry: the device is shown by its serial number instead of its IP address,
    // and the label changes with it.
    if (dev->VisitMod == 2) {
        SetAddrLabel(628);
        SetDlgItemText(IDC_EDIT_ADDR, dev->DevSN);
    } else {
        SetAddrLabel(572);
        SetDlgItemText(IDC_EDIT_ADDR, dev->IPAddr);
    }
    // RtpOverRtsp is used as the position, and its meaning depends on the mode. In DOVRA mode the
    // list has three entries and TCP is 2; in the others it has two and TCP is 1. A value of 1
    // therefore shows TCP for RTSP but the second DOVRA entry, string 633, in mode 1.
    if (dev->VisitMod == 1)
        // "unicast", "multicast"
        FillCombo(IDC_COMBO_PROTOCOL, {LoadResString(632), LoadResString(633), "TCP"}, dev->RtpOverRtsp);
    else
        FillCombo(IDC_COMBO_PROTOCOL, {"UDP", "TCP"}, dev->RtpOverRtsp);
    SelectGroupEntry(dev->GroupName);
    SetDlgItemText(IDC_EDIT_DEVNAME, dev->DevName);
    // A stored port of 0 means none was set, and the field then shows 554.
    SetDlgItemText(IDC_EDIT_VIDEOPORT, dev->VideoPort == 0 ? "554" : std::to_string(dev->VideoPort).c_str());
    // The zero test comes first: PtzPort 0 gives 8091 for any type. Otherwise an NVR shows its
    // CfgPort, matching the "Config Port" label set below, and other types show PtzPort. An NVR
    // with PtzPort 8091 and CfgPort 556 shows 556.
    int ptz = dev->PtzPort == 0 ? 8091 : dev->DevType == kDevTypeNvr ? dev->CfgPort : dev->PtzPort;
    SetDlgItemText(IDC_EDIT_PTZPORT, std::to_string(ptz).c_str());
    SetDlgItemText(IDC_EDIT_PTZADDR, std::to_string(dev->PtzAddr).c_str());
    SetDlgItemText(IDC_EDIT_LOGIN, dev->LoginName);
    SetDlgItemText(IDC_EDIT_PSW, dev->LoginPsw);

    // The last two entries of the type combo share kDevTypeNvr, and DovraNvr tells them apart: 1
    // selects position 5. For other records DevType is the position itself.
    const int index = dev->DevType == kDevTypeNvr && dev->DovraNvr == 1 ? 5 : dev->DevType;
    {
        // Without the blocker the type change could run OnCbnSelchangeDevType, which would replace
        // the ports just written with its defaults.
        const QSignalBlocker quiet(type);
        type->setCurrentIndex(index >= 0 && index < type->count() ? index : -1);
    }
    if (dev->DevType == kDevTypeNvr) {
        Enable(IDC_COMBO_VISITMOD, false);
        SetDlgItemText(IDC_STATIC_PTZPORT, LoadResString(1445).c_str()); // "Config Port"
    } else {
        Enable(IDC_COMBO_VISITMOD, true);
        SetDlgItemText(IDC_STATIC_PTZPORT, LoadResString(574).c_str()); // "PTZ Port"
    }
    // This type gets six stream entries, "All" plus strings 588 to 592. The choice is fixed on
    // "All", so the combo is disabled.
    if (dev->DevType == kDevTypeVideoServer) {
        std::vector<std::string> streams{LoadResString(587)}; // "All"
        for (unsigned id = 588; id <= 592; ++id)
            streams.push_back(LoadResString(id));
        FillCombo(IDC_COMBO_STREAM, streams, 0);
        Enable(IDC_COMBO_STREAM, false);
        Enable(IDC_EDIT_VIDEOPORT, true);
        Enable(IDC_EDIT_PTZPORT, true);
    } else {
        // Only the exact text "cif" selects the sub stream; any other DefRes, including "CIF",
        // selects the main stream.
        FillCombo(IDC_COMBO_STREAM, {LoadResString(594), LoadResString(598)}, // "Sub Stream", "Main Stream"
                  std::strcmp(dev->DefRes, "cif") == 0 ? 0 : 1);
        Enable(IDC_COMBO_STREAM, true);
        // Both decoder types are shown without a video port or a stream choice, so the 554 written
        // above is removed again.
        if (dev->DevType == kDevTypeDecoder || dev->DevType == kDevTypeMultiDecoder) {
            SetDlgItemText(IDC_EDIT_VIDEOPORT, "");
            Enable(IDC_EDIT_VIDEOPORT, false);
            Enable(IDC_COMBO_STREAM, false);
        } else {
            for (UINT id : {IDC_COMBO_STREAM, IDC_EDIT_VIDEOPORT, IDC_EDIT_PTZPORT})
                Enable(id, true);
        }
    }
    // text as the system gives it
    WriteLog(kLogInfo, "CSettingDevInfoDlg::DisplayDevInfo(): End.");
}

// With null it shows the group already held in m_GroupInfo again. The steps go from general to
// special: the fields are opened first, then a cloud login and an ONVIF device close some of them
// again, so the loop at the top has to stay first.
void CSettingDevInfoDlg::DisplayGroupInfo(const DevGroupInfo* group)
{
    for (UINT id : {IDC_EDIT_ADDR, IDC_EDIT_VIDEOPORT, IDC_EDIT_LOGIN, IDC_EDIT_PSW, IDC_COMBO_DEVTYPE,
                    IDC_COMBO_GROUP})
        Enable(id, true);
    if (group) {
        // The argument must not point to m_GroupInfo, because this clears it before the copy is
        // made.
        std::memset(&m_GroupInfo, 0, sizeof m_GroupInfo);
        m_GroupInfo = *group;
    }
    SetDlgItemText(IDC_EDIT_GROUPNAME, m_GroupInfo.GroupName);
    SelectGroupEntry(m_GroupInfo.GroupName);
    // nType 1 marks the default group; OnBnClickedBtnGroupDel refuses to delete it as well.
    Enable(IDC_BTN_GROUP_DEL, m_GroupInfo.nType != 1);
    Enable(IDC_BTN_GROUP_MODIFY, true);
    if (IsCloudLogin())
        for (UINT id : {IDC_EDIT_VIDEOPORT, IDC_EDIT_PTZPORT, IDC_EDIT_ADDR, IDC_COMBO_GROUP, IDC_COMBO_PROTOCOL,
                        IDC_COMBO_DEVTYPE})
            Enable(id, false);
    // m_DevInfo still describes the device shown last, and the loop at the top has just opened
    // these two fields. A caller that shows both a device and its group has to show the device
    // first for this test to see it.
    if (m_DevInfo.OnvifDev == 1) {
        Enable(IDC_COMBO_DEVTYPE, false);
        Enable(IDC_EDIT_VIDEOPORT, false);
    }
}

// Shows the first relay server with the given name and locks its fields. For null or an unknown
// name only the type and the first group of disabled fields change, and the texts of the previous
// record stay.
void CSettingDevInfoDlg::DisplayVssInfo(const char* name)
{
    auto* type = GetDlgItemT<QComboBox>(IDC_COMBO_DEVTYPE);
    {
        // Keeps OnCbnSelchangeDevType from running, which would put 8899 in the port field and
        // open it.
        const QSignalBlocker quiet(type);
        type->setCurrentIndex(3);
    }
    for (UINT id : {IDC_COMBO_VISITMOD, IDC_EDIT_PTZPORT, IDC_EDIT_PTZADDR, IDC_COMBO_STREAM, IDC_COMBO_GROUP})
        Enable(id, false);
    for (const Qelm2Node& s : g_lstRelayServer) {
        if (!name || std::strcmp(s.DevName, name) != 0)
            continue;
        SetDlgItemText(IDC_EDIT_DEVNAME, s.DevName);
        SetDlgItemText(IDC_EDIT_ADDR, s.IPAddr);
        SetDlgItemText(IDC_EDIT_VIDEOPORT, std::to_string(s.nPort).c_str());
        SetDlgItemText(IDC_EDIT_LOGIN, s.LoginName);
        SetDlgItemText(IDC_EDIT_PSW, s.Password);
        for (UINT id : {IDC_EDIT_ADDR, IDC_EDIT_VIDEOPORT, IDC_EDIT_LOGIN, IDC_EDIT_PSW, IDC_COMBO_DEVTYPE})
            Enable(id, false);
        return;
    }
}

// Empties and reopens the widgets only. m_DevInfo is left alone, and the group combo stays
// disabled until another display method or handler enables it.
void CSettingDevInfoDlg::ClearDevInfo()
{
    for (UINT id : {IDC_EDIT_ADDR, IDC_EDIT_VIDEOPORT, IDC_EDIT_LOGIN, IDC_EDIT_PSW, IDC_COMBO_DEVTYPE})
        Enable(id, true);
    Enable(IDC_COMBO_GROUP, false);
    for (UINT id : {IDC_EDIT_DEVNAME, IDC_EDIT_ADDR, IDC_EDIT_VIDEOPORT, IDC_EDIT_LOGIN, IDC_EDIT_PSW})
        SetDlgItemText(id, "");
}

// Takes the first group with nType 1, or the first group of all when none is marked. The buffer
// must hold 256 bytes. With no groups nothing is written, so the caller has to initialize it.
void CSettingDevInfoDlg::GetDefaultGroupName(char* out)
{
    if (!out)
        return;
    // Held until the copy is done, because pick points into the shared list.
    qelm::CsLock lock(g_csDevList);
    const DevGroupInfo* pick = nullptr;
    for (const DevGroupInfo& g : g_lstDevGroupInfo)
        if (g.nType == 1) {
            pick = &g;
            break;
        }
    if (!pick && !g_lstDevGroupInfo.empty())
        pick = &g_lstDevGroupInfo.front();
    if (pick)
        qelm::CopyBounded(out, 256, pick->GroupName);
}

// --- source, type and access-mode reactions ---------------------------------

void CSettingDevInfoDlg::OnBnClickedRadioLocal()
{
    // OnCbnSelchangeDevType reads this to choose the NVR video port.
    m_nDevSource = kDevSourceLocal;
    // This list has to cover everything the P2P and ONVIF handlers disable, or a field would stay
    // closed after switching back. It only opens the fields; texts the other handlers wrote
    // remain.
    for (UINT id : {IDC_EDIT_VIDEOPORT, IDC_EDIT_PTZPORT, IDC_COMBO_GROUP, IDC_COMBO_PROTOCOL, IDC_COMBO_DEVTYPE,
                    IDC_COMBO_VISITMOD, IDC_EDIT_PTZADDR, IDC_EDIT_DEVNAME, IDC_COMBO_STREAM})
        Enable(id, true);
    SetDlgItemText(IDC_STATIC_ADDR, LoadResString(572).c_str()); // "Device IP"
    CheckDlgButton(IDC_RADIO_LOCAL, 1);
    CheckDlgButton(IDC_RADIO_P2P, 0);
    CheckDlgButton(IDC_RADIO_ONVIF, 0);
}

void CSettingDevInfoDlg::OnBnClickedRadioP2P()
{
    m_nDevSource = kDevSourceP2P;
    // What stays open is the address, here labelled as a domain, plus the login, the password and
    // the group.
    for (UINT id : {IDC_EDIT_VIDEOPORT, IDC_EDIT_PTZPORT, IDC_COMBO_PROTOCOL, IDC_COMBO_DEVTYPE, IDC_COMBO_VISITMOD,
                    IDC_EDIT_PTZADDR, IDC_EDIT_DEVNAME, IDC_COMBO_STREAM})
        Enable(id, false);
    SetDlgItemText(IDC_STATIC_ADDR, LoadResString(1430).c_str()); // "Domain"
    SetDlgItemText(IDC_EDIT_LOGIN, "admin");
    SetDlgItemText(IDC_EDIT_PSW, "580317");
    CheckDlgButton(IDC_RADIO_LOCAL, 0);
    CheckDlgButton(IDC_RADIO_P2P, 1);
    CheckDlgButton(IDC_RADIO_ONVIF, 0);
}

void CSettingDevInfoDlg::OnBnClickedRadioOnvif()
{
    m_nDevSource = kDevSourceOnvif;
    // P2P closes the name field, so switching from there to ONVIF has to open it again.
    Enable(IDC_EDIT_DEVNAME, true);
    for (UINT id : {IDC_EDIT_VIDEOPORT, IDC_EDIT_PTZPORT, IDC_COMBO_PROTOCOL, IDC_COMBO_DEVTYPE, IDC_COMBO_VISITMOD,
                    IDC_EDIT_PTZADDR, IDC_COMBO_STREAM})
        Enable(id, false);
    SetDlgItemText(IDC_STATIC_ADDR, LoadResString(1430).c_str()); // "Domain"
    SetDlgItemText(IDC_EDIT_LOGIN, "admin");
    SetDlgItemText(IDC_EDIT_PSW, "580317");
    CheckDlgButton(IDC_RADIO_LOCAL, 0);
    CheckDlgButton(IDC_RADIO_P2P, 0);
    CheckDlgButton(IDC_RADIO_ONVIF, 1);
}

// Resets the form to the defaults of the chosen type: 0 DVS, 1 IPC, 2 decoder, 3 video switch
// server, 4 and 5 the two NVR kinds. Ports typed before are overwritten. With nothing selected the
// position is -1, no case applies, and the form keeps port 554 and an empty stream list.
void CSettingDevInfoDlg::OnCbnSelchangeDevType()
{
    const int t = ComboIndex(IDC_COMBO_DEVTYPE);
    // Emptied before the branches so that a type without streams does not show those of the
    // previous type.
    FillCombo(IDC_COMBO_STREAM, {}, -1);
    SetDlgItemText(IDC_STATIC_PTZPORT, LoadResString(t == 4 || t == 5 ? 1445 : 574).c_str());
    if (t == 3) {
        for (UINT id : {IDC_COMBO_VISITMOD, IDC_EDIT_PTZPORT, IDC_EDIT_PTZADDR, IDC_COMBO_STREAM, IDC_COMBO_GROUP})
            Enable(id, false);
        Enable(IDC_EDIT_VIDEOPORT, true);
        SetDlgItemText(IDC_EDIT_VIDEOPORT, "8899");
        return;
    }
    // Undoes what the previous type disabled, for example the stream combo after a decoder. The
    // video port is missing from this list, so the cases below set its state themselves.
    for (UINT id : {IDC_COMBO_PROTOCOL, IDC_EDIT_PTZADDR, IDC_COMBO_VISITMOD, IDC_EDIT_PTZPORT, IDC_COMBO_STREAM,
                    IDC_COMBO_GROUP})
        Enable(id, true);
    SetDlgItemText(IDC_EDIT_VIDEOPORT, "554");
    const std::vector<std::string> subMain{LoadResString(594), LoadResString(598)}; // "Sub Stream", "Main Stream"
    switch (t) {
    case 1:
        FillCombo(IDC_COMBO_STREAM, subMain, 1);
        for (UINT id : {IDC_EDIT_VIDEOPORT, IDC_EDIT_PTZPORT, IDC_COMBO_STREAM})
            Enable(id, true);
        SetDlgItemText(IDC_EDIT_PTZPORT, "8091");
        break;
    case 0: {
        std::vector<std::string> streams{LoadResString(587)}; // "All"
        for (unsigned id = 588; id <= 592; ++id)
            streams.push_back(LoadResString(id));
        FillCombo(IDC_COMBO_STREAM, streams, 0);
        Enable(IDC_COMBO_STREAM, false);
        Enable(IDC_EDIT_VIDEOPORT, true);
        Enable(IDC_EDIT_PTZPORT, true);
        SetDlgItemText(IDC_EDIT_PTZPORT, "8091");
        break;
    }
    case 2:
        FillCombo(IDC_COMBO_STREAM, subMain, 1);
        // A decoder has no video port here, so the 554 written before the switch is taken out
        // again.
        SetDlgItemText(IDC_EDIT_VIDEOPORT, "");
        Enable(IDC_EDIT_VIDEOPORT, false);
        Enable(IDC_COMBO_STREAM, false);
        SetDlgItemText(IDC_EDIT_PTZPORT, "8091");
        break;
    case 4:
    case 5: {
        FillCombo(IDC_COMBO_STREAM, subMain, 1);
        auto* visit = GetDlgItemT<QComboBox>(IDC_COMBO_VISITMOD);
        {
            // An NVR is fixed to DOVRA, position 1. The signal is held back because the matching
            // three-entry protocol list is filled right below with TCP, position 2, selected.
            const QSignalBlocker quiet(visit);
            visit->setCurrentIndex(1);
        }
        Enable(IDC_COMBO_VISITMOD, false);
        FillCombo(IDC_COMBO_PROTOCOL, {LoadResString(632), LoadResString(633), "TCP"}, 2); // "unicast", "multicast"
        Enable(IDC_COMBO_PROTOCOL, false);
        // Only the local source gets 555; with the other sources the video port equals the 556
        // used for the config port.
        SetDlgItemText(IDC_EDIT_VIDEOPORT, m_nDevSource == kDevSourceLocal ? "555" : "556");
        SetDlgItemText(IDC_EDIT_PTZPORT, "556");
        for (UINT id : {IDC_EDIT_VIDEOPORT, IDC_EDIT_PTZPORT, IDC_COMBO_STREAM})
            Enable(id, true);
        break;
    }
    default:
        break;
    }
}

// Refills the protocol list for the new mode and keeps TCP selected if it was, although its
// position moves between 1 and 2. Other choices do not carry over: "multicast" becomes UDP when
// leaving DOVRA.
void CSettingDevInfoDlg::OnCbnSelchangeVisitMode()
{
    // Compared by text and read before the refill, since the old entries are gone afterwards.
    const bool wasTcp = ComboText(IDC_COMBO_PROTOCOL) == "TCP";
    if (ComboIndex(IDC_COMBO_VISITMOD) == 1)
        // "unicast", "multicast"
        FillCombo(IDC_COMBO_PROTOCOL, {LoadResString(632), LoadResString(633), "TCP"}, wasTcp ? 2 : 0);
    else
        FillCombo(IDC_COMBO_PROTOCOL, {"UDP", "TCP"}, wasTcp ? 1 : 0);
}

// --- groups -------------------------------------------------------------------

void CSettingDevInfoDlg::OnBnClickedBtnGroupAdd()
{
    // The group is looked up and added under one lock, so no other holder of the lock can add the
    // same name in between. The checks stop at the first failure and leave the list unchanged.
    const std::string name = Text(IDC_EDIT_GROUPNAME);
    if (name.empty())
        return ShowMsg(595); // "Please input group name!"
    {
        qelm::CsLock lock(g_csDevList);
        for (const DevGroupInfo& g : g_lstDevGroupInfo)
            if (name == g.GroupName)
                return ShowMsg(596); // "The group already exist!"
        if (NameHasHash(name))
            return ShowMsg(630); // "can not contain # character"
        // Value-initialized, so nType is 0: an added group is not a default group and can be
        // deleted.
        DevGroupInfo g{};
        qelm::CopyBounded(g.GroupName, sizeof g.GroupName, name);
        g_lstDevGroupInfo.push_back(g);
    }
    // Done after the lock's block has ended, so the tree reload and the save do not run while this
    // method holds the list.
    FillGroupCombo();
    DeviceServices()->ReloadDevTrees();
    ShowMsg(597); // "Add device group success!"
    SaveDevInfo();
}

// Works on the name typed in the edit, not on m_GroupInfo. Devices are kept and moved to another
// group. The lock is taken twice, once to look and once to change, so that it is not held while
// the user answers the question.
void CSettingDevInfoDlg::OnBnClickedBtnGroupDel()
{
    const std::string name = Text(IDC_EDIT_GROUPNAME);
    if (name.empty())
        return ShowMsg(599); // "Please input group name to be removed!"
    bool isDefault = false;
    bool found = false;
    // Kept as a copy of the name, not as a pointer into the list, because the lock is released
    // before it is used.
    std::string target;
    {
        qelm::CsLock lock(g_csDevList);
        for (const DevGroupInfo& g : g_lstDevGroupInfo)
            if (name == g.GroupName) {
                found = true;
                isDefault = g.nType == 1;
                break;
            }
        // The devices move to a group that stays.
        for (const DevGroupInfo& g : g_lstDevGroupInfo)
            if (g.nType == 1 && name != g.GroupName) {
                target = g.GroupName;
                break;
            }
        // Fallback when no other group has nType 1: the first group with a different name. With
        // groups A and B, both unmarked, deleting A moves its devices to B. With A alone the
        // target stays empty and the deletion is refused below.
        if (target.empty())
            for (const DevGroupInfo& g : g_lstDevGroupInfo)
                if (name != g.GroupName) {
                    target = g.GroupName;
                    break;
                }
    }
    if (!found)
        return ShowMsg(602); // "The device group to be removed does not exist!"
    // The default group, or the last one, has nowhere to send its devices.
    if (isDefault || target.empty())
        return ShowMsg(1442); // "Not allowed to modify default group."
    const std::string question = LoadResString(600); // "The cameras of the group will be moved to def..."
    if (MessageBoxA(qelm::HandleOf(this), question.c_str(), "Corvane", MB_OKCANCEL | MB_ICONWARNING) != IDOK)
        return;
    {
        qelm::CsLock lock(g_csDevList);
        // Devices are moved and the group is removed under the same lock, so other code that takes
        // it cannot find a device whose group is already gone.
        for (DeviceInfo& d : g_lstDevInfo)
            if (name == d.GroupName)
                qelm::CopyBounded(d.GroupName, sizeof d.GroupName, target);
        g_lstDevGroupInfo.remove_if([&](const DevGroupInfo& g) { return name == g.GroupName; });
    }
    FillGroupCombo();
    DeviceServices()->ReloadDevTrees();
    ShowMsg(601); // "Remove group success!"
    SaveDevInfo();
    // Forgets the deleted group, so that a following rename reports that nothing is selected.
    std::memset(&m_GroupInfo, 0, sizeof m_GroupInfo);
    SetDlgItemText(IDC_EDIT_GROUPNAME, "");
}

// Renames the group last shown, held in m_GroupInfo, to the name in the edit. Because the record
// is found by its old name, m_GroupInfo has to follow the list after a rename.
void CSettingDevInfoDlg::OnBnClickedBtnGroupModify()
{
    if (!m_GroupInfo.GroupName[0])
        return ShowMsg(603); // "Please select device group to be modified!"
    if (std::strcmp(m_GroupInfo.GroupName, "Default") == 0)
        return ShowMsg(1442); // "Not allowed to modify default group."
    const std::string name = Text(IDC_EDIT_GROUPNAME);
    if (name.empty())
        return ShowMsg(604); // "Please input device group name!"
    if (NameHasHash(name))
        return ShowMsg(630); // "can not contain # character"
    const std::string old = m_GroupInfo.GroupName;
    {
        qelm::CsLock lock(g_csDevList);
        DevGroupInfo* record = nullptr;
        // Runs through the whole list even after the record is found, since a later group may
        // already have the new name. An unchanged name matches its own record and is refused as
        // well. Nothing is written until the loop is done, so a refusal leaves both lists as they
        // were.
        for (DevGroupInfo& g : g_lstDevGroupInfo) {
            if (name == g.GroupName)
                return ShowMsg(596); // "The group already exist!"
            if (!record && old == g.GroupName)
                record = &g;
        }
        // Without its group record a rename would only scatter the devices.
        if (!record)
            return ShowMsg(606); // "The device group to be modified does not exist!"
        // Devices refer to their group by name, so they have to change together with the group
        // record, under the same lock.
        for (DeviceInfo& d : g_lstDevInfo)
            if (old == d.GroupName)
                qelm::CopyBounded(d.GroupName, sizeof d.GroupName, name);
        qelm::CopyBounded(record->GroupName, sizeof record->GroupName, name);
    }
    FillGroupCombo();
    DeviceServices()->ReloadDevTrees();
    ShowMsg(605); // "Modify device group success!"
    SaveDevInfo();
    // Lets a second rename start from the new name instead of one that no longer exists.
    qelm::CopyBounded(m_GroupInfo.GroupName, sizeof m_GroupInfo.GroupName, name);
}

// --- look ---------------------------------------------------------------------

void CSettingDevInfoDlg::OnPaint()
{
    QPainter p(this);
    CRect rc;
    GetClientRect(&rc);
    CGdiManger gdi;
    // The relative path is appended directly, so GetAppDir has to end with a separator. The
    // picture is drawn into the whole client rectangle on every paint.
    gdi.DrawImageFile((GetAppDir() + "Images/Pagebk.jpg").c_str(), rc, &p);
}

// Swallows keys that would close the page: a dialog treats Enter as OK and Esc as Cancel. Other
// messages go on to the base class.
BOOL CSettingDevInfoDlg::PreTranslateMessage(MSG* pMsg)
{
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE))
        return TRUE;
    // With Alt held, F4 arrives as a system key message, so the test above does not catch it.
    if (pMsg->message == WM_SYSKEYDOWN && pMsg->wParam == 0x73 /* F4 */)
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}
