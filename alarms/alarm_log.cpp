/*
 * Stores alarms as one-line XML elements in a file per device and day, reads them back, and
 * removes old day folders. Entries are queued in memory under a short lock, and a background
 * thread takes the whole queue about every ten seconds, converts each entry to GB18030 and appends
 * it. Formatting and parsing are two halves of one format and must change together. Stopping the
 * writer first ends the thread and then saves what is left, so the final save runs on the caller's
 * thread.
 */
#include "alarms/alarm_log.h"

#include "core/log.h"
#include "platform/clock.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace alarmlog {

// Different names can map to one file, as "a:b" and "a/b" both give "a_b"; the DevName attribute
// inside each line still holds the original name.
std::string FileNameOf(std::string_view devName)
{
    if (devName == ".")
        return "_";
    if (devName == "..")
        return "__";
    std::string name(devName);
    for (char& c : name)
        if (c == ':' || c == '/' || c == '\\')
            c = '_';
    return name;
}

std::string EscapeAttr(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Works in a single pass over the input, so the ampersands it inserts are not escaped a second
    // time. The apostrophe can stay because values are enclosed in double quotes.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// ParseLine requires all four of these attributes under exactly these names, so a renamed one
// would make new lines unreadable.
std::string FormatLine(const AlarmLogEntry& e)
{
    return "<AlarmLog DevName=\"" + EscapeAttr(e.devName) + "\" DateTime=\"" + std::to_string(e.dateTime) +
           "\" Type=\"" + std::to_string(e.type) + "\" AlarmInfo=\"" + EscapeAttr(e.alarmInfo) + "\" />";
}

namespace {

std::string Unescape(std::string_view v)
{
    static const struct {
        const char* entity;
        char c;
    } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    // Decoded characters go straight to the output and are not scanned again, so a value that
    // contained the text of an entity comes back unchanged. An unknown entity is copied as it
    // stands.
    for (size_t i = 0; i < v.size();) {
        bool done = false;
        if (v[i] == '&')
            for (const auto& e : kEntities) {
                const size_t n = std::strlen(e.entity);
                if (v.substr(i, n) == e.entity) {
                    out += e.c;
                    i += n;
                    done = true;
                    break;
                }
            }
        if (!done)
            out += v[i++];
    }
    return out;
}

// The attributes of one element "<Name a="x" ... />"; false when malformed.
bool Attributes(std::string_view line, std::string_view* name, std::vector<std::pair<std::string, std::string>>* attrs)
{
    size_t i = 0;
    auto skip = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
    };
    skip();
    if (i >= line.size() || line[i] != '<')
        return false;
    ++i;
    const size_t n0 = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '/' && line[i] != '>')
        ++i;
    *name = line.substr(n0, i - n0);
    for (;;) {
        skip();
        if (i >= line.size())
            return false;
        // The element must be closed and followed by nothing but blanks; a line cut off in the
        // middle, or two elements joined on one line, is refused.
        if (line.substr(i, 2) == "/>") {
            i += 2;
            skip();
            return i == line.size();
        }
        const size_t a0 = i;
        while (i < line.size() && line[i] != '=' && line[i] != ' ')
            ++i;
        // The key must be non-empty and touch its equals sign; a space between the two makes the
        // line malformed.
        if (i >= line.size() || line[i] != '=' || i == a0)
            return false;
        std::string key(line.substr(a0, i - a0));
        ++i;
        if (i >= line.size() || line[i] != '"')
            return false;
        // The value ends at the next double quote. That is reliable because EscapeAttr replaces
        // quotes inside values, and it is why unescaping waits until the value has been cut out.
        const size_t v0 = ++i;
        while (i < line.size() && line[i] != '"')
            ++i;
        if (i >= line.size())
            return false;
        attrs->emplace_back(std::move(key), Unescape(line.substr(v0, i - v0)));
        ++i;
    }
}

bool ParseInt64(const std::string& s, int64_t* out)
{
    if (s.empty())
        return false;
    // strtoll reports overflow only through errno, which it does not clear on success, so it is
    // reset first. The test on the end pointer refuses trailing text such as "12x".
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno || *end)
        return false;
    *out = v;
    return true;
}

} // namespace

