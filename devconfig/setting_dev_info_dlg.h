// The device and group page of the configuration manager: the group form,
// the device form with its source, type and access-mode reactions, and the
// add, delete and change of groups and devices (local, parent relay server,
// cloud, ONVIF), and the camera search in the lower half: found cameras
// listed, added in one go, their network settings changed.
#pragma once

#include "controls/device/camera_search.h"
#include "core/devinfo.h"
#include "platform/dialog.h"

#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class CResMsgDlg;
struct RemovedDevice;
namespace cloudlogin {
struct Reply;
}
class CGdipButton;
class CReportCtrl;
class CZizevaVEDCtrl;
class QComboBox;
class QLineEdit;
class QLabel;
class QGroupBox;
class QRadioButton;
class QCheckBox;

enum DevSourceMode { kDevSourceLocal = 0, kDevSourceP2P = 1, kDevSourceOnvif = 2 };

// One row of the search result list; the page owns it, the row's item data
// points to it.
struct SearchResult {
    IpcSearchInfo info;
    int32_t index;        // in its source's result list
    int32_t onvif;        // 1 found by ONVIF discovery
    char serviceAddr[256];
};

struct ReopenPaneItem {
    DeviceInfo dev;
    int nPane;
};

class CSettingDevInfoDlg : public CDialog {
public:
    enum {
        IDD = 145,
        // Device form.
        IDC_COMBO_GROUP = 1114,
        IDC_EDIT_DEVNAME = 1054,
        IDC_COMBO_DEVTYPE = 1286,
        IDC_EDIT_ADDR = 1049,
        IDC_EDIT_VIDEOPORT = 1051,
        IDC_EDIT_PTZPORT = 1053,
        IDC_EDIT_PTZADDR = 1055,
        IDC_EDIT_LOGIN = 1050,
        IDC_EDIT_PSW = 1052,
        IDC_COMBO_VISITMOD = 1116,
        IDC_COMBO_PROTOCOL = 1117,
        IDC_COMBO_STREAM = 1115,
        IDC_RADIO_LOCAL = 1397,
        IDC_RADIO_P2P = 1398,
        IDC_RADIO_ONVIF = 1399,
        IDC_STATIC_SOURCE = 1396,
        IDC_STATIC_NOTE = 1140,
        IDC_STATIC_GROUP = 1125,
        IDC_STATIC_DEVNAME = 1126,
        IDC_STATIC_PROTOCOL = 1127,
        IDC_STATIC_STREAM = 1128,
        IDC_STATIC_VISITMOD = 1129,
        IDC_STATIC_ADDR = 1130,
        IDC_STATIC_VIDEOPORT = 1131,
        IDC_STATIC_PTZPORT = 1132,
        IDC_STATIC_LOGIN = 1133,
        IDC_STATIC_PSW = 1134,
        IDC_STATIC_PTZADDR = 1147,
        IDC_STATIC_DEVTYPE = 1285,
        // Group form.
        IDC_STATIC_GROUPNAME = 1097,
        IDC_EDIT_GROUPNAME = 1099,
        IDC_BTN_GROUP_ADD = 1082,
        IDC_BTN_GROUP_DEL = 1081,
        IDC_BTN_GROUP_MODIFY = 1080,
        IDC_FRAME_TOP = 1107,
        IDC_FRAME_BOTTOM = 1110,
        IDC_STATIC_GROUPCFG = 1275,
        IDC_STATIC_CFGINFO = 1276,
        // Device buttons.
        IDC_BTN_DEV_ADD = 1121,
        IDC_BTN_DEV_DEL = 1119,
        IDC_BTN_DEV_MODIFY = 1120,
        // Search area.
        IDC_LIST_RESULT = 1124,
        IDC_BTN_SEARCH = 1122,
        IDC_BTN_BATCH_ADD = 1123,
        IDC_BTN_BATCH_ADDR = 1468,
        IDC_BTN_MODIFY_CAMERA = 1118,
        IDC_BTN_DEFAULT_CFG = 1148,
        IDC_BTN_AUTO_GAIN = 1146,
        IDC_BTN_ONE_KEY_ADD = 1509,
        IDC_CHECK_ALL = 1299,
        IDC_CHECK_INVERT = 1300,
        IDC_STATIC_COUNT = 1301,
        IDC_STATIC_IP = 1135,
        IDC_STATIC_MASK = 1136,
        IDC_STATIC_GATEWAY = 1137,
        IDC_STATIC_DNS1 = 1138,
        IDC_STATIC_DNS2 = 1139,
        IDC_EDIT_IP = 1141,
        IDC_EDIT_MASK = 1142,
        IDC_EDIT_GATEWAY = 1143,
        IDC_EDIT_DNS1 = 1144,
        IDC_EDIT_DNS2 = 1145,
        IDC_STATIC_DEVNUM = 1279,
        IDC_STATIC_SEARCH_PROTO = 1506,
        IDC_CHECK_PRIVATE = 1507,
        IDC_CHECK_ONVIF = 1508,
        // Platform-add panel (never shown).
        IDC_STATIC_PLT = 1389,
        IDC_STATIC_PLT_DOMAIN = 1390,
        IDC_EDIT_PLT_DOMAIN = 1048,
        IDC_STATIC_PLT_USER = 1393,
        IDC_STATIC_PLT_PSW = 1394,
        IDC_EDIT_PLT_USER = 1058,
        IDC_EDIT_PLT_PSW = 1059,
        IDC_BTN_PLT_ADD = 1380,
        IDC_STATIC_PLT_NOTE = 1280,
    };
    enum { TIMER_REOPEN_PANES = 201, kReopenDelayMs = 4000, TIMER_SEARCH = 100, kSearchPollMs = 3000 };

