// The device control's ONVIF back end (see device_onvif.h).
#include "controls/device/device_onvif.h"

#include "controls/onvif/onvif.h"
#include "controls/onvif/onvif_client.h"
#include "controls/onvif/onvif_http.h"
#include "controls/onvif/onvif_soap.h"
#include "controls/xml_text.h"
#include "platform/netguard.h"

#include <algorithm>
#include <condition_variable>
#include <queue>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qelm::onvifdev {

namespace {

using Clock = std::chrono::steady_clock;
// DeviceCall appends the operation's name directly to form the SOAP action, so the closing slash
// has to stay.
constexpr const char* kDeviceNs = "http://www.onvif.org/ver10/device/wsdl/";

using xmltext::AttrOf;
using xmltext::ElementOf;

// The text of the first element with this local name, whatever its prefix.
bool LocalElement(const std::string& xml, const std::string& local, std::string* value)
{
    // Plain text search, not an XML parse: each hit must be shown to be an element's opening tag,
    // and a hit that is not moves the search on by one character.
    for (size_t at = xml.find(local); at != std::string::npos; at = xml.find(local, at + 1)) {
        if (at == 0 || (xml[at - 1] != ':' && xml[at - 1] != '<'))
            continue;
        const size_t lt = xml.rfind('<', at);
        // A closing tag such as </tds:Name> also has ':' before the name, so the nearest '<' to
        // the left tells it apart. The bound check keeps the read of the following character
        // inside the text.
        if (lt == std::string::npos || xml[lt + 1] == '/' || at + local.size() >= xml.size())
            continue;
        // The name must end here, otherwise a search for "Time" would accept "TimeZone".
        const char after = xml[at + local.size()];
        if (after != '>' && after != ' ' && after != '/')
            continue;
        const size_t gt = xml.find('>', at);
        // A self-closed element has no text and counts as not found, which is why HasResponse
        // looks for the "/>" forms itself.
        if (gt == std::string::npos || xml[gt - 1] == '/')
            return false;
        // The value ends at the first closing tag of whatever name. For an element with children
        // it therefore holds markup, so a caller that wants plain text must look for '<' in it.
        const size_t close = xml.find("</", gt);
        if (close == std::string::npos)
            return false;
        *value = xml.substr(gt + 1, close - gt - 1);
        return true;
    }
    return false;
}

// A reply that carries the operation's answer element (a 200 with anything
// else in it is no answer).
bool HasResponse(const std::string& reply, const char* op)
{
    std::string ignored;
    return reply.find("Envelope") != std::string::npos &&
           (reply.find(std::string(op) + "Response/>") != std::string::npos ||
            reply.find(std::string(op) + "Response />") != std::string::npos ||
            LocalElement(reply, std::string(op) + "Response", &ignored));
}

// Maps the text's speed steps 1 to 10 onto 0.1 to 1.0: "7" gives 0.7 and "40" is clamped to 1.0. A
// missing or empty tag gives 0.5, while text that is no number reads as 0 and is clamped to 0.1.
float Speed(const std::string& text, const char* tag)
{
    const std::string v = ElementOf(text, tag);
    if (v.empty())
        return 0.5f;
    const int n = std::clamp(std::atoi(v.c_str()), 1, 10);
    return float(n) / 10.0f;
}

} // namespace