bool ParseLine(std::string_view line, AlarmLogEntry* out)
{
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> attrs;
    // The declaration at the top of a file passes as an element named "?xml" and is dropped here
    // by its name.
    if (!Attributes(line, &name, &attrs) || name != "AlarmLog")
        return false;
    bool has[4] = {};
    AlarmLogEntry e;
    for (const auto& [k, v] : attrs) {
        if (k == "DevName") {
            e.devName = v;
            has[0] = true;
        } else if (k == "DateTime") {
            has[1] = ParseInt64(v, &e.dateTime);
        } else if (k == "Type") {
            int64_t t = 0;
            // The value is read as 64 bits and then checked, so 2147483648 fails instead of
            // wrapping to a negative type.
            has[2] = ParseInt64(v, &t) && t >= INT32_MIN && t <= INT32_MAX;
            e.type = int32_t(t);
        } else if (k == "AlarmInfo") {
            e.alarmInfo = v;
            has[3] = true;
        }
    }
    // The output is assigned only after this test, so a failed parse leaves the caller's entry
    // untouched. Unknown attributes are ignored, and of repeated ones the last counts.
    if (!(has[0] && has[1] && has[2] && has[3]))
        return false;
    *out = std::move(e);
    return true;
}

std::vector<AlarmLogEntry> ReadFile(const std::string& path)
{
    std::vector<AlarmLogEntry> out;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return out;
    std::string raw;
    while (std::getline(in, raw)) {
        if (in.eof())
            break; // no "\n" yet: the writer is still at it
        // Converting line by line confines an invalid byte sequence to its own line. Splitting
        // first is sound because no multi-byte GB18030 character contains a newline byte.
        const std::optional<std::string> utf8 = qelm::Gb18030ToUtf8(raw);
        AlarmLogEntry e;
        if (utf8 && ParseLine(*utf8, &e))
            out.push_back(std::move(e));
    }
    return out;
}

// "2024-3-7" gives 2024, 3 and 7. With a single dash, as in "2024-3", the result is still true but
// month and day are 0, which ValidDate then refuses.
bool SplitDayName(std::string_view name, int* year, int* month, int* day)
{
    const size_t d1 = name.find('-');
    if (d1 == std::string_view::npos)
        return false;
    const size_t d2 = name.find('-', d1 + 1);
    const std::string y(name.substr(0, d1));
    const std::string m = d2 == std::string_view::npos ? "" : std::string(name.substr(d1 + 1, d2 - d1 - 1));
    const std::string d = d2 == std::string_view::npos ? "" : std::string(name.substr(d2 + 1));
    *year = std::atoi(y.c_str());
    *month = std::atoi(m.c_str());
    *day = std::atoi(d.c_str());
    return true;
}

bool ValidDate(int year, int month, int day)
{
    // The month is checked before it is used as an index into kDays.
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1)
        return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // By this rule 2000 and 2024 are leap years and 2100 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    // The tm structure counts years from 1900 and months from 0: March 2024 is stored as 124 and
    // 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return t == std::time_t(-1) ? -1 : int64_t(t);
}

std::string TimeText(int hour, int minute, int second)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return "Invalid DateTime";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
    return buf;
}

bool DirExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works from the top down by recursion: for "a/b/c" it first makes sure of "a/b", which in turn
// makes sure of "a". The slash test ends the recursion at the root.
bool MakeDirTree(const std::string& in)
{
    std::string path = in;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty())
        return false;
    if (DirExists(path))
        return true;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirTree(path.substr(0, slash)))
        return false;
    // mkdir also fails when someone else created the folder in the meantime, so the second look
    // decides.
    return ::mkdir(path.c_str(), 0755) == 0 || DirExists(path);
}

bool DeleteDirTree(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(path.c_str()) == 0; // a link goes, its target stays
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
                continue;
            const std::string child = path + "/" + e->d_name;
            struct stat cs {};
            if (::lstat(child.c_str(), &cs) != 0)
                continue;
            if (S_ISDIR(cs.st_mode))
                DeleteDirTree(child);
            else
                ::unlink(child.c_str());
        }
        ::closedir(dir);
    }
    // rmdir refuses a folder that still has content, so a child that could not be deleted makes
    // the result false.
    return ::rmdir(path.c_str()) == 0;
}

