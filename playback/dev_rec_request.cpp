/*
 * Builds the file search and day query requests as single REQUEST_PARAM tags and reads the answers
 * into plain structs. Both parsers go through ParseRoot, which checks the nesting before TinyXML
 * runs, and both set parsed once a root exists, even when it is not a RESPONSE_PARAM. Path, size
 * and minute map texts are cut to fixed lengths on the way in. The relay text is sized first and
 * written only when it fits.
 */
#include "playback/dev_rec_request.h"

#include "platform/fixed_field.h"
#include "platform/xml_guard.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace recsearch {

namespace {

// The whitespace the devices' parsers were written against.
const char kGapA[] = "\t\t\t\t     ";
const char kGapB[] = "\t\t\t\t\t ";
const char kGapC[] = "\t\t            ";
const char kGapD[] = "\t\t\t\t\t  ";

std::string Attr(const char* name, const std::string& value)
{
    return std::string(name) + "=\"" + value + "\"";
}

// At most max bytes of src, as a fixed field of max + 1 bytes would keep them.
std::string BoundedText(const char* src, size_t max)
{
    return src ? std::string(src, strnlen(src, max)) : std::string();
}

bool ParseRoot(const char* text, TiXmlDocument& doc)
{
    if (!text || !qelm::XmlNestingWithin(text))
        return false;
    doc.Parse(text);
    return doc.RootElement() != nullptr;
}

} // namespace

std::string BuildFileSearchRequest(const FileSearchForm& form, int page)
{
    static const char* const kModes[] = {nullptr, "SCHEDULE", "ALARM", "MOTION"};
    static const char* const kMedia[] = {"VIDEO", "AUDIOVIDEO", "PICTURE"};
    std::string t = "<REQUEST_PARAM";
    t += kGapA;
    // The range test keeps the null at index 0 away from Attr. Type 0 therefore sends no
    // RecordMode at all, while the gaps around it stay.
    if (form.recordType >= 1 && form.recordType <= 3)
        t += Attr("RecordMode", kModes[form.recordType]);
    t += kGapB + Attr("StartTime", form.startTime);
    t += kGapB + Attr("EndTime", form.endTime);
    t += kGapB;
    if (form.mediaType >= 0 && form.mediaType <= 2)
        t += Attr("MediaType", kMedia[form.mediaType]);
    t += kGapB;
    if (form.streamIndex == 1 || form.streamIndex == 2)
        t += Attr("StreamIndex", std::to_string(form.streamIndex));
    t += kGapB + Attr("MinSize", form.minSize);
    t += kGapB + Attr("MaxSize", form.maxSize);
    t += kGapB + Attr("Page", std::to_string(page));
    t += kGapC;
    t += "/>";
    if (t.size() > kMaxRequestText)
        t.resize(kMaxRequestText);
    return t;
}

std::string BuildDayQueryRequest(int channel, int year, int month, int day)
{
    char date[32];
    // Zero-padded fields: 2024, 3, 5 gives 20240305.
    std::snprintf(date, sizeof date, "%04d%02d%02d", year, month, day);
    return std::string("<REQUEST_PARAM") + kGapD + Attr("ChannelId", std::to_string(channel)) + kGapD +
           Attr("Time", date) + kGapD + "/>";
}

FileSearchAnswer ParseFileSearchAnswer(const char* text)
{
    FileSearchAnswer a;
    TiXmlDocument doc;
    if (!ParseRoot(text, doc))
        return a;
    a.parsed = true;
    const TiXmlElement* root = doc.RootElement();
    if (std::strcmp(root->Value(), "RESPONSE_PARAM") != 0)
        return a;
    if (const char* count = root->Attribute("FileCount")) {
        char first[10];
        qelm::CopyZeroFilled(first, count);
        // atoi would skip a leading newline as white space and read the digits after it; here such
        // a count is taken as 0.
        a.totalCount = first[0] == '\n' ? 0 : std::atoi(first);
    }
    for (const TiXmlElement* e = root->FirstChildElement("RECORD_FILE"); e; e = e->NextSiblingElement("RECORD_FILE")) {
        a.hasRecordFile = true;
        RecFileItem item;
        // A missing attribute gives an empty text, and the file is still listed.
        item.szPath = BoundedText(e->Attribute("FilePath"), RecFileItem::kMaxPath);
        item.szSize = BoundedText(e->Attribute("FileLength"), RecFileItem::kMaxSize);
        a.files.push_back(std::move(item));
    }
    return a;
}

DayQueryAnswer ParseDayQueryAnswer(const char* text)
{
    DayQueryAnswer a;
    TiXmlDocument doc;
    if (!ParseRoot(text, doc))
        return a;
    a.parsed = true;
    const TiXmlElement* root = doc.RootElement();
    if (std::strcmp(root->Value(), "RESPONSE_PARAM") != 0)
        return a;
    if (const char* ch = root->Attribute("ChannelId"))
        a.channel = std::atoi(ch);
    if (const char* map = root->Attribute("Stream")) {
        // Set even for an empty Stream, so a caller can tell that from an absent one.
        a.hasMap = true;
        a.map.assign(map, strnlen(map, kDayMinutes));
    }
    return a;
}

bool BuildRelayAnswerText(const std::list<RecFileItem>& items, std::string& text)
{
    text.clear();
    size_t total = 0;
    for (const RecFileItem& item : items) {
        // The 2 counts the '?' and the '|': a 30-byte path with a 7-byte size adds 39. A total of
        // exactly kMaxRelayAnswerText is refused too.
        total += item.szPath.size() + item.szSize.size() + 2;
        if (total >= kMaxRelayAnswerText)
            return false;
    }
    text.reserve(total);
    for (const RecFileItem& item : items) {
        text += item.szPath;
        text += '?';
        text += item.szSize;
        text += '|';
    }
    return true;
}

} // namespace recsearch
