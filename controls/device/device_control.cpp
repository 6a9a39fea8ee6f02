// The device control: its sessions and their log-ins, the events to its sink,
// and the routing of each call to the simulator (a device it lists), an ONVIF
// camera's link or the RTSP back end (every other device).
#include "controls/device/device_control.h"

#include "controls/device/device_onvif.h"
#include "controls/device/device_real.h"
#include "controls/device/sim/device_sim.h"
#include "controls/journal.h"
#include "controls/media_params.h"
#include "controls/onvif/onvif_http.h"
#include "platform/logsink.h"
#include "platform/regular_file.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

enum class LoginState { Pending, Online, Lost, Refused, Guarded };

struct Session {
    std::string address;
    int32_t port = 0;
    std::string user, password;
    LoginState state = LoginState::Pending;
    bool nvr = false;  // the device was a recorder when last seen
    int32_t uploadProgress = 0;
    // The upload under way: progress follows the time since its start.
    std::chrono::steady_clock::time_point uploadStart;
    int32_t uploadMs = 0;
    int32_t uploadFailAt = -1;
    // --- real devices ---
    bool simulated = false;  // the simulator answered for the device
    bool real = false;       // handed to the real back end
    std::string streamUrl;   // how a real device is reached (SetStreamUrl)
    std::shared_ptr<qelm::realdev::DeviceLink> link;
    // --- ONVIF cameras ---
    std::string onvifService;  // the device service address (SetOnvifService)
    std::shared_ptr<qelm::onvifdev::OnvifLink> onvif;
    bool timeSync = false;     // SetTimeSync came: hand it on to the link
    int32_t syncEnable = 0, syncDiff = 10, syncInterval = 60;
};

// How the log names a session: the address and port really spoken to, which
// for an ONVIF camera is its device service's, not the registered port.
std::string SessionName(const Session& s)
{
    qelm::onvif::Url url;
    if (!s.onvifService.empty() && qelm::onvif::ParseUrl(s.onvifService, &url))
        return url.host + ":" + std::to_string(url.port);
    return s.address + ":" + std::to_string(s.port);
}

std::string Str(const char* s)
{
    return s ? std::string(s) : std::string();
}

// What a recorder announces of its channels: one digit each, 1 online.
std::string ChannelStates(const SimDevice& d)
{
    if (!d.channelStates.empty())
        return d.channelStates;
    return std::string(size_t(std::clamp(d.channels, 0, 128)), '1');
}

} // namespace

struct DeviceControl::Core : ISimSessions, std::enable_shared_from_this<DeviceControl::Core> {
    DeviceSimulator* sim = nullptr;
    std::recursive_mutex sinkMutex;
    IDeviceControlEvents* sink = nullptr;
    std::mutex mutex;
    std::map<int32_t, Session> sessions;
    // Sessions by the device they speak to: a site's every camera logs in at
    // once, and each answer must not walk every other camera's session.
    std::map<std::pair<std::string, int32_t>, std::set<int32_t>> byDevice;
    std::size_t sessionsRead = 0;
    int32_t nextId = 1;
    // Work for the UI thread gathered from many sessions and run by one
    // deferred call each (a site's thousands of log-ins and answers would
    // otherwise each take a queued call or a timer): log-ins to hand to the
    // real back end, log-ins to answer, real devices' new states.
    std::vector<int32_t> handOversDue, answersDue;
    std::vector<std::pair<int32_t, qelm::realdev::Outcome>> outcomesDue;
    // Links of removed sessions, stopping on their own; joined when the
    // control goes, so that no dispatch call waits for a worker.
    std::vector<std::shared_ptr<qelm::realdev::DeviceLink>> retired;
    std::vector<std::shared_ptr<qelm::onvifdev::OnvifLink>> retiredOnvif;

    // Stops a session's link without waiting; mutex held.
    void Retire(Session& s)
    {
        auto finished = [](const auto& l) { return l->Finished(); };
        if (s.link) {
            s.link->RequestStop();
            retired.erase(std::remove_if(retired.begin(), retired.end(), finished), retired.end());
            retired.push_back(std::move(s.link));
        }
        if (s.onvif) {
            s.onvif->RequestStop();
            retiredOnvif.erase(std::remove_if(retiredOnvif.begin(), retiredOnvif.end(), finished),
                               retiredOnvif.end());
            retiredOnvif.push_back(std::move(s.onvif));
        }
    }

