// The device control's real back end: devices that the simulator does not
// list are logged in over their own RTSP service and watched by a shared
// supervisor (link_supervisor.h), so that no dispatch call ever waits on the
// network and a site of thousands of devices does not cost a thread each.
#pragma once

#include "controls/rtsp_times.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::realdev {

class LinkSupervisor;

// Bounds of one RTSP exchange with a device. A log-in has what the stream
// pull gives its set-up (controls/rtsp_times.h): a camera whose stream would
// connect is never told offline at its log-in.
struct RtspLimits {
    static constexpr int MsOf(std::chrono::seconds s) { return int(std::chrono::milliseconds(s).count()); }

    int connectMs = MsOf(rtsp::kConnectTime);  // TCP connect
    int exchangeMs = MsOf(rtsp::kSetupTime);   // a whole log-in (OPTIONS, DESCRIBE, the retry with credentials), every answer in it
    // A check's answer on the kept connection: one late costs a fresh log-in
    // (with the whole exchange time), never the device's online state.
    int checkAnswerMs = 3000;
    std::size_t maxAnswer = 256 * 1024;  // headers and body of one answer
};

// Guarded: the network guard refused the device's host (under loopback-only
// confinement a name other than localhost), so nothing was sent and no try
// can do better; the operator is told why it stays offline.
enum class LinkState { Online, Refused, Lost, Guarded };

struct Outcome {
    LinkState state = LinkState::Lost;
    std::string reason;  // for the log: why a log-in failed
    bool permanent = false;  // trying again cannot help (a bad URL, a guarded address)
};

// What the control needs to reach a device: its main stream's RTSP URL
// (rtsp://host:port/path, without credentials) and the log-in.
struct DeviceAccess {
    std::string url;
    std::string user, password;
};

// One RTSP connection to a device: a log-in (OPTIONS, then DESCRIBE on the
// stream URL, answering a Basic or Digest challenge with the credentials),
// then cheap checks (OPTIONS on the kept connection). Every wait is bounded
// and ends within 50 ms of `stop` turning true.
class RtspProbe {
public:
    RtspProbe(DeviceAccess access, RtspLimits limits, const std::atomic<bool>* stop = nullptr);
    ~RtspProbe();
    RtspProbe(const RtspProbe&) = delete;
    RtspProbe& operator=(const RtspProbe&) = delete;

    Outcome Login();   // a fresh connection
    Outcome Check();   // on the kept connection; Lost when it has gone
    void Close();

private:
    struct Answer;
    int Connect(Outcome* out);
    bool Request(const std::string& method, const std::string& uri, const std::string& extra, Answer* answer,
                 std::chrono::steady_clock::time_point deadline, std::string* reason);

    DeviceAccess m_access;
    RtspLimits m_limits;
    const std::atomic<bool>* m_stop;
    int m_fd = -1;
    std::string m_host;  // of the connection, whose addresses learn how it went
    unsigned m_cseq = 0;
    std::string m_authorization;  // the header that was accepted, reused for checks
};

// The request line and headers of one RTSP request (`extra`: header lines,
// each ending in "\r\n").
std::string RtspRequest(const std::string& method, const std::string& uri, unsigned cseq, const std::string& extra);
// The same into *out, in the buffer it already has: a check every 2 s of
// thousands of devices allocates nothing.
void WriteRtspRequest(std::string* out, std::string_view method, std::string_view uri, unsigned cseq,
                      std::string_view extra);
// The Authorization header line answering a DESCRIBE's Basic or Digest
// challenge; empty for a challenge of another kind.
std::string RtspAuthorization(const std::string& challenge, const DeviceAccess& access);

// A device watched by a supervisor's worker: logs in, reports each change of
// state through `report` (from the worker), checks an online device every
// `checkMs`, retries an offline one with a back-off capped at `retryCapMs`.
// A refused log-in ends the watch: the same credentials are not tried again.
class DeviceLink {
public:
    struct Timing {
        int checkMs = 2000;
        int retryFirstMs = 250;
        int retryCapMs = 2000;
    };
    using Report = std::function<void(const Outcome&)>;

    // Watched by `supervisor`; without one, by the process's shared one.
    DeviceLink(DeviceAccess access, Report report, RtspLimits limits, Timing timing,
               std::shared_ptr<LinkSupervisor> supervisor = nullptr);
    DeviceLink(DeviceAccess access, Report report) : DeviceLink(std::move(access), std::move(report), {}, {}) {}
    // Ends the watch without waiting for the peer; once it returns, no report
    // comes (a report already under way on another thread is waited for).
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    void RequestStop();  // never blocks; no report starts after it
    bool Finished() const { return m_finished->load(); }

private:
    std::shared_ptr<std::atomic<bool>> m_finished = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<LinkSupervisor> m_supervisor;
    std::uint64_t m_id = 0;
};

// rtsp://[user[:password]@]host[:port][/path]: the parts a probe needs.
struct RtspUrl {
    std::string host;  // without brackets
    int port = 554;
    std::string path = "/";
};
bool ParseRtspUrl(const std::string& url, RtspUrl* out);

// Logs a line once per key for the life of the process (refusals of what a
// device cannot do through open protocols).
void LogOnce(const std::string& key, const std::string& line);

} // namespace qelm::realdev
