// Shared by the stream pull tests, benches and the two_track_camera program:
// a camera of H.264 pictures and mu-law sound over the RTSP connection of a
// FakeRtspPeer, at its own pace, whose every picture time sends what the
// test's plan says (a picture, pieces that give none, sound alone, nothing),
// numbered as the test says. It answers DESCRIBE at once, before any picture.
#pragma once

#include "tests/controls/avi_test_util.h"
#include "tests/controls/fake_rtsp_peer.h"
#include "tests/controls/rtp_sender.h"
#include "tests/media/media_test_util.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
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

// What a picture's time of a connection carries.
enum class Send {
    kPicture,     // the picture, then its sound
    kFragments,   // FU-A pieces without a start in its place, then its sound
    kSound,       // its sound only
    kNothing,     // nothing at all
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

    TwoTrackCamera(std::vector<mp4test::Frame> pictures, Plan plan, Numbering numbering)
        : m_pictures(std::move(pictures)), m_plan(std::move(plan)), m_numbering(std::move(numbering)),
          m_peer([this](FakeRtspPeer& peer, int fd, const FakeRtspPeer::Request& r) { return Serve(peer, fd, r); })
    {
    }

    FakeRtspPeer& Peer() { return m_peer; }
    // The video's first stamp, before the first connection (PLAY names none).
    void StartVideoAt(uint32_t ticks) { m_firstVideo = ticks; }
    // A camera without sound: its description has video only.
    void VideoOnly() { m_videoOnly = true; }
    // Called on the connection's thread for each of its events; set before
    // the first connection.
    void SetReport(std::function<void(const Event&)> report) { m_report = std::move(report); }
    // Picture times the first connection went through, and the pictures it sent.
    size_t Sent() const { return m_sent; }
    size_t PicturesSent() const { return m_pictureCount; }
    bool Done() const { return m_done; }

private:
    bool Serve(FakeRtspPeer& peer, int fd, const FakeRtspPeer::Request& r)
    {
        if (r.method == "SETUP")
            (r.text.find("track1") != std::string::npos ? m_audioChannel : m_videoChannel) =
                atoi(FakeRtspPeer::Channels(r).c_str());
        bool answered = false;
        const std::string sdp = m_videoOnly ? kTwoTrackSdp.substr(0, kTwoTrackSdp.find("m=audio")) : kTwoTrackSdp;
        if (!peer.AnswerAsCamera(fd, r, sdp, &answered))
            return answered;
        const int connection = ++m_connections;
        if (m_report)
            m_report(Event{Event::kPlayed, connection, Send::kNothing, PlayedUrl(r)});
        RtpSender video(peer, fd, 96, static_cast<uint8_t>(m_videoChannel.load()));
        RtpSender audio(peer, fd, kPcmuType, static_cast<uint8_t>(m_audioChannel.load()));
        const std::vector<uint8_t> sound(kSoundPacket, 0xFF);
        std::vector<uint8_t> piece(600, 0x11);
        piece[0] = 0x7C;   // FU-A ...
        piece[1] = 0x01;   // ... a middle piece of a slice
        for (size_t i = 0; !peer.Stopped(); ++i) {
            const size_t n = i % m_pictures.size();
            const Send what = m_plan(connection, i + 1);
            if (connection == 1)
                m_numbering(i, video, audio);
            const uint32_t ts = m_firstVideo + uint32_t(i) * kPictureTicks;
            bool ok = true;
            if (what == Send::kPicture)
                ok = video.AccessUnit(m_pictures[n].data, ts);
            else if (what == Send::kFragments)
                ok = video.Packet(piece.data(), piece.size(), true, ts);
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
    FakeRtspPeer m_peer;   // last: its threads end before the members they use
};

} // namespace pulltest
