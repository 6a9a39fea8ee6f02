// Recording plans and Config/RecInfo.xml (see recinfo.h).
#include "core/recinfo.h"

#include "core/config_store.h"
#include "core/dev_index.h"
#include "core/log.h"
#include "platform/paths.h"
#include "platform/text.h"

#include <tinyxml.h>

#include <cctype>
#include <cstdio>
#include <cstring>

// Moves recording plans between this list and the XML file. LoadRecInfo has LoadScheme fill one
// RecScheme per element and resolve the member names to pointers into the device list, so that
// list must be filled before; SaveRecInfo walks the plans and has SaveScheme write the names and
// ids back. Both hold g_csDevList while they touch the plans, because the member pointers are
// valid only as long as the device records stay. Times of day go through ParseTimeOfDay on the way
// in and FormatTimeOfDay on the way out.
std::list<RecScheme*> g_lstRecSchemeInfo;

// The root has no children, so a load that starts from this template adds no plans.
const char kRecInfoTemplate[] =
    "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n"
    "<RecInfo />";

// LoadScheme assigns only the elements it finds, so a field missing from the file keeps the zero
// set here.
RecScheme::RecScheme()
    : SchemeName{}, StoragePath1{}, StoragePath2{}, StoragePath3{}, SaveDate(0), StorageScheme(0), OnOff(0),
      PreRecTime(0), RecFileTime(0), RecAudio(0), RecStreamType(0), StartType(0), DetRecTime(0), ReccordType(0)
{
}

