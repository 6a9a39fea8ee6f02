// The device simulator: in-process devices that answer the device control
// (controls/device/device_control.h) as the closed component's devices do,
// for the devices "DeviceSim.xml" or a test lists. The control links this
// library and reaches it through DeviceSimulator, SimWorkers and a device's
// answers (qelm::sim, simmaint); the simulator reaches the control only
// through ISimSessions, which the control implements.
#pragma once

#include "controls/device/device_events.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One recording kept on a simulated device.
struct SimRecordFile {
    std::string path;       // the device's path of the file
    uint64_t length = 0;    // bytes
    std::string start;      // "YYYYmmdd HH:MM:SS", local time
    int32_t seconds = 0;    // duration
    int32_t channel = 1;    // channel from 1
    char kind = 'A';        // 'A' plan, 'B' alarm
    std::string source;     // a real media file on this machine played or copied for it; empty: none
};

// One storage device of a simulated device (sizes in MB).
struct SimStorage {
    std::string devName;    // "sd1", "sd2", "usb"
    int32_t mounted = 1;
    int64_t total = 0, used = 0, free = 0;
    int32_t percent = 0;
};

// A fixed answer to a maintenance command, in place of the simulated one.
struct SimAnswer {
    int32_t result = 0;     // -128..127
    std::string text;
    bool silent = false;    // the device takes the command and never answers
};

// The PTZ camera of a device or of one NVR channel, as its commands left it.
struct SimPtzState {
    std::string move;            // what moves until "stop": a direction, "auto" or a lens command
    int32_t pan = 0, tilt = 0;   // speeds of the last move
    bool autoOn = false;
    bool orbit = false;          // the tour runs
    bool scan = false;           // the line scan runs
    bool scanBegin = false, scanEnd = false; // scan points set
    std::string lastPreset;      // last called preset
    std::string lastFunction;    // last camera function (advanced commands)
    std::vector<std::string> presets;  // NVR channels keep their own; the device's are SimDevice::presets
    std::vector<std::string> timed;    // "N#HH:MM-HH:MM", "sN#...", "oN#..."
    std::vector<std::string> texts;    // the command texts received, the latest last (at most 64)
};

struct SimDevice {
    std::string address;
    int32_t port = 0;
    std::string user;
    std::string password;
    int32_t type = 0;       // 0 camera or video server, 4 NVR
    int32_t channels = 1;
    std::string channelStates;  // NVR: one digit per channel, 1 online; empty = all online
    std::vector<std::string> presets;  // preset entries as the device reports them
    std::vector<SimRecordFile> files;
    std::vector<SimStorage> storages;
    // PTZ: 0 the device itself, N+1 the NVR channel a "<channelid>N</channelid>" prefix names.
    std::map<int32_t, SimPtzState> ptz;
    std::string version = "V1.0.0";
    bool online = true;
    bool talk = true;       // accepts talk
    std::map<int32_t, SimAnswer> answers;  // by maintenance command code
    // --- maintenance ---
    int32_t uploadMs = 0;        // how long an upload takes; 0: done at once
    int32_t uploadFailAt = -1;   // an upload fails on reaching this percent; -1: never
    int32_t downloadMs = 0;      // how long a configuration download takes
    int32_t downloadFailAt = -1; // a configuration download fails on reaching this percent
    int32_t upgradeMs = 0;       // firmware written after the upload, before the answer 1009
    int32_t rebootMs = 2000;     // off line this long after a restart
    int32_t formatMs = 500;      // a format's answer comes after this
    std::string config = "<Config />";   // the device's configuration file text
    std::string factoryConfig = "<Config />";  // what a factory reset brings back
    std::string clock;           // last time set ("YYYYmmdd HH:MM:SS"); empty: never set
    int32_t timeZone = 720;      // with it, as sent
    // --- replay ---
    bool directReplay = true; // Dispatch23: the device replays its files itself
    // --- decoder (types 2 and 5) ---
    std::string playList;     // the play list being shown; empty when none
    std::string playUrl;      // its first entry's address, which the decoder pulls
    int64_t videoPackets = 0; // video packets pulled from it
};

// A device found by the camera search control: the fields of its record.
struct SimFoundDevice {
    std::string serial, model, user, password, status, mac;
    std::string address, mask = "255.255.255.0", gateway, dns1, dns2;
    int32_t auth = 0, videoPort = 554, ptzPort = 5000, webPort = 80, dhcp = 0;
    // Milliseconds after the search start the answer arrives (-1: the
    // answers are spread over the first two seconds, the default of
    // DeviceSim.xml); a failing device refuses network changes and resets.
    int32_t delayMs = 0, fail = 0;
    // The network values as loaded: a factory reset goes back to them.
    struct Net {
        int32_t dhcp = 0;
        std::string address, mask, gateway, dns1, dns2;
    } loaded;
};