    // Journals and hands an event to the sink; UI thread.
    void Deliver(const SimEvent& e, int32_t id)
    {
        static const char* const kNames[] = {"",
                                             "CAuxPTZEvents::StatusEvent",
                                             "CAuxPTZEvents::PTZResponse",
                                             "CAuxPTZEvents::AUXResponse",
                                             "CAuxPTZEvents::AlarmEvent",
                                             "CAuxPTZEvents::MediaDataRecv",
                                             "CAuxPTZEvents::MediaParamRecv",
                                             "CAuxPTZEvents::NvrReplayEnd",
                                             "CAuxPTZEvents::TimeDownloadProgress"};
        if (e.kind < 1 || e.kind > 8)
            return;
        const int32_t length = int32_t(std::min<size_t>(e.bytes.size(), INT32_MAX));
        switch (e.kind) {
        case 1: case 2: case 3: qelm::Journal::Event(kNames[e.kind], {id, e.a, e.text}); break;
        case 4: qelm::Journal::Event(kNames[4], {id, length}); break;
        case 5: qelm::Journal::Event(kNames[5], {id, length, e.a, e.b}); break;
        case 6: qelm::Journal::Event(kNames[6], {id, e.text, e.a}); break;
        default: qelm::Journal::Event(kNames[e.kind], {id, e.a, e.b}); break;
        }
        std::lock_guard<std::recursive_mutex> lock(sinkMutex);
        if (!sink)
            return;
        switch (e.kind) {
        case 1: sink->StatusEvent(id, e.a, e.text.c_str()); break;
        case 2: sink->PTZResponse(id, e.a, e.text.c_str()); break;
        case 3: sink->AUXResponse(id, e.a, e.text.c_str()); break;
        case 4: sink->AlarmEvent(id, e.bytes.data(), length); break;
        case 5: {
            const int32_t value = e.a;
            if (e.header.size() == sizeof(MediaFrameHeader)) {
                MediaFrameHeader h;
                std::memcpy(&h, e.header.data(), sizeof h);
                sink->MediaDataRecv(id, e.bytes.data(), length, reinterpret_cast<const int32_t*>(&h), e.b);
            } else {
                sink->MediaDataRecv(id, e.bytes.data(), length, &value, e.b);
            }
            break;
        }
        case 6: sink->MediaParamRecv(id, e.text.c_str(), e.a); break;
        case 7: sink->NvrReplayEnd(id, e.a, e.b); break;
        case 8: sink->TimeDownloadProgress(id, e.a); break;
        default: break;
        }
    }

    // Settles the log-in state of every session with this device against
    // the device as it is now; returns the status events to send.
    std::vector<std::pair<int32_t, SimEvent>> Reconcile(const std::string& address, int32_t port)
    {
        const std::optional<SimDevice> dev = sim->Device(address, port);
        const bool nvr = dev && dev->type == 4;
        std::vector<std::pair<int32_t, SimEvent>> out;
        auto status = [&out](int32_t id, int32_t type, std::string text = {}) {
            SimEvent e;
            e.kind = 1;
            e.a = type;
            e.text = std::move(text);
            out.emplace_back(id, std::move(e));
        };
        std::lock_guard<std::mutex> lock(mutex);
        for (int32_t id : SessionsAt(address, port)) {
            Session& s = sessions.at(id);
            ++sessionsRead;
            if (s.state == LoginState::Refused)
                continue;
            // A device the simulator does not list is a real one; once
            // listed, the simulator answers for it from then on.
            if (!dev && !s.simulated)
                continue;
            if (!s.simulated) {
                s.simulated = true;
                Retire(s);
            }
            LoginState next;
            if (!dev || !dev->online)
                next = LoginState::Lost;
            else if (dev->user != s.user || dev->password != s.password)
                next = LoginState::Refused;
            else
                next = LoginState::Online;
            if (next == s.state)
                continue;
            const bool wasOnline = s.state == LoginState::Online;
            s.state = next;
            if (next == LoginState::Online) {
                status(id, kDevStatusLoggedIn);
                if (nvr) {
                    // A recorder announces its channels and their states.
                    status(id, kDevStatusNvrChannels, std::to_string(dev->channels));
                    status(id, kDevStatusChannelStates, ChannelStates(*dev));
                }
            } else if (next == LoginState::Refused) {
                status(id, kDevStatusRefused);
            } else {
                status(id, wasOnline && s.nvr ? kDevStatusNvrLost : kDevStatusLost);
            }
            if (dev)
                s.nvr = nvr;
        }
        return out;
    }

    std::vector<int32_t> OnlineSessions(const std::string& address, int32_t port)
    {
        std::vector<int32_t> ids;
        std::lock_guard<std::mutex> lock(mutex);
        for (int32_t id : SessionsAt(address, port)) {
            ++sessionsRead;
            if (sessions.at(id).state == LoginState::Online)
                ids.push_back(id);
        }
        return ids;
    }

