// The relay library's frames: encoding, the parser and the payload checks.
#include "controls/relaylib/ts_net.h"
#include "platform/byte_order.h"
#include "platform/fixed_field.h"
#include "platform/random.h"

#include <md5.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qelm::ts::net {

namespace {

// A fixed-width text inside a payload. CheckPayload wants a zero byte somewhere within size, so a
// field of 33 bytes carries at most 32 characters.
struct Text {
    std::size_t offset;
    std::size_t size;
};

// What may follow the fixed part of a payload. None means nothing may, so the length has to match
// exactly; the other values are measured by their own case in CheckPayload, and a new value needs
// a case there too.
enum class Tail { None, DevItems, SearchText, MinuteMap, Media };

// One row per frame kind. The parser, the payload check, the direction tests and the delivery
// lookup all read the same row, so they can't disagree about a kind.
struct Rule {
    uint16_t kind;
    const char* name;
    Sender sender;
    Delivery delivery; // what the receiving half hands the program
    // The exact size without a tail, the least size with one. Each text of the row has to end
    // within these bytes, because CheckPayload compares the length with this number alone before
    // it scans the texts.
    std::size_t fixed;
    Tail tail;
    std::vector<Text> texts;
};

constexpr Delivery kOwn{0, Handle::None}; // the transport's own, or media

constexpr Text kName{0, kTsNameSize};

// Built on the first call and constant afterwards, so pointers to its rows stay good for the rest
// of the run.
const std::vector<Rule>& Rules()
{
    // A kind missing here is unknown to the whole library: FrameReader gives up the stream on it.
    // Kinds have to be unique, since FindRule takes the first match; otherwise the order of the
    // rows doesn't matter.
    static const std::vector<Rule> rules = {
        {kNonce, "nonce", Sender::ServerAtLogin, kOwn, sizeof(NonceRecord), Tail::None, {{0, 33}}},
        {kLoginResult, "login result", Sender::ServerAtLogin, kOwn, sizeof(ResultRecord), Tail::None, {}},
        {kDevList, "device list", Sender::Server, {WM_TS_DEVLIST, Handle::Login},
         sizeof(DevListHead), Tail::DevItems, {}},
        {kVideoRsp, "video answer", Sender::Server, {WM_TS_VIDEO_RSP, Handle::None},
         sizeof(VideoRspHead), Tail::None, {{8, kTsNameSize}}},
        {kAvData, "live data", Sender::Server, kOwn, sizeof(AvHead), Tail::Media, {kName}},
        {kChannelState, "channel state", Sender::Server, {WM_TS_CHANNEL_STATE, Handle::None},
         sizeof(ChannelStateRecord), Tail::None, {kName}},
        {kDevListChanged, "device list changed", Sender::Server, {WM_TS_DEVLIST_CHANGED, Handle::Login},
         0, Tail::None, {}},
        {kAlarm, "alarm", Sender::Server, {WM_TS_ALARM, Handle::None},
         sizeof(AlarmRecord), Tail::None,
         {kName, {sizeof(TsNameRecord) + offsetof(_ALARM_INFO, text), sizeof(_ALARM_INFO::text)}}},
        {kPresetList, "preset list", Sender::Server, {WM_TS_PRESET_LIST, Handle::None},
         sizeof(TsPresetRecord), Tail::None, {kName, {offsetof(TsPresetRecord, szText), kTsPresetTextSize}}},
        {kSearchEnd, "search answer", Sender::Server, {WM_TS_SEARCH_END, Handle::None},
         kSearchEndFixed, Tail::SearchText, {kName}},
        {kSearchByDateRsp, "by-date search answer", Sender::Server, {WM_TS_SEARCH_BYDATE_RSP, Handle::None},
         sizeof(ByDateRspHead), Tail::MinuteMap, {kName}},
        {kReplayStartRsp, "replay answer", Sender::Server, {WM_TS_REPLAY_START_RSP, Handle::Login},
         sizeof(TsReplayStartAnswer), Tail::None, {kName, {offsetof(TsReplayStartAnswer, szPath), kTsPathSize}}},
        {kReplayData, "replay data", Sender::Server, kOwn,
         sizeof(ReplayDataHead), Tail::Media, {kName, {offsetof(ReplayDataHead, szPath), kTsPathSize}}},
        {kReplayStopped, "replay end", Sender::Server, {WM_TS_REPLAY_STOPPED, Handle::None},
         sizeof(TsPathRecord), Tail::None, {kName, {48, kTsPathSize}}},
        {kByDateData, "by-date data", Sender::Server, kOwn, sizeof(ByDateDataHead), Tail::Media, {kName}},
        {kByDateStopped, "by-date end", Sender::Server, {WM_TS_REPLAY_BYDATE_STOPPED, Handle::None},
         sizeof(TsNameRecord), Tail::None, {kName}},
        {kDloadAck, "download answer", Sender::Server, {WM_TS_DLOAD_ACK, Handle::None},
         sizeof(DloadAckRecord), Tail::None, {{16, kTsNameSize}, {16 + 48, kTsPathSize}}},
        {kDloadData, "download data", Sender::Server, kOwn,
         sizeof(DloadDataHead), Tail::Media, {kName, {offsetof(DloadDataHead, szPath), kTsPathSize}}},
        {kDloadEnd, "download end", Sender::Server, {WM_TS_DLOAD_END, Handle::None},
         sizeof(TsPathRecord), Tail::None, {kName, {48, kTsPathSize}}},
        {kLogin, "login", Sender::Client, kOwn, sizeof(LoginRecord), Tail::None, {{0, 64}, {64, 33}}},
        {kDevListReq, "device list request", Sender::Client, {WM_TS_DEVLIST_REQ, Handle::Request}, 0, Tail::None, {}},
        {kVideoReq, "video request", Sender::Client, {WM_TS_VIDEO_REQ, Handle::Request},
         sizeof(TsVideoRequest), Tail::None, {kName}},
        {kVideoClose, "video close", Sender::Client, {WM_TS_VIDEO_CLOSE, Handle::Live},
         sizeof(TsVideoRequest), Tail::None, {kName}},
        {kPtz, "PTZ", Sender::Client, {WM_TS_PTZ, Handle::OneShot}, sizeof(TsPtzRequest), Tail::None, {kName}},
        {kPtzAdvance, "PTZ function", Sender::Client, {WM_TS_PTZ_ADVANCE, Handle::OneShot},
         sizeof(TsPtzAdvanceRequest), Tail::None, {kName}},
        {kPresetListReq, "preset list request", Sender::Client, {WM_TS_PRESET_LIST_REQ, Handle::OneShot},
         sizeof(TsNameRecord), Tail::None, {kName}},
        {kPreset, "preset", Sender::Client, {WM_TS_PRESET, Handle::OneShot},
         sizeof(TsPresetRecord), Tail::None, {kName, {offsetof(TsPresetRecord, szText), kTsPresetTextSize}}},
        {kSearch, "search", Sender::Client, {WM_TS_SEARCH, Handle::Request},
         sizeof(TsSearchRequest), Tail::None,
         {kName, {offsetof(TsSearchRequest, szStart), 30}, {offsetof(TsSearchRequest, szEnd), 30}}},
        {kSearchByDate, "by-date search", Sender::Client, {WM_TS_SEARCH_BYDATE, Handle::Request},
         sizeof(TsSearchByDateRequest), Tail::None, {kName}},
        {kReplayStart, "replay start", Sender::Client, {WM_TS_REPLAY_START, Handle::Request},
         sizeof(TsReplayRequest), Tail::None, {kName, {48, kTsPathSize}}},
        {kReplayCtrl, "replay control", Sender::Client, {WM_TS_REPLAY_CTRL, Handle::Session},
         sizeof(TsReplayControl), Tail::None, {kName, {52, kTsPathSize}}},
        {kReplaySeek, "replay seek", Sender::Client, {WM_TS_REPLAY_SEEK, Handle::Session},
         sizeof(TsReplayControl), Tail::None, {kName, {52, kTsPathSize}}},
        {kReplaySpeed, "replay speed", Sender::Client, {WM_TS_REPLAY_SPEED, Handle::Session},
         sizeof(TsReplayControl), Tail::None, {kName, {52, kTsPathSize}}},
        {kByDateStart, "by-date start", Sender::Client, {WM_TS_REPLAY_BYDATE_START, Handle::Request},
         sizeof(TsReplayByDateRequest), Tail::None, {kName}},
        {kByDateCtrl, "by-date control", Sender::Client, {WM_TS_REPLAY_BYDATE_CTRL, Handle::Session},
         sizeof(TsReplayByDateControl), Tail::None, {kName}},
        {kByDateSeek, "by-date seek", Sender::Client, {WM_TS_REPLAY_BYDATE_SEEK, Handle::Session},
         sizeof(TsReplayByDateControl), Tail::None, {kName}},
        {kByDateSpeed, "by-date speed", Sender::Client, {WM_TS_REPLAY_BYDATE_SPEED, Handle::Session},
         sizeof(TsReplayByDateControl), Tail::None, {kName}},
        {kDloadStart, "download start", Sender::Client, {WM_TS_DLOAD_START, Handle::Request},
         sizeof(TsReplayRequest), Tail::None, {kName, {48, kTsPathSize}}},
        {kDloadStop, "download stop", Sender::Client, {WM_TS_DLOAD_STOP, Handle::Session},
         sizeof(TsReplayControl), Tail::None, {kName, {52, kTsPathSize}}},
        {kKeepAlive, "keep-alive", Sender::Both, kOwn, 0, Tail::None, {}},
    };
    return rules;
}

const Rule* FindRule(uint16_t kind)
{
    for (const Rule& r : Rules())
        if (r.kind == kind)
            return &r;
    return nullptr;
}

// Returns false so that a check can report and leave in one statement; why may be null when the
// caller wants no reason.
bool Fail(std::string* why, std::string text)
{
    if (why)
        *why = std::move(text);
    return false;
}

} // namespace

