// SOAP exchanges with log-in (see onvif_client.h).
#include "controls/onvif/onvif_client.h"

#include "controls/onvif/onvif_http.h"
#include "controls/onvif/onvif_soap.h"
#include "platform/random.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

namespace qelm::onvif {

namespace {

// Used by Call for requests whose own timeoutMs is 0 or less. Atomic because event threads read it
// while another thread may be setting it.
std::atomic<int> g_timeoutMs{5000};

std::mutex g_clockMutex;
std::map<std::string, int> g_clockOffsets; // "host:port" -> seconds

// Uses host and port only, so the several service addresses of one camera share one clock entry:
// any path on host "cam" at port 8080 gives "cam:8080". An address that does not parse gives an
// empty key.
std::string ClockKey(const std::string& address)
{
    Url u;
    if (!ParseUrl(address, &u))
        return {};
    return u.host + ":" + std::to_string(u.port);
}

std::string RandomBytes(std::size_t n)
{
    std::string out(n, '\0');
    qelm::RandomBytes(out.data(), n);
    return out;
}

std::string HexText(std::string_view bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Sorts the body of a failed request: no parsable fault is kCallFailed, a fault that
// NotAuthorized() accepts is kCallRefused, any other is kCallFault. *reason is written only when a
// fault was parsed.
int FromFault(const std::string& body, std::string* reason)
{
    SoapFault f;
    if (!ParseFault(body, &f))
        return kCallFailed;
    if (reason)
        *reason = f.reason.empty() ? f.subcode : f.reason;
    return f.NotAuthorized() ? kCallRefused : kCallFault;
}

} // namespace

namespace {

// The program-wide stop. Call hands its address down to HttpPost, so setting it also reaches
// exchanges already waiting on a socket.
std::atomic<bool> g_cancelled{false};
using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoBudget{};
// When this thread's operation budget ends; kNoBudget none. The exchanges
// end at this very point, so the one a budget cut short leaves it spent.
thread_local Clock::time_point t_deadline = kNoBudget;

// When an exchange started now with `timeoutMs` ends: its own time-out or
// the budget's end, whichever comes first.
Clock::time_point ExchangeDeadline(int timeoutMs)
{
    const Clock::time_point own = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 1));
    return t_deadline != kNoBudget ? std::min(own, t_deadline) : own;
}

} // namespace

// Keeps the outer end so that the destructor can put it back; budgets must therefore end in
// reverse order, on the thread that made them. With 4000 ms left outside, an inner budget of 6000
// ms still ends after 4000.
OperationBudget::OperationBudget(int ms) : m_previous(t_deadline)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(std::max(ms, 1));
    // An inner budget never extends an outer one.
    t_deadline = m_previous != kNoBudget ? std::min(m_previous, end) : end;
}

OperationBudget::~OperationBudget()
{
    t_deadline = m_previous;
}

bool OperationBudget::Spent() const
{
    return t_deadline != kNoBudget && Clock::now() >= t_deadline;
}

void CancelCalls()
{
    g_cancelled = true;
}

void ResumeCalls()
{
    g_cancelled = false;
}

bool CallsCancelled()
{
    return g_cancelled.load();
}

int TimeoutMs()
{
    return g_timeoutMs.load();
}

void SetTimeoutMs(int ms)
{
    g_timeoutMs = std::clamp(ms, 50, 120000);
}

std::string HostOf(const std::string& address)
{
    Url u;
    return ParseUrl(address, &u) ? u.host : std::string();
}

bool KnownClockOffset(const std::string& address, int* offset)
{
    const std::string key = ClockKey(address);
    std::lock_guard<std::mutex> lock(g_clockMutex);
    auto it = g_clockOffsets.find(key);
    if (key.empty() || it == g_clockOffsets.end())
        return false;
    if (offset)
        *offset = it->second;
    return true;
}

