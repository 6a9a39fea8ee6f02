// The row of skinned buttons above a video area (template 134): layouts,
// full screen, streams, stop, snapshot, talk, sound, broadcast, stop-all,
// alarm linkage, fill screen, patrol, TV-wall layout, recording, screen
// lock, the digital-zoom tools, the record search page's playback buttons
// and a clock. It keeps almost no state: every command goes to the grids
// and, through ILiveViewHost, to the main window and its pages.
#pragma once

#include "platform/dialog.h"

#include <string>

class CGdipButton;
class CVideoManagerDlg;

class CVideoToolbarDlg : public CDialog {
public:
    enum {
        IDD = 134,
        // Layout buttons of the main grid.
        IDC_BTN_1 = 1023, IDC_BTN_4 = 1024, IDC_BTN_6 = 1025, IDC_BTN_9 = 1026, IDC_BTN_8 = 1027,
        IDC_BTN_16 = 1028, IDC_BTN_25 = 1029, IDC_BTN_36 = 1030, IDC_BTN_10 = 1031, IDC_BTN_13 = 1032,
        IDC_BTN_49 = 1033, IDC_BTN_64 = 1034,
        IDC_BTN_FULLSCREEN = 1017,
        IDC_BTN_STREAM = 1018,
        IDC_BTN_STOP = 1019,
        IDC_BTN_CAPTURE = 1020,
        IDC_BTN_TALK = 1021,
        IDC_BTN_SOUND = 1022,
        IDC_BTN_STOPALL = 1281,
        IDC_BTN_ALARMACT = 1282,
        IDC_BTN_FILL = 1283,
        IDC_BTN_PATROL = 1284,
        IDC_BTN_TVWALL = 1285,
        IDC_BTN_RECORD = 1286,
        IDC_BTN_FLIP = 1287,
        IDC_BTN_LOCK = 1288,
        IDC_BTN_DEFAULTREC = 1289,
        IDC_BTN_POINTER = 1352,
        IDC_BTN_MOVE = 1353,
        IDC_BTN_ZOOMIN = 1354,
        IDC_BTN_ZOOMOUT = 1355,
        IDC_BTN_BROADCAST = 1374,
        // Player layouts of the record search page.
        IDC_BTN_P1 = 1380, IDC_BTN_P2 = 1381, IDC_BTN_P4 = 1382, IDC_BTN_PANEL = 1383,
        IDC_SEP_1 = 1384, IDC_SEP_2 = 1385, IDC_BTN_P36 = 1386, IDC_BTN_P9 = 1387, IDC_BTN_P16 = 1388,
        IDC_BTN_P25 = 1389,
        IDC_BTN_STOPPLAY = 1505,
    };
    static constexpr UINT_PTR kTimerClock = 100;
    static constexpr int kButtonCount = 43;
    static constexpr int kButtonY = 10;
    static constexpr int kButtonSize = 22;
    static constexpr int kClockMinScreenWidth = 1152;
    static constexpr COLORREF kClockBkOwnList = 0xE6E6E6;
    static constexpr COLORREF kClockBk = 0xF5F4F6;

    // One control of the template: its picture, tooltip and live-view x.
    struct ButtonDef {
        UINT id;
        int image;   // 0: none
        UINT tooltip; // 0: none
        int x;       // -1: the template's own place
    };
    static const ButtonDef kButtons[kButtonCount];
    // The twelve layout buttons and their pane counts.
    static int LayoutOfButton(UINT id);
    // The record search page's player layouts, 0 for other ids.
    static int PlayerLayoutOfButton(UINT id);

    // mode: 0 main window, 1 TV-wall page, 2 map page, 3 record search page.
    CVideoToolbarDlg(CWnd* pParent, int mode);
    ~CVideoToolbarDlg() override;

    void SetButtonMode(int tvWallSet, int zoomOnly);
    void ShowPlaybackButtons(int show);
    void ResizeForMainWindow(int maximised);
    void SetDeviceListShown(int shown) { m_bOwnDevList = shown; }
    void OnStopAllConfirmed();
    void OnBnClickedBtnDefaultRec();
    // Stop-all (asks first) and fill screen, also from the pane menus.
    void OnStopAll();
    void OnFillScreen();
    // Enables or disables 1018 alone.
    void EnableStreamButton(BOOL enable);

    // The button of a control id (null for an unknown id).
    CGdipButton* Button(UINT id) const;
    // The picture a button shows now (0: none) and its tooltip string id.
    int ButtonImage(UINT id) const;
    UINT ButtonTooltip(UINT id) const;
    // Loads a picture into a button and remembers it.
    void SetButtonImage(UINT id, int image);
    void SetButtonTooltip(UINT id, UINT stringId);

    int Mode() const { return m_nMode; }
    int IsLocked() const { return m_bLocked; }
    // The text the clock shows now ("" while it does not run).
    std::string ClockText() const { return m_strClock; }
    bool ClockRunning() const { return m_bClockRunning; }
    // Where the clock is drawn, in the toolbar's coordinates: empty while it
    // does not run, or when it would reach a shown button or leave the bar.
    QRect ClockRect() const;

    // Read and set by the grids and the pages.
    int m_bBroadcasting = 0;
    // Ends a running broadcast (its stop press, the program's close): the
    // members leave it, the device control stops it, the button goes idle.
    void StopBroadcast();

protected:
    void CreateControls() override;
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    void OnTimer(UINT_PTR nIDEvent) override;
    void OnPaint() override;
    void OnMouseLeave() override;
    void OnCommandButton(UINT id);
    void OnStopPlaybackCommand();
    DECLARE_MESSAGE_MAP()

private:
    void Show(UINT id, bool show);
    void MoveX(UINT id, int x);
    int InitialFillImage() const;
    void StartClock();
    void StopClock();
    void UpdateClock();

    void OnLayout(UINT id);
    void OnFullScreen();
    void OnTalk();
    void OnSound();
    void OnBroadcast();
    // This bar's and the main bar's flag and the main bar's button.
    void SetBroadcasting(int on);
    void OnPatrol();
    void OnLock();
    void OnZoomTool(int mode);

    int m_bLocked = 0;
    int m_bHoverTracking = 0;
    int m_nMode = 0;
    int m_bOwnDevList = 0;
    bool m_bClockRunning = false;
    std::string m_strClock;
    int m_images[kButtonCount] = {};
    UINT m_tooltips[kButtonCount] = {};
};
