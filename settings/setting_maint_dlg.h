// The configuration manager's device maintenance page (template 215): the
// logged-in devices, one row per address, with batch firmware, configuration,
// restart, reset and clock operations, and the storage of the chosen device.
#pragma once

#include "platform/dialog.h"
#include "ui/skin_draw.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class CAuxPtzCtrl;
class CGdipButton;
class CReportCtrl;
class CResMsgDlg;
struct DeviceInfo;
class QCheckBox;
class QLineEdit;
class QTreeWidgetItem;

class CSettingMaintDlg : public CDialog {
public:
    enum {
        IDD = 215,
        IDC_LIST_DEVICE = 1289,
        IDC_CHECK_ALL = 1225,
        IDC_CHECK_INVERT = 1303,
        IDC_EDIT_FIRMWARE = 1048,
        IDC_EDIT_CONFIG = 1049,
        IDC_EDIT_FOLDER = 1050,
        IDC_BTN_BROWSE_FIRMWARE = 1189,
        IDC_BTN_BROWSE_CONFIG = 1190,
        IDC_BTN_BROWSE_FOLDER = 1191,
        IDC_BTN_UPGRADE = 1291,
        IDC_BTN_UPLOAD_CNF = 1307,
        IDC_BTN_DOWNLOAD = 1308,
        IDC_BTN_RESTART = 1295,
        IDC_BTN_RESET = 1297,
        IDC_BTN_SET_TIME = 1301,
        IDC_STATIC_STORAGE = 1126,
        IDC_BTN_SD1_FORMAT = 1341,
        IDC_BTN_SD1_UNMOUNT = 1343,
        IDC_BTN_SD2_FORMAT = 1344,
        IDC_BTN_SD2_UNMOUNT = 1345,
        IDC_BTN_SD3_FORMAT = 1285,
        IDC_BTN_SD3_UNMOUNT = 1346,
    };
    enum { kTimerFirmware = 100, kTimerUpload = 200, kTimerDownload = 300, kTimerStorage = 400, kTimerReboot = 500 };
    // A restarted device that comes back without dropping its log-in sends no
    // version by itself: it is asked, from the second tick on, every tick; a
    // row still restarting after the last tick shows the restart failed.
    static constexpr int kRebootPollMs = 5000;
    static constexpr int kRebootFirstAsk = 2;
    static constexpr int kRebootLastTick = 60;
    static constexpr int kPollMs = 1000;
    static constexpr int kStorageTimeoutMs = 300000;
    // An empty version is asked for again at most this often in a row.
    static constexpr int kVersionRetries = 3;
    // Text id of the question asked before a factory reset.
    static constexpr unsigned kResetQuestion = 1651;
    // Row texts of a device that refused a restart or a clock setting.
    static constexpr unsigned kRebootRefused = 1700;
    static constexpr unsigned kTimeRefused = 1701;

    // What a row's last operation is doing; the status text only shows it.
    enum class RowState { Idle, FirmwareUpload, Upgrading, ConfigUpload, ConfigDownload, Rebooting };

    explicit CSettingMaintDlg(CWnd* pParent = nullptr);
    ~CSettingMaintDlg() override;

    // Entry points of the main window and the device pages.
    void ShowDeviceInfo(DeviceInfo* device);
    void RemoveDeviceRow(const char* ip);
    void UpdateDeviceName(const DeviceInfo* device);
    int FindRowByIp(const char* ip) const;

    // The time request for the computer's clock now.
    static std::string TimeRequestXml();
    // 720 minus the standard bias of the local time zone, in minutes.
    static long TimeZoneValue();
    // "sd1", "sd2", "usb" request text of a storage command.
    static std::string StorageRequestXml(const char* devName);
    // True for versions that mark a V4 device: "V4…" or "v4…".
    static bool IsV4Version(const std::string& version);

    void OnBnClickedBtnUpgrade();
    void OnBnClickedBtnUploadCnf();
    void OnBnClickedBtnDownload();
    void OnBnClickedBtnRestart();
    void OnBnClickedBtnReset();
    void OnBnClickedBtnSetTime();
    void OnBnClickedBtnSd1Format();
    void OnBnClickedBtnSd1Uninstall();
    void OnBnClickedBtnSd2Format();
    void OnBnClickedBtnSd2Uninstall();
    void OnBnClickedBtnSd3Format();
    void OnBnClickedBtnSd3Uninstall();
    void OnBnClickedBtnSelectAll();
    void OnBnClickedBtnInvert();
    void OnBnClickedBtnBrowseFirmware();
    void OnBnClickedBtnBrowseConfig();
    void OnBnClickedBtnBrowseFolder();

