// The interleaved RTSP byte stream, answers, RTP/RTCP headers and the session
// description, read from memory only.
#include "controls/pull/rtsp_wire.h"
#include "controls/wire_text.h"
#include "platform/byte_order.h"


#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qelm::rtsp {

namespace {

using wire::EqualsNoCase;
using wire::Trim;

constexpr uint8_t kInterleavedMagic = '$';
// '$', one channel byte, then the payload length in two big-endian bytes; the length doesn't count
// these four.
constexpr size_t kInterleavedHeader = 4;
constexpr size_t kRtpHeader = 12;
constexpr int kRtpVersion = 2;
// IsRtcp accepts the packet types from this one to kRtcpApplication as one range, so these two
// mark its ends.
constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpReceiverReport = 201;
constexpr uint8_t kRtcpSdes = 202;
constexpr uint8_t kRtcpApplication = 204;
constexpr size_t kSenderInfoEnd = 20;   // header 4, SSRC 4, NTP 8, RTP time 4
constexpr size_t kMaxSourceText = 64;   // an IPv6 literal takes at most 45

bool StartsNoCase(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// A decimal number of at most 9 digits at the head of s; -1 otherwise.
long Number(std::string_view s)
{
    // Digits after the ninth and any text behind the number are ignored, which callers rely on:
    // "48000/2" reads as 48000 and "0-1" as 0. Nine digits stay below 2^31, so the casts to int
    // lose nothing. A sign or an empty text gives -1, which the callers test as "missing".
    s = Trim(s);
    size_t n = 0;
    long v = 0;
    while (n < s.size() && n < 9 && isdigit(static_cast<unsigned char>(s[n])))
        v = v * 10 + (s[n++] - '0');
    return n ? v : -1;
}

// The value of "name=value" inside a ';'-separated list, else empty.
std::string_view Param(std::string_view list, std::string_view name)
{
    // The first item with that name wins, and items without '=' (such as "unicast") are passed
    // over. The result is a view into list, so it lives only as long as that text does. A missing
    // name and an empty value look the same to the caller.
    while (!list.empty()) {
        const size_t end = list.find(';');
        std::string_view item = Trim(list.substr(0, end));
        // Split at the first '=' only, so the '=' padding at the end of a Base64 value stays in
        // the value.
        const size_t eq = item.find('=');
        if (eq != std::string_view::npos && EqualsNoCase(Trim(item.substr(0, eq)), name))
            return Trim(item.substr(eq + 1));
        if (end == std::string_view::npos)
            break;
        list.remove_prefix(end + 1);
    }
    return {};
}

// The bytes a message takes: headers, the blank line and Content-Length of
// body; 0 when its end has not come yet.
size_t MessageSize(const uint8_t* d, size_t n, bool* tooLarge, size_t maxMessage)
{
    // A return of 0 has two meanings, told apart by *tooLarge: false asks the caller to read more,
    // true says that more bytes will not help. For example, a head whose blank line starts at byte
    // 96, with Content-Length 50, takes 96 + 4 + 50 = 150 bytes; with only 120 of them read the
    // result is 0 and *tooLarge is false.
    std::string_view s(reinterpret_cast<const char*>(d), n);
    const size_t end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        *tooLarge = n > maxMessage;
        return 0;
    }
    size_t body = 0;
    // Starts behind the first line, which is no header. The search for the next line end cannot
    // fail, because the blank line found above lies at or after it.
    for (size_t line = s.find("\r\n") + 2; line < end;) {
        const size_t next = s.find("\r\n", line);
        std::string_view h = s.substr(line, next - line);
        if (StartsNoCase(h, "Content-Length:")) {
            const long v = Number(h.substr(15));
            // A length that is no number leaves the message's end unknown, so it counts as too
            // large. Testing against maxMessage before the sum also keeps the total from
            // overflowing.
            if (v < 0 || size_t(v) > maxMessage) {
                *tooLarge = true;
                return 0;
            }
            body = size_t(v);
        }
        line = next + 2;
    }
    const size_t total = end + 4 + body;
    *tooLarge = total > maxMessage;
    return *tooLarge || total > n ? 0 : total;
}

// ---- answer headers: one rule per header the session reads ----

using HeaderFn = void (*)(std::string_view value, Answer* a);

// ParseAnswer looks each header's name up here without regard to case and hands read the trimmed
// value. A header without a rule is ignored, so reading a further one takes a new row only.
struct HeaderRule {
    const char* name;
    HeaderFn read;
};

const HeaderRule kHeaderRules[] = {
    {"CSeq", [](std::string_view v, Answer* a) { a->cseq = int(Number(v)); }},
    {"Session",
     [](std::string_view v, Answer* a) {
         a->session = std::string(Trim(v.substr(0, v.find(';'))));
         // "12345;timeout=60" gives the session "12345" and 60 seconds. Without a ';', without the
         // parameter, or with a timeout that is not positive, timeoutSec becomes 0.
         const long t = v.find(';') == std::string_view::npos ? -1 : Number(Param(v.substr(v.find(';') + 1), "timeout"));
         a->timeoutSec = t > 0 ? int(t) : 0;
     }},
    {"WWW-Authenticate", [](std::string_view v, Answer* a) { a->challenges.emplace_back(v); }},
    {"Content-Base", [](std::string_view v, Answer* a) { a->contentBase = std::string(v); }},
    {"Content-Location",
     [](std::string_view v, Answer* a) {
         // Content-Base wins whichever of the two comes first: its rule overwrites what is there,
         // this one only fills an empty value.
         if (a->contentBase.empty())
             a->contentBase = std::string(v);
     }},
    {"Transport", [](std::string_view v, Answer* a) { a->transport = std::string(v); }},
    {"Public", [](std::string_view v, Answer* a) { a->publicMethods = std::string(v); }},
    {"RTP-Info",
     [](std::string_view v, Answer* a) {
         // A header sent several times, say one per track, is joined with commas, the separator
         // ParseRtpInfo splits at.
         if (!a->rtpInfo.empty())
             a->rtpInfo += ',';
         a->rtpInfo += v;
     }},
};

// An unsigned 32-bit decimal number, the whole of s.
bool Unsigned32(std::string_view s, uint32_t* out)
{
    // Stricter than Number: one character that is no digit refuses the whole text, and *out is
    // then left alone. Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum, so
    // a larger value such as 9999999999 is caught by the comparison at the end.
    s = Trim(s);
    if (s.empty() || s.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > UINT32_MAX)
        return false;
    *out = uint32_t(v);
    return true;
}

// A URL's path from its first '/' after the host ("rtsp://h:554/a/b" -> "/a/b").
std::string_view PathOf(std::string_view url)
{
    // A text without "://" comes back whole, as it is taken for a path already; a URL with nothing
    // after its host gives an empty view.
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return url;
    const size_t slash = url.find('/', scheme + 3);
    return slash == std::string_view::npos ? std::string_view() : url.substr(slash);
}

// Whether the tail of long one is short one after a '/'.
bool TailOf(std::string_view whole, std::string_view tail)
{
    return !tail.empty() && whole.size() > tail.size() && whole.substr(whole.size() - tail.size()) == tail &&
           (tail.front() == '/' || whole[whole.size() - tail.size() - 1] == '/');
}

// ---- media: one rule per encoding name the pull reads itself ----

struct CodecRule {
    const char* encoding;
    bool video;
    Codec codec;
};

// ReadRtpmap matches the name without regard to case and also wants the kind of the "m=" line to
// agree. An encoding without a row stays Codec::kNone, which makes ChooseMedia turn the
// description down.
const CodecRule kCodecRules[] = {
    {"H264", true, Codec::kH264},
    {"H265", true, Codec::kH265},
    {"MP4V-ES", true, Codec::kMpeg4},
    {"PCMU", false, Codec::kPcmu},
    {"MPEG4-GENERIC", false, Codec::kAac},
};

constexpr int kStaticPcmu = 0;   // the static payload type of G.711 mu-law
constexpr int kPcmuRate = 8000;

std::vector<uint8_t> HexBytes(std::string_view hex)
{
    std::vector<uint8_t> out;
    // An odd digit at the end is dropped, while a character that is not hexadecimal empties the
    // whole result, so no half-read configuration gets through. "1190" gives the bytes 0x11 0x90.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        char b[3] = {hex[i], hex[i + 1], 0};
        if (!isxdigit(static_cast<unsigned char>(b[0])) || !isxdigit(static_cast<unsigned char>(b[1])))
            return {};
        out.push_back(static_cast<uint8_t>(strtoul(b, nullptr, 16)));
    }
    return out;
}

