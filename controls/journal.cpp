// The journal of calls into the stand-ins (see journal.h).
#include "controls/journal.h"

#include "platform/logsink.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qelm {

namespace {

// Wide text as UTF-8; a code unit that is not a character becomes '?'.
std::string WideText(std::wstring_view w)
{
    std::string out;
    // The whole text is converted in one go when possible. Only if that fails is it redone one
    // unit at a time, so a single bad unit costs one '?' and not the whole field.
    if (WideToAnsi(std::wstring(w), out))
        return out;
    // Clears anything the failed conversion may have left, so that no text appears twice.
    out.clear();
    for (wchar_t c : w) {
        std::string one;
        out += WideToAnsi(std::wstring(1, c), one) ? one : std::string("?");
    }
    return out;
}

const char* JournalPath()
{
    const char* p = std::getenv("QELM2_JOURNAL");
    // An empty variable counts as unset, so both switch the journal off.
    return p && *p ? p : nullptr;
}

// The open journal file. Reopened when the variable names another file, or
// when the file was removed or replaced since it was opened.
struct Sink {
    // Guards path and fd, and is held during the write too, so threads can't mix their lines or
    // close the file under each other.
    std::mutex mutex;
    std::string path;
    int fd = -1;
};

Sink& TheSink()
{
    static Sink* sink = new Sink; // lines may still come from static destructors
    return *sink;
}

bool StillSameFile(const Sink& s)
{
    struct stat byPath, byFd;
    // Device and inode identify the file itself. After a rename or delete the descriptor stays
    // valid but the path leads elsewhere, or stat fails, and Append then reopens.
    return stat(s.path.c_str(), &byPath) == 0 && fstat(s.fd, &byFd) == 0 && byPath.st_dev == byFd.st_dev &&
           byPath.st_ino == byFd.st_ino;
}

void Append(const std::string& line)
{
    const char* path = JournalPath();
    if (!path)
        return;
    Sink& s = TheSink();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The descriptor is tested first, so StillSameFile gets one that was really opened.
    if (s.fd < 0 || s.path != path || !StillSameFile(s)) {
        if (s.fd >= 0)
            ::close(s.fd);
        s.path = path;
        s.fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // The failed open leaves fd at -1, so the next line tries again.
        if (s.fd < 0) {
            PLATFORM_LOG(kLogError, "cannot open %s: %s", path, std::strerror(errno));
            return;
        }
    }
    // One write per line: O_APPEND keeps lines from several processes whole.
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(s.fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 is treated as an error as well, since retrying it could loop forever.
        if (n <= 0) {
            PLATFORM_LOG(kLogError, "cannot write %s: %s", path, std::strerror(errno));
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string MakeLine(std::string_view kind, std::string_view name, std::initializer_list<JournalArg> args)
{
    // Ends without a newline, because Call still has to append its result field.
    std::string line(kind);
    line += '\t';
    line += Journal::EscapeField(name);
    for (const JournalArg& a : args) {
        line += '\t';
        line += Journal::EscapeField(a.Text());
    }
    return line;
}

} // namespace

JournalArg::JournalArg(double v)
{
    char buf[64];
    // Without a format, to_chars writes the shortest text that reads back to the same value, which
    // fits easily. It adds no terminating null, so r.ptr marks the end.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    m_text.assign(buf, r.ptr);
}

JournalArg::JournalArg(float v)
{
    char buf[64];
    // Kept apart from the double version, because 0.1f would print as 0.10000000149011612 once
    // widened.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    m_text.assign(buf, r.ptr);
}

JournalArg::JournalArg(const wchar_t* s) : m_text(s ? WideText(s) : std::string()) {}
JournalArg::JournalArg(const std::wstring& s) : m_text(WideText(s)) {}
JournalArg::JournalArg(std::wstring_view s) : m_text(WideText(s)) {}
JournalArg::JournalArg(const QString& s) : m_text(s.toStdString()) {}

bool Journal::Enabled()
{
    return JournalPath() != nullptr;
}

void Journal::Call(std::string_view name, std::initializer_list<JournalArg> args, const JournalArg& result)
{
    // Saves building the line when the journal is off. Append reads the variable again for the
    // path.
    if (!Enabled())
        return;
    std::string line = MakeLine("call", name, args);
    // The result is always the last field, so an argument that happens to begin with "=" can still
    // be told from it.
    line += "\t=";
    line += EscapeField(result.Text());
    line += '\n';
    Append(line);
}

void Journal::Event(std::string_view name, std::initializer_list<JournalArg> args)
{
    if (!Enabled())
        return;
    std::string line = MakeLine("event", name, args);
    line += '\n';
    Append(line);
}

std::string Journal::EscapeField(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (char c : field) {
        switch (c) {
        // The backslash is escaped as well. Otherwise a field holding a backslash and a "t" would
        // come back from ParseLine as a tab.
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::vector<std::string> Journal::ParseLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    std::vector<std::string> fields;
    // An empty line yields no fields at all, whereas a lone tab yields two empty ones.
    if (line.empty())
        return fields;
    std::string field;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            fields.push_back(std::move(field));
            // A moved-from string has unspecified content, so it is cleared before the next field
            // is collected.
            field.clear();
        } else if (c == '\\' && i + 1 < line.size()) {
            // A backslash as the very last character has no partner and is kept as an ordinary
            // character by the branch below.
            char e = line[++i];
            switch (e) {
            case 't': field += '\t'; break;
            case 'r': field += '\r'; break;
            case 'n': field += '\n'; break;
            case '\\': field += '\\'; break;
            default: field += '\\'; field += e; break; // not ours: keep as written
            }
        } else {
            field += c;
        }
    }
    // The last field has no tab after it, so it is added here, even when empty.
    fields.push_back(std::move(field));
    return fields;
}

} // namespace qelm
