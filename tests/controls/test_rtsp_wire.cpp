// Tests of the stream pull's own RTSP reading without a network: the
// interleaved byte stream, answers, RTP headers, session descriptions and the
// depacketizers.
#include "controls/pull/rtp_depacketize.h"
#include "controls/pull/rtsp_wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qelm::rtsp;
using Bytes = std::vector<uint8_t>;

// The source number that Rtp() writes unless a test passes another, so tests about a second source
// give their own. Its four bytes differ, so a value read in the wrong byte order would not equal
// it.
constexpr uint32_t kCameraSource = 0x01020304;

// Builds a packet with the plain 12-byte header: version 2, no CSRCs, no extension, no padding,
// and numbers with the high byte first. A test that needs one of the other bits changes the first
// byte itself, as the padded packet of the time stamp test does.
Bytes Rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload, uint8_t pt = 96, uint32_t ssrc = kCameraSource)
{
    // The second byte holds the marker in its top bit and the type in the low seven: type 96 gives
    // 0xE0 with the marker and 0x60 without. A pt above 127 would run into the marker bit.
    Bytes p = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | pt), uint8_t(seq >> 8), uint8_t(seq),
               uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
               uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Frames a payload as it travels inside the RTSP connection: a dollar sign, the channel, a 16-bit
// length and the bytes. A payload of 312 bytes gets the length bytes 0x01 0x38. The length is cut
// to 16 bits without a check, so the payload must stay below 65536 bytes.
Bytes Interleaved(uint8_t channel, const Bytes& payload)
{
    Bytes f = {'$', channel, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Takes the characters alone, with no closing zero byte, so a text can stand directly before a
// frame in a stream.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Joins byte runs in the order given. Taking an initializer list lets a test mix literal header
// bytes with named parts and with the results of Rtp() or Interleaved() in one expression.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- the interleaved byte stream ----

struct Seen {
    ChunkKind kind;
    uint8_t channel;
    // A copy of the chunk's bytes, made before ReadInPieces erases that chunk from its buffer.
    Bytes data;
    // Lets a whole run of chunks be compared with another: two runs are equal only if the kinds,
    // channels, bytes and order all agree.
    bool operator==(const Seen& o) const { return kind == o.kind && channel == o.channel && data == o.data; }
};

// Reads a stream handed over in pieces that end at the given cuts, as a
// socket would; each chunk is taken once it is whole.
std::vector<Seen> ReadInPieces(const Bytes& stream, std::vector<size_t> cuts)
{
    // The end of the stream is the last cut, so an empty list means one single read. The given
    // cuts must rise and stay within the stream, since each piece runs from the cut before it. The
    // list is taken by value, so the caller's stays as it was.
    cuts.push_back(stream.size());
    std::vector<Seen> seen;
    Bytes buf;
    size_t from = 0;
    for (size_t cut : cuts) {
        // What an earlier piece left incomplete is still at the front of buf, and the new bytes go
        // behind it. Two equal cuts, or a cut at 0, add an empty piece, so NextChunk is also asked
        // about a buffer that holds nothing.
        buf.insert(buf.end(), stream.begin() + long(from), stream.begin() + long(cut));
        from = cut;
        // One piece can complete several chunks, so the buffer is drained until the parser asks
        // for more. With no cuts at all, the single piece holds the entire stream and this loop
        // finds everything in it.
        for (;;) {
            const Chunk c = NextChunk(buf.data(), buf.size(), 1 << 16);
            // The unfinished bytes stay in buf for the next piece; nothing may be erased here, or
            // the start of a split chunk would be lost.
            if (c.kind == ChunkKind::kNeedMore)
                break;
            // Junk is kept out of the result but is still erased below. Tests therefore compare
            // only what was recognised, not in how many runs the junk was skipped.
            if (c.kind != ChunkKind::kJunk)
                seen.push_back({c.kind, c.channel, Bytes(c.data, c.data + c.dataSize)});
            // The size counts the framing too, while dataSize counts only what is inside: a frame
            // with 312 bytes takes 316 off the buffer. Any chunk other than kNeedMore must have a
            // size above zero, or this loop would meet it again without end.
            buf.erase(buf.begin(), buf.begin() + long(c.size));
        }
    }
    // Bytes of a chunk that never became whole are dropped here without a sign, so a test notices
    // them only by a missing entry in the result.
    return seen;
}

// Reads the stream once in one piece as the reference, then again for each possible cut, and
// expects the same chunks every time. This covers a cut inside a frame's four header bytes, inside
// a header line of the answer, and between the answer's headers and its body.
TEST(RtspWire, InterleavedStreamSplitsTheSameWhereverTheReadsEnd)
{
    const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 7\r\nContent-Length: 4\r\n\r\nabcd";
    // Five chunks: frames on channels 0 and 1, an answer with a body of four bytes, a long frame
    // on channel 2, and a frame of length zero. The empty frame comes last, so it must be reported
    // as a chunk of its own and not taken for missing data.
    const Bytes stream = Cat({Interleaved(0, Rtp(1, 0, false, {0x65, 1, 2})), Interleaved(1, {0x80, 200, 0, 0}),
                              Text(answer), Interleaved(2, Rtp(9, 8, true, Bytes(300, 7))), Interleaved(0, {})});
    const std::vector<Seen> whole = ReadInPieces(stream, {});
    ASSERT_EQ(whole.size(), 5u);
    EXPECT_EQ(whole[2].kind, ChunkKind::kMessage);
    EXPECT_EQ(whole[2].data, Text(answer)) << "an answer between frames is taken whole, with its body";
    EXPECT_EQ(whole[3].channel, 2);
    // 12 bytes of RTP header and 300 of payload: the four framing bytes are not part of the data.
    EXPECT_EQ(whole[3].data.size(), 312u);
    for (size_t a = 1; a < stream.size(); ++a) {
        EXPECT_EQ(ReadInPieces(stream, {a}), whole) << "cut at " << a;
        // The second cut at half the distance makes three reads. For a = 1 the first of them is
        // empty, because 1 / 2 is 0.
        EXPECT_EQ(ReadInPieces(stream, {a / 2, a}), whole) << "cuts at " << a / 2 << ", " << a;
    }
}

TEST(RtspWire, JunkIsSkippedAndOversizedMessagesAreRefused)
{
    // Four bytes that begin neither a frame nor a message stand before a good frame. The reader
    // must find its place again at the dollar sign and lose nothing of the frame.
    const Bytes stream = Cat({Text("\r\nxx"), Interleaved(0, {1, 2})});
    const std::vector<Seen> seen = ReadInPieces(stream, {});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data, (Bytes{1, 2}));

    // The announced body alone is over the limit of 1 MiB. The refusal must come from the header,
    // before any of the body has arrived; otherwise the caller would go on collecting toward two
    // billion bytes.
    const Bytes big = Text("RTSP/1.0 200 OK\r\nContent-Length: 2000000000\r\n\r\n");
    EXPECT_EQ(NextChunk(big.data(), big.size(), 1 << 20).kind, ChunkKind::kTooLarge);
    // Headers whose closing blank line never comes. The text has 17 + 5000 = 5017 bytes, past the
    // limit of 4096, so it is refused; its first 100 bytes could still become a proper answer, so
    // they only ask for more.
    const Bytes endless = Cat({Text("RTSP/1.0 200 OK\r\n"), Bytes(5000, 'x')});
    EXPECT_EQ(NextChunk(endless.data(), endless.size(), 4096).kind, ChunkKind::kTooLarge);
    EXPECT_EQ(NextChunk(endless.data(), 100, 4096).kind, ChunkKind::kNeedMore);
}

TEST(RtspWire, AnswersGiveTheirHeaders)
{
    // Header names are matched in either case: the two challenge lines are spelled differently and
    // both are kept, in the order they came. The Session value is split at its semicolon into the
    // identifier and the timeout, and Content-Location supplies contentBase.
    Answer a;
    ASSERT_TRUE(ParseAnswer("RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                            "www-authenticate: Digest realm=\"x\", nonce=\"n\"\r\nSession: AbC9;timeout=30\r\n"
                            "Content-Location: rtsp://h/s/\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n"
                            "Public: OPTIONS, GET_PARAMETER\r\n\r\n",
                            &a));
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.cseq, 3);
    ASSERT_EQ(a.challenges.size(), 2u);
    EXPECT_EQ(a.challenges[1], "Digest realm=\"x\", nonce=\"n\"");
    EXPECT_EQ(a.session, "AbC9");
    EXPECT_EQ(a.timeoutSec, 30);
    EXPECT_EQ(a.contentBase, "rtsp://h/s/");
    EXPECT_NE(a.publicMethods.find("GET_PARAMETER"), std::string::npos);
    // Both start at -1, so the 4 and 5 below can only come from the interleaved pair in the
    // Transport line.
    int rtp = -1, rtcp = -1;
    EXPECT_TRUE(InterleavedChannels(a.transport, &rtp, &rtcp));
    EXPECT_EQ(rtp, 4);
    EXPECT_EQ(rtcp, 5);

    // The same Answer is used again on purpose: its status was 401, and parsing a request must set
    // it to 0. A caller can tell a request from an answer by that zero.
    EXPECT_TRUE(ParseAnswer("ANNOUNCE rtsp://h/s RTSP/1.0\r\nCSeq: 1\r\n\r\n", &a)) << "a request of the server";
    EXPECT_EQ(a.status, 0);
    EXPECT_FALSE(ParseAnswer("HTTP/1.1 200 OK\r\n\r\n", &a));
    // A status that is not a number makes the whole answer unreadable; it is not passed on as
    // status 0, which stands for a request.
    EXPECT_FALSE(ParseAnswer("RTSP/1.0 abc\r\n\r\n", &a));
    // A transport over UDP carries no channel pair, so the call says false.
    EXPECT_FALSE(InterleavedChannels("RTP/AVP;unicast;client_port=5000-5001", &rtp, &rtcp));
}

