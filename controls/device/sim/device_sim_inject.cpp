// The automation request "sim-inject": a test makes a simulated device send
// an event, as if it came from the device itself.
//   {"cmd": "sim-inject", "address": "127.0.0.1", "port": 5000, "kind": 4,
//    "alarm": {"type": 14, "state": 1, "channelFlag": 0, "channel": 0,
//              "year": .., "month": .., "day": .., "hour": .., "minute": ..,
//              "second": .., "text": ".."}}
// Kind 4 builds the 176-byte alarm record (date and time default to now);
// other kinds take "a", "b" and "text" as they are.
#include "controls/alarm_info.h"
#include "controls/device/sim/device_sim.h"
#include "platform/automation.h"
#include "platform/clock.h"

#include <QJsonObject>

#include <cstring>

namespace qelm {

namespace {

_ALARM_INFO AlarmFromJson(const QJsonObject& o)
{
    const std::tm now = LocalNow();
    _ALARM_INFO a{};
    a.channelFlag = o.value("channelFlag").toInt(0);
    a.channel = o.value("channel").toInt(0);
    a.year = o.value("year").toInt(now.tm_year + 1900);
    a.month = o.value("month").toInt(now.tm_mon + 1);
    a.day = o.value("day").toInt(now.tm_mday);
    a.dayOfWeek = o.value("weekday").toInt(now.tm_wday);
    a.hour = o.value("hour").toInt(now.tm_hour);
    a.minute = o.value("minute").toInt(now.tm_min);
    a.second = o.value("second").toInt(now.tm_sec);
    a.alarmType = o.value("type").toInt(0);
    a.state = o.value("state").toInt(0);
    a.onvif = o.value("onvif").toInt(0);
    const QByteArray text = o.value("text").toString().toUtf8();
    std::memcpy(a.text, text.constData(), std::min<size_t>(size_t(text.size()), sizeof a.text - 1));
    return a;
}

QJsonObject Inject(const QJsonObject& req)
{
    const std::string address = req.value("address").toString().toStdString();
    const int port = req.value("port").toInt(-1);
    if (address.empty() || port < 0)
        return {{"ok", false}, {"error", "address and port are needed"}};
    if (!DeviceSimulator::Instance().Device(address, port))
        return {{"ok", false}, {"error", "no simulated device at that address and port"}};
    SimEvent e;
    e.kind = req.value("kind").toInt(4);
    e.a = req.value("a").toInt(0);
    e.b = req.value("b").toInt(0);
    e.text = req.value("text").toString().toStdString();
    if (e.kind == 4) {
        const _ALARM_INFO a = AlarmFromJson(req.value("alarm").toObject());
        e.bytes.assign(reinterpret_cast<const uint8_t*>(&a), reinterpret_cast<const uint8_t*>(&a) + sizeof a);
    }
    DeviceSimulator::Instance().Inject(address, port, e);
    return {{"ok", true}};
}

} // namespace

void RegisterSimInjectRequest()
{
    RegisterAutomationRequest("sim-inject", Inject);
}

} // namespace qelm
