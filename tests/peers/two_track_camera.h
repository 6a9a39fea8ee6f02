// Shared by the stream pull tests, benches and the two_track_camera program:
// a camera of H.264 pictures and mu-law sound over the RTSP connection of a
// FakeRtspPeer or over UDP (whichever the client's SETUP asks for), at its
// own pace, whose every picture time sends what the test's plan says (a
// picture, pieces that give none, sound alone, nothing), numbered as the test
// says. It answers DESCRIBE at once, before any picture. Over UDP its
// pictures' packets can go out of order or one be lost, and an intruder (a
// second host, another port of the camera's host, or the camera's own port
// under another source) can send pictures or a flood of its own to the
// client's ports. A junk sender can send RTP headers of the video's type
// that carry no picture, from the camera's video port or another port of
// its host, at a rate of its own, and sender reports under its source. A
// forger can send pictures of its own under its own source for a while,
// from its SETUP answer on. Its PLAY answer can name each track's first
// numbers (RTP-Info), off by a few or wrong, and a packet can go before it. A
// camera restarted under a new source keeps it on its next connections and
// names it in its SETUP answers. Its RTSP can listen on another loopback
// address than 127.0.0.1, and its media come from yet another, named in its
// SETUP answers as their source or not.
#pragma once

#include "controls/pull/stream_shaper.h"
#include "tests/controls/avi_test_util.h"
#include "tests/controls/fake_rtsp_peer.h"
#include "tests/controls/rtp_sender.h"
#include "tests/media/media_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pulltest {

constexpr int kPictureMs = 40;                 // 25 pictures a second
constexpr uint32_t kPictureTicks = 3600;       // on the 90 kHz clock
constexpr size_t kSoundPacket = 160;           // 20 ms of mu-law at 8 kHz
// Each track's first stamp: a camera starts its clocks anywhere (libavformat
// takes a first stamp of 0 for none, and stamps the next picture 0 as well).
constexpr uint32_t kFirstVideoTicks = 0x1234567;
constexpr uint32_t kFirstSoundTicks = 0x89ABC;
constexpr int kSoundPerPicture = 2;
constexpr uint8_t kPcmuType = 0;
constexpr uint32_t kJunkSource = 0x5EEDBAD;
constexpr size_t kJunkBytes = 850;
constexpr uint8_t kJunkNal = 0x65;   // an IDR slice's header: the noise after it is none

const std::string kTwoTrackSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
                         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
                         "a=control:track0\r\n"
                         "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:track1\r\n";

// The test stream's pictures for that many seconds: 25 a second, a key
// picture every 25. None when ffmpeg made no stream.
inline std::vector<mp4test::Frame> TestPictures(int seconds)
{
    const std::string file = avitest::Streams::Get().H264(seconds);
    return file.empty() ? std::vector<mp4test::Frame>{} : mp4test::SplitStream(file, "h264");
}

// A forger's pictures: 640x480 of one colour (the test stream's are
// 176x144), a key picture every 5. None when ffmpeg made no stream.
inline std::vector<mp4test::Frame> ForgedPictures()
{
    const std::string file = avitest::Streams::Get().Make(
        "forged.h264", "-f lavfi -i color=c=red:size=640x480:rate=25 -t 2 -c:v libx264 -preset veryfast -bf 0 -g 5 "
                       "-keyint_min 5 -sc_threshold 0 -pix_fmt yuv420p -f h264");
    return file.empty() ? std::vector<mp4test::Frame>{} : mp4test::SplitStream(file, "h264");
}

// The slices of pictures, to tell a unit handed on that holds one of them.
class Slices {
public:
    explicit Slices(const std::vector<mp4test::Frame>& pictures)
    {
        for (const mp4test::Frame& f : pictures)
            for (const auto& [p, len] : qelm::SplitAnnexB(f.data.data(), f.data.size()))
                if ((p[0] & 0x1f) == 1 || (p[0] & 0x1f) == 5)
                    m_slices.emplace(p, p + len);
    }
    bool In(const uint8_t* d, size_t n) const
    {
        for (const auto& [p, len] : qelm::SplitAnnexB(d, n))
            if (m_slices.count(std::vector<uint8_t>(p, p + len)))
                return true;
        return false;
    }

private:
    std::set<std::vector<uint8_t>> m_slices;
};