// A PLAY answer's RTP-Info, over one header line or several: each track's
// first numbers, found by its URL whichever way the camera writes it.
TEST(RtspWire, RtpInfoNamesEachTracksFirstNumbers)
{
    // Three entries on two header lines: the lines are joined before they are split into entries,
    // and the lower-case name counts as the same header. The third entry names a URL only, which
    // leaves two.
    Answer a;
    ASSERT_TRUE(ParseAnswer("RTSP/1.0 200 OK\r\nCSeq: 5\r\n"
                            "RTP-Info: url=rtsp://10.0.0.5:554/live/track0;seq=65535;rtptime=4294967295\r\n"
                            "rtp-info: url=\"track1\";rtptime=7, url=rtsp://h/live/track2\r\n\r\n",
                            &a));
    const std::vector<RtpStart> e = ParseRtpInfo(a.rtpInfo);
    ASSERT_EQ(e.size(), 2u) << "an entry naming no number is left out";
    EXPECT_TRUE(e[0].haveSeq && e[0].haveTime);
    // 65535 and 4294967295 are the largest values that 16 and 32 bits hold, and both are valid.
    // The bad list below begins one past the first of them, at 65536.
    EXPECT_EQ(e[0].seq, 65535);
    EXPECT_EQ(e[0].time, 4294967295u);
    // One number is enough for an entry to be kept, so a reader of the list must look at haveSeq
    // and haveTime before using seq or time.
    EXPECT_FALSE(e[1].haveSeq);
    EXPECT_EQ(e[1].time, 7u);
    // The quotes around the URL are taken off, so that it can be compared with a track's own URL.
    EXPECT_EQ(e[1].url, "track1");
    // In each of these the only number is out of range, negative or followed by a letter. It is
    // not cut to fit: it counts as absent, and an entry without a number is left out.
    for (const char* bad : {"url=a;seq=65536", "url=a;seq=-1", "url=a;rtptime=4294967296", "url=a;seq=1x"})
        EXPECT_TRUE(ParseRtpInfo(bad).empty()) << bad;

    struct Case {
        const char* track;
        bool alone;
        int seq;   // -1: none found
    };
    // The three ways a camera may write a track: a full URL, a bare relative name, and a full URL
    // with a slash at its end. The host in a full URL need not be the one the pull connected to.
    const std::vector<RtpStart> named = ParseRtpInfo(
        "url=rtsp://10.0.0.5/cam/trackID=1;seq=10,url=trackID=2;seq=20,url=rtsp://h/cam/trackID=3/;seq=30");
    // The names are compared as whole path parts: trackID=22 must not match the entry for
    // trackID=2, though one begins with the other. The last case sets alone, yet finds nothing,
    // since that shortcut also needs the list to have a single entry.
    const Case cases[] = {
        {"rtsp://10.0.0.5/cam/trackID=1", false, 10},
        {"rtsp://127.0.0.1:8554/cam/trackID=1", false, 10},   // the camera's own address in it
        {"rtsp://127.0.0.1/cam/trackID=2", false, 20},
        {"rtsp://127.0.0.1/cam/trackID=22", false, -1},
        {"rtsp://127.0.0.1/cam/trackID=4", true, -1},   // three entries: none is the track's
    };
    for (const Case& k : cases) {
        RtpStart got;
        EXPECT_EQ(RtpStartOf(named, k.track, k.alone, &got), k.seq >= 0) << k.track;
        if (k.seq >= 0)
            EXPECT_EQ(got.seq, k.seq) << k.track;
    }
    // With one track and one entry there is nothing to confuse, so the entry is accepted although
    // its URL names something else. The same entry is refused once the session has more than one
    // track.
    RtpStart got;
    EXPECT_TRUE(RtpStartOf(ParseRtpInfo("url=rtsp://h/other;seq=5"), "rtsp://h/live", true, &got))
        << "the only entry of the only track";
    EXPECT_FALSE(RtpStartOf(ParseRtpInfo("url=rtsp://h/other;seq=5"), "rtsp://h/live", false, &got));
}

// ---- RTP and RTCP ----

// A SETUP answer's transport for RTP over UDP: the server's ports and
// source, or false for one that is not UDP unicast.
TEST(RtspWire, UdpTransportGivesTheServersPortsAndSource)
{
    struct Case {
        const char* transport;
        bool udp;
        int rtp, rtcp;
        bool haveSsrc;
        uint32_t ssrc;
    };
    // A missing port is allowed and given as -1, but a bad port, be it 0, 70000 or 99999, refuses
    // the whole transport. A bad ssrc is milder: it is left out and the ports still count. One
    // port alone, 7000, implies 7001 for RTCP, and the ssrc is read as hexadecimal, so ff is 255.
    const Case cases[] = {
        {"RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=1A2B3C4D", true, 6970, 6971, true, 0x1A2B3C4D},
        {"RTP/AVP/UDP;unicast;client_port=5000-5001;server_port=6970-6971", true, 6970, 6971, false, 0},
        {" rtp/avp ; Unicast ; SERVER_PORT = 7000 ; ssrc=ff", true, 7000, 7001, true, 0xFF},
        {"RTP/AVP;unicast;client_port=5000-5001", true, -1, -1, false, 0},
        {"RTP/AVP", true, -1, -1, false, 0},
        {"RTP/AVP;unicast;server_port=6970-6971;ssrc=123456789", true, 6970, 6971, false, 0},   // nine digits: none
        {"RTP/AVP;unicast;server_port=6970-6971;ssrc=xyz", true, 6970, 6971, false, 0},
        {"RTP/AVP;unicast;server_port=0-1", false, -1, -1, false, 0},
        {"RTP/AVP;unicast;server_port=70000-70001", false, -1, -1, false, 0},
        {"RTP/AVP;unicast;server_port=6970-99999", false, -1, -1, false, 0},
        {"RTP/AVP;multicast;destination=239.1.1.1;port=5000-5001", false, -1, -1, false, 0},
        {"RTP/AVP/TCP;unicast;interleaved=0-1", false, -1, -1, false, 0},
        {"RTP/SAVP;unicast;server_port=6970-6971", false, -1, -1, false, 0},
        {"", false, -1, -1, false, 0},
    };
    for (const Case& k : cases) {
        UdpTransport u;
        u.serverRtp = 42;   // stale values are not left behind
        EXPECT_EQ(UdpServerTransport(k.transport, &u), k.udp) << k.transport;
        // For a refused transport only the false result counts; what is left in u is not checked,
        // and a caller should not read it.
        if (!k.udp)
            continue;
        EXPECT_EQ(u.serverRtp, k.rtp) << k.transport;
        EXPECT_EQ(u.serverRtcp, k.rtcp) << k.transport;
        EXPECT_EQ(u.haveSsrc, k.haveSsrc) << k.transport;
        EXPECT_EQ(u.ssrc, k.ssrc) << k.transport;
    }
}

TEST(RtspWire, RtpHeaderSkipsCsrcsExtensionAndPadding)
{
    struct Case {
        const char* name;
        Bytes packet;
        bool ok;
        Bytes payload;
    };
    // Version 2 with the marker, type 96, sequence number 0x1234, time stamp 0x1000 and source 9.
    // Most cases replace only the first byte, whose bits announce CSRCs, an extension or padding,
    // and then append what that byte promises.
    const Bytes base = {0x80, 0xE0, 0x12, 0x34, 0, 0, 0x10, 0, 0, 0, 0, 9};
    // The low bits of 0x82 announce two CSRCs, so 8 bytes are skipped. For 0x90 the extension has
    // a 4-byte head and one word, so 8 bytes go and 6 is left. For 0xA0 the last byte, 3, counts
    // the padding including itself, so 7, 8, 0, 0, 3 keeps 7 and 8. A count that reaches past the
    // packet refuses it.
    const Case cases[] = {
        {"plain", Cat({base, {1, 2, 3}}), true, {1, 2, 3}},
        {"two CSRCs", Cat({{0x82}, Bytes(base.begin() + 1, base.end()), Bytes(8, 0xCC), {4, 5}}), true, {4, 5}},
        {"extension", Cat({{0x90}, Bytes(base.begin() + 1, base.end()), {0xBE, 0xDE, 0, 1, 9, 9, 9, 9, 6}}), true, {6}},
        {"padding", Cat({{0xA0}, Bytes(base.begin() + 1, base.end()), {7, 8, 0, 0, 3}}), true, {7, 8}},
        {"padding over the payload", Cat({{0xA0}, Bytes(base.begin() + 1, base.end()), {7, 9}}), false, {}},
        {"extension over the end", Cat({{0x90}, Bytes(base.begin() + 1, base.end()), {0xBE, 0xDE, 0, 4}}), false, {}},
        {"version 1", Cat({{0x40}, Bytes(base.begin() + 1, base.end())}), false, {}},
        {"short", Bytes(base.begin(), base.begin() + 11), false, {}},
    };
    for (const Case& c : cases) {
        RtpPacket p;
        // Stops the test on a wrong verdict, because after a failed parse the payload pointer
        // below may not be used.
        ASSERT_EQ(ParseRtp(c.packet.data(), c.packet.size(), &p), c.ok) << c.name;
        if (!c.ok)
            continue;
        EXPECT_EQ(Bytes(p.payload, p.payload + p.payloadSize), c.payload) << c.name;
        // The optional parts must not shift the fixed fields: all good cases share one base header
        // and so must give the same four values.
        EXPECT_TRUE(p.marker);
        EXPECT_EQ(p.payloadType, 96);
        EXPECT_EQ(p.seq, 0x1234);
        EXPECT_EQ(p.timestamp, 0x1000u);
    }
}

TEST(RtspWire, SenderReportIsFoundInACompoundPacket)
{
    // The report stands first in the compound packet, so the parser has to step over it by its
    // length to reach the sender report behind it.
    const Bytes rr = ReceiverReport(0x11223344);
    // Type 200 with length 6, which counts 32-bit words less one: 7 words, or 28 bytes. Then come
    // source 1, the two halves of the NTP time, the RTP time 0x1000, and counts of 5 packets and 6
    // bytes.
    const Bytes sr = {0x80, 200, 0, 6, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD, 0x80, 0, 0, 0, 0, 0, 0x10, 0,
                      0, 0, 0, 5, 0, 0, 0, 6};
    const Bytes compound = Cat({rr, sr});
    uint32_t ssrc = 0;
    uint64_t ntp = 0;
    uint32_t rtp = 0;
    ASSERT_TRUE(ParseSenderReport(compound.data(), compound.size(), &ssrc, &ntp, &rtp));
    EXPECT_EQ(ssrc, 1u);
    // The first NTP word, the seconds, becomes the upper half and the fraction the lower:
    // 0x80000000 is half a second.
    EXPECT_EQ(ntp, 0xAABBCCDD80000000ull);
    EXPECT_EQ(rtp, 0x1000u);
    EXPECT_FALSE(ParseSenderReport(rr.data(), rr.size(), &ssrc, &ntp, &rtp));
    // RTCP lengths count whole 32-bit words; a report of any other size would put the start of the
    // next one in the wrong place.
    EXPECT_EQ(rr.size() % 4, 0u);
}

