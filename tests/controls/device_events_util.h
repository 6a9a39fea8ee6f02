// The device control's events, all ignored: a test's sink derives from this
// and overrides only the events it records.
#pragma once

#include "controls/device/device_control.h"

struct IgnoredDeviceEvents : IDeviceControlEvents {
    void StatusEvent(int32_t, int32_t, const char*) override {}
    void PTZResponse(int32_t, int32_t, const char*) override {}
    void AUXResponse(int32_t, int32_t, const char*) override {}
    void AlarmEvent(int32_t, const uint8_t*, int32_t) override {}
    void MediaDataRecv(int32_t, const uint8_t*, int32_t, const int32_t*, int32_t) override {}
    void MediaParamRecv(int32_t, const char*, int32_t) override {}
    void NvrReplayEnd(int32_t, int32_t, int32_t) override {}
    void TimeDownloadProgress(int32_t, int32_t) override {}
};
