// The device simulator: its devices and found devices, what changes them,
// the loading of "DeviceSim.xml", and a simulated device's answers to
// maintenance commands, record searches and day maps.
#include "controls/device/sim/device_sim.h"

#include "controls/journal.h"
#include "controls/xml_text.h"
#include "platform/logsink.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/text.h"
#include "platform/xml_guard.h"

#include <tinyxml.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// Files a record search answers per page.
constexpr size_t kFilesPerPage = 20;

using qelm::xmltext::AttrOf;
using qelm::xmltext::ElementOf;

// Escapes the characters that would end a double-quoted attribute or start markup. The apostrophe
// passes through unchanged, so a value escaped here must stand between double quotes, as the
// answers below write it.
std::string XmlEscape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Seconds since midnight of "YYYYmmdd HH:MM:SS"; -1 when malformed.
int SecondsOfDay(const std::string& t)
{
    int h = 0, m = 0, s = 0;
    // The length check keeps the offset 9, where the clock part begins, inside the string. The
    // fields are not range-checked: "99:00:00" gives 356400, so a caller must bound the result
    // itself.
    if (t.size() < 17 || sscanf(t.c_str() + 9, "%2d:%2d:%2d", &h, &m, &s) != 3)
        return -1;
    return h * 3600 + m * 60 + s;
}

// True only for a regular file: a directory of that name, an empty path or a failed stat all give
// false. stat follows symbolic links, so a link to a regular file counts.
bool FileExists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

namespace {

// Filters the device's files by start time and stream, then writes out one page of the matches. An
// absent or empty filter attribute lets every file through. The pointers in the match list refer
// into dev.files, so they are good only as long as dev is left unchanged.
std::string RecordSearchAnswer(const SimDevice& dev, const std::string& request)
{
    const std::string start = AttrOf(request, "StartTime"), end = AttrOf(request, "EndTime");
    const std::string stream = AttrOf(request, "StreamIndex");
    // A missing page reads as 0, the first page, and a negative one is raised to 0, because the
    // cast to size_t below would turn it into a huge index.
    const int page = std::max(0, atoi(AttrOf(request, "Page").c_str()));
    std::vector<const SimRecordFile*> match;
    for (const SimRecordFile& f : dev.files) {
        // Times are compared as text, which follows the clock only while both sides use the same
        // fixed-width "YYYYmmdd HH:MM:SS" form. Only the file's start counts, and both bounds are
        // inclusive.
        if (!start.empty() && f.start < start)
            continue;
        if (!end.empty() && f.start > end)
            continue;
        // The stream is read from the file name: StreamIndex "1" matches a path containing "-1.",
        // such as "cam-1.mp4".
        if (!stream.empty() && f.path.find("-" + stream + ".") == std::string::npos)
            continue;
        match.push_back(&f);
    }
    // FileCount is the number of matches over all pages, not of the entries that follow. With 45
    // matches, page 2 starts at index 40 and lists 5 files; page 3 lists none but still reports
    // 45.
    std::string text = "<RESPONSE_PARAM FileCount=\"" + std::to_string(match.size()) + "\">";
    const size_t first = size_t(page) * kFilesPerPage;
    for (size_t i = first; i < match.size() && i < first + kFilesPerPage; ++i)
        text += "<RECORD_FILE FilePath=\"" + XmlEscape(match[i]->path) + "\" FileLength=\"" +
                std::to_string(match[i]->length) + "\" />";
    return text + "</RESPONSE_PARAM>";
}

// The 1,440-letter minute map of one channel's day ('A' plan, 'B' alarm, 'C' none).
std::string DayMapAnswer(const SimDevice& dev, const std::string& request)
{
    const int channel = atoi(AttrOf(request, "ChannelId").c_str());
    const std::string day = AttrOf(request, "Time");
    std::string map(1440, 'C');
    for (const SimRecordFile& f : dev.files) {
        // The day must be exactly eight characters to match the date part of a start time; with
        // any other length no file matches and the map stays all 'C'.
        if (f.channel != channel || day.size() != 8 || f.start.compare(0, 8, day) != 0)
            continue;
        const int from = SecondsOfDay(f.start);
        if (from < 0)
            continue;
        // A file with zero or negative length still counts as one second, so it marks its minute.
        // The end is cut at midnight: the part running into the next day is not shown on either
        // day's map.
        const int to = std::min(86400, from + std::max(1, f.seconds));
        // The end is exclusive, hence the minus one. A file starting 08:00:30 and lasting 90
        // seconds covers 28830 to 28920, which marks minutes 480 and 481 and leaves 482 alone. 'B'
        // is never overwritten, so the order of overlapping files does not matter.
        for (int m = from / 60; m <= (to - 1) / 60 && m < 1440; ++m)
            if (map[size_t(m)] != 'B')
                map[size_t(m)] = f.kind;
    }
    return "<RESPONSE_PARAM ChannelId=\"" + std::to_string(channel) + "\" Stream=\"" + map + "\" />";
}

} // namespace