void AppendSets(std::string_view list, std::vector<uint8_t>* out)
{
    // Each set gets an Annex B start code in front, so the configuration is one byte stream of
    // parameter sets. A set that decodes to nothing is left out together with its start code.
    static const uint8_t kStart[] = {0, 0, 0, 1};
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::vector<uint8_t> set = Base64Decode(list.substr(0, comma));
        if (!set.empty()) {
            out->insert(out->end(), kStart, kStart + sizeof kStart);
            out->insert(out->end(), set.begin(), set.end());
        }
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
}

void ReadFmtp(std::string_view params, SdpMedia* m)
{
    // The case depends on the codec known so far, so the section's rtpmap has to be read before
    // its fmtp for these parameters to be taken.
    switch (m->codec) {
    case Codec::kH264:
        m->packetizationMode = int(Number(Param(params, "packetization-mode")));
        // A missing parameter reads as -1 and means mode 0, a single NAL unit per packet.
        if (m->packetizationMode < 0)
            m->packetizationMode = 0;
        AppendSets(Param(params, "sprop-parameter-sets"), &m->config);
        break;
    case Codec::kH265:
        // Out is appended to, so the sets end up in the order VPS, SPS, PPS whatever their order
        // in the line.
        for (const char* name : {"sprop-vps", "sprop-sps", "sprop-pps"})
            AppendSets(Param(params, name), &m->config);
        // Either value above 0 means that the payloads carry decoding order numbers, which
        // ChooseMedia refuses. Missing parameters read as -1 and leave donl false.
        m->donl = Number(Param(params, "sprop-max-don-diff")) > 0 || Number(Param(params, "sprop-depack-buf-nalus")) > 0;
        break;
    case Codec::kMpeg4:
        m->config = HexBytes(Param(params, "config"));
        break;
    case Codec::kAac:
        m->config = HexBytes(Param(params, "config"));
        m->aacHbr = EqualsNoCase(Param(params, "mode"), "AAC-hbr");
        // A missing length stays -1, so it fails ChooseMedia's test for exact values rather than
        // passing as a default.
        m->sizeLength = int(Number(Param(params, "sizelength")));
        m->indexLength = int(Number(Param(params, "indexlength")));
        m->indexDeltaLength = int(Number(Param(params, "indexdeltalength")));
        break;
    default:
        break;
    }
}

