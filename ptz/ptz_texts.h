// The PTZ command texts the system sends to cameras, the numeric codes it
// exchanges with relay peers and the names it passes to the PTZ protocol
// library. Pure text builders: no window, no device, no state, so the panel,
// its pages, the relay bridge and the serial keyboard build the same bytes.
//
// Every text is "<xml>", elements, "</xml>" with one fixed run of white space
// (some tabs, then some spaces) between neighbouring elements; the run
// depends on the text and on who sends it, and devices compare them
// byte for byte, so the runs are part of each builder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ptztext {

// Longest text a sender hands on (a 256-byte zero-filled buffer).
constexpr size_t kMaxText = 255;

// Relay direction codes (TS_SetPtzDirection).
enum PtzDirection : int {
    kDirUp = 1,
    kDirDown = 2,
    kDirLeft = 3,
    kDirRight = 4,
    kDirLeftUp = 5,
    kDirLeftDown = 6,
    kDirRightUp = 7,
    kDirRightDown = 8,
    kDirStop = 9,
    kDirIrisOpen = 10,
    kDirIrisClose = 11,
    kDirFocusFar = 12,
    kDirFocusNear = 13,
    kDirZoomTele = 14,
    kDirZoomWide = 15,
    kDirAuto = 16,
};

// Relay preset operation values (TS_SetPtzPreset), by sender.
enum PresetOperation : int {
    kOpPanelCall = 3,
    kOpPageCall = 2,
    kOpAdd = 1,
    kOpDelete = 2,
    kOpSchedule = 1,
};

// Who sends a text: the runs differ.
enum class Sender {
    Panel,    // the PTZ panel (press texts, call row, add and delete rows)
    Page,     // the preset, homing, patrol and scan pages
    Mini,     // the compact panel
    Relay,    // a client turning a relay peer's code into a text
};

// "<xml>" + run + e1 + run + ... + run + "</xml>", run = tabs then spaces.
std::string Compose(int tabs, int spaces, std::initializer_list<std::string_view> elements);

// "<cmd>name</cmd>", "<tag>value</tag>".
std::string Element(std::string_view tag, std::string_view value);

// The command name of a relay direction code ("" outside 1..16).
const char* DirectionCommand(int code);
// Whether the code's texts carry the two speeds.
bool DirectionHasSpeeds(int code);

// The panel's press text of a direction or lens code (1..8, 10..16):
// up/down/left/right T8S3 with speeds, the diagonals and auto in the named
// form, the lens commands T8S3 without speeds; "" for 9 or an unknown code.
std::string PanelPressText(int code, int pan, int tilt);
// The named form (T9S3) with a command name and both speeds; the panel's
// auto button sends "auto" and "stop" in it, the compact panel too.
std::string NamedMoveText(std::string_view name, int pan, int tilt);

// Stop texts by sender and button group.
enum class StopKind {
    Directions,   // release of up/down/left/right: T8S2
    Lens,         // release of a lens button: T8S3
    Diagonals,    // release of a diagonal: T9S2
    StopPtz,      // the panel's StopPTZ and the compact panel's stop: T7S2
    Relay,        // relay receiver, code 9: T8S2
};
std::string StopText(StopKind kind);

// The text a relay receiver sends for a direction code: up T8S3, the other
// moves and auto T10S1, lens T8S3, stop T8S2; "" for an unknown code.
std::string RelayDirectionText(int code, int pan, int tilt);

// --- advanced functions ---
constexpr int kAdvanceBaseCount = 40;   // entries 0..39, always listed
constexpr int kAdvanceLibCount = 58;    // 40..57 with the protocol library
// Command of entry i (0..39), or "" outside.
const char* AdvanceCommand(int index);
// The library name of entries 40..57 ("Open1".."Open9", "Close1".."Close9"),
// or "" outside.
std::string AdvanceLibraryName(int index);
// The panel's text of entry 0..39: T6S2, BLCOff T3S15, ScanOn/ScanOff T7S2;
// "" outside.
std::string AdvanceText(int index);
// A relay receiver's text for an advanced code (index + 1): codes 1..37,
// BLCOff in T6S2; "" for codes it ignores.
std::string RelayAdvanceText(int code);

// --- presets and schedules ---
std::string CallPresetText(Sender sender, std::string_view preset);
// Plain setpreset: page "%d" T5S2, compact panel "%d" T6S2, panel add row
// "%s" T7S2.
std::string SetPresetText(Sender sender, std::string_view preset);
// Timed entries ("setpreset", "SetOrbit", "SetScan"): the pages format the
// number and the times themselves ("%d", "%02d:%02d"), T5S2; the panel's add
// row passes the typed pieces unchanged, T7S2.
std::string TimedSetText(Sender sender, std::string_view cmd, std::string_view number, std::string_view begin,
                         std::string_view end);
// "HH:MM" of hour and minute, two digits each.
std::string ClockText(int hour, int minute);
std::string ClearPresetText(std::string_view preset);           // T5S3
std::string DelOrbitText(int number);                            // T5S3
std::string DelScanText(int number);                             // T4S3
// The panel's delete row: one form with the command name, T5S3.
std::string PanelDeleteText(std::string_view cmd, std::string_view preset);
// "<xml><cmd>name</cmd></xml>": the patrol and scan pages' bare commands.
std::string BareText(std::string_view cmd);
// The preset list request.
std::string PresetListRequest();
// --- the PTZ protocol library's calls ---
// The text the devices take for a call of the protocol library by name
// (the stand-in library writes it): the panel's own text of the same
// action, byte for byte; "" for the library's own functions that no
// device command carries (auxiliary switches, scan points).
//
// | name                                   | text                              |
// |----------------------------------------|-----------------------------------|
// | up down left right, the diagonals,auto | PanelPressText(code, v1, v2)      |
// | Iris+ Iris- Focus+ Focus-              | PanelPressText(lens code)         |
// | Zoom- / Zoom+ (the other way round)    | PanelPressText(tele / wide)       |
// | stop                                   | StopText(StopPtz)                 |
// | PreCall (v2 the preset)                | CallPresetText(Panel, v2)         |
// | Preset (v2 the preset)                 | SetPresetText(Panel, v2)          |
// | AutoScan                               | BareText("ScanOn")                |
// | anything else                          | ""                                |
std::string ProtocolLibraryText(std::string_view name, int v1, int v2);

// Serial keyboard bytes as two lowercase hex digits each.
std::string KeyboardText(const uint8_t* data, size_t length);
// The NVR channel prefix, "<channelid>channel-1</channelid>\n".
std::string NvrPrefix(int channel);

} // namespace ptztext
