// Program log: "clientlog.txt" in the log folder, every line also sent as one
// UDP datagram to the local log listener; thread-safe, rotates at 10 MiB.
// Lines are queued in memory and written and sent in batches a few
// milliseconds later by a thread of the log, at CloseLog, at exit and by the
// crash report; FlushLog writes them at once.
//
// One prefix rule: a line starts with the function that writes it,
// "Class::Method(): text", and the compiler makes that prefix
// (QLOG(kLogInfo, "text %d", n); platform code: PLATFORM_LOG). Nobody types a
// function name into a text: typed names drift as functions are renamed.
// Lines whose wording is the system's own (sites' scripts and support read
// them, word for word) keep their text, hand-typed prefix and all: they are
// plain WriteLog calls marked "// text as the system gives it".
#pragma once

#include "platform/log_level.h"
#include "platform/log_where.h"

// Writes "[Qelm2]:<first 19 chars of asctime(local time)>  <message>\n" to the
// file and as a datagram, while the log is open. A level without a bit in
// 0xFF writes nothing. Any thread.
void WriteLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// WriteLog with the prefix "<where>(): " before the message; the level is
// checked before anything is formatted. Called through QLOG.
void WriteLogAt(qelm::LogWhere where, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define QLOG(level, ...) WriteLogAt(QELM_LOG_WHERE, level, __VA_ARGS__)

// For a failure that can repeat without end (a peer answering every attempt
// the same wrong way): the line is written the first time, then at most once
// a minute per key, followed by " (repeated N times)" when N lines were held
// back since the last one.
void WriteLogRepeated(const char* key, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void WriteLogRepeatedAt(qelm::LogWhere where, const char* key, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define QLOG_REPEATED(key, level, ...) WriteLogRepeatedAt(QELM_LOG_WHERE, key, level, __VA_ARGS__)
inline constexpr unsigned kLogRepeatMs = 60000;

// How many rotated files ("clientlog-*.txt") a rotation leaves in the log
// folder; the oldest go first.
inline constexpr int kMaxRotatedLogs = 10;

// Writes "YY-MM-DD hh:mm:ss <message>\n" to the file only (no datagram).
void WriteLogTime(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Opens the log file at path (system form allowed: "D:\Qelm-Log\clientlog.txt"
// resolves under the data folder) in append mode. The folder must exist.
// 0 ok, -1 already open, -2 the file cannot be opened, -4 its size cannot be read.
int OpenLog(const char* path);

// Creates the folder "D:\<title>-Log" and opens "clientlog.txt" in it; the
// result of OpenLog, or -2 when the folder cannot be created.
int OpenProgramLog(const char* title);

// Closes the file: 0, or -3 when the log is not open. Later lines are dropped.
int CloseLog();

bool IsLogOpen();

// Writes and sends every line queued so far; returns when they are in the file.
void FlushLog();

// For the crash report's signal handler: appends the queued lines to the file
// with async-signal-safe calls. A batch the flusher took is waited for, as
// long as the flusher gets on or waits for a CPU, whatever the load; the lines
// are skipped when the crashing thread holds a lock of the log, or when its
// holder stays blocked for 2 s (on something the crash holds).
void FlushLogAfterCrash();

// For tests: hook runs on the thread that flushes, with a batch taken off the
// queue and none of it written yet; nullptr for none.
void SetLogBatchHook(void (*hook)());

// For tests: whether FlushLogAfterCrash has waited for another thread's lock.
bool LogCrashFlushWaited();

// The user name written into the trailer of a rotated file.
void SetLogUserName(const char* user);

// The listener's UDP port (3000 unless a test moves it).
void SetLogUdpPort(unsigned short port);
unsigned short LogUdpPort();
