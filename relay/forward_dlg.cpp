/*
 * Runs the settings page of the forwarding service: it starts and stops the service, changes its
 * channel and user counts, and keeps the settings in ForwardInfo.xml. Initialisation fills in
 * defaults and may arm a timer that later loads the file and restarts a service saved as running.
 * The two buttons first copy the controls into the member strings through TakeValues, and the
 * service calls and the save read those members, not the controls. m_bRunning records whether the
 * service was started, while m_bRunCheck follows the check box, so m_bRunning must be updated
 * before each save.
 */
#include "relay/forward_dlg.h"

#include "controls/relaylib/ts_relay.h"
#include "core/config_store.h"
#include "core/log.h"
#include "core/userinfo.h"
#include "mainwnd/ipc_client_dlg.h"
#include "mainwnd/main_pages.h"
#include "platform/text.h"
#include "relay/live_relay_session.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"

#include <tinyxml.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

BEGIN_MESSAGE_MAP(CForwardDlg, CDialog)
    ON_BN_CLICKED(CForwardDlg::IDC_BTN_OK, &CForwardDlg::OnBnClickedOk)
    ON_BN_CLICKED(CForwardDlg::IDC_BTN_MODIFY, &CForwardDlg::OnBnClickedModify)
END_MESSAGE_MAP()

const char* const CForwardDlg::kTemplate = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<Forwarded>\n</Forwarded>";

namespace {

struct Place {
    UINT id;
    int x, y, w, h;
};
// Template 336 in pixels.
constexpr Place kLayout[] = {
    {CForwardDlg::IDC_STATIC_RUN, 40, 30, 220, 22},     {CForwardDlg::IDC_CHECK_RUN, 270, 30, 24, 22},
    {CForwardDlg::IDC_STATIC_IP, 40, 70, 220, 22},      {CForwardDlg::IDC_COMBO_IP, 270, 68, 180, 26},
    {CForwardDlg::IDC_STATIC_PORT, 40, 110, 220, 22},   {CForwardDlg::IDC_EDIT_PORT, 270, 108, 180, 24},
    {CForwardDlg::IDC_STATIC_CHANNELS, 40, 150, 220, 22}, {CForwardDlg::IDC_EDIT_CHANNELS, 270, 148, 180, 24},
    {CForwardDlg::IDC_STATIC_USERS, 40, 190, 220, 22},  {CForwardDlg::IDC_EDIT_USERS, 270, 188, 180, 24},
    {CForwardDlg::IDC_BTN_OK, 270, 240, 85, 28},        {CForwardDlg::IDC_BTN_MODIFY, 365, 240, 85, 28},
};
constexpr int kWidth = 680;
constexpr int kHeight = 466;

// A decimal number in [lo, hi] and nothing else; -1 otherwise.
int Number(const std::string& text, int lo, int hi)
{
    // Five characters at most keep atoi far from overflow. The limit counts leading zeros too, so
    // "000080" is refused although its value would fit.
    if (text.empty() || text.size() > 5)
        return -1;
    for (char c : text)
        if (c < '0' || c > '9')
            return -1;
    const int v = std::atoi(text.c_str());
    // "70000" passes the digit test but not a limit of 65535, and gives -1. The lower limit must
    // not be negative, or -1 could no longer mean failure.
    return v >= lo && v <= hi ? v : -1;
}

bool LoopbackOnly()
{
    const char* v = std::getenv("QELM2_LOOPBACK_ONLY");
    // Only the exact value "1" turns the restriction on; an unset variable or any other text
    // leaves it off.
    return v && std::strcmp(v, "1") == 0;
}

} // namespace

void RegisterForwardPage()
{
    RegisterPageFactory("CForwardDlg", [](CWnd* parent) -> CDialog* {
        auto* dlg = new CForwardDlg(parent);
        dlg->Create(CForwardDlg::IDD, parent);
        return dlg;
    });
}