// A UDP socket bound on a loopback address, for the life of the camera.
class LoopbackUdp {
public:
    explicit LoopbackUdp(const char* host = "127.0.0.1") { Rebind(host); }
    ~LoopbackUdp()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    LoopbackUdp(const LoopbackUdp&) = delete;
    LoopbackUdp& operator=(const LoopbackUdp&) = delete;
    int Fd() const { return m_fd; }
    int Port() const { return m_port; }
    // A new socket on host in place of the old.
    void Rebind(const char* host)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_port = 0;
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, host, &a.sin_addr);
        socklen_t len = sizeof a;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// What a picture's time of a connection carries.
enum class Send {
    kPicture,     // the picture, then its sound
    kFragments,   // FU-A pieces without a start in its place, then its sound
    kJunk,        // a key picture's slice header and noise in its place, then its sound
    kSound,       // its sound only
    kNothing,     // nothing at all
    kHangUp,      // the camera closes the connection
};

// A camera whose video starts late (a long key-picture interval) or comes
// one picture every few seconds: picture times before firstPicture (counted
// from 1) send `between`, then every `every`-th sends a picture.
struct Pace {
    size_t firstPicture = 1;
    size_t every = 1;
    Send between = Send::kNothing;

    Send At(size_t i) const
    {
        if (i < firstPicture)
            return between;
        return (i - firstPicture) % every == 0 ? Send::kPicture : between;
    }
};

// What the camera did on a connection (counted from 1 at its PLAY), for a
// peer that tells its test: played the URL, or went through a picture time.
struct Event {
    enum Kind { kPlayed, kSent };
    Kind kind;
    int connection;
    Send what;          // kSent: what the picture time sent
    std::string url;    // kPlayed: the URL played
};

// The camera: plan(connection, i) says what the i-th picture time of a
// connection (counted from 1) sends; prepare(video, audio) numbers them.
class TwoTrackCamera {
public:
    using Plan = std::function<Send(int connection, size_t i)>;
    using Numbering = std::function<void(size_t i, RtpSender& video, RtpSender& audio)>;

    TwoTrackCamera(std::vector<mp4test::Frame> pictures, Plan plan, Numbering numbering,
                   const std::string& rtspHost = "127.0.0.1")
        : m_pictures(std::move(pictures)), m_plan(std::move(plan)), m_numbering(std::move(numbering)),
          m_peer([this](FakeRtspPeer& peer, int fd, const FakeRtspPeer::Request& r) { return Serve(peer, fd, r); },
                 rtspHost)
    {
    }

