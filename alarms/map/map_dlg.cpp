/*
 * Shows a tree of map pictures with sub-map and camera markers on them, and lets the user
 * navigate, edit, zoom and pan. m_strCurMap names the map shown, and maps refer to their parent,
 * and devices to their map, by name. Mouse and menu handlers find a marker by position, change
 * m_lstMap or m_lstDev, show the result and save both lists. ShowMap chooses the picture and fits
 * it to the view; painting draws it into m_rcImage, the rectangle that zoom and pan change. Marker
 * positions are view coordinates and do not follow that rectangle.
 */
#include "alarms/map/map_dlg.h"

#include "alarms/map/map_add_dlg.h"
#include "alarms/map/map_video_dlg.h"
#include "core/devinfo.h"
#include "core/helpers.h"
#include "core/log.h"
#include "devices/device_list_dlg.h"
#include "mainwnd/ipc_client_dlg.h"
#include "platform/msgbox.h"
#include "platform/popup_menu.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"
#include "ui/skin_draw.h"

#include <QFontMetrics>
#include <QMenu>
#include <QAction>
#include <QPainter>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace {

// In menu order; an entry with id 0 becomes a separator.
const struct {
    UINT id;
    UINT text;
} kMenuItems[] = {
    {CMapDlg::ID_MAP_ADD, 942}, {CMapDlg::ID_MAP_ADD_SUB, 943},  {CMapDlg::ID_MAP_DELETE, 944},
    {CMapDlg::ID_MAP_DELETE_DEVICE, 945}, {0, 0}, {CMapDlg::ID_MAP_PROPERTY, 946}, {CMapDlg::ID_MAP_BACK, 947},
};

std::string Format2(UINT label1, const std::string& v1, UINT label2, const std::string& v2)
{
    return LoadResString(label1) + ":" + v1 + "\n" + LoadResString(label2) + ":" + v2;
}

} // namespace

std::string CMapDlg::MapFolder()
{
    return qelm::MakePath("%sMapData/", GetAppDir().c_str());
}

CMapDlg::CMapDlg(CWnd* parent) : CDialog(IDD, parent)
{
    SetChildStyle(true);
    // Move events must come without a pressed button, or the pointer would not change when
    // hovering over a marker.
    setMouseTracking(true);
}

// Deletes the video window explicitly, while this view's members still exist, instead of leaving
// it to the parent's cleanup.
CMapDlg::~CMapDlg()
{
    delete m_pVideoDlg;
    m_pVideoDlg = nullptr;
}

BOOL CMapDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_pAddMapDlg = new CAddMapDlg(this);
    m_pAddMapDlg->Create(CAddMapDlg::IDD, this);
    m_pAddMapDlg->hide();
    m_pVideoDlg = new CMapVideodlg(this);
    m_pVideoDlg->Create(CMapVideodlg::IDD, this);
    m_pVideoDlg->hide();
    m_pMsgDlg = new CResMsgDlg(this);
    m_pMsgDlg->Create(CResMsgDlg::IDD, this);

    const std::string app = GetAppDir();
    m_strPointPng = qelm::MakePath("%s\\MapData\\Point.png", app.c_str());
    m_strCameraPng = qelm::MakePath("%s\\MapData\\camera.png", app.c_str());
    m_strCameraAlarmPng = qelm::MakePath("%s\\MapData\\camera_alarm.png", app.c_str());
    m_curNormal = LoadCursorFromFile(qelm::MakePath("%sImages\\aero_arrow.cur", app.c_str()).c_str());
    m_curZoomIn = LoadCursorFromFile(qelm::MakePath("%sImages\\big.cur", app.c_str()).c_str());
    m_curZoomOut = LoadCursorFromFile(qelm::MakePath("%sImages\\small.cur", app.c_str()).c_str());
    m_curPan = LoadCursorFromFile(qelm::MakePath("%sImages\\hand.cur", app.c_str()).c_str());
    // The pointers belong to the view alone; the desktop's stays as it is.
    setCursor(m_curNormal);
    LoadMapFiles();
    // Set last: until then OnSize returns at once, so size events during set-up do not move
    // half-made dialogs.
    m_bInit = 1;
    return TRUE;
}

