// Stand-ins of the two remote-configuration libraries: the NVR one (NC_ calls)
// and the camera one (CFG_QELM_ calls). Each draws a small panel naming what
// it was opened for inside the host window it is given; every call is
// journaled. UI thread only.
#pragma once

#include <cstdint>

class CWnd;

// NVR configuration. Language_Code: 0 simplified Chinese, 1 English,
// 2 traditional Chinese.
void NC_LoadLanguage(int Language_Code);
void NC_ShowConfigByQelm(char* LoginName, char* IPAddr, unsigned short port, CWnd* host);
void NC_HideConfigByQelm();

// Camera configuration. Init returns the handle of the opened UI (from 1),
// or -1 for a null host or an empty address; nothing is shown until
// ShowModelessDlg gives it a rectangle in screen coordinates, and the
// rectangle (0, 0, 0, 0) hides it.
int CFG_QELM_Init(char* address, int port, char* LoginName, char* LoginPsw, char* language, CWnd* host);
void CFG_QELM_ShowModelessDlg(int handle, int left, int top, int right, int bottom);
void CFG_QELM_UnInit(int handle);

namespace qelm::remotecfg {
// For tests: the panels alive now (NVR panel included) and whether one is visible.
int OpenPanels();
bool PanelVisible(int handle);  // handle 0: the NVR panel
// Closes every panel and numbers handles from 1 again.
void Reset();
} // namespace qelm::remotecfg