const char* KindName(uint16_t kind)
{
    const Rule* r = FindRule(kind);
    return r ? r->name : "unknown";
}

// A kind sent by both sides counts here and in IsServerKind as well, so the two are not opposites:
// keep-alive passes both, an unknown kind neither.
bool IsClientKind(uint16_t kind)
{
    const Rule* r = FindRule(kind);
    return r && (r->sender == Sender::Client || r->sender == Sender::Both);
}

bool IsServerKind(uint16_t kind)
{
    const Rule* r = FindRule(kind);
    return r && r->sender != Sender::Client;
}

// Narrower than IsServerKind: the nonce and the login result belong to the login exchange and are
// refused here, though the server sends them.
bool IsServerTurnKind(uint16_t kind)
{
    const Rule* r = FindRule(kind);
    return r && (r->sender == Sender::Server || r->sender == Sender::Both);
}

// An unknown kind gets the same answer as the transport's own kinds, so this can't be used to tell
// whether a kind exists.
Delivery DeliveryOf(uint16_t kind)
{
    const Rule* r = FindRule(kind);
    return r ? r->delivery : kOwn;
}

// The steps build on each other: the length is checked first, which lets the texts and the count
// fields be read within the payload, and the tail is measured last. why is written only on
// failure.
bool CheckPayload(uint16_t kind, const char* p, std::size_t n, std::string* why)
{
    const Rule* rule = FindRule(kind);
    if (!rule)
        return Fail(why, "unknown kind " + std::to_string(kind));
    // Without a tail one byte too many is as wrong as one too few; with a tail only a payload
    // shorter than the fixed part is refused here.
    if (n < rule->fixed || (rule->tail == Tail::None && n != rule->fixed))
        return Fail(why, std::string(rule->name) + ": " + std::to_string(n) + " bytes, the record has " +
                             std::to_string(rule->fixed));
    // The scan stops at the field's end, so a text can't borrow its zero from the field after it.
    // Bytes behind the first zero are not looked at.
    for (const Text& t : rule->texts)
        if (!std::memchr(p + t.offset, 0, t.size))
            return Fail(why, std::string(rule->name) + ": text at " + std::to_string(t.offset) + " not ended");
    // Can't wrap below zero, as n is at least the fixed size by now.
    const std::size_t rest = n - rule->fixed;
    switch (rule->tail) {
    case Tail::None:
        break;
    case Tail::Media:
        break; // any bytes, bounded by the frame limit
    case Tail::DevItems: {
        // Read as signed so that a negative count is refused before it is turned into a size. A
        // count of 3 needs exactly three records behind the head, a count of 0 needs none.
        const int32_t count = int32_t(qelm::LoadLE32(p + offsetof(DevListHead, nCount)));
        if (count < 0 || rest != std::size_t(count) * sizeof(RelayDevRecord))
            return Fail(why, "device list: count " + std::to_string(count) + " for " + std::to_string(rest) +
                                 " bytes");
        break;
    }
    case Tail::SearchText: {
        // On the wire this field holds the text's length, its closing zero included.
        const uint32_t len = qelm::LoadLE32(p + offsetof(TsSearchEnd, nTextRef));
        if (len != rest)
            return Fail(why, "search answer: text of " + std::to_string(len) + " for " + std::to_string(rest) +
                                 " bytes");
        // The only zero has to be the last byte. "ab" comes as 3 bytes: the last is 0 and the two
        // before it are searched for another. A length of 0, no text at all, passes.
        if (rest && (p[n - 1] != 0 || std::memchr(p + rule->fixed, 0, rest - 1)))
            return Fail(why, "search answer: text not ended");
        break;
    }
    case Tail::MinuteMap: {
        // The map is either absent or whole. A negative size fails the first test, so it never
        // reaches the conversion to an unsigned size.
        const int32_t size = int32_t(qelm::LoadLE32(p + offsetof(ByDateRspHead, nMapSize)));
        if ((size != 0 && size != int32_t(kTsMinuteMapSize)) || rest != std::size_t(size))
            return Fail(why, "by-date answer: map of " + std::to_string(size) + " for " + std::to_string(rest) +
                                 " bytes");
        // One letter per minute, so the index reported is the minute itself; an absent map skips
        // the loop.
        for (std::size_t i = 0; i < rest; ++i) {
            const char c = p[rule->fixed + i];
            if (c != 'A' && c != 'B' && c != 'C')
                return Fail(why, "by-date answer: letter " + std::to_string(int(uint8_t(c))) + " at minute " +
                                     std::to_string(i));
        }
        break;
    }
    }
    return true;
}

