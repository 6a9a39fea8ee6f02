// The simulated PTZ camera of a device and of each NVR channel: moves and
// their speeds until a stop, auto pan, tour and scan, presets and timed
// entries, and the preset list answer " count^item^...^".
#include "controls/device/sim/device_sim.h"

#include <algorithm>
#include <cstdlib>

namespace qelm::sim {

namespace {

// Cap on the raw command texts kept per camera. ApplyPtzCommand adds one text per call, so
// dropping a single oldest one after the 65th is enough to hold it.
constexpr size_t kMaxTexts = 64;

std::string Element(const std::string& text, const std::string& tag)
{
    // Takes what lies between the first opening tag and the first closing tag after it. A missing
    // tag gives an empty string, so callers can't tell an absent element from an empty one.
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const size_t b = text.find(open);
    if (b == std::string::npos)
        return {};
    const size_t from = b + open.size();
    const size_t e = text.find(close, from);
    return e == std::string::npos ? std::string() : text.substr(from, e - from);
}

std::string Trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    // An all-blank string has to leave here, because substr with npos as its start would throw.
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The channel key of a recorder's text: 0 without prefix, N+1 for "<channelid>N</channelid>".
int32_t ChannelKey(const std::string& text)
{
    // rfind with position 0 tests the beginning only, so a channelid element further inside the
    // text doesn't count.
    if (text.rfind("<channelid>", 0) != 0)
        return 0;
    const std::string id = Element(text, "channelid");
    // The +1 keeps channel 0 (key 1) apart from key 0, which stands for the device's own camera.
    return id.empty() ? 0 : std::atoi(id.c_str()) + 1;
}

bool IsMove(const std::string& cmd)
{
    static const char* kMoves[] = {"up",       "down",       "left",            "right",
                                   "left_up",  "left_down",  "right_up",        "right_down",
                                   "auto",     "zoomtele",   "zoomwide",        "IrisOpenAutoOff",
                                   "IrisCloseAutoOff", "FocusFarAutoOff", "FocusNearAutoOff"};
    return std::find(std::begin(kMoves), std::end(kMoves), cmd) != std::end(kMoves);
}

// Drops timed entries whose text begins with prefix followed by the number and "#".
void DropTimed(std::vector<std::string>& timed, const std::string& prefix, const std::string& number)
{
    // The "#" closes the number, so dropping "s1#" leaves an entry such as "s12#08:00-09:00"
    // alone.
    const std::string head = prefix + number + "#";
    timed.erase(std::remove_if(timed.begin(), timed.end(), [&](const std::string& t) { return t.rfind(head, 0) == 0; }),
                timed.end());
}

void SetTimed(std::vector<std::string>& timed, const std::string& prefix, const std::string& number,
              const std::string& range)
{
    // Dropping first keeps at most one entry per prefix and number. A replaced entry moves to the
    // end of the list.
    DropTimed(timed, prefix, number);
    timed.push_back(prefix + number + "#" + range);
}

} // namespace

std::string ApplyPtzCommand(SimDevice& device, const std::string& text)
{
    // Only a recorder has a camera per channel.
    const int32_t key = device.type == 4 ? ChannelKey(text) : 0;
    // operator[] creates a fresh state the first time a key is addressed.
    SimPtzState& st = device.ptz[key];
    // Key 0 works on the device's own preset list, a channel on the list in its state. Timed
    // entries live in the state for both.
    std::vector<std::string>& presets = key == 0 ? device.presets : st.presets;
    st.texts.push_back(text);
    if (st.texts.size() > kMaxTexts)
        st.texts.erase(st.texts.begin());

    const std::string cmd = Element(text, "cmd");
    const std::string preset = Trim(Element(text, "preset"));
    const std::string range = Element(text, "r");
    // With b = 08:00 and e = 09:00 this becomes "08:00-09:00". It stays empty without an r
    // element, and that is how setpreset tells a plain preset from a timed one.
    const std::string timeRange = range.empty() ? std::string() : Element(range, "b") + "-" + Element(range, "e");
    if (cmd == "GetPresetList") {
        // The count covers both lists, plain presets first. Presets 1 and 2 with one timed orbit
        // entry give " 3^1^2^s3#08:00-09:00^".
        std::string answer = " " + std::to_string(presets.size() + st.timed.size()) + "^";
        for (const std::string& p : presets)
            answer += p + "^";
        for (const std::string& t : st.timed)
            answer += t + "^";
        return answer;
    }
    if (IsMove(cmd)) {
        st.move = cmd;
        // A missing or non-numeric speed becomes 0 through atoi.
        st.pan = std::atoi(Element(text, "panspeed").c_str());
        st.tilt = std::atoi(Element(text, "tiltspeed").c_str());
        if (cmd == "auto")
            st.autoOn = true;
    } else if (cmd == "stop") {
        // Only the move and auto pan end here. The speeds, orbit and scan flags keep their values.
        st.move.clear();
        st.autoOn = false;
    } else if (cmd == "setpreset" && !preset.empty()) {
        if (!timeRange.empty())
            SetTimed(st.timed, "", preset, timeRange);
        else if (std::find(presets.begin(), presets.end(), preset) == presets.end())
            presets.push_back(preset);
    } else if (cmd == "SetOrbit" && !preset.empty() && !timeRange.empty()) {
        // The prefixes "s" for orbit, "o" for scan and none for presets keep three kinds apart in
        // one list, so the same number can exist once in each.
        SetTimed(st.timed, "s", preset, timeRange);
    } else if (cmd == "SetScan" && !preset.empty() && !timeRange.empty()) {
        SetTimed(st.timed, "o", preset, timeRange);
    } else if (cmd == "clearpreset" && !preset.empty()) {
        // A plain preset, or a timed entry by its whole text.
        presets.erase(std::remove(presets.begin(), presets.end(), preset), presets.end());
        st.timed.erase(std::remove(st.timed.begin(), st.timed.end(), preset), st.timed.end());
    } else if (cmd == "DelOrbit") {
        // An empty preset drops nothing: the head would be "s#", and SetOrbit refuses to store an
        // entry without a number.
        DropTimed(st.timed, "s", preset);
    } else if (cmd == "DelScan") {
        DropTimed(st.timed, "o", preset);
    } else if (cmd == "callpreset") {
        st.lastPreset = preset;
    } else if (cmd == "Orbit" || cmd == "OrbitStop") {
        st.orbit = cmd == "Orbit";
    } else if (cmd == "ScanOn" || cmd == "ScanOff") {
        st.scan = cmd == "ScanOn";
    } else if (cmd == "ScanBegin") {
        st.scanBegin = true;
    } else if (cmd == "ScanEnd") {
        st.scanEnd = true;
    } else if (!cmd.empty()) {
        // Reached by unknown commands, and also by the set and clear commands above when their
        // preset or time range is missing, because those checks are part of the branch conditions.
        st.lastFunction = cmd;
    }
    return {};
}

} // namespace qelm::sim