    // The ids of the sessions with one device; mutex held.
    std::vector<int32_t> SessionsAt(const std::string& address, int32_t port) const
    {
        auto it = byDevice.find({address, port});
        if (it == byDevice.end())
            return {};
        return {it->second.begin(), it->second.end()};
    }

    // mutex held, for both.
    void AddSession(int32_t id, Session s)
    {
        byDevice[{s.address, s.port}].insert(id);
        sessions[id] = std::move(s);
    }
    void EraseSession(std::map<int32_t, Session>::iterator it)
    {
        auto at = byDevice.find({it->second.address, it->second.port});
        if (at != byDevice.end()) {
            at->second.erase(it->first);
            if (at->second.empty())
                byDevice.erase(at);
        }
        sessions.erase(it);
    }

    // ISimSessions (below the helpers they use).
    std::optional<SimDevice> OnlineDevice(int32_t id) override;
    void PostEvent(int32_t id, SimEvent e, int delayMs) override;
    void DeviceChanged(const std::string& address, int32_t port,
                       const std::shared_ptr<const SimEvent>& event) override;
};

namespace {

using CorePtr = std::shared_ptr<DeviceControl::Core>;

// Runs fn on the UI thread after delayMs, unless the control is gone by then.
// Workers hand in a weak pointer: they never own the control's state.
void RunLater(std::weak_ptr<DeviceControl::Core> weak, int delayMs, std::function<void(DeviceControl::Core&)> fn)
{
    auto run = [weak, fn] {
        if (CorePtr c = weak.lock())
            fn(*c);
    };
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        run();
        return;
    }
    QMetaObject::invokeMethod(
        app,
        [app, delayMs, run] {
            if (delayMs > 0)
                QTimer::singleShot(delayMs, app, run);
            else
                run();
        },
        Qt::QueuedConnection);
}

void PostEvent(const CorePtr& core, int32_t id, SimEvent e, int delayMs = 0)
{
    RunLater(core, delayMs, [id, e = std::move(e)](DeviceControl::Core& c) { c.Deliver(e, id); });
}

// Adds item to the batch that queue points into; the first item of a batch
// schedules the one call that runs it (mutex taken here, not held by callers).
template <class T, class Run>
void Batch(std::weak_ptr<DeviceControl::Core> weak, std::vector<T> DeviceControl::Core::*queue, T item,
           int delayMs, Run run)
{
    CorePtr core = weak.lock();
    if (!core)
        return;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        std::vector<T>& due = (*core).*queue;
        due.push_back(std::move(item));
        if (due.size() > 1)
            return;
    }
    RunLater(core, delayMs, [queue, run](DeviceControl::Core& c) {
        std::vector<T> items;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            items.swap(c.*queue);
        }
        for (T& item : items)
            run(c, item);
    });
}

using simdetail::TextEvent;

SimEvent Status(int32_t type, std::string text = {})
{
    return TextEvent(1, type, std::move(text));
}

// The session's device when the session is logged in.
std::optional<SimDevice> OnlineDevice(DeviceControl::Core& core, int32_t id)
{
    std::string address;
    int32_t port = 0;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        auto it = core.sessions.find(id);
        if (it == core.sessions.end() || it->second.state != LoginState::Online)
            return std::nullopt;
        address = it->second.address;
        port = it->second.port;
    }
    std::optional<SimDevice> dev = core.sim->Device(address, port);
    if (!dev || !dev->online)
        return std::nullopt;
    return dev;
}

} // namespace

std::optional<SimDevice> DeviceControl::Core::OnlineDevice(int32_t id)
{
    return ::OnlineDevice(*this, id);
}

void DeviceControl::Core::PostEvent(int32_t id, SimEvent e, int delayMs)
{
    ::PostEvent(shared_from_this(), id, std::move(e), delayMs);
}

// A listed device changed (event null) or sent an event: the sessions with it
// settle or take it on the UI thread.
void DeviceControl::Core::DeviceChanged(const std::string& address, int32_t port,
                                        const std::shared_ptr<const SimEvent>& event)
{
    RunLater(weak_from_this(), 0, [address, port, event](Core& c) {
        if (!event) {
            for (const auto& [id, e] : c.Reconcile(address, port))
                c.Deliver(e, id);
            return;
        }
        for (int32_t id : c.OnlineSessions(address, port))
            c.Deliver(*event, id);
    });
}

// ---- DeviceControl ----