    FakeRtspPeer& Peer() { return m_peer; }
    // The video's first stamp, before the first connection (PLAY names none).
    void StartVideoAt(uint32_t ticks) { m_firstVideo = ticks; }
    // A camera without sound: its description has video only.
    void VideoOnly() { m_videoOnly = true; }
    // Over UDP: what happens to each picture's packets from picture time
    // `from` on (counted from 1).
    void SetOrder(RtpSender::Order order, size_t from = 1)
    {
        m_order = order;
        m_orderFrom = from;
    }
    // Over UDP: at every picture time that sends no picture, a host at
    // `host` sends one to the client's video port, numbered on from the
    // camera's own packets (set before the first connection).
    void IntrudeFrom(const char* host) { m_intruder = std::make_unique<LoopbackUdp>(host); }
    // The same from the camera's own video port, under another source (SSRC).
    void IntrudeOnCameraPort(uint32_t ssrc)
    {
        m_intrudeOnCameraPort = true;
        m_intruderSsrc = ssrc;
    }
    // And at every picture time, that many forged packets of a key picture's
    // slice besides, each numbered far from the one before.
    void SetIntruderFlood(size_t packets) { m_flood = packets; }
    // Over UDP: from the start of each connection, `perSecond` datagrams a
    // second of junk (RTP of the video's type under a source of its own,
    // marked, a slice type and noise for payload) to the client's video
    // port, from the camera's video port or from another port of its host
    // (set before the first connection).
    void SendJunk(size_t perSecond, bool fromCameraPort)
    {
        m_junkPerSecond = perSecond;
        if (!fromCameraPort)
            m_junkPort = std::make_unique<LoopbackUdp>("127.0.0.1");
    }
    // And a sender report under the junk's source to the client's video RTCP
    // port once a second; and the junk's source a new one every `every`
    // datagrams (0: one source).
    void ReportJunk() { m_junkReports = true; }
    void NewJunkSourceEvery(size_t every) { m_junkSourceEvery = every; }
    size_t JunkSent() const { return m_junkSent; }
    // Over UDP: from picture time `from` (each connection's, from 1) for
    // `times` picture times, a forger sends its own pictures (looped) under
    // its own source to the client's video port, from the camera's video
    // port or another port of its host; then 2 junk datagrams a second
    // under that source (set before the first connection).
    void Forge(std::vector<mp4test::Frame> pictures, uint32_t ssrc, bool fromCameraPort, size_t from, size_t times)
    {
        m_forged = std::move(pictures);
        m_forgerSsrc = ssrc;
        m_forgeFrom = from;
        m_forgeTimes = times;
        if (!fromCameraPort)
            m_forgerPort = std::make_unique<LoopbackUdp>("127.0.0.1");
    }
    // The forger sends its first key picture and those after it (5) at
    // once after the video's SETUP answer, before the PLAY; and `perTime`
    // pictures in each picture time (set before the first connection).
    void ForgeFromSetup(size_t perTime = 1)
    {
        m_forgeAtSetup = true;
        m_forgePerTime = perTime;
    }
    size_t ForgedSent() const { return m_forgedSent; }
    // Over UDP: once, at picture time `at` of the first connection, a forger
    // sends from the camera's own port under a source of its own the first
    // of its pictures (a key picture), or one sound datagram from the
    // camera's sound port (set before the first connection).
    void ForgeOnce(std::vector<mp4test::Frame> pictures, uint32_t ssrc, size_t at, bool sound)
    {
        m_onceForged = std::move(pictures);
        m_onceSsrc = ssrc;
        m_onceAt = at;
        m_onceSound = sound;
    }
    // The camera's encoder restarts at picture time `at` of that connection:
    // the sources of every connection are new ones from then on, numbered
    // afresh (set before the first connection).
    void RestartAt(int connection, size_t at) { m_restarts.emplace_back(connection, at); }
    // A SETUP that asks for RTP over the RTSP connection is answered with
    // status (461: the camera serves RTP over UDP only), the first `times`
    // (0: every one).
    void RefuseInterleaved(int status = 461, int times = 0)
    {
        m_refuseInterleaved = true;
        m_refuseStatus = status;
        m_refuseTimes = times;
    }
    int Refusals() const { return m_refusals; }
    // RTP over the RTSP connection is set up and played, and nothing is sent there.
    void SilentInterleaved() { m_silentInterleaved = true; }
    // The SETUPs of the video asking for each transport so far.
    int InterleavedSetups() const { return m_interleavedSetups; }
    int UdpSetups() const { return m_udpSetups; }
    // Every connection's pictures start at this one of the stream, its first
    // key picture at picture time 1 + (25 - index % 25) % 25 (set before the
    // first connection).
    void StartPicturesAt(size_t index) { m_pictureStart = index; }
    // The PLAY answer names each track's first sequence number and RTP time
    // (RTP-Info), the sequence number `seqOff` from the first packet's; a
    // packet of the video (its first picture's first) goes before it, the
    // numbers named those after it (set before the first connection).
    void NameRtpInfo(int seqOff = 0) 
    {
        m_rtpInfo = true;
        m_rtpInfoSeqOff = seqOff;
    }
    void PacketBeforePlayAnswer() { m_packetBeforeAnswer = true; }
    // Over UDP: the camera's RTP and RTCP come from host, not 127.0.0.1 (set
    // before the first connection).
    void SendMediaFrom(const char* host)
    {
        for (LoopbackUdp* u : {&m_udpVideo, &m_udpAudio, &m_udpVideoRtcp})
            u->Rebind(host);
    }
    // Over UDP: SETUP answers that name `source` as where the media come from.
    void NameSourceAddress(const std::string& source) { m_sourceAddress = source; }
    // Over UDP: the client's video port of the last SETUP, -1 none yet.
    int VideoClientPort() const { return m_lastVideoClientPort; }
    // Over UDP: SETUP answers that name no server_port, or no source.
    void NameNoPorts() { m_namePorts = false; }
    void NameNoSource() { m_nameSource = false; }
    // Pictures (or flood packets) the intruder sent.
    size_t Intruded() const { return m_intruded; }
    // Called on the connection's thread for each of its events; set before
    // the first connection.
    void SetReport(std::function<void(const Event&)> report) { m_report = std::move(report); }
    // Picture times the first connection went through, and the pictures it sent.
    size_t Sent() const { return m_sent; }
    size_t PicturesSent() const { return m_pictureCount; }
    // Over UDP: the port the video's RTCP comes to (the clients' reports).
    int VideoRtcpFd() const { return m_udpVideoRtcp.Fd(); }
    bool Done() const { return m_done; }

private:
    // A SETUP that asks for UDP: answered here, with the camera's ports.
    bool SetupUdp(FakeRtspPeer& peer, int fd, const FakeRtspPeer::Request& r, bool audioTrack)
    {
        const size_t at = r.text.find("client_port=");
        const int clientPort = atoi(r.text.c_str() + at + 12);
        SetClientPort(fd, audioTrack, clientPort);
        const int serverPort = (audioTrack ? m_udpAudio : m_udpVideo).Port();
        const int rtcpPort = audioTrack ? serverPort + 1 : m_udpVideoRtcp.Port();
        const std::string ports =
            m_namePorts ? ";server_port=" + std::to_string(serverPort) + "-" + std::to_string(rtcpPort) : "";
        const bool sent = peer.Send(fd, FakeRtspPeer::Reply(r, "Session: 4711\r\nTransport: RTP/AVP;unicast;client_port=" +
                                                       std::to_string(clientPort) + "-" +
                                                       std::to_string(clientPort + 1) + ports +
                                                       (m_nameSource ? ";ssrc=" + Hex(audioTrack ? m_audioSsrc : m_videoSsrc) : "") +
                                                       (m_sourceAddress.empty() ? "" : ";source=" + m_sourceAddress) +
                                                       "\r\n"));
        if (sent && !audioTrack && m_forgeAtSetup && !m_forged.empty())
            ForgeAtSetup(peer, fd, clientPort);
        return sent;
    }

