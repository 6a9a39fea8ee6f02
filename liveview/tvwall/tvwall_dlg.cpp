// CTVWallDlg: the wall's cells and monitors, TVWall.xml, painting and the
// mouse editing. Play lists and the decoder patrol: tvwall_playlist.cpp.
#include "liveview/tvwall/tvwall_dlg.h"

#include "core/config_store.h"
#include "core/devinfo.h"
#include "core/log.h"
#include "liveview/live_view_host.h"
#include "platform/sync.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"

#include <tinyxml.h>

#include <QPainter>

CTVWallDlg::CTVWallDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(pParent != nullptr);
    SetKeysKeepOpen(true);
}

// The message dialog is created in OnInitDialog and owned here; its window goes before the object.
CTVWallDlg::~CTVWallDlg()
{
    if (m_pMsgDlg) {
        m_pMsgDlg->DestroyWindow();
        delete m_pMsgDlg;
        m_pMsgDlg = nullptr;
    }
}

void CTVWallDlg::CreateControls()
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setMouseTracking(false);
}

BOOL CTVWallDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // A second call must neither read the file over the running wall nor create another message
    // dialog. m_bInited is set last, since SetWallRect builds cells only from then on, with the
    // sizes LoadTVWall has read.
    if (!m_bInited) {
        LoadTVWall();
        m_pMsgDlg = new CResMsgDlg();
        m_pMsgDlg->Create(CResMsgDlg::IDD, this);
        m_bInited = 1;
    }
    return TRUE;
}

std::string CTVWallDlg::FilePath() { return ConfigFilePath("TVWall.xml"); }

int CTVWallDlg::CheckedSize(int value) { return CheckedTVWallSize(value); }

void CTVWallDlg::SetDisplayMode(int mode)
{
    m_nDisplayMode = mode;
    // text as the system gives it
    WriteLog(kLogInfo, "CTVWallDlg: set display mode, value=%d", mode);
}

// The pointer leads into g_lstDevInfo and the lock ends with this call, so a caller that uses the
// record must hold g_csDevList itself. LoadTVWall does so, which means the lock has to allow
// nesting.
DeviceInfo* CTVWallDlg::FindDeviceByName(const char* name)
{
    if (!name || !*name)
        return nullptr;
    qelm::CsLock lock(g_csDevList);
    for (DeviceInfo& d : g_lstDevInfo)
        if (std::strcmp(d.DevName, name) == 0)
            return &d;
    return nullptr;
}

// Copies the name and id, so that a monitor keeps no pointer to a record that may go away; Resolve
// finds the record again when it is needed.
TVWallDevRef CTVWallDlg::RefOf(const DeviceInfo* dev)
{
    if (!dev)
        return {};
    return {dev->DevName, dev->DevId};
}

// The name must match, and the id too when the reference has one. A reference read from the file
// before its device existed has only a name and is matched by that. As with FindDeviceByName, hold
// g_csDevList while using the result.
DeviceInfo* CTVWallDlg::Resolve(const TVWallDevRef& ref)
{
    if (ref.empty())
        return nullptr;
    qelm::CsLock lock(g_csDevList);
    for (DeviceInfo& d : g_lstDevInfo)
        if (ref.name == d.DevName && (ref.devId.empty() || ref.devId == d.DevId))
            return &d;
    return nullptr;
}

// --- cells, rectangles, file ---------------------------------------------------

void CTVWallDlg::BuildCells(int width, int height)
{
    // X is the number of rows and Y the number of columns, here and wherever the two are used.
    // Both are corrected in place, so later users and the file see the same values as the cells.
    m_nTVWallX = CheckedSize(m_nTVWallX);
    m_nTVWallY = CheckedSize(m_nTVWallY);
    m_lstCell = BuildTVWallCells(m_nTVWallX, m_nTVWallY, width, height);
}

void CTVWallDlg::SetWallRect(const CRect& rect)
{
    m_rcWall = rect;
    // Before OnInitDialog only the rectangle is kept, because the wall's sizes have not been read
    // yet.
    if (m_bInited)
        BuildCells(rect.Width(), rect.Height());
}

// Takes the left and top from the cell numbered nBegin and the right and bottom from the one
// numbered nEnd, so a monitor follows its cells when the wall changes size. If a number is not
// among the cells, that corner keeps its old coordinates.
void CTVWallDlg::RectFromCells(TVWallMonitor& m) const
{
    bool begin = false, end = false;
    for (const TVWallCell& c : m_lstCell) {
        if (c.nIndex == m.nBegin) {
            m.ptBx = c.ptBx;
            m.ptBy = c.ptBy;
            begin = true;
        }
        if (c.nIndex == m.nEnd) {
            m.ptEx = c.ptEx;
            m.ptEy = c.ptEy;
            end = true;
        }
        if (begin && end)
            break;
    }
}

