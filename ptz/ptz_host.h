// What the PTZ panel, its pages and the compact panel reach outside
// themselves: the selected pane's device record and relay node, the send
// through the pane, the relay codes of the active grid, the PTZ protocol
// library and the message boxes. The program's host goes through the main
// window; tests give their own.
#pragma once

#include "core/devinfo.h"
#include "platform/types.h"
#include "ptz/ptz_presets.h"

#include <string>
#include <vector>

struct RelayDevItem;

// The PTZ protocol library's export: PTZ address, command name, first value,
// second value, a zero-filled 256-byte buffer for the command text.
using PtzProtocolFn = int (*)(int, const char*, int, int, char*);

// What a preset answer is handed on with: the relay identity of one record
// of the answering device.
struct PtzAnswerPeer {
    std::string relayName; // "%s:%s" of this client's MAC text and the record's address
    int channel = 0;
};

// Who tells the operator that a device refused a command.
enum class PtzRefusalNote { MainWindowOnce, Caller };

class IPtzHost {
public:
    virtual ~IPtzHost() = default;

    // 0 and a copy of the selected pane's device record, or -1.
    virtual int SelPaneDevInfo(DeviceInfo* out) = 0;
    // Writes the auto-pan state of the listed record with that device id.
    virtual void SetPtzAutoOn(const char* devId, int on) = 0;
    // The selected pane's result: 0 taken, else refused (not watching, or
    // the device does not offer the command). A refusal is told by the main
    // window once per device, or by the caller with a box of its own.
    virtual int SendPtzCmd(const char* text, PtzRefusalNote note) = 0;
    virtual int SelPanePtzAddr() = 0;

    // The selected pane of the active grid shows relay video: its node.
    virtual bool SelPaneRelay(RelayDevItem* node) = 0;
    virtual int SelPaneRelayAutoPan() = 0;
    virtual void SetSelPaneRelayAutoPan(int on) = 0;
    virtual void SetRelayPtzDirection(int code, int pan, int tilt) = 0;
    virtual void SetRelayPtzAdvance(int code) = 0;
    // The login id of the parent relay server that lists the node, or -1.
    virtual int RelayLoginId(const RelayDevItem& node) = 0;

    // The PTZ protocol library: loaded, and its function (null when the
    // library lacks it).
    virtual bool PtzLibraryLoaded() = 0;
    virtual PtzProtocolFn PtzLibraryFn() = 0;

    // The camera's preset list, read now: called on the panel's ONVIF worker.
    virtual int OnvifPresets(DeviceInfo* dev, std::vector<PTZPresetItem>& out) = 0;
    // The records an answer came from: by device-control id, or by device
    // id for a stream sink's answer.
    virtual std::vector<PtzAnswerPeer> AnswerPeers(int auxPtzId, const char* devId) = 0;

    // The main window's message box (OK only).
    virtual void ShowMainMsg(UINT stringId) = 0;
    // A modal message box with OK and a caption.
    virtual void ShowMsgBox(const std::string& text, const std::string& caption) = 0;
};

// The host the panels use; the program's own until a test sets another.
IPtzHost* PtzHost();
// Null restores the program's own.
void SetPtzHost(IPtzHost* host);

// Relay identity of a node: "%s:%s" of Mac and Ip (at most 259 characters),
// and the channel (last character of DevName for a video server, else 0).
std::string RelayName(const RelayDevItem& node);
int RelayChannel(const RelayDevItem& node);
