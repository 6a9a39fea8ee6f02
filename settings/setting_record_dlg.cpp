/*
 * Edits recording plans: a name, up to three folders, recording options, seven time periods and a
 * tree of member devices. ShowScheme carries a plan into the form; Add and Modify go the other way
 * through ReadForm and ReadMembers, and change the plan list only after the checks have passed.
 * Changes to that list are made under g_csDevList, which also guards the device records that plans
 * and tree items point to. Recordings are stopped by jobs gathered under the lock and run after
 * it. The page remembers its current plan by name, so handlers look it up again.
 */
#include "settings/setting_record_dlg.h"

#include "core/dev_index.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "devices/dev_tree.h"
#include "devices/device_services.h"
#include "media/rec_scheme_manager.h"
#include "media/rec_targets.h"
#include "media/rtsp_events.h"
#include "platform/monitor.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "res/strings.h"
#include "settings/setting_record_rules.h"
#include "ui/gdip_button.h"
#include "ui/res_msg_dlg.h"
#include "ui/skin_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QTimeEdit>
#include <QTreeWidget>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

// Compared with stored names to recognise the default plan. If it changed with the interface
// language, FindPlan would miss a plan saved under another language.
constexpr const char kDefaultName[] = "Default Strategy"; // string 775 in every language

enum RecKind { kRecLabel, kRecGroup, kRecEdit, kRecReadOnly, kRecCombo, kRecCheck, kRecTree, kRecButton, kRecTime };

// One entry serves twice: CreateControls builds and places the widget, and OnInitDialog captions
// it, with the id joining the two. The labels 1176 to 1178 have no text here because their
// captions are numbered in OnInitDialog.
struct TemplateItem {
    UINT id;
    RecKind kind;
    UINT text; // string id, 0 none
    int x, y, w, h; // dialog units
};

// Template 146 (702 x 440 dialog units) without the period rows.
constexpr TemplateItem kTemplate[] = {
    {1257, kRecGroup, 731, 9, 4, 505, 162},
    {1258, kRecGroup, 740, 9, 169, 506, 187},
    {1256, kRecGroup, 730, 573, 92, 89, 17},
    {1173, kRecLabel, 732, 20, 19, 45, 8},
    {1048, kRecEdit, 0, 67, 15, 98, 14},
    {1174, kRecLabel, 733, 586, 46, 60, 8},
    {1049, kRecEdit, 0, 568, 65, 98, 14},
    {1175, kRecLabel, 734, 20, 37, 45, 8},
    {1114, kRecCombo, 0, 67, 33, 98, 14},
    {1241, kRecLabel, 735, 20, 58, 45, 8},
    {1118, kRecCombo, 0, 67, 53, 98, 14},
    {1176, kRecLabel, 0, 20, 78, 45, 8},
    {1177, kRecLabel, 0, 20, 97, 45, 8},
    {1178, kRecLabel, 0, 20, 116, 45, 8},
    {1050, kRecReadOnly, 0, 67, 72, 98, 14},
    {1051, kRecReadOnly, 0, 67, 91, 98, 14},
    {1052, kRecReadOnly, 0, 67, 110, 98, 14},
    {1184, kRecButton, 737, 171, 72, 36, 14},
    {1185, kRecButton, 737, 171, 91, 36, 14},
    {1186, kRecButton, 737, 171, 110, 36, 14},
    {1284, kRecLabel, 799, 19, 135, 187, 25},
    {1259, kRecLabel, 738, 213, 13, 120, 8},
    {1142, kRecTree, 0, 213, 26, 122, 130},
    {1260, kRecLabel, 739, 386, 13, 120, 8},
    {1143, kRecTree, 0, 380, 26, 122, 130},
    {1144, kRecButton, 764, 338, 58, 36, 14},
    {1145, kRecButton, 765, 338, 87, 36, 14},
    {1181, kRecLabel, 745, 15, 185, 55, 8},
    {1115, kRecCombo, 0, 71, 182, 48, 14},
    {1203, kRecLabel, 741, 15, 202, 55, 8},
    {1116, kRecCombo, 0, 71, 200, 48, 14},
    {1180, kRecLabel, 743, 135, 184, 78, 8},
    {1296, kRecCombo, 0, 214, 180, 32, 14},
    {1183, kRecLabel, 744, 251, 184, 40, 8},
    {1188, kRecLabel, 746, 135, 202, 78, 8},
    {1055, kRecEdit, 0, 214, 198, 32, 12},
    {1189, kRecLabel, 747, 251, 202, 60, 8},
    {1179, kRecLabel, 748, 320, 184, 44, 8},
    {1286, kRecCombo, 0, 365, 180, 38, 14},
    {1182, kRecLabel, 749, 406, 182, 30, 8},
    {1503, kRecLabel, 453, 320, 202, 44, 8},
    {1504, kRecCombo, 0, 365, 200, 38, 14},
    {1202, kRecCheck, 742, 442, 182, 68, 10},
    {1172, kRecButton, 753, 9, 362, 61, 14},
    {1187, kRecButton, 754, 76, 362, 61, 14},
    {1171, kRecButton, 755, 142, 362, 61, 14},
};

// Tops of the seven period rows in dialog units, 19 apart; the other controls of a row are placed
// relative to these.
constexpr int kRowY[7] = {223, 242, 261, 280, 299, 318, 337};
// The position in this array is the item index in the file time combo, so it must keep the order
// in which OnInitDialog fills that combo. Plans store seconds: 1800 is 30 * 60 and selects index
// 2.
constexpr int kFileMinutes[6] = {10, 20, 30, 40, 50, 60};
// Runs in step with the items of the pre-record combo in the same way; 5 seconds is index 1.
constexpr int kPreSeconds[4] = {3, 5, 8, 10};

// The conversion takes a rectangle by its corners, so width and height are added to the origin
// first.
CRect Dlu(int x, int y, int w, int h)
{
    return qelm::DialogUnitsToPixels(CRect(x, y, x + w, y + h));
}

void Place(QWidget* w, int x, int y, int cw, int ch)
{
    const CRect r = Dlu(x, y, cw, ch);
    w->setGeometry(r.left, r.top, r.Width(), r.Height());
}

QString Res(UINT id)
{
    return QString::fromUtf8(LoadResString(id));
}

// Reads a fixed character array that may be filled to its last byte without a terminator; strnlen
// stops at the array's size where strlen would run on.
std::string Field(const char* text, std::size_t size)
{
    return std::string(text, strnlen(text, size));
}

// Seconds since midnight, the form in which periods are stored: 23:59:59 gives 86399.
int TimeOfDay(const QTimeEdit* t)
{
    const QTime v = t->time();
    return v.hour() * 3600 + v.minute() * 60 + v.second();
}

// The reverse of TimeOfDay. 3661 becomes 01:01:01; a value outside 0 to 86399 gives midnight,
// since QTime would be invalid for it and the time box needs a real time.
QTime ToQTime(std::int32_t seconds)
{
    if (seconds < 0 || seconds >= 86400)
        return QTime(0, 0, 0);
    return QTime(seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Keeps a sink alive while its stop runs after g_csDevList is released.
struct SinkHold {
    // The use is taken here and given back in the destructor. Copying is deleted because a copy
    // would give back a use it never took.
    explicit SinkHold(CRtspEvents* s) : sink(s) { sink->AddUse(); }
    ~SinkHold() { sink->ReleaseUse(); }
    SinkHold(const SinkHold&) = delete;
    SinkHold& operator=(const SinkHold&) = delete;
    CRtspEvents* sink;
};

// Reports a press on a tree item before the tree toggles its box.
class TreeClickFilter : public QObject {
public:
    // The tree is the filter's parent, so the filter is destroyed with the tree it points to.
    TreeClickFilter(QTreeWidget* tree, CSettingRecordDlg* page) : QObject(tree), m_tree(tree), m_page(page) {}
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::MouseButtonPress) {
            auto* me = static_cast<QMouseEvent*>(e);
            // The filter sits on the viewport, so the position is already in the coordinates
            // itemAt expects. A press on empty space finds no item and reports nothing.
            if (QTreeWidgetItem* item = m_tree->itemAt(me->position().toPoint()))
                m_page->OnNMClickTree(m_tree, item, item->checkState(0) == Qt::Checked);
        }
        // False lets the tree handle the press as well, so its own selection and box toggling
        // still take place.
        return false;
    }

private:
    QTreeWidget* m_tree;
    CSettingRecordDlg* m_page;
};

