// The audio broadcast page: the two device trees, the audio format and
// Config/BroadcastInfo.xml.
#include "media/dlg_broadcast.h"

#include "core/config_store.h"
#include "core/devinfo.h"
#include "core/log.h"
#include "media/control_wrappers.h"
#include "media/rtsp_events.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "res/strings.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <tinyxml.h>

#include <algorithm>
#include <cstring>

namespace {

// Answers every call until SetBroadcastServices registers a real object, so the page works with no
// icons, no driver and no running broadcast.
NoBroadcastServices g_defaultServices;
// Not owned: nothing here deletes it, so the registered object must be unregistered with null
// before it dies.
IBroadcastServices* g_pServices = nullptr;

// Looked up on each call instead of cached, so a later registration takes effect at once.
IBroadcastServices& Services()
{
    return g_pServices ? *g_pServices : g_defaultServices;
}

// Item data slots. InsertDeviceItem fills them and ItemMember reads the id and name back, so a row
// can be matched to its record without parsing the visible text.
constexpr int kIdRole = Qt::UserRole;
constexpr int kNameRole = Qt::UserRole + 1;
constexpr int kImageRole = Qt::UserRole + 2;
constexpr int kItemHeight = 20;

// An NVR row with channel 0 stands for the recorder itself, not for one of its channels. Such rows
// are neither listed nor accepted as members.
bool IsNvrOwnRow(const DeviceInfo& d)
{
    return d.DevType == kDevTypeNvr && d.CurNVRChannel == 0;
}

// The layout of template 337 (330 x 205 dialog units) in pixels.
struct Place {
    UINT id;
    int x, y, w, h;
};
constexpr Place kLayout[] = {
    {CDlgBroadcast::IDC_STATIC_BROADCAST, 12, 8, 200, 20},
    {CDlgBroadcast::IDC_TREE_BROADCAST, 12, 30, 200, 226},
    {CDlgBroadcast::IDC_BTN_ADD, 222, 100, 52, 26},
    {CDlgBroadcast::IDC_BTN_REMOVE, 222, 140, 52, 26},
    {CDlgBroadcast::IDC_STATIC_ORIGINAL, 284, 8, 200, 20},
    {CDlgBroadcast::IDC_TREE_DEVICE, 284, 30, 200, 226},
    {CDlgBroadcast::IDC_GROUP_AUDIO, 12, 264, 472, 58},
    {CDlgBroadcast::IDC_STATIC_FORMAT, 24, 288, 110, 22},
    {CDlgBroadcast::IDC_RADIO_G711, 140, 288, 70, 22},
    {CDlgBroadcast::IDC_RADIO_AAC, 214, 288, 70, 22},
    {CDlgBroadcast::IDC_BTN_OK, 396, 286, 76, 26},
    // Hidden: channel count and sampling rate.
    {CDlgBroadcast::IDC_STATIC_CHANNEL, 24, 330, 60, 20},
    {CDlgBroadcast::IDC_RADIO_MONO, 90, 330, 60, 20},
    {CDlgBroadcast::IDC_RADIO_STEREO, 150, 330, 80, 20},
    {CDlgBroadcast::IDC_STATIC_RATE, 240, 330, 80, 20},
    {CDlgBroadcast::IDC_RADIO_8000, 320, 330, 56, 20},
    {CDlgBroadcast::IDC_RADIO_16000, 376, 330, 56, 20},
    {CDlgBroadcast::IDC_RADIO_48000, 432, 330, 56, 20},
};
// The gap between the two trees, where the add and remove buttons sit.
constexpr int kTreeGapLeft = 212;
// The gap runs from the right edge of the left tree (12 + 200 = 212) to the left edge of the right
// one (284), so it is 72 pixels wide. Moving a tree in kLayout means changing these two as well.
constexpr int kTreeGapRight = 284;
// 330 dialog units at 6/4 pixels give 495, and 205 at 13/8 give 333. The hidden controls at y 330
// reach down to 350, past this height.
constexpr int kWidth = 495;
constexpr int kHeight = 333;

const Place& PlaceOf(UINT id)
{
    // A linear search over the short table. An id that is not in it gets the first entry's
    // rectangle, so a new control needs its own row in kLayout.
    for (const Place& p : kLayout)
        if (p.id == id)
            return p;
    return kLayout[0];
}

} // namespace

