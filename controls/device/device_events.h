// The codes the device control's events carry: the status types of event 1
// and the packed result and command of event 3. The control, its real back
// ends and the device simulator all send them. Header only, so that the
// simulator (controls/device/sim), which the control links, speaks the same
// codes without linking the control.
#pragma once

#include <cstdint>

// Status types of event 1, for simulated and real devices alike.
enum DeviceStatusType : int32_t {
    kDevStatusLost = 2,           // log-in lost / device unreachable
    kDevStatusNvrLost = 3,        // an NVR's log-in lost (its channel states go too)
    kDevStatusLoggedIn = 4,
    kDevStatusRefused = 5,        // wrong user or password
    kDevStatusTalkOk = 6,
    kDevStatusTalkFailed = 7,
    kDevStatusTalkStopped = 8,
    kDevStatusUploadFailed = 15,
    kDevStatusDownloadDone = 16,
    kDevStatusDownloadFailed = 17,
    kDevStatusNvrChannels = 26,   // text: the NVR's channel count
    kDevStatusChannelStates = 27, // text: one digit per channel
    kDevStatusDownloadProgress = 30, // text: <RESPONSE_PARAM start="bytes" filesize="bytes" />
    kDevStatusGuarded = 31,       // the network guard refused its host: offline until its address changes
};

// Packs a maintenance answer's result (signed top byte) and command code.
inline int32_t PackAuxCode(int32_t result, int32_t code)
{
    return int32_t((uint32_t(result) << 24) | (uint32_t(code) & 0xFFFFFFu));
}
