// CDeviceListDlg: layout, views, search, clicks, drags and drops, double
// clicks, context menus and the selection operations.
#include "devices/device_list_dlg.h"

#include "core/helpers.h"
#include "core/userinfo.h"
#include "devices/dev_tree.h"
#include "platform/msgbox.h"
#include "platform/popup_menu.h"
#include "res/strings.h"
#include "ui/gdip_button.h"
#include "ui/res_msg_dlg.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using devtree::ItemDevice;
using devtree::ItemKind;
using devtree::ItemRelay;

namespace {

// The tree control: its mouse input goes to the panel's handlers.
class CPanelTree : public QTreeWidget {
public:
    CPanelTree(CDeviceListDlg* owner, QWidget* parent) : QTreeWidget(parent), m_owner(owner) {}

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        QPoint pt = e->position().toPoint();
        // A right press never reaches the base class, so Qt changes neither the selection nor the
        // current item; the menu handlers decide that for each page.
        if (e->button() == Qt::RightButton) {
            m_owner->OnNMRclickTree(pt);
            return;
        }
        QTreeWidget::mousePressEvent(e);
        // The base class runs first, so Qt has set its current item before OnNMClickTree replaces
        // the selection. The pressed row is stored before that call too, as the index a later move
        // starts the drag from.
        if (e->button() == Qt::LeftButton) {
            m_pressPos = pt;
            m_pressItem = QPersistentModelIndex(indexAt(pt));
            m_owner->OnNMClickTree(pt);
        }
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        QPoint pt = e->position().toPoint();
        if (m_owner->m_bDragging) {
            m_owner->OnDragMove(e->globalPosition().toPoint());
            return;
        }
        // The distance is the sum of both axes: with a start distance of 10, a move of 6 right and
        // 4 down starts the drag, and 5 and 4 does not.
        if ((e->buttons() & Qt::LeftButton) && m_pressItem.isValid() &&
            (pt - m_pressPos).manhattanLength() >= QApplication::startDragDistance()) {
            QTreeWidgetItem* item = itemFromIndex(m_pressItem);
            // Cleared before the call, so one press makes at most one attempt, even if
            // OnTvnBegindragTree turns the row down.
            m_pressItem = QPersistentModelIndex();
            if (item)
                m_owner->OnTvnBegindragTree(item);
            return;
        }
        QTreeWidget::mouseMoveEvent(e);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        m_pressItem = QPersistentModelIndex();
        // eventFilter normally consumes the release of a drag before the tree sees it. OnDrop
        // tests m_bDragging itself, so a release that arrives twice drops once.
        if (m_owner->m_bDragging && e->button() == Qt::LeftButton) {
            m_owner->OnDrop(e->globalPosition().toPoint());
            return;
        }
        QTreeWidget::mouseReleaseEvent(e);
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override
    {
        if (qelm::ButtonMessage(e) != WM_LBUTTONDBLCLK) {
            mousePressEvent(e); // a quick second right click opens the menu again
            return;
        }
        // Qt's own handling, such as expanding a row, comes first; OnNMDblclkTree then ignores
        // ordinary rows with children, so opening a group plays nothing.
        QTreeWidget::mouseDoubleClickEvent(e);
        m_owner->OnNMDblclkTree(e->position().toPoint());
    }

private:
    CDeviceListDlg* m_owner;
    QPoint m_pressPos;
    // A rebuild between the press and the move (a reload posted by a worker)
    // deletes the items: the index then goes invalid, a raw pointer would dangle.
    QPersistentModelIndex m_pressItem;
};

// The floating label with the dragged row's text. It has no parent widget, so EndDrag has to
// delete it; it exists only while a drag runs.
QLabel* g_pDragImage = nullptr;

// Reads the number after the first dash: "CH-12" gives 12 and "A-2-5" gives 2. Without a dash the
// whole name is read, so "7" gives 7 and "Cam" gives 0.
int AfterDash(const char* name)
{
    const char* dash = std::strchr(name, '-');
    return std::atoi(dash ? dash + 1 : name);
}

} // namespace

// The ID_ commands come from the context menus: ShowPopup sends the chosen id as WM_COMMAND to
// this panel, and this map finds the handler. A new menu entry therefore needs a line here as
// well.
BEGIN_MESSAGE_MAP(CDeviceListDlg, CDialog)
    ON_BN_CLICKED(IDC_BTN_ORIG_GROUP, &CDeviceListDlg::OnBnClickedBtnOrigGroup)
    ON_BN_CLICKED(IDC_BTN_ONLINE_GROUP, &CDeviceListDlg::OnBnClickedBtnOnlineGroup)
    ON_BN_CLICKED(IDC_BTN_MAP_LIST, &CDeviceListDlg::OnBnClickedBtnMapList)
    ON_BN_CLICKED(IDC_BTN_FIND, &CDeviceListDlg::OnBnClickedBtnFind)
    ON_COMMAND(ID_AUTO_PLAY_GROUP, &CDeviceListDlg::OnAutoPlayGroup)
    ON_COMMAND(ID_SORT_ASCENDING, &CDeviceListDlg::OnSortAscending)
    ON_COMMAND(ID_SORT_DESCENDING, &CDeviceListDlg::OnSortDescending)
    ON_COMMAND(ID_DELETE_ALL, &CDeviceListDlg::OnDeleteAllDevices)
    ON_COMMAND(ID_MOVE_UP, &CDeviceListDlg::OnMoveUp)
    ON_COMMAND(ID_MOVE_DOWN, &CDeviceListDlg::OnMoveDown)
    ON_COMMAND(ID_RENAME_ALIAS, &CDeviceListDlg::OnRenameAlias)
