/*
 * Reads preset replies, which are texts of items closed by '^', and does the number and time
 * arithmetic the PTZ pages need. ParsePtzResponse sorts the items into typed lists, while
 * ComboItems cuts such a text into plain strings of the form CheckPresetText compares a new text
 * with. The pages pick the next free number and test time ranges here before they send a command.
 * No state is kept between calls; results depend on the arguments alone.
 */
#include "ptz/ptz_presets.h"
#include "platform/fixed_field.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

namespace ptzpreset {

// Skips blanks and tabs, takes one sign and stops at the first character that is no digit: " 12x"
// gives 12, and a text without digits gives 0.
int32_t NumberOf(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping after each digit keeps the 64-bit value from overflowing however long the text
        // is. One past INT32_MAX is enough to tell that the result must saturate.
        if (value > int64_t(INT32_MAX) + 1)
            value = int64_t(INT32_MAX) + 1;
    }
    if (negative)
        return value > INT32_MAX ? INT32_MIN : int32_t(-value);
    return value > INT32_MAX ? INT32_MAX : int32_t(value);
}

// Stricter than NumberOf: a sign, a blank or an empty text fails.
bool IsNumber(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A leading blank is carried through every step: " 1#08:00-09:30" gives 1 and leaves "
// 08:00-09:30", then follow 8, 0, 9 and 30, with NumberOf skipping the blank each time.
void ParsePTZScheduleItem(std::string_view text, PTZScheduleItem* item, char separator)
{
    if (!item)
        return;
    int32_t* fields[] = {&item->number, &item->beginHour, &item->beginMinute, &item->endHour, &item->endMinute};
    for (int32_t* f : fields)
        *f = 0;
    const char seps[] = {separator, ':', '-', ':'};
    std::string rest(text);
    for (int i = 0; i < 4; ++i) {
        const size_t at = rest.find(seps[i]);
        if (at == std::string::npos)
            return; // malformed: what is left stays 0
        *fields[i] = NumberOf(std::string_view(rest).substr(0, at));
        // The first character stays in front of the rest.
        rest = at == 0 ? rest.substr(1) : rest.substr(0, 1) + rest.substr(at + 1);
    }
    item->endMinute = NumberOf(rest);
}

int ParsePtzResponse(const char* text, PresetLists& lists)
{
    if (!text)
        return -1;
    std::string rest(text);
    const size_t caret = rest.find('^');
    if (caret == std::string::npos)
        return -2;
    // Cleared only once a '^' was found; with -1 or -2 the caller's lists stay as they were.
    lists = PresetLists{};
    int32_t count = NumberOf(std::string_view(rest).substr(0, caret));
    rest = caret == 0 ? rest.substr(1) : rest.substr(0, 1) + rest.substr(caret + 1);
    // The announced count is only an upper bound, as the loop also ends when no closing '^' is
    // left. An item that is too long is dropped but still counted.
    for (int32_t n = 0; n < count; ++n) {
        const size_t at = rest.find('^');
        if (at == 0 || at == std::string::npos)
            break;
        const std::string item = rest.substr(0, at);
        rest = rest.substr(0, 1) + rest.substr(at + 1);
        if (item.size() > kMaxItem)
            continue;
        if (item.find('s') != std::string::npos || item.find('o') != std::string::npos) {
            PTZScheduleItem e;
            qelm::CopyZeroFilled(e.text, item);
            // Takes out the second character, the letter in " s2#08:00-09:00", so that the number
            // can be read.
            std::string body = item;
            if (body.size() > 1)
                body.erase(1, 1);
            ParsePTZScheduleItem(body, &e, '#');
            (item.find('s') != std::string::npos ? lists.patrol : lists.scan).push_back(e);
        } else if (item.find('#', 1) == std::string::npos) {
            PTZPresetItem p;
            qelm::CopyZeroFilled(p.text, item);
            lists.presets.push_back(p);
        } else {
            // A timed item without a letter counts twice: " 1#08:00-09:30" adds a homing entry and
            // also the preset "1".
            PTZScheduleItem e;
            qelm::CopyZeroFilled(e.text, item);
            ParsePTZScheduleItem(item, &e, '#');
            lists.homing.push_back(e);
            PTZPresetItem p;
            qelm::CopyZeroFilled(p.text, std::to_string(e.number));
            lists.presets.push_back(p);
        }
    }
    return 0;
}

// Ignores the announced count and reads up to the last '^' or an empty item. Both outputs are
// emptied even when the result is false.
bool ComboItems(const char* text, std::vector<std::string>& presets, std::vector<std::string>& entries)
{
    presets.clear();
    entries.clear();
    if (!text)
        return false;
    std::string_view rest(text);
    const size_t caret = rest.find('^');
    if (caret == std::string_view::npos)
        return false;
    rest.remove_prefix(caret + 1);
    for (;;) {
        const size_t at = rest.find('^');
        if (at == 0 || at == std::string_view::npos)
            break;
        const std::string_view item = rest.substr(0, at);
        rest.remove_prefix(at + 1);
        if (item.size() > kMaxItem)
            continue;
        if (item.find('#') == std::string_view::npos)
            presets.emplace_back(item);
        entries.emplace_back(item);
    }
    return true;
}

int IsTimeRangeOverlap(int a, int b, int c, int d)
{
    // Equal starts or ends need their own test because the comparisons below are strict. 480 to
    // 540 against 540 to 600 gives 0.
    if (a == c || b == d)
        return 1;
    if ((c < a && a < d) || (c < b && b < d) || (a < c && c < b) || (a < d && d < b))
        return 1;
    return 0;
}

namespace {

bool IsSO(char c)
{
    return c == 's' || c == 'o';
}

} // namespace

// Gives 2 for a library text with '@', 0 for a plain number, 1 for an accepted timed text, -1 for
// a wrong form, -2 for bad times and -3 for a conflict.
int CheckPresetText(std::string_view text, bool libraryLoaded, const std::vector<std::string>& entries,
                    std::vector<std::string>* log)
{
    if (libraryLoaded && text.find('@') != std::string_view::npos)
        return 2;
    const size_t hash = text.find('#');
    if (hash == std::string_view::npos)
        return IsNumber(text) ? 0 : -1;
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos)
        return -1;
    const std::string_view B = text.substr(hash + 1, 5), E = text.substr(dash + 1, 5);
    if (B.size() != 5 || E.size() != 5 || B.find(':') == std::string_view::npos ||
        E.find(':') == std::string_view::npos)
        return -2;
    // The digit checks cover positions 0, 1, 3 and 4, so the colon found above can only be at
    // position 2.
    const std::string_view sh = B.substr(0, 2), sm = B.substr(3, 2), eh = E.substr(0, 2), em = E.substr(3, 2);
    if (!IsNumber(sh) || !IsNumber(sm) || !IsNumber(eh) || !IsNumber(em))
        return -2;
    if (log) {
        char line[128];
        std::snprintf(line, sizeof line, "strSh=%.2s, strSm=%.2s, strEh=%.2s, strEm=%.2s", sh.data(), sm.data(),
                      eh.data(), em.data());
        log->push_back(line);
    }
    const int bh = NumberOf(sh), bm = NumberOf(sm), ehv = NumberOf(eh), emv = NumberOf(em);
    if (bh > 23 || ehv > 23 || bm > 59 || emv > 59)
        return -2;
    const int nb = bh * 60 + bm, ne = ehv * 60 + emv;
    if (nb >= ne)
        return -2;
    for (const std::string& item : entries) {
        const size_t h = item.find('#');
        if (h == std::string::npos)
            continue;
        // An entry with the same first two characters ends the check at once; entries after it are
        // not compared.
        if (item.substr(0, 2) == text.substr(0, 2))
            return 1;
        const std::string_view iv(item);
        const std::string_view ib = iv.substr(h + 1, 5);
        // The length is tested first because substr throws when its start lies past the end.
        const std::string_view ie = h + 7 <= iv.size() ? iv.substr(h + 7, 5) : std::string_view();
        const int ibm = NumberOf(ib.substr(0, 2)) * 60 + NumberOf(ib.size() > 3 ? ib.substr(3) : std::string_view());
        const int iem = NumberOf(ie.substr(0, 2)) * 60 + NumberOf(ie.size() > 3 ? ie.substr(3) : std::string_view());
        // Begin included, end excluded: touching ends do not overlap.
        if (nb < iem && ibm < ne) {
            if (log) {
                char line[96];
                std::snprintf(line, sizeof line, "strData.Left(1)=%c,  str.Left(1)=%c", text.empty() ? ' ' : text[0],
                              item.empty() ? ' ' : item[0]);
                log->push_back(line);
            }
            // An overlap counts only within a group: texts starting with s or o against each
            // other, and the rest among themselves.
            const bool a = !text.empty() && IsSO(text[0]), b = !item.empty() && IsSO(item[0]);
            if (a == b)
                return -3;
        }
    }
    return 1;
}

int SmallestFreePreset(const std::vector<PTZPresetItem>& presets, int limit)
{
    std::set<int32_t> used;
    for (const PTZPresetItem& p : presets)
        used.insert(NumberOf(std::string_view(p.text, strnlen(p.text, sizeof p.text))));
    for (int n = 1; n <= limit; ++n)
        if (!used.count(n))
            return n;
    return 0;
}

// Gives the lowest unused number from 1 to limit, or 0 when all are taken; numbers outside that
// range block nothing.
int SmallestFreeNumber(const std::vector<PTZScheduleItem>& items, int limit)
{
    std::set<int32_t> used;
    for (const PTZScheduleItem& e : items)
        used.insert(e.number);
    for (int n = 1; n <= limit; ++n)
        if (!used.count(n))
            return n;
    return 0;
}

} // namespace ptzpreset