namespace qelm::sim {

// A maintenance answer as the device gives it: result and text.
SimAnswer AuxAnswer(const SimDevice& dev, int32_t code, const std::string& request)
{
    // An answer set for this code, for instance through SetAnswer, wins over everything computed
    // below, including the codes that have their own case.
    if (auto it = dev.answers.find(code); it != dev.answers.end())
        return it->second;
    switch (code) {
    case 1012: return {0, "<RESPONSE_PARAM FileSystemVersion=\"" + XmlEscape(dev.version) + "\" />"};
    case 1014: {
        std::string text = "<RESPONSE_PARAM>";
        for (const SimStorage& s : dev.storages)
            text += "<STORAGE DevName=\"" + XmlEscape(s.devName) + "\" Mounted=\"" + std::to_string(s.mounted) +
                    "\" Total=\"" + std::to_string(s.total) + "\" Used=\"" + std::to_string(s.used) +
                    "\" Free=\"" + std::to_string(s.free) + "\" Percent=\"" + std::to_string(s.percent) + "\" />";
        return {0, text + "</RESPONSE_PARAM>"};
    }
    // Both codes only check that the named storage exists: result 0 if it does, -1 if not. The
    // device is const here, so its storage list, Mounted included, stays as it was.
    case 1017:
    case 1018: {
        const std::string name = AttrOf(request, "DevName");
        for (const SimStorage& s : dev.storages)
            if (s.devName == name)
                return {0, {}};
        return {-1, {}};
    }
    case 1021: return {0, RecordSearchAnswer(dev, request)};
    case 3001: return {0, DayMapAnswer(dev, request)};
    // An unknown code succeeds with an empty text, so a caller cannot tell from the result that
    // nothing handled it.
    default: return {0, {}};
    }
}

} // namespace qelm::sim

// ---- DeviceSimulator ----

DeviceSimulator& DeviceSimulator::Instance()
{
    static DeviceSimulator* sim = new DeviceSimulator; // lives past static destruction of controls
    return *sim;
}

// Address and port together identify a device. Adding one that is already there replaces it whole,
// so answers set earlier with SetAnswer are lost unless the new device carries them.
void DeviceSimulator::AddDevice(const SimDevice& device)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_devices.begin(), m_devices.end(), [&](const SimDevice& d) {
            return d.address == device.address && d.port == device.port;
        });
        if (it != m_devices.end())
            *it = device;
        else
            m_devices.push_back(device);
    }
    // The inner block has released m_mutex by now. Notify takes the same non-recursive mutex, so
    // calling it inside the block would deadlock; the other changing methods keep to the same
    // order.
    Notify(device.address, device.port, nullptr);
}

// Returns false, and notifies nobody, when no device has this address and port.
bool DeviceSimulator::RemoveDevice(const std::string& address, int32_t port)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_devices.begin(), m_devices.end(),
                               [&](const SimDevice& d) { return d.address == address && d.port == port; });
        if (it == m_devices.end())
            return false;
        m_devices.erase(it);
    }
    Notify(address, port, nullptr);
    return true;
}