// What a camera's RTCP port sends is RTCP; an RTP packet or a stray
// datagram is not (an unnamed RTCP port is latched only by RTCP).
TEST(RtspWire, RtcpIsToldFromOtherDatagrams)
{
    struct Case {
        const char* name;
        Bytes datagram;
        bool rtcp;
    };
    // The second byte decides: RTCP types such as 200, 201 and 203 stand there, while RTP of type
    // 96 shows 0xE0 or 0x60 and mu-law shows 0. The length must fit as well: 9 claims (9 + 1) * 4
    // = 40 bytes, but the datagram has 8.
    const Case cases[] = {
        {"receiver report", ReceiverReport(7), true},
        {"sender report", {0x80, 200, 0, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"good-bye", {0x81, 203, 0, 1, 0, 0, 0, 1}, true},
        {"RTP of type 96, marked", Rtp(1, 0, true, {0x65}), false},
        {"RTP of type 96", Rtp(1, 0, false, {0x65}), false},
        {"RTP of mu-law", Rtp(1, 0, false, {0xFF}, 0), false},
        {"length past the end", {0x80, 201, 0, 9, 0, 0, 0, 1}, false},
        {"version 1", {0x40, 201, 0, 1, 0, 0, 0, 1}, false},
        {"too short", {0x80, 201}, false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(IsRtcp(k.datagram.data(), k.datagram.size()), k.rtcp) << k.name;
}

// Over UDP a track's datagrams come from the port its SETUP answer named,
// else from the first port that sent it a well-formed one; every other port
// of the camera's host is turned away.
TEST(RtspWire, PeerPortTakesTheNamedPortOrTheFirstThatSent)
{
    struct Case {
        const char* name;
        int named;
        std::vector<std::pair<int, bool>> datagrams;   // from port, well-formed
        std::vector<bool> allowed;                     // before each is read
    };
    // A port of -1 or 0 means that none was named. Then the first well-formed datagram fixes the
    // port, while a malformed one is let through to be read but fixes nothing: 9000 is allowed at
    // first, and turned away once 7000 has sent.
    const Case cases[] = {
        {"named: only that port", 6970, {{6970, true}, {6972, true}, {40000, true}, {6970, true}}, {true, false, false, true}},
        {"named: a forger first changes nothing", 6970, {{5000, true}, {6970, true}}, {false, true}},
        {"none named: the first that sent", -1, {{7000, true}, {7002, true}, {7000, true}}, {true, false, true}},
        {"none named: a malformed one latches nothing", -1, {{9000, false}, {7000, true}, {9000, true}}, {true, true, false}},
        {"port 0 in the answer is none", 0, {{7000, true}, {7001, true}}, {true, false}},
    };
    for (const Case& k : cases) {
        PeerPort port(k.named);
        for (size_t i = 0; i < k.datagrams.size(); ++i) {
            const auto [from, wellFormed] = k.datagrams[i];
            EXPECT_EQ(port.Allows(from), k.allowed[i]) << k.name << ", datagram " << i;
            // Follows the order a receiver needs: ask whether the port may send, read the
            // datagram, and report the port only if the datagram was well formed. Allows is asked
            // twice here, so asking must not fix the port by itself.
            if (port.Allows(from) && wellFormed)
                port.Sent(from);
        }
    }
}

// The address a SETUP answer names as the track's source (RFC 2326, 12.39)
// is kept as written for the session to judge: a name, cut at 64 characters,
// with any but a printing character masked for the log.
TEST(RtspWire, UdpTransportKeepsTheSourceItNames)
{
    struct Case {
        std::string transport;
        std::string source;
    };
    // The parameter name must match whole, so xsource is not source, and blanks around name and
    // value are dropped. A blank inside the value and the escape character each become a question
    // mark. The longest address literal has 45 characters and fits the limit; 100 digits are cut
    // to 64.
    const Case cases[] = {
        {"RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;source=127.0.0.10", "127.0.0.10"},
        {"RTP/AVP;unicast; SOURCE = 10.1.2.3 ;server_port=6970-6971", "10.1.2.3"},
        {"RTP/AVP;unicast;source=fe80::1;ssrc=1234", "fe80::1"},
        {"RTP/AVP;unicast;source=camera.example", "camera.example"},
        {"RTP/AVP;unicast;server_port=6970-6971", ""},
        {"RTP/AVP;unicast;xsource=10.0.0.1;source=", ""},
        {"RTP/AVP;unicast;source=10.0.0.1\x1b[2J", "10.0.0.1?[2J"},
        {"RTP/AVP;unicast;source=a b", "a?b"},
        {"RTP/AVP;unicast;source=ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",   // the longest literal
         "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"},
        {"RTP/AVP;unicast;source=" + std::string(100, '9'), std::string(64, '9')},
    };
    for (const Case& k : cases) {
        UdpTransport u;
        // A transport that names no source must clear this, or an address from an earlier answer
        // would be taken for the present one.
        u.source = "stale";
        ASSERT_TRUE(UdpServerTransport(k.transport, &u)) << k.transport;
        EXPECT_EQ(u.source, k.source) << k.transport;
    }
}

// The senders whose datagrams a session dropped, each said once: 16 are
// kept, and past them a flood of new ones is said at most once a minute.
TEST(RtspWire, DroppedSendersAreSaidOnceAndAFloodOnceAMinute)
{
    // Makes the key under which a sender is remembered: the four address bytes in front, high byte
    // first, and the port in bytes 16 and 17. The bytes between stay zero, so two keys differ only
    // where address or port do.
    const auto sender = [](uint32_t address, int port) {
        DroppedSenders::Sender s{};
        for (int i = 0; i < 4; ++i)
            s[size_t(i)] = uint8_t(address >> (24 - 8 * i));
        s[16] = uint8_t(port >> 8);
        s[17] = uint8_t(port);
        return s;
    };
    DroppedSenders d;
    const uint32_t first = 0x7F00000A;   // 127.0.0.10
    EXPECT_TRUE(d.Say(sender(first, 0), 0));
    EXPECT_FALSE(d.Say(sender(first, 0), 1)) << "said twice";
    EXPECT_TRUE(d.Say(sender(first, 5004), 2)) << "another port of it is another sender";
    // Two senders were said above. The loop adds kRemembered - 2 new ones, which fills the memory
    // exactly without yet starting the flood rule.
    size_t said = 2;
    for (uint32_t i = 1; i < DroppedSenders::kRemembered - 1; ++i)
        said += d.Say(sender(first + i, 0), 3);
    EXPECT_EQ(said, DroppedSenders::kRemembered);
    EXPECT_FALSE(d.Say(sender(first, 0), 4)) << "a sender kept is not said again";
    // 1,000 new senders a second for five minutes: the first, then one a minute.
    size_t flood = 0;
    // Each millisecond from 5 to 299999 brings an address not seen before. With a minute between
    // them, the ones said fall at 5, 60005, 120005, 180005 and 240005 ms, which makes five; the
    // sixth would be due at 300005, after the loop ends.
    for (int64_t ms = 5; ms < 5 * 60000; ++ms)
        flood += d.Say(sender(0x7F010000 + uint32_t(ms), 0), ms);
    EXPECT_EQ(flood, 5u);
    EXPECT_FALSE(d.Say(sender(first + 3, 0), 5 * 60000)) << "the senders kept stay kept";
}

TEST(RtspWire, TimeStampsUnwrapAcrossTheTopOfTheirRange)
{
    // Each stamp is placed at the position nearest to the one before it. From 0xFFFFF000 to 0xE10
    // is 0x1E10 forward across the top, so 2 to the 32nd is added. Then 0xFFFFFF00 lies only 0xF10
    // back, and must fall below the wrap again instead of almost a full range ahead.
    TimestampUnwrapper u;
    EXPECT_EQ(u.Unwrap(0xFFFFF000u), 0xFFFFF000ll);
    EXPECT_EQ(u.Unwrap(0x00000E10u), 0x100000E10ll);
    EXPECT_EQ(u.Unwrap(0xFFFFFF00u), 0xFFFFFF00ll) << "a step back stays below the wrap";
    EXPECT_EQ(u.Unwrap(0x00001000u), 0x100001000ll);
}

// ---- session descriptions ----

const char kCameraSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\nb=AS:2097\r\na=rtpmap:96 H264/90000\r\na=framerate:25\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAFdoFB+wFqDAwNSgAAAMACAAAAwGUeLF1,aM48gA==;"
    "profile-level-id=42c015\r\na=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 0\r\nb=AS:64\r\na=rtpmap:0 PCMU/8000\r\na=control:stream=1\r\n";

TEST(RtspWire, SessionDescriptionGivesWhatThePullNeeds)
{
    Sdp sdp;
    // The last argument limits how many media sections are read; 8 is more than this description
    // has.
    ASSERT_TRUE(ParseSdp(kCameraSdp, &sdp, 8));
    EXPECT_EQ(sdp.control, "*");
    ASSERT_EQ(sdp.media.size(), 2u);
    const SdpMedia& v = sdp.media[0];
    EXPECT_EQ(v.codec, Codec::kH264);
    EXPECT_EQ(v.clockRate, 90000);
    EXPECT_EQ(v.frameRate, 25);
    EXPECT_EQ(v.packetizationMode, 1);
    EXPECT_EQ(v.control, "stream=0");
    // The parameter sets from the fmtp line are stored as a decoder wants them, each behind a
    // start code. The check below sees the first start code and the 0x67 that begins an SPS; a
    // size above 8 shows that more follows.
    ASSERT_GT(v.config.size(), 8u);
    EXPECT_EQ(Bytes(v.config.begin(), v.config.begin() + 5), (Bytes{0, 0, 0, 1, 0x67}));
    EXPECT_EQ(sdp.media[1].codec, Codec::kPcmu);
    EXPECT_EQ(sdp.media[1].clockRate, 8000);
    int vi = -1, ai = -1;
    EXPECT_TRUE(ChooseMedia(sdp, &vi, &ai));
    EXPECT_EQ(vi, 0);
    EXPECT_EQ(ai, 1);

    // The same Sdp is filled again and must hold only the new text: three sections, not five. The
    // lines end in a bare line feed here, which is accepted as well as the carriage return and
    // line feed above.
    ASSERT_TRUE(ParseSdp("m=video 0 RTP/AVP 96\na=rtpmap:96 H265/90000\na=fmtp:96 sprop-vps=QAE=;sprop-sps=QgE=;"
                         "sprop-pps=RAE=\nm=audio 0 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/16000/2\n"
                         "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1410;sizelength=13;indexlength=3;indexdeltalength=3\n"
                         "m=video 0 RTP/AVP 98\na=rtpmap:98 MP4V-ES/90000\na=fmtp:98 profile-level-id=1;config=000001B001\n",
                         &sdp, 8));
    ASSERT_EQ(sdp.media.size(), 3u);
    // The three H.265 sets come in the order VPS, SPS, PPS, each with a four-byte start code,
    // whichever parameter carried them.
    EXPECT_EQ(sdp.media[0].config, (Bytes{0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1}));
    EXPECT_EQ(sdp.media[1].codec, Codec::kAac);
    EXPECT_EQ(sdp.media[1].channels, 2);
    // The config values of AAC and MPEG-4 are hexadecimal text, not base64: 1410 becomes the bytes
    // 0x14 and 0x10. No start code is added to either; the one in the MPEG-4 bytes was in the text
    // already.
    EXPECT_EQ(sdp.media[1].config, (Bytes{0x14, 0x10}));
    EXPECT_EQ(sdp.media[2].codec, Codec::kMpeg4);
    EXPECT_EQ(sdp.media[2].config, (Bytes{0, 0, 1, 0xB0, 1}));
    EXPECT_TRUE(ChooseMedia(sdp, &vi, &ai));
    EXPECT_EQ(vi, 0) << "the first video is used";

    ASSERT_TRUE(ParseSdp("m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\nm=video 0 RTP/AVP 97\n"
                         "a=rtpmap:97 H264/90000\n", &sdp, 1));
    EXPECT_EQ(sdp.media.size(), 1u) << "sections past the limit are not read";
}

// What the pull leaves to libavformat.
TEST(RtspWire, DescriptionsThePullDoesNotReadItselfAreLeft)
{
    struct Case {
        const char* name;
        const char* sdp;
    };
    // One section the pull cannot read is enough to leave the whole session: in the second case
    // the H.264 video alone would do, but the audio beside it would not. The H.264, H.265 and AAC
    // entries have a known codec and fail because of how it is packed.
    const Case cases[] = {
        {"other video codec", "m=video 0 RTP/AVP 96\na=rtpmap:96 JPEG/90000\n"},
        {"other audio codec", "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\nm=audio 0 RTP/AVP 8\n"},
        {"H.264 interleaved mode", "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=2\n"},
        {"H.265 with DONL", "m=video 0 RTP/AVP 96\na=rtpmap:96 H265/90000\na=fmtp:96 sprop-max-don-diff=2\n"},
        {"AAC low bit rate", "m=audio 0 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/8000\n"
                             "a=fmtp:97 mode=AAC-lbr;config=1588;sizelength=6;indexlength=2;indexdeltalength=2\n"},
        {"no rtpmap", "m=video 0 RTP/AVP 96\n"},
        {"data only", "m=application 0 RTP/AVP 107\na=rtpmap:107 vnd.onvif.metadata/90000\n"},
    };
    for (const Case& c : cases) {
        Sdp sdp;
        // The result is not looked at, since a description may parse well and still be left. What
        // counts is that ChooseMedia refuses it.
        ParseSdp(c.sdp, &sdp, 8);
        int vi, ai;
        EXPECT_FALSE(ChooseMedia(sdp, &vi, &ai)) << c.name;
    }
}

TEST(RtspWire, ControlUrlsResolveAgainstTheBase)
{
    struct Case {
        const char* base;
        const char* control;
        const char* url;
    };
    // A relative name is joined to the base with exactly one slash, whether the base ends in one,
    // the name begins with one, or neither does. So /trackID=1 stays below /s/ and does not start
    // again at the root of the host. A full URL replaces the base, and a star or nothing means the
    // base itself.
    const Case cases[] = {
        {"rtsp://h/s/", "stream=0", "rtsp://h/s/stream=0"},
        {"rtsp://h/s", "trackID=1", "rtsp://h/s/trackID=1"},
        {"rtsp://h/s/", "/trackID=1", "rtsp://h/s/trackID=1"},
        {"rtsp://h/s/", "rtsp://h:554/other/track1", "rtsp://h:554/other/track1"},
        {"rtsp://h/s/", "*", "rtsp://h/s/"},
        {"rtsp://h/s", "", "rtsp://h/s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ControlUrl(c.base, c.control), c.url) << c.base << " + " << c.control;
}

// ---- depacketizers ----

struct Collect : UnitSink {
    struct Got {
        // A copy, so that the units can still be compared after the depacketizer has gone on to
        // later packets.
        Bytes data;
        int64_t ts;
        bool key;
    };
    std::vector<Got> units;
    // The size last reported for a unit past the limit; 0 while none was.
    size_t oversized = 0;
    void Unit(const uint8_t* d, size_t n, int64_t ts, bool key) override { units.push_back({Bytes(d, d + n), ts, key}); }
    void Oversized(size_t bytes) override { oversized = bytes; }
};

// The least a Depacketizer needs: codec, clock, kind and type. The AAC header lengths are not set
// here, so those tests rely on the defaults of SdpMedia, which must give 13 bits of size and 3 of
// index.
SdpMedia Media(Codec codec, int clock = 90000)
{
    SdpMedia m;
    m.codec = codec;
    m.clockRate = clock;
    m.video = codec == Codec::kH264 || codec == Codec::kH265 || codec == Codec::kMpeg4;
    m.payloadType = 96;
    return m;
}

// Sends a packet through the real header parser first, so padding and field order are tested along
// the way. A failed ASSERT leaves only this helper: the failure is recorded, the packet is not
// fed, and the calling test goes on.
void Feed(Depacketizer& d, Collect& c, const Bytes& packet)
{
    RtpPacket p;
    ASSERT_TRUE(ParseRtp(packet.data(), packet.size(), &p));
    d.Packet(p, c);
}

// The low five bits of the first byte name the unit: 7 for these parameter sets and 8 for the
// picture sets below. The depacketizer tests only need the bytes to come out as they went in.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x15};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

// The form in which whole H.264 and H.265 units are expected: each NAL unit behind a four-byte
// start code, with nothing between or after them.
Bytes AnnexB(std::initializer_list<Bytes> nals)
{
    Bytes out;
    for (const Bytes& n : nals)
        out.insert(out.end(), {0, 0, 0, 1}), out.insert(out.end(), n.begin(), n.end());
    return out;
}

TEST(RtpDepacketize, H264SingleStapAndFragmentsMakeOneAccessUnit)
{
    Depacketizer d(Media(Codec::kH264));
    Collect c;
    // 3001 bytes in all: the NAL header and a pattern that repeats every 256 bytes. The pieces are
    // 1000 bytes long, which is no multiple of 256, so pieces joined in the wrong order would not
    // match.
    Bytes idr = {0x65};
    for (int i = 0; i < 3000; ++i)
        idr.push_back(uint8_t(i * 7));
    // SPS and PPS in a STAP-A, the IDR slice in three FU-A pieces.
    Feed(d, c, Rtp(10, 3600, false, Cat({{0x78, 0, 4}, kSps, {0, 4}, kPps})));
    // The slice's own header byte is not sent. It is rebuilt from the two bytes in front: the top
    // three bits of 0x7C and the type 5 from 0x85 give 0x65. In the second byte 0x80 marks the
    // first piece and 0x40 the last, and 0x05 has neither.
    Feed(d, c, Rtp(11, 3600, false, Cat({{0x7C, 0x85}, Bytes(idr.begin() + 1, idr.begin() + 1001)})));
    Feed(d, c, Rtp(12, 3600, false, Cat({{0x7C, 0x05}, Bytes(idr.begin() + 1001, idr.begin() + 2001)})));
    EXPECT_TRUE(c.units.empty()) << "no unit before its marker";
    Feed(d, c, Rtp(13, 3600, true, Cat({{0x7C, 0x45}, Bytes(idr.begin() + 2001, idr.end())})));
    Feed(d, c, Rtp(14, 7200, true, {0x41, 0x9A, 1, 2}));
    ASSERT_EQ(c.units.size(), 2u);
    EXPECT_EQ(c.units[0].data, AnnexB({kSps, kPps, idr}));
    EXPECT_EQ(c.units[0].ts, 3600);
    EXPECT_EQ(c.units[1].data, AnnexB({{0x41, 0x9A, 1, 2}}));
    EXPECT_EQ(c.units[1].ts, 7200);
}

TEST(RtpDepacketize, UnitsEndAtANewTimeStampWithoutAMarker)
{
    Depacketizer d(Media(Codec::kH264));
    Collect c;
    // Both packets carry stamp 0 and no marker, so the unit can only be closed by the packet with
    // stamp 3600. That one opens a unit which is still unfinished at the end, hence a single unit
    // is expected.
    Feed(d, c, Rtp(1, 0, false, {0x65, 1}));
    Feed(d, c, Rtp(2, 0, false, {0x65, 2}));
    Feed(d, c, Rtp(3, 3600, false, {0x41, 3}));
    ASSERT_EQ(c.units.size(), 1u);
    EXPECT_EQ(c.units[0].data, AnnexB({{0x65, 1}, {0x65, 2}}));
}

// A gap drops the unit it broke, and the unit of the packet after it, whose
// head may have been lost; the units around them come whole.
TEST(RtpDepacketize, SequenceGapsDropTheBrokenUnitsOnly)
{
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        std::vector<int64_t> kept;   // time stamps of the units handed on
    };
    // The first, a middle and the last fragment of one slice. The cases leave out one of them, or
    // its sequence number, to place the gap where they want it.
    const Bytes fuStart = {0x7C, 0x85, 1, 1}, fuMid = {0x7C, 0x05, 2, 2}, fuEnd = {0x7C, 0x45, 3, 3};
    // The time stamp names the unit: 0 is mostly the good one before the gap and the last stamp
    // the good one after it. In the second case the gap from 3 to 5 breaks unit 100, and unit 200
    // is lost too, because nothing shows that packet 5 was its first.
    const Case cases[] = {
        {"lost middle fragment",
         {Rtp(1, 0, true, {0x65, 0}), Rtp(2, 100, false, fuStart), Rtp(4, 100, true, fuEnd), Rtp(5, 200, true, {0x41})},
         {0, 200}},
        {"lost last fragment with the marker",
         {Rtp(1, 0, true, {0x65, 0}), Rtp(2, 100, false, fuStart), Rtp(3, 100, false, fuMid),
          Rtp(5, 200, true, {0x41}), Rtp(6, 300, true, {0x41})},
         {0, 300}},
        // Right after a finished unit, a unit that begins cleanly is kept:
        // over the RTSP connection such a gap is mostly the camera's other
        // track on one counter.
        {"lost whole unit", {Rtp(1, 0, true, {0x65}), Rtp(3, 200, true, {0x41}), Rtp(4, 300, true, {0x41})},
         {0, 200, 300}},
        {"gap after a finished unit, a fragment with its start",
         {Rtp(1, 0, true, {0x65}), Rtp(3, 100, false, fuStart), Rtp(4, 100, true, fuEnd)}, {0, 100}},
        {"gap after a finished unit, a fragment without its start",
         {Rtp(1, 0, true, {0x65}), Rtp(3, 100, false, fuMid), Rtp(4, 100, true, fuEnd), Rtp(5, 200, true, {0x41})},
         {0, 200}},
        {"gap inside a unit drops it and the rest of its stamp",
         {Rtp(1, 0, false, {0x65}), Rtp(3, 0, true, {0x65}), Rtp(4, 100, true, {0x41})}, {100}},
        {"gap after a unit without its marker drops both sides",
         {Rtp(1, 0, false, {0x65}), Rtp(3, 100, true, {0x41}), Rtp(4, 200, true, {0x41})}, {200}},
        {"fragment without its start", {Rtp(1, 100, false, fuMid), Rtp(2, 100, true, fuEnd), Rtp(3, 200, true, {0x41})}, {200}},
        {"sequence wraps without a gap", {Rtp(65535, 0, true, {0x65}), Rtp(0, 100, true, {0x41})}, {0, 100}},
        {"repeated packet ignored", {Rtp(1, 0, false, {0x65}), Rtp(1, 0, false, {0x65}), Rtp(2, 0, true, {0x65})}, {0}},
    };
    for (const Case& k : cases) {
        // A new depacketizer for each case, as sequence state left over from one would look like a
        // gap or a repeat in the next.
        Depacketizer d(Media(Codec::kH264));
        Collect c;
        for (const Bytes& p : k.packets)
            Feed(d, c, p);
        std::vector<int64_t> kept;
        for (const auto& u : c.units)
            kept.push_back(u.ts);
        EXPECT_EQ(kept, k.kept) << k.name;
        // The stamps alone cannot show a packet taken twice. This case therefore checks the bytes
        // as well: two slices, one from number 1 and one from number 2, where a counted repeat
        // would give three.
        if (std::string(k.name) == "repeated packet ignored") {
            ASSERT_EQ(c.units.size(), 1u);
            EXPECT_EQ(c.units[0].data, AnnexB({{0x65}, {0x65}}));
        }
    }
}

TEST(RtpDepacketize, H265AggregatesAndFragments)
{
    Depacketizer d(Media(Codec::kH265));
    Collect c;
    const Bytes vps = {0x40, 0x01, 9}, sps = {0x42, 0x01, 8}, pps = {0x44, 0x01, 7};
    // The type is in bits 1 to 6 of the first byte: 0x60 gives 48, a packet of several units, each
    // behind a 16-bit size. The sets must come out in this order and without those sizes.
    Feed(d, c, Rtp(1, 0, false, Cat({{0x60, 0x01, 0, 3}, vps, {0, 3}, sps, {0, 3}, pps})));
    // An IDR_W_RADL (19) slice in two FU pieces.
    Feed(d, c, Rtp(2, 0, false, {0x62, 0x01, 0x80 | 19, 0xAF, 1}));
    // 0x62 gives type 49, a fragment, and the third byte carries the real type, 19, with 0x80 for
    // the first piece and 0x40 for the last. The two-byte header is rebuilt from it: 19 shifted
    // left by one is 0x26, followed by 0x01.
    Feed(d, c, Rtp(3, 0, true, {0x62, 0x01, 0x40 | 19, 2, 3}));
    ASSERT_EQ(c.units.size(), 1u);
    EXPECT_EQ(c.units[0].data, AnnexB({vps, sps, pps, {0x26, 0x01, 0xAF, 1, 2, 3}}));
}

TEST(RtpDepacketize, PaddedPacketsAndWrappedTimeStamps)
{
    Depacketizer d(Media(Codec::kH264));
    Collect c;
    Bytes padded = Rtp(1, 0xFFFFF000u, true, {0x65, 5, 0, 0, 3});
    // Sets the padding bit that Rtp() leaves clear. The payload's last byte, 3, then counts three
    // bytes to take off, which leaves 0x65 and 5.
    padded[0] |= 0x20;
    Feed(d, c, padded);
    Feed(d, c, Rtp(2, 0x00000A10u, true, {0x41, 6}));
    ASSERT_EQ(c.units.size(), 2u);
    EXPECT_EQ(c.units[0].data, AnnexB({{0x65, 5}}));
    // 0x1000 ticks remain up to the top and 0xA10 follow after it, which makes 0x1A10.
    EXPECT_EQ(c.units[1].ts - c.units[0].ts, 0x1A10) << "the step across the wrap";
}

TEST(RtpDepacketize, AUnitPastTheLimitIsDroppedAndTheNextComes)
{
    // A limit of 1000 bytes for one unit. The first fragment of 600 fits, the second takes the
    // unit past the limit, and that is when the sink is told.
    Depacketizer d(Media(Codec::kH264), 1000);
    Collect c;
    Feed(d, c, Rtp(1, 0, false, Cat({{0x7C, 0x81}, Bytes(600, 1)})));
    Feed(d, c, Rtp(2, 0, false, Cat({{0x7C, 0x01}, Bytes(600, 1)})));
    EXPECT_GT(c.oversized, 1000u);
    // The rest of the dropped unit still arrives, with its end bit and the marker. It must not be
    // handed on as a short unit; only the packet with stamp 100 begins afresh.
    Feed(d, c, Rtp(3, 0, true, Cat({{0x7C, 0x41}, Bytes(600, 1)})));
    Feed(d, c, Rtp(4, 100, true, {0x41, 1}));
    ASSERT_EQ(c.units.size(), 1u);
    EXPECT_EQ(c.units[0].ts, 100);
}

TEST(RtpDepacketize, AacFramesFromAuHeaders)
{
    // For AAC the clock is the sample rate, so one time stamp tick is one sample.
    SdpMedia m = Media(Codec::kAac, 16000);
    Depacketizer d(m);
    Collect c;
    // Two frames in one packet: 32 bits of headers, sizes 3 and 2.
    Feed(d, c, Rtp(1, 1000, true, {0, 32, 0, 3 << 3, 0, 2 << 3, 1, 1, 1, 2, 2}));
    // A frame of 6 bytes in two pieces, each with its header.
    Feed(d, c, Rtp(2, 3048, false, {0, 16, 0, 6 << 3, 5, 5, 5, 5}));
    // Both pieces announce the full size of 6, not their own part. The frame is complete when 4 +
    // 2 bytes have come, and the headers between the pieces must not end up in it.
    Feed(d, c, Rtp(3, 3048, true, {0, 16, 0, 6 << 3, 6, 6}));
    // A piece lost: the frame is dropped, the next one comes.
    Feed(d, c, Rtp(4, 4072, false, {0, 16, 0, 6 << 3, 7, 7, 7, 7}));
    // The number goes from 4 to 6, so the missing two bytes of the frame at 4072 never come. This
    // packet holds a whole frame of its own and is kept in spite of the gap before it.
    Feed(d, c, Rtp(6, 5096, true, {0, 16, 0, 1 << 3, 9}));
    ASSERT_EQ(c.units.size(), 4u);
    EXPECT_EQ(c.units[0].data, (Bytes{1, 1, 1}));
    EXPECT_EQ(c.units[1].data, (Bytes{2, 2}));
    // The packet has one stamp for two frames; the second is set 1024 samples later, the length of
    // an AAC frame.
    EXPECT_EQ(c.units[1].ts - c.units[0].ts, 1024);
    EXPECT_EQ(c.units[2].data, (Bytes{5, 5, 5, 5, 6, 6}));
    EXPECT_EQ(c.units[3].data, (Bytes{9}));
    for (const auto& u : c.units)
        EXPECT_TRUE(u.key);
}

TEST(RtpDepacketize, Mpeg4FramesAndMuLawPackets)
{
    Depacketizer v(Media(Codec::kMpeg4));
    Collect c;
    Feed(v, c, Rtp(1, 0, false, {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6}));
    Feed(v, c, Rtp(2, 0, true, {0x10, 0xAA}));             // I-VOP
    Feed(v, c, Rtp(3, 3600, true, {0, 0, 1, 0xB6, 0x50}));  // P-VOP
    ASSERT_EQ(c.units.size(), 2u);
    EXPECT_EQ(c.units[0].data, (Bytes{0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6, 0x10, 0xAA}));
    EXPECT_TRUE(c.units[0].key);
    EXPECT_FALSE(c.units[1].key);

    Depacketizer a(Media(Codec::kPcmu, 8000));
    Collect ca;
    Feed(a, ca, Rtp(1, 160, false, Bytes(160, 0xFF)));
    // Number 2 is missing and no packet has a marker, yet both come out. The lost one shows only
    // in time: 480 - 160 = 320 samples between two packets of 160.
    Feed(a, ca, Rtp(3, 480, false, Bytes(160, 0x7F)));
    ASSERT_EQ(ca.units.size(), 2u) << "every mu-law packet stands alone";
    EXPECT_EQ(ca.units[1].ts - ca.units[0].ts, 320);
}

// ---- numbering that jumps, or runs over both tracks ----

TEST(RtpSequence, OrdersPacketsAndTakesANewNumberingAsTheBase)
{
    using O = RtpSequence::Order;
    struct Case {
        const char* name;
        std::vector<uint16_t> seqs;
        std::vector<O> orders;
    };
    // A step forward is a gap, whatever its size. A step back is late if it is small, as from 1000
    // to 500, but 40010 after 10 is too far off either way and is taken as a new numbering at
    // once. The small step back is settled by a run: 500, 501 and 502 are late, and 503, the
    // fourth in a row, becomes the base.
    const Case cases[] = {
        {"in order, round the top", {65534, 65535, 0, 1}, {O::kNext, O::kNext, O::kNext, O::kNext}},
        {"lost packets", {10, 13, 14, 3010}, {O::kNext, O::kGap, O::kNext, O::kGap}},
        {"repeated and late packets are dropped", {10, 11, 11, 9, 12}, {O::kNext, O::kNext, O::kLate, O::kLate, O::kNext}},
        {"a jump past the gaps, forward", {10, 3011, 3012}, {O::kNext, O::kGap, O::kNext}},
        {"a jump that looks far late", {10, 40010, 40011}, {O::kNext, O::kGap, O::kNext}},
        {"a jump that looks a little late: its run becomes the base",
         {1000, 500, 501, 502, 503, 504},
         {O::kNext, O::kLate, O::kLate, O::kLate, O::kGap, O::kNext}},
        {"late packets that do not run on stay late",
         {1000, 500, 500, 500, 500, 1001},
         {O::kNext, O::kLate, O::kLate, O::kLate, O::kLate, O::kNext}},
        {"an in-order packet ends a late run",
         {1000, 500, 501, 1001, 502, 503, 504},
         {O::kNext, O::kLate, O::kLate, O::kNext, O::kLate, O::kLate, O::kLate}},
    };
    for (const Case& k : cases) {
        // The state lives through one case only: the number last accepted and the run of late ones
        // both decide what the next call says.
        RtpSequence s;
        std::vector<O> orders;
        for (uint16_t seq : k.seqs)
            orders.push_back(s.Next(seq));
        EXPECT_EQ(orders, k.orders) << k.name;
    }
}

// A payload that makes one whole unit of the codec in one packet, told apart
// by tag.
Bytes WholeUnit(Codec codec, uint8_t tag)
{
    // In each form the tag is the last byte, which is where Tags() looks for it. For AAC the four
    // bytes in front are a header that is stripped, so the unit handed on is the tag alone.
    switch (codec) {
    case Codec::kH264:
        return {0x41, 0x9A, tag};
    case Codec::kH265:
        return {0x02, 0x01, tag};   // a TRAIL_R slice
    case Codec::kMpeg4:
        return {0, 0, 1, 0xB6, 0x50, tag};
    case Codec::kAac:
        return {0, 16, 0, 1 << 3, tag};   // one frame of one byte
    default:
        return Bytes(160, tag);
    }
}

const Codec kAllCodecs[] = {Codec::kH264, Codec::kH265, Codec::kMpeg4, Codec::kPcmu, Codec::kAac};

const char* CodecName(Codec c)
{
    // Indexed by the value of the enum, so the names must stay in the order of Codec, with one for
    // each value. A codec added in the middle would shift the names, and one added at the end
    // would read past them.
    static const char* const kNames[] = {"none", "H.264", "H.265", "MPEG-4", "mu-law", "AAC"};
    return kNames[int(c)];
}

// The tags of the units handed on.
std::vector<int> Tags(const Collect& c)
{
    std::vector<int> tags;
    // The last byte of a unit must exist for this; WholeUnit gives each codec at least the tag.
    for (const auto& u : c.units)
        tags.push_back(u.data.back());
    return tags;
}

// A camera whose sequence number jumps once (an encoder restarted within the
// session): whatever the jump, the units after it come, less at most the few
// that show the new numbering is no late packets. The units before come too.
TEST(RtpDepacketize, ANumberingThatJumpsBecomesTheNewBase)
{
    // Number 119 is the last before the jump and 120 would be next. A jump of 5000 goes on at
    // 5120, plainly forward; 65000 goes on at 65120, which looks 535 behind. 32767 and 32769 lie
    // on either side of half the range, where forward and backward are hardest to tell apart.
    const int jumps[] = {40000, 65000, 5000, 32767, 32769};
    for (Codec codec : kAllCodecs) {
        for (int jump : jumps) {
            Depacketizer d(Media(codec, codec == Codec::kPcmu ? 8000 : 90000));
            Collect c;
            uint16_t seq = 100;
            for (int i = 0; i < 40; ++i) {
                // The jump comes between two whole units, before unit 20 is sent, so neither side
                // of it is cut in two.
                if (i == 20)
                    seq = static_cast<uint16_t>(seq + jump);
                Feed(d, c, Rtp(seq++, uint32_t(i) * 3600, true, WholeUnit(codec, uint8_t(i))));
            }
            const std::vector<int> tags = Tags(c);
            const std::string what = std::string(CodecName(codec)) + ", jump " + std::to_string(jump);
            // At most kLateRun units may be lost, and the next loop shows that the 20 before the
            // jump are not among them.
            ASSERT_GE(tags.size(), 20u + 20u - RtpSequence::kLateRun) << what;
            for (int i = 0; i < 20; ++i)
                EXPECT_EQ(tags[size_t(i)], i) << what;
            // The units that came after the jump must be the last ones sent, without a hole. If
            // three were lost, 17 are left and their tags must run from 23 to 39.
            const size_t after = tags.size() - 20;
            for (size_t k = 0; k < after; ++k)
                EXPECT_EQ(tags[20 + k], int(40 - after + k)) << what << ": the units after the jump, in order";
        }
    }
}

// A camera that numbers its video and sound with one counter: each track
// sees a gap after every unit of its own, and keeps every unit, fragmented
// or whole, with its bytes.
TEST(RtpDepacketize, OneCounterOverTwoTracksKeepsEveryUnit)
{
    struct Case {
        Codec codec;
        std::vector<Bytes> unit;   // one unit's packets; the last has the marker
        Bytes expected;
    };
    const Bytes idr = {0x65, 1, 2, 3, 4, 5};
    // Several cases split a unit over packets, so that a gap after it can be told from a gap
    // within it. The numbers run on inside a unit and skip only between units.
    const Case cases[] = {
        {Codec::kH264,
         {Cat({{0x78, 0, 4}, kSps, {0, 4}, kPps}), {0x7C, 0x85, 1, 2, 3}, {0x7C, 0x45, 4, 5}},
         AnnexB({kSps, kPps, idr})},
        {Codec::kH264, {{0x41, 7}, {0x41, 8}}, AnnexB({{0x41, 7}, {0x41, 8}})},
        {Codec::kH265,
         {{0x60, 0x01, 0, 3, 0x40, 0x01, 9}, {0x62, 0x01, 0x80 | 19, 0xAF}, {0x62, 0x01, 0x40 | 19, 1}},
         AnnexB({{0x40, 0x01, 9}, {0x26, 0x01, 0xAF, 1}})},
        {Codec::kMpeg4, {{0, 0, 1, 0xB6, 0x10}, {0xAA}}, {0, 0, 1, 0xB6, 0x10, 0xAA}},
        {Codec::kAac, {{0, 16, 0, 6 << 3, 5, 5, 5, 5}, {0, 16, 0, 6 << 3, 6, 6}}, {5, 5, 5, 5, 6, 6}},
        {Codec::kPcmu, {Bytes(160, 0xFF)}, Bytes(160, 0xFF)},
    };
    for (const Case& k : cases) {
        Depacketizer d(Media(k.codec, k.codec == Codec::kPcmu ? 8000 : 90000));
        Collect c;
        // Starts close to 65535, so within ten units the numbers also pass through 0, and a gap
        // and the wrap can fall together.
        uint16_t seq = 65530;   // and round the top of the numbers
        for (uint32_t i = 0; i < 10; ++i) {
            for (size_t j = 0; j < k.unit.size(); ++j)
                Feed(d, c, Rtp(seq++, i * 3600, j + 1 == k.unit.size(), k.unit[j]));
            // Skips one, two or three numbers in turn, as if that many packets of the other track
            // had been sent in between.
            seq = static_cast<uint16_t>(seq + 1 + i % 3);   // the other track's packets
        }
        ASSERT_EQ(c.units.size(), 10u) << CodecName(k.codec);
        for (const auto& u : c.units)
            EXPECT_EQ(u.data, k.expected) << CodecName(k.codec);
        // A gap between whole units must not be counted as a loss either, or the count would grow
        // all the time on a healthy camera of this kind.
        EXPECT_EQ(d.Dropped(), 0u) << CodecName(k.codec);
    }
}

// An AAC frame whose first piece was lost: its other piece never makes up
// the frame, and the frame of the next stamp still comes.
TEST(RtpDepacketize, AnAacPieceWithoutItsHeadIsDroppedAndTheNextFrameComes)
{
    Depacketizer d(Media(Codec::kAac, 16000));
    Collect c;
    Feed(d, c, Rtp(1, 1000, true, {0, 16, 0, 1 << 3, 1}));
    // It announces 6 bytes, brings 2 and has the marker. Neither the marker nor the size may turn
    // it into a frame, since the first four bytes are missing.
    Feed(d, c, Rtp(3, 2024, true, {0, 16, 0, 6 << 3, 6, 6}));   // piece 2 lost its piece 1 (seq 2)
    Feed(d, c, Rtp(4, 3048, true, {0, 16, 0, 1 << 3, 9}));
    ASSERT_EQ(c.units.size(), 2u);
    EXPECT_EQ(c.units[0].data, (Bytes{1}));
    EXPECT_EQ(c.units[1].data, (Bytes{9}));
}

// RTP over UDP: what the reorder hands on after each datagram or wait. An
// in-order packet goes on at once; a gap waits for its packet until it
// comes, the window fills or the wait ends; a jump goes on at once.
TEST(RtpReorder, PutsDatagramsInOrderWithoutDelayingAnInOrderOne)
{
    struct Step {
        Bytes packet;        // empty: the caller's wait ends here (Expire)
        int atMs;            // since the first step
        std::vector<int64_t> kept;   // time stamps of the units handed on so far
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Bytes fuStart = {0x7C, 0x85, 1}, fuMid = {0x7C, 0x05, 2}, fuEnd = {0x7C, 0x45, 3};
    // The steps are timed from the constant itself, so the cases still test the last millisecond
    // of the wait and its end if the constant changes.
    const int wait = int(RtpReorder::kWait.count());
    std::vector<Step> window = {{Rtp(1, 0, false, fuStart), 0, {}}};   // its packet 2 never comes
    // Fills the window behind the gap with packets 3 to kWindow + 1, which is one less than it
    // takes to give up on packet 2. Nothing may be handed on yet, so each step expects an empty
    // list.
    for (uint16_t i = 0; size_t(i) + 1 < RtpReorder::kWindow; ++i)
        window.push_back({Rtp(uint16_t(3 + i), uint32_t(100 + i), true, {0x41}), 0, {}});
    // The next is as far past the gap as the window is wide: all go on.
    window.push_back({Rtp(uint16_t(2 + RtpReorder::kWindow), uint32_t(100 + RtpReorder::kWindow - 1), true, {0x41}), 0, {}});
    // The broken unit dropped, and the one right after the gap, whose head may
    // have been lost (as over TCP); the rest in order.
    for (size_t i = 1; i < RtpReorder::kWindow; ++i)
        window.back().kept.push_back(int64_t(100 + i));
    // The expected lists grow only when something is handed on, so a unit that comes too early or
    // too late fails at its own step. Packets with a marker end their unit; where one of them
    // arrives before its neighbour, the stamp must appear only after the missing packet has come.
    const Case cases[] = {
        {"in order: each unit at its marker",
         {{Rtp(1, 0, true, {0x65}), 0, {0}}, {Rtp(2, 100, false, fuStart), 1, {0}}, {Rtp(3, 100, true, fuEnd), 2, {0, 100}}}},
        {"swapped fragments wait for the one between",
         {{Rtp(1, 0, true, {0x65}), 0, {0}},
          {Rtp(2, 100, false, fuStart), 0, {0}},
          {Rtp(4, 100, true, fuEnd), 0, {0}},
          {Rtp(3, 100, false, fuMid), 1, {0, 100}},
          {Rtp(5, 200, true, {0x41}), 2, {0, 100, 200}}}},
        {"a unit's first packet after its second",
         {{Rtp(1, 0, true, {0x65}), 0, {0}}, {Rtp(3, 100, true, {0x65}), 0, {0}}, {Rtp(2, 100, false, {0x67}), 1, {0, 100}}}},
        {"lost fragment: the unit dropped at the wait's end, the next kept",
         {{Rtp(1, 0, true, {0x65}), 0, {0}},
          {Rtp(2, 100, false, fuStart), 0, {0}},
          {Rtp(4, 100, true, fuEnd), 0, {0}},
          {Rtp(5, 200, true, {0x41}), 1, {0}},
          {{}, wait - 1, {0}},
          {{}, wait, {0, 200}},
          {Rtp(3, 100, false, fuMid), wait + 1, {0, 200}},   // too late: dropped
          {Rtp(6, 300, true, {0x41}), wait + 2, {0, 200, 300}}}},
        {"a gap as wide as the window goes on without waiting", window},
        {"a jump of the window or more goes on at once",
         {{Rtp(1, 0, true, {0x65}), 0, {0}},
          {Rtp(uint16_t(2 + RtpReorder::kWindow), 100, true, {0x41}), 0, {0, 100}},
          {Rtp(uint16_t(3 + RtpReorder::kWindow), 200, true, {0x41}), 0, {0, 100, 200}}}},
        // One counter over two tracks: the first gap between units waits in
        // vain, the later ones go on at once.
        {"gaps between units never filled",
         {{Rtp(1, 0, true, {0x65}), 0, {0}},
          {Rtp(3, 100, true, {0x41}), 0, {0}},
          {{}, wait, {0, 100}},
          {Rtp(5, 200, true, {0x41}), wait, {0, 100, 200}},
          {Rtp(8, 300, false, fuStart), wait, {0, 100, 200}},
          {Rtp(9, 300, true, fuEnd), wait, {0, 100, 200, 300}}}},
        {"a repeat of a waiting packet",
         {{Rtp(1, 0, true, {0x65}), 0, {0}},
          {Rtp(3, 100, true, fuEnd), 0, {0}},
          {Rtp(3, 100, true, fuEnd), 0, {0}},
          {Rtp(2, 100, false, fuStart), 0, {0, 100}}}},
        {"numbers round the top",
         {{Rtp(65534, 0, true, {0x65}), 0, {0}},
          {Rtp(0, 100, true, fuEnd), 0, {0}},
          {Rtp(65535, 100, false, fuStart), 0, {0, 100}},
          {Rtp(1, 200, true, {0x41}), 0, {0, 100, 200}}}},
    };
    for (const Case& k : cases) {
        Depacketizer d(Media(Codec::kH264));
        // The reorder passes its packets to this depacketizer, so both must be new for each case,
        // and the depacketizer has to outlive it.
        RtpReorder order(d);
        Collect c;
        // A made-up time, well away from the clock's zero. The test hands every moment in itself
        // and never sleeps, so the end of a wait is exact.
        const auto start = RtpReorder::Clock::time_point() + std::chrono::hours(1);
        for (size_t i = 0; i < k.steps.size(); ++i) {
            const Step& st = k.steps[i];
            const auto now = start + std::chrono::milliseconds(st.atMs);
            if (st.packet.empty()) {
                // Stands for a caller whose wait for the next datagram ran out. Without this call
                // a held packet would stay held until another datagram arrived.
                order.Expire(now, c);
            } else {
                RtpPacket p;
                ASSERT_TRUE(ParseRtp(st.packet.data(), st.packet.size(), &p));
                order.Packet(st.packet.data(), st.packet.size(), p, now, c);
            }
            // Collects all units since the case began, not just those of this step, which is why
            // the expected lists repeat the earlier stamps.
            std::vector<int64_t> kept;
            for (const auto& u : c.units)
                kept.push_back(u.ts);
            EXPECT_EQ(kept, st.kept) << k.name << ", step " << i;
        }
    }
}

// A track's source over UDP and over the RTSP connection. Each step is a
// packet of a source (its verdict, and for a trial whether it begins one), a
// SETUP answer naming a source, a sender report (whether it is the held
// source's), a trial that brought a picture, or the named source's first
// unit from a port; or the numbers a PLAY answer named (RTP-Info), a trial
// that brought a picture while they are awaited, and whether a trial that
// brings pictures now is a rival. Over UDP the source the camera named (by
// SSRC or numbers), once held, is the session's: another is never tried
// again, however long the held one is silent (a forger sending with the
// camera's address waits for a pause). One held as the first to bring a
// picture keeps the others on trial (this rule changed the cases of one so
// held, whose others were dropped before): one that brings pictures too is
// a rival, and the caller sets the session up where nobody else sends.
TEST(RtpSourceHold, HoldsTheSourceThatBringsPictures)
{
    using V = RtpSourceHold::Verdict;
    // In milliseconds like the steps' times. An hour of silence shows that the rule has no time
    // limit, not merely a long one.
    constexpr int kHour = 3600 * 1000;
    // Each kind stands for one call on the hold: kPacket for Judge, kNamed for Expect, kStart for
    // Named, kReport for Reports, kUnitFrom for Latch, kRival for Rival and kKeep for KeepHeld.
    // The picture kinds ask MayProve: kPictureWaits must be refused, while the other two must be
    // allowed and then go on to Proved.
    enum Kind { kPacket, kNamed, kReport, kPicture, kUnitFrom, kStart, kPictureWaits, kPictureUnmatched, kRival, kKeep };
    struct Step {
        Kind kind;
        uint32_t ssrc;
        int port;
        int atMs;
        V verdict = V::kTake;   // kPacket
        bool yes = false;       // kPacket, kTry: a trial begins; kNamed: it took over; kReport: it is the held
                                // source's; kRival: it is one; kStart: the sequence number alone named
        uint16_t seq = 0;       // kPacket, kStart: the packet's numbers, or those named
        uint32_t time = 0;
    };
    struct Case {
        const char* name;
        bool atOnce;   // over the RTSP connection
        std::vector<Step> steps;
    };
    // Three sources and three ports. A source is the pair of both, so the camera's number from
    // otherPort counts as another sender, and the first case gives it a trial of its own.
    const uint32_t cam = kCameraSource, other = 0xBADC0DE, third = 0x7111D;
    const int camPort = 6970, otherPort = 40000, thirdPort = 40002;
    // With named numbers 1000 and 500000, a first packet at 1003 or 999 continues them, but 1065
    // does not, nor does a time 21 s on. The wait of 4000 ms runs from the first picture held
    // back, at 40, not from the answer at 0: at 4030 the picture still waits and at 4040 it is
    // taken. In the slot case, third replaces other, last heard at 0, not the camera, heard at 2.
    const Case cases[] = {
        {"a first source is tried until it brings a picture, then held",
         false,
         {{kPacket, cam, camPort, 0, V::kTry, true}, {kPacket, cam, camPort, 40, V::kTry, false},
          {kPicture, cam, camPort, 41}, {kPacket, cam, camPort, 80, V::kTake},
          {kPacket, other, camPort, 81, V::kTry, true}, {kPacket, cam, otherPort, 82, V::kTry, true},
          {kRival, 0, 0, 83, V::kTake, true}}},
        {"another while the named one sends is dropped",
         false,
         {{kNamed, cam, 0, 0}, {kPacket, other, camPort, 1, V::kDrop}, {kPacket, cam, camPort, 40, V::kTake},
          {kPacket, other, camPort, 41, V::kDrop}, {kPacket, cam, camPort, 80, V::kTake}}},
        {"another after the named one's pause is dropped, the named one taken when it comes back",
         false,
         {{kNamed, cam, 0, 0}, {kPacket, cam, camPort, 10, V::kTake}, {kPacket, other, camPort, 1510, V::kDrop},
          {kPacket, other, camPort, 4510, V::kDrop}, {kPacket, other, camPort, kHour, V::kDrop},
          {kPacket, cam, camPort, kHour + 1, V::kTake}}},
        {"another after the pause of one held by its picture is tried",
         false,
         {{kPacket, cam, camPort, 0, V::kTry, true}, {kPicture, cam, camPort, 1},
          {kPacket, other, camPort, 1501, V::kTry, true}, {kPacket, other, otherPort, kHour, V::kTry, true},
          {kPacket, cam, camPort, kHour + 1, V::kTake}}},
        {"no port named: a sender that comes first is not latched, the camera after it is by its picture",
         false,
         {{kPacket, other, otherPort, 0, V::kTry, true}, {kPacket, other, otherPort, 500, V::kTry},
          {kPacket, cam, camPort, 1500, V::kTry, true}, {kPacket, other, otherPort, 1501, V::kTry},
          {kPicture, cam, camPort, 1540}, {kPacket, cam, camPort, 1580, V::kTake},
          {kPacket, other, otherPort, 2000, V::kTry, true}}},
        {"three on trial: the one heard least lately gives its slot up",
         false,
         {{kPacket, other, otherPort, 0, V::kTry, true}, {kPacket, cam, camPort, 1, V::kTry, true},
          {kPacket, cam, camPort, 2, V::kTry}, {kPacket, third, thirdPort, 3, V::kTry, true},
          {kPacket, cam, camPort, 4, V::kTry}, {kPacket, other, otherPort, 5, V::kTry, true},
          {kPicture, cam, camPort, 6}, {kPacket, cam, camPort, 7, V::kTake}}},
        {"a sender report proves no source on trial; the camera's picture does",
         false,
         {{kPacket, other, otherPort, 0, V::kTry, true}, {kReport, other, 0, 1, V::kTake, false},
          {kPacket, other, otherPort, 2, V::kTry}, {kPacket, cam, camPort, 1500, V::kTry, true},
          {kPicture, cam, camPort, 1540}, {kPacket, other, otherPort, 1541, V::kTry, true},
          {kReport, other, 0, 1542, V::kTake, false}, {kReport, cam, 0, 1543, V::kTake, true}}},
        {"the named source is held from the port of its first unit",
         false,
         {{kNamed, cam, 0, 0}, {kPacket, cam, otherPort, 1, V::kTake}, {kPacket, cam, camPort, 2, V::kTake},
          {kUnitFrom, cam, camPort, 3}, {kPacket, cam, otherPort, 4, V::kDrop}, {kPacket, cam, camPort, 40, V::kTake}}},
        {"named numbers: a source before the camera is tried and waits; the one whose first packet continues "
         "from them (a few lost) is held, the other dropped",
         false,
         {{kStart, 0, 0, 0, V::kTake, false, 1000, 500000},
          {kPacket, other, camPort, 1, V::kTry, true, 41000, 77}, {kPictureWaits, other, camPort, 40},
          {kPacket, cam, camPort, 500, V::kNamed, false, 1003, 500000},
          {kPacket, cam, camPort, 540, V::kTake, false, 1004, 503600},
          {kPacket, other, camPort, 541, V::kDrop, false, 1005, 503600}, {kRival, 0, 0, 542, V::kTake, false},
          {kPacket, cam, otherPort, 580, V::kDrop, false, 1005, 507200}}},
        {"named numbers: a packet sent before the answer continues too",
         false,
         {{kStart, 0, 0, 0, V::kTake, false, 1000, 500000},
          {kPacket, cam, camPort, 1, V::kNamed, false, 999, 496400}}},
        {"named numbers: a first packet far from them is not the camera's, by number or by time, nor is a later one "
         "of a source heard before",
         false,
         {{kStart, 0, 0, 0, V::kTake, false, 1000, 500000},
          {kPacket, other, camPort, 1, V::kTry, true, 1000 + 65, 500000},
          {kPacket, third, camPort, 2, V::kTry, true, 1000, 500000 + 21 * 90000},
          {kPacket, other, camPort, 3, V::kTry, false, 1000, 500000}}},
        {"named numbers no packet follows: after a while the first picture is taken, and a second is a rival",
         false,
         {{kStart, 0, 0, 0, V::kTake, false, 1000, 500000},
          {kPacket, cam, camPort, 1, V::kTry, true, 9000, 500000}, {kPictureWaits, cam, camPort, 40},
          {kPictureWaits, cam, camPort, 40 + 3990}, {kPictureUnmatched, cam, camPort, 40 + 4000},
          {kPacket, cam, camPort, 4080, V::kTake, false, 9100, 600000}, {kRival, 0, 0, 4081, V::kTake, true},
          {kPacket, other, camPort, 4082, V::kTry, true, 1000 + 65, 500000}}},
        {"named numbers followed only after the first picture was taken: that source takes the stream, the one "
         "held drops out, and no other is tried",
         false,
         {{kStart, 0, 0, 0, V::kTake, false, 1000, 500000},
          {kPacket, other, camPort, 1, V::kTry, true, 41000, 77}, {kPictureWaits, other, camPort, 40},
          {kPictureUnmatched, other, camPort, 40 + 4000}, {kPacket, other, camPort, 4080, V::kTake, false, 41100, 77},
          {kPacket, cam, camPort, 6000, V::kNamed, true, 1000, 500000 + 6 * 90000},
          {kPacket, cam, camPort, 6040, V::kTake, false, 1001, 503600 + 6 * 90000},
          {kPacket, other, camPort, 6041, V::kDrop, false, 41101, 3677}, {kRival, 0, 0, 6042, V::kTake, false},
          {kPacket, third, camPort, 6043, V::kDrop, false, 1002, 503600 + 6 * 90000}}},
        {"named numbers followed only once the camera's own could no longer come (its RTP time 20 s on): no "
         "take-over, the source is tried as any other",
         false,
         {{kStart, 0, 0, 0, V::kTake, false, 1000, 500000},
          {kPacket, other, camPort, 1, V::kTry, true, 41000, 77}, {kPictureWaits, other, camPort, 40},
          {kPictureUnmatched, other, camPort, 40 + 4000}, {kPacket, other, camPort, 4080, V::kTake, false, 41100, 77},
          {kPacket, cam, camPort, 20040, V::kTry, true, 1000, 500000 + 19 * 90000}}},
        {"a camera 6 s late that named its sequence number alone: no take-over (a stranger could guess it)",
         false,
         {{kStart, 0, 0, 0, V::kTake, true, 1000, 0},
          {kPacket, other, camPort, 1, V::kTry, true, 41000, 77}, {kPictureWaits, other, camPort, 40},
          {kPictureUnmatched, other, camPort, 40 + 4000}, {kPacket, other, camPort, 4080, V::kTake, false, 41100, 77},
          {kPacket, cam, camPort, 6000, V::kTry, true, 1000, 500000}}},
        {"one held by its picture and kept: every other source is dropped from then on",
         false,
         {{kPacket, cam, camPort, 0, V::kTry, true}, {kPicture, cam, camPort, 1},
          {kPacket, other, camPort, 2, V::kTry, true}, {kKeep, 0, 0, 3}, {kRival, 0, 0, 4, V::kTake, false},
          {kPacket, other, camPort, 5, V::kDrop}, {kPacket, third, thirdPort, 6, V::kDrop},
          {kPacket, cam, camPort, 7, V::kTake}}},
        {"over the RTSP connection a new source is taken at once",
         true,
         {{kPacket, cam, 0, 0, V::kTake}, {kPacket, cam, 0, 40, V::kTake}, {kPacket, other, 0, 80, V::kNewSource},
          {kPacket, other, 0, 120, V::kTake}, {kPacket, cam, 0, 121, V::kNewSource}}},
    };
    for (const Case& k : cases) {
        // What the hold has learned decides each later verdict, so the steps of a case share one
        // hold and no two cases do.
        RtpSourceHold hold(k.atOnce);
        const auto start = RtpSourceHold::Clock::time_point() + std::chrono::hours(1);
        for (size_t i = 0; i < k.steps.size(); ++i) {
            const Step& st = k.steps[i];
            const auto now = start + std::chrono::milliseconds(st.atMs);
            const RtpSource source{st.ssrc, st.port};
            if (st.kind == kNamed) {
                hold.Expect(st.ssrc);
            } else if (st.kind == kStart) {
                RtpStart named;
                named.haveSeq = true;
                // For this kind, yes means that the answer gave a sequence number and no time.
                named.haveTime = !st.yes;
                named.seq = st.seq;
                named.time = st.time;
                // The clock rate turns RTP ticks into seconds, so that a packet's stamp can be
                // compared with the time passed since the answer.
                hold.Named(named, 90000);
            } else if (st.kind == kRival) {
                EXPECT_EQ(hold.Rival(), st.yes) << k.name << ", step " << i;
            } else if (st.kind == kKeep) {
                hold.KeepHeld();
            } else if (st.kind == kPictureWaits) {
                // Starts as true so that the check below proves the call itself set it to false.
                bool unmatched = true;
                EXPECT_FALSE(hold.MayProve(now, &unmatched)) << k.name << ", step " << i;
                EXPECT_FALSE(unmatched) << k.name << ", step " << i;
            } else if (st.kind == kReport) {
                EXPECT_EQ(hold.Reports(st.ssrc), st.yes) << k.name << ", step " << i;
            } else if (st.kind == kUnitFrom) {
                hold.Latch(st.port);
            } else if (st.kind == kPicture || st.kind == kPictureUnmatched) {
                // The trial is looked up by the source number alone. Without one there is no slot
                // to prove, so the test stops here instead of using a negative index.
                const int slot = hold.TrialOf(st.ssrc);
                ASSERT_GE(slot, 0) << k.name << ", step " << i;
                bool unmatched = false;
                // Permission is asked before the proof, the order a caller must keep: while named
                // numbers are still awaited, a picture alone does not make its source the held
                // one.
                EXPECT_TRUE(hold.MayProve(now, &unmatched)) << k.name << ", step " << i;
                EXPECT_EQ(unmatched, st.kind == kPictureUnmatched) << k.name << ", step " << i;
                // The call gives back the source now held, with its port, which must be the pair
                // this step is about.
                EXPECT_EQ(hold.Proved(size_t(slot)), source) << k.name << ", step " << i;
            } else {
                // One past the last slot, so a trial for which Judge sets no slot fails the range
                // check below.
                size_t slot = RtpSourceHold::kTrials;
                bool fresh = false;
                const V v = hold.Judge(source, {st.seq, st.time}, now, &slot, &fresh);
                // Compared as numbers, so that a failure prints something readable.
                EXPECT_EQ(int(v), int(st.verdict)) << k.name << ", step " << i;
                // The slot and the sign of a fresh trial mean something only for this verdict, so
                // the other verdicts leave them unchecked.
                if (v == V::kTry) {
                    EXPECT_LT(slot, RtpSourceHold::kTrials) << k.name << ", step " << i;
                    EXPECT_EQ(fresh, st.yes) << k.name << ", step " << i;
                }
                // Tells a source that continues the named numbers before anything was held from
                // one that pushes out a source already held by its picture. In the second case the
                // caller has a stream to change over.
                if (v == V::kNamed)
                    EXPECT_EQ(hold.TookOver(), st.yes) << k.name << ", step " << i;
            }
        }
    }
}

// Over UDP, behind the source hold of a camera that named its source: a
// forger's packets of another source, numbered anyhow, in among the
// camera's, take no unit in and take none of the camera's out, nor do those
// of a new source after the camera stopped (the session is set up again for
// that). Over the RTSP connection a camera that restarts under a new source
// and a new numbering is followed from its first packet, nothing of it lost.
TEST(RtpSourceHold, AForgerIsKeptOutAndARestartedCameraFollowed)
{
    const uint32_t forger = 0xBADC0DE, restarted = 0x0D15EA5E;
    for (bool udp : {true, false}) {
        Depacketizer d(Media(Codec::kH264));
        RtpReorder order(d);
        // Over the RTSP connection a new source is taken at once; over UDP the hold keeps to the
        // one it expects.
        RtpSourceHold hold(!udp);
        Collect c;
        const auto start = RtpSourceHold::Clock::time_point() + std::chrono::hours(1);
        if (udp)
            hold.Expect(kCameraSource);
        // Passes a packet on as its verdict says. A failed ASSERT leaves only this lambda, so the
        // count of units at the end would then be short as well.
        auto feed = [&](const Bytes& packet, int atMs) {
            const auto now = start + std::chrono::milliseconds(atMs);
            RtpPacket p;
            ASSERT_TRUE(ParseRtp(packet.data(), packet.size(), &p));
            // The port is 0 for every packet, so here the sources differ by their number alone.
            const RtpSourceHold::Verdict v = hold.Judge({p.ssrc, 0}, {p.seq, p.timestamp}, now);
            // Neither verdict may reach the depacketizer. A packet let through here would mix its
            // numbers and stamps with the camera's.
            if (v == RtpSourceHold::Verdict::kDrop || v == RtpSourceHold::Verdict::kTry)
                return;
            // The depacketizer must hear of the change before it gets the new source's first
            // packet. The last check depends on this order: the unit with stamp 900000 has to be
            // the first to come out.
            if (v == RtpSourceHold::Verdict::kNewSource)
                d.NewSource();
            // Datagrams can arrive out of order and so pass the reorder; packets from the RTSP
            // connection already come in order and go straight on.
            if (udp)
                order.Packet(packet.data(), packet.size(), p, now, c);
            else
                d.Packet(p, c);
        };
        const Bytes fuStart = {0x7C, 0x85, 1}, fuEnd = {0x7C, 0x45, 3};
        int at = 0;
        uint16_t seq = 100;
        for (uint32_t i = 0; i < 20; ++i, at += 40) {
            feed(Rtp(seq++, i * 3600, false, fuStart), at);
            // Falls between the two fragments of a camera unit, with a stamp halfway to the next.
            // Were it taken in, it would both add a unit of its own and break the one around it,
            // so the check on the old stamps would fail either way.
            if (udp)
                feed(Rtp(uint16_t(seq + 5000 + i * 977), i * 3600 + 1800, true, {0x65, 9}, 96, forger), at);
            feed(Rtp(seq++, i * 3600, true, fuEnd), at);
        }
        seq = 30000;   // the restart: the old source stops; the new one numbers from elsewhere
        // The restarted camera sends 40 units of one packet each, with stamps from 900000. The
        // time runs on without a pause from the last packet of the old source.
        for (uint32_t i = 0; i < 40; ++i, at += 40)
            feed(Rtp(seq++, 900000 + i * 3600, true, {0x41, uint8_t(i)}, 96, restarted), at);
        // The camera's stamps end at 19 * 3600 = 68400 and the other sender's at 70200, so
        // anything below 900000 belongs to the first part. A unit let in from the other sender
        // would count among the old ones.
        std::vector<int64_t> old, fresh;
        for (const auto& u : c.units)
            (u.ts < 900000 ? old : fresh).push_back(u.ts);
        const std::string how = udp ? "over UDP" : "over the RTSP connection";
        ASSERT_EQ(old.size(), 20u) << how;
        for (size_t i = 0; i < old.size(); ++i)
            EXPECT_EQ(old[i], int64_t(i) * 3600) << how;
        // Over UDP the named source stays the only one, so none of the 40 may come; over the RTSP
        // connection all of them must.
        ASSERT_EQ(fresh.size(), udp ? 0u : 40u) << how;
        if (!udp)
            EXPECT_EQ(fresh.front(), 900000) << how;
    }
}

// What a new source must bring to be held: a picture a decoder begins at.
TEST(RtpSourceHold, TellsThePicturesADecoderBeginsAt)
{
    struct Case {
        const char* name;
        Codec codec;
        Bytes unit;
        bool begins;
    };
    // Start codes of three and four bytes both count, and parameter sets are passed over until a
    // slice is found; sets alone begin nothing. In H.265, 0x26 and 0x2A give types 19 and 21,
    // where decoding can start, and 0x02 gives type 1, where it cannot. Mu-law has no pictures,
    // and any packet of it will do.
    const Case cases[] = {
        {"H.264 IDR slice", Codec::kH264, {0, 0, 0, 1, 0x65, 0x88}, true},
        {"H.264 sets, then an IDR slice", Codec::kH264, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}, true},
        {"H.264 non-IDR slice", Codec::kH264, {0, 0, 0, 1, 0x41, 0x9A}, false},
        {"H.264 sets alone", Codec::kH264, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}, false},
        {"H.264 without a start code", Codec::kH264, {0x65, 0x88}, false},
        {"H.265 IDR_W_RADL", Codec::kH265, {0, 0, 0, 1, 0x26, 0x01, 0xAF}, true},
        {"H.265 CRA", Codec::kH265, {0, 0, 0, 1, 0x2A, 0x01, 0xAF}, true},
        {"H.265 trailing picture", Codec::kH265, {0, 0, 0, 1, 0x02, 0x01, 0xD0}, false},
        {"MPEG-4 I-VOP", Codec::kMpeg4, {0, 0, 1, 0xB6, 0x10, 0}, true},
        {"MPEG-4 P-VOP", Codec::kMpeg4, {0, 0, 1, 0xB6, 0x50, 0}, false},
        {"mu-law", Codec::kPcmu, {0xFF, 0xFF}, true},
    };
    for (const Case& k : cases)
        EXPECT_EQ(BeginsDecoding(k.codec, k.unit.data(), k.unit.size()), k.begins) << k.name;
}

} // namespace