// Turns a panel's PTZ text into one action without touching the camera, so it can run on the
// caller's thread. The action is written only on success; on refusal only the reason is set, if
// the caller asked for one.
bool ParsePtzText(const std::string& text, PtzAction* action, std::string* why)
{
    // The index in this table is the direction number handed to OVF_PTZ_ContinuousMove, so the
    // order must not change. The zoom directions 8 and 9 follow on from it.
    static const char* const kMoves[8] = {"up", "down", "left", "right", "left_up", "left_down", "right_up",
                                          "right_down"};
    const std::string cmd = ElementOf(text, "cmd");
    PtzAction a;
    a.pan = Speed(text, "panspeed");
    a.tilt = Speed(text, "tiltspeed");
    auto refuse = [&](const std::string& reason) {
        if (why)
            *why = reason;
        return false;
    };
    for (int i = 0; i < 8; ++i) {
        if (cmd == kMoves[i]) {
            a.kind = PtzAction::Move;
            a.direction = i;
            *action = a;
            return true;
        }
    }
    if (cmd == "auto") {
        // A continuous pan to the left, ended by the next stop.
        a.kind = PtzAction::Move;
        // Index 2 of kMoves, "left".
        a.direction = 2;
    } else if (cmd == "stop") {
        a.kind = PtzAction::Stop;
    } else if (cmd == "zoomtele" || cmd == "zoomwide") {
        a.kind = PtzAction::Zoom;
        a.direction = cmd == "zoomtele" ? 8 : 9;
    } else if (cmd == "GetPresetList") {
        a.kind = PtzAction::PresetList;
    } else if (cmd == "trans") {
        // The keyboard's bytes in hexadecimal, for the camera's serial port.
        const std::string hex = ElementOf(text, "data");
        // Two digits make one byte, so an odd count is refused along with any other character:
        // "FF01" becomes the two bytes FF and 01, "FF0" is refused.
        if (hex.empty() || hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return refuse("the keyboard's data is not hexadecimal bytes");
        for (size_t i = 0; i < hex.size(); i += 2)
            a.bytes += char(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
        a.kind = PtzAction::Serial;
    } else if (cmd == "callpreset" || cmd == "setpreset" || cmd == "clearpreset") {
        a.preset = ElementOf(text, "preset");
        // One character of OVF_PRESET_SIZE is left for the terminating zero, since the preset list
        // is read back in entries of that size.
        if (a.preset.empty() || a.preset.size() >= OVF_PRESET_SIZE)
            return refuse(cmd + " needs a preset of 1 to " + std::to_string(OVF_PRESET_SIZE - 1) + " characters");
        if (text.find("<r>") != std::string::npos)
            return refuse("timed entries are not offered over ONVIF");
        a.kind = cmd == "callpreset" ? PtzAction::GotoPreset
                 : cmd == "setpreset" ? PtzAction::SetPreset
                                      : PtzAction::RemovePreset;
    } else {
        return refuse("\"" + cmd + "\" has no ONVIF PTZ call");
    }
    *action = a;
    return true;
}

bool IsOnvifMaintenance(int32_t code)
{
    return code == kMaintFactoryReset || code == kMaintSetTime || code == kMaintReboot || code == kMaintVersion;
}

// Reads the Time and TimeZone attributes into UTC. Maintenance calls it to refuse a bad time at
// once, and RunJob calls it again to get the value, so both accept exactly the same texts.
bool ParseTimeSetRequest(const std::string& xml, std::time_t* utc)
{
    const std::string time = AttrOf(xml, "Time"), zone = AttrOf(xml, "TimeZone");
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char extra = 0;
    // The expected form is "20240131 12:30:00", 17 characters. The trailing %c would raise the
    // count to 7 if anything followed the seconds, so exactly 6 means the whole text was used.
    if (time.size() != 17 ||
        std::sscanf(time.c_str(), "%4d%2d%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &extra) != 6)
        return false;
    if (y < 1970 || y > 2100 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return false;
    char* end = nullptr;
    // The zone is given in minutes shifted by 720, so 720 is UTC, 0 is twelve hours behind and
    // 1560 fourteen hours ahead. No zone at all counts as UTC.
    const long bias = zone.empty() ? 720 : std::strtol(zone.c_str(), &end, 10);
    if ((!zone.empty() && (!end || *end)) || bias < 0 || bias > 1560)
        return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // The wall-clock time of the zone, minus the zone's offset.
    *utc = timegm(&tm) - (bias - 720) * 60;
    return true;
}

// Builds the list as a space, the count, and the tokens, each item closed by "^": tokens 1 and 5
// give " 2^1^5^", an empty list " 0^".
std::string PresetListAnswer(const std::vector<std::string>& tokens)
{
    std::string items;
    size_t count = 0;
    for (const std::string& t : tokens) {
        // A token holding a separator would split into false entries, so it is left out. The count
        // is taken after this test and matches the items sent.
        if (t.empty() || t.find_first_of("^#") != std::string::npos)
            continue;
        items += t + "^";
        ++count;
    }
    return " " + std::to_string(count) + "^" + items;
}

bool ParseFirmwareVersion(const std::string& reply, std::string* version)
{
    std::string v;
    // A '<' in the value means the element held child elements instead of plain text. The output
    // is left alone on failure.
    if (!HasResponse(reply, "GetDeviceInformation") || !LocalElement(reply, "FirmwareVersion", &v) || v.empty() ||
        v.size() > 256 || v.find('<') != std::string::npos)
        return false;
    *version = v;
    return true;
}

// ---- OnvifPool ----

// The workers the ONVIF cameras share. An exchange blocks (the ONVIF client
// waits for its answer), so a few threads take turns over the cameras that
// are due instead of a thread per camera; one idle worker is kept in hand so
// that a camera slow to answer holds up nobody while the pool can grow.
class OnvifPool {
public:
    static OnvifPool& Shared()
    {
        // Lives for the process: its workers may be mid-turn when statics go.
        static OnvifPool* pool = new OnvifPool(kMaxWorkers);
        return *pool;
    }

    // Makes the link's entry and its first turn, due at once. That turn may start on a worker
    // before this call returns.
    void Add(OnvifLink* link)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Schedule(link, m_entries[link], Clock::now());
    }
    // Due now: work came, or a stop.
    void Wake(OnvifLink* link)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(link);
        if (it == m_entries.end() || it->second.done)
            return;
        // A link never has two turns at once. A wake during a turn is only noted, and Work then
        // schedules the next turn for now instead of the time Step returned, so work queued late
        // in the turn is not left waiting.
        if (it->second.running)
            it->second.again = true;
        else
            Schedule(link, it->second, Clock::now());
    }
    // Once it returns, no turn of the link runs (unless the caller is that turn).
    void Remove(OnvifLink* link)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A link removed from inside its own turn would wait for itself forever, so that one case
        // skips the wait.
        if (t_current != link)
            m_idle.wait(lock, [&] {
                auto it = m_entries.find(link);
                return it == m_entries.end() || !it->second.running;
            });
        m_entries.erase(link);
    }
    std::size_t Workers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_workers;
    }

private:
    static constexpr std::size_t kMaxWorkers = 32;
    using Clock = std::chrono::steady_clock;
    // A link's scheduling state, guarded by m_mutex. The queue cannot drop a turn from its middle,
    // so a newer turn simply gets a higher seq and the older one is thrown away when it surfaces.
    struct Entry {
        std::uint64_t seq = 0;  // of the newest turn asked for; older ones are void
        bool running = false, again = false, done = false;
    };
    // A request to run a link at a given time. The reversed comparison with std::greater puts the
    // earliest turn on top of the queue.
    struct Turn {
        Clock::time_point when;
        OnvifLink* link;
        std::uint64_t seq;
        bool operator>(const Turn& o) const { return when > o.when; }
    };

    explicit OnvifPool(std::size_t maxWorkers) : m_maxWorkers(maxWorkers) {}

    // m_mutex held.
    void Schedule(OnvifLink* link, Entry& e, Clock::time_point when)
    {
        // The new number voids any turn still queued for this link, even when no new one follows:
        // time_point::max() parks the link until a Wake.
        e.seq = ++m_nextSeq;
        if (when == Clock::time_point::max())
            return;
        m_turns.push({when, link, e.seq});
        // No worker is idle, so try to start one. This also starts the very first worker, when
        // both counts are 0.
        if (m_busy >= m_workers)
            Grow();
        m_wake.notify_one();
    }
    void Grow()
    {
        if (m_workers >= m_maxWorkers)
            return;
        try {
            // The new thread first blocks on m_mutex, which the caller holds, so it cannot see the
            // counts before m_workers is raised. Workers do not exit, which is why they can be
            // detached and the count only grows.
            std::thread([this] { Work(); }).detach();
            ++m_workers;
        } catch (const std::system_error&) {
            // The workers there are take the turns.
        }
    }
    // A worker's endless loop: wait for the earliest turn, run the link's Step without the pool's
    // lock, then schedule the next turn from what Step returned.
    void Work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_turns.empty()) {
                m_wake.wait(lock);
                continue;
            }
            const Turn t = m_turns.top();
            if (t.when > Clock::now()) {
                // Waits on the condition instead of sleeping, so that an earlier turn pushed
                // meanwhile can cut the wait short. The loop then looks at the top of the queue
                // afresh.
                m_wake.wait_until(lock, t.when);
                continue;
            }
            m_turns.pop();
            auto it = m_entries.find(t.link);
            // The turn was overtaken by a newer one, or its link is gone or finished. The pointer
            // is only used as a key up to here, so a removed link is not touched.
            if (it == m_entries.end() || it->second.seq != t.seq || it->second.running || it->second.done)
                continue;
            it->second.running = true;
            it->second.again = false;
            // Keeps a spare worker: with one worker, its first turn raises m_busy to 1 and a
            // second thread is started.
            if (++m_busy >= m_workers)
                Grow();
            // Step blocks on the network and may call Wake through its callbacks, so it must not
            // run under m_mutex.
            lock.unlock();
            t_current = t.link;
            const Clock::time_point next = t.link->Step();
            t_current = nullptr;
            lock.lock();
            --m_busy;
            // Looked up again because the map may have changed during the turn and the link may
            // have removed itself. While the entry exists and the lock is held, Remove cannot
            // return, so t.link is still alive for Finished().
            it = m_entries.find(t.link);
            if (it != m_entries.end()) {
                it->second.running = false;
                if (t.link->Finished())
                    it->second.done = true;
                else
                    Schedule(t.link, it->second, it->second.again ? Clock::now() : next);
            }
            // All waiters are woken because each Remove waits for a different link.
            m_idle.notify_all();
        }
    }

    // The link whose turn this thread is running, null between turns. Remove uses it to recognise
    // a call from within that turn.
    static thread_local OnvifLink* t_current;
    std::mutex m_mutex;
    std::condition_variable m_wake, m_idle;
    std::unordered_map<OnvifLink*, Entry> m_entries;
    std::priority_queue<Turn, std::vector<Turn>, std::greater<Turn>> m_turns;
    std::uint64_t m_nextSeq = 0;
    const std::size_t m_maxWorkers;
    std::size_t m_workers = 0, m_busy = 0;
};