// Hands out a copy made under the lock. The caller can use it freely afterwards, but does not see
// later changes in it and cannot change the simulator through it.
std::optional<SimDevice> DeviceSimulator::Device(const std::string& address, int32_t port) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const SimDevice& d : m_devices)
        if (d.address == address && d.port == port)
            return d;
    return std::nullopt;
}

bool DeviceSimulator::SetOnline(const std::string& address, int32_t port, bool online)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_devices.begin(), m_devices.end(),
                               [&](const SimDevice& d) { return d.address == address && d.port == port; });
        if (it == m_devices.end())
            return false;
        // The flag is not compared with its old value, so setting the same state again still
        // notifies the sessions.
        it->online = online;
    }
    Notify(address, port, nullptr);
    return true;
}

bool DeviceSimulator::SetChannelStates(const std::string& address, int32_t port, const std::string& states)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_devices.begin(), m_devices.end(),
                               [&](const SimDevice& d) { return d.address == address && d.port == port; });
        if (it == m_devices.end())
            return false;
        // The states are stored before the event goes out, so a session that looks the device up
        // on receiving the event finds the new ones.
        it->channelStates = states;
    }
    SimEvent e;
    e.kind = 1;
    e.a = kDevStatusChannelStates;
    e.text = states;
    Inject(address, port, e);
    return true;
}

// Stores the answer for AuxAnswer to find. No session is notified, and an unknown device is passed
// over silently. Copies handed out earlier by Device keep their old answers.
void DeviceSimulator::SetAnswer(const std::string& address, int32_t port, int32_t code, const SimAnswer& answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (SimDevice& d : m_devices)
        if (d.address == address && d.port == port)
            d.answers[code] = answer;
}

void DeviceSimulator::Inject(const std::string& address, int32_t port, const SimEvent& event)
{
    // The event is copied once into a shared constant object that all the sessions receive, so the
    // caller's event may go out of scope at once. Whether the device exists is not checked here.
    Notify(address, port, std::make_shared<const SimEvent>(event));
}

void DeviceSimulator::Clear()
{
    // The keys are collected under the lock because the devices are gone by the time the sessions
    // are told. Attached sessions stay attached, and the found devices vanish without a
    // notification.
    std::vector<std::pair<std::string, int32_t>> gone;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const SimDevice& d : m_devices)
            gone.emplace_back(d.address, d.port);
        m_devices.clear();
        m_found.clear();
    }
    for (auto& [a, p] : gone)
        Notify(a, p, nullptr);
}

void DeviceSimulator::SetFoundDevices(std::vector<SimFoundDevice> found)
{
    // Where the caller left the loaded settings without an address, they are filled from the
    // current ones. UpdateFound replaces an entry as given, so it must bring its own loaded
    // settings along.
    for (SimFoundDevice& f : found)
        if (f.loaded.address.empty())
            f.loaded = {f.dhcp, f.address, f.mask, f.gateway, f.dns1, f.dns2};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_found = std::move(found);
}

std::vector<SimFoundDevice> DeviceSimulator::FoundDevices() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_found;
}

// The index is a position in the list FoundDevices returned. LoadFile only appends, so positions
// survive it, but after SetFoundDevices or Clear an old index may point to another entry or past
// the end, which gives false.
bool DeviceSimulator::UpdateFound(size_t index, const SimFoundDevice& found)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_found.size())
        return false;
    m_found[index] = found;
    return true;
}

void DeviceSimulator::Attach(const std::shared_ptr<ISimSessions>& sessions)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Sessions are held weakly, so the simulator does not keep them alive. Dead entries are
    // dropped only here, when a new one comes; Notify merely skips them. Attaching the same
    // session twice would make it be told twice.
    std::erase_if(m_cores, [](const std::weak_ptr<ISimSessions>& w) { return w.expired(); });
    m_cores.push_back(sessions);
}