CForwardDlg::CForwardDlg(CWnd* pParent) : CDialog(IDD, pParent)
{
    SetChildStyle(pParent != nullptr);
    SetKeysKeepOpen(true); // Enter and Escape do not close the settings
}

// Deletes only the box that MsgBox made for this page; the main window's box is never stored in
// this member. Deleting null does nothing when none was made.
CForwardDlg::~CForwardDlg() { delete m_pOwnMsgDlg; }

void CForwardDlg::CreateControls()
{
    resize(kWidth, kHeight);
    // Gives a widget its rectangle and control id and returns the same pointer, which is why the
    // casts to QLineEdit below are valid. An id without a row in kLayout gets no geometry.
    auto place = [](QWidget* w, UINT id) {
        for (const Place& p : kLayout)
            if (p.id == id)
                w->setGeometry(p.x, p.y, p.w, p.h);
        qelm::SetControlId(w, id);
        return w;
    };
    for (UINT id : {IDC_STATIC_RUN, IDC_STATIC_IP, IDC_STATIC_PORT, IDC_STATIC_CHANNELS, IDC_STATIC_USERS})
        place(new QLabel(this), id);
    place(new QCheckBox(this), IDC_CHECK_RUN);
    place(new QComboBox(this), IDC_COMBO_IP);
    auto* port = static_cast<QLineEdit*>(place(new QLineEdit(this), IDC_EDIT_PORT));
    auto* channels = static_cast<QLineEdit*>(place(new QLineEdit(this), IDC_EDIT_CHANNELS));
    auto* users = static_cast<QLineEdit*>(place(new QLineEdit(this), IDC_EDIT_USERS));
    // The length limits match the checks in TakeValues: five digits for a port up to 65535, three
    // for counts up to 999.
    port->setMaxLength(5);
    channels->setMaxLength(3);
    users->setMaxLength(3);
    // textEdited fires for the user's typing and not for text set by code, so filling the fields
    // does not by itself enable the Modify button.
    QObject::connect(channels, &QLineEdit::textEdited, this, [this] { OnEnChangeChannelCount(); });
    QObject::connect(users, &QLineEdit::textEdited, this, [this] { OnEnChangeUserCount(); });
    place(new QPushButton(this), IDC_BTN_OK);
    place(new QPushButton(this), IDC_BTN_MODIFY);
}

std::vector<std::string> CForwardDlg::LocalAddresses()
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // On failure the list is empty, which the page treats like a computer without an address: the
    // service cannot be started.
    if (getifaddrs(&list) != 0)
        return out;
    const bool loopbackOnly = LoopbackOnly();
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs may report an interface with no address at all, so the pointer is tested
        // before the family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        // The address is in network byte order; after ntohl the top eight bits are its first
        // number, and 127 marks the loopback range.
        if (loopbackOnly && (ntohl(in->sin_addr.s_addr) >> 24) != 127)
            continue;
        // The same address can be reported more than once, and each should appear once in the
        // combo box.
        if (std::find(out.begin(), out.end(), text) == out.end())
            out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
}

std::string CForwardDlg::ForwardInfoPath() { return ConfigFilePath("ForwardInfo.xml"); }

