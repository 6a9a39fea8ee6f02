// Fuzz target: the stream pull's own RTSP reading. The input: a byte choosing
// the codec of the depacketizer (H.264, H.265, MP4V-ES, mu-law, AAC) and its
// unit limit, then the interleaved byte stream a camera sends, handed over in
// pieces whose sizes the input's own bytes pick. Messages are read as answers
// and, their bodies, as session descriptions (their transports as over TCP
// and over UDP); channel 0 is RTP for the depacketizer, channel 1 RTCP,
// channel 2 datagrams for a second depacketizer behind the source hold and
// the UDP reorder, on a clock that each datagram's first byte moves on. Every chunk must lie inside the bytes it was
// given, and every video unit handed on must stay within the limit.
#include "controls/pull/rtp_depacketize.h"
#include "controls/pull/rtsp_wire.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace {

using namespace qelm::rtsp;

const Codec kCodecs[] = {Codec::kH264, Codec::kH265, Codec::kMpeg4, Codec::kPcmu, Codec::kAac};

struct Check : UnitSink {
    size_t limit = 0;
    void Unit(const uint8_t* d, size_t n, int64_t, bool) override
    {
        if (n == 0 || n > limit + 8)
            abort();
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i)
            sum = static_cast<uint8_t>(sum + d[i]);
    }
    void Oversized(size_t) override {}
};

