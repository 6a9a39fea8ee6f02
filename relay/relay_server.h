// The relay server: this client re-serves its own devices to remote clients
// of the same kind. The library's requests reach the main window, which hands
// them here (HandleRelayServerMessage); every handler runs on the UI thread
// and answers only through the TS_ calls.
#pragma once

#include "controls/relaylib/ts_relay.h"
#include "platform/types.h"

#include <cstddef>
#include <string>
#include <vector>

struct DeviceInfo;

// The server's messages of the library's range and the session ends
// (WM_REPLAY_END, WM_DOWNLOAD_END, WM_REPLAY_BYDATE_END). True when taken;
// the records of a taken message are released here. *result is the answer
// of WM_TS_LOGIN_CHECK.
bool HandleRelayServerMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);

namespace relaysrv {

// The MAC text relay names start with: the main window's, or, without a main
// window, the one given here (tests).
std::string LocalMac();
void SetLocalMac(const char* mac);

// Where the session threads post their ends: the main window, or, without
// one, this window (tests).
HWND SessionEndWindow();
void SetSessionEndWindow(HWND hWnd);

// Splits "<mac>:<address>" at the first ':'. False (outputs untouched) for a
// name without ':' or starting with it, or when an output is missing or too
// small for its part.
bool SplitRelayName(const char* name, char* mac, size_t macSize, char* addr, size_t addrSize);

// The channel of a local row: DVS and NVR rows, the number starting the text
// after the last '-' of DevName, or the trailing digit of a DVS name that has
// none there ("Stream3" -> 3); other rows 0.
int RowChannel(const DeviceInfo& row);

// The first row of g_lstDevInfo with that address serving that channel
// (never an NVR's own row); onlineOnly skips rows whose Online is 0.
DeviceInfo* FindRelayTarget(const char* addr, int channel, bool onlineOnly);
// The row a request's relay name addresses on this client, or null (another
// client's MAC, a name that does not split, no such row).
DeviceInfo* RowOfRelayName(const char* name, int channel, bool onlineOnly);

// The remote login check: 0 accepted, 1 refused.
int LoginCheck(const char* user, const char* digest);
// The entries of a device-list answer: the local rows (decoders left out),
// then each parent server with its items re-numbered; what the walk does
// not reach is left out.
std::vector<RelayDevRecord> BuildDeviceList();
// The device-list answer to the request handle; the number of entries sent.
int AnswerDeviceList(int handle);

// Date and time texts of search requests: "YYYY-MM-DD HH:MM:SS" (also with
// '/' and without the seconds). False for anything else.
bool ParseRequestTime(const char* text, size_t size, int* y, int* mo, int* d, int* h, int* mi, int* s);

// The camera-function text of a relay code (1..37), sent to the row's device
// control; false when nothing was sent.
bool SendPtzAdvance(DeviceInfo* row, int code);

} // namespace relaysrv
