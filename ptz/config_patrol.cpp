// The patrol page: targets, the point list, the add-patrol dialog and the
// one-tour saves into PatrolInfo.xml.
#include "ptz/config_patrol.h"

#include "core/config_store.h"
#include "core/devinfo.h"
#include "core/log.h"
#include "mainwnd/ipc_client_dlg.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "ptz/add_patrol_dlg.h"
#include "res/strings.h"
#include "ui/report_columns.h"
#include "ui/report_ctrl.h"
#include "ui/res_msg_dlg.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>

#include <cstdio>
#include <cstring>
#include <memory>

// Runs a two-tab page that edits one target's patrol points at a time. A target is a local pane on
// tab 0 or a decoder on tab 1, and its name is the key that finds its tour in m_lstPatrol.
// Choosing a target copies its tour into the rows of m_pPointList; the add and modify dialogs and
// the delete button change only those rows. SavePatrolInfo turns the rows back into a tour,
// replaces the one in the list and then updates the file. OnInitDialog has to load the tours and
// record the target list's rectangle before the first tab is shown.
BEGIN_MESSAGE_MAP(CConfigPatrol, CDialog)
    ON_BN_CLICKED(CConfigPatrol::IDC_BTN_ADD, &CConfigPatrol::OnBnClickedAdd)
    ON_BN_CLICKED(CConfigPatrol::IDC_BTN_DELETE, &CConfigPatrol::OnBnClickedDelete)
    ON_BN_CLICKED(CConfigPatrol::IDC_BTN_MODIFY, &CConfigPatrol::OnBnClickedModify)
    ON_BN_CLICKED(CConfigPatrol::IDC_BTN_SAVE, &CConfigPatrol::OnBnClickedSave)
END_MESSAGE_MAP()

namespace {

// Template 236 in pixels.
struct PatrolPlace {
    UINT id;
    int x, y, w, h;
};
constexpr PatrolPlace kPatrolLayout[] = {
    {CConfigPatrol::IDC_TAB, 10, 8, 660, 26},
    {CConfigPatrol::IDC_STATIC_TARGET, 10, 44, 190, 20},
    {CConfigPatrol::IDC_RADIO_SCREEN, 10, 66, 95, 20},
    {CConfigPatrol::IDC_RADIO_SCREEN_EX1, 105, 66, 95, 20},
    {CConfigPatrol::IDC_RADIO_SCREEN_EX2, 10, 88, 95, 20},
    {CConfigPatrol::IDC_RADIO_SCREEN_EX3, 105, 88, 95, 20},
    {CConfigPatrol::IDC_LIST_TARGET, 10, 112, 190, 306},
    {CConfigPatrol::IDC_LIST_POINTS, 210, 44, 460, 374},
    {CConfigPatrol::IDC_BTN_ADD, 210, 430, 80, 26},
    {CConfigPatrol::IDC_BTN_DELETE, 300, 430, 80, 26},
    {CConfigPatrol::IDC_BTN_MODIFY, 390, 430, 80, 26},
    {CConfigPatrol::IDC_BTN_SAVE, 590, 430, 80, 26},
};
// The right-hand controls end at 670 and the buttons at 430 + 26 = 456, so both sizes leave a
// margin of 10 pixels.
constexpr int kPatrolWidth = 680;
constexpr int kPatrolHeight = 466;

// The screens' radio buttons and the names of their panes' tours.
constexpr struct {
    UINT id;
    UINT caption;
    // The formatted text is both the label in the target list and the tour name compared and
    // saved, so changing a format would leave tours stored under the old names unmatched.
    // "PlayerEx1-%d" with pane 5 gives "PlayerEx1-5".
    const char* format;
} kScreens[] = {
    {CConfigPatrol::IDC_RADIO_SCREEN, 1429, "Player-%d"},
    {CConfigPatrol::IDC_RADIO_SCREEN_EX1, 1426, "PlayerEx1-%d"},
    {CConfigPatrol::IDC_RADIO_SCREEN_EX2, 1427, "PlayerEx2-%d"},
    {CConfigPatrol::IDC_RADIO_SCREEN_EX3, 1428, "PlayerEx3-%d"},
};

// Both types get a row on the decoder tab; DeviceKind looks up the exact type again when the
// dialog needs it.
bool IsDecoder(const DeviceInfo& d)
{
    return d.DevType == kDevTypeDecoder || d.DevType == kDevTypeMultiDecoder;
}

std::string ResText(UINT id)
{
    return LoadResString(id);
}

} // namespace

