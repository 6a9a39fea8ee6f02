// Fuzz target: the AVI record file reader on a whole file (input starting
// with "RIFF"), or on chunks and an index behind a well-formed header whose
// form, codec, frame rate and movi size the first ten bytes choose; and the
// start's finishing of a cut file on the same bytes: the chunks it keeps are
// those the reader's walk of the unfinished file finds, and the reader reads
// the finished file by its index, with the same chunks.
#include "controls/avi/avi_cut_file.h"
#include "controls/avi/avi_file.h"
#include "media/avi_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> FileOf(const uint8_t* data, size_t size)
{
    if (size >= 4 && memcmp(data, "RIFF", 4) == 0)
        return std::vector<uint8_t>(data, data + size);
    if (size < 10)
        return {};
    const bool audio = data[0] & 1;
    static const char* const kCodecs[] = {"H264", "MPEG4", "H265", "X"};
    AviVideoDesc v{};
    strcpy(v.codec, kCodecs[data[1] & 3]);
    v.width = 176;
    v.height = 144;
    AviAudioDesc a{};
    strcpy(a.codec, data[0] & 2 ? "AAC" : "G711");
    std::vector<uint8_t> file = avi::BuildHeader(audio, avi::VideoTypeOf(v.codec), avi::AudioTypeOf(a.codec), v, a);
    qelm::StoreLE32(&file[avi::kVideoRateAt], qelm::LoadLE32(data + 2));
    uint32_t movi = qelm::LoadLE32(data + 6);
    if (movi == 0xFFFFFFFF)
        movi = uint32_t(size - 10 + 4); // the whole rest is the movi data
    qelm::StoreLE32(&file[audio ? avi::kMoviSizeAtAV : avi::kMoviSizeAtV], movi);
    file.insert(file.end(), data + 10, data + size);
    return file;
}

struct Chunks {
    int video = -1;
    int audio = -1;
    bool rebuilt = false;
};

Chunks ReadWith(int fd, const std::vector<uint8_t>& file)
{
    Chunks c;
    if (ftruncate(fd, 0) != 0 || (!file.empty() && pwrite(fd, file.data(), file.size(), 0) != ssize_t(file.size())))
        return c;
    CReadAviFile r;
    if (r.Open(("/proc/self/fd/" + std::to_string(fd)).c_str()) == 1) {
        c.video = r.GetVideoChunks();
        c.audio = r.GetAudioChunks();
        c.rebuilt = r.IndexRebuilt();
    }
    return c;
}

avi::KeyRule KeyRuleOf(const std::vector<uint8_t>& file)
{
    const uint32_t handler = qelm::LoadLE32(&file[avi::kVideoHandlerAt]);
    if (handler == avi::FourCC("XVID"))
        return [](const uint8_t* d, size_t n) { return CReadAviFile::IsMpeg4KeyFrame(d, int(n)); };
    if (handler == avi::FourCC("H265"))
        return [](const uint8_t* d, size_t n) { return CReadAviFile::IsH265KeyFrame(d, int(n)); };
    return [](const uint8_t* d, size_t n) { return CReadAviFile::IsH264KeyFrame(d, int(n)); };
}

// The cut file finished in memory as the start's recovery finishes it on disk.
void FinishCut(int fd, const std::vector<uint8_t>& file)
{
    if (file.size() < avi::kHeaderSizeV)
        return;
    std::optional<avi::AviCutFile> cut = avi::AviCutFile::Begin(file.data(), file.size(), file.size(), KeyRuleOf(file));
    if (!cut || cut->Finished())
        return;
    while (cut->Walking()) {
        const uint64_t at = cut->NextChunkAt();
        const size_t n = at < file.size() ? std::min<size_t>(file.size() - at, 8 + avi::AviCutFile::kProbeBytes) : 0;
        if (!cut->Take(file.data() + (n ? at : 0), n))
            break;
    }
    // Where the reader walked the cut file (it had no usable index), both
    // keep the same chunks.
    const Chunks before = ReadWith(fd, file);
    const bool walked = before.video >= 0 && before.rebuilt;
    if (walked && before.video != int(cut->VideoFrames()))
        abort(); // the reader's walk and the recovery keep different chunks
    if (cut->VideoFrames() == 0)
        return;
    std::vector<uint8_t> finished = cut->FinishedHeader();
    finished.insert(finished.end(), file.begin() + cut->Form().size, file.begin() + long(cut->DataEnd()));
    const std::vector<uint8_t> tail = cut->Tail();
    finished.insert(finished.end(), tail.begin(), tail.end());
    const Chunks after = ReadWith(fd, finished);
    if (walked && (after.video != before.video || after.audio != before.audio || after.rebuilt))
        abort(); // the finished file is read otherwise than the cut one was
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("fuzz-avi", 0);
    static std::vector<uint8_t> buffer(CReadAviFile::kMaxFrameSize);
    if (fd < 0)
        return 0;
    const std::vector<uint8_t> file = FileOf(data, size);
    if (ftruncate(fd, 0) != 0 || (!file.empty() && pwrite(fd, file.data(), file.size(), 0) != ssize_t(file.size())))
        return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    CReadAviFile r;
    if (r.Open(path.c_str()) == 1) {
        uint8_t type = 0;
        VideoParam vp;
        AudioParam ap;
        r.GetMediaParam(&type, &vp, &ap);
        const int seconds = r.GetAllTime();
        for (int i = 0; i < 4000; ++i) {
            int video = 0, key = 0;
            const int n = r.ReadOneFrame(buffer.data(), int(buffer.size()), &video, &key);
            if (n == -1 || n == -2)
                break;
            r.GetCurTime();
        }
        for (int s : {0, seconds / 2, seconds - 1, seconds}) {
            if (r.SeekToTime(s) == 0) {
                int video = 0, key = 0;
                r.ReadOneFrame(buffer.data(), 64, &video, &key);
                r.MoveNextKeyFrame();
                r.GetCurTime();
                r.GetPlayPos();
            }
        }
        r.Close();
    }
    FinishCut(fd, file);
    CReadAviFile::IsH264KeyFrame(data, int(size));
    CReadAviFile::IsH265KeyFrame(data, int(size));
    CReadAviFile::IsMpeg4KeyFrame(data, int(size));
    return 0;
}
