// Collects the platform log's lines for a scope, for tests that check what
// the log says and how often.
#pragma once

#include "platform/logsink.h"

#include <mutex>
#include <string>
#include <vector>

namespace qelmtest {

class LogCapture {
public:
    LogCapture()
    {
        qelm::SetPlatformLogSink([this](int, const std::string& line) {
            std::lock_guard<std::mutex> g(m_lock);
            m_lines.push_back(line);
        });
    }
    ~LogCapture() { qelm::SetPlatformLogSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines that hold text.
    int Count(const std::string& text)
    {
        std::lock_guard<std::mutex> g(m_lock);
        int n = 0;
        for (const std::string& l : m_lines)
            n += l.find(text) != std::string::npos;
        return n;
    }
    // Every line, for a failure's message.
    std::string Text()
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::string all;
        for (const std::string& l : m_lines)
            all += l + "\n";
        return all;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

} // namespace qelmtest
