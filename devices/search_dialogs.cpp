// The search count-down and the batch address change.
#include "devices/search_dialogs.h"

#include "controls/device/camera_search.h"
#include "core/helpers.h"
#include "core/log.h"
#include "media/control_wrappers.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "res/strings.h"

#include <QLabel>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

CCountDownDlg::CCountDownDlg(CWnd* pParent) : CDialog(IDD, pParent) {}

void CCountDownDlg::CreateControls()
{
    resize(360, 90);
    auto* label = new QLabel(this);
    label->setGeometry(20, 30, 320, 24);
    label->setAlignment(Qt::AlignCenter);
    qelm::SetControlId(label, IDC_STATIC_TEXT);
}

void CCountDownDlg::ShowText()
{
    char tail[32];
    std::snprintf(tail, sizeof tail, "...%ds", m_nSeconds);
    SetDlgItemText(IDC_STATIC_TEXT, (m_strPrefix + tail).c_str());
}

BOOL CCountDownDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(g_strTitle.c_str());
    CenterWindow();
    SetWindowPos(wndTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    m_strPrefix = LoadResString(1486); // "Searching for devices, please wait"
    ShowText();
    SetTimer(TIMER_TICK, 1000);
    return TRUE;
}

void CCountDownDlg::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent != TIMER_TICK)
        return CDialog::OnTimer(nIDEvent);
    // Starting from 10, the tenth tick shows 0 and closes the dialog. A start of 0 or less closes
    // it at the first tick.
    --m_nSeconds;
    ShowText();
    if (m_nSeconds <= 0) {
        // The last second stays readable for a moment.
        KillTimer(TIMER_TICK);
        Sleep(300);
        EndDialog(IDOK);
    }
}

BEGIN_MESSAGE_MAP(CModifyIPDlg, CDialog)
    ON_MESSAGE(WM_WORKER_DONE, &CModifyIPDlg::OnWorkerDone)
END_MESSAGE_MAP()

CModifyIPDlg::CModifyIPDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    m_freeAddrs = [](IpSlot* ips, int count) { return FindFreeIpAddrs(ips, count); };
}

CModifyIPDlg::~CModifyIPDlg()
{
    // The worker uses this object's members, so it has to end before they are destroyed.
    JoinWorker();
}

// Not for use while the worker runs: it walks m_lstDev without a lock.
void CModifyIPDlg::SetDevList(const std::list<DeviceInfo>& list)
{
    m_lstDev = list;
    m_nTotal = static_cast<int>(m_lstDev.size());
}

void CModifyIPDlg::CreateControls()
{
    resize(360, 110);
    int y = 24;
    for (UINT id : {IDC_STATIC_PROGRESS, IDC_STATIC_COUNT}) {
        auto* label = new QLabel(this);
        label->setGeometry(20, y, 320, 24);
        label->setAlignment(Qt::AlignCenter);
        qelm::SetControlId(label, id);
        y += 36;
    }
}

void CModifyIPDlg::ShowLabels()
{
    char text[512];
    std::snprintf(text, sizeof text, "%s...%ds", LoadResString(1500).c_str(), m_nElapsed); // "Modifying device IP"
    SetDlgItemText(IDC_STATIC_PROGRESS, text);
    std::snprintf(text, sizeof text, "%s:%d  %s:%d", LoadResString(1501).c_str(), m_nTotal, // "Total"
                  LoadResString(1502).c_str(), m_nDone.load()); // "Done"
    SetDlgItemText(IDC_STATIC_COUNT, text);
}

