/*
 * Gives settings code one interface to the main window's message box, PTZ library, video grid,
 * monitors and search players. SysSettingHost returns the host set through SetSysSettingHost or,
 * when none is set, a single built-in object that forwards to g_pMainDlg. That object keeps no
 * state and checks g_pMainDlg on each call, so without a main window queries give null or an empty
 * list and commands do nothing.
 */
#include "settings/sys_setting_host.h"

#include "core/app_init.h"
#include "liveview/video_manager_dlg.h"
#include "mainwnd/ipc_client_dlg.h"
#include "media/control_wrappers.h"
#include "platform/paths.h"
#include "playback/search_rec_dlg.h"
#include "ptz/ptz_dlg.h"
#include "ui/res_msg_dlg.h"

// Nothing is put between the two parts, so the path separator must already be in one of them.
std::string ISysSettingHost::PtzLibraryPath()
{
    return qelm::ProgramDir() + ControlLibraryFileName("305PTZ");
}

namespace {

class MainWindowHost : public ISysSettingHost {
public:
    void ShowMainMsg(const std::wstring& text) override
    {
        if (g_pMainDlg && g_pMainDlg->MsgDlg())
            g_pMainDlg->MsgDlg()->ShowMsgW(text.c_str(), CResMsgDlg::MODE_INFO);
    }
    CPTZDlg* PtzPanel() override { return g_pMainDlg ? dynamic_cast<CPTZDlg*>(g_pMainDlg->Page("CPTZDlg")) : nullptr; }
    void* PtzLibraryHandle() override { return g_pMainDlg ? g_pMainDlg->m_hPtzDllInst : nullptr; }
    void SetPtzLibrary(void* handle, PtzProtocolFn fn) override
    {
        if (!g_pMainDlg)
            return;
        g_pMainDlg->m_hPtzDllInst = handle;
        g_pMainDlg->PTZ_GetPtzProtocolData = fn;
    }
    CVideoManagerDlg* MainGrid() override { return g_pMainDlg ? g_pMainDlg->MainGrid() : nullptr; }
    std::vector<Monitor> Monitors() override
    {
        std::vector<Monitor> out;
        if (g_pMainDlg)
            for (const MonitorInfo& m : g_pMainDlg->Monitors())
                out.push_back({m.pVideoManager, m.nPageKind});
        return out;
    }
    void RestorePageFromMonitor(int kind) override
    {
        if (g_pMainDlg)
            g_pMainDlg->RestorePageFromMonitor(kind);
    }
    std::vector<CPlayBackAtl*> SearchRecPlayers() override
    {
        std::vector<CPlayBackAtl*> out;
        auto* page = g_pMainDlg ? dynamic_cast<CSearchRecDlg*>(g_pMainDlg->Page("CSearchRecDlg")) : nullptr;
        if (!page)
            return out;
        // Players without a window are skipped and the list is packed: if only 0 and 3 have one,
        // player 3 lands at index 1.
        for (int i = 0; i < 8; ++i)
            if (CPlayBackAtl* player = page->GetPlayer(i); player && player->GetSafeHwnd())
                out.push_back(player);
        return out;
    }
};

ISysSettingHost* g_host = nullptr;

} // namespace

ISysSettingHost* SysSettingHost()
{
    static MainWindowHost mainWindow;
    return g_host ? g_host : &mainWindow;
}

void SetSysSettingHost(ISysSettingHost* host)
{
    // Only the pointer is kept, so the host must outlive its use here; null brings back the main
    // window's.
    g_host = host;
}
