// Presets and timed schedule entries as cameras report them: the list
// records, the parse of a preset-list answer, the checks of typed texts and
// the overlap rule of time ranges. Pure functions; the answers are device
// input, so every parse is bounded by the text it is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One preset: a decimal number from a device, or an ONVIF preset token.
struct PTZPresetItem {
    char text[64] = {};
};

// One timed entry: homing to preset N, tour N or scan N in a time range.
struct PTZScheduleItem {
    int32_t number = 0;
    int32_t beginHour = 0;
    int32_t beginMinute = 0;
    int32_t endHour = 0;
    int32_t endMinute = 0;
    char text[64] = {};
};

namespace ptzpreset {

// Longest item text an answer may carry (a record holds 63 characters and
// its terminator); longer items are skipped, never cut, since a cut number
// would name another preset.
constexpr size_t kMaxItem = 63;

// Decimal value of a text with leading blanks skipped and an optional sign;
// stops at the first non-digit; saturates at INT32_MAX/INT32_MIN.
int32_t NumberOf(std::string_view text);

// True when the text is not empty and holds only the digits 0 to 9.
bool IsNumber(std::string_view text);

// The four lists of one answer.
struct PresetLists {
    std::vector<PTZPresetItem> presets;
    std::vector<PTZScheduleItem> homing;
    std::vector<PTZScheduleItem> patrol;
    std::vector<PTZScheduleItem> scan;
};

// 0 parsed; -1 no text; -2 no "^" (the lists stay as they were).
int ParsePtzResponse(const char* text, PresetLists& lists);

// Fills the record from "N#HH:MM-HH:MM" (separator, ":", "-", ":"); a
// missing separator leaves the remaining fields 0. Null record: nothing.
void ParsePTZScheduleItem(std::string_view text, PTZScheduleItem* item, char separator);

// The combo refill of an answer: every item after the count, in order,
// until an empty item or the end; plain items (no "#") also go to presets.
// False when the text has no "^".
bool ComboItems(const char* text, std::vector<std::string>& presets, std::vector<std::string>& entries);

// 0 plain preset number; 1 timed entry accepted; 2 "@" text with the
// protocol library loaded; -1 not a number or timed text without "-";
// -2 malformed or impossible range; -3 conflicts with an entry.
// log, when given, receives the lines the check logs.
int CheckPresetText(std::string_view text, bool libraryLoaded, const std::vector<std::string>& entries,
                    std::vector<std::string>* log = nullptr);

// Minutes of the day a..b existing, c..d new: 1 when they overlap; ranges
// that only touch do not.
int IsTimeRangeOverlap(int a, int b, int c, int d);

// The smallest of 1..limit that no text names (a text that is not a number
// counts as 0); 0 when all are taken.
int SmallestFreePreset(const std::vector<PTZPresetItem>& presets, int limit);
int SmallestFreeNumber(const std::vector<PTZScheduleItem>& items, int limit);

} // namespace ptzpreset