END_MESSAGE_MAP()

CDeviceListDlg::CDeviceListDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(true);
}

CDeviceListDlg::~CDeviceListDlg()
{
    // A drag still running holds the mouse grab and an event filter on the application. Both must
    // go while the tree still exists, because EndDrag compares the grabber with the tree's
    // viewport.
    if (m_bDragging)
        EndDrag();
    delete m_pMsgDlg;
    if (m_pMenu)
        delete m_pMenu.data();
}

void CDeviceListDlg::CreateControls()
{
    resize(219, 520);
    m_pSearch = new QLineEdit(this);
    qelm::SetControlId(m_pSearch, IDC_EDIT_SEARCH);
    m_pBtnFind = new CGdipButton(this);
    qelm::SetControlId(m_pBtnFind, IDC_BTN_FIND);
    m_pTree = new CPanelTree(this, this);
    m_pTree->setHeaderHidden(true);
    m_pTree->setIconSize(QSize(16, 16));
    // Uniform heights let Qt measure one row for the whole tree, which holds only while every row
    // is equally high; the style sheet's fixed 20 pixels see to that.
    m_pTree->setUniformRowHeights(true);
    m_pTree->setStyleSheet(QStringLiteral("QTreeView::item { height: 20px; }"));
    qelm::SetControlId(m_pTree, IDC_TREE);
    m_pBtnOrig = new CGdipButton(this);
    qelm::SetControlId(m_pBtnOrig, IDC_BTN_ORIG_GROUP);
    m_pBtnOnline = new CGdipButton(this);
    qelm::SetControlId(m_pBtnOnline, IDC_BTN_ONLINE_GROUP);
    m_pBtnMap = new CGdipButton(this);
    qelm::SetControlId(m_pBtnMap, IDC_BTN_MAP_LIST);
}

BOOL CDeviceListDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // Created once and reused for every message; the destructor deletes it.
    if (!m_pMsgDlg) {
        m_pMsgDlg = new CResMsgDlg(this);
        m_pMsgDlg->Create(CResMsgDlg::IDD, this);
    }
    m_pBtnFind->LoadImageResource(172, "PNG");
    m_pBtnFind->SetTooltipText(LoadResString(331).c_str()); // "Search Device"
    m_pBtnOrig->LoadImageResource(155, "PNG");
    m_pBtnOrig->SetButtonText(LoadResString(320).c_str()); // "Original"
    m_pBtnOrig->SetTextColor(kSelectedCaptionColor);
    m_pBtnOnline->LoadImageResource(156, "PNG");
    m_pBtnOnline->SetButtonText(LoadResString(321).c_str()); // "Online Group"
    m_pBtnMap->LoadImageResource(156, "PNG");
    m_pBtnMap->SetButtonText(LoadResString(329).c_str()); // "Map List"
    m_pBtnMap->hide();
    m_nViewMode = 1;
    // OnSize does nothing until this flag is set, so the explicit call below makes the first
    // layout from the current client size.
    m_bLayoutReady = 1;
    CRect rc;
    GetClientRect(&rc);
    OnSize(SIZE_RESTORED, rc.Width(), rc.Height());
    return TRUE;
}

void CDeviceListDlg::OnSize(UINT nType, int cx, int cy)
{
    CDialog::OnSize(nType, cx, cy);
    // A size message can arrive before OnInitDialog is through; laying out waits until then.
    if (!m_bLayoutReady)
        return;
    // The buttons have fixed places made for a panel 219 wide: the second ends at 218, and the map
    // button starts at 219, beyond the right edge. RefreshDevTree keeps that one hidden.
    m_pBtnOrig->setGeometry(1, cy - 23, 108, 23);
    m_pBtnOnline->setGeometry(110, cy - 23, 108, 23);
    m_pBtnMap->setGeometry(219, cy - 23, 108, 23);
    m_pSearch->setGeometry(1, 1, cx - 24, 22);
    m_pBtnFind->setGeometry(cx - 22, 1, 22, 22);
    // At the initial 219 by 520 the tree is 217 by 471 and ends at 495, two pixels above the
    // buttons, which start at 497.
    m_pTree->setGeometry(1, 24, cx - 2, cy - 49);
}

void CDeviceListDlg::OnPaint()
{
    QPainter p(this);
    CRect rc;
    GetClientRect(&rc);
    m_gdi.DrawImageFile((GetAppDir() + "Images/DevlistBk.png").c_str(), rc, &p);
}

BOOL CDeviceListDlg::PreTranslateMessage(MSG* pMsg)
{
    // Esc and Enter stand for Cancel and OK in a dialog. Both are swallowed here so that neither
    // can close the panel; Enter in the search box starts the search instead.
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_ESCAPE)
        return TRUE;
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_RETURN) {
        if (pMsg->hwnd && pMsg->hwnd == qelm::HandleOf(m_pSearch))
            OnBnClickedBtnFind();
        return TRUE;
    }
    return CDialog::PreTranslateMessage(pMsg);
}

