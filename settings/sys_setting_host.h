// What the system settings pages reach outside their window: the main
// window's message box, its PTZ panel and protocol library members, its
// grids and further monitors, and the record search page's players. The
// program's host goes through g_pMainDlg; tests set their own.
#pragma once

#include "ptz/ptz_host.h" // PtzProtocolFn

#include <string>
#include <vector>

class CPTZDlg;
class CVideoManagerDlg;
class CPlayBackAtl;

class ISysSettingHost {
public:
    virtual ~ISysSettingHost() = default;

    // The main window's message box with an OK button.
    virtual void ShowMainMsg(const std::wstring& text) = 0;

    // The PTZ panel (nullptr before it exists).
    virtual CPTZDlg* PtzPanel() = 0;
    // The main window's m_hPtzDllInst and PTZ_GetPtzProtocolData.
    virtual void* PtzLibraryHandle() = 0;
    virtual void SetPtzLibrary(void* handle, PtzProtocolFn fn) = 0;
    // Where the protocol library is looked for: the program folder.
    virtual std::string PtzLibraryPath();

    // The main grid (nullptr before it exists) and the further monitors.
    struct Monitor {
        CVideoManagerDlg* grid = nullptr;
        int pageKind = 0; // 0 own grid, else the kind of the page moved there
    };
    virtual CVideoManagerDlg* MainGrid() = 0;
    virtual std::vector<Monitor> Monitors() = 0;
    // Brings a page of that kind back into the main window and frees its monitor.
    virtual void RestorePageFromMonitor(int kind) = 0;

    // The record search page's players whose window exists (none without the page).
    virtual std::vector<CPlayBackAtl*> SearchRecPlayers() = 0;
};

// The host the pages use: the one set, else the main window's.
ISysSettingHost* SysSettingHost();
// nullptr restores the main window's.
void SetSysSettingHost(ISysSettingHost* host);
