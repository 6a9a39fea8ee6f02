// The two progress dialogs of camera discovery: the search count-down and
// the batch change of camera addresses.
#pragma once

#include "core/devinfo.h"
#include "core/probes.h"
#include "platform/dialog.h"

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CZizevaVEDCtrl;

// "Searching for devices, please wait...Ns": closes with OK when the
// seconds run out, with Cancel when closed before.
class CCountDownDlg : public CDialog {
public:
    enum { IDD = 357, IDC_STATIC_TEXT = 1431, TIMER_TICK = 1 };
    explicit CCountDownDlg(CWnd* pParent = nullptr);
    void SetSeconds(int seconds) { m_nSeconds = seconds; }
    int Seconds() const { return m_nSeconds; }
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR nIDEvent) override;

protected:
    void CreateControls() override;

private:
    void ShowText();
    std::string m_strPrefix;
    int m_nSeconds = 10;
};

// Gives every listed camera a free address of the host's network, one
// every 2.5 s, on a worker thread; closes when the worker is done.
class CModifyIPDlg : public CDialog {
public:
    enum { IDD = 364, IDC_STATIC_PROGRESS = 1466, IDC_STATIC_COUNT = 1467, TIMER_TICK = 1 };
    static constexpr UINT WM_WORKER_DONE = WM_USER + 1;
    static constexpr int kMaxAddrs = 253;

    explicit CModifyIPDlg(CWnd* pParent = nullptr);
    ~CModifyIPDlg() override;
    void SetDevList(const std::list<DeviceInfo>& list);
    void SetSearchCtrl(CZizevaVEDCtrl* ctrl) { m_pSearchCtrl = ctrl; }
    // The free-address scan and the wait between cameras (tests give their own).
    using FreeAddrSource = std::function<int(IpSlot* ips, int count)>;
    void SetFreeAddrSource(FreeAddrSource source) { m_freeAddrs = std::move(source); }
    void SetSpacingMs(int ms) { m_nSpacingMs = ms; }

    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR nIDEvent) override;
    void OnCancel() override;
    LRESULT OnWorkerDone(WPARAM, LPARAM);

    int Total() const { return m_nTotal; }
    int Done() const { return m_nDone.load(); }
    int Elapsed() const { return m_nElapsed; }
    // Time in ms from the start of each camera's change, in order.
    std::vector<long long> ChangeTimes() const;

protected:
    void CreateControls() override;
    DECLARE_MESSAGE_MAP()

private:
    void ModifyIpThread();
    void ShowLabels();
    void JoinWorker();

    CZizevaVEDCtrl* m_pSearchCtrl = nullptr;
    std::list<DeviceInfo> m_lstDev;
    int m_nElapsed = 0;
    std::atomic<int> m_nDone{0};
    int m_nTotal = 0;
    int m_nSpacingMs = 2500;
    FreeAddrSource m_freeAddrs;
    std::thread m_worker;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_timesLock;
    std::vector<long long> m_times;
};
