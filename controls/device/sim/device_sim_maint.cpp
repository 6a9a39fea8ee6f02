// What maintenance does to a simulated device: its configuration file, clock,
// firmware version, restarts and storage follow the commands it is sent.
#include "controls/device/sim/device_sim.h"

#include "controls/journal.h"
#include "platform/logsink.h"
#include "platform/regular_file.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <tinyxml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using CorePtr = std::shared_ptr<ISimSessions>;

// The largest configuration file a device takes, and what it reads of a
// firmware image to learn its version.
constexpr size_t kMaxUploadBytes = 64u * 1024 * 1024;
// A Result line beyond the first 65536 bytes of an image is not seen, because UploadStarted reads
// no further.
constexpr size_t kFirmwareHeadBytes = 64u * 1024;
// A device sends its upgrade answer, then restarts.
constexpr int kAnswerBeforeRebootMs = 100;

// Runs fn on the UI thread after ms; device effects outlive the control that
// asked for them, as a real device's would.
void AfterMs(int ms, std::function<void()> fn)
{
    // Without an application object there is no event loop to wait in, so fn runs at once on the
    // calling thread and the delay is dropped.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        fn();
        return;
    }
    // The timer is created on the application's thread, since a caller's own thread may have no
    // event loop to fire it. The delay counts from when that thread handles the queued call.
    QMetaObject::invokeMethod(
        app, [app, ms, fn] { QTimer::singleShot(std::max(ms, 0), app, fn); }, Qt::QueuedConnection);
}

// Returns the raw text between the quotes. A missing attribute and an empty one both give an empty
// string, so callers cannot tell them apart.
std::string Attr(const std::string& text, const char* name)
{
    // The requests' attributes: name, blanks, '=', blanks, quoted value.
    const std::string key = name;
    // A hit counts only if '=' and a quoted value follow, otherwise the search moves on. Looking
    // for Time in TimeZone="8" Time="12:00" skips the first hit, as 'Z' follows it, and returns
    // 12:00.
    for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 1)) {
        size_t p = pos + key.size();
        while (p < text.size() && text[p] == ' ')
            ++p;
        if (p >= text.size() || text[p] != '=')
            continue;
        ++p;
        while (p < text.size() && text[p] == ' ')
            ++p;
        if (p >= text.size() || text[p] != '"')
            continue;
        const size_t end = text.find('"', p + 1);
        if (end != std::string::npos)
            return text.substr(p + 1, end - p - 1);
    }
    return {};
}

// A restart in progress per device; only the latest one brings it back.
std::mutex g_rebootMutex;
std::map<std::string, unsigned> g_rebootGeneration;

// Takes the device offline at once and brings it back after ms. With restarts of 2000 ms asked for
// at 0 and at 500, the first timer finds generation 2 instead of its own 1 and does nothing; the
// second brings the device back at 2500.
void Reboot(DeviceSimulator& sim, const std::string& address, int32_t port, int ms)
{
    const std::string key = address + ":" + std::to_string(port);
    unsigned generation;
    {
        std::lock_guard<std::mutex> lock(g_rebootMutex);
        generation = ++g_rebootGeneration[key];
    }
    qelm::Journal::Event("DeviceSim::Reboot", {address, port, ms});
    sim.SetOnline(address, port, false);
    AfterMs(ms, [&sim, address, port, key, generation] {
        {
            std::lock_guard<std::mutex> lock(g_rebootMutex);
            if (g_rebootGeneration[key] != generation)
                return;
        }
        if (sim.SetOnline(address, port, true))
            qelm::Journal::Event("DeviceSim::Rebooted", {address, port});
    });
}

// The firmware file's promise: its first line names the version; a line
// "Result=N" makes the device answer N. An empty version is not an image.
struct Firmware {
    std::string version;
    int32_t result = 0;
};

// Lines are trimmed of blanks and a trailing carriage return. "V2.1" followed by "Result=3" gives
// version V2.1 and result 3. The first line is taken as the version even if it starts with
// Result=, and among several Result lines the last one wins.
Firmware ReadFirmware(const std::string& data)
{
    Firmware fw;
    std::istringstream in(data);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        const size_t lead = line.find_first_not_of(" \t");
        line = lead == std::string::npos ? std::string() : line.substr(lead);
        if (first) {
            fw.version = line.substr(0, 64);
            first = false;
        } else if (line.rfind("Result=", 0) == 0) {
            fw.result = std::clamp(atoi(line.c_str() + 7), -128, 127);
        }
    }
    // A blank inside the version also rejects it, so "V2.1 beta" is no image. Quotes, '<' and '&'
    // are refused too, as they would need escaping in an XML attribute.
    const bool printable = !fw.version.empty() && std::all_of(fw.version.begin(), fw.version.end(), [](char c) {
        return c > ' ' && c < 127 && c != '"' && c != '<' && c != '&';
    });
    // A nonzero Result from the file is kept; -1 is filled in only where a bad version would
    // otherwise pass as success.
    if (!printable && fw.result == 0)
        fw.result = -1;
    return fw;
}

} // namespace