// An event a test injects as if a device had sent it. kind: 1 status
// (a = type), 2 PTZ answer (a = code), 3 maintenance answer (a = packed code),
// 4 alarm (bytes), 5 media data (bytes, a = value, b = kind), 6 media
// parameters (text, a = kind), 7 replay end (a = code, b = channel),
// 8 download progress (a = value).
struct SimEvent {
    int32_t kind = 1;
    int32_t a = 0;
    int32_t b = 0;
    std::string text;
    std::vector<uint8_t> bytes;
    // --- replay ---
    // Kind 5: the frame's 16-byte MediaFrameHeader; the event's pointer
    // argument then points at it (else at the value a).
    std::vector<uint8_t> header;
};

namespace qelm::sim {
// Applies a PTZ command text to the device; the answer text when the command
// asks for one (the preset list), else empty.
std::string ApplyPtzCommand(SimDevice& device, const std::string& text);
// A maintenance answer as the device gives it: result and text.
SimAnswer AuxAnswer(const SimDevice& dev, int32_t code, const std::string& request);
} // namespace qelm::sim

// A device control as the simulator and its workers reach it: the control
// implements it and attaches it to the simulator. Its sessions tell which
// device a call is for; its events reach the control's sink on the UI thread.
class ISimSessions {
public:
    virtual ~ISimSessions() = default;
    // The session's device when the session is logged in to a listed device.
    virtual std::optional<SimDevice> OnlineDevice(int32_t id) = 0;
    // Delivers the event for the session on the UI thread after delayMs,
    // unless the control is gone by then. Any thread.
    virtual void PostEvent(int32_t id, SimEvent e, int delayMs) = 0;
    // A listed device changed (event null: log-ins settle against it) or
    // sent an event (for the sessions logged in to it). Any thread.
    virtual void DeviceChanged(const std::string& address, int32_t port,
                               const std::shared_ptr<const SimEvent>& event) = 0;
};

// The simulated devices, shared by every device control and camera search of
// the process. Thread-safe; changes reach the controls' sinks on the UI thread.
class DeviceSimulator {
public:
    static DeviceSimulator& Instance();

    void AddDevice(const SimDevice& device);        // replaces one at the same address and port
    bool RemoveDevice(const std::string& address, int32_t port);
    std::optional<SimDevice> Device(const std::string& address, int32_t port) const;
    // Takes a device on or off line: logged-in controls get status 2 (lost)
    // or 4 (logged in again).
    bool SetOnline(const std::string& address, int32_t port, bool online);
    // NVR: new channel states; logged-in controls get status 27 with them.
    bool SetChannelStates(const std::string& address, int32_t port, const std::string& states);
    void SetAnswer(const std::string& address, int32_t port, int32_t code, const SimAnswer& answer);
    // Changes a device in place under the simulator's lock, then (notify) lets
    // logged-in controls see a changed on-line state; false when not listed.
    bool Update(const std::string& address, int32_t port, const std::function<void(SimDevice&)>& change,
                bool notify = true);
    // Delivers the event to every control logged in to the device.
    void Inject(const std::string& address, int32_t port, const SimEvent& event);
    void Clear();                                   // devices and found devices

    void SetFoundDevices(std::vector<SimFoundDevice> found);
    std::vector<SimFoundDevice> FoundDevices() const;
    bool UpdateFound(size_t index, const SimFoundDevice& found);

    // Reads a device file ("DeviceSim.xml"): <DeviceSim> with <Device> and
    // <Found> elements. Adds to what is configured; false with a reason when
    // the file does not parse.
    bool LoadFile(const std::string& path, std::string* error = nullptr);
    // Loads "DeviceSim.xml" from the program folder when it is there; true
    // when a file was loaded.
    bool LoadDemoFile();

    // A control's sessions, told of every change while the control lives.
    void Attach(const std::shared_ptr<ISimSessions>& sessions);

    // --- replay ---
    // What a device is doing for any control: a recorder refuses a replay by
    // time during a download by time (-6) and the other way round (-5).
    enum Activity : int32_t { kActivityNvrReplay = 1, kActivityTimeDownload = 2 };
    void SetActivity(const std::string& address, int32_t port, Activity what, bool on);
    bool HasActivity(const std::string& address, int32_t port, Activity what) const;

private:
    DeviceSimulator() = default;
    void Notify(const std::string& address, int32_t port, const std::shared_ptr<const SimEvent>& event);

    mutable std::mutex m_mutex;
    std::vector<SimDevice> m_devices;
    std::vector<SimFoundDevice> m_found;
    std::vector<std::weak_ptr<ISimSessions>> m_cores;
};