thread_local OnvifLink* OnvifPool::t_current = nullptr;

// The number of threads started so far, not of those busy. The first call creates the pool.
std::size_t OnvifWorkers()
{
    return OnvifPool::Shared().Workers();
}

// ---- OnvifLink ----

OnvifLink::OnvifLink(OnvifAccess access, Report report, Answer answer, Timing timing)
    : m_access(std::move(access)), m_report(std::move(report)), m_answer(std::move(answer)), m_timing(timing),
      m_pool(OnvifPool::Shared())
{
    // Set before Add: from then on a worker may run Step, even while the constructor is still
    // returning.
    m_retryMs = m_timing.retryFirstMs;
    m_pool.Add(this);
}

// Stopping first lets a running exchange see its cancel flag. Remove then waits for the turn to
// end before the members it uses are destroyed.
OnvifLink::~OnvifLink()
{
    RequestStop();
    m_pool.Remove(this);
}

void OnvifLink::RequestStop()
{
    m_stop->store(true);
    m_pool.Wake(this);  // a turn that sees the stop ends the link
}

// Queues a job for the link's next turn, from whatever thread. The link's lock is held while Wake
// takes the pool's, so code holding the pool's lock must not take a link's.
bool OnvifLink::Push(Job job, std::string* why)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_finished->load() || m_stop->load()) {
        if (why)
            *why = "the camera's link has ended";
        return false;
    }
    if (m_jobs.size() >= m_timing.maxQueue) {
        if (why)
            *why = "too many requests wait for the camera";
        return false;
    }
    m_jobs.push_back(std::move(job));
    m_pool.Wake(this);
    return true;
}

