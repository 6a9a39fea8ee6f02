// The alarm sound and time-sync page of the system settings: when the alarm
// sound plays and whether offline alarms show take effect at once; the time
// synchronisation goes to every device with OK.
#pragma once

#include "platform/dialog.h"

class QCheckBox;
class QLineEdit;
class QLabel;

class CSettingAlarmAudio : public CDialog {
public:
    enum {
        IDD = 339,
        IDC_BTN_OK = 1000,
        IDC_EDIT_DIFF = 1048,
        IDC_EDIT_INTERVAL = 1049,
        IDC_CHECK_ALARM_ALL = 1368,
        IDC_CHECK_ALARM_LINKAGE = 1369,
        IDC_CHECK_FILTER = 1383,
        IDC_CHECK_SYNC_TIME = 1399,
        IDC_STATIC_INTERVAL = 1400,
        IDC_STATIC_DIFF = 1401,
        IDC_STATIC_INTERVAL_UNIT = 1402,
        IDC_STATIC_DIFF_UNIT = 1403,
        IDC_GROUP_TIME = 1404,
    };
    static constexpr int kWidth = 692, kHeight = 300;

    explicit CSettingAlarmAudio(CWnd* pParent = nullptr);

    BOOL OnInitDialog() override;

    void OnBnClickedAlarmAll();
    void OnBnClickedAlarmLinkage();
    void OnBnClickedFilter();
    void OnBnClickedSyncTime();
    void OnBnClickedOk();

protected:
    void CreateControls() override;

private:
    DECLARE_MESSAGE_MAP()

    QLabel* m_pLabelInterval = nullptr;
    QLabel* m_pLabelDiff = nullptr;
    QLineEdit* m_pEditInterval = nullptr;
    QLineEdit* m_pEditDiff = nullptr;
    QCheckBox* m_pCheckSync = nullptr;
};
