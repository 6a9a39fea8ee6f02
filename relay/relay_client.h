// The relay client: this program as a client of parent relay servers. It
// logs in to the servers of Config/VssInfo.xml, retries the failed ones,
// keeps their device lists current, shows their channels in panes (again,
// in the panes that showed them, after a lost parent's next log-in or this
// program's restart) and hands
// their answers and media to the panes, the PTZ panel, the alarm list and
// the record search page.
#pragma once

#include "controls/relaylib/ts_relay.h"
#include "core/thread.h"
#include "devices/device_services.h"
#include "mainwnd/main_hooks.h"
#include "platform/types.h"

#include <memory>
#include <string>
#include <vector>

class CSearchRecDlg;

// The start-up logins (the main window's timer 1002).
class CQelm2Login : public CThread {
public:
    explicit CQelm2Login(HWND owner) : m_hOwner(owner) {}
    ~CQelm2Login() override { Join(); }
    int Run() override;

private:
    HWND m_hOwner;
};

namespace qelm::relay {

// The pending list of servers whose login is retried.
int AddPendingRelayLogin(const Qelm2Node* node);     // 0, -1 for null
int RemovePendingRelayLogin(const Qelm2Node* node);  // 0 removed, -2 not found, -1 null
std::vector<Qelm2Node> PendingRelayLogins();
void ClearPendingRelayLogins();

// RelayLoginThreadProc: one pass at once, then one every interval (60 s;
// tests make it shorter). Stop() ends and joins it.
std::unique_ptr<MainWorker> StartRelayLoginWorker(HWND owner, unsigned intervalMs = 60000);
// One pass of it (tests).
void RelayLoginPass(HWND owner);

// True when a received list item is dropped (this client's own device, a
// device another server lists already, or one that is a local device on the
// same inner network).
bool IsDuplicateRelayItem(const char* ip, const char* mac, int loginId, int inner);
// Closes the first pane of each grid that shows relay video of entry; 1.
int StopQelm2Watch(const RelayDevItem& entry);

// The relay library's messages for this client's side; true when handled
// (the records then released). Also WM_VSS_LOGIN_OK / WM_VSS_LOGIN_FAILED.
bool HandleRelayClientMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);

// Library threads.
int TsGetUserIdCallback(const char* szName, void* pUser);
int TsReplayDataCallback(int nLoginId, const TsReplayKey* pKey, int nValueA, int nValueB, int nKind,
                         const char* pData, int nLen, const TsFrameInfo* pInfo, const char* szPath, void* pUser);
int TsReplayByDateCallback(int nLoginId, const char* szName, int nChannel, int nKind, const char* pData, int nLen,
                           const TsFrameInfo* pInfo, const VideoParam* pVideo, const AudioParam* pAudio,
                           int bNewFile, int nSeconds, int nFileStartSec, void* pUser);
int TsDownloadDataCallback(int nLoginId, const char* szName, int nValueA, int nValueB, int nType,
                           const char* pData, int nLen, int64_t llReceived, int64_t llTotal, const char* szPath,
                           void* pUser);

// The record search page the callbacks reach (null: none). The page's
// factory sets it; the page's end clears it.
void SetRelaySearchPage(CSearchRecDlg* page);

// Fills the main window's relay hooks (login thread, worker, callbacks,
// messages) and wraps the record search page's factory.
void InstallRelayClient(MainWindowHooks& hooks);

// The panes that await a channel of a parent whose list is here ask for it
// (the start-up's remembered panes; a parent's first list after a log-in
// asks for its own).
void InviteAwaitedPanesOfListedParents();

// The channel a relay name's invitation names for entry: a DVS entry its
// trailing digit, an NVR channel entry the number after the last '-'.
int RelayEntryChannel(const RelayDevItem& entry);

} // namespace qelm::relay