    LRESULT OnDevConfigResponse(WPARAM wParam, LPARAM lParam);
    LRESULT OnStorageFormatResult(WPARAM wParam, LPARAM lParam);
    LRESULT OnStorageUnmountResult(WPARAM wParam, LPARAM lParam);
    LRESULT OnDevTransferFailed(WPARAM wParam, LPARAM lParam);
    void OnTimer(UINT_PTR nIDEvent) override;

    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;

    // For tests and the manager.
    CReportCtrl* List() const { return m_pList; }
    CResMsgDlg* MsgDlg() const { return m_pMsgDlg; }
    RowState StateOf(const char* ip) const;
    int FirmwareBusy() const { return m_bFirmware; }
    int UploadBusy() const { return m_bUpload; }
    int DownloadBusy() const { return m_bDownload; }
    int FormatBusy() const { return m_bFormat; }
    int UnmountBusy() const { return m_bUnmount; }
    const std::string& CurrentIp() const { return m_curIp; }

protected:
    void CreateControls() override;
    void OnSize(UINT nType, int cx, int cy) override;
    void OnPaint() override;

private:
    DECLARE_MESSAGE_MAP()
    friend struct MaintPageAccess;  // tests set the busy flags

    // The first record with the address, read under the device list lock.
    struct DevRef {
        bool found = false;
        int32_t auxPtzId = 0;
        int online = 0;
        CAuxPtzCtrl* ctrl = nullptr;
        std::string name;
        std::string ip;
    };
    static DevRef RefOf(const DeviceInfo& d);
    static DevRef FindDev(const std::function<bool(const DeviceInfo&)>& match);
    static DevRef FindDevByIp(const std::string& ip);
    static DevRef FindOnlineByAuxPtzId(int32_t auxPtzId);
    // Rows whose device (the first record with the row's address) has this
    // session, in row order.
    std::vector<int> RowsOfSession(int32_t auxPtzId) const;
    DevRef CurrentDevice() const;
    static int Send(const DevRef& dev, int32_t code, const std::string& xml);

    void Layout(int W);
    void ShowMsgId(unsigned id);
    void ShowMsgText(const std::string& text);
    std::string RowIp(int row) const;
    void SetRowStatus(int row, const std::string& text, RowState state);
    void SetRowStatusId(int row, unsigned id, RowState state);
    void RecomputeFlags();

    void OnDispDevInfo(int32_t auxPtzId, int32_t code, const char* text);
    void OnDispStorageInfo(const char* text);
    void OnRestartDev(int32_t auxPtzId);
    void OnUpgradeAnswer(int32_t auxPtzId, bool ok);
    void OnCommandRefused(int32_t auxPtzId, unsigned textId);
    void AskVersionAgain(const DevRef& dev);
    void WatchReboot(int row);
    void PollReboots();
    void RequestStorage(const DevRef& dev);
    void ResetStorageArea();
    void SetStorageHeading(const std::string& name, unsigned suffixId);
    void EnableStorageButtons(bool on);
    void StorageCommand(int index, bool format);
    void StorageResult(bool format, int result);

    // Refusal of a batch operation while a transfer runs: the text to show,
    // 0 when free. firmwareText: 825 for transfers, 823 for the others.
    unsigned BusyRefusal(unsigned firmwareText) const;
    enum class Upload { Firmware, Config };
    void StartUploads(Upload kind);
    void PollUploads(Upload kind);
    void PollDownloads();

    int m_bInitialised = 0;
    int m_bFirmware = 0;
    int m_bUpload = 0;
    int m_bDownload = 0;
    int m_bFormat = 0;
    int m_bUnmount = 0;
    CResMsgDlg* m_pMsgDlg = nullptr;
    // The chosen device, kept by address and session so that a deleted
    // record is looked up again rather than read through a stale pointer.
    std::string m_curIp;
    int32_t m_curAuxPtzId = 0;
    std::string m_curName;
    CGdiManger m_gdi;
    CReportCtrl* m_pList = nullptr;
    QCheckBox* m_pAll = nullptr;
    QCheckBox* m_pInvert = nullptr;
    std::map<std::string, RowState> m_rowState;       // by address; SetRowState, DropRowState
    // Rows per kind of transfer under way, kept with m_rowState.
    enum class Busy : std::size_t { None, Firmware, Upload, Download, Count };
    static Busy BusyOf(RowState state);
    void SetRowState(const std::string& ip, RowState state);
    void DropRowState(const std::string& ip);
    std::array<int, std::size_t(Busy::Count)> m_busyRows{};
    // Each device's row, by address: every camera of a site answers the
    // version request, and each answer must not read every row's text.
    std::map<std::string, QTreeWidgetItem*> m_rowItems;
    std::map<int32_t, int> m_versionRetries;          // by AuxPtzId
    std::map<std::string, int> m_rebootTicks;         // by address, while restarting
};