CConfigPatrol::CConfigPatrol(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(pParent != nullptr);
    SetKeysKeepOpen(true); // neither key closes the dialog that holds the page
}

CConfigPatrol::~CConfigPatrol()
{
    // The list offered in OnInitDialog is a member of this page, so it is withdrawn before the
    // members are destroyed.
    WithdrawPatrolTours(this);
    delete m_pOwnMsgDlg;
}

void CConfigPatrol::CreateControls()
{
    resize(kPatrolWidth, kPatrolHeight);
    // Position and control id come from one place: an id without an entry in kPatrolLayout still
    // gets its id, but keeps whatever geometry the widget had.
    auto place = [](QWidget* w, UINT id) {
        for (const PatrolPlace& p : kPatrolLayout)
            if (p.id == id)
                w->setGeometry(p.x, p.y, p.w, p.h);
        qelm::SetControlId(w, id);
        return w;
    };
    m_pTab = new QTabBar(this);
    place(m_pTab, IDC_TAB);
    m_pTab->setExpanding(false);
    place(new QLabel(this), IDC_STATIC_TARGET);
    for (const auto& s : kScreens) {
        auto* r = new QRadioButton(this);
        place(r, s.id);
        const UINT id = s.id;
        QObject::connect(r, &QRadioButton::clicked, this, [this, id] { OnBnClickedScreen(id); });
    }
    m_pTargetList = new QListWidget(this);
    place(m_pTargetList, IDC_LIST_TARGET);
    m_pPointList = new CReportCtrl(this);
    place(m_pPointList, IDC_LIST_POINTS);
    m_pPointList->SetCheckboxMode(RC_CHKBOX_NONE);
    for (UINT id : {IDC_BTN_ADD, IDC_BTN_DELETE, IDC_BTN_MODIFY, IDC_BTN_SAVE})
        place(new QPushButton(this), id);
    // Both buttons act on a selected row, and there is none yet; OnClickPointList enables them.
    GetDlgItem(IDC_BTN_DELETE)->setEnabled(false);
    GetDlgItem(IDC_BTN_MODIFY)->setEnabled(false);

    QObject::connect(m_pTab, &QTabBar::currentChanged, this, [this](int) { OnTcnSelchangeTab(); });
    QObject::connect(m_pTargetList, &QListWidget::currentRowChanged, this, [this](int) { OnLbnSelchangeTarget(); });
    // A click and a selection change both lead to the same handler, so moving through the rows
    // with the keyboard updates the buttons too. The handler reads the selection afresh, so
    // running twice for one click does no harm.
    QObject::connect(m_pPointList, &QTreeWidget::itemClicked, this, [this] { OnClickPointList(); });
    QObject::connect(m_pPointList, &QTreeWidget::itemSelectionChanged, this, [this] { OnClickPointList(); });
}

BOOL CConfigPatrol::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(ResText(880).c_str()); // "Patrol setting"
    SetDlgItemText(IDC_BTN_ADD, ResText(884).c_str()); // "Add"
    SetDlgItemText(IDC_BTN_DELETE, ResText(885).c_str()); // "Delete"
    SetDlgItemText(IDC_BTN_MODIFY, ResText(886).c_str()); // "Modify"
    SetDlgItemText(IDC_BTN_SAVE, ResText(887).c_str()); // "Save"
    for (const auto& s : kScreens)
        SetDlgItemText(s.id, ResText(s.caption).c_str());

    {
        // The handlers are already connected, and QTabBar reports a current tab as soon as the
        // first one is added. Unblocked, that would run RefreshPatrolList before the tours are
        // loaded and m_rcTargetList is set.
        const QSignalBlocker quiet(m_pTab);
        while (m_pTab->count() > 0)
            m_pTab->removeTab(0);
        m_pTab->addTab(qelm::ToQ(ResText(890))); // "Player Patrol"
        m_pTab->addTab(qelm::ToQ(ResText(891))); // "TV Patrol"
    }
    LoadPatrolInfo();
    SetPatrolTours(this);
    // ShowPlayerPatrol and ShowDecoderPatrol both place the target list from this rectangle, so it
    // is taken before either runs. Right and bottom are computed as left + width and top + height
    // because QRect::right() and bottom() lie one pixel short of that.
    const QRect r = m_pTargetList->geometry();
    m_rcTargetList = CRect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
    ShowPlayerPatrol();
    CheckDlgButton(IDC_RADIO_SCREEN, 1);
    return TRUE;
}

// --- the tour list and its file -----------------------------------------------------

int CConfigPatrol::LoadPatrolInfo()
{
    return LoadPatrolFile(ConfigFilePath(kPatrolFileName), m_lstPatrol);
}