void DeleteOldLogs(const std::string& alarmDir, std::time_t now)
{
    std::tm cut{};
    localtime_r(&now, &cut);
    // The day may drop below 1; mktime carries it into the previous month. 10 March 2024 becomes
    // day -5, which is 24 February, so the folder "2024-2-24" goes and "2024-2-25" stays.
    cut.tm_mday -= 15;
    cut.tm_isdst = -1;
    const std::time_t cutoff = std::mktime(&cut);
    DIR* dir = ::opendir(alarmDir.c_str());
    if (!dir)
        return;
    // The paths are collected first and deleted after the scan, so that the directory does not
    // change while readdir walks it.
    std::vector<std::string> doomed;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        // A link to a folder is no day folder of ours.
        if (::lstat((alarmDir + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        int y = 0, m = 0, d = 0;
        if (!SplitDayName(name, &y, &m, &d) || !ValidDate(y, m, d))
            continue;
        const int64_t folder = LocalSeconds(y, m, d, 0, 0, 0);
        if (folder >= 0 && folder <= int64_t(cutoff))
            doomed.push_back(alarmDir + name);
    }
    ::closedir(dir);
    for (const std::string& p : doomed)
        DeleteDirTree(p);
}

} // namespace alarmlog

AlarmLogWriter::AlarmLogWriter(std::string programDir) : m_programDir(std::move(programDir))
{
    if (!m_programDir.empty() && m_programDir.back() != '/')
        m_programDir += '/';
}

AlarmLogWriter::~AlarmLogWriter()
{
    Stop();
}

void AlarmLogWriter::Start()
{
    // A second Start while the thread exists does nothing. After Stop the thread is joined, so
    // Start can run again.
    if (m_thread.joinable())
        return;
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
}

void AlarmLogWriter::Stop()
{
    {
        // The flag is set under the lock that the thread holds between testing it and waiting;
        // otherwise the notification could fall in that gap and be missed.
        std::lock_guard<std::mutex> g(m_wakeLock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // What came in during the last seconds is written now, not lost.
    if (Pending() > 0)
        SaveAlmInfo();
}

void AlarmLogWriter::Push(AlarmLogEntry entry)
{
    // Held just for the append, so a caller does not wait for disk work.
    std::lock_guard<std::mutex> g(m_lock);
    m_pending.push_back(std::move(entry));
}

size_t AlarmLogWriter::Pending() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_pending.size();
}

void AlarmLogWriter::Run()
{
    alarmlog::DeleteOldLogs(AlarmDir(), qelm::WallNow());
    int64_t last = qelm::SteadyMs();
    std::unique_lock<std::mutex> lk(m_wakeLock);
    while (!m_stop) {
        // Measured on the steady clock, so setting the system time does not disturb the interval.
        if (qelm::SteadyMs() - last >= 10000) {
            last = qelm::SteadyMs();
            // Released during the save so that Stop can set its flag without waiting for the disk.
            lk.unlock();
            SaveAlmInfo();
            lk.lock();
        }
        // Stop may have notified while the save was running and nobody was waiting; without this
        // second test the thread would sleep up to another second.
        if (m_stop)
            break;
        m_wake.wait_for(lk, std::chrono::milliseconds(1000));
    }
}

void AlarmLogWriter::SaveAlmInfo()
{
    std::lock_guard<std::mutex> one(m_saveLock);
    std::vector<AlarmLogEntry> batch;
    {
        // The swap empties the queue in one short step; alarms pushed during the writing below go
        // into the next batch. m_saveLock is taken before m_lock.
        std::lock_guard<std::mutex> g(m_lock);
        batch.swap(m_pending);
    }
    if (batch.empty())
        return;
    // text as the system gives it
    WriteLog(kLogInfo, "SaveAlmInfo: Begin save the alarm information...");
    const std::tm now = qelm::LocalNow();
    char day[48];
    // The folder is named after the day of the save. Numbers are not padded, as in "2024-3-7",
    // which SplitDayName reads back.
    std::snprintf(day, sizeof day, "%d-%d-%d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
    const std::string dayDir = AlarmDir() + day;
    const bool made = alarmlog::MakeDirTree(dayDir);
    for (const AlarmLogEntry& e : batch) {
        // Without a device name there is no file name, so the entry is dropped.
        if (e.devName.empty())
            continue;
        if (!made) {
            // text as the system gives it
            WriteLog(kLogError, "CAlarmListDlg::SaveAlmInfo, make dir failed. dir=%s", dayDir.c_str());
            continue;
        }
        WriteEntry(e, dayDir);
    }
    // text as the system gives it
    WriteLog(kLogInfo, "SaveAlmInfo: End save the alarm information...");
}

void AlarmLogWriter::WriteEntry(const AlarmLogEntry& e, const std::string& dayDir)
{
    const std::string path = dayDir + "/" + alarmlog::FileNameOf(e.devName) + ".xml";
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link in place of the log file is refused, not
    // written through.
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        QLOG(kLogError, "not a regular file: %s", path.c_str());
        return;
    }
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) {
        QLOG(kLogError, "cannot open %s", path.c_str());
        return;
    }
    std::string text;
    if (!exists)
        text = std::string(alarmlog::kDeclaration) + "\n";
    const std::string line = alarmlog::FormatLine(e);
    // Text that cannot be converted is written in its UTF-8 form. A new file gets its declaration
    // and first line in the same write.
    text += qelm::Utf8ToGb18030(line).value_or(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}