void ReadRtpmap(std::string_view value, SdpMedia* m)
{
    // "<pt> <encoding>/<clock>[/<channels>]"
    const size_t sp = value.find(' ');
    // Only the mapping of the section's first format counts; lines for its other payload types are
    // ignored.
    if (sp == std::string_view::npos || Number(value.substr(0, sp)) != m->payloadType)
        return;
    std::string_view enc = Trim(value.substr(sp + 1));
    const size_t slash = enc.find('/');
    std::string_view name = enc.substr(0, slash);
    // Cleared first, so that a mapping to an unknown encoding also undoes the codec StartMedia set
    // for the static payload type.
    m->codec = Codec::kNone;
    for (const CodecRule& r : kCodecRules)
        if (EqualsNoCase(name, r.encoding) && r.video == m->video)
            m->codec = r.codec;
    if (slash == std::string_view::npos)
        return;
    std::string_view rest = enc.substr(slash + 1);
    // For "97 MPEG4-GENERIC/48000/2" rest is "48000/2": Number stops at the slash and gives the
    // clock 48000, and the part behind it gives 2 channels. Without a usable count, channels keeps
    // its value.
    m->clockRate = int(Number(rest));
    const size_t slash2 = rest.find('/');
    if (slash2 != std::string_view::npos && Number(rest.substr(slash2 + 1)) > 0)
        m->channels = int(Number(rest.substr(slash2 + 1)));
}

