// The device maintenance page: controls, rows, version and storage answers,
// and the storage commands of the chosen device.
#include "settings/setting_maint_dlg.h"

#include "settings/maint_answers.h"

#include "controls/journal.h"
#include "core/dev_index.h"
#include "core/devinfo.h"
#include "core/helpers.h"
#include "core/log.h"
#include "devices/dev_tree.h"
#include "media/aux_ptz_events.h"
#include "media/control_wrappers.h"
#include "media/sink_targets.h"
#include "platform/msgbox.h"
#include "platform/sync.h"
#include "res/strings.h"
#include "ui/gdip_button.h"
#include "ui/report_columns.h"
#include "ui/report_ctrl.h"
#include "ui/res_msg_dlg.h"
#include "ui/skin_widgets.h"

#include <QCheckBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>

BEGIN_MESSAGE_MAP(CSettingMaintDlg, CDialog)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_UPGRADE, &CSettingMaintDlg::OnBnClickedBtnUpgrade)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_UPLOAD_CNF, &CSettingMaintDlg::OnBnClickedBtnUploadCnf)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_DOWNLOAD, &CSettingMaintDlg::OnBnClickedBtnDownload)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_RESTART, &CSettingMaintDlg::OnBnClickedBtnRestart)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_RESET, &CSettingMaintDlg::OnBnClickedBtnReset)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_SET_TIME, &CSettingMaintDlg::OnBnClickedBtnSetTime)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_SD1_FORMAT, &CSettingMaintDlg::OnBnClickedBtnSd1Format)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_SD1_UNMOUNT, &CSettingMaintDlg::OnBnClickedBtnSd1Uninstall)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_SD2_FORMAT, &CSettingMaintDlg::OnBnClickedBtnSd2Format)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_SD2_UNMOUNT, &CSettingMaintDlg::OnBnClickedBtnSd2Uninstall)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_SD3_FORMAT, &CSettingMaintDlg::OnBnClickedBtnSd3Format)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_SD3_UNMOUNT, &CSettingMaintDlg::OnBnClickedBtnSd3Uninstall)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_CHECK_ALL, &CSettingMaintDlg::OnBnClickedBtnSelectAll)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_CHECK_INVERT, &CSettingMaintDlg::OnBnClickedBtnInvert)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_BROWSE_FIRMWARE, &CSettingMaintDlg::OnBnClickedBtnBrowseFirmware)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_BROWSE_CONFIG, &CSettingMaintDlg::OnBnClickedBtnBrowseConfig)
    ON_BN_CLICKED(CSettingMaintDlg::IDC_BTN_BROWSE_FOLDER, &CSettingMaintDlg::OnBnClickedBtnBrowseFolder)
    ON_MESSAGE(WM_DEV_CONFIG_RESPONSE, &CSettingMaintDlg::OnDevConfigResponse)
    ON_MESSAGE(WM_STORAGE_FORMAT_RESULT, &CSettingMaintDlg::OnStorageFormatResult)
    ON_MESSAGE(WM_STORAGE_UNMOUNT_RESULT, &CSettingMaintDlg::OnStorageUnmountResult)
    ON_MESSAGE(WM_DEV_TRANSFER_FAILED, &CSettingMaintDlg::OnDevTransferFailed)
END_MESSAGE_MAP()

