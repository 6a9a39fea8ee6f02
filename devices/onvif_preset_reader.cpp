/*
 * Reads a camera's ONVIF presets on a worker thread and gives them to a callback on the reader
 * object's own thread. Request starts one worker per call, which runs ReadOnvifPresets and queues
 * the result through Qt. Only the newest request reports. Finished workers are joined at the next
 * Request, the others in the destructor, which waits for them.
 */
#include "devices/onvif_preset_reader.h"

#include "controls/onvif/onvif.h"

#include <QMetaObject>

#include <algorithm>
#include <cstring>
#include <vector>

int ReadOnvifPresets(const DeviceInfo& dev, std::list<std::string>& presets)
{
    constexpr int kEntries = 256, kEntrySize = int(OVF_PRESET_SIZE);
    std::vector<char> buffer(size_t(kEntries) * kEntrySize, 0);
    // Goes in as the room in the buffer and comes back as the number of presets.
    int count = kEntries;
    const int rc = OVF_PTZ_GetPresets(&dev.OnvifInfo, dev.LoginName, dev.LoginPsw, buffer.data(), &count);
    presets.clear();
    // The library's count is not trusted past the buffer.
    count = std::max(0, std::min(count, kEntries));
    for (int i = 0; i < count; ++i) {
        const char* entry = buffer.data() + size_t(i) * kEntrySize;
        // An entry may fill its whole slot without a terminator.
        presets.emplace_back(entry, strnlen(entry, kEntrySize));
    }
    return rc;
}

COnvifPresetReader::~COnvifPresetReader()
{
    // Workers use this object, so it must wait for them all.
    Reap(true);
}

void COnvifPresetReader::Request(const DeviceInfo& dev, Done done)
{
    Reap(false);
    const unsigned ticket = ++m_ticket;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The worker holds a copy: the record may leave the list meanwhile.
    std::thread t([this, dev, done = std::move(done), ticket, finished] {
        auto presets = std::make_shared<std::list<std::string>>();
        ReadOnvifPresets(dev, *presets);
        // Queued to this object: dropped by Qt when it is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, done, ticket, presets] {
                // After a second Request, the first result carries ticket 1 while m_ticket is 2,
                // and is dropped.
                if (ticket == m_ticket && done)
                    done(*presets);
            },
            Qt::QueuedConnection);
        // Set last, so Reap(false) joins only threads that are about to end.
        finished->store(true);
    });
    m_workers.push_back({std::move(t), finished});
}

int COnvifPresetReader::Running() const
{
    return int(std::count_if(m_workers.begin(), m_workers.end(), [](const Worker& w) { return !w.done->load(); }));
}

void COnvifPresetReader::Reap(bool all)
{
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (all || it->done->load()) {
            if (it->thread.joinable())
                it->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}
