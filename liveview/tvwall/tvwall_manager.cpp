// CTVWallManager: the TV-wall page; CDrawTVwallDlg: rows and columns of the wall.
#include "liveview/tvwall/tvwall_manager.h"

#include "core/app_init.h"
#include "core/helpers.h"
#include "devices/device_list_dlg.h"
#include "liveview/live_view_host.h"
#include "liveview/tvwall/tvwall_dlg.h"
#include "liveview/video_toolbar_dlg.h"
#include "res/strings.h"

#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

// Runs the TV wall page, which holds the wall, a toolbar and a device list as child windows, and
// the small dialog that sets the wall's rows and columns. OnInitDialog creates the children;
// LayoutChildren does nothing before that and afterwards places them whenever the page moves or
// changes size. Calls about decoders, cameras and patrol are passed on to the wall, with a fixed
// result when there is none. The layout dialog writes both sizes straight into the wall and then
// resets it.
CTVWallManager::CTVWallManager(const CRect& pageRect, CWnd* pParent) : CDialog(IDD, pParent), m_rcPage(pageRect)
{
    SetChildStyle(pParent != nullptr);
    SetKeysKeepOpen(true);
}

CTVWallManager::~CTVWallManager() { DestroyChildren(); }

// Runs from DestroyWindow and again from the destructor. Each pointer is cleared after its delete,
// so the second run finds nothing to do.
void CTVWallManager::DestroyChildren()
{
    // The wall goes first: its patrol images reach the toolbar.
    if (m_pWall) {
        m_pWall->SetPatrolImageSink(nullptr);
        m_pWall->DestroyWindow();
        delete m_pWall;
        m_pWall = nullptr;
    }
    if (m_pToolbar) {
        m_pToolbar->DestroyWindow();
        delete m_pToolbar;
        m_pToolbar = nullptr;
    }
    if (m_pDevList) {
        m_pDevList->DestroyWindow();
        delete m_pDevList;
        m_pDevList = nullptr;
    }
}

BOOL CTVWallManager::DestroyWindow()
{
    DestroyChildren();
    return CDialog::DestroyWindow();
}

BOOL CTVWallManager::OnInitDialog()
{
    CDialog::OnInitDialog();
    // A second pass would overwrite the three child pointers, and DestroyChildren could no longer
    // reach the first set.
    if (m_bInited)
        return TRUE;
    m_pWall = new CTVWallDlg(this);
    m_pWall->Create(CTVWallDlg::IDD, this);
    m_pWall->SetDlgCtrlID(CTVWallDlg::IDD); // what drops and tests aim at
    // The lambda reads m_pToolbar and m_bOnExtMonitor when an image arrives, not now, so it may be
    // set before the toolbar exists. Until then images go to the main toolbar.
    m_pWall->SetPatrolImageSink([this](int image, bool followPage) {
        if (followPage && m_bOnExtMonitor && m_pToolbar)
            m_pToolbar->SetButtonImage(CVideoToolbarDlg::IDC_BTN_PATROL, image);
        else
            LiveViewHost()->SetPatrolButtonImage(image);
    });
    m_pWall->ShowWindow(SW_SHOW);

    m_pToolbar = new CVideoToolbarDlg(this, 1);
    m_pToolbar->Create(CVideoToolbarDlg::IDD, this);
    m_pToolbar->MoveWindow(10, 0, g_nScreenWidth - 18, kToolbarHeight, TRUE);
    m_pToolbar->SetButtonMode(1, 0);
    // The toolbar and the device list start hidden; LayoutChildren shows both or neither,
    // depending on m_bDevListShown.
    m_pToolbar->ShowWindow(SW_HIDE);

    m_pDevList = new CDeviceListDlg(this);
    m_pDevList->m_nListMode = 4;
    m_pDevList->Create(CDeviceListDlg::IDD, this);
    m_pDevList->ShowWindow(SW_HIDE);

    // Must be set before LayoutChildren, which returns at once while it is 0.
    m_bInited = 1;
    LayoutChildren();
    return TRUE;
}

// Stores the state and tells the toolbar, but moves nothing itself: the new arrangement appears
// with the next LayoutChildren.
void CTVWallManager::ShowDeviceList(int value)
{
    m_bDevListShown = value;
    if (m_pToolbar)
        m_pToolbar->SetDeviceListShown(value == 1);
}

void CTVWallManager::SetWallRect(const CRect& rect)
{
    if (m_pWall)
        m_pWall->SetWallRect(rect);
}

