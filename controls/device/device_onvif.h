// The device control's ONVIF back end: a camera the simulator does not list
// and whose ONVIF device service is known is logged in, watched and steered
// by a small pool of workers that all the cameras share. Dispatch calls only
// queue work here; the camera's answers come back through callbacks from a
// worker.
#pragma once

#include "controls/device/device_real.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct _OVF_DEV_INFO;

namespace qelm::onvifdev {

class OnvifPool;

// What a PTZ command text asks of an ONVIF camera.
struct PtzAction {
    enum Kind { Move, Zoom, Stop, GotoPreset, SetPreset, RemovePreset, PresetList, Serial } kind = Stop;
    int direction = 0;      // Move: 0 up .. 7 right-down; Zoom: 8 in, 9 out
    float pan = 0.5f, tilt = 0.5f;
    std::string preset;     // the preset token or name
    std::string bytes;      // Serial: the keyboard's bytes for the camera's serial port
};
// Reads a command text (an NVR channel prefix is allowed). False, with the
// reason, for a command that ONVIF PTZ has no call for.
bool ParsePtzText(const std::string& text, PtzAction* action, std::string* why);

// The maintenance commands that ONVIF has a call for.
enum MaintCode : int32_t {
    kMaintFactoryReset = 1002,
    kMaintSetTime = 1005,
    kMaintReboot = 1007,
    kMaintVersion = 1012,
};
bool IsOnvifMaintenance(int32_t code);
// The UTC time of a set-time request: Time="YYYYmmdd HH:MM:SS" local, and
// TimeZone = 720 + the zone's minutes east of UTC. False when malformed.
bool ParseTimeSetRequest(const std::string& xml, std::time_t* utc);
// " count^token^token^": the preset list in the form PTZ answers take.
// Tokens that the form cannot carry ('^', '#', empty) are left out.
std::string PresetListAnswer(const std::vector<std::string>& tokens);
// The FirmwareVersion of a GetDeviceInformation reply; false without one.
bool ParseFirmwareVersion(const std::string& reply, std::string* version);

struct OnvifAccess {
    std::string serviceAddr;  // http://host[:port]/onvif/device_service
    std::string user, password;
};

// One ONVIF camera, served by the pool's workers: logs in (the information
// block: capabilities, profiles), checks the camera's clock every `checkMs`
// while online, retries with a back-off capped at `retryCapMs` while not,
// and runs the queued PTZ and maintenance work in order, one exchange per
// turn. A refused log-in ends the watch. Every exchange is bounded by the
// ONVIF client's time-out.
class OnvifLink {
public:
    struct Timing {
        int checkMs = 3000;
        int retryFirstMs = 250;
        int retryCapMs = 3000;
        std::size_t maxQueue = 64;  // jobs waiting; more are refused
    };
    using Report = std::function<void(const realdev::Outcome&)>;
    // kind 2: a PTZ answer, kind 3: a maintenance answer (packed code), as
    // the control's events carry them.
    using Answer = std::function<void(int32_t kind, int32_t code, const std::string& text)>;

    OnvifLink(OnvifAccess access, Report report, Answer answer, Timing timing);
    OnvifLink(OnvifAccess access, Report report, Answer answer)
        : OnvifLink(std::move(access), std::move(report), std::move(answer), Timing{}) {}
    ~OnvifLink();  // stops; waits at most for the exchange under way
    OnvifLink(const OnvifLink&) = delete;
    OnvifLink& operator=(const OnvifLink&) = delete;

    // Queue work and return at once. -1, with the reason, when the command
    // has no ONVIF call or the queue is full.
    int Ptz(const std::string& text, std::string* why);
    int Maintenance(int32_t code, const std::string& xml, std::string* why);
    // Keeps the camera's clock within allowedSec of ours, checked every
    // intervalSec (at least 10) while enabled.
    void SetTimeSync(bool enable, int allowedSec, int intervalSec);

    void RequestStop();  // never blocks
    bool Finished() const { return m_finished->load(); }

private:
    struct Job {
        bool ptz = true;
        PtzAction action;
        int32_t code = 0;
        std::string xml;
    };
    friend class OnvifPool;
    using Clock = std::chrono::steady_clock;
    bool Push(Job job, std::string* why);
    // A pool worker's turn: one exchange (a log-in attempt, a job, a clock
    // sync or check); returns when the camera next wants a turn, or
    // Clock::time_point::max() for "when work comes".
    Clock::time_point Step();
    bool Begin();         // the first turn: false when the address can never work
    Clock::time_point Login();
    Clock::time_point Serve();
    bool CheckClock();
    void SyncClock();
    void ReportChange(const realdev::Outcome& o);
    void FailQueued();    // work that came while the camera was away is answered as failed
    void End();
    void RunJob(const Job& job, bool answer = true);
    int DeviceCall(const char* op, const std::string& body, std::string* reply);

    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> m_finished = std::make_shared<std::atomic<bool>>(false);
    OnvifAccess m_access;
    Report m_report;
    Answer m_answer;
    Timing m_timing;

    std::mutex m_mutex;
    std::deque<Job> m_jobs;
    bool m_syncOn = false;
    int m_syncAllowedSec = 10, m_syncIntervalSec = 60;
    bool m_syncDue = false;

    // The camera's serial port for the keyboard's bytes: looked up at the
    // first piece; once the camera is known to have none, pieces are
    // refused when queued.
    enum class SerialPort { Unknown, Ready, Missing };
    SerialPort m_serial = SerialPort::Unknown; // under m_mutex
    void SendSerial(const std::string& bytes);

    // Worker only.
    std::string m_serialAddr, m_serialToken;
    std::unique_ptr<::_OVF_DEV_INFO> m_info;
    bool m_zooming = false;  // the last move was the lens: a stop ends the zoom
    bool m_begun = false, m_online = false, m_reported = false;
    realdev::LinkState m_last = realdev::LinkState::Lost;
    int m_retryMs = 0;
    Clock::time_point m_nextCheck{}, m_nextSync{};

    OnvifPool& m_pool;
};

// How many workers serve the ONVIF cameras now (they grow with the turns
// under way, to a small bound).
std::size_t OnvifWorkers();

} // namespace qelm::onvifdev