// Rebuilds the current target's tour from the rows on screen, not from the stored tour. The old
// entry leaves m_lstPatrol first and the new one goes to the end, so saving can change the order
// of the list but not add a second entry beside the one replaced.
int CConfigPatrol::SavePatrolInfo()
{
    const std::string path = ConfigFilePath(kPatrolFileName);
    const int rows = m_pPointList->GetItemCount();
    const std::string target = m_szCurTarget;
    auto removeFirst = [this, &target] {
        for (auto it = m_lstPatrol.begin(); it != m_lstPatrol.end(); ++it)
            if (target == it->name) {
                // The erase invalidates the iterator, so the loop must end here.
                m_lstPatrol.erase(it);
                return;
            }
    };
    PatrolSave result;
    // An empty point list means the target has no tour: the entry is removed from memory and file
    // and no tour without points is stored.
    if (rows == 0) {
        removeFirst();
        result = RemovePatrolTour(path, target);
    } else {
        auto tour = std::make_unique<PatrolTour>();
        *tour = PatrolTour{};
        qelm::CopyBounded(tour->name, sizeof tour->name, target);
        removeFirst();
        const bool decoder = m_pTab->currentIndex() != 0;
        for (int row = 0; row < rows; ++row) {
            // Zeroed for each row, so the fields a player point doesn't use, DispMode and
            // DevName[1] to DevName[15], stay empty.
            PatrolPoint p{};
            auto cell = [this, row](int col) { return m_pPointList->GetItemText(row, col); };
            if (!decoder) {
                qelm::CopyBounded(p.DevName[0], sizeof p.DevName[0], CutToFileWidth(cell(0), kPatrolNameWidth));
                qelm::CopyBounded(p.StayTime, sizeof p.StayTime, CutToFileWidth(cell(1), kPatrolValueWidth));
            } else {
                qelm::CopyBounded(p.DispMode, sizeof p.DispMode, CutToFileWidth(cell(0), kPatrolValueWidth));
                qelm::CopyBounded(p.StayTime, sizeof p.StayTime, CutToFileWidth(cell(1), kPatrolValueWidth));
                // Columns 0 and 1 hold the layout and the stay time, so slot k sits in column k +
                // 2: slot 0 in column 2, slot 15 in column 17. AppendRows uses the same offset,
                // and the two must change together.
                for (int k = 0; k < 16; ++k)
                    qelm::CopyBounded(p.DevName[k], sizeof p.DevName[k], CutDeviceEntry(cell(k + 2)));
            }
            tour->points.push_back(p);
        }
        // The move empties *tour, so the save below reads the tour from its new place at the back
        // of the list.
        m_lstPatrol.push_back(std::move(*tour));
        result = SavePatrolTour(path, m_lstPatrol.back());
    }
    switch (result) {
    case PatrolSave::Written:
    // A file that needed no change counts as a success, like a written one.
    case PatrolSave::Unchanged:
        QLOG(kLogInfo, "%s saved, %d points.", target.c_str(), rows);
        return 0;
    case PatrolSave::LoadFailed: return -1;
    case PatrolSave::WriteFailed: return -2;
    }
    return -1;
}

// --- setting up the tabs ----------------------------------------------------------------

void CConfigPatrol::RefreshPatrolList()
{
    m_pPointList->setUpdatesEnabled(false);
    m_pPointList->DeleteAllItems();
    m_pPointList->setUpdatesEnabled(true);
    if (m_pTab->currentIndex() == 0)
        ShowPlayerPatrol();
    else
        ShowDecoderPatrol();
}

// An empty name leaves an empty target, which OnBnClickedSave takes as nothing to save.
void CConfigPatrol::SetCurrentTarget(const std::string& name)
{
    m_szCurTarget[0] = '\0';
    qelm::CopyBounded(m_szCurTarget, sizeof m_szCurTarget, name);
}

// Lists panes 1 to 64, with pane n in row n - 1, and selects the first. Signals are blocked so
// that clearing and selecting don't run OnLbnSelchangeTarget; for that reason the target is set by
// hand here and the caller fills the point rows afterwards.
void CConfigPatrol::ListTargets(const char* format)
{
    const QSignalBlocker quiet(m_pTargetList);
    m_pTargetList->clear();
    for (int n = 1; n <= 64; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, format, n);
        m_pTargetList->insertItem(n - 1, QString::fromUtf8(name));
    }
    m_pTargetList->setCurrentRow(0);
    SetCurrentTarget(m_pTargetList->item(0)->text().toStdString());
}

