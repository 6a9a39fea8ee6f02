// The add-patrol dialog: device tree, pane slots, layout and streams, and the
// checks before a point becomes a row of the patrol page's point list.
#include "ptz/add_patrol_dlg.h"

#include "core/config_store.h"
#include "core/devinfo.h"
#include "devices/dev_tree.h"
#include "devices/device_services.h"
#include "liveview/patrol_tours.h"
#include "mainwnd/ipc_client_dlg.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "ptz/config_patrol.h"
#include "res/strings.h"
#include "ui/report_ctrl.h"
#include "ui/res_msg_dlg.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>

#include <algorithm>
#include <cstring>

// Lets the user fill the panes of a patrol point from the device tree or by typing, and writes the
// result into a row of the caller's list. CreateControls builds the controls and OnInitDialog
// fills them for the given kind and mode; a tree click then puts a name into a slot, and the Add
// button checks the slots and writes the row. Kind 0 stores one name in column 0 and the stay time
// in column 1. Other kinds store the display mode in column 0, the stay time in column 1 and the
// slots from column 2 on. Editing overwrites row m_nRow and closes the dialog, while adding
// appends a row and leaves it open.
BEGIN_MESSAGE_MAP(CAddPatrolDlg, CDialog)
    ON_BN_CLICKED(CAddPatrolDlg::IDC_BTN_ADD, &CAddPatrolDlg::OnBnClickedAdd)
    ON_BN_CLICKED(CAddPatrolDlg::IDC_BTN_CANCEL, &CAddPatrolDlg::OnCancel)
END_MESSAGE_MAP()

const UINT CAddPatrolDlg::kSlotLabels[16] = {1409, 1410, 1411, 1412, 1413, 1414, 1312, 1313,
                                             1314, 1315, 1316, 1317, 1321, 1322, 1323, 1324};
// Slots 10 to 16 have no stream box, so code that indexes this array with slot - 1 first checks
// that the slot is at most 9.
const UINT CAddPatrolDlg::kStreamBoxes[9] = {1420, 1421, 1422, 1117, 1118, 1119, 1120, 1121, 1122};