BOOL CModifyIPDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(g_strTitle.c_str());
    CenterWindow();
    SetWindowPos(wndTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    // Ends a worker left from an earlier run, since assigning to a joinable std::thread terminates
    // the program. JoinWorker leaves m_stop true, so the flag must be cleared after it or the new
    // worker would change no camera.
    JoinWorker();
    m_nElapsed = 0;
    m_nDone = 0;
    m_stop = false;
    {
        std::lock_guard<std::mutex> lock(m_timesLock);
        m_times.clear();
    }
    ShowLabels();
    // Without a control no worker starts; the posted message closes the dialog through
    // OnWorkerDone.
    if (!m_pSearchCtrl) {
        PostMessage(WM_WORKER_DONE);
        return TRUE;
    }
    m_worker = std::thread([this] { ModifyIpThread(); });
    SetTimer(TIMER_TICK, 1000);
    return TRUE;
}

void CModifyIPDlg::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent != TIMER_TICK)
        return CDialog::OnTimer(nIDEvent);
    ++m_nElapsed;
    ShowLabels();
}

// Pairs cameras in list order with the free addresses found. With 5 cameras and 3 addresses, the
// last two cameras keep theirs and the dialog ends at 3 done of 5. It touches no label: the count
// goes through m_nDone and the end through a message.
void CModifyIPDlg::ModifyIpThread()
{
    const int n = std::min(m_nTotal, kMaxAddrs);
    std::vector<IpSlot> free(static_cast<std::size_t>(std::max(n, 1)));
    // Clamped so that a negative count changes nothing and one above n cannot run past the slots.
    const int k = n > 0 && m_freeAddrs ? std::clamp(m_freeAddrs(free.data(), n), 0, n) : 0;
    const auto start = std::chrono::steady_clock::now();
    auto it = m_lstDev.begin();
    for (int i = 0; i < k && it != m_lstDev.end() && !m_stop; ++i, ++it) {
        {
            std::lock_guard<std::mutex> lock(m_timesLock);
            m_times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
        }
        // Starts from the camera's stored search record and replaces only address, gateway and
        // mask, so the other fields go back as they were found.
        IpcSearchInfo block;
        std::memcpy(&block, it->SearchRecord, sizeof block);
        const std::string addr(free[static_cast<std::size_t>(i)], strnlen(free[static_cast<std::size_t>(i)], 32));
        // Replaces the last part of the address by 1: one ending in .10.37 gives .10.1. Without a
        // dot, npos + 1 wraps to 0 and the result is just "1".
        const std::string gateway = addr.substr(0, addr.rfind('.') + 1) + "1";
        qelm::CopyBounded(block.address, sizeof block.address, addr);
        qelm::CopyBounded(block.gateway, sizeof block.gateway, gateway);
        qelm::CopyBounded(block.mask, sizeof block.mask, "255.255.255.0");
        m_pSearchCtrl->SetNetParam(it->SearchIndex, reinterpret_cast<const uint8_t*>(&block),
                                   static_cast<int32_t>(sizeof block));
        m_nDone = i + 1;
        // Each camera gets time to take its new address before the next.
        for (int waited = 0; waited < m_nSpacingMs && !m_stop; waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, m_nSpacingMs - waited)));
    }
    PostMessage(WM_WORKER_DONE);
}

std::vector<long long> CModifyIPDlg::ChangeTimes() const
{
    std::lock_guard<std::mutex> lock(m_timesLock);
    return m_times;
}

// The flag comes before the join: the worker tests it before each camera and between wait steps of
// at most 50 ms, so the caller does not sit out the full spacing. Must not be called on the worker
// itself.
void CModifyIPDlg::JoinWorker()
{
    m_stop = true;
    if (m_worker.joinable())
        m_worker.join();
}

void CModifyIPDlg::OnCancel()
{
    // Closed early: the camera being changed is finished, no further one.
    JoinWorker();
    KillTimer(TIMER_TICK);
    CDialog::OnCancel();
}

LRESULT CModifyIPDlg::OnWorkerDone(WPARAM, LPARAM)
{
    // The post is the worker's last step, so this join is short. The labels are refreshed once
    // more because the last camera may have been counted after the last tick.
    JoinWorker();
    KillTimer(TIMER_TICK);
    ShowLabels();
    EndDialog(IDOK);
    return 0;
}