// The simulator's work for one device control: replays, downloads and
// decoders, each run by worker threads that the control's destruction, a new
// one of the same source or its stop ends and joins. The control hands such a
// call here once it has ruled out a real device; answers go to `sessions`.
//
// DownloadFile copies the file's source on a worker: status 30 texts, then
// 16 (complete) or 17 (failed; also without a source or a writable local
// file). StopDownload ends it without an end event and removes the partial
// copy. DownloadByTime remuxes the channel's source files inside the span
// into one MP4 on a worker; event 8 carries 0..100 percent, 100 once at the
// end, -1 when nothing could be written. A stop keeps what was written as a
// closed MP4. It returns -5 while the recorder replays, -1 for an unknown
// session or a span whose start is not before its end.
class SimWorkers {
public:
    explicit SimWorkers(std::shared_ptr<ISimSessions> sessions);
    ~SimWorkers();
    SimWorkers(const SimWorkers&) = delete;
    SimWorkers& operator=(const SimWorkers&) = delete;

    // The dispatch calls of the same names (DeviceControl), journaled here.
    int32_t DownloadFile(int32_t auxPtzId, int32_t flag, const char* remotePath, const char* localPath);
    int32_t GetDownloadProgress(int32_t auxPtzId);
    int32_t StopDownload(int32_t auxPtzId);
    int32_t DownloadByTime(int32_t auxPtzId, int32_t channel, const char* start, const char* end,
                           const char* localPath);
    int32_t StopDownloadByTime(int32_t auxPtzId, int32_t channel);
    int32_t StartFileReplay(int32_t auxPtzId, const char* remotePath);
    int32_t ControlReplay(int32_t auxPtzId, int32_t code, int32_t value);
    int32_t StartNvrReplay(int32_t auxPtzId, int32_t channel, const char* time);
    int32_t ControlNvrReplay(int32_t auxPtzId, int32_t a, int32_t b, int32_t c, const char* time);
    // Play list commands of a decoder: 0 taken, -1 refused (nothing changes).
    int32_t DecoderCommand(const SimDevice& dev, int32_t code, int32_t flag, const std::string& text);

    // --- replay ---
    // Replays stream from worker threads, stopped and joined by the control's
    // destruction, a new replay of the same source or its stop.
    struct Replays;

private:
    std::shared_ptr<ISimSessions> m_core;
    std::shared_ptr<Replays> m_replays;  // declared after m_core: goes first

    // --- downloads ---
    struct Downloads;  // the control's download workers (device_sim_download.cpp)
    std::shared_ptr<Downloads> m_downloads = NewDownloads();
    static std::shared_ptr<Downloads> NewDownloads();

    // --- decoders ---
    struct Decoders;  // the decoders' stream workers (device_sim_decoder.cpp)
    std::shared_ptr<Decoders> m_decoders = NewDecoders();
    static std::shared_ptr<Decoders> NewDecoders();
};

namespace simdetail {
// The control's session, as ISimSessions gives it, for the simulator's
// source files.
std::optional<SimDevice> OnlineDevice(ISimSessions& core, int32_t id);
void PostEvent(const std::shared_ptr<ISimSessions>& core, int32_t id, SimEvent e, int delayMs = 0);
// An event of that kind with a = value and a text.
SimEvent TextEvent(int32_t kind, int32_t value, std::string text = {});
} // namespace simdetail

// --- maintenance (device_sim_maint.cpp) ---
// What maintenance does to a simulated device: each effect is journaled as
// an event "DeviceSim::..." with the device's address and port.
class TiXmlElement;
namespace simmaint {
// The configuration file's path on a device.
inline constexpr const char* kConfigPath = "/mnt/nand/config.xml";
// Reads a <Device> element's maintenance attributes and its <Config> and
// <Answer Code Result Text Silent> children.
void Load(const TiXmlElement* e, SimDevice& d);
// Answers a maintenance command (or not, for a silent one) and applies it.
void Command(const std::shared_ptr<ISimSessions>& core, int32_t id, const SimDevice& dev, int32_t code,
             const std::string& request, const SimAnswer& answer);
// An upload of `kind` (1 firmware, 0 configuration) started and will reach 100.
void UploadStarted(const std::shared_ptr<ISimSessions>& core, int32_t id, const SimDevice& dev,
                   int32_t kind, const std::string& localPath);
// Writes the device's configuration to dst over the device's download time;
// ends with 16, or 17 and -1 in percent. Worker thread.
void DownloadConfig(const std::shared_ptr<ISimSessions>& core, int32_t id, SimDevice dev, std::string dst,
                    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<int32_t>> percent);
} // namespace simmaint
