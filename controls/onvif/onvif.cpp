// The OVF_ calls of the ONVIF stand-in: a hand-written ONVIF client (device,
// media, PTZ, network and event services, WS-Discovery).
#include "controls/onvif/onvif.h"

#include "controls/journal.h"
#include "controls/onvif/onvif_client.h"
#include "controls/onvif/onvif_discovery.h"
#include "controls/onvif/onvif_events.h"
#include "controls/onvif/onvif_soap.h"
#include "platform/fixed_field.h"
#include "platform/logsink.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace qelm::onvif;

namespace {

// Turns the OVF_ calls into SOAP exchanges: Make packs address, log-in and body into a SoapCall,
// Call carries it out, and a Parse function reads the reply, which is then copied into the
// caller's fixed-size fields. OVF_GetDevInfo fills the block from which the OVF_PTZ_ calls take
// their address, clock offset and profile token, so it must succeed before them. The background
// search shares its thread and results through g_search. Journal entries carry the user name at
// most, not the password.
constexpr const char* kDevice = "http://www.onvif.org/ver10/device/wsdl/";
// What reading a camera's profiles and stream addresses may take in all.
constexpr int kDevInfoBudgetMs = 8000;
// The operation name is appended directly to these strings to form the SOAP action, so the
// trailing slash has to stay.
constexpr const char* kMedia = "http://www.onvif.org/ver10/media/wsdl/";
constexpr const char* kPtz = "http://www.onvif.org/ver20/ptz/wsdl/";
constexpr const char* kDeviceIo = "http://www.onvif.org/ver10/deviceIO/wsdl/";

// What OVF_GetCapabilities leaves in its 1,556-byte buffer.
struct CapabilitiesBuffer {
    char Device[256];
    char Media[256];
    char Ptz[256];
    char Events[256];
    // Seconds, like ClockOffset in _OVF_DEV_INFO; OVF_SendSerialData takes such an offset as a
    // parameter.
    std::int32_t ClockOffset;
};
// Four 256-byte texts and a 4-byte offset make 1,028 bytes. OVF_GetCapabilities copies just those,
// so the last 528 bytes of the caller's 1,556 stay as they were.
static_assert(sizeof(CapabilitiesBuffer) <= OVF_CAPABILITIES_SIZE);

// Building a std::string from a null pointer is undefined, so optional texts such as user and
// password pass through here and become empty.
std::string Str(const char* s)
{
    return s ? s : "";
}

std::string Num(float v)
{
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

SoapCall Make(const std::string& addr, const char* user, const char* password, const std::string& action,
              std::string body)
{
    SoapCall c;
    c.address = addr;
    c.user = Str(user);
    c.password = Str(password);
    c.action = action;
    c.body = std::move(body);
    // The offset is looked up under this exact address. Callers that aim at a media or PTZ address
    // with an offset already in hand therefore overwrite clockOffset after Make returns.
    if (!KnownClockOffset(addr, &c.clockOffset))
        c.clockOffset = 0;
    return c;
}

// Log-in on the camera's clock: asks for it once per camera.
int DeviceCall(const std::string& addr, const char* user, const char* password, const char* op, std::string body,
               std::string* reply, std::string* fault = nullptr)
{
    SoapCall c = Make(addr, user, password, std::string(kDevice) + op, std::move(body));
    c.fault = fault;
    return Call(c, reply);
}

// Makes sure a clock offset is known, asks for the capabilities and parses them. A refusal is
// retried only if the offset came from the cache; with an offset fetched in this call, the refusal
// stands. A reply that does not parse counts as kCallFailed.
int QueryCapabilities(const char* serviceAddr, const char* user, const char* password, Capabilities* caps,
                      int* clockOffset, bool freshClock)
{
    const std::string addr = Str(serviceAddr);
    int offset = 0;
    // With freshClock set the lookup is skipped and cached is false, which forces the fetch on the
    // next line and also rules out the retry below.
    const bool cached = !freshClock && KnownClockOffset(addr, &offset);
    if (!cached && FetchClockOffset(addr, &offset) == kCallFailed)
        return kCallFailed; // nothing answers there
    std::string reply;
    int rc = DeviceCall(addr, user, password, "GetCapabilities",
                        "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>", &reply);
    if (rc == kCallRefused && cached) {
        // The camera's clock may have moved since: learn it again, once.
        if (FetchClockOffset(addr, &offset) == kCallFailed)
            return kCallFailed;
        // DeviceCall takes no offset; Make looks it up again, so this retry relies on
        // FetchClockOffset having recorded the new value for addr.
        rc = DeviceCall(addr, user, password, "GetCapabilities",
                        "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>", &reply);
    }
    // Handed out even when the camera refused the request, but not when the clock query itself
    // failed.
    if (clockOffset)
        *clockOffset = offset;
    if (rc != kCallOk)
        return rc;
    return ParseCapabilities(reply, caps) ? kCallOk : kCallFailed;
}

// The profile and PTZ service a PTZ call goes to, from the block.
bool PtzTarget(const _OVF_DEV_INFO* info, std::string* addr, std::string* token)
{
    if (!info)
        return false;
    // The length is bounded by the field size, so a text that fills its field without a
    // terminating zero is not read past its end.
    const std::string ptz(info->PtzSerAddr, strnlen(info->PtzSerAddr, sizeof info->PtzSerAddr));
    // The count comes from memory the caller holds, so it is forced into the array's range: -3
    // becomes 0 and 9 becomes 4.
    const int count = std::clamp<int>(info->ProfileCount, 0, OVF_MAX_PROFILES);
    if (ptz.empty() || count <= 0)
        return false;
    const OvfProfileEntry& p = info->Profiles[0];
    *token = std::string(p.Token, strnlen(p.Token, sizeof p.Token));
    *addr = ptz;
    return !token->empty();
}

// Wraps inner in the operation element with the profile token ahead of it, so "Stop" yields
// tptz:Stop holding tptz:ProfileToken and then inner. Only the token is escaped here; inner must
// arrive as finished XML. A block without a PTZ address or first profile token gives kCallFailed
// and nothing is sent.
int PtzCall(const _OVF_DEV_INFO* info, const char* user, const char* password, const char* op,
            const std::string& inner, std::string* reply = nullptr)
{
    std::string addr, token;
    if (!PtzTarget(info, &addr, &token))
        return kCallFailed;
    SoapCall c = Make(addr, user, password, std::string(kPtz) + op,
                      std::string("<tptz:") + op + "><tptz:ProfileToken>" + XmlEscape(token) + "</tptz:ProfileToken>" +
                          inner + "</tptz:" + op + ">");
    // The block carries the offset learned by OVF_GetDevInfo, which replaces whatever Make found
    // under the PTZ address.
    c.clockOffset = info->ClockOffset;
    return Call(c, reply);
}

// The running background search of OVF_StartSearch.
struct Search {
    // Guards found, which the search thread extends while callers count and read it. The stop flag
    // is atomic instead, so it can be polled without the lock.
    std::mutex mutex;
    std::vector<std::string> found;
    std::thread thread;
    std::atomic<bool> stop{false};

    // Destroying a std::thread that is still joinable terminates the program, so a search left
    // running at exit is joined here.
    ~Search() { Stop(); }
    void Stop()
    {
        // The flag must be set before the join, or the loop would never end. Do not call Stop with
        // the mutex held: the thread may be waiting for it in SearchFound, and the join would
        // deadlock. The joinable test makes a stop without a running search harmless.
        stop = true;
        if (thread.joinable())
            thread.join();
    }
} g_search;

// Callback that the background search hands to Probe. Entries are only appended, so an index stays
// valid until the next OVF_StartSearch, and the cap of 1,000 bounds both the memory and the linear
// duplicate check.
void SearchFound(const std::string& addr)
{
    std::lock_guard<std::mutex> lock(g_search.mutex);
    // Repeated probes find the same cameras again: each address is one result.
    if (g_search.found.size() < 1000 &&
        std::find(g_search.found.begin(), g_search.found.end(), addr) == g_search.found.end())
        g_search.found.push_back(addr);
}

// Cameras that missed a probe (or came up later) answer the next one.
constexpr int kSearchRepeatMs = 2000;

} // namespace

void OVF_StartSearch()
{
    qelm::Journal::Call("OVF_StartSearch", {});
    // Ends any earlier search first: assigning to a joinable std::thread terminates the program,
    // and the old thread could still add addresses after the list is cleared.
    g_search.Stop();
    {
        std::lock_guard<std::mutex> lock(g_search.mutex);
        g_search.found.clear();
    }
    // Stop left the flag set, so it has to be cleared before the new thread starts, or its loop
    // would exit at once.
    g_search.stop = false;
    g_search.thread = std::thread([] {
        // One Probe per pass until stopped. If Probe reports failure, the pass is waited out in 40
        // steps of 50 ms, so OVF_StopSearch is held up by about one step and not the full two
        // seconds.
        while (!g_search.stop.load())
            if (Probe(kSearchRepeatMs, nullptr, &g_search.stop, &SearchFound) < 0) {
                // Not sent (refused target): wait out the round before trying again.
                for (int waited = 0; waited < kSearchRepeatMs && !g_search.stop.load(); waited += 50)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
    });
}

// Blocks until the search thread has ended. The results are kept, so OVF_GetSearchCount and
// OVF_GetSearchInfo go on working until the next start clears them.
void OVF_StopSearch()
{
    qelm::Journal::Call("OVF_StopSearch", {});
    g_search.Stop();
}

int OVF_GetSearchCount()
{
    std::lock_guard<std::mutex> lock(g_search.mutex);
    return static_cast<int>(g_search.found.size());
}

// An index below zero or past the end gives an empty text, since there is no return value to
// report it.
void OVF_GetSearchInfo(char out[256], int index)
{
    if (!out)
        return;
    // The lock is held through the copy, because an append on the search thread may move the
    // vector's elements in memory.
    std::lock_guard<std::mutex> lock(g_search.mutex);
    const bool known = index >= 0 && index < static_cast<int>(g_search.found.size());
    qelm::CopyZeroFilled(out, 256, known ? g_search.found[index] : "");
}

// Blocking search with its own result list, independent of g_search. On entry *count is the number
// of 256-byte rows in out, on return the number filled: with room for 16 and 20 cameras found, 16
// are stored and returned.
int OVF_Search(char (*out)[256], int* count)
{
    if (!out || !count || *count <= 0) {
        if (count)
            *count = 0;
        return 0;
    }
    std::vector<std::string> found;
    Probe(SearchWaitMs(), &found, nullptr);
    const int n = std::min(*count, static_cast<int>(found.size()));
    for (int i = 0; i < n; ++i)
        qelm::CopyZeroFilled(out[i], 256, found[i]);
    *count = n;
    qelm::Journal::Call("OVF_Search", {}, n);
    return n;
}

// Finds the service address of the camera with the given IP by probing and comparing each result's
// host with ip as text. The spelling must therefore match exactly, and the first match wins.
int OVF_GetAddrByIP(const char* ip, char out[256])
{
    if (!ip || !*ip || !out)
        return -1;
    // Emptied up front because the journal line below reads out even if no camera matched.
    out[0] = '\0';
    std::vector<std::string> found;
    Probe(SearchWaitMs(), &found, nullptr);
    int rc = -1;
    for (const std::string& a : found) {
        if (HostOf(a) == ip) {
            qelm::CopyZeroFilled(out, 256, a);
            rc = 0;
            break;
        }
    }
    qelm::Journal::Call("OVF_GetAddrByIP", {ip, out}, rc);
    return rc;
}

// Looks up the capabilities with a cached clock offset if there is one. A null out is allowed,
// which leaves a plain check that the camera answers and accepts the log-in.
int OVF_GetCapabilities(const char* serviceAddr, const char* user, const char* password, void* out)
{
    if (!serviceAddr || !*serviceAddr)
        return -1;
    Capabilities caps;
    int offset = 0;
    const int rc = QueryCapabilities(serviceAddr, user, password, &caps, &offset, false);
    if (rc == kCallOk && out) {
        CapabilitiesBuffer b{};
        qelm::CopyZeroFilled(b.Device, sizeof b.Device, caps.device);
        qelm::CopyZeroFilled(b.Media, sizeof b.Media, caps.media);
        qelm::CopyZeroFilled(b.Ptz, sizeof b.Ptz, caps.ptz);
        qelm::CopyZeroFilled(b.Events, sizeof b.Events, caps.events);
        b.ClockOffset = offset;
        // Copied as bytes, since out is an untyped pointer that need not be aligned for the
        // struct.
        std::memcpy(out, &b, sizeof b);
    }
    // A refused log-in keeps its kCallRefused value here, whereas OVF_GetDevInfo translates it to
    // OVF_ERR_LOGIN_REFUSED. Other failures become -1.
    const int result = rc == kCallOk || rc == kCallRefused ? rc : -1;
    qelm::Journal::Call("OVF_GetCapabilities", {serviceAddr, user}, result);
    return result;
}

// Gathers capabilities, then profiles, then one stream address per profile, and fills the block
// the PTZ calls work from.
int OVF_GetDevInfo(const char* serviceAddr, const char* user, const char* password, _OVF_DEV_INFO* info)
{
    if (!serviceAddr || !*serviceAddr || !info)
        return -1;
    // Exits after the argument check go through this, so success and failure both leave a journal
    // line.
    auto result = [&](int rc) {
        qelm::Journal::Call("OVF_GetDevInfo", {serviceAddr, user}, rc);
        return rc;
    };
    // All its exchanges together get one budget: a camera whose answers
    // never come costs this much, not a time-out per profile.
    OperationBudget budget(kDevInfoBudgetMs);
    Capabilities caps;
    int offset = 0;
    // Asks for a fresh clock offset, because the value is stored in the block and later PTZ calls
    // keep using it.
    int rc = QueryCapabilities(serviceAddr, user, password, &caps, &offset, true);
    if (rc != kCallOk)
        return result(rc == kCallRefused ? OVF_ERR_LOGIN_REFUSED : -1);
    // A camera that names no media service is asked at its device address instead.
    const std::string media = caps.media.empty() ? std::string(serviceAddr) : caps.media;
    SoapCall get = Make(media, user, password, std::string(kMedia) + "GetProfiles", "<trt:GetProfiles/>");
    get.clockOffset = offset;
    std::string reply;
    rc = Call(get, &reply);
    std::vector<ProfileInfo> profiles;
    if (rc != kCallOk || !ParseProfiles(reply, &profiles))
        return result(rc == kCallRefused ? OVF_ERR_LOGIN_REFUSED : -1);

    // The result is assembled in a separate block and copied to info at the very end, so a failed
    // call leaves the caller's block unchanged.
    auto block = std::make_unique<_OVF_DEV_INFO>();
    std::memset(block.get(), 0, sizeof *block);
    qelm::CopyZeroFilled(block->DeviceSerAddr, sizeof block->DeviceSerAddr, serviceAddr);
    qelm::CopyZeroFilled(block->MediaSerAddr, sizeof block->MediaSerAddr, media);
    qelm::CopyZeroFilled(block->PtzSerAddr, sizeof block->PtzSerAddr, caps.ptz);
    qelm::CopyZeroFilled(block->EventSerAddr, sizeof block->EventSerAddr, caps.events);
    block->EventSupport = !caps.events.empty() && caps.pullPoint ? 1 : 0;
    block->ClockOffset = offset;
    // The block holds OVF_MAX_PROFILES; a camera may offer more.
    int stored = 0;
    // Only usable profiles take a slot, so the entries have no gaps: if the second of five has an
    // oversized token, slots 0 to 3 can hold the first, third, fourth and fifth. A refused log-in
    // ends the whole call, while other failures skip just that profile.
    for (const ProfileInfo& p : profiles) {
        if (stored >= OVF_MAX_PROFILES)
            break;
        // Tested before each request, so addresses already gathered are still returned when time
        // runs out.
        if (budget.Spent() || CallsCancelled()) {
            PLATFORM_LOG(kLogError, "%s gave %d stream addresses before its time was up", serviceAddr, stored);
            break;
        }
        // The comparison is >= to leave room for the terminating zero: the 64-byte field takes at
        // most 63 characters.
        if (p.token.size() >= sizeof block->Profiles[0].Token)
            continue; // a token that does not fit could not be sent back
        SoapCall uri = Make(media, user, password, std::string(kMedia) + "GetStreamUri",
                            "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
                            "<tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
                                XmlEscape(p.token) + "</trt:ProfileToken></trt:GetStreamUri>");
        uri.clockOffset = offset;
        std::string text;
        rc = Call(uri, &reply);
        if (rc == kCallRefused)
            return result(OVF_ERR_LOGIN_REFUSED);
        if (rc != kCallOk || !ParseStreamUri(reply, &text) || text.size() >= sizeof block->Profiles[0].StreamUri)
            continue;
        OvfProfileEntry& e = block->Profiles[stored++];
        qelm::CopyZeroFilled(e.StreamUri, sizeof e.StreamUri, text);
        qelm::CopyZeroFilled(e.Token, sizeof e.Token, p.token);
        e.Width = p.width;
        e.Height = p.height;
    }
    // Tells two empty outcomes apart: out of time or cancelled with nothing stored is a failure,
    // but a camera that answered without a usable profile is a success with ProfileCount 0.
    if (stored == 0 && (budget.Spent() || CallsCancelled()))
        return result(-1);
    block->ProfileCount = stored;
    std::memcpy(info, block.get(), sizeof *info);
    return result(0);
}

// Checks all arguments, reads the interface token, then sets DNS, gateway and address in that
// order. Steps are not rolled back: if the gateway is rejected, the new DNS server stays set.
int OVF_SetNetworkInterface(const char* serviceAddr, const char* user, const char* password, const char address[256],
                            const char mask[256], const char gateway[256], const char dns[256], char* error,
                            int errorSize)
{
    // Puts the message in the caller's buffer, journals the call and passes rc through, so each
    // failing exit is a single statement.
    auto fail = [&](const std::string& text, int rc) {
        if (error && errorSize > 0)
            qelm::CopyZeroFilled(error, static_cast<std::size_t>(errorSize), text);
        qelm::Journal::Call("OVF_SetNetworkInterface", {serviceAddr, user, address, mask, gateway, dns}, rc);
        return rc;
    };
    if (error && errorSize > 0)
        error[0] = '\0';
    // Address and mask pointers are required. Gateway and DNS are optional, and a null or empty
    // one leaves that setting on the camera alone.
    if (!serviceAddr || !*serviceAddr || !address || !*address || !mask)
        return fail("bad argument", -1);
    const std::string ip(address, strnlen(address, 256)), maskText(mask, strnlen(mask, 256));
    const std::string gw = gateway ? std::string(gateway, strnlen(gateway, 256)) : "";
    const std::string dnsText = dns ? std::string(dns, strnlen(dns, 256)) : "";
    // Mask to prefix length; the ones must be contiguous.
    unsigned a = 0, b = 0, c = 0, d = 0;
    char extra = 0;
    if (std::sscanf(maskText.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 ||
        c > 255 || d > 255)
        return fail("bad network mask", -1);
    const std::uint32_t m = (a << 24) | (b << 16) | (c << 8) | d;
    int prefix = 0;
    while (prefix < 32 && (m & (0x80000000u >> prefix)))
        ++prefix;
    if (prefix == 0 || (prefix < 32 && (m << prefix) != 0))
        return fail("bad network mask", -1);
    const std::string addr(serviceAddr);
    int offset = 0;
    // The value is not used directly; the DeviceCalls below look the offset up by address.
    if (FetchClockOffset(addr, &offset) == kCallFailed)
        return fail("camera unreachable", -1);
    // Runs one changing request and returns an empty string on success or the message for the
    // caller. The caller turns any message into -1, so a log-in refused at this stage shows only
    // in the text.
    auto step = [&](const char* op, const std::string& body) {
        std::string fault;
        const int rc = DeviceCall(addr, user, password, op, body, nullptr, &fault);
        if (rc == kCallRefused)
            return std::string("log-in refused");
        if (rc == kCallFault)
            return std::string(op) + ": " + (fault.empty() ? "refused by the camera" : fault);
        if (rc != kCallOk)
            return std::string(op) + ": no answer";
        return std::string();
    };
    std::string reply;
    std::vector<std::string> tokens;
    // Comes before any change, so a refused log-in or a camera without interfaces is noticed while
    // its settings are still intact.
    int rc = DeviceCall(addr, user, password, "GetNetworkInterfaces", "<tds:GetNetworkInterfaces/>", &reply);
    if (rc == kCallRefused)
        return fail("log-in refused", OVF_ERR_LOGIN_REFUSED);
    if (rc != kCallOk || !ParseNetworkInterfaces(reply, &tokens) || tokens.empty() || tokens[0].empty())
        return fail("GetNetworkInterfaces: no interface", -1);
    // The address last: the camera may leave the old one at once.
    if (!dnsText.empty()) {
        if (std::string e = step("SetDNS", "<tds:SetDNS><tds:FromDHCP>false</tds:FromDHCP><tds:DNSManual>"
                                           "<tt:Type>IPv4</tt:Type><tt:IPv4Address>" +
                                               XmlEscape(dnsText) + "</tt:IPv4Address></tds:DNSManual></tds:SetDNS>");
            !e.empty())
            return fail(e, -1);
    }
    if (!gw.empty()) {
        if (std::string e = step("SetNetworkDefaultGateway",
                                 "<tds:SetNetworkDefaultGateway><tds:IPv4Address>" + XmlEscape(gw) +
                                     "</tds:IPv4Address></tds:SetNetworkDefaultGateway>");
            !e.empty())
            return fail(e, -1);
    }
    // Applies to the first listed interface and turns DHCP off along with setting the manual
    // address. ONVIF takes the mask as a prefix length, hence the conversion above.
    if (std::string e = step("SetNetworkInterfaces",
                             "<tds:SetNetworkInterfaces><tds:InterfaceToken>" + XmlEscape(tokens[0]) +
                                 "</tds:InterfaceToken><tds:NetworkInterface><tt:Enabled>true</tt:Enabled><tt:IPv4>"
                                 "<tt:Enabled>true</tt:Enabled><tt:Manual><tt:Address>" +
                                 XmlEscape(ip) + "</tt:Address><tt:PrefixLength>" + std::to_string(prefix) +
                                 "</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:IPv4>"
                                 "</tds:NetworkInterface></tds:SetNetworkInterfaces>");
        !e.empty())
        return fail(e, -1);
    qelm::Journal::Call("OVF_SetNetworkInterface", {serviceAddr, user, address, mask, gateway, dns}, 0);
    return 0;
}

// The handle from Subscribe is passed on unchanged and is what OVF_UnSetCallBackAlarmInfo needs to
// end the subscription. The last parameter is ignored.
std::int32_t OVF_SetCallBackAlarmInfo(const char* eventAddr, const char* user, const char* password,
                                      OVF_ALARM_CALLBACK callback, int)
{
    const std::int32_t handle = Subscribe(eventAddr, user, password, callback);
    qelm::Journal::Call("OVF_SetCallBackAlarmInfo", {eventAddr, user}, handle);
    return handle;
}

void OVF_UnSetCallBackAlarmInfo(std::int32_t handle)
{
    qelm::Journal::Call("OVF_UnSetCallBackAlarmInfo", {handle});
    // Lets callers pass the 0 of a failed subscription without a check of their own.
    if (handle > 0)
        Unsubscribe(handle);
}

int OVF_PTZ_ContinuousMove(const _OVF_DEV_INFO* info, int direction, float panSpeed, float tiltSpeed,
                           const char* user, const char* password)
{
    // x: +right, y: +up.
    static const int kDir[8][2] = {{0, 1}, {0, -1}, {-1, 0}, {1, 0}, {-1, 1}, {-1, -1}, {1, 1}, {1, -1}};
    int rc = -1;
    // The range test protects the index into kDir; any other direction returns -1 with nothing
    // sent.
    if (direction >= 0 && direction < 8) {
        // Speeds are magnitudes only, and the sign comes from kDir. Direction 4 with speeds 0.5
        // and 2.0 sends x "-0.500" and y "1.000"; a negative speed becomes 0.
        const float pan = std::clamp(panSpeed, 0.0f, 1.0f), tilt = std::clamp(tiltSpeed, 0.0f, 1.0f);
        rc = PtzCall(info, user, password, "ContinuousMove",
                     "<tptz:Velocity><tt:PanTilt x=\"" + Num(pan * kDir[direction][0]) + "\" y=\"" +
                         Num(tilt * kDir[direction][1]) + "\"/></tptz:Velocity>");
    }
    qelm::Journal::Call("OVF_PTZ_ContinuousMove", {direction, panSpeed, tiltSpeed, user}, rc);
    return rc;
}

// Stops pan and tilt only. Zoom is explicitly false, so a zoom in progress goes on until
// OVF_PTZ_StopZoom.
int OVF_PTZ_StopMove(const _OVF_DEV_INFO* info, const char* user, const char* password)
{
    const int rc = PtzCall(info, user, password, "Stop", "<tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>false</tptz:Zoom>");
    qelm::Journal::Call("OVF_PTZ_StopMove", {user}, rc);
    return rc;
}

int OVF_PTZ_Zoom(const _OVF_DEV_INFO* info, int zoom, float speed, const char* user, const char* password)
{
    int rc = -1;
    if (zoom == 8 || zoom == 9) {
        // The zoom code sets the sign: 9 at speed 0.25 sends "-0.250". The request names no pan or
        // tilt velocity.
        const float v = std::clamp(speed, 0.0f, 1.0f) * (zoom == 8 ? 1.0f : -1.0f);
        rc = PtzCall(info, user, password, "ContinuousMove",
                     "<tptz:Velocity><tt:Zoom x=\"" + Num(v) + "\"/></tptz:Velocity>");
    }
    qelm::Journal::Call("OVF_PTZ_Zoom", {zoom, speed, user}, rc);
    return rc;
}

int OVF_PTZ_StopZoom(const _OVF_DEV_INFO* info, const char* user, const char* password)
{
    const int rc = PtzCall(info, user, password, "Stop", "<tptz:PanTilt>false</tptz:PanTilt><tptz:Zoom>true</tptz:Zoom>");
    qelm::Journal::Call("OVF_PTZ_StopZoom", {user}, rc);
    return rc;
}

// Takes a token as listed by OVF_PTZ_GetPresets. At most OVF_PRESET_SIZE bytes are read, so a full
// field without a terminating zero is acceptable; a null or empty token returns -1 unsent.
int OVF_PTZ_GotoPreset(const _OVF_DEV_INFO* info, const char* user, const char* password, const char* token)
{
    int rc = -1;
    if (token && *token)
        rc = PtzCall(info, user, password, "GotoPreset",
                     "<tptz:PresetToken>" + XmlEscape(std::string(token, strnlen(token, OVF_PRESET_SIZE))) +
                         "</tptz:PresetToken>");
    qelm::Journal::Call("OVF_PTZ_GotoPreset", {user, token}, rc);
    return rc;
}

// Same token rules as OVF_PTZ_GotoPreset.
int OVF_PTZ_RemovePreset(const _OVF_DEV_INFO* info, const char* user, const char* password, const char* token)
{
    int rc = -1;
    if (token && *token)
        rc = PtzCall(info, user, password, "RemovePreset",
                     "<tptz:PresetToken>" + XmlEscape(std::string(token, strnlen(token, OVF_PRESET_SIZE))) +
                         "</tptz:PresetToken>");
    qelm::Journal::Call("OVF_PTZ_RemovePreset", {user, token}, rc);
    return rc;
}

// Sends a name without a token, which in ONVIF asks the camera to create a new preset and choose
// the token itself.
int OVF_PTZ_AddPreset(const _OVF_DEV_INFO* info, const char* user, const char* password, const char* name)
{
    int rc = -1;
    if (name && *name) {
        std::string reply, token;
        rc = PtzCall(info, user, password, "SetPreset",
                     "<tptz:PresetName>" + XmlEscape(std::string(name, strnlen(name, OVF_PRESET_SIZE))) +
                         "</tptz:PresetName>",
                     &reply);
        // The new token is parsed only to confirm the preset was made and is then dropped; callers
        // get it from OVF_PTZ_GetPresets.
        if (rc == kCallOk && !ParseSetPreset(reply, &token))
            rc = -1;
    }
    qelm::Journal::Call("OVF_PTZ_AddPreset", {user, name}, rc);
    return rc;
}

int OVF_PTZ_GetPresets(const _OVF_DEV_INFO* info, const char* user, const char* password, char* presets, int* count)
{
    if (!count)
        return -1;
    // The capacity must be read before *count is zeroed on the next line; a negative value counts
    // as no room.
    const int capacity = std::max(*count, 0);
    *count = 0;
    std::string reply;
    std::vector<PresetInfo> list;
    int rc = PtzCall(info, user, password, "GetPresets", "", &reply);
    if (rc == kCallOk && !ParsePresets(reply, &list))
        rc = -1;
    // With a null presets pointer the request is still made, but *count stays 0.
    if (rc == kCallOk && presets) {
        int n = 0;
        for (const PresetInfo& p : list) {
            if (n >= capacity)
                break;
            if (p.token.empty() || p.token.size() >= OVF_PRESET_SIZE)
                continue; // a token that does not fit could not be sent back
            // Rows are packed by stored entries, not list position, so skipped presets leave no
            // holes; the third stored token starts at byte 128.
            qelm::CopyZeroFilled(presets + static_cast<std::size_t>(n) * OVF_PRESET_SIZE, OVF_PRESET_SIZE, p.token);
            ++n;
        }
        *count = n;
    }
    // The journal shows the number of presets on success, while the caller gets the status and
    // reads the number from *count.
    qelm::Journal::Call("OVF_PTZ_GetPresets", {user}, rc == kCallOk ? *count : rc);
    return rc;
}

int OVF_GetSerialPort(const char* serviceAddr, const char* user, const char* password, char ioAddr[256],
                      char token[64])
{
    if (!serviceAddr || !*serviceAddr || !ioAddr || !token)
        return -1;
    Capabilities caps;
    int rc = QueryCapabilities(serviceAddr, user, password, &caps, nullptr, false);
    std::vector<std::string> ports;
    // A camera without a DeviceIO address skips the request with rc still kCallOk and ports empty,
    // which becomes OVF_ERR_NO_SERIAL below, the same as an empty port list.
    if (rc == kCallOk && !caps.deviceIo.empty()) {
        std::string reply;
        SoapCall c = Make(caps.deviceIo, user, password, std::string(kDeviceIo) + "GetSerialPorts",
                          "<tmd:GetSerialPorts/>");
        rc = Call(c, &reply);
        if (rc == kCallOk && !ParseSerialPorts(reply, &ports))
            rc = kCallFailed;
    }
    int result = rc == kCallRefused ? OVF_ERR_LOGIN_REFUSED : rc == kCallOk ? 0 : -1;
    if (result == 0 && ports.empty())
        result = OVF_ERR_NO_SERIAL;
    // Both outputs are written only on full success; on any error they keep their old content.
    if (result == 0) {
        qelm::CopyZeroFilled(ioAddr, 256, caps.deviceIo);
        qelm::CopyZeroFilled(token, 64, ports.front());
    }
    qelm::Journal::Call("OVF_GetSerialPort", {serviceAddr, user}, result);
    return result;
}

int OVF_SendSerialData(const char* ioAddr, const char* token, const char* user, const char* password,
                       int clockOffset, const std::uint8_t* data, int length)
{
    if (!ioAddr || !*ioAddr || !token || !*token || !data || length <= 0)
        return -1;
    // The bytes go out as Base64 because XML text cannot carry arbitrary binary values. PT0S is a
    // duration of zero seconds.
    SoapCall c = Make(ioAddr, user, password, std::string(kDeviceIo) + "SendReceiveSerialCommand",
                      "<tmd:SendReceiveSerialCommand><tmd:Token>" + XmlEscape(token) +
                          "</tmd:Token><tmd:SerialData><tmd:Binary>" +
                          Base64Encode(std::string_view(reinterpret_cast<const char*>(data), size_t(length))) +
                          "</tmd:Binary></tmd:SerialData><tmd:TimeOut>PT0S</tmd:TimeOut>"
                          "</tmd:SendReceiveSerialCommand>");
    // This call never queries the camera's clock itself, so the caller's offset replaces the one
    // Make looked up.
    c.clockOffset = clockOffset;
    // Every failure, a refused log-in included, comes back as -1.
    const int result = Call(c, nullptr) == kCallOk ? 0 : -1;
    qelm::Journal::Call("OVF_SendSerialData", {ioAddr, length}, result);
    return result;
}

// A null target is treated as an empty one, which restores the default.
void OVF_SetProbeTarget(const char* hostPort)
{
    SetProbeTarget(Str(hostPort));
}

void OVF_SetSearchWaitMs(int ms)
{
    SetSearchWaitMs(ms);
}

void OVF_SetTimeoutMs(int ms)
{
    SetTimeoutMs(ms);
}
