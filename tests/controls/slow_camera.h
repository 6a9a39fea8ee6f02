// Shared by the stream pull and device log-in tests: an honest camera on
// 127.0.0.1 that answers each request only after a time of its own (as a busy
// camera building its stream does), then streams 25 pictures a second.
#pragma once

#include "tests/controls/avi_test_util.h"
#include "tests/controls/fake_rtsp_peer.h"
#include "tests/controls/rtp_sender.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pulltest {

// One H.264 video track.
inline const std::string kVideoSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:track0\r\n";

// answerMs(method): how long the camera takes before it answers that request.
class SlowCamera {
public:
    SlowCamera(const std::vector<mp4test::Frame>& aus, std::function<int(const std::string& method)> answerMs)
        : m_peer([&aus, answerMs](FakeRtspPeer& peer, int fd, const FakeRtspPeer::Request& r) {
              // The camera's own pace, not a wait for a state: by the clock,
              // so that a loaded machine does not make it slower still.
              const auto answerAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerMs(r.method));
              while (std::chrono::steady_clock::now() < answerAt && !peer.Stopped())
                  usleep(20000);
              bool answered = false;
              if (!peer.AnswerAsCamera(fd, r, kVideoSdp, &answered))
                  return answered;
              RtpSender rtp(peer, fd);
              uint32_t ts = 0;
              for (size_t i = 0; !peer.Stopped(); ++i, ts += 3600) {
                  if (!rtp.AccessUnit(aus[i % aus.size()].data, ts))
                      return false;
                  usleep(40000);
              }
              return false;
          })
    {
    }
    FakeRtspPeer& Peer() { return m_peer; }

private:
    FakeRtspPeer m_peer;
};

inline std::vector<mp4test::Frame> ThreeSecondsOfPictures()
{
    const std::string file = avitest::Streams::Get().H264(3);
    return file.empty() ? std::vector<mp4test::Frame>{} : mp4test::SplitStream(file, "h264");
}

} // namespace pulltest
