// Live video for remote clients: a request opens (or reuses) a device
// stream on one of the row's two sinks and hangs a CLiveRelaySession on it,
// which answers once with the media parameters and then reports every frame.
// One sink feeds the sessions of several clients. A session ends one way,
// on the UI thread, whatever ends it: its client's close or lost connection
// (by its live handle once answered, by its request handle before), or the
// library's refusal of its answer (by its request handle); the device stream
// ends with its last session when no pane shows it.
#pragma once

#include "controls/relaylib/ts_relay.h"
#include "media/sink_targets.h"

#include <atomic>
#include <cstdint>
#include <string>

class CRtspEvents;
struct DeviceInfo;

class CLiveRelaySession : public LiveRelayFeed {
public:
    CLiveRelaySession() { Init(nullptr); }
    ~CLiveRelaySession() override { Close(); }

    void Init(CRtspEvents* owner);
    void SetRequest(const char* name, int streamType, int channel, int peer, int handle);

    int IsAnswered() const override { return m_bAnswered; }
    // Answers the request once the stream has a codec; frames wait until
    // then, and a refused answer (live handle 0) sends none: the library
    // posts the request's end, which takes the session out.
    void RspDeviceVideo(const VideoParam* video, const AudioParam* audio) override;
    void SendVideo(const uint8_t* frame, int32_t length, const MediaFrameHeader* header) override;
    void SendAudio(const uint8_t* frame, int32_t length, const MediaFrameHeader* header) override;
    // Ends the library's session, then back to the state after Init.
    void Close() override;

    CRtspEvents* Owner() const { return m_pOwner; }
    int StreamType() const { return m_nStreamType; }
    int Channel() const { return m_nChannel; }
    int Peer() const { return m_nPeer; }
    int Handle() const { return m_nHandle; }
    const char* Name() const { return m_szName; }
    int LiveHandle() const { return m_nLiveHandle; }

private:
    CRtspEvents* m_pOwner = nullptr;
    int32_t m_nStreamType = 0;
    int32_t m_nChannel = 0;
    int32_t m_nPeer = 0;
    int32_t m_nHandle = 0;
    char m_szName[260] = {};
    TsFrameInfo m_frameInfo{};
    uint32_t m_nVideoSeq = 1;
    uint32_t m_nAudioSeq = 1;
    int32_t m_bAnswered = 0;
    int32_t m_nLiveHandle = 0;
};

// The request handlers (UI thread); all release the record.
void OnLiveRelayRequest(TsVideoRequest* req, int handle);
// WM_TS_VIDEO_CLOSE: an answered session ends, by its live handle.
void OnLiveRelayClose(TsVideoRequest* req, int liveHandle);
// WM_TS_VIDEO_REQ_END: a request that opened no stream ends, by its request
// handle (closed or its client gone before the answer, or refused).
void OnLiveRelayRequestEnd(TsVideoRequest* req, int handle);

// Hangs a session for the request on a sink of the row, opening the device
// stream when neither sink carries the requested type. 1 hung, else 0.
int OpenLiveRelay(DeviceInfo* row, const TsVideoRequest* req, int handle);

// The address a relay opens a row's stream with (stream type 0 sub, 1 main):
// an ONVIF camera's profile for that stream (empty while its description
// lacks it), else the access mode's form; rows reached by host and stream
// name get that name instead.
std::string LiveRelayUrl(const DeviceInfo& row, int streamType, std::string* streamName);

// The forwarding service stops: every relay ends; streams that no pane shows
// close with it.
void CloseAllLiveRelays();

// Sessions fed by a sink now (tests).
int LiveRelaySessionCount(CRtspEvents* sink);