namespace {

using namespace qelm::cfg;

bool IsElement(const TiXmlElement* e, const char* name)
{
    return std::strcmp(e->Value(), name) == 0;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads 1 or 2 digits at text[i]; -1 when there are none.
int TwoDigits(const std::string& text, std::size_t& i)
{
    if (i >= text.size() || !IsDigit(text[i]))
        return -1;
    // i moves past the digits taken, two at most. A third digit stays at text[i], where the caller
    // sees it instead of the ':' it expects.
    int v = text[i++] - '0';
    if (i < text.size() && IsDigit(text[i]))
        v = v * 10 + (text[i++] - '0');
    return v;
}

// Finds word only where no letter touches it: "am" counts in "8am" and "8 am" but not in "camera".
// The text must be in lower case already. The casts matter because isalpha is undefined for
// negative char values, which bytes of Chinese text can be.
bool HasWord(const std::string& lower, const char* word)
{
    for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
        std::size_t end = at + std::strlen(word);
        bool startOk = at == 0 || !std::isalpha(static_cast<unsigned char>(lower[at - 1]));
        bool endOk = end == lower.size() || !std::isalpha(static_cast<unsigned char>(lower[end]));
        if (startOk && endOk)
            return true;
    }
    return false;
}

// The plans' members in the device list: by name and id, or by name alone
// among records that are not NVR rows; the first such record of the list.
// One walk of the list for all members: a plan of a whole site has 10,000.
class MemberFinder {
public:
    // hasId alone picks the index: with it set, an empty id is still searched together with the
    // name, and there is no second try by name alone. The result points to a record of the device
    // list and is not owned by the caller.
    DeviceInfo* Find(const std::string& name, const std::string& id, bool hasId) const
    {
        // Compared as the device file stores the texts, cut to the same width.
        char key[sizeof DeviceInfo::DevName];
        qelm::CopyBounded(key, sizeof key, name);
        char keyId[sizeof DeviceInfo::DevId];
        qelm::CopyBounded(keyId, sizeof keyId, id);
        return hasId ? m_byNameId.Find(key, keyId) : m_byName.Find(key);
    }

private:
    DevFirstByKey m_byNameId{DevFirstByKey::Key::NameAndId};
    DevFirstByKey m_byName{DevFirstByKey::Key::Name, [](const DeviceInfo& d) { return d.DevType != kDevTypeNvr; }};
};

// Nested records over the whole file: how many were taken, how many there were.
struct NestedCount {
    // One counter object is passed through all plans of a load, so kMaxNestedRecords limits the
    // members and the segments of the file as a whole, not of each plan.
    std::size_t members = 0, membersSeen = 0;
    std::size_t segments = 0, segmentsSeen = 0;
};

// Takes the child elements in whatever order they come and ignores unknown ones. Of a repeated
// number the last one wins, while repeated "Dev" or "RecTimeList" elements add to the same lists.
// The caller holds g_csDevList, as members leads to device records.
void LoadScheme(RecScheme& plan, const TiXmlElement* elem, NestedCount& n, const MemberFinder& members)
{
    for (const TiXmlElement* e = elem->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (IsElement(e, "SchemeName"))
            CopyField(plan.SchemeName, sizeof plan.SchemeName, Text(e), "SchemeName");
        else if (IsElement(e, "StoragePath1"))
            CopyField(plan.StoragePath1, sizeof plan.StoragePath1, Text(e), "StoragePath1");
        else if (IsElement(e, "StoragePath2"))
            CopyField(plan.StoragePath2, sizeof plan.StoragePath2, Text(e), "StoragePath2");
        else if (IsElement(e, "StoragePath3"))
            CopyField(plan.StoragePath3, sizeof plan.StoragePath3, Text(e), "StoragePath3");
        else if (IsElement(e, "SaveDate"))
            plan.SaveDate = ParseDecimal(Text(e));
        else if (IsElement(e, "StorageScheme"))
            plan.StorageScheme = ParseDecimal(Text(e));
        else if (IsElement(e, "OnOff"))
            plan.OnOff = ParseDecimal(Text(e));
        else if (IsElement(e, "PreRecTime"))
            plan.PreRecTime = ParseDecimal(Text(e));
        else if (IsElement(e, "RecFileTime"))
            plan.RecFileTime = ParseDecimal(Text(e));
        else if (IsElement(e, "RecAudio"))
            plan.RecAudio = ParseDecimal(Text(e));
        else if (IsElement(e, "RecStreamType"))
            plan.RecStreamType = ParseDecimal(Text(e));
        else if (IsElement(e, "ReccordType"))
            plan.ReccordType = ParseDecimal(Text(e));
        else if (IsElement(e, "StartType"))
            plan.StartType = ParseDecimal(Text(e));
        else if (IsElement(e, "DetRecTime"))
            plan.DetRecTime = ParseDecimal(Text(e));
        else if (IsElement(e, "Dev")) {
            for (const TiXmlElement* d = e->FirstChildElement("DevName"); d; d = d->NextSiblingElement("DevName")) {
                // Beyond the limit the loop goes on only to count, so that LoadRecInfo can log how
                // many there were.
                if (++n.membersSeen > kMaxNestedRecords)
                    continue;
                ++n.members;
                bool hasId = false;
                std::string id = Attr(d, "DevId", &hasId);
                // A name without a matching device is dropped without a log line, though it counts
                // as taken. The next SaveRecInfo then writes the plan without it.
                if (DeviceInfo* dev = members.Find(Text(d), id, hasId))
                    plan.lstDev.push_back(dev);
            }
        } else if (IsElement(e, "RecTimeList")) {
            for (const TiXmlElement* t = e->FirstChildElement("RecTime"); t; t = t->NextSiblingElement("RecTime")) {
                if (++n.segmentsSeen > kMaxNestedRecords)
                    continue;
                ++n.segments;
                RecTime seg{};
                // Zero would mean midnight, so a segment lacking a time element has to start out
                // as invalid.
                seg.StartTime = kInvalidTimeOfDay;
                seg.EndTime = kInvalidTimeOfDay;
                for (const TiXmlElement* c = t->FirstChildElement(); c; c = c->NextSiblingElement()) {
                    if (IsElement(c, "TimeDuration"))
                        seg.TimeDuration = ParseDecimal(Text(c));
                    else if (IsElement(c, "DayOfWeek"))
                        seg.DayOfWeek = ParseDecimal(Text(c));
                    else if (IsElement(c, "StartTime"))
                        seg.StartTime = ParseTimeOfDay(Text(c));
                    else if (IsElement(c, "EndTime"))
                        seg.EndTime = ParseTimeOfDay(Text(c));
                }
                plan.lstRecTime.push_back(seg);
            }
        }
    }
}

void SaveScheme(TiXmlElement* root, const RecScheme& plan)
{
    TiXmlElement* elem = AppendElement(root, "RecScheme");
    AppendText(elem, "SchemeName", plan.SchemeName);
    AppendText(elem, "StoragePath1", plan.StoragePath1);
    AppendText(elem, "StoragePath2", plan.StoragePath2);
    AppendText(elem, "StoragePath3", plan.StoragePath3);
    AppendInt(elem, "SaveDate", plan.SaveDate);
    AppendInt(elem, "StorageScheme", plan.StorageScheme);
    AppendInt(elem, "StartType", plan.StartType);
    AppendInt(elem, "OnOff", plan.OnOff);
    AppendInt(elem, "PreRecTime", plan.PreRecTime);
    AppendInt(elem, "RecFileTime", plan.RecFileTime);
    AppendInt(elem, "DetRecTime", plan.DetRecTime);
    AppendInt(elem, "RecAudio", plan.RecAudio);
    AppendInt(elem, "RecStreamType", plan.RecStreamType);
    AppendInt(elem, "ReccordType", plan.ReccordType);
    TiXmlElement* devs = AppendElement(elem, "Dev");
    for (const DeviceInfo* dev : plan.lstDev) {
        if (!dev)
            continue;
        // The id is written beside the name, so the next load can tell devices of the same name
        // apart.
        TiXmlElement* name = AppendText(devs, "DevName", dev->DevName);
        SetAttr(name, "DevId", dev->DevId);
    }
    TiXmlElement* times = AppendElement(elem, "RecTimeList");
    for (const RecTime& seg : plan.lstRecTime) {
        TiXmlElement* t = AppendElement(times, "RecTime");
        AppendInt(t, "TimeDuration", seg.TimeDuration);
        AppendInt(t, "DayOfWeek", seg.DayOfWeek);
        // An invalid time becomes an empty text, which ParseTimeOfDay reads back as invalid, so it
        // survives a save and a load unchanged.
        AppendText(t, "StartTime", FormatTimeOfDay(seg.StartTime));
        AppendText(t, "EndTime", FormatTimeOfDay(seg.EndTime));
    }
}

} // namespace

