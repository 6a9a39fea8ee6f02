// Collects the platform log's lines for a scope, for tests that check what
// the log says and how often.
#pragma once

#include "core/log.h"
#include "platform/logsink.h"
#include "tests/support/test_files.h"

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

// The program log written to a file of the test's for a scope, for tests
// that count what the program's own lines say.
class ProgramLogFile {
public:
    explicit ProgramLogFile(std::string path) : m_path(std::move(path))
    {
        CloseLog();
        m_open = OpenLog(m_path.c_str()) == 0;
    }
    ~ProgramLogFile() { CloseLog(); }
    ProgramLogFile(const ProgramLogFile&) = delete;
    ProgramLogFile& operator=(const ProgramLogFile&) = delete;

    bool IsOpen() const { return m_open; }
    // Lines that hold text, every line queued so far written first.
    int Count(const std::string& text)
    {
        FlushLog();
        const std::string all = ReadAll(m_path);
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
            ++n;
        return n;
    }

private:
    std::string m_path;
    bool m_open = false;
};

} // namespace qelmtest
