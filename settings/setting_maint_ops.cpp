// The device maintenance page's batch operations on the checked rows and
// the progress timers that follow them.
#include "settings/setting_maint_dlg.h"

#include "core/devinfo.h"
#include "core/helpers.h"
#include "core/log.h"
#include "devices/device_services.h"
#include "media/control_wrappers.h"
#include "platform/msgbox.h"
#include "res/strings.h"
#include "ui/report_ctrl.h"

#include <QLineEdit>

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// The text is cut at 511 characters, so a long string resource cannot overrun the buffer. With p =
// 42 the row reads as the text followed by (42%).
std::string Percent(unsigned textId, int p)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s(%d%%)", LoadResString(textId).c_str(), p);
    return buf;
}

// A device name made safe as one file name.
std::string FileNameOf(std::string name)
{
    // Both slash kinds are replaced, so a device name cannot add a folder level to the download
    // path: cam/1 becomes cam_1.
    for (char& c : name)
        if (c == '/' || c == '\\')
            c = '_';
    // An empty name, a single dot and a double dot fall back to "device", and the download handler
    // then writes device.xml.
    return name.empty() || name == "." || name == ".." ? "device" : name;
}

} // namespace

// The result is 720 minus the minutes west of UTC. At UTC+8 `timezone` is -28800, so the value is
// 720 + 480 = 1200; at UTC it is 720 and at UTC-5 it is 420. Daylight saving does not enter into
// it.
long CSettingMaintDlg::TimeZoneValue()
{
    // `timezone` holds the local zone only once tzset has run, so this call has to come before the
    // read.
    tzset();
    // `timezone` is the standard offset west of UTC in seconds: the bias.
    return 720 - long(timezone / 60);
}

std::string CSettingMaintDlg::TimeRequestXml()
{
    // The request carries local wall clock time with the zone value beside it. localtime_r fills
    // the struct on the stack, so no other caller can overwrite the parts before they are printed.
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char buf[256];
    // tm counts years from 1900 and months from 0, hence the two additions: tm_year 100 with
    // tm_mon 0 prints as 200001.
    std::snprintf(buf, sizeof buf, "<REQUEST_PARAM  Time=\"%04d%02d%02d %02d:%02d:%02d\"  TimeZone=\"%ld\" />",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, TimeZoneValue());
    return buf;
}

// Returns the string id to show while a batch is running, or 0 when the page is free, so callers
// can test it directly in an if. The firmware text is a parameter because it differs by caller:
// uploads and downloads pass 825, while restart, reset and set time pass 823.
unsigned CSettingMaintDlg::BusyRefusal(unsigned firmwareText) const
{
    if (m_bFirmware)
        return firmwareText;
    if (m_bUpload)
        return 832;
    if (m_bDownload)
        return 836;
    return 0;
}