CGdipButton* CDeviceListDlg::Button(UINT id) const
{
    // Any other id gives null. SelectViewButton uses the result unchecked, so each id in its loop
    // needs a case here.
    switch (id) {
    case IDC_BTN_FIND: return m_pBtnFind;
    case IDC_BTN_ORIG_GROUP: return m_pBtnOrig;
    case IDC_BTN_ONLINE_GROUP: return m_pBtnOnline;
    case IDC_BTN_MAP_LIST: return m_pBtnMap;
    default: return nullptr;
    }
}

void CDeviceListDlg::ShowMsg(UINT id)
{
    if (m_pMsgDlg)
        m_pMsgDlg->ShowMsg(LoadResString(id).c_str(), CResMsgDlg::MODE_INFO);
}

// --- views ---

void CDeviceListDlg::SelectViewButton(UINT id)
{
    for (UINT b : {IDC_BTN_ORIG_GROUP, IDC_BTN_ONLINE_GROUP, IDC_BTN_MAP_LIST}) {
        // Image 155 marks the chosen view and 156 the others. All three buttons are set each time,
        // so the earlier choice needs no remembering.
        Button(b)->LoadImageResource(b == id ? 155 : 156, "PNG");
        Button(b)->SetTextColor(b == id ? kSelectedCaptionColor : 0);
    }
}

void CDeviceListDlg::RefreshDevTree()
{
    m_pBtnOrig->show();
    m_pBtnOnline->show();
    m_pBtnMap->hide();
    m_bPlanTree = 0;
    // Building the tree anew deletes its items, so the stored item pointers are dropped first.
    m_pDropHilite = nullptr;
    m_hCurGroupItem = nullptr;
    m_pDragItem = nullptr;
    // The flag is true in list mode 4, the mode whose drops go to the TV wall. View 3 has no
    // branch because ShowSceneList fills that tree.
    if (m_nViewMode == 1)
        CDevTree::GetInstance()->InitDevTree(m_pTree, m_nListMode == 4);
    else if (m_nViewMode == 2)
        CDevTree::GetInstance()->InitOnlineOfflineTree(m_pTree, m_nListMode == 4);
}

void CDeviceListDlg::RefreshDevState(const DevKeys* changed)
{
    // In view 3 the rows are maps, so there is no device state to refresh.
    if (m_nViewMode == 1 || m_nViewMode == 2)
        CDevTree::GetInstance()->RefreshDevTreeState(m_pTree, changed);
}

void CDeviceListDlg::RefreshVssState()
{
    CDevTree::GetInstance()->RefreshVssTreeState(m_pTree);
}

void CDeviceListDlg::SetDevAlarmIcon(const char* name, int flag)
{
    // In view 3 the name is looked up among the map rows, otherwise among the device rows.
    if (m_nViewMode == 3)
        CDevTree::GetInstance()->SetMapAlarmIcon(m_pTree, name, flag);
    else
        CDevTree::GetInstance()->SetDevAlarmIcon(m_pTree, name, flag);
}

void CDeviceListDlg::SetVssChannelIcon(const char* devName, const char* mac, int flag)
{
    if (m_nViewMode != 3)
        CDevTree::GetInstance()->SetVssChannelIcon(m_pTree, devName, mac, flag);
}

void CDeviceListDlg::OnBnClickedBtnOrigGroup()
{
    SelectViewButton(IDC_BTN_ORIG_GROUP);
    m_nViewMode = 1;
    RefreshDevTree();
}

void CDeviceListDlg::OnBnClickedBtnOnlineGroup()
{
    SelectViewButton(IDC_BTN_ONLINE_GROUP);
    m_nViewMode = 2;
    RefreshDevTree();
}

void CDeviceListDlg::ShowSceneList()
{
    SelectViewButton(IDC_BTN_MAP_LIST);
    m_nViewMode = 3;
    m_pDropHilite = nullptr;
    m_hCurGroupItem = nullptr;
    CDevTree::GetInstance()->InitSceneTree(m_pTree);
}

void CDeviceListDlg::OnBnClickedBtnMapList()
{
    // The tree must be filled before SelectSceneItem can find the map's row in it. With no maps at
    // all, the view stays switched and nothing is selected.
    ShowSceneList();
    IDeviceServices* s = DeviceServices();
    std::vector<MapEntry> maps = s->Maps();
    if (maps.empty())
        return;
    std::string current = s->CurrentMap();
    // With no map open yet, the first in the list is opened, so the selected row and the map on
    // show agree.
    if (current.empty()) {
        current = maps.front().name;
        s->ShowMap(current.c_str());
    }
    SelectSceneItem(current.c_str());
}

void CDeviceListDlg::InsertSceneItem(const char* name, const char* parentName)
{
    CDevTree::GetInstance()->InsertSceneItem(m_pTree, name, parentName);
}

void CDeviceListDlg::MakeFirstVisibleCaretHilite(QTreeWidgetItem* item)
{
    // Callers pass a search result straight in; a miss arrives as null and leaves scroll position,
    // current item and highlight as they were.
    if (!item)
        return;
    m_pTree->scrollToItem(item, QAbstractItemView::PositionAtTop);
    m_pTree->setCurrentItem(item);
    // Comes last because setCurrentItem changes the selection as well; SetDropHilite then leaves
    // exactly this row selected.
    SetDropHilite(item);
}

