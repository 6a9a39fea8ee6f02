// Adding devices: local rows, parent relay servers and VssInfo.xml, cloud
// devices from the service's description, ONVIF cameras and their
// service-address query.
#include "devconfig/dev_form_checks.h"
#include "core/dev_index.h"
#include "devconfig/devcfg_pages.h"
#include "devconfig/setting_dev_info_dlg.h"

#include "core/cloud_client.h"
#include "core/config_store.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "devices/dev_teardown.h"
#include "devices/first_run.h"
#include "devices/dev_tree.h"
#include "devices/device_access.h"
#include "devices/device_services.h"
#include "mainwnd/cloud_login.h"
#include "mainwnd/login_globals.h"
#include "controls/device/device_control.h"
#include "media/control_wrappers.h"
#include "media/rtsp_events.h"
#include "platform/msgbox.h"
#include "platform/netguard.h"
#include "platform/text.h"
#include "res/strings.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QMetaObject>

#include <arpa/inet.h>
#include <netdb.h>
#include <tinyxml.h>

#include <cstdlib>
#include <cstring>

namespace {

// A text of nothing but blanks needs the npos check, since substr would throw on npos as a start
// position.
std::string Trim(const std::string& s)
{
    const std::size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return {};
    const std::size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

bool HasHash(const std::string& s)
{
    return s.find('#') != std::string::npos;
}

std::string Digest(const std::string& text)
{
    // An MD5 digest is 32 hex digits, plus the terminating zero.
    char md5[33];
    Md5HexUpper(text.c_str(), md5);
    return md5;
}

bool IsDotted(const std::string& s)
{
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// The first IPv4 address of a host name, "" when it does not resolve.
std::string Resolve(const std::string& host)
{
    // An address already in dotted form skips both the host check and the lookup.
    if (IsDotted(host))
        return host;
    // In loopback mode no name but "localhost" is looked up.
    if (!qelm::NetAllowedHost(host.c_str(), "CSettingDevInfoDlg::OnBnClickedBtnDevAdd()"))
        return {};
    // Asking for AF_INET alone keeps IPv6 results out, which is what allows ai_addr to be read as
    // a sockaddr_in below.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    // The address lies in network byte order, so its bytes print from left to right as they stand
    // in memory.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    // sin and b point into this result, so it is freed only after the text has been formatted.
    freeaddrinfo(res);
    return text;
}

} // namespace

// The environment variable wins when it is set and not empty. ReadCloudForm appends the result to
// a device domain typed without a dot.
std::string CSettingDevInfoDlg::CloudServiceDomain()
{
    if (const char* env = std::getenv("QELM2_CLOUD_DOMAIN"); env && *env)
        return env;
    return g_szCloudServer;
}

CSettingDevInfoDlg::FormValues CSettingDevInfoDlg::ReadForm() const
{
    FormValues f;
    f.group = ComboText(IDC_COMBO_GROUP);
    f.name = Text(IDC_EDIT_DEVNAME);
    f.addr = Text(IDC_EDIT_ADDR);
    f.videoPort = Text(IDC_EDIT_VIDEOPORT);
    f.ptzPort = Text(IDC_EDIT_PTZPORT);
    f.ptzAddr = Text(IDC_EDIT_PTZADDR);
    f.login = Text(IDC_EDIT_LOGIN);
    f.psw = Text(IDC_EDIT_PSW);
    f.type = ComboIndex(IDC_COMBO_DEVTYPE);
    f.visitMod = ComboIndex(IDC_COMBO_VISITMOD);
    f.protocol = ComboIndex(IDC_COMBO_PROTOCOL);
    f.stream = ComboIndex(IDC_COMBO_STREAM);
    // For an ONVIF camera the typed text is split. A port of 8080 gives the bare address, a
    // service URL and onvifPort 8080; a port of 80 gives the URL too, but onvifPort 0. When the
    // split fails, addr stays as typed and CheckAddressAndPorts refuses it.
    std::string host;
    int port = 0;
    if (m_nDevSource == kDevSourceOnvif && devform::SplitOnvifAddress(f.addr, &host, &port)) {
        f.addr = host;
        if (port)
            f.onvifService = devform::OnvifServiceUrl(host, port);
        f.onvifPort = devform::OnvifFieldPort(host, f.onvifService);
    }
    return f;
}

bool CSettingDevInfoDlg::CheckNameLength(const std::string& name)
{
    // QString counts UTF-16 units and not bytes: ten Chinese characters take 30 bytes in UTF-8 but
    // usually count as ten here.
    if (QString::fromStdString(name).size() <= kMaxNameChars)
        return true;
    RefuseField(IDC_EDIT_DEVNAME, IDC_STATIC_DEVNAME, kStrTooLong);
    return false;
}

// Goes through name, address, video port and PTZ port in that order and stops at the first bad
// one. RefuseField has then told the user and moved the focus, so the caller just returns on
// false.
bool CSettingDevInfoDlg::CheckAddressAndPorts(const FormValues& f, bool decoder)
{
    if (!CheckNameLength(f.name))
        return false;
    // The field holds an IP address or a host name; an ONVIF camera is
    // matched by its IP, and in NAT mode the field is the serial number.
    const bool dotted = f.addr.find_first_not_of("0123456789.") == std::string::npos;
    if (m_nDevSource == kDevSourceOnvif) {
        if (!devform::IsIPv4Address(f.addr)) { // ReadForm took a port off already
            RefuseField(IDC_EDIT_ADDR, IDC_STATIC_ADDR, 1571);
            return false;
        }
    } else if (f.type == 3 || f.visitMod != 2) {
        // Neither check accepts four numbers ending in 256: it is no IPv4 address, and a last
        // label of digits is no host name. Such a typing slip is refused here instead of being
        // looked up as a name.
        if (!devform::IsIPv4Address(f.addr) && !devform::IsHostName(f.addr)) {
            // Only digits and dots: meant as an address, so say how one looks.
            RefuseField(IDC_EDIT_ADDR, IDC_STATIC_ADDR, dotted && f.type != 3 ? 1571 : 1572);
            return false;
        }
    }
    if (m_nDevSource == kDevSourceOnvif)
        return true; // no port fields
    // A decoder has no video port; a parent relay server no PTZ port.
    if ((!decoder || !f.videoPort.empty()) && !devform::IsPortNumber(f.videoPort)) {
        RefuseField(IDC_EDIT_VIDEOPORT, IDC_STATIC_VIDEOPORT, 1573);
        return false;
    }
    // A decoder may leave the port empty, but one that is typed must still be valid.
    if (f.type != 3 && (!decoder || !f.ptzPort.empty()) && !devform::IsPortNumber(f.ptzPort)) {
        RefuseField(IDC_EDIT_PTZPORT, IDC_STATIC_PTZPORT, 1573);
        return false;
    }
    return true;
}

// Tells the user which field is wrong: the label's text replaces the first "%s" of the message,
// and the focus goes to the field. A message without "%s" is shown as it is.
void CSettingDevInfoDlg::RefuseField(UINT field, UINT label, unsigned stringId)
{
    // The label as shown, without its colon (full-width in Chinese).
    std::string name = Trim(Text(label));
    // The full-width colon takes three bytes in UTF-8, so it is compared and cut as a string of
    // three, not as one character.
    if (!name.empty() && name.back() == ':')
        name.pop_back();
    else if (name.size() >= 3 && name.compare(name.size() - 3, 3, "\xEF\xBC\x9A") == 0)
        name.resize(name.size() - 3);
    std::string text = LoadResString(stringId);
    const std::size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, name);
    ShowText(text);
    if (QWidget* w = GetDlgItem(field))
        w->setFocus();
}

// The fields every local row takes from the form. pswIsStored: the password
// field still shows the stored value, which is kept as it is.
void CSettingDevInfoDlg::FillRowFromForm(DeviceInfo& d, const FormValues& f, bool pswIsStored) const
{
    // A local row has no id of its own, so the name serves as both DevId and DevName.
    qelm::CopyBounded(d.DevId, sizeof d.DevId, f.name);
    qelm::CopyBounded(d.DevName, sizeof d.DevName, f.name);
    qelm::CopyBounded(d.GroupName, sizeof d.GroupName, f.group);
    qelm::CopyBounded(d.IPAddr, sizeof d.IPAddr, f.addr);
    // In mode 2 the address field holds the serial number. It goes into DevSN as well as IPAddr,
    // and RegisterRow later passes the IPAddr copy on.
    if (f.visitMod == 2)
        qelm::CopyBounded(d.DevSN, sizeof d.DevSN, f.addr);
    qelm::CopyBounded(d.LoginName, sizeof d.LoginName, f.login);
    // The digest is stored only for a newly typed password with a vendor number set. Digesting a
    // stored value again would change it.
    if (pswIsStored || !g_szVendorNumber[0])
        qelm::CopyBounded(d.LoginPsw, sizeof d.LoginPsw, f.psw);
    else
        qelm::CopyBounded(d.LoginPsw, sizeof d.LoginPsw, Digest(f.psw));
    // atoi turns an empty field into 0, which is what a decoder without a video port gets.
    d.VideoPort = std::atoi(f.videoPort.c_str());
    d.PtzPort = std::atoi(f.ptzPort.c_str());
    d.PtzAddr = std::atoi(f.ptzAddr.c_str());
    d.RtpOverRtsp = f.protocol;
    d.VisitMod = f.visitMod;
    // List position 5 is stored as type 4 with DovraNvr set to 1, while position 4 has DovraNvr 0.
    // Code that must tell the two apart has to look at both fields.
    d.DevType = f.type == 5 ? 4 : f.type;
    d.DovraNvr = f.type == 5 ? 1 : 0;
    const char* res = f.stream == 0 ? "cif" : "";
    qelm::CopyBounded(d.Resolution, sizeof d.Resolution, res);
    qelm::CopyBounded(d.DefRes, sizeof d.DefRes, res);
    // Needs DevType and PtzPort, so it stands after both have been set.
    if (d.DevType == kDevTypeNvr)
        d.CfgPort = d.PtzPort;
}

// Hooks a row up to its sinks and to the device control, and writes the resulting AuxPtzId into d.
// Call it before the row is copied into a list, or the listed copy lacks the id. Without
// g_pAuxPtzCtrl the id stays as it came.
void CSettingDevInfoDlg::RegisterRow(DeviceInfo& d, const char* caller, bool timeSync)
{
    GiveDeviceSinks(d, false);
    if (g_pAuxPtzCtrl)
        d.AuxPtzId = d.VisitMod == 2 ? g_pAuxPtzCtrl->AddDeviceEx(d.IPAddr, static_cast<uint16_t>(d.PtzPort),
                                                                    d.LoginName, d.LoginPsw)
                                     : g_pAuxPtzCtrl->AddDevice(d.IPAddr, d.PtzPort, d.LoginName, d.LoginPsw);
    GiveDeviceControlStream(g_pAuxPtzCtrl, d);
    // The time settings are addressed by AuxPtzId, so they can only follow the AddDevice call that
    // supplies it.
    if (timeSync && g_pAuxPtzCtrl) {
        const DispInfoSetting& cfg = g_DispInfoSetting;
        g_pAuxPtzCtrl->SetTimeSync(d.AuxPtzId, cfg.SyncTimeEnable, cfg.SyncTimeDiff, cfg.SyncTimeInterval);
    }
    // The password stays out of the log.
    // text as the system gives it
    WriteLog(kLogInfo, "%s:Add a device channel, AuxPtzId=%ld, ip=%s, port=%d, name=%s", caller,
             static_cast<long>(d.AuxPtzId), d.IPAddr, d.PtzPort, d.LoginName);
}

// Passes the device on only when the recording page exists and the default plan was created during
// this run. With no pages registered the first question already answers false.
void CSettingDevInfoDlg::OfferToDefaultPlan(const DeviceInfo& d)
{
    IDevCfgPages* pages = DevCfgPages();
    if (pages->HasRecordPage() && pages->DefaultSchemeCreated())
        pages->AddDeviceToDefaultStrategy(d);
}

// Asks only for the recording page, not whether the plan is new. The add paths call it after
// SaveDevInfo, when the new rows are already listed.
void CSettingDevInfoDlg::EnsureDefaultPlan()
{
    IDevCfgPages* pages = DevCfgPages();
    if (pages->HasRecordPage())
        pages->EnsureDefaultStrategy();
}

// ONVIF and cloud sources go to their own methods. For the rest the form is read and checked,
// duplicates are looked for, and the new rows are registered before they enter g_lstDevInfo. Type
// 3 leaves for AddRelayServer and gets no row in that list.
void CSettingDevInfoDlg::OnBnClickedBtnDevAdd()
{
    if (m_nDevSource == kDevSourceOnvif) {
        AddOnvifDevice();
        return;
    }
    if (m_nDevSource == kDevSourceP2P) {
        if (AddCloudDevice(0) == 0)
            CloudPostPhonePv();
        return;
    }
    const FormValues f = ReadForm();
    // A login or password longer than its record field would be cut and
    // then refused by the device.
    const bool tooLong = f.login.size() >= sizeof(DeviceInfo::LoginName) ||
                         (!g_szVendorNumber[0] && f.psw.size() >= sizeof(DeviceInfo::LoginPsw));
    // With a vendor number set, tooLong ignores the password's length, because the record then
    // takes its digest, which is 32 characters for any input.
    if (f.group.empty() || f.name.empty() || f.addr.empty() || f.login.empty() || f.addr.size() >= 260 || tooLong)
        return ShowMsg(607); // "Incomplete device information!"
    // Types 2 and 3 pass here with empty ports; CheckAddressAndPorts then decides which port each
    // of them still needs.
    if (f.type != 2 && f.type != 3 && (f.videoPort.empty() || f.ptzPort.empty()))
        return ShowMsg(607); // "Incomplete device information!"
    if (HasHash(f.name) || HasHash(f.addr) || HasHash(f.login))
        return ShowMsg(630); // "can not contain # character"
    if (!CheckAddressAndPorts(f, f.type == 2))
        return;
    {
        const int vp = std::atoi(f.videoPort.c_str());
        const int pp = std::atoi(f.ptzPort.c_str());
        qelm::CsLock lock(g_csDevList);
        // An equal name alone makes a duplicate, but an equal address does so only when both ports
        // match too. Several devices behind one address can therefore be listed.
        for (const DeviceInfo& d : g_lstDevInfo)
            if (f.name == d.DevName || (f.addr == d.IPAddr && d.VideoPort == vp && d.PtzPort == pp))
                return ShowMsg(608); // "The device already exist!"
    }
    if (f.type == 3) {
        AddRelayServer(f);
        return;
    }

    DeviceInfo d{};
    // The false says that the password was just typed, so it is digested when a vendor number is
    // set.
    FillRowFromForm(d, f, false);
    const char* caller = "CSettingDevInfoDlg::OnBnClickedBtnDevAdd()";
    std::list<DeviceInfo> rows;
    if (d.DevType == kDevTypeVideoServer) {
        // A video server becomes one row per stream. Each row is registered by itself and copied
        // into rows afterwards, so that the copy carries its own AuxPtzId.
        for (int k = 0; k < kVideoServerStreams; ++k) {
            DeviceInfo row = VideoServerStreamRow(d, k);
            row.DefRes[0] = 0;
            RegisterRow(row, caller, false);
            rows.push_back(row);
        }
    } else if (d.DevType == kDevTypeDecoder) {
        // A decoder does not go through RegisterRow: it gets its control pointers and an AuxPtzId
        // here, but no time sync and no control stream.
        d.pAuxPtzCtrl = g_pAuxPtzCtrl;
        d.pAuxPTZEvents = g_pAuxPTZEvents;
        if (g_pAuxPtzCtrl)
            d.AuxPtzId = g_pAuxPtzCtrl->AddDevice(d.IPAddr, d.PtzPort, d.LoginName, d.LoginPsw);
        // text as the system gives it
        WriteLog(kLogInfo, "%s:Add a device channel, DevName=%s, AuxPtzId=%ld, ip=%s, port=%d, name=%s", caller, d.DevName,
                 static_cast<long>(d.AuxPtzId), d.IPAddr, d.PtzPort, d.LoginName);
        rows.push_back(d);
    } else {
        RegisterRow(d, caller, true);
        rows.push_back(d);
    }
    {
        // All rows go in under one lock, so another holder of the lock does not meet a video
        // server with only some of its streams.
        qelm::CsLock lock(g_csDevList);
        for (const DeviceInfo& row : rows)
            g_lstDevInfo.push_back(row);
        DevListChanged();
    }
    // Decoders are not offered to the recording plan. The offers are made from the local copies,
    // after the list lock has been released.
    if (d.DevType != kDevTypeDecoder)
        for (const DeviceInfo& row : rows)
            OfferToDefaultPlan(row);
    SaveDevInfo();
    EnsureDefaultPlan();
    DeviceServices()->ReloadDevTrees();
    ShowMsg(609); // "Add device success!"
    DeviceServices()->TsNotifyUpdateDeviceList();
}

// Checks for a duplicate, resolves the name, logs in and asks for the device list, in that order.
// The server is listed and saved only when all of this has worked, so a failure leaves both the
// list and the file as they were.
void CSettingDevInfoDlg::AddRelayServer(const FormValues& f)
{
    // The digest serves for the login and is also what the node stores; unlike with local rows,
    // the vendor number plays no part.
    const std::string digest = Digest(f.psw);
    const int port = std::atoi(f.videoPort.c_str());
    for (const Qelm2Node& s : g_lstRelayServer)
        if ((f.addr == s.IPAddr && s.nPort == port) || f.name == s.DevName)
            return ShowMsg(608); // "The device already exist!"
    // Only the login uses the resolved address. The node keeps the text as typed, so a host name
    // is saved as a name.
    const std::string resolved = Resolve(f.addr);
    if (resolved.empty())
        return ShowMsg(1066); // "Add Failed"
    const int login = TS_Login(resolved.c_str(), port, f.login.c_str(), digest.c_str());
    if (login == 0)
        return ShowMsg(1066); // "Add Failed"
    if (TS_InviteDeviceList(login) != 1) {
        // A server that will not send its list must not stay logged in unseen.
        TS_LoginOut(login);
        return ShowMsg(1066); // "Add Failed"
    }
    Qelm2Node node;
    node.LoginId = login;
    qelm::CopyBounded(node.DevName, 256, f.name);
    qelm::CopyBounded(node.IPAddr, 256, f.addr);
    node.nPort = port;
    qelm::CopyBounded(node.LoginName, 260, f.login);
    qelm::CopyBounded(node.Password, sizeof node.Password, digest);
    {
        std::lock_guard<std::recursive_mutex> lock(g_csRelayServer);
        g_lstRelayServer.push_back(node);
    }
    DeviceServices()->ForgetPendingRelayServer(node); // logged in now: no retry
    SaveVssInfo();
}

int CSettingDevInfoDlg::SaveVssInfo()
{
    qelm::cfg::SaveWithRoot(ConfigFilePath("VssInfo.xml"), "CSettingDevInfoDlg::SaveVssInfo()",
                            [](TiXmlElement* root) {
                                // Removes the servers saved before; without it each save would add
                                // the whole list to the file once more.
                                root->Clear();
                                // Servers whose login is being retried stay configured.
                                std::vector<Qelm2Node> all(g_lstRelayServer.begin(), g_lstRelayServer.end());
                                // A pending server is left out when a listed one has the same
                                // address and port, so that no server is written twice. The names
                                // are not compared.
                                for (const Qelm2Node& p : DeviceServices()->PendingRelayServers()) {
                                    bool listed = false;
                                    for (const Qelm2Node& s : g_lstRelayServer)
                                        listed = listed || (std::strcmp(s.IPAddr, p.IPAddr) == 0 && s.nPort == p.nPort);
                                    if (!listed)
                                        all.push_back(p);
                                }
                                for (const Qelm2Node& s : all) {
                                    // InsertEndChild puts a copy into the tree, so the element may
                                    // live on the stack and end with each pass.
                                    TiXmlElement e("Qelm2Node");
                                    e.SetAttribute("DevName", qelm::cfg::ToFileText(s.DevName));
                                    e.SetAttribute("IPAddr", qelm::cfg::ToFileText(s.IPAddr));
                                    e.SetAttribute("LoginName", qelm::cfg::ToFileText(s.LoginName));
                                    e.SetAttribute("Password", s.Password);
                                    e.SetAttribute("nPort", s.nPort);
                                    root->InsertEndChild(e);
                                }
                            });
    return 0;
}

// --- cloud devices ------------------------------------------------------------

int CSettingDevInfoDlg::AddCloudDevice(int reAdd)
{
    // Reads the form, looks for a listed device with the same id, asks the service and only then
    // touches the list. Results -1 to -5 come from the form, -6 means already added, -7 that the
    // service gave nothing usable. On any of them the list is unchanged.
    CloudForm form;
    if (const int rc = ReadCloudForm(&form); rc != 0)
        return rc;
    {
        bool present = false;
        {
            qelm::CsLock lock(g_csDevList);
            // A change may meet the device's own cloud rows, whose nPltDev is not 0, since they
            // are about to be replaced. A local row with the same id still blocks it.
            for (const DeviceInfo& d : g_lstDevInfo)
                if (form.devId == d.DevId && !(reAdd && d.nPltDev != 0))
                    present = true;
        }
        if (present) {
            const std::string title = LoadResString(1476); // "The device has already been added!"
            MessageBoxA(qelm::HandleOf(this), title.c_str(), g_strTitle.c_str(), MB_OK);
            return -6;
        }
    }
    // The service is asked with the list unlocked, so a slow answer does not hold up other users
    // of the list.
    cloudlogin::Reply reply;
    if (const int rc = AskCloudService(form, reAdd, &reply); rc != 0)
        return rc;
    // A change replaces the old rows only now that the service answered.
    if (reAdd)
        DeleteCloudDevice(form.devId.c_str(), 0);
    // Collects the rows with channel 0, which are the ones offered to the recording plan once the
    // list lock is released.
    std::vector<DeviceInfo> parents;
    {
        qelm::CsLock lock(g_csDevList);
        // Taken by value because ListCloudRow fills in the row; the copy kept in parents then has
        // the login and sinks too.
        for (DeviceInfo d : reply.devices) {
            ListCloudRow(d, form);
            if (d.CurNVRChannel == 0)
                parents.push_back(d);
        }
    }
    for (const DeviceInfo& d : parents)
        OfferToDefaultPlan(d);
    SaveDevInfo();
    EnsureDefaultPlan();
    DeviceServices()->ReloadDevTrees();
    // A change reports 614, a new device 609.
    ShowMsg(reAdd == 1 ? 614 : 609);
    return 0;
}

// Reads the cloud fields and splits the domain into device id and host. Any result but 0 means
// that the form cannot be used. Where a field is to blame, the focus is put there; a missing group
// returns -1 without moving it.
int CSettingDevInfoDlg::ReadCloudForm(CloudForm* form)
{
    form->group = ComboText(IDC_COMBO_GROUP);
    form->domain = Text(IDC_EDIT_ADDR);
    form->login = Trim(Text(IDC_EDIT_LOGIN));
    form->psw = Trim(Text(IDC_EDIT_PSW));
    if (form->group.empty())
        return -1;
    struct Need {
        bool missing;
        UINT field;
        int rc;
    };
    // Tested in this order, so the first empty field gets the focus and decides the result.
    for (const Need& n : {Need{form->domain.empty(), IDC_EDIT_ADDR, -2}, Need{form->login.empty(), IDC_EDIT_LOGIN, -3},
                          Need{form->psw.empty(), IDC_EDIT_PSW, -4}})
        if (n.missing) {
            GetDlgItem(n.field)->setFocus();
            return n.rc;
        }
    // A bare device name is completed with the service domain: "cam1" turns into "cam1." followed
    // by that domain. Text that already has a dot is taken as complete.
    if (form->domain.find('.') == std::string::npos)
        form->domain += "." + CloudServiceDomain();
    const std::size_t dot = form->domain.find('.');
    // A leading dot would leave the device id empty.
    if (dot == 0) {
        GetDlgItem(IDC_EDIT_ADDR)->setFocus();
        return -4;
    }
    // Cut at the first dot only: "cam1.a.b" gives the id "cam1" and the host "a.b".
    form->devId = form->domain.substr(0, dot);
    form->host = form->domain.substr(dot + 1);
    // Happens for "cam1.", which has its dot and so gets no service domain, or when the service
    // domain itself is empty.
    if (form->host.empty()) {
        GetDlgItem(IDC_EDIT_ADDR)->setFocus();
        return -5;
    }
    return 0;
}

// Returns 0 only for a reply that was parsed whole, reports no error, names at least one device
// and, for a new device, none already listed. The list is only consulted here; the rows are added
// by AddCloudDevice.
int CSettingDevInfoDlg::AskCloudService(const CloudForm& form, int reAdd, cloudlogin::Reply* reply)
{
    std::vector<char> body(static_cast<std::size_t>(kCloudRecvSize));
    int size = static_cast<int>(body.size());
    if (CloudGetDevInfo(form.host.c_str(), m_nCloudPort, form.devId.c_str(), form.login.c_str(), form.psw.c_str(),
                        body.data(), &size) != 0) {
        ShowMsg(1444); // "Add failed"
        return -7;
    }
    const bool whole = cloudlogin::ParseReply(body.data(), form.host, false, *reply);
    body.clear();
    if (!whole) {
        ShowMsg(1444); // a reply broken midway: none of its rows
        return -7;
    }
    if (reply->err != 0) {
        // Nothing of a refused reply is kept: all rows or none.
        if (reply->err == -8378952)
            // "Add failed", "wrong user name or password"
            ShowText(LoadResString(1444) + "," + LoadResString(1505) + "!");
        else
            ShowMsg(1444); // "Add failed"
        return -7;
    }
    // Looks the serial number up as well, since AddCloudDevice compared only the DevId. A change
    // skips this, because its old rows are still listed at this point.
    for (const DeviceInfo& d : reply->devices)
        if (d.CurNVRChannel == 0 && d.DevSN[0] && FindDevice(d.DevSN, 3) && !reAdd) {
            const std::string text = LoadResString(608); // "The device already exist!"
            MessageBoxA(qelm::HandleOf(this), text.c_str(), g_strTitle.c_str(), MB_OK);
            return -6;
        }
    // A reply without rows counts as a failure, so a change does not delete the old rows with
    // nothing to replace them.
    return reply->devices.empty() ? -7 : 0;
}

// Completes one row of the reply and appends it to g_lstDevInfo. The caller must hold g_csDevList.
// The reply's rows all get the login, password and group from the form.
void CSettingDevInfoDlg::ListCloudRow(DeviceInfo& d, const CloudForm& form)
{
    qelm::CopyBounded(d.LoginName, sizeof d.LoginName, form.login);
    qelm::CopyBounded(d.LoginPsw, sizeof d.LoginPsw, form.psw);
    qelm::CopyBounded(d.GroupName, sizeof d.GroupName, form.group);
    qelm::CopyBounded(d.DevDomainName, 256, form.domain);
    d.pAuxPtzCtrl = g_pAuxPtzCtrl;
    d.pAuxPTZEvents = g_pAuxPTZEvents;
    d.AuxPtzId = 0;
    // A channel row opens no login stream of its own: it is listed with P2pLoginId 0, and the code
    // below is for the device's own row.
    if (d.CurNVRChannel != 0) {
        d.P2pLoginId = 0;
        GiveDeviceSinks(d, false);
        g_lstDevInfo.push_back(d);
        DevListChanged();
        return;
    }
    d.Online = 0;
    GiveDeviceSinks(d, false);
    // The device's own row logs in through the cloud's stream service.
    std::string url;
    // The two addresses differ only in the "-0" that an NVR gets after the server list. Other
    // types leave url empty and open no stream.
    if (d.DevType == kDevTypeCamera)
        url = std::string("p2p://") + d.DevId + "@" + d.p2pSvr + "/mpeg4cif#" + d.p2pSvrList + "\r\nonlylogin=true";
    else if (d.DevType == kDevTypeNvr)
        url = std::string("p2p://") + d.DevId + "@" + d.p2pSvr + "/mpeg4cif#" + d.p2pSvrList + "-0\r\nonlylogin=true";
    if (!url.empty() && g_pRtspPullCtrl)
        d.P2pLoginId = g_pRtspPullCtrl->AddStream(url.c_str(), d.LoginName, d.LoginPsw, d.RtpOverRtsp);
    // text as the system gives it
    WriteLog(kLogInfo,
             "CSettingDevInfoDlg::OnBnClickedBtnIpcAdd():Add a device channel, DevName=%s, AuxPtzId=%ld, "
             "ip=%s, port=%d, name=%s",
             d.DevName, static_cast<long>(d.AuxPtzId), d.IPAddr, d.PtzPort, d.LoginName);
    // Comes after AddStream, because the list stores a copy and that copy must carry the
    // P2pLoginId.
    g_lstDevInfo.push_back(d);
    DevListChanged();
}

// Removes the cloud rows with this DevId; local rows, whose nPltDev is 0, stay. The removed
// records are gathered in gone under the lock and reported after it is released.
void CSettingDevInfoDlg::DeleteCloudDevice(const char* devId, int report)
{
    if (!devId)
        return;
    bool removed = false;
    std::vector<RemovedDevice> gone;
    {
        qelm::CsLock lock(g_csDevList);
        bool again = true;
        while (again) {
            again = false;
            for (auto it = g_lstDevInfo.begin(); it != g_lstDevInfo.end(); ++it) {
                if (std::strcmp(it->DevId, devId) != 0 || it->nPltDev == 0)
                    continue;
                // Video servers and NVRs can have several rows under one id, so the search runs
                // again until none is found; for other types one removal is enough. The type is
                // read before the row goes, and each search starts from the beginning because the
                // iterator's element has been removed.
                again = it->DevType == kDevTypeVideoServer || it->DevType == kDevTypeNvr;
                RemoveDeviceRecord(it, &gone, "CSettingDevInfoDlg::DeleteCloudDevice()");
                removed = true;
                break;
            }
        }
    }
    ReportRemovedDevices(gone);
    if (removed)
        DeviceServices()->ReloadDevTrees();
    // AddCloudDevice passes 0 when it replaces a device, as it saves the list and shows a message
    // itself afterwards.
    if (report == 0)
        return;
    if (removed) {
        SaveDevInfo();
        ShowMsg(610); // "Remove device success!"
    } else {
        ShowMsg(611); // "The device to be removed does not exist!"
    }
}

// --- ONVIF cameras --------------------------------------------------------------

int CSettingDevInfoDlg::AddOnvifDevice()
{
    // Returns -1 for input it refuses, -2 for a duplicate and 0 once the camera is listed. The 0
    // does not wait for the service address, which may still be on its way from
    // QueryOnvifServiceAddr.
    const std::string group = ComboText(IDC_COMBO_GROUP);
    const std::string name = Text(IDC_EDIT_DEVNAME);
    const std::string typed = Text(IDC_EDIT_ADDR);
    const std::string login = Text(IDC_EDIT_LOGIN);
    const std::string psw = Text(IDC_EDIT_PSW);
    std::string addr;
    int port = 0;
    if (group.empty() || name.empty() || typed.empty() || login.empty() ||
        login.size() >= sizeof(DeviceInfo::LoginName) || psw.size() >= sizeof(DeviceInfo::LoginPsw)) {
        ShowMsg(613); // "Incomplete device config information!"
        return -1;
    }
    if (!CheckNameLength(name))
        return -1;
    if (!devform::SplitOnvifAddress(typed, &addr, &port)) {
        RefuseField(IDC_EDIT_ADDR, IDC_STATIC_ADDR, 1571);
        return -1;
    }
    DeviceInfo d{};
    {
        // Held from the duplicate check to the push_back, so no other thread can list the same
        // camera in between, and the row count used for PtzAddr stays right.
        qelm::CsLock lock(g_csDevList);
        // Here the address alone makes a duplicate, whatever port was typed.
        for (const DeviceInfo& r : g_lstDevInfo)
            if (name == r.DevName || addr == r.IPAddr) {
                ShowMsg(608); // "The device already exist!"
                return -2;
            }
        qelm::CopyBounded(d.DevName, sizeof d.DevName, name);
        // The DevId of an ONVIF camera is its address, not its name as in FillRowFromForm.
        qelm::CopyBounded(d.DevId, sizeof d.DevId, addr);
        qelm::CopyBounded(d.IPAddr, sizeof d.IPAddr, addr);
        qelm::CopyBounded(d.GroupName, sizeof d.GroupName, group);
        qelm::CopyBounded(d.LoginName, sizeof d.LoginName, login);
        qelm::CopyBounded(d.LoginPsw, sizeof d.LoginPsw, psw);
        d.DevType = kDevTypeCamera;
        d.OnvifDev = 1;
        // A camera on a port of its own is reached there from the first call on.
        if (port)
            qelm::CopyBounded(d.OnvifSerAddr, sizeof d.OnvifSerAddr, devform::OnvifServiceUrl(addr, port));
        const int32_t one = 1;
        std::memcpy(d.SearchRecord + 160, &one, sizeof one);
        // The new row's position serves as PtzAddr: with 254 devices listed it is 255, and with
        // 255 listed the count of 256 is over the limit and gives 0.
        const std::size_t rows = g_lstDevInfo.size() + 1;
        d.PtzAddr = rows > 255 ? 0 : static_cast<int32_t>(rows);
        d.RtpOverRtsp = 1;
        qelm::CopyBounded(d.Resolution, sizeof d.Resolution, "cif");
        qelm::CopyBounded(d.DefRes, sizeof d.DefRes, "cif");
        // The sinks and the registration change d, so both must be done before push_back copies it
        // into the list.
        GiveDeviceSinks(d, true);
        // PTZ and maintenance reach the camera through the device control.
        RegisterOnvifCamera(g_pAuxPtzCtrl, d);
        // Time sync is set only for a camera that got a positive id.
        if (g_pAuxPtzCtrl && d.AuxPtzId > 0) {
            const DispInfoSetting& cfg = g_DispInfoSetting;
            g_pAuxPtzCtrl->SetTimeSync(d.AuxPtzId, cfg.SyncTimeEnable, cfg.SyncTimeDiff, cfg.SyncTimeInterval);
        }
        g_lstDevInfo.push_back(d);
        DevListChanged();
    }
    SaveDevInfo();
    DeviceServices()->ReloadDevTrees();
    ShowMsg(609); // "Add device success!"
    // A typed port has already settled the service address, so the entry can be made at once.
    // Otherwise a thread has to ask the camera for it.
    if (d.OnvifSerAddr[0])
        DeviceServices()->AddOnvifEntry(&d);
    else
        QueryOnvifServiceAddr(&d);
    return 0;
}

// Starts a thread and returns at once, so 0 says only that the query was started. The thread works
// on a shared copy, because dev may be gone before it ends: AddOnvifDevice passes a local
// variable. JoinOnvifQueries waits for it.
int CSettingDevInfoDlg::QueryOnvifServiceAddr(const DeviceInfo* dev)
{
    if (!dev)
        return -1;
    auto copy = std::make_shared<DeviceInfo>(*dev);
    m_onvifQueries.emplace_back([copy] {
        char out[256] = {};
        // A failed call or an empty answer leaves the row and the device control as they are.
        if (OVF_GetAddrByIP(copy->IPAddr, out) != 0 || !out[0])
            return;
        qelm::CopyBounded(copy->OnvifSerAddr, sizeof copy->OnvifSerAddr, out);
        {
            // The row is looked up again by address, since the list may have changed while the
            // query ran. If the camera has been removed, nothing in the list is updated.
            qelm::CsLock lock(g_csDevList);
            for (DeviceInfo& d : g_lstDevInfo)
                if (d.OnvifDev == 1 && std::strcmp(d.IPAddr, copy->IPAddr) == 0) {
                    qelm::CopyBounded(d.OnvifSerAddr, sizeof d.OnvifSerAddr, out);
                    // The device control reached for the usual address until now.
                    DeviceControl* control = g_pAuxPtzCtrl ? g_pAuxPtzCtrl->GetControl() : nullptr;
                    if (control && d.AuxPtzId > 0)
                        control->SetOnvifService(d.AuxPtzId, out);
                }
        }
        // Made from the thread's own copy, which holds the new address, and with the list lock
        // released. The save that follows is queued to the application object's thread instead of
        // running on this one.
        DeviceServices()->AddOnvifEntry(copy.get());
        // Kept for the next start, which would otherwise try the usual port only.
        QMetaObject::invokeMethod(qApp, [] { SaveDevInfo(); }, Qt::QueuedConnection);
    });
    return 0;
}

// Blocks until the slowest query has returned. The threads must be joined before the clear,
// because destroying a std::thread that is still joinable ends the program.
void CSettingDevInfoDlg::JoinOnvifQueries()
{
    for (std::thread& t : m_onvifQueries)
        if (t.joinable())
            t.join();
    m_onvifQueries.clear();
}