// 0 means that the text was understood and queued, not that the camera has moved.
int OnvifLink::Ptz(const std::string& text, std::string* why)
{
    Job job;
    if (!ParsePtzText(text, &job.action, why))
        return -1;
    // Once SendSerial has learned that there is no port, later keyboard data is refused here
    // instead of being queued for nothing.
    if (job.action.kind == PtzAction::Serial) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_serial == SerialPort::Missing) {
            if (why)
                *why = "the camera offers no serial port (DeviceIO) for the keyboard's data";
            return -1;
        }
    }
    return Push(std::move(job), why) ? 0 : -1;
}

// Looks up the camera's serial port on first use and keeps it for later pieces. The address and
// token are used only within turns and need no lock; m_serial does, because Ptz reads it from
// other threads.
void OnvifLink::SendSerial(const std::string& bytes)
{
    SerialPort state;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        state = m_serial;
    }
    if (state == SerialPort::Unknown) {
        char addr[256] = {}, token[64] = {};
        const int rc = OVF_GetSerialPort(m_access.serviceAddr.c_str(), m_access.user.c_str(),
                                         m_access.password.c_str(), addr, token);
        // A failed exchange leaves it unknown: the next piece asks again.
        if (rc == 0) {
            m_serialAddr = addr;
            m_serialToken = token;
            state = SerialPort::Ready;
        } else if (rc == OVF_ERR_NO_SERIAL) {
            state = SerialPort::Missing;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_serial = state;
    }
    if (state == SerialPort::Ready)
        OVF_SendSerialData(m_serialAddr.c_str(), m_serialToken.c_str(), m_access.user.c_str(),
                           m_access.password.c_str(), m_info ? m_info->ClockOffset : 0,
                           reinterpret_cast<const std::uint8_t*>(bytes.data()), int(bytes.size()));
}

