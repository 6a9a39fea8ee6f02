/*
 * Turns an account's login reply into device records and puts them in place of the local device
 * list. LoginAndImport runs Fetch through RunBeside, so the exchange and the parse happen on a
 * worker while the UI thread serves events. Fetch hands the body to ParseReply, which passes each
 * device element to one ReplyParser that appends to the shared Reply. Only a result with code 0
 * and err 0 reaches the swap of the global list, made under its lock, after which the plans are
 * loaded again. Element order matters: the reply's address and server texts reach only the devices
 * that follow them.
 */
#include "mainwnd/cloud_login.h"

#include "core/cloud_client.h"
#include "core/config_store.h"
#include "core/dev_index.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "platform/text.h"
#include "platform/xml_guard.h"

#include <tinyxml.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace cloudlogin {

namespace {

// The element's text; texts that are not UTF-8 came in the service's
// GB2312 and are converted.
std::string Text(const TiXmlElement* e)
{
    const char* t = e ? e->GetText() : nullptr;
    if (!t)
        return {};
    std::string s = t;
    if (qelm::IsValidUtf8(s))
        return s;
    if (auto u = qelm::Gb18030ToUtf8(s))
        return *u;
    // Neither encoding fits: Qt puts replacement characters for the malformed bytes, so the result
    // is valid UTF-8 in every case.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toStdString();
}

bool Is(const TiXmlElement* e, const char* name)
{
    return std::strcmp(e->Value(), name) == 0;
}

// A device name: UTF-8, at most 256 UTF-16 units, malformed bytes replaced.
std::string DeviceName(const TiXmlElement* e)
{
    const char* t = e->GetText();
    if (!t)
        return {};
    QString name = QString::fromUtf8(t);
    if (name.size() > 256) {
        // The cut must not split a surrogate pair: if unit 255 is the first half of one, 255 units
        // are kept instead of 256.
        qsizetype n = 256;
        if (name[n - 1].isHighSurrogate())
            --n;
        name.truncate(n);
    }
    return name.toStdString();
}


int Decimal(const TiXmlElement* e)
{
    return qelm::cfg::ParseDecimal(Text(e));
}

// The has flags tell a port that was not sent from one sent as 0; only a port that was sent
// replaces the device's own.
struct LanInfo {
    std::string ip;
    bool hasWeb = false, hasPtz = false, hasVideo = false;
    int web = 0, ptz = 0, video = 0;
};

// devreginfo: an XML document of its own whose root holds <network>.
LanInfo ParseRegInfo(const std::string& text)
{
    LanInfo lan;
    // Empty text, too deep nesting or a missing network element all give a LanInfo with nothing
    // set, which leaves the device's address and ports as they are.
    if (text.empty() || !qelm::XmlNestingWithin(text))
        return lan;
    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    const TiXmlElement* root = doc.RootElement();
    const TiXmlElement* network = root ? root->FirstChildElement("network") : nullptr;
    if (!network)
        return lan;
    for (const TiXmlElement* e = network->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (Is(e, "ip")) {
            lan.ip = Text(e);
        } else if (Is(e, "web")) {
            lan.hasWeb = true;
            lan.web = Decimal(e);
        } else if (Is(e, "ptz")) {
            lan.hasPtz = true;
            lan.ptz = Decimal(e);
        } else if (Is(e, "video")) {
            lan.hasVideo = true;
            lan.video = Decimal(e);
        }
    }
    return lan;
}

// Holds references to the domain and the reply, so both must outlive it. One parser serves all
// devices of a reply, since the record limit and the server texts are shared between them.
class ReplyParser {
public:
    ReplyParser(const std::string& domain, bool digestPass, Reply& out)
        : m_domain(domain), m_digestPass(digestPass), m_out(out)
    {
    }

