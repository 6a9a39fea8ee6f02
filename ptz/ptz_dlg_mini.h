// CPTZDlgMini: a compact PTZ panel (four directions around auto, a preset
// list with GO, Add and Remove) with its own preset lists. Nothing in the
// program opens it; a creator would own it as a modeless popup.
#pragma once

#include "platform/dialog.h"
#include "ptz/ptz_presets.h"

class CReportCtrl;
class QPushButton;

class CPTZDlgMini : public CDialog {
public:
    enum {
        IDD = 365,
        IDC_BTN_LEFT = 1471,
        IDC_BTN_UP = 1472,
        IDC_BTN_DOWN = 1473,
        IDC_BTN_RIGHT = 1474,
        IDC_BTN_AUTO = 1475,
        IDC_LIST = 1477,
        IDC_BTN_ADD = 1478,
        IDC_BTN_REMOVE = 1479,
        IDC_BTN_GO = 1480,
    };
    static constexpr int kSpeed = 5;

    explicit CPTZDlgMini(CWnd* pParent = nullptr);

    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    void OnShowWindow(BOOL bShow, UINT nStatus) override;
    void OnCancel() override;

    // -1 no button, -2 auto without a device record, 0 handled.
    int OnMousePTZ(int down, int x, int y);
    void StopPTZ();
    LRESULT OnPtzResponse(WPARAM wParam, LPARAM lParam);
    void OnBnClickedAdd();
    void OnBnClickedRemove();
    void OnBnClickedGo();

    CReportCtrl* List() const { return m_pList; }
    const std::vector<PTZPresetItem>& PresetList() const { return m_lists.presets; }
    int IsMoving() const { return m_bMoving; }

protected:
    void CreateControls() override;
    DECLARE_MESSAGE_MAP()

private:
    int SelectionMark() const;
    void RefreshList();

    int m_bTracking = 0;
    int m_bMoving = 0;
    int m_nRow = 0;
    int m_bPopup = 0;
    ptzpreset::PresetLists m_lists;
    CReportCtrl* m_pList = nullptr;
};