DeviceControl::DeviceControl() : DeviceControl(DeviceSimulator::Instance()) {}

DeviceControl::DeviceControl(DeviceSimulator& sim)
    : m_core(std::make_shared<Core>()), m_sim(std::make_unique<SimWorkers>(m_core))
{
    m_core->sim = &sim;
    sim.Attach(m_core);
}

DeviceControl::~DeviceControl()
{
    Unadvise(); // queued events find the control gone and are dropped
}

void DeviceControl::Advise(IDeviceControlEvents* sink)
{
    std::lock_guard<std::recursive_mutex> lock(m_core->sinkMutex);
    m_core->sink = sink;
}

void DeviceControl::Unadvise()
{
    std::lock_guard<std::recursive_mutex> lock(m_core->sinkMutex);
    m_core->sink = nullptr;
}

namespace {

bool SessionOf(DeviceControl::Core& core, int32_t id, std::string* address, int32_t* port)
{
    std::lock_guard<std::mutex> lock(core.mutex);
    auto it = core.sessions.find(id);
    if (it == core.sessions.end())
        return false;
    *address = it->second.address;
    *port = it->second.port;
    return true;
}

bool Known(DeviceControl::Core& core, int32_t id)
{
    std::lock_guard<std::mutex> lock(core.mutex);
    return core.sessions.count(id) != 0;
}

// A real session's new state, on the UI thread: the status event the
// simulator would send for the same change.
void ApplyReal(DeviceControl::Core& core, int32_t id, const qelm::realdev::Outcome& o)
{
    using qelm::realdev::LinkState;
    struct Mapping {
        LinkState link;
        LoginState login;
        DeviceStatusType status;
    };
    static constexpr Mapping kMappings[] = {
        {LinkState::Online, LoginState::Online, kDevStatusLoggedIn},
        {LinkState::Refused, LoginState::Refused, kDevStatusRefused},
        {LinkState::Lost, LoginState::Lost, kDevStatusLost},
        {LinkState::Guarded, LoginState::Guarded, kDevStatusGuarded},
    };
    const Mapping* m = &kMappings[2];
    for (const Mapping& row : kMappings)
        if (row.link == o.state)
            m = &row;
    std::string name;
    const LoginState next = m->login;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        auto it = core.sessions.find(id);
        if (it == core.sessions.end() || it->second.simulated || it->second.state == next)
            return;
        it->second.state = next;
        name = SessionName(it->second);
    }
    if (next == LoginState::Online)
        PLATFORM_LOG(kLogInfo, "Device control: %s logged in.", name.c_str());
    else
        PLATFORM_LOG(kLogWarning, "Device control: %s %s: %s", name.c_str(),
                     next == LoginState::Refused   ? "refused the log-in"
                     : next == LoginState::Guarded ? "is not contacted"
                                                   : "is not reachable",
                     o.reason.c_str());
    core.Deliver(Status(m->status), id);
}

// An ONVIF camera: logged in, watched and steered over its device service;
// core mutex held.
void StartOnvif(const CorePtr& core, int32_t id, Session& s)
{
    std::weak_ptr<DeviceControl::Core> weak = core;
    auto report = [weak, id](const qelm::realdev::Outcome& o) {
        RunLater(weak, 0, [id, o](DeviceControl::Core& c) { ApplyReal(c, id, o); });
    };
    auto answer = [weak, id](int32_t kind, int32_t code, const std::string& text) {
        RunLater(weak, 0, [id, kind, code, text](DeviceControl::Core& c) { c.Deliver(TextEvent(kind, code, text), id); });
    };
    s.onvif = std::make_shared<qelm::onvifdev::OnvifLink>(
        qelm::onvifdev::OnvifAccess{s.onvifService, s.user, s.password}, report, answer);
    if (s.timeSync)
        s.onvif->SetTimeSync(s.syncEnable != 0, s.syncDiff, s.syncInterval);
}