    // The forger's first pictures, at once after the video's SETUP answer:
    // they wait in the client's socket for its PLAY.
    void ForgeAtSetup(FakeRtspPeer& peer, int fd, int clientPort)
    {
        RtpSender forger(peer, fd, 96);
        AimAtClient(forger, m_forgerPort ? m_forgerPort->Fd() : m_udpVideo.Fd(), fd, clientPort);
        forger.SetSsrc(m_forgerSsrc);
        forger.JumpSequence(uint16_t(12345 - 1000));
        for (size_t k = 0; k < 5 && k < m_forged.size(); ++k)
            m_forgedSent += forger.AccessUnit(m_forged[k].data, 0x40000000u - uint32_t(5 - k) * kPictureTicks);
    }

    // The PLAY answer, with RTP-Info when the camera names its numbers: the
    // video's at url/track0, the sound's by its control alone.
    bool AnswerPlay(FakeRtspPeer& peer, int fd, const FakeRtspPeer::Request& r, RtpSender& video, RtpSender& audio)
    {
        std::string info;
        if (m_rtpInfo) {
            const uint16_t first = uint16_t(video.NextSequence() + (m_packetBeforeAnswer ? 1 : 0));
            info = "RTP-Info: url=" + PlayedUrl(r) + "/track0;seq=" + std::to_string(uint16_t(first - m_rtpInfoSeqOff)) +
                   ";rtptime=" + std::to_string(m_firstVideo.load()) +
                   (m_videoOnly ? std::string() : ",url=track1;seq=" + std::to_string(audio.NextSequence()) +
                                                      ";rtptime=" + std::to_string(kFirstSoundTicks)) +
                   "\r\n";
        }
        if (m_packetBeforeAnswer) {
            const auto nals = mp4test::NalUnits(m_pictures[0].data);
            if (!nals.empty() && nals[0].size() <= RtpSender::kMtu)
                video.Packet(nals[0].data(), nals[0].size(), false, m_firstVideo);
        }
        return peer.Send(fd, FakeRtspPeer::Reply(r, "Session: 4711\r\n" + info));
    }