BOOL CForwardDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    static constexpr struct {
        UINT id, text;
    } kTexts[] = {
        {IDC_STATIC_RUN, 1060},      {IDC_STATIC_IP, 1061},   {IDC_STATIC_PORT, 1062}, {IDC_STATIC_CHANNELS, 1063},
        {IDC_STATIC_USERS, 1064},    {IDC_BTN_OK, 1065},      {IDC_BTN_MODIFY, 565},
    };
    for (const auto& t : kTexts)
        SetDlgItemText(t.id, LoadResString(t.text).c_str());
    // The addresses are read once, when the page is initialised. OnTimer later checks the saved
    // address against this same list, so combo box and check agree.
    m_addresses = LocalAddresses();
    auto* combo = static_cast<QComboBox*>(GetDlgItem(IDC_COMBO_IP));
    combo->clear();
    for (const std::string& a : m_addresses)
        combo->addItem(QString::fromStdString(a));
    m_strLocalIp = m_addresses.empty() ? std::string() : m_addresses.front();
    // These defaults stay in force when the timer is not armed or the file gives no entry, so they
    // must pass the range checks of TakeValues.
    m_bRunning = 0;
    m_strPort = "8899";
    m_strUserCount = "10";
    m_strChannelCount = "100";
    m_bRunCheck = 0;
    ShowValues();
    // Modify stays off until a count is edited to a different number.
    GetDlgItem(IDC_BTN_MODIFY)->setEnabled(false);
    // The saved settings are loaded only for login type 0, ten seconds after the page is
    // initialised; for other types the defaults stay.
    if (g_DispInfoSetting.LoginType == 0)
        SetTimer(kTimerLoad, 10000);
    return TRUE;
}

void CForwardDlg::ShowValues()
{
    SetDlgItemText(IDC_EDIT_PORT, m_strPort.c_str());
    SetDlgItemText(IDC_EDIT_USERS, m_strUserCount.c_str());
    SetDlgItemText(IDC_EDIT_CHANNELS, m_strChannelCount.c_str());
    CheckDlgButton(IDC_CHECK_RUN, m_bRunCheck ? 1 : 0);
    auto* combo = static_cast<QComboBox*>(GetDlgItem(IDC_COMBO_IP));
    // findText gives -1 for an address that is not listed, and the current selection is then left
    // alone.
    const int i = combo->findText(QString::fromStdString(m_strLocalIp));
    if (i >= 0)
        combo->setCurrentIndex(i);
}

// Copies the controls into the members for the button handlers. The port, counts and address are
// stored only after all checks pass, so refused input leaves the earlier ones intact; the check
// box state is taken in either case.
bool CForwardDlg::TakeValues()
{
    const std::string port = qelm::FromQ(static_cast<QLineEdit*>(GetDlgItem(IDC_EDIT_PORT))->text());
    const std::string channels = qelm::FromQ(static_cast<QLineEdit*>(GetDlgItem(IDC_EDIT_CHANNELS))->text());
    const std::string users = qelm::FromQ(static_cast<QLineEdit*>(GetDlgItem(IDC_EDIT_USERS))->text());
    m_bRunCheck = IsDlgButtonChecked(IDC_CHECK_RUN) ? 1 : 0;
    if (Number(port, 1, 65535) < 0) {
        ShowMsg(kStrBadPort);
        return false;
    }
    if (Number(channels, 1, 999) < 0 || Number(users, 1, 999) < 0) {
        ShowMsg(kStrBadCount);
        return false;
    }
    m_strPort = port;
    m_strChannelCount = channels;
    m_strUserCount = users;
    auto* combo = static_cast<QComboBox*>(GetDlgItem(IDC_COMBO_IP));
    // With nothing selected the address becomes empty, which OnBnClickedOk reports as having no
    // address.
    m_strLocalIp = combo->currentIndex() >= 0 ? qelm::FromQ(combo->currentText()) : std::string();
    return true;
}

// Expects members that have already been checked, since atoi reports no errors: the OK handler
// calls TakeValues first and OnTimer makes its own range test.
bool CForwardDlg::StartService()
{
    const int port = std::atoi(m_strPort.c_str()), channels = std::atoi(m_strChannelCount.c_str()),
              users = std::atoi(m_strUserCount.c_str());
    // Cleared first so that an error left by some earlier call is not logged as the cause of this
    // one.
    errno = 0;
    const int r = TS_StartTS(m_strLocalIp.c_str(), port, channels, users);
    // Only a result of 1 counts as started.
    if (r == 1)
        return true;
    // Saved at once, because building the log line may itself change errno. A value of 0 means no
    // system error was recorded, and the log then uses its fixed text.
    const int err = errno;
    QLOG(kLogError, "TS_StartTS(%s, %d, %d, %d) failed: result %d, %s", m_strLocalIp.c_str(), port, channels, users, r,
         err ? std::strerror(err) : "refused by the relay library");
    return false;
}