// Shared by both upload buttons; the kind picks the edit box, texts, flag, timer and row state.
// The path and the busy flags are checked before any timer or row is touched, so a refusal leaves
// the page as it was.
void CSettingMaintDlg::StartUploads(Upload kind)
{
    const bool firmware = kind == Upload::Firmware;
    const std::string path = GetDlgItemText(firmware ? IDC_EDIT_FIRMWARE : IDC_EDIT_CONFIG);
    if (path.empty()) {
        ShowMsgId(firmware ? 822 : 830);
        return;
    }
    if (unsigned refusal = BusyRefusal(825)) {
        ShowMsgId(refusal);
        return;
    }
    // The poll methods clear their busy flag but leave their timer ticking, so timers of finished
    // batches are stopped here. Nothing still needed is lost, because BusyRefusal has just shown
    // that no batch is running.
    KillTimer(kTimerFirmware);
    KillTimer(kTimerUpload);
    KillTimer(kTimerDownload);
    int started = 0;
    bool failed = false;
    for (int i = 0; i < m_pList->GetItemCount(); ++i) {
        if (!m_pList->GetCheck(i))
            continue;
        // Rows are tied to devices by IP address. A checked row without a known device or control
        // is passed over and not counted, so a selection made up of such rows ends with message
        // 922.
        const DevRef dev = FindDevByIp(RowIp(i));
        if (!dev.found || !dev.ctrl)
            continue;
        if (firmware)
            // text as the system gives it
            WriteLog(kLogInfo, "CSettingMaintDlg::OnBnClickedBtnUpgrade: DevName=%s, begin upload upgrade file.",
                     dev.name.c_str());
        else
            // text as the system gives it
            WriteLog(kLogInfo, "CSettingMaintDlg::OnBnClickedBtnUploadCnf(): DevName=%s, begin upload config file.",
                     dev.name.c_str());
        const int ret = dev.ctrl->UploadFile(dev.auxPtzId, firmware ? 1 : 0, path.c_str());
        // The first refused upload ends the loop and later checked rows are not tried. The failed
        // flag keeps message 922 from following the error already shown.
        if (ret != 0) {
            ShowMsgId(965); // "The operation failed. the file is not exsit!"
            if (firmware)
                // text as the system gives it
                WriteLog(kLogInfo, "CSettingMaintDlg: Upload file failed. ret=%d", ret);
            else
                // text as the system gives it
                WriteLog(kLogInfo, "CSettingMaintDlg::OnBnClickedBtnUploadCnf(): Upload config file failed. ret=%d", ret);
            failed = true;
            break;
        }
        // PollUploads picks its rows by this state, so a row that does not get it here would never
        // have its progress read.
        SetRowStatusId(i, firmware ? 823 : 832, firmware ? RowState::FirmwareUpload : RowState::ConfigUpload);
        ++started;
    }
    // Rows started before a failure are followed like any other.
    if (started) {
        (firmware ? m_bFirmware : m_bUpload) = 1;
        // The flag set just above makes BusyRefusal turn down other batches until a poll finds no
        // row still at work.
        SetTimer(firmware ? kTimerFirmware : kTimerUpload, kPollMs);
    } else if (!failed) {
        ShowMsgId(922); // "Please select the device for this operation!"
    }
}

void CSettingMaintDlg::OnBnClickedBtnUpgrade()
{
    StartUploads(Upload::Firmware);
}

void CSettingMaintDlg::OnBnClickedBtnUploadCnf()
{
    StartUploads(Upload::Config);
}

// Saves one configuration file per checked device into the chosen folder. Progress and failure are
// learned later, when PollDownloads reads the state set on the rows here.
void CSettingMaintDlg::OnBnClickedBtnDownload()
{
    const std::string folder = GetDlgItemText(IDC_EDIT_FOLDER);
    if (folder.empty()) {
        ShowMsgId(831); // "Please select save path!"
        return;
    }
    if (unsigned refusal = BusyRefusal(825)) {
        ShowMsgId(refusal);
        return;
    }
    KillTimer(kTimerFirmware);
    KillTimer(kTimerUpload);
    KillTimer(kTimerDownload);
    int started = 0;
    for (int i = 0; i < m_pList->GetItemCount(); ++i) {
        if (!m_pList->GetCheck(i))
            continue;
        const DevRef dev = FindDevByIp(RowIp(i));
        if (!dev.found || !dev.ctrl)
            continue;
        std::string local = folder;
        // The folder was checked for being empty above, so back() has a character to read. "/data"
        // and "/data/" both lead to "/data/cam.xml".
        if (local.back() != '/')
            local += '/';
        local += FileNameOf(dev.name) + ".xml";
        // text as the system gives it
        WriteLog(kLogInfo, "CSettingMaintDlg::OnBnClickedBtnDownload: DevName=%s, begin download config file.",
                 dev.name.c_str());
        dev.ctrl->DownloadFile(dev.auxPtzId, 0, "/mnt/nand/config.xml", local.c_str());
        SetRowStatusId(i, 836, RowState::ConfigDownload);
        ++started;
    }
    if (started) {
        m_bDownload = 1;
        SetTimer(kTimerDownload, kPollMs);
    } else {
        ShowMsgId(922); // "Please select the device for this operation!"
    }
}

