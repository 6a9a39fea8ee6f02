// The display and stream options page of the system settings: six display
// preferences, each written the moment its control changes.
#pragma once

#include "platform/dialog.h"

class QComboBox;

class CSetSwitchStreamDlg : public CDialog {
public:
    enum {
        IDD = 335,
        IDC_CHECK_AUTO_SWITCH = 1367,
        IDC_CHECK_LAST_FRAME = 1372,
        IDC_STATIC_FORMAT = 1373,
        IDC_RADIO_BMP = 1374,
        IDC_RADIO_JPG = 1375,
        IDC_RADIO_RAW = 1376,
        IDC_STATIC_DISPLAY_MODE = 1377,
        IDC_COMBO_DISPLAY_MODE = 1378,
        IDC_CHECK_MONITOR_MODE = 1382,
        IDC_CHECK_EXIT_CONFIRM = 1419,
    };
    static constexpr int kWidth = 692, kHeight = 300;
    // The combo's pane counts in entry order.
    static constexpr int kPaneCounts[] = {1, 4, 6, 8, 9, 10, 13, 16, 25, 36, 49, 64};

    explicit CSetSwitchStreamDlg(CWnd* pParent = nullptr);

    BOOL OnInitDialog() override;
    void OnShowWindow(BOOL bShow, UINT nStatus) override;
    // Box 1419 from ExitConfirm (each time the page or its window is shown).
    void ReadExitConfirm();

    void OnBnClickedAutoSwitch();
    void OnBnClickedLastFrame();
    void OnBnClickedBmp();
    void OnBnClickedJpg();
    void OnBnClickedRaw();
    void OnCbnSelchangeDisplayMode();
    void OnBnClickedMonitorMode();
    void OnBnClickedExitConfirm();

    // The entry of a pane count (that of 4 for a count not listed), and the
    // count of an entry (4 for an index outside the list).
    static int EntryOfPaneCount(int count);
    static int PaneCountOfEntry(int index);

protected:
    void CreateControls() override;

private:
    DECLARE_MESSAGE_MAP()

    QComboBox* m_pCombo = nullptr;
};
