// The relay library's wire form: framed TCP, little-endian. A frame is a
// 12-byte header (magic, version, kind, payload length) and a payload that is
// one of the library's records byte for byte, sometimes followed by a
// variable part (device items, a text, a minute map, media bytes). No pointer
// travels; times travel as "YYYY-MM-DD HH:MM:SS" inside the records.
#pragma once

#include "controls/relaylib/ts_relay.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qelm::ts::net {

constexpr uint32_t kMagic = 0x52535451; // "QTSR"
constexpr uint16_t kVersion = 1;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxPayload = 8u << 20;

enum Kind : uint16_t {
    // server -> client
    kNonce = 1,
    kLoginResult = 2,
    kDevList = 3,
    kVideoRsp = 4,
    kAvData = 5,
    kChannelState = 6,
    kDevListChanged = 7,
    kAlarm = 8,
    kPresetList = 9,
    kSearchEnd = 10,
    kSearchByDateRsp = 11,
    kReplayStartRsp = 12,
    kReplayData = 13,
    kReplayStopped = 14,
    kByDateData = 15,
    kByDateStopped = 16,
    kDloadAck = 17,
    kDloadData = 18,
    kDloadEnd = 19,
    // client -> server
    kLogin = 40,
    kDevListReq = 41,
    kVideoReq = 42,
    kVideoClose = 43,
    kPtz = 44,
    kPtzAdvance = 45,
    kPresetListReq = 46,
    kPreset = 47,
    kSearch = 48,
    kSearchByDate = 49,
    kReplayStart = 50,
    kReplayCtrl = 51,
    kReplaySeek = 52,
    kReplaySpeed = 53,
    kByDateStart = 54,
    kByDateCtrl = 55,
    kByDateSeek = 56,
    kByDateSpeed = 57,
    kDloadStart = 58,
    kDloadStop = 59,
    // both ways
    kKeepAlive = 80,
};

// Records of the wire that are no library record.
struct NonceRecord {
    char szNonce[33]; // 32 hex digits
    char pad[3];
};
static_assert(sizeof(NonceRecord) == 36);

struct LoginRecord {
    char szUser[64];
    char szResponse[33]; // MD5 hex of nonce + upper-case digest
    char pad[3];
};
static_assert(sizeof(LoginRecord) == 100);

struct ResultRecord {
    int32_t nResult;
};

struct DevListHead {
    int32_t nResult;
    int32_t nCount; // followed by nCount x 360 bytes
};

struct VideoRspHead {
    int32_t nResult;
    int32_t nFlags; // 1 video parameters given, 2 audio parameters given
    TsVideoAnswer answer;
};
static_assert(sizeof(VideoRspHead) == 868);

struct AvHead {
    char szName[kTsNameSize];
    int32_t nStreamType;
    int32_t nChannel;
    int32_t nKind;
    int32_t reserved;
    TsFrameInfo info; // the media bytes follow
};
static_assert(sizeof(AvHead) == 80);

struct ChannelStateRecord {
    TsNameRecord name;
    int32_t nState;
};

struct AlarmRecord {
    TsNameRecord name;
    _ALARM_INFO alarm;
};

// The first 64 bytes of TsSearchEnd; nTextRef is the text's byte count with
// its NUL, and the text follows.
constexpr std::size_t kSearchEndFixed = offsetof(TsSearchEnd, pText);
// The first 56 bytes of TsSearchByDateAnswer, the result, the map's size
// (0 or 1,440), then the map.
constexpr std::size_t kByDateAnswerFixed = offsetof(TsSearchByDateAnswer, pMinuteMap);
struct ByDateRspHead {
    char fixed[kByDateAnswerFixed];
    int32_t nResult;
    int32_t nMapSize;
};
static_assert(sizeof(ByDateRspHead) == 64);

struct ReplayDataHead {
    TsReplayKey key;
    int32_t nKind;
    int32_t reserved;
    TsFrameInfo info;
    char szPath[kTsPathSize];
};
static_assert(sizeof(ReplayDataHead) == 344);

struct ByDateDataHead {
    char szName[kTsNameSize];
    int32_t nChannel;
    int32_t nKind;
    TsFrameInfo info;
    int32_t nFlags; // 1 video parameters given, 2 audio parameters given
    int32_t bNewFile;
    int32_t nSeconds;
    int32_t nFileStartSec;
    VideoParam video;
    AudioParam audio;
};

struct DloadAckRecord {
    int32_t nResult;
    int32_t nType;
    int64_t llSize;
    TsPathRecord path;
};
static_assert(sizeof(DloadAckRecord) == 328);

struct DloadDataHead {
    TsReplayKey key;
    int32_t nType;
    int32_t reserved;
    int64_t llOffset;
    int64_t llSize;
    char szPath[kTsPathSize];
};
static_assert(sizeof(DloadDataHead) == 336);

struct Frame {
    uint16_t kind = 0;
    std::vector<char> payload;
};

// Whether a payload of this kind is sound: the exact record size, texts
// ended in their fields, counts that match, maps of 'A'/'B'/'C'. False with
// the reason.
bool CheckPayload(uint16_t kind, const char* p, std::size_t n, std::string* why);
// Which half sends a kind: the nonce and the login result come only while
// a login runs, the keep-alive both ways.
enum class Sender : uint8_t { Server, ServerAtLogin, Client, Both };
// Kinds a server takes from a client, and the other way round; the server's
// kinds a logged-in client takes.
bool IsClientKind(uint16_t kind);
bool IsServerKind(uint16_t kind);
bool IsServerTurnKind(uint16_t kind);

// What a received frame is handed to the program with: the window message
// (0: the transport deals with it, or hands it on as media) and its lParam.
enum class Handle : uint8_t {
    None,    // 0
    Request, // a handle of the asking peer, its answer goes back there
    OneShot, // a handle no answer needs
    Session, // the start handle of the session the control names
    Live,    // the live stream of the frame's connection it names (posted by the server half; none: nothing)
    Login,   // the login the frame came on
};
struct Delivery {
    uint32_t message;
    Handle handle;
};
Delivery DeliveryOf(uint16_t kind);
const char* KindName(uint16_t kind);

// Cuts frames out of a byte stream. Feed bytes; Next hands out checked
// frames one by one. Once bad, it stays bad (the connection is closed).
class FrameReader {
public:
    void Feed(const char* p, std::size_t n);
    enum Result { kNone, kFrame, kBad };
    Result Next(Frame* out);
    const std::string& Error() const { return m_error; }
    // The largest payload taken (kMaxPayload unless set lower).
    void SetLimit(std::size_t limit) { m_limit = limit < kMaxPayload ? limit : kMaxPayload; }
    std::size_t Buffered() const { return m_buf.size() - m_pos; }

private:
    std::vector<char> m_buf;
    std::size_t m_pos = 0;
    bool m_bad = false;
    std::size_t m_limit = kMaxPayload;
    std::string m_error;
};

std::vector<char> Encode(uint16_t kind, const void* head, std::size_t headSize, const void* tail = nullptr,
                         std::size_t tailSize = 0);

template <class T>
std::vector<char> EncodeRecord(uint16_t kind, const T& rec)
{
    return Encode(kind, &rec, sizeof rec);
}

// MD5 hex (upper case) of nonce followed by the upper-case digest.
std::string LoginResponse(const std::string& nonce, const std::string& digest);
// 32 hex digits from the process's random source (platform/random.h).
std::string NewNonce();
// "YYYY-MM-DD HH:MM:SS" of an OLE date (days since 1899-12-30, local time).
std::string OleDateText(double dt);

} // namespace qelm::ts::net
