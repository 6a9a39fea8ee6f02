// The four pages of the PTZ panel: presets, and the timed homing, patrol
// and scan schedules. They show the panel's lists and send commands to the
// selected pane's camera (ONVIF for presets of ONVIF cameras, command texts
// for local devices, relay preset operations for relayed video).
#pragma once

#include "controls/relaylib/ts_relay.h"
#include "core/devinfo.h"
#include "platform/dialog.h"
#include "ptz/ptz_presets.h"

#include <functional>
#include <string>
#include <vector>

class CPTZDlg;
class CReportCtrl;
class QTimeEdit;

// Where a page's action goes.
struct PtzTarget {
    enum Kind { None, Onvif, Local, Relay } kind = None;
    DeviceInfo dev{};
    RelayDevItem node{};
};
PtzTarget ResolvePtzTarget();
// A page's command text: through the pane for a local device (then the log
// line), or as a relay preset operation.
void SendPageCommand(const PtzTarget& target, const std::string& text, int operation);

class CPTZPresetDlg : public CDialog {
public:
    enum { IDD = 360, IDC_LIST = 1437, IDC_BTN_GO = 1438, IDC_BTN_ADD = 1049, IDC_BTN_REMOVE = 1053 };
    static constexpr UINT kStrFull = 1491;

    explicit CPTZPresetDlg(CPTZDlg* panel);
    BOOL OnInitDialog() override;
    void RefreshPresetList(const std::vector<PTZPresetItem>& list);
    void OnBnClickedGo();
    void OnBnClickedAdd();
    void OnBnClickedRemove();
    void OnClickList();
    CReportCtrl* List() const { return m_pList; }
    int RememberedRow() const { return m_nRow; }

protected:
    void CreateControls() override;

private:
    int SelectionMark() const;
    // An ONVIF preset change (0 when the camera took it) made on the panel's
    // worker, then the camera's list read again and shown.
    void ChangeOnvif(const PtzTarget& target, std::function<int(DeviceInfo&)> change);
    CPTZDlg* m_pPanel;
    CReportCtrl* m_pList = nullptr;
    int m_nRow = 0;

    // The buttons share their ids with the panel's own preset buttons: the
    // page answers their clicks itself, so that they never reach the panel.
    DECLARE_MESSAGE_MAP()
};

// The family of timed pages; Kind decides texts, ids and checks.
class CPTZScheduleDlg : public CDialog {
public:
    enum Kind { Homing, Patrol, Scan };
    struct Ids {
        UINT idd, begin, end, beginLabel, endLabel, list, add, remove, go, stop, scanBegin, scanEnd, title;
    };
    static const Ids& IdsOf(Kind kind);

    CPTZScheduleDlg(CPTZDlg* panel, Kind kind);
    BOOL OnInitDialog() override;
    void RefreshScheduleList(const std::vector<PTZScheduleItem>& list);
    void OnBnClickedAdd();
    void OnBnClickedRemove();
    void OnBnClickedGo();
    void OnBnClickedStop();
    void OnBnClickedScanPoint(bool begin);
    void OnClickList();
    CReportCtrl* List() const { return m_pList; }
    // Sets both pickers (hours and minutes).
    void SetTimes(int bh, int bm, int eh, int em);

protected:
    void CreateControls() override;

private:
    const std::vector<PTZScheduleItem>& OwnList() const;
    int SelectionMark() const;
    CPTZDlg* m_pPanel;
    Kind m_kind;
    CReportCtrl* m_pList = nullptr;
    QTimeEdit* m_pBegin = nullptr;
    QTimeEdit* m_pEnd = nullptr;
    int m_nRow = 0;
};

class CPTZHomingDlg : public CPTZScheduleDlg {
public:
    enum { IDD = 361 };
    explicit CPTZHomingDlg(CPTZDlg* panel) : CPTZScheduleDlg(panel, Homing) {}
};
class CPTZPatrolDlg : public CPTZScheduleDlg {
public:
    enum { IDD = 1291 };
    explicit CPTZPatrolDlg(CPTZDlg* panel) : CPTZScheduleDlg(panel, Patrol) {}
};
class CPTZScanDlg : public CPTZScheduleDlg {
public:
    enum { IDD = 1292 };
    explicit CPTZScanDlg(CPTZDlg* panel) : CPTZScheduleDlg(panel, Scan) {}
};