BOOL CMapDlg::PreTranslateMessage(MSG* pMsg)
{
    if (pMsg->message == WM_KEYDOWN && (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE))
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

// An empty m_strFolder means the default folder. SaveMapFiles uses the same rule, so both work on
// the same place.
void CMapDlg::LoadMapFiles()
{
    mapfile::Load(m_strFolder.empty() ? MapFolder() : m_strFolder, m_lstMap, m_lstDev);
}

bool CMapDlg::SaveMapFiles()
{
    return mapfile::Save(m_strFolder.empty() ? MapFolder() : m_strFolder, m_lstMap, m_lstDev);
}

void CMapDlg::SetSceneLists(CDeviceListDlg* ownList, bool onOtherMonitor)
{
    m_pOwnList = ownList;
    m_bOnOtherMonitor = onOtherMonitor;
}

// With both false, gives the one list that belongs to the monitor the view is on; with both true,
// the main list and the own list. Missing lists are left out, so the result may be empty.
std::vector<CDeviceListDlg*> CMapDlg::SceneLists(bool both) const
{
    std::vector<CDeviceListDlg*> out;
    CDeviceListDlg* main = g_pMainDlg ? g_pMainDlg->DeviceList() : nullptr;
    if (both || !m_bOnOtherMonitor) {
        if (main)
            out.push_back(main);
    }
    if ((both || m_bOnOtherMonitor) && m_pOwnList)
        out.push_back(m_pOwnList);
    return out;
}

void CMapDlg::SceneInsert(const std::string& name, const std::string& parent)
{
    // A top-level map has an empty parent, passed on as null.
    for (CDeviceListDlg* l : SceneLists(false))
        l->InsertSceneItem(name.c_str(), parent.empty() ? nullptr : parent.c_str());
}

void CMapDlg::SceneSelect(const std::string& name)
{
    for (CDeviceListDlg* l : SceneLists(true))
        l->SelectSceneItem(name.c_str());
}

void CMapDlg::SceneRebuild()
{
    for (CDeviceListDlg* l : SceneLists(false))
        l->ShowSceneList();
}

// Names are compared exactly. The pointer leads into m_lstMap and must not be used after the list
// has changed.
const MapInfo* CMapDlg::FindMap(const std::string& name) const
{
    for (const MapInfo& m : m_lstMap)
        if (m.name == name)
            return &m;
    return nullptr;
}

// A square around the point, with the limit itself outside: a distance of exactly kHitDistance is
// a miss.
bool CMapDlg::Near(CPoint p, int x, int y)
{
    return std::abs(p.x - x) < kHitDistance && std::abs(p.y - y) < kHitDistance;
}

// Index of the first sub-map marker under the point, or -1. Without the test for no current map,
// top-level maps would match, since their parent is empty too.
int CMapDlg::HotSpotAt(CPoint p) const
{
    if (m_strCurMap.empty())
        return -1;
    for (std::size_t i = 0; i < m_lstMap.size(); ++i)
        if (m_lstMap[i].parent == m_strCurMap && Near(p, m_lstMap[i].x, m_lstMap[i].y))
            return int(i);
    return -1;
}

// The same search for devices placed on the current map; where markers overlap, the earlier entry
// wins.
int CMapDlg::MarkerAt(CPoint p) const
{
    if (m_strCurMap.empty())
        return -1;
    for (std::size_t i = 0; i < m_lstDev.size(); ++i)
        if (m_lstDev[i].map == m_strCurMap && Near(p, m_lstDev[i].x, m_lstDev[i].y))
            return int(i);
    return -1;
}

// Reloads only when the path differs from the last one tried. The path is noted before loading, so
// an unreadable file is logged once and not tried again at each paint.
void CMapDlg::EnsurePicture()
{
    if (m_strImagePath == m_strLoadedPath)
        return;
    m_strLoadedPath = m_strImagePath;
    m_image = QImage();
    if (!m_strImagePath.empty()) {
        m_image.load(qelm::ToQ(m_strImagePath));
        ++m_nPictureLoads;
        if (m_image.isNull())
            QLOG(kLogError, "cannot read the map picture %s.", m_strImagePath.c_str());
    }
}

// Switches to the named map and fits its picture to the view, which also undoes zoom and pan. An
// unknown name keeps the present map and only brings the labels back.
void CMapDlg::ShowMap(const char* name)
{
    std::lock_guard lock(m_cs);
    // Copied because callers pass m_strCurMap.c_str(), and that string is assigned below.
    const std::string wanted = name ? name : "";
    if (const MapInfo* m = FindMap(wanted)) {
        m_strImagePath = m->image;
        EnsurePicture();
        m_nImageWidth = m_image.width();
        m_nImageHeight = m_image.height();
        GetClientRect(&m_rcImage);
        m_strCurMap = wanted;
    }
    m_bDrawLabels = true;
    // update() only queues a repaint, so OnPaint does not run while this lock is held.
    update();
}

void CMapDlg::OnPaint()
{
    std::lock_guard lock(m_cs);
    QPainter p(this);
    if (!m_strImagePath.empty()) {
        EnsurePicture();
        CRect r = m_rcImage;
        // An empty rectangle means no size has been set yet; the whole client area is used.
        if (r.IsRectEmpty())
            GetClientRect(&r);
        if (!m_image.isNull())
            p.drawImage(QRect(r.left, r.top, r.Width(), r.Height()), m_image);
    }
    if (m_strCurMap.empty())
        return;
    // The marker pictures are read once, at the first paint with a map. One that failed to load
    // stays null and is skipped when drawing.
    if (!m_bMarkersLoaded) {
        m_bMarkersLoaded = true;
        m_picPoint.load(qelm::ToQ(m_strPointPng));
        m_picCamera.load(qelm::ToQ(m_strCameraPng));
        m_picCameraAlarm.load(qelm::ToQ(m_strCameraAlarmPng));
    }
    const QImage& point = m_picPoint;
    const QImage& camera = m_picCamera;
    const QImage& cameraAlarm = m_picCameraAlarm;
    for (const MapInfo& m : m_lstMap)
        if (m.parent == m_strCurMap && !point.isNull())
            p.drawImage(m.x - kMarkerOffset, m.y - kMarkerOffset, point);
    const QFontMetrics fm(p.font());
    p.setPen(Qt::black);
    for (const MapDevInfo& d : m_lstDev) {
        if (d.map != m_strCurMap)
            continue;
        const QImage& pic = d.alarm ? cameraAlarm : camera;
        if (!pic.isNull())
            p.drawImage(d.x - kMarkerOffset, d.y - kMarkerOffset, pic);
        if (!m_bDrawLabels)
            continue;
        const QString text = qelm::ToQ(d.DevName);
        const int w = fm.horizontalAdvance(text);
        const int h = fm.height();
        // The label's bottom edge meets the top of the marker picture. With a text 60 wide it
        // starts 30 + kMarkerOffset left of the marker's x.
        p.drawText(QRect(d.x - w / 2 - kMarkerOffset, d.y - kMarkerOffset - h, w, h),
                   Qt::AlignLeft | Qt::AlignVCenter, text);
    }
}

// A new size fits the picture to the view again, so zoom and pan are lost, and the dialogs over
// the view are moved along.
void CMapDlg::OnSize(UINT, int, int)
{
    if (!m_bInit)
        return;
    GetClientRect(&m_rcImage);
    PlaceAddDlg();
    if (m_pVideoDlg && m_pVideoDlg->isVisible())
        PlaceVideoDlg();
}

void CMapDlg::SetLayoutRect(int x, int y, int right, int bottom)
{
    m_rcLayout = CRect(x, y, right, bottom);
    // The picture rectangle is relative to the view: a layout of (100, 50, 900, 650) gives (0, 0,
    // 800, 600).
    m_rcImage = CRect(0, 0, right - x, bottom - y);
}

// Centres the dialog in screen coordinates: on a view 800 wide starting at 0, a dialog 320 wide
// begins at 400 - 160 = 240.
void CMapDlg::PlaceAddDlg()
{
    if (!m_pAddMapDlg)
        return;
    CRect view;
    GetWindowRect(&view);
    const int w = m_pAddMapDlg->width(), h = m_pAddMapDlg->height();
    m_pAddMapDlg->move(view.left + view.Width() / 2 - w / 2, view.top + view.Height() / 2 - h / 2);
}

void CMapDlg::PlaceVideoDlg()
{
    if (!m_pVideoDlg)
        return;
    CRect view;
    GetWindowRect(&view);
    const CPoint centre(view.left + view.Width() / 2, view.top + view.Height() / 2);
    // The window's lower right corner lands on the view's centre, so it covers the area above and
    // to the left of it.
    m_pVideoDlg->MoveWindow(centre.x - CMapVideodlg::kWidth, centre.y - CMapVideodlg::kHeight, CMapVideodlg::kWidth,
                            CMapVideodlg::kHeight);
}

// A set hook answers instead of the message box. Callers go on only with IDOK.
int CMapDlg::Ask(UINT stringId)
{
    if (m_askHook)
        return m_askHook(stringId);
    return MessageBoxA(m_hWnd, LoadResString(stringId).c_str(), g_strTitle.c_str(), MB_OKCANCEL | MB_ICONEXCLAMATION);
}

void CMapDlg::ShowMsgText(const std::string& text)
{
    if (m_pMsgDlg)
        m_pMsgDlg->ShowMsg(text.c_str(), CResMsgDlg::MODE_INFO);
}

void CMapDlg::ShowMsg(UINT stringId)
{
    ShowMsgText(LoadResString(stringId));
}

// --- context menu -------------------------------------------------------------------

void CMapDlg::OnRButtonDown(UINT, CPoint p)
{
    m_strProperty.clear();
    m_strSelDev.clear();
    if (const MapInfo* cur = FindMap(m_strCurMap))
        m_strProperty = Format2(1000, cur->image, 1001, cur->name);
    if (int i = HotSpotAt(p); i >= 0)
        m_strProperty = Format2(1000, m_lstMap[i].image, 1002, m_lstMap[i].name);
    if (int i = MarkerAt(p); i >= 0) {
        m_strSelDev = m_lstDev[i].DevName;
        qelm::CsLock lock(g_csDevList);
        for (const DeviceInfo& d : g_lstDevInfo)
            if (m_strSelDev == d.DevName) {
                m_strProperty = Format2(1003, m_strSelDev, 1004, d.IPAddr);
                break;
            }
    }
    CPoint screen = p;
    ClientToScreen(&screen);
    // Kept in screen coordinates; AddMap turns it into the position of a new sub-map.
    m_ptRClick = screen;
    OpenContextMenu(QPoint(screen.x, screen.y));
}

void CMapDlg::OpenContextMenu(QPoint screenPt)
{
    // A closed menu deletes itself; this removes one still open before the next is made.
    if (m_pMenu)
        delete m_pMenu.data();
    m_pMenu = new QMenu(this);
    m_pMenu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& item : kMenuItems) {
        if (!item.id) {
            m_pMenu->addSeparator();
            continue;
        }
        QAction* a = m_pMenu->addAction(qelm::ToQ(LoadResString(item.text)));
        a->setData(item.id);
        // Deleting a device needs a marker under the click, and a sub-map needs a map to lie on.
        if (item.id == ID_MAP_DELETE_DEVICE)
            a->setEnabled(!m_strSelDev.empty());
        else if (item.id == ID_MAP_ADD_SUB)
            a->setEnabled(!m_strCurMap.empty());
        connect(a, &QAction::triggered, this, [this, id = item.id] { OnMenuCommand(id); });
    }
    qelm::PopupMenuAt(m_pMenu, screenPt);
}

