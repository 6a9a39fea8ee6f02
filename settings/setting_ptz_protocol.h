// The PTZ protocol page of the system settings: switches the custom PTZ
// protocol library on or off, keeps the choice in Config/PtzProtocol.xml and
// applies a saved choice a second after start.
#pragma once

#include "platform/dialog.h"

class QCheckBox;
class QComboBox;

class CSettingPtzProtocol : public CDialog {
public:
    enum {
        IDD = 332,
        IDC_CHECK_PROTOCOL = 1363,
        IDC_COMBO_PROTOCOL = 1365,
        IDC_BTN_SAVE = 1312,
        IDC_BTN_CANCEL = 1001,
    };
    enum : UINT_PTR { kTimerApply = 1001 };
    static constexpr const char* kFileName = "PtzProtocol.xml";
    // The file a fresh installation gets, byte for byte.
    static constexpr const char* kTemplate =
        "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<PtzProtocol>\n</PtzProtocol>";
    // Save's failure texts: nothing chosen, library not loaded, file not written.
    static constexpr UINT kStrNothingChosen = 1730, kStrLibraryNotLoaded = 1731, kStrNotWritten = 1732;
    static constexpr int kWidth = 692, kHeight = 150;

    explicit CSettingPtzProtocol(CWnd* pParent = nullptr);

    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR nIDEvent) override;

    void OnBnClickedCheckProtocol();
    void OnBnClickedSave();
    void OnBnClickedCancel();

    // Frees the library; the main window's handle and export become null.
    void UnloadPtzProtocol();
    // Loads the library afresh and gives the PTZ panel its auxiliary entries;
    // true when the library loaded.
    bool ApplyPtzProtocol();

protected:
    void CreateControls() override;

private:
    // Rewrites the file with the choice (selIndex >= 0) or without one;
    // false when it could not be read or written.
    bool StoreChoice(int selIndex);
    DECLARE_MESSAGE_MAP()

    QCheckBox* m_pCheck = nullptr;
    QComboBox* m_pCombo = nullptr;
};
