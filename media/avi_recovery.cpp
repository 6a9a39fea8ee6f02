// Finishing cut AVI record files at start.
#include "media/avi_recovery.h"

#include "controls/avi/avi_cut_file.h"
#include "core/log.h"
#include "media/avi_reader.h"
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace avirecovery {

namespace {

// Finishes record files left under a temporary name and gives them their final one.
// RecoverTempFiles gathers the paths first, then RecoverOne opens each, passes the descriptor to
// FinishCutFile and strips the suffix once that succeeded. FinishCutFile lets AviCutFile judge the
// header, feeds it the chunks and writes index and header back after at least one picture was
// counted. A file that fails is logged, and the next one is tried.
constexpr char kTmpSuffix[] = ".avi.tmp";

// The reader's key rule for the header's video handler.
avi::KeyRule KeyRuleOf(const uint8_t* header)
{
    const uint32_t handler = qelm::LoadLE32(header + avi::kVideoHandlerAt);
    if (handler == avi::FourCC("XVID"))
        return [](const uint8_t* d, size_t n) { return CReadAviFile::IsMpeg4KeyFrame(d, int(n)); };
    if (handler == avi::FourCC("H265"))
        return [](const uint8_t* d, size_t n) { return CReadAviFile::IsH265KeyFrame(d, int(n)); };
    // This is also the rule for a header read too short to reach the handler: the caller's buffer
    // starts out as zeros, which match neither code above.
    return [](const uint8_t* d, size_t n) { return CReadAviFile::IsH264KeyFrame(d, int(n)); };
}

bool PWriteAll(int fd, const std::vector<uint8_t>& bytes, uint64_t at)
{
    size_t done = 0;
    // pwrite may take fewer bytes than asked. If 600 of 1000 bytes for offset 5000 go out, the
    // next round writes the other 400 at 5600.
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(at + done));
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Hands each chunk's head and first bytes to the walk until its data ends.
void WalkChunks(int fd, avi::AviCutFile& cut)
{
    uint8_t bytes[8 + avi::AviCutFile::kProbeBytes];
    while (cut.Walking()) {
        // pread takes its position from the walk and leaves the descriptor's own offset alone, so
        // chunks can be probed without reading their bodies.
        const ssize_t got = ::pread(fd, bytes, sizeof bytes, off_t(cut.NextChunkAt()));
        if (!cut.Take(bytes, got > 0 ? size_t(got) : 0))
            break;
    }
}

// Cut after the last whole chunk, the index behind it, then the header:
// a crash meanwhile leaves a file the next start finishes the same way.
bool WriteFinish(int fd, const avi::AviCutFile& cut, std::string* why)
{
    // The first fsync makes this order hold on disk as well: without it the finished header could
    // arrive before the index it counts on.
    if (::ftruncate(fd, off_t(cut.DataEnd())) != 0 || !PWriteAll(fd, cut.Tail(), cut.DataEnd()) ||
        ::fsync(fd) != 0 || !PWriteAll(fd, cut.FinishedHeader(), 0) || ::fsync(fd) != 0) {
        if (why)
            *why = std::strerror(errno);
        return false;
    }
    return true;
}

bool EndsWithTmp(const std::string& name)
{
    // sizeof counts the closing zero, so n is 8. The name must be longer than that: "a.avi.tmp"
    // matches, a bare ".avi.tmp" does not.
    const size_t n = sizeof kTmpSuffix - 1;
    return name.size() > n && name.compare(name.size() - n, n, kTmpSuffix) == 0;
}

// One file: finished and named (true), or said why not.
bool RecoverOne(const std::string& path, const std::string& root)
{
    std::string why;
    const int fd = qelm::OpenRegularFile(path, O_RDWR, root, &why);
    if (fd < 0) {
        QLOG(kLogError, "AVI recovery: %s left as it is: %s", path.c_str(), why.c_str());
        return false;
    }
    CutFileResult result;
    const bool finished = FinishCutFile(fd, &result, &why);
    ::close(fd);
    if (!finished) {
        QLOG(kLogError, "AVI recovery: %s left as it is: %s", path.c_str(), why.c_str());
        return false;
    }
    // Drops the four characters of ".tmp", so "/rec/a.avi.tmp" becomes "/rec/a.avi". This relies
    // on the caller passing paths that EndsWithTmp accepted.
    const std::string finalPath = path.substr(0, path.size() - 4);
    why.clear();
    struct stat st {};
    // rename would silently replace an existing file, hence the look beforehand. lstat also counts
    // a dangling link as a taken name.
    if (::lstat(finalPath.c_str(), &st) == 0)
        why = "its name is taken";
    else if (::rename(path.c_str(), finalPath.c_str()) != 0)
        why = std::strerror(errno);
    if (!why.empty()) {
        QLOG(kLogError, "AVI recovery: %s left as it is: %s", path.c_str(), why.c_str());
        return false;
    }
    if (result.wasFinished)
        QLOG(kLogInfo, "%s named at last", finalPath.c_str());
    else
        QLOG(kLogInfo, "AVI recovered %s: %u pictures, %u sound chunks", finalPath.c_str(), result.videoFrames,
             result.audioChunks);
    return true;
}

} // namespace

bool FinishCutFile(int fd, CutFileResult* result, std::string* why)
{
    struct stat st {};
    std::vector<uint8_t> header(avi::kHeaderSizeAV);
    // A failed fstat is folded into -1, so both calls report through errno below. An empty file
    // gives 0 and is refused as having no whole header.
    const ssize_t got = ::fstat(fd, &st) == 0 ? ::pread(fd, header.data(), header.size(), 0) : -1;
    std::optional<avi::AviCutFile> cut;
    if (got > 0)
        cut = avi::AviCutFile::Begin(header.data(), size_t(got), uint64_t(st.st_size), KeyRuleOf(header.data()));
    if (!cut) {
        if (why)
            *why = got < 0 ? std::strerror(errno) : "not a whole record file header";
        return false;
    }
    CutFileResult r;
    r.wasFinished = cut->Finished();
    if (!r.wasFinished) {
        WalkChunks(fd, *cut);
        // Tested before WriteFinish, the first step that changes the file, so a file without a
        // picture keeps its bytes.
        if (cut->VideoFrames() == 0) {
            if (why)
                *why = "no whole picture";
            return false;
        }
        if (!WriteFinish(fd, *cut, why))
            return false;
        r.videoFrames = cut->VideoFrames();
        r.audioChunks = cut->AudioChunks();
    }
    if (result)
        *result = r;
    return true;
}

int RecoverTempFiles(const std::string& folder, int depth)
{
    namespace fs = std::filesystem;
    // Paths are collected before anything is renamed, because changing a folder while iterating
    // over it may make entries show up twice or not at all.
    std::vector<std::string> temps;
    std::error_code ec;
    // Entries are taken by name; each is checked as it is opened, so a pipe
    // or a link out of the folder is skipped with a log line.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            // Entries directly in folder have depth 0. With depth 1, "a" is entered but "a/b" is
            // not; with depth 0 only folder itself is searched.
            if (it.depth() >= depth)
                it.disable_recursion_pending();
            continue;
        }
        if (EndsWithTmp(it->path().filename().string()))
            temps.push_back(it->path().string());
    }
    int named = 0;
    for (const std::string& t : temps)
        named += RecoverOne(t, folder) ? 1 : 0;
    return named;
}

} // namespace avirecovery