// The item carries the address of d and ItemDevice hands it back later, so callers must pass the
// record from the device list and not a copy.
QTreeWidgetItem* AddDevItem(QTreeWidget* tree, QTreeWidgetItem* parent, DeviceInfo& d)
{
    QTreeWidgetItem* item = CDevTree::GetInstance()->InsertItem(tree, parent, recpage::DevItemText(d),
                                                                recpage::DevItemImage(d), TreeData::Device, &d);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
    return item;
}

// The root has no device attached. Its box serves to tick or untick the devices below it through
// OnNMClickTree.
QTreeWidgetItem* AddRoot(QTreeWidget* tree)
{
    QTreeWidgetItem* root = CDevTree::GetInstance()->InsertItem(tree, nullptr, LoadResString(766), 0); // "Device List"
    root->setFlags(root->flags() | Qt::ItemIsUserCheckable);
    root->setCheckState(0, Qt::Unchecked);
    return root;
}

void ExpandTopLevel(QTreeWidget* tree)
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        tree->topLevelItem(i)->setExpanded(true);
}

} // namespace


BEGIN_MESSAGE_MAP(CSettingRecordDlg, CDialog)
    ON_BN_CLICKED(CSettingRecordDlg::IDC_BTN_BROWSE1, &CSettingRecordDlg::OnBnClickedBtnBrowse1)
    ON_BN_CLICKED(CSettingRecordDlg::IDC_BTN_BROWSE2, &CSettingRecordDlg::OnBnClickedBtnBrowse2)
    ON_BN_CLICKED(CSettingRecordDlg::IDC_BTN_BROWSE3, &CSettingRecordDlg::OnBnClickedBtnBrowse3)
    ON_BN_CLICKED(CSettingRecordDlg::IDC_BTN_ADDDEV, &CSettingRecordDlg::OnBnClickedBtnAddDev)
    ON_BN_CLICKED(CSettingRecordDlg::IDC_BTN_DELDEV, &CSettingRecordDlg::OnBnClickedBtnDelDev)
    ON_BN_CLICKED(CSettingRecordDlg::IDC_BTN_ADDSCHEME, &CSettingRecordDlg::OnBnClickedBtnAddScheme)
    ON_BN_CLICKED(CSettingRecordDlg::IDC_BTN_MODIFY, &CSettingRecordDlg::OnBnClickedBtnModify)
    ON_BN_CLICKED(CSettingRecordDlg::IDC_BTN_DELSCHEME, &CSettingRecordDlg::OnBnClickedBtnDelScheme)
    ON_CBN_SELCHANGE(CSettingRecordDlg::IDC_COMBO_STARTTYPE, &CSettingRecordDlg::OnCbnSelchangeStartType)
    ON_MESSAGE(WM_RECPAGE_REFRESH, &CSettingRecordDlg::OnRecPageRefresh)
END_MESSAGE_MAP()

CSettingRecordDlg::CSettingRecordDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(pParent != nullptr);
    // Browse asks for a folder only through this callable, so the dialog can be exchanged without
    // touching the checks. Cancelling yields an empty string, passed on as no value.
    m_chooseFolder = [](CSettingRecordDlg* page) -> std::optional<std::string> {
        // "Selected Path:"
        const QString dir = QFileDialog::getExistingDirectory(page, Res(776), QString(), QFileDialog::ShowDirsOnly);
        if (dir.isEmpty())
            return std::nullopt;
        return dir.toStdString();
    };
}

CSettingRecordDlg::~CSettingRecordDlg()
{
    delete m_pMsgDlg;
}

void CSettingRecordDlg::CreateControls()
{
    const CRect size = Dlu(0, 0, 702, 440);
    resize(size.Width(), size.Height());
    QFont font = this->font();
    font.setPointSize(8);
    setFont(font);
    for (const TemplateItem& t : kTemplate) {
        QWidget* w = nullptr;
        switch (t.kind) {
        case kRecLabel: {
            // Static texts wrap at their width, as the template's do.
            auto* label = new CTransparentStatic(this);
            label->setWordWrap(true);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            w = label;
            break;
        }
        case kRecGroup: w = new QGroupBox(this); break;
        case kRecEdit: w = new QLineEdit(this); break;
        case kRecReadOnly: {
            auto* e = new QLineEdit(this);
            e->setReadOnly(true);
            w = e;
            break;
        }
        case kRecCombo: w = new QComboBox(this); break;
        case kRecCheck: w = new QCheckBox(this); break;
        case kRecTree: {
            auto* tree = new QTreeWidget(this);
            tree->setHeaderHidden(true);
            tree->setStyleSheet("QTreeView::item { height: 20px; }");
            // Mouse events of a scrolling view arrive at its viewport, so a filter on the tree
            // itself would not see the presses.
            tree->viewport()->installEventFilter(new TreeClickFilter(tree, this));
            (t.id == IDC_TREE_SCHEME ? m_pTreeScheme : m_pTreeAll) = tree;
            w = tree;
            break;
        }
        case kRecButton: {
            auto* b = new CGdipButton(this);
            // Remembered so that OnInitDialog can give the buttons their images and captions in
            // one loop.
            m_buttons.push_back(b);
            w = b;
            break;
        }
        case kRecTime: break;
        }
        // Labels listed 8 units high are given 17, which leaves room for a second line when a
        // translated text wraps.
        Place(w, t.x, t.y, t.w, t.kind == kRecLabel && t.h == 8 ? 17 : t.h);
        qelm::SetControlId(w, t.id);
    }
    // Period rows are built in code and not from the table. Their caption ids run from 1261 and
    // 1268, so row r can be found again by adding r.
    for (int r = 0; r < 7; ++r) {
        const int y = kRowY[r];
        m_pRowCheck[r] = new QCheckBox(this);
        Place(m_pRowCheck[r], 15, y, 55, 10);
        qelm::SetControlId(m_pRowCheck[r], kRowCheck[r]);
        m_pRowDay[r] = new QComboBox(this);
        // The offsets centre controls of different height on one line: the check box (y, height
        // 10), the day box (y - 2, height 14) and the time boxes (y - 1, height 12) all have their
        // middle at y + 5.
        Place(m_pRowDay[r], 71, y - 2, 49, 14);
        qelm::SetControlId(m_pRowDay[r], kRowDay[r]);
        auto* from = new CTransparentStatic(this);
        Place(from, 135, y, 24, 8);
        qelm::SetControlId(from, 1261 + r);
        auto* to = new CTransparentStatic(this);
        Place(to, 226, y, 24, 8);
        qelm::SetControlId(to, 1268 + r);
        m_pRowStart[r] = new QTimeEdit(this);
        m_pRowEnd[r] = new QTimeEdit(this);
        for (QTimeEdit* t : {m_pRowStart[r], m_pRowEnd[r]})
            t->setDisplayFormat("HH:mm:ss");
        Place(m_pRowStart[r], 161, y - 1, 49, 12);
        Place(m_pRowEnd[r], 252, y - 1, 49, 12);
        qelm::SetControlId(m_pRowStart[r], kRowStart(r + 1));
        qelm::SetControlId(m_pRowEnd[r], kRowEnd(r + 1));
    }
}

QComboBox* CSettingRecordDlg::Combo(UINT id) const
{
    return GetDlgItemT<QComboBox>(id);
}

QLineEdit* CSettingRecordDlg::Edit(UINT id) const
{
    return GetDlgItemT<QLineEdit>(id);
}

