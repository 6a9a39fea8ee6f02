// Patrol tours in memory and in Config/PatrolInfo.xml.
#include "liveview/patrol_tours.h"

#include "core/config_store.h"
#include "core/log.h"
#include "platform/text.h"

#include <tinyxml.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>

using namespace qelm::cfg;

// An empty root: LoadForChange parses this for a missing file and gets a PatrolList it can add to.
const char kPatrolTemplate[] = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n"
                               "\t\t\t\t\t\t   <PatrolList>\n"
                               "\t\t\t\t\t\t   </PatrolList>";

namespace {

constexpr char kMain[] = "MainStream";
constexpr char kSub[] = "SubStream";

// k counts from 0, so 0 gives "DevName1" and 15 "DevName16"; it is not checked, so callers must
// stay within 0..15.
const char* DevNameTag(int k)
{
    static const char* const kTags[16] = {"DevName1",  "DevName2",  "DevName3",  "DevName4",  "DevName5",  "DevName6",
                                          "DevName7",  "DevName8",  "DevName9",  "DevName10", "DevName11", "DevName12",
                                          "DevName13", "DevName14", "DevName15", "DevName16"};
    return kTags[k];
}

// 1..64 written without a sign or leading zero.
bool IsPaneNumber(std::string_view digits)
{
    // At most two characters pass, so n stays below 100 while it is built; "07" and "100" are
    // refused here, "65" only by the range test at the end.
    if (digits.empty() || digits.size() > 2 || digits[0] == '0')
        return false;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 64;
}

// Starts from a zeroed record, so a field whose element is absent stays empty; elements with other
// tags are skipped.
PatrolPoint ReadPoint(const TiXmlElement* point, bool playerTour)
{
    PatrolPoint p{};
    for (const TiXmlElement* c = point->FirstChildElement(); c; c = c->NextSiblingElement()) {
        const std::string tag = c->ValueStr();
        if (tag == "DispMode") {
            qelm::CopyBounded(p.DispMode, sizeof p.DispMode, CutToFileWidth(Text(c), kPatrolValueWidth));
        } else if (tag == "StayTime") {
            qelm::CopyBounded(p.StayTime, sizeof p.StayTime, CutToFileWidth(Text(c), kPatrolValueWidth));
        } else {
            for (int k = 0; k < 16; ++k) {
                if (tag != DevNameTag(k))
                    continue;
                std::string entry = CutToFileWidth(Text(c), kPatrolNameWidth);
                bool typed = false;
                const std::string type = Attr(c, "StreamType", &typed);
                // Folds the StreamType attribute into the entry, the reverse of what
                // SavePatrolTour does: "Cam" with StreamType 1 becomes "Cam:SubStream", with 0
                // "Cam:MainStream". Without the attribute, or in a player tour, the bare name
                // stays.
                if (!entry.empty() && typed && !playerTour)
                    entry += ParseDecimal(type) != 0 ? ":SubStream" : ":MainStream";
                qelm::CopyBounded(p.DevName[k], sizeof p.DevName[k], entry);
            }
        }
    }
    return p;
}

const TiXmlElement* DecodeNameOf(const TiXmlElement* patrol)
{
    return patrol->FirstChildElement("DecodeName");
}

// Compares the decoded text exactly and stops at the first match; a Patrol without DecodeName is
// passed over.
TiXmlElement* FindPatrol(TiXmlElement* root, const std::string& name)
{
    for (TiXmlElement* e = root->FirstChildElement("Patrol"); e; e = e->NextSiblingElement("Patrol")) {
        const TiXmlElement* n = DecodeNameOf(e);
        if (n && Text(n) == name)
            return e;
    }
    return nullptr;
}

// Loads the file for a change: a missing file starts from the template, a
// file without a root gets one. nullptr when it cannot be read.
TiXmlElement* LoadForChange(const std::string& path, TiXmlDocument& doc)
{
    const LoadResult r = LoadXmlFile(path, doc);
    if (r == LoadResult::Missing) {
        // Drops what the failed load left in doc, so that the template is parsed into an empty
        // document.
        doc.Clear();
        doc.Parse(kPatrolTemplate);
    } else if (r != LoadResult::Ok) {
        // text as the system gives it
        WriteLog(kLogError, "Failed to load file, %s", path.c_str());
        return nullptr;
    }
    TiXmlElement* root = doc.RootElement();
    if (!root) {
        // LinkEndChild takes the new element over, so doc frees it and the returned pointer lives
        // only as long as doc.
        root = new TiXmlElement("PatrolList");
        doc.LinkEndChild(root);
    }
    return root;
}

PatrolSave Save(const std::string& path, const TiXmlDocument& doc)
{
    if (SaveXmlFile(path, doc))
        return PatrolSave::Written;
    QLOG(kLogError, "cannot write %s.", path.c_str());
    return PatrolSave::WriteFailed;
}

} // namespace