// A device changed (event null) or sent an event: each control settles or
// delivers it on the UI thread.
void DeviceSimulator::Notify(const std::string& address, int32_t port, const std::shared_ptr<const SimEvent>& event)
{
    // Strong references are taken under the lock and the calls made after it. This keeps each
    // session alive through its call and lets DeviceChanged call back into the simulator without
    // deadlocking on m_mutex.
    std::vector<std::shared_ptr<ISimSessions>> cores;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& w : m_cores)
            if (std::shared_ptr<ISimSessions> c = w.lock())
                cores.push_back(c);
    }
    for (const auto& core : cores)
        core->DeviceChanged(address, port, event);
}

namespace {

// What one simulator file can make the process hold: devices and found
// devices each, and presets, storages and record files over the whole file.
constexpr size_t kMaxSimRecords = 10000;
constexpr size_t kMaxSimNestedRecords = 100000;

// The file as TinyXML's own loader reads it (line ends become "\n").
bool ReadXmlText(const std::string& path, std::string& text)
{
    std::string data, why;
    if (!qelm::ReadRegularFile(path, data, &why)) {
        PLATFORM_LOG(kLogError, "Device simulator: %s not read: %s", path.c_str(), why.c_str());
        return false;
    }
    text.clear();
    text.reserve(data.size());
    // A CR LF pair and a lone CR both become one LF, so the result is never longer than the
    // reserved size.
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r') {
            text.push_back('\n');
            if (i + 1 < data.size() && data[i + 1] == '\n')
                ++i;
        } else {
            text.push_back(data[i]);
        }
    }
    return true;
}

// The total includes the refused records, which is why the loaders go on counting after the limit
// is reached.
void LogRefused(const std::string& path, const char* what, size_t total, size_t limit)
{
    PLATFORM_LOG(kLogError, "Device simulator: %s: %zu %s records, the first %zu loaded, the rest refused.", path.c_str(),
                 total, what, limit);
}

std::string AttrText(const TiXmlElement* e, const char* name, const char* def = "")
{
    // Attribute gives null for a missing attribute, which std::string must not be built from. An
    // attribute that is present but empty yields the empty text, not the default.
    const char* v = e->Attribute(name);
    return std::string(v ? v : def);
}

long long AttrNumber(const TiXmlElement* e, const char* name, long long def)
{
    const char* v = e->Attribute(name);
    // The default stands in only for a missing attribute. Text that is not a number gives 0, so
    // Online="yes" reads as offline although a missing Online means online.
    return v ? atoll(v) : def;
}