// Hands a session the simulator does not answer for to the real back end;
// UI thread, after the registration code had its chance to give the URL.
void StartReal(const CorePtr& core, int32_t id)
{
    qelm::realdev::DeviceAccess access;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        auto it = core->sessions.find(id);
        if (it == core->sessions.end() || it->second.simulated || it->second.real)
            return;
        Session& s = it->second;
        s.real = true;
        access = {s.streamUrl, s.user, s.password};
        name = SessionName(s);
        if (!s.onvifService.empty()) {
            StartOnvif(core, id, s);
            return;
        }
    }
    if (access.url.empty()) {
        qelm::realdev::LogOnce("no-url " + name, "Device control: " + name +
                                                     " has no RTSP stream to log in with; it stays offline.");
        ApplyReal(*core, id, {qelm::realdev::LinkState::Lost, "no RTSP stream"});
        return;
    }
    std::weak_ptr<DeviceControl::Core> weak = core;
    auto link = std::make_shared<qelm::realdev::DeviceLink>(access, [weak, id](const qelm::realdev::Outcome& o) {
        Batch(weak, &DeviceControl::Core::outcomesDue, std::make_pair(id, o), 0,
              [](DeviceControl::Core& c, const std::pair<int32_t, qelm::realdev::Outcome>& due) {
                  ApplyReal(c, due.first, due.second);
              });
    });
    std::lock_guard<std::mutex> lock(core->mutex);
    auto it = core->sessions.find(id);
    if (it == core->sessions.end()) {
        link->RequestStop();
        core->retired.push_back(std::move(link));
    } else {
        it->second.link = std::move(link);
    }
}

// True when the session is a real device that is logged in; then logs once
// that `what` is beyond what its open protocols offer.
bool RealRefusal(DeviceControl::Core& core, int32_t id, const char* what)
{
    std::string name;
    bool onvif = false;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        auto it = core.sessions.find(id);
        if (it == core.sessions.end() || !it->second.real || it->second.state != LoginState::Online)
            return false;
        name = SessionName(it->second);
        onvif = it->second.onvif != nullptr;
    }
    qelm::realdev::LogOnce(std::string(what) + " " + name, "Device control: " + name + ": " + what +
                                                               (onvif ? " is not offered over ONVIF; refused."
                                                                      : " is not offered over RTSP; refused."));
    return true;
}

// The link of a logged-in ONVIF camera, else null.
std::shared_ptr<qelm::onvifdev::OnvifLink> OnlineOnvif(DeviceControl::Core& core, int32_t id, std::string* name)
{
    std::lock_guard<std::mutex> lock(core.mutex);
    auto it = core.sessions.find(id);
    if (it == core.sessions.end() || !it->second.real || it->second.state != LoginState::Online)
        return nullptr;
    if (name)
        *name = SessionName(it->second);
    return it->second.onvif;
}

int32_t Login(const CorePtr& core, const char* address, int32_t port, const char* user, const char* password)
{
    int32_t id;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        id = core->nextId++;
        Session s;
        s.address = Str(address);
        s.port = port;
        s.user = Str(user);
        s.password = Str(password);
        core->AddSession(id, std::move(s));
    }
    // The answer comes later, as a device's would.
    Batch(core, &DeviceControl::Core::answersDue, id, DeviceControl::kLoginDelayMs,
          [](DeviceControl::Core& c, int32_t due) {
              std::string address;
              int32_t port = 0;
              if (!SessionOf(c, due, &address, &port))
                  return;
              for (const auto& [sid, e] : c.Reconcile(address, port))
                  c.Deliver(e, sid);
          });
    // The registration code gives a real device's stream right after this
    // call, on the same turn of the UI thread; the hand-over comes after.
    std::weak_ptr<DeviceControl::Core> weak = core;
    Batch(core, &DeviceControl::Core::handOversDue, id, 0, [weak](DeviceControl::Core& c, int32_t due) {
        std::string address;
        int32_t port = 0;
        if (!SessionOf(c, due, &address, &port) || c.sim->Device(address, port))
            return;
        if (CorePtr p = weak.lock())
            StartReal(p, due);
    });
    return id;
}

} // namespace

int32_t DeviceControl::AddDevice(const char* address, int32_t port, const char* user, const char* password)
{
    const int32_t id = Login(m_core, address, port, user, password);
    qelm::Journal::Call("CAuxPtzCtrl::AddDevice", {address, port, user, password}, id);
    return id;
}

int32_t DeviceControl::AddDeviceEx(const char* address, uint16_t port, const char* user, const char* password)
{
    const int32_t id = Login(m_core, address, port, user, password);
    qelm::Journal::Call("CAuxPtzCtrl::AddDeviceEx", {address, port, user, password}, id);
    return id;
}

int32_t DeviceControl::SetStreamUrl(int32_t auxPtzId, const char* url)
{
    std::lock_guard<std::mutex> lock(m_core->mutex);
    auto it = m_core->sessions.find(auxPtzId);
    if (it == m_core->sessions.end() || it->second.real)
        return -1;
    it->second.streamUrl = Str(url);
    return 0;
}