std::string FormatTimeOfDay(std::int32_t seconds)
{
    // The last valid second is 86399, "23:59:59"; 86400 already gives an empty text.
    if (seconds < 0 || seconds >= 24 * 3600)
        return {};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return buf;
}

std::int32_t ParseTimeOfDay(const std::string& text)
{
    // The last "H:M" or "H:M:S" not glued to other digits.
    int hour = -1, minute = -1, second = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A try starts only at the first digit of a run. In "2024-05-06 3:07:09 PM" the year is
        // given up because a digit follows "20", and the date parts because no ':' follows them.
        if (!IsDigit(text[i]) || (i > 0 && IsDigit(text[i - 1])))
            continue;
        std::size_t j = i;
        int h = TwoDigits(text, j);
        if (j >= text.size() || text[j] != ':')
            continue;
        ++j;
        int m = TwoDigits(text, j);
        if (m < 0)
            continue;
        int s = 0;
        if (j < text.size() && text[j] == ':') {
            ++j;
            s = TwoDigits(text, j);
            if (s < 0)
                continue;
        }
        // Refuses a match that runs on: "10:301" is not read as 10:30.
        if (j < text.size() && (IsDigit(text[j]) || text[j] == ':'))
            continue;
        hour = h;
        minute = m;
        second = s;
        // Goes on after the match, so a later time replaces this one. The character at j is
        // neither a digit nor ':', so the loop's own ++i skips nothing of use.
        i = j;
    }
    if (hour < 0)
        return kInvalidTimeOfDay;
    std::string lower;
    for (char c : text)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The Chinese words for afternoon and morning are looked for as plain substrings, since the
    // letter test of HasWord is meant for Latin words.
    bool pm = HasWord(lower, "pm") || lower.find("下午") != std::string::npos;
    bool am = HasWord(lower, "am") || lower.find("上午") != std::string::npos;
    if (pm || am) {
        if (hour < 1 || hour > 12)
            return kInvalidTimeOfDay;
        // The remainder turns 12 into 0 first: 12 AM gives 0, 12 PM gives 12 and 3 PM gives 15.
        hour = hour % 12 + (pm ? 12 : 0);
    }
    // TwoDigits lets values up to 99 through, so the ranges are checked here. "3:07:09 PM" ends as
    // 15 * 3600 + 7 * 60 + 9 = 54429.
    if (hour > 23 || minute > 59 || second > 59)
        return kInvalidTimeOfDay;
    return hour * 3600 + minute * 60 + second;
}