void CSettingMaintDlg::OnBnClickedBtnRestart()
{
    // Restart is refused during a transfer, before any row is looked at.
    if (unsigned refusal = BusyRefusal(823)) {
        ShowMsgId(refusal);
        return;
    }
    int sent = 0;
    for (int i = 0; i < m_pList->GetItemCount(); ++i) {
        if (!m_pList->GetCheck(i))
            continue;
        const DevRef dev = FindDevByIp(RowIp(i));
        if (!dev.found)
            continue;
        // text as the system gives it
        WriteLog(kLogInfo, "CSettingMaintDlg::OnBnClickedBtnRestart: DevName=%s, begin restart device.", dev.name.c_str());
        // Counted before the result of Send is known, so message 922 means that no checked row
        // matched a device, not that a device refused.
        ++sent;
        // A device whose control refuses the command is not shown rebooting.
        if (Send(dev, 1007, "") == 0)
            WatchReboot(i);
    }
    if (!sent)
        ShowMsgId(922); // "Please select the device for this operation!"
}

void CSettingMaintDlg::OnBnClickedBtnReset()
{
    if (unsigned refusal = BusyRefusal(823)) {
        ShowMsgId(refusal);
        return;
    }
    // Targets are collected before the question, so an empty selection is reported without asking,
    // and the devices reset are those that were checked when the button was pressed.
    std::vector<DevRef> targets;
    for (int i = 0; i < m_pList->GetItemCount(); ++i) {
        if (!m_pList->GetCheck(i))
            continue;
        const DevRef dev = FindDevByIp(RowIp(i));
        if (dev.found)
            targets.push_back(dev);
    }
    if (targets.empty()) {
        ShowMsgId(922); // "Please select the device for this operation!"
        return;
    }
    // A reset wipes each device's configuration: ask first.
    if (MessageBoxA(m_hWnd, LoadResString(kResetQuestion).c_str(), g_strTitle.c_str(), MB_YESNO | MB_ICONQUESTION) !=
        IDYES)
        return;
    for (const DevRef& dev : targets) {
        // text as the system gives it
        WriteLog(kLogInfo, "CSettingMaintDlg::OnBnClickedBtnReset: DevName=%s, begin restore device.", dev.name.c_str());
        Send(dev, 1002, "");
    }
}

void CSettingMaintDlg::OnBnClickedBtnSetTime()
{
    // "Time deviation will occur if the time of the..."
    if (MessageBoxA(m_hWnd, LoadResString(968).c_str(), g_strTitle.c_str(), MB_OKCANCEL | MB_ICONEXCLAMATION) != IDOK)
        return;
    // Tested after the message box has closed, since the program may have begun to shut down while
    // it was open.
    if (DeviceServices() && DeviceServices()->IsClosing())
        return;
    // text as the system gives it
    WriteLog(kLogInfo, "CSettingMaintDlg::OnBnClickedBtnSetTime(): Begin...");
    // This pass only looks for a tick, so a missing selection is reported ahead of the busy
    // refusal and before the request is built.
    bool anyChecked = false;
    for (int i = 0; i < m_pList->GetItemCount() && !anyChecked; ++i)
        anyChecked = m_pList->GetCheck(i);
    if (!anyChecked) {
        ShowMsgId(922); // "Please select the device for this operation!"
        return;
    }
    if (unsigned refusal = BusyRefusal(823)) {
        ShowMsgId(refusal);
        return;
    }
    // Built once before the loop, so the checked devices all receive the same time text however
    // long the sending takes.
    const std::string xml = TimeRequestXml();
    // text as the system gives it
    WriteLog(kLogInfo, "CSettingMaintDlg::OnBnClickedBtnSetTime() strTime = %s.", xml.c_str());
    int sent = 0;
    for (int i = 0; i < m_pList->GetItemCount(); ++i) {
        if (!m_pList->GetCheck(i))
            continue;
        const DevRef dev = FindDevByIp(RowIp(i));
        if (!dev.found)
            continue;
        // text as the system gives it
        WriteLog(kLogInfo, "CSettingMaintDlg::OnBnClickedBtnSetTime(): DevName=%s, Time=%s", dev.name.c_str(), xml.c_str());
        Send(dev, 1005, xml);
        ++sent;
    }
    // Even with ticked rows the count can be 0, when none of their addresses belongs to a known
    // device; 922 is then shown in place of 967.
    ShowMsgId(sent ? 967 : 922);
    // text as the system gives it
    WriteLog(kLogInfo, "CSettingMaintDlg::OnBnClickedBtnSetTime(): End.");
}