// Adds bytes as they arrive, cut anywhere; Next finds the frames in them. Once a frame was bad,
// further input is dropped, so a broken stream can't fill the buffer.
void FrameReader::Feed(const char* p, std::size_t n)
{
    if (m_bad || !n)
        return;
    // Bytes before m_pos were already handed out. When nothing else is left, clearing costs no
    // move; otherwise the remainder is moved down only after more than 1 MiB was used up, so small
    // frames don't each cause a move of all that waits behind them.
    if (m_pos && m_pos == m_buf.size()) {
        m_buf.clear();
        m_pos = 0;
    } else if (m_pos > (1u << 20)) {
        m_buf.erase(m_buf.begin(), m_buf.begin() + std::ptrdiff_t(m_pos));
        m_pos = 0;
    }
    m_buf.insert(m_buf.end(), p, p + n);
}

// Gives one frame a call, so after a Feed it is called until it returns something other than
// kFrame. kNone uses up nothing and leaves out alone; kBad is final for this reader.
FrameReader::Result FrameReader::Next(Frame* out)
{
    if (m_bad)
        return kBad;
    const std::size_t avail = m_buf.size() - m_pos;
    if (avail < kHeaderSize)
        return kNone;
    const char* h = m_buf.data() + m_pos;
    // The header is little-endian whatever the host: magic at 0, version at 4, kind at 6, payload
    // length at 8. Encode writes the same layout, and the two have to change together.
    const uint32_t magic = qelm::LoadLE32(h);
    const uint16_t version = qelm::LoadLE16(h + 4);
    const uint16_t kind = qelm::LoadLE16(h + 6);
    const uint32_t len = qelm::LoadLE32(h + 8);
    // A wrong header or payload leaves no way to tell where the next frame starts, so the reader
    // stops for good and drops what it holds. The reason is passed by value because clearing the
    // buffer ends the pointers into it.
    auto bad = [&](std::string why) {
        m_bad = true;
        m_error = std::move(why);
        m_buf.clear();
        m_pos = 0;
        return kBad;
    };
    if (magic != kMagic)
        return bad("bad magic");
    if (version != kVersion)
        return bad("version " + std::to_string(version));
    if (!FindRule(kind))
        return bad("unknown kind " + std::to_string(kind));
    // Tested before waiting for the payload; otherwise a huge length would keep the reader
    // collecting bytes toward it. A length equal to the limit is still allowed.
    if (len > m_limit)
        return bad(std::string(KindName(kind)) + ": length " + std::to_string(len) + " over the limit");
    // A record of the wrong size is known from the header: no need to wait for it.
    const Rule* rule = FindRule(kind);
    // The same size test as in CheckPayload, made early: a keep-alive that announces 1 byte is
    // refused before that byte arrives. The two tests have to stay alike.
    if (len < rule->fixed || (rule->tail == Tail::None && len != rule->fixed))
        return bad(std::string(rule->name) + ": " + std::to_string(len) + " bytes, the record has " +
                   std::to_string(rule->fixed));
    // Subtracting the header from what is there, instead of adding it to len, can't overflow. An
    // incomplete frame stays in place, and its header is read again on the next call.
    if (avail - kHeaderSize < len)
        return kNone;
    const char* p = h + kHeaderSize;
    std::string why;
    if (!CheckPayload(kind, p, len, &why))
        return bad(why);
    out->kind = kind;
    // A copy, so the frame outlives the next Feed, which may move or clear the buffer.
    out->payload.assign(p, p + len);
    // Only the position moves here; Feed gives the room back later.
    m_pos += kHeaderSize + len;
    return kFrame;
}

