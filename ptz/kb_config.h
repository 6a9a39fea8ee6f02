// The joystick page of the system settings: switches the serial PTZ keyboard
// on or off, sets its port and line, and whether it steers the selected
// pane's camera or every watching pane's. Reads KeyboardParams.txt when made
// (which sets g_nKeyboardSwitch for the main window's start-up) and writes it
// on Save, restarting the main window's reader.
#pragma once

#include "platform/dialog.h"

#include <string>

class CResMsgDlg;

class CKbConfig : public CDialog {
public:
    enum {
        IDD = 234,
        IDC_STATIC_SWITCH = 1297,
        IDC_COMBO_SWITCH = 1114,
        IDC_STATIC_PORT = 1300,
        IDC_EDIT_PORT = 1048,
        IDC_STATIC_BAUD = 1301,
        IDC_COMBO_BAUD = 1115,
        IDC_STATIC_DATABITS = 1305,
        IDC_COMBO_DATABITS = 1050,
        IDC_STATIC_STOPBITS = 1309,
        IDC_COMBO_STOPBITS = 1052,
        IDC_STATIC_PARITY = 1310,
        IDC_COMBO_PARITY = 1054,
        IDC_STATIC_FLOW = 1311,
        IDC_COMBO_FLOW = 1116,
        IDC_RADIO_FOCUS = 1380,
        IDC_RADIO_ALL = 1381,
        IDC_BTN_SAVE = 1312,
    };
    // Shown when the file could not be written.
    static constexpr unsigned kStrSaveFailed = 1720;

    explicit CKbConfig(CWnd* pParent = nullptr);
    ~CKbConfig() override;

    BOOL OnInitDialog() override;
    void OnCbnSelchangeSwitch();
    void OnBnClickedSave();

    // Reads the file into the controls; false when it could not be opened.
    bool LoadKeyboardParams();
    static std::string ParamsFilePath();

protected:
    void CreateControls() override;

private:
    void EnableLineControls(bool on);
    void ShowMsg(unsigned id);
    int ComboIndex(unsigned id) const;
    void SelectCombo(unsigned id, int index);

    CResMsgDlg* m_pOwnMsgDlg = nullptr;
    DECLARE_MESSAGE_MAP()
};

// Makes the settings frame build this page (app/ calls it at start).
void RegisterKbConfigPage();