// The order matters. Combos are filled before EnsureDefaultStrategy shows a plan, because showing
// one selects items by index, and the layout steps come last because they measure the final
// captions and items.
BOOL CSettingRecordDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    if (!m_pMsgDlg) {
        m_pMsgDlg = new CResMsgDlg(this);
        m_pMsgDlg->Create(CResMsgDlg::IDD, this);
    }
    for (const TemplateItem& t : kTemplate) {
        // Buttons are left out because they take their caption through SetButtonTextW further
        // down.
        if (t.text && t.kind != kRecButton)
            SetDlgItemText(t.id, LoadResString(t.text).c_str());
    }
    for (int n = 0; n < 3; ++n)
        SetDlgItemText(1176 + n, (LoadResString(736) + char('1' + n)).c_str()); // "Storage Path"
    for (int r = 0; r < 7; ++r) {
        m_pRowCheck[r]->setText(Res(750) + QChar('1' + r)); // "Time span"
        SetDlgItemText(1261 + r, LoadResString(751).c_str()); // "From"
        SetDlgItemText(1268 + r, LoadResString(752).c_str()); // "To"
    }
    // Refills a combo from nothing and then selects sel, so running it again does not double the
    // items.
    auto fill = [this](UINT id, std::initializer_list<QString> items, int sel) {
        QComboBox* c = Combo(id);
        c->clear();
        for (const QString& s : items)
            c->addItem(s);
        c->setCurrentIndex(sel);
    };
    // ReadForm stores the item index in the plan for storage, start type, on/off, stream and
    // record type. Reordering these items would change what saved plans mean.
    fill(IDC_COMBO_STORAGE, {Res(756), Res(757)}, 1); // "Stop record when full", "Overwrite latest files when full"
    // "Schedule Record", "Motion detect Record", "IO alarm record"
    fill(IDC_COMBO_STARTTYPE, {Res(758), Res(759), Res(798)}, 0);
    fill(IDC_COMBO_ONOFF, {Res(760), Res(761)}, 0); // "NO", "YES"
    fill(IDC_COMBO_STREAM, {Res(762), Res(763)}, 1); // "Sub Stream", "Main Stream"
    // The item texts are parsed back to numbers by ReadForm, so they must stay plain digits and
    // match kFileMinutes and kPreSeconds.
    fill(IDC_COMBO_FILETIME, {"10", "20", "30", "40", "50", "60"}, 2);
    fill(IDC_COMBO_PRETIME, {"3", "5", "8", "10"}, 1);
    fill(IDC_COMBO_RECTYPE, {"AVI", "MP4"}, 0);
    // With a nonzero LoginType the stream is fixed to the sub stream, index 0. ReadForm and
    // EnsureDefaultStrategy apply the same rule to the plan itself.
    if (g_DispInfoSetting.LoginType != 0) {
        Combo(IDC_COMBO_STREAM)->setCurrentIndex(0);
        Combo(IDC_COMBO_STREAM)->setEnabled(false);
    }
    // Must hold a number from 10 to 600 even while disabled: Add and Modify check the range
    // whatever start type is chosen.
    SetDlgItemText(IDC_EDIT_DETTIME, "60");
    GetDlgItem(IDC_EDIT_DETTIME)->setEnabled(false);
    SetDlgItemText(IDC_STATIC_RECTYPE, LoadResString(453).c_str()); // "Record Type"
    for (CGdipButton* b : m_buttons) {
        const UINT id = qelm::ControlId(b);
        const bool plan = id == IDC_BTN_ADDSCHEME || id == IDC_BTN_DELSCHEME || id == IDC_BTN_MODIFY;
        b->LoadImageResource(plan ? 329 : 189, "PNG");
        // The caption id comes from the template entry with the same control id, so a button added
        // to the table needs no further code here.
        for (const TemplateItem& t : kTemplate)
            if (t.id == id)
                b->SetButtonTextW(LoadResStringW(t.text).c_str());
    }
    // Creates the member tree's root and the reset rows first, so the form is complete even when
    // EnsureDefaultStrategy finds no devices and shows no plan.
    InitDevTrees();
    ResetPeriods();
    EnsureDefaultStrategy();
    Edit(IDC_EDIT_NAME)->setMaxLength(256);
    Edit(IDC_EDIT_SAVEDATE)->setMaxLength(256);
    for (UINT id : {IDC_EDIT_PATH1, IDC_EDIT_PATH2, IDC_EDIT_PATH3})
        Edit(id)->setMaxLength(1024);
    m_bInitialised = true;
    SetDlgItemText(IDC_STATIC_NOTE, LoadResString(799).c_str()); // "Note:You can create several record strategy w..."
    Combo(IDC_COMBO_PRETIME)->setEnabled(false);
    GetDlgItem(IDC_GROUP_STRATEGY)->hide();
    GetDlgItem(1174)->hide();
    GetDlgItem(IDC_EDIT_SAVEDATE)->hide();
    for (CGdipButton* b : m_buttons)
        b->SetFaceWidens(true); // the layout widens a button to its caption
    // Both steps widen controls from their current size, so they have to follow the last change to
    // a caption, font or combo item.
    LayOutBasicToTexts();
    LayOutPeriodsToTexts();
    return TRUE;
}

namespace {
// Moves a control right by dx and changes its width by dw, where a negative dw narrows it. A null
// control is passed over.
void MoveBy(QWidget* w, int dx, int dw = 0)
{
    if (w)
        w->setGeometry(w->x() + dx, w->y(), w->width() + dw, w->height());
}

// How much wider a control must be to show its text (0 when it fits).
int Lacks(const QWidget* w, int need)
{
    return w ? std::max(0, need - w->width()) : 0;
}

// How far a caption's column must widen for the caption to show on one line
// and keep its gap before the field at fieldX (0 when it does).
int CaptionLacks(const QWidget* caption, int fieldX)
{
    // Worked example with a gap of 4: a caption at x 30 that needs 70 pixels, before a field at x
    // 90, lacks 30 + 70 + 4 - 90 = 14.
    return caption ? std::max(0, caption->x() + qelm::TextWidthNeeded(caption) + qelm::kCaptionGap - fieldX) : 0;
}
} // namespace

// The caption column as wide as its widest caption, the field column as its
// widest choice and the Browse buttons as their caption; the device trees
// and their buttons move right by as much, each tree giving half of it
// (their rows may end in "..."), and each tree's caption with its tree, so
// that no caption reaches past the frame.
void CSettingRecordDlg::LayOutBasicToTexts()
{
    constexpr UINT kCaptions[] = {1173, 1175, 1241, 1176, 1177, 1178}; // name, storage, trigger, paths
    constexpr UINT kFields[] = {IDC_EDIT_NAME, IDC_COMBO_STORAGE, IDC_COMBO_STARTTYPE, IDC_EDIT_PATH1, IDC_EDIT_PATH2,
                                IDC_EDIT_PATH3};
    constexpr UINT kBrowse[] = {IDC_BTN_BROWSE1, IDC_BTN_BROWSE2, IDC_BTN_BROWSE3};
    int caption = 0;
    // The name box stands for the whole field column, as the template starts those fields at the
    // same x. The largest shortage is taken and applied to all captions, so the column stays
    // aligned.
    for (UINT id : kCaptions)
        caption = std::max(caption, CaptionLacks(GetDlgItem(id), GetDlgItem(IDC_EDIT_NAME)->x()));
    for (UINT id : kCaptions)
        MoveBy(GetDlgItem(id), 0, caption);
    int field = 0;
    for (UINT id : {IDC_COMBO_STORAGE, IDC_COMBO_STARTTYPE})
        field = std::max(field, Lacks(Combo(id), qelm::ComboWidthNeeded(Combo(id))));
    int browse = 0;
    for (UINT id : kBrowse)
        browse = std::max(browse, Lacks(GetDlgItem(id), qelm::TextWidthNeeded(GetDlgItem(id))));
    int pair = 0;
    for (UINT id : {IDC_BTN_ADDDEV, IDC_BTN_DELDEV})
        pair = std::max(pair, Lacks(GetDlgItem(id), qelm::TextWidthNeeded(GetDlgItem(id))));
    for (UINT id : kFields)
        MoveBy(GetDlgItem(id), caption, field);
    for (UINT id : kBrowse)
        MoveBy(GetDlgItem(id), caption + field, browse);
    // shift is how far the first tree's left edge is pushed by the columns before it.
    const int shift = caption + field + browse;
    // Half of the space to be found, rounded up. With shift 20 and pair 5, give is 13: the first
    // tree moves 20 and narrows by 13, so its right edge moves 7, and the buttons also move 7
    // before they widen by 5.
    const int give = (shift + pair + 1) / 2;
    MoveBy(GetDlgItem(1259), shift, -give); // "Strategy Devices"
    MoveBy(GetDlgItem(IDC_TREE_SCHEME), shift, -give);
    for (UINT id : {IDC_BTN_ADDDEV, IDC_BTN_DELDEV})
        MoveBy(GetDlgItem(id), shift - give, pair);
    // In the same example this is 20 + 5 - 13 = 12. The second tree moves right by 12 and narrows
    // by 12, which leaves its right edge where it was.
    const int right = shift + pair - give; // the second tree keeps its right end
    MoveBy(GetDlgItem(1260), right, -right); // "Original Devices"
    MoveBy(GetDlgItem(IDC_TREE_ALL), right, -right);
    // The plan buttons below, each as its caption, side by side.
    int moved = 0;
    // A button is pushed right by the growth of those before it, so the ids must be listed from
    // left to right.
    for (UINT id : {IDC_BTN_ADDSCHEME, IDC_BTN_DELSCHEME, IDC_BTN_MODIFY}) {
        QWidget* b = GetDlgItem(id);
        const int grow = Lacks(b, qelm::TextWidthNeeded(b));
        MoveBy(b, moved, grow);
        moved += grow;
    }
}