namespace {

// Chooses the widget class in CreateControls. kSmallButton makes the same class as kButton, but
// OnInitDialog gives it picture 189 instead of 190.
enum Kind { kGroup, kCheck, kStatic, kEdit, kButton, kSmallButton };

// Controls whose width follows the client width W: w < 0 means W + w. The
// path rows' buttons stay at the right edge (x < 0 means W + x), so that a
// narrow page shortens the path fields rather than cutting the buttons.
struct Item {
    Kind kind;
    UINT id;
    unsigned text;
    int x, y, w, h;
};

// With a client width of 781 the firmware path field starts at 115 and is 781 - 289 = 492 wide, so
// it ends at 607. The browse button then runs from 610 to 687 and the upgrade button from 689 to
// 766. A new width for one of the three means new offsets for its neighbours. A text of 0 marks a
// control without a caption.
const Item kItems[] = {
    {kGroup, 1292, 810, 5, 10, -10, 480},
    {kCheck, CSettingMaintDlg::IDC_CHECK_ALL, 585, 20, 23, 50, 30},
    {kCheck, CSettingMaintDlg::IDC_CHECK_INVERT, 586, 75, 23, 50, 30},
    {kGroup, 1293, 811, 10, 270, -20, 60},
    {kStatic, 1294, 812, 20, 290, 90, 23},
    {kEdit, CSettingMaintDlg::IDC_EDIT_FIRMWARE, 0, 115, 290, -289, 23},
    {kButton, CSettingMaintDlg::IDC_BTN_BROWSE_FIRMWARE, 813, -171, 290, 77, 23},
    {kButton, CSettingMaintDlg::IDC_BTN_UPGRADE, 814, -92, 290, 77, 23},
    {kGroup, 1298, 841, 10, 340, -20, 80},
    {kStatic, 1299, 842, 20, 360, 90, 23},
    {kEdit, CSettingMaintDlg::IDC_EDIT_CONFIG, 0, 115, 360, -289, 23},
    {kButton, CSettingMaintDlg::IDC_BTN_BROWSE_CONFIG, 813, -171, 360, 77, 23},
    {kButton, CSettingMaintDlg::IDC_BTN_UPLOAD_CNF, 828, -92, 360, 77, 23},
    {kStatic, 1300, 843, 20, 390, 90, 23},
    {kEdit, CSettingMaintDlg::IDC_EDIT_FOLDER, 0, 115, 390, -289, 23},
    {kButton, CSettingMaintDlg::IDC_BTN_BROWSE_FOLDER, 813, -171, 390, 77, 23},
    {kButton, CSettingMaintDlg::IDC_BTN_DOWNLOAD, 829, -92, 390, 77, 23},
    {kGroup, 1296, 844, 10, 430, -20, 50},
    {kSmallButton, CSettingMaintDlg::IDC_BTN_RESTART, 815, 20, 445, 48, 28},
    {kButton, CSettingMaintDlg::IDC_BTN_RESET, 827, 70, 445, 80, 28},
    {kButton, CSettingMaintDlg::IDC_BTN_SET_TIME, 966, 152, 445, 80, 28},
    {kStatic, CSettingMaintDlg::IDC_STATIC_STORAGE, 522, 10, 495, 500, 20},
};

// The three storage groups, in answer order.
struct StorageIds {
    const char* devName;
    UINT group;
    unsigned title;
    int x;
    UINT total, used, free, percent, format, unmount;
};
// The index is at once the card's place in the storage answer and the argument of StorageCommand.
// devName is the name sent to the device, which for the third group is "usb" although its buttons
// are called SD3.
const StorageIds kStorage[maint::kStorageCards] = {
    {"sd1", 1329, 845, 10, 1332, 1333, 1334, 1342, CSettingMaintDlg::IDC_BTN_SD1_FORMAT,
     CSettingMaintDlg::IDC_BTN_SD1_UNMOUNT},
    {"sd2", 1330, 846, 220, 1335, 1336, 1337, 1347, CSettingMaintDlg::IDC_BTN_SD2_FORMAT,
     CSettingMaintDlg::IDC_BTN_SD2_UNMOUNT},
    {"usb", 1331, 847, 430, 1338, 1339, 1340, 1348, CSettingMaintDlg::IDC_BTN_SD3_FORMAT,
     CSettingMaintDlg::IDC_BTN_SD3_UNMOUNT},
};

// kColIp holds the row's key: RowIp reads the address back from this column to find the row's
// state and device.
enum Col { kColName, kColIp, kColStatus, kColVersion };

// Takes up to three strings, so the format may hold at most three %s; unused arguments are
// ignored. A result over 2047 characters is cut.
std::string Fmt(const char* fmt, const std::string& a, const std::string& b = {}, const std::string& c = {})
{
    char buf[2048];
    std::snprintf(buf, sizeof buf, fmt, a.c_str(), b.c_str(), c.c_str());
    return buf;
}

// A caption wider than its fixed-size button gets a smaller font, so that the
// whole text shows whatever font the machine has.
void FitCaption(QWidget* button, const QString& text, int width)
{
    // Half a point smaller at a time, until the control shows the caption
    // whole as measured in its font and style.
    constexpr qreal kSmallestPt = 6;
    QFont f = button->font();
    // A Qt font set in pixels reports a point size of -1. The real size is taken from QFontInfo
    // first, so that the loop has a number to count down from.
    if (f.pointSizeF() <= 0)
        f.setPointSizeF(QFontInfo(f).pointSizeF());
    button->setFont(f);
    // A 9 point caption goes to 8.5, then 8 and so on, and stops at 6 even if it is still too
    // wide. The font is set before each measurement because the width is measured on the button
    // itself.
    while (qelm::TextWidthNeeded(button, text) > width && f.pointSizeF() - 0.5 >= kSmallestPt) {
        f.setPointSizeF(f.pointSizeF() - 0.5);
        button->setFont(f);
    }
}

} // namespace

CSettingMaintDlg::CSettingMaintDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(pParent != nullptr);
}

CSettingMaintDlg::~CSettingMaintDlg()
{
    // Null when OnInitDialog has not run, which delete accepts.
    delete m_pMsgDlg;
}

void CSettingMaintDlg::CreateControls()
{
    resize(781, 660);
    for (const Item& it : kItems) {
        QWidget* w = nullptr;
        switch (it.kind) {
        case kGroup: w = new CTGroupBox(this); break;
        case kCheck: {
            auto* c = new QCheckBox(this);
            (it.id == IDC_CHECK_ALL ? m_pAll : m_pInvert) = c;
            w = c;
            break;
        }
        case kStatic: w = new CTransparentStatic(this); break;
        case kEdit: w = new QLineEdit(this); break;
        case kButton:
        case kSmallButton: w = new CGdipButton(this); break;
        }
        // The id is how OnInitDialog, Layout and the message map find the control again, as most
        // of these pointers are not kept.
        qelm::SetControlId(w, it.id);
    }
    m_pList = new CReportCtrl(this);
    qelm::SetControlId(m_pList, IDC_LIST_DEVICE);
    for (const StorageIds& s : kStorage) {
        // The Qt parent owns these widgets, so no pointer has to be stored or deleted.
        qelm::SetControlId(new CTGroupBox(this), s.group);
        for (UINT id : {s.total, s.used, s.free, s.percent})
            qelm::SetControlId(new CTransparentStatic(this), id);
        for (UINT id : {s.format, s.unmount})
            qelm::SetControlId(new CGdipButton(this), id);
    }
    // The list and the heading sit above the group boxes they are drawn in.
    m_pList->raise();
    m_pAll->raise();
    m_pInvert->raise();
}

