/*
 * Reads recordings of two container formats through one set of calls: Open picks the MP4 or AVI
 * reader by the end of the file name, and m_kind sends the later calls to that reader. For AVI the
 * current time is the play position, a fraction of the whole, times the length; for MP4 it is the
 * stamp of the last frame read or the last seek target. With no file open, reads return -1 and the
 * current time is 0.
 */
#include "relay/record_reader.h"

#include <algorithm>
#include <climits>

namespace {

bool EndsWith(const std::string& s, const char* tail)
{
    const size_t n = std::char_traits<char>::length(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

} // namespace

bool CRecordFileReader::IsMp4Name(const std::string& name) { return EndsWith(name, ".mp4"); }

bool CRecordFileReader::Open(const std::string& path)
{
    Close();
    m_video = {};
    m_audio = {};
    if (IsMp4Name(path)) {
        if (m_mp4.OpenRead(path.c_str(), &m_video, &m_audio) != 0)
            return false;
        m_kind = Kind::Mp4;
        m_nMediaType = m_audio.codecName[0] ? kAudioVideo : kVideoOnly;
        m_nSeconds = std::max(1, m_mp4.GetAllTime());
        m_llMp4FrameMs = 0;
        m_llMp4DurationMs = 0;
        return true;
    }
    if (m_avi.Open(path.c_str()) != 1)
        return false;
    // m_kind is still None at this point, so the class's own Close would pass the open AVI file
    // over; a failure has to close it here.
    if (m_avi.GetMediaParam(&m_nMediaType, &m_video, &m_audio) != 0) {
        m_avi.Close();
        return false;
    }
    m_kind = Kind::Avi;
    m_nSeconds = m_avi.GetAllTime();
    return true;
}

void CRecordFileReader::Close()
{
    if (m_kind == Kind::Avi)
        m_avi.Close();
    else if (m_kind == Kind::Mp4)
        m_mp4.CloseFile();
    m_kind = Kind::None;
    m_nSeconds = 0;
    m_nSkipped = 0;
}

void CRecordFileReader::SeekToSecond(int second)
{
    // A file of 60 seconds takes 0 to 59; one of length 0 takes only 0.
    const int s = std::clamp(second, 0, std::max(0, m_nSeconds - 1));
    if (m_kind == Kind::Avi) {
        m_avi.SeekToTime(s);
    } else if (m_kind == Kind::Mp4) {
        m_mp4.SeekToFile(s);
        // No frame has been read yet after the seek, so the target stands in as the time until the
        // next read brings a real stamp.
        m_llMp4FrameMs = int64_t(s) * 1000;
    }
}

void CRecordFileReader::MoveNextKeyFrame()
{
    if (m_kind == Kind::Avi)
        m_avi.MoveNextKeyFrame();
    else if (m_kind == Kind::Mp4)
        m_mp4.MoveNextKeyFrame();
}

int CRecordFileReader::ReadFrame(uint8_t* buffer, int capacity, int* isVideo, int* isKey)
{
    if (m_kind == Kind::Avi)
        return m_avi.ReadOneFrame(buffer, capacity, isVideo, isKey);
    if (m_kind == Kind::Mp4)
        return ReadMp4Frame(buffer, capacity, isVideo, isKey);
    return -1;
}

int CRecordFileReader::ReadMp4Frame(uint8_t* buffer, int capacity, int* isVideo, int* isKey)
{
    int video = 0, key = 0, length = 0;
    int64_t stamp = 0, duration = 0;
    // The size first: a sample the buffer cannot hold is passed over, not
    // taken for the end of the file.
    const int size = m_mp4.ReadOneFrame(video, nullptr, length, stamp, duration, key);
    if (size <= 0)
        return size == 0 ? 0 : -1;
    if (size > capacity) {
        // The move cannot pass over one sound sample beside the pictures: a
        // file whose samples stay too large ends here rather than spin.
        if (++m_nSkipped > kMaxSkipped)
            return 0;
        m_mp4.MoveNextKeyFrame();
        return kSkipped;
    }
    // Only skips in a row count towards kMaxSkipped; one sample that fits starts the count afresh.
    m_nSkipped = 0;
    length = capacity;
    const int n = m_mp4.ReadOneFrame(video, buffer, length, stamp, duration, key);
    if (n <= 0)
        return 0;
    *isVideo = video;
    *isKey = key;
    m_llMp4FrameMs = stamp;
    m_llMp4DurationMs = duration;
    return n;
}

int CRecordFileReader::CurrentSecond() const
{
    if (m_kind == Kind::Avi)
        return int(m_avi.GetPlayPos() * m_nSeconds);
    if (m_kind == Kind::Mp4)
        return int(m_llMp4FrameMs / 1000);
    return 0;
}

double CRecordFileReader::FrameTimeMs() const
{
    if (m_kind == Kind::Avi)
        return m_avi.GetPlayPos() * m_nSeconds * 1000.0;
    if (m_kind == Kind::Mp4)
        return double(m_llMp4FrameMs);
    return 0.0;
}

bool CRecordFileReader::HasPictures() const
{
    if (m_kind == Kind::Mp4)
        return m_video.codecName[0] != 0;
    return m_kind == Kind::Avi;
}

double CRecordFileReader::FrameDurationMs() const
{
    return m_kind == Kind::Mp4 ? double(m_llMp4DurationMs) : 0.0;
}

int CRecordFileReader::PictureMs() const
{
    // Without a known rate a picture lasts 40 ms, from 25 a second. An AVI rate of 30000 with
    // scale 1001 gives 1001000 / 30000, cut to 33. A rate of 0 is divided as 1, and the result is
    // at least 1 ms.
    int64_t rate = 25, scale = 1;
    if (m_kind == Kind::Avi) {
        const avi::FrameRate r = m_avi.GetFrameRate();
        rate = r.rate, scale = r.scale;
    } else if (m_video.frameRate > 0) {
        rate = m_video.frameRate;
    }
    // Whole rates as ever: 1000 / rate, an integer division.
    return int(std::clamp<int64_t>(1000 * scale / std::max<int64_t>(1, rate), 1, INT_MAX));
}
