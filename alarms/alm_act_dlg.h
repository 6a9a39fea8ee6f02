// The alarm-linkage window: a top-level window that pops up on each linked
// alarm, lists the recent alarm events and plays the alarming device's live
// video in one pane (pane 37), with talk and sound buttons.
#pragma once

#include "core/devinfo.h"
#include "mainwnd/main_pages.h"
#include "platform/dialog.h"

#include <deque>
#include <string>

class CGdipButton;
class CReportCtrl;
class CResMsgDlg;
class CVideoWnd;

class CAlmActDlg : public CDialog, public IAlmActForwards {
public:
    enum { IDD = 231, IDC_EVENT_LIST = 1304, IDC_BTN_SPEAK = 1021, IDC_BTN_SOUND = 1307, kPaneIndex = 37 };
    static constexpr UINT WM_ALARM_LINKAGE_SHOW = WM_USER + 5600;
    static constexpr int kMaxRows = 20;
    static constexpr COLORREF kRed = RGB(255, 0, 0);

    explicit CAlmActDlg(CWnd* pParent = nullptr);
    ~CAlmActDlg() override;

    static CAlmActDlg* Instance();

    BOOL OnInitDialog() override;

    void AddAlarmEvent(DeviceInfo* device, const std::string& typeText, const std::string& timeText);
    void AddAlarmEventText(const std::string& name, const std::string& typeText, const std::string& timeText);
    void ShowTopmost();
    void OnDblClkEventList();
    void OnBnClickedBtnSpeak();
    void OnBnClickedBtnSound();

    // IAlmActForwards
    bool HoldsTalk() override;
    bool PaneSoundOn() override;
    void PaneSoundOff() override;
    void SetSpeakStatus(const char* devName, int value) override;
    void ToggleFullScreen() override;
    void CloseLinkageWindow() override { OnClose(); }

    void OnClose() override;
    void OnCancel() override { OnClose(); }

    CVideoWnd* Pane() const { return m_pVideoWnd; }
    CReportCtrl* EventList() const { return m_pList; }
    const DeviceInfo& DevCopy() const { return m_DevInfo; }

protected:
    void CreateControls() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    DECLARE_MESSAGE_MAP()

private:
    // Pane sound off or on: the two buttons follow.
    void ShowSoundState(bool on);
    void ShowTalkState(bool on);
    bool BroadcastRunning() const;
    void ShowOwnMsg(unsigned id);

    CReportCtrl* m_pList = nullptr;
    CGdipButton* m_pBtnSpeak = nullptr;
    CGdipButton* m_pBtnSound = nullptr;
    CVideoWnd* m_pVideoWnd = nullptr;
    CResMsgDlg* m_pMsgDlg = nullptr;
    DeviceInfo m_DevInfo{};
    // DevName and DevId of each row, top first.
    std::deque<std::pair<std::string, std::string>> m_rowKeys;
    int m_bFullScreen = 0;
    QRect m_rcSavedWnd;
    QRect m_rcSavedPane;
};