BOOL CSettingMaintDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // A second initialisation keeps the existing message window instead of leaking it.
    if (!m_pMsgDlg) {
        m_pMsgDlg = new CResMsgDlg(this);
        m_pMsgDlg->Create(CResMsgDlg::IDD, this);
    }
    for (const Item& it : kItems) {
        // The path fields have no string and stay empty.
        if (!it.text)
            continue;
        if (auto* b = GetDlgItemT<CGdipButton>(it.id)) {
            b->LoadImageResource(it.kind == kSmallButton ? 189 : 190, "PNG");
            b->SetFaceWidens(true); // the picture's ends at the button's, whatever its size
            b->SetButtonText(LoadResString(it.text).c_str());
            FitCaption(b, QString::fromStdString(LoadResString(it.text)), it.w);
        } else if (auto* g = GetDlgItemT<QGroupBox>(it.id)) {
            // "&" in a title is text, not a mnemonic.
            g->setTitle(QString::fromStdString(LoadResString(it.text)).replace("&", "&&"));
        } else {
            SetDlgItemText(it.id, LoadResString(it.text).c_str());
            if (auto* c = GetDlgItemT<QCheckBox>(it.id)) {
                // The measure counts the box and its gap.
                FitCaption(c, QString::fromStdString(LoadResString(it.text)), it.w);
            }
        }
    }
    for (const StorageIds& s : kStorage) {
        GetDlgItemT<QGroupBox>(s.group)->setTitle(QString::fromStdString(LoadResString(s.title)));
        for (UINT id : {s.format, s.unmount}) {
            auto* b = GetDlgItemT<CGdipButton>(id);
            b->LoadImageResource(190, "PNG");
            b->SetFaceWidens(true);
            b->SetButtonText(LoadResString(id == s.format ? 853 : 854).c_str());
            // 77 is the width that Layout gives these buttons; change both together, or captions
            // are fitted to the wrong size.
            FitCaption(b, QString::fromStdString(LoadResString(id == s.format ? 853 : 854)), 77);
        }
    }
    // Also disables the format and unmount buttons, as no device is chosen yet.
    ResetStorageArea();
    SetDlgItemText(IDC_STATIC_STORAGE, LoadResString(522).c_str()); // "Please select device from device list in the..."
    for (UINT id : {UINT(IDC_EDIT_FIRMWARE), UINT(IDC_EDIT_CONFIG), UINT(IDC_EDIT_FOLDER)})
        GetDlgItemT<QLineEdit>(id)->setMaxLength(1024);

    m_pList->SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
    m_pList->SetGridLines(TRUE);
    m_pList->SetCheckboxMode(1);
    m_pList->m_bAllowSort = TRUE;
    // The lower bound of 40 keeps the column widths positive on a very narrow page. At 781 wide, w
    // is 741, three columns get 185 and the version column 335.
    const int w = std::max(width() - 40, 40);
    m_pList->InsertColumn(kColName, LoadResString(816).c_str(), LVCFMT_LEFT, w / 4); // "Device Name"
    m_pList->InsertColumn(kColIp, LoadResString(817).c_str(), LVCFMT_LEFT, w / 4); // "IP Address"
    m_pList->InsertColumn(kColStatus, LoadResString(818).c_str(), LVCFMT_LEFT, w / 4); // "Statues"
    m_pList->InsertColumn(kColVersion, LoadResString(819).c_str(), LVCFMT_LEFT, w / 4 + 150); // "File System Version"
    // Set only now because Layout needs the list and its columns. Size messages that arrive
    // earlier call Layout too and return at its first test, which is why it is called by hand on
    // the next line.
    m_bInitialised = 1;
    Layout(width());
    return TRUE;
}

void CSettingMaintDlg::Layout(int W)
{
    if (!m_bInitialised)
        return;
    // Only widths that follow the client width are held to at least 40: the firmware field reaches
    // that limit once W falls below 329.
    for (const Item& it : kItems)
        if (QWidget* w = GetDlgItem(it.id))
            w->setGeometry(it.x < 0 ? W + it.x : it.x, it.y, it.w < 0 ? std::max(W + it.w, 40) : it.w, it.h);
    m_pList->setGeometry(20, 60, W - 40, 200);
    // Comes after the list has its new geometry, since the column is fitted to the room the list
    // then has.
    reportcols::FitColumnToRoom(m_pList, kColVersion);
    // The storage groups do not follow W. They are 200 wide at 10, 220 and 430, so the last one
    // ends at 630.
    for (const StorageIds& s : kStorage) {
        GetDlgItem(s.group)->setGeometry(s.x, 515, 200, 150);
        GetDlgItem(s.total)->setGeometry(s.x + 5, 530, 180, 22);
        // As wide as the total line, so that sizes in MB fit whatever the font.
        GetDlgItem(s.used)->setGeometry(s.x + 5, 555, 180, 22);
        GetDlgItem(s.free)->setGeometry(s.x + 5, 580, 180, 22);
        GetDlgItem(s.percent)->setGeometry(s.x + 5, 605, 180, 22);
        GetDlgItem(s.format)->setGeometry(s.x + 20, 630, 77, 22);
        GetDlgItem(s.unmount)->setGeometry(s.x + 117, 630, 77, 22);
    }
}

void CSettingMaintDlg::OnSize(UINT nType, int cx, int cy)
{
    CDialog::OnSize(nType, cx, cy);
    Layout(cx);
}

void CSettingMaintDlg::OnPaint()
{
    QPainter p(this);
    CRect rc;
    GetClientRect(&rc);
    m_gdi.DrawImageFile((GetAppDir() + "Images/Pagebk.jpg").c_str(), rc, &p);
}

// Enter and Escape stop here. Standard dialog handling would turn them into OK and Cancel and
// close a page that is meant to stay.
BOOL CSettingMaintDlg::PreTranslateMessage(MSG* pMsg)
{
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE))
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

void CSettingMaintDlg::ShowMsgText(const std::string& text)
{
    // Before OnInitDialog there is no message window, and the text is dropped.
    if (m_pMsgDlg)
        m_pMsgDlg->ShowMsg(text.c_str(), CResMsgDlg::MODE_INFO);
}

void CSettingMaintDlg::ShowMsgId(unsigned id)
{
    ShowMsgText(LoadResString(id));
}

// --- devices --------------------------------------------------------------------------