// Each period row: its check box as wide as "Time spanN" and a gap, its day box as its
// widest day; the times after them move right by as much. The stream box
// above the day boxes widens into the room before the next label.
void CSettingRecordDlg::LayOutPeriodsToTexts()
{
    // The widest need over all seven rows is found before anything moves. Adjusting row by row
    // would give each row its own columns.
    int check = 0, day = 0;
    for (int r = 0; r < 7; ++r) {
        check = std::max(check, Lacks(m_pRowCheck[r], qelm::TextWidthNeeded(m_pRowCheck[r]) + qelm::kCaptionGap));
        day = std::max(day, Lacks(m_pRowDay[r], qelm::ComboWidthNeeded(m_pRowDay[r])));
    }
    for (int r = 0; r < 7; ++r) {
        MoveBy(m_pRowCheck[r], 0, check);
        MoveBy(m_pRowDay[r], check, day);
        for (QWidget* w : {GetDlgItem(1261 + r), static_cast<QWidget*>(m_pRowStart[r]), GetDlgItem(1268 + r),
                           static_cast<QWidget*>(m_pRowEnd[r])})
            MoveBy(w, check + day);
    }
    // The on/off and stream boxes above them as wide as their widest item;
    // the file time and detect time columns beside them move right as far
    // as the boxes need (there is room before the pre-record column).
    constexpr int kGap = 4;
    constexpr UINT kMiddle[] = {1180, IDC_COMBO_FILETIME, 1183, IDC_STATIC_DETTIME, IDC_EDIT_DETTIME, 1189};
    // The leftmost control of the middle group is the limit that the widened boxes must not reach.
    const QWidget* next = GetDlgItem(kMiddle[0]); // "Record time per file:"
    int lack = 0;
    for (UINT id : {IDC_COMBO_ONOFF, IDC_COMBO_STREAM}) {
        QComboBox* c = Combo(id);
        const int need = qelm::ComboWidthNeeded(c);
        c->resize(std::max(c->width(), need), c->height());
        // With a box at x 107 needing 90 and the next label at x 200, the lack is 107 + 90 + 4 -
        // 200 = 1, so the group moves by one pixel. A negative result means there is room already.
        lack = std::max(lack, c->x() + need + kGap - next->x());
    }
    for (UINT id : kMiddle)
        MoveBy(GetDlgItem(id), std::max(0, lack));
    // The pre-record and record type captions on one line before their
    // boxes; the boxes and the unit move right by as much.
    int pre = 0;
    // The casts give the braced list a single element type, without which the range loop does not
    // compile.
    for (UINT id : {1179u, static_cast<UINT>(IDC_STATIC_RECTYPE)}) // "Prerecord time:", "Record Type"
        pre = std::max(pre, CaptionLacks(GetDlgItem(id), Combo(IDC_COMBO_PRETIME)->x()));
    for (UINT id : {1179u, static_cast<UINT>(IDC_STATIC_RECTYPE)})
        MoveBy(GetDlgItem(id), 0, pre);
    for (UINT id : {static_cast<UINT>(IDC_COMBO_PRETIME), 1182u, static_cast<UINT>(IDC_COMBO_RECTYPE)})
        MoveBy(GetDlgItem(id), pre);
    // Comes last because it measures against the unit label 1182, which has just been moved.
    LayOutAudioCheck();
}

// The audio check stays at its place after the unit "Sec." unless the
// unit's text comes nearer than a caption gap (the unit's own box is wider
// than its text), and is as wide as its caption; the two frames (basic,
// record) grow to hold its box and stay as wide as each other.
void CSettingRecordDlg::LayOutAudioCheck()
{
    QWidget* audio = GetDlgItem(IDC_CHECK_AUDIO);
    const QWidget* unit = GetDlgItem(1182); // "Sec."
    MoveBy(audio, std::max(0, CaptionLacks(unit, audio->x())), Lacks(audio, qelm::TextWidthNeeded(audio)));
    constexpr int kFrameMargin = 6; // room between the check and the frame's border
    // Measured after the check box has its final place and width. When it already fits inside the
    // frame the result is 0 and the frames stay as they are.
    const int grow = std::max(0, audio->geometry().right() + kFrameMargin - GetDlgItem(1258)->geometry().right());
    for (UINT id : {1257u, 1258u}) // "Basic Config", "Record Config"
        MoveBy(GetDlgItem(id), 0, grow);
}

BOOL CSettingRecordDlg::PreTranslateMessage(MSG* pMsg)
{
    // A child page must never close itself.
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_ESCAPE || pMsg->wParam == VK_RETURN))
        return TRUE;
    // Bit 29 of a key message's lParam is set while Alt is held, so this catches Alt+F4 and lets a
    // plain F4 through.
    if (pMsg->wParam == VK_F4 && (pMsg->lParam & (1 << 29)))
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

void CSettingRecordDlg::OnPaint()
{
    QPainter painter(this);
    CRect rc;
    GetClientRect(&rc);
    m_gdi.DrawImageFile((GetAppDir() + "Images\\Pagebk.jpg").c_str(), rc, &painter);
}

void CSettingRecordDlg::ShowMsg(const std::string& text)
{
    // Without a message box, which OnInitDialog creates, the text is dropped.
    if (m_pMsgDlg)
        m_pMsgDlg->ShowMsgW(QString::fromStdString(text).toStdWString().c_str(), 2, 0);
}

void CSettingRecordDlg::ShowMsgId(UINT id)
{
    ShowMsg(LoadResString(id));
}

void CSettingRecordDlg::InitDevTrees()
{
    m_pTreeAll->setIconSize(QSize(16, 16));
    CDevTree::GetInstance()->InitChannelList(m_pTreeAll);
    // The channel list builds items without boxes; this page ticks them,
    // out of the tree: a box given in the view lays its row out again.
    std::function<void(QTreeWidgetItem*)> boxes = [&boxes](QTreeWidgetItem* item) {
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Unchecked);
        for (int i = 0; i < item->childCount(); ++i)
            boxes(item->child(i));
    };
    // Remembered first, because taking the items out of the tree loses the current one.
    QTreeWidgetItem* current = m_pTreeAll->currentItem();
    // From here until addTopLevelItems the items belong to no tree. They are the same objects
    // afterwards, so the device pointers stored in them remain in place.
    const QList<QTreeWidgetItem*> top = m_pTreeAll->invisibleRootItem()->takeChildren();
    for (QTreeWidgetItem* item : top)
        boxes(item);
    m_pTreeAll->addTopLevelItems(top);
    m_pTreeAll->expandAll(); // as the channel list left it
    if (current)
        m_pTreeAll->setCurrentItem(current);
    m_pTreeScheme->setIconSize(QSize(16, 16));
    m_pTreeScheme->clear();
    m_hSchemeRoot = AddRoot(m_pTreeScheme);
}

// Returns all rows to unticked, the first day entry and the whole day from 00:00:00 to 23:59:59.
// ShowScheme relies on this to remove the periods of the plan shown before.
void CSettingRecordDlg::ResetPeriods()
{
    for (int r = 0; r < 7; ++r) {
        m_pRowCheck[r]->setChecked(false);
        m_pRowDay[r]->clear();
        // Eight entries, indexes 0 to 7, while plans store the day as index + 1. Day 8 of the
        // default plan therefore selects string 774.
        for (UINT id = 767; id <= 774; ++id)
            m_pRowDay[r]->addItem(Res(id));
        m_pRowDay[r]->setCurrentIndex(0);
        m_pRowStart[r]->setTime(QTime(0, 0, 0));
        m_pRowEnd[r]->setTime(QTime(23, 59, 59));
    }
}