// Splits at the last colon, so a name may hold colons itself: "Hall:2:SubStream" gives "Hall:2"
// and 1. "Hall:2" has no known suffix and comes back whole with 0, plain "Hall" whole with 1 and
// result -2.
int ParseStreamName(const char* text, char* name, int* isSubStream, std::size_t nameSize)
{
    if (!text || !name || !isSubStream || nameSize == 0)
        return -1;
    name[0] = '\0';
    const char* colon = std::strrchr(text, ':');
    // A colon in first place would leave an empty name, so ":SubStream" counts as a name without a
    // stream.
    if (!colon || colon == text) {
        qelm::CopyBounded(name, nameSize, text);
        *isSubStream = 1;
        return -2;
    }
    const std::string_view suffix(colon + 1);
    if (suffix == kMain || suffix == kSub) {
        qelm::CopyBounded(name, nameSize, std::string_view(text, static_cast<std::size_t>(colon - text)));
        *isSubStream = suffix == kSub ? 1 : 0;
    } else {
        qelm::CopyBounded(name, nameSize, text);
        *isSubStream = 0;
    }
    return 0;
}

// Splits at the first dash and checks both halves: "PlayerEx2-16" passes, while "PlayerEx4-1",
// "Player-0" and "Player-1-2" do not.
bool IsPlayerTourName(std::string_view name)
{
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos)
        return false;
    const std::string_view screen = name.substr(0, dash);
    const bool known = screen == "Player" || screen == "PlayerEx1" || screen == "PlayerEx2" || screen == "PlayerEx3";
    return known && IsPaneNumber(name.substr(dash + 1));
}

std::string CutToFileWidth(std::string_view utf8, std::size_t width)
{
    // What follows a zero byte would be lost in the fixed char fields anyway, so it must not count
    // towards the width.
    const std::size_t nul = utf8.find('\0');
    if (nul != std::string_view::npos)
        utf8 = utf8.substr(0, nul);
    bool ascii = true;
    for (unsigned char c : utf8)
        ascii = ascii && c < 0x80;
    // ASCII takes one byte per character in the file too, so it can be cut directly.
    if (ascii)
        return std::string(utf8.substr(0, width));
    // Other text goes into a field of the file's encoding and back, so that the width is counted
    // in file bytes: a common Chinese character takes three bytes in UTF-8 but two in GB2312. The
    // extra byte is for the terminating zero.
    std::string field(width + 1, '\0');
    qelm::CopyToGbField(field.data(), field.size(), utf8);
    return qelm::ReadGbField(field.data(), field.size());
}

// Only the name part is cut, because cutting the whole entry would lose the stream first: a
// 300-letter name with ":SubStream" keeps 255 letters and the full suffix.
std::string CutDeviceEntry(std::string_view entry)
{
    // find gives npos when there is no zero byte; min turns that into the whole length.
    const std::string text(entry.substr(0, std::min(entry.find('\0'), entry.size())));
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos && colon > 0) {
        const std::string suffix = text.substr(colon + 1);
        if (suffix == kMain || suffix == kSub)
            return CutToFileWidth(text.substr(0, colon), kPatrolNameWidth) + ":" + suffix;
    }
    return CutToFileWidth(text, kPatrolNameWidth);
}