// Joins header, head and tail into one buffer ready to send. Nothing is checked against the rules,
// so a wrong size shows only when the receiving FrameReader refuses it.
std::vector<char> Encode(uint16_t kind, const void* head, std::size_t headSize, const void* tail,
                         std::size_t tailSize)
{
    std::vector<char> out(kHeaderSize + headSize + tailSize);
    qelm::StoreLE32(out.data(), kMagic);
    qelm::StoreLE16(out.data() + 4, kVersion);
    qelm::StoreLE16(out.data() + 6, kind);
    // The length leaves out the header: a head of 48 and a tail of 100 bytes give 148. The sum has
    // to fit in 32 bits.
    qelm::StoreLE32(out.data() + 8, uint32_t(headSize + tailSize));
    // memcpy must not be given a null pointer even for zero bytes, and callers may pass null for a
    // part they don't have.
    if (headSize)
        std::memcpy(out.data() + kHeaderSize, head, headSize);
    if (tailSize)
        std::memcpy(out.data() + kHeaderSize + headSize, tail, tailSize);
    return out;
}

// MD5 over the nonce followed by the digest in upper case, as 32 upper-case hex digits. Folding
// the digest makes "ab12" and "AB12" give the same answer; the nonce is hashed as it stands, so
// both ends need it letter for letter.
std::string LoginResponse(const std::string& nonce, const std::string& digest)
{
    std::string text = nonce;
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    for (char c : digest)
        text += char(std::toupper(static_cast<unsigned char>(c)));
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    unsigned char md[16];
    MD5Final(md, &ctx);
    // Each snprintf writes two digits and a zero that the next one overwrites; the last starts at
    // 30 and puts its zero at 32, the final place.
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02X", md[i]);
    return std::string(hex, 32);
}