void CSettingRecordDlg::FillAllDevTree()
{
    m_pTreeAll->clear();
    QTreeWidgetItem* root = AddRoot(m_pTreeAll);
    {
        // Held while the items are built, because the list is walked and each item takes the
        // address of a record in it.
        qelm::CsLock lock(g_csDevList);
        for (DeviceInfo& d : g_lstDevInfo)
            if (recpage::IsPlayable(d))
                AddDevItem(m_pTreeAll, root, d);
    }
    ExpandTopLevel(m_pTreeAll);
}

// Fills the whole form from a plan and makes that plan the current one. A null plan leaves the
// form and the current name unchanged.
void CSettingRecordDlg::ShowScheme(RecScheme* plan)
{
    if (!plan)
        return;
    const std::string name = Field(plan->SchemeName, sizeof plan->SchemeName);
    // The default plan cannot be deleted from the page; its button is disabled while it is shown.
    GetDlgItem(IDC_BTN_DELSCHEME)->setEnabled(name != kDefaultName);
    // Only the name is kept, not the pointer, so deleting the plan elsewhere leaves nothing
    // dangling here.
    m_bHasCurrent = true;
    m_strCurrent = name;

    SetDlgItemText(IDC_EDIT_NAME, name.c_str());
    SetDlgItemText(IDC_EDIT_SAVEDATE, std::to_string(plan->SaveDate).c_str());
    SetDlgItemText(IDC_EDIT_PATH1, plan->StoragePath1);
    SetDlgItemText(IDC_EDIT_PATH2, plan->StoragePath2);
    SetDlgItemText(IDC_EDIT_PATH3, plan->StoragePath3);

    // Index 1, which is 5 seconds, stands when the stored value is none of the four choices.
    int pre = 1;
    for (int i = 0; i < 4; ++i)
        if (plan->PreRecTime == kPreSeconds[i])
            pre = i;
    Combo(IDC_COMBO_PRETIME)->setCurrentIndex(pre);
    for (int i = 0; i < 6; ++i)
        if (plan->RecFileTime == kFileMinutes[i] * 60)
            Combo(IDC_COMBO_FILETIME)->setCurrentIndex(i);

    Combo(IDC_COMBO_STORAGE)->setCurrentIndex(plan->StorageScheme);
    Combo(IDC_COMBO_STARTTYPE)->setCurrentIndex(plan->StartType);
    // A scheduled plan (0) is governed by the file length, the other start types by the detect
    // time, so only one of the two can be edited.
    if (plan->StartType == 0) {
        Combo(IDC_COMBO_FILETIME)->setEnabled(true);
        GetDlgItem(IDC_EDIT_DETTIME)->setEnabled(false);
    } else {
        Combo(IDC_COMBO_FILETIME)->setEnabled(false);
        GetDlgItem(IDC_EDIT_DETTIME)->setEnabled(true);
        SetDlgItemText(IDC_EDIT_DETTIME, std::to_string(plan->DetRecTime).c_str());
    }
    Combo(IDC_COMBO_ONOFF)->setCurrentIndex(plan->OnOff);
    Combo(IDC_COMBO_STREAM)->setCurrentIndex(plan->RecStreamType);
    CheckDlgButton(IDC_CHECK_AUDIO, plan->RecAudio ? 1 : 0);
    Combo(IDC_COMBO_RECTYPE)->setCurrentIndex(plan->ReccordType);

    m_pTreeScheme->clear();
    m_hSchemeRoot = AddRoot(m_pTreeScheme);
    {
        // Each member shown as the first listed record of its name and id,
        // found through one walk of the list: a scan per member read 10^8
        // records for a plan over 10,000 cameras.
        qelm::CsLock lock(g_csDevList);
        // The filter leaves NVR records with channel 0 out of the lookup. A member with no
        // remaining record of its name and id is not shown.
        const DevFirstByKey records(DevFirstByKey::Key::NameAndId,
                                    [](const DeviceInfo& d) { return !(d.DevType == kDevTypeNvr && d.CurNVRChannel == 0); });
        for (const DeviceInfo* member : plan->lstDev)
            if (DeviceInfo* d = member ? records.Find(member->DevName, member->DevId) : nullptr)
                AddDevItem(m_pTreeScheme, m_hSchemeRoot, *d);
    }
    ExpandTopLevel(m_pTreeScheme);

    // A plan lists only its ticked rows, so rows it does not mention must be cleared before the
    // loop.
    ResetPeriods();
    for (const RecTime& seg : plan->lstRecTime) {
        // TimeDuration is the row number from 1 to 7. Any other value from a stored plan would
        // index past the row arrays.
        if (seg.TimeDuration < 1 || seg.TimeDuration > 7)
            continue;
        const int r = seg.TimeDuration - 1;
        m_pRowCheck[r]->setChecked(true);
        m_pRowDay[r]->setCurrentIndex(seg.DayOfWeek - 1);
        m_pRowStart[r]->setTime(ToQTime(seg.StartTime));
        m_pRowEnd[r]->setTime(ToQTime(seg.EndTime));
    }
}

int CSettingRecordDlg::HasFreeSpace(const std::string& path)
{
    return recpage::HasFreeSpace(path) ? 1 : 0;
}

int CSettingRecordDlg::CheckPathSpace(const std::string& path)
{
    if (recpage::HasFreeSpace(path))
        return 1;
    ShowMsgId(777); // "The storage space less than 5G, please check!"
    return 0;
}

// Index is 1 to 3. A refused folder leaves the old text in place, because the field is written
// only after the length, space and duplicate checks have passed.
void CSettingRecordDlg::Browse(int index)
{
    const UINT edits[3] = {IDC_EDIT_PATH1, IDC_EDIT_PATH2, IDC_EDIT_PATH3};
    const UINT mine = edits[index - 1];
    const std::optional<std::string> chosen = m_chooseFolder ? m_chooseFolder(this) : std::nullopt;
    // Cancelling the dialog empties the field, which is also how a folder is removed from a plan.
    if (!chosen || chosen->empty()) {
        SetDlgItemText(mine, "");
        return;
    }
    // A cut path would name another folder.
    if (chosen->size() >= sizeof RecScheme{}.StoragePath1) {
        ShowMsgId(1592); // "The text is too long, please enter again!"
        return;
    }
    // The filesystem of the chosen folder plays the drive.
    if (!CheckPathSpace(*chosen))
        return;
    for (UINT other : edits) {
        // The field being changed is skipped, so choosing the same folder again for it is allowed.
        if (other != mine && recpage::SameFolder(*chosen, GetDlgItemText(other))) {
            ShowMsgId(796); // "The storage path exist, please select again!"
            return;
        }
    }
    SetDlgItemText(mine, chosen->c_str());
}

void CSettingRecordDlg::OnCbnSelchangeStartType()
{
    const int sel = Combo(IDC_COMBO_STARTTYPE)->currentIndex();
    // Scheduled recording uses the file length and a free choice of record type; the detect and
    // pre-record times are switched off.
    if (sel == 0) {
        GetDlgItem(IDC_EDIT_DETTIME)->setEnabled(false);
        Combo(IDC_COMBO_FILETIME)->setEnabled(true);
        Combo(IDC_COMBO_PRETIME)->setEnabled(false);
        Combo(IDC_COMBO_RECTYPE)->setCurrentIndex(0);
        Combo(IDC_COMBO_RECTYPE)->setEnabled(true);
        return;
    }
    Combo(IDC_COMBO_FILETIME)->setEnabled(false);
    GetDlgItem(IDC_EDIT_DETTIME)->setEnabled(true);
    // Index 3 is 10 seconds. The alarm start types begin with the longest pre-record, and their
    // record type is held at AVI below.
    Combo(IDC_COMBO_PRETIME)->setCurrentIndex(3);
    Combo(IDC_COMBO_PRETIME)->setEnabled(true);
    // Start type 2, the IO alarm, has its own caption for the time box; motion detection uses 746.
    SetDlgItemText(IDC_STATIC_DETTIME, LoadResString(sel == 2 ? 1421 : 746).c_str());
    GetDlgItem(IDC_STATIC_DETTIME)->update();
    Combo(IDC_COMBO_RECTYPE)->setCurrentIndex(0);
    Combo(IDC_COMBO_RECTYPE)->setEnabled(false);
}

