// The alarm logs: one folder per day under "<program folder>Alarm/", one file
// per device name in it, one AlarmLog line per alarm. The panel queues
// entries; AlarmLogWriter appends them every ten seconds on its own thread
// and deletes day folders 15 days old or older once at its start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct AlarmLogEntry {
    std::string devName;   // UTF-8
    int64_t dateTime = 0;  // local date and time as seconds since 1970
    int32_t type = 0;
    std::string alarmInfo; // UTF-8
};

namespace alarmlog {

inline constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"gb2312\" />";

// The file name of a device name: ':', '/' and '\' become '_'; "." and ".."
// (which would name folders) become "_" and "__"; "" stays empty.
std::string FileNameOf(std::string_view devName);

// & < > " as XML entities, so that no value can break its line.
std::string EscapeAttr(std::string_view text);

// One line without its "\n" (UTF-8).
std::string FormatLine(const AlarmLogEntry& entry);

// A line as written (UTF-8): false when it is not a whole AlarmLog element
// with its four attributes (a torn or foreign line).
bool ParseLine(std::string_view line, AlarmLogEntry* out);

// Every readable AlarmLog line of a file (GB18030 on disk); a missing or
// unreadable file gives none. Lines are read one by one, so a line being
// appended loses only itself.
std::vector<AlarmLogEntry> ReadFile(const std::string& path);

// A day folder's name split at '-' into year, month and day with leading
// digit conversion; false when it has no '-'. Valid only when ValidDate.
bool SplitDayName(std::string_view name, int* year, int* month, int* day);
bool ValidDate(int year, int month, int day);

// Seconds since 1970 of a local date and time (daylight saving decided by
// the system); -1 when it cannot be represented.
int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second);

// "%H:%M:%S", or "Invalid DateTime" when a part is out of range.
std::string TimeText(int hour, int minute, int second);

bool DirExists(const std::string& path);
// Creates a folder and its missing parents; true when it exists at the end.
bool MakeDirTree(const std::string& path);
// Deletes a folder with its content; a symbolic link is removed, never
// followed. True when the folder itself is gone.
bool DeleteDirTree(const std::string& path);

// Deletes the day folders of alarmDir dated 15 days before now or earlier
// (same time of day); other names, files and links stay.
void DeleteOldLogs(const std::string& alarmDir, std::time_t now);

} // namespace alarmlog

class AlarmLogWriter {
public:
    // programDir ends with '/'; logs go to programDir + "Alarm/".
    explicit AlarmLogWriter(std::string programDir);
    ~AlarmLogWriter();
    AlarmLogWriter(const AlarmLogWriter&) = delete;
    AlarmLogWriter& operator=(const AlarmLogWriter&) = delete;

    // Starts the thread: old folders go, then a save every ten seconds.
    void Start();
    // Ends the thread and writes what is still pending. Idempotent.
    void Stop();
    bool Running() const { return m_thread.joinable(); }

    void Push(AlarmLogEntry entry);
    size_t Pending() const;
    // Writes every pending entry into today's folder (the lock is held only
    // to take the list).
    void SaveAlmInfo();

    std::string AlarmDir() const { return m_programDir + "Alarm/"; }

private:
    void Run();
    void WriteEntry(const AlarmLogEntry& entry, const std::string& dayDir);

    std::string m_programDir;
    mutable std::mutex m_lock;
    std::vector<AlarmLogEntry> m_pending;
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_saveLock; // one save at a time (the thread's and the final one)
};
