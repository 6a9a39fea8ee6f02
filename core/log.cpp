// Program log: file "clientlog.txt" plus one UDP datagram per line to the
// local log listener (see log.h). Writers only queue their lines under the
// log mutex; a flusher thread writes each batch to the file and sends its
// datagrams a few milliseconds later, under the I/O mutex. Both locks record
// their holder, so that the crash handler can tell a batch worth waiting for
// from a lock the crash itself holds.
#include "core/log.h"

#include "core/helpers.h"
#include "platform/clock.h"
#include "platform/jthread/jmutex.h"
#include "platform/logsink.h"
#include "platform/netguard.h"
#include "platform/paths.h"
#include "platform/text.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr long kRotateBytes = 10485760;
constexpr std::size_t kMessageSize = 5120;
constexpr const char kLogName[] = "clientlog.txt";

// The log's state is touched only under this mutex (but for the open flag and
// the port, which are atomic). Neither is ever destroyed: lines may still
// come from static destructors.
JMutex& LogMutex()
{
    static JMutex* m = [] {
        auto* mutex = new JMutex;
        mutex->Init();
        return mutex;
    }();
    return *m;
}

std::atomic<bool> g_open{false};
std::atomic<unsigned short> g_udpPort{3000};

// A line waits in memory this long at most before it reaches the file and
// the listener: one write and a burst of datagrams per batch, none of it on
// the writer's thread.
constexpr auto kFlushDelay = std::chrono::milliseconds(20);
constexpr std::size_t kWakeBytes = 256 * 1024;      // a batch this big goes at once
constexpr std::size_t kMaxPendingBytes = 8 << 20;   // writers flush themselves past this

enum : std::uint8_t { kToFile = 1, kToUdp = 2, kRotateAfter = 4 };
struct Entry {
    std::uint32_t size; // bytes of pending text
    std::uint8_t flags;
};

struct LogState {
    // Under the log mutex: what the writers add.
    long count = 0;         // bytes in the file, counted as lines are queued
    bool fileLost = false;  // a rotation could not reopen the file
    std::string user;       // for the rotation trailer
    std::string pending;
    std::vector<Entry> entries;
    bool haveFlusher = false;

    // Under the I/O mutex: the file and the socket, touched only by whoever flushes.
    int fd = -1;
    std::string folder;     // ends with '/'
    int udp = -1;
    std::string batch;      // taken from pending (buffers swap, so they are reused)
    std::vector<Entry> batchEntries;

    // For the crash handler: who holds each of the two locks (a thread id, 0
    // when free or not yet known), and a count that moves whenever a holder
    // gets on (a lock released, a write or a send done).
    std::atomic<pid_t> logOwner{0};
    std::atomic<pid_t> ioOwner{0};
    std::atomic<unsigned> steps{0};
    std::atomic<bool> crashWaited{false};
    std::atomic<void (*)()> batchHook{nullptr}; // for tests

    // The flusher thread.
    std::mutex wakeLock;
    std::condition_variable wake;
    bool wakeUp = false, urgent = false, stop = false;
    std::thread flusher;
};

LogState& State()
{
    static LogState* s = new LogState;
    return *s;
}

std::mutex& IoMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

pid_t ThisThread()
{
    thread_local pid_t tid = 0; // constant-initialised: safe in a signal handler
    if (tid == 0)
        tid = ::gettid();
    return tid;
}

// The log mutex held, its holder known to the crash handler.
class LogLock {
public:
    LogLock()
    {
        LogMutex().Lock();
        State().logOwner.store(ThisThread(), std::memory_order_relaxed);
    }
    ~LogLock()
    {
        State().logOwner.store(0, std::memory_order_relaxed);
        State().steps.fetch_add(1, std::memory_order_relaxed);
        LogMutex().Unlock();
    }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
};

// The I/O mutex held, likewise.
class IoLock {
public:
    IoLock()
    {
        IoMutex().lock();
        State().ioOwner.store(ThisThread(), std::memory_order_relaxed);
    }
    ~IoLock()
    {
        State().ioOwner.store(0, std::memory_order_relaxed);
        State().steps.fetch_add(1, std::memory_order_relaxed);
        IoMutex().unlock();
    }
    IoLock(const IoLock&) = delete;
    IoLock& operator=(const IoLock&) = delete;
};