void SetBroadcastServices(IBroadcastServices* services)
{
    g_pServices = services;
}

IBroadcastServices* BroadcastServices()
{
    return &Services();
}

// Works on one record and takes no lock itself; EndBroadcast calls it with g_csDevList held.
// Either sink may be null. Calling it again on a record that has already left changes nothing.
void LeaveBroadcast(DeviceInfo& d)
{
    // Only marks that are on: a pane's own talk mark stays as it is.
    for (CRtspEvents* sink : {d.pRtspEvent1, d.pRtspEvent2})
        if (sink && sink->GetBroadcastStatus() != 0)
            sink->SetBroadcastStatus(0);
    d.BroadcastState = 0;
}

void EndBroadcast(CAuxPtzCtrl* ctrl)
{
    {
        // Every record, not the page's members: the page may have changed
        // them since the start.
        qelm::CsLock lock(g_csDevList);
        for (DeviceInfo& d : g_lstDevInfo)
            LeaveBroadcast(d);
    }
    // Runs after the lock's scope has closed, so the device list is not held during the driver
    // call, and the records are already reset by then.
    if (ctrl)
        ctrl->StopBroadcast();
}

const char CDlgBroadcast::kTemplate[] =
    "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<BroadcastList audio=\"0\">\n</BroadcastList>";

BEGIN_MESSAGE_MAP(CDlgBroadcast, CDialog)
    ON_BN_CLICKED(CDlgBroadcast::IDC_BTN_ADD, &CDlgBroadcast::OnBnClickedBtnAdd)
    ON_BN_CLICKED(CDlgBroadcast::IDC_BTN_REMOVE, &CDlgBroadcast::OnBnClickedBtnRemove)
    ON_BN_CLICKED(CDlgBroadcast::IDC_BTN_OK, &CDlgBroadcast::OnBnClickedOk)
END_MESSAGE_MAP()

CDlgBroadcast::CDlgBroadcast(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(pParent != nullptr);
    SetKeysKeepOpen(true);
}

CDlgBroadcast::~CDlgBroadcast() = default;