    // Each RTSP connection's client ports (-1: over the connection): a pane
    // and a plan may set up both before either plays.
    void SetClientPort(int fd, bool audioTrack, int port)
    {
        std::lock_guard<std::mutex> g(m_portsLock);
        auto& ports = m_clientPorts.try_emplace(fd, -1, -1).first->second;
        (audioTrack ? ports.second : ports.first) = port;
        if (!audioTrack)
            m_lastVideoClientPort = port;
    }
    std::pair<int, int> ClientPorts(int fd)
    {
        std::lock_guard<std::mutex> g(m_portsLock);
        const auto it = m_clientPorts.find(fd);
        return it == m_clientPorts.end() ? std::pair<int, int>(-1, -1) : it->second;
    }

    static std::string Hex(uint32_t v)
    {
        char s[9];
        snprintf(s, sizeof s, "%08X", v);
        return s;
    }

    // Over UDP, points a sender at the client's port on the RTSP connection's host.
    static void AimAtClient(RtpSender& sender, int udp, int fd, int port)
    {
        sockaddr_storage to{};
        socklen_t len = sizeof to;
        getpeername(fd, reinterpret_cast<sockaddr*>(&to), &len);
        reinterpret_cast<sockaddr_in&>(to).sin_port = htons(static_cast<uint16_t>(port));
        sender.SendTo(udp, to, len);
    }