void CMapDlg::OnMenuCommand(UINT id)
{
    switch (id) {
    case ID_MAP_ADD: ShowAddDialog(0); break;
    case ID_MAP_ADD_SUB:
        if (!m_strCurMap.empty())
            ShowAddDialog(1);
        break;
    case ID_MAP_DELETE: DeleteMap(); break;
    case ID_MAP_DELETE_DEVICE: DeleteSelectedDevice(); break;
    case ID_MAP_PROPERTY:
        if (!m_strProperty.empty())
            ShowMsgText(m_strProperty);
        break;
    case ID_MAP_BACK:
        // A top-level map has no parent, so the command does nothing there.
        if (const MapInfo* cur = FindMap(m_strCurMap); cur && !cur->parent.empty()) {
            const std::string parent = cur->parent;
            ShowMap(parent.c_str());
            SceneSelect(parent);
        }
        break;
    default: break;
    }
}

// Kind 0 is a top-level map, 1 a sub-map of the current one. It is stored because the dialog does
// not block; AddMap reads it when the user confirms.
void CMapDlg::ShowAddDialog(int kind)
{
    if (!m_pAddMapDlg)
        return;
    m_nAddKind = kind;
    m_pAddMapDlg->ClearFields();
    PlaceAddDlg();
    m_pAddMapDlg->show();
    m_pAddMapDlg->raise();
    m_pAddMapDlg->activateWindow();
}