void CConfigPatrol::ShowPlayerPatrol()
{
    {
        // Selecting the tab unblocked could call back through OnTcnSelchangeTab and
        // RefreshPatrolList into this method.
        const QSignalBlocker quiet(m_pTab);
        m_pTab->setCurrentIndex(0);
    }
    SetDlgItemText(IDC_STATIC_TARGET, ResText(892).c_str()); // "Player Window List:"
    ListTargets(kScreens[0].format);
    for (const auto& s : kScreens)
        GetDlgItem(s.id)->show();
    m_pTargetList->setGeometry(m_rcTargetList.left, m_rcTargetList.top, m_rcTargetList.Width(), m_rcTargetList.Height());
    FillPlayerRows();
}

void CConfigPatrol::OnBnClickedScreen(UINT id)
{
    for (const auto& s : kScreens) {
        if (s.id != id)
            continue;
        {
            const QSignalBlocker quiet(m_pTab);
            m_pTab->setCurrentIndex(0);
        }
        ListTargets(s.format);
        FillPlayerRows();
    }
}

void CConfigPatrol::ShowDecoderPatrol()
{
    SetDlgItemText(IDC_STATIC_TARGET, ResText(889).c_str()); // "Decoder List :"
    {
        const QSignalBlocker quiet(m_pTargetList);
        m_pTargetList->clear();
        // Held only while the device names are copied into the list; it is released before the
        // point rows are filled.
        qelm::CsLock lock(g_csDevList);
        int pos = 0;
        for (const DeviceInfo& d : g_lstDevInfo)
            if (IsDecoder(d))
                m_pTargetList->insertItem(pos++, QString::fromUtf8(d.DevName));
        m_pTargetList->setCurrentRow(0);
    }
    // Without a decoder the list is empty and has no item 0, so the target becomes empty.
    SetCurrentTarget(m_pTargetList->count() > 0 ? m_pTargetList->item(0)->text().toStdString() : std::string());
    for (const auto& s : kScreens)
        GetDlgItem(s.id)->hide();
    // Over the place of the screen buttons.
    m_pTargetList->setGeometry(m_rcTargetList.left, m_rcTargetList.top - 40, m_rcTargetList.Width(),
                               m_rcTargetList.Height() + 40);
    FillDecoderRows();
}

// Adds the current target's points below the rows already there; it clears nothing itself. Column
// 0 holds the device name for a pane but the display mode for a decoder, so the flag must match
// the column layout in use.
void CConfigPatrol::AppendRows(bool decoder)
{
    for (const PatrolTour& t : m_lstPatrol) {
        if (std::strcmp(t.name, m_szCurTarget) != 0)
            continue;
        for (const PatrolPoint& p : t.points) {
            const int row = m_pPointList->InsertItemWithImage(m_pPointList->GetItemCount(), "", 1);
            if (!decoder) {
                m_pPointList->SetItemText(row, 0, p.DevName[0]);
                m_pPointList->SetItemText(row, 1, p.StayTime);
                continue;
            }
            m_pPointList->SetItemText(row, 0, p.DispMode);
            m_pPointList->SetItemText(row, 1, p.StayTime);
            for (int k = 0; k < 16; ++k)
                m_pPointList->SetItemText(row, k + 2, p.DevName[k]);
        }
    }
    // Freshly filled rows have no selection to delete or modify.
    EnablePointButtons(false);
}

void CConfigPatrol::FillPlayerRows()
{
    // A list 460 pixels wide gives two columns of 230 each.
    const int half = m_pPointList->width() / 2;
    char layout[512];
    // "Device Name", "Stay Time(sec.)"
    std::snprintf(layout, sizeof layout, "%s,%d;%s,%d", ResText(883).c_str(), half, ResText(882).c_str(), half);
    m_pPointList->SetColumnLayout(layout);
    reportcols::WidenColumnsToHeadings(m_pPointList);
    reportcols::FitColumnToRoom(m_pPointList, 1); // the halves as the list's inside holds them
    m_pPointList->SetGridLines(TRUE);
    AppendRows(false);
}

void CConfigPatrol::FillDecoderRows()
{
    // A list 460 pixels wide gives 460 / 6 = 76 for each of the first two columns; the sixteen
    // device columns start at 90 each.
    const int sixth = m_pPointList->width() / 6;
    // "Display Mode", "Stay Time(sec.)"
    std::string layout = ResText(881) + "," + std::to_string(sixth) + ";" + ResText(882) + "," + std::to_string(sixth);
    for (int k = 1; k <= 16; ++k)
        layout += ";" + ResText(883) + std::to_string(k) + ",90"; // "Device Name"
    m_pPointList->SetColumnLayout(layout.c_str());
    reportcols::WidenColumnsToHeadings(m_pPointList);
    m_pPointList->SetGridLines(TRUE);
    AppendRows(true);
}