void ReadAttribute(std::string_view attr, SdpMedia* m, Sdp* sdp)
{
    // m is null for lines ahead of the first "m=", which belong to the whole session; of those
    // only "control" is kept. Names are compared exactly, case included.
    const size_t colon = attr.find(':');
    std::string_view name = attr.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : Trim(attr.substr(colon + 1));
    if (name == "control") {
        (m ? m->control : sdp->control) = std::string(value);
    } else if (!m) {
        return;
    } else if (name == "rtpmap") {
        ReadRtpmap(value, m);
    } else if (name == "fmtp") {
        const size_t sp = value.find(' ');
        if (sp != std::string_view::npos && Number(value.substr(0, sp)) == m->payloadType)
            ReadFmtp(value.substr(sp + 1), m);
    } else if (name == "framerate") {
        // The copy gives atof the terminating zero a view lacks, and the cut bounds its length.
        // "29.97" is rounded to 30; a rate outside 1 to 240, or text that is no number, becomes 0.
        const double rate = atof(std::string(value.substr(0, 16)).c_str());
        m->frameRate = rate >= 1 && rate <= 240 ? int(rate + 0.5) : 0;
    }
}

// "m=<media> <port> <proto> <fmt> ...": the first format is the one used.
bool StartMedia(std::string_view line, SdpMedia* m)
{
    const size_t sp1 = line.find(' ');
    std::string_view kind = line.substr(0, sp1);
    m->video = kind == "video";
    // When the first space is missing, the search starts at the line's end and finds nothing, so a
    // short line falls through to the refusal below. In "video 0 RTP/AVP 96 97" the third space
    // stands before 96, the format taken.
    const size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? line.size() : sp1 + 1);
    const size_t sp3 = sp2 == std::string_view::npos ? sp2 : line.find(' ', sp2 + 1);
    if (sp3 == std::string_view::npos)
        return false;
    m->payloadType = int(Number(line.substr(sp3 + 1)));
    if (!m->video && kind == "audio" && m->payloadType == kStaticPcmu) {
        m->codec = Codec::kPcmu;   // static: no rtpmap needed
        m->clockRate = kPcmuRate;
    }
    return kind == "video" || kind == "audio";
}

} // namespace

// Looks only at the head of the n bytes and copies nothing: c.data points into d, so the caller
// must finish with it before it moves or refills the buffer, then drop c.size bytes. If the frame
// or message is not complete yet, the Chunk goes back as constructed and the caller tries again
// with more bytes.
Chunk NextChunk(const uint8_t* d, size_t n, size_t maxMessage)
{
    Chunk c;
    if (n == 0)
        return c;
    if (d[0] == kInterleavedMagic) {
        if (n < kInterleavedHeader)
            return c;
        // The length has 16 bits, so a frame takes at most 4 + 65535 bytes and needs no test
        // against maxMessage. The bytes '$' 0 0 16 announce a frame of 20 bytes in all.
        const size_t len = LoadBE16(d + 2);
        if (n < kInterleavedHeader + len)
            return c;
        c.kind = ChunkKind::kFrame;
        c.channel = d[1];
        c.data = d + kInterleavedHeader;
        c.dataSize = len;
        c.size = kInterleavedHeader + len;
        return c;
    }
    // Answers ("RTSP/1.0 200 OK") and the camera's own requests ("OPTIONS ...") both begin with a
    // capital letter.
    if (isupper(d[0])) {
        bool tooLarge = false;
        const size_t size = MessageSize(d, n, &tooLarge, maxMessage);
        if (tooLarge) {
            c.kind = ChunkKind::kTooLarge;
            return c;
        }
        if (size) {
            c.kind = ChunkKind::kMessage;
            c.data = d;
            c.dataSize = c.size = size;
        }
        return c;
    }
    // Out of step: skip to where a frame or a message may begin.
    size_t skip = 1;
    // At least one byte is always dropped, so a caller that loops makes progress. The scan stops
    // at '$' or at an 'R', which may begin "RTSP/"; if it stops at a wrong one, the next call
    // decides again from there.
    while (skip < n && d[skip] != kInterleavedMagic && d[skip] != 'R')
        ++skip;
    c.kind = ChunkKind::kJunk;
    c.size = skip;
    return c;
}