    // Builds one record from a device element. Values that depend on each other are worked out
    // after the loop, because the child elements may come in any order. A recorder is followed by
    // one row per channel.
    void Device(const TiXmlElement* ls)
    {
        // Filled in a node of its own and moved into the list, never copied.
        std::list<DeviceInfo> node;
        DeviceInfo& d = node.emplace_back(); // zero-filled
        std::string channelStates;
        LanInfo lan;
        for (const TiXmlElement* e = ls->FirstChildElement(); e; e = e->NextSiblingElement()) {
            if (Is(e, "DevID")) {
                qelm::CopyBounded(d.DevId, Text(e));
            } else if (Is(e, "devsn")) {
                qelm::CopyBounded(d.DevSN, Text(e));
            } else if (Is(e, "devname")) {
                qelm::CopyBounded(d.DevName, DeviceName(e));
                // An empty name falls back to the id, provided the id has been read by now; the
                // same test after the loop catches the other order.
                if (!d.DevName[0])
                    std::memcpy(d.DevName, d.DevId, sizeof d.DevName);
            } else if (Is(e, "devtype")) {
                d.DevType = DevTypeOfCode(Decimal(e), &d.V4Device);
            } else if (Is(e, "devip")) {
                qelm::CopyBounded(d.IPAddr, Text(e));
            } else if (Is(e, "devwebport")) {
                d.WebPort = Decimal(e);
            } else if (Is(e, "devptzport")) {
                d.PtzPort = Decimal(e);
            } else if (Is(e, "devvideoport")) {
                d.VideoPort = Decimal(e);
            } else if (Is(e, "devisonline")) {
                d.Online = Decimal(e) > 0 ? 1 : 0;
            } else if (Is(e, "devloginuser")) {
                qelm::CopyBounded(d.LoginName, Text(e));
            } else if (Is(e, "devloginpass")) {
                const std::string pass = Text(e);
                // The digest is 32 hex digits and a terminator, hence 33 bytes.
                if (m_digestPass) {
                    char digest[33];
                    Md5HexUpper(pass.c_str(), digest);
                    qelm::CopyBounded(d.LoginPsw, digest);
                } else {
                    qelm::CopyBounded(d.LoginPsw, pass);
                }
            } else if (Is(e, "devchannelcount")) {
                int n = Decimal(e);
                // Bounds the number of rows made below: -5 becomes 0, and 100 becomes 64 with a
                // log entry.
                if (n < 0)
                    n = 0;
                if (n > kMaxNvrChannels) {
                    QLOG(kLogError, "device %s reports %d channels, %d used", d.DevId, n, kMaxNvrChannels);
                    n = kMaxNvrChannels;
                }
                d.NVRChannels = n;
            } else if (Is(e, "devchannelstate")) {
                // Only kept here; the channel rows it describes are made after the recorder itself
                // is in the list.
                channelStates = Text(e).substr(0, kMaxChannelStates);
            } else if (Is(e, "devreginfo")) {
                lan = ParseRegInfo(Text(e));
            } else if (Is(e, "p2pserver")) {
                // Overwrites the reply's own value, so it also applies to later devices until
                // another one is read.
                m_out.p2pserver = Text(e);
            }
        }
        // A record without an address is dropped before anything is added to the list.
        if (!d.IPAddr[0])
            return;
        if (m_out.ip == d.IPAddr) {
            // Same network as this client: the device's own LAN address and ports.
            if (!lan.ip.empty())
                qelm::CopyBounded(d.IPAddr, lan.ip);
            if (lan.hasPtz)
                d.PtzPort = lan.ptz;
            if (lan.hasWeb)
                d.WebPort = lan.web;
            if (lan.hasVideo)
                d.VideoPort = lan.video;
        }
        d.nPltDev = 1;
        // A recorder's ports are shifted, and the order of the assignments matters because each
        // source is overwritten next. With PtzPort 8000 and VideoPort 9001, CfgPort becomes 8000,
        // PtzPort 9001 and VideoPort 9000.
        if (d.DevType == kDevTypeNvr) {
            d.CfgPort = d.PtzPort;
            d.PtzPort = d.VideoPort;
            // Subtracting 1 from the smallest 32-bit value would overflow, which is undefined for
            // signed integers.
            if (d.VideoPort > std::numeric_limits<std::int32_t>::min())
                d.VideoPort = d.VideoPort - 1;
            d.RtpOverRtsp = 2;
        } else {
            d.RtpOverRtsp = 1;
        }
        qelm::CopyBounded(d.Resolution, "cif");
        qelm::CopyBounded(d.DefRes, "cif");
        // Covers a device without a name element and one whose id came after its empty name.
        if (!d.DevName[0])
            std::memcpy(d.DevName, d.DevId, sizeof d.DevName);
        qelm::CopyBounded(d.GroupName, "Default");
        d.UseP2P = 1;
        d.VisitMod = 3;
        qelm::CopyBounded(d.p2pSvr, m_out.p2pserver);
        qelm::CopyBounded(d.p2pSvrList, m_out.relaysvrlist);
        qelm::CopyBounded(d.DevDomainName, std::string(d.DevId) + "." + m_domain);
        // With the list full, neither the recorder nor its channels are added.
        if (!Room(1))
            return;
        m_out.devices.splice(m_out.devices.end(), node);
        if (d.DevType != kDevTypeNvr)
            return;
        // An offline recorder has no channel online, whatever its state text says; without the
        // text each row below reads '0'.
        if (d.Online == 0)
            channelStates.clear();
        for (int i = 1; i <= d.NVRChannels; ++i) {
            if (!Room(1))
                return;
            // The row starts as a copy of the recorder. The reference d is still valid here:
            // splice moves the list node without moving the record, and push_back on a list
            // invalidates no references.
            m_out.devices.push_back(d);
            DeviceInfo& ch = m_out.devices.back();
            std::snprintf(ch.DevName, sizeof ch.DevName, "Channel-%d", i);
            ch.CurNVRChannel = i;
            // Channels count from 1, the text from 0. With "101", channels 1 and 3 get Online 1
            // and channel 2 gets 0; channel 4 lies beyond the text and gets 0 too.
            const std::size_t at = static_cast<std::size_t>(i - 1);
            const char c = at < channelStates.size() ? channelStates[at] : '0';
            ch.Online = c >= '0' && c <= '9' ? c - '0' : 0;
        }
    }

private:
    bool Room(std::size_t n)
    {
        if (m_out.devices.size() + n <= qelm::cfg::kMaxRecords)
            return true;
        // Logged once per reply, since truncated is set right after and stays set.
        if (!m_out.truncated)
            QLOG(kLogError, "the cloud reply holds more than %zu device records, the rest are dropped",
                 qelm::cfg::kMaxRecords);
        m_out.truncated = true;
        return false;
    }