void CSettingRecordDlg::OnBnClickedBtnAddDev()
{
    QTreeWidgetItem* allRoot = m_pTreeAll->topLevelItem(0);
    if (!allRoot || !m_hSchemeRoot)
        return;
    // Only direct children of the first root are looked at. Adding changes the tree on the page;
    // the plan itself follows with Add or Modify.
    for (int i = 0; i < allRoot->childCount(); ++i) {
        QTreeWidgetItem* item = allRoot->child(i);
        if (item->checkState(0) != Qt::Checked)
            continue;
        DeviceInfo* d = devtree::ItemDevice(item);
        if (!d)
            continue;
        bool present = false;
        // A device already in the member tree, by name and id, is not added twice, so pressing the
        // button again changes nothing.
        for (int k = 0; k < m_hSchemeRoot->childCount() && !present; ++k) {
            const DeviceInfo* m = devtree::ItemDevice(m_hSchemeRoot->child(k));
            present = m && std::strcmp(m->DevName, d->DevName) == 0 && std::strcmp(m->DevId, d->DevId) == 0;
        }
        if (!present) {
            qelm::CsLock lock(g_csDevList);
            AddDevItem(m_pTreeScheme, m_hSchemeRoot, *d);
        }
    }
    ExpandTopLevel(m_pTreeScheme);
}

void CSettingRecordDlg::OnBnClickedBtnDelDev()
{
    if (!m_hSchemeRoot)
        return;
    // Runs backwards, so removing a child does not shift those still to be visited. takeChild
    // hands over the item, which is why it is deleted here.
    for (int i = m_hSchemeRoot->childCount() - 1; i >= 0; --i)
        if (m_hSchemeRoot->child(i)->checkState(0) == Qt::Checked)
            delete m_hSchemeRoot->takeChild(i);
}

void CSettingRecordDlg::OnNMClickTree(QTreeWidget* tree, QTreeWidgetItem* item, bool wasChecked)
{
    if (!item)
        return;
    // A click on the box toggles it after this, so the children follow it.
    if (item->childCount() > 0)
        for (int i = 0; i < item->childCount(); ++i)
            item->child(i)->setCheckState(0, wasChecked ? Qt::Unchecked : Qt::Checked);
    tree->setCurrentItem(item);
}

LRESULT CSettingRecordDlg::OnRecPageRefresh(WPARAM, LPARAM)
{
    CDevTree::GetInstance()->RefreshDevTreeState(m_pTreeAll);
    CDevTree::GetInstance()->RefreshDevTreeState(m_pTreeScheme);
    return 0;
}

void CSettingRecordDlg::OnTimer(UINT_PTR nIDEvent)
{
    // Modify starts this timer. It fires once, and a hidden page is not refreshed.
    if (nIDEvent == kTimerRefresh) {
        KillTimer(kTimerRefresh);
        if (IsWindowVisible())
            PostMessage(WM_RECPAGE_REFRESH, 0, 0);
        return;
    }
    CDialog::OnTimer(nIDEvent);
}

// A missing plan cannot conflict and gives 0. ReadMembers takes -1 as the sign of a conflict.
int CSettingRecordDlg::CheckTimeConflict(const RecScheme* existing, const RecScheme* candidate)
{
    if (!existing || !candidate)
        return 0;
    return recpage::CheckTimeConflict(*existing, *candidate);
}

// Builds a new plan from the form without its member devices, which ReadMembers adds. Null means
// that a message has already been shown, so callers just return.
std::unique_ptr<RecScheme> CSettingRecordDlg::ReadForm()
{
    auto plan = std::make_unique<RecScheme>();
    // CopyBounded keeps to the array size. Add and Modify refuse a name that would be cut before
    // they come here.
    qelm::CopyBounded(plan->SchemeName, sizeof plan->SchemeName, GetDlgItemText(IDC_EDIT_NAME));
    qelm::CopyBounded(plan->StoragePath1, sizeof plan->StoragePath1, GetDlgItemText(IDC_EDIT_PATH1));
    qelm::CopyBounded(plan->StoragePath2, sizeof plan->StoragePath2, GetDlgItemText(IDC_EDIT_PATH2));
    qelm::CopyBounded(plan->StoragePath3, sizeof plan->StoragePath3, GetDlgItemText(IDC_EDIT_PATH3));
    plan->SaveDate = 0;
    plan->PreRecTime = std::atoi(Combo(IDC_COMBO_PRETIME)->currentText().toStdString().c_str());
    // The combo shows minutes and the plan stores seconds: "30" becomes 1800.
    plan->RecFileTime = std::atoi(Combo(IDC_COMBO_FILETIME)->currentText().toStdString().c_str()) * 60;
    plan->DetRecTime = std::atoi(GetDlgItemText(IDC_EDIT_DETTIME).c_str());
    plan->OnOff = Combo(IDC_COMBO_ONOFF)->currentIndex();
    plan->StorageScheme = Combo(IDC_COMBO_STORAGE)->currentIndex();
    plan->StartType = Combo(IDC_COMBO_STARTTYPE)->currentIndex();
    plan->RecStreamType = g_DispInfoSetting.LoginType != 0 ? 0 : Combo(IDC_COMBO_STREAM)->currentIndex();
    plan->ReccordType = Combo(IDC_COMBO_RECTYPE)->currentIndex();
    plan->RecAudio = IsDlgButtonChecked(IDC_CHECK_AUDIO) ? 1 : 0;
    m_nMotionRecTime = plan->DetRecTime;
    for (int r = 0; r < 7; ++r) {
        if (!m_pRowCheck[r]->isChecked())
            continue;
        // Fields are row number, day, start and end. Row 2 with the third day from 08:00 to 12:00
        // gives {2, 3, 28800, 43200}.
        RecTime seg{r + 1, m_pRowDay[r]->currentIndex() + 1, TimeOfDay(m_pRowStart[r]), TimeOfDay(m_pRowEnd[r])};
        // A period cannot run over midnight: 22:00 to 06:00 is 79200 to 21600 and is refused, so
        // it takes two rows. Equal times are accepted.
        if (seg.StartTime > seg.EndTime) {
            char text[512];
            // The row number is put into the format itself: for the third row it becomes "%s3:%s".
            std::snprintf(text, sizeof text, (std::string("%s") + char('1' + r) + ":%s").c_str(),
                          LoadResString(750).c_str(), LoadResString(783).c_str()); // "Time span", "Wrong record time!"
            ShowMsg(text);
            return nullptr;
        }
        plan->lstRecTime.push_back(seg);
    }
    // A plan without a single ticked period is refused.
    if (plan->lstRecTime.empty()) {
        ShowMsgId(795); // "Please set the record time!"
        return nullptr;
    }
    return plan;
}

// Adds the devices of the member tree to the plan unless one of them already records at the same
// time under another plan. referenceName is left out of that comparison: Modify passes the current
// plan's name, which would otherwise conflict with its own earlier version. After false the plan
// may be partly filled, and callers discard it.
bool CSettingRecordDlg::ReadMembers(RecScheme& plan, const std::string& referenceName)
{
    if (!m_hSchemeRoot)
        return true;
    std::string conflict;
    {
        // Held through the whole loop, because it walks the other plans and their members and
        // stores pointers to device records.
        qelm::CsLock lock(g_csDevList);
        for (int i = 0; i < m_hSchemeRoot->childCount() && conflict.empty(); ++i) {
            DeviceInfo* d = devtree::ItemDevice(m_hSchemeRoot->child(i));
            if (!d)
                continue;
            for (const RecScheme* other : g_lstRecSchemeInfo) {
                if (!other || Field(other->SchemeName, sizeof other->SchemeName) == referenceName)
                    continue;
                // Devices are matched by name. Times are compared only when the device is shared,
                // so plans with different devices may overlap freely.
                bool shares = false;
                for (const DeviceInfo* m : other->lstDev)
                    shares = shares || (m && std::strcmp(m->DevName, d->DevName) == 0);
                if (shares && CheckTimeConflict(other, &plan) == -1) {
                    char text[1024];
                    // "Record time conflict!"
                    std::snprintf(text, sizeof text, "%s %s", d->DevName, LoadResString(784).c_str());
                    conflict = text;
                    break;
                }
            }
            if (conflict.empty())
                plan.lstDev.push_back(d);
        }
    }
    if (conflict.empty())
        return true;
    ShowMsg(conflict); // outside the lock
    return false;
}

