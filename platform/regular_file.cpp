#include "platform/regular_file.h"

#include "platform/random.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qelm {

namespace {

// Random bytes in a folder probe's name.
constexpr std::size_t kProbeNameBytes = 16;

const char* KindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return "a file";   // where a folder was wanted
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a link";
    return "not a regular file";
}

bool Fail(std::string* why, int err, std::string text)
{
    if (why)
        *why = std::move(text);
    errno = err;
    return false;
}

std::string RealPath(const std::string& path)
{
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// True when path, every link resolved, is root or lies inside it.
bool Inside(const std::string& path, const std::string& root)
{
    const std::string real = RealPath(path);
    std::string base = RealPath(root);
    if (real.empty() || base.empty())
        return false;
    if (real == base)
        return true; // the root itself
    if (base.back() != '/')
        base += '/';
    return real.compare(0, base.size(), base) == 0;
}

// The checks that need no descriptor; st gets the file's own status.
bool Check(const std::string& path, const std::string& root, struct stat& st, std::string* why)
{
    if (path.empty())
        return Fail(why, ENOENT, "no file name");
    if (::lstat(path.c_str(), &st) != 0)
        return Fail(why, errno, std::strerror(errno));
    const bool link = S_ISLNK(st.st_mode);
    if (!root.empty() && !Inside(path, root))
        return Fail(why, EPERM, "leads out of " + root);
    if (link && ::stat(path.c_str(), &st) != 0)
        return Fail(why, errno, std::string("a broken link: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return Fail(why, EINVAL, KindOf(st.st_mode));
    return true;
}

std::string TrimSlashes(std::string p)
{
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// mkdir -p without checks, for the trusted root.
bool MakeAll(const std::string& p, std::string* why)
{
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) || Fail(why, ENOTDIR, p + " is " + KindOf(st.st_mode));
    const size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeAll(p.substr(0, slash), why))
        return false;
    if (::mkdir(p.c_str(), 0777) == 0 || (errno == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        return true;
    return Fail(why, errno, p + ": " + std::strerror(errno));
}

} // namespace

bool MakeFolders(const std::string& path, const std::string& root, std::string* why)
{
    const std::string p = TrimSlashes(path);
    if (p.empty())
        return Fail(why, ENOENT, "no folder name");
    if (root.empty())
        return MakeAll(p, why);
    const std::string r = TrimSlashes(root);
    if (p.compare(0, r.size(), r) != 0 || (p.size() > r.size() && p[r.size()] != '/' && r != "/"))
        return Fail(why, EPERM, p + " is not under " + r);
    if (!MakeAll(r, why))
        return false;
    // Down from the root one folder at a time, so that nothing is ever made
    // through a link that leads elsewhere.
    size_t at = r.size();
    while (at < p.size()) {
        const size_t next = p.find('/', at + 1);
        const std::string cur = p.substr(0, next == std::string::npos ? p.size() : next);
        at = cur.size();
        if (cur.size() > 0 && cur.back() == '/')
            continue; // a doubled separator
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return Fail(why, errno, cur + ": " + std::strerror(errno));
            if (::mkdir(cur.c_str(), 0777) == 0)
                continue;
            if (errno != EEXIST || ::lstat(cur.c_str(), &st) != 0)
                return Fail(why, errno, cur + ": " + std::strerror(errno));
        }
        if (S_ISLNK(st.st_mode)) {
            // A link that leads nowhere is told as such, not as one that leads out.
            if (::stat(cur.c_str(), &st) != 0)
                return Fail(why, errno, cur + ": a broken link");
            if (!Inside(cur, r))
                return Fail(why, EPERM, cur + " leads out of " + r);
        }
        if (!S_ISDIR(st.st_mode))
            return Fail(why, ENOTDIR, cur + " is " + KindOf(st.st_mode));
    }
    return true;
}

int FolderRefusesFiles(const std::string& folder)
{
    std::string base = folder;
    if (base.empty() || base.back() != '/')
        base += '/';
    // Never a ".tmp" name: the start's recovery would take a left probe for
    // a record. Names nobody can foresee: a file planted at a name the probe
    // would use would make a good folder look as if it took no file.
    base += ".qelm2-probe-" + RandomHex(kProbeNameBytes, HexCase::Lower);
    const std::string made = base + "-made";
    const std::string named = base + "-named";
    const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    ::close(fd);
    if (::rename(made.c_str(), named.c_str()) != 0) {
        const int err = errno;
        ::unlink(made.c_str());
        return err;
    }
    ::unlink(named.c_str());
    return 0;
}

bool OnReadOnlyMount(const std::string& path)
{
    struct statvfs vfs {};
    return ::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

bool IsInsideRoot(const std::string& path, const std::string& root)
{
    return Inside(path, root);
}

int OpenRegularFile(const std::string& path, int flags, const std::string& root, std::string* why)
{
    const int extra = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    struct stat want {};
    if (flags & O_CREAT) {
        // A new file: the open refuses a link itself, and a pipe without a
        // reader fails at once (ENXIO) instead of waiting for one.
        flags |= O_NOFOLLOW;
    } else if (!Check(path, root, want, why)) {
        return -1;
    }
    const int fd = ::open(path.c_str(), flags | extra, 0644);
    if (fd < 0) {
        const int err = errno;
        Fail(why, err, err == ELOOP ? "a link" : err == ENXIO ? "a pipe" : std::strerror(err));
        return -1;
    }
    struct stat got {};
    const bool same = ::fstat(fd, &got) == 0 && S_ISREG(got.st_mode) &&
                      ((flags & O_CREAT) || (got.st_dev == want.st_dev && got.st_ino == want.st_ino));
    if (!same) {
        ::close(fd);
        Fail(why, EINVAL, S_ISREG(got.st_mode) ? "replaced while opened" : KindOf(got.st_mode));
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl != -1)
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

bool IsRegularFile(const std::string& path, const std::string& root, std::string* why)
{
    struct stat st {};
    return Check(path, root, st, why);
}

bool ReadRegularFile(const std::string& path, std::string& out, std::string* why, std::size_t maxBytes)
{
    const int fd = OpenRegularFile(path, O_RDONLY, {}, why);
    if (fd < 0)
        return false;
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return Fail(why, err, std::strerror(err));
        }
        if (n == 0)
            break;
        if (out.size() + std::size_t(n) > maxBytes) {
            ::close(fd);
            return Fail(why, EFBIG, "too large");
        }
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return true;
}

namespace {

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

// The mode the new file gets: what the caller asks, narrowed as the regular
// file it replaces was (an owner who took rights away keeps them away). A
// link, pipe or anything else at the path lends nothing: its mode is not the
// file's, and a mode taken from it could hand a secret to everyone.
mode_t ReplacementMode(const std::string& path, mode_t newMode)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return newMode;
    return newMode & st.st_mode & 07777;
}

} // namespace

bool WriteFileAtomic(const std::string& path, std::string_view data, mode_t newMode)
{
    std::string tmp = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    ::fchmod(fd, ReplacementMode(path, newMode));
    bool ok = WriteAll(fd, data) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

} // namespace qelm