namespace {

// The layout buttons with their slot counts and DispMode texts.
constexpr struct {
    UINT id;
    int count;
    // The text kept in column 0. It is not always the slot count: four slots are stored as "1" and
    // one slot as "0".
    const char* dispMode;
    UINT caption;
} kLayouts[] = {
    {CAddPatrolDlg::IDC_RADIO_ONE, 1, "0", 901},
    {CAddPatrolDlg::IDC_RADIO_FOUR, 4, "1", 902},
    {CAddPatrolDlg::IDC_RADIO_NINE, 9, "9", 1446},
    {CAddPatrolDlg::IDC_RADIO_SIXTEEN, 16, "16", 1447},
};

// Template 237 in pixels: the tree on the left, the layout buttons and the
// stay time above two columns of eight slots, Add and Cancel at the bottom.
constexpr int kWidth = 760;
constexpr int kHeight = 426;
constexpr int kItemHeight = 20;
constexpr int kSlotTop = 76;
// Eight rows at this pitch start at 76 and the last one at 76 + 7 * 36 = 328. With a height of 24
// it ends at 352, above the buttons at 390.
constexpr int kSlotPitch = 36;
constexpr int kSlotLeft = 224, kSlotColumnPitch = 266;
// Offsets from the left edge of a slot. A stream box ends at 182 + 76 = 258, which leaves 8 pixels
// to the next column at 266.
constexpr int kSlotEditOffset = 58, kStreamBoxOffset = 182, kStreamBoxWidth = 76;
constexpr int kRadioWidth = 128, kRadioGap = 2;
constexpr int kRightMargin = 14;
constexpr int kAddX = 560, kCancelX = 660, kButtonY = 390;

// Keys of a relay entry, kept on its tree item.
constexpr int kRelayMacRole = Qt::UserRole + 40;
constexpr int kRelayIpRole = Qt::UserRole + 41;
constexpr int kRelayNameRole = Qt::UserRole + 42;

// The slot edits have consecutive ids right after the stay edit: slot 1 is IDC_EDIT_STAY + 1. Slot
// 0 would be the stay edit itself, so slots count from 1.
UINT SlotEdit(int slot)
{
    return CAddPatrolDlg::IDC_EDIT_STAY + static_cast<UINT>(slot);
}

// A text of nothing but white space gives an empty string.
std::string Trim(const std::string& s)
{
    const char* ws = " \t\r\n\v\f";
    const std::size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}


// The layout buttons as wide as their captions (and a gap) and the stream boxes as
// their widest item (the template's widths at least); the second column of
// slots, the dialog and its buttons make room for them.
void LayOutToTexts(CAddPatrolDlg& dlg)
{
    int x = kSlotLeft;
    for (const auto& l : kLayouts) {
        QWidget* r = dlg.GetDlgItem(l.id);
        // The caption keeps its gap to the next button's mark.
        const int w = std::max(kRadioWidth, qelm::TextWidthNeeded(r) + qelm::kCaptionGap);
        r->setGeometry(x, r->y(), w, r->height());
        x += w + kRadioGap;
    }
    // The loop leaves x one gap past the last button, so the gap comes off again.
    int right = x - kRadioGap;
    int boxWidth = kStreamBoxWidth;
    for (UINT id : CAddPatrolDlg::kStreamBoxes)
        boxWidth = std::max(boxWidth, qelm::ComboWidthNeeded(dlg.GetDlgItemT<QComboBox>(id)));
    // The second column moves right by as much as the boxes grew, which keeps the space between
    // the columns.
    const int pitch = kSlotColumnPitch + boxWidth - kStreamBoxWidth;
    for (int slot = 1; slot <= 16; ++slot) {
        // Odd slots stand in the left column and even ones in the right. Only x changes here;
        // CreateControls has set the heights.
        const int left = kSlotLeft + (slot - 1) % 2 * pitch;
        QWidget* label = dlg.GetDlgItem(CAddPatrolDlg::kSlotLabels[slot - 1]);
        label->move(left, label->y());
        QWidget* edit = dlg.GetDlgItem(SlotEdit(slot));
        edit->move(left + kSlotEditOffset, edit->y());
        if (slot <= 9) {
            QWidget* box = dlg.GetDlgItem(CAddPatrolDlg::kStreamBoxes[slot - 1]);
            box->setGeometry(left + kStreamBoxOffset, box->y(), boxWidth, box->height());
            // QRect::right() is the last pixel inside the box, so the edge is one further.
            right = std::max(right, box->geometry().right() + 1);
        }
    }
    // With the smallest widths the right column of boxes ends at 224 + 266 + 258 = 748, and 748 +
    // 14 - 760 makes the dialog 2 pixels wider. Add and Cancel move by the same amount.
    const int grow = std::max(0, right + kRightMargin - kWidth);
    dlg.resize(kWidth + grow, dlg.height());
    dlg.GetDlgItem(CAddPatrolDlg::IDC_BTN_ADD)->move(kAddX + grow, kButtonY);
    dlg.GetDlgItem(CAddPatrolDlg::IDC_BTN_CANCEL)->move(kCancelX + grow, kButtonY);
}

} // namespace

// The list is kept by pointer and has to stay alive while the dialog uses it. The row matters in
// edit mode, where it is both read and overwritten.
CAddPatrolDlg::CAddPatrolDlg(int kind, int mode, int row, CReportCtrl* list, CWnd* pParent)
    : CDialog(IDD, pParent), m_nMode(mode), m_nRow(row), m_pList(list), m_nDevKind(kind)
{
    // Only Cancel, the close box or an accepted change ends the dialog.
    SetKeysKeepOpen(true);
}