// Callers hold g_csDevList, since the list is walked here and the returned plan could otherwise be
// removed while in use. Null when no plan has the name.
RecScheme* CSettingRecordDlg::FindPlan(const std::string& name) const
{
    for (RecScheme* p : g_lstRecSchemeInfo)
        if (p && Field(p->SchemeName, sizeof p->SchemeName) == name)
            return p;
    return nullptr;
}

// Decides under the caller's lock what must stop and clears the device's recording fields, but
// leaves the stopping itself to jobs. The caller runs them with RunJobs once the lock is released,
// so other users of the device list do not wait for it.
void CSettingRecordDlg::StopSinks(std::vector<std::function<void()>>& jobs, DeviceInfo& d, const RecScheme& plan,
                                  bool modify)
{
    const char* kDel = "CSettingRecordDlg::OnBnClickedBtnDelScheme()";
    const char* kMod = "CSettingRecordDlg::OnBnClickedBtnModify()";
    bool stoppedAny = false;
    int n = 0;
    for (CRtspEvents* sink : {d.pRtspEvent1, d.pRtspEvent2}) {
        ++n;
        if (!sink)
            continue;
        // A sink counts as recording only while it also has a stream id.
        const bool recording = sink->GetStreamId() != 0 && sink->IsRecording();
        // Delete leaves a sink that is not recording alone, while Modify also closes idle ones.
        if (!modify && !recording)
            continue;
        // Never a stream that a pane, a manual recording or another plan's
        // pre-record still uses.
        const bool close = !StreamUsedBesidesPlan(*sink, plan);
        if (recording) {
            // The Modify handler logs sink 1's stop with the Delete handler's text.
            // text as the system gives it
            WriteLog(kLogInfo, "%s: RtspEvent%d Stop Record, DevName=%s", (modify && n == 2) ? kMod : kDel, n, d.DevName);
            stoppedAny = true;
        }
        // The id is logged before it is zeroed. The device loses it at once, although the stream
        // itself is closed later by the job.
        if (close) {
            // text as the system gives it
            WriteLog(kLogInfo, "%s: RtspEvent%d Stop decoder delete stream id=%d, DevName=%s", modify ? kMod : kDel, n,
                     int(sink->GetStreamId()), d.DevName);
            (n == 1 ? d.StreamId1 : d.StreamId2) = 0;
        }
        // A stream that feeds a relay client keeps running for it.
        const bool deleteStream = close && !sink->IsRelayFeeding();
        // The use is taken while the lock still keeps the sink in place. A shared pointer is
        // needed because std::function copies its target and SinkHold cannot be copied.
        auto hold = std::make_shared<SinkHold>(sink);
        // The flags are captured by value, so the job acts on what was decided under the lock.
        // Recording stops first, before its stream and decoders are taken away.
        jobs.push_back([hold, recording, close, deleteStream] {
            if (recording)
                hold->sink->StopRecord();
            if (close) {
                if (deleteStream)
                    hold->sink->DeleteStream();
                hold->sink->CloseAllDecoder();
            }
        });
    }
    // Modify clears the recording and alarm state of the device in any case; Delete clears the
    // recording fields only when a recording was stopped.
    if (modify) {
        d.RecFlag = 0;
        d.RecTimeDuration = 0;
        d.MotionAlarmType = 0;
        d.IOAlarmType = 0;
        d.RecSchemeName[0] = 0;
    } else if (stoppedAny) {
        d.RecFlag = 0;
        d.RecTimeDuration = 0;
        d.RecSchemeName[0] = 0;
    } else {
        // text as the system gives it
        WriteLog(kLogInfo, "CSettingRecordDlg::OnBnClickedBtnDelScheme(): Stop record failed. all RtspEvent not be record.");
    }
}

namespace {

// A member's recording that runs for another plan is that plan's business.
bool RecordsForOtherPlan(const DeviceInfo& d, const std::string& plan)
{
    // An empty plan name means the device records for no plan, so it does not count as another
    // plan's.
    return d.RecSchemeName[0] && Field(d.RecSchemeName, sizeof d.RecSchemeName) != plan;
}

// To be called without g_csDevList. Clearing the list destroys the holds and so gives back the
// uses taken in StopSinks.
void RunJobs(std::vector<std::function<void()>>& jobs)
{
    for (auto& job : jobs)
        job();
    jobs.clear();
}

} // namespace

void CSettingRecordDlg::OnBnClickedBtnAddScheme()
{
    const std::string name = GetDlgItemText(IDC_EDIT_NAME);
    if (name.empty()) {
        ShowMsgId(787); // "Please input strategy name to be added!"
        return;
    }
    // Equal size is refused too, because the terminator needs the last byte.
    if (name.size() >= sizeof RecScheme{}.SchemeName) {
        ShowMsgId(1592); // a cut name would be another name
        return;
    }
    // The answer is carried out of the locked block, so the message box does not keep other
    // threads waiting for the device list.
    bool exists;
    {
        qelm::CsLock lock(g_csDevList);
        exists = FindPlan(name) != nullptr;
    }
    if (exists) {
        ShowMsgId(788); // "The strategy name already exist!"
        return;
    }
    if (GetDlgItemText(IDC_EDIT_PATH1).empty() && GetDlgItemText(IDC_EDIT_PATH2).empty() &&
        GetDlgItemText(IDC_EDIT_PATH3).empty()) {
        ShowMsgId(789); // "Please input storage path!"
        return;
    }
    const int det = std::atoi(GetDlgItemText(IDC_EDIT_DETTIME).c_str());
    // Both ends are allowed: 10 and 600 pass, 9 and 601 do not. Text that is not a number reads as
    // 0 and is refused.
    if (det < 10 || det > 600) {
        ShowMsgId(790); // "Motion detect record time out of range!"
        return;
    }
    std::unique_ptr<RecScheme> plan = ReadForm();
    // Nothing has been listed yet, so on a failure the unfinished plan is simply freed by its
    // unique_ptr.
    if (!plan || !ReadMembers(*plan, name))
        return;
    m_bHasCurrent = true;
    m_strCurrent = Field(plan->SchemeName, sizeof plan->SchemeName);
    GetDlgItem(IDC_BTN_DELSCHEME)->setEnabled(m_strCurrent != kDefaultName);
    {
        qelm::CsLock lock(g_csDevList);
        // The list owns the plan from here on; the delete handler frees it.
        g_lstRecSchemeInfo.push_back(plan.release());
        DeviceServices()->ReloadRecSchemeTree();
    }
    ShowMsgId(791); // "Add record strategy success!"
    SaveRecInfo();
}