CSettingMaintDlg::DevRef CSettingMaintDlg::RefOf(const DeviceInfo& d)
{
    // Copies what the page needs out of the record, so that the result can be used after the list
    // lock is released. The caller must hold g_csDevList while this runs.
    DevRef ref;
    ref.found = true;
    ref.auxPtzId = d.AuxPtzId;
    ref.online = d.Online;
    // Without a driver of its own the device uses the shared one. That may be null as well, which
    // Send checks.
    ref.ctrl = d.pAuxPtzCtrl ? d.pAuxPtzCtrl : g_pAuxPtzCtrl;
    ref.name = d.DevName;
    ref.ip = d.IPAddr;
    return ref;
}

CSettingMaintDlg::DevRef CSettingMaintDlg::FindDev(const std::function<bool(const DeviceInfo&)>& match)
{
    // The lock is held while match runs, so match should stay short. The first record that fits
    // wins, and a copy leaves the function, not a pointer into the list.
    qelm::CsLock lock(g_csDevList);
    for (const DeviceInfo& d : g_lstDevInfo)
        if (match(d))
            return RefOf(d);
    return {};
}

CSettingMaintDlg::DevRef CSettingMaintDlg::FindDevByIp(const std::string& ip)
{
    return FindDev([&](const DeviceInfo& d) { return ip == d.IPAddr; });
}

CSettingMaintDlg::DevRef CSettingMaintDlg::FindOnlineByAuxPtzId(int32_t auxPtzId)
{
    // Every camera of a site answers the version request at log-in.
    qelm::CsLock lock(g_csDevList);
    for (const DeviceInfo* d : DevIndex().ByAuxPtzId(auxPtzId))
        if (d->Online != 0)
            return RefOf(*d);
    return {};
}

CSettingMaintDlg::DevRef CSettingMaintDlg::CurrentDevice() const
{
    if (m_curIp.empty())
        return {};
    // Both the address and the id must still fit. If the record at that address has since been
    // given another id, nothing is found and StorageCommand sends nothing.
    return FindDev([this](const DeviceInfo& d) { return m_curIp == d.IPAddr && d.AuxPtzId == m_curAuxPtzId; });
}

// The one way out to a device for this page. It returns -1 without a call when the device or its
// driver is missing, else the driver's result, where OnRestartDev takes 0 as sent. The codes used
// here are 1012 for the version, 1014 for storage, 1007 for a restart, 1017 for a format and 1018
// for an unmount.
int CSettingMaintDlg::Send(const DevRef& dev, int32_t code, const std::string& xml)
{
    if (!dev.found || !dev.ctrl)
        return -1;
    return dev.ctrl->WriteAUXStringEx(dev.auxPtzId, "SYSTEM_CONTROL_MESSAGE", code, 0, xml.c_str());
}

// --- rows -------------------------------------------------------------------------------

int CSettingMaintDlg::FindRowByIp(const char* ip) const
{
    if (!ip || !m_pList)
        return -1;
    // The map is keyed by address, so an address has at most one row, even when several records
    // share it.
    auto it = m_rowItems.find(ip);
    // Rows move when the list is sorted; the item stays the same.
    return it == m_rowItems.end() ? -1 : m_pList->indexOfTopLevelItem(it->second);
}

std::string CSettingMaintDlg::RowIp(int row) const
{
    return m_pList->GetItemText(row, kColIp);
}

CSettingMaintDlg::RowState CSettingMaintDlg::StateOf(const char* ip) const
{
    // An address without an entry counts as Idle, and null is looked up as an empty address.
    auto it = m_rowState.find(ip ? ip : "");
    return it == m_rowState.end() ? RowState::Idle : it->second;
}

// Changes the text and the state together. The state is stored under the address read from the
// row, so the address column must be filled before this is called.
void CSettingMaintDlg::SetRowStatus(int row, const std::string& text, RowState state)
{
    m_pList->SetItemText(row, kColStatus, text.c_str());
    SetRowState(RowIp(row), state);
    // Every status a row shows, however briefly (a progress shown for a second).
    qelm::Journal::Event("CSettingMaintDlg::RowStatus", {RowIp(row), text});
}

void CSettingMaintDlg::SetRowStatusId(int row, unsigned id, RowState state)
{
    SetRowStatus(row, LoadResString(id), state);
}

// The upload and the upgrade that follows share one counter, because either keeps the firmware
// flag set. Idle and Rebooting both count as None, which RecomputeFlags does not read.
CSettingMaintDlg::Busy CSettingMaintDlg::BusyOf(RowState state)
{
    switch (state) {
    case RowState::FirmwareUpload:
    case RowState::Upgrading: return Busy::Firmware;
    case RowState::ConfigUpload: return Busy::Upload;
    case RowState::ConfigDownload: return Busy::Download;
    default: return Busy::None;
    }
}

void CSettingMaintDlg::SetRowState(const std::string& ip, RowState state)
{
    // try_emplace leaves an existing entry alone, so the old state is still there to be taken off
    // its counter. A row going from ConfigUpload to Idle lowers Upload by one and raises None by
    // one; a new address only raises. The counters stay right only while m_rowState is changed
    // through here and DropRowState.
    auto [it, added] = m_rowState.try_emplace(ip, state);
    if (!added) {
        --m_busyRows[size_t(BusyOf(it->second))];
        it->second = state;
    }
    ++m_busyRows[size_t(BusyOf(state))];
}

void CSettingMaintDlg::DropRowState(const std::string& ip)
{
    auto it = m_rowState.find(ip);
    if (it == m_rowState.end())
        return;
    // The counter is lowered first, because the state is gone once the entry is erased.
    --m_busyRows[size_t(BusyOf(it->second))];
    m_rowState.erase(it);
}

