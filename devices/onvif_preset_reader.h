// Reads an ONVIF camera's presets on a worker thread (a silent camera holds
// the exchange for the client's time-out) and hands the list to a callback
// on the UI thread. Only the newest request is answered: a list that comes
// after a newer request is dropped.
#pragma once

#include "core/devinfo.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The preset tokens of the camera (at most 256), read now on this thread;
// the ONVIF client's result.
int ReadOnvifPresets(const DeviceInfo& dev, std::list<std::string>& presets);

class COnvifPresetReader : public QObject {
public:
    using Done = std::function<void(const std::list<std::string>& presets)>;
    COnvifPresetReader() = default;
    // Joins the workers still running: at most one exchange's time-out.
    ~COnvifPresetReader() override;

    // UI thread. done runs on the UI thread with the list, unless a newer
    // request came first or the reader went.
    void Request(const DeviceInfo& dev, Done done);
    int Running() const;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void Reap(bool all);
    std::vector<Worker> m_workers;
    unsigned m_ticket = 0;
};