void CSettingRecordDlg::OnBnClickedBtnModify()
{
    if (!m_bHasCurrent) {
        ShowMsgId(778); // "Please select record strategy from the strate..."
        return;
    }
    const std::string name = GetDlgItemText(IDC_EDIT_NAME);
    if (name.empty()) {
        ShowMsgId(779); // "Please input strategy name to be modified!"
        return;
    }
    if (name.size() >= sizeof RecScheme{}.SchemeName) {
        ShowMsgId(1592); // "The text is too long, please enter again!"
        return;
    }
    // EnsureDefaultStrategy finds the default plan by its name, so a renamed one would no longer
    // be recognised.
    if (m_strCurrent == kDefaultName && name != kDefaultName) {
        ShowMsgId(797); // "Not allowed to modify default strategy name!"
        return;
    }
    if (GetDlgItemText(IDC_EDIT_PATH1).empty() && GetDlgItemText(IDC_EDIT_PATH2).empty() &&
        GetDlgItemText(IDC_EDIT_PATH3).empty()) {
        ShowMsgId(781); // "Please input storage path"
        return;
    }
    const int det = std::atoi(GetDlgItemText(IDC_EDIT_DETTIME).c_str());
    if (det < 10 || det > 600) {
        ShowMsgId(782); // "Motion detect record time out of range"
        return;
    }
    bool taken = false;
    {
        qelm::CsLock lock(g_csDevList);
        // The current plan is left out of the search by address, so keeping its own name is not
        // reported as taken.
        const RecScheme* current = FindPlan(m_strCurrent);
        for (const RecScheme* p : g_lstRecSchemeInfo)
            taken = taken || (p && p != current && Field(p->SchemeName, sizeof p->SchemeName) == name);
    }
    if (taken) {
        ShowMsgId(780); // "The stratgy name already exist!"
        return;
    }
    // The last step that can refuse the input. It comes before the lock and the stops, so a
    // rejected form leaves running recordings and the plan untouched.
    std::unique_ptr<RecScheme> fresh = ReadForm();
    if (!fresh || !ReadMembers(*fresh, m_strCurrent))
        return;

    std::vector<std::function<void()>> jobs;
    bool found = false;
    {
        qelm::CsLock lock(g_csDevList);
        if (RecScheme* plan = FindPlan(m_strCurrent)) {
            found = true;
            // Members are mapped to the listed records through one index built by name; a member
            // no longer listed has nothing to stop.
            const DevFirstByKey live(DevFirstByKey::Key::Name);
            for (const DeviceInfo* member : plan->lstDev) {
                DeviceInfo* d = member ? live.Find(member->DevName) : nullptr;
                if (d && !RecordsForOtherPlan(*d, m_strCurrent))
                    StopSinks(jobs, *d, *plan, true);
            }
            // The plan is changed in place, so its pointer in the list stays valid. This follows
            // StopSinks, which must see the plan as it was while the recordings ran.
            std::memcpy(plan->SchemeName, fresh->SchemeName, sizeof plan->SchemeName);
            std::memcpy(plan->StoragePath1, fresh->StoragePath1, sizeof plan->StoragePath1);
            std::memcpy(plan->StoragePath2, fresh->StoragePath2, sizeof plan->StoragePath2);
            std::memcpy(plan->StoragePath3, fresh->StoragePath3, sizeof plan->StoragePath3);
            plan->SaveDate = fresh->SaveDate;
            plan->StorageScheme = fresh->StorageScheme;
            plan->OnOff = fresh->OnOff;
            plan->PreRecTime = fresh->PreRecTime;
            plan->RecFileTime = fresh->RecFileTime;
            plan->RecAudio = fresh->RecAudio;
            plan->RecStreamType = fresh->RecStreamType;
            plan->StartType = fresh->StartType;
            plan->DetRecTime = fresh->DetRecTime;
            plan->ReccordType = fresh->ReccordType;
            plan->lstDev = fresh->lstDev;
            plan->lstRecTime = fresh->lstRecTime;
        }
    }
    // Runs after the lock is released and before the new plan is announced, so the old recordings
    // are stopped first.
    RunJobs(jobs);

    IDeviceServices* services = DeviceServices();
    // The default plan also drives a caption and a skin outside this page: switched on it gives
    // 253 and 330, switched off 252 and 331.
    if (m_strCurrent == kDefaultName) {
        services->SetDefaultRecordCaption(fresh->OnOff == 1 ? 253 : 252);
        services->SetScheduledRecordSkin(fresh->OnOff == 1 ? 330 : 331, 0);
    }
    if (fresh->OnOff == 0) {
        services->ClearDefaultRecordFlag();
        services->SetScheduledRecordSkin(331, 318);
    }
    if (found) {
        services->ReloadRecSchemeTree();
        ShowMsgId(785); // "Modify record strategy success!"
        SaveRecInfo();
    } else {
        ShowMsgId(786); // "The record strategy to be modified not exist!"
    }
    // The refresh waits a second and then goes through OnTimer, which posts the message that
    // redraws the device states.
    SetTimer(kTimerRefresh, 1000);
}

void CSettingRecordDlg::OnBnClickedBtnDelScheme()
{
    if (!m_bHasCurrent) {
        ShowMsgId(792); // "Please select record strategy from strategy l..."
        return;
    }
    std::vector<std::function<void()>> jobs;
    RecScheme* removed = nullptr;
    {
        qelm::CsLock lock(g_csDevList);
        for (auto it = g_lstRecSchemeInfo.begin(); it != g_lstRecSchemeInfo.end(); ++it) {
            RecScheme* plan = *it;
            if (!plan || Field(plan->SchemeName, sizeof plan->SchemeName) != m_strCurrent)
                continue;
            const DevFirstByKey live(DevFirstByKey::Key::Name);
            for (const DeviceInfo* member : plan->lstDev) {
                DeviceInfo* d = member ? live.Find(member->DevName) : nullptr;
                // Only a device that is recording, and not for another plan, is stopped. Other
                // members just lose their place in the plan.
                if (d && d->RecFlag && !RecordsForOtherPlan(*d, m_strCurrent))
                    StopSinks(jobs, *d, *plan, false);
            }
            // Erasing ends the use of the iterator, so the loop is left right after it.
            g_lstRecSchemeInfo.erase(it);
            removed = plan;
            break;
        }
    }
    RunJobs(jobs);
    // Freed outside the lock, when it is no longer listed and the stop jobs have finished. Null,
    // when no plan had the name, is accepted by delete.
    delete removed; // the form keeps the plan by name only
    ShowMsgId(793); // "Remove record strategy success!"
    DeviceServices()->ReloadRecSchemeTree();
    SaveRecInfo();
}

// Shows the default plan, creating it first when there is none. With an empty device list it does
// nothing, so a plan without members is not created at the first start.
void CSettingRecordDlg::EnsureDefaultStrategy()
{
    RecScheme* existing = nullptr;
    {
        qelm::CsLock lock(g_csDevList);
        if (g_lstDevInfo.empty())
            return;
        existing = FindPlan(kDefaultName);
    }
    if (existing) {
        ShowScheme(existing);
        return;
    }
    if (m_bDefaultSchemeCreated == 1)
        return;

    auto plan = std::make_unique<RecScheme>();
    qelm::CopyBounded(plan->SchemeName, sizeof plan->SchemeName, kDefaultName);
    char* paths[3] = {plan->StoragePath1, plan->StoragePath2, plan->StoragePath3};
    // Takes the first three drives with enough free space. With fewer, the paths that are left
    // keep their initial value.
    int used = 0;
    for (const std::string& drive : qelm::DriveList()) {
        if (used == 3)
            break;
        if (HasFreeSpace(drive))
            qelm::CopyBounded(paths[used++], sizeof plan->StoragePath1, drive);
    }
    // The values agree with the form's choices: 5 seconds is pre-record index 1 and 1800 seconds
    // is file time index 2.
    plan->PreRecTime = 5;
    plan->RecFileTime = 1800;
    plan->DetRecTime = 60;
    plan->OnOff = 0;
    plan->StorageScheme = 1;
    plan->StartType = 0;
    plan->RecAudio = 0;
    plan->RecStreamType = g_DispInfoSetting.LoginType != 0 ? 0 : 1;
    plan->SaveDate = 0;
    plan->ReccordType = 0;
    // Row 1, day entry 8, from 0 to 82800 + 3540 + 59 = 86399, the last second of the day.
    plan->lstRecTime.push_back(RecTime{1, 8, 0, 23 * 3600 + 59 * 60 + 59});
    {
        qelm::CsLock lock(g_csDevList);
        for (DeviceInfo& d : g_lstDevInfo)
            if (recpage::IsPlayable(d))
                plan->lstDev.push_back(&d);
    }
    // Ownership leaves the unique_ptr here and passes to the plan list a few lines below.
    RecScheme* raw = plan.release();
    ShowScheme(raw);
    {
        qelm::CsLock lock(g_csDevList);
        g_lstRecSchemeInfo.push_back(raw);
        DeviceServices()->ReloadRecSchemeTree();
    }
    SaveRecInfo();
    m_bDefaultSchemeCreated = 1;
}

void CSettingRecordDlg::AddDeviceToDefaultStrategy(const DeviceInfo& device)
{
    if (m_bDefaultSchemeCreated != 1)
        return;
    {
        qelm::CsLock lock(g_csDevList);
        RecScheme* plan = FindPlan(kDefaultName);
        if (!plan)
            return;
        // Membership is judged by name alone, so a second record with the same name is not added.
        for (const DeviceInfo* m : plan->lstDev)
            if (m && std::strcmp(m->DevName, device.DevName) == 0)
                return;
        // The plan keeps the live record: the one passed when it is listed,
        // else the listed record of that name and id.
        DeviceInfo* live = nullptr;
        for (DeviceInfo& d : g_lstDevInfo) {
            if (&d == &device) {
                live = &d;
                break;
            }
            if (!live && std::strcmp(d.DevName, device.DevName) == 0 && std::strcmp(d.DevId, device.DevId) == 0)
                live = &d;
        }
        // A device that is not in the list is not added, since the plan would then point to a
        // record it cannot rely on; nothing is saved either.
        if (!live)
            return;
        plan->lstDev.push_back(live);
    }
    // Saved at once, so a crash cannot lose the member.
    SaveRecInfo();
}