void CTVWallManager::LayoutChildren()
{
    if (!m_bInited || !m_pWall)
        return;
    // Children are placed relative to the page, so the rectangle starts at 0,0 and takes only the
    // size of m_rcPage.
    CRect rc(0, 0, m_rcPage.Width(), m_rcPage.Height());
    if (m_bOnExtMonitor) {
        // On a further monitor the page has the size the monitor gave it.
        CRect client;
        GetClientRect(&client);
        rc = CRect(0, 0, client.Width(), client.Height());
    }
    if (m_bDevListShown) {
        if (m_pDevList) {
            m_pDevList->MoveWindow(0, kToolbarHeight, kListWidth, rc.Height() - kToolbarHeight, TRUE);
            m_pDevList->ShowWindow(SW_SHOW);
        }
        if (m_pToolbar)
            m_pToolbar->ShowWindow(SW_SHOW);
        // Only the left and top edges move in; right and bottom stay, so the wall shrinks to the
        // area beside the list and under the toolbar.
        rc.left = kWallLeft;
        rc.top = kToolbarHeight;
    } else {
        if (m_pDevList)
            m_pDevList->ShowWindow(SW_HIDE);
        if (m_pToolbar)
            m_pToolbar->ShowWindow(SW_HIDE);
    }
    m_pWall->SetWallRect(rc);
    m_pWall->MoveWindow(rc, TRUE);
    m_pWall->UpdateMonitorRects();
    m_pWall->Invalidate();
}

void CTVWallManager::ResizeForMainWindow(int maximised)
{
    // The first part scales with the screen height, the 39 is fixed: a height of 768 gives 52 + 39
    // = 91, one of 1080 gives 73 + 39 = 112.
    const int top = g_nScreenHeight * 52 / 768 + 39;
    m_rcPage = maximised ? CRect(235, top, g_nScreenWidth - 8, g_nScreenHeight - 10) : CRect(235, top, RestoredLayoutWidth() - 8, RestoredLayoutHeight() - 10);
    MoveWindow(m_rcPage, TRUE);
    // The wall first gets the whole page; LayoutChildren then cuts it down if the device list is
    // shown.
    if (m_pWall) {
        const CRect wall(0, 0, m_rcPage.Width(), m_rcPage.Height());
        m_pWall->SetWallRect(wall);
        m_pWall->MoveWindow(wall, TRUE);
    }
    LayoutChildren();
    if (m_pWall) {
        m_pWall->UpdateMonitorRects();
        m_pWall->Invalidate();
    }
}

// Common handler for moves and size changes. m_bPlacing stops a nested call, should the layout
// itself move or resize the page, and m_bInited keeps out events that come before the children
// exist.
void CTVWallManager::PlaceOnWindowPosChanged()
{
    if (!m_bInited || m_bPlacing)
        return;
    m_bPlacing = true;
    // Only the main window moves the page inside it (page switch, window
    // state): where it puts the page is the page rectangle.
    if (!m_bOnExtMonitor && parentWidget()) {
        const QRect g = geometry();
        // Right and bottom are computed from the size because QRect::right() is left + width - 1:
        // with left 235 and width 800 the edge needed is 1035, not 1034.
        m_rcPage = CRect(g.left(), g.top(), g.left() + g.width(), g.top() + g.height());
    }
    LayoutChildren();
    m_bPlacing = false;
}

void CTVWallManager::OnMove(int, int) { PlaceOnWindowPosChanged(); }
void CTVWallManager::OnSize(UINT, int, int) { PlaceOnWindowPosChanged(); }

void CTVWallManager::OnPaint()
{
    QPainter p(this);
    m_gdi.DrawImageFile((GetAppDir() + "Images/Pagebk.jpg").c_str(), CRect(0, 0, width(), height()), &p);
}

// Without a wall the answer is 0, as in BindDecoder and OnDecodeStreaming.
int CTVWallManager::FindDecoderMonitor(const DeviceInfo* decoder, int unbind)
{
    return m_pWall ? m_pWall->FindDecoderMonitor(decoder, unbind) : 0;
}

void CTVWallManager::UnbindCamera(const char* devId)
{
    if (m_pWall)
        m_pWall->UnbindCamera(devId);
}

int CTVWallManager::BindDecoder(CPoint screenPt, DeviceInfo* decoder)
{
    return m_pWall ? m_pWall->BindDecoder(screenPt, decoder) : 0;
}

int CTVWallManager::OnDecodeStreaming(CPoint screenPt, DeviceInfo* camera)
{
    return m_pWall ? m_pWall->OnDecodeStreaming(screenPt, camera) : 0;
}