    explicit CSettingDevInfoDlg(CWnd* pParent = nullptr);
    ~CSettingDevInfoDlg() override;

    BOOL OnInitDialog() override;
    void InitSearchResultList();
    void FillGroupCombo();
    void DisplayDevInfo(const DeviceInfo* dev);
    void DisplayGroupInfo(const DevGroupInfo* group);
    void DisplayVssInfo(const char* name);
    void ClearDevInfo();
    void GetDefaultGroupName(char* out);

    void OnBnClickedBtnGroupAdd();
    void OnBnClickedBtnGroupDel();
    void OnBnClickedBtnGroupModify();
    void OnBnClickedBtnDevAdd();
    void OnBnClickedBtnDevDel();
    void OnBnClickedBtnDevModify();

    void OnBnClickedRadioLocal();
    void OnBnClickedRadioP2P();
    void OnBnClickedRadioOnvif();
    void OnCbnSelchangeDevType();
    void OnCbnSelchangeVisitMode();

    int AddCloudDevice(int reAdd);
    int AddOnvifDevice();
    void DeleteCloudDevice(const char* devId, int report);
    int SaveVssInfo();
    int FindWatchPane(const DeviceInfo* row);
    void RenameInRecSchemes(const DeviceInfo* row);
    // Starts the ONVIF service-address query of the row on its own thread;
    // -1 for null. The thread is joined when the page goes.
    int QueryOnvifServiceAddr(const DeviceInfo* dev);
    // Waits for the service-address queries started so far.
    void JoinOnvifQueries();
    // Camera search.
    void OnBnClickedBtnIpcSearch();
    void OnBeginSearch();
    void OnStopSearch();
    void UpdateSearchResults();
    void UpdateOnvifSearchResults();
    void ClearSearchResults();
    void OnNMClickSearchList(NMHDR* pNMHDR, LRESULT* pResult);
    void OnBnClickedCheckAll();
    void OnBnClickedCheckInvert();
    int FindOnvifRowByIp(const char* ip) const;
    int FindPrivateRowByIp(const char* ip) const;
    // Batch add of the checked rows, and the one-key add.
    void OnBnClickedBtnIpcAdd();
    int AddOnvifSearchDevice(const SearchResult* row);
    int IsIpAddrUsed(const char* ip) const;
    void OnBnClickedBtnOneKeyAdd();
    // Camera network tools.
    void OnBnClickedBtnIpcRestore();
    void OnBnClickedBtnIpcModify();
    void OnBnClickedBtnAutoObtain();
    void OnBnClickedBtnBatchModifyIp();
    // Mask and gateway/IP agreement of the address change (IP not ending in
    // 255); false on a text that is not four numbers.
    static bool SameNetwork(const std::string& ip, const std::string& mask, const std::string& gateway);