int32_t DeviceControl::SetOnvifService(int32_t auxPtzId, const char* serviceAddr)
{
    std::lock_guard<std::mutex> lock(m_core->mutex);
    auto it = m_core->sessions.find(auxPtzId);
    if (it == m_core->sessions.end() || !serviceAddr || !*serviceAddr)
        return -1;
    Session& s = it->second;
    if (!s.real) {
        s.onvifService = serviceAddr;
        return 0;
    }
    // A camera whose service address was found later: its link starts again
    // there. Sessions handed over as RTSP devices stay as they are.
    if (!s.onvif || s.onvifService == serviceAddr)
        return -1;
    m_core->Retire(s);
    s.onvifService = serviceAddr;
    StartOnvif(m_core, auxPtzId, s);
    return 0;
}

bool DeviceControl::IsReal(int32_t auxPtzId) const
{
    std::lock_guard<std::mutex> lock(m_core->mutex);
    auto it = m_core->sessions.find(auxPtzId);
    return it != m_core->sessions.end() && it->second.real;
}

int32_t DeviceControl::DelDevice(int32_t auxPtzId)
{
    int32_t result;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        auto it = m_core->sessions.find(auxPtzId);
        result = it == m_core->sessions.end() ? -1 : 0;
        if (it != m_core->sessions.end()) {
            m_core->Retire(it->second);
            m_core->EraseSession(it);
        }
    }
    qelm::Journal::Call("CAuxPtzCtrl::DelDevice", {auxPtzId}, result);
    return result;
}

int32_t DeviceControl::PtzControl(int32_t auxPtzId, const char* xml)
{
    const std::string text = Str(xml);
    std::string name;
    if (auto onvif = OnlineOnvif(*m_core, auxPtzId, &name)) {
        // Queued for the camera's worker; moves are not answered.
        std::string why;
        const int32_t result = onvif->Ptz(text, &why);
        if (result != 0)
            qelm::realdev::LogOnce("ptz " + why + " " + name, "Device control: " + name + ": PTZ refused: " + why);
        qelm::Journal::Call("CAuxPtzCtrl::PtzControl", {auxPtzId, text}, result);
        return result;
    }
    const std::optional<SimDevice> dev = OnlineDevice(*m_core, auxPtzId);
    const int32_t result = dev ? 0 : -1;
    RealRefusal(*m_core, auxPtzId, "PTZ");
    qelm::Journal::Call("CAuxPtzCtrl::PtzControl", {auxPtzId, text}, result);
    if (!dev)
        return result;
    // The device keeps its PTZ state (controls/device/sim/device_sim_ptz.cpp).
    SimDevice d = *dev;
    const std::string answer = qelm::sim::ApplyPtzCommand(d, text);
    m_core->sim->AddDevice(d);
    if (!answer.empty())
        PostEvent(m_core, auxPtzId, TextEvent(2, 0, answer));
    return result;
}

int32_t DeviceControl::Speak(int32_t auxPtzId, int32_t on)
{
    const std::optional<SimDevice> dev = OnlineDevice(*m_core, auxPtzId);
    const bool known = Known(*m_core, auxPtzId);
    const int32_t result = known ? 0 : -1;
    if (on)
        RealRefusal(*m_core, auxPtzId, "talk");
    qelm::Journal::Call("CAuxPtzCtrl::Speak", {auxPtzId, on}, result);
    if (known) {
        const int32_t type = !on ? kDevStatusTalkStopped : dev && dev->talk ? kDevStatusTalkOk : kDevStatusTalkFailed;
        PostEvent(m_core, auxPtzId, Status(type));
    }
    return result;
}

int32_t DeviceControl::UploadFile(int32_t auxPtzId, int32_t kind, const char* localPath)
{
    const std::optional<SimDevice> dev = OnlineDevice(*m_core, auxPtzId);
    // A file that cannot be read is refused at once.
    const bool readable = dev && qelm::IsRegularFile(Str(localPath)) && std::ifstream(Str(localPath), std::ios::binary).good();
    const int32_t result = !dev ? -1 : readable ? 0 : -2;
    RealRefusal(*m_core, auxPtzId, "file upload");
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        if (auto it = m_core->sessions.find(auxPtzId); it != m_core->sessions.end() && readable) {
            it->second.uploadStart = std::chrono::steady_clock::now();
            it->second.uploadMs = dev->uploadMs;
            it->second.uploadFailAt = dev->uploadFailAt;
            it->second.uploadProgress = dev->uploadMs > 0 ? 0 : 100;
            if (dev->uploadFailAt >= 0 && it->second.uploadProgress >= dev->uploadFailAt)
                it->second.uploadProgress = -1;
        }
    }
    qelm::Journal::Call("CAuxPtzCtrl::UploadFile", {auxPtzId, kind, localPath}, result);
    if (readable && dev->uploadFailAt < 0)
        simmaint::UploadStarted(m_core, auxPtzId, *dev, kind, Str(localPath));
    return result;
}

