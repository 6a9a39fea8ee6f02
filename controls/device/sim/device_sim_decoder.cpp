// Simulated decoders (device types 2 and 5): a play list sent with command
// 5001 becomes the decoder's current list, and a worker pulls its first
// entry's stream over RTSP and counts the video packets, as a decoder
// showing it would; 5002 clears the list and stops the worker.
#include "controls/device/sim/device_sim.h"
#include "controls/journal.h"
#include "platform/logsink.h"
#include "platform/netguard.h"
#include "platform/xml_guard.h"

#include <tinyxml.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr int32_t kCmdPlayStart = 5001;
constexpr int32_t kCmdPlayStop = 5002;
constexpr int32_t kPlayFlag = 1831509057;

// Strings are owned copies: they must outlive the TiXmlDocument they were read from, and the
// worker thread takes its own copy of the entry.
struct PlayEntry {
    std::string url, user, password;
};

// The first play entry of a list, or false when the text is no play list.
bool ParsePlayList(const std::string& text, PlayEntry* first)
{
    // Runs before the parser, since TinyXML descends into nested elements recursively and deep
    // input could exhaust the stack.
    if (!qelm::XmlNestingWithin(text))
        return false;
    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    const TiXmlElement* root = doc.RootElement();
    if (doc.Error() || !root || root->ValueStr() != "PlayListConfig")
        return false;
    *first = {};
    for (const TiXmlElement* s = root->FirstChildElement("SchemeEntry"); s; s = s->NextSiblingElement("SchemeEntry"))
        for (const TiXmlElement* p = s->FirstChildElement("PlayEntry"); p; p = p->NextSiblingElement("PlayEntry")) {
            // Entries without a Url are passed over, so the result is the first one in document
            // order that has an address.
            const char* url = p->Attribute("Url");
            if (!url || !*url)
                continue;
            first->url = url;
            // Attribute returns null when the attribute is missing, and a std::string must not be
            // built from null.
            first->user = p->Attribute("Username") ? p->Attribute("Username") : "";
            first->password = p->Attribute("Password") ? p->Attribute("Password") : "";
            return true;
        }
    return true; // a list without a playable entry: shown as nothing
}