// Runs change on the live entry while m_mutex is held, so change must not call anything that locks
// it again: std::mutex is not recursive. Notify runs after the lock is released. Returns false,
// with change not called, if no device has that address and port.
bool DeviceSimulator::Update(const std::string& address, int32_t port, const std::function<void(SimDevice&)>& change,
                             bool notify)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_devices.begin(), m_devices.end(),
                               [&](const SimDevice& d) { return d.address == address && d.port == port; });
        if (it == m_devices.end())
            return false;
        change(*it);
    }
    if (notify)
        Notify(address, port, nullptr);
    return true;
}

namespace simmaint {

void Load(const TiXmlElement* e, SimDevice& d)
{
    // A missing attribute takes the default, and the result is clamped: no RebootMs gives 2000,
    // and a DownloadFailAt of 150 becomes 100. Text that is not a number reads as 0, not as the
    // default.
    auto number = [](const TiXmlElement* x, const char* name, long long def, long long lo, long long hi) {
        const char* v = x->Attribute(name);
        return int32_t(std::clamp(v ? atoll(v) : def, lo, hi));
    };
    d.downloadMs = number(e, "DownloadMs", 0, 0, 3600000);
    d.downloadFailAt = number(e, "DownloadFailAt", -1, -1, 100);
    d.upgradeMs = number(e, "UpgradeMs", 0, 0, 3600000);
    d.rebootMs = number(e, "RebootMs", 2000, 0, 3600000);
    d.formatMs = number(e, "FormatMs", 500, 0, 3600000);
    for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        const std::string tag = c->Value();
        if (tag == "Config") {
            TiXmlPrinter printer;
            c->Accept(&printer);
            // Both copies start out equal. Uploads replace config alone, so factoryConfig stays
            // available for command 1002 to restore.
            d.config = d.factoryConfig = printer.Str();
        } else if (tag == "Answer") {
            const char* code = c->Attribute("Code");
            if (!code)
                continue;
            SimAnswer a;
            a.result = number(c, "Result", 0, -128, 127);
            a.text = c->Attribute("Text") ? c->Attribute("Text") : "";
            a.silent = number(c, "Silent", 0, 0, 1) != 0;
            d.answers[atoi(code)] = a;
        }
    }
}

// A nonzero result in the answer means refusal: the reply is still posted, but the device's state
// stays as it was. A silent answer suppresses both the effect and the reply.
void Command(const CorePtr& core, int32_t id, const SimDevice& dev, int32_t code, const std::string& request,
             const SimAnswer& answer)
{
    DeviceSimulator& sim = DeviceSimulator::Instance();
    const std::string address = dev.address;
    const int32_t port = dev.port;
    if (answer.silent) {
        qelm::Journal::Event("DeviceSim::Silent", {address, port, code});
        return;
    }
    const SimEvent reply = simdetail::TextEvent(3, PackAuxCode(answer.result, code), answer.text);
    const bool ok = answer.result == 0;
    switch (code) {
    case 1005: {
        const std::string time = Attr(request, "Time");
        const std::string zone = Attr(request, "TimeZone");
        if (ok && !time.empty()) {
            const int32_t tz = zone.empty() ? 720 : atoi(zone.c_str());
            sim.Update(address, port, [&](SimDevice& d) {
                d.clock = time;
                d.timeZone = tz;
            });
            qelm::Journal::Event("DeviceSim::ClockSet", {address, port, time, tz});
        }
        simdetail::PostEvent(core, id, reply);
        return;
    }
    case 1007:
        // The reply is posted ahead of the restart, because Reboot takes the device offline
        // immediately.
        simdetail::PostEvent(core, id, reply);
        if (ok)
            Reboot(sim, address, port, dev.rebootMs);
        return;
    case 1002:
        if (ok) {
            sim.Update(address, port, [](SimDevice& d) { d.config = d.factoryConfig; });
            qelm::Journal::Event("DeviceSim::FactoryRestore", {address, port});
        }
        simdetail::PostEvent(core, id, reply);
        return;
    case 1017: {
        // Formatting takes a while; the figures change before the answer.
        const std::string name = Attr(request, "DevName");
        // A weak reference keeps the pending timer from holding the sessions alive. If they are
        // gone when it fires, the storage is still formatted and just the reply is dropped.
        std::weak_ptr<ISimSessions> weak = core;
        AfterMs(dev.formatMs, [&sim, weak, id, address, port, name, ok, reply] {
            if (ok) {
                sim.Update(address, port, [&](SimDevice& d) {
                    for (SimStorage& s : d.storages)
                        if (s.devName == name) {
                            s.used = 0;
                            s.free = s.total;
                            s.percent = 0;
                        }
                });
                qelm::Journal::Event("DeviceSim::Formatted", {address, port, name});
            }
            if (CorePtr c = weak.lock())
                simdetail::PostEvent(c, id, reply);
        });
        return;
    }
    case 1018: {
        const std::string name = Attr(request, "DevName");
        if (ok) {
            sim.Update(address, port, [&](SimDevice& d) {
                for (SimStorage& s : d.storages)
                    if (s.devName == name)
                        s.mounted = 0;
            });
            qelm::Journal::Event("DeviceSim::Unmounted", {address, port, name});
        }
        simdetail::PostEvent(core, id, reply);
        return;
    }
    default:
        simdetail::PostEvent(core, id, reply);
        return;
    }
}

