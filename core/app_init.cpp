// Core start-up and shut-down of the process.
#include "core/app_init.h"

#include "controls/control_registry.h"
#include "core/config_store.h"
#include "core/devinfo.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "core/userinfo.h"
#include "platform/monitor.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/sync.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

int g_nScreenWidth = 1024;
int g_nScreenHeight = 768;
int g_nScreenHeight2 = 768;
int g_bAutoLoginArg = 0;

namespace {

bool g_screenSaverActive = true;

// One library's base name and the log text for each step that can fail: loading it, finding its
// entry point, and the registration call itself.
struct ControlLibrary {
    const char* name;
    // texts as the system gives them
    const char* loadFailed;
    const char* noEntry;
    const char* regFailed;
};

constexpr ControlLibrary kControlLibraries[] = {
    {"DadAROZar", "LoadLibrary auxptznew failed.", "get auxptznew dllregister proc address failed.",
     "dadarozar dllregister failed."},
    {"ZeraRaroVozero", "LoadLibrary ZeraRaroVozero failed.", "get ZeraRaroVozero dllregister proc address failed.",
     "ZeraRaroVozero dllregister failed."},
    {"AviRecord", "LoadLibrary AviRecord failed.", "get AviRecord dllregister proc address failed.",
     "AviRecord dllregister failed."},
    {"ZizevaVED", "LoadLibrary ZizevaVED failed.", "get ZizevaVED dllregister proc address failed.",
     "ZizevaVED dllregister failed."},
    {"PlayBackCtrl", "LoadLibrary PlayBackCtrl failed.", "get PlayBackCtrl dllregister proc address failed.",
     "PlayBackCtrl dllregister failed."},
    {"StreamPlayer", "LoadLibrary StreamPlayer failed.", "get StreamPlayer dllregister proc address failed.",
     "StreamPlayer dllregister failed."},
};

// stat() follows links, so a link to a directory counts; a missing or unreadable path gives false.
bool IsDirectory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void RenameOne(const char* storagePath)
{
    if (!storagePath[0])
        return;
    // The copy stops at TextSize(1024) characters, so a field filled to its end without a
    // terminator is not read past.
    const std::string base(storagePath, strnlen(storagePath, TextSize(1024)));
    const std::string oldDir = OldRecordRootFolder(base.c_str());
    const std::string newDir = RecordRootFolder(base.c_str());
    // An existing new folder is never merged into or replaced, and a second run finds no old
    // folder and changes nothing.
    if (IsDirectory(oldDir) && !IsDirectory(newDir))
        std::rename(oldDir.c_str(), newDir.c_str()); // a failure leaves both as they were
}

} // namespace

std::string ControlLibraryFileName(const char* baseName)
{
    return std::string(baseName) + ".so";
}

void RegisterActiveXControls()
{
    // The libraries find this through the program's exported symbols: keep it linked in.
    [[maybe_unused]] static int (*const volatile keep)(const char*) = &qelm2_EnableControlClass;
    qelm::RegisterStandInFactories();
    using RegisterFn = long (*)();
    for (const ControlLibrary& lib : kControlLibraries) {
        // Nothing is put between the two parts, so ProgramDir() has to end with a slash. A path
        // with a slash also keeps dlopen from searching the system's library folders.
        std::string path = qelm::ProgramDir() + ControlLibraryFileName(lib.name);
        // RTLD_NOW resolves the functions a library needs here, so a missing one is logged as a
        // load failure instead of ending the process at a later call. RTLD_LOCAL keeps one
        // library's symbols out of the others.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            WriteLog(kLogInfo, "%s", lib.loadFailed);
            continue;
        }
        auto fn = reinterpret_cast<RegisterFn>(dlsym(handle, "DllRegisterServer"));
        if (!fn)
            WriteLog(kLogInfo, "%s", lib.noEntry);
        else if (fn() < 0)
            WriteLog(kLogInfo, "%s", lib.regFailed);
        // Reached after a missing entry point or a failed registration too, so each successful
        // dlopen is paired with one dlclose.
        dlclose(handle);
    }
}

