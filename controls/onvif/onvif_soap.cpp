// SOAP envelopes and reply parsing of the ONVIF client (see onvif_soap.h).
#include "controls/onvif/onvif_soap.h"

#include "platform/text.h"
#include "platform/xml_guard.h"

#include <sha1.h>
#include <tinyxml.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qelm::onvif {

namespace {

// Camera replies are far shallower than files; a tighter bound than the
// file readers' keeps TinyXML's recursion small on a hostile reply.
constexpr int kMaxReplyNesting = 64;

// Strips the namespace prefix, since the sender of an XML document picks its own:
// "tds:Capabilities" and "Capabilities" both give "Capabilities". The view points into the
// caller's string and lives no longer than the element it came from.
std::string_view LocalName(const char* value)
{
    if (!value)
        return {};
    std::string_view v(value);
    const std::size_t colon = v.rfind(':');
    return colon == std::string_view::npos ? v : v.substr(colon + 1);
}

// Compares the local name alone, so the namespace URI plays no part in a match. A null element is
// simply no match.
bool Is(const TiXmlElement* e, std::string_view local)
{
    return e && LocalName(e->Value()) == local;
}

// Looks at direct children, not deeper descendants. A null parent gives null, which lets callers
// nest calls such as Child(Child(c, "Media"), "XAddr") and test just the end result: a missing
// step anywhere falls through as null.
const TiXmlElement* Child(const TiXmlElement* parent, std::string_view local)
{
    if (!parent)
        return nullptr;
    for (const TiXmlElement* e = parent->FirstChildElement(); e; e = e->NextSiblingElement())
        if (Is(e, local))
            return e;
    return nullptr;
}

// Continues a loop begun with Child: it starts after `e`, so siblings with other names in between
// are skipped and the current element is not returned again.
const TiXmlElement* Next(const TiXmlElement* e, std::string_view local)
{
    for (e = e ? e->NextSiblingElement() : nullptr; e; e = e->NextSiblingElement())
        if (Is(e, local))
            return e;
    return nullptr;
}

// Reads null or an element without text as an empty string, so callers cannot tell the two apart.
// Surrounding whitespace is trimmed because replies may be indented, and tokens and addresses are
// compared or used as they stand.
std::string Text(const TiXmlElement* e)
{
    const char* t = e ? e->GetText() : nullptr;
    std::string s = t ? t : "";
    std::size_t b = 0, n = s.size();
    // The cast is needed because isspace is undefined for negative values, which UTF-8 bytes
    // become where char is signed. For text that is all whitespace, b reaches n and the result is
    // empty.
    while (b < n && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (n > b && std::isspace(static_cast<unsigned char>(s[n - 1])))
        --n;
    return s.substr(b, n - b);
}

// Absent and empty attributes both come back as "". Unlike element names, the attribute name is
// matched whole, prefix included.
std::string Attr(const TiXmlElement* e, const char* name)
{
    const char* v = e ? e->Attribute(name) : nullptr;
    return v ? v : "";
}

// A parsed reply: the document and its Body.
struct Reply {
    TiXmlDocument doc;
    // Points into `doc`, so it is valid just as long as this Reply. The parsers below keep the
    // Reply on their stack and hand out copied strings, not element pointers.
    const TiXmlElement* body = nullptr;

    bool Parse(std::string_view xml)
    {
        // TinyXML reads a C string and trusts UTF-8 lead bytes: give it
        // neither embedded NULs nor malformed sequences.
        if (xml.empty() || xml.find('\0') != std::string_view::npos || !IsValidUtf8(xml) ||
            !qelm::XmlNestingWithin(xml, kMaxReplyNesting))
            return false;
        // The view need not end in a NUL, so the copy supplies the terminator TinyXML reads up to.
        const std::string text(xml);
        doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
        const TiXmlElement* root = doc.RootElement();
        if (doc.Error() || !Is(root, "Envelope"))
            return false;
        body = Child(root, "Body");
        return body != nullptr;
    }
    // The body's response element, when it is not a fault.
    const TiXmlElement* Response(std::string_view local) const
    {
        // Null when the body holds a fault or the answer to another request. The parsers turn that
        // into false, and ParseFault can then be run on the same text to learn which it was.
        const TiXmlElement* r = Child(body, local);
        return r;
    }
};

// Reads an optional sign and the leading digits, then stops: "25fps" gives 25. Missing or
// non-numeric text gives 0, and so does anything above 1000000000, so callers must treat 0 as "no
// usable value" where that matters.
int Int(const TiXmlElement* e)
{
    const std::string t = Text(e);
    long v = 0;
    std::size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+'))
        neg = t[i++] == '-';
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        v = v * 10 + (t[i] - '0');
        if (v > 1000000000)
            return 0;
    }
    return static_cast<int>(neg ? -v : v);
}

// Adds to the map without clearing it. The bound of 32 counts distinct names, as a repeated name
// overwrites its earlier value rather than growing the map.
void SimpleItems(const TiXmlElement* parent, std::map<std::string, std::string>* out)
{
    if (!parent)
        return;
    for (const TiXmlElement* e = parent->FirstChildElement(); e && out->size() < 32; e = e->NextSiblingElement())
        if (Is(e, "SimpleItem"))
            (*out)[Attr(e, "Name")] = Attr(e, "Value");
}

bool IsTrue(const std::string& v)
{
    return v == "true" || v == "1" || v == "True" || v == "TRUE";
}

} // namespace