void CForwardDlg::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent != kTimerLoad) {
        CDialog::OnTimer(nIDEvent);
        return;
    }
    // Stopping the timer before any of the early returns makes this load run once, whatever the
    // file holds.
    KillTimer(kTimerLoad);
    // The operator started the service already: what runs and what was typed stay.
    if (m_bRunning)
        return;
    TiXmlDocument doc;
    const TiXmlElement* root = qelm::cfg::LoadRoot(ForwardInfoPath(), doc, kTemplate);
    if (!root)
        return; // made now from the template: nothing to start
    // The first child element is taken whatever its name; SaveForwardInfo keeps exactly one there.
    const TiXmlElement* e = root->FirstChildElement();
    if (!e)
        return;
    const std::string ip = qelm::cfg::Attr(e, "IPAddr");
    // The port and counts from the file are taken over and shown even when the service is not
    // started below.
    m_strPort = qelm::cfg::Attr(e, "Port");
    m_strChannelCount = qelm::cfg::Attr(e, "ChannelCount");
    m_strUserCount = qelm::cfg::Attr(e, "UserCount");
    const int running = qelm::cfg::ParseDecimal(qelm::cfg::Attr(e, "Running").c_str());
    // The saved address is used only if this computer still has it. Otherwise the first local
    // address stays selected and the service is not started, even if the file says it was running.
    if (std::find(m_addresses.begin(), m_addresses.end(), ip) != m_addresses.end()) {
        m_strLocalIp = ip;
        if (running != 0) {
            const bool valid = Number(m_strPort, 1, 65535) > 0 && Number(m_strChannelCount, 1, 999) > 0 &&
                               Number(m_strUserCount, 1, 999) > 0;
            if (!valid)
                QLOG(kLogError, "ForwardInfo.xml: port or counts out of range, the service is not started");
            // StartService is called only for valid numbers. The check box then follows the
            // outcome, so a failed start shows as unchecked.
            m_bRunning = valid && StartService() ? 1 : 0;
            m_bRunCheck = m_bRunning;
        }
    } else if (running != 0) {
        QLOG(kLogInfo, "ForwardInfo.xml: %s is not an address of this computer, the service is not started", ip.c_str());
    }
    ShowValues();
}

void CForwardDlg::OnBnClickedOk()
{
    if (!TakeValues())
        return;
    if (m_bRunCheck && !m_strLocalIp.empty()) {
        // The service already runs, so nothing is restarted or saved; changed counts go through
        // the Modify button.
        if (m_bRunning)
            return;
        if (StartService()) {
            // Set before the save, because the file's Running value comes from this member and
            // decides whether the next load starts the service.
            m_bRunning = 1;
            ShowMsg(1057); // "Forward Service Runed"
            SaveForwardInfo();
        } else {
            // After a failed start the box is cleared to match the real state, and the file is
            // left as it was; the reason is in the log.
            m_bRunCheck = 0;
            CheckDlgButton(IDC_CHECK_RUN, 0);
        }
        return;
    }
    if (m_bRunCheck && m_strLocalIp.empty()) {
        ShowMsg(kStrNoAddress);
        m_bRunCheck = 0;
        CheckDlgButton(IDC_CHECK_RUN, 0);
        return;
    }
    // Reached only with the box unchecked. If the service is not running either, nothing is
    // stopped or saved.
    if (m_bRunning) {
        // Remote clients' relays end; streams that panes show stay open.
        CloseAllLiveRelays();
        TS_StopTS();
        ShowMsg(1058); // "Forward Service Stoped"
        // Cleared before the save so that the file records a stopped service and the next load
        // does not start it.
        m_bRunning = 0;
        SaveForwardInfo();
        GetDlgItem(IDC_BTN_MODIFY)->setEnabled(false);
    }
}