void CSettingMaintDlg::RecomputeFlags()
{
    // Counted as rows change: a site's rows go one by one when its cameras
    // go off line, and each must not read every other row.
    m_bFirmware = m_busyRows[size_t(Busy::Firmware)] > 0;
    m_bUpload = m_busyRows[size_t(Busy::Upload)] > 0;
    m_bDownload = m_busyRows[size_t(Busy::Download)] > 0;
}

void CSettingMaintDlg::RemoveDeviceRow(const char* ip)
{
    const int row = FindRowByIp(ip);
    if (row < 0)
        return;
    // The item must leave m_rowItems along with the row, or a later lookup would use a pointer to
    // a deleted item. State and reboot ticks go too, so that a device returning at this address
    // starts afresh.
    m_pList->DeleteItem(row);
    m_rowItems.erase(ip);
    DropRowState(ip);
    m_rebootTicks.erase(ip);
    RecomputeFlags();
}

void CSettingMaintDlg::UpdateDeviceName(const DeviceInfo* device)
{
    if (!device)
        return;
    const int row = FindRowByIp(device->IPAddr);
    if (row >= 0)
        m_pList->SetItemText(row, kColName, device->DevName);
}

// --- answers ------------------------------------------------------------------------------

LRESULT CSettingMaintDlg::OnDevConfigResponse(WPARAM wParam, LPARAM lParam)
{
    const int32_t code = int32_t(intptr_t(wParam));
    switch (code) {
    case 1012:
    case 1014: {
        // For these two codes lParam is a heap block that this handler owns, and the unique_ptr
        // frees it however the case ends. For the codes below lParam is a plain device id and must
        // not be treated as a pointer.
        std::unique_ptr<DevConfigResponse> block(reinterpret_cast<DevConfigResponse*>(lParam));
        if (!block)
            return 0;
        if (code == 1012)
            OnDispDevInfo(block->auxPtzId, block->code, block->text);
        else
            OnDispStorageInfo(block->text);
        break;
    }
    // 1002 makes the page send the restart command 1007. A 1007 arriving here is the refusal of
    // such a command, as 1005 is for the time.
    case 1002: OnRestartDev(int32_t(lParam)); break;
    case 20001: OnUpgradeAnswer(int32_t(lParam), true); break;
    case 20002: OnUpgradeAnswer(int32_t(lParam), false); break;
    case 1005: OnCommandRefused(int32_t(lParam), kTimeRefused); break;
    case 1007: OnCommandRefused(int32_t(lParam), kRebootRefused); break;
    default: break;
    }
    return 0;
}

void CSettingMaintDlg::AskVersionAgain(const DevRef& dev)
{
    // A new id starts at 0. The count lasts until a version arrives or ShowDeviceInfo clears it,
    // so a device that keeps sending empty answers is not asked without end.
    int& tries = m_versionRetries[dev.auxPtzId];
    if (tries >= kVersionRetries)
        return;
    ++tries;
    Send(dev, 1012, "");
}

void CSettingMaintDlg::OnDispDevInfo(int32_t auxPtzId, int32_t code, const char* text)
{
    const DevRef dev = FindOnlineByAuxPtzId(auxPtzId);
    // An answer for an id with no record on line is dropped and makes no row.
    if (!dev.found)
        return;
    int row = FindRowByIp(dev.ip.c_str());
    if (row < 0) {
        row = m_pList->InsertItem(0, dev.name.c_str());
        // The item is kept rather than the index, which changes as soon as another row is inserted
        // above it or the list is sorted.
        m_rowItems[dev.ip] = m_pList->topLevelItem(row);
        m_pList->SetItemText(row, kColIp, dev.ip.c_str());
        m_pList->SetItemText(row, kColStatus, "");
        SetRowState(dev.ip, RowState::Idle);
    } else if (StateOf(dev.ip.c_str()) == RowState::Rebooting) {
        // An answer of any kind shows that the device is back. The restart therefore ends here,
        // before the result code is looked at, so even a refused version request ends it.
        SetRowStatus(row, "", RowState::Idle);
        m_rebootTicks.erase(dev.ip);
    }
    if (CAuxPTZEvents::ResultOf(code) != 0) {
        // A device without a version to give (an RTSP camera has no
        // maintenance channel): asking again would be refused just the same.
        QLOG_REPEATED(("maint-version " + dev.ip).c_str(), 6,
                      "DevName=%s refused the version request.",
                      dev.name.c_str());
        return;
    }

    const maint::VersionAnswer answer = maint::ReadVersionAnswer(text);
    if (!answer.parsed) {
        // text as the system gives it
        WriteLog(kLogInfo, "CSettingMaintDlg::OnDispDevInfo: Parse system version info file failed. ResStr=%s",
                 text ? text : "");
        // text as the system gives it
        WriteLog(kLogInfo, "CSettingMaintDlg::OnDispDevInfo(): DevName=%s, get the file system version is empty, try again.",
                 dev.name.c_str());
        AskVersionAgain(dev);
        return;
    }
    // Readable text with another root is not asked for again, unlike unreadable text or an empty
    // version.
    if (!answer.known)
        return;
    const std::string& version = answer.version;
    // Written even when empty, so an outdated version does not stay in the row while the device is
    // asked again.
    m_pList->SetItemText(row, kColVersion, version.c_str());
    if (version.empty()) {
        // text as the system gives it
        WriteLog(kLogInfo, "CSettingMaintDlg::OnDispDevInfo(): DevName=%s, get the file system version is empty, try again.",
                 dev.name.c_str());
        AskVersionAgain(dev);
        return;
    }
    // A good answer gives the device its full number of retries for the next time.
    m_versionRetries.erase(auxPtzId);
    if (IsV4Version(version)) {
        // The mark goes into the list's own record, not into the copy in dev, so the lock is taken
        // again. The loop stops at the first record on line.
        qelm::CsLock lock(g_csDevList);
        for (DeviceInfo* d : DevIndex().ByAuxPtzId(auxPtzId))
            if (d->Online != 0) {
                d->V4Device = 1;
                break;
            }
    }
}