void CAddPatrolDlg::CreateControls()
{
    resize(kWidth, kHeight);
    // Setting the control id is what lets the other methods find the widget with GetDlgItem.
    auto place = [](QWidget* w, UINT id, int x, int y, int cw, int ch) {
        w->setGeometry(x, y, cw, ch);
        qelm::SetControlId(w, id);
        return w;
    };
    m_pTree = new QTreeWidget(this);
    place(m_pTree, IDC_TREE, 10, 10, 200, 406);
    m_pTree->setHeaderHidden(true);
    m_pTree->setColumnCount(1);
    m_pTree->setIconSize(QSize(16, 16));
    m_pTree->setUniformRowHeights(true);
    m_pTree->setStyleSheet(QStringLiteral("QTreeView::item { height: %1px; }").arg(kItemHeight));
    QObject::connect(m_pTree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int) { OnClickDevTree(item); });

    int x = kSlotLeft;
    for (const auto& l : kLayouts) {
        auto* r = new QRadioButton(this);
        place(r, l.id, x, 10, kRadioWidth, 22);
        x += kRadioWidth + kRadioGap;
        const UINT id = l.id;
        QObject::connect(r, &QRadioButton::clicked, this, [this, id] { OnBnClickedLayout(id); });
    }
    place(new QLabel(this), IDC_STATIC_STAY, 224, 42, 110, 22);
    auto* stay = new QLineEdit(this);
    place(stay, IDC_EDIT_STAY, 336, 42, 90, 22);
    // Digits only, and few enough to stay a number.
    stay->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), stay));
    // Nine digits give 999999999 at most, which fits a 32-bit int.
    stay->setMaxLength(9);

    // Slots are numbered row by row: 1 and 2 share the top row, and slot 16 is column 1, row 7.
    for (int slot = 1; slot <= 16; ++slot) {
        const int col = (slot - 1) % 2;
        const int row = (slot - 1) / 2;
        const int left = kSlotLeft + col * kSlotColumnPitch;
        const int top = kSlotTop + row * kSlotPitch;
        place(new QLabel(this), kSlotLabels[slot - 1], left, top, 56, 24);
        auto* edit = new QLineEdit(this);
        place(edit, SlotEdit(slot), left + kSlotEditOffset, top, 120, 24);
        // Lets eventFilter learn which slot the user last entered.
        edit->installEventFilter(this);
        if (slot <= 9) {
            auto* box = new QComboBox(this);
            place(box, kStreamBoxes[slot - 1], left + kStreamBoxOffset, top, kStreamBoxWidth, 24);
        }
    }
    place(new QPushButton(this), IDC_BTN_ADD, kAddX, kButtonY, 86, 26);
    place(new QPushButton(this), IDC_BTN_CANCEL, kCancelX, kButtonY, 86, 26);
}

// Remembers the slot edit that got the focus, so that the next tree click fills it. The event is
// passed on, so the edit still works as usual.
bool CAddPatrolDlg::eventFilter(QObject* watched, QEvent* e)
{
    if (e->type() == QEvent::FocusIn) {
        for (int slot = 1; slot <= 16; ++slot)
            if (watched == GetDlgItem(SlotEdit(slot)))
                m_nFocusSlot = slot;
    }
    return CDialog::eventFilter(watched, e);
}