bool ParseAnswer(std::string_view message, Answer* out)
{
    // Filled apart and moved to *out only at the end, so a refused message leaves the caller's
    // Answer as it was.
    Answer a;
    const size_t headEnd = message.find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
        return false;
    const size_t firstEnd = message.find("\r\n");
    std::string_view first = message.substr(0, firstEnd);
    if (StartsNoCase(first, "RTSP/")) {
        const size_t sp = first.find(' ');
        const long status = sp == std::string_view::npos ? -1 : Number(first.substr(sp + 1));
        if (status < 100 || status > 999)
            return false;
        a.status = int(status);
    } else if (first.find(" RTSP/") == std::string_view::npos) {
        return false;
    }
    for (size_t line = firstEnd + 2; line < headEnd;) {
        const size_t next = message.find("\r\n", line);
        std::string_view h = message.substr(line, next - line);
        line = next + 2;
        const size_t colon = h.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = Trim(h.substr(0, colon));
        for (const HeaderRule& r : kHeaderRules)
            if (EqualsNoCase(name, r.name))
                r.read(Trim(h.substr(colon + 1)), &a);
    }
    // Everything behind the blank line is taken as body, without a look at Content-Length: the
    // caller must pass exactly one message, as NextChunk cuts it.
    a.body = std::string(message.substr(headEnd + 4));
    *out = std::move(a);
    return true;
}

std::vector<RtpStart> ParseRtpInfo(std::string_view header)
{
    std::vector<RtpStart> out;
    for (std::string_view rest = header; !rest.empty();) {
        const size_t end = rest.find(',');
        const std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        RtpStart s;
        std::string_view url = Param(entry, "url");
        if (url.size() >= 2 && url.front() == '"' && url.back() == '"')
            url = url.substr(1, url.size() - 2);
        s.url = std::string(url);
        uint32_t seq = 0;
        // A sequence number above 65535 counts as not given, and s.seq must not be used unless
        // haveSeq is set. An entry with neither number says nothing about the start and is dropped
        // below.
        s.haveSeq = Unsigned32(Param(entry, "seq"), &seq) && seq <= UINT16_MAX;
        s.seq = uint16_t(seq);
        s.haveTime = Unsigned32(Param(entry, "rtptime"), &s.time);
        if (s.haveSeq || s.haveTime)
            out.push_back(std::move(s));
    }
    return out;
}

bool RtpStartOf(const std::vector<RtpStart>& entries, const std::string& trackUrl, bool alone, RtpStart* out)
{
    const std::string_view track(trackUrl);
    for (const RtpStart& e : entries) {
        const std::string_view url(e.url);
        if (url == track || (!PathOf(url).empty() && PathOf(url) == PathOf(track)) || TailOf(track, url) ||
            TailOf(url, track)) {
            *out = e;
            return true;
        }
    }
    // With a single track and a single entry there is nothing to mix up, so the entry is used even
    // if its URL fits nowhere.
    if (!alone || entries.size() != 1)
        return false;
    *out = entries.front();
    return true;
}

namespace {

// A SETUP's error statuses, first match: what is about the log-in, the
// session or the path says nothing of the transport; a camera that is busy
// may serve it later; any other client error, and "not implemented", is the
// camera's no to the transport asked for.
struct SetupStatusRule {
    int from, to;
    InterleavedWord word;
};
// The order matters: 401, 403, 404 and 454 lie inside 400 to 499 and would read as a refusal of
// the transport if that row came first.
constexpr SetupStatusRule kSetupStatusRules[] = {
    {401, 401, InterleavedWord::kAnswered},   // Unauthorized
    {403, 404, InterleavedWord::kAnswered},   // Forbidden, Not Found
    {454, 454, InterleavedWord::kAnswered},   // Session Not Found
    {400, 499, InterleavedWord::kRefused},    // 461 Unsupported Transport among them
    {501, 501, InterleavedWord::kRefused},    // Not Implemented
    {503, 503, InterleavedWord::kBusy},       // Service Unavailable
};

} // namespace

InterleavedWord SetupStatusWord(int status)
{
    // A status without a row, such as 500, counts as kAnswered, so it is not taken as the camera's
    // no to the transport.
    for (const SetupStatusRule& r : kSetupStatusRules)
        if (status >= r.from && status <= r.to)
            return r.word;
    return InterleavedWord::kAnswered;
}