std::string NewNonce()
{
    return qelm::RandomHex(16, qelm::HexCase::Upper);
}

// Turns an OLE date, days with the time of day as fraction, into "YYYY-MM-DD hh:mm:ss". Values
// that are not finite or out of range give an empty string.
std::string OleDateText(double dt)
{
    // The bounds are 0100-01-01 and 9999-12-31, which keeps the year within four digits and the
    // conversions to integers in range.
    if (!std::isfinite(dt) || dt < -657434.0 || dt > 2958465.0)
        return {};
    // Whole seconds since 1899-12-30 00:00, the fraction always counting forward.
    const double days = std::floor(dt);
    // floor makes the fraction count forward for negative dates too: -1.25 becomes day -2 and
    // 0.75, which is 1899-12-28 18:00:00.
    const double frac = std::fabs(dt - days);
    long long secs = (long long)std::llround(frac * 86400.0);
    long long dayNum = (long long)days;
    // Rounding can reach a full day: a fraction of 0.999999 gives 86399.9 seconds, rounded to
    // 86400. Without the carry the text would read 24:00:00 on the day before.
    if (secs >= 86400) {
        secs -= 86400;
        ++dayNum;
    }
    // Civil date from days since 1970-01-01 (1899-12-30 is day -25569).
    long long z = dayNum - 25569 + 719468;
    // Counts in 400-year eras of 146097 days, with years that begin on 1 March so that a leap day
    // comes last. For 45292, z is 739191, the era 5 and the day within it 8706.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Takes out the leap days before dividing by 365: one per 1460 days, less those that full
    // centuries skip, and the era's last day. 8706 gives (8706 - 5) / 365 = 23, so year 2023
    // counted from March.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = (long long)yoe + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months from March run in groups of five with 153 days, which this formula inverts. Day 306
    // of the year gives month 10 and, below, day 1.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // Back to the usual numbering: 0 to 9 are March to December, 10 and 11 January and February.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the year that began the March before, so they need one
    // more: the example ends as 2024-01-01.
    if (m <= 2)
        ++y;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", int(y), m, d, int(secs / 3600),
                  int(secs / 60 % 60), int(secs % 60));
    return buf;
}

} // namespace qelm::ts::net
