// CAddMapDlg (template 319): name and picture of a new map or sub-map.
#pragma once

#include "platform/dialog.h"

class CMapDlg;
class CResMsgDlg;
class QLineEdit;

class CAddMapDlg : public CDialog {
public:
    enum {
        IDD = 319,
        IDC_EDIT_MAP_NAME = 1048,
        IDC_EDIT_MAP_FILE = 1049,
        IDC_STATIC_FILE = 1356,
        IDC_STATIC_NAME = 1357,
        IDC_BTN_BROWSE = 1189,
        IDC_BTN_ADD = 1359,
        IDC_BTN_CANCEL = 1360,
        // The browse dialog's file name field and its accept button.
        IDC_BROWSE_NAME = 1690,
        IDC_BROWSE_ACCEPT = 1691,
    };
    static constexpr int kMaxNameChars = 30;

    explicit CAddMapDlg(CMapDlg* owner);
    ~CAddMapDlg() override;

    void ClearFields();
    void OnBnClickedBrowse();
    void OnBnClickedAdd();
    void OnBnClickedCancel();
    CResMsgDlg* MsgDlg() const { return m_pMsgDlg; }

protected:
    void CreateControls() override;
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    void OnPaint() override;

private:
    CMapDlg* m_pOwner;
    CResMsgDlg* m_pMsgDlg = nullptr;
    QLineEdit* m_pName = nullptr;
    QLineEdit* m_pFile = nullptr;
};
