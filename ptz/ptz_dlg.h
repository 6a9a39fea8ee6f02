// CPTZDlg: the PTZ panel, a popup owned by the main window. It steers the
// camera of the selected video pane (ONVIF, the PTZ protocol library, the
// device command texts, and relay codes for relayed video), calls presets,
// runs advanced functions and keeps the preset and schedule lists the camera
// last reported, which its four pages show.
#pragma once

#include "mainwnd/main_pages.h"
#include "platform/dialog.h"
#include "ptz/onvif_ptz_calls.h"
#include "ptz/ptz_presets.h"
#include "ui/skin_draw.h"

#include <string>
#include <vector>

class CGdipButton;
class CTransparentStatic;
class QComboBox;
class QLineEdit;
class QTabBar;
class CPTZPresetDlg;
class CPTZHomingDlg;
class CPTZPatrolDlg;
class CPTZScanDlg;

class CPTZDlg : public CDialog, public IPtzPanelForwards {
public:
    enum {
        IDD = 136,
        IDC_BTN_UP = 1034,
        IDC_BTN_LEFT = 1035,
        IDC_BTN_RIGHT = 1036,
        IDC_BTN_DOWN = 1037,
        IDC_BTN_IRIS_OPEN = 1038,
        IDC_BTN_IRIS_CLOSE = 1039,
        IDC_BTN_FOCUS_FAR = 1040,
        IDC_BTN_ZOOM_TELE = 1041,
        IDC_BTN_FOCUS_NEAR = 1042,
        IDC_BTN_ZOOM_WIDE = 1043,
        IDC_COMBO_PAN = 1044,
        IDC_COMBO_TILT = 1045,
        IDC_STATIC_PAN = 1046,
        IDC_STATIC_TILT = 1047,
        IDC_EDIT_ADD = 1048,
        IDC_BTN_ADD = 1049,
        IDC_COMBO_PRESET = 1050,
        IDC_BTN_CALL = 1051,
        IDC_COMBO_ENTRIES = 1052,
        IDC_BTN_DEL = 1053,
        IDC_COMBO_ADVANCE = 1054,
        IDC_BTN_ADVANCE = 1055,
        IDC_STATIC_ADD = 1056,
        IDC_STATIC_CALL = 1057,
        IDC_STATIC_DEL = 1058,
        IDC_STATIC_ADVANCE = 1059,
        IDC_BTN_LEFT_UP = 1060,
        IDC_BTN_RIGHT_UP = 1061,
        IDC_BTN_LEFT_DOWN = 1062,
        IDC_BTN_RIGHT_DOWN = 1063,
        IDC_TAB = 1366,
        IDC_BTN_AUTO = 1424,
    };
    // Client size of the panel and of its painted background.
    static constexpr int kWidth = 640, kHeight = 300;
    static constexpr int kBkWidth = 225, kBkHeight = 300;

    explicit CPTZDlg(CWnd* pParent = nullptr);
    ~CPTZDlg() override;

    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    void OnCancel() override;
    void OnDestroy() override;
    void OnPaint() override;
    void OnShowWindow(BOOL bShow, UINT nStatus) override;

    // -1 when (x, y) (screen) lies on none of the fifteen PTZ buttons.
    int OnMousePTZ(int down, int x, int y);
    void StopPTZ() override;
    void FillAdvancePtzCombo();
    // Entries 40..57 while the protocol library is loaded; the page that
    // loads or unloads it calls these.
    void AddLibraryAdvanceEntries();
    void OnBnClickedBtnAdvancePtz();

    static bool IsNumber(const std::string& text) { return ptzpreset::IsNumber(text); }
    int CheckPresetText(const std::string& text);
    void OnBnClickedBtnCallPreset();
    void OnBnClickedBtnAddPreset();
    void OnBnClickedBtnDelPreset();
    void ClearPresetCombos() override;
    void SetOnvifPresets(const std::list<std::string>& presets) override;
    LRESULT OnPtzResponse(WPARAM wParam, LPARAM lParam);
    static int ParsePtzResponse(const char* text, ptzpreset::PresetLists& lists)
    {
        return ptzpreset::ParsePtzResponse(text, lists);
    }
    void OnTcnSelchangeTab();

    // The lists the camera last reported (the pages read them).
    std::vector<PTZPresetItem>& PresetList() { return m_lists.presets; }
    const std::vector<PTZScheduleItem>& HomingList() const { return m_lists.homing; }
    const std::vector<PTZScheduleItem>& PatrolList() const { return m_lists.patrol; }
    const std::vector<PTZScheduleItem>& ScanList() const { return m_lists.scan; }
    CPTZPresetDlg* PresetPage() const { return m_pPresetPage; }
    CPTZHomingDlg* HomingPage() const { return m_pHomingPage; }
    CPTZPatrolDlg* PatrolPage() const { return m_pPatrolPage; }
    CPTZScanDlg* ScanPage() const { return m_pScanPage; }
    void RefreshPages();

    int IsMoving() const { return m_bMoving; }
    // The worker that makes the ONVIF calls of the buttons.
    COnvifPtzCalls& OnvifCalls() { return m_onvifCalls; }
    int IsPopup() const { return m_bPopup; }
    int RememberedPresetIndex() const { return m_nPresetIndex; }
    // One of the fifteen PTZ buttons (table in the source).
    struct ButtonRow;

protected:
    void CreateControls() override;
    DECLARE_MESSAGE_MAP()

private:
    const ButtonRow* HitTest(int x, int y) const;
    void Release(const ButtonRow& b, int pan, int tilt, const DeviceInfo* dev, bool relay);
    void PressAuto(int pan, int tilt, DeviceInfo* dev, bool relay);
    // The library's text for a command, or "" (logged) when it lacks its function.
    std::string LibraryText(const char* name, int v1, int v2, const char* missingLog);
    void Deliver(const std::string& text, int code, int pan, int tilt, bool relay);
    std::vector<std::string> EntryTexts() const;

    int m_bMoving = 0;
    int m_nPresetIndex = -1;
    int m_bPopup = 0;
    int m_nPressed = 0; // the button whose press started what moves, 0 none
    CGdiManger m_gdi;
    ptzpreset::PresetLists m_lists;
    QComboBox* m_pComboPan = nullptr;
    QComboBox* m_pComboTilt = nullptr;
    QComboBox* m_pComboPreset = nullptr;
    QComboBox* m_pComboEntries = nullptr;
    QComboBox* m_pComboAdvance = nullptr;
    QLineEdit* m_pEditAdd = nullptr;
    QTabBar* m_pTab = nullptr;
    std::vector<CGdipButton*> m_buttons;
    std::vector<UINT> m_buttonImages;
    std::vector<CTransparentStatic*> m_labels;
    CPTZPresetDlg* m_pPresetPage = nullptr;
    CPTZHomingDlg* m_pHomingPage = nullptr;
    CPTZPatrolDlg* m_pPatrolPage = nullptr;
    CPTZScanDlg* m_pScanPage = nullptr;
    COnvifPtzCalls m_onvifCalls;
};

// Registers the panel's factory with the main window (app/ calls it).
void RegisterPtzPanel();