int OnvifLink::Maintenance(int32_t code, const std::string& xml, std::string* why)
{
    if (!IsOnvifMaintenance(code)) {
        if (why)
            *why = "maintenance command " + std::to_string(code) + " has no ONVIF call";
        return -1;
    }
    std::time_t utc = 0;
    // The parsed value is dropped: the check is made here so that the caller hears of a bad time
    // now, and the job carries the original text.
    if (code == kMaintSetTime && !ParseTimeSetRequest(xml, &utc)) {
        if (why)
            *why = "the time to set is not a valid time";
        return -1;
    }
    Job job;
    job.ptz = false;
    job.code = code;
    job.xml = xml;
    return Push(std::move(job), why) ? 0 : -1;
}

// Enabling makes a sync due at once instead of after the first interval. The floors are 1 second
// of tolerance and 10 seconds between syncs, and the wake makes the link work out its next turn
// from the new settings.
void OnvifLink::SetTimeSync(bool enable, int allowedSec, int intervalSec)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_syncOn = enable;
    m_syncAllowedSec = std::max(allowedSec, 1);
    m_syncIntervalSec = std::max(intervalSec, 10);
    m_syncDue = enable;
    m_pool.Wake(this);
}

// Sends one signed device service call and returns kCallOk only when the reply holds that
// operation's own response element. The reply is handed out only then, and may be null if the
// caller needs no content.
int OnvifLink::DeviceCall(const char* op, const std::string& body, std::string* reply)
{
    onvif::SoapCall c;
    c.address = m_access.serviceAddr;
    c.user = m_access.user;
    c.password = m_access.password;
    c.action = std::string(kDeviceNs) + op;
    c.body = body;
    c.clockOffset = m_info ? m_info->ClockOffset : 0;
    // The flag that RequestStop sets, so a stop can end the exchange early.
    c.cancel = m_stop.get();
    std::string text;
    const int rc = onvif::Call(c, &text);
    if (rc != onvif::kCallOk)
        return rc;
    if (!HasResponse(text, op))
        return onvif::kCallFailed;
    if (reply)
        *reply = std::move(text);
    return onvif::kCallOk;
}