void CTVWallDlg::UpdateMonitorRects()
{
    for (TVWallMonitor& m : m_lstMonitor) {
        RectFromCells(m);
        // m_rcSelected is a copy, so it has to be refreshed along with the monitor it frames.
        if (m.nIndex == m_nSelectedIndex)
            m_rcSelected = MonitorRect(m);
    }
}

void CTVWallDlg::LoadTVWall()
{
    TVWallFile file;
    file.rows = m_nTVWallX;
    file.cols = m_nTVWallY;
    if (!ReadTVWallFile(FilePath(), file, [](const std::string& name) {
            // Held over both the search and RefOf, which reads the record that was found.
            qelm::CsLock lock(g_csDevList);
            TVWallDevRef ref = RefOf(FindDeviceByName(name.c_str()));
            if (ref.empty())
                ref.name = name; // kept by name; counts as none until such a device exists
            return ref;
        }))
        return; // the template is on disk; this run keeps the defaults
    m_nTVWallX = file.rows;
    m_nTVWallY = file.cols;
    m_lstMonitor = std::move(file.monitors);
}

// Changes the loaded document instead of building a new one, so other elements under the root
// survive. Sizes are updated in place or added, and the monitor list is rebuilt from m_lstMonitor.
void CTVWallDlg::SaveTVWall()
{
    const std::string path = FilePath();
    TiXmlDocument doc;
    if (!qelm::cfg::LoadForSave(path, doc))
        return;
    TiXmlElement* root = doc.RootElement();
    if (!root)
        return;
    // Removed even when no monitors are left; in that case the saved file has no MonitorList at
    // all.
    if (TiXmlElement* list = root->FirstChildElement("MonitorList"))
        root->RemoveChild(list);
    bool hasX = false, hasY = false;
    for (TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const std::string tag = e->ValueStr();
        if (tag != "TVWallX" && tag != "TVWallY")
            continue;
        (tag == "TVWallX" ? hasX : hasY) = true;
        // The old value must go first, or the new text would be added behind it. InsertEndChild
        // stores a copy, so a local TiXmlText is enough.
        qelm::cfg::ClearChildren(e);
        TiXmlText text(std::to_string(tag == "TVWallX" ? m_nTVWallX : m_nTVWallY));
        e->InsertEndChild(text);
    }
    // A file without the sizes would come back as the defaults: give it them,
    // at the head of the root as the template has them.
    if (!hasY) {
        TiXmlElement y("TVWallY");
        y.InsertEndChild(TiXmlText(std::to_string(m_nTVWallY)));
        if (TiXmlNode* first = root->FirstChild())
            root->InsertBeforeChild(first, y);
        else
            root->InsertEndChild(y);
    }
    // Done after TVWallY because each goes to the very front: with both missing, the order becomes
    // TVWallX, TVWallY.
    if (!hasX) {
        TiXmlElement x("TVWallX");
        x.InsertEndChild(TiXmlText(std::to_string(m_nTVWallX)));
        if (TiXmlNode* first = root->FirstChild())
            root->InsertBeforeChild(first, x);
        else
            root->InsertEndChild(x);
    }
    if (!m_lstMonitor.empty()) {
        TiXmlElement* list = qelm::cfg::AppendElement(root, "MonitorList");
        for (const TVWallMonitor& m : m_lstMonitor) {
            TiXmlElement* me = qelm::cfg::AppendElement(list, "Monitor");
            qelm::cfg::AppendInt(me, "nIndex", m.nIndex);
            qelm::cfg::AppendInt(me, "nBegin", m.nBegin);
            qelm::cfg::AppendInt(me, "nEnd", m.nEnd);
            qelm::cfg::AppendInt(me, "ptBx", m.ptBx);
            qelm::cfg::AppendInt(me, "ptBy", m.ptBy);
            qelm::cfg::AppendInt(me, "ptEx", m.ptEx);
            qelm::cfg::AppendInt(me, "ptEy", m.ptEy);
            qelm::cfg::AppendInt(me, "Status", m.Status);
            qelm::cfg::AppendText(me, "DevName", m.camera.name);
            qelm::cfg::AppendText(me, "DecName", m.decoder.name);
        }
    }
    if (!qelm::cfg::SaveXmlFile(path, doc))
        QLOG(kLogError, "cannot write %s.", path.c_str());
}