BOOL CAddPatrolDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    CDevTree* devTree = CDevTree::GetInstance();
    devTree->InitOnlineDevTree(m_pTree);
    // Must follow the filling of the tree, since it reads the relay entries behind the items.
    KeepRelayKeys();
    if (QTreeWidgetItem* root = m_pTree->topLevelItem(0))
        m_pTree->setCurrentItem(root);
    // With the focus on the tree instead of an edit, eventFilter has no slot to record yet.
    m_pTree->setFocus();

    InitTexts();
    for (UINT id : kStreamBoxes) {
        auto* box = GetDlgItemT<QComboBox>(id);
        box->clear();
        box->addItem(qelm::ToQ(LoadResString(482))); // "Main Stream"
        box->addItem(qelm::ToQ(LoadResString(483))); // "Sub Stream"
        box->setCurrentIndex(0);
    }
    // Measures captions and combo items, so it has to come after both have been set.
    LayOutToTexts(*this);

    // These two kinds may choose a layout: kind 2 has one or four slots, kind 5 also nine and
    // sixteen.
    if (m_nDevKind == 2 || m_nDevKind == 5) {
        GetDlgItem(IDC_RADIO_ONE)->setEnabled(true);
        GetDlgItem(IDC_RADIO_FOUR)->setEnabled(true);
        GetDlgItem(IDC_RADIO_NINE)->setEnabled(m_nDevKind == 5);
        GetDlgItem(IDC_RADIO_SIXTEEN)->setEnabled(m_nDevKind == 5);
        if (m_nMode == kEdit) {
            SetDlgItemText(IDC_EDIT_STAY, Cell(1, 127).c_str());
            const int mode = qelm::cfg::ParseDecimal(Cell(0, 9));
            // Stays in force when column 0 holds a mode that matches no layout.
            UINT button = IDC_RADIO_ONE;
            for (const auto& l : kLayouts)
                if (qelm::cfg::ParseDecimal(l.dispMode) == mode)
                    button = l.id;
            CheckDlgButton(button, 1);
            // Checking a button from code does not emit clicked, so the layout is applied by hand.
            // The slots are loaded afterwards, because applying a layout can change the stream
            // boxes.
            OnBnClickedLayout(button);
            LoadSlotsFromRow(GetSlotCount());
        } else {
            CheckDlgButton(IDC_RADIO_FOUR, 1);
            OnBnClickedLayout(IDC_RADIO_FOUR);
            SetDlgItemText(IDC_EDIT_STAY, "10");
        }
    } else {
        // Other kinds hold a single device: one slot, no stream choice and no change of layout.
        CheckDlgButton(IDC_RADIO_ONE, 1);
        OnBnClickedLayout(IDC_RADIO_ONE);
        GetDlgItem(kStreamBoxes[0])->setEnabled(false);
        for (const auto& l : kLayouts)
            GetDlgItem(l.id)->setEnabled(false);
        if (m_nMode == kEdit)
            SetSlotText(Cell(0, 255), 1);
        else
            SetDlgItemText(IDC_EDIT_STAY, "10");
    }
    return TRUE;
}

void CAddPatrolDlg::InitTexts()
{
    SetWindowText(LoadResString(m_nMode == kEdit ? 909 : 900).c_str());
    SetDlgItemText(IDC_BTN_ADD, LoadResString(m_nMode == kEdit ? 910 : 905).c_str());
    SetDlgItemText(IDC_BTN_CANCEL, LoadResString(906).c_str()); // "Cancel"
    SetDlgItemText(IDC_STATIC_STAY, LoadResString(903).c_str()); // "Stay Time(sec.)"
    for (const auto& l : kLayouts)
        SetDlgItemText(l.id, LoadResString(l.caption).c_str());
    // The label texts have consecutive string ids from 1448 to 1463, while the ids of the labels
    // themselves jump.
    for (int k = 0; k < 16; ++k)
        SetDlgItemText(kSlotLabels[k], LoadResString(1448 + k).c_str());
}

// --- slots and layouts ------------------------------------------------------------------

void CAddPatrolDlg::ShowSlots(int n)
{
    // Any other count would match no layout, so the slots are left as they are.
    if (n != 1 && n != 4 && n != 9 && n != 16)
        return;
    for (int slot = 1; slot <= 16; ++slot)
        GetDlgItem(SlotEdit(slot))->setEnabled(slot <= n);
    auto box = [this](int slot) { return GetDlgItemT<QComboBox>(kStreamBoxes[slot - 1]); };
    for (int slot = 1; slot <= 9; ++slot) {
        bool enabled = slot <= n;
        bool forceSub = false;
        // Four panes of kind 2 play the sub stream; the boxes show that and cannot be changed.
        if (n == 4 && slot <= 4 && m_nDevKind == 2) {
            enabled = false;
            forceSub = true;
        }
        // Sixteen panes use the sub stream for all kinds. The choice stays when a smaller layout
        // enables the boxes again, so they then still show the sub stream.
        if (n == 16) {
            enabled = false;
            forceSub = true;
        }
        if (forceSub)
            box(slot)->setCurrentIndex(1);
        box(slot)->setEnabled(enabled);
    }
}

