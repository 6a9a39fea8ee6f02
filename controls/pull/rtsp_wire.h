// The bytes of a live RTSP session, read without I/O: the split of the
// interleaved byte stream into '$' frames and RTSP messages, the answers'
// headers (a SETUP's transport over TCP or UDP), the RTP and RTCP headers and
// the parts of a session description that the stream pull uses. What the pull cannot read here it leaves to
// libavformat (see rtsp_session.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::rtsp {

// ---- the interleaved byte stream ----

enum class ChunkKind {
    kNeedMore,  // the head of the buffer is not whole yet
    kFrame,     // '$', channel, 16-bit length, payload
    kMessage,   // an RTSP answer (or a request of the server), headers and body
    kJunk,      // bytes that begin neither: skipped up to the next '$' or 'R'
    kTooLarge,  // a message over the limit
};

struct Chunk {
    ChunkKind kind = ChunkKind::kNeedMore;
    size_t size = 0;            // bytes the chunk takes from the buffer's head
    uint8_t channel = 0;        // kFrame
    const uint8_t* data = nullptr;  // kFrame: payload; kMessage: the whole message
    size_t dataSize = 0;
};

// The chunk at the head of d[0..n). Messages larger than maxMessage are
// kTooLarge as soon as that is known.
Chunk NextChunk(const uint8_t* d, size_t n, size_t maxMessage);

// ---- answers ----

struct Answer {
    int status = 0;           // 0: a request of the server, not an answer
    int cseq = -1;
    std::string session;      // without ";timeout=..."
    int timeoutSec = 0;       // 0 when the answer gave none
    std::vector<std::string> challenges;  // every WWW-Authenticate
    std::string contentBase;  // Content-Base, else Content-Location
    std::string transport;
    std::string publicMethods;
    std::string rtpInfo;      // every RTP-Info, joined by ','
    std::string body;
};

// A whole message as NextChunk gave it; false when it is no RTSP message.
bool ParseAnswer(std::string_view message, Answer* out);

// The interleaved channels of a SETUP answer's Transport ("interleaved=a-b");
// false when the transport is not RTP over the RTSP connection.
bool InterleavedChannels(std::string_view transport, int* rtp, int* rtcp);

// What an attempt over a camera's RTSP connection said of RTP there, for a
// camera moved there off UDP (rtsp_session.h OffUdpCameras): only its own
// word sends it back.
enum class InterleavedWord {
    kNoAnswer,   // none came: refused, reset, timed out, cut off (the camera is down)
    kBusy,       // 503: up, but down for now
    kAnswered,   // an answer that says nothing of the transport (credentials, session, path, 500 ...;
                 // a session played there that ends before its first packet)
    kRefused,    // it does not serve RTP there: 461, another 4xx or 501, or another transport named
    kSilent,     // played there and brought no picture
    kPlayed,     // brought pictures there
};
// A SETUP's error status (not 2xx) read by that rule (the table in rtsp_wire.cpp).
InterleavedWord SetupStatusWord(int status);

// The server's side of a SETUP answer's Transport for RTP over UDP unicast
// ("RTP/AVP;unicast;client_port=a-b;server_port=c-d;ssrc=X;source=A").
struct UdpTransport {
    int serverRtp = -1;    // -1: the answer named no server_port
    int serverRtcp = -1;
    bool haveSsrc = false;
    uint32_t ssrc = 0;
    // The address the camera sends the track from when it is not its RTSP
    // address (two network cards, an address translation), as written (at most
    // 64 characters, any but a printing one as '?'); empty: none named.
    // Whether it is an address at all is the session's to judge.
    std::string source;
};
// False when the transport is not RTP over UDP unicast (over TCP, multicast,
// another profile) or names ports out of range.
bool UdpServerTransport(std::string_view transport, UdpTransport* out);

// The port a track's datagrams of one kind (RTP or RTCP) are taken from: the
// one the camera named in its SETUP answer, else the first that sent the
// track a well-formed one. Any other port of the camera's host is not the
// camera's stream (a host that forges it, a stray sender).
class PeerPort {
public:
    explicit PeerPort(int named = -1) : m_port(named > 0 ? named : -1) {}
    bool Allows(int port) const { return m_port < 0 || port == m_port; }
    // A well-formed datagram came from port: an unnamed port is latched.
    void Sent(int port)
    {
        if (m_port < 0)
            m_port = port;
    }
    int Port() const { return m_port; }   // -1: none named or latched yet

private:
    int m_port;
};

