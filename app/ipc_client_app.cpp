// Start-up and shut-down order of the client.
#include "app/ipc_client_app.h"

#include "alarms/map/map_manager_dlg.h"
#include "alarms/alarm_list_dlg.h"
#include "alarms/udp_login.h"
#include "app/single_instance.h"
#include "app/splash_dlg.h"
#include "app/start_thread.h"
#include "core/app_init.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "mainwnd/ipc_client_dlg.h"
#include "mainwnd/login_dlg.h"
#include "mainwnd/main_hooks.h"
#include "playback/search_rec_dlg.h"
#include "ptz/kb_config.h"
#include "ptz/ptz_dlg.h"
#include "ptz/ptz_keyboard.h"
#include "relay/forward_dlg.h"
#include "relay/relay_client.h"
#include "relay/relay_server.h"
#include "relay/relay_sessions.h"
#include "settings/cfg_manager_dlg.h"
#include "settings/dlg_remote_config.h"
#include "settings/sys_setting_dlg.h"
#include "controls/device/sim/device_sim.h"
#include "controls/relaylib/ts_relay.h"
#include "media/rec_recovery.h"
#include "platform/msgbox.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "res/strings.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

std::string Lower(std::string s)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 would be as plain char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The framework's name for the program: the executable's name without extension.
std::string ExecutableBaseName()
{
    char self[4096] = {};
    // readlink adds no terminator, so the result is used through its returned length n. One byte
    // of the buffer is held back and stays zero.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return "Corvane";
    return QFileInfo(QString::fromLocal8Bit(self, int(n))).completeBaseName().toStdString();
}

void WriteAppEntry(bool registerIt)
{
    if (!registerIt) {
        RegDeleteKeyA(HKEY_CLASSES_ROOT, kAppIdKey);
        return;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, kAppIdKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != 0)
        return;
    std::string exe = GetAppDir() + ExecutableBaseName();
    // The size counts the terminating zero, as a REG_SZ value expects.
    RegSetValueExA(key, "LocalServer32", 0, REG_SZ, reinterpret_cast<const BYTE*>(exe.c_str()), DWORD(exe.size() + 1));
    RegCloseKey(key);
}

// What the main window reaches in app/ and in the folders below it.
void InstallMainWindowHooks(CSingleInstance* instance)
{
    MainWindowHooks hooks;
    hooks.makeWatchStarter = [](HWND owner) -> CThread* { return new CStartThread(owner); };
    hooks.hideSplash = [] {
        if (g_pSplashDlg)
            g_pSplashDlg->ShowWindow(SW_HIDE);
    };
    // Captures the bare instance pointer, which the application object owns. InitInstance replaces
    // the hooks with empty ones before it resets m_instance, and that order keeps the pointer
    // valid for as long as the hook can be called.
    hooks.publishWindow = [instance](CWnd* wnd) {
        if (instance)
            instance->SetMainWindow(wnd);
    };
    hooks.makeCloudSession = [](const char* user, const char* password, const char* host, int port,
                                HWND owner) -> std::unique_ptr<ICloudSession> {
        auto session = std::make_unique<CUdpLogin>(user, password, host, port);
        // The owner is set before Start because the member is a plain handle without a lock: once
        // the thread runs, it must already be in place.
        session->SetOwnerWnd(owner);
        session->Start();
        return session;
    };
    hooks.makeKeyboardCtrl = []() -> std::unique_ptr<IKeyboardCtrl> { return std::make_unique<CPTZKeyboardCtrl>(); };
    hooks.relayMessage = [](UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
        return HandleRelayServerMessage(msg, w, l, result);
    };
    RegisterSearchRecPage();
    // The relay client: its hooks, and the record search page it reaches.
    qelm::relay::InstallRelayClient(hooks);
    // The hooks are moved away here, so everything that fills them, the relay client included, has
    // to come earlier.
    SetMainWindowHooks(std::move(hooks));
    RegisterCfgManagerPage();
    RegisterRemoteConfigModel();
    RegisterSysSettingPage();
    RegisterMapManagerPage();
    RegisterAlarmPages();
    RegisterPtzPanel();
    RegisterKbConfigPage();
    RegisterForwardPage();
    RegisterRelaySessionCloseStep();
}

} // namespace

CIPCClientApp::CIPCClientApp() : CWinApp(nullptr) {}

CIPCClientApp::~CIPCClientApp() = default;

bool CIPCClientApp::CheckElevation()
{
    return true;
}

int CIPCClientApp::GetElevationType()
{
    return 0;
}

void CIPCClientApp::RestoreScreenSaver()
{
    // Puts back what start-up found rather than forcing it on.
    SetScreenSaverActive(m_bSavedScreenSaver);
}