// Carries out one job within a turn, so m_info and m_zooming need no lock. With answer false a
// maintenance job sends no event; PTZ jobs do not look at it.
void OnvifLink::RunJob(const Job& job, bool answer)
{
    const char* user = m_access.user.c_str();
    const char* password = m_access.password.c_str();
    if (job.ptz) {
        const PtzAction& a = job.action;
        int rc = 0;
        switch (a.kind) {
        case PtzAction::Move:
            m_zooming = false;
            rc = OVF_PTZ_ContinuousMove(m_info.get(), a.direction, a.pan, a.tilt, user, password);
            break;
        case PtzAction::Zoom:
            m_zooming = true;
            // The zoom speed comes from the same panspeed tag as the pan speed.
            rc = OVF_PTZ_Zoom(m_info.get(), a.direction, a.pan, user, password);
            break;
        case PtzAction::Stop:
            // The panel has a single stop text for both kinds of movement. The last Move or Zoom
            // left its mark in m_zooming, which picks the matching call.
            rc = m_zooming ? OVF_PTZ_StopZoom(m_info.get(), user, password)
                           : OVF_PTZ_StopMove(m_info.get(), user, password);
            m_zooming = false;
            break;
        case PtzAction::GotoPreset: rc = OVF_PTZ_GotoPreset(m_info.get(), user, password, a.preset.c_str()); break;
        case PtzAction::SetPreset: rc = OVF_PTZ_AddPreset(m_info.get(), user, password, a.preset.c_str()); break;
        case PtzAction::RemovePreset:
            rc = OVF_PTZ_RemovePreset(m_info.get(), user, password, a.preset.c_str());
            break;
        case PtzAction::Serial: SendSerial(a.bytes); return;
        case PtzAction::PresetList: {
            constexpr int kEntries = 256;
            std::vector<char> buffer(size_t(kEntries) * OVF_PRESET_SIZE, 0);
            // Goes in as the room in the buffer and comes back as the number of presets. It is
            // clamped below so that the loop stays inside the buffer whatever came back.
            int count = kEntries;
            rc = OVF_PTZ_GetPresets(m_info.get(), user, password, buffer.data(), &count);
            std::vector<std::string> tokens;
            count = std::clamp(count, 0, kEntries);
            for (int i = 0; rc == 0 && i < count; ++i) {
                const char* e = buffer.data() + size_t(i) * OVF_PRESET_SIZE;
                // strnlen, because an entry that fills its whole slot has no terminating zero.
                tokens.emplace_back(e, strnlen(e, OVF_PRESET_SIZE));
            }
            // A failed list carries no "^": the panel keeps what it shows.
            if (m_answer)
                m_answer(2, rc == 0 ? 0 : int32_t(0xFF000000u), rc == 0 ? PresetListAnswer(tokens) : std::string());
            return;
        }
        }
        (void)rc;  // moves are not answered, as the panel ignores their results
        return;
    }
    // Failure until a call succeeds, so an unknown code or a time that does not parse is answered
    // as failed.
    int result = -1;
    std::string text;
    switch (job.code) {
    case kMaintVersion: {
        std::string reply, version;
        if (DeviceCall("GetDeviceInformation", "<tds:GetDeviceInformation/>", &reply) == onvif::kCallOk &&
            ParseFirmwareVersion(reply, &version)) {
            result = 0;
            text = "<RESPONSE_PARAM FileSystemVersion=\"" + onvif::XmlEscape(version) + "\" />";
        }
        break;
    }
    case kMaintSetTime: {
        std::time_t utc = 0;
        if (!ParseTimeSetRequest(job.xml, &utc))
            break;
        std::tm tm{};
        gmtime_r(&utc, &tm);
        char body[640];
        std::snprintf(body, sizeof body,
                      "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType>"
                      "<tds:DaylightSavings>false</tds:DaylightSavings><tds:UTCDateTime><tt:Time><tt:Hour>%d"
                      "</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second></tt:Time><tt:Date><tt:Year>%d"
                      "</tt:Year><tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date></tds:UTCDateTime>"
                      "</tds:SetSystemDateAndTime>",
                      tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        if (DeviceCall("SetSystemDateAndTime", body, nullptr) == onvif::kCallOk) {
            result = 0;
            // Log-ins are signed on the camera's clock, which just moved.
            int offset = 0;
            // If the clock cannot be read back, the old offset stays and the time set still counts
            // as done. The next clock check reads it again.
            if (onvif::FetchClockOffset(m_access.serviceAddr, &offset) == onvif::kCallOk)
                m_info->ClockOffset = offset;
        }
        break;
    }
    case kMaintReboot:
        result = DeviceCall("SystemReboot", "<tds:SystemReboot/>", nullptr) == onvif::kCallOk ? 0 : -1;
        break;
    case kMaintFactoryReset:
        // Soft: the camera keeps its network settings, so it can still be reached.
        result = DeviceCall("SetSystemFactoryDefault",
                            "<tds:SetSystemFactoryDefault><tds:FactoryDefault>Soft</tds:FactoryDefault>"
                            "</tds:SetSystemFactoryDefault>",
                            nullptr) == onvif::kCallOk
                     ? 0
                     : -1;
        break;
    default: break;
    }
    // The result goes in the top byte and the code in the lower 24 bits: result -1 with code 5
    // gives 0xFF000005, result 0 gives 0x00000005.
    if (answer && m_answer)
        m_answer(3, int32_t((uint32_t(result) << 24) | (uint32_t(job.code) & 0xFFFFFFu)), text);
}

// Answers waiting jobs as failed so that nobody waits for a camera that is offline. Moves are
// dropped silently, as they have no answer in any case.
void OnvifLink::FailQueued()
{
    std::deque<Job> jobs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken out under the lock and answered without it: an answer handler that queues a new
        // request would otherwise block on the same mutex.
        jobs.swap(m_jobs);
    }
    for (const Job& j : jobs) {
        if (!m_answer)
            continue;
        if (j.ptz && j.action.kind == PtzAction::PresetList)
            m_answer(2, int32_t(0xFF000000u), {});
        else if (!j.ptz)
            m_answer(3, int32_t((0xFFu << 24) | (uint32_t(j.code) & 0xFFFFFFu)), {});
    }
}

