// CMapManagerDlg (template 323): the main window's map page. It holds the
// map view and, on a further monitor, its own map tools and device list.
#pragma once

#include "mainwnd/main_pages.h"
#include "platform/dialog.h"
#include "platform/geometry.h"

class CMapDlg;
class CDeviceListDlg;
class CVideoToolbarDlg;

// Registers the page's factory with the main window.
void RegisterMapManagerPage();

class CMapManagerDlg : public CDialog, public IMapManagerForwards {
public:
    enum { IDD = 323 };
    static constexpr int kListWidth = 220;
    static constexpr int kToolbarHeight = 40;

    CMapManagerDlg(const CRect& pageRect, CWnd* parent);
    ~CMapManagerDlg() override;

    void LayoutChildren();
    CMapDlg* MapDlg() const { return m_pMapDlg; }
    CDeviceListDlg* OwnDeviceList() const { return m_pDevListDlg; }
    CVideoToolbarDlg* Toolbar() const { return m_pToolbar; }
    // The page rectangle for the main window's state (maximised or not).
    static CRect PageRectFor(int maximised, int screenW, int screenH);

    // IMapManagerForwards.
    void ShowDeviceList(int shown) override;
    int OwnDeviceListShown() override { return m_bShowDevList; }
    void ResizeForMainWindow(int maximised) override;
    void CloseVideoPopup() override;
    void DropDevice(int screenX, int screenY, DeviceInfo* device) override;
    void SetDeviceAlarm(const char* devName, int phase) override;
    void SetOwnListAlarmIcon(const char* devName, int phase) override;
    void SetZoomMode(int mode) override;
    void ShowMap(const char* name) override;
    void RemoveDevice(const char* devName) override;
    std::vector<std::pair<std::string, std::string>> MapNames() override;
    std::vector<std::pair<std::string, std::string>> PlacementNames() override;
    std::string CurrentMap() override;
    bool VideoTalkOn() override;
    void VideoSetSpeakStatus(const char* devName, int value) override;
    void VideoToggleFullScreen() override;
    bool VideoStopSound() override;
    void ShowMapMsg(unsigned stringId) override;

protected:
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    void OnPaint() override;
    void OnSize(UINT nType, int cx, int cy) override;
    void OnMove(int x, int y) override;

private:
    CMapDlg* m_pMapDlg = nullptr;
    CDeviceListDlg* m_pDevListDlg = nullptr;
    CVideoToolbarDlg* m_pToolbar = nullptr;
    int m_bInit = 0;
    int m_bShowDevList = 0;
    CRect m_rcPage;
    bool m_bLayingOut = false;
};
