// Where a record file may end and the next one begin, for every back end.
#pragma once

namespace qelm {

// A file is ended just before a video key frame: the next file begins with
// that key frame, so the pictures between the moment a new file was due and
// that key frame stay in the old one instead of falling between the two (a
// file can only begin at a key frame). A file that takes no video (sound
// only) or holds no picture yet loses nothing by ending at any frame.
inline bool RecordFileMayEndAt(bool fileTakesVideo, bool fileHoldsPictures, bool video, bool key)
{
    return !fileTakesVideo || !fileHoldsPictures || (video && key);
}

} // namespace qelm