void CDeviceListDlg::SelectSceneItem(const char* name)
{
    MakeFirstVisibleCaretHilite(CDevTree::GetInstance()->FindItemByText(m_pTree, name));
}

void CDeviceListDlg::ShowRecordStrategyTree()
{
    m_pDropHilite = nullptr;
    m_hCurGroupItem = nullptr;
    CDevTree::GetInstance()->InitRecStrategyTree(m_pTree);
    m_pBtnOrig->hide();
    m_pBtnOnline->hide();
    m_pBtnMap->hide();
    // While this is set, clicks open recording plans and drags are refused. RefreshDevTree clears
    // it and shows the group buttons again.
    m_bPlanTree = 1;
}

void CDeviceListDlg::OnBnClickedBtnFind()
{
    std::string key = m_pSearch->text().toStdString();
    if (key.empty())
        return;
    // Zero means found. The hit is then read back from the tree's current item, so FindInTree has
    // to leave it there.
    if (CDevTree::GetInstance()->FindInTree(m_pTree, key.c_str()) != 0)
        ShowMsg(330); // "Search result is null!"
    else
        SetDropHilite(m_pTree->currentItem());
}

// --- selection ---

void CDeviceListDlg::SetDropHilite(QTreeWidgetItem* item)
{
    // The selection serves as the highlight. Clearing it does not touch the current item, which
    // OnDrop relies on: the highlight may vanish during a drag while the dragged row stays
    // current.
    m_pDropHilite = item;
    m_pTree->clearSelection();
    if (item)
        item->setSelected(true);
}

void CDeviceListDlg::SelectVssChannel(const RelayDevItem* e)
{
    QTreeWidgetItem* root = m_pTree->topLevelItem(0);
    if (!root || !e)
        return;
    QTreeWidgetItemIterator it(m_pTree);
    for (; *it; ++it) {
        RelayDevItem* r = ItemRelay(*it);
        // Rows are compared by content, not by pointer, so e may be a copy. Mac and Ip alone are
        // not enough, since channels of one server can share them; DevName tells them apart.
        if (r && std::strcmp(r->Mac, e->Mac) == 0 && std::strcmp(r->Ip, e->Ip) == 0 &&
            std::strcmp(r->DevName, e->DevName) == 0) {
            MakeFirstVisibleCaretHilite(*it);
            return;
        }
    }
}

void CDeviceListDlg::SelectGroupItem(const char* name)
{
    QTreeWidgetItem* root = m_pTree->topLevelItem(0);
    if (!root || !name)
        return;
    // Only the groups are opened, not deeper levels. The walk below visits collapsed branches too,
    // since NotHidden leaves out only rows hidden explicitly, and the first row with the text
    // wins.
    for (int i = 0; i < root->childCount(); ++i)
        root->child(i)->setExpanded(true);
    m_pTree->scrollToTop();
    for (QTreeWidgetItemIterator it(m_pTree, QTreeWidgetItemIterator::NotHidden); *it; ++it)
        if ((*it)->text(0) == QString::fromUtf8(name)) {
            MakeFirstVisibleCaretHilite(*it);
            return;
        }
}

void CDeviceListDlg::SelectDevItem(const DeviceInfo* dev)
{
    QTreeWidgetItem* root = m_pTree->topLevelItem(0);
    if (!root || !dev)
        return;
    for (int i = 0; i < root->childCount(); ++i)
        root->child(i)->setExpanded(true);
    m_pTree->scrollToTop();
    // The rows point at shared device records, so the lock is held while their names are compared.
    qelm::CsLock lock(g_csDevList);
    for (QTreeWidgetItemIterator it(m_pTree, QTreeWidgetItemIterator::NotHidden); *it; ++it) {
        // A row with children is passed over even if its record matches; only an end row can be
        // selected here.
        if ((*it)->childCount() > 0)
            continue;
        DeviceInfo* d = ItemDevice(*it);
        if (d && std::strcmp(d->DevName, dev->DevName) == 0 && std::strcmp(d->DevId, dev->DevId) == 0) {
            MakeFirstVisibleCaretHilite(*it);
            return;
        }
    }
}

bool CDeviceListDlg::SelectGroup(const char* name)
{
    QTreeWidgetItem* root = m_pTree->topLevelItem(0);
    if (!root || !name)
        return false;
    // Unlike SelectGroupItem this looks only at the root's direct children and neither scrolls nor
    // expands. It remembers the group in m_hCurGroupItem; on a miss the group remembered before
    // stays.
    for (int i = 0; i < root->childCount(); ++i)
        if (root->child(i)->text(0) == QString::fromUtf8(name)) {
            m_pTree->setCurrentItem(root->child(i));
            m_hCurGroupItem = root->child(i);
            return true;
        }
    return false;
}

int CDeviceListDlg::FindVssLoginId(const RelayDevItem* e)
{
    if (!e)
        return -1;
    // Finds the server whose list holds the channel. DevName is left out because only the server
    // matters here, and the first match wins. Servers without a list are skipped, and -1 means
    // that none has it.
    for (const Qelm2Node& s : g_lstRelayServer) {
        if (!s.pDevList)
            continue;
        for (const RelayDevItem& r : *s.pDevList)
            if (std::strcmp(r.Ip, e->Ip) == 0 && std::strcmp(r.Mac, e->Mac) == 0)
                return s.LoginId;
    }
    return -1;
}