std::string WithCredentials(const PlayEntry& e)
{
    const std::string scheme = "rtsp://";
    if (e.user.empty() || e.url.compare(0, scheme.size(), scheme) != 0 || e.url.find('@') != std::string::npos)
        return e.url;
    auto escape = [](const std::string& s) {
        std::string out;
        // The unsigned type keeps bytes above 127 non-negative, as isalnum requires, and limits
        // %02X to two digits: byte 0xC3 gives "%C3", which with the terminator fills buf.
        for (unsigned char c : s) {
            if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += char(c);
            } else {
                char buf[4];
                snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return out;
    };
    return scheme + escape(e.user) + ":" + escape(e.password) + "@" + e.url.substr(scheme.size());
}

struct StopFlag {
    std::atomic<bool> stop{false};
};

// FFmpeg polls this during blocking calls; returning 1 aborts them, so a join need not wait for a
// silent peer.
int Interrupted(void* opaque) { return static_cast<StopFlag*>(opaque)->stop.load() ? 1 : 0; }

// Pulls the stream until told to stop; reconnects after a peer's hiccup.
void PullWorker(std::shared_ptr<StopFlag> flag, std::string address, int32_t port, PlayEntry entry)
{
    const std::string url = WithCredentials(entry);
    if (!qelm::NetAllowedUrl(entry.url, "simulated decoder")) {
        // Logs the entry's own address rather than url, which may carry the added password.
        PLATFORM_LOG(kLogError, "Device simulator: decoder %s:%d may not pull %s.", address.c_str(), port,
                     entry.url.c_str());
        return;
    }
    while (!flag->stop) {
        AVFormatContext* fc = avformat_alloc_context();
        if (!fc)
            return;
        fc->interrupt_callback.callback = Interrupted;
        fc->interrupt_callback.opaque = flag.get();
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "rtsp_transport", "tcp", 0);
        av_dict_set(&opts, "timeout", "5000000", 0);
        // On failure this frees the context and nulls fc, so only the success branch closes it.
        const int r = avformat_open_input(&fc, url.c_str(), nullptr, &opts);
        av_dict_free(&opts);
        if (r >= 0) {
            // With several video streams the last one is counted; with none, -1 matches no packet.
            int video = -1;
            for (unsigned i = 0; i < fc->nb_streams; ++i)
                if (fc->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                    video = int(i);
            AVPacket* pkt = av_packet_alloc();
            while (pkt && !flag->stop && av_read_frame(fc, pkt) >= 0) {
                // Passing false for notify keeps each counted packet from being announced to the
                // controls.
                if (pkt->stream_index == video)
                    DeviceSimulator::Instance().Update(
                        address, port, [](SimDevice& d) { ++d.videoPackets; }, false);
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
            avformat_close_input(&fc);
        }
        // Waits about half a second (10 x 50 ms) after a failed open or an ended stream, checking
        // the flag at each step so that a stop is noticed quickly.
        for (int i = 0; i < 10 && !flag->stop; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

struct SimWorkers::Decoders {
    struct Worker {
        std::shared_ptr<StopFlag> flag;
        std::thread thread;
    };
    std::mutex mutex;
    std::map<std::string, Worker> workers; // by "address:port"

    // Takes the worker out of the map under the lock but joins it after releasing the lock, so
    // other decoders' commands don't wait for this thread. Does nothing for an unknown key.
    void Stop(const std::string& key)
    {
        Worker w;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = workers.find(key);
            if (it == workers.end())
                return;
            w = std::move(it->second);
            workers.erase(it);
        }
        w.flag->stop = true;
        if (w.thread.joinable())
            w.thread.join();
    }
    // A std::thread destroyed while joinable terminates the process, so each remaining worker is
    // stopped and joined here.
    ~Decoders()
    {
        std::map<std::string, Worker> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all.swap(workers);
        }
        for (auto& [key, w] : all) {
            w.flag->stop = true;
            if (w.thread.joinable())
                w.thread.join();
        }
    }
};

// Defined here because make_shared needs the complete Decoders type, which the header only
// declares.
std::shared_ptr<SimWorkers::Decoders> SimWorkers::NewDecoders() { return std::make_shared<Decoders>(); }

int32_t SimWorkers::DecoderCommand(const SimDevice& dev, int32_t code, int32_t flag, const std::string& text)
{
    if ((dev.type != 2 && dev.type != 5) || flag != kPlayFlag)
        return -1;
    const std::string key = dev.address + ":" + std::to_string(dev.port);
    if (code == kCmdPlayStop) {
        if (!text.empty())
            return -1;
        // Called outside Update: the worker itself calls Update, so joining it under the
        // simulator's lock could deadlock.
        m_decoders->Stop(key);
        DeviceSimulator::Instance().Update(dev.address, dev.port, [](SimDevice& d) {
            d.playList.clear();
            d.playUrl.clear();
        });
        return 0;
    }
    if (code != kCmdPlayStart)
        return -1;
    PlayEntry first;
    // Parsed before anything is stopped, so a refused text leaves the current list and its worker
    // running.
    if (!ParsePlayList(text, &first))
        return -1;
    // The old worker is joined before the reset below, so it can't add packets to the new list's
    // count.
    m_decoders->Stop(key);
    DeviceSimulator::Instance().Update(dev.address, dev.port, [&](SimDevice& d) {
        d.playList = text;
        d.playUrl = first.url;
        d.videoPackets = 0;
    });
    // A list without a playable entry is still accepted and stored, but gets no worker.
    if (!first.url.empty()) {
        Decoders::Worker w;
        w.flag = std::make_shared<StopFlag>();
        w.thread = std::thread(PullWorker, w.flag, dev.address, dev.port, first);
        std::lock_guard<std::mutex> lock(m_decoders->mutex);
        m_decoders->workers[key] = std::move(w);
    }
    return 0;
}
