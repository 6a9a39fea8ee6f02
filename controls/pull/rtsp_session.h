// The stream pull's own RTSP client for RTP over the RTSP connection or over
// UDP: one session (OPTIONS, DESCRIBE answering Basic or Digest, SETUP per
// used track, PLAY, keep-alives, TEARDOWN) that reads its socket in large
// batches, many packets per read, where libavformat reads each packet's
// 4-byte header and its payload apart. Over UDP each track has its own pair
// of ports; datagrams are taken from the camera's host only, put back in
// order, and each is handed on as soon as it follows on (libavformat's UDP
// reading knows a picture whole only when the next begins). It feeds the pull exactly as the libavformat path does
// (statuses, parameter block, shaped units, time stamps in ms). What it does
// not read itself (codecs, packetization modes, transports, log-ins that a
// well-formed answer names) it hands back untouched: the caller then uses
// libavformat for that attempt. An answer too large or not RTSP at all fails
// the attempt instead, and a message too large inside the stream ends it.
#pragma once

#include "controls/pull/rtsp_wire.h"
#include "controls/pull/stream_pull.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace qelm::rtsp {

// What a session's socket cost: its read and wait calls (tests count them).
struct ReadCounters {
    uint64_t reads = 0;   // recv
    uint64_t waits = 0;   // poll
};

struct PullLimits {
    std::chrono::milliseconds setup{20000};   // the whole set-up, every answer in it, and again the first media
    std::chrono::milliseconds io{5000};       // the connect; a keep-alive's send; the least no-media limit (media_watch.h)
    int maxMedia = StreamPullControl::kMaxMediaStreams;   // sections read from a description
    ReadCounters* counters = nullptr;         // counted into when given (the session's thread)
    // Over the RTSP connection of a camera moved there (OffUdpCameras): no
    // packet this long after PLAY is the camera's word that it sends none
    // there (0: the set-up time, as for any stream).
    std::chrono::milliseconds firstMedia{0};
    InterleavedWord* word = nullptr;          // what the camera said of the connection, when given
};

enum class Transport {
    kTcp,   // RTP interleaved on the RTSP connection
    kUdp,   // RTP and RTCP on a pair of UDP ports per track
};

enum class PullResult {
    kFallback,   // not for this reader: nothing was reported, use libavformat
    kFailed,     // never got as far as "connected"
    kConnected,  // was connected; the stream ended, was lost or stopped
};

// An eventfd that a stop writes to, so that a wait for the camera ends at
// once, and the session's socket, which a stop shuts for reading, so that a
// read blocked on it ends at once too. It exists only while a session runs
// (a site of thousands of streams that never run one, or wait to retry,
// keeps no descriptor for them); a stop raised before the session armed it
// is kept and armed raised.
class StopSignal {
public:
    StopSignal() = default;
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    void Raise();   // any thread
    // The session's thread: Arm before its first wait (false: no descriptor
    // to be had), Fd while armed, Disarm when it ends.
    bool Arm();
    void Disarm();
    int Fd() const { return m_fd; }
    // The socket a read may block on, from connection to close (-1).
    void Watch(int socket);
    bool Raised();

private:
    std::mutex m_lock;
    int m_fd = -1;
    int m_socket = -1;
    bool m_raised = false;
};

// One connection to url (rtsp://, credentials in it or given apart) until it
// ends or feed.Stopped(). Reports "connected", the parameters, why an attempt
// failed and why a connected stream was lost (no picture, or no sound for a
// sound-only stream, for the stream's own limit: media_watch.h) through the feed; the
// failed status is the caller's to report.
PullResult PullLive(StreamPullFeed& feed, const std::string& url, const std::string& user,
                    const std::string& password, const PullLimits& limits, Transport transport, StopSignal& stop);

// The cameras (URLs without credentials) a second source brought pictures
// to over UDP (cameras that named neither their source nor their numbers):
// anyone who can send with a camera's address can send there, so it is read
// over its RTSP connection. Only the camera's own word that it serves no RTP
// there (InterleavedWord, the pull's PullRtsp) sends it back to UDP, for
// good: there a second source is said and dropped. A camera that is down
// stays moved. Bounded: a site's every camera fits; past that the oldest
// entry goes, and a stranger's URLs cannot keep a camera in.
class OffUdpCameras {
public:
    static constexpr size_t kMax = 4096;
    // False for a camera that came back: it stays on UDP.
    bool Move(const std::string& url);
    // True the first time: the caller says it once per camera.
    bool Back(const std::string& url);
    bool Moved(const std::string& url) const;   // and not back
    bool CameBack(const std::string& url) const;
    size_t Size() const;

private:
    void Add(const std::string& url, bool back);   // under m_lock
    mutable std::mutex m_lock;
    std::map<std::string, bool> m_back;   // by URL: came back
    std::deque<std::string> m_order;      // oldest first
};

// Whether the camera at url is read over its RTSP connection whatever its
// saved transport (OffUdpCameras, the program's list).
bool KeptOffUdp(const std::string& url);
// The camera at url said it serves no RTP over its RTSP connection: read
// over UDP again from now on, and never moved again. True the first time.
bool BackOnUdp(const std::string& url);

// True unless QELM2_RTSP_READER=ffmpeg asks libavformat to read the streams
// added from now on (to compare the two readers, or to get round a camera
// this session does not get on with).
bool OwnReaderEnabled();

} // namespace qelm::rtsp