void LoadRecInfo()
{
    // text as the system gives it
    WriteLog(kLogInfo, "AppInit: Get record info...");
    TiXmlDocument doc;
    const TiXmlElement* root = LoadRoot(ConfigFilePath("RecInfo.xml"), doc, kRecInfoTemplate);
    if (!root)
        return;
    // Plans are gathered here and then spliced in as a block, which moves the list nodes without
    // copying. Plans already in the global list stay, so a second load without emptying it would
    // double them.
    std::list<RecScheme*> plans;
    NestedCount nested;
    const TiXmlElement* e = root->FirstChildElement("RecScheme");
    {
        qelm::CsLock lock(g_csDevList); // the members are looked up in the device list
        // Built once for all plans and inside the lock, because what it finds are pointers into
        // the device list.
        const MemberFinder members;
        for (; e && plans.size() < kMaxRecords; e = e->NextSiblingElement("RecScheme")) {
            auto* plan = new RecScheme;
            LoadScheme(*plan, e, nested, members);
            plans.push_back(plan);
        }
        g_lstRecSchemeInfo.splice(g_lstRecSchemeInfo.end(), plans);
    }
    const std::string path = ConfigFilePath("RecInfo.xml");
    // e is still set only when kMaxRecords plans were taken and another one follows. The refusals
    // are logged after the block above has released the device list.
    if (e) {
        const std::size_t total = kMaxRecords + CountElements(e, "RecScheme");
        QLOG(kLogError, "%s", RefusedRecords(path, "RecScheme", total, kMaxRecords).c_str());
    }
    if (nested.membersSeen > nested.members)
        QLOG(kLogError, "%s", RefusedRecords(path, "DevName", nested.membersSeen, nested.members).c_str());
    if (nested.segmentsSeen > nested.segments)
        QLOG(kLogError, "%s", RefusedRecords(path, "RecTime", nested.segmentsSeen, nested.segments).c_str());
}

void SaveRecInfo()
{
    SaveWithRoot(ConfigFilePath("RecInfo.xml"), "SaveRecInfo", [](TiXmlElement* root) {
        // The old elements go first, so plans deleted from the list also vanish from the file.
        ClearChildren(root);
        // SaveScheme reads DevName and DevId through the member pointers, so no device record may
        // be removed meanwhile.
        qelm::CsLock lock(g_csDevList);
        for (const RecScheme* plan : g_lstRecSchemeInfo) {
            if (plan)
                SaveScheme(root, *plan);
        }
    });
}

std::string RecordRootFolder(const char* storagePath)
{
    // A null storagePath counts as an empty text. "D:\Video" becomes "D:\Video\Record" before the
    // drive form is resolved.
    return qelm::ResolveDrivePath(qelm::MakePath("%s\\Record", storagePath ? storagePath : ""));
}

std::string OldRecordRootFolder(const char* storagePath)
{
    // Built by the same steps as RecordRootFolder, so for one storage path the old and the new
    // folder have the same parent.
    return qelm::ResolveDrivePath(qelm::MakePath("%s\\QelmRecord", storagePath ? storagePath : ""));
}
