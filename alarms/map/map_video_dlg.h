// CMapVideodlg (template 320): one video pane playing the device whose
// marker was clicked on the map.
#pragma once

#include "platform/dialog.h"
#include "platform/geometry.h"

class CVideoWnd;
class CMapDlg;
struct DeviceInfo;

class CMapVideodlg : public CDialog {
public:
    enum { IDD = 320, IDD_PANE = 139 };
    static constexpr int kWidth = 352;
    static constexpr int kHeight = 288;

    explicit CMapVideodlg(CWnd* parent);
    ~CMapVideodlg() override;

    void PlayDevice(DeviceInfo* device);
    void SetSpeakStatus(const char* devName, int value);
    void ToggleFullScreen();
    void OnClose() override;

    CVideoWnd* Pane() const { return m_pVideoWnd; }
    int IsFullScreen() const { return m_bFullScreen; }
    // The window whose rectangle full screen takes (tests may set it).
    static CWnd* FullScreenHost();

protected:
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    void OnSize(UINT nType, int cx, int cy) override;

private:
    CVideoWnd* m_pVideoWnd = nullptr;
    int m_bFullScreen = 0;
    int m_bInit = 0;
    CRect m_rcPane;
    CRect m_rcWindow;
};
