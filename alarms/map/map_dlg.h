// CMapDlg (template 318): the drawing surface of the map page. Maps are
// pictures in a tree (sub-maps show as hot spots on their parent), devices
// are markers on a map; the two lists live in memory and are saved whole.
#pragma once

#include "alarms/map/map_files.h"
#include "platform/dialog.h"
#include "platform/geometry.h"

#include <QCursor>
#include <QImage>
#include <QPointer>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CAddMapDlg;
class CMapVideodlg;
class CResMsgDlg;
class CDeviceListDlg;
#include <QMenu>
struct DeviceInfo;

class CMapDlg : public CDialog {
public:
    enum {
        IDD = 318,
        IDR_MAP_MENU = 210,
        ID_MAP_ADD = 32835,
        ID_MAP_ADD_SUB = 32836,
        ID_MAP_DELETE = 32860,
        ID_MAP_DELETE_DEVICE = 32862,
        ID_MAP_PROPERTY = 32854,
        ID_MAP_BACK = 32837,
    };
    // Half the side of a marker picture: pictures are drawn at (x - 14, y - 14).
    static constexpr int kMarkerOffset = 14;
    // A click hits a hot spot or marker closer than this on both axes.
    static constexpr int kHitDistance = 10;

    explicit CMapDlg(CWnd* parent);
    ~CMapDlg() override;

    void ShowMap(const char* name);
    void AddMap(const char* name, const char* imagePath);
    void DropDevice(CPoint screenPoint, DeviceInfo* device);
    void SetDeviceAlarm(const char* devName, int value);
    void RemoveDevice(const char* devName);
    void SetZoomMode(int mode);
    void SetLayoutRect(int x, int y, int right, int bottom);
    bool SaveMapFiles();
    void LoadMapFiles();
    void DeleteMap();
    void DeleteSelectedDevice();
    void ZoomIn();
    void ZoomOut();
    void OnMenuCommand(UINT id);

    // The page's own device list and whether the page sits on a further
    // monitor: the scene-tree calls go there instead of the main panel.
    void SetSceneLists(CDeviceListDlg* ownList, bool onOtherMonitor);

    const std::vector<MapInfo>& Maps() const { return m_lstMap; }
    const std::vector<MapDevInfo>& Placements() const { return m_lstDev; }
    const std::string& CurrentMap() const { return m_strCurMap; }
    const std::string& SelectedDevice() const { return m_strSelDev; }
    const std::string& PropertyText() const { return m_strProperty; }
    int MouseMode() const { return m_nMouseMode; }
    CRect ImageRect() const { return m_rcImage; }
    CMapVideodlg* VideoDlg() const { return m_pVideoDlg; }
    CAddMapDlg* AddMapDlg() const { return m_pAddMapDlg; }
    CResMsgDlg* MsgDlg() const { return m_pMsgDlg; }
    QMenu* ContextMenu() const { return m_pMenu; }
    // Times a map picture was read from its file (a blink must not read it).
    int PictureLoads() const { return m_nPictureLoads; }

    // The OK/Cancel questions (1006, 1007); tests answer them here.
    std::function<int(UINT stringId)> m_askHook;
    // The folder of the map files: "MapData" of the program folder unless
    // set before the view is created (tests).
    static std::string MapFolder();
    void SetMapFolder(std::string folder) { m_strFolder = std::move(folder); }

protected:
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    void OnPaint() override;
    void OnSize(UINT nType, int cx, int cy) override;
    void OnLButtonDown(UINT nFlags, CPoint point) override;
    void OnLButtonUp(UINT nFlags, CPoint point) override;
    void OnRButtonDown(UINT nFlags, CPoint point) override;
    void OnMouseMove(UINT nFlags, CPoint point) override;
    void OnMouseLeave() override;

private:
    const MapInfo* FindMap(const std::string& name) const;
    // First sub-map of the current map and first placement on it within the
    // hit distance of a client point; -1 when none.
    int HotSpotAt(CPoint p) const;
    int MarkerAt(CPoint p) const;
    static bool Near(CPoint p, int x, int y);
    void EnsurePicture();
    void ShowAddDialog(int kind);
    void PlaceVideoDlg();
    void PlaceAddDlg();
    void SetModeCursor(int mode);
    int Ask(UINT stringId);
    void ShowMsg(UINT stringId);
    void ShowMsgText(const std::string& text);
    void OpenContextMenu(QPoint screenPt);
    // Scene trees of the device panels.
    std::vector<CDeviceListDlg*> SceneLists(bool both) const;
    void SceneInsert(const std::string& name, const std::string& parent);
    void SceneSelect(const std::string& name);
    void SceneRebuild();

    std::string m_strFolder;
    std::vector<MapInfo> m_lstMap;
    std::vector<MapDevInfo> m_lstDev;
    std::string m_strCurMap;
    std::string m_strImagePath;
    // The decoded picture of m_strImagePath, kept until the path changes.
    std::string m_strLoadedPath;
    QImage m_image;
    int m_nPictureLoads = 0;
    int m_nImageWidth = 0;
    int m_nImageHeight = 0;
    CRect m_rcImage;
    int m_nMouseMode = 0;
    int m_bModeActive = 0;
    int m_bPanPressed = 0;
    bool m_bPanMoved = false;
    CPoint m_ptPress;
    CPoint m_ptPrev;
    int m_bTracking = 0;
    bool m_bDrawLabels = true;
    std::string m_strSelDev;
    std::string m_strProperty;
    CPoint m_ptRClick; // screen
    int m_nAddKind = 0;
    CRect m_rcLayout;
    int m_bInit = 0;
    std::recursive_mutex m_cs;
    CResMsgDlg* m_pMsgDlg = nullptr;
    CAddMapDlg* m_pAddMapDlg = nullptr;
    CMapVideodlg* m_pVideoDlg = nullptr;
    QPointer<QMenu> m_pMenu;
    CDeviceListDlg* m_pOwnList = nullptr;
    bool m_bOnOtherMonitor = false;
    QCursor m_curNormal, m_curZoomIn, m_curZoomOut, m_curPan;
    std::string m_strPointPng, m_strCameraPng, m_strCameraAlarmPng;
    // The marker pictures, read at the first paint.
    bool m_bMarkersLoaded = false;
    QImage m_picPoint, m_picCamera, m_picCameraAlarm;
};