// --- item kinds ---

bool CDeviceListDlg::IsGroupItem(const QTreeWidgetItem* item) const
{
    // A group is a direct child of the first top-level item; the root itself and anything deeper
    // are not groups.
    return item && item->parent() && item->parent() == m_pTree->topLevelItem(0);
}

bool CDeviceListDlg::IsUnderVss(const QTreeWidgetItem* item)
{
    // The walk starts at the parent, so the VSS row does not count as being under itself. For VSS
    // > server > channel, both server and channel give true.
    for (const QTreeWidgetItem* p = item ? item->parent() : nullptr; p; p = p->parent())
        if (p->text(0) == QLatin1String("VSS"))
            return true;
    return false;
}

bool CDeviceListDlg::IsVssChannelItem(const QTreeWidgetItem* item)
{
    // A server that has no channel rows yet is childless too and also passes this test. Where the
    // two must be told apart, IsVssServerItem has to be asked first, as OnNMClickTree does.
    return item && item->childCount() == 0 && IsUnderVss(item);
}

bool CDeviceListDlg::IsVssServerItem(const QTreeWidgetItem* item)
{
    return item && item->parent() && item->parent()->text(0) == QLatin1String("VSS");
}

bool CDeviceListDlg::IsDevGroup(const QString& name) const
{
    qelm::CsLock lock(g_csDevList);
    for (const DevGroupInfo& g : g_lstDevGroupInfo)
        if (name == QString::fromUtf8(g.GroupName))
            return true;
    return false;
}

// --- clicks ---

void CDeviceListDlg::OnNMClickTree(QPoint pt)
{
    QTreeWidgetItem* item = m_pTree->itemAt(pt);
    // Runs for every view and also with a null item, so a click on empty space removes the
    // highlight.
    SetDropHilite(item);
    IDeviceServices* s = DeviceServices();
    QTreeWidgetItem* root = m_pTree->topLevelItem(0);
    if (m_nViewMode == 3) {
        if (item && item != root)
            s->ShowMap(item->text(0).toUtf8().constData());
        return;
    }
    // In the plan tree only the rows right under the root carry a plan to show; a click elsewhere
    // does nothing more.
    if (m_bPlanTree) {
        if (IsGroupItem(item))
            if (RecScheme* plan = devtree::ItemPlan(item))
                s->ShowRecScheme(plan);
        return;
    }
    if (!item) {
        s->ShowDevGroupInfo(nullptr);
        s->OnDevTreeSelDevice(nullptr);
        return;
    }
    const bool cfgDevices = s->IsCfgPageShown() && g_nCfgSubPage == 0;
    // Held to the end of the method, because d points into the shared device list and is both
    // copied and passed on below.
    qelm::CsLock lock(g_csDevList);
    DeviceInfo* d = ItemDevice(item);
    // The order of the tests matters. Groups also have children, so they come before the general
    // test for children. A childless server row passes the channel test too, so it is kept out of
    // the plain device branch and tested as a server before being tested as a channel.
    if (IsGroupItem(item)) {
        s->ShowDevGroupInfo(devtree::ItemGroup(item));
        s->OnDevTreeSelDevice(nullptr);
    } else if (item->childCount() > 0) {
        s->OnDevTreeSelDevice(d);
        s->ShowDevGroupInfo(nullptr);
        // A copy of the whole record, so the selection does not depend on the list once the lock
        // is released.
        if (d)
            g_SelDevInfo = *d;
        if (IsUnderVss(item) && cfgDevices)
            s->DisplayVssInfo(item->text(0).toUtf8().constData());
    } else if (item->parent() && IsGroupItem(item->parent()) && !IsVssChannelItem(item)) {
        if (d)
            g_SelDevInfo = *d;
        s->OnDevTreeSelDevice(d);
        if (d && d->nPltDev == 0)
            s->ShowDevGroupInfo(nullptr);
    } else if (IsVssServerItem(item)) {
        s->OnDevTreeSelDevice(nullptr);
        if (cfgDevices)
            s->DisplayVssInfo(item->text(0).toUtf8().constData());
    } else if (IsVssChannelItem(item)) {
        if (RelayDevItem* e = ItemRelay(item))
            s->OnDevTreeSelVssChannel(e);
    } else if (d) {
        if (s->IsSearchRecShown())
            s->SetSearchDevInfo(d);
        // Only deeper rows get this far, and of these just an NVR record with a channel number
        // above 0 is reported, on page 0.
        if (g_nCurPage == 0 && d->DevType == kDevTypeNvr && d->CurNVRChannel > 0)
            s->OnDevTreeSelDevice(d);
    }
}

// --- drag and drop ---

void CDeviceListDlg::OnTvnBegindragTree(QTreeWidgetItem* item)
{
    // Only end rows can be dragged: groups, the root, rows with children and the plan tree are
    // refused, as is a second drag while one runs.
    if (m_bDragging || m_bPlanTree || !item || item->childCount() > 0 || IsGroupItem(item) ||
        item == m_pTree->topLevelItem(0))
        return;
    // OnDrop takes the dragged row from the tree's current item, so it has to be set here.
    m_pTree->setCurrentItem(item);
    m_pDragItem = item;
    delete g_pDragImage;
    g_pDragImage = new QLabel;
    // The label sits under the cursor: it must never take the release.
    g_pDragImage->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput);
    g_pDragImage->setAttribute(Qt::WA_TransparentForMouseEvents);
    g_pDragImage->setText(item->text(0));
    g_pDragImage->adjustSize();
    g_pDragImage->move(QCursor::pos() - QPoint(10, 10));
    g_pDragImage->show();
    // The viewport is where a scroll area's mouse events arrive: a grab on
    // the tree itself would swallow the release and keep the pointer grabbed.
    m_pTree->viewport()->grabMouse();
    // Installed on the application, the filter sees events for every widget, so a release outside
    // the panel ends the drag too.
    qApp->installEventFilter(this);
    m_bDragging = 1;
}

