// The alarm log search page: one device or relayed channel, a date-and-time
// range and a set of alarm types give every logged alarm in one list.
#pragma once

#include "mainwnd/main_pages.h"
#include "platform/dialog.h"

#include <QRect>

#include <list>
#include <string>

class CDeviceListDlg;
class CGdipButton;
class CReportCtrl;
class CResMsgDlg;
class QCheckBox;
class QDateTimeEdit;
class QLabel;
class QGroupBox;

// One match, held as text: DateTime is the decimal count of seconds since the epoch and Type the
// decimal type number. A longer text has to be cut to its field.
struct _ALARM_LOG_ITEM {
    char DevName[256];
    char DateTime[50];
    char Type[20];
    char AlarmInfo[50];
};

class CSearchAlarmDlg : public CDialog, public ISearchAlarmForwards {
public:
    // These ids also key the placement table in the source file. Most of the alarm kinds' check
    // boxes have no name here; their ids stand in kTypeBox.
    enum {
        IDD = 148,
        IDC_GROUP = 1223, IDC_LBL_DEVICE = 1126, IDC_TARGET = 1233, IDC_LBL_TIME = 1224,
        IDC_START = 1221, IDC_LBL_TO = 1243, IDC_END = 1222, IDC_LBL_ALL = 1194, IDC_CHECK_ALL = 1225,
        IDC_LBL_HUMAN = 1195, IDC_LBL_DEVALARM = 1196, IDC_LBL_MEMORY = 1197, IDC_BTN_QUERY = 1218,
        IDC_BTN_PREV = 1219, IDC_BTN_NEXT = 1220, IDC_LIST = 1060,
    };
    static constexpr int kTypeBoxes = 14;
    struct TypeBox {
        UINT id;
        int type;
        unsigned caption;
    };
    // The index of a row is also the index into m_pBoxes and m_nTypes, so the three must keep the
    // same order and length.
    static const TypeBox kTypeBox[kTypeBoxes];

    // programDir: where Alarm/ lies ("" = the program folder).
    CSearchAlarmDlg(CRect pageRect, CWnd* pParent = nullptr, std::string programDir = {});
    ~CSearchAlarmDlg() override;

    BOOL OnInitDialog() override;

    // ISearchAlarmForwards
    void SetSearchDevice(DeviceInfo* device) override;
    void SetSearchChannel(RelayDevItem* item) override;
    void ShowDeviceList(int shown) override;
    void ResizeForMainWindow(int maximised) override;
    void ShowDevListGrouped() override;

    void OnBnClickedBtnQuery();
    bool SearchAlarmLogs();
    void ShowResults();
    void LayoutControls();
    void LayoutKindColumns(int d);
    void OnBnClickedCheckAll();
    void OnTypeBoxClicked(UINT id);

    // Refers to the page's own list, which a new target or another query empties.
    const std::list<_ALARM_LOG_ITEM>& Results() const { return m_lstResults; }
    // The name the logs are searched under.
    const std::string& SearchName() const { return m_strSearchName; }
    CReportCtrl* List() const { return m_pList; }

protected:
    void CreateControls() override;
    void OnPaint() override;
    void OnSize(UINT nType, int cx, int cy) override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    DECLARE_MESSAGE_MAP()

private:
    void ShowMsg(unsigned id);
    void ShowMsgText(const std::wstring& text);
    void SetTarget(const std::string& label, const std::string& name);
    QWidget* Ctrl(UINT id) const;

    CRect m_rcPage;
    std::string m_strAppDir;
    std::list<_ALARM_LOG_ITEM> m_lstResults;
    // Slot i holds the type of row i if its box was ticked at the last search, otherwise 0. All
    // slots stay 0 when the "all" box was ticked.
    int m_nTypes[kTypeBoxes] = {};
    CDeviceListDlg* m_pDevListDlg = nullptr;
    CResMsgDlg* m_pMsgDlg = nullptr;
    CReportCtrl* m_pList = nullptr;
    QLabel* m_pTarget = nullptr;
    QDateTimeEdit* m_pStart = nullptr;
    QDateTimeEdit* m_pEnd = nullptr;
    QCheckBox* m_pAll = nullptr;
    QCheckBox* m_pBoxes[kTypeBoxes] = {};
    // Can differ from the text in m_pTarget, and a query is refused while it is empty.
    std::string m_strSearchName;
    // Stays 0 until OnInitDialog has set up the page; earlier size events are ignored by
    // LayoutControls.
    int m_bInit = 0;
    int m_bDevListShown = 0;
};