const int kLevelMask = 255;

// Length of the longest prefix of s[0..len) that does not end inside a
// UTF-8 sequence (so a cut message stays whole characters).
std::size_t WholeCharsPrefix(const char* s, std::size_t len)
{
    std::size_t i = len;
    std::size_t back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++back;
    }
    if (i == 0)
        return len;
    unsigned char lead = static_cast<unsigned char>(s[i - 1]);
    if (lead < 0xC0)
        return len; // ASCII or a stray continuation byte: nothing to repair
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return back + 1 >= need ? len : i - 1;
}

// Formats into buf (kMessageSize bytes), after "<where>(): " when where is
// given; a longer message is cut at a character boundary.
void FormatMessage(char* buf, const qelm::LogWhere* where, const char* fmt, va_list ap)
{
    std::size_t at = 0;
    if (where) {
        const int p = std::snprintf(buf, kMessageSize, "%.*s(): ", where->length, where->name);
        at = p < 0 ? 0 : std::min(static_cast<std::size_t>(p), kMessageSize - 1);
    }
    int n = std::vsnprintf(buf + at, kMessageSize - at, fmt ? fmt : "", ap);
    if (n < 0) {
        buf[at] = '\0';
        return;
    }
    if (at + static_cast<std::size_t>(n) >= kMessageSize)
        buf[WholeCharsPrefix(buf, kMessageSize - 1)] = '\0';
}

// The first 19 characters of asctime(): "Tue Dec  8 20:44:06".
void AscTime19(const std::tm& t, char out[20])
{
    static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int wd = (t.tm_wday >= 0 && t.tm_wday < 7) ? t.tm_wday : 0;
    int mo = (t.tm_mon >= 0 && t.tm_mon < 12) ? t.tm_mon : 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d", kDays[wd], kMonths[mo], t.tm_mday % 100,
                  t.tm_hour % 100, t.tm_min % 100, t.tm_sec % 100);
    std::memcpy(out, buf, 19);
    out[19] = '\0';
}

