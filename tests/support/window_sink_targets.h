// Sink targets for tests that route the device-control events to one or two
// windows of their own: every other target is absent, and the payloads the
// sinks hand over are freed.
#pragma once

#include "media/sink_targets.h"

namespace qelmtest {

class WindowSinkTargets : public IMediaSinkTargets {
public:
    HWND main = nullptr;   // the main window's messages
    HWND maint = nullptr;  // the maintenance page's messages

    WindowSinkTargets() = default;
    explicit WindowSinkTargets(HWND mainWnd) : main(mainWnd) {}

    HWND MainWnd() override { return main; }
    HWND PtzPanelWnd() override { return nullptr; }
    HWND SearchRecWnd() override { return nullptr; }
    HWND MaintPageWnd() override { return maint; }
    void OnNVRSpeakMediaData(int32_t, const uint8_t*, int32_t, const int32_t*) override {}
    int OnNVRSpeakParam(int32_t, char* xml) override
    {
        qelm::FreeText(xml);
        return 0;
    }
    void OnMediaDataRecv(int32_t, const uint8_t*, int32_t, const int32_t*, int32_t) override {}
    void OnMediaParamRecv(int32_t, char* xml, int32_t) override { qelm::FreeText(xml); }
    void OnNVRReplayEnd(int32_t, int32_t, int32_t) override {}
    void OnTimeDownloadProgress(int32_t, int32_t) override {}
    bool IsAlarmPane(CWnd*) override { return false; }
    bool IsMapPane(CWnd*) override { return false; }
    void ResetWatchInfo(CWnd*) override {}
};

} // namespace qelmtest