// What a PLAY answer's RTP-Info names for one track: the numbers its first
// packet after the answer carries.
struct RtpStart {
    std::string url;
    bool haveSeq = false;
    uint16_t seq = 0;
    bool haveTime = false;
    uint32_t time = 0;
};
// The entries of an RTP-Info header ("url=...;seq=...;rtptime=..., ...");
// those that name neither number are left out.
std::vector<RtpStart> ParseRtpInfo(std::string_view header);
// The entry of the track at trackUrl: its URL the same (or the same path on
// another host, or one a path's tail of the other); the only entry when
// alone is set, else none (false).
bool RtpStartOf(const std::vector<RtpStart>& entries, const std::string& trackUrl, bool alone, RtpStart* out);

// The senders a session dropped datagrams from (not the camera's address,
// or not its port), each to be said once in the log: at most kRemembered are
// kept, and past them one more line at most every kOverflowMs, so that a
// flood from many addresses grows neither the memory nor the log.
class DroppedSenders {
public:
    using Sender = std::array<uint8_t, 18>;   // the address's bytes (IPv4: the first 4), the port
    static constexpr size_t kRemembered = 16;
    static constexpr int64_t kOverflowMs = 60000;
    // A datagram of s was dropped at nowMs (a steady clock): whether to say so.
    bool Say(const Sender& s, int64_t nowMs);

private:
    std::vector<Sender> m_said;
    bool m_overflowed = false;
    int64_t m_overflowAt = 0;   // the last line past kRemembered
};

// ---- RTP and RTCP ----

struct RtpPacket {
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;   // without CSRCs, extension and padding
};
// False for anything that is not a whole RTP version 2 packet.
bool ParseRtp(const uint8_t* d, size_t n, RtpPacket* out);

// The first sender report of a compound RTCP packet: its sender, the NTP time
// (32.32) and the RTP time stamp it matches. False when there is none.
bool ParseSenderReport(const uint8_t* d, size_t n, uint32_t* ssrc, uint64_t* ntp, uint32_t* rtpTime);

// Whether d is a compound RTCP packet: version 2 and a report, description,
// good-bye or application packet first, its length within n.
bool IsRtcp(const uint8_t* d, size_t n);

// A receiver report without report blocks plus the CNAME, for the keep-alive
// of cameras that want RTCP from their clients.
std::vector<uint8_t> ReceiverReport(uint32_t ssrc);

// RTP time stamps (32 bits, wrapping) on a 64-bit line: each one is taken as
// the nearest to the one before.
class TimestampUnwrapper {
public:
    int64_t Unwrap(uint32_t ts);

private:
    bool m_have = false;
    int64_t m_last = 0;
};

// ---- session description ----

enum class Codec { kNone, kH264, kH265, kMpeg4, kPcmu, kAac };

struct SdpMedia {
    bool video = false;
    Codec codec = Codec::kNone;   // kNone: one the pull does not read itself
    int payloadType = -1;
    int clockRate = 0;
    int channels = 1;
    int frameRate = 0;            // a=framerate, rounded; 0 none
    std::string control;
    // H.264/H.265: the out-of-band parameter sets in Annex-B form; MP4V-ES and
    // AAC: the configuration bytes of fmtp "config".
    std::vector<uint8_t> config;
    int packetizationMode = 0;    // H.264
    bool donl = false;            // H.265 with decoding-order numbers
    int sizeLength = 0, indexLength = 0, indexDeltaLength = 0;  // AAC-hbr
    bool aacHbr = false;
};

struct Sdp {
    std::string control;   // session-level a=control
    std::vector<SdpMedia> media;
};

// Reads at most maxMedia media sections (the rest are ignored).
bool ParseSdp(std::string_view text, Sdp* out, size_t maxMedia);

// The first video and first audio section the pull reads itself; -1 none.
// False when the description has a video or audio section of a codec it does
// not read, or one whose options it does not follow (then libavformat does).
bool ChooseMedia(const Sdp& sdp, int* video, int* audio);

// A control attribute made absolute against the base URL (Content-Base or
// the request URL): an absolute one as it is, "*" or empty the base, a
// relative one joined with one '/'.
std::string ControlUrl(const std::string& base, const std::string& control);

std::vector<uint8_t> Base64Decode(std::string_view text);

} // namespace qelm::rtsp
