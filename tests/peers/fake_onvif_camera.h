// A fake ONVIF camera on 127.0.0.1 for the ONVIF client and supervision
// tests: it checks the WS-Security password digest (against its own clock,
// which may run apart from ours) or HTTP digest, answers the device, media,
// PTZ, network, event and (when asked) DeviceIO serial services, queues
// events for PullMessages, answers
// WS-Discovery probes, and records every request it got. It can be up,
// refusing every log-in, silent (accepts, never answers) or stopped.
#pragma once

#include <md5.h>
#include <sha1.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakeonvif {

// Plays a camera over loopback sockets, with helpers that pick values out of SOAP by string search
// and compute the log-in digests. Start binds a listener and runs an accept thread; a connection
// gets its own thread, which reads one request, records it, waits out a hold, checks the log-in,
// builds the answer and closes. Those threads share the request log, event queue, presets and held
// operation under one mutex, and one condition variable wakes them for a release, a new event or a
// stop. The plain string settings and the callback are read without a lock, so set them before
// Start; the atomic ones may change while it runs. Stop joins the threads but keeps the port
// number, so the next Start comes back at the same place.
inline std::string Base64Decode(const std::string& in)
{
    // Gives -1 for characters outside the alphabet, so the loop steps over '=' padding and line
    // breaks instead of failing.
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int bits = 0, acc = 0;
    for (char c : in) {
        const int v = val(c);
        if (v < 0)
            continue;
        acc = (acc << 6) | v;
        bits += 6;
        // A byte is ready once eight bits are in. For "QUI=", Q (16) and U (20) make 1044 with 12
        // bits, and 1044 >> 4 is 65, 'A'; I (8) then gives 10 bits and the masked value 66, 'B'.
        // The two bits left over are dropped.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// Takes three bytes at a time as a 24-bit number and writes four characters. Where the last group
// is short, the missing bytes count as zero and their characters become '='.
inline std::string Base64Encode(const unsigned char* p, std::size_t n)
{
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        unsigned v = p[i] << 16;
        if (i + 1 < n) v |= p[i + 1] << 8;
        if (i + 2 < n) v |= p[i + 2];
        // The top six bits need no mask because v has at most 24 bits. The single byte 0x41 makes
        // v 0x410000, whose first two groups are both 16, so the result is "QQ==".
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += i + 1 < n ? t[(v >> 6) & 63] : '=';
        out += i + 2 < n ? t[v & 63] : '=';
    }
    return out;
}

// Digest = Base64(SHA-1(nonce + created + password)).
inline std::string WsDigest(const std::string& nonce, const std::string& created, const std::string& password)
{
    SHA1_CTX c;
    SHA1Init(&c);
    // The nonce is raw bytes and may hold zeros, so the hash takes its length from size() and not
    // from a terminator.
    const std::string all = nonce + created + password;
    SHA1Update(&c, reinterpret_cast<const std::uint8_t*>(all.data()), all.size());
    std::uint8_t d[SHA1_DIGEST_LENGTH];
    SHA1Final(d, &c);
    return Base64Encode(d, sizeof d);
}

// Returns the digest as 32 hex digits, the form in which DigestAuthorized hashes it again. The
// buffer size includes the terminator that MD5Data writes.
inline std::string Md5(const std::string& s)
{
    char hex[MD5_DIGEST_STRING_LENGTH];
    MD5Data(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), hex);
    return hex;
}

// Text between <...local> and </...local> (any prefix), "" when absent.
inline std::string Element(const std::string& xml, const std::string& local, std::size_t from = 0)
{
    // A match that is not the name of an opening tag is passed over and the search goes on one
    // character later.
    for (std::size_t at = xml.find(local, from); at != std::string::npos; at = xml.find(local, at + 1)) {
        // The name must start right after '<' or a prefix's ':'. Looking for "Token" thus skips
        // "UsernameToken", where the character before is 'e'. The test for position 0 comes first
        // so that at - 1 stays inside the string.
        if (at == 0 || (xml[at - 1] != ':' && xml[at - 1] != '<'))
            continue;
        // Going back to the '<' tells an opening tag from a closing one, whose next character is
        // '/'.
        const std::size_t open = xml.rfind('<', at);
        if (open == std::string::npos || xml[open + 1] == '/')
            continue;
        const std::size_t gt = xml.find('>', at);
        if (gt == std::string::npos)
            return {};
        // The name must also end here: looking for "Username" meets "UsernameToken" first and has
        // to go on to the real element. The index is in range because a '>' was found further on.
        const char after = xml[at + local.size()];
        if (after != ' ' && after != '>' && after != '/')
            continue;
        // A self-closing element has no text, so it reads the same as an absent one.
        if (xml[gt - 1] == '/')
            return {};
        // The text runs to the next closing tag of whatever name, so this suits elements without
        // children: asking for a in "<a><b>1</b></a>" gives "<b>1". Entities are not decoded.
        const std::size_t close = xml.find("</", gt);
        return close == std::string::npos ? std::string() : xml.substr(gt + 1, close - gt - 1);
    }
    return {};
}

