// The forwarding service page of the system settings (tab 7): starts and
// stops this client's relay server on one of the computer's addresses,
// changes its limits while it runs, and keeps its settings in
// Config/ForwardInfo.xml, from which the service starts again 10 s after
// the page is made.
#pragma once

#include "platform/dialog.h"

#include <string>
#include <vector>

class CResMsgDlg;

class CForwardDlg : public CDialog {
public:
    enum {
        IDD = 336,
        IDC_STATIC_RUN = 1368,
        IDC_CHECK_RUN = 1369,
        IDC_STATIC_IP = 1370,
        IDC_COMBO_IP = 1371,
        IDC_STATIC_PORT = 1009,
        IDC_EDIT_PORT = 1010,
        IDC_STATIC_CHANNELS = 1372,
        IDC_EDIT_CHANNELS = 1050,
        IDC_STATIC_USERS = 1011,
        IDC_EDIT_USERS = 1012,
        IDC_BTN_OK = 1373,
        IDC_BTN_MODIFY = 1390,
    };
    static constexpr UINT kTimerLoad = 1001;
    // Messages of bad input.
    static constexpr UINT kStrBadPort = 1750;
    static constexpr UINT kStrBadCount = 1751;
    static constexpr UINT kStrNoAddress = 1752;

    explicit CForwardDlg(CWnd* pParent = nullptr);
    ~CForwardDlg() override;

    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR nIDEvent) override;
    void OnBnClickedOk();
    void OnBnClickedModify();
    void OnEnChangeChannelCount();
    void OnEnChangeUserCount();
    // Writes the members into the file, creating it when missing.
    void SaveForwardInfo();

    int IsRunning() const { return m_bRunning; }
    const std::string& LocalIp() const { return m_strLocalIp; }

    // The computer's IPv4 addresses, interface order (only loopback ones when
    // the program may not leave this machine).
    static std::vector<std::string> LocalAddresses();
    // The file's path and its text when it has to be made.
    static std::string ForwardInfoPath();
    static const char* const kTemplate;

    // The box its messages go to: the main window's, else its own.
    CResMsgDlg* MsgBox();

protected:
    void CreateControls() override;

private:
    // Reads the controls into the members; false (and a message) when a value
    // is out of range.
    bool TakeValues();
    void ShowValues();
    bool StartService();
    void ShowMsg(UINT id);
    DECLARE_MESSAGE_MAP()

    std::string m_strPort = "8899";
    std::string m_strUserCount = "10";
    std::string m_strChannelCount = "100";
    std::string m_strLocalIp;
    int m_bRunCheck = 0;
    int m_bRunning = 0;
    std::vector<std::string> m_addresses;
    CResMsgDlg* m_pOwnMsgDlg = nullptr;
};

void RegisterForwardPage();