void CDlgBroadcast::CreateControls()
{
    resize(kWidth, kHeight);
    auto place = [](QWidget* w, UINT id) {
        const Place& p = PlaceOf(id);
        w->setGeometry(p.x, p.y, p.w, p.h);
        qelm::SetControlId(w, id);
        return w;
    };
    auto tree = [&](UINT id) {
        auto* t = new QTreeWidget(this);
        place(t, id);
        t->setHeaderHidden(true);
        t->setColumnCount(1);
        t->setIconSize(QSize(16, 16));
        t->setStyleSheet(QStringLiteral("QTreeView::item { height: %1px; }").arg(kItemHeight));
        // The press is recorded because by the time itemClicked arrives the check box may already
        // have toggled. Both trees share m_bPressedChecked, which is enough since a click follows
        // its own press.
        QObject::connect(t, &QTreeWidget::itemPressed, this,
                         [this](QTreeWidgetItem* item, int) { m_bPressedChecked = item->checkState(0) == Qt::Checked; });
        QObject::connect(t, &QTreeWidget::itemClicked, this,
                         [this, t](QTreeWidgetItem* item, int) { OnClickTreeItem(t, item, m_bPressedChecked); });
        return t;
    };
    m_pBroadcastTree = tree(IDC_TREE_BROADCAST);
    m_pDeviceTree = tree(IDC_TREE_DEVICE);
    for (UINT id : {IDC_STATIC_BROADCAST, IDC_STATIC_ORIGINAL, IDC_STATIC_FORMAT, IDC_STATIC_CHANNEL, IDC_STATIC_RATE})
        place(new QLabel(this), id);
    for (UINT id : {IDC_BTN_ADD, IDC_BTN_REMOVE, IDC_BTN_OK})
        place(new QPushButton(this), id);
    auto* group = new QGroupBox(this);
    place(group, IDC_GROUP_AUDIO);
    // The box is a sibling of the controls drawn inside it, not their parent, so it has to go to
    // the bottom of the stacking order or it would cover the labels and buttons created before it.
    group->lower();
    // Three groups of radio buttons, each exclusive within itself.
    for (auto ids : {std::vector<UINT>{IDC_RADIO_G711, IDC_RADIO_AAC}, std::vector<UINT>{IDC_RADIO_MONO, IDC_RADIO_STEREO},
                     std::vector<UINT>{IDC_RADIO_8000, IDC_RADIO_16000, IDC_RADIO_48000}}) {
        for (UINT id : ids) {
            auto* r = new QRadioButton(this);
            place(r, id);
            // All seven radio buttons have the dialog as parent, and Qt would treat them as a
            // single exclusive group. With that off, choosing AAC does not clear the sampling
            // rate.
            r->setAutoExclusive(false);
            // Without auto-exclusion a click on a checked radio button would uncheck it, so the
            // handler sets the whole group again and leaves the clicked one on. ids is captured by
            // value because the loop's vector is gone when a click comes.
            QObject::connect(r, &QRadioButton::clicked, this, [this, ids, id] {
                for (UINT other : ids)
                    CheckDlgButton(other, other == id ? 1 : 0);
            });
        }
    }
    // Hidden but still created: OnInitDialog sets their checks and OnBnClickedOk reads them, so
    // they cannot simply be dropped.
    for (UINT id : {IDC_STATIC_CHANNEL, IDC_RADIO_MONO, IDC_RADIO_STEREO, IDC_STATIC_RATE, IDC_RADIO_8000,
                    IDC_RADIO_16000, IDC_RADIO_48000})
        GetDlgItem(id)->hide();
}

BOOL CDlgBroadcast::OnInitDialog()
{
    CDialog::OnInitDialog();
    RefreshDeviceTree();

    // clear() deletes the old root with its children, so m_hBroadcastRoot must be replaced
    // straight away; the other methods use it as a live pointer.
    m_pBroadcastTree->clear();
    m_hBroadcastRoot = new QTreeWidgetItem(m_pBroadcastTree);
    m_hBroadcastRoot->setText(0, qelm::ToQ(LoadResString(766))); // "Device List"
    m_hBroadcastRoot->setCheckState(0, Qt::Unchecked);
    m_vecMembers.clear();

    SetDlgItemText(IDC_STATIC_BROADCAST, LoadResString(1076).c_str()); // "Broadcast Device"
    SetDlgItemText(IDC_STATIC_ORIGINAL, LoadResString(1077).c_str()); // "Original Device"
    SetDlgItemText(IDC_BTN_ADD, LoadResString(764).c_str()); // "Add"
    SetDlgItemText(IDC_BTN_REMOVE, LoadResString(765).c_str()); // "Remove"
    SetDlgItemText(IDC_GROUP_AUDIO, LoadResString(1070).c_str()); // "Audio Set"
    SetDlgItemText(IDC_STATIC_FORMAT, LoadResString(1071).c_str()); // "Encoding Format"
    SetDlgItemText(IDC_RADIO_G711, "G711");
    SetDlgItemText(IDC_RADIO_AAC, "AAC");
    SetDlgItemText(IDC_STATIC_CHANNEL, LoadResString(1072).c_str()); // "Channel"
    SetDlgItemText(IDC_RADIO_MONO, LoadResString(1073).c_str()); // "Mono"
    SetDlgItemText(IDC_RADIO_STEREO, LoadResString(1074).c_str()); // "stereophony"
    SetDlgItemText(IDC_STATIC_RATE, LoadResString(1075).c_str()); // "Sampling rate"
    SetDlgItemText(IDC_RADIO_8000, "8000");
    SetDlgItemText(IDC_RADIO_16000, "16000");
    SetDlgItemText(IDC_RADIO_48000, "48000");
    SetDlgItemText(IDC_BTN_OK, LoadResString(1065).c_str()); // "OK"
    // The buttons between the trees as wide as their captions, in the middle of the gap.
    const int middle = (kTreeGapLeft + kTreeGapRight) / 2;
    for (UINT id : {IDC_BTN_ADD, IDC_BTN_REMOVE}) {
        QWidget* b = GetDlgItem(id);
        const Place& p = PlaceOf(id);
        // At least the layout width, at most the gap. With the middle at 248, a caption needing 60
        // pixels gives a button from 218 to 278; one needing 90 is held to 72 and starts at 212.
        const int w = std::min(kTreeGapRight - kTreeGapLeft, std::max(p.w, qelm::TextWidthNeeded(b)));
        b->setGeometry(middle - w / 2, p.y, w, p.h);
    }
    for (UINT id : {IDC_RADIO_G711, IDC_RADIO_MONO, IDC_RADIO_8000})
        CheckDlgButton(id, 1);
    for (UINT id : {IDC_RADIO_AAC, IDC_RADIO_STEREO, IDC_RADIO_16000, IDC_RADIO_48000})
        CheckDlgButton(id, 0);
    // Kept in step with the radio buttons set above. Until the timer has loaded the file, callers
    // see G711 and an empty member list.
    m_nAudioFormat = kFormatG711;

    SetTimer(kLoadTimer, kLoadDelayMs);
    return TRUE;
}