void ReadMessage(const uint8_t* d, size_t n)
{
    Answer a;
    if (!ParseAnswer(std::string_view(reinterpret_cast<const char*>(d), n), &a))
        return;
    // A refusal about the log-in, the path or the session says nothing of the transport.
    const int status = a.status;
    if ((status == 401 || status == 403 || status == 404 || status == 454) &&
        SetupStatusWord(status) == InterleavedWord::kRefused)
        abort();
    int rtp = 0, rtcp = 0;
    InterleavedChannels(a.transport, &rtp, &rtcp);
    UdpTransport udp;
    if (UdpServerTransport(a.transport, &udp) &&
        (udp.serverRtp > 65535 || udp.serverRtcp > 65535 || (udp.serverRtp < 0) != (udp.serverRtcp < 0)))
        abort();
    const std::vector<RtpStart> starts = ParseRtpInfo(a.rtpInfo);
    for (const RtpStart& s : starts)
        if (!s.haveSeq && !s.haveTime)
            abort();   // an entry that names no number is left out
    RtpStart start;
    if (RtpStartOf(starts, a.contentBase, true, &start) && starts.empty())
        abort();
    Sdp sdp;
    if (!ParseSdp(a.body, &sdp, 8))
        return;
    int vi = -1, ai = -1;
    if (ChooseMedia(sdp, &vi, &ai) && (vi >= int(sdp.media.size()) || ai >= int(sdp.media.size())))
        abort();
    for (const SdpMedia& m : sdp.media)
        ControlUrl(a.contentBase.empty() ? "rtsp://127.0.0.1/s" : a.contentBase, m.control);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    SdpMedia media;
    media.codec = kCodecs[data[0] % 5];
    media.clockRate = 90000;
    Check check;
    const size_t limit = 64 + size_t(data[0] >> 3) * 256;
    Depacketizer depack(media, limit);
    Depacketizer udpDepack(media, limit);
    RtpReorder reorder(udpDepack);
    RtpSourceHold hold;
    if (data[0] & 4) {   // numbers a PLAY answer named
        RtpStart named;
        named.haveSeq = named.haveTime = true;
        named.seq = uint16_t(data[0] * 257);
        named.time = uint32_t(data[0]) << 20;
        hold.Named(named, media.clockRate);
    }
    std::optional<uint32_t> held;   // the first source held
    bool rival = false;             // a second source brought pictures: the session would end
    auto now = RtpReorder::Clock::time_point() + std::chrono::hours(1);
    // Audio units are a packet or an AU header's 13-bit size at most.
    const bool audio = media.codec == Codec::kPcmu || media.codec == Codec::kAac;
    check.limit = audio ? 65536 : limit;
    std::vector<uint8_t> buf;
    size_t pos = 1;
    while (pos < size) {
        const size_t piece = 1 + data[pos] % 97;   // the size of the next read
        const size_t n = std::min(piece, size - pos);
        buf.insert(buf.end(), data + pos, data + pos + n);
        pos += n;
        for (;;) {
            const Chunk c = NextChunk(buf.data(), buf.size(), 4096);
            if (c.kind == ChunkKind::kNeedMore)
                break;
            if (c.kind == ChunkKind::kTooLarge) {
                buf.clear();
                break;
            }
            if (c.size == 0 || c.size > buf.size() ||
                (c.data && (c.data < buf.data() || c.data + c.dataSize > buf.data() + buf.size())))
                abort();
            if (c.kind == ChunkKind::kMessage) {
                ReadMessage(c.data, c.dataSize);
            } else if (c.kind == ChunkKind::kFrame && c.channel == 0) {
                RtpPacket p;
                if (ParseRtp(c.data, c.dataSize, &p)) {
                    if (p.payload < c.data || p.payload + p.payloadSize > c.data + c.dataSize)
                        abort();
                    depack.Packet(p, check);
                }
            } else if (c.kind == ChunkKind::kFrame && c.channel == 2) {
                now += std::chrono::milliseconds(c.dataSize ? c.data[0] : 0);
                reorder.Expire(now, check);
                RtpPacket p;
                const int port = c.dataSize > 1 ? c.data[1] & 3 : 0;
                size_t slot = RtpSourceHold::kTrials;
                RtpSourceHold::Verdict v = ParseRtp(c.data, c.dataSize, &p) && !rival
                                               ? hold.Judge({p.ssrc, port}, {p.seq, p.timestamp}, now, &slot)
                                               : RtpSourceHold::Verdict::kDrop;
                if (v == RtpSourceHold::Verdict::kTry && slot >= RtpSourceHold::kTrials)
                    abort();
                if (v == RtpSourceHold::Verdict::kTry && hold.Holds() && !hold.Rival())
                    abort();   // over UDP nothing is tried beside a named source held
                if (v == RtpSourceHold::Verdict::kTry && (p.seq & 7) == 0) {   // as if it brought a picture
                    if (hold.Rival()) {
                        rival = true;
                    } else if (hold.MayProve(now)) {
                        if (!(hold.Proved(slot) == RtpSource{p.ssrc, port}))
                            abort();
                        reorder.NewSource(check);
                        v = RtpSourceHold::Verdict::kTake;
                    }
                }
                if (v == RtpSourceHold::Verdict::kNamed) {
                    reorder.NewSource(check);
                    v = RtpSourceHold::Verdict::kTake;
                }
                if (v == RtpSourceHold::Verdict::kTake || v == RtpSourceHold::Verdict::kNewSource)
                    reorder.Packet(c.data, c.dataSize, p, now, check);
                if (hold.Holds() && v == RtpSourceHold::Verdict::kTake && hold.Source() != p.ssrc)
                    abort();
                if (held && hold.Source() != *held)
                    abort();   // over UDP the source held is the session's
                if (hold.Holds())
                    held = hold.Source();
                if (reorder.Waiting() > RtpReorder::kWindow)
                    abort();
            } else if (c.kind == ChunkKind::kFrame && c.channel == 1) {
                uint32_t ssrc = 0;
                uint64_t ntp;
                uint32_t rtp;
                if (ParseSenderReport(c.data, c.dataSize, &ssrc, &ntp, &rtp) && hold.Reports(ssrc) && !held)
                    abort();   // a report is only the held source's
                IsRtcp(c.data, c.dataSize);
            }
            buf.erase(buf.begin(), buf.begin() + long(c.size));
        }
    }
    return 0;
}