// --- handlers ---------------------------------------------------------------------------

void CConfigPatrol::OnTcnSelchangeTab()
{
    RefreshPatrolList();
}

// The rows are rebuilt from m_lstPatrol, so changes made to the previous target's points but not
// saved are dropped here.
void CConfigPatrol::OnLbnSelchangeTarget()
{
    m_pPointList->DeleteAllItems();
    QListWidgetItem* item = m_pTargetList->currentItem();
    SetCurrentTarget(item ? item->text().toStdString() : std::string());
    AppendRows(m_pTab->currentIndex() != 0);
}

void CConfigPatrol::EnablePointButtons(bool on)
{
    GetDlgItem(IDC_BTN_DELETE)->setEnabled(on);
    GetDlgItem(IDC_BTN_MODIFY)->setEnabled(on);
}

void CConfigPatrol::OnClickPointList()
{
    const int row = m_pPointList->GetNextSelectedItem(0);
    if (row < 0) {
        EnablePointButtons(false);
        return;
    }
    if (row != 0)
        m_pPointList->SetItemState(0, 0, LVIS_SELECTED | LVIS_FOCUSED);
    EnablePointButtons(true);
}

// Asks the main window for the device when there is one, else searches the device list under its
// lock. In both cases 0 in found means a match, and the record's type is used only then.
int CConfigPatrol::DeviceKind() const
{
    if (m_pTab->currentIndex() == 0)
        return 0;
    auto record = std::make_unique<DeviceInfo>();
    std::memset(record.get(), 0, sizeof(DeviceInfo));
    int found = -1;
    if (g_pMainDlg) {
        found = g_pMainDlg->FindDevByName(m_szCurTarget, record.get());
    } else {
        qelm::CsLock lock(g_csDevList);
        for (const DeviceInfo& d : g_lstDevInfo)
            if (std::strcmp(d.DevName, m_szCurTarget) == 0) {
                record->DevType = d.DevType;
                found = 0;
                break;
            }
    }
    return found == 0 ? record->DevType : kDevTypeDecoder;
}

// The dialog writes straight into m_pPointList; neither m_lstPatrol nor the file changes until
// Save is pressed.
void CConfigPatrol::OnBnClickedAdd()
{
    CAddPatrolDlg dlg(DeviceKind(), CAddPatrolDlg::kAdd, 0, m_pPointList, this);
    dlg.DoModal();
}

void CConfigPatrol::OnBnClickedModify()
{
    const int row = m_pPointList->GetNextSelectedItem(0);
    if (row < 0)
        return;
    CAddPatrolDlg dlg(DeviceKind(), CAddPatrolDlg::kEdit, row, m_pPointList, this);
    dlg.DoModal();
}

void CConfigPatrol::OnBnClickedDelete()
{
    const int row = m_pPointList->GetNextSelectedItem(0);
    if (row < 0)
        return;
    m_pPointList->DeleteItem(row, FALSE);
    // Selects the first remaining row so that deletion can go on at once. After the last row is
    // gone nothing is selected, and the OnClickPointList call below disables both buttons.
    if (m_pPointList->GetItemCount() > 0)
        m_pPointList->SetItemState(0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    m_pPointList->setFocus();
    OnClickPointList();
}

void CConfigPatrol::OnBnClickedSave()
{
    if (m_szCurTarget[0] == '\0')
        return;
    const int result = SavePatrolInfo();
    if (result == 0)
        ShowMsg(LoadResStringW(888)); // "Save success!"
    else
        ShowMsg(LoadResStringW(kStrSaveFailed));
}

// The page's own box is created on the first message that finds no main window box, then kept for
// later ones until the destructor deletes it.
CResMsgDlg* CConfigPatrol::MsgBox()
{
    if (g_pMainDlg && g_pMainDlg->MsgDlg())
        return g_pMainDlg->MsgDlg();
    if (!m_pOwnMsgDlg) {
        m_pOwnMsgDlg = new CResMsgDlg(nullptr);
        m_pOwnMsgDlg->Create(CResMsgDlg::IDD, this);
    }
    return m_pOwnMsgDlg;
}

void CConfigPatrol::ShowMsg(const std::wstring& text)
{
    if (CResMsgDlg* box = MsgBox())
        box->ShowMsgW(text.c_str(), CResMsgDlg::MODE_INFO, 0);
}
