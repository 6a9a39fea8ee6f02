/*
 * Turns printf-style calls into single lines and hands them to whichever callback is installed,
 * with stderr as the last resort. The callbacks live in function-local statics behind one mutex; a
 * writer copies a callback out under the lock and runs the copy after releasing it. A repeated
 * line goes to the repeat sink when there is one, otherwise down the plain path.
 */
#include "platform/logsink.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace qelm {

namespace {
std::mutex g_sinkMutex;
// Built on first use, so a line logged from another file's static initialiser still finds a
// constructed object.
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
    // Run from a copy: a flush that itself logs would otherwise lock g_sinkMutex twice on one
    // thread.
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
// One line of at most 2 KB, formatted, after "<where>(): " when where is given.
std::string Format(const LogWhere* where, const char* fmt, va_list ap)
{
    char buf[2048];
    // snprintf returns the length it wanted, so a prefix that does not fit is dropped and the
    // message overwrites it. "A::B" gives "A::B(): " and at = 8, leaving room for 2039 characters
    // and the terminator.
    int at = where ? snprintf(buf, sizeof buf, "%.*s(): ", where->length, where->name) : 0;
    if (at < 0 || static_cast<std::size_t>(at) >= sizeof buf)
        at = 0;
    vsnprintf(buf + at, sizeof buf - static_cast<std::size_t>(at), fmt, ap);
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

void PlatformLogRepeatedV(const LogWhere* where, const std::string& key, int level, const char* fmt, va_list ap)
{
    const std::string line = Format(where, fmt, ap);
    RepeatLogSink sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        sink = RepeatSink();
    }
    // The lock is already released here, because Emit takes the same mutex.
    if (sink)
        sink(key, level, line);
    else
        Emit(level, line);
}

} // namespace

void PlatformLogRepeated(const std::string& key, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    PlatformLogRepeatedV(nullptr, key, level, fmt, ap);
    va_end(ap);
}

void PlatformLogRepeatedAt(LogWhere where, const std::string& key, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    PlatformLogRepeatedV(&where, key, level, fmt, ap);
    va_end(ap);
}

void PlatformLog(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string line = Format(nullptr, fmt, ap);
    va_end(ap);
    Emit(level, line);
}

void PlatformLogAt(LogWhere where, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string line = Format(&where, fmt, ap);
    va_end(ap);
    Emit(level, line);
}

} // namespace qelm