bool InterleavedChannels(std::string_view transport, int* rtp, int* rtcp)
{
    if (!StartsNoCase(Trim(transport), "RTP/AVP/TCP"))
        return false;
    std::string_view v = Param(transport, "interleaved");
    // A missing parameter reads as -1 and fails here, so the caller never gets channels the camera
    // did not name. "0-1" gives 0 and 1, while "2" alone gives 2 and 3, as RTCP then takes the
    // next channel.
    const long a = Number(v);
    if (a < 0 || a > 255)
        return false;
    const size_t dash = v.find('-');
    const long b = dash == std::string_view::npos ? a + 1 : Number(v.substr(dash + 1));
    *rtp = int(a);
    *rtcp = b >= 0 && b <= 255 ? int(b) : int(a + 1);
    return true;
}

bool UdpServerTransport(std::string_view transport, UdpTransport* out)
{
    *out = UdpTransport{};
    const std::string_view t = Trim(transport);
    const std::string_view spec = t.substr(0, t.find(';'));
    // The whole specification is compared, not its beginning, so an answer of "RTP/AVP/TCP" to a
    // UDP request is refused. *out has been reset by then, so it holds no values from an earlier
    // track.
    if (!EqualsNoCase(Trim(spec), "RTP/AVP") && !EqualsNoCase(Trim(spec), "RTP/AVP/UDP"))
        return false;
    if (t.find(';') == std::string_view::npos)
        return true;   // no parameters: unicast, ports unnamed
    const std::string_view params = t.substr(t.find(';') + 1);
    for (std::string_view rest = params; !rest.empty();) {
        const size_t end = rest.find(';');
        if (EqualsNoCase(Trim(rest.substr(0, end)), "multicast"))
            return false;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (const std::string_view ports = Param(params, "server_port"); !ports.empty()) {
        const long a = Number(ports);
        const size_t dash = ports.find('-');
        // "5000" alone means 5000 and 5001. A port out of range refuses the whole answer, and so
        // does 65535 alone, which leaves no port for RTCP.
        const long b = dash == std::string_view::npos ? a + 1 : Number(ports.substr(dash + 1));
        if (a < 1 || a > 65535 || b < 1 || b > 65535)
            return false;
        out->serverRtp = int(a);
        out->serverRtcp = int(b);
    }
    const std::string_view ssrc = Param(params, "ssrc");
    // Eight hexadecimal digits are just 32 bits. An SSRC that cannot be read does not refuse the
    // transport; it only counts as not named.
    if (!ssrc.empty() && ssrc.size() <= 8 &&
        std::all_of(ssrc.begin(), ssrc.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        out->haveSsrc = true;
        out->ssrc = uint32_t(strtoul(std::string(ssrc).c_str(), nullptr, 16));
    }
    // An address literal is short and printable: other text is kept cut and
    // masked, for the log.
    out->source = std::string(Param(params, "source").substr(0, kMaxSourceText));
    for (char& c : out->source)
        if (!isgraph(static_cast<unsigned char>(c)))
            c = '?';
    return true;
}

bool DroppedSenders::Say(const Sender& s, int64_t nowMs)
{
    // True means the caller should report this sender. Each of the first kRemembered senders is
    // reported once; later ones are not stored and share one report per kOverflowMs, so a flood of
    // changing addresses can fill neither the list nor the log.
    if (std::find(m_said.begin(), m_said.end(), s) != m_said.end())
        return false;
    if (m_said.size() < kRemembered) {
        m_said.push_back(s);
        return true;
    }
    // m_overflowed lets the first report past the full list through, when m_overflowAt holds no
    // time yet.
    if (m_overflowed && nowMs - m_overflowAt < kOverflowMs)
        return false;
    m_overflowed = true;
    m_overflowAt = nowMs;
    return true;
}

// Every length is checked before the bytes behind it are read, and *out is written only when all
// checks have passed. The payload is a view into d, not a copy.
bool ParseRtp(const uint8_t* d, size_t n, RtpPacket* out)
{
    if (n < kRtpHeader || (d[0] >> 6) != kRtpVersion)
        return false;
    const bool padding = (d[0] & 0x20) != 0;
    const bool extension = (d[0] & 0x10) != 0;
    // The low four bits count the contributing sources, 4 bytes each: with two of them the header
    // takes 12 + 8 = 20 bytes.
    size_t head = kRtpHeader + 4 * size_t(d[0] & 0x0F);
    if (head > n)
        return false;
    if (extension) {
        if (head + 4 > n)
            return false;
        // The extension starts with 4 bytes of its own, whose last two give the number of 32-bit
        // words that follow.
        head += 4 + 4 * size_t(LoadBE16(d + head + 2));
        if (head > n)
            return false;
    }
    size_t end = n;
    if (padding) {
        // The last byte says how many bytes of padding there are, itself included, so 0 is
        // invalid. With 112 bytes, a header of 12 and a last byte of 4, the payload is 96 bytes.
        // Comparing with end - head keeps the padding from reaching into the header.
        const size_t pad = d[n - 1];
        if (pad == 0 || pad > end - head)
            return false;
        end -= pad;
    }
    out->marker = (d[1] & 0x80) != 0;
    out->payloadType = d[1] & 0x7F;
    out->seq = LoadBE16(d + 2);
    out->timestamp = LoadBE32(d + 4);
    out->ssrc = LoadBE32(d + 8);
    out->payload = d + head;
    out->payloadSize = end - head;
    return true;
}

bool IsRtcp(const uint8_t* d, size_t n)
{
    // An RTP packet has its marker bit and payload type in the second byte, so only one with the
    // marker set and type 72 to 76 could look like these. The length field counts 32-bit words
    // less one: 6 stands for 28 bytes. More bytes may follow, as RTCP packets are often sent
    // several together.
    return n >= 4 && (d[0] >> 6) == kRtpVersion && d[1] >= kRtcpSenderReport && d[1] <= kRtcpApplication &&
           4 * (size_t(LoadBE16(d + 2)) + 1) <= n;
}

bool ParseSenderReport(const uint8_t* d, size_t n, uint32_t* ssrc, uint64_t* ntp, uint32_t* rtpTime)
{
    // Walks the packets of a compound datagram up to the first sender report. Each len is at least
    // 4, so the loop always moves on; a wrong version or a length past the end stops it with
    // false. The three results are written only along with true.
    while (n >= 4) {
        if ((d[0] >> 6) != kRtpVersion)
            return false;
        const size_t len = 4 * (size_t(LoadBE16(d + 2)) + 1);
        if (len > n)
            return false;
        if (d[1] == kRtcpSenderReport && len >= kSenderInfoEnd) {
            *ssrc = LoadBE32(d + 4);
            *ntp = LoadBE64(d + 8);
            *rtpTime = LoadBE32(d + 16);
            return true;
        }
        d += len;
        n -= len;
    }
    return false;
}

std::vector<uint8_t> ReceiverReport(uint32_t ssrc)
{
    static const char kCname[] = "qelm2";
    const size_t cname = sizeof kCname - 1;
    // With the 5 characters of the name this is (4 + 2 + 5 + 1 + 3) / 4 = 3 words. The 1 is the
    // zero byte that must end the item list, and the 3 rounds up to whole words.
    const size_t sdesWords = (4 + 2 + cname + 1 + 3) / 4;   // SSRC, item, end, padded
    // Version 2 with no report blocks: the length 1 stands for two words, the header and our SSRC.
    // An SDES packet with one chunk follows, as a compound RTCP packet is to carry a CNAME.
    std::vector<uint8_t> p = {0x80, kRtcpReceiverReport, 0, 1};
    for (int s = 24; s >= 0; s -= 8)
        p.push_back(static_cast<uint8_t>(ssrc >> s));
    p.insert(p.end(), {0x81, kRtcpSdes, 0, static_cast<uint8_t>(sdesWords)});
    for (int s = 24; s >= 0; s -= 8)
        p.push_back(static_cast<uint8_t>(ssrc >> s));
    p.push_back(1);   // CNAME
    p.push_back(static_cast<uint8_t>(cname));
    p.insert(p.end(), kCname, kCname + cname);
    // The zeros end the item list and fill the last word. Here 23 bytes become 8 + 4 + 12 = 24,
    // matching the length written in the SDES header.
    while (p.size() < 8 + 4 + 4 * sdesWords)
        p.push_back(0);
    return p;
}

int64_t TimestampUnwrapper::Unwrap(uint32_t ts)
{
    if (!m_have) {
        m_have = true;
        m_last = ts;
        return m_last;
    }
    // The difference is taken modulo 2^32 and read as signed, so a wrap is a small step forward:
    // after 0xFFFFFF00, the time stamp 0x00000100 gives +512 and the result 4294967552. A late
    // packet gives a negative step. This holds while neighbouring time stamps lie less than 2^31
    // apart.
    const int32_t step = static_cast<int32_t>(ts - static_cast<uint32_t>(m_last));
    m_last += step;
    return m_last;
}

bool ParseSdp(std::string_view text, Sdp* out, size_t maxMedia)
{
    Sdp sdp;
    SdpMedia* current = nullptr;
    // Set for a section that is not kept (over the limit, or neither video nor audio). Its
    // attributes are then passed over; with current null they would otherwise be read as the
    // session's own, and its "control" would replace the session's.
    bool skipping = false;
    bool any = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.size() < 2 || line[1] != '=')
            continue;
        any = true;
        if (line[0] == 'm') {
            current = nullptr;
            skipping = sdp.media.size() >= maxMedia;
            if (skipping)
                continue;
            SdpMedia m;
            if (StartMedia(line.substr(2), &m)) {
                sdp.media.push_back(std::move(m));
                // Taken again after each push_back, which may move the vector's elements; the
                // pointer to the section before is not used any more.
                current = &sdp.media.back();
            } else {
                skipping = true;
            }
        } else if (line[0] == 'a' && !skipping) {
            ReadAttribute(line.substr(2), current, &sdp);
        }
    }
    *out = std::move(sdp);
    return any;
}