    bool IsSearching() const { return m_bSearching != 0; }
    const SearchResult* CurrentSearchRow() const { return m_pCurSearch; }
    const std::list<SearchResult*>& PickedRows() const { return m_lstPicked; }
    CZizevaVEDCtrl* SearchCtrl() const { return m_pSearchCtrl; }
    CReportCtrl* ResultList() const { return m_pResultList; }
    // Tests replace the prompts: the credentials of a found camera (IDOK or
    // IDCANCEL) and the ONVIF credentials; the batch address change.
    std::function<int(const char* addr, char* user, char* password)> m_promptLogin;
    std::function<int()> m_promptAuth;
    // The batch address change returns how many cameras it changed.
    std::function<int(std::list<DeviceInfo>&)> m_runModifyIp;

    // The cloud service's port (80) and the domain appended to a device id
    // typed without one (an installation setting: QELM2_CLOUD_DOMAIN, else
    // the account server of the login).
    void SetCloudServicePort(int port) { m_nCloudPort = port; }
    static std::string CloudServiceDomain();

    int GetDevSource() const { return m_nDevSource; }
    const DeviceInfo& ShownDevice() const { return m_DevInfo; }
    const DevGroupInfo& ShownGroup() const { return m_GroupInfo; }
    CResMsgDlg* MsgDlg() const { return m_pMsgDlg; }
    const std::list<ReopenPaneItem>& ReopenPanes() const { return m_lstReopenPane; }

protected:
    void CreateControls() override;
    void OnTimer(UINT_PTR nIDEvent) override;
    void OnSize(UINT nType, int cx, int cy) override;
    void OnPaint() override;
    void OnShowWindow(BOOL bShow, UINT nStatus) override;

public:
    BOOL PreTranslateMessage(MSG* pMsg) override;

private:
    DECLARE_MESSAGE_MAP()

    // Layout (setting_dev_info_layout.cpp).
    // Each column's label and field places, and its fields' width: the
    // common one, or what the column's widest combo choice needs.
    struct FormColumns {
        int labelX[3] = {}, fieldX[3] = {};
        int fieldW[3] = {};
    };
    int WidthFor(UINT id, std::initializer_list<unsigned> otherTexts) const;
    // The width a combo box needs to show each of its items, and these texts, whole once chosen.
    int ComboWidthFor(UINT id, std::initializer_list<unsigned> otherTexts) const;
    void Place(UINT id, int x, int y, int w, int h);
    FormColumns ColumnsFor(int cx) const;
    void PlaceDeviceForm(const FormColumns& cols, int cx);
    int PlaceButtonRow(std::initializer_list<UINT> ids, int x, int y);
    int PlaceSearchTools(const FormColumns& cols, int cx, int y1);
    int PlaceSearchRow(int cx, int toolY);

    void ShowMsg(unsigned id);
    void ShowText(const std::string& text);
    std::string Text(UINT id) const;
    int ComboIndex(UINT id) const;
    std::string ComboText(UINT id) const;
    void FillCombo(UINT id, const std::vector<std::string>& items, int select);
    void Enable(UINT id, bool on);
    void SetAddrLabel(unsigned stringId);
    bool IsCloudLogin() const;
    void SelectGroupEntry(const char* name);