// Empties the wall but keeps its numbers of rows and columns. Selection and drag state refer to
// monitors that are gone, so they are cleared as well, and the empty wall is saved at once.
void CTVWallDlg::ResetWall()
{
    m_lstMonitor.clear();
    m_rcSelected = CRect(0, 0, 0, 0);
    m_nSelectedIndex = -1;
    m_bSelecting = 0;
    m_bDragging = 0;
    m_nDragged = -1;
    CRect client;
    GetClientRect(&client);
    BuildCells(client.Width(), client.Height());
    ShowPatrolImage(kImgPatrolOff, false);
    SaveTVWall();
    Invalidate();
}

// --- hit tests -----------------------------------------------------------------

int CTVWallDlg::IsFreeArea(int x1, int y1, int x2, int y2) const
{
    // Occupied when the two rectangles share interior: this also catches a
    // crossing where no corner of either lies inside the other. A point
    // (x1 == x2, y1 == y2) is occupied when it lies strictly inside.
    for (const TVWallMonitor& m : m_lstMonitor) {
        // Strict comparisons let neighbours touch: beside a monitor from x 0 to 100, an area from
        // 100 to 200 is free, one from 99 to 200 is not if the heights overlap too.
        const bool pointQuery = x1 == x2 && y1 == y2;
        const bool xs = pointQuery ? (m.ptBx < x1 && x1 < m.ptEx) : (x1 < m.ptEx && m.ptBx < x2);
        const bool ys = pointQuery ? (m.ptBy < y1 && y1 < m.ptEy) : (y1 < m.ptEy && m.ptBy < y2);
        if (xs && ys)
            return 0;
    }
    return 1;
}

// Returns the position in m_lstMonitor, not nIndex, or -1. Points exactly on an edge belong to no
// monitor, in agreement with IsFreeArea for a point.
int CTVWallDlg::MonitorAt(CPoint pt) const
{
    for (std::size_t i = 0; i < m_lstMonitor.size(); ++i) {
        const TVWallMonitor& m = m_lstMonitor[i];
        if (m.ptBx < pt.x && pt.x < m.ptEx && m.ptBy < pt.y && pt.y < m.ptEy)
            return int(i);
    }
    return -1;
}

// Returns the position in m_lstCell, not the cell's nIndex. A point on a grid line is in no cell
// and gives -1, as does one outside the grid.
int CTVWallDlg::CellAt(CPoint pt) const
{
    for (std::size_t i = 0; i < m_lstCell.size(); ++i) {
        const TVWallCell& c = m_lstCell[i];
        if (c.ptBx < pt.x && pt.x < c.ptEx && c.ptBy < pt.y && pt.y < c.ptEy)
            return int(i);
    }
    return -1;
}

// Keeps the number besides the rectangle, so that UpdateMonitorRects can move the frame when the
// cells change.
void CTVWallDlg::SelectMonitor(const TVWallMonitor& m)
{
    m_rcSelected = MonitorRect(m);
    m_nSelectedIndex = m.nIndex;
}

void CTVWallDlg::ShowPatrolImage(int image, bool followPage)
{
    // followPage reaches only the handler; the host's button has no use for it.
    if (m_patrolImage)
        m_patrolImage(image, followPage);
    else
        LiveViewHost()->SetPatrolButtonImage(image);
}

void CTVWallDlg::ShowMessage(unsigned id)
{
    // Until OnInitDialog has created the dialog there is nothing to show the message in, and it is
    // dropped.
    if (m_pMsgDlg)
        m_pMsgDlg->ShowMsgW(LoadResStringW(id).c_str(), CResMsgDlg::MODE_INFO);
}

// --- painting --------------------------------------------------------------------