bool CSettingMaintDlg::IsV4Version(const std::string& version)
{
    // "V4.1" and "v4" pass, "4.1" and "V" do not. The length is tested first so that the second
    // character exists.
    return version.size() >= 2 && (version[0] == 'V' || version[0] == 'v') && version[1] == '4';
}

// Turns a device id into row numbers in three steps: collect the distinct addresses of its
// records, keep those whose first record in the list carries this id, then look up their rows.
// Addresses without a row are left out, and the result is in ascending order.
std::vector<int> CSettingMaintDlg::RowsOfSession(int32_t auxPtzId) const
{
    std::set<std::string> addrs;
    {
        // The braces release the list before FindDevByIp takes the same lock for each address.
        qelm::CsLock lock(g_csDevList);
        for (const DeviceInfo* d : DevIndex().ByAuxPtzId(auxPtzId))
            addrs.insert(d->IPAddr);
    }
    std::vector<int> rows;
    for (const std::string& ip : addrs) {
        // A row stands for the first record with its address.
        if (FindDevByIp(ip).auxPtzId != auxPtzId)
            continue;
        const int row = FindRowByIp(ip.c_str());
        if (row >= 0)
            rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CSettingMaintDlg::OnRestartDev(int32_t auxPtzId)
{
    for (int i : RowsOfSession(auxPtzId)) {
        const DevRef dev = FindDevByIp(RowIp(i));
        // text as the system gives it
        WriteLog(kLogInfo, "CSettingMaintDlg::OnRestartDev: DevName=%s, begin restart device.", dev.name.c_str());
        // The row turns to Rebooting only when the command went out; otherwise it keeps the status
        // it had.
        if (Send(dev, 1007, "") == 0)
            WatchReboot(i);
    }
}

void CSettingMaintDlg::OnUpgradeAnswer(int32_t auxPtzId, bool ok)
{
    for (int i : RowsOfSession(auxPtzId)) {
        // The device goes on to reboot with its new firmware; the row comes
        // back with the new version when it logs in again.
        if (ok)
            SetRowStatus(i, "", RowState::Idle);
        else
            SetRowStatusId(i, 868, RowState::Idle);
    }
    // The counters were already adjusted row by row, so deriving the flags once after the loop is
    // enough.
    RecomputeFlags();
}

void CSettingMaintDlg::OnCommandRefused(int32_t auxPtzId, unsigned textId)
{
    for (int i : RowsOfSession(auxPtzId)) {
        SetRowStatusId(i, textId, RowState::Idle);
        // Ends the wait at once instead of leaving the entry for PollReboots to drop at its next
        // tick.
        m_rebootTicks.erase(RowIp(i));
    }
}

void CSettingMaintDlg::WatchReboot(int row)
{
    SetRowStatusId(row, 923, RowState::Rebooting);
    // Starting from 0 also restarts the wait for a row already being watched. One timer serves all
    // watched rows, each with its own count.
    m_rebootTicks[RowIp(row)] = 0;
    SetTimer(kTimerReboot, kRebootPollMs);
}

void CSettingMaintDlg::PollReboots()
{
    for (int i = 0; i < m_pList->GetItemCount(); ++i) {
        const std::string ip = RowIp(i);
        auto it = m_rebootTicks.find(ip);
        if (it == m_rebootTicks.end())
            continue;
        // Something else has changed the row's state since, so the watch ends without touching the
        // status.
        if (StateOf(ip.c_str()) != RowState::Rebooting) {
            m_rebootTicks.erase(it);
            continue;
        }
        // Counts polls, not time: the wait lasts about kRebootLastTick times kRebootPollMs. The
        // limit is tested before the request, so the last tick gives up rather than asks once
        // more.
        const int tick = ++it->second;
        if (tick >= kRebootLastTick) {
            QLOG(kLogError, "%s did not come back after the restart.", ip.c_str());
            SetRowStatusId(i, kRebootRefused, RowState::Idle);
            m_rebootTicks.erase(it);
            continue;
        }
        const DevRef dev = FindDevByIp(ip);
        // The first polls send nothing. A request answered before the device has gone down would
        // end the watch while the restart is still to come.
        if (tick >= kRebootFirstAsk && dev.found && dev.online == 1)
            Send(dev, 1012, "");  // its answer ends the restart (OnDispDevInfo)
    }
    // The timer runs while at least one row is watched; WatchReboot starts it again.
    if (m_rebootTicks.empty())
        KillTimer(kTimerReboot);
}

LRESULT CSettingMaintDlg::OnDevTransferFailed(WPARAM wParam, LPARAM lParam)
{
    const int32_t auxPtzId = int32_t(intptr_t(wParam));
    const int32_t type = int32_t(lParam);
    // 15 concerns the two upload states and 17 the download; other transfer types leave the rows
    // alone.
    if (type != 15 && type != 17)
        return 0;
    for (int i = 0; i < m_pList->GetItemCount(); ++i) {
        const DevRef dev = FindDevByIp(RowIp(i));
        if (!dev.found || dev.auxPtzId != auxPtzId)
            continue;
        // The state must fit the failed transfer, so a late failure does not overwrite the status
        // of a row that has moved on. A type 17 failure, for example, leaves a Rebooting row as it
        // is.
        const RowState state = StateOf(RowIp(i).c_str());
        if (type == 15 && (state == RowState::FirmwareUpload || state == RowState::ConfigUpload))
            SetRowStatusId(i, 826, RowState::Idle);
        else if (type == 17 && state == RowState::ConfigDownload)
            SetRowStatusId(i, 839, RowState::Idle);
    }
    return 0;
}

// --- the chosen device and its storage -------------------------------------------------------

void CSettingMaintDlg::ShowDeviceInfo(DeviceInfo* device)
{
    if (!device)
        return;
    DevRef dev;
    {
        // The fields are read under the lock because other threads change the list. Everything
        // after this block works on the copy, and the pointer is not used again.
        qelm::CsLock lock(g_csDevList);
        dev.found = true;
        dev.auxPtzId = device->AuxPtzId;
        dev.online = device->Online;
        dev.ctrl = device->pAuxPtzCtrl ? device->pAuxPtzCtrl : g_pAuxPtzCtrl;
        dev.name = device->DevName;
        dev.ip = device->IPAddr;
    }
    if (dev.online == 0) {
        ShowMsgId(821); // "The device offline,can't do the operation!"
        return;
    }
    // The choice is remembered as address and id instead of a pointer, because the record can
    // leave the list. CurrentDevice searches for it anew each time. An off-line device returns
    // above and leaves the former choice in place.
    m_curIp = dev.ip;
    m_curAuxPtzId = dev.auxPtzId;
    m_curName = dev.name;
    // Choosing a device by hand gives it a new set of version retries.
    m_versionRetries.erase(dev.auxPtzId);
    Send(dev, 1012, "");
    // While a format or unmount is running, the heading and the disabled buttons belong to that
    // command and stay. When it ends, StorageResult asks for the storage of whichever device is
    // chosen by then.
    if (m_bFormat || m_bUnmount)
        return;
    RequestStorage(dev);
    SetStorageHeading(dev.name, 0);
    ResetStorageArea();
    EnableStorageButtons(false);
    update();
}

void CSettingMaintDlg::RequestStorage(const DevRef& dev)
{
    Send(dev, 1014, "");
}

// A suffix of 0 gives only the caption and the name, as in "Device Name:Cam1". Any other id adds
// its string after three spaces, which is how a running format or unmount is shown.
void CSettingMaintDlg::SetStorageHeading(const std::string& name, unsigned suffixId)
{
    // "Device Name"
    const std::string text = suffixId ? Fmt("%s:%s   %s", LoadResString(521), name, LoadResString(suffixId))
                                      : Fmt("%s:%s", LoadResString(521), name); // "Device Name"
    SetDlgItemText(IDC_STATIC_STORAGE, text.c_str());
}

void CSettingMaintDlg::ResetStorageArea()
{
    for (const StorageIds& s : kStorage) {
        SetDlgItemText(s.total, Fmt("%s :", LoadResString(848)).c_str()); // "Total space"
        SetDlgItemText(s.used, Fmt("%s :", LoadResString(849)).c_str()); // "Used space"
        SetDlgItemText(s.free, Fmt("%s :", LoadResString(852)).c_str()); // "Free space"
        SetDlgItemText(s.percent, Fmt("%s :", LoadResString(925)).c_str()); // "Percent"
    }
    EnableStorageButtons(false);
}

// Switches the buttons of all three groups together. OnDispStorageInfo later sets them one by one
// from what each card reports.
void CSettingMaintDlg::EnableStorageButtons(bool on)
{
    for (const StorageIds& s : kStorage)
        for (UINT id : {s.format, s.unmount})
            GetDlgItem(id)->setEnabled(on);
}

void CSettingMaintDlg::OnDispStorageInfo(const char* text)
{
    const maint::StorageAnswer answer = maint::ReadStorageAnswer(text);
    // Unlike the version, an unreadable storage answer is not asked for again; the area stays as
    // it is.
    if (!answer.parsed) {
        QLOG(kLogInfo, "Parse storage info failed. ResStr=%s", text ? text : "");
        return;
    }
    if (!answer.known)
        return;
    // Card k fills group k. The reader returns at most kStorageCards cards, the size of kStorage,
    // so the index stays in range. With fewer cards the remaining groups keep their text and
    // button state.
    for (size_t k = 0; k < answer.cards.size(); ++k) {
        const StorageIds& s = kStorage[k];
        const maint::StorageCard& card = answer.cards[k];
        const std::string& total = card.total;
        // atoi gives 0 for an empty text, so a card without the attribute counts as not mounted.
        const int isMounted = std::atoi(card.mounted.c_str());
        SetDlgItemText(s.total, (isMounted != 0 ? Fmt("%s : %s(MB)", LoadResString(848), total) // "Total space"
                                                // "Total space", "Unmount"
                                                : Fmt("%s : %s(MB)%s", LoadResString(848), total, LoadResString(924)))
                                    .c_str());
        SetDlgItemText(s.used, Fmt("%s : %s(MB)", LoadResString(849), card.used).c_str()); // "Used space"
        SetDlgItemText(s.free, Fmt("%s : %s(MB)", LoadResString(852), card.free).c_str()); // "Free space"
        // The percent sign is added after Fmt, since a lone % inside the format would start a
        // conversion.
        SetDlgItemText(s.percent, (Fmt("%s : %s", LoadResString(925), card.percent) + "%").c_str()); // "Percent"
        // A card that is not mounted but reports a size can still be formatted: Mounted 0 with
        // Total 30000 enables format and not unmount, and with Total 0 both stay disabled.
        GetDlgItem(s.format)->setEnabled(isMounted > 0 || std::atoi(total.c_str()) != 0);
        GetDlgItem(s.unmount)->setEnabled(isMounted > 0);
    }
    update();
}

void CSettingMaintDlg::StorageCommand(int index, bool format)
{
    // Taken before the question is asked and used unchanged after it, so the command goes to the
    // device that was chosen when the button was pressed.
    const DevRef dev = CurrentDevice();
    if (!dev.found)
        return;
    const StorageIds& s = kStorage[index];
    // An answer other than Yes leaves here, before anything is sent or changed.
    if (MessageBoxA(m_hWnd, LoadResString(format ? 928 : 927).c_str(), g_strTitle.c_str(),
                    MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    // These names serve only the log; the device is sent s.devName.
    const char* sd = index == 0 ? "Sd1" : index == 1 ? "Sd2" : "Sd3";
    const char* card = index == 0 ? "sd1" : index == 1 ? "sd2" : "sd3";
    if (format)
        // text as the system gives it
        WriteLog(kLogInfo, "CSettingMaintDlg::OnBnClickedBtn%sFormat: DevName=%s, begin format %s card.", sd,
                 dev.name.c_str(), card);
    else
        // text as the system gives it
        WriteLog(kLogInfo, "CSettingMaintDlg::OnBnClickedBtn%sUninstall: DevName=%s, begin unmount %s card.", sd,
                 dev.name.c_str(), card);
    Send(dev, format ? 1017 : 1018, StorageRequestXml(s.devName));
    // From here until StorageResult the heading names the running command, its flag is 1 and the
    // buttons are disabled, so a second storage command cannot be started from them meanwhile.
    SetStorageHeading(dev.name, format ? 933 : 934);
    (format ? m_bFormat : m_bUnmount) = 1;
    EnableStorageButtons(false);
    SetTimer(kTimerStorage, kStorageTimeoutMs);
}

// The name is put between the quotes unescaped, so it must not contain quotes or other XML special
// characters; StorageCommand passes the fixed names of kStorage. Null gives an empty value.
std::string CSettingMaintDlg::StorageRequestXml(const char* devName)
{
    return std::string("<REQUEST_PARAM DevName = \"") + (devName ? devName : "") + "\" />";
}

// The number is the index into kStorage, so the Sd3 pair below acts on the USB group.
void CSettingMaintDlg::OnBnClickedBtnSd1Format() { StorageCommand(0, true); }
void CSettingMaintDlg::OnBnClickedBtnSd1Uninstall() { StorageCommand(0, false); }
void CSettingMaintDlg::OnBnClickedBtnSd2Format() { StorageCommand(1, true); }
void CSettingMaintDlg::OnBnClickedBtnSd2Uninstall() { StorageCommand(1, false); }
void CSettingMaintDlg::OnBnClickedBtnSd3Format() { StorageCommand(2, true); }
void CSettingMaintDlg::OnBnClickedBtnSd3Uninstall() { StorageCommand(2, false); }

// Ends the wait begun by StorageCommand. Asking for the storage again brings the sizes after the
// change, and that answer enables the buttons. If the chosen device can no longer be found, the
// message is still shown and the flag still cleared.
void CSettingMaintDlg::StorageResult(bool format, int result)
{
    const DevRef dev = CurrentDevice();
    if (dev.found) {
        RequestStorage(dev);
        SetStorageHeading(dev.name, 0);
    }
    // A result of 0 is success, with strings 929 for format and 930 for unmount; any other value
    // shows 931 or 932.
    ShowMsgId(format ? (result == 0 ? 929 : 931) : (result == 0 ? 930 : 932));
    (format ? m_bFormat : m_bUnmount) = 0;
}

LRESULT CSettingMaintDlg::OnStorageFormatResult(WPARAM wParam, LPARAM)
{
    StorageResult(true, int(intptr_t(wParam)));
    return 0;
}

LRESULT CSettingMaintDlg::OnStorageUnmountResult(WPARAM wParam, LPARAM)
{
    StorageResult(false, int(intptr_t(wParam)));
    return 0;
}

// --- check boxes and browsing --------------------------------------------------------------

void CSettingMaintDlg::OnBnClickedBtnSelectAll()
{
    // The two boxes exclude each other. In Qt, setChecked raises no click, so clearing the other
    // box does not run its handler. Unticking this box unticks all rows.
    m_pInvert->setChecked(false);
    const BOOL on = m_pAll->isChecked();
    for (int i = 0; i < m_pList->GetItemCount(); ++i)
        m_pList->SetCheck(i, on);
}

void CSettingMaintDlg::OnBnClickedBtnInvert()
{
    m_pAll->setChecked(false);
    // Only ticking inverts the rows; unticking leaves them alone. A second inversion therefore
    // takes two more clicks.
    if (!m_pInvert->isChecked())
        return;
    for (int i = 0; i < m_pList->GetItemCount(); ++i)
        m_pList->SetCheck(i, !m_pList->GetCheck(i));
}

void CSettingMaintDlg::OnBnClickedBtnBrowseFirmware()
{
    // A cancelled dialog returns an empty string, and the field then keeps its former path. The
    // same holds for the two browse handlers below.
    const QString f = QFileDialog::getOpenFileName(this, QString(), QString(), "File(*.bin);;All Files(*.*)");
    if (!f.isEmpty())
        SetDlgItemText(IDC_EDIT_FIRMWARE, f.toStdString().c_str());
}

void CSettingMaintDlg::OnBnClickedBtnBrowseConfig()
{
    const QString f = QFileDialog::getOpenFileName(this, QString(), QString(), "File(*.xml);;All Files(*.*)");
    if (!f.isEmpty())
        SetDlgItemText(IDC_EDIT_CONFIG, f.toStdString().c_str());
}

void CSettingMaintDlg::OnBnClickedBtnBrowseFolder()
{
    // "Selected Path:"
    const QString dir = QFileDialog::getExistingDirectory(this, QString::fromStdString(LoadResString(776)), QString(),
                                                          QFileDialog::ShowDirsOnly);
    if (!dir.isEmpty())
        SetDlgItemText(IDC_EDIT_FOLDER, dir.toStdString().c_str());
}
