// The stream pull's own RTSP client for RTP over the RTSP connection: one
// session (OPTIONS, DESCRIBE answering Basic or Digest, SETUP per used track,
// PLAY, keep-alives, TEARDOWN) that reads its socket in large batches, many
// packets per read, where libavformat reads each packet's 4-byte header and
// its payload apart. It feeds the pull exactly as the libavformat path does
// (statuses, parameter block, shaped units, time stamps in ms). What it does
// not read itself (codecs, packetization modes, transports, answers it does
// not understand) it hands back untouched: the caller then uses libavformat.
#pragma once

#include "controls/stream_pull.h"

#include <chrono>
#include <string>

namespace qelm::rtsp {

struct PullLimits {
    std::chrono::milliseconds setup{20000};   // the whole set-up, and again the first media
    std::chrono::milliseconds io{5000};       // one answer; no media for this long = lost
    int maxMedia = StreamPullControl::kMaxMediaStreams;   // sections read from a description
};

enum class PullResult {
    kFallback,   // not for this reader: nothing was reported, use libavformat
    kFailed,     // never got as far as "connected"
    kConnected,  // was connected; the stream ended, was lost or stopped
};

// An eventfd that a stop writes to, so that a read blocked on the camera ends
// at once.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    void Raise();
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// One connection to url (rtsp://, credentials in it or given apart) until it
// ends or feed.Stopped(). Reports "connected" and the parameters through the
// feed; a failure is the caller's to report.
PullResult PullLive(StreamPullFeed& feed, const std::string& url, const std::string& user,
                    const std::string& password, const PullLimits& limits, const StopSignal& stop);

// True when QELM2_RTSP_READER=own asks for this session on the streams added
// from now on. Off by default: under load, test cameras served by it stopped
// answering every client, which libavformat's reader never caused; until that
// is understood, libavformat reads live streams.
bool OwnReaderEnabled();

} // namespace qelm::rtsp