// The first recognised switch decides and later arguments are not looked at; unknown ones are
// skipped. Case and the leading character do not matter: "-RegServer" becomes "regserver", writes
// the entry and returns FALSE, which makes InitInstance end before any window is shown.
int CIPCClientApp::HandleFrameworkSwitches()
{
    for (const std::string& arg : m_args) {
        if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-'))
            continue;
        const std::string sw = Lower(arg.substr(1));
        if (sw == "embedding" || sw == "automation")
            return TRUE;
        if (sw == "unregister" || sw == "unregserver") {
            WriteAppEntry(false);
            return FALSE;
        }
        if (sw == "register" || sw == "regserver") {
            WriteAppEntry(true);
            return FALSE;
        }
    }
    // Has to differ from both TRUE (1) and FALSE (0), since InitInstance compares against each of
    // them and goes on to the login only when neither matches.
    return -1;
}

BOOL CIPCClientApp::InitInstance()
{
    // Set before the single-instance object is built further down, which takes this name.
    m_pszAppName = ExecutableBaseName();
    AppInit();

    if (!CheckElevation()) {
        std::fprintf(stderr, "需要runasadministrator\n");
        return FALSE;
    }

    // The state must be read before the next line switches it off; the other way round,
    // RestoreScreenSaver would always put back "off".
    m_bSavedScreenSaver = IsScreenSaverActive();
    SetScreenSaverActive(false);

    DeviceSimulator::Instance().LoadDemoFile();

    m_hLangDll = LoadLanguageFile((GetAppDir() + LanguageFileName(g_nLanguage)).c_str());
    // The toolkit's own buttons in the language the tables speak.
    const bool builtinChinese = GetBuiltinLanguage() == ResLanguage::Chinese;
    // With a language file loaded its own number is passed on. Without one the built-in tables
    // decide: 0 for Chinese, 1 for anything else.
    InstallToolkitTranslation(m_hLangDll ? g_nLanguage : (builtinChinese ? 0 : 1));

    std::string busy = LoadResString(228); // "The program is runing..."
    m_instance = std::make_unique<CSingleInstance>(m_pszAppName);
    if (!m_instance->Acquire()) {
        MessageBoxA(nullptr, busy.c_str(), "", MB_OK);
        // A second instance leaves here, before the record folders are touched and before the
        // command-line switches are handled.
        m_instance.reset();
        FreeRecSchemes();
        RestoreScreenSaver();
        return FALSE;
    }
    // Only the instance that runs touches the record folders: the other's
    // recordings under way are ".tmp" files it is still writing.
    RenameOldRecordFolders();
    RecoverInterruptedRecordings();
    RemoveStaleConfigCopies();

    m_gdiplusToken = true;

    const int sw = HandleFrameworkSwitches();
    // m_instance is kept on this path, so the instance object lives on with the application
    // object.
    if (sw == TRUE)
        return TRUE; // kept running as a server, without a window
    if (sw == FALSE) {
        RestoreScreenSaver();
        return FALSE;
    }

    g_pSplashDlg = new CSplashDlg(nullptr);
    g_pSplashDlg->Create(CSplashDlg::IDD);
    g_pSplashDlg->ShowWindow(SW_SHOW);

    std::vector<const char*> argv{"", nullptr};
    // Keeps just the empty string as the program-name slot, so that m_args starts at index 1: one
    // argument gives a count of 2. The pointers borrow from m_args, which must not change until
    // IsAutoLoginArgs has returned.
    argv.resize(1);
    for (const std::string& a : m_args)
        argv.push_back(a.c_str());
    if (IsAutoLoginArgs(int(argv.size()), argv.data()))
        g_bAutoLoginArg = 1;

    {
        // The inner scope destroys the login dialog before the main window is built.
        CLoginDlg login(nullptr, 0, 0);
        if (login.DoModal() != IDOK) {
            g_pSplashDlg->DestroyWindow();
            delete g_pSplashDlg;
            g_pSplashDlg = nullptr;
            // text as the system gives it
            WriteLog(kLogInfo, "CIPCClientApp: Login cancel");
            AppExit();
            RestoreScreenSaver();
            m_instance.reset();
            return FALSE;
        }
    }

    g_pSplashDlg->SetStatusText(LoadResString(275).c_str()); // "Login..."

    // The hooks and pages are registered before the main dialog is constructed, so it finds them
    // from its first moment.
    InstallMainWindowHooks(m_instance.get());
    TS_Init();
    {
        CIPCClientDlg dlg(nullptr);
        m_pMainWnd = &dlg;
        // Blocks for as long as the main window is open. The dialog lives on the stack, so
        // m_pMainWnd is cleared before the scope ends and never points at a destroyed window.
        dlg.DoModal();
        m_pMainWnd = nullptr;
    }
    // Runs after the dialog is gone and before m_instance is reset, because the publishWindow hook
    // holds a pointer to that instance.
    SetMainWindowHooks({});
    TS_Release();

    g_pSplashDlg->DestroyWindow();
    delete g_pSplashDlg;
    g_pSplashDlg = nullptr;
    m_instance.reset();
    AppExit();
    RestoreScreenSaver();
    if (m_hLangDll) {
        UnloadLanguageFile();
        m_hLangDll = false;
    }
    // The main window has already opened and closed inside this call, so FALSE reports that
    // nothing is left to run.
    return FALSE;
}

int CIPCClientApp::ExitInstance()
{
    return CWinApp::ExitInstance();
}
