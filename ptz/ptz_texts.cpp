/*
 * Builds the XML command strings for camera moves, lens, advanced functions, presets and timed
 * entries. A numeric code or index is range-checked and looked up in a table to get its command
 * word, and most builders then pass their elements to Compose, which puts the same white space run
 * between them. The run sizes are literals in each builder, so one command can have several forms
 * that differ only in white space. Codes outside a builder's range give an empty string, never a
 * half-filled text.
 */
#include "ptz/ptz_texts.h"

#include <cstdio>

namespace ptztext {

namespace {

std::string Run(int tabs, int spaces)
{
    // Both counts must be zero or more: a negative one would turn into a huge size_t and the
    // string constructor would throw.
    return std::string(size_t(tabs), '\t') + std::string(size_t(spaces), ' ');
}

std::string Cmd(std::string_view name)
{
    return Element("cmd", name);
}

std::string Num(int n)
{
    return std::to_string(n);
}

std::string WithSpeeds(int tabs, int spaces, std::string_view name, int pan, int tilt)
{
    // The temporary strings live until the end of this statement, and Compose has copied them by
    // then, so its string_view parameters never dangle.
    return Compose(tabs, spaces, {Cmd(name), Element("panspeed", Num(pan)), Element("tiltspeed", Num(tilt))});
}

std::string Range(std::string_view begin, std::string_view end)
{
    std::string r = "<r><b>";
    r += begin;
    r += "</b><e>";
    r += end;
    r += "</e></r>";
    return r;
}

// Indexed directly by PtzDirection, so the order must follow the enum; the empty slot 0 makes code
// 1 land on "up" and code 14 on "zoomtele".
constexpr const char* kDirections[17] = {
    "",         "up",         "down",      "left",  "right",           "left_up",          "left_down",
    "right_up", "right_down", "stop",      "IrisOpenAutoOff", "IrisCloseAutoOff", "FocusFarAutoOff",
    "FocusNearAutoOff", "zoomtele", "zoomwide", "auto",
};

// Position is meaning here: AdvanceText singles out entries 0, 27 and 28, and a relay code is the
// index plus 1. Inserting a name in the middle would shift all of these.
constexpr const char* kAdvance[kAdvanceBaseCount] = {
    "BLCOff",    "BLCOn",     "MirrorOff", "MirrorOn",  "FreezeOff", "FreezeOn",  "StepsZOff",  "StepsZOn",
    "ScreenOff", "ScreenOn",  "Min.SenOff", "Min.SenOn", "ILLOff",   "ILLOn",     "CamReset",   "AWBOn",
    "AWBOff",    "RWB",       "BWB",       "MWB",       "GWB",       "InitSet",   "Menu",       "Orbit",
    "OrbitStop", "ScanBegin", "ScanEnd",   "ScanOn",    "ScanOff",   "TrackOn",   "TrackOff",   "PathOn",
    "PathOff",   "Wiper1On",  "Wiper1Off", "Wiper2On",  "Wiper2Off", "BLCAuto",   "WDROn",      "WDROff",
};

} // namespace

std::string Compose(int tabs, int spaces, std::initializer_list<std::string_view> elements)
{
    const std::string run = Run(tabs, spaces);
    std::string text = "<xml>";
    for (std::string_view e : elements) {
        text += run;
        text += e;
    }
    // One more run follows the last element, so n elements are surrounded by n + 1 runs; a single
    // "stop" element has one on each side.
    text += run;
    text += "</xml>";
    return text;
}

std::string Element(std::string_view tag, std::string_view value)
{
    std::string e = "<";
    e += tag;
    e += ">";
    e += value;
    e += "</";
    e += tag;
    e += ">";
    return e;
}

const char* DirectionCommand(int code)
{
    return code >= 1 && code <= 16 ? kDirections[code] : "";
}

bool DirectionHasSpeeds(int code)
{
    return (code >= kDirUp && code <= kDirRightDown) || code == kDirAuto;
}

std::string PanelPressText(int code, int pan, int tilt)
{
    // Codes 1 to 4 use eight tabs here, while the diagonals and auto get nine through
    // NamedMoveText; code 6, for example, becomes "left_down" with nine tabs.
    if (code >= kDirUp && code <= kDirRight)
        return WithSpeeds(8, 3, kDirections[code], pan, tilt);
    if ((code >= kDirLeftUp && code <= kDirRightDown) || code == kDirAuto)
        return NamedMoveText(kDirections[code], pan, tilt);
    if (code >= kDirIrisOpen && code <= kDirZoomWide)
        return Compose(8, 3, {Cmd(kDirections[code])});
    return {};
}

std::string NamedMoveText(std::string_view name, int pan, int tilt)
{
    return WithSpeeds(9, 3, name, pan, tilt);
}

std::string StopText(StopKind kind)
{
    // There is no default case, so a compiler can warn when a new StopKind has no text; the return
    // after the switch serves values outside the enum.
    switch (kind) {
    case StopKind::Directions:
    case StopKind::Relay:
        return Compose(8, 2, {Cmd("stop")});
    case StopKind::Lens:
        return Compose(8, 3, {Cmd("stop")});
    case StopKind::Diagonals:
        return Compose(9, 2, {Cmd("stop")});
    case StopKind::StopPtz:
        return Compose(7, 2, {Cmd("stop")});
    }
    return {};
}

std::string RelayDirectionText(int code, int pan, int tilt)
{
    // Up has its own branch because its run differs from the other moves; folding it into the next
    // range would change its bytes to ten tabs and one space.
    if (code == kDirUp)
        return WithSpeeds(8, 3, "up", pan, tilt);
    if ((code >= kDirDown && code <= kDirRightDown) || code == kDirAuto)
        return WithSpeeds(10, 1, kDirections[code], pan, tilt);
    if (code == kDirStop)
        return StopText(StopKind::Relay);
    if (code >= kDirIrisOpen && code <= kDirZoomWide)
        return Compose(8, 3, {Cmd(kDirections[code])});
    return {};
}

const char* AdvanceCommand(int index)
{
    return index >= 0 && index < kAdvanceBaseCount ? kAdvance[index] : "";
}

std::string AdvanceLibraryName(int index)
{
    if (index < kAdvanceBaseCount || index >= kAdvanceLibCount)
        return {};
    // Entries alternate open and close, two per number: index 40 gives "Open1", 41 gives "Close1",
    // and 57 gives 17 / 2 + 1 = 9, so "Close9".
    const int n = (index - kAdvanceBaseCount) / 2 + 1;
    return ((index - kAdvanceBaseCount) % 2 == 0 ? "Open" : "Close") + std::to_string(n);
}

std::string AdvanceText(int index)
{
    if (index < 0 || index >= kAdvanceBaseCount)
        return {};
    if (index == 0)
        return Compose(3, 15, {Cmd("BLCOff")});
    if (index == 27 || index == 28)
        return Compose(7, 2, {Cmd(kAdvance[index])});
    return Compose(6, 2, {Cmd(kAdvance[index])});
}

std::string RelayAdvanceText(int code)
{
    if (code < 1 || code > 37)
        return {};
    // Code 1 must be caught before the general path, since AdvanceText(0) would answer with 3 tabs
    // and 15 spaces.
    if (code == 1)
        return Compose(6, 2, {Cmd("BLCOff")});
    // Relay codes count from 1 and the table from 0: code 28 reads entry 27, "ScanOn".
    return AdvanceText(code - 1);
}

std::string CallPresetText(Sender sender, std::string_view preset)
{
    const std::string p = Element("preset", preset);
    if (sender == Sender::Panel)
        return Compose(7, 3, {Cmd("callpreset"), p});
    return Compose(5, 3, {Cmd("callpreset"), p});
}

std::string SetPresetText(Sender sender, std::string_view preset)
{
    const std::string p = Element("preset", preset), flag = Element("flag", "1");
    switch (sender) {
    case Sender::Panel:
        return Compose(7, 2, {Cmd("setpreset"), p, flag});
    case Sender::Mini:
        return Compose(6, 2, {Cmd("setpreset"), p, flag});
    // Page and Relay share this form.
    default:
        return Compose(5, 2, {Cmd("setpreset"), p, flag});
    }
}

std::string TimedSetText(Sender sender, std::string_view cmd, std::string_view number, std::string_view begin,
                         std::string_view end)
{
    // Every sender other than the panel, Mini included, gets five tabs here.
    const int tabs = sender == Sender::Panel ? 7 : 5;
    return Compose(tabs, 2, {Cmd(cmd), Element("preset", number), Element("flag", "1"), Range(begin, end)});
}

std::string ClockText(int hour, int minute)
{
    char buf[32];
    // Pads to two digits but never cuts: 7 and 5 give "07:05". Two ints of full width need 24
    // bytes with the colon and terminator, so the buffer holds any input.
    std::snprintf(buf, sizeof buf, "%02d:%02d", hour, minute);
    return buf;
}

std::string ClearPresetText(std::string_view preset)
{
    return Compose(5, 3, {Cmd("clearpreset"), Element("preset", preset)});
}

std::string DelOrbitText(int number)
{
    return Compose(5, 3, {Cmd("DelOrbit"), Element("preset", Num(number))});
}

std::string DelScanText(int number)
{
    return Compose(4, 3, {Cmd("DelScan"), Element("preset", Num(number))});
}

std::string PanelDeleteText(std::string_view cmd, std::string_view preset)
{
    return Compose(5, 3, {Cmd(cmd), Element("preset", preset)});
}

std::string BareText(std::string_view cmd)
{
    return "<xml>" + Cmd(cmd) + "</xml>";
}

std::string PresetListRequest()
{
    return "<xml>\n<cmd>GetPresetList</cmd>\n</xml>";
}

std::string ProtocolLibraryText(std::string_view name, int v1, int v2)
{
    static const struct {
        const char* name;
        int code;
    } kCodes[] = {
        {"up", kDirUp},           {"down", kDirDown},           {"left", kDirLeft},
        {"right", kDirRight},     {"left_up", kDirLeftUp},      {"left_down", kDirLeftDown},
        {"right_up", kDirRightUp}, {"right_down", kDirRightDown}, {"auto", kDirAuto},
        {"Iris+", kDirIrisOpen},  {"Iris-", kDirIrisClose},     {"Focus+", kDirFocusFar},
        {"Focus-", kDirFocusNear}, {"Zoom-", kDirZoomTele},     {"Zoom+", kDirZoomWide},
    };
    // Names must match exactly, including case. v1 and v2 are handed on for lens names too, but
    // PanelPressText puts speeds only into moves.
    for (const auto& c : kCodes)
        if (name == c.name)
            return PanelPressText(c.code, v1, v2);
    if (name == "stop")
        return StopText(StopKind::StopPtz);
    // A preset number of zero or less matches neither this test nor the next and ends at the empty
    // return.
    if (name == "PreCall" && v2 > 0)
        return CallPresetText(Sender::Panel, std::to_string(v2));
    if (name == "Preset" && v2 > 0)
        return SetPresetText(Sender::Panel, std::to_string(v2));
    if (name == "AutoScan")
        return BareText("ScanOn");
    return {};
}

std::string KeyboardText(const uint8_t* data, size_t length)
{
    std::string text = "<xml>\n<cmd>trans</cmd>\n<data>";
    static const char kHex[] = "0123456789abcdef";
    // A null pointer gives an empty data element. The high half of each byte comes first, so 0xA5
    // is written as "a5".
    for (size_t i = 0; data && i < length; ++i) {
        text += kHex[data[i] >> 4];
        text += kHex[data[i] & 0xF];
    }
    text += "</data>\n</xml>";
    return text;
}

std::string NvrPrefix(int channel)
{
    // Callers count channels from 1 and the prefix from 0: channel 1 is sent as 0.
    return "<channelid>" + std::to_string(channel - 1) + "</channelid>\n";
}

} // namespace ptztext