void CAddPatrolDlg::OnBnClickedLayout(UINT id)
{
    for (const auto& l : kLayouts) {
        if (l.id != id)
            continue;
        ShowSlots(l.count);
        // Keeps tree clicks on an enabled slot: with slot 12 remembered, a change to four slots
        // makes it slot 4.
        if (m_nFocusSlot > l.count)
            m_nFocusSlot = l.count;
    }
}

// Gives 1 when no layout button is checked, so callers can divide by it and loop over it.
int CAddPatrolDlg::GetSlotCount() const
{
    for (const auto& l : kLayouts)
        if (IsDlgButtonChecked(l.id))
            return l.count;
    return 1;
}

void CAddPatrolDlg::LoadSlotsFromRow(int n)
{
    for (int slot = 1; slot <= n && slot <= 16; ++slot) {
        // Slot 1 is in column 2, hence slot + 1. The limit leaves 16 bytes above the 255 of a name
        // for the stream ending, such as ":SubStream".
        const std::string entry = Cell(slot + 1, 255 + 16);
        char name[TextSize(256) + 16];
        int sub = 0;
        ParseStreamName(entry.c_str(), name, &sub, sizeof name);
        SetSlotText(name, slot);
        if (slot <= 9)
            GetDlgItemT<QComboBox>(kStreamBoxes[slot - 1])->setCurrentIndex(sub ? 1 : 0);
    }
}

// A slot number out of range falls back to slot 1.
void CAddPatrolDlg::SetSlotText(const std::string& text, int slot)
{
    if (slot < 1 || slot > 16)
        slot = 1;
    SetDlgItemText(SlotEdit(slot), text.c_str());
}

std::string CAddPatrolDlg::SlotText(int slot) const
{
    return GetDlgItemText(SlotEdit(slot));
}

// Takes a trimmed copy of all slots. AllSlotsEmpty, FindDuplicateSlot and WriteSlotColumns read
// this copy and not the edits, so it has to run before them.
void CAddPatrolDlg::CollectSlots()
{
    for (int slot = 1; slot <= 16; ++slot)
        m_strSlots[slot - 1] = Trim(SlotText(slot));
}

// Looks at the slots of the present layout only; text left in a disabled slot does not count.
bool CAddPatrolDlg::AllSlotsEmpty() const
{
    const int n = GetSlotCount();
    for (int slot = 1; slot <= n; ++slot)
        if (!m_strSlots[slot - 1].empty())
            return false;
    return true;
}

// Returns the first slot whose text occurs again, counted from 1, so that 0 can mean none: "A",
// "B", "B" gives 2. Empty slots may repeat, and the stream plays no part.
int CAddPatrolDlg::FindDuplicateSlot() const
{
    const int n = GetSlotCount();
    for (int a = 1; a <= n; ++a) {
        if (m_strSlots[a - 1].empty())
            continue;
        for (int b = a + 1; b <= n; ++b)
            if (m_strSlots[a - 1] == m_strSlots[b - 1])
                return a;
    }
    return 0;
}

// --- the tree -----------------------------------------------------------------------------

void CAddPatrolDlg::KeepRelayKeys()
{
    // The tree was filled a moment ago on this thread: its entries are alive.
    for (QTreeWidgetItemIterator it(m_pTree); *it; ++it) {
        // The keys are copied onto the item, so a later click can look the entry up without
        // following a pointer to one that may be gone.
        const RelayDevItem* e = devtree::ItemRelay(*it);
        if (!e)
            continue;
        (*it)->setData(0, kRelayMacRole, QString::fromUtf8(e->Mac));
        (*it)->setData(0, kRelayIpRole, QString::fromUtf8(e->Ip));
        (*it)->setData(0, kRelayNameRole, QString::fromUtf8(e->DevName));
    }
}