    // Local-device add and change share the row rules.
    struct FormValues {
        std::string group, name, addr, videoPort, ptzPort, ptzAddr, login, psw;
        int type = 1, visitMod = 0, protocol = 1, stream = 0;
        // An ONVIF camera typed as "address:port": addr holds the address,
        // these its device service's port (0 when none or 80) and address.
        int onvifPort = 0;
        std::string onvifService;
    };
    FormValues ReadForm() const;
    void FillRowFromForm(DeviceInfo& d, const FormValues& f, bool pswIsStored) const;
    void RegisterRow(DeviceInfo& d, const char* caller, bool timeSync);
    void AddRelayServer(const FormValues& f);
    void DeleteRelayServer(const FormValues& f);
    void ModifyInPlace(const FormValues& f);
    // A change of how a device is reached: its rows go and new ones take
    // their places in the list and the plans.
    void ModifyReRegister(const FormValues& f);
    void ModifyRelayServer(const FormValues& f);
    // The refusals of a re-registration, each with its message; the
    // password to store when none.
    bool CheckReRegister(const FormValues& f, std::string* psw);
    // A pane that showed one of the old rows: the row's place among the
    // device's rows, so the pane reopens on the new row in that place.
    struct WatchedOldRow {
        int pane;
        std::size_t ordinal;
        DeviceInfo old;
    };
    // Under g_csDevList: the device's rows stopped and torn down (panes
    // noted in WATCHED); where the new rows go.
    std::list<DeviceInfo>::iterator TakeOutOldRows(std::vector<RemovedDevice>* gone, std::vector<WatchedOldRow>* watched,
                                                   bool* removed);
    // The panes reopen on the device as it now is: the new row's ports,
    // log-in and stream choice, not the old row's.
    void NoteReopenPanes(const std::vector<WatchedOldRow>& watched, const std::vector<DeviceInfo*>& added);
    DeviceInfo BaseRowFromForm(const FormValues& f, const std::string& psw) const;
    std::vector<DeviceInfo*> InsertReRegistered(const DeviceInfo& base, const FormValues& f,
                                                std::list<DeviceInfo>::iterator at);
    void RegisterChangedOnvifCamera(DeviceInfo& row, const FormValues& f);
    std::string StoredPasswordFor(const FormValues& f, const DeviceInfo& old) const;
    // An ONVIF camera is reached elsewhere or with another log-in.
    static bool OnvifReachChanged(const FormValues& f, const DeviceInfo& old);
    // Address and port fields the form's type and source make addresses and
    // ports (a decoder's may stay empty); on a bad one, a message naming the
    // field, which gets the focus.
    bool CheckAddressAndPorts(const FormValues& f, bool decoder);
    // A name longer than the form's 64 characters: refused with a message
    // rather than cut where the operator cannot see it.
    static constexpr int kMaxNameChars = 64;
    static constexpr unsigned kStrTooLong = 1592;
    bool CheckNameLength(const std::string& name);
    void RefuseField(UINT field, UINT label, unsigned stringId);

    // The add and delete paths offer rows to the default plan only while the
    // recording page exists and made the plan in this run.
    void OfferToDefaultPlan(const DeviceInfo& d);
    void EnsureDefaultPlan();

    // The cloud add's steps: the form (0, or the refusal's code), the
    // service's reply (0 when it gives rows to add), one row listed.
    struct CloudForm {
        std::string group, domain, login, psw, devId, host;
    };
    int ReadCloudForm(CloudForm* form);
    int AskCloudService(const CloudForm& form, int reAdd, cloudlogin::Reply* reply);
    void ListCloudRow(DeviceInfo& d, const CloudForm& form);

    // The batch add's steps.
    // A picked row of the private search added: present already (or
    // moved: the old rows go to removed), skipped at the prompt, added.
    enum class BatchAdd { Present, Skipped, Added, Decoder };
    BatchAdd AddPrivateSearchDevice(const SearchResult& row, const std::string& group,
                                    std::vector<RemovedDevice>* removed);
    bool IsPresentOrMoved(const std::string& serial, const std::string& ip, std::vector<RemovedDevice>* removed);
    // The credentials of a camera that has no default ones; false when the
    // operator cancels or they do not fit the record.
    bool AskSearchLogin(const std::string& ip, std::string* user, std::string* password);
    void RegisterSearchRow(DeviceInfo& r, bool decoder);
    void EnsureDecoderGroup();

    CResMsgDlg* m_pMsgDlg = nullptr;
    DevGroupInfo m_GroupInfo{};
    DeviceInfo m_DevInfo{};
    CZizevaVEDCtrl* m_pSearchCtrl = nullptr;
    int m_nDevSource = kDevSourceLocal;
    std::list<ReopenPaneItem> m_lstReopenPane;
    int m_nCloudPort = 80;
    bool m_bLaidOut = false;
    std::vector<std::thread> m_onvifQueries;
    CReportCtrl* m_pResultList = nullptr;
    std::vector<CGdipButton*> m_buttons;

    // Camera search.
    SearchResult* RowRecord(int item) const;
    void WriteRowCells(int item, SearchResult* r);
    void ReplaceRowRecord(SearchResult* old, SearchResult* repl);
    void OnTimerSearch();
    int m_bSearching = 0;
    int m_nPrivateRead = 0;
    int m_nOnvifRead = 0;
    SearchResult* m_pCurSearch = nullptr;
    int m_nCurSearchIndex = 0;
    std::list<SearchResult*> m_lstPicked;
    std::vector<std::unique_ptr<SearchResult>> m_searchRows;
};