// Here a missing wall gives -1, unlike the 0 of the other calls passed on.
int CTVWallManager::Patrol() { return m_pWall ? m_pWall->OnPatrol() : -1; }

void CTVWallManager::EndSelection()
{
    if (m_pWall)
        m_pWall->EndSelection();
}

// --- layout dialog -----------------------------------------------------------------

BEGIN_MESSAGE_MAP(CDrawTVwallDlg, CDialog)
    ON_BN_CLICKED(CDrawTVwallDlg::IDC_OK, &CDrawTVwallDlg::OnOK)
    ON_BN_CLICKED(CDrawTVwallDlg::IDC_CANCEL, &CDrawTVwallDlg::OnCancel)
END_MESSAGE_MAP()

CDrawTVwallDlg::CDrawTVwallDlg(CTVWallDlg* wall, CWnd* pParent) : CDialog(IDD, pParent), m_pWall(wall) {}

// Controls are only placed and given their ids here. OnInitDialog finds them by those ids to fill
// in texts and choices, so an id changed here must change there too.
void CDrawTVwallDlg::CreateControls()
{
    resize(250, 130);
    struct Row {
        UINT label, combo;
        int y;
    };
    for (const Row& r : {Row{IDC_LABEL_ROWS, IDC_COMBO_ROWS, 16}, Row{IDC_LABEL_COLS, IDC_COMBO_COLS, 50}}) {
        auto* label = new QLabel(this);
        label->setGeometry(16, r.y + 3, 110, 20);
        qelm::SetControlId(label, r.label);
        auto* combo = new QComboBox(this);
        combo->setEditable(false);
        combo->setGeometry(130, r.y, 100, 24);
        qelm::SetControlId(combo, r.combo);
    }
    auto* ok = new QPushButton(this);
    ok->setGeometry(40, 90, 75, 26);
    qelm::SetControlId(ok, IDC_OK);
    auto* cancel = new QPushButton(this);
    cancel->setGeometry(135, 90, 75, 26);
    qelm::SetControlId(cancel, IDC_CANCEL);
}

BOOL CDrawTVwallDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // Without a wall both values are 0, which leaves the two lists with no choice selected.
    const int values[2] = {m_pWall ? m_pWall->m_nTVWallX : 0, m_pWall ? m_pWall->m_nTVWallY : 0};
    const UINT combos[2] = {IDC_COMBO_ROWS, IDC_COMBO_COLS};
    for (int k = 0; k < 2; ++k) {
        auto* combo = GetDlgItemT<QComboBox>(combos[k]);
        if (!combo)
            continue;
        combo->clear();
        // Entry i sits at index i - 1, so a wall of 10 rows selects index 9 below.
        for (int i = 1; i <= 20; ++i)
            combo->insertItem(i - 1, QString::number(i));
        // A size the list does not offer shows no choice.
        combo->setCurrentIndex(values[k] >= 1 && values[k] <= 20 ? values[k] - 1 : -1);
    }
    SetWindowText(LoadResString(857).c_str()); // "TV Wall layout"
    SetDlgItemText(IDC_LABEL_ROWS, LoadResString(858).c_str()); // "Horizontal lines"
    SetDlgItemText(IDC_LABEL_COLS, LoadResString(859).c_str()); // "Vertical lines"
    SetDlgItemText(IDC_OK, LoadResString(1065).c_str()); // "OK"
    SetDlgItemText(IDC_CANCEL, LoadResString(1015).c_str()); // "Cancel"
    return TRUE;
}

void CDrawTVwallDlg::OnOK()
{
    if (m_pWall) {
        // An empty choice keeps the value the wall has.
        const auto read = [this](UINT id, int old) {
            auto* combo = GetDlgItemT<QComboBox>(id);
            bool ok = false;
            // A missing combo leaves ok false, so the old value is kept in that case too.
            const int v = combo ? combo->currentText().toInt(&ok) : 0;
            return ok && v >= 1 ? v : old;
        };
        m_pWall->m_nTVWallX = read(IDC_COMBO_ROWS, m_pWall->m_nTVWallX);
        m_pWall->m_nTVWallY = read(IDC_COMBO_COLS, m_pWall->m_nTVWallY);
        // Called once both sizes are stored, so the reset works with the new pair and not with one
        // new and one old value.
        m_pWall->ResetWall();
    }
    // The dialog is hidden, not destroyed, so its controls keep their entries and the current
    // choice.
    ShowWindow(SW_HIDE);
}

void CDrawTVwallDlg::OnCancel() { ShowWindow(SW_HIDE); }