// A <Device> element without its maintenance part (simmaint::Load); nested
// counts its Preset, RecordFile and Storage children over the whole file,
// and those past the limit are left out.
SimDevice DeviceOf(const TiXmlElement* e, size_t& nestedCount)
{
    SimDevice d;
    d.address = AttrText(e, "Address");
    // The default 0 is no valid port, so LoadFile refuses a file with a device that lacks one.
    d.port = int32_t(AttrNumber(e, "Port", 0));
    d.user = AttrText(e, "User");
    d.password = AttrText(e, "Password");
    d.type = int32_t(AttrNumber(e, "Type", 0));
    d.channels = int32_t(AttrNumber(e, "Channels", 1));
    d.channelStates = AttrText(e, "ChannelStates");
    d.version = AttrText(e, "Version", "V1.0.0");
    d.online = AttrNumber(e, "Online", 1) != 0;
    d.talk = AttrNumber(e, "Talk", 1) != 0;
    d.directReplay = AttrNumber(e, "DirectReplay", 1) != 0;
    // Clamped while still a long long, before the narrowing to 32 bits: 5000000 becomes 3600000,
    // and a negative time becomes 0.
    d.uploadMs = int32_t(std::clamp(AttrNumber(e, "UploadMs", 0), 0LL, 3600000LL));
    d.uploadFailAt = int32_t(std::clamp(AttrNumber(e, "UploadFailAt", -1), -1LL, 100LL));
    for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        const std::string ctag = c->Value();
        // The tag test comes first, so only these three kinds raise the count. It runs on from
        // device to device: if the first holds 99,999 such children and the second 3, the second
        // keeps one and the count ends at 100,002 for the log.
        if ((ctag == "Preset" || ctag == "RecordFile" || ctag == "Storage") &&
            ++nestedCount > kMaxSimNestedRecords)
            continue;
        // A Preset without text is counted but not stored, since GetText returns null for it.
        if (ctag == "Preset" && c->GetText())
            d.presets.push_back(c->GetText());
        else if (ctag == "RecordFile") {
            SimRecordFile f;
            f.path = AttrText(c, "Path");
            // A negative length is raised to 0 first; cast to unsigned it would become an enormous
            // file size.
            f.length = uint64_t(std::max(0LL, AttrNumber(c, "Length", 0)));
            f.start = AttrText(c, "Start");
            f.seconds = int32_t(AttrNumber(c, "Seconds", 0));
            f.channel = int32_t(AttrNumber(c, "Channel", 1));
            const std::string kind = AttrText(c, "Kind", "A");
            // Any kind but "B" becomes 'A', which keeps the day map of a loaded device to its
            // three letters.
            f.kind = kind == "B" ? 'B' : 'A';
            f.source = AttrText(c, "Source");
            d.files.push_back(f);
        } else if (ctag == "Storage") {
            SimStorage s;
            s.devName = AttrText(c, "DevName");
            s.mounted = int32_t(AttrNumber(c, "Mounted", 1));
            s.total = AttrNumber(c, "Total", 0);
            s.used = AttrNumber(c, "Used", 0);
            s.free = AttrNumber(c, "Free", 0);
            s.percent = int32_t(AttrNumber(c, "Percent", 0));
            d.storages.push_back(s);
        }
    }
    return d;
}

// A <Found> element: a device the camera search finds.
SimFoundDevice FoundOf(const TiXmlElement* e)
{
    SimFoundDevice f;
    f.serial = AttrText(e, "Serial");
    f.model = AttrText(e, "Model");
    f.user = AttrText(e, "User");
    f.password = AttrText(e, "Password");
    f.status = AttrText(e, "Status");
    f.mac = AttrText(e, "Mac");
    f.address = AttrText(e, "Address");
    f.mask = AttrText(e, "Mask", "255.255.255.0");
    f.gateway = AttrText(e, "Gateway");
    f.dns1 = AttrText(e, "Dns1");
    f.dns2 = AttrText(e, "Dns2");
    f.auth = int32_t(AttrNumber(e, "Auth", 0));
    f.videoPort = int32_t(AttrNumber(e, "VideoPort", 554));
    f.ptzPort = int32_t(AttrNumber(e, "PtzPort", 5000));
    f.webPort = int32_t(AttrNumber(e, "WebPort", 80));
    f.dhcp = int32_t(AttrNumber(e, "Dhcp", 0));
    f.delayMs = int32_t(AttrNumber(e, "Delay", -1));
    f.fail = int32_t(AttrNumber(e, "Fail", 0));
    // Set here because LoadFile appends to m_found directly and so bypasses the filling in
    // SetFoundDevices. The values are positional: both places must follow the field order of the
    // struct.
    f.loaded = {f.dhcp, f.address, f.mask, f.gateway, f.dns1, f.dns2};
    return f;
}

} // namespace