    const std::string& m_domain;
    bool m_digestPass;
    Reply& m_out;
};

} // namespace

int DevTypeOfCode(int code, int* secondNvr)
{
    // Codes 200, 201 and 400 all map to type 4, so this flag is what still sets 201 apart.
    if (secondNvr)
        *secondNvr = code == 201 ? 1 : 0;
    switch (code) {
    case 100: return 1;
    case 200:
    case 201:
    case 400: return 4;
    default: return 0; // 300 and any other
    }
}

// Parsed byte by byte: the texts stay UTF-8 as sent, and a cut-off multi-byte
// sequence cannot lead the parser past the end of the text.
bool ParseReply(const char* body, const std::string& devDomain, bool digestDevPass, Reply& out)
{
    // Reset first, so nothing of an earlier reply remains on any return path.
    out = Reply{};
    if (!body || !qelm::XmlNestingWithin(body))
        return true;
    TiXmlDocument doc;
    doc.Parse(body, nullptr, TIXML_ENCODING_LEGACY);
    const TiXmlElement* root = doc.RootElement();
    if (!root)
        return true;
    // Tested after the root: text without any root element counts as an empty reply, while a
    // document that has a root and then breaks is refused.
    if (doc.Error())
        return false;
    ReplyParser parser(devDomain, digestDevPass, out);
    bool errRead = false;
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (Is(e, "err")) {
            out.err = Decimal(e);
            errRead = true;
        } else if (Is(e, "msg")) {
            out.msg = Text(e);
        } else if (Is(e, "ip")) {
            out.ip = Text(e);
        } else if (Is(e, "p2pserver")) {
            out.p2pserver = Text(e);
        } else if (Is(e, "relaysvrlist")) {
            out.relaysvrlist = Text(e);
        } else if (Is(e, "ls")) {
            parser.Device(e);
        }
        // A refusal ends the reading; elements that came before err have already been stored.
        if (errRead && out.err != 0)
            break;
    }
    return true;
}