int32_t DeviceControl::WriteAUXStringEx(int32_t auxPtzId, const char* msgType, int32_t code, int32_t flag,
                                        const char* xml)
{
    std::string name;
    if (auto onvif = OnlineOnvif(*m_core, auxPtzId, &name); onvif && qelm::onvifdev::IsOnvifMaintenance(code)) {
        // The camera's answer comes as the event, from its worker.
        std::string why;
        const int32_t result = onvif->Maintenance(code, Str(xml), &why);
        qelm::Journal::Call("CAuxPtzCtrl::WriteAUXStringEx", {auxPtzId, msgType, code, flag, xml}, result);
        if (result != 0) {
            qelm::realdev::LogOnce("aux " + why + " " + name,
                                   "Device control: " + name + ": maintenance command refused: " + why);
            PostEvent(m_core, auxPtzId, TextEvent(3, PackAuxCode(-1, code), {}));
            return 0;  // taken, and answered as refused
        }
        return result;
    }
    const std::optional<SimDevice> dev = OnlineDevice(*m_core, auxPtzId);
    if (dev && (code == 5001 || code == 5002)) {
        const int32_t result = m_sim->DecoderCommand(*dev, code, flag, Str(xml));
        qelm::Journal::Call("CAuxPtzCtrl::WriteAUXStringEx", {auxPtzId, msgType, code, flag, xml}, result);
        return result;
    }
    // A logged-in real device has no maintenance channel over RTSP: the
    // request is taken and answered as a device answers one it refuses.
    const bool refused = !dev && RealRefusal(*m_core, auxPtzId, ("maintenance command " + std::to_string(code)).c_str());
    const int32_t result = dev || refused ? 0 : -1;
    qelm::Journal::Call("CAuxPtzCtrl::WriteAUXStringEx", {auxPtzId, msgType, code, flag, xml}, result);
    if (refused)
        PostEvent(m_core, auxPtzId, TextEvent(3, PackAuxCode(-1, code), {}));
    if (!dev)
        return result;
    // Time set and reboot are taken without an answer the client reads, but a
    // device still acknowledges them.
    simmaint::Command(m_core, auxPtzId, *dev, code, Str(xml), qelm::sim::AuxAnswer(*dev, code, Str(xml)));
    return result;
}

int32_t DeviceControl::GetUploadProgress(int32_t auxPtzId)
{
    int32_t result = 0;
    bool failedNow = false;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        if (auto it = m_core->sessions.find(auxPtzId); it != m_core->sessions.end()) {
            Session& s = it->second;
            if (s.uploadProgress >= 0 && s.uploadProgress < 100 && s.uploadMs > 0) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - s.uploadStart)
                                    .count();
                s.uploadProgress = int32_t(std::min<long long>(100, ms * 100 / s.uploadMs));
                if (s.uploadFailAt >= 0 && s.uploadProgress >= s.uploadFailAt) {
                    s.uploadProgress = -1;
                    failedNow = true;
                }
            }
            result = s.uploadProgress;
        }
    }
    qelm::Journal::Call("CAuxPtzCtrl::GetUploadProgress", {auxPtzId}, result);
    if (failedNow)
        PostEvent(m_core, auxPtzId, Status(kDevStatusUploadFailed));
    return result;
}

std::size_t DeviceControl::SessionsRead() const
{
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->sessionsRead;
}

int32_t DeviceControl::CloseAll()
{
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        for (auto& [id, s] : m_core->sessions)
            m_core->Retire(s);
        m_core->sessions.clear();
        m_core->byDevice.clear();
    }
    qelm::Journal::Call("CAuxPtzCtrl::CloseAll", {}, 0);
    return 0;
}

int32_t DeviceControl::CreateIFrame(int32_t auxPtzId, int32_t channel)
{
    qelm::Journal::Call("CAuxPtzCtrl::CreateIFrame", {auxPtzId, channel}, 0);
    return 0;
}

int32_t DeviceControl::StartBroadcast(int32_t codec, int32_t sampleRate, int32_t bits, int32_t channels)
{
    qelm::Journal::Call("CAuxPtzCtrl::StartBroadcast", {codec, sampleRate, bits, channels}, 0);
    return 0;
}