std::string Base64Encode(std::string_view bytes)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters per started group of three bytes: a 20-byte digest gives (20 + 2) / 3 * 4 =
    // 28.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    // One or two bytes remain. They are padded with zero bits and the missing characters become
    // '=': the single byte 'M' (0x4D) gives indexes 19 and 16, so "TQ==", while "Ma" gives "TWE=".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Base64 of SHA-1 over nonce, creation time and password, in that order. The nonce goes in as raw
// bytes, not in its Base64 form, and `created` must be the very text sent in the header, or the
// camera computes a different digest.
std::string PasswordDigest(std::string_view nonce, std::string_view created, std::string_view password)
{
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size());
    SHA1Update(&ctx, reinterpret_cast<const std::uint8_t*>(created.data()), created.size());
    SHA1Update(&ctx, reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
    std::uint8_t digest[SHA1_DIGEST_LENGTH];
    SHA1Final(digest, &ctx);
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string UtcText(std::time_t t)
{
    std::tm tm{};
    // The reentrant form fills the local tm, so no static buffer is shared between threads.
    gmtime_r(&t, &tm);
    char text[80];   // room for any year the clock could hold
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// Makes text fit for both element content and quoted attributes. Control characters other than
// tab, newline and carriage return are dropped because XML 1.0 cannot carry them even escaped;
// bytes from 0x80 up pass through, so UTF-8 survives.
std::string XmlEscape(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r')
                out += c;
        }
    }
    return out;
}

