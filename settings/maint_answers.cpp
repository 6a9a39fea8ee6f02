/*
 * Turns a device's XML text into a small struct. Both readers parse through one helper and then
 * choose by the root element's name what to copy. The parsed flag is set once a root exists and
 * known only when its name matches, so a caller can tell unreadable text from an unexpected
 * answer.
 */
#include "settings/maint_answers.h"

#include "platform/xml_guard.h"

#include <tinyxml.h>

#include <cstring>

namespace maint {
namespace {

std::string Attr(const TiXmlElement* e, const char* name)
{
    const char* v = e->Attribute(name);
    // TinyXML returns null for an absent attribute, and a string cannot be built from null.
    return v ? v : "";
}

// The root element of a text, or null (the parser recurses per level, so a
// deep text is refused before it is parsed).
const TiXmlElement* Root(TiXmlDocument& doc, const char* text)
{
    if (!text || !qelm::XmlNestingWithin(text))
        return nullptr;
    doc.Parse(text);
    return doc.Error() ? nullptr : doc.RootElement();
}

} // namespace

VersionAnswer ReadVersionAnswer(const char* text)
{
    VersionAnswer a;
    TiXmlDocument doc;
    const TiXmlElement* root = Root(doc, text);
    if (!root)
        return a;
    a.parsed = true;
    if (std::strcmp(root->Value(), "RESPONSE_PARAM") == 0) {
        a.known = true;
        a.version = Attr(root, "FileSystemVersion");
    } else if (std::strcmp(root->Value(), "SystemInfo") == 0) {
        a.known = true;
        a.version = Attr(root, "SoftwareVersion");
    }
    return a;
}

StorageAnswer ReadStorageAnswer(const char* text)
{
    StorageAnswer a;
    TiXmlDocument doc;
    const TiXmlElement* root = Root(doc, text);
    if (!root)
        return a;
    a.parsed = true;
    if (std::strcmp(root->Value(), "RESPONSE_PARAM") != 0)
        return a;
    a.known = true;
    // The size test ends the loop after three children; an answer with one child gives one card.
    for (const TiXmlElement* e = root->FirstChildElement(); e && int(a.cards.size()) < kStorageCards;
         e = e->NextSiblingElement())
        a.cards.push_back(
            StorageCard{Attr(e, "Mounted"), Attr(e, "Total"), Attr(e, "Used"), Attr(e, "Free"), Attr(e, "Percent")});
    return a;
}

} // namespace maint