// Names must be unique over all maps, not just under one parent, because they serve as keys for
// parents and placements.
void CMapDlg::AddMap(const char* name, const char* imagePath)
{
    const std::string n = name ? name : "";
    if (FindMap(n)) {
        ShowMsg(1005); // "The map name exist, please input again!"
        return;
    }
    MapInfo m;
    m.kind = m_nAddKind;
    m.name = n;
    m.image = imagePath ? imagePath : "";
    // A sub-map's marker goes where the context menu was opened; a top-level map gets neither
    // parent nor position.
    if (m_nAddKind == 1) {
        m.parent = m_strCurMap;
        CPoint p = m_ptRClick;
        ScreenToClient(&p);
        m.x = p.x;
        m.y = p.y;
    }
    m_lstMap.push_back(m);
    SceneInsert(m.name, m.parent);
    ShowMap(n.c_str());
    SaveMapFiles();
}

void CMapDlg::DeleteMap()
{
    if (m_strCurMap.empty())
        return;
    // The question comes only if a device is placed on the shown map itself.
    const bool hasDevice = std::any_of(m_lstDev.begin(), m_lstDev.end(),
                                       [&](const MapDevInfo& d) { return d.map == m_strCurMap; });
    if (hasDevice && Ask(1007) != IDOK)
        return;
    // The map and every map below it go, with every placement on them.
    std::set<std::string> doomed{m_strCurMap};
    // Repeats until a pass adds nothing, so the list order does not matter. With A deleted and the
    // list holding C (under B) before B (under A), the first pass adds B, the second C, and the
    // third ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const MapInfo& m : m_lstMap)
            if (!doomed.count(m.name) && doomed.count(m.parent))
                grew = doomed.insert(m.name).second || grew;
    }
    std::string parent;
    // Read before the erase below removes the entry.
    if (const MapInfo* cur = FindMap(m_strCurMap))
        parent = cur->parent;
    std::erase_if(m_lstDev, [&](const MapDevInfo& d) { return doomed.count(d.map) != 0; });
    std::erase_if(m_lstMap, [&](const MapInfo& m) { return doomed.count(m.name) != 0; });

    m_strCurMap = parent;
    SceneRebuild();
    // With no parent to go back to, the view stays empty: no picture path and no current map.
    // Otherwise ShowMap sets the path again.
    m_strImagePath.clear();
    if (!parent.empty()) {
        ShowMap(parent.c_str());
        SceneSelect(parent);
    }
    update();
    SaveMapFiles();
}

