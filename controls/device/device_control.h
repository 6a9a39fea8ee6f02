// The device control ("DadAROZar"): the one control every device, real or
// simulated, is logged in and commanded through. It keeps the sessions (one
// per AddDevice), hands their events to one sink on the UI thread, and routes
// each call: to the device simulator (controls/device/sim) for a device it
// lists, to an ONVIF camera's link (device_onvif.h), or to the RTSP back end
// (device_real.h) for every other device. Kept apart from the simulator so
// that how the program talks to a camera is found under its own name.
#pragma once

#include "controls/device/device_events.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class DeviceSimulator;
class SimWorkers;

// The control's events (dispatch ids 1 to 8), delivered on the UI thread.
// Text and byte arguments live for the call only.
class IDeviceControlEvents {
public:
    virtual ~IDeviceControlEvents() = default;
    virtual void StatusEvent(int32_t auxPtzId, int32_t type, const char* text) = 0;             // 1
    virtual void PTZResponse(int32_t auxPtzId, int32_t code, const char* text) = 0;             // 2
    virtual void AUXResponse(int32_t auxPtzId, int32_t code, const char* text) = 0;             // 3
    virtual void AlarmEvent(int32_t auxPtzId, const uint8_t* info, int32_t length) = 0;         // 4
    virtual void MediaDataRecv(int32_t auxPtzId, const uint8_t* data, int32_t length, const int32_t* value,
                               int32_t kind) = 0;                                               // 5
    virtual void MediaParamRecv(int32_t auxPtzId, const char* xml, int32_t kind) = 0;           // 6
    virtual void NvrReplayEnd(int32_t auxPtzId, int32_t code, int32_t channel) = 0;             // 7
    virtual void TimeDownloadProgress(int32_t auxPtzId, int32_t value) = 0;                     // 8
};

class DeviceControl {
public:
    DeviceControl();  // with the process's simulator
    explicit DeviceControl(DeviceSimulator& sim);
    ~DeviceControl();
    DeviceControl(const DeviceControl&) = delete;
    DeviceControl& operator=(const DeviceControl&) = delete;

    // Connects the event sink (one at a time); Unadvise before deleting it.
    void Advise(IDeviceControlEvents* sink);
    void Unadvise();

    // Dispatch methods. Device calls return 0 when taken and -1 for an
    // unknown AuxPtzId or a device not logged in.
    int32_t AddDevice(const char* address, int32_t port, const char* user, const char* password);
    int32_t DelDevice(int32_t auxPtzId);
    int32_t PtzControl(int32_t auxPtzId, const char* xml);
    int32_t Speak(int32_t auxPtzId, int32_t on);
    int32_t UploadFile(int32_t auxPtzId, int32_t kind, const char* localPath);
    int32_t DownloadFile(int32_t auxPtzId, int32_t flag, const char* remotePath, const char* localPath);
    int32_t WriteAUXStringEx(int32_t auxPtzId, const char* msgType, int32_t code, int32_t flag, const char* xml);
    int32_t AddDeviceEx(const char* address, uint16_t port, const char* user, const char* password);
    int32_t GetDownloadProgress(int32_t auxPtzId);
    int32_t GetUploadProgress(int32_t auxPtzId);
    int32_t StopDownload(int32_t auxPtzId);
    int32_t CloseAll();
    int32_t StartFileReplay(int32_t auxPtzId, const char* remotePath);
    int32_t ControlReplay(int32_t auxPtzId, int32_t code, int32_t value);
    uint32_t Dispatch22(int32_t auxPtzId);
    uint32_t Dispatch23(int32_t auxPtzId);
    int32_t CreateIFrame(int32_t auxPtzId, int32_t channel);
    int32_t StartBroadcast(int32_t codec, int32_t sampleRate, int32_t bits, int32_t channels);
    int32_t AddBroadcastDevice(int32_t auxPtzId);
    int32_t StopBroadcast();
    int32_t StartNvrReplay(int32_t auxPtzId, int32_t channel, const char* time);
    int32_t ControlNvrReplay(int32_t auxPtzId, int32_t a, int32_t b, int32_t c, const char* time);
    int32_t SetTimeSync(int32_t auxPtzId, int32_t enable, int32_t allowedDifference, int32_t interval);
    int32_t DownloadByTime(int32_t auxPtzId, int32_t channel, const char* start, const char* end,
                           const char* localPath);
    int32_t StopDownloadByTime(int32_t auxPtzId, int32_t channel);

    // Not a dispatch call: how a device the simulator does not list is
    // reached, given by the registration code right after AddDevice or
    // AddDeviceEx (on the same turn of the UI thread): its main stream's
    // RTSP URL. Such a device is logged in over RTSP by a worker, checked
    // every few seconds while online and retried while not. -1 for an
    // unknown session or one already handed over.
    int32_t SetStreamUrl(int32_t auxPtzId, const char* url);
    // The same for an ONVIF camera: its device service address. Such a
    // camera is logged in over ONVIF (capabilities and profiles), and its
    // PTZ texts, its version, time set, restart and factory reset go to
    // it as ONVIF calls from a worker of its own; other maintenance, talk,
    // files and replay are refused. Takes the place of a stream URL. Called
    // again for a session already handed over as an ONVIF camera (any
    // thread): its link starts again at the new address.
    int32_t SetOnvifService(int32_t auxPtzId, const char* serviceAddr);
    // True once the session is handed to the real back end.
    bool IsReal(int32_t auxPtzId) const;
    // Sessions read to settle log-in answers and device events, for tests:
    // an answer reads the sessions with its device, not every session.
    std::size_t SessionsRead() const;

    // Delay before a log-in answer arrives.
    static constexpr int kLoginDelayMs = 20;

    // The control's state, shared with the workers that answer for it: the
    // sessions, the sink, the real devices' links (device_control.cpp). The
    // simulator reaches it as its ISimSessions.
    struct Core;

private:
    std::shared_ptr<Core> m_core;
    // The simulator's replays, downloads and decoders for this control's
    // sessions; declared after m_core: goes first.
    std::unique_ptr<SimWorkers> m_sim;
};