// Loads all or nothing: devices and found devices gather in local lists, and the simulator is
// touched only after the whole file has passed. One device with a bad address or port refuses the
// file, whereas records past a limit are merely left out. What was loaded before stays.
bool DeviceSimulator::LoadFile(const std::string& path, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why + ": " + path;
        return false;
    };
    std::string xml;
    if (!ReadXmlText(path, xml))
        return fail("cannot read");
    // TinyXML trusts UTF-8 lead bytes and recurses once per nesting level:
    // it gets neither malformed text nor a hostile depth.
    if (xml.find('\0') != std::string::npos || !qelm::IsValidUtf8(xml))
        return fail("not UTF-8 text");
    // This has to come before Parse, whose recursion depth follows the nesting of the text.
    if (!qelm::XmlNestingWithin(xml))
        return fail("nested deeper than " + std::to_string(qelm::kMaxXmlNesting) + " levels");
    TiXmlDocument doc;
    doc.Parse(xml.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (doc.Error())
        return fail(doc.ErrorDesc() ? doc.ErrorDesc() : "not XML");
    const TiXmlElement* root = doc.RootElement();
    if (!root || std::string(root->Value()) != "DeviceSim") {
        if (error)
            *error = "root element is not DeviceSim: " + path;
        return false;
    }
    std::vector<SimDevice> devices;
    std::vector<SimFoundDevice> found;
    size_t deviceCount = 0, foundCount = 0, nestedCount = 0;
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const std::string tag = e->Value();
        // Elements past the limit are skipped before being built or checked, so an invalid device
        // among them does not refuse the file. The counter still rises for the log.
        if (tag == "Device" && ++deviceCount > kMaxSimRecords)
            continue;
        if (tag == "Found" && ++foundCount > kMaxSimRecords)
            continue;
        if (tag == "Device") {
            SimDevice d = DeviceOf(e, nestedCount);
            // Adds the maintenance part, which DeviceOf leaves out, to the device just built from
            // the same element.
            simmaint::Load(e, d);
            if (d.address.empty() || d.port <= 0 || d.port > 65535) {
                if (error)
                    *error = "Device without a valid Address and Port: " + path;
                return false;
            }
            devices.push_back(std::move(d));
        } else if (tag == "Found") {
            SimFoundDevice f = FoundOf(e);
            found.push_back(std::move(f));
        }
    }
    if (deviceCount > kMaxSimRecords)
        LogRefused(path, "Device", deviceCount, kMaxSimRecords);
    if (foundCount > kMaxSimRecords)
        LogRefused(path, "Found", foundCount, kMaxSimRecords);
    if (nestedCount > kMaxSimNestedRecords)
        LogRefused(path, "Preset, Storage and RecordFile", nestedCount, kMaxSimNestedRecords);
    // AddDevice locks and notifies for each device, so m_mutex must not be held yet. If the file
    // names an address and port twice, the later entry replaces the earlier one.
    for (const SimDevice& d : devices)
        AddDevice(d);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Found devices are appended without looking for duplicates, so loading the same file twice
    // lists them twice, while its devices are only replaced.
    m_found.insert(m_found.end(), found.begin(), found.end());
    return true;
}

bool DeviceSimulator::LoadDemoFile()
{
    const std::string path = qelm::ProgramDir() + "DeviceSim.xml";
    // A missing file returns false without a log line, unlike one that exists but fails to load.
    if (!FileExists(path))
        return false;
    std::string error;
    if (!LoadFile(path, &error)) {
        PLATFORM_LOG(kLogError, "Device simulator: %s", error.c_str());
        return false;
    }
    PLATFORM_LOG(kLogInfo, "Device simulator: devices loaded from %s", path.c_str());
    return true;
}

// ---- what the simulator's other source files use ----

namespace simdetail {
std::optional<SimDevice> OnlineDevice(ISimSessions& core, int32_t id)
{
    return core.OnlineDevice(id);
}
void PostEvent(const std::shared_ptr<ISimSessions>& core, int32_t id, SimEvent e, int delayMs)
{
    core->PostEvent(id, std::move(e), delayMs);
}
SimEvent TextEvent(int32_t kind, int32_t value, std::string text)
{
    // Only these three fields are set; the rest of the event keeps its defaults.
    SimEvent e;
    e.kind = kind;
    e.a = value;
    e.text = std::move(text);
    return e;
}
} // namespace simdetail

// ---- SimWorkers ----

SimWorkers::SimWorkers(std::shared_ptr<ISimSessions> sessions) : m_core(std::move(sessions)) {}

SimWorkers::~SimWorkers() = default;