// Reports a state only when it differs from the last one, so a camera that stays away through many
// retries is reported once. m_reported lets the first outcome through whatever m_last holds.
void OnvifLink::ReportChange(const realdev::Outcome& o)
{
    if (m_reported && o.state == m_last)
        return;
    m_reported = true;
    m_last = o.state;
    if (m_report)
        m_report(o);
}

// Marks the link as over: Push refuses from now on, and the pool gives it no more turns once this
// one returns.
void OnvifLink::End()
{
    m_finished->store(true);
}

// The checks whose failure no retry can cure, an unreadable address or a host the network guard
// refuses. They run in the first turn, not in the constructor, so the report comes from a worker.
bool OnvifLink::Begin()
{
    onvif::Url url;
    realdev::Outcome permanent;
    if (!onvif::ParseUrl(m_access.serviceAddr, &url))
        permanent.reason = "\"" + m_access.serviceAddr + "\" is not an ONVIF device service address";
    else if (!qelm::NetAllowedHost(url.host.c_str(), "device control")) {
        permanent.reason = "the address is outside the allowed network";
        permanent.state = realdev::LinkState::Guarded;
    }
    if (permanent.reason.empty())
        return true;
    permanent.permanent = true;
    if (m_report)
        m_report(permanent);
    FailQueued();
    End();
    return false;
}

// One turn of the link: ends it on a stop, checks the address once, then serves or logs in.
// Returns when the next turn is due; time_point::max() goes with a link that has ended.
OnvifLink::Clock::time_point OnvifLink::Step()
{
    if (m_stop->load()) {
        End();
        return Clock::time_point::max();
    }
    if (!m_begun) {
        m_begun = true;
        if (!Begin())
            return Clock::time_point::max();
    }
    return m_online ? Serve() : Login();
}

OnvifLink::Clock::time_point OnvifLink::Login()
{
    using realdev::LinkState;
    // Filled apart from m_info and moved there only on success, so a failed attempt leaves the
    // earlier block in place.
    auto block = std::make_unique<::_OVF_DEV_INFO>();
    std::memset(block.get(), 0, sizeof *block);
    const int rc =
        OVF_GetDevInfo(m_access.serviceAddr.c_str(), m_access.user.c_str(), m_access.password.c_str(), block.get());
    // The exchange may have taken long. After a stop its outcome is no longer reported.
    if (m_stop->load()) {
        End();
        return Clock::time_point::max();
    }
    realdev::Outcome o;
    if (rc == 0) {
        o.state = LinkState::Online;
        m_info = std::move(block);
    } else if (rc == OVF_ERR_LOGIN_REFUSED) {
        o.state = LinkState::Refused;
        o.reason = "the camera refused the log-in";
    } else {
        o.reason = "the ONVIF device service did not answer";
    }
    ReportChange(o);
    // A refusal is final for this link: the same user and password are not tried again.
    if (o.state == LinkState::Refused) {
        End();
        return Clock::time_point::max();
    }
    if (o.state != LinkState::Online) {
        // A request pushed while the camera is offline wakes the link and so brings the next
        // attempt forward. If that fails too, the request is answered here.
        FailQueued();
        const auto next = Clock::now() + std::chrono::milliseconds(m_retryMs);
        // Doubles the wait up to the cap: with a first wait of 1000 ms and a cap of 5000 the waits
        // are 1000, 2000, 4000, 5000 and 5000. A successful log-in starts the row again.
        m_retryMs = std::min(m_retryMs * 2, m_timing.retryCapMs);
        return next;
    }
    m_online = true;
    m_zooming = false;
    m_retryMs = m_timing.retryFirstMs;
    m_nextCheck = Clock::now() + std::chrono::milliseconds(m_timing.checkMs);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_syncDue = m_syncOn;  // a camera that comes back is set right at once
    return Clock::now();
}

