// The program's PTZ host: the main window, its active grid and the device list.
#include "ptz/ptz_host.h"

#include "controls/onvif/onvif.h"
#include "controls/relaylib/ts_relay.h"
#include "core/devinfo.h"
#include "devices/device_services.h"
#include "liveview/live_view_host.h"
#include "liveview/video_manager_dlg.h"
#include "liveview/video_wnd.h"
#include "mainwnd/ipc_client_dlg.h"
#include "platform/fixed_field.h"
#include "platform/msgbox.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "res/strings.h"
#include "ui/res_msg_dlg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

namespace {

// Gives the PTZ panels their access to the main window, its active grid and the shared device list
// behind the IPtzHost interface. Callers get it through PtzHost, which returns the host set with
// SetPtzHost or else the static one here. Calls about the selected pane look up window, grid and
// pane anew each time, and when one is absent they do nothing or return a neutral result such as
// -1, 0 or false. Loops over the device list run under g_csDevList.
CVideoWnd* SelectedPane()
{
    CVideoManagerDlg* grid = g_pMainDlg ? g_pMainDlg->ActiveGrid() : nullptr;
    return grid ? grid->GetPane(grid->GetSelectedIndex()) : nullptr;
}

class MainPtzHost : public IPtzHost {
public:
    int SelPaneDevInfo(DeviceInfo* out) override { return g_pMainDlg ? g_pMainDlg->GetSelPaneDevInfo(out) : -1; }
    void SetPtzAutoOn(const char* devId, int on) override
    {
        if (!devId)
            return;
        // The record the selected pane's lookup finds: the first with its id.
        qelm::CsLock lock(g_csDevList);
        for (DeviceInfo& d : g_lstDevInfo)
            if (std::strcmp(d.DevId, devId) == 0) {
                // Only the first record with the id is written; a later duplicate keeps its value,
                // and an unknown id changes nothing.
                d.PtzAutoOn = on;
                return;
            }
    }
    int SendPtzCmd(const char* text, PtzRefusalNote note) override
    {
        // The protocol library's own functions give no device text.
        if (!g_pMainDlg || !text || !*text)
            return -1;
        return g_pMainDlg->SendPtzCmd(text, note == PtzRefusalNote::MainWindowOnce);
    }
    int SelPanePtzAddr() override { return g_pMainDlg ? g_pMainDlg->GetSelPanePtzAddr() : 0; }
    bool SelPaneRelay(RelayDevItem* node) override
    {
        CVideoWnd* pane = SelectedPane();
        if (!pane || !pane->IsRelayOn())
            return false;
        // A null node just asks whether the pane shows relay video. When the result is false, node
        // is left as it was.
        if (node)
            *node = pane->RelayCopy();
        return true;
    }
    int SelPaneRelayAutoPan() override
    {
        CVideoWnd* pane = SelectedPane();
        return pane ? pane->RelayAutoPanMark() : 0;
    }
    void SetSelPaneRelayAutoPan(int on) override
    {
        // Written through the reference that RelayAutoPanMark returns, the one SelPaneRelayAutoPan
        // reads; with no pane selected the value is dropped.
        if (CVideoWnd* pane = SelectedPane())
            pane->RelayAutoPanMark() = on;
    }
    void SetRelayPtzDirection(int code, int pan, int tilt) override
    {
        if (CVideoManagerDlg* grid = g_pMainDlg ? g_pMainDlg->ActiveGrid() : nullptr)
            grid->SetRelayPtzDirection(code, pan, tilt);
    }
    void SetRelayPtzAdvance(int code) override
    {
        if (CVideoManagerDlg* grid = g_pMainDlg ? g_pMainDlg->ActiveGrid() : nullptr)
            grid->SetRelayPtzAdvance(code);
    }
    int RelayLoginId(const RelayDevItem& node) override
    {
        for (const Qelm2Node& s : g_lstRelayServer) {
            if (!s.pDevList)
                continue;
            // The parent is the first server that lists a node with both the same Ip and the same
            // Mac; one equal field is not enough.
            for (const RelayDevItem& r : *s.pDevList)
                if (std::strcmp(r.Ip, node.Ip) == 0 && std::strcmp(r.Mac, node.Mac) == 0)
                    return s.LoginId;
        }
        return -1;
    }
    bool PtzLibraryLoaded() override { return g_pMainDlg && g_pMainDlg->m_hPtzDllInst; }
    PtzProtocolFn PtzLibraryFn() override { return g_pMainDlg ? g_pMainDlg->PTZ_GetPtzProtocolData : nullptr; }
    int OnvifPresets(DeviceInfo* dev, std::vector<PTZPresetItem>& out) override
    {
        if (!g_pMainDlg)
            return -1;
        std::list<std::string> presets;
        const int r = g_pMainDlg->GetOnvifPresets(dev, presets);
        // Cleared only after the read, so without a main window out keeps its old content.
        // Otherwise it is replaced whatever r says, and callers must check r as well as the list.
        out.clear();
        for (const std::string& p : presets) {
            PTZPresetItem item;
            qelm::CopyZeroFilled(item.text, p);
            out.push_back(item);
        }
        return r;
    }
    std::vector<PtzAnswerPeer> AnswerPeers(int auxPtzId, const char* devId) override
    {
        std::vector<PtzAnswerPeer> peers;
        const char* mac = g_pMainDlg ? g_pMainDlg->LocalMac() : "";
        qelm::CsLock lock(g_csDevList);
        for (const DeviceInfo& d : g_lstDevInfo) {
            // A non-null devId decides alone and auxPtzId is ignored; null selects by
            // device-control id. Each matching record adds a peer, so one answer can have several.
            const bool match = devId ? std::strcmp(d.DevId, devId) == 0 : d.AuxPtzId == auxPtzId;
            if (!match)
                continue;
            // strnlen bounds the read, so an address that fills IPAddr without a NUL is still
            // taken whole. With no main window the MAC part is empty and the name starts with the
            // colon.
            const std::string name = std::string(mac) + ":" + std::string(d.IPAddr, strnlen(d.IPAddr, sizeof d.IPAddr));
            int channel = 0;
            if (d.DevType == kDevTypeVideoServer) {
                const size_t n = strnlen(d.DevName, sizeof d.DevName);
                // The same last-character rule as in RelayChannel; the two must change together.
                channel = n ? std::atoi(d.DevName + n - 1) : 0;
            }
            peers.push_back({name, channel});
        }
        return peers;
    }
    void ShowMainMsg(UINT stringId) override
    {
        if (CResMsgDlg* box = LiveViewHost()->MainMsgDlg())
            box->ShowMsgW(LoadResStringW(stringId).c_str(), CResMsgDlg::MODE_INFO);
        else
            MessageBoxW(nullptr, LoadResStringW(stringId).c_str(), L"", MB_OK);
    }
    void ShowMsgBox(const std::string& text, const std::string& caption) override
    {
        MessageBoxA(g_pMainDlg ? g_pMainDlg->m_hWnd : nullptr, text.c_str(), caption.c_str(), MB_OK);
    }
};

MainPtzHost g_mainHost;
// Null stands for the program's own host, so PtzHost works before any SetPtzHost. The pointer is
// not owned: a host set here must live until it is replaced.
IPtzHost* g_host = nullptr;

} // namespace

IPtzHost* PtzHost()
{
    return g_host ? g_host : &g_mainHost;
}

void SetPtzHost(IPtzHost* host)
{
    g_host = host;
}

std::string RelayName(const RelayDevItem& node)
{
    char name[260];
    std::snprintf(name, sizeof name, "%s:%s", node.Mac, node.Ip);
    return name;
}

int RelayChannel(const RelayDevItem& node)
{
    // Only a node of Type 0 carries its channel in the name.
    if (node.Type != 0)
        return 0;
    const size_t n = strnlen(node.DevName, sizeof node.DevName);
    // Starts atoi on the last character: a DevName ending in 3 gives 3, while a closing letter or
    // an empty name gives 0.
    return n ? std::atoi(node.DevName + n - 1) : 0;
}
