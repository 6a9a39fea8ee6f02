// The alarm panel: every alarm of the system is handled here once. It shows
// the last 16 alarms, queues their log entries for the day's alarm log,
// plays the alarm sound and, with linkage on, feeds the alarm-linkage window
// and makes the device's icon blink.
#pragma once

#include "alarms/alarm_log.h"
#include "alarms/alarm_sound.h"
#include "controls/alarm_info.h"
#include "mainwnd/main_pages.h"
#include "platform/dialog.h"

#include <string>

class CReportCtrl;
struct DeviceInfo;
struct RelayDevItem;

class CAlarmListDlg : public CDialog, public IAlarmListForwards {
public:
    enum { IDD = 137, IDC_LIST = 1060 };
    static constexpr int kMaxRows = 16;
    static constexpr int kSoundTicks = 10;

    // programDir: where Alarm1..5.wav sit and Alarm/ goes ("" = the program
    // folder).
    explicit CAlarmListDlg(CWnd* pParent = nullptr, std::string programDir = {});
    ~CAlarmListDlg() override;

    // The panel the main window made (null before and after).
    static CAlarmListDlg* Instance();

    BOOL OnInitDialog() override;

    // IAlarmListForwards
    void OnDisplayAlarmInfo(DeviceInfo* device, const _ALARM_INFO* alarm) override;
    void AddAlarm(const char* relayKey, const _ALARM_INFO* alarm) override;
    int ToggleAlarmLinkage() override;
    int IsLinkageOn() override { return m_nLinkage; }
    void LinkageOff() override { m_nLinkage = 0; }

    // Starts sound n (1..5): timer 100 x n, 1 s; a running timer restarts
    // its period and keeps its count.
    void StartSound(int n);
    // Every running sound stops at its next tick.
    void StopRunningSounds();
    void OnSoundTimer(UINT_PTR id);
    int SoundCount(int n) const { return n >= 1 && n <= 5 ? m_nSoundCount[n - 1] : 0; }
    bool SoundTimerOn(int n) const { return n >= 1 && n <= 5 && m_bSoundTimer[n - 1]; }
    AlarmSoundPlayer& Player() { return m_player; }

    // The log writer: the close stops it (its last save included).
    AlarmLogWriter& LogWriter() { return m_writer; }
    void StopLogWriter() { m_writer.Stop(); }

    CReportCtrl* List() const { return m_pList; }
    const std::string& ProgramDir() const { return m_strAppDir; }

protected:
    void CreateControls() override;
    void OnTimer(UINT_PTR nIDEvent) override;
    void OnSize(UINT nType, int cx, int cy) override;
    BOOL PreTranslateMessage(MSG* pMsg) override;

private:
    void LayoutList();
    void InsertRow(const std::string& device, const std::string& type, const std::string& time);
    RelayDevItem* FindRelayEntry(const std::string& mac, const std::string& address);

    CReportCtrl* m_pList = nullptr;
    std::string m_strAppDir;
    AlarmLogWriter m_writer;
    AlarmSoundPlayer m_player;
    int m_nLinkage = 0;
    int m_nSoundCount[5] = {};
    bool m_bSoundTimer[5] = {};
    int m_bInit = 0;
};

// Makes the main window build the alarm panel, the alarm-linkage window and
// the alarm search page (app/ calls it at start).
void RegisterAlarmPages();