// A relay device is an item without children somewhere below a node with the text "VSS". Nodes
// that have children are groups and do not count.
bool CAddPatrolDlg::IsRelayItem(const QTreeWidgetItem* item) const
{
    if (!item || item->childCount() > 0)
        return false;
    for (const QTreeWidgetItem* up = item->parent(); up; up = up->parent())
        if (up->text(0) == QStringLiteral("VSS"))
            return true;
    return false;
}

std::string CAddPatrolDlg::RelayName(const QTreeWidgetItem* item) const
{
    if (devtree::ItemKind(item) != TreeData::Relay)
        return {};
    const std::string mac = item->data(0, kRelayMacRole).toString().toStdString();
    const std::string ip = item->data(0, kRelayIpRole).toString().toStdString();
    const std::string name = item->data(0, kRelayNameRole).toString().toStdString();
    // The entry as the relay lists hold it now; a removed one gives nothing.
    for (const Qelm2Node& server : g_lstRelayServer) {
        if (!server.pDevList)
            continue;
        for (const RelayDevItem& e : *server.pDevList) {
            if (mac != e.Mac || ip != e.Ip || name != e.DevName)
                continue;
            // Type 4 puts the address in the middle, as mac:ip:name; other types give mac:name.
            return e.Type == 4 ? mac + ":" + ip + ":" + name : mac + ":" + name;
        }
    }
    return {};
}

std::string CAddPatrolDlg::DeviceName(const QTreeWidgetItem* item) const
{
    // The lock covers the lookup and the copying. The name is returned as a string of its own, so
    // it stays valid afterwards.
    qelm::CsLock lock(g_csDevList);
    const DeviceInfo* d = devtree::ItemDevice(item);
    // A recorder entry with channel 0 gives no name, and so a click on it changes nothing.
    if (!d || (d->DevType == kDevTypeNvr && d->CurNVRChannel == 0))
        return {};
    if (d->DevType == kDevTypeNvr)
        return std::string(d->IPAddr) + ":" + d->DevName;
    return d->DevName;
}

void CAddPatrolDlg::OnClickDevTree(QTreeWidgetItem* item)
{
    if (!item)
        return;
    std::string name;
    // Relay devices fit only the single slot of kind 0; for other kinds the click is ignored.
    if (IsRelayItem(item)) {
        if (m_nDevKind != 0)
            return;
        name = RelayName(item);
        if (!name.empty())
            SetSlotText(name, 1);
        return;
    }
    name = DeviceName(item);
    if (name.empty())
        return;
    int slot = m_nFocusSlot;
    if (slot == 0) {
        // Until a slot has had the focus, clicks fill the slots in turn. With four slots 3 leads
        // to 4, and 4 to 4 % 4 + 1 = 1. The result is in range even after a change to a smaller
        // layout.
        m_nNextSlot = m_nNextSlot % GetSlotCount() + 1;
        slot = m_nNextSlot;
    }
    SetSlotText(name, slot);
}

// --- accepting a point --------------------------------------------------------------------

std::string CAddPatrolDlg::Cell(int column, std::size_t limit) const
{
    if (!m_pList)
        return {};
    return CutToFileWidth(m_pList->GetItemText(m_nRow, column), limit);
}

void CAddPatrolDlg::Message(const std::wstring& text)
{
    // The box is made at the first message and used again for later ones.
    if (!m_pMsgDlg) {
        m_pMsgDlg = new CResMsgDlg(this);
        m_pMsgDlg->Create(CResMsgDlg::IDD, this);
    }
    m_pMsgDlg->ShowMsgW(text.c_str(), CResMsgDlg::MODE_INFO, 0);
}