// Works on the name noted by the last right click. A device has one placement at most when placed
// through DropDevice, so the name is enough.
void CMapDlg::DeleteSelectedDevice()
{
    if (m_strSelDev.empty())
        return;
    auto it = std::find_if(m_lstDev.begin(), m_lstDev.end(),
                           [&](const MapDevInfo& d) { return d.DevName == m_strSelDev; });
    if (it == m_lstDev.end())
        return;
    m_lstDev.erase(it);
    m_strSelDev.clear();
    ShowMap(m_strCurMap.c_str());
    SaveMapFiles();
}

// Places a device dropped at a screen point on the current map. One already placed on any map is
// moved there after a question, so it does not appear twice.
void CMapDlg::DropDevice(CPoint screenPoint, DeviceInfo* device)
{
    if (!device)
        return;
    if (m_strCurMap.empty()) {
        // A placement on no map could never be seen or moved.
        QLOG(kLogNotice, "no map shown, %s not placed.", device->DevName);
        return;
    }
    CPoint p = screenPoint;
    ScreenToClient(&p);
    auto it = std::find_if(m_lstDev.begin(), m_lstDev.end(),
                           [&](const MapDevInfo& d) { return d.DevName == device->DevName; });
    if (it != m_lstDev.end()) {
        if (Ask(1006) != IDOK)
            return;
        it->x = p.x;
        it->y = p.y;
        it->map = m_strCurMap;
        // Moving changes the existing entry in place, which keeps its alarm value.
        SaveMapFiles();
        ShowMap(m_strCurMap.c_str());
        return;
    }
    MapDevInfo d;
    d.map = m_strCurMap;
    d.DevName = device->DevName;
    d.x = p.x;
    d.y = p.y;
    m_lstDev.push_back(d);
    update();
    SaveMapFiles();
}