    bool Serve(FakeRtspPeer& peer, int fd, const FakeRtspPeer::Request& r)
    {
        const bool audioTrack = r.text.find("track1") != std::string::npos;
        const bool udp = r.text.find("client_port=") != std::string::npos;
        if (r.method == "SETUP" && !audioTrack)
            ++(udp ? m_udpSetups : m_interleavedSetups);
        if (r.method == "SETUP" && udp)
            return SetupUdp(peer, fd, r, audioTrack);
        if (r.method == "SETUP" && m_refuseInterleaved && (m_refuseTimes == 0 || m_refusals < m_refuseTimes)) {
            ++m_refusals;
            return peer.Send(fd, "RTSP/1.0 " + std::to_string(m_refuseStatus) + " Refused\r\nCSeq: " + r.cseq +
                                     "\r\n\r\n");
        }
        if (r.method == "SETUP") {
            SetClientPort(fd, audioTrack, -1);
            (audioTrack ? m_audioChannel : m_videoChannel) = atoi(FakeRtspPeer::Channels(r).c_str());
        }
        bool answered = false;
        const std::string sdp = m_videoOnly ? kTwoTrackSdp.substr(0, kTwoTrackSdp.find("m=audio")) : kTwoTrackSdp;
        const bool ownPlay = r.method == "PLAY" && (m_rtpInfo || m_packetBeforeAnswer);
        if (!ownPlay && !peer.AnswerAsCamera(fd, r, sdp, &answered))
            return answered;
        if (m_silentInterleaved && ClientPorts(fd).first < 0)
            return true;   // played, and nothing comes
        const int connection = ++m_connections;
        const int reboots = peer.Restarts();   // a reboot ends the connection's media too
        const auto [videoPort, audioPort] = ClientPorts(fd);
        if (m_report)
            m_report(Event{Event::kPlayed, connection, Send::kNothing, PlayedUrl(r)});
        RtpSender video(peer, fd, 96, static_cast<uint8_t>(m_videoChannel.load()));
        RtpSender audio(peer, fd, kPcmuType, static_cast<uint8_t>(m_audioChannel.load()));
        video.SetSsrc(m_videoSsrc);
        audio.SetSsrc(m_audioSsrc);
        RtpSender intruder(peer, fd, 96);
        RtpSender flood(peer, fd, 96);
        const bool intrudes = videoPort >= 0 && (m_intruder || m_intrudeOnCameraPort);
        if (videoPort >= 0)
            AimAtClient(video, m_udpVideo.Fd(), fd, videoPort);
        if (intrudes) {
            const int from = m_intrudeOnCameraPort ? m_udpVideo.Fd() : m_intruder->Fd();
            AimAtClient(intruder, from, fd, videoPort);
            AimAtClient(flood, from, fd, videoPort);
            intruder.ShareCounter(video);
            if (m_intrudeOnCameraPort) {
                intruder.SetSsrc(m_intruderSsrc);
                flood.SetSsrc(m_intruderSsrc);
            }
        }
        RtpSender junk(peer, fd, 96);
        const int junkFd = m_junkPort ? m_junkPort->Fd() : m_udpVideo.Fd();
        if (m_junkPerSecond && videoPort >= 0) {
            AimAtClient(junk, junkFd, fd, videoPort);
            junk.SetSsrc(kJunkSource);
            junk.JumpSequence(20000);
        }
        size_t junkDue = 0;   // thousandths of a datagram
        RtpSender forger(peer, fd, 96);
        if (!m_forged.empty() && videoPort >= 0) {
            AimAtClient(forger, m_forgerPort ? m_forgerPort->Fd() : m_udpVideo.Fd(), fd, videoPort);
            forger.SetSsrc(m_forgerSsrc);
            forger.JumpSequence(12345);
        }
        std::vector<uint8_t> forged(600, 0x5A);
        forged[0] = 0x65;   // an IDR slice
        if (audioPort >= 0)
            AimAtClient(audio, m_udpAudio.Fd(), fd, audioPort);
        if (ownPlay && !AnswerPlay(peer, fd, r, video, audio))
            return false;
        const std::vector<uint8_t> sound(kSoundPacket, 0xFF);
        int restarts = m_restartCount;   // those before this connection are in m_videoSsrc
        std::vector<uint8_t> piece(600, 0x11);
        piece[0] = 0x7C;   // FU-A ...
        piece[1] = 0x01;   // ... a middle piece of a slice
        for (size_t i = 0; !peer.Stopped() && peer.Restarts() == reboots; ++i) {
            const size_t n = (i + m_pictureStart) % m_pictures.size();
            const Send what = m_plan(connection, i + 1);
            if (what == Send::kHangUp)
                return false;
            if (connection == 1) {
                m_numbering(i, video, audio);
                m_videoSsrc = video.Ssrc();
                m_audioSsrc = audio.Ssrc();
            }
            if (std::count(m_restarts.begin(), m_restarts.end(), std::make_pair(connection, i + 1)))
                ++m_restartCount;
            if (restarts != m_restartCount) {
                restarts = m_restartCount;
                Restart(video, audio);
            }
            if (connection == 1 && i + 1 == m_onceAt)
                ForgeOnce(peer, fd, videoPort, audioPort);
            const uint32_t ts = m_firstVideo + uint32_t(i) * kPictureTicks;
            bool ok = true;
            video.SetOrder(i + 1 >= m_orderFrom ? m_order : RtpSender::Order::kInOrder);
            for (size_t k = 0; intrudes && k < m_flood; ++k) {
                flood.JumpSequence(static_cast<uint16_t>(977 * (k + 1)));
                if (flood.Packet(forged.data(), forged.size(), true, ts + uint32_t(k + 1) * 7))
                    ++m_intruded;
            }
            for (junkDue += m_junkPerSecond * kPictureMs; videoPort >= 0 && junkDue >= 1000; junkDue -= 1000) {
                if (m_junkSourceEvery)
                    junk.SetSsrc(kJunkSource + uint32_t(m_junkSent / m_junkSourceEvery));
                if (junk.Packet(JunkPayload(m_junkSent).data(), kJunkBytes, true, uint32_t(m_junkSent * 2654435761u)))
                    ++m_junkSent;
            }
            if (m_junkReports && videoPort >= 0 && i % (1000 / kPictureMs) == 0)
                SendReport(junkFd, fd, videoPort + 1, junk.Ssrc(), uint32_t(i) * kPictureTicks);
            if (!m_forged.empty() && videoPort >= 0)
                Forge(forger, i + 1);
            if (what == Send::kPicture)
                ok = video.AccessUnit(m_pictures[n].data, ts);
            else if (intrudes && !m_flood && intruder.AccessUnit(m_pictures[n].data, ts))
                ++m_intruded;
            else if (what == Send::kFragments)
                ok = video.Packet(piece.data(), piece.size(), true, ts);
            else if (what == Send::kJunk)
                ok = video.Packet(JunkPayload(i).data(), kJunkBytes, true, ts);
            for (int k = 0; ok && what != Send::kNothing && !m_videoOnly && k < kSoundPerPicture; ++k)
                ok = audio.Packet(sound.data(), sound.size(), false, kFirstSoundTicks + uint32_t(i * kSoundPerPicture + k) * kSoundPacket);
            if (!ok)
                return false;
            if (m_report)
                m_report(Event{Event::kSent, connection, what, {}});
            if (connection == 1) {
                m_sent = i + 1;
                m_pictureCount += what == Send::kPicture;
            }
            if (connection == 1 && i + 1 == m_pictures.size())
                m_done = true;
            usleep(kPictureMs * 1000);   // the camera's own pace, not a wait for a state
        }
        return false;
    }

