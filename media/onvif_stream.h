// An ONVIF camera's streams are its profiles. This is the one place that
// says which profile serves which stream, for every opening of a camera's
// stream: a pane's first opening and each reopen, a recording's, a relay's
// and a TV-wall decoder's play list.
// Main stream: the first profile; sub-stream: the second; a camera with one
// profile: that one. No I/O: the description is the camera's answer, kept in
// the device record.
#pragma once

#include "controls/media_params.h"
#include "controls/onvif/onvif.h"
#include "core/devinfo.h"

// A record whose streams come from its ONVIF profiles, never from the URL
// forms of its access mode (its port fields are not its own).
bool IsOnvifStreamSource(const DeviceInfo& d);

// Copies profile index (an index not below the count means profile 0).
// -1 for a null block or output, else 0.
int GetOnvifStreamProfile(const _OVF_DEV_INFO* info, int index, StreamProfile* profile);

// The profile that serves stream type (1 main, 0 sub). False, with profile
// cleared, while the description holds no address for it (not asked yet,
// or the camera's answer lacked it): the caller asks the camera first.
bool OnvifStreamOfType(const _OVF_DEV_INFO& info, int streamType, StreamProfile* profile);
