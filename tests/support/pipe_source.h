// A named pipe that stands for a file being read: it gives data without end
// until Close, so a copy from it is surely still running when a test stops it.
// Its size reads as 0.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace qelmtest {

class PipeSource {
public:
    explicit PipeSource(std::string path) : m_path(std::move(path))
    {
        std::signal(SIGPIPE, SIG_IGN);  // the reader may go first
        EXPECT_EQ(mkfifo(m_path.c_str(), 0600), 0) << m_path;
        m_thread = std::thread([this] {
            std::ofstream out(m_path, std::ios::binary);
            const std::string block(4096, 'p');
            while (m_feed.load() && out) {
                out.write(block.data(), std::streamsize(block.size()));
                out.flush();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~PipeSource() { Close(); }
    PipeSource(const PipeSource&) = delete;
    PipeSource& operator=(const PipeSource&) = delete;
    // Ends the data; returns once the writer is gone.
    void Close()
    {
        m_feed = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::atomic<bool> m_feed{true};
    std::thread m_thread;
};

} // namespace qelmtest