void CDlgBroadcast::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent == kLoadTimer) {
        // Stopped before loading, since the timer would otherwise repeat and reload the file over
        // the user's later changes.
        KillTimer(kLoadTimer);
        LoadBroadcastInfo();
        return;
    }
    CDialog::OnTimer(nIDEvent);
}

// Id and name must both match, so a renamed device no longer counts as the same member. With
// duplicates the first record in the list wins. The pointer goes into g_lstDevInfo itself, hence
// the lock the callers hold.
DeviceInfo* CDlgBroadcast::FindMemberRecord(const BroadcastMember& member)
{
    for (DeviceInfo& d : g_lstDevInfo)
        if (!IsNvrOwnRow(d) && member.DevId == d.DevId && member.DevName == d.DevName)
            return &d;
    return nullptr;
}

std::string CDlgBroadcast::ItemText(const DeviceInfo& d)
{
    if (d.DevType == kDevTypeNvr)
        return std::string(d.DevId) + "-" + d.DevName;
    return d.DevName;
}

// The order matters: offline hides the other flags, and both flags together must be tested before
// either alone, or 10 would never be returned.
int CDlgBroadcast::StateIcon(const DeviceInfo& d)
{
    if (d.Online != 1)
        return 2;
    if (d.WatchFlag && d.RecFlag)
        return 10;
    if (d.WatchFlag)
        return 7;
    if (d.RecFlag)
        return 6;
    return 3;
}

QTreeWidgetItem* CDlgBroadcast::InsertDeviceItem(QTreeWidgetItem* parent, const DeviceInfo& d)
{
    auto* item = new QTreeWidgetItem(parent);
    item->setText(0, qelm::ToQ(ItemText(d)));
    item->setCheckState(0, Qt::Unchecked);
    const int image = StateIcon(d);
    // The index is stored even when there are no icons to show.
    item->setData(0, kImageRole, image);
    item->setData(0, kIdRole, qelm::ToQ(d.DevId));
    item->setData(0, kNameRole, qelm::ToQ(d.DevName));
    const std::vector<QIcon>* icons = Services().StateIcons();
    // The bounds check lets a short icon list leave the row without a picture instead of reading
    // past its end.
    if (icons && image < int(icons->size()))
        item->setIcon(0, (*icons)[size_t(image)]);
    return item;
}

BroadcastMember CDlgBroadcast::ItemMember(const QTreeWidgetItem* item)
{
    return {qelm::FromQ(item->data(0, kIdRole).toString()), qelm::FromQ(item->data(0, kNameRole).toString())};
}