void CDeviceListDlg::EndDrag()
{
    // Cleared first: if a step below raises further events, CancelDrag and OnDrop return at once
    // instead of ending the drag a second time.
    m_bDragging = 0;
    qApp->removeEventFilter(this);
    delete g_pDragImage;
    g_pDragImage = nullptr;
    // Another widget may have taken the grab meanwhile; only a grab held by the tree or its
    // viewport is released.
    if (QWidget* grabber = QWidget::mouseGrabber(); grabber == m_pTree->viewport() || grabber == m_pTree)
        grabber->releaseMouse();
    m_pDragItem = nullptr;
}

void CDeviceListDlg::CancelDrag()
{
    if (!m_bDragging)
        return;
    EndDrag();
    SetDropHilite(nullptr);
}

// While a drag runs, every way out of it ends it: the release wherever it
// lands, Esc, another button, the program losing the focus, the panel hidden.
bool CDeviceListDlg::eventFilter(QObject* watched, QEvent* e)
{
    if (!m_bDragging)
        return CDialog::eventFilter(watched, e);
    switch (e->type()) {
    case QEvent::MouseButtonRelease: {
        auto* me = static_cast<QMouseEvent*>(e);
        // Releasing another button goes on to its widget and the drag continues.
        if (me->button() != Qt::LeftButton)
            break;
        OnDrop(me->globalPosition().toPoint());
        return true;
    }
    // The press is swallowed as well, so the click that cancels a drag does not also work the
    // widget under the cursor.
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        CancelDrag();
        return true;
    case QEvent::MouseMove: {
        auto* me = static_cast<QMouseEvent*>(e);
        if (!(me->buttons() & Qt::LeftButton)) {
            CancelDrag(); // the release went somewhere we never saw
            return false;
        }
        OnDragMove(me->globalPosition().toPoint());
        return true;
    }
    case QEvent::ShortcutOverride: // Esc comes as a key press, not as a shortcut
        if (static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
            // Accepting the override makes Qt deliver Esc as an ordinary key press rather than
            // trigger a shortcut; the KeyPress case below then cancels.
            e->accept();
            return true;
        }
        break;
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
            CancelDrag();
            return true;
        }
        break;
    case QEvent::ApplicationDeactivate:
        CancelDrag();
        break;
    case QEvent::WindowDeactivate:
    case QEvent::Hide:
        // The filter sees these events for all widgets, so other windows closing or losing focus
        // must not end the drag; only the panel, its window and the tree count.
        if (watched == this || watched == window() || watched == m_pTree)
            CancelDrag();
        break;
    default: break;
    }
    return CDialog::eventFilter(watched, e);
}

void CDeviceListDlg::hideEvent(QHideEvent* e)
{
    CancelDrag();
    CDialog::hideEvent(e);
}

void CDeviceListDlg::OnDragMove(QPoint screenPt)
{
    if (!m_bDragging)
        return;
    // itemAt expects viewport coordinates, hence the conversion from the screen position.
    QTreeWidgetItem* over = m_pTree->itemAt(m_pTree->viewport()->mapFromGlobal(screenPt));
    // Over an end row the highlight is removed; over a group, a row with children or empty space
    // it stays as it was.
    if (over && over->childCount() == 0 && !IsGroupItem(over))
        SetDropHilite(nullptr);
    if (g_pDragImage)
        g_pDragImage->move(screenPt - QPoint(10, 10));
}