// With no user the result is empty and the envelope goes out without credentials. The nonce is raw
// bytes here; it is hashed as such and encoded just for the Nonce element.
std::string SecurityHeader(const std::string& user, const std::string& password, std::time_t created,
                           std::string_view nonce)
{
    if (user.empty())
        return {};
    // Formatted once and used twice, in the digest and in the Created element, so the two cannot
    // differ.
    const std::string createdText = UtcText(created);
    return "<wsse:Security s:mustUnderstand=\"1\" "
           "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
           "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
           "<wsse:UsernameToken><wsse:Username>" +
           XmlEscape(user) +
           "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
           PasswordDigest(nonce, createdText, password) +
           "</wsse:Password><wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
           Base64Encode(nonce) + "</wsse:Nonce><wsu:Created>" + createdText +
           "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

// Pastes both arguments in as ready XML, so values inside them must already have gone through
// XmlEscape. The prefixes declared here are the ones a body can use without declaring its own.
std::string Envelope(const std::string& headers, const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
           "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
           "xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" "
           "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" "
           "xmlns:tmd=\"http://www.onvif.org/ver10/deviceIO/wsdl\" "
           "xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
           "xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" "
           "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\">"
           "<s:Header>" +
           headers + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// Searches for substrings because the codes keep their namespace prefix, as in
// "ter:NotAuthorized". The match is case-sensitive, and a hit in any of the three fields is
// enough.
bool SoapFault::NotAuthorized() const
{
    for (const std::string* s : {&code, &subcode, &reason}) {
        const std::string_view v(*s);
        if (v.find("NotAuthorized") != std::string_view::npos ||
            v.find("FailedAuthentication") != std::string_view::npos ||
            v.find("InvalidSecurity") != std::string_view::npos)
            return true;
    }
    return false;
}

// True means the reply is a fault, even when its code and reason are missing and the fields stay
// empty. `fault` may be null when just the yes or no matters; it is left untouched when the result
// is false.
bool ParseFault(std::string_view xml, SoapFault* fault)
{
    Reply r;
    if (!r.Parse(xml))
        return false;
    const TiXmlElement* f = Child(r.body, "Fault");
    if (!f)
        return false;
    if (fault) {
        SoapFault out;
        const TiXmlElement* code = Child(f, "Code");
        out.code = Text(Child(code, "Value"));
        // The most specific subcode says most.
        for (const TiXmlElement* sub = Child(code, "Subcode"); sub; sub = Child(sub, "Subcode")) {
            // Each pass goes one level deeper and overwrites the last value, so nested subcodes
            // "ter:InvalidArgVal" and then "ter:NoProfile" leave "ter:NoProfile".
            out.subcode = Text(Child(sub, "Value"));
            if (out.subcode.size() > 256)
                out.subcode.resize(256);
        }
        out.reason = Text(Child(Child(f, "Reason"), "Text"));
        if (out.reason.size() > 511)
            out.reason.resize(511);
        *fault = std::move(out);
    }
    return true;
}

bool ParseSystemDateTime(std::string_view xml, std::time_t* utc)
{
    Reply r;
    if (!utc || !r.Parse(xml))
        return false;
    const TiXmlElement* dt = Child(r.Response("GetSystemDateAndTimeResponse"), "SystemDateAndTime");
    const TiXmlElement* u = Child(dt, "UTCDateTime");
    if (!u)
        return false;
    const TiXmlElement* date = Child(u, "Date");
    const TiXmlElement* time = Child(u, "Time");
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0. An absent Year, Month or Day reads as 0
    // and so fails the range check below, whereas an absent Hour, Minute or Second passes as 0.
    tm.tm_year = Int(Child(date, "Year")) - 1900;
    tm.tm_mon = Int(Child(date, "Month")) - 1;
    tm.tm_mday = Int(Child(date, "Day"));
    tm.tm_hour = Int(Child(time, "Hour"));
    tm.tm_min = Int(Child(time, "Minute"));
    tm.tm_sec = Int(Child(time, "Second"));
    // Accepts the years 1970 to 3000. Second 60 is allowed for a leap second; timegm carries it
    // into the next minute.
    if (tm.tm_year < 70 || tm.tm_year > 1100 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 ||
        tm.tm_mday > 31 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
        tm.tm_sec > 60)
        return false;
    *utc = timegm(&tm);
    return *utc != static_cast<std::time_t>(-1);
}

bool ParseCapabilities(std::string_view xml, Capabilities* caps)
{
    Reply r;
    if (!caps || !r.Parse(xml))
        return false;
    const TiXmlElement* c = Child(r.Response("GetCapabilitiesResponse"), "Capabilities");
    if (!c)
        return false;
    Capabilities out;
    // A service the camera does not list leaves an empty address and is not an error; just the
    // Capabilities element itself is required.
    out.device = Text(Child(Child(c, "Device"), "XAddr"));
    out.media = Text(Child(Child(c, "Media"), "XAddr"));
    out.ptz = Text(Child(Child(c, "PTZ"), "XAddr"));
    out.deviceIo = Text(Child(Child(Child(c, "Extension"), "DeviceIO"), "XAddr"));
    const TiXmlElement* ev = Child(c, "Events");
    out.events = Text(Child(ev, "XAddr"));
    // An event service address alone is enough to set this, whatever the support flag says.
    out.pullPoint = IsTrue(Text(Child(ev, "WSPullPointSupport"))) || !out.events.empty();
    *caps = std::move(out);
    return true;
}

bool ParseProfiles(std::string_view xml, std::vector<ProfileInfo>* profiles, std::size_t limit)
{
    Reply r;
    if (!profiles || !r.Parse(xml))
        return false;
    const TiXmlElement* resp = r.Response("GetProfilesResponse");
    if (!resp)
        return false;
    // Cleared after the reply has proved usable, so a false return leaves the caller's old list
    // intact. True with an empty list means the camera reported no profiles.
    profiles->clear();
    for (const TiXmlElement* p = Child(resp, "Profiles"); p && profiles->size() < limit; p = Next(p, "Profiles")) {
        ProfileInfo info;
        info.token = Attr(p, "token");
        info.name = Text(Child(p, "Name"));
        const TiXmlElement* res = Child(Child(p, "VideoEncoderConfiguration"), "Resolution");
        info.width = Int(Child(res, "Width"));
        info.height = Int(Child(res, "Height"));
        // The token is what identifies a profile, so one without it is dropped and does not count
        // towards the limit. A profile without a video encoder is kept, with size 0 by 0.
        if (!info.token.empty())
            profiles->push_back(std::move(info));
    }
    return true;
}

bool ParseStreamUri(std::string_view xml, std::string* uri)
{
    Reply r;
    if (!uri || !r.Parse(xml))
        return false;
    const TiXmlElement* u = Child(Child(r.Response("GetStreamUriResponse"), "MediaUri"), "Uri");
    if (!u)
        return false;
    *uri = Text(u);
    // An empty Uri element fails too, but by then *uri has already been emptied.
    return !uri->empty();
}

bool ParseSubscription(std::string_view xml, std::string* address)
{
    Reply r;
    if (!address || !r.Parse(xml))
        return false;
    const TiXmlElement* a =
        Child(Child(r.Response("CreatePullPointSubscriptionResponse"), "SubscriptionReference"), "Address");
    if (!a)
        return false;
    *address = Text(a);
    return !address->empty();
}

bool ParsePullMessages(std::string_view xml, std::vector<EventMessage>* events, std::size_t limit)
{
    Reply r;
    if (!events || !r.Parse(xml))
        return false;
    const TiXmlElement* resp = r.Response("PullMessagesResponse");
    if (!resp)
        return false;
    events->clear();
    for (const TiXmlElement* n = Child(resp, "NotificationMessage"); n && events->size() < limit;
         n = Next(n, "NotificationMessage")) {
        EventMessage ev;
        ev.topic = Text(Child(n, "Topic"));
        const TiXmlElement* outer = Child(n, "Message");
        // The notification's Message wraps a second element with the same local name that carries
        // the attributes and items. When there is no inner one, the outer is read instead; if both
        // are absent, the event is still added with empty fields.
        const TiXmlElement* m = Child(outer, "Message");
        if (!m)
            m = outer;
        ev.utcTime = Attr(m, "UtcTime");
        ev.operation = Attr(m, "PropertyOperation");
        SimpleItems(Child(m, "Source"), &ev.source);
        SimpleItems(Child(m, "Data"), &ev.data);
        events->push_back(std::move(ev));
    }
    return true;
}

bool ParsePresets(std::string_view xml, std::vector<PresetInfo>* presets, std::size_t limit)
{
    Reply r;
    if (!presets || !r.Parse(xml))
        return false;
    const TiXmlElement* resp = r.Response("GetPresetsResponse");
    if (!resp)
        return false;
    presets->clear();
    // Presets without a token are kept here, unlike profiles, so the list matches the reply entry
    // for entry up to the limit.
    for (const TiXmlElement* p = Child(resp, "Preset"); p && presets->size() < limit; p = Next(p, "Preset"))
        presets->push_back({Attr(p, "token"), Text(Child(p, "Name"))});
    return true;
}

// Succeeds once the response element is there, so the token can be empty on true.
bool ParseSetPreset(std::string_view xml, std::string* token)
{
    Reply r;
    if (!token || !r.Parse(xml))
        return false;
    const TiXmlElement* resp = r.Response("SetPresetResponse");
    if (!resp)
        return false;
    *token = Text(Child(resp, "PresetToken"));
    return true;
}

bool ParseNetworkInterfaces(std::string_view xml, std::vector<std::string>* tokens)
{
    Reply r;
    if (!tokens || !r.Parse(xml))
        return false;
    const TiXmlElement* resp = r.Response("GetNetworkInterfacesResponse");
    if (!resp)
        return false;
    tokens->clear();
    // Stops at 16 entries. An interface without a token still takes a place, as an empty string.
    for (const TiXmlElement* n = Child(resp, "NetworkInterfaces"); n && tokens->size() < 16;
         n = Next(n, "NetworkInterfaces"))
        tokens->push_back(Attr(n, "token"));
    return true;
}

bool ParseSerialPorts(std::string_view xml, std::vector<std::string>* tokens)
{
    Reply r;
    if (!tokens || !r.Parse(xml))
        return false;
    const TiXmlElement* resp = r.Response("GetSerialPortsResponse");
    if (!resp)
        return false;
    tokens->clear();
    for (const TiXmlElement* s = Child(resp, "SerialPort"); s && tokens->size() < 16; s = Next(s, "SerialPort"))
        if (!Attr(s, "token").empty())
            tokens->push_back(Attr(s, "token"));
    return true;
}

bool ParseProbeMatches(std::string_view xml, std::vector<std::string>* xaddrs, std::size_t limit)
{
    Reply r;
    if (!xaddrs || !r.Parse(xml))
        return false;
    const TiXmlElement* matches = Child(r.body, "ProbeMatches");
    if (!matches)
        return false;
    // The list is not cleared first, so replies from several cameras can be gathered in one
    // vector, and `limit` bounds the total including what was there before.
    for (const TiXmlElement* m = Child(matches, "ProbeMatch"); m && xaddrs->size() < limit;
         m = Next(m, "ProbeMatch")) {
        const std::string all = Text(Child(m, "XAddrs"));
        // XAddrs is a whitespace-separated list, of which the first address is taken. With a
        // single address find_first_of gives npos and substr keeps the whole text. An address of
        // 256 bytes or more is dropped, since a shortened one would point elsewhere.
        const std::size_t end = all.find_first_of(" \t\r\n");
        std::string first = all.substr(0, end);
        if (!first.empty() && first.size() < 256)
            xaddrs->push_back(std::move(first));
    }
    return true;
}

bool ParseXsDateTime(std::string_view text, std::time_t* utc, int* millis)
{
    if (!utc)
        return false;
    int y, mo, d, h, mi, s;
    char tail[40] = {};
    const std::string t(text.substr(0, 60));
    // The width 39 leaves room for the terminator in tail[40]. Six fields are enough; whatever
    // follows the seconds, such as ".25Z" or "+02:00", lands in `tail` for the steps below.
    const int n = std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%39s", &y, &mo, &d, &h, &mi, &s, tail);
    if (n < 6 || y < 1970 || y > 3000 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 ||
        mi > 59 || s < 0 || s > 60)
        return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    std::time_t v = timegm(&tm);
    const char* p = tail;
    int ms = 0;
    if (*p == '.') {
        ++p;
        // The first digit counts hundreds of milliseconds: ".5" gives 500 and ".1234" gives 100 +
        // 20 + 3 = 123. From the fourth digit on the scale is 0, so the digits add nothing but are
        // still consumed, leaving p at the zone.
        int scale = 100;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            ms += (*p - '0') * scale;
            scale /= 10;
            ++p;
        }
    }
    // Local time ahead of UTC needs the offset taken away: 12:00:00+02:00 has off = 7200 and
    // becomes 10:00:00 UTC. A "Z" or no zone at all leaves the value as UTC.
    if (*p == '+' || *p == '-') {
        int oh = 0, om = 0;
        if (std::sscanf(p + 1, "%2d:%2d", &oh, &om) >= 1 && oh <= 14 && om < 60) {
            const long off = oh * 3600L + om * 60L;
            v += *p == '+' ? -off : off;
        }
    }
    *utc = v;
    if (millis)
        *millis = ms;
    return true;
}

// Maps a topic and its state to 14, 15 or 16, or to 0 when the topic is not handled or the state
// is not true. A missing item reads as an empty string, which IsTrue refuses, so it also ends in
// 0.
int AlarmTypeOf(const EventMessage& event)
{
    const std::string_view topic(event.topic);
    auto value = [&](const char* name) -> std::string {
        auto it = event.data.find(name);
        return it == event.data.end() ? std::string() : it->second;
    };
    // Must come before the next test: a topic ending in "/MotionAlarm" also contains "/Motion" and
    // would then be judged by IsMotion as well as State.
    if (topic.find("MotionAlarm") != std::string_view::npos)
        return IsTrue(value("State")) ? 14 : 0;
    if (topic.find("CellMotionDetector") != std::string_view::npos || topic.find("/Motion") != std::string_view::npos)
        return IsTrue(value("IsMotion")) || IsTrue(value("State")) ? 14 : 0;
    if (topic.find("DigitalInput") != std::string_view::npos) {
        // State is consulted when LogicalState is absent or empty; a LogicalState of "false"
        // stands.
        std::string state = value("LogicalState");
        if (state.empty())
            state = value("State");
        if (!IsTrue(state))
            return 0;
        // The input's number is the trailing digits of its token: the
        // second input reports as 16, the first (and any other) as 15.
        std::string token;
        // The first key present decides, even if its value is empty.
        for (const char* key : {"InputToken", "DigitalInputToken", "Index"}) {
            auto it = event.source.find(key);
            if (it != event.source.end()) {
                token = it->second;
                break;
            }
        }
        // Walks back over the trailing digits: "Input_02" leaves i at 6, digits "02", number 2 and
        // result 16, while "Input12" gives 12 and so 15. A token without trailing digits counts as
        // 0, also 15.
        std::size_t i = token.size();
        while (i > 0 && std::isdigit(static_cast<unsigned char>(token[i - 1])))
            --i;
        // Six digits at most keep the value within what atoi can return as an int.
        const std::string digits = token.substr(i, 6);
        const int number = digits.empty() ? 0 : std::atoi(digits.c_str());
        return number == 2 ? 16 : 15;
    }
    return 0;
}

} // namespace qelm::onvif