void RemoveStaleConfigCopies()
{
    qelm::cfg::RemoveStaleTempFiles(ConfigDir(), {"DevInfo.xml", "UserInfo.xml", "RecInfo.xml", "Recover.xml", "PatrolInfo.xml"});
    const std::string hive = qelm::RegistryHivePath();
    // The cleanup takes folder and file name apart: "/a/b/hive" becomes "/a/b/" and "hive". A path
    // without a slash names no folder and is passed over.
    const std::size_t slash = hive.rfind('/');
    if (slash != std::string::npos)
        qelm::cfg::RemoveStaleTempFiles(hive.substr(0, slash + 1), {hive.c_str() + slash + 1});
}

void RenameOldRecordFolders()
{
    // Works on the plans in memory, so the list has to be loaded before this call.
    for (const RecScheme* plan : g_lstRecSchemeInfo) {
        if (!plan)
            continue;
        RenameOne(plan->StoragePath1);
        RenameOne(plan->StoragePath2);
        RenameOne(plan->StoragePath3);
    }
}

void SetScreenSaverActive(bool active)
{
    g_screenSaverActive = active;
}

bool IsScreenSaverActive()
{
    return g_screenSaverActive;
}

bool IsAutoLoginArgs(int argc, const char* const* argv)
{
    // argv[0] is the program itself, so a count of 2 means exactly one argument.
    return argc == 2 && argv[1] && std::strcmp(argv[1], "autologin") == 0;
}

void AppInit()
{
    // Set ahead of the loads below, so these defaults cannot overwrite anything a load puts there.
    g_DispInfoSetting.SyncTimeEnable = 0;
    g_DispInfoSetting.SyncTimeDiff = 10;
    g_DispInfoSetting.SyncTimeInterval = 60;

    std::string config = GetAppDir() + "Config";
    CreateDirTree(config.c_str());

    // One more try after a failure; the second result is not looked at, so start-up goes on either
    // way. LoadDevInfo below is handled alike.
    if (LoadUserInfo() != 0)
        LoadUserInfo();

    ReadVendorNumber();
    LoadLanguage();
    ReadAutoRun();

    // text as the system gives it
    WriteLog(kLogInfo, "==================================Start Qelm2=================================");
    RegisterActiveXControls();
    // Has to exist before anything locks the device list. FreeRecSchemes enters it, so it may be
    // called only after this point and before AppExit deletes it.
    InitializeCriticalSection(&g_csDevList);

    // The layout covers what a maximised window may: the screen less the
    // desktop's panels, or the bottom rows would end up under a panel.
    const CRect work = qelm::PrimaryWorkArea();
    g_nScreenWidth = work.Width();
    g_nScreenHeight = work.Height();
    g_nScreenHeight2 = g_nScreenHeight;
    // text as the system gives it
    WriteLog(kLogInfo, "Get screen size: width=%d, height=%d", g_nScreenWidth, g_nScreenHeight);

    if (LoadDevInfo() != 0)
        LoadDevInfo();
    LoadRecInfo();
}

void FreeRecSchemes()
{
    qelm::CsLock lock(g_csDevList);
    // Deleted and taken out together, so no later walk meets a dangling or
    // null entry.
    for (RecScheme* plan : g_lstRecSchemeInfo)
        delete plan;
    g_lstRecSchemeInfo.clear();
}

void AppExit()
{
    // The saves come before FreeRecSchemes, which empties the plan list; saving the plans after it
    // would find none to write.
    SaveUserInfo();
    if (g_DispInfoSetting.LoginType == 0)
        SaveDevInfo();
    SaveRecInfo();
    // text as the system gives it
    WriteLog(kLogInfo, "Prepare Exit: begin release RecSchemeInfo list ");
    FreeRecSchemes();
    // text as the system gives it
    WriteLog(kLogInfo, "====================================End Qelm2 (USERS:%s)=================================", g_szUserName);
    // Closed only after the end banner, the last text logged here. The critical section goes last
    // because FreeRecSchemes above still enters it.
    CloseLog();
    DeleteCriticalSection(&g_csDevList);
}