void CDeviceListDlg::OnDrop(QPoint pt)
{
    if (m_bPlanTree || !m_bDragging)
        return;
    // The drag ends before anything else, so every return below leaves no grab, filter or label
    // behind, and a message box can take the mouse.
    EndDrag();
    QTreeWidgetItem* item = m_pTree->currentItem();
    if (!item)
        return;
    if (IsMemoryHigh()) {
        ShowMsg(1424); // "Current memory usage is too large, prohibited..."
        return;
    }
    IDeviceServices* s = DeviceServices();
    // Outside the program's own windows there is no widget, and hUnder stays null.
    QWidget* under = QApplication::widgetAt(pt);
    CWnd* wnd = under ? qelm::OwningWnd(under) : nullptr;
    HWND hUnder = wnd ? wnd->m_hWnd : nullptr;
    if (IsVssChannelItem(item)) {
        RelayDevItem* e = ItemRelay(item);
        if (!e || g_nCurPage != 0 || m_nListMode != 0)
            return;
        if (!wnd || !wnd->GetParent())
            return;
        // Asked before the channel's old pane is closed below, so the answer describes the panes
        // as they were at the drop.
        int target = s->EmptyPaneAt(hUnder);
        if (e->State == 0) {
            ShowMsg(821); // "The device offline,can't do the operation!"
            return;
        }
        // In these two states the channel's pane is closed first, with a short pause before the
        // channel is requested again. The pause blocks the calling thread.
        if (e->State == 2 || e->State == 4) {
            s->CloseRelayPaneOf(e);
            Sleep(50);
        }
        RequestRelayChannel(e, true);
        s->SetRelayTarget(target == 1 ? 1 : 0);
        return;
    }
    // Held for the rest of the method, the service calls included, since all of them work on d.
    qelm::CsLock lock(g_csDevList);
    DeviceInfo* d = ItemDevice(item);
    if (!d)
        return;
    // A device with nPltDev set is let through even when Online is 0.
    if (d->Online == 0 && d->nPltDev == 0) {
        ShowMsg(821); // "The device offline,can't do the operation!"
        return;
    }
    // With any log-in type but 0 the record needs both a name and a password before it can be
    // used.
    if (g_DispInfoSetting.LoginType != 0 && (!d->LoginName[0] || !d->LoginPsw[0])) {
        ShowMsg(1432); // "Please add the device manager for the device..."
        return;
    }
    // A camera starts from its default resolution at each drop; OnNMDblclkTree does the same
    // before playing.
    if (d->DevType == kDevTypeCamera)
        qelm::CopyBounded(d->Resolution, sizeof d->Resolution, d->DefRes);
    CPoint cpt(pt.x(), pt.y());
    auto tvWall = [&] {
        if (d->DevType == kDevTypeDecoder || d->DevType == kDevTypeMultiDecoder)
            s->DropDecoderToTVWall(d, cpt);
        else
            s->DropCameraToTVWall(d, cpt);
    };
    // In list mode 0 the page on show picks the target; modes 4 and 5 fix it to the TV wall and
    // the map. Any other combination only clears the highlight.
    if (m_nListMode == 0) {
        if (g_nCurPage == 0) {
            if (hUnder)
                s->DropDevToPane(hUnder, d, cpt);
        } else if (g_nCurPage == 4) {
            tvWall();
        } else if (g_nCurPage == 5) {
            s->DropDevToMap(d, cpt);
        }
    } else if (m_nListMode == 4) {
        tvWall();
    } else if (m_nListMode == 5) {
        s->DropDevToMap(d, cpt);
    }
    SetDropHilite(nullptr);
}

void CDeviceListDlg::RequestRelayChannel(const RelayDevItem* e, bool dropRule)
{
    IDeviceServices* s = DeviceServices();
    int login = FindVssLoginId(e);
    char name[260];
    // The channel is addressed as Mac and Ip joined by a colon, in that order.
    std::snprintf(name, sizeof name, "%s:%s", e->Mac, e->Ip);
    int channel = 0;
    if (e->Type == 0 || e->Type == 4) {
        std::size_t n = std::strlen(e->DevName);
        // A video server's stream row is named by its trailing digit,
        // whichever way it is asked for.
        (void)dropRule;
        // Type 0 uses just the last character: "Stream-2" and "Stream12" both give 2, and a name
        // that is empty or ends in a letter gives 0. Type 4 reads the full number, so "CH-12"
        // gives 12. Other types keep channel 0.
        if (e->Type == 0)
            channel = n && e->DevName[n - 1] >= '0' && e->DevName[n - 1] <= '9' ? e->DevName[n - 1] - '0' : 0;
        else
            channel = AfterDash(e->DevName);
    }
    int panes = s->GridPaneCount(0);
    int flag = e->StreamFlag;
    // With automatic switching on, these grid sizes override the channel's own flag: with
    // StreamFlag 0, a grid of 4 sends 1 while a grid of 9 sends 0.
    if ((panes == 1 || panes == 4 || panes == 6 || panes == 8) && g_DispInfoSetting.AutoSwitchStream != 0)
        flag = 1;
    s->TsInviteDeviceVideo(login, name, flag, channel);
}

// --- double click ---

void CDeviceListDlg::OnNMDblclkTree(QPoint pt)
{
    if (g_nCurPage != 0)
        return;
    QTreeWidgetItem* item = m_pTree->itemAt(pt);
    SetDropHilite(item);
    if (!item)
        return;
    if (IsMemoryHigh()) {
        ShowMsg(1424); // "Current memory usage is too large, prohibited..."
        return;
    }
    IDeviceServices* s = DeviceServices();
    if (IsVssChannelItem(item)) {
        RelayDevItem* e = ItemRelay(item);
        if (!e)
            return;
        if (e->State == 0) {
            ShowMsg(821); // "The device offline,can't do the operation!"
            return;
        }
        if (e->State == 2 || e->State == 4) {
            s->CloseRelayPaneOf(e);
            Sleep(50);
        }
        RequestRelayChannel(e, false);
        return;
    }
    // Rows with children are only for opening and closing; playing needs an end row.
    if (item->childCount() > 0)
        return;
    qelm::CsLock lock(g_csDevList);
    DeviceInfo* d = ItemDevice(item);
    if (!d)
        return;
    if (d->Online == 0 && d->nPltDev == 0) {
        ShowMsg(821); // "The device offline,can't do the operation!"
        return;
    }
    if (g_DispInfoSetting.LoginType != 0 && (!d->LoginName[0] || !d->LoginPsw[0])) {
        ShowMsg(1432); // "Please add the device manager for the device..."
        return;
    }
    if (d->DevType == kDevTypeNvr && item->text(0).contains(QLatin1String("Channel"))) {
        // The text must match exactly: with 4 channels, "Channel-3" matches at i = 2 and stores 3.
        // "Channel-9" matches nothing and leaves the record's channel number as it was.
        for (int i = 0; i < d->NVRChannels; ++i)
            if (item->text(0) == QStringLiteral("Channel-%1").arg(i + 1)) {
                d->CurNVRChannel = i + 1;
                break;
            }
    }
    if (d->DevType == kDevTypeCamera)
        qelm::CopyBounded(d->Resolution, sizeof d->Resolution, d->DefRes);
    s->PlayDevInFreePane(d);
}