void UploadStarted(const CorePtr& core, int32_t id, const SimDevice& dev, int32_t kind, const std::string& localPath)
{
    // The device receives the file as it is now; of a firmware image only
    // its head says anything here.
    std::string data, why;
    if (kind == 1) {
        std::ifstream in(localPath, std::ios::binary);
        data.resize(kFirmwareHeadBytes);
        in.read(data.data(), std::streamsize(data.size()));
        // Cut to the bytes actually read. A missing file leaves data empty, which ReadFirmware
        // turns into result -1, so the client gets a refusal after the usual delay.
        data.resize(size_t(std::max<std::streamsize>(in.gcount(), 0)));
    } else if (!qelm::ReadRegularFile(localPath, data, &why) || data.size() > kMaxUploadBytes) {
        // The configuration stays as it was and no event is posted; the log is the sole trace. An
        // empty why means the file was read but exceeds kMaxUploadBytes.
        PLATFORM_LOG(kLogError, "Device simulator: upload of %s not read: %s", localPath.c_str(),
                     why.empty() ? "too large" : why.c_str());
        return;
    }
    DeviceSimulator& sim = DeviceSimulator::Instance();
    const std::string address = dev.address;
    const int32_t port = dev.port;
    if (kind == 0) {
        // In place before the progress can read 100: a client that downloads
        // as soon as the upload is done must get the new configuration,
        // however late a timer would run on a loaded machine.
        if (sim.Update(address, port, [&](SimDevice& d) { d.config = data; }))
            qelm::Journal::Event("DeviceSim::ConfigReplaced", {address, port, data.size()});
        return;
    }
    const Firmware fw = ReadFirmware(data);
    const int rebootMs = dev.rebootMs;
    std::weak_ptr<ISimSessions> weak = core;
    // The outcome is settled from the file already read, but takes effect after the upload and
    // upgrade times. The version changes before the answer is posted, so a client that asks on
    // receiving it sees the new one.
    AfterMs(dev.uploadMs + dev.upgradeMs, [&sim, weak, id, address, port, fw, rebootMs] {
        if (fw.result == 0)
            sim.Update(address, port, [&](SimDevice& d) { d.version = fw.version; });
        qelm::Journal::Event("DeviceSim::Upgraded", {address, port, fw.version, fw.result});
        if (CorePtr c = weak.lock())
            simdetail::PostEvent(c, id, simdetail::TextEvent(3, PackAuxCode(fw.result, 1009), {}));
        // The answer goes out before the device restarts.
        if (fw.result == 0)
            AfterMs(kAnswerBeforeRebootMs, [&sim, address, port, rebootMs] { Reboot(sim, address, port, rebootMs); });
    });
}

// dev is a copy, so the file holds the configuration as it was when the download was asked for,
// even if an upload replaces it meanwhile.
void DownloadConfig(const CorePtr& core, int32_t id, SimDevice dev, std::string dst,
                    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<int32_t>> percent)
{
    auto fail = [&](const char* why) {
        PLATFORM_LOG(kLogError, "Device simulator: configuration download to %s failed: %s", dst.c_str(), why);
        percent->store(-1);
        simdetail::PostEvent(core, id, simdetail::TextEvent(1, kDevStatusDownloadFailed));
    };
    const auto start = std::chrono::steady_clock::now();
    while (dev.downloadMs > 0 && !stop->load()) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        const int32_t p = int32_t(std::min<long long>(100, ms * 100 / dev.downloadMs));
        // With DownloadMs 2000, 500 ms give p = 25, and a DownloadFailAt of 50 breaks off after
        // about 1000 ms. Testing this before the p >= 100 exit lets a value of 100 fail as well.
        if (dev.downloadFailAt >= 0 && p >= dev.downloadFailAt)
            return fail("the device broke off");
        if (p >= 100)
            break;
        percent->store(p);
        // This pause also bounds how long Finish waits for a download that is still counting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The last look at the flag: a stop that comes later lets the file be written and the done
    // event go out.
    if (stop->load())
        return;
    // With DownloadMs at 0 the loop above is skipped, so a failure at 0 percent has to be tested
    // here too.
    if (dev.downloadFailAt == 0)
        return fail("the device broke off");
    // Written beside and renamed, so a failure leaves no half file.
    const std::string temp = dst + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << dev.config;
        // Closed before the test so that errors from the final flush count as well.
        out.close();
        if (dst.empty() || !out) {
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            return fail("cannot write the local file");
        }
    }
    std::error_code ec;
    // The temporary file lies in the same directory, so this is a plain rename and not a copy.
    // Until it succeeds, an existing file at dst keeps its old content.
    std::filesystem::rename(temp, dst, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return fail("cannot write the local file");
    }
    percent->store(100);
    qelm::Journal::Event("DeviceSim::ConfigRead", {dev.address, dev.port, dev.config.size()});
    simdetail::PostEvent(core, id, simdetail::TextEvent(1, kDevStatusDownloadDone));
}

} // namespace simmaint