int LoadPatrolFile(const std::string& path, std::list<PatrolTour>& tours)
{
    tours.clear();
    TiXmlDocument doc;
    const TiXmlElement* root = LoadRoot(path, doc, kPatrolTemplate);
    if (!root) {
        // A file that loads without a root element holds no tours.
        return doc.Error() || !doc.FirstChild() ? -1 : 0;
    }
    std::size_t tourCount = 0;
    std::size_t pointCount = 0;
    std::size_t tourTotal = 0;
    std::size_t pointTotal = 0;
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (e->ValueStr() != "Patrol")
            continue;
        ++tourTotal;
        // Goes on instead of stopping, so that tourTotal counts the refused tours too and the log
        // line below can give both numbers.
        if (tourCount == kMaxRecords)
            continue;
        ++tourCount;
        auto tour = std::make_unique<PatrolTour>();
        *tour = PatrolTour{};
        bool playerTour = false;
        for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
            const std::string tag = c->ValueStr();
            if (tag == "DecodeName") {
                qelm::CopyBounded(tour->name, sizeof tour->name, CutToFileWidth(Text(c), kPatrolNameWidth));
                // Decides how the points after it are read, so DecodeName has to stand before the
                // Point elements, as SavePatrolTour writes it.
                playerTour = IsPlayerTourName(tour->name);
            } else if (tag == "Point") {
                ++pointTotal;
                // This limit is shared by all tours of the file; tours after it is reached are
                // still listed, but without points.
                if (pointCount == kMaxNestedRecords)
                    continue;
                ++pointCount;
                tour->points.push_back(ReadPoint(c, playerTour));
            }
        }
        tours.push_back(std::move(*tour));
    }
    if (tourTotal > tourCount)
        QLOG(kLogError, "%s", RefusedRecords(path, "Patrol", tourTotal, tourCount).c_str());
    if (pointTotal > pointCount)
        QLOG(kLogError, "%s", RefusedRecords(path, "Point", pointTotal, pointCount).c_str());
    return 0;
}

PatrolSave SavePatrolTour(const std::string& path, const PatrolTour& tour)
{
    TiXmlDocument doc;
    TiXmlElement* root = LoadForChange(path, doc);
    if (!root)
        return PatrolSave::LoadFailed;
    // RemoveChild deletes the element, so old must not be used afterwards.
    if (TiXmlElement* old = FindPatrol(root, tour.name))
        root->RemoveChild(old);
    auto* patrol = new TiXmlElement("Patrol");
    AppendText(patrol, "DecodeName", tour.name);
    for (const PatrolPoint& p : tour.points) {
        TiXmlElement* point = AppendElement(patrol, "Point");
        AppendText(point, "StayTime", CutToFileWidth(p.StayTime, kPatrolValueWidth));
        AppendText(point, "DispMode", CutToFileWidth(p.DispMode, kPatrolValueWidth));
        // All 16 elements are written, unused panes as empty ones without StreamType.
        for (int k = 0; k < 16; ++k) {
            char name[sizeof p.DevName[k]];
            int sub = 0;
            // The return value is not needed, as name and sub are filled either way. A name
            // without a colon, as player tours have, gives sub 1; ReadPoint ignores the attribute
            // for those tours.
            ParseStreamName(p.DevName[k], name, &sub, sizeof name);
            const std::string text = CutToFileWidth(name, kPatrolNameWidth);
            TiXmlElement* dev = AppendText(point, DevNameTag(k), text);
            if (!text.empty())
                SetAttr(dev, "StreamType", sub);
        }
    }
    root->LinkEndChild(patrol);
    return Save(path, doc);
}

PatrolSave RemovePatrolTour(const std::string& path, const std::string& name)
{
    TiXmlDocument doc;
    TiXmlElement* root = LoadForChange(path, doc);
    if (!root)
        return PatrolSave::LoadFailed;
    TiXmlElement* old = FindPatrol(root, name);
    // Leaves before Save, so a removal that finds nothing does not write the file.
    if (!old)
        return PatrolSave::Unchanged;
    root->RemoveChild(old);
    return Save(path, doc);
}

namespace {
IPatrolTours* g_pPatrolTours = nullptr;
} // namespace

void SetPatrolTours(IPatrolTours* source)
{
    g_pPatrolTours = source;
}

void WithdrawPatrolTours(IPatrolTours* source)
{
    // If another source has registered meanwhile, the one that goes late must not take it away.
    if (g_pPatrolTours == source)
        g_pPatrolTours = nullptr;
}

const std::list<PatrolTour>& PatrolTours()
{
    // A static empty list, so that the returned reference stays valid when no source is
    // registered.
    static const std::list<PatrolTour> kNone;
    return g_pPatrolTours ? g_pPatrolTours->Tours() : kNone;
}