void CAddPatrolDlg::Message(UINT stringId)
{
    Message(LoadResStringW(stringId));
}

void CAddPatrolDlg::WriteSlotColumns(int row, int n)
{
    for (int slot = 1; slot <= n && slot <= 16; ++slot) {
        const std::string& text = m_strSlots[slot - 1];
        // Empty slots write nothing, so in edit mode the old columns must be cleared beforehand.
        if (text.empty())
            continue;
        // Sub stream is the default for sixteen panes and for slots without a box. "Gate" in slot
        // 3 with its box on the second entry puts "Gate:SubStream" into column 4.
        bool sub = true;
        if (n != 16 && slot <= 9)
            sub = GetDlgItemT<QComboBox>(kStreamBoxes[slot - 1])->currentIndex() != 0;
        m_pList->SetItemText(row, slot + 1, (text + (sub ? ":SubStream" : ":MainStream")).c_str());
    }
}

void CAddPatrolDlg::WriteDecoderRow(int row)
{
    // These values hold when no layout button is checked and agree with the fallback of
    // GetSlotCount.
    const char* dispMode = "0";
    int n = 1;
    for (const auto& l : kLayouts)
        if (IsDlgButtonChecked(l.id)) {
            dispMode = l.dispMode;
            n = l.count;
            break;
        }
    m_pList->SetItemText(row, 0, dispMode);
    WriteSlotColumns(row, n);
    m_pList->SetItemText(row, 1, GetDlgItemText(IDC_EDIT_STAY).c_str());
}

void CAddPatrolDlg::OnBnClickedAdd()
{
    if (!m_pList)
        return;
    const std::string stay = GetDlgItemText(IDC_EDIT_STAY);
    if (stay.empty()) {
        Message(907);
        return;
    }
    // The shortest stay accepted is 10 seconds; the edit keeps out signs and letters but not small
    // numbers.
    if (qelm::cfg::ParseDecimal(stay) < 10) {
        Message(912);
        return;
    }
    if (m_nDevKind != 0) {
        CollectSlots();
        if (AllSlotsEmpty()) {
            Message(908);
            return;
        }
        if (const int dup = FindDuplicateSlot()) {
            Message(qelm::ToQ(m_strSlots[dup - 1]).toStdWString() + LoadResStringW(1467)); // "was already added!"
            return;
        }
        if (m_nMode == kEdit) {
            // Columns 2 to 17 are the sixteen slots. Clearing them first removes names of slots
            // that are now empty or outside the new layout.
            for (int col = 2; col < 18; ++col)
                m_pList->SetItemText(m_nRow, col, "");
            WriteDecoderRow(m_nRow);
            EndDialog(IDOK);
            return;
        }
        // The dialog stays open after adding, so further points can follow.
        WriteDecoderRow(m_pList->InsertItemWithImage(m_pList->GetItemCount(), "", 1));
        return;
    }

    const std::string name = SlotText(1);
    if (name.empty()) {
        Message(908);
        return;
    }
    // An edit that keeps its name skips the search, as the saved point would otherwise be found as
    // its own duplicate.
    if (m_nMode == kAdd || name != m_pList->GetItemText(m_nRow, 0)) {
        // Saved player-screen points only: unsaved rows are not seen here.
        for (const PatrolTour& t : PatrolTours())
            for (const PatrolPoint& p : t.points)
                if (p.DispMode[0] == '\0' && name == p.DevName[0]) {
                    Message(893);
                    return;
                }
    }
    if (m_nMode == kEdit) {
        m_pList->SetItemText(m_nRow, 0, name.c_str());
        m_pList->SetItemText(m_nRow, 1, stay.c_str());
        EndDialog(IDOK);
        return;
    }
    const int row = m_pList->InsertItemWithImage(m_pList->GetItemCount(), "", 1);
    m_pList->SetItemText(row, 0, name.c_str());
    m_pList->SetItemText(row, 1, stay.c_str());
}