// An online camera's turn: the next job, else a due clock sync, else a due check.
OnvifLink::Clock::time_point OnvifLink::Serve()
{
    Job job;
    bool haveJob = false, sync = false;
    Clock::time_point wake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_jobs.empty()) {
            // One job per turn, so that a camera with a long queue gives the pool's other cameras
            // their chance in between.
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            haveJob = true;
        } else if (m_syncDue || (m_syncOn && Clock::now() >= m_nextSync)) {
            m_syncDue = false;
            sync = true;
            m_nextSync = Clock::now() + std::chrono::seconds(m_syncIntervalSec);
        }
        // The earlier of the next check and the next sync, worked out under the lock because
        // SetTimeSync changes m_syncOn from other threads.
        wake = m_syncOn ? std::min(m_nextCheck, m_nextSync) : m_nextCheck;
    }
    if (haveJob) {
        // Run without the lock, so Push keeps working while the camera is slow. The next turn is
        // due at once and takes the next job or goes back to waiting.
        RunJob(job);
        return Clock::now();
    }
    if (sync) {
        SyncClock();
        return Clock::now();
    }
    // Woken with nothing to do, for instance when time sync was switched off: just wait on.
    if (Clock::now() < m_nextCheck)
        return wake;
    if (CheckClock()) {
        m_nextCheck = Clock::now() + std::chrono::milliseconds(m_timing.checkMs);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Read again instead of using wake, since the settings may have changed during the
        // exchange and m_nextCheck has moved.
        return m_syncOn ? std::min(m_nextCheck, m_nextSync) : m_nextCheck;
    }
    // A check that fails while the link is being stopped is not reported as a lost camera.
    if (m_stop->load()) {
        End();
        return Clock::time_point::max();
    }
    m_online = false;
    ReportChange({realdev::LinkState::Lost, "the ONVIF device service stopped answering"});
    FailQueued();
    // Logs in again at once; only a failed attempt starts the growing waits.
    return Clock::now();
}

// The clock query needs no log-in: a cheap sign of life that also keeps the
// offset the log-ins are signed with.
bool OnvifLink::CheckClock()
{
    int offset = 0;
    if (onvif::FetchClockOffset(m_access.serviceAddr, &offset) != onvif::kCallOk)
        return false;
    // m_info is set here, because checks run only after a log-in has succeeded.
    m_info->ClockOffset = offset;
    return true;
}

// Measures how far the camera's clock is off and sets it only beyond the tolerance: with 5 seconds
// allowed, an offset of 5 is left and -7 is corrected. If the clock cannot be read, the next sync
// tries again.
void OnvifLink::SyncClock()
{
    int offset = 0, allowed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        allowed = m_syncAllowedSec;
    }
    if (onvif::FetchClockOffset(m_access.serviceAddr, &offset) != onvif::kCallOk)
        return;
    m_info->ClockOffset = offset;
    if (std::abs(offset) <= allowed)
        return;
    Job set;
    set.ptz = false;
    set.code = kMaintSetTime;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The _r form, because several workers may convert times at once and gmtime shares one buffer.
    gmtime_r(&now, &tm);
    char xml[96];
    // Goes through the same request text as a set from the panel. Zone 720 means UTC, so
    // ParseTimeSetRequest returns this very time unshifted.
    std::snprintf(xml, sizeof xml, "<REQUEST_PARAM  Time=\"%04d%02d%02d %02d:%02d:%02d\"  TimeZone=\"720\" />",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    set.xml = xml;
    RunJob(set, false);  // nobody asked: no answer event
}

} // namespace qelm::onvifdev