namespace {

// What the exchange and the parse give; made off the UI thread.
struct Fetched {
    int code = 0;
    Reply reply;
};

Fetched Fetch(const std::string& host, int port, const std::string& name, const std::string& digest,
              bool digestDevPass)
{
    Fetched f;
    std::vector<char> body(static_cast<std::size_t>(kCloudRecvSize));
    // Goes in as the buffer's capacity; the log below reports it afterwards as the size of the
    // reply.
    int size = static_cast<int>(body.size());
    f.code = CloudLogin(host.c_str(), port, name.c_str(), digest.c_str(), body.data(), &size);
    if (f.code != 0) {
        QLOG(kLogError, "cloud login to %s failed, code=%d", host.c_str(), f.code);
        return f;
    }
    CloudPostPhonePv();
    if (!ParseReply(body.data(), host, digestDevPass, f.reply)) {
        // A reply broken midway must not pass for an account of fewer devices.
        QLOG(kLogError, "cloud login reply of %s is not well-formed XML, %d bytes", host.c_str(), size);
        f.code = kCloudBadReply;
        f.reply = Reply{};
    }
    return f;
}

// Runs fn on a worker while this thread keeps serving its events, so a
// large account's reply never holds the UI; without an event loop, in line.
template <class Fn> void RunBeside(Fn fn)
{
    // A nested event loop is of use only on the application's own thread. Elsewhere fn simply
    // blocks the caller.
    if (!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread()) {
        fn();
        return;
    }
    QEventLoop loop;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fn();
        // Set before the quit is posted. If fn ends before the test below, the loop is not
        // entered; if it ends just after, the queued quit waits for the loop and stops it then.
        done = true;
        QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    if (!done)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The worker refers to fn, loop and done on this stack frame, so it must have ended before the
    // function returns, even when the loop was skipped.
    worker.join();
}

} // namespace

Outcome LoginAndImport(const std::string& host, int port, const std::string& name, const std::string& digest)
{
    Outcome outcome;
    // With a vendor number set, device passwords are stored as digests.
    const bool digestDevPass = g_szVendorNumber[0] != '\0';
    Fetched fetched;
    RunBeside([&] { fetched = Fetch(host, port, name, digest, digestDevPass); });
    // Read without a lock: RunBeside returns only after the worker has been joined.
    outcome.code = fetched.code;
    if (outcome.code != 0)
        return outcome;
    Reply& reply = fetched.reply;
    outcome.err = reply.err;
    if (reply.err != 0) {
        QLOG(kLogError, "cloud login refused, err=%d", reply.err);
        return outcome; // the local devices and plans stay
    }
    // No worker runs yet; the plans are emptied under the lock as their
    // scheduler expects, and read again so they refer to the new records.
    // The old records go after the lock.
    std::list<DeviceInfo> old;
    {
        qelm::CsLock lock(g_csDevList);
        old.swap(g_lstDevInfo);
        g_lstDevInfo.swap(reply.devices);
        // Called before the lock is released, so no other holder of it meets the new list ahead of
        // this call.
        DevListChanged();
        // The list holds plain pointers, and clearing it alone would leak the plans.
        for (RecScheme* plan : g_lstRecSchemeInfo)
            delete plan;
        g_lstRecSchemeInfo.clear();
    }
    old.clear();
    LoadRecInfo();
    QLOG(kLogInfo, "cloud login of %s, %zu device records", name.c_str(), g_lstDevInfo.size());
    return outcome;
}

} // namespace cloudlogin
