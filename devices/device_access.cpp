// The stream a registered device is logged in with by the device control.
#include "devices/device_access.h"

#include "controls/device/device_control.h"
#include "controls/onvif/onvif_http.h"
#include "media/control_wrappers.h"
#include "media/rec_scheme_manager.h"

#include <cstring>

// Works out the addresses the device control needs for a record and hands them over under the
// record's AuxPtzId. The ONVIF path registers the camera itself, which fills AuxPtzId, and then
// passes on the service address; the stream path expects that handle to be filled in already.
// Neither path passes on an empty address or uses a handle that is not positive.
std::string DeviceControlStreamUrl(const DeviceInfo& d)
{
    if ((d.DevType != kDevTypeVideoServer && d.DevType != kDevTypeCamera) || (d.VisitMod != 0 && d.VisitMod != 2))
        return {};
    std::string url;
    bool byName = false;
    if (!BuildRecordUrl(d, d, 1, url, byName))
        return {};
    if (byName) {
        // The same address the stream pull builds for a host and a stream name.
        const std::string host = d.DevSN;
        if (host.empty())
            return {};
        // An IPv6 literal needs brackets before a port can follow: fe80::1 becomes [fe80::1],
        // while a host that already starts with a bracket is left alone.
        const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
        url = "rtsp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(d.VideoPort) + "/" + url;
    }
    // A prefix test: a URL of another scheme counts as no stream.
    return url.rfind("rtsp://", 0) == 0 ? url : std::string();
}

void GiveDeviceControlStream(CAuxPtzCtrl* ctrl, const DeviceInfo& d)
{
    DeviceControl* control = ctrl ? ctrl->GetControl() : nullptr;
    if (!control || d.AuxPtzId <= 0)
        return;
    const std::string url = DeviceControlStreamUrl(d);
    if (!url.empty())
        control->SetStreamUrl(d.AuxPtzId, url.c_str());
}

std::string DeviceControlOnvifService(const DeviceInfo& d)
{
    const std::string addr(d.OnvifSerAddr, strnlen(d.OnvifSerAddr, sizeof d.OnvifSerAddr));
    if (!addr.empty())
        return addr;
    const std::string ip(d.IPAddr, strnlen(d.IPAddr, sizeof d.IPAddr));
    return ip.empty() ? std::string() : "http://" + ip + "/onvif/device_service";
}

void RegisterOnvifCamera(CAuxPtzCtrl* ctrl, DeviceInfo& d)
{
    if (!ctrl)
        return;
    const std::string service = DeviceControlOnvifService(d);
    qelm::onvif::Url url;
    // An address that doesn't parse, the empty one included, still registers, on port 80.
    const int port = qelm::onvif::ParseUrl(service, &url) ? url.port : 80;
    d.AuxPtzId = ctrl->AddDevice(d.IPAddr, port, d.LoginName, d.LoginPsw);
    DeviceControl* control = ctrl->GetControl();
    if (control && d.AuxPtzId > 0 && !service.empty())
        control->SetOnvifService(d.AuxPtzId, service.c_str());
}