    void Restart(RtpSender& video, RtpSender& audio)
    {
        video.SetSsrc(video.Ssrc() + kRestartStep);
        audio.SetSsrc(audio.Ssrc() + kRestartStep);
        video.JumpSequence(kRestartJump);
        audio.JumpSequence(kRestartJump);
        m_videoSsrc = video.Ssrc();
        m_audioSsrc = audio.Ssrc();
    }

    void ForgeOnce(FakeRtspPeer& peer, int fd, int videoPort, int audioPort)
    {
        const int port = m_onceSound ? audioPort : videoPort;
        if (port < 0 || (!m_onceSound && m_onceForged.empty()))
            return;
        RtpSender forger(peer, fd, m_onceSound ? kPcmuType : 96);
        AimAtClient(forger, (m_onceSound ? m_udpAudio : m_udpVideo).Fd(), fd, port);
        forger.SetSsrc(m_onceSsrc);
        forger.JumpSequence(uint16_t(12345));
        const std::vector<uint8_t> sound(kSoundPacket, 0xFF);
        if (m_onceSound ? forger.Packet(sound.data(), sound.size(), false, 0x40000000u)
                        : forger.AccessUnit(m_onceForged[0].data, 0x40000000u))
            ++m_forgedSent;
    }

    // The forger's picture time i (from 1): a picture of its own while it
    // forges, then junk at 2 a second.
    void Forge(RtpSender& forger, size_t i)
    {
        if (i < m_forgeFrom)
            return;
        const size_t k = i - m_forgeFrom;
        const uint32_t ts = 0x40000000u + uint32_t(k) * kPictureTicks;
        if (k < m_forgeTimes) {
            for (size_t j = 0; j < m_forgePerTime; ++j) {
                const size_t n = k * m_forgePerTime + j;
                m_forgedSent += forger.AccessUnit(m_forged[n % m_forged.size()].data,
                                                  0x40000000u + uint32_t(n) * kPictureTicks / uint32_t(m_forgePerTime));
            }
            return;
        }
        if ((k - m_forgeTimes) % (500 / kPictureMs) == 0)
            forger.Packet(JunkPayload(k).data(), kJunkBytes, true, ts);
    }

    // An RTCP sender report under ssrc from socket udp to the client's port
    // on the RTSP connection's host.
    static void SendReport(int udp, int fd, int port, uint32_t ssrc, uint32_t rtpTs)
    {
        sockaddr_storage to{};
        socklen_t len = sizeof to;
        getpeername(fd, reinterpret_cast<sockaddr*>(&to), &len);
        reinterpret_cast<sockaddr_in&>(to).sin_port = htons(static_cast<uint16_t>(port));
        const uint8_t sr[28] = {0x80, 200, 0, 6, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
                                uint8_t(ssrc), 0xE9, 0, 0, 0, 0, 0, 0, 0, uint8_t(rtpTs >> 24), uint8_t(rtpTs >> 16),
                                uint8_t(rtpTs >> 8), uint8_t(rtpTs), 0, 0, 0, 1, 0, 0, 0, 100};
        sendto(udp, sr, sizeof sr, 0, reinterpret_cast<const sockaddr*>(&to), len);
    }