// The local name of the first element inside the Body.
inline std::string BodyOp(const std::string& xml)
{
    // Matches the Body tag under any prefix, provided that '>' follows the name directly.
    std::size_t b = xml.find("Body>");
    if (b == std::string::npos)
        return {};
    const std::size_t lt = xml.find('<', b);
    if (lt == std::string::npos)
        return {};
    // The name ends at a space, '>' or '/', so "<tds:GetProfiles/>" and "<tds:GetProfiles>" both
    // give "GetProfiles" once the prefix is cut off below.
    std::size_t e = lt + 1;
    while (e < xml.size() && xml[e] != ' ' && xml[e] != '>' && xml[e] != '/')
        ++e;
    std::string name = xml.substr(lt + 1, e - lt - 1);
    const std::size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// One request as it was read: the target from the request line, the operation name from BodyOp
// (empty when none was found) and the unparsed body, in which a test can look for anything else.
struct Request {
    std::string path, op, body;
};

// Constructing a camera only registers it; sockets and threads begin with Start and
// StartDiscovery. Its threads hold a pointer to it, so the destructor has to join them before the
// members go.
class Camera {
public:
    // Refusing turns down every operation but GetSystemDateAndTime, even with the right password.
    // Silent records the request and then keeps the connection open without an answer until Stop.
    enum Mode { Up, Refusing, Silent };
    // Decides where Serve looks for the log-in and how it refuses one: a SOAP fault with status
    // 400 for WsSecurity, a 401 with a challenge for HttpDigest.
    enum Auth { WsSecurity, HttpDigest };

    std::string user = "admin", password = "secret";
    // Holds a Mode and can be changed while the camera runs; a request reads it after its hold has
    // ended, not when it arrives.
    std::atomic<int> mode{Up};
    std::atomic<int> auth{WsSecurity};
    std::atomic<int> clockSkew{0}; // seconds the camera's clock is ahead of ours
    // GetProfiles lists this many, with tokens from "Profile_1" upwards.
    std::atomic<int> profiles{2};
    std::atomic<bool> withEvents{true}, withPtz{true};
    // A DeviceIO service with one serial port ("Serial_1") whose
    // SendReceiveSerialCommand data is kept (SerialData).
    std::atomic<bool> withSerial{false};
    std::string firmware = "V2.1.7"; // GetDeviceInformation's FirmwareVersion; set before Start
    // The loopback address it listens on (127.0.0.x), set before Start.
    std::string address = "127.0.0.1";
    // A real RTSP camera behind the profiles ("rtsp://host:port"), set before
    // Start: the first profile streams its "/mpeg4", the others its
    // "/mpeg4cif". Empty: addresses where nothing streams.
    std::string streamBase;
    // Told of each request on its serving thread once it is recorded, before
    // it is answered (so a client that has the answer knows it was told); set
    // before Start.
    std::function<void(const Request&)> onRequest;

    // The list is built during the first camera's construction, so it is destroyed after that
    // camera even when the camera is itself a static object.
    Camera() { Registry().Add(this); }
    ~Camera()
    {
        // Unlisting comes first: afterwards no other camera's discovery thread can reach this one
        // while it shuts down. Remove waits for an answer that is being put together at that
        // moment.
        Registry().Remove(this);
        Stop();
    }

    // Opens the listener and starts the accept thread. After a failed bind or listen it prints the
    // error and returns with no thread running. Call Stop before calling it again, since assigning
    // to a std::thread that is still joinable ends the process.
    void Start()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR allows the same port to be bound again after a Stop while old connections
        // on it are still in TIME_WAIT.
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127)
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(m_port)); // the same port again after a Stop
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 64) != 0) {
            std::perror("fake camera bind");
            return;
        }
        // Reads back the port the system chose when m_port was 0. It stays in m_port, which is how
        // the next Start finds the same one.
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // Cleared before the thread begins; left set by an earlier Stop, it would end AcceptLoop
        // at once.
        m_stop = false;
        m_accept = std::thread([this] { AcceptLoop(); });
    }

    // Closes the port: connects are refused until Start again.
    void Stop()
    {
        {
            // The flag is atomic, yet it is set under the mutex so that a thread which has just
            // tested its wait condition cannot go to sleep after the notify and miss it.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        // The accept thread goes first: once it has ended, no connection thread can be added
        // behind the swap below.
        if (m_accept.joinable())
            m_accept.join();
        // Closed after the join, because AcceptLoop polls this descriptor and the number could
        // otherwise be given to another socket under it.
        if (m_listen >= 0) {
            ::close(m_listen);
            m_listen = -1;
        }
        std::vector<std::thread> conns;
        {
            // The threads are taken out under the lock but joined without it, since a serving
            // thread may need m_mutex to finish its request.
            std::lock_guard<std::mutex> lock(m_mutex);
            conns.swap(m_conns);
        }
        for (auto& t : conns)
            t.join();
        StopDiscovery();
    }

    // 0 until Start has bound a port or SetPort has named one; Stop leaves it unchanged.
    int Port() const { return m_port; }
    // The port Start listens on (0: any free one).
    void SetPort(int port) { m_port = port; }
    std::string Base() const { return "http://" + address + ":" + std::to_string(m_port); }
    std::string DeviceUrl() const { return Base() + "/onvif/device_service"; }

    // Events the next PullMessages returns, in order.
    void QueueMotion(bool on = true)
    {
        Queue("tns1:VideoSource/MotionAlarm", "<tt:SimpleItem Name=\"Source\" Value=\"VideoSource_1\"/>",
              std::string("<tt:SimpleItem Name=\"State\" Value=\"") + (on ? "true" : "false") + "\"/>");
    }
    // The token goes into the XML as it stands, so it must contain nothing that needs escaping.
    void QueueInput(const char* token, bool on = true)
    {
        Queue("tns1:Device/Trigger/DigitalInput",
              std::string("<tt:SimpleItem Name=\"InputToken\" Value=\"") + token + "\"/>",
              std::string("<tt:SimpleItem Name=\"LogicalState\" Value=\"") + (on ? "true" : "false") + "\"/>");
    }

    // Preset tokens the camera keeps now.
    std::vector<std::string> PresetTokens() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& p : m_presets)
            out.push_back(p.first);
        return out;
    }

    // Counts requests as recorded, including those that were refused, are still held or never got
    // an answer; Accepted counts those that passed the log-in.
    int Count(const std::string& op) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(std::count_if(m_requests.begin(), m_requests.end(),
                                              [&](const Request& r) { return r.op == op; }));
    }
    // Requests whose log-in passed, by operation.
    int Accepted(const std::string& op) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(std::count(m_accepted.begin(), m_accepted.end(), op));
    }
    // Returns copies, so the result stays valid while serving threads add more requests or Clear
    // empties the log.
    std::vector<Request> Requests(const std::string& op) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Request> out;
        for (const Request& r : m_requests)
            if (r.op == op)
                out.push_back(r);
        return out;
    }
    // Every request so far, in arrival order.
    // Every byte the serial port got, in order.
    std::string SerialData() const
    {
        // The bytes are kept after base64 decoding, joined across commands, so the boundaries
        // between commands are not visible here.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_serialData;
    }

    std::vector<Request> AllRequests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Held requests of this operation whose client had closed the connection
    // by the time they were released.
    int Abandoned(const std::string& op) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(std::count(m_abandoned.begin(), m_abandoned.end(), op));
    }
    // Requests of this operation wait (after being recorded) until Release.
    void Hold(const std::string& op)
    {
        // One operation is held at a time. A second call replaces the name, and requests waiting
        // under the old name go on at their next wake-up.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = op;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // An empty name means that nothing is held. The notify has to follow, because the
            // waiting requests test the name again only when woken.
            m_hold.clear();
        }
        m_cv.notify_all();
    }

    // Forgets the recorded and accepted requests and nothing else: abandoned requests, queued
    // events, presets and serial data stay.
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.clear();
        m_accepted.clear();
    }

    // WS-Discovery: a UDP responder on 127.0.0.1; answers each Probe with a
    // ProbeMatch naming the device service of every started camera of this
    // process (so one responder serves all cameras of a test).
    std::string StartDiscovery()
    {
        // Returns the "address:port" to send probes to; the port is left at 0 in the bind so that
        // the system picks a free one. Stop ends the responder too, and Start does not bring it
        // back. Don't call it again while the responder runs, as that would assign over a joinable
        // thread.
        m_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_udp, reinterpret_cast<sockaddr*>(&a), &len);
        m_udpStop = false;
        m_udpThread = std::thread([this] { DiscoveryLoop(); });
        return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    int Probes() const { return m_probes.load(); }