// --- timers ----------------------------------------------------------------------------------

void CSettingMaintDlg::PollUploads(Upload kind)
{
    // One timer tick visits all rows and works out the busy flag afresh. A firmware row goes from
    // FirmwareUpload to Upgrading, a configuration row from ConfigUpload straight to Idle.
    const bool firmware = kind == Upload::Firmware;
    const RowState polled = firmware ? RowState::FirmwareUpload : RowState::ConfigUpload;
    bool busy = false;
    for (int i = 0; i < m_pList->GetItemCount(); ++i) {
        const std::string ip = RowIp(i);
        const RowState state = StateOf(ip.c_str());
        // An upgrading row has no transfer left to ask about, but it keeps the firmware flag set
        // and so holds off other batches. Leaving that state is not decided here.
        if (firmware && state == RowState::Upgrading) {
            busy = true;
            continue;
        }
        if (state != polled)
            continue;
        const DevRef dev = FindDevByIp(ip);
        if (!dev.found || !dev.ctrl)
            continue;
        const int p = dev.ctrl->GetUploadProgress(dev.auxPtzId);
        // 100 or more means the transfer is complete, 0 to 99 is shown as a percentage and a
        // negative value is a failure. A firmware row at 42 shows text 824 with (42%).
        if (p >= 100) {
            SetRowStatusId(i, firmware ? 825 : 834, firmware ? RowState::Upgrading : RowState::Idle);
            // A finished firmware transfer still counts as busy because the upgrade follows it; a
            // finished configuration upload does not.
            busy |= firmware;
        } else if (p >= 0) {
            SetRowStatus(i, Percent(firmware ? 824 : 833, p), polled);
            busy = true;
        } else {
            SetRowStatusId(i, firmware ? 826 : 835, RowState::Idle);
        }
    }
    (firmware ? m_bFirmware : m_bUpload) = busy ? 1 : 0;
}

// Reads progress by the same ranges as PollUploads, but both the finished text 838 and the failure
// text 839 lead straight to Idle.
void CSettingMaintDlg::PollDownloads()
{
    bool busy = false;
    for (int i = 0; i < m_pList->GetItemCount(); ++i) {
        const std::string ip = RowIp(i);
        if (StateOf(ip.c_str()) != RowState::ConfigDownload)
            continue;
        const DevRef dev = FindDevByIp(ip);
        if (!dev.found || !dev.ctrl)
            continue;
        const int p = dev.ctrl->GetDownloadProgress(dev.auxPtzId);
        if (p >= 100) {
            SetRowStatusId(i, 838, RowState::Idle);
        } else if (p >= 0) {
            SetRowStatus(i, Percent(837, p), RowState::ConfigDownload);
            busy = true;
        } else {
            SetRowStatusId(i, 839, RowState::Idle);
        }
    }
    // Once no row is still transferring, the flag drops and BusyRefusal admits the next batch.
    m_bDownload = busy ? 1 : 0;
}

void CSettingMaintDlg::OnTimer(UINT_PTR nIDEvent)
{
    switch (nIDEvent) {
    case kTimerFirmware: PollUploads(Upload::Firmware); break;
    case kTimerUpload: PollUploads(Upload::Config); break;
    case kTimerDownload: PollDownloads(); break;
    case kTimerReboot: PollReboots(); break;
    case kTimerStorage: {
        // Stopped at its first tick, so the storage list is asked for once per start of the timer.
        // The format and unmount flags are cleared whether or not a device is current.
        KillTimer(kTimerStorage);
        m_bFormat = 0;
        m_bUnmount = 0;
        const DevRef dev = CurrentDevice();
        if (dev.found) {
            RequestStorage(dev);
            SetStorageHeading(dev.name, 0);
        }
        break;
    }
    default: CDialog::OnTimer(nIDEvent); break;
    }
}