void CDlgBroadcast::RefreshDeviceTree()
{
    m_pDeviceTree->clear();
    auto* root = new QTreeWidgetItem(m_pDeviceTree);
    root->setText(0, qelm::ToQ(LoadResString(766))); // "Device List"
    root->setCheckState(0, Qt::Unchecked);
    {
        qelm::CsLock lock(g_csDevList);
        for (const DeviceInfo& d : g_lstDevInfo) {
            // Decoders are left out of the choice altogether, along with the NVR's own row.
            if (d.DevType == kDevTypeDecoder || d.DevType == kDevTypeMultiDecoder || IsNvrOwnRow(d))
                continue;
            InsertDeviceItem(root, d);
        }
    }
    m_pDeviceTree->expandAll();
}

void CDlgBroadcast::RefreshBroadcastTree()
{
    if (!m_hBroadcastRoot)
        return;
    // takeChildren only detaches the rows and hands them over, so they must be deleted here. The
    // root stays, and m_hBroadcastRoot remains valid.
    qDeleteAll(m_hBroadcastRoot->takeChildren());
    {
        qelm::CsLock lock(g_csDevList);
        // A member whose device is gone gets no row but stays in m_vecMembers; the list itself is
        // only rebuilt by loading or by OK.
        for (const BroadcastMember& m : m_vecMembers)
            if (const DeviceInfo* d = FindMemberRecord(m))
                InsertDeviceItem(m_hBroadcastRoot, *d);
    }
    m_hBroadcastRoot->setExpanded(true);
}

void CDlgBroadcast::LoadBroadcastInfo()
{
    m_vecMembers.clear();
    const std::string path = ConfigFilePath(kFileName);
    TiXmlDocument doc;
    if (!qelm::cfg::LoadOrWriteTemplate(path, doc, kTemplate))
        return;
    const TiXmlElement* root = doc.RootElement();
    if (!root)
        return;
    bool present = false;
    const std::string audio = qelm::cfg::Attr(root, "audio", &present);
    if (present) {
        // The file's value runs opposite to the enum: nonzero means G711 (kFormatG711 is 0) and
        // zero means AAC (kFormatAAC is 1). OnBnClickedOk writes it the same way round. Without
        // the attribute the current format stays.
        const bool g711 = qelm::cfg::ParseDecimal(audio) != 0;
        CheckDlgButton(IDC_RADIO_G711, g711 ? 1 : 0);
        CheckDlgButton(IDC_RADIO_AAC, g711 ? 0 : 1);
        m_nAudioFormat = g711 ? kFormatG711 : kFormatAAC;
    }
    std::size_t seen = 0;
    // Held for the whole loop, since each element is looked up in the device list.
    qelm::CsLock lock(g_csDevList);
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        bool hasId = false;
        BroadcastMember m;
        m.DevId = qelm::cfg::Attr(e, "DevId", &hasId);
        if (!hasId)
            continue;
        // Counts each element that has a DevId, including those whose device no longer exists, so
        // the limit bounds the work and not just the result. At the first one too many, seen - 1
        // is the number already handled, which is added to the count taken from e for the log.
        if (++seen > qelm::cfg::kMaxRecords) {
            QLOG(kLogError, "%s", qelm::cfg::RefusedRecords(path, "DevInfo", qelm::cfg::CountElements(e, "DevInfo") + seen - 1,
                                                        qelm::cfg::kMaxRecords).c_str());
            break;
        }
        m.DevName = qelm::cfg::Attr(e, "DevName");
        // Entries for deleted devices are dropped from memory here; the file keeps them until the
        // next OK.
        if (FindMemberRecord(m))
            m_vecMembers.push_back(std::move(m));
    }
}

void CDlgBroadcast::OnClickTreeItem(QTreeWidget* tree, QTreeWidgetItem* item, bool wasChecked)
{
    if (!tree || !item)
        return;
    // Gives the children the opposite of the state at the press: a root that was unchecked checks
    // every device under it. A device row has no children, so for it the loop does nothing.
    for (int i = 0; i < item->childCount(); ++i)
        item->child(i)->setCheckState(0, wasChecked ? Qt::Unchecked : Qt::Checked);
    tree->setCurrentItem(item);
}