private:
    // The cameras of this process, for the shared discovery answer.
    struct CameraList {
        // Guards the list alone and is separate from the cameras' own m_mutex.
        std::mutex mutex;
        std::vector<Camera*> cameras;
        void Add(Camera* c)
        {
            std::lock_guard<std::mutex> lock(mutex);
            cameras.push_back(c);
        }
        void Remove(Camera* c)
        {
            std::lock_guard<std::mutex> lock(mutex);
            cameras.erase(std::remove(cameras.begin(), cameras.end(), c), cameras.end());
        }
        // One ProbeMatch per listening camera, the responder's own first.
        std::string Matches(const Camera* self)
        {
            // Held until the whole answer is built, so a camera being destroyed waits in Remove
            // until its address has been read.
            std::lock_guard<std::mutex> lock(mutex);
            std::vector<const Camera*> order{self};
            for (const Camera* c : cameras)
                if (c != self)
                    order.push_back(c);
            std::string out;
            int n = 0;
            for (const Camera* c : order) {
                // Port 0 marks a camera that has not been given one yet, so it has no address to
                // offer. The responder itself is listed whatever its port.
                if (c != self && c->m_port <= 0)
                    continue;
                // The number counts places in this answer, so the responder is 1 and another
                // camera's number depends on who answers. Two addresses are offered, separated by
                // a space; the camera listens on IPv4 alone, so the first is the one it serves.
                out += "<d:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:" + std::to_string(++n) +
                       "</wsa:Address></wsa:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types>"
                       "<d:XAddrs>" +
                       c->DeviceUrl() + " http://[::1]:" + std::to_string(c->m_port) +
                       "/onvif/device_service</d:XAddrs></d:ProbeMatch>";
            }
            return out;
        }
    };
    // Being a static inside an inline member function, the list is a single object for the whole
    // program, however many source files include this header.
    static CameraList& Registry()
    {
        static CameraList list;
        return list;
    }

    // Wraps the two items in a notification, adds it to the queue and wakes any PullMessages that
    // is waiting. The arguments are inserted as markup without escaping.
    void Queue(const std::string& topic, const std::string& source, const std::string& data)
    {
        char when[32];
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        // The event time is UTC from the real clock and does not follow clockSkew. gmtime_r fills
        // a local tm, so serving threads that convert times do not share a buffer.
        gmtime_r(&t, &tm);
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back("<wsnt:NotificationMessage><wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/"
                           "topicExpression/ConcreteSet\">" +
                           topic + "</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"" + when +
                           "\" PropertyOperation=\"Changed\"><tt:Source>" + source + "</tt:Source><tt:Data>" + data +
                           "</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>");
        m_cv.notify_all();
    }

    // Without a StartDiscovery the thread is not joinable and m_udp is -1, so both steps are
    // skipped. The socket is closed after the join because DiscoveryLoop still polls it until
    // then.
    void StopDiscovery()
    {
        m_udpStop = true;
        if (m_udpThread.joinable())
            m_udpThread.join();
        if (m_udp >= 0) {
            ::close(m_udp);
            m_udp = -1;
        }
    }

    void DiscoveryLoop()
    {
        char buf[65536];
        while (!m_udpStop) {
            pollfd p{m_udp, POLLIN, 0};
            // The timeout limits how long StopDiscovery waits for the loop to see the flag: about
            // 50 ms.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(m_udp, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                continue;
            const std::string probe(buf, static_cast<std::size_t>(n));
            // Other datagrams get no answer and are not counted in Probes.
            if (BodyOp(probe) != "Probe")
                continue;
            // Counted before the reply goes out, so a client that has the reply also finds its
            // probe in the count.
            ++m_probes;
            // Sent back in RelatesTo, which lets the client match the answer to its own probe.
            const std::string id = Element(probe, "MessageID");
            const std::string reply =
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
                "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
                "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><SOAP-ENV:Header><wsa:RelatesTo>" +
                id +
                "</wsa:RelatesTo></SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches>" +
                Registry().Matches(this) + "</d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
            ::sendto(m_udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    void AcceptLoop()
    {
        while (!m_stop) {
            // Polling with a timeout, instead of blocking in accept, lets the loop notice m_stop
            // without a connection coming in.
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            // The thread owns fd and closes it whichever way Serve returns. It may have to wait
            // for m_mutex, which is held here until it is in the list. Finished threads stay in
            // m_conns until Stop joins them.
            m_conns.emplace_back([this, fd] {
                Serve(fd);
                ::close(fd);
            });
        }
    }

    // Collects bytes until the header and the announced body are in. Returns false when the camera
    // stops, the socket fails or the client closes before that; the outputs then don't hold a
    // whole request.
    bool ReadRequest(int fd, std::string* head, std::string* body)
    {
        std::string raw;
        char buf[8192];
        for (;;) {
            const std::size_t end = raw.find("\r\n\r\n");
            if (end != std::string::npos) {
                *head = raw.substr(0, end);
                // Stays 0 without a Content-Length, so the request ends with its header. The 15
                // below is the length of "Content-Length:", and strtoul skips the space after it.
                std::size_t length = 0;
                const std::size_t cl = head->find("Content-Length:");
                if (cl != std::string::npos)
                    length = std::strtoul(head->c_str() + cl + 15, nullptr, 10);
                // With the header ending at 100 and a length of 50, 154 bytes are needed, the 4
                // being the blank line. The search starts over after each recv, so a separator
                // split between two reads is still found.
                if (raw.size() >= end + 4 + length) {
                    *body = raw.substr(end + 4, length);
                    return true;
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (m_stop || ::poll(&p, 1, 50) < 0)
                return false;
            // Also reached when the poll times out, which takes the loop back to look at m_stop.
            if (!(p.revents & POLLIN))
                continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            raw.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Sends one whole answer. The extra text must be complete header lines, each with its own line
    // end, or empty. Connection: close is announced because Serve handles one request per
    // connection.
    static void Send(int fd, const std::string& status, const std::string& extra, const std::string& body)
    {
        const std::string r = "HTTP/1.1 " + status + "\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" +
                              extra + "Content-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < r.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has closed into an error return; without it the SIGPIPE could end the test
            // process.
            const ssize_t n = ::send(fd, r.data() + sent, r.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }

    static std::string Env(const std::string& body)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope "
               "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
               "xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
               "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" "
               "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
               "xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\" xmlns:ter=\"http://www.onvif.org/ver10/error\">\n"
               "<env:Body>" +
               body + "</env:Body></env:Envelope>";
    }

    static std::string NotAuthorized()
    {
        return Env("<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>ter:NotAuthorized"
                   "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">Sender not authorized"
                   "</env:Text></env:Reason></env:Fault>");
    }

    // Recomputes the digest from the Username, Nonce and Created in the SOAP header and compares
    // it with the Password sent. Missing elements come back empty and fail the checks.
    bool WsAuthorized(const std::string& body) const
    {
        const std::string name = Element(body, "Username");
        const std::string digest = Element(body, "Password");
        // The digest covers the decoded nonce, not its base64 text.
        const std::string nonce = Base64Decode(Element(body, "Nonce"));
        const std::string created = Element(body, "Created");
        // 20 is the length of "2026-01-01T00:00:00Z", so a time with fractions of a second is
        // refused.
        if (name != user || digest.empty() || created.size() != 20)
            return false;
        std::tm tm{};
        if (!strptime(created.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm))
            return false;
        const long long c = timegm(&tm);
        // With clockSkew at 3600 and our clock at 12:00:00, Created must lie from 12:59:00 to
        // 13:01:00, both ends included. A client that ignores the camera's clock is thus refused.
        const long long cameraNow = std::time(nullptr) + clockSkew.load();
        if (c < cameraNow - 60 || c > cameraNow + 60)
            return false; // outside the camera's window: a replay or a wrong clock
        return WsDigest(nonce, created, password) == digest;
    }

    // Reads one value from a Digest header; a missing name gives "", which then fails the caller's
    // comparison.
    static std::string Param(const std::string& header, const std::string& name)
    {
        const std::size_t at = header.find(name + "=");
        if (at == std::string::npos)
            return {};
        std::size_t v = at + name.size() + 1;
        // A quoted value runs to the next quote and may contain commas. An unquoted one, such as
        // 00000001 in "nc=00000001, qop=auth", ends at a comma, a space or the end of the text.
        if (header[v] == '"') {
            const std::size_t e = header.find('"', v + 1);
            return header.substr(v + 1, e - v - 1);
        }
        const std::size_t e = header.find_first_of(", \r", v);
        return header.substr(v, e - v);
    }

    bool DigestAuthorized(const std::string& head, const std::string& path) const
    {
        const std::size_t at = head.find("\r\nAuthorization: Digest ");
        if (at == std::string::npos)
            return false;
        // Takes the header line without its leading line break. If it is the last line, no further
        // break is found and the length becomes huge, so substr takes the rest.
        const std::string h = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        // The nonce must be the one from the challenge in Serve and the uri must be this request's
        // own path.
        if (Param(h, "username") != user || Param(h, "nonce") != "fakenonce42" || Param(h, "uri") != path)
            return false;
        // The realm "cam" and the nonce are repeated in the challenge in Serve; change them in
        // both places, or correct passwords are refused. The method is fixed as POST.
        const std::string ha1 = Md5(user + ":cam:" + password), ha2 = Md5("POST:" + path);
        const std::string expect =
            Md5(ha1 + ":fakenonce42:" + Param(h, "nc") + ":" + Param(h, "cnonce") + ":auth:" + ha2);
        return Param(h, "qop") == "auth" && Param(h, "response") == expect;
    }

    // Builds the inside of the SOAP Body, choosing by operation name alone, so an operation is
    // answered on any path. The caller must not hold m_mutex, which several branches lock.
    std::string Answer(const std::string& op, const std::string& path, const std::string& body)
    {
        const std::string base = Base();
        if (op == "GetSystemDateAndTime") {
            // Gives the camera's own time, from which a client can work out the offset that
            // WsAuthorized expects in Created.
            const std::time_t t = std::time(nullptr) + clockSkew.load();
            std::tm tm{};
            gmtime_r(&t, &tm);
            char x[512];
            std::snprintf(x, sizeof x,
                          "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP"
                          "</tt:DateTimeType><tt:UTCDateTime><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute>"
                          "<tt:Second>%d</tt:Second></tt:Time><tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month>"
                          "<tt:Day>%d</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime>"
                          "</tds:GetSystemDateAndTimeResponse>",
                          tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
            return x;
        }
        // A service that is switched off is left out of this list, which is how a client finds it
        // missing; the branches for its operations still answer.
        if (op == "GetCapabilities")
            return "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>" + base +
                   "/onvif/device_service</tt:XAddr></tt:Device>" +
                   (withEvents ? "<tt:Events><tt:XAddr>" + base +
                                     "/onvif/events</tt:XAddr><tt:WSPullPointSupport>true</tt:WSPullPointSupport>"
                                     "</tt:Events>"
                               : std::string()) +
                   "<tt:Media><tt:XAddr>" + base + "/onvif/media</tt:XAddr></tt:Media>" +
                   (withPtz ? "<tt:PTZ><tt:XAddr>" + base + "/onvif/ptz</tt:XAddr></tt:PTZ>" : std::string()) +
                   (withSerial ? "<tt:Extension><tt:DeviceIO><tt:XAddr>" + base +
                                     "/onvif/deviceio</tt:XAddr><tt:VideoSources>1</tt:VideoSources><tt:VideoOutputs>0"
                                     "</tt:VideoOutputs><tt:AudioSources>0</tt:AudioSources><tt:AudioOutputs>0"
                                     "</tt:AudioOutputs><tt:RelayOutputs>0</tt:RelayOutputs></tt:DeviceIO>"
                                     "</tt:Extension>"
                               : std::string()) +
                   "</tds:Capabilities></tds:GetCapabilitiesResponse>";
        if (op == "GetProfiles") {
            std::string x = "<trt:GetProfilesResponse>";
            for (int i = 1; i <= profiles; ++i) {
                // The first profile is 1920x1080 and the later ones divide 640x360 by their place:
                // the second is 640x360, the third 320x180, the fourth 213x120 after integer
                // division.
                const int w = i == 1 ? 1920 : 640 / (i - 1), h = i == 1 ? 1080 : 360 / (i - 1);
                x += "<trt:Profiles token=\"Profile_" + std::to_string(i) + "\" fixed=\"true\"><tt:Name>P" +
                     std::to_string(i) +
                     "</tt:Name><tt:VideoEncoderConfiguration token=\"V\"><tt:Encoding>H264</tt:Encoding>"
                     "<tt:Resolution><tt:Width>" +
                     std::to_string(w) + "</tt:Width><tt:Height>" + std::to_string(h) +
                     "</tt:Height></tt:Resolution></tt:VideoEncoderConfiguration></trt:Profiles>";
            }
            return x + "</trt:GetProfilesResponse>";
        }
        if (op == "GetStreamUri") {
            const std::string token = Element(body, "ProfileToken");
            const std::string uri = streamBase.empty() ? "rtsp://127.0.0.1:8554/" + token
                                    : streamBase + (token == "Profile_1" ? "/mpeg4" : "/mpeg4cif");
            return "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + uri +
                   "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect></trt:MediaUri>"
                   "</trt:GetStreamUriResponse>";
        }
        if (op == "CreatePullPointSubscription") {
            // Numbers start at 1, so subscriptions have different addresses, but they all draw on
            // the one event queue.
            const int n = ++m_subscriptions;
            return "<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference><wsa5:Address>" + base +
                   "/onvif/subscription/" + std::to_string(n) +
                   "</wsa5:Address></tev:SubscriptionReference></tev:CreatePullPointSubscriptionResponse>";
        }
        if (op == "PullMessages") {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Waits up to 300 ms whatever timeout the client asked for, then answers even with no
            // events. The lock is released during the wait, so Queue can add one.
            m_cv.wait_for(lock, std::chrono::milliseconds(300), [this] { return m_stop || !m_events.empty(); });
            std::string x = "<tev:PullMessagesResponse><tev:CurrentTime>2026-01-01T00:00:00Z</tev:CurrentTime>"
                            "<tev:TerminationTime>2026-01-01T00:01:00Z</tev:TerminationTime>";
            // Empties the queue, so an event goes to a single pull. Events queued while nobody was
            // pulling are handed over here as well.
            while (!m_events.empty()) {
                x += m_events.front();
                m_events.pop_front();
            }
            return x + "</tev:PullMessagesResponse>";
        }
        if (op == "Renew")
            return "<wsnt:RenewResponse><wsnt:TerminationTime>2026-01-01T00:01:00Z</wsnt:TerminationTime>"
                   "</wsnt:RenewResponse>";
        if (op == "Unsubscribe")
            return "<wsnt:UnsubscribeResponse/>";
        if (op == "GetPresets") {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::string x = "<tptz:GetPresetsResponse>";
            for (const auto& [token, name] : m_presets)
                x += "<tptz:Preset token=\"" + token + "\"><tt:Name>" + name + "</tt:Name></tptz:Preset>";
            return x + "</tptz:GetPresetsResponse>";
        }
        if (op == "SetPreset") {
            // A new preset gets a token of letters, as many cameras give.
            std::lock_guard<std::mutex> lock(m_mutex);
            std::string token = Element(body, "PresetToken");
            const std::string name = Element(body, "PresetName");
            // A token the camera knows renames that preset in place. An unknown one is not
            // adopted: the preset is added under a token made here.
            auto it = std::find_if(m_presets.begin(), m_presets.end(), [&](const auto& p) { return p.first == token; });
            if (token.empty() || it == m_presets.end()) {
                token = "Preset";
                // Writes the counter in base 26, lowest digit first: 0 gives "PresetA", 25
                // "PresetZ", 26 "PresetAB" and 27 "PresetBB". The counter never goes back, so the
                // token of a removed preset is not handed out again.
                for (int n = m_nextPreset++; ; n /= 26) {
                    token += char('A' + n % 26);
                    if (n < 26)
                        break;
                }
                m_presets.emplace_back(token, name);
            } else {
                it->second = name;
            }
            return "<tptz:SetPresetResponse><tptz:PresetToken>" + token + "</tptz:PresetToken></tptz:SetPresetResponse>";
        }
        if (op == "RemovePreset") {
            std::lock_guard<std::mutex> lock(m_mutex);
            const std::string token = Element(body, "PresetToken");
            auto it = std::find_if(m_presets.begin(), m_presets.end(), [&](const auto& p) { return p.first == token; });
            // Serve finds the fault element in this text and sends it with status 500.
            if (it == m_presets.end())
                return "<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>"
                       "ter:InvalidArgVal</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">"
                       "No such preset</env:Text></env:Reason></env:Fault>";
            m_presets.erase(it);
            return "<tptz:RemovePresetResponse/>";
        }
        if (op == "GetDeviceInformation")
            return "<tds:GetDeviceInformationResponse><tds:Manufacturer>Fake</tds:Manufacturer><tds:Model>Dome"
                   "</tds:Model><tds:FirmwareVersion>" +
                   firmware + "</tds:FirmwareVersion><tds:SerialNumber>F1</tds:SerialNumber><tds:HardwareId>1"
                   "</tds:HardwareId></tds:GetDeviceInformationResponse>";
        if (op == "SetSystemDateAndTime") {
            // The camera's clock follows the time it was given.
            std::tm tm{};
            tm.tm_hour = std::atoi(Element(body, "Hour").c_str());
            tm.tm_min = std::atoi(Element(body, "Minute").c_str());
            tm.tm_sec = std::atoi(Element(body, "Second").c_str());
            // tm counts years from 1900 and months from 0.
            tm.tm_year = std::atoi(Element(body, "Year").c_str()) - 1900;
            tm.tm_mon = std::atoi(Element(body, "Month").c_str()) - 1;
            tm.tm_mday = std::atoi(Element(body, "Day").c_str());
            const long long set = timegm(&tm);
            // A missing year reads as 0 and becomes -1900, so a request without a usable date
            // leaves the clock alone. A time one hour ahead of ours sets clockSkew to 3600, which
            // later time answers and log-in checks then use.
            if (tm.tm_year > 0 && set > 0)
                clockSkew = static_cast<int>(set - std::time(nullptr));
            return "<tds:SetSystemDateAndTimeResponse/>";
        }
        // Answers without restarting anything; the camera goes on serving with its state
        // unchanged.
        if (op == "SystemReboot")
            return "<tds:SystemRebootResponse><tds:Message>Rebooting</tds:Message></tds:SystemRebootResponse>";
        if (op == "SetSystemFactoryDefault")
            return "<tds:SetSystemFactoryDefaultResponse/>";
        if (op == "GetSerialPorts")
            return withSerial ? "<tmd:GetSerialPortsResponse><tmd:SerialPort token=\"Serial_1\"/>"
                                "</tmd:GetSerialPortsResponse>"
                              : "<tmd:GetSerialPortsResponse/>";
        if (op == "SendReceiveSerialCommand") {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Data for any other port is dropped, though the answer is the same.
            if (Element(body, "Token") == "Serial_1")
                m_serialData += Base64Decode(Element(body, "Binary"));
            return "<tmd:SendReceiveSerialCommandResponse/>";
        }
        if (op == "GetNetworkInterfaces")
            return "<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\"><tt:Enabled>true"
                   "</tt:Enabled></tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse>";
        (void)path;
        // Whatever has no branch above succeeds with an empty response, so an operation needs its
        // own branch only when its content or effect matters.
        return "<tptz:" + op + "Response/>"; // ContinuousMove, Stop, GotoPreset, RemovePreset, Set*
    }

    // Takes one connection from request to answer. The order matters to tests: a request is
    // recorded and reported before hold, mode and log-in are looked at, so refused, held and
    // silent requests are recorded too.
    void Serve(int fd)
    {
        std::string head, body;
        if (!ReadRequest(fd, &head, &body))
            return;
        const std::size_t sp = head.find(' ');
        // The path lies between the first two spaces: "POST /onvif/media HTTP/1.1" gives
        // "/onvif/media".
        const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        const std::string op = BodyOp(body);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back({path, op, body});
        }
        // Called without the lock, so the callback may use Count or Requests. Connections have
        // their own threads, so calls can overlap.
        if (onRequest)
            onRequest({path, op, body});
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Noted before the wait, because by the time it ends m_hold has been cleared or
            // changed.
            const bool held = !m_hold.empty() && m_hold == op;
            m_cv.wait(lock, [&] { return m_stop.load() || m_hold.empty() || m_hold != op; });
            // A held request whose client hung up meanwhile was given up on.
            char c;
            // A result of 0 means that the client closed its side. MSG_DONTWAIT returns an error
            // at once if the connection is open and quiet, and MSG_PEEK leaves any waiting byte
            // unread.
            if (held && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                m_abandoned.push_back(op);
        }
        if (mode == Silent) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Only Stop ends this wait; setting mode back to Up affects later requests, not those
            // already here.
            m_cv.wait(lock, [this] { return m_stop.load(); });
            return;
        }
        // The time is given without a log-in, since a client needs the camera's clock before it
        // can make a digest that passes.
        if (op != "GetSystemDateAndTime") {
            if (auth == HttpDigest) {
                if (mode == Refusing || !DigestAuthorized(head, path)) {
                    Send(fd, "401 Unauthorized",
                         "WWW-Authenticate: Digest realm=\"cam\", qop=\"auth\", nonce=\"fakenonce42\", "
                         "opaque=\"0a\"\r\n",
                         "");
                    return;
                }
            } else if (mode == Refusing || !WsAuthorized(body)) {
                Send(fd, "400 Bad Request", "", NotAuthorized());
                return;
            }
        }
        // Counted once its effect (a clock set, say) is in place, so a test that
        // waits for the count reads the new state.
        const std::string answer = Env(Answer(op, path, body));
        {
            // Counted before the answer is sent, so a client that has the answer finds its request
            // in Accepted.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_accepted.push_back(op);
        }
        // SOAP faults travel with status 500.
        Send(fd, answer.find("<env:Fault>") != std::string::npos ? "500 Internal Server Error" : "200 OK", "", answer);
    }

    // -1 means that no socket is open, which the stop functions test before closing.
    int m_listen = -1, m_port = 0, m_udp = -1;
    std::atomic<bool> m_stop{false}, m_udpStop{false};
    std::atomic<int> m_probes{0}, m_subscriptions{0};
    // Guards the lists, strings and preset counter below; mutable so that the const getters can
    // lock it.
    mutable std::mutex m_mutex;
    // Shared by held requests, waiting pulls and silent connections, which wait for different
    // things, so it is signalled with notify_all.
    std::condition_variable m_cv;
    std::thread m_accept, m_udpThread;
    std::vector<std::thread> m_conns;
    std::vector<Request> m_requests;
    std::vector<std::string> m_accepted;
    std::vector<std::string> m_abandoned;
    std::deque<std::string> m_events;
    std::string m_hold;
    std::string m_serialData;
    // Presets by token, in the order GetPresets lists them.
    std::vector<std::pair<std::string, std::string>> m_presets{
        {"1", "Gate"}, {"2", "Yard"}, {std::string(70, 'x'), "Long"}};
    int m_nextPreset = 0;
};

} // namespace fakeonvif
