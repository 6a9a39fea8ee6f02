#include "platform/logsink.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace qelm {

namespace {
std::mutex g_sinkMutex;
LogSink& Sink()
{
    static LogSink sink;
    return sink;
}
RepeatLogSink& RepeatSink()
{
    static RepeatLogSink sink;
    return sink;
}
std::function<void()>& Flush()
{
    static std::function<void()> flush;
    return flush;
}
} // namespace

void SetPlatformLogFlush(std::function<void()> flush)
{
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    Flush() = std::move(flush);
}

void FlushPlatformLog()
{
    std::function<void()> flush;
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        flush = Flush();
    }
    if (flush)
        flush();
}

void SetPlatformLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    Sink() = std::move(sink);
}

void SetPlatformRepeatLogSink(RepeatLogSink sink)
{
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    RepeatSink() = std::move(sink);
}

namespace {
// One line of at most 2 KB, formatted.
std::string Format(const char* fmt, va_list ap)
{
    char buf[2048];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

void Emit(int level, const std::string& line)
{
    LogSink sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        sink = Sink();
    }
    if (sink)
        sink(level, line);
    else
        fprintf(stderr, "%s\n", line.c_str());
}
} // namespace

void PlatformLogRepeated(const std::string& key, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string line = Format(fmt, ap);
    va_end(ap);
    RepeatLogSink sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        sink = RepeatSink();
    }
    if (sink)
        sink(key, level, line);
    else
        Emit(level, line);
}

void PlatformLog(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string line = Format(fmt, ap);
    va_end(ap);
    Emit(level, line);
}

} // namespace qelm