// --- context menus ---

void CDeviceListDlg::ShowPopup(const std::vector<std::pair<UINT, UINT>>& commands, QPoint screenPt)
{
    // The menu deletes itself when it closes, so one is left to delete only if it is still open
    // when the next is asked for.
    if (m_pMenu)
        delete m_pMenu.data();
    m_pMenu = new QMenu(this);
    m_pMenu->setAttribute(Qt::WA_DeleteOnClose);
    // Each pair is the command id and the string id of its caption.
    for (auto [cmd, text] : commands) {
        QAction* a = m_pMenu->addAction(QString::fromStdString(LoadResString(text)));
        const UINT id = cmd;
        a->setData(id); // the command id, as the other popups carry it
        connect(a, &QAction::triggered, this, [this, id] { SendMessage(WM_COMMAND, id, 0); });
    }
    qelm::PopupMenuAt(m_pMenu, screenPt);
}

void CDeviceListDlg::ShowCloudContextMenu(QTreeWidgetItem* item, QPoint screenPt)
{
    if (!item)
        return;
    m_pTree->setCurrentItem(item);
    if (item == m_pTree->topLevelItem(0))
        return;
    // Stored before the group test, so the text is updated by a right click on a group too,
    // although no menu opens there.
    g_strRClickText = item->text(0).toStdString();
    if (IsGroupItem(item))
        return;
    DeviceInfo* d = ItemDevice(item);
    // An NVR channel gets no rename here; ShowCfgContextMenu offers it on the configuration page.
    if (d && d->DevType == kDevTypeNvr && d->CurNVRChannel > 0)
        return;
    ShowPopup({{ID_RENAME_ALIAS, 1485}}, screenPt);
}

void CDeviceListDlg::ShowCfgContextMenu(QTreeWidgetItem* item, QPoint screenPt)
{
    if (!item)
        return;
    m_pTree->setCurrentItem(item);
    if (item == m_pTree->topLevelItem(0))
        return;
    // The place in the tree is not enough: the name must also be in the device group list, so a
    // top row such as VSS gets the sort and delete commands only if a group of that name exists.
    if (IsGroupItem(item) && IsDevGroup(item->text(0))) {
        ShowPopup({{ID_SORT_ASCENDING, 1473}, {ID_SORT_DESCENDING, 1474}, {ID_DELETE_ALL, 1475}}, screenPt);
        return;
    }
    DeviceInfo* d = ItemDevice(item);
    if (!d)
        return;
    // A single NVR channel can only be renamed; every other device row can be moved up or down.
    if (d->DevType == kDevTypeNvr && d->CurNVRChannel > 0)
        ShowPopup({{ID_RENAME_ALIAS, 1485}}, screenPt);
    else
        ShowPopup({{ID_MOVE_UP, 1483}, {ID_MOVE_DOWN, 1484}}, screenPt);
}

void CDeviceListDlg::OnNMRclickTree(QPoint pt)
{
    QTreeWidgetItem* item = m_pTree->itemAt(pt);
    QPoint screenPt = m_pTree->viewport()->mapToGlobal(pt);
    // The two special menus are chosen by page before the highlight changes; they set the current
    // item instead. What remains is page 0 with another log-in type, where only rows with children
    // get a menu.
    if (g_nCurPage == 0 && g_DispInfoSetting.LoginType == 1) {
        ShowCloudContextMenu(item, screenPt);
        return;
    }
    if (g_nCurPage == 3 && g_nCfgSubPage == 0) {
        ShowCfgContextMenu(item, screenPt);
        return;
    }
    if (g_nCurPage != 0)
        return;
    SetDropHilite(item);
    if (!item || item->childCount() == 0 || !(IsGroupItem(item) || IsUnderVss(item)))
        return;
    if (item->text(0) == QLatin1String("VSS"))
        return;
    if (IsUnderVss(item)) {
        // In the online view the wanted row lies two levels below VSS: in VSS > A > B, B gets the
        // menu, while A and the rows right under B do not. In the other views it is the server row
        // right under VSS.
        if (m_nViewMode == 2) {
            const QTreeWidgetItem* p = item->parent();
            const QTreeWidgetItem* gg = p && p->parent() ? p->parent()->parent() : nullptr;
            if ((p && p->text(0) == QLatin1String("VSS")) || (gg && gg->text(0) == QLatin1String("VSS")))
                return;
        } else if (!IsVssServerItem(item)) {
            return;
        }
    }
    // The menu command carries only its id, so the clicked row is remembered before the menu
    // opens.
    m_hCurGroupItem = item;
    ShowPopup({{ID_AUTO_PLAY_GROUP, 869}}, screenPt);
}