// Changes only the tree. The members that GetMembers returns stay as they are until OK.
void CDlgBroadcast::OnBnClickedBtnAdd()
{
    QTreeWidgetItem* devRoot = m_pDeviceTree->topLevelItem(0);
    if (!devRoot || !m_hBroadcastRoot)
        return;
    qelm::CsLock lock(g_csDevList);
    for (int i = 0; i < devRoot->childCount(); ++i) {
        const QTreeWidgetItem* src = devRoot->child(i);
        if (src->checkState(0) != Qt::Checked)
            continue;
        const BroadcastMember m = ItemMember(src);
        bool already = false;
        // Compares id and name against the rows already there, including those added earlier in
        // this same loop, so a device cannot appear twice.
        for (int j = 0; j < m_hBroadcastRoot->childCount() && !already; ++j)
            already = ItemMember(m_hBroadcastRoot->child(j)) == m;
        if (already)
            continue;
        // The tree may be older than the device list: only a device that
        // still exists is added.
        if (const DeviceInfo* d = FindMemberRecord(m))
            InsertDeviceItem(m_hBroadcastRoot, *d);
    }
    m_pBroadcastTree->expandAll();
}

void CDlgBroadcast::OnBnClickedBtnRemove()
{
    if (!m_hBroadcastRoot)
        return;
    // Backwards, because taking a row out shifts the later ones down: going forwards, removing row
    // 1 would move row 2 into its place and the loop would skip it.
    for (int i = m_hBroadcastRoot->childCount() - 1; i >= 0; --i)
        if (m_hBroadcastRoot->child(i)->checkState(0) == Qt::Checked)
            delete m_hBroadcastRoot->takeChild(i);
}

void CDlgBroadcast::OnBnClickedOk()
{
    IBroadcastServices& services = Services();
    // Tests the old member list, so it has to come before the list is rebuilt. A running broadcast
    // was started with those members and would not match the new ones.
    if (!m_vecMembers.empty() && services.IsBroadcastRunning()) {
        // Called while this method does not hold g_csDevList, as EndBroadcast takes it itself.
        EndBroadcast(services.AuxPtzCtrl());
        services.SetBroadcastStopped();
    }

    // Members in tree order; a device deleted since it was listed is left out.
    m_vecMembers.clear();
    if (m_hBroadcastRoot) {
        qelm::CsLock lock(g_csDevList);
        for (int i = 0; i < m_hBroadcastRoot->childCount(); ++i) {
            BroadcastMember m = ItemMember(m_hBroadcastRoot->child(i));
            if (FindMemberRecord(m))
                m_vecMembers.push_back(std::move(m));
        }
    }

    // One button decides: anything but G711 is AAC. The local is also used for the file below.
    const bool g711 = IsDlgButtonChecked(IDC_RADIO_G711) != 0;
    m_nAudioFormat = g711 ? kFormatG711 : kFormatAAC;
    m_nMono = IsDlgButtonChecked(IDC_RADIO_MONO) ? 1 : 0;
    // 48000 is the fallback when neither of the other two rates is checked.
    m_nSampleRate = IsDlgButtonChecked(IDC_RADIO_8000) ? 8000 : IsDlgButtonChecked(IDC_RADIO_16000) ? 16000 : 48000;

    services.ShowMsg(1080, 2);

    // Only the format and the members go into the file; channel count and sampling rate live in
    // the fields alone. The list lock has been released by now, and the callback uses the copied
    // ids and names, not device records.
    qelm::cfg::SaveWithRoot(ConfigFilePath(kFileName), "CDlgBroadcast::OnBnClickedOk", [&](TiXmlElement* root) {
        // The old entries go first, or every save would append the members to those already in the
        // file.
        qelm::cfg::ClearChildren(root);
        qelm::cfg::SetAttr(root, "audio", g711 ? 1 : 0);
        for (const BroadcastMember& m : m_vecMembers) {
            TiXmlElement* e = qelm::cfg::AppendElement(root, "DevInfo");
            qelm::cfg::SetAttr(e, "DevId", m.DevId);
            qelm::cfg::SetAttr(e, "DevName", m.DevName);
        }
    });
}