    // A slice's NAL header, then noise.
    static std::vector<uint8_t> JunkPayload(size_t seed)
    {
        std::vector<uint8_t> d(kJunkBytes);
        uint32_t x = uint32_t(seed) * 2654435761u + 1;
        for (uint8_t& b : d) {
            x = x * 1664525u + 1013904223u;
            b = uint8_t(x >> 24);
        }
        d[0] = kJunkNal;
        return d;
    }

    static std::string PlayedUrl(const FakeRtspPeer::Request& r)
    {
        const size_t from = r.text.find(' ') + 1;
        return r.text.substr(from, r.text.find(' ', from) - from);
    }

    std::vector<mp4test::Frame> m_pictures;
    Plan m_plan;
    std::function<void(const Event&)> m_report;
    Numbering m_numbering;
    std::atomic<int> m_videoChannel{0}, m_audioChannel{2};
    std::atomic<int> m_connections{0};
    std::atomic<uint32_t> m_firstVideo{kFirstVideoTicks};
    std::atomic<bool> m_videoOnly{false};
    std::atomic<size_t> m_sent{0};
    std::atomic<size_t> m_pictureCount{0};
    std::atomic<bool> m_done{false};
    std::mutex m_portsLock;
    std::map<int, std::pair<int, int>> m_clientPorts;   // by RTSP connection: video, sound; -1 over it
    std::atomic<int> m_lastVideoClientPort{-1};          // the last SETUP's
    LoopbackUdp m_udpVideo, m_udpAudio, m_udpVideoRtcp;
    std::unique_ptr<LoopbackUdp> m_intruder;
    bool m_intrudeOnCameraPort = false;
    uint32_t m_intruderSsrc = 0;
    size_t m_flood = 0;
    size_t m_junkPerSecond = 0;
    std::unique_ptr<LoopbackUdp> m_junkPort;   // none: the camera's video port
    std::atomic<size_t> m_junkSent{0};
    bool m_junkReports = false;
    size_t m_junkSourceEvery = 0;
    std::vector<mp4test::Frame> m_forged;
    uint32_t m_forgerSsrc = 0;
    size_t m_forgeFrom = 0, m_forgeTimes = 0;
    std::unique_ptr<LoopbackUdp> m_forgerPort;   // none: the camera's video port
    std::atomic<size_t> m_forgedSent{0};
    bool m_forgeAtSetup = false;
    size_t m_forgePerTime = 1;
    std::vector<mp4test::Frame> m_onceForged;
    uint32_t m_onceSsrc = 0;
    size_t m_onceAt = 0;   // 0: never
    bool m_onceSound = false;
    static constexpr uint32_t kRestartStep = 0x1111;   // a restarted encoder's new sources
    static constexpr uint16_t kRestartJump = 20000;    // and its new numbering
    std::vector<std::pair<int, size_t>> m_restarts;    // connection, picture time
    std::atomic<int> m_restartCount{0};                // restarts so far
    bool m_refuseInterleaved = false;
    int m_refuseStatus = 461;
    int m_refuseTimes = 0;   // 0: every time
    std::atomic<int> m_refusals{0};
    bool m_silentInterleaved = false;
    std::atomic<int> m_interleavedSetups{0}, m_udpSetups{0};
    size_t m_pictureStart = 0;
    bool m_rtpInfo = false;
    int m_rtpInfoSeqOff = 0;
    bool m_packetBeforeAnswer = false;
    std::atomic<uint32_t> m_videoSsrc{0x12345678}, m_audioSsrc{0x12345678};   // the camera's sources, kept across connections
    bool m_namePorts = true, m_nameSource = true;
    std::string m_sourceAddress;   // the SETUP answers' source=, empty none
    std::atomic<size_t> m_intruded{0};
    RtpSender::Order m_order = RtpSender::Order::kInOrder;
    size_t m_orderFrom = 1;
    FakeRtspPeer m_peer;   // last: its threads end before the members they use
};

} // namespace pulltest
