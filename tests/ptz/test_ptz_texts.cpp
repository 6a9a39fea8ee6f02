// The command-text catalogue byte for byte, and the preset answer parse, the
// typed-text checks and the overlap rule on tables of cases. Tabs are
// written as \t so a wrong run shows in the failure output.
#include "controls/device/device_onvif.h"
#include "platform/fixed_field.h"
#include "ptz/ptz_presets.h"
#include "ptz/ptz_texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace ptztext;

namespace {

struct TextCase {
    const char* what;
    std::string got;
    const char* want;
};

void ExpectAll(const std::vector<TextCase>& cases)
{
    for (const TextCase& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

} // namespace

TEST(PtzTexts, PanelPressAndStopTexts)
{
    ExpectAll({
        {"up 10/1", PanelPressText(kDirUp, 10, 1),
         "<xml>\t\t\t\t\t\t\t\t   <cmd>up</cmd>\t\t\t\t\t\t\t\t   <panspeed>10</panspeed>\t\t\t\t\t\t\t\t   "
         "<tiltspeed>1</tiltspeed>\t\t\t\t\t\t\t\t   </xml>"},
        {"left", PanelPressText(kDirLeft, 5, 5),
         "<xml>\t\t\t\t\t\t\t\t   <cmd>left</cmd>\t\t\t\t\t\t\t\t   <panspeed>5</panspeed>\t\t\t\t\t\t\t\t   "
         "<tiltspeed>5</tiltspeed>\t\t\t\t\t\t\t\t   </xml>"},
        {"right_up named", PanelPressText(kDirRightUp, 3, 4),
         "<xml>\t\t\t\t\t\t\t\t\t   <cmd>right_up</cmd>\t\t\t\t\t\t\t\t\t   <panspeed>3</panspeed>\t\t\t\t\t\t\t\t\t   "
         "<tiltspeed>4</tiltspeed>\t\t\t\t\t\t\t\t\t   </xml>"},
        {"auto named", PanelPressText(kDirAuto, 5, 5),
         "<xml>\t\t\t\t\t\t\t\t\t   <cmd>auto</cmd>\t\t\t\t\t\t\t\t\t   <panspeed>5</panspeed>\t\t\t\t\t\t\t\t\t   "
         "<tiltspeed>5</tiltspeed>\t\t\t\t\t\t\t\t\t   </xml>"},
        {"auto's stop", NamedMoveText("stop", 2, 9),
         "<xml>\t\t\t\t\t\t\t\t\t   <cmd>stop</cmd>\t\t\t\t\t\t\t\t\t   <panspeed>2</panspeed>\t\t\t\t\t\t\t\t\t   "
         "<tiltspeed>9</tiltspeed>\t\t\t\t\t\t\t\t\t   </xml>"},
        {"iris open", PanelPressText(kDirIrisOpen, 5, 5),
         "<xml>\t\t\t\t\t\t\t\t   <cmd>IrisOpenAutoOff</cmd>\t\t\t\t\t\t\t\t   </xml>"},
        {"zoom tele", PanelPressText(kDirZoomTele, 5, 5),
         "<xml>\t\t\t\t\t\t\t\t   <cmd>zoomtele</cmd>\t\t\t\t\t\t\t\t   </xml>"},
        {"no press text for stop", PanelPressText(kDirStop, 5, 5), ""},
        {"no press text for 17", PanelPressText(17, 5, 5), ""},
        {"direction stop", StopText(StopKind::Directions), "<xml>\t\t\t\t\t\t\t\t  <cmd>stop</cmd>\t\t\t\t\t\t\t\t  </xml>"},
        {"lens stop", StopText(StopKind::Lens), "<xml>\t\t\t\t\t\t\t\t   <cmd>stop</cmd>\t\t\t\t\t\t\t\t   </xml>"},
        {"diagonal stop", StopText(StopKind::Diagonals),
         "<xml>\t\t\t\t\t\t\t\t\t  <cmd>stop</cmd>\t\t\t\t\t\t\t\t\t  </xml>"},
        {"StopPTZ", StopText(StopKind::StopPtz), "<xml>\t\t\t\t\t\t\t  <cmd>stop</cmd>\t\t\t\t\t\t\t  </xml>"},
        {"relay stop", StopText(StopKind::Relay), "<xml>\t\t\t\t\t\t\t\t  <cmd>stop</cmd>\t\t\t\t\t\t\t\t  </xml>"},
    });
}

TEST(PtzTexts, RelayReceiverTextsOfEveryCode)
{
    const std::string T8S3 = "\t\t\t\t\t\t\t\t   ", T10S1 = "\t\t\t\t\t\t\t\t\t\t ";
    auto speeds = [](const std::string& run, const char* cmd, int p, int t) {
        return "<xml>" + run + "<cmd>" + cmd + "</cmd>" + run + "<panspeed>" + std::to_string(p) + "</panspeed>" +
               run + "<tiltspeed>" + std::to_string(t) + "</tiltspeed>" + run + "</xml>";
    };
    auto bare = [](const std::string& run, const char* cmd) { return "<xml>" + run + "<cmd>" + cmd + "</cmd>" + run + "</xml>"; };
    const struct {
        int code;
        std::string want;
    } cases[] = {
        {1, speeds(T8S3, "up", 7, 2)},          {2, speeds(T10S1, "down", 7, 2)},
        {3, speeds(T10S1, "left", 7, 2)},       {4, speeds(T10S1, "right", 7, 2)},
        {5, speeds(T10S1, "left_up", 7, 2)},    {6, speeds(T10S1, "left_down", 7, 2)},
        {7, speeds(T10S1, "right_up", 7, 2)},   {8, speeds(T10S1, "right_down", 7, 2)},
        {9, "<xml>\t\t\t\t\t\t\t\t  <cmd>stop</cmd>\t\t\t\t\t\t\t\t  </xml>"},
        {10, bare(T8S3, "IrisOpenAutoOff")},    {11, bare(T8S3, "IrisCloseAutoOff")},
        {12, bare(T8S3, "FocusFarAutoOff")},    {13, bare(T8S3, "FocusNearAutoOff")},
        {14, bare(T8S3, "zoomtele")},           {15, bare(T8S3, "zoomwide")},
        {16, speeds(T10S1, "auto", 7, 2)},      {0, ""},
        {17, ""},                               {-3, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RelayDirectionText(c.code, 7, 2), c.want) << "code " << c.code;
}

TEST(PtzTexts, AdvancedFunctions)
{
    ExpectAll({
        {"entry 0 BLCOff T3S15", AdvanceText(0),
         "<xml>\t\t\t               <cmd>BLCOff</cmd>\t\t\t               </xml>"},
        {"entry 1", AdvanceText(1), "<xml>\t\t\t\t\t\t  <cmd>BLCOn</cmd>\t\t\t\t\t\t  </xml>"},
        {"entry 10 keeps its dot", AdvanceText(10), "<xml>\t\t\t\t\t\t  <cmd>Min.SenOff</cmd>\t\t\t\t\t\t  </xml>"},
        {"entry 23 orbit", AdvanceText(23), "<xml>\t\t\t\t\t\t  <cmd>Orbit</cmd>\t\t\t\t\t\t  </xml>"},
        {"entry 27 ScanOn T7S2", AdvanceText(27), "<xml>\t\t\t\t\t\t\t  <cmd>ScanOn</cmd>\t\t\t\t\t\t\t  </xml>"},
        {"entry 28 ScanOff T7S2", AdvanceText(28), "<xml>\t\t\t\t\t\t\t  <cmd>ScanOff</cmd>\t\t\t\t\t\t\t  </xml>"},
        {"entry 39", AdvanceText(39), "<xml>\t\t\t\t\t\t  <cmd>WDROff</cmd>\t\t\t\t\t\t  </xml>"},
        {"entry 40 has no text", AdvanceText(40), ""},
        {"relay code 1 is BLCOff in T6S2", RelayAdvanceText(1), "<xml>\t\t\t\t\t\t  <cmd>BLCOff</cmd>\t\t\t\t\t\t  </xml>"},
        {"relay code 37", RelayAdvanceText(37), "<xml>\t\t\t\t\t\t  <cmd>Wiper2Off</cmd>\t\t\t\t\t\t  </xml>"},
        {"relay code 38 ignored", RelayAdvanceText(38), ""},
        {"relay code 0 ignored", RelayAdvanceText(0), ""},
        {"library 40", AdvanceLibraryName(40), "Open1"},
        {"library 41", AdvanceLibraryName(41), "Close1"},
        {"library 57", AdvanceLibraryName(57), "Close9"},
        {"library 58", AdvanceLibraryName(58), ""},
        {"library 39", AdvanceLibraryName(39), ""},
    });
}

TEST(PtzTexts, PresetAndScheduleTexts)
{
    ExpectAll({
        {"panel call", CallPresetText(Sender::Panel, "12"),
         "<xml>\t\t\t\t\t\t\t   <cmd>callpreset</cmd>\t\t\t\t\t\t\t   <preset>12</preset>\t\t\t\t\t\t\t   </xml>"},
        {"page call", CallPresetText(Sender::Page, " 5"),
         "<xml>\t\t\t\t\t   <cmd>callpreset</cmd>\t\t\t\t\t   <preset> 5</preset>\t\t\t\t\t   </xml>"},
        {"page add", SetPresetText(Sender::Page, "3"),
         "<xml>\t\t\t\t\t  <cmd>setpreset</cmd>\t\t\t\t\t  <preset>3</preset>\t\t\t\t\t  <flag>1</flag>\t\t\t\t\t  </xml>"},
        {"compact add", SetPresetText(Sender::Mini, "3"),
         "<xml>\t\t\t\t\t\t  <cmd>setpreset</cmd>\t\t\t\t\t\t  <preset>3</preset>\t\t\t\t\t\t  <flag>1</flag>\t\t\t\t\t\t  "
         "</xml>"},
        {"panel add row", SetPresetText(Sender::Panel, "3"),
         "<xml>\t\t\t\t\t\t\t  <cmd>setpreset</cmd>\t\t\t\t\t\t\t  <preset>3</preset>\t\t\t\t\t\t\t  <flag>1</flag>\t\t\t\t\t\t\t  "
         "</xml>"},
        {"homing add 8:05-17:30",
         TimedSetText(Sender::Page, "setpreset", "2", ClockText(8, 5), ClockText(17, 30)),
         "<xml>\t\t\t\t\t  <cmd>setpreset</cmd>\t\t\t\t\t  <preset>2</preset>\t\t\t\t\t  <flag>1</flag>\t\t\t\t\t  "
         "<r><b>08:05</b><e>17:30</e></r>\t\t\t\t\t  </xml>"},
        {"patrol add", TimedSetText(Sender::Page, "SetOrbit", "1", "08:00", "09:00"),
         "<xml>\t\t\t\t\t  <cmd>SetOrbit</cmd>\t\t\t\t\t  <preset>1</preset>\t\t\t\t\t  <flag>1</flag>\t\t\t\t\t  "
         "<r><b>08:00</b><e>09:00</e></r>\t\t\t\t\t  </xml>"},
        {"panel timed add row", TimedSetText(Sender::Panel, "SetScan", "3", "08:00", "09:00"),
         "<xml>\t\t\t\t\t\t\t  <cmd>SetScan</cmd>\t\t\t\t\t\t\t  <preset>3</preset>\t\t\t\t\t\t\t  <flag>1</flag>\t\t\t\t\t\t\t  "
         "<r><b>08:00</b><e>09:00</e></r>\t\t\t\t\t\t\t  </xml>"},
        {"clearpreset", ClearPresetText("s1#08:00-09:00"),
         "<xml>\t\t\t\t\t   <cmd>clearpreset</cmd>\t\t\t\t\t   <preset>s1#08:00-09:00</preset>\t\t\t\t\t   </xml>"},
        {"DelOrbit", DelOrbitText(4), "<xml>\t\t\t\t\t   <cmd>DelOrbit</cmd>\t\t\t\t\t   <preset>4</preset>\t\t\t\t\t   </xml>"},
        {"DelScan T4S3", DelScanText(4), "<xml>\t\t\t\t   <cmd>DelScan</cmd>\t\t\t\t   <preset>4</preset>\t\t\t\t   </xml>"},
        {"panel delete row", PanelDeleteText("DelOrbit", "2"),
         "<xml>\t\t\t\t\t   <cmd>DelOrbit</cmd>\t\t\t\t\t   <preset>2</preset>\t\t\t\t\t   </xml>"},
        {"bare orbit", BareText("Orbit"), "<xml><cmd>Orbit</cmd></xml>"},
        {"bare scan end", BareText("ScanEnd"), "<xml><cmd>ScanEnd</cmd></xml>"},
        {"list request", PresetListRequest(), "<xml>\n<cmd>GetPresetList</cmd>\n</xml>"},
        {"NVR channel 1", NvrPrefix(1), "<channelid>0</channelid>\n"},
        {"clock", ClockText(0, 0), "00:00"},
    });
    const uint8_t bytes[] = {0x00, 0xAB, 0x7f};
    EXPECT_EQ(KeyboardText(bytes, sizeof bytes), "<xml>\n<cmd>trans</cmd>\n<data>00ab7f</data>\n</xml>");
    EXPECT_EQ(KeyboardText(nullptr, 3), "<xml>\n<cmd>trans</cmd>\n<data></data>\n</xml>");
}

TEST(PtzTexts, TextsFitTheSendersBuffer)
{
    // The longest a sender builds from its own numbers, and from a typed
    // text of the longest a combo takes.
    const std::string typed(ptzpreset::kMaxItem, '9');
    for (const std::string& t :
         {PanelPressText(kDirRightDown, 10, 10), TimedSetText(Sender::Panel, "SetOrbit", typed, "23:59", "23:59"),
          CallPresetText(Sender::Panel, typed), AdvanceText(0), RelayDirectionText(kDirRightDown, 10, 10)})
        EXPECT_LE(t.size(), kMaxText) << t;
}

// --- presets ---

using namespace ptzpreset;

// What every PTZ source sends (panel, pages, compact panel, relay receiver,
// keyboard) reaches an ONVIF camera wherever ONVIF has a call, and is
// refused, with a reason, where it has none.
TEST(PtzTexts, EverySourceReachesOnvifWhereItHasACall)
{
    using qelm::onvifdev::ParsePtzText;
    using qelm::onvifdev::PtzAction;
    struct Case {
        const char* what;
        std::string text;
        bool taken;
        PtzAction::Kind kind;
    };
    const uint8_t key[] = {0xa0, 0x11};
    std::vector<Case> cases = {
        {"panel up", PanelPressText(kDirUp, 3, 4), true, PtzAction::Move},
        {"panel diagonal", PanelPressText(kDirLeftDown, 3, 4), true, PtzAction::Move},
        {"panel zoom", PanelPressText(kDirZoomTele, 3, 4), true, PtzAction::Zoom},
        {"panel stop", StopText(StopKind::StopPtz), true, PtzAction::Stop},
        {"diagonal stop", StopText(StopKind::Diagonals), true, PtzAction::Stop},
        {"lens stop", StopText(StopKind::Lens), true, PtzAction::Stop},
        {"compact move", NamedMoveText("right", 5, 5), true, PtzAction::Move},
        {"page call", CallPresetText(Sender::Page, "3"), true, PtzAction::GotoPreset},
        {"compact set", SetPresetText(Sender::Mini, "3"), true, PtzAction::SetPreset},
        {"page clear", ClearPresetText("3"), true, PtzAction::RemovePreset},
        {"relay call", CallPresetText(Sender::Relay, "3"), true, PtzAction::GotoPreset},
        {"preset list", PresetListRequest(), true, PtzAction::PresetList},
        {"keyboard", KeyboardText(key, sizeof key), true, PtzAction::Serial},
        {"protocol library move", ProtocolLibraryText("up", 2, 2), true, PtzAction::Move},
        // What ONVIF PTZ has no call for.
        {"iris", PanelPressText(kDirIrisOpen, 0, 0), false, PtzAction::Stop},
        {"timed preset", TimedSetText(Sender::Page, "setpreset", "3", "08:00", "09:00"), false, PtzAction::Stop},
        {"tour", BareText("Orbit"), false, PtzAction::Stop},
    };
    for (int code = 1; code <= 16; ++code) {
        const bool lens = code >= kDirIrisOpen && code <= kDirFocusNear;
        const PtzAction::Kind kind = code == kDirStop ? PtzAction::Stop
                                     : code == kDirZoomTele || code == kDirZoomWide ? PtzAction::Zoom
                                                                                   : PtzAction::Move;
        cases.push_back({"relay direction", RelayDirectionText(code, 5, 5), !lens, kind});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + std::string(": ") + c.text);
        PtzAction a;
        std::string why;
        EXPECT_EQ(ParsePtzText(c.text, &a, &why), c.taken);
        if (c.taken)
            EXPECT_EQ(a.kind, c.kind);
        else
            EXPECT_FALSE(why.empty());
    }
}

TEST(PtzPresets, CheckPresetText)
{
    const std::vector<std::string> none, patrol = {"s1#08:00-10:00"}, homing = {"1#08:00-10:00"};
    const struct {
        const char* text;
        bool lib;
        const std::vector<std::string>* entries;
        int want;
    } cases[] = {
        {"12", false, &none, 0},
        {"12a", false, &none, -1},
        {"", false, &none, -1},
        {"3#08:00-09:00", false, &none, 1},
        {"3#0800", false, &none, -1},
        {"3#8:00-09:00", false, &none, -2},
        {"3#09:00-08:00", false, &none, -2},
        {"3#08:00-08:00", false, &none, -2},
        {"3#23:59-24:00", false, &none, -2},
        {"3#08:60-09:00", false, &none, -2},
        {"3#0a:00-09:00", false, &none, -2},
        {"3#08:00-", false, &none, -2},
        {"o2#09:00-11:00", false, &patrol, -3},
        {"s2#09:00-11:00", false, &patrol, -3},
        {"2#09:00-11:00", false, &patrol, 1},
        {"s1#12:00-13:00", false, &patrol, 1},
        {"s2#10:00-11:00", false, &patrol, 1},
        {"s2#07:00-08:00", false, &patrol, 1},
        {"2#09:00-11:00", false, &homing, -3},
        {"o3#09:00-11:00", false, &homing, 1},
        {"o3@act", true, &none, 2},
        {"o3@act", false, &none, -1},
        {"99999999999999999999", false, &none, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckPresetText(c.text, c.lib, *c.entries), c.want) << c.text;

    std::vector<std::string> log;
    CheckPresetText("o2#09:00-11:00", false, patrol, &log);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "strSh=09, strSm=00, strEh=11, strEm=00");
    EXPECT_EQ(log[1], "strData.Left(1)=o,  str.Left(1)=s");
}

TEST(PtzPresets, NumbersSaturate)
{
    EXPECT_EQ(NumberOf("  42x"), 42);
    EXPECT_EQ(NumberOf("99999999999999999999"), INT32_MAX);
    EXPECT_EQ(NumberOf("-99999999999999999999"), INT32_MIN);
    EXPECT_EQ(NumberOf("abc"), 0);
    EXPECT_EQ(NumberOf(""), 0);
}

TEST(PtzPresets, ParseAnswer)
{
    PresetLists l;
    ASSERT_EQ(ParsePtzResponse(" 3^1^5^s2#08:00-09:00^", l), 0);
    ASSERT_EQ(l.presets.size(), 2u);
    EXPECT_STREQ(l.presets[0].text, " 1");
    EXPECT_STREQ(l.presets[1].text, " 5");
    ASSERT_EQ(l.patrol.size(), 1u);
    EXPECT_STREQ(l.patrol[0].text, " s2#08:00-09:00");
    EXPECT_EQ(l.patrol[0].number, 2);
    EXPECT_EQ(l.patrol[0].beginHour, 8);
    EXPECT_EQ(l.patrol[0].beginMinute, 0);
    EXPECT_EQ(l.patrol[0].endHour, 9);
    EXPECT_EQ(l.patrol[0].endMinute, 0);

    // Count above the items: stops at the last "^".
    ASSERT_EQ(ParsePtzResponse(" 5^1^2^", l), 0);
    EXPECT_EQ(l.presets.size(), 2u);

    // Homing entries also name their preset; scan entries go to their list.
    ASSERT_EQ(ParsePtzResponse(" 3^4#07:15-08:45^o1#10:00-11:30^7^", l), 0);
    ASSERT_EQ(l.homing.size(), 1u);
    EXPECT_EQ(l.homing[0].number, 4);
    EXPECT_EQ(l.homing[0].beginMinute, 15);
    EXPECT_EQ(l.homing[0].endHour, 8);
    EXPECT_EQ(l.homing[0].endMinute, 45);
    ASSERT_EQ(l.scan.size(), 1u);
    EXPECT_EQ(l.scan[0].number, 1);
    EXPECT_EQ(l.scan[0].endMinute, 30);
    ASSERT_EQ(l.presets.size(), 2u);
    EXPECT_STREQ(l.presets[0].text, "4");
    EXPECT_STREQ(l.presets[1].text, " 7");

    // Failures leave the lists as they were.
    EXPECT_EQ(ParsePtzResponse("no caret", l), -2);
    EXPECT_EQ(ParsePtzResponse(nullptr, l), -1);
    EXPECT_EQ(l.presets.size(), 2u);

    // An item longer than a record is skipped, not cut into another number.
    const std::string longItem(70, '1');
    ASSERT_EQ(ParsePtzResponse((" 3^" + longItem + "^2^").c_str(), l), 0);
    ASSERT_EQ(l.presets.size(), 1u);
    EXPECT_STREQ(l.presets[0].text, " 2");

    // Malformed timed items read 0 where a separator is missing.
    ASSERT_EQ(ParsePtzResponse(" 2^s3#08^o^", l), 0);
    ASSERT_EQ(l.patrol.size(), 1u);
    EXPECT_EQ(l.patrol[0].number, 3);
    EXPECT_EQ(l.patrol[0].beginHour, 0);
    EXPECT_EQ(l.patrol[0].endMinute, 0);
    ASSERT_EQ(l.scan.size(), 1u);
    EXPECT_EQ(l.scan[0].number, 0);
}

TEST(PtzPresets, ComboRefill)
{
    std::vector<std::string> presets, entries;
    ASSERT_TRUE(ComboItems(" 3^1^5^s2#08:00-09:00^", presets, entries));
    EXPECT_EQ(presets, (std::vector<std::string>{"1", "5"}));
    EXPECT_EQ(entries, (std::vector<std::string>{"1", "5", "s2#08:00-09:00"}));
    // An empty item ends the refill.
    ASSERT_TRUE(ComboItems(" 9^1^^2^", presets, entries));
    EXPECT_EQ(presets, (std::vector<std::string>{"1"}));
    EXPECT_FALSE(ComboItems("3 1 2", presets, entries));
}

TEST(PtzPresets, OverlapRule)
{
    auto m = [](int h, int mi) { return h * 60 + mi; };
    const struct {
        int a, b, c, d, want;
    } cases[] = {
        {m(8, 0), m(9, 0), m(9, 0), m(10, 0), 0},  // touching
        {m(8, 0), m(9, 0), m(7, 0), m(8, 0), 0},   // touching before
        {m(8, 0), m(9, 0), m(8, 30), m(8, 45), 1}, // inside
        {m(8, 0), m(9, 0), m(7, 0), m(10, 0), 1},  // contains
        {m(8, 0), m(9, 0), m(8, 0), m(8, 10), 1},  // same begin
        {m(8, 0), m(9, 0), m(8, 50), m(9, 0), 1},  // same end
        {m(8, 0), m(9, 0), m(8, 30), m(9, 30), 1}, // across the end
        {m(8, 0), m(9, 0), m(10, 0), m(11, 0), 0}, // apart
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsTimeRangeOverlap(c.a, c.b, c.c, c.d), c.want) << c.c << "-" << c.d;
        EXPECT_EQ(IsTimeRangeOverlap(c.c, c.d, c.a, c.b), c.want) << "swapped " << c.c << "-" << c.d;
    }
}

TEST(PtzPresets, SmallestFreeNumbers)
{
    auto presets = [](std::initializer_list<const char*> texts) {
        std::vector<PTZPresetItem> v;
        for (const char* t : texts) {
            PTZPresetItem p;
            qelm::CopyZeroFilled(p.text, t);
            v.push_back(p);
        }
        return v;
    };
    EXPECT_EQ(SmallestFreePreset(presets({}), 255), 1);
    EXPECT_EQ(SmallestFreePreset(presets({"1", "2", "4"}), 255), 3);
    EXPECT_EQ(SmallestFreePreset(presets({" 1", " 2"}), 255), 3);
    EXPECT_EQ(SmallestFreePreset(presets({"Home", "Gate"}), 255), 1);
    std::vector<PTZScheduleItem> items(3);
    items[0].number = 1, items[1].number = 2, items[2].number = 4;
    EXPECT_EQ(SmallestFreeNumber(items, 8), 3);
    items.resize(8);
    for (int i = 0; i < 8; ++i)
        items[i].number = i + 1;
    EXPECT_EQ(SmallestFreeNumber(items, 8), 0);
}

TEST(PtzPresets, RandomAnswersStayInBounds)
{
    // Device input: random answers over the characters that matter must
    // parse without reading past the text (ASan watches) and keep records
    // terminated.
    std::mt19937 rng(36);
    const char alphabet[] = "0123456789^#:-so @ ";
    for (int round = 0; round < 3000; ++round) {
        std::string text(rng() % 120, ' ');
        for (char& c : text)
            c = alphabet[rng() % (sizeof alphabet - 1)];
        PresetLists l;
        std::vector<std::string> presets, entries;
        ParsePtzResponse(text.c_str(), l);
        ComboItems(text.c_str(), presets, entries);
        CheckPresetText(text, rng() % 2, entries);
        for (const PTZPresetItem& p : l.presets)
            EXPECT_LT(strnlen(p.text, sizeof p.text), sizeof p.text);
        for (const auto* list : {&l.homing, &l.patrol, &l.scan})
            for (const PTZScheduleItem& e : *list)
                EXPECT_LT(strnlen(e.text, sizeof e.text), sizeof e.text);
    }
}