int32_t DeviceControl::AddBroadcastDevice(int32_t auxPtzId)
{
    // The device answers a broadcast like a talk start.
    const std::optional<SimDevice> dev = OnlineDevice(*m_core, auxPtzId);
    RealRefusal(*m_core, auxPtzId, "broadcast");
    qelm::Journal::Call("CAuxPtzCtrl::AddBroadcastDevice", {auxPtzId}, 0);
    if (Known(*m_core, auxPtzId))
        PostEvent(m_core, auxPtzId, Status(dev && dev->talk ? kDevStatusTalkOk : kDevStatusTalkFailed));
    return 0;
}

int32_t DeviceControl::StopBroadcast()
{
    qelm::Journal::Call("CAuxPtzCtrl::StopBroadcast", {}, 0);
    return 0;
}

int32_t DeviceControl::SetTimeSync(int32_t auxPtzId, int32_t enable, int32_t allowedDifference, int32_t interval)
{
    int32_t result = 0;
    std::string rtspName;
    {
        // An ONVIF camera keeps its clock through its device service; a
        // camera reached over RTSP alone has no open way to set its clock.
        std::lock_guard<std::mutex> lock(m_core->mutex);
        if (auto it = m_core->sessions.find(auxPtzId); it != m_core->sessions.end()) {
            Session& s = it->second;
            s.timeSync = true;
            s.syncEnable = enable;
            s.syncDiff = allowedDifference;
            s.syncInterval = interval;
            if (s.onvif)
                s.onvif->SetTimeSync(enable != 0, allowedDifference, interval);
            else if (enable && s.real && s.onvifService.empty()) {
                result = -1;
                rtspName = s.address + ":" + std::to_string(s.port);
            }
        }
    }
    if (result != 0)
        qelm::realdev::LogOnce("time sync " + rtspName, "Device control: " + rtspName +
                                                            ": time synchronisation is not offered over RTSP; refused.");
    qelm::Journal::Call("CAuxPtzCtrl::SetTimeSync", {auxPtzId, enable, allowedDifference, interval}, result);
    return result;
}

// ---- the simulator's replays, downloads and decoders ----
// A logged-in real device refuses them (logged once per device); the
// simulator answers the rest.

int32_t DeviceControl::DownloadFile(int32_t auxPtzId, int32_t flag, const char* remotePath, const char* localPath)
{
    RealRefusal(*m_core, auxPtzId, "file download");
    return m_sim->DownloadFile(auxPtzId, flag, remotePath, localPath);
}

int32_t DeviceControl::GetDownloadProgress(int32_t auxPtzId)
{
    return m_sim->GetDownloadProgress(auxPtzId);
}

int32_t DeviceControl::StopDownload(int32_t auxPtzId)
{
    return m_sim->StopDownload(auxPtzId);
}

int32_t DeviceControl::DownloadByTime(int32_t auxPtzId, int32_t channel, const char* start, const char* end,
                                      const char* localPath)
{
    RealRefusal(*m_core, auxPtzId, "download by time");
    return m_sim->DownloadByTime(auxPtzId, channel, start, end, localPath);
}

int32_t DeviceControl::StopDownloadByTime(int32_t auxPtzId, int32_t channel)
{
    return m_sim->StopDownloadByTime(auxPtzId, channel);
}

int32_t DeviceControl::StartFileReplay(int32_t auxPtzId, const char* remotePath)
{
    RealRefusal(*m_core, auxPtzId, "replay of a device file");
    return m_sim->StartFileReplay(auxPtzId, remotePath);
}

int32_t DeviceControl::ControlReplay(int32_t auxPtzId, int32_t code, int32_t value)
{
    return m_sim->ControlReplay(auxPtzId, code, value);
}

uint32_t DeviceControl::Dispatch22(int32_t auxPtzId)
{
    qelm::Journal::Call("CAuxPtzCtrl::Dispatch22", {auxPtzId}, 0);
    return 0;
}

uint32_t DeviceControl::Dispatch23(int32_t auxPtzId)
{
    const std::optional<SimDevice> dev = OnlineDevice(*m_core, auxPtzId);
    const uint32_t result = dev && dev->directReplay ? 1 : 0;
    qelm::Journal::Call("CAuxPtzCtrl::Dispatch23", {auxPtzId}, result);
    return result;
}

int32_t DeviceControl::StartNvrReplay(int32_t auxPtzId, int32_t channel, const char* time)
{
    RealRefusal(*m_core, auxPtzId, "replay by time");
    return m_sim->StartNvrReplay(auxPtzId, channel, time);
}

int32_t DeviceControl::ControlNvrReplay(int32_t auxPtzId, int32_t a, int32_t b, int32_t c, const char* time)
{
    return m_sim->ControlNvrReplay(auxPtzId, a, b, c, time);
}