int FetchClockOffset(const std::string& address, int* offset)
{
    SoapCall c;
    c.address = address;
    c.action = "http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime";
    c.body = "<tds:GetSystemDateAndTime/>";
    std::string reply;
    // Taken before the request, so the time the exchange needs counts into the difference. Own
    // time 1000 and a camera reading of 1060 store 60, which Call later adds to our clock as
    // clockOffset.
    const std::time_t before = std::time(nullptr);
    const int rc = Call(c, &reply);
    if (rc != kCallOk)
        return rc;
    std::time_t camera = 0;
    if (!ParseSystemDateTime(reply, &camera))
        return kCallFailed;
    const long long diff = static_cast<long long>(camera) - static_cast<long long>(before);
    // Brings a far-off camera date into int range before the narrowing cast.
    const int value = static_cast<int>(std::clamp<long long>(diff, -0x7fffffffLL, 0x7fffffffLL));
    {
        std::lock_guard<std::mutex> lock(g_clockMutex);
        // Keeps the map from growing without end. Forgetting an offset costs one more query to
        // that camera.
        if (g_clockOffsets.size() > 4096)
            g_clockOffsets.clear();
        g_clockOffsets[ClockKey(address)] = value;
    }
    if (offset)
        *offset = value;
    return kCallOk;
}

int Call(const SoapCall& call, std::string* reply)
{
    Url url;
    if (!ParseUrl(call.address, &url))
        return kCallFailed;
    // A call that brings its own flag still goes out after CancelCalls; the event thread's goodbye
    // relies on this.
    if (g_cancelled && !call.cancel)
        return kCallFailed;
    const int timeout = call.timeoutMs > 0 ? call.timeoutMs : TimeoutMs();
    if (t_deadline != kNoBudget && Clock::now() >= t_deadline)
        return kCallFailed; // the operation's budget is spent
    // A caller's own stop (an event subscription) or the close of the program.
    const std::atomic<bool>* cancel = call.cancel ? call.cancel : &g_cancelled;
    const std::string contentType = "application/soap+xml; charset=utf-8; action=\"" + call.action + "\"";
    // The token's time is our clock plus the offset, which is the camera's own time, and each call
    // gets 16 new random bytes.
    const std::string security =
        SecurityHeader(call.user, call.password, std::time(nullptr) + call.clockOffset, RandomBytes(16));
    HttpReply r;
    int rc = HttpPost(url, "", contentType, Envelope(security + call.headers, call.body), ExchangeDeadline(timeout),
                      &r, cancel);
    if (rc != kHttpOk)
        return kCallFailed;
    if (r.status == 401) {
        DigestChallenge challenge;
        // Without a user name or a usable challenge there is nothing to answer with, so the 401
        // stands as a refusal.
        if (call.user.empty() || !ParseDigestChallenge(r.wwwAuthenticate, &challenge))
            return kCallRefused;
        // The camera wants HTTP digest instead of (or beside) the token:
        // answer its challenge once.
        const std::string auth = DigestAuthorization(challenge, call.user, call.password, "POST", url.path,
                                                     HexText(RandomBytes(8)), 1);
        HttpReply second;
        // The second try leaves the security header out and carries the HTTP digest alone. It gets
        // a deadline of its own, so both tries together may last twice the time-out unless a
        // budget ends sooner.
        rc = HttpPost(url, "Authorization: " + auth + "\r\n", contentType, Envelope(call.headers, call.body),
                      ExchangeDeadline(timeout), &second, cancel);
        if (rc != kHttpOk)
            return kCallFailed;
        if (second.status == 401)
            return kCallRefused;
        r = std::move(second);
    }
    if (r.status == 200) {
        if (reply)
            *reply = std::move(r.body);
        return kCallOk;
    }
    // Faults come with 400 or 500 (some cameras also refuse with 403).
    const int f = FromFault(r.body, call.fault);
    // A 403 with a readable fault has already been judged by that fault; a bare one counts as a
    // refusal.
    if (f == kCallFailed && r.status == 403)
        return kCallRefused;
    return f;
}

} // namespace qelm::onvif