// The placement goes at once, the rest is queued. The queued call is bound to this view and is
// dropped if the view is destroyed first.
void CMapDlg::RemoveDevice(const char* devName)
{
    if (!devName)
        return;
    auto it = std::find_if(m_lstDev.begin(), m_lstDev.end(), [&](const MapDevInfo& d) { return d.DevName == devName; });
    if (it == m_lstDev.end())
        return;
    m_lstDev.erase(it);
    // Callers hold the device list's lock: the save runs once they are done.
    QMetaObject::invokeMethod(
        this,
        [this] {
            SaveMapFiles();
            update();
        },
        Qt::QueuedConnection);
}

// Affects only a placement on the map being shown; on another map the value is not stored. ShowMap
// repaints, and also fits the picture to the view again.
void CMapDlg::SetDeviceAlarm(const char* devName, int value)
{
    if (!devName || m_strCurMap.empty())
        return;
    for (MapDevInfo& d : m_lstDev)
        if (d.map == m_strCurMap && d.DevName == devName) {
            d.alarm = value;
            ShowMap(m_strCurMap.c_str());
            return;
        }
}

// --- mouse --------------------------------------------------------------------------

void CMapDlg::OnLButtonDown(UINT, CPoint p)
{
    bool hit = false;
    if (int i = HotSpotAt(p); i >= 0) {
        const std::string sub = m_lstMap[i].name;
        ShowMap(sub.c_str());
        SceneSelect(sub);
        hit = true;
    } else if (int j = MarkerAt(p); j >= 0) {
        hit = true;
        // The record is copied under the lock and played after its release, so the device list is
        // not held while the video starts.
        DeviceInfo copy{};
        bool found = false;
        {
            qelm::CsLock lock(g_csDevList);
            for (const DeviceInfo& d : g_lstDevInfo)
                if (m_lstDev[j].DevName == d.DevName) {
                    copy = d;
                    found = true;
                    break;
                }
        }
        if (found && m_pVideoDlg) {
            m_pVideoDlg->PlayDevice(&copy);
            PlaceVideoDlg();
            m_pVideoDlg->show();
            m_pVideoDlg->raise();
        }
    }
    if (hit) {
        if (m_nMouseMode) {
            m_nMouseMode = 0;
            setCursor(m_curNormal);
        }
        return;
    }
    switch (m_nMouseMode) {
    case 1: ZoomIn(); break;
    case 2: ZoomOut(); break;
    case 3:
        // Only the press is noted here; OnMouseMove does the moving.
        m_bPanPressed = 1;
        m_bPanMoved = false;
        m_ptPress = p;
        break;
    default: break;
    }
}

// Zooming and panning hide the labels; releasing the button shows them again.
void CMapDlg::OnLButtonUp(UINT, CPoint)
{
    m_bPanPressed = 0;
    if (!m_bDrawLabels) {
        m_bDrawLabels = true;
        update();
    }
}