void CForwardDlg::OnBnClickedModify()
{
    if (!TakeValues())
        return;
    // Here any result other than 0 means success, unlike TS_StartTS, where only 1 does. Only the
    // two counts go to the library, but the save below also writes the port and address just
    // taken.
    if (TS_ModifyChannelCount(std::atoi(m_strChannelCount.c_str()), std::atoi(m_strUserCount.c_str())) != 0) {
        GetDlgItem(IDC_BTN_MODIFY)->setEnabled(false);
        ShowMsg(1084); // "Modify Successfull"
        SaveForwardInfo();
    } else {
        ShowMsg(1085); // "Modify Failed"
    }
}

void CForwardDlg::OnEnChangeChannelCount()
{
    const std::string now = qelm::FromQ(static_cast<QLineEdit*>(GetDlgItem(IDC_EDIT_CHANNELS))->text());
    // Compared as numbers, so "010" equals "10" and changes nothing. An emptied field counts as 0
    // and enables the button, but TakeValues then refuses it. Typing the old number again does not
    // disable the button.
    if (std::atoi(now.c_str()) != std::atoi(m_strChannelCount.c_str()))
        GetDlgItem(IDC_BTN_MODIFY)->setEnabled(true);
}

void CForwardDlg::OnEnChangeUserCount()
{
    const std::string now = qelm::FromQ(static_cast<QLineEdit*>(GetDlgItem(IDC_EDIT_USERS))->text());
    // Either count alone is enough to enable Modify, since the button sends both together.
    if (std::atoi(now.c_str()) != std::atoi(m_strUserCount.c_str()))
        GetDlgItem(IDC_BTN_MODIFY)->setEnabled(true);
}

void CForwardDlg::SaveForwardInfo()
{
    const std::string path = ForwardInfoPath();
    // Only tests whether the file can be loaded; the values are written by SaveWithRoot, which is
    // given the path and not this document.
    TiXmlDocument probe;
    // A save before the file exists makes it first, so nothing is lost.
    if (qelm::cfg::LoadXmlFile(path, probe) != qelm::cfg::LoadResult::Ok)
        qelm::cfg::LoadOrWriteTemplate(path, probe, kTemplate);
    qelm::cfg::SaveWithRoot(path, "CForwardDlg::SaveForwardInfo", [this](TiXmlElement* root) {
        // Old children are removed first, so repeated saves leave a single entry, the one OnTimer
        // reads.
        root->Clear();
        TiXmlElement forward("Forward");
        forward.SetAttribute("IPAddr", qelm::cfg::ToFileText(m_strLocalIp));
        forward.SetAttribute("Port", qelm::cfg::ToFileText(m_strPort));
        forward.SetAttribute("ChannelCount", qelm::cfg::ToFileText(m_strChannelCount));
        forward.SetAttribute("UserCount", qelm::cfg::ToFileText(m_strUserCount));
        forward.SetAttribute("Running", m_bRunning ? 1 : 0);
        // InsertEndChild stores a copy, so the local element may go out of scope afterwards.
        root->InsertEndChild(forward);
    });
}

CResMsgDlg* CForwardDlg::MsgBox()
{
    // The main window's box is preferred and looked up on each call. The page's own box is made on
    // the first message that finds none, then kept until the destructor.
    if (g_pMainDlg && g_pMainDlg->MsgDlg())
        return g_pMainDlg->MsgDlg();
    if (!m_pOwnMsgDlg) {
        m_pOwnMsgDlg = new CResMsgDlg(nullptr);
        m_pOwnMsgDlg->Create(CResMsgDlg::IDD, this);
    }
    return m_pOwnMsgDlg;
}

void CForwardDlg::ShowMsg(UINT id)
{
    // The temporary string lives until the call returns, so its c_str pointer stays valid while
    // ShowMsgW runs.
    if (CResMsgDlg* box = MsgBox())
        box->ShowMsgW(LoadResStringW(id).c_str(), CResMsgDlg::MODE_INFO, 0);
}