void WriteAllFd(int fd, const char* data, std::size_t len)
{
    while (fd >= 0 && len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // write errors are ignored
        State().steps.fetch_add(1, std::memory_order_relaxed);
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

int OpenLogFd(const std::string& path)
{
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Removes the oldest rotated files beyond kMaxRotatedLogs. Their names carry
// the time stamp with fixed-width fields, so name order is age order.
void PruneRotatedLogs(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> rotated;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() > 14 && name.compare(0, 10, "clientlog-") == 0 &&
            name.compare(name.size() - 4, 4, ".txt") == 0)
            rotated.push_back(name);
    }
    ::closedir(dir);
    if (rotated.size() <= static_cast<std::size_t>(kMaxRotatedLogs))
        return;
    std::sort(rotated.begin(), rotated.end());
    const std::size_t excess = rotated.size() - static_cast<std::size_t>(kMaxRotatedLogs);
    for (std::size_t i = 0; i < excess; ++i)
        ::unlink((folder + rotated[i]).c_str());
}

// Moves clientlog.txt aside under a time-stamped name and opens a fresh one.
// Under the I/O mutex.
void RotateLog()
{
    std::tm t = qelm::LocalNow();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02d-%02d-%02d-%02d-%02d-%02d", (t.tm_year - 100) % 100, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string rotated = State().folder + "clientlog-" + stamp + ".txt";
    std::string current = State().folder + kLogName;
    // A rotated file of the same second may exist: do not overwrite it, keep appending instead.
    if (::access(rotated.c_str(), F_OK) != 0)
        std::rename(current.c_str(), rotated.c_str());
    PruneRotatedLogs(State().folder);
    State().fd = OpenLogFd(current);
}

// Lines on their way to the listener, one datagram each, many datagrams a
// system call. Under the I/O mutex.
class UdpBatch {
public:
    UdpBatch()
    {
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(g_udpPort.load());
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpBatch() { Send(); }
    UdpBatch(const UdpBatch&) = delete;
    UdpBatch& operator=(const UdpBatch&) = delete;

    void Add(const char* line, std::size_t len)
    {
        m_iov[m_count] = {const_cast<char*>(line), len};
        mmsghdr& m = m_msgs[m_count];
        m = {};
        m.msg_hdr.msg_name = &m_to;
        m.msg_hdr.msg_namelen = sizeof m_to;
        m.msg_hdr.msg_iov = &m_iov[m_count];
        m.msg_hdr.msg_iovlen = 1;
        if (++m_count == kMax)
            Send();
    }

    // A line the socket did not take whole closes it; the next line opens a new one.
    void Send()
    {
        if (m_count == 0)
            return;
        int& udp = State().udp;
        const bool allowed = qelm::NetAllowed(reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to, "log copy");
        for (int at = 0; allowed && at < m_count;) {
            if (udp < 0)
                udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (udp < 0)
                break;
            const int sent = ::sendmmsg(udp, m_msgs + at, static_cast<unsigned>(m_count - at),
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
            State().steps.fetch_add(1, std::memory_order_relaxed);
            bool whole = sent > 0;
            for (int i = 0; i < sent; ++i)
                whole = whole && m_msgs[at + i].msg_len == m_iov[at + i].iov_len;
            if (!whole) {
                ::shutdown(udp, SHUT_RDWR);
                ::close(udp);
                udp = -1;
            }
            at += sent > 0 ? sent : 1; // a line that failed is not sent again
        }
        m_count = 0;
    }

private:
    static constexpr int kMax = 64;
    sockaddr_in m_to{};
    mmsghdr m_msgs[kMax];
    iovec m_iov[kMax];
    int m_count = 0;
};

// Queues one entry; under the log mutex. Wakes the flusher when the queue
// was empty or has grown large.
void Queue(const char* data, std::size_t len, std::uint8_t flags)
{
    LogState& st = State();
    const bool wasEmpty = st.entries.empty();
    st.pending.append(data, len);
    st.entries.push_back({static_cast<std::uint32_t>(len), flags});
    const bool large = st.pending.size() >= kWakeBytes && st.pending.size() - len < kWakeBytes;
    if (st.haveFlusher && (wasEmpty || large)) {
        std::lock_guard<std::mutex> w(st.wakeLock);
        st.wakeUp = true;
        st.urgent |= large;
        st.wake.notify_one();
    }
}

// Set while this thread flushes: a line it logs meanwhile (a refused
// datagram) is only queued.
thread_local bool t_flushing = false;

// Writes and sends everything queued so far, in order.
void FlushQueued()
{
    if (t_flushing)
        return;
    IoLock io;
    t_flushing = true;
    LogState& st = State();
    st.batch.clear();
    st.batchEntries.clear();
    {
        LogLock lock;
        st.batch.swap(st.pending);
        st.batchEntries.swap(st.entries);
    }
    if (st.batchEntries.empty()) {
        t_flushing = false;
        return;
    }
    if (void (*hook)() = st.batchHook.load())
        hook();
    const char* p = st.batch.data();
    const char* run = p; // start of the bytes not yet written to the file
    UdpBatch udp;
    for (const Entry& e : st.batchEntries) {
        if (!(e.flags & kToFile)) {
            WriteAllFd(st.fd, run, static_cast<std::size_t>(p - run));
            run = p + e.size;
        }
        if (e.flags & kToUdp)
            udp.Add(p, e.size);
        p += e.size;
        if (e.flags & kRotateAfter) {
            WriteAllFd(st.fd, run, static_cast<std::size_t>(p - run));
            run = p;
            if (st.fd >= 0)
                ::close(st.fd);
            st.fd = -1;
            RotateLog();
            if (st.fd < 0) {
                LogLock lock;
                st.fileLost = true;
                st.count = 0;
            }
        }
    }
    WriteAllFd(st.fd, run, static_cast<std::size_t>(p - run));
    udp.Send();
    t_flushing = false;
}

void FlusherLoop()
{
    LogState& st = State();
    std::unique_lock<std::mutex> w(st.wakeLock);
    for (;;) {
        st.wake.wait(w, [&] { return st.wakeUp || st.stop; });
        // Let the batch gather a moment, unless it is already large.
        st.wake.wait_for(w, kFlushDelay, [&] { return st.urgent || st.stop; });
        const bool stopping = st.stop;
        st.wakeUp = st.urgent = false;
        w.unlock();
        FlushQueued();
        w.lock();
        if (stopping)
            return;
    }
}

void StopFlusher()
{
    LogState& st = State();
    if (!st.flusher.joinable())
        return;
    {
        std::lock_guard<std::mutex> w(st.wakeLock);
        st.stop = true;
    }
    st.wake.notify_one();
    st.flusher.join();
    std::lock_guard<std::mutex> w(st.wakeLock);
    st.stop = st.wakeUp = st.urgent = false;
}

// What WriteLogRepeated held back, per key; a newly opened log starts afresh.
struct RepeatState {
    struct Seen {
        uint32_t lastWritten = 0;
        unsigned heldBack = 0;
    };
    std::mutex lock;
    std::map<std::string, Seen> seen;
};

RepeatState& Repeats()
{
    static RepeatState* r = new RepeatState;
    return *r;
}

void PlatformSink(int level, const std::string& line)
{
    WriteLog(level, "%s", line.c_str());
}

void PlatformRepeatSink(const std::string& key, int level, const std::string& line)
{
    WriteLogRepeated(key.c_str(), level, "%s", line.c_str());
}

// The writer behind WriteLog and WriteLogAt.
void WriteLogV(const qelm::LogWhere* where, int level, const char* fmt, va_list ap)
{
    if (!g_open.load() || (level & kLevelMask) == 0)
        return; // before any formatting: a line that is off costs only this
    char stamp[20];
    AscTime19(qelm::LocalNow(), stamp);
    char message[kMessageSize];
    FormatMessage(message, where, fmt, ap);

    char line[8 + 19 + 2 + kMessageSize + 2];
    int n = std::snprintf(line, sizeof line, "[Qelm2]:%.19s  %s\n", stamp, message);
    std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (len >= sizeof line)
        len = sizeof line - 1;

    bool flushNow;
    {
        LogLock lock;
        if (!g_open.load()) // closed while we waited
            return;
        LogState& st = State();
        if (st.fileLost) {
            Queue(line, len, kToUdp);
        } else {
            st.count += static_cast<long>(len);
            Queue(line, len, kToFile | kToUdp);
            if (st.count >= kRotateBytes) {
                std::string trailer = "================= LOGIN USER : " + st.user + "=================\n";
                Queue(trailer.data(), trailer.size(), kToFile | kRotateAfter);
                st.count = 0;
            }
        }
        flushNow = !st.haveFlusher || st.pending.size() >= kMaxPendingBytes;
    }
    if (flushNow)
        FlushQueued();
}

// The writer behind WriteLogRepeated and WriteLogRepeatedAt.
void WriteLogRepeatedV(const qelm::LogWhere* where, const char* key, int level, const char* fmt, va_list ap)
{
    if (!g_open.load() || (level & kLevelMask) == 0)
        return;
    std::mutex* lock = &Repeats().lock;
    auto* seen = &Repeats().seen;
    using Seen = RepeatState::Seen;
    // Keys are often per device: room for every device of a full site, and
    // several keys each, before a key is forgotten and its line comes again.
    constexpr std::size_t kMaxKeys = 65536;

    unsigned heldBack = 0;
    {
        std::lock_guard<std::mutex> g(*lock);
        const uint32_t now = timeGetTime();
        auto it = seen->find(key ? key : "");
        if (it != seen->end() && now - it->second.lastWritten < kLogRepeatMs) {
            ++it->second.heldBack;
            return;
        }
        if (it == seen->end()) {
            if (seen->size() >= kMaxKeys) {
                // Keys past their minute would be written anyway: drop them all at once.
                for (auto k = seen->begin(); k != seen->end();)
                    k = now - k->second.lastWritten >= kLogRepeatMs && k->second.heldBack == 0 ? seen->erase(k)
                                                                                               : std::next(k);
            }
            if (seen->size() >= kMaxKeys) {
                // Forget the key written longest ago; its count is lost, not its next line.
                auto oldest = seen->begin();
                for (auto k = seen->begin(); k != seen->end(); ++k)
                    if (now - k->second.lastWritten > now - oldest->second.lastWritten)
                        oldest = k;
                seen->erase(oldest);
            }
            it = seen->emplace(key ? key : "", Seen{}).first;
        }
        heldBack = it->second.heldBack;
        it->second.heldBack = 0;
        it->second.lastWritten = now;
    }
    char message[kMessageSize];
    FormatMessage(message, where, fmt, ap);
    if (heldBack > 0)
        WriteLog(level, "%s (repeated %u times)", message, heldBack);
    else
        WriteLog(level, "%s", message);
}

} // namespace

void WriteLog(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    WriteLogV(nullptr, level, fmt, ap);
    va_end(ap);
}

void WriteLogAt(qelm::LogWhere where, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    WriteLogV(&where, level, fmt, ap);
    va_end(ap);
}

void WriteLogRepeated(const char* key, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    WriteLogRepeatedV(nullptr, key, level, fmt, ap);
    va_end(ap);
}

void WriteLogRepeatedAt(qelm::LogWhere where, const char* key, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    WriteLogRepeatedV(&where, key, level, fmt, ap);
    va_end(ap);
}

void WriteLogTime(int level, const char* fmt, ...)
{
    if (!g_open.load() || (level & kLevelMask) == 0)
        return;
    char message[kMessageSize];
    va_list ap;
    va_start(ap, fmt);
    FormatMessage(message, nullptr, fmt, ap);
    va_end(ap);
    std::tm t = qelm::LocalNow();
    char line[32 + kMessageSize];
    int n = std::snprintf(line, sizeof line, "%02d-%02d-%02d %02d:%02d:%02d %s\n", (t.tm_year - 100) % 100,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, message);
    std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (len >= sizeof line)
        len = sizeof line - 1;

    bool flushNow;
    {
        LogLock lock;
        LogState& st = State();
        if (!g_open.load() || st.fileLost)
            return;
        if (st.count >= kRotateBytes) {
            Queue("", 0, kRotateAfter);
            st.count = 0;
        }
        Queue(line, len, kToFile);
        st.count += static_cast<long>(len);
        flushNow = !st.haveFlusher || st.pending.size() >= kMaxPendingBytes;
    }
    if (flushNow)
        FlushQueued();
}

void FlushLog()
{
    FlushQueued();
}

namespace {

// How long the crash handler waits for a lock whose holder neither gets on
// nor waits for a CPU: blocked, most likely on something the crash holds.
constexpr long kCrashStallMs = 2000;

long MonotonicMs()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Whether thread tid of this process runs or waits for a CPU or the disk
// (not blocked), from /proc with async-signal-safe calls only.
bool ThreadGetsOn(pid_t tid)
{
    char path[48] = "/proc/self/task/";
    char digits[12];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(tid); n == 0 || v; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t at = std::strlen(path);
    while (n)
        path[at++] = digits[--n];
    std::memcpy(path + at, "/stat", 6);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[256];
    const ssize_t len = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // "tid (name) S ...": the name may hold blanks and parentheses.
    for (ssize_t i = len - 1; i > 0; --i) {
        if (buf[i] == ')')
            return i + 2 < len && (buf[i + 2] == 'R' || buf[i + 2] == 'D');
    }
    return false;
}

// Takes one of the log's locks in the crash handler. A lock this thread
// holds is given up at once; another thread's is waited for as long as its
// holder gets on or waits for a CPU, however long load keeps it waiting.
template <class TryLock>
bool LockAfterCrash(TryLock tryLock, const std::atomic<pid_t>& owner)
{
    LogState& st = State();
    const pid_t me = ThisThread();
    unsigned seen = st.steps.load();
    long stalledSince = MonotonicMs();
    for (;;) {
        const pid_t holder = owner.load();
        if (holder == me)
            return false;
        if (tryLock())
            return true;
        st.crashWaited.store(true);
        timespec nap{0, 1000000};
        ::nanosleep(&nap, nullptr);
        const unsigned now = st.steps.load();
        if (now != seen || (holder != 0 && ThreadGetsOn(holder))) {
            seen = now;
            stalledSince = MonotonicMs();
        } else if (MonotonicMs() - stalledSince >= kCrashStallMs) {
            return false;
        }
    }
}

} // namespace

void FlushLogAfterCrash()
{
    if (!g_open.load())
        return;
    // The flusher's batch is off the queue: it reaches the file only if the
    // flusher finishes it before the process dies.
    LogState& st = State();
    if (!LockAfterCrash([] { return IoMutex().try_lock(); }, st.ioOwner))
        return;
    if (LockAfterCrash([] { return LogMutex().TryLock(); }, st.logOwner)) {
        // Plain write(): no allocation, no stdio.
        const char* p = st.pending.data();
        for (const Entry& e : st.entries) {
            if (e.flags & kToFile)
                WriteAllFd(st.fd, p, e.size);
            p += e.size;
        }
        LogMutex().Unlock();
    }
    IoMutex().unlock();
}

void SetLogBatchHook(void (*hook)())
{
    State().batchHook.store(hook);
}

bool LogCrashFlushWaited()
{
    return State().crashWaited.load();
}

int OpenLog(const char* path)
{
    if (!path || !*path)
        return -2;
    {
        IoLock io;
        LogLock lock;
        if (g_open.load())
            return -1;
        std::string file = qelm::ResolveDrivePath(path);
        if (file.find('/') == std::string::npos)
            file = GetAppDir() + file; // a bare name lives in the program folder
        int fd = OpenLogFd(file);
        if (fd < 0)
            return -2;
        off_t size = ::lseek(fd, 0, SEEK_END);
        if (size < 0) {
            ::close(fd);
            return -4;
        }
        LogState& st = State();
        st.folder = file.substr(0, file.rfind('/') + 1);
        st.fd = fd;
        st.count = static_cast<long>(size);
        st.fileLost = false;
        st.pending.clear();
        st.entries.clear();
        try {
            st.flusher = std::thread(FlusherLoop);
            st.haveFlusher = true;
        } catch (const std::system_error&) {
            st.haveFlusher = false; // every line is then written at once
        }
        static std::once_flag atExit;
        std::call_once(atExit, [] { std::atexit(FlushQueued); });
        g_open.store(true);
    }
    {
        std::lock_guard<std::mutex> g(Repeats().lock);
        Repeats().seen.clear();
    }
    qelm::SetPlatformLogSink(PlatformSink);
    qelm::SetPlatformRepeatLogSink(PlatformRepeatSink);
    qelm::SetPlatformLogFlush(FlushQueued);
    return 0;
}

int OpenProgramLog(const char* title)
{
    std::string folder = qelm::ResolveDrivePath(std::string("D:\\") + (title ? title : "") + "-Log");
    if (!CreateDirTree(folder.c_str()))
        return -2;
    return OpenLog((folder + "/" + kLogName).c_str());
}

int CloseLog()
{
    qelm::SetPlatformLogSink({});
    qelm::SetPlatformRepeatLogSink({});
    qelm::SetPlatformLogFlush({});
    {
        LogLock lock;
        if (!g_open.load())
            return -3;
        // Open without a file (its reopen after a rotation failed): still close,
        // or datagrams would go on after the exit routine.
        g_open.store(false);
        State().haveFlusher = false;
    }
    StopFlusher();
    FlushQueued(); // what came after the flusher's last batch
    IoLock io;
    LogState& st = State();
    int result = st.fd >= 0 ? 0 : -3;
    if (st.fd >= 0) {
        ::close(st.fd);
        st.fd = -1;
    }
    if (st.udp >= 0) {
        ::close(st.udp);
        st.udp = -1;
    }
    return result;
}

bool IsLogOpen()
{
    return g_open.load();
}

void SetLogUserName(const char* user)
{
    LogLock lock;
    State().user = user ? user : "";
}

void SetLogUdpPort(unsigned short port)
{
    g_udpPort.store(port);
}

unsigned short LogUdpPort()
{
    return g_udpPort.load();
}