bool ChooseMedia(const Sdp& sdp, int* video, int* audio)
{
    *video = *audio = -1;
    // Turns down the whole description when the first video or the first audio section cannot be
    // read here, rather than playing the other one alone. An index may already be set by then, so
    // the two count only when the result is true.
    for (size_t i = 0; i < sdp.media.size(); ++i) {
        const SdpMedia& m = sdp.media[i];
        int* slot = m.video ? video : audio;
        if (*slot >= 0)
            continue;   // only the first of each kind is used
        if (m.codec == Codec::kNone || m.clockRate <= 0)
            return false;
        if (m.codec == Codec::kH264 && m.packetizationMode > 1)
            return false;   // interleaved mode: STAP-B, MTAP, FU-B
        if (m.codec == Codec::kH265 && m.donl)
            return false;
        // Lengths of 13, 3 and 3 make each AU header exactly 16 bits. The configuration must hold
        // at least the two bytes of a basic AudioSpecificConfig.
        if (m.codec == Codec::kAac &&
            (!m.aacHbr || m.sizeLength != 13 || m.indexLength != 3 || m.indexDeltaLength != 3 || m.config.size() < 2))
            return false;
        *slot = int(i);
    }
    return *video >= 0 || *audio >= 0;
}

std::string ControlUrl(const std::string& base, const std::string& control)
{
    if (control.empty() || control == "*")
        return base;
    if (StartsNoCase(control, "rtsp://") || StartsNoCase(control, "rtsps://"))
        return control;
    if (!base.empty() && base.back() == '/')
        return base + (control.front() == '/' ? control.substr(1) : control);
    return base + (control.front() == '/' ? "" : "/") + control;
}

std::vector<uint8_t> Base64Decode(std::string_view text)
{
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    // Takes the usual alphabet and the URL-safe one. Decoding ends at the first '=' or space, and
    // any other character discards everything.
    for (char ch : text) {
        int v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '+' || ch == '-')
            v = 62;
        else if (ch == '/' || ch == '_')
            v = 63;
        else if (ch == '=' || ch == ' ')
            break;
        else
            return {};
        // Only the lowest bits of acc still count, so older ones may run off the top. Bits that
        // fill no byte at the end are dropped: three characters make 18 bits, which is two bytes
        // and 2 bits left over.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

} // namespace qelm::rtsp