void CMapDlg::OnMouseLeave()
{
    setCursor(m_curNormal);
    m_bTracking = 0;
    // Ends the drag, so moving back into the view does not go on shifting the picture.
    m_bPanPressed = 0;
}

void CMapDlg::SetModeCursor(int mode)
{
    switch (mode) {
    case 1: setCursor(m_curZoomIn); break;
    case 2: setCursor(m_curZoomOut); break;
    case 3: setCursor(m_curPan); break;
    default: setCursor(m_curNormal); break;
    }
}

void CMapDlg::OnMouseMove(UINT, CPoint p)
{
    // The hand over a marker wins over the mode's pointer, as a click there would.
    if (HotSpotAt(p) >= 0 || MarkerAt(p) >= 0)
        setCursor(Qt::PointingHandCursor);
    else if (m_bModeActive) {
        m_bTracking = 1;
        SetModeCursor(m_nMouseMode);
    } else
        setCursor(m_curNormal);

    if (m_nMouseMode == 3 && m_bPanPressed) {
        // The first step of a drag counts from the press, each later one from the previous
        // position.
        const CPoint from = m_bPanMoved ? m_ptPrev : m_ptPress;
        m_bPanMoved = true;
        m_ptPrev = p;
        CRect client;
        GetClientRect(&client);
        const int w = m_rcImage.Width(), h = m_rcImage.Height();
        // Keeps the picture's edges from coming inside the view. With a view 800 wide and a
        // picture 1000 wide, left stays between -200 and 0: from -30, a move of 50 to the right
        // stops at 0. A picture no wider than the view is held at 0.
        int x = std::clamp(m_rcImage.left + (p.x - from.x), std::min(0, client.Width() - w), 0);
        int y = std::clamp(m_rcImage.top + (p.y - from.y), std::min(0, client.Height() - h), 0);
        m_rcImage = CRect(x, y, x + w, y + h);
        m_bDrawLabels = false;
        update();
    }
}

// Each click adds a tenth of the difference between full size and view on every side. With a
// picture 1800 wide and a view of 800 that is 100 a side, so 800 grows to 1000 and reaches 1800
// after five clicks. Width and height stop separately.
void CMapDlg::ZoomIn()
{
    CRect client;
    GetClientRect(&client);
    const int dW = m_nImageWidth - client.Width();
    const int dH = m_nImageHeight - client.Height();
    if (m_rcImage.Width() < m_nImageWidth) {
        m_rcImage.left -= dW / 10;
        m_rcImage.right += dW / 10;
    }
    if (m_rcImage.Height() < m_nImageHeight) {
        m_rcImage.top -= dH / 10;
        m_rcImage.bottom += dH / 10;
    }
    m_bDrawLabels = false;
    update();
}

void CMapDlg::ZoomOut()
{
    CRect client;
    GetClientRect(&client);
    const int dW = m_nImageWidth - client.Width();
    const int dH = m_nImageHeight - client.Height();
    // Never smaller than the view: the picture always covers it.
    if (m_rcImage.Width() > client.Width() && dW > 0) {
        m_rcImage.left += dW / 10;
        m_rcImage.right -= dW / 10;
        // A step that would leave the picture narrower than the view ends at exactly the view's
        // width; the height is treated likewise below.
        if (m_rcImage.Width() < client.Width()) {
            m_rcImage.left = 0;
            m_rcImage.right = client.Width();
        }
    }
    if (m_rcImage.Height() > client.Height() && dH > 0) {
        m_rcImage.top += dH / 10;
        m_rcImage.bottom -= dH / 10;
        if (m_rcImage.Height() < client.Height()) {
            m_rcImage.top = 0;
            m_rcImage.bottom = client.Height();
        }
    }
    m_bDrawLabels = false;
    update();
}

// Modes 1, 2 and 3 are zoom in, zoom out and pan, acted on at the next click. Mode 0 fits the
// picture to the view again. Ignored while no map is shown.
void CMapDlg::SetZoomMode(int mode)
{
    if (m_strCurMap.empty())
        return;
    m_bModeActive = 1;
    m_nMouseMode = mode;
    SetModeCursor(mode);
    if (mode == 0)
        ShowMap(m_strCurMap.c_str());
}
