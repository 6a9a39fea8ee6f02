// The TV-wall page (CTVWallManager) and its layout dialog (CDrawTVwallDlg).
// The page holds the wall editor and, while it sits on a further monitor, a
// toolbar and a device panel of its own.
#pragma once

#include "platform/dialog.h"
#include "platform/geometry.h"
#include "ui/skin_draw.h"

class CDeviceListDlg;
class CVideoToolbarDlg;
class CTVWallDlg;
struct DeviceInfo;

class CTVWallManager : public CDialog {
public:
    enum { IDD = 322 };
    static constexpr int kListWidth = 220;
    static constexpr int kToolbarHeight = 40;
    static constexpr int kWallLeft = 225;

    CTVWallManager(const CRect& pageRect, CWnd* pParent = nullptr);
    ~CTVWallManager() override;

    void ShowDeviceList(int value);
    void SetWallRect(const CRect& rect);
    void ResizeForMainWindow(int maximised);
    int FindDecoderMonitor(const DeviceInfo* decoder, int unbind);
    void UnbindCamera(const char* devId);
    int BindDecoder(CPoint screenPt, DeviceInfo* decoder);
    int OnDecodeStreaming(CPoint screenPt, DeviceInfo* camera);
    int Patrol();
    void EndSelection();
    void LayoutChildren();

    // Set and cleared by the main window when it moves the page to a further
    // monitor and back.
    int m_bOnExtMonitor = 0;
    CRect m_rcPage;

    CTVWallDlg* Wall() const { return m_pWall; }
    CVideoToolbarDlg* Toolbar() const { return m_pToolbar; }
    CDeviceListDlg* DeviceList() const { return m_pDevList; }

    BOOL OnInitDialog() override;
    BOOL DestroyWindow() override;

protected:
    void OnPaint() override;
    void OnMove(int x, int y) override;
    void OnSize(UINT nType, int cx, int cy) override;

private:
    void PlaceOnWindowPosChanged();
    void DestroyChildren();

    CGdiManger m_gdi;
    CDeviceListDlg* m_pDevList = nullptr;
    CVideoToolbarDlg* m_pToolbar = nullptr;
    CTVWallDlg* m_pWall = nullptr;
    int m_bDevListShown = 0;
    int m_bInited = 0;
    bool m_bPlacing = false;
};

class CDrawTVwallDlg : public CDialog {
public:
    enum { IDD = 241, IDC_COMBO_ROWS = 1327, IDC_COMBO_COLS = 1328, IDC_LABEL_ROWS = 1325, IDC_LABEL_COLS = 1326,
           IDC_OK = 1000, IDC_CANCEL = 1001 };

    CDrawTVwallDlg(CTVWallDlg* wall, CWnd* pParent = nullptr);
    void SetWall(CTVWallDlg* wall) { m_pWall = wall; }

    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

protected:
    void CreateControls() override;
    DECLARE_MESSAGE_MAP()

private:
    CTVWallDlg* m_pWall = nullptr;
};