void CTVWallDlg::DrawMonitor(QPainter& p, const CRect& rc, int status, const std::string& decoder,
                             const std::string& camera)
{
    QString text;
    QBrush brush = Qt::NoBrush;
    // "Decoder:"
    const QString dec = decoder.empty() ? QString() : QString::fromStdWString(LoadResStringW(958)) + QString::fromStdString(decoder);
    // Status 2 shows the decoder alone, 3 the decoder with its camera, 4 the decoder with the
    // patrol note. Any other value, such as 1 for a monitor without a decoder or 0 for the rubber
    // band, draws just the outline.
    switch (status) {
    case 2:
        brush = QBrush(Qt::black);
        text = dec;
        break;
    case 3:
        brush = QBrush(QColor(255, 255, 0));
        text = dec + "\n" +
               // "Encoder:"
               (camera.empty() ? QString() : QString::fromStdWString(LoadResStringW(959)) + QString::fromStdString(camera));
        break;
    case 4:
        brush = QBrush(QColor(255, 255, 0));
        text = dec + "\n" + QString::fromStdWString(LoadResStringW(964)); // "Encoder:Patrol..."
        break;
    default: break;
    }
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(brush);
    // Filled inset by a pixel, so the grid line stays visible around it.
    p.drawRect(QRect(QPoint(rc.left + 1, rc.top + 1), QPoint(rc.right - 2, rc.bottom - 2)));
    if (text.isEmpty())
        return;
    p.setPen(QColor(255, 0, 0));
    p.setBrush(Qt::NoBrush);
    p.drawText(QRect(QPoint(rc.left + 3, rc.top + 3), QPoint(rc.right - 4, rc.bottom - 4)),
               Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
}

void CTVWallDlg::OnPaint()
{
    QPainter p(this);
    CRect client;
    GetClientRect(&client);
    // Grid.
    p.setPen(QPen(Qt::black, 1));
    // Both are divisors in the next line, so the stored sizes go through CheckedSize first.
    const int rows = CheckedSize(m_nTVWallX), cols = CheckedSize(m_nTVWallY);
    const int cellHeight = client.Height() / rows, cellWidth = client.Width() / cols;
    for (int i = 0; i <= rows; ++i)
        p.drawLine(0, i * cellHeight, client.right, i * cellHeight);
    for (int j = 0; j <= cols; ++j)
        p.drawLine(j * cellWidth, 0, j * cellWidth, client.bottom);
    // Selection frame.
    if (m_rcSelected.left != m_rcSelected.right || m_rcSelected.top != m_rcSelected.bottom) {
        p.setPen(QPen(QColor(255, 0, 0), 2));
        p.setBrush(Qt::NoBrush);
        // A QRect made from two points includes both, whereas right and bottom of a CRect lie just
        // outside: a width from 0 to 100 has to end at 99.
        p.drawRect(QRect(QPoint(m_rcSelected.left, m_rcSelected.top),
                         QPoint(m_rcSelected.right - 1, m_rcSelected.bottom - 1)));
    }
    // Monitors, with the names of the records they still have.
    qelm::CsLock lock(g_csDevList);
    // dec and cam point into g_lstDevInfo, so the lock must last until DrawMonitor has their
    // names. A reference that no longer resolves is drawn with an empty name, and the binding
    // itself stays.
    for (TVWallMonitor& m : m_lstMonitor) {
        RectFromCells(m);
        const DeviceInfo* dec = Resolve(m.decoder);
        const DeviceInfo* cam = Resolve(m.camera);
        DrawMonitor(p, MonitorRect(m), m.Status, dec ? dec->DevName : "", cam ? cam->DevName : "");
    }
    // Rubber band of a running selection.
    if (m_bSelecting && (m_ptSelBegin.x != m_ptSelEnd.x || m_ptSelBegin.y != m_ptSelEnd.y))
        DrawMonitor(p, CRect(m_ptSelBegin.x, m_ptSelBegin.y, m_ptSelEnd.x, m_ptSelEnd.y), 0, "", "");
}

// --- mouse -----------------------------------------------------------------------

void CTVWallDlg::OnLButtonDown(UINT, CPoint pt)
{
    setCursor(Qt::SizeAllCursor);
    // A press inside a monitor selects it and begins a drag; a press in a free cell begins the
    // selection for a new monitor.
    if (!IsFreeArea(pt.x, pt.y, pt.x, pt.y)) {
        const int i = MonitorAt(pt);
        if (i < 0)
            return;
        const TVWallMonitor& m = m_lstMonitor[std::size_t(i)];
        SelectMonitor(m);
        ShowPatrolImage(m.Status == 4 ? kImgPatrolOn : kImgPatrolOff, true);
        Invalidate();
        m_bDragging = 1;
        // A position in m_lstMonitor, so whatever removes monitors has to reset it, as ResetWall
        // and OnRButtonDown do.
        m_nDragged = i;
        return;
    }
    const int c = CellAt(pt);
    if (c < 0) {
        m_bSelecting = 0;
        return;
    }
    const TVWallCell& cell = m_lstCell[std::size_t(c)];
    // The selection starts at the cell's top left corner with both points equal, which counts as
    // empty. A click without a move therefore creates no monitor in EndSelection.
    m_ptSelBegin = m_ptSelEnd = CPoint(cell.ptBx, cell.ptBy);
    m_nBeginCell = cell.nIndex;
    m_nEndCell = 0;
    m_bSelecting = 1;
}

void CTVWallDlg::OnMouseMove(UINT, CPoint pt)
{
    // A drag needs nothing here, since its target is looked up when the button is released.
    if (!m_bSelecting)
        return;
    setCursor(Qt::SizeAllCursor);
    // Running into a monitor gives the selection up; it does not resume when the pointer leaves
    // again.
    if (!IsFreeArea(pt.x, pt.y, pt.x, pt.y)) {
        m_bSelecting = 0;
        Invalidate();
        return;
    }
    // On a grid line there is no cell, and the end reached before is kept. Otherwise the end snaps
    // to the cell's bottom right corner, so the selection covers whole cells.
    if (const int c = CellAt(pt); c >= 0) {
        const TVWallCell& cell = m_lstCell[std::size_t(c)];
        m_ptSelEnd = CPoint(cell.ptEx, cell.ptEy);
        m_nEndCell = cell.nIndex;
    }
    // The whole rectangle is tested, not just the pointer: dragging from the upper left to the
    // lower right cell of a 2 by 2 wall stops if a monitor fills the upper right one, though the
    // pointer never entered it.
    if (m_ptSelEnd.x < m_ptSelBegin.x || m_ptSelEnd.y < m_ptSelBegin.y ||
        !IsFreeArea(m_ptSelBegin.x, m_ptSelBegin.y, m_ptSelEnd.x, m_ptSelEnd.y)) {
        m_bSelecting = 0;
    }
    Invalidate();
}

void CTVWallDlg::OnLButtonUp(UINT, CPoint pt)
{
    setCursor(Qt::ArrowCursor);
    // The position is checked against the list once more before it is used as an index.
    if (m_bDragging && m_nDragged >= 0 && std::size_t(m_nDragged) < m_lstMonitor.size()) {
        m_bDragging = 0;
        const int t = MonitorAt(pt);
        if (t >= 0) {
            TVWallMonitor& d = m_lstMonitor[std::size_t(m_nDragged)];
            TVWallMonitor& target = m_lstMonitor[std::size_t(t)];
            // Rules out a monitor dropped on itself. Dropping on free space finds no target and
            // changes nothing.
            if (target.nBegin != d.nBegin && target.nEnd != d.nEnd) {
                // Only the places change: number, status, decoder and camera stay.
                std::swap(target.nBegin, d.nBegin);
                // The cell numbers must move together with the coordinates, as RectFromCells would
                // otherwise put the old places back at the next paint. With one monitor on cells 1
                // to 2 and the other on 5 to 6, each takes over the other's span.
                std::swap(target.nEnd, d.nEnd);
                std::swap(target.ptBx, d.ptBx);
                std::swap(target.ptBy, d.ptBy);
                std::swap(target.ptEx, d.ptEx);
                std::swap(target.ptEy, d.ptEy);
                // d now holds the new place, so the frame follows the dragged monitor.
                SelectMonitor(d);
                SaveTVWall();
                Invalidate();
            }
        }
        m_nDragged = -1;
        return;
    }
    m_bDragging = 0;
    m_nDragged = -1;
    EndSelection();
}

void CTVWallDlg::EndSelection()
{
    setCursor(Qt::ArrowCursor);
    if (!m_bSelecting)
        return;
    m_bSelecting = 0;
    // Tested again at the end: the area must be free and must have grown beyond its starting
    // point.
    if (IsFreeArea(m_ptSelBegin.x, m_ptSelBegin.y, m_ptSelEnd.x, m_ptSelEnd.y) &&
        (m_ptSelBegin.x != m_ptSelEnd.x || m_ptSelBegin.y != m_ptSelEnd.y)) {
        TVWallMonitor m;
        m.nIndex = int(m_lstMonitor.size());
        m.nBegin = m_nBeginCell;
        m.nEnd = m_nEndCell;
        // No decoder yet; BindDecoder raises it to 2.
        m.Status = 1;
        m.ptBx = m_ptSelBegin.x;
        m.ptBy = m_ptSelBegin.y;
        m.ptEx = m_ptSelEnd.x;
        m.ptEy = m_ptSelEnd.y;
        m_lstMonitor.push_back(m);
        Invalidate();
        SaveTVWall();
        return;
    }
    Invalidate();
}

void CTVWallDlg::OnRButtonDown(UINT, CPoint pt)
{
    for (auto it = m_lstMonitor.begin(); it != m_lstMonitor.end(); ++it) {
        // Brings the rectangle up to date with the cells before the hit test and the comparison
        // with the selection.
        RectFromCells(*it);
        if (!(it->ptBx < pt.x && pt.x < it->ptEx && it->ptBy < pt.y && pt.y < it->ptEy))
            continue;
        if (m_rcSelected == MonitorRect(*it)) {
            m_rcSelected = CRect(0, 0, 0, 0);
            // The number would otherwise frame another monitor of the same number.
            m_nSelectedIndex = -1;
        }
        // Erasing shifts the positions of the monitors behind it, so a running drag could end on
        // the wrong one.
        if (m_bDragging)
            m_bDragging = 0, m_nDragged = -1;
        m_lstMonitor.erase(it);
        ShowPatrolImage(kImgPatrolOff, false);
        Invalidate();
        SaveTVWall();
        // The erased iterator is no longer valid, so the loop must not go on.
        return;
    }
}

// --- devices ---------------------------------------------------------------------

int CTVWallDlg::FindDecoderMonitor(const DeviceInfo* decoder, int unbind)
{
    if (!decoder)
        return 0;
    // Looks the decoder up by name and stops at the first monitor that has it. With unbind set,
    // that monitor falls back to status 1 and loses its camera as well; saving is left to the
    // caller.
    for (TVWallMonitor& m : m_lstMonitor) {
        if (m.decoder.empty() || m.decoder.name != decoder->DevName)
            continue;
        if (unbind) {
            m.Status = 1;
            m.decoder = {};
            m.camera = {};
            Invalidate();
        }
        return 1;
    }
    return 0;
}

void CTVWallDlg::UnbindCamera(const char* devId)
{
    // An empty id is refused, and a camera known by name only has no id to match, so it keeps its
    // binding.
    if (!devId || !*devId)
        return;
    // Every monitor showing a channel of that device: the records go together.
    for (TVWallMonitor& m : m_lstMonitor)
        if (!m.camera.empty() && m.camera.devId == devId)
            m.camera = {};
}

// Returns 1 when bound, 0 for a null decoder or a point that hits no monitor. The point comes in
// screen coordinates, while monitors are kept in client ones.
int CTVWallDlg::BindDecoder(CPoint screenPt, DeviceInfo* decoder)
{
    if (!decoder)
        return 0;
    CPoint pt = screenPt;
    ScreenToClient(&pt);
    const int t = MonitorAt(pt);
    if (t < 0)
        return 0;
    qelm::CsLock lock(g_csDevList);
    // Takes the decoder off the monitor it was on. This has to come before the new binding: if
    // that monitor is also the target, a later call would clear what was just set. No monitor is
    // removed, so t stays valid.
    FindDecoderMonitor(decoder, 1);
    TVWallMonitor& m = m_lstMonitor[std::size_t(t)];
    SelectMonitor(m);
    m.Status = 2;
    m.decoder = RefOf(decoder);
    ShowPatrolImage(kImgPatrolOff, false);
    Invalidate();
    SaveTVWall();
    return 1;
}

// --- keys and place --------------------------------------------------------------

BOOL CTVWallDlg::PreTranslateMessage(MSG* pMsg)
{
    // Swallows Escape and Enter, which a dialog would otherwise take as cancel and OK.
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_ESCAPE || pMsg->wParam == VK_RETURN))
        return TRUE;
    // Alt+F4 as a key, never another message that happens to carry 0x73.
    const bool key = pMsg->message >= WM_KEYDOWN && pMsg->message <= WM_SYSKEYDOWN + 1;
    // Bit 29 of lParam is set while Alt is held, so F4 alone still passes on.
    if (key && pMsg->wParam == VK_F4 && (pMsg->lParam & (LPARAM(1) << 29)))
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

void CTVWallDlg::SnapBack()
{
    // Without a rectangle from SetWallRect there is no place to return to.
    if (!m_bInited || m_rcWall.IsRectEmpty())
        return;
    // MoveWindow leads back here through OnMove and OnSize; the comparison ends that round once
    // the window is in place.
    if (geometry() != QRect(m_rcWall.left, m_rcWall.top, m_rcWall.Width(), m_rcWall.Height()))
        MoveWindow(m_rcWall, TRUE);
}

void CTVWallDlg::OnMove(int, int) { SnapBack(); }
void CTVWallDlg::OnSize(UINT, int, int) { SnapBack(); }
