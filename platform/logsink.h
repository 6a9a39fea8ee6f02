// Where the platform layer reports what it refuses or fails at. The program
// log lives above this layer, so it installs itself here at start-up; until
// then lines go to stderr.
#pragma once

#include "platform/log_level.h"
#include "platform/log_where.h"

#include <functional>
#include <string>

namespace qelm {

using LogSink = std::function<void(int level, const std::string& line)>;

// Installs the sink (an empty one restores stderr). Thread-safe.
void SetPlatformLogSink(LogSink sink);

// Where a repeating failure goes: the program log writes a line of a key
// at most once a minute. Without it such lines go to the plain sink.
using RepeatLogSink = std::function<void(const std::string& key, int level, const std::string& line)>;
void SetPlatformRepeatLogSink(RepeatLogSink sink);

// The program log queues its lines; whoever hands a test or a peer an answer
// that the log should already show calls FlushPlatformLog first.
void SetPlatformLogFlush(std::function<void()> flush);
void FlushPlatformLog();

// printf-style, with the program log's levels.
void PlatformLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same, for a failure that may repeat every second (a camera that stays
// down): key names what repeats.
void PlatformLogRepeated(const std::string& key, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The same with the program log's prefix rule (core/log.h): the line starts
// with "<where>(): ". Called through PLATFORM_LOG and PLATFORM_LOG_REPEATED.
void PlatformLogAt(LogWhere where, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void PlatformLogRepeatedAt(LogWhere where, const std::string& key, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

} // namespace qelm

#define PLATFORM_LOG(level, ...) ::qelm::PlatformLogAt(QELM_LOG_WHERE, level, __VA_ARGS__)
#define PLATFORM_LOG_REPEATED(key, level, ...) ::qelm::PlatformLogRepeatedAt(QELM_LOG_WHERE, key, level, __VA_ARGS__)
